#pragma once
// Text helpers of the parameter model: trimming, unit stripping, number reading
// and writing. Only text conversion allocates; none of this runs on the audio
// thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostwire::params::text {

// Removes leading and trailing ASCII white space.
std::string_view trim(std::string_view s) noexcept;

// Removes `unit` from the end of `s` as often as `s` ends with it. An empty unit
// removes nothing.
std::string_view strip_unit(std::string_view s, std::string_view unit) noexcept;

// A decimal 32-bit float (optional sign, exponent allowed); none for anything
// else, and for infinities and NaN. Numbers beyond the float range read as the
// largest float of their sign.
std::optional<float> parse_f32(std::string_view s) noexcept;

// An optional "+" or "-" followed by decimal digits only, within the signed
// 32-bit range.
std::optional<std::int32_t> parse_i32(std::string_view s) noexcept;

// True when `s` equals `word` ignoring ASCII letter case.
bool iequals(std::string_view s, std::string_view word) noexcept;

// Plain decimal notation with the fewest digits that read back as the same
// float; whole numbers carry no decimal point.
std::string f32_shortest(float v);

// `v` with exactly `decimals` digits after the decimal point.
std::string f32_fixed(float v, std::size_t decimals);

// Digits to show for a step size: 0 for steps of 1 or more, else the smallest p
// in 1..5 with step * 10^p >= 1 (after rounding the step to 6 decimals), else 0.
std::size_t step_decimals(float step) noexcept;

} // namespace hostwire::params::text
