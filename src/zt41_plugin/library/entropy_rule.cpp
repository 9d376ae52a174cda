/*
 * Reads a dotted version text from the front, one part at a time, and rescales the entropy entry
 * in a list of values. The two public functions share no state: the rescaling looks at no version,
 * and a second run would shift the value again, so it belongs after the version test and runs once
 * per preset.
 */
#include "zt41_plugin/library/entropy_rule.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

namespace zt41_plugin::compat {

namespace {

// An unsigned 32-bit decimal: an optional leading "+", digits only, no overflow.
std::optional<std::uint32_t> u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view ascii_trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The part of `s` before the next "." and the rest after it (none at the end).
std::string_view next_part(std::string_view& s, bool& more) {
  const auto dot = s.find('.');
  std::string_view part = s.substr(0, dot);
  more = dot != std::string_view::npos;
  s = more ? s.substr(dot + 1) : std::string_view{};
  return part;
}

} // namespace

bool before_entropy_floor(std::string_view version) {
  std::string_view rest = ascii_trim(version);
  if (rest.empty()) return true;
  bool more = false;
  const auto major = u32(next_part(rest, more));
  if (!major || *major != 0 || !more) return false;
  const auto minor = u32(next_part(rest, more));
  if (!minor) return false;
  if (*minor != 2) return *minor < 2;
  if (!more) return true;
  std::string_view patch = next_part(rest, more);
  // Cuts a suffix that starts with "-" or "+", so 0.2.7-rc1 reads as patch 7 and is not older.
  patch = patch.substr(0, patch.find_first_of("-+"));
  const auto p = u32(patch);
  // An unreadable patch counts as older: 0.2.x gives true here, while 0.x has already given false
  // above.
  return !p || *p < 7;
}

void translate_entropy_preset(std::vector<std::pair<std::string, double>>& values) {
  for (auto& [id, value] : values) {
    if (id == "entropy") {
      // An old 0 becomes 5, 50 becomes 52.5 and 100 stays 100.
      value = std::clamp(value, 0.0, 100.0) * 0.95 + 5.0;
      return;
    }
  }
  values.emplace_back("entropy", 5.0);
}

} // namespace zt41_plugin::compat
