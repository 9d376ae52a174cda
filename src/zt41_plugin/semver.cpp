/*
 * Parses version text by peeling it from the right, first build metadata, then the pre-release,
 * then the three core numbers, and orders the results. split cuts the dotted lists, and an empty
 * piece between or after dots then fails the checks in parse. compare relies on those checks,
 * above all on numeric pre-release identifiers having no leading zeros, so a Version filled in by
 * hand must keep that rule.
 */
#include "zt41_plugin/semver.hpp"

#include <algorithm>
#include <charconv>

namespace zt41_plugin::semver {

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes and "01" does not; a number too large for 64 bits is refused below.
  if (!digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = digits(a), nb = digits(b);
  // The digits are compared as text, so numbers of any length work without overflow: "9" is below
  // "10".
  if (na && nb) {
    // Numeric identifiers have no leading zeros: longer is larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

} // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  // Build metadata is cut off first because it may itself hold a dash: "1.0.0+a-b" has no
  // pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (const auto id : split(text.substr(plus + 1))) {
      if (!identifier(id)) return std::nullopt;
      v.build.emplace_back(id);
    }
    text = text.substr(0, plus);
  }
  // The first dash ends the core and later ones belong to identifiers: "1.0.0-x-y" has the one
  // identifier "x-y".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto id : split(text.substr(dash + 1))) {
      if (!identifier(id) || (digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i)
    if (const auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  // The shared identifiers are equal here, so "1.0.0-alpha" sorts before "1.0.0-alpha.1".
  return a.pre.size() <=> b.pre.size();
}

} // namespace zt41_plugin::semver
