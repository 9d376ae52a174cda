#pragma once
// Per-parameter smoothing state. A parameter is shared between threads, so every
// field is an atomic accessed with relaxed ordering.
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace hostwire::params::smoothing {

class SmoothingMode {
public:
  enum class Kind : std::uint8_t { None, Linear, Logarithmic, Exponential, RateScaled };

  static SmoothingMode none() noexcept { return SmoothingMode(Kind::None, 0.0f); }
  // Equal increments over `ms` milliseconds.
  static SmoothingMode linear(float ms) noexcept { return SmoothingMode(Kind::Linear, ms); }
  // Equal ratios over `ms` milliseconds.
  static SmoothingMode logarithmic(float ms) noexcept {
    return SmoothingMode(Kind::Logarithmic, ms);
  }
  // Covers all but 1e-4 of the distance over `ms` milliseconds.
  static SmoothingMode exponential(float ms) noexcept {
    return SmoothingMode(Kind::Exponential, ms);
  }
  // Multiplies the sample rate by `*factor` before `inner` applies.
  static SmoothingMode rate_scaled(std::shared_ptr<std::atomic<float>> factor,
                                   SmoothingMode inner) {
    SmoothingMode m(Kind::RateScaled, 0.0f);
    m.factor_ = std::move(factor);
    m.inner_ = std::make_shared<const SmoothingMode>(std::move(inner));
    return m;
  }

  Kind kind() const noexcept { return kind_; }
  float duration_ms() const noexcept { return ms_; }

private:
  template <class T> friend class Smoother;
  SmoothingMode(Kind kind, float ms) noexcept : kind_(kind), ms_(ms) {}

  Kind kind_;
  float ms_;
  std::shared_ptr<std::atomic<float>> factor_;
  std::shared_ptr<const SmoothingMode> inner_;
};

namespace detail {
// sample rate * ms / 1000 rounded half away from zero; negative or NaN gives 0.
std::uint32_t step_count(float sample_rate, float ms) noexcept;
// The per-sample step of `kind` for `steps` steps from `current` to `target`.
float step_for(SmoothingMode::Kind kind, float current, float target, std::uint32_t steps) noexcept;
} // namespace detail

// T is float or std::int32_t (the parameter's value type).
template <class T>
class Smoother {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, std::int32_t>);

public:
  explicit Smoother(SmoothingMode mode = SmoothingMode::none(), T initial = T{}) noexcept
      : mode_(std::move(mode)), current_(static_cast<float>(initial)), target_(initial) {}

  Smoother(const Smoother& other) noexcept
      : mode_(other.mode_), steps_left_(other.steps_left()), step_(other.step()),
        current_(other.current()), target_(other.target()) {}
  Smoother& operator=(const Smoother& other) noexcept {
    mode_ = other.mode_;
    steps_left_.store(other.steps_left(), std::memory_order_relaxed);
    step_.store(other.step(), std::memory_order_relaxed);
    current_.store(other.current(), std::memory_order_relaxed);
    target_.store(other.target(), std::memory_order_relaxed);
    return *this;
  }

  const SmoothingMode& mode() const noexcept { return mode_; }
  std::uint32_t steps_left() const noexcept { return steps_left_.load(std::memory_order_relaxed); }
  float step() const noexcept { return step_.load(std::memory_order_relaxed); }
  float current() const noexcept { return current_.load(std::memory_order_relaxed); }
  T target() const noexcept { return target_.load(std::memory_order_relaxed); }

  // Starts smoothing towards `target` at `sample_rate` Hz. No allocation, no lock.
  void set_target(float sample_rate, T target) noexcept {
    target_.store(target, std::memory_order_relaxed);
    const SmoothingMode* m = &mode_;
    while (m->kind_ == SmoothingMode::Kind::RateScaled) {
      sample_rate *= m->factor_->load(std::memory_order_relaxed);
      m = m->inner_.get();
    }
    std::uint32_t steps = 1;
    if (m->kind_ != SmoothingMode::Kind::None) {
      steps = detail::step_count(sample_rate, m->ms_);
      steps_left_.store(steps, std::memory_order_relaxed);
      if (steps < 1) {
        step_.store(0.0f, std::memory_order_relaxed);
        return;
      }
    } else {
      steps_left_.store(1, std::memory_order_relaxed);
    }
    step_.store(detail::step_for(m->kind_, current(), static_cast<float>(target), steps),
                std::memory_order_relaxed);
  }

  // Jumps to `value` at once: current = target = value, nothing left to smooth.
  void reset(T value) noexcept {
    target_.store(value, std::memory_order_relaxed);
    current_.store(static_cast<float>(value), std::memory_order_relaxed);
    steps_left_.store(0, std::memory_order_relaxed);
  }

private:
  SmoothingMode mode_;
  std::atomic<std::uint32_t> steps_left_{0};
  std::atomic<float> step_{0.0f};
  std::atomic<float> current_;
  std::atomic<T> target_;
};

} // namespace hostwire::params::smoothing
