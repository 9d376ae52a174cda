#pragma once
// The program's thread layer: named threads that are joined or detached, a
// per-thread parker with a wake token, park with a time-out, yield, sleep, a
// spin-wait hint, a monotonic clock and the processor's flush-to-zero and
// denormals-are-zero switches.
//
// Parking: every thread has one parker. `Thread::unpark` leaves a wake token
// when the thread is not parked, so the thread's next `park` returns at once;
// tokens do not add up (two unparks before a park wake one park). A park may
// also return spuriously: callers re-test their condition in a loop.
//
// Threads:
// - `spawn` and `JoinHandle::join`: main, helper and pool-owner threads only
//   (they allocate and start or join threads); never the audio thread.
// - `current`: any thread; on a thread this layer did not start, the first
//   call allocates the thread's handle (never make it on the audio thread).
// - `park`, `park_timeout`: the calling thread's own parker; threads that wait.
// - `Thread::unpark`, `spin_hint`, `yield_now`, `now_ns`, `denormals`,
//   `set_denormals`: any thread, the audio thread included (no allocation, no
//   lock; unpark makes one system call only when the thread is parked).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zt41_rt {

namespace detail {
struct ThreadInner;
}
class JoinHandle;
std::expected<JoinHandle, std::string> spawn(std::string name, std::move_only_function<void()> body);

// Linux keeps at most this many bytes of a thread's name; longer names are
// cut to it ("zt41-rt-watchdog" runs as "zt41-rt-watchdo").
inline constexpr std::size_t THREAD_NAME_BYTES = 15;

// A handle on a thread: its name, its kernel thread id and its parker. Cheap
// to copy; the parker lives as long as any handle.
class Thread {
public:
  Thread() = default; // no thread: unpark does nothing
  // Wakes the thread from `park`, or makes its next park return at once.
  void unpark() const noexcept;
  // The name given at spawn (empty for threads this layer did not start).
  std::string_view name() const noexcept;
  // Kernel thread id; 0 while the thread has not started yet.
  std::uint32_t tid() const noexcept;
  explicit operator bool() const noexcept { return inner_ != nullptr; }
  friend bool operator==(const Thread& a, const Thread& b) noexcept { return a.inner_ == b.inner_; }

private:
  friend Thread current();
  friend struct detail::ThreadInner;
  friend class JoinHandle;
  friend std::expected<JoinHandle, std::string> spawn(std::string name,
                                                      std::move_only_function<void()> body);
  explicit Thread(std::shared_ptr<detail::ThreadInner> inner) noexcept : inner_(std::move(inner)) {}
  std::shared_ptr<detail::ThreadInner> inner_;
};

// The handle of the calling thread.
Thread current();

// Parks the calling thread until it is unparked (or spuriously).
void park() noexcept;
// Parks for at most `ns` nanoseconds.
void park_timeout(std::uint64_t ns) noexcept;

// A started thread. Destroying the handle without `join` detaches the thread.
class JoinHandle {
public:
  JoinHandle(JoinHandle&& other) noexcept;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  const Thread& thread() const noexcept { return thread_; }
  // Waits for the thread to end. Not from the thread itself.
  void join() noexcept;
  // Lets the thread run on alone; returns its handle.
  Thread detach() noexcept;

private:
  friend std::expected<JoinHandle, std::string> spawn(std::string name,
                                                      std::move_only_function<void()> body);
  JoinHandle(Thread t, unsigned long native) noexcept : thread_(std::move(t)), native_(native), joinable_(true) {}
  Thread thread_;
  unsigned long native_ = 0;
  bool joinable_ = false;
};

// Starts a thread with the platform's default stack running `body`, named
// `name` (cut to THREAD_NAME_BYTES bytes; a name the system refuses leaves
// the thread unnamed and does not fail the spawn). The error names the
// system's reason when the thread cannot be created.
std::expected<JoinHandle, std::string> spawn(std::string name, std::move_only_function<void()> body);

// `name` cut to what the system keeps, never inside a UTF-8 sequence.
std::string thread_name(std::string_view name);

// Tells the processor the thread is in a spin-wait loop.
inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Gives up the rest of the thread's time slice.
void yield_now() noexcept;
// Sleeps for at least `ns` nanoseconds.
void sleep_ns(std::uint64_t ns) noexcept;
// Monotonic clock: nanoseconds since an arbitrary fixed instant.
std::uint64_t now_ns() noexcept;

// The calling thread's handling of subnormal numbers. On x86-64 the two MXCSR
// bits (15: results flushed to zero, 6: inputs read as zero); on AArch64 the
// FPCR FZ bit (24) does both, so both fields read the same and setting either
// sets it.
struct Denormals {
  bool flush_to_zero = false;
  bool denormals_are_zero = false;
  friend bool operator==(const Denormals&, const Denormals&) = default;
};
Denormals denormals() noexcept;
void set_denormals(Denormals mode) noexcept;

// Sets a mode on the calling thread for a scope and restores the previous.
class DenormalsScope {
public:
  explicit DenormalsScope(Denormals mode) noexcept : previous_(denormals()) {
    if (mode != previous_) set_denormals(mode);
  }
  ~DenormalsScope() {
    if (denormals() != previous_) set_denormals(previous_);
  }
  DenormalsScope(const DenormalsScope&) = delete;
  DenormalsScope& operator=(const DenormalsScope&) = delete;

private:
  Denormals previous_;
};

} // namespace zt41_rt
