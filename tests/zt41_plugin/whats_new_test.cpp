/*
 * Checks the release notes from text to chosen releases, and the version rules beneath that
 * choice. The built-in text is compared with a fixed table, small texts probe what the parser
 * refuses, and assemble is tried with versions that select nothing. The last tests cover parsing
 * and ordering of semantic versions. A release added to the built-in text needs a row in the table
 * and must come last, matching RUNNING.
 */
#include "zt41_plugin/whats_new.hpp"

#include <gtest/gtest.h>

#include "zt41_plugin/semver.hpp"

namespace zt41_plugin::whats_new {
namespace {

// The built-in text must parse and hold what the release-notes dialog and the
// claim rely on; this is what keeps the run-time stops of `catalog` and
// `current` from ever firing.
TEST(ReleaseNotes, BuiltInTextParsesWithTheExpectedReleases) {
  const std::string_view text = built_in_text();
  EXPECT_TRUE(text.starts_with("#"));
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison.
  for (const char c : text) ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << "ASCII only";
  const auto parsed = parse_catalog(text);
  ASSERT_TRUE(parsed) << parsed.error();

  struct Counts {
    const char* version;
    std::size_t features, performance, fixes;
  };
  const Counts expected[] = {{"0.2.3", 3, 0, 1}, {"0.2.4", 2, 0, 2}, {"0.2.5", 0, 1, 2},
                             {"0.2.6", 1, 5, 1}, {"0.2.7", 5, 0, 5}, {"0.2.8", 0, 0, 6}};
  // Fatal on a mismatch, because the loop indexes the parsed releases by the table's length.
  ASSERT_EQ(parsed->release.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Release& r = parsed->release[i];
    EXPECT_EQ(r.version, expected[i].version);
    EXPECT_EQ(r.features.size(), expected[i].features) << r.version;
    EXPECT_EQ(r.performance_improvements.size(), expected[i].performance) << r.version;
    EXPECT_EQ(r.bug_fixes.size(), expected[i].fixes) << r.version;
    for (const auto* list : {&r.features, &r.performance_improvements, &r.bug_fixes})
      for (const std::string& item : *list) {
        EXPECT_GE(item.size(), 31u) << item;
        EXPECT_LE(item.size(), 149u) << item;
      }
  }
  EXPECT_EQ(parsed->release.back().version, RUNNING);
  EXPECT_EQ(catalog().release, parsed->release);
  EXPECT_EQ(current().releases, std::vector<std::string>{std::string(RUNNING)});
}

TEST(ReleaseNotes, MalformedTextsAreUnreadable) {
  const std::string lists = "features = []\nperformance_improvements = []\nbug_fixes = []\n";
  // The lists end in a newline, so a line appended to this text becomes another key of the same
  // release.
  const std::string good = "[[release]]\nversion = \"1.0.0\"\n" + lists;
  ASSERT_TRUE(parse_catalog(good));
  const std::string bad[] = {
      "[[release]]\nversion = \"1.0.0\"\nfeatures = []\nbug_fixes = []\n",  // a key missing
      good + "extra = 1\n",                                                 // a fifth key
      good + "version = \"1.0.1\"\n",                                       // doubled
      "[[release]]\nversion = 1\n" + lists,                                 // wrong type
      "[[release]]\nversion = \"1.0.0\"\nfeatures = [1]\nperformance_improvements = []\n"
      "bug_fixes = []\n",
      "title = \"x\"\n" + good,  // another top-level key
      "[release]\nversion = \"1.0.0\"\n" + lists,  // a table, not an array of tables
      "[[release\n",
  };
  for (const std::string& text : bad) EXPECT_FALSE(parse_catalog(text)) << text;
  // An invalid version is readable; such a release is just never chosen.
  const auto odd = parse_catalog("[[release]]\nversion = \"v1\"\n" + lists + good);
  ASSERT_TRUE(odd);
  EXPECT_EQ(assemble("0.1.0", "1.0.0", *odd)->releases, std::vector<std::string>{"1.0.0"});
}

TEST(ReleaseNotes, AssembleChoosesNothingWithoutTheRunningRelease) {
  // 0.2.9 has no entry, 0.2 is not a complete version, 0.2.8 up to itself is an empty range, and
  // 0.2.8-rc.1 comes before the 0.2.8 entry.
  EXPECT_EQ(assemble(std::nullopt, "0.2.9"), std::nullopt);
  EXPECT_EQ(assemble(std::nullopt, "0.2"), std::nullopt);
  EXPECT_EQ(assemble("0.2.8", "0.2.8"), std::nullopt);
  EXPECT_EQ(assemble("0.2.2", "0.2.8-rc.1"), std::nullopt);
  // A running pre-release is not its release.
  const auto notes = assemble("0.2.7", "0.2.8+local");
  ASSERT_TRUE(notes);
  // The build part is ignored when matching the entry but kept in the reported version.
  EXPECT_EQ(notes->version, "0.2.8+local");
  EXPECT_EQ(notes->releases, std::vector<std::string>{"0.2.8"});
}

// ---- semantic versions -------------------------------------------------------

TEST(Semver, ParsesOnlyCompleteVersions) {
  // Leading zeros are allowed in the build part, as in +001, and the largest major here is 2^64 -
  // 1.
  for (const char* ok : {"0.0.0", "1.2.3", "10.20.30", "1.2.3-alpha", "1.2.3-0.a-b.7", "1.2.3+001",
                         "1.2.3-rc.1+build.5", "18446744073709551615.0.0"})
    EXPECT_TRUE(semver::parse(ok)) << ok;
  // One more than that major overflows 64 bits, and -01 fails because a numeric pre-release
  // identifier may not have a leading zero.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                          "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "v1.2.3", " 1.2.3",
                          "1.2.3 ", "-1.2.3", "1.2.x", "18446744073709551616.0.0", "1.2.3-ä"})
    EXPECT_FALSE(semver::parse(bad)) << bad;
}

TEST(Semver, PrecedenceFollowsTheStandardsOrder) {
  // Numeric identifiers compare as numbers, so beta.2 comes before beta.11, and rank below words,
  // so alpha.1 comes before alpha.beta.
  const char* ascending[] = {"0.9.99",          "1.0.0-alpha",  "1.0.0-alpha.1",
                             "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                             "1.0.0-beta.11",    "1.0.0-rc.1",  "1.0.0",
                             "1.0.1",            "1.1.0",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    // Both results are dereferenced unchecked, so each string in the table must parse.
    const auto a = semver::parse(ascending[i]), b = semver::parse(ascending[i + 1]);
    EXPECT_TRUE(semver::compare(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(semver::compare(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build parts do not count in precedence, so +a and +b tie.
  EXPECT_TRUE(semver::compare(*semver::parse("1.0.0+a"), *semver::parse("1.0.0+b")) == 0);
}

} // namespace
} // namespace zt41_plugin::whats_new
