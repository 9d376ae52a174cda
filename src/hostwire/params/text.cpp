#include "hostwire/params/text.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>

namespace hostwire::params::text {

namespace {
// Decimal exponent of the first significant digit of a syntactically valid
// decimal number (only called for numbers out of the double range, so never 0).
long decimal_magnitude(std::string_view s) noexcept {
  long exponent = 0;
  if (const auto e = s.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    bool negative = false;
    if (!x.empty() && (x[0] == '+' || x[0] == '-')) {
      negative = x[0] == '-';
      x.remove_prefix(1);
    }
    for (const char c : x) {
      exponent = exponent * 10 + (c - '0');
      if (exponent > 100000) break;  // far beyond any double either way
    }
    if (negative) exponent = -exponent;
    s = s.substr(0, e);
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  const auto point = s.find('.');
  const std::size_t int_digits = point == std::string_view::npos ? s.size() : point;
  const auto first = s.find_first_of("123456789");
  if (first == std::string_view::npos) return 0;
  const long position = first < int_digits ? static_cast<long>(int_digits - first) - 1
                                           : -static_cast<long>(first - int_digits);
  return exponent + position;
}
} // namespace

std::string_view trim(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string_view strip_unit(std::string_view s, std::string_view unit) noexcept {
  if (unit.empty()) return s;  // an empty unit would match for ever
  while (s.ends_with(unit)) s.remove_suffix(unit.size());
  return s;
}

std::optional<float> parse_f32(std::string_view s) noexcept {
  // Decimal syntax only: [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits].
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars is locale-independent (a host may have set LC_NUMERIC) but takes
  // no leading "+".
  const std::string_view body = s.starts_with('+') ? s.substr(1) : s;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(body) > 0) return body.starts_with('-') ? -FLT_MAX : FLT_MAX;
    return body.starts_with('-') ? -0.0f : 0.0f;
  }
  if (ec != std::errc{}) return std::nullopt;
  if (v > FLT_MAX) return FLT_MAX;
  if (v < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(v);
}

std::optional<std::int32_t> parse_i32(std::string_view s) noexcept {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

bool iequals(std::string_view s, std::string_view word) noexcept {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char a = s[i], b = word[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string f32_shortest(float v) {
  // The shortest round-trip digits in scientific form, then written out in plain
  // decimal notation (fixed-form to_chars would print every digit of large values).
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  if (ec != std::errc{}) return "0";
  const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf or nan
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa)
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // Value = 0.d1d2d3... * 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string f32_fixed(float v, std::size_t decimals) {
  char buffer[400];  // a float has at most 39 integer digits
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(v),
                                       std::chars_format::fixed,
                                       static_cast<int>(decimals > 300 ? 300 : decimals));
  if (ec != std::errc{}) return "0";
  // A negative value that rounds to zero is shown as zero: "-0.0" would read
  // back as 0 and then show as "0.0", so a text would not survive its round trip.
  if (buffer[0] == '-' && std::find_if(buffer + 1, end, [](char c) { return c >= '1' && c <= '9'; }) == end)
    return std::string(buffer + 1, end);
  return std::string(buffer, end);
}

std::size_t step_decimals(float step) noexcept {
  const float s = std::round(step * 1'000'000.0f) / 1'000'000.0f;
  if (s >= 1.0f) return 0;
  float scaled = s;
  for (std::size_t p = 1; p <= 5; ++p) {
    scaled = s * static_cast<float>(std::pow(10.0, static_cast<double>(p)));
    if (scaled >= 1.0f) return p;
  }
  return 0;
}

} // namespace hostwire::params::text
