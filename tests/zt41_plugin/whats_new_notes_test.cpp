/*
 * Follows the release notes from the choice of releases to the laid-out dialog: first the coverage
 * sentence for several earlier versions, then the header and entry lines of the fitted view.
 */
#include <gtest/gtest.h>

#include "zt41_plugin/whats_new.hpp"

namespace {

using namespace zt41_plugin::whats_new;

TEST(ReleaseNotesDialog, CoverageLines) {
  // Only releases strictly between the earlier version and the running 0.2.8 are listed, so 0.2.7
  // gives no list.
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {std::nullopt, "Highlights of this release"},
      {"0.2.7", "Changes since 0.2.7"},
      {"0.2.6", "Changes since 0.2.6, including 0.2.7"},
      {"0.2.5", "Changes since 0.2.5, including 0.2.6 and 0.2.7"},
      {"0.2.3", "Changes since 0.2.3, including 0.2.4, 0.2.5, 0.2.6 and 0.2.7"},
  };
  for (const auto& [since, want] : cases) {
    const auto notes = assemble(since, RUNNING);
    ASSERT_TRUE(notes) << since.value_or("none");
    EXPECT_EQ(notes->coverage(), want);
  }
}

TEST(ReleaseNotesDialog, ViewTakesTheSections) {
  auto notes = *assemble("0.2.6", RUNNING);
  // Copied before the move, since the notes must not be read once view() has consumed them.
  const auto sections = notes.sections;
  const auto view = std::move(notes).view();
  const zt41_panel::fonts::Fonts fonts;
  auto laid = view;
  laid.fit(fonts, false, 1041);
  // The header names the version and the coverage; every entry has its line.
  std::string header;
  // The added space lets a sentence split over header parts still match.
  for (const auto& h : laid.layout().header) header += h + " ";
  EXPECT_NE(header.find("0.2.8"), std::string::npos) << header;
  EXPECT_NE(header.find("Changes since 0.2.6, including 0.2.7"), std::string::npos) << header;
  std::size_t entries = 0;
  for (const auto& s : sections) entries += s.items.size();
  std::size_t texts = 0;
  for (const auto& [line, y] : laid.layout().lines) texts += line.first && !line.heading;
  EXPECT_EQ(texts, entries);
}

} // namespace
