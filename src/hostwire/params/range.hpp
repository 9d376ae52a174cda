#pragma once
// Ranges that map a parameter's plain value to the host's normalized 0..1 scale.
//
// A reversed range holds what it reverses by value: the innermost range and the
// number of reversals around it, so a range can be copied anywhere and never
// refers to another object.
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
    return FloatRange(Kind::Linear, min, max, 1.0f, 0.0f);
  }
  // `factor` is the exponent applied to the normalized position.
  static constexpr FloatRange power(float min, float max, float factor) noexcept {
    return FloatRange(Kind::Power, min, max, factor, 0.0f);
  }
  // `centre` is the plain value that sits at 0.5.
  static constexpr FloatRange centred_power(float min, float max, float factor,
                                            float centre) noexcept {
    return FloatRange(Kind::CentredPower, min, max, factor, centre);
  }
  // Mirrors `inner` (a copy of it is kept).
  static constexpr FloatRange reversed(const FloatRange& inner) noexcept {
    FloatRange r = inner;
    if (r.reversals_ == max_reversals) log::panic("FloatRange: too many reversals in one chain");
    ++r.reversals_;
    return r;
  }

  constexpr Kind kind() const noexcept { return reversals_ > 0 ? Kind::Reversed : kind_; }
  // What a Reversed range mirrors (this range when not reversed).
  constexpr FloatRange inner() const noexcept {
    FloatRange r = *this;
    if (r.reversals_ > 0) --r.reversals_;
    return r;
  }
  // The innermost range of a Reversed chain (this range when not reversed).
  constexpr FloatRange innermost() const noexcept {
    FloatRange r = *this;
    r.reversals_ = 0;
    return r;
  }
  constexpr float min() const noexcept { return min_; }
  constexpr float max() const noexcept { return max_; }
  constexpr float factor() const noexcept { return factor_; }
  constexpr float centre() const noexcept { return centre_; }

  // Plain value -> 0..1, clamping x to the range first.
  float normalize(float x) const noexcept {
    float n = normalize_plain(x);
    for (unsigned i = 0; i < reversals_; ++i) n = 1.0f - n;
    return n;
  }

  // 0..1 -> plain value; n is clamped to [0, 1] (NaN counts as 0).
  float unnormalize(float n) const noexcept {
    n = detail::clamp01(n);
    for (unsigned i = 0; i < reversals_; ++i) n = detail::clamp01(1.0f - n);
    return unnormalize_plain(n);
  }

  // step * round(x / step), halves away from zero, clamped to the innermost range.
  float snap_to_step(float x, float step) const noexcept {
    check();
    float v = detail::round_half_away(x / step) * step;
    if (!(v > min_)) v = min_;
    if (v > max_) v = max_;
    return v;
  }

private:
  static constexpr unsigned max_reversals = 255;

  constexpr FloatRange(Kind kind, float min, float max, float factor, float centre) noexcept
      : kind_(kind), min_(min), max_(max), factor_(factor), centre_(centre) {}

  void check() const noexcept {
    if (!(min_ <= max_)) log::panic("FloatRange: min must not exceed max, and neither may be NaN");
  }

  // The innermost range's map.
  float normalize_plain(float x) const noexcept {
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

  Kind kind_;  // of the innermost range: never Reversed
  std::uint8_t reversals_ = 0;
  float min_;
  float max_;
  float factor_;
  float centre_;
};

class IntRange {
public:
  enum class Kind : std::uint8_t { Linear, Reversed };

  static constexpr IntRange linear(std::int32_t min, std::int32_t max) noexcept {
    return IntRange(min, max);
  }
  // Mirrors `inner` (a copy of it is kept).
  static constexpr IntRange reversed(const IntRange& inner) noexcept {
    IntRange r = inner;
    if (r.reversals_ == max_reversals) log::panic("IntRange: too many reversals in one chain");
    ++r.reversals_;
    return r;
  }

  constexpr Kind kind() const noexcept { return reversals_ > 0 ? Kind::Reversed : Kind::Linear; }
  // The innermost range of a Reversed chain (this range when not reversed).
  constexpr IntRange innermost() const noexcept { return IntRange(min_, max_); }
  constexpr std::int32_t min() const noexcept { return min_; }
  constexpr std::int32_t max() const noexcept { return max_; }
  // max - min of the innermost range.
  constexpr std::uint32_t step_count() const noexcept {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(max_) - min_);
  }

  // (v - min) / (max - min), clamped to [0, 1]; 0 for a zero-width range.
  // Each reversal gives 1 - the inner result, clamped again.
  float normalize(std::int32_t v) const noexcept {
    check();
    const std::int64_t width = static_cast<std::int64_t>(max_) - min_;
    float n = 0.0f;
    if (width != 0)
      n = detail::clamp01(static_cast<float>(static_cast<std::int64_t>(v) - min_) /
                          static_cast<float>(width));
    for (unsigned i = 0; i < reversals_; ++i) n = detail::clamp01(1.0f - n);
    return n;
  }

  // min + round(n * (max - min)), n clamped to [0, 1] (NaN counts as 0).
  std::int32_t unnormalize(float n) const noexcept {
    n = detail::clamp01(n);
    for (unsigned i = 0; i < reversals_; ++i) n = detail::clamp01(1.0f - n);
    check();
    const std::int64_t width = static_cast<std::int64_t>(max_) - min_;
    // n * width <= 2^32 is exact enough for an int64; clamp against float
    // rounding past max.
    const auto offset =
        static_cast<std::int64_t>(detail::round_half_away(n * static_cast<float>(width)));
    const std::int64_t v = min_ + (offset > width ? width : offset);
    return static_cast<std::int32_t>(v);
  }

  // v clamped into the innermost range.
  std::int32_t clamp(std::int32_t v) const noexcept {
    check();
    return v < min_ ? min_ : (v > max_ ? max_ : v);
  }

private:
  static constexpr unsigned max_reversals = 255;

  constexpr IntRange(std::int32_t min, std::int32_t max) noexcept : min_(min), max_(max) {}

  void check() const noexcept {
    if (!(min_ <= max_)) log::panic("IntRange: min must not exceed max");
  }

  std::uint8_t reversals_ = 0;
  std::int32_t min_;
  std::int32_t max_;
};

} // namespace hostwire::params::range
