#pragma once
// Half-band oversampling filters. Interpolator raises the rate by 1, 2, 4 or
// 8 and Decimator lowers it, each as a cascade of 2x stages; every stage is a
// linear-phase half-band FIR with a Kaiser window. The stage at the base rate
// (the decimator's last, the interpolator's first) has 79 taps, the stages at
// the higher rates 23. Nothing allocates after construction.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace zt41::resample {

// Kaiser window parameter of every stage the resamplers build.
inline constexpr double KAISER_BETA = 10.06;
// Tap counts of the base-rate stage and of the higher-rate stages.
inline constexpr std::size_t LONG_TAPS = 79;
inline constexpr std::size_t SHORT_TAPS = 23;

// One 2x half-band stage with its own sample history.
class Halfband {
public:
  // A stage of (taps | 1) coefficients: ideal half-band response under a
  // Kaiser window of parameter beta (not normalised).
  Halfband(std::size_t taps, double beta);
  // The same, as a stage design usable by Decimator::with / Interpolator::with.
  static Halfband make(std::size_t taps, double beta) { return Halfband(taps, beta); }
  // The same with the coefficients at even nonzero offsets forced to exactly
  // 0; its sums skip them.
  static Halfband sparse(std::size_t taps, double beta);

  // Stores x; on the 1st, 3rd, 5th, ... call since construction or reset
  // returns the filter output over the newest samples, otherwise nothing.
  std::optional<double> push(double x) noexcept {
    const bool skip = phase_;
    phase_ = !phase_;
    const std::size_t at = write(x);
    if (skip) return std::nullopt;
    return sum(window(at));
  }

  // FIR output over a window of samples, newest first (min(window, taps)
  // samples are used).
  double sum(std::span<const double> window) const noexcept;
  // sum() over a window that is an exact zero (either sign) at every odd
  // offset (`data_first`) or at every even one: the same bits, the zero
  // terms skipped.
  double stuffed_sum(std::span<const double> window, bool data_first) const noexcept;

  // Zeroes the history, pos = 0, phase = false; sparseness is kept.
  void reset() noexcept;

  std::span<const double> taps() const noexcept { return taps_; }
  // 2 x taps samples: each sample is stored at pos and pos + taps.
  std::span<const double> history() const noexcept { return history_; }
  // Index of the next write (counting downwards).
  std::size_t pos() const noexcept { return pos_; }
  bool phase() const noexcept { return phase_; }
  bool is_sparse() const noexcept { return sparse_; }
  std::size_t size() const noexcept { return taps_.size(); }

private:
  friend class Interpolator;

  // Writes x at pos (twice), steps pos down and returns where x went.
  std::size_t write(double x) noexcept {
    const std::size_t n = taps_.size();
    const std::size_t at = pos_;
    history_[at] = x;
    history_[at + n] = x;
    pos_ = (at == 0 ? n : at) - 1;
    return at;
  }
  // The newest taps-count samples, newest first, starting at index at.
  std::span<const double> window(std::size_t at) const noexcept {
    return std::span<const double>(history_).subspan(at, taps_.size());
  }

  std::vector<double> taps_;
  std::vector<double> history_;
  std::vector<double> packed_; // sparse stages: taps first, first + 2, ... below the centre
  std::size_t pos_ = 0;
  bool phase_ = false;
  bool sparse_ = false;
};

// A stage design: (tap count, Kaiser beta) -> stage.
using Design = Halfband (*)(std::size_t taps, double beta);

// Lowers the rate by its factor.
class Decimator {
public:
  // Factor 1, 2, 4 or 8 (anything else is a broken invariant: panics).
  explicit Decimator(unsigned factor);
  static Decimator with(unsigned factor, Design design);
  // A cascade of the given stages, first stage at the highest rate.
  explicit Decimator(std::vector<Halfband> stages) noexcept : stages_(std::move(stages)) {}

  // Returns an output on the first input after construction or reset and then
  // on every factor-th input; factor 1 returns x every time.
  std::optional<double> push(double x) noexcept {
    double y = x;
    for (Halfband& stage : stages_) {
      const auto out = stage.push(y);
      if (!out) return std::nullopt;
      y = *out;
    }
    return y;
  }

  void reset() noexcept;
  unsigned factor() const noexcept { return 1u << stages_.size(); }
  std::span<const Halfband> stages() const noexcept { return stages_; }

private:
  std::vector<Halfband> stages_;
};

// Raises the rate by its factor.
class Interpolator {
public:
  // Largest factor: bounds the scratch of push.
  static constexpr unsigned MAX_FACTOR = 8;

  // Factor 1, 2, 4 or 8 (anything else is a broken invariant: panics).
  explicit Interpolator(unsigned factor);
  static Interpolator with(unsigned factor, Design design);
  // A cascade of the given stages (at most three), first stage at the lowest
  // rate; their histories are cleared.
  explicit Interpolator(std::vector<Halfband> stages);

  // Writes factor output samples, oldest first, into out (panics when out is
  // shorter than the factor).
  void push(double x, std::span<double> out) noexcept;

  void reset() noexcept;
  unsigned factor() const noexcept { return factor_; }
  std::span<const Halfband> stages() const noexcept { return stages_; }

private:
  std::vector<Halfband> stages_;
  unsigned factor_ = 1;
};

} // namespace zt41::resample
