#include "zt41_rt/thread.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zt41_rt {

namespace detail {

// A futex parker: EMPTY, NOTIFIED (a wake token is waiting) or PARKED.
class Parker {
public:
  void park() noexcept {
    // NOTIFIED → EMPTY returns at once; EMPTY → PARKED waits.
    if (state_.fetch_sub(1, std::memory_order_acquire) == NOTIFIED) return;
    while (true) {
      wait(nullptr);
      int expected = NOTIFIED;
      if (state_.compare_exchange_strong(expected, EMPTY, std::memory_order_acquire)) return;
      // Spurious wake-up: still PARKED.
    }
  }

  // Returns when unparked or when `ns` nanoseconds have passed; a spurious
  // wake-up waits out the rest of the time.
  void park_timeout(std::uint64_t ns) noexcept {
    if (state_.fetch_sub(1, std::memory_order_acquire) == NOTIFIED) return;
    const std::uint64_t deadline = now_ns() + ns;
    while (true) {
      const std::uint64_t now = now_ns();
      if (now < deadline) {
        const std::uint64_t left = deadline - now;
        timespec t{};
        t.tv_sec = static_cast<time_t>(left / 1'000'000'000u);
        t.tv_nsec = static_cast<long>(left % 1'000'000'000u);
        wait(&t);
      }
      int expected = NOTIFIED;
      if (state_.compare_exchange_strong(expected, EMPTY, std::memory_order_acquire)) return;
      if (now_ns() >= deadline) {
        // Timed out; a wake that races in now is taken as the reason to return.
        state_.exchange(EMPTY, std::memory_order_acquire);
        return;
      }
    }
  }

  void unpark() noexcept {
    if (state_.exchange(NOTIFIED, std::memory_order_release) == PARKED) {
      syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

private:
  static constexpr int PARKED = -1;
  static constexpr int EMPTY = 0;
  static constexpr int NOTIFIED = 1;

  // Sleeps while the state is PARKED (relative time-out, or none).
  void wait(const timespec* timeout) noexcept {
    static_assert(sizeof(std::atomic<int>) == sizeof(int));
    syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, PARKED, timeout, nullptr, 0);
  }

  std::atomic<int> state_{EMPTY};
};

struct ThreadInner {
  std::string name;
  std::atomic<std::uint32_t> tid{0};
  Parker parker;
};

} // namespace detail

namespace {

// The calling thread's handle: set at start for threads spawned here, made on
// first use for others. Holding a reference keeps the parker alive for any
// handle another thread still holds.
thread_local std::shared_ptr<detail::ThreadInner> self;

std::uint32_t kernel_tid() noexcept { return static_cast<std::uint32_t>(::gettid()); }

detail::ThreadInner& self_inner() {
  if (!self) {
    self = std::make_shared<detail::ThreadInner>();
    self->tid.store(kernel_tid(), std::memory_order_release);
  }
  return *self;
}

struct Start {
  std::shared_ptr<detail::ThreadInner> inner;
  std::move_only_function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  self = start->inner;
  self->tid.store(kernel_tid(), std::memory_order_release);
  // A name the system refuses leaves the thread unnamed.
  (void)pthread_setname_np(pthread_self(), self->name.c_str());
  auto body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

} // namespace

void Thread::unpark() const noexcept {
  if (inner_) inner_->parker.unpark();
}

std::string_view Thread::name() const noexcept { return inner_ ? std::string_view(inner_->name) : std::string_view{}; }

std::uint32_t Thread::tid() const noexcept { return inner_ ? inner_->tid.load(std::memory_order_acquire) : 0; }

Thread current() {
  self_inner();
  return Thread(self);
}

void park() noexcept { self_inner().parker.park(); }

void park_timeout(std::uint64_t ns) noexcept { self_inner().parker.park_timeout(ns); }

JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : thread_(std::move(other.thread_)), native_(other.native_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    detach();
    thread_ = std::move(other.thread_);
    native_ = other.native_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

JoinHandle::~JoinHandle() { detach(); }

void JoinHandle::join() noexcept {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(native_), nullptr);
}

Thread JoinHandle::detach() noexcept {
  if (joinable_) {
    joinable_ = false;
    pthread_detach(static_cast<pthread_t>(native_));
  }
  return thread_;
}

std::string thread_name(std::string_view name) {
  if (name.size() <= THREAD_NAME_BYTES) return std::string(name);
  std::size_t n = THREAD_NAME_BYTES;
  // Step back over UTF-8 continuation bytes so no character is cut.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

std::expected<JoinHandle, std::string> spawn(std::string name, std::move_only_function<void()> body) {
  auto inner = std::make_shared<detail::ThreadInner>();
  inner->name = thread_name(name);
  auto start = std::make_unique<Start>(Start{inner, std::move(body)});
  pthread_t native{};
  const int err = pthread_create(&native, nullptr, thread_main, start.get());
  if (err != 0) return std::unexpected("cannot start thread '" + name + "': " + std::strerror(err));
  start.release(); // the thread owns it now
  static_assert(sizeof(pthread_t) <= sizeof(unsigned long));
  return JoinHandle(Thread(std::move(inner)), static_cast<unsigned long>(native));
}

void yield_now() noexcept { sched_yield(); }

void sleep_ns(std::uint64_t ns) noexcept {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::uint64_t now_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

#if defined(__x86_64__) || defined(__i386__)
namespace {
constexpr unsigned FTZ_BIT = 1u << 15;
constexpr unsigned DAZ_BIT = 1u << 6;
} // namespace

Denormals denormals() noexcept {
  const unsigned csr = __builtin_ia32_stmxcsr();
  return {(csr & FTZ_BIT) != 0, (csr & DAZ_BIT) != 0};
}

void set_denormals(Denormals mode) noexcept {
  unsigned csr = __builtin_ia32_stmxcsr();
  csr = mode.flush_to_zero ? csr | FTZ_BIT : csr & ~FTZ_BIT;
  csr = mode.denormals_are_zero ? csr | DAZ_BIT : csr & ~DAZ_BIT;
  __builtin_ia32_ldmxcsr(csr);
}
#elif defined(__aarch64__)
namespace {
constexpr std::uint64_t FZ_BIT = 1ull << 24;
} // namespace

Denormals denormals() noexcept {
  std::uint64_t fpcr = 0;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  const bool on = (fpcr & FZ_BIT) != 0;
  return {on, on};
}

void set_denormals(Denormals mode) noexcept {
  std::uint64_t fpcr = 0;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  fpcr = (mode.flush_to_zero || mode.denormals_are_zero) ? fpcr | FZ_BIT : fpcr & ~FZ_BIT;
  asm volatile("msr fpcr, %0" : : "r"(fpcr));
}
#else
Denormals denormals() noexcept { return {}; }
void set_denormals(Denormals) noexcept {}
#endif

} // namespace zt41_rt
