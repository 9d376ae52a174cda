#pragma once
// AUTO GAIN: the store of the current loudness-correction curve and the
// machinery that measures a new one.
//
// A curve is N corrections in dB, one per DRIVE step (step = top / N): how
// much quieter the instrument must be made at that DRIVE to sound as loud as
// with DRIVE at 0. The editor asks for the curve of a sound (`ask`), the
// helper thread measures it one probe render per `step`, presets and saved
// states install stored curves (`load`), and the audio thread reads the
// stored curve without a lock (`read`: a generation seqlock).
//
// Threads: `ask` editor; `step` helper thread only (it owns the `Job`);
// `load`, `store`, `saved` any thread but the audio thread (writer lock);
// `read`, `rate`, `asked`, `identity` any thread, the audio thread included
// (atomic loads only).
//
// The probe type brings its `Controls` (the snapshot a measurement is asked
// for), a constructor `Probe(const Controls&, double rate)` and
// `double energy(double drive_db) const`.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zt41_rt/thread.hpp"
#include "zt41_rt/held.hpp"

namespace kelmer_stereo::auto_gain {

// The loudness weighting of BS.1770 (a high shelf, then a high-pass), with
// the running energy of its output.
class KWeighted {
public:
  explicit KWeighted(double rate) noexcept;
  void push(double x) noexcept;
  double energy() const noexcept { return energy_; }

  // Shelf stage.
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  // High-pass stage (numerator 1, -2, 1).
  double hp_a1 = 0.0, hp_a2 = 0.0;

private:
  double x1_ = 0.0, x2_ = 0.0, y1_ = 0.0, y2_ = 0.0; // shelf histories
  double u1_ = 0.0, u2_ = 0.0, z1_ = 0.0, z2_ = 0.0; // high-pass histories
  double energy_ = 0.0;
};

namespace detail {
// {"sound":<sound>,"db":[...]}; each value the shortest text that reads back
// as the same float, null when not finite.
std::string write_saved(std::uint64_t sound, std::span<const float> db);
// Reads that object (or the array [sound, db]) into `db` (exactly its size);
// returns the sound identity or the reader's error text.
std::expected<std::uint64_t, std::string> read_saved(std::string_view text, std::span<float> db);
} // namespace detail

// A stored curve and the identity of the sound it belongs to (0: none in
// particular, e.g. the built-in curve or a preset's).
template <std::size_t N>
struct Saved {
  std::uint64_t sound = 0;
  std::array<float, N> db{};

  // Compared as floats (NaN unequal).
  bool operator==(const Saved&) const = default;

  std::string write() const { return detail::write_saved(sound, db); }
  static std::expected<Saved, std::string> read(std::string_view text) {
    Saved s;
    const auto sound = detail::read_saved(text, s.db);
    if (!sound) return std::unexpected(sound.error());
    s.sound = *sound;
    return s;
  }
};

// One measurement in progress; lives on the helper thread.
template <class Probe, std::size_t N>
struct Job {
  bool measuring = false; // the reference energy has been measured
  double reference = 0.0;
  Probe probe;
  std::array<float, N> db{};
  std::size_t count = 0; // corrections measured so far
  std::uint64_t identity = 0;
  double step = 0.0; // DRIVE step, dB
};

template <class Probe, std::size_t N>
class Calibration {
public:
  using Controls = typename Probe::Controls;
  using Curve = std::array<float, N>;

  // A store holding `built_in` with identity 0; `top` is the highest DRIVE
  // measured (dB).
  Calibration(const Curve& built_in_curve, double top_db) : built_in(built_in_curve), top(top_db) {
    for (std::size_t i = 0; i < N; ++i) values_[i].store(std::bit_cast<std::uint32_t>(kept(built_in[i])));
  }
  Calibration(const Calibration&) = delete;
  Calibration& operator=(const Calibration&) = delete;

  const Curve built_in;
  const double top;

  // Writes a curve: non-finite values become 0, the others are clamped to
  // [-60, 12] dB.
  void store(const Saved<N>& s) {
    std::lock_guard lock(writer_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    identity_.store(s.sound, std::memory_order_release);
    for (std::size_t i = 0; i < N; ++i)
      values_[i].store(std::bit_cast<std::uint32_t>(kept(s.db[i])), std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
  }

  // The stored curve and its identity.
  Saved<N> saved() const {
    std::lock_guard lock(writer_);
    Saved<N> s;
    s.sound = identity_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < N; ++i)
      s.db[i] = std::bit_cast<float>(values_[i].load(std::memory_order_acquire));
    return s;
  }

  // Installs a stored curve (preset, saved state, INIT): the asked identity
  // becomes its identity and any pending request is dropped, so a job in
  // progress is abandoned at its next step.
  void load(const Saved<N>& s) {
    {
      std::lock_guard lock(request_lock_);
      asked_.store(s.sound, std::memory_order_release);
      request_.reset();
    }
    store(s);
  }

  // The editor's request for the curve of sound `identity`. Returns at once.
  void ask(std::uint64_t identity, const Controls& controls) {
    if (asked_.exchange(identity, std::memory_order_acq_rel) == identity) return;
    const std::uint64_t stored = identity_.load(std::memory_order_acquire);
    {
      std::lock_guard lock(request_lock_);
      if (stored == identity) request_.reset();
      else request_.emplace(identity, controls);
    }
    if (stored != identity) {
      std::lock_guard lock(helper_lock_);
      if (helper_) helper_->unpark();
    }
  }

  // Registers (or clears) the thread `ask` wakes.
  void set_helper(std::optional<zt41_rt::Thread> thread) {
    std::lock_guard lock(helper_lock_);
    helper_ = std::move(thread);
  }

  // One unit of measuring work with the helper's job: starts the pending
  // request, or renders one probe step of the job, or ends the job (storing
  // its curve when it is complete and still wanted). True when it did work
  // and more may follow. At most one probe render per call.
  bool step(std::optional<Job<Probe, N>>& job) {
    const double at = rate();
    if (at > 0.0) {
      std::optional<std::pair<std::uint64_t, Controls>> request;
      {
        std::lock_guard lock(request_lock_);
        request.swap(request_);
      }
      if (request) {
        job.reset();
        job.emplace(Job<Probe, N>{false, 0.0, Probe(request->second, at), {}, 0, request->first,
                                  top / static_cast<double>(N)});
        return true;
      }
    }
    if (job && asked_.load(std::memory_order_acquire) == job->identity) {
      if (!job->measuring) {
        job->reference = job->probe.energy(0.0);
        job->measuring = true;
        return true;
      }
      if (job->count < N) {
        const double e = job->probe.energy(job->step * static_cast<double>(job->count + 1));
        const double r = job->reference;
        job->db[job->count++] = r > 0.0 && e > 0.0 ? static_cast<float>(10.0 * std::log10(r / e)) : 0.0f;
        if (job->count < N) return true;
      }
    }
    if (job) {
      {
        std::lock_guard lock(request_lock_);
        if (job->identity == asked_.load(std::memory_order_acquire) && job->count == N)
          store(Saved<N>{job->identity, job->db});
      }
      job.reset();
    }
    return false;
  }

  // The sample rate measurements render at; 0 until the engine links the
  // store (requests wait until then).
  void set_rate(double hz) noexcept { rate_.store(std::bit_cast<std::uint64_t>(hz), std::memory_order_release); }
  double rate() const noexcept { return std::bit_cast<double>(rate_.load(std::memory_order_acquire)); }

  std::uint64_t asked() const noexcept { return asked_.load(std::memory_order_acquire); }
  std::uint64_t identity() const noexcept { return identity_.load(std::memory_order_acquire); }
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  struct Read {
    std::uint64_t generation = 0;
    Curve db{};
  };
  // The lock-free read: the values of a stable (even) generation other than
  // `seen`; none while a write is in progress, when it tore, or when nothing
  // changed. No lock, no allocation.
  std::optional<Read> read(std::uint64_t seen) const noexcept {
    const std::uint64_t g = generation_.load(std::memory_order_acquire);
    if ((g & 1u) != 0 || g == seen) return std::nullopt;
    Read r;
    r.generation = g;
    for (std::size_t i = 0; i < N; ++i)
      r.db[i] = std::bit_cast<float>(values_[i].load(std::memory_order_acquire));
    std::atomic_thread_fence(std::memory_order_acquire);
    if (generation_.load(std::memory_order_relaxed) != g) return std::nullopt;
    return r;
  }

private:
  static float kept(float v) noexcept { return std::isfinite(v) ? std::clamp(v, -60.0f, 12.0f) : 0.0f; }

  std::atomic<std::uint64_t> generation_{0};
  std::array<std::atomic<std::uint32_t>, N> values_{};
  std::atomic<std::uint64_t> identity_{0};
  std::atomic<std::uint64_t> asked_{0};
  std::atomic<std::uint64_t> rate_{0}; // bits of a double
  mutable zt41_rt::held::Mutex writer_{"the AUTO GAIN calibration"};
  zt41_rt::held::Mutex request_lock_{"the AUTO GAIN requests"};
  std::optional<std::pair<std::uint64_t, Controls>> request_;
  zt41_rt::held::Mutex helper_lock_{"the AUTO GAIN helper"};
  std::optional<zt41_rt::Thread> helper_;
};

} // namespace kelmer_stereo::auto_gain
