// The release-notes dialog's contents made from assembled notes.
#include "zt41_plugin/library/text.hpp"

#include "zt41_plugin/whats_new.hpp"

namespace zt41_plugin::whats_new {

std::string Notes::coverage() const {
  if (!since) return "Highlights of this release";
  // The newest covered release is the installed one and goes without saying.
  const std::size_t k = releases.empty() ? 0 : releases.size() - 1;
  if (k == 0) return library::fill("Changes since {}", *since);
  if (k == 1) return library::fill("Changes since {}, including {}", *since, releases[0]);
  std::string first = releases[0];
  for (std::size_t i = 1; i + 1 < k; ++i) first += ", " + releases[i];
  return library::fill("Changes since {}, including {} and {}", *since, first, releases[k - 1]);
}

zt41_panel::whats_new::View Notes::view() && {
  std::string line = coverage();
  std::array<zt41_panel::whats_new::Section, 3> out;
  for (std::size_t i = 0; i < sections.size(); ++i)
    out[i] = {std::move(sections[i].heading), std::move(sections[i].items)};
  return zt41_panel::whats_new::View(std::move(version), std::move(line), std::move(out));
}

} // namespace zt41_plugin::whats_new
