#pragma once
// One release-note item as the release-notes view lays it out.
#include <optional>
#include <string>

namespace zt41_panel::whats_new {

struct Entry {
  std::string text;
  // The release the item comes from; present only when the notes cover more
  // than one release.
  std::optional<std::string> version;

  bool operator==(const Entry&) const = default;
};

} // namespace zt41_panel::whats_new
