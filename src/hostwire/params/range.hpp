#pragma once
// Ranges that map a parameter's plain value to the host's normalized 0..1 scale.
//
// Invariant of the innermost range of every chain: min <= max, neither NaN. The
// operations that clamp to the range stop the program when it is broken; ranges
// are built only by the program's own code. A range of zero width (min == max)
// normalizes every value to 0 and unnormalizes every position to min.
#include "hostwire/log.hpp"

#include <cmath>
#include <cstdint>

namespace hostwire::params::range {

namespace detail {
// Clamps a normalized position to [0, 1]; NaN becomes 0 so that nothing after
// it sees a NaN.
inline float clamp01(float n) noexcept {
  if (!(n > 0.0f)) return 0.0f;
  return n < 1.0f ? n : 1.0f;
}
// Rounds half away from zero.
inline float round_half_away(float x) noexcept { return std::round(x); }
} // namespace detail

class FloatRange {
public:
  enum class Kind : std::uint8_t { Linear, Power, CentredPower, Reversed };

  static constexpr FloatRange linear(float min, float max) noexcept {
    return FloatRange(Kind::Linear, min, max, 1.0f, 0.0f, nullptr);
  }
  // `factor` is the exponent applied to the normalized position.
  static constexpr FloatRange power(float min, float max, float factor) noexcept {
    return FloatRange(Kind::Power, min, max, factor, 0.0f, nullptr);
  }
  // `centre` is the plain value that sits at 0.5.
  static constexpr FloatRange centred_power(float min, float max, float factor,
                                            float centre) noexcept {
    return FloatRange(Kind::CentredPower, min, max, factor, centre, nullptr);
  }
  // Mirrors `inner`, which must outlive this range (normally a constant).
  static constexpr FloatRange reversed(const FloatRange& inner) noexcept {
    return FloatRange(Kind::Reversed, 0.0f, 0.0f, 1.0f, 0.0f, &inner);
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr const FloatRange* inner() const noexcept { return inner_; }
  // The innermost range of a Reversed chain (this range when not reversed).
  constexpr const FloatRange& innermost() const noexcept {
    const FloatRange* r = this;
    while (r->kind_ == Kind::Reversed) r = r->inner_;
    return *r;
  }
  constexpr float min() const noexcept { return innermost().min_; }
  constexpr float max() const noexcept { return innermost().max_; }
  constexpr float factor() const noexcept { return factor_; }
  constexpr float centre() const noexcept { return centre_; }

  // Plain value -> 0..1, clamping x to the range first.
  float normalize(float x) const noexcept {
    if (kind_ == Kind::Reversed) return 1.0f - inner_->normalize(x);
    check();
    const float width = max_ - min_;
    if (!(width > 0.0f)) return 0.0f;
    if (!(x > min_)) x = min_;  // NaN goes to min
    if (x > max_) x = max_;
    const float t = (x - min_) / width;
    switch (kind_) {
    case Kind::Linear: return t;
    case Kind::Power: return std::pow(t, factor_);
    case Kind::CentredPower: {
      const float c = centre_position();
      if (t > c) return 0.5f + 0.5f * std::pow((t - c) / (1.0f - c), factor_);
      if (!(c > 0.0f)) return 0.5f;  // centre on the minimum: t == c here
      return 0.5f * (1.0f - std::pow((c - t) / c, factor_));
    }
    case Kind::Reversed: break;
    }
    return t;
  }

  // 0..1 -> plain value; n is clamped to [0, 1] (NaN counts as 0).
  float unnormalize(float n) const noexcept {
    n = detail::clamp01(n);
    const FloatRange* r = this;
    while (r->kind_ == Kind::Reversed) {
      n = detail::clamp01(1.0f - n);
      r = r->inner_;
    }
    return r->unnormalize_plain(n);
  }

  // step * round(x / step), halves away from zero, clamped to the innermost range.
  float snap_to_step(float x, float step) const noexcept {
    const FloatRange& r = innermost();
    r.check();
    float v = detail::round_half_away(x / step) * step;
    if (!(v > r.min_)) v = r.min_;
    if (v > r.max_) v = r.max_;
    return v;
  }

private:
  constexpr FloatRange(Kind kind, float min, float max, float factor, float centre,
                       const FloatRange* inner) noexcept
      : kind_(kind), min_(min), max_(max), factor_(factor), centre_(centre), inner_(inner) {}

  void check() const noexcept {
    if (!(min_ <= max_)) log::panic("FloatRange: min must not exceed max, and neither may be NaN");
  }

  // The centre's position on 0..1 (zero-width ranges never get here).
  float centre_position() const noexcept {
    const float c = (centre_ - min_) / (max_ - min_);
    return c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
  }

  float unnormalize_plain(float n) const noexcept {
    const float width = max_ - min_;
    switch (kind_) {
    case Kind::Linear: return min_ + n * width;
    case Kind::Power: return min_ + std::pow(n, 1.0f / factor_) * width;
    case Kind::CentredPower: {
      if (!(width > 0.0f)) return min_;
      const float c = centre_position();
      if (n > 0.5f)
        return min_ + width * (c + (1.0f - c) * std::pow((n - 0.5f) * 2.0f, 1.0f / factor_));
      return min_ + width * (c * (1.0f - std::pow((0.5f - n) * 2.0f, 1.0f / factor_)));
    }
    case Kind::Reversed: break;
    }
    return min_;
  }

  Kind kind_;
  float min_;
  float max_;
  float factor_;
  float centre_;
  const FloatRange* inner_;
};

class IntRange {
public:
  enum class Kind : std::uint8_t { Linear, Reversed };

  static constexpr IntRange linear(std::int32_t min, std::int32_t max) noexcept {
    return IntRange(Kind::Linear, min, max, nullptr);
  }
  // Mirrors `inner`, which must outlive this range (normally a constant).
  static constexpr IntRange reversed(const IntRange& inner) noexcept {
    return IntRange(Kind::Reversed, 0, 0, &inner);
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr const IntRange& innermost() const noexcept {
    const IntRange* r = this;
    while (r->kind_ == Kind::Reversed) r = r->inner_;
    return *r;
  }
  constexpr std::int32_t min() const noexcept { return innermost().min_; }
  constexpr std::int32_t max() const noexcept { return innermost().max_; }
  // max - min of the innermost range.
  constexpr std::uint32_t step_count() const noexcept {
    const IntRange& r = innermost();
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(r.max_) - r.min_);
  }

  // (v - min) / (max - min), clamped to [0, 1]; 0 for a zero-width range.
  float normalize(std::int32_t v) const noexcept {
    if (kind_ == Kind::Reversed) return detail::clamp01(1.0f - inner_->normalize(v));
    check();
    const std::int64_t width = static_cast<std::int64_t>(max_) - min_;
    if (width == 0) return 0.0f;
    const float t = static_cast<float>(static_cast<std::int64_t>(v) - min_) /
                    static_cast<float>(width);
    return detail::clamp01(t);
  }

  // min + round(n * (max - min)), n clamped to [0, 1] (NaN counts as 0).
  std::int32_t unnormalize(float n) const noexcept {
    n = detail::clamp01(n);
    const IntRange* r = this;
    while (r->kind_ == Kind::Reversed) {
      n = detail::clamp01(1.0f - n);
      r = r->inner_;
    }
    r->check();
    const std::int64_t width = static_cast<std::int64_t>(r->max_) - r->min_;
    // n * width <= 2^32 is exact enough for an int64; clamp against float
    // rounding past max.
    const auto offset =
        static_cast<std::int64_t>(detail::round_half_away(n * static_cast<float>(width)));
    const std::int64_t v = r->min_ + (offset > width ? width : offset);
    return static_cast<std::int32_t>(v);
  }

  // v clamped into the innermost range.
  std::int32_t clamp(std::int32_t v) const noexcept {
    const IntRange& r = innermost();
    r.check();
    return v < r.min_ ? r.min_ : (v > r.max_ ? r.max_ : v);
  }

private:
  constexpr IntRange(Kind kind, std::int32_t min, std::int32_t max, const IntRange* inner) noexcept
      : kind_(kind), min_(min), max_(max), inner_(inner) {}

  void check() const noexcept {
    if (!(min_ <= max_)) log::panic("IntRange: min must not exceed max");
  }

  Kind kind_;
  std::int32_t min_;
  std::int32_t max_;
  const IntRange* inner_;
};

} // namespace hostwire::params::range
