#pragma once
// One ULTRA voice spread over five part threads and the thread that plays it.
// The keyboard circuit, the contours with the noise source, the VCA bias, the
// external-input preamplifier and the filter with the VCA signal path each
// run on a thread of their own; the front part (oscillators, shaper, mixer)
// runs on the caller. Values move sample by sample through published
// progress counters: the keyboard, contour and preamplifier threads need only
// what the caller prepared for the sub-block, the bias thread follows the
// contour thread, the caller's front part follows those four and the filter
// thread follows the caller.
//
// Threads:
// - `Helpers::make` (and `Parts::spawn`): a main or helper thread; it
//   allocates every buffer and starts the five detached part threads
//   "zt41-vca-bias", "zt41-keyboard", "zt41-contours", "zt41-preamp" and
//   "zt41-filter".
// - `Helpers::play`: the audio thread or a pool worker, one caller at a time.
//   It allocates nothing, takes job locks with try-lock only and waits with
//   `Backoff`; a thread that has died only costs zeros and failure counts.
// - Part threads run the start hook once, then serve requests. They adopt the
//   caller's flush-to-zero mode for each request, so a split voice renders
//   the same samples as the same voice stepped in-line on the caller.
// - Destroying a `Helpers` stops its threads without waiting for them; what
//   they touch is shared with them and freed by the last one out.
//
// Progress counters and job generations are published with release stores
// and read with acquire loads; the buffers they cover are plain memory.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "zt41/voice.hpp"
#include "zt41_rt/thread.hpp"
#include "zt41_rt/held.hpp"

namespace zt41::threaded {

// The wait policy of part threads, of a voice waiting for them and of the
// pool waiting for its workers: spin hints, and on every 64th call a look at
// the clock (started at the 64th call): spin below 20 us, yield below 200 us,
// then sleep 20 us per step. Make a fresh one for every wait.
class Backoff {
public:
  enum class Step : std::uint8_t { Spin, Yield, Sleep };
  static constexpr std::uint32_t CLOCK_EVERY = 64;
  static constexpr std::uint64_t SPIN_NS = 20'000;
  static constexpr std::uint64_t YIELD_NS = 200'000;
  static constexpr std::uint64_t SLEEP_NS = 20'000;

  // The next step; `now` (nanoseconds, monotonic) is called only on every
  // 64th step.
  template <class Now>
  Step next(Now&& now) noexcept {
    ++count_;
    if (count_ % CLOCK_EVERY != 0) return Step::Spin;
    const std::uint64_t t = now();
    if (!start_) start_ = t;
    const std::uint64_t elapsed = t - *start_;
    if (elapsed < SPIN_NS) return Step::Spin;
    if (elapsed < YIELD_NS) return Step::Yield;
    return Step::Sleep;
  }
  // One wait step on the real clock.
  void snooze() noexcept { perform(next(zt41_rt::now_ns)); }
  static void perform(Step s) noexcept;

  std::uint32_t count() const noexcept { return count_; }

private:
  std::optional<std::uint64_t> start_{};
  std::uint32_t count_ = 0;
};

// Keeps what two threads write apart.
inline constexpr std::size_t CACHE_LINE = 64;
// Largest sub-block: the size of every part thread's buffers.
inline constexpr std::size_t SUB_BLOCK = 256;
// The front values used when the front part could not run for a sample: no
// current, and the external input's 33 kohm mixer resistor alone.
inline constexpr double IDLE_CONDUCTANCE = 0.000030303030303030302;

// A note event for `Helpers::play`: sample offset from the start of the call,
// MIDI key, on or off.
struct Event {
  std::uint64_t offset = 0;
  std::uint32_t key = 0;
  bool on = false;
};

// The receiving end of a thread that streams its outputs into another.
class Feed {
public:
  // Writes the first min(values, inputs per sample) values as sample
  // `index`'s streamed inputs and publishes fed = index + 1.
  virtual void feed(std::size_t index, std::span<const double> values) noexcept = 0;

protected:
  ~Feed() = default;
};

// The work of one request: the part's state, the panel, the sample count,
// the key steps and (for threads that are not streamed) the inputs.
template <class Part, std::size_t N_IN>
struct Job {
  explicit Job(Part p) : part(std::move(p)) {}
  Part part;
  voice::Panel panel{};
  std::size_t count = 0;
  std::array<voice::KeyStep, SUB_BLOCK> steps{};
  std::array<double, SUB_BLOCK * N_IN> inputs{};
  zt41_rt::Denormals denormals{}; // the caller's mode
};

using Alive = std::shared_ptr<std::atomic<bool>>;

// What a part thread and the caller share.
template <class Part, std::size_t N_IN, std::size_t N_OUT>
class Shared final : public Feed {
public:
  static constexpr std::size_t INPUTS = N_IN;
  static constexpr std::size_t OUTPUTS = N_OUT;

  Shared(Part part, Alive alive_flag, Alive upstream_flag, bool is_streamed)
      : alive(std::move(alive_flag)), job(std::move(part)), upstream(std::move(upstream_flag)),
        streamed(is_streamed) {}

  void feed(std::size_t index, std::span<const double> values) noexcept override {
    if (index >= SUB_BLOCK) return;
    if constexpr (N_IN > 0) {
      const std::size_t k = std::min(values.size(), N_IN);
      std::copy_n(values.begin(), k, streamed_in.begin() + static_cast<std::ptrdiff_t>(index * N_IN));
    }
    fed.store(index + 1, std::memory_order_release);
  }

  // Sample j's outputs at [j * N_OUT, (j + 1) * N_OUT); streamed inputs alike.
  alignas(CACHE_LINE) std::array<double, N_OUT * SUB_BLOCK> outputs{};
  alignas(CACHE_LINE) std::array<double, N_IN * SUB_BLOCK> streamed_in{};
  Alive alive;         // cleared by the thread when it ends, for any reason
  zt41_rt::held::Mutex job_lock{"a part thread's job"}; // the thread holds it for a whole sub-block; the caller only try-locks
  Job<Part, N_IN> job;
  // Each counter on its own cache line: the caller writes request and fed
  // while the thread writes produced and done, sample by sample.
  alignas(CACHE_LINE) std::atomic<std::uint64_t> request{0};
  alignas(CACHE_LINE) std::atomic<std::uint64_t> done{0};
  alignas(CACHE_LINE) std::atomic<std::uint64_t> produced{0};
  alignas(CACHE_LINE) std::atomic<std::uint64_t> fed{0};
  alignas(CACHE_LINE) std::atomic<bool> stop{false};
  Alive upstream;                  // alive flag of the thread that feeds this one
  std::shared_ptr<Feed> downstream; // where each output sample is pushed
  bool streamed;                    // inputs through fed and streamed_in, not the job
};

// One part thread: its shared record and its handle (to wake it).
template <class Part, std::size_t N_IN, std::size_t N_OUT>
class Worker {
public:
  using SharedT = Shared<Part, N_IN, N_OUT>;
  Worker(std::shared_ptr<SharedT> s, zt41_rt::Thread t) noexcept : shared_(std::move(s)), thread_(std::move(t)) {}
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept {
    if (this != &other) {
      halt();
      shared_ = std::move(other.shared_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  // Stops the thread and wakes it; does not wait.
  ~Worker() { halt(); }

  SharedT& shared() const noexcept { return *shared_; }
  const std::shared_ptr<SharedT>& shared_ptr() const noexcept { return shared_; }
  const zt41_rt::Thread& thread() const noexcept { return thread_; }

private:
  void halt() noexcept {
    if (!shared_) return;
    shared_->stop.store(true, std::memory_order_release);
    thread_.unpark();
  }
  std::shared_ptr<SharedT> shared_;
  zt41_rt::Thread thread_;
};

// A start hook each part thread calls once when it starts (null: none).
using StartHook = std::shared_ptr<const std::function<void()>>;

// The five part threads.
class Parts {
public:
  using Keyboard = Worker<voice::KeyboardPart, 0, 1>;
  using Contours = Worker<voice::ControlPart, 1, 6>;
  using Bias = Worker<voice::BiasPart, 6, 20>;
  using Preamp = Worker<voice::PreampPart, 1, 2>;
  using Filter = Worker<voice::BackPart, 23, 2>;

  // Builds the shared records around the given part states and starts the
  // threads; empty when a thread cannot be started (those already started
  // are stopped). Main or helper thread.
  static std::optional<Parts> spawn(voice::KeyboardPart keyboard, voice::ControlPart contours,
                                    voice::BiasPart bias, voice::PreampPart preamp, voice::BackPart back,
                                    const StartHook& hook);

  // Exchanges the voice's five part states with the jobs' when every job
  // lock is free; false (nothing exchanged) when one is held. Never blocks.
  bool swap(voice::Voice& v) noexcept;

  Keyboard keyboard;
  Contours contours;
  Bias bias;
  Preamp preamp;
  Filter filter;
};

// One ULTRA voice's part threads with what the caller keeps between calls.
class Helpers {
public:
  // Takes a voice whose five part states seed the jobs (the lane's own parts
  // are exchanged in at every call); the rest of it is dropped. Empty when a
  // thread cannot be started: the caller then plays the voice in-line.
  // Main or helper thread.
  static std::optional<Helpers> make(voice::Voice v, StartHook hook = {});

  // Renders n = min(jacks, out, gates) samples of the lane's voice `v`:
  // `events` (in offset order; offsets at or past n are left unapplied) are
  // applied before the sample at their offset, gates[i] is the gate after
  // sample i's key step. FEEDBACK is not applied on this path. Returns the
  // failures of this call: samples written as 0 because a part thread did
  // not deliver, plus one per sub-block with a dead thread; n (all zeros)
  // when a job is still locked. Audio thread or pool worker.
  std::uint64_t play(voice::Voice& v, std::span<const Event> events, std::span<const voice::Jacks> jacks,
                     std::span<double> out, std::span<std::uint8_t> gates) noexcept;

  Parts& parts() noexcept { return parts_; }
  std::uint64_t failures() const noexcept { return failures_; }

private:
  // What the last played sample of a call leaves in the voice.
  struct Last {
    double keyboard = 0.0, front = 0.0, filter = 0.0, output = 0.0;
    std::array<double, 2> contours{};
  };

  Helpers(Parts p, const vca::VcaDrive& drive) : parts_(std::move(p)), last_drive_(drive) {}
  // One sub-block of m samples from sample s.
  void sub_block(voice::Voice& v, std::span<const Event> events, std::size_t& next_event,
                 std::span<const voice::Jacks> jacks, std::span<double> out, std::span<std::uint8_t> gates,
                 std::size_t s, std::size_t m, Last& last) noexcept;

  Parts parts_;
  std::uint64_t generation_ = 0;
  vca::VcaDrive last_drive_{};
  std::uint64_t failures_ = 0;
};

} // namespace zt41::threaded
