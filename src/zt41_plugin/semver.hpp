#pragma once
// Semantic Versioning 2.0.0: parsing of complete versions and their precedence.
//
// Precedence compares major, minor and patch numerically, puts a pre-release
// below its release, compares pre-release identifiers one by one (numeric ones
// numerically and below alphanumeric ones, others in ASCII order, a shorter
// list first when all shared ones are equal) and ignores build metadata.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zt41_plugin::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
};

// None unless `text` is a complete version: three numbers without leading
// zeros, then an optional "-pre.release" and an optional "+build".
std::optional<Version> parse(std::string_view text);

// Precedence; build metadata is ignored.
std::strong_ordering compare(const Version& a, const Version& b);

} // namespace zt41_plugin::semver
