#pragma once
// The built-in release notes and the choice of which releases to show.
//
// The notes are a TOML text compiled into the program: one `[[release]]` table
// per release, in ascending version order, each with exactly `version`,
// `features`, `performance_improvements` and `bug_fixes`. `assemble` picks the
// releases after the one a user saw last, up to the running one, and merges
// their items into three sections.
//
// Any thread: the catalog is parsed once, on first use, and read-only after.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zt41_panel/whats_new_entry.hpp"
#include "zt41_panel/whats_new_view.hpp"

namespace zt41_plugin::whats_new {

// The running release's version.
inline constexpr std::string_view RUNNING = "0.2.8";

struct Release {
  std::string version;  // as written; a text that is no valid version is never chosen
  std::vector<std::string> features;
  std::vector<std::string> performance_improvements;
  std::vector<std::string> bug_fixes;

  bool operator==(const Release&) const = default;
};

struct Catalog {
  std::vector<Release> release;  // in the order of the text
};

struct Section {
  std::string heading;  // "Features", "Performance improvements", "Bug fixes"
  std::vector<zt41_panel::whats_new::Entry> items;

  bool operator==(const Section&) const = default;
};

// The notes to show.
struct Notes {
  std::string version;                // the running version, as passed
  std::vector<std::string> releases;  // covered releases, ascending; the running one last
  std::array<Section, 3> sections;
  std::optional<std::string> since;   // the last-shown version, when one valid was given

  bool operator==(const Notes&) const = default;

  // The dialog's line saying which releases the notes cover.
  std::string coverage() const;
  // The dialog's view: the version as title, the coverage line and the three
  // sections (moved out of the notes).
  zt41_panel::whats_new::View view() &&;
};

// The built-in TOML text.
std::string_view built_in_text() noexcept;

// A release-notes text to a catalog, or the reader's error: the top level holds
// only `release`, and each release exactly the four keys with their types.
std::expected<Catalog, std::string> parse_catalog(std::string_view text);

// The shared catalog of the built-in text; stops the program if it does not parse.
const Catalog& catalog();

// The notes of the releases after `last_shown` up to `running`, or of
// `running` alone without a valid `last_shown`. None when `running` is no
// valid version, `last_shown` is at or above it, or no release is `running`.
std::optional<Notes> assemble(std::optional<std::string_view> last_shown, std::string_view running,
                              const Catalog& from = catalog());

// The running release's notes alone; stops the program if there are none.
Notes current();

} // namespace zt41_plugin::whats_new
