// Case mapping, white space and UTF-8 decoding of preset names, tags and
// search words. The expected texts are Unicode's default (language-neutral)
// full case mappings, the results the library has always given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zt41_plugin/library/library.hpp"
#include "zt41_plugin/library/names.hpp"
#include "zt41_plugin/library/text.hpp"

namespace {

using namespace zt41_plugin::library;

TEST(Text, CaseMappingAcrossScripts) {
  struct Case {
    std::string text, lowered, uppered;
  };
  const std::vector<Case> cases = {
      {"Felt Bass", "felt bass", "FELT BASS"},
      // Greek: a capital sigma at the end of a word lowers to the final form,
      // also before punctuation and when the word stands in a longer text;
      // alone, or followed by a letter across an apostrophe, it does not.
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
      {"ΣΟΦΙΑ ΟΔΟΣ.", "σοφια οδος.", "ΣΟΦΙΑ ΟΔΟΣ."},
      {"ΣΑΣ ΣΑΣ", "σας σας", "ΣΑΣ ΣΑΣ"},
      {"Σ", "σ", "Σ"},
      {"ΑΣ'Β", "ασ'β", "ΑΣ'Β"},
      {"ᾳ", "ᾳ", "ΑΙ"},
      // German sharp s: lowering keeps it, upper-casing gives two letters.
      {"Straße", "straße", "STRASSE"},
      {"STRASSE", "strasse", "STRASSE"},
      {"ẞ", "ß", "ẞ"},
      // Turkish letters under the neutral rules: the dotted capital keeps its
      // dot as a combining mark; a plain I lowers to a dotted i.
      {"İstanbul", "i\u0307stanbul", "İSTANBUL"},
      {"ISPARTA", "isparta", "ISPARTA"},
      {"ı", "ı", "I"},
      // Lithuanian: no dot is added above an accented i.
      {"ĮĖ Ì", "įė ì", "ĮĖ Ì"},
      // Ligatures stay whole when lowered and split when upper-cased.
      {"ﬁ ﬂ ﬀ", "ﬁ ﬂ ﬀ", "FI FL FF"},
      {"ԵՐԵՎԱՆ և", "երեվան և", "ԵՐԵՎԱՆ ԵՒ"},
      {"Ꭰ", "ꭰ", "Ꭰ"},          // Cherokee lowers to a supplement letter
      {"ǅ", "ǆ", "Ǆ"},          // a title-case digraph
      {"\u212A", "k", "\u212A"},  // the Kelvin sign
      {"Ⅻ", "ⅻ", "Ⅻ"},          // Roman numerals have case
      {"日本語", "日本語", "日本語"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.text), c.lowered) << c.text;
    EXPECT_EQ(upper(c.text), c.uppered) << c.text;
  }
  EXPECT_TRUE(same("ΟΔΟΣ", "οδος"));
  EXPECT_FALSE(same("ﬁ", "FI"));
  EXPECT_FALSE(same("İ", "i"));
}

TEST(Text, SearchFindsGreekWordsByEitherSigma) {
  Entry entry;
  entry.sound.name = "ΝΕΟΣ ΗΧΟΣ";
  const std::vector<Entry> entries{entry};
  for (const char* search : {"νεος", "ΗΧΟΣ ", "ηχος\u3000νεος"})
    EXPECT_EQ(matching(entries, search, {}, false, false).size(), 1u) << search;
  EXPECT_TRUE(matching(entries, "ηχοσ", {}, false, false).empty());
}

TEST(Text, WhiteSpaceAndDecoding) {
  // Unicode white space separates and trims; a zero-width space is no space.
  EXPECT_EQ(words("\u3000a\u00A0b\u2028c\u200Bd\t"),
            (std::vector<std::string_view>{"a", "b", "c\u200Bd"}));
  EXPECT_EQ(trim("\u2003 x \u205F"), "x");
  EXPECT_EQ(trim_end("\u200B"), "\u200B");
  // Each maximal ill-formed subsequence becomes one U+FFFD.
  struct Bytes {
    std::string in, out;
  };
  const std::vector<Bytes> bytes = {
      {"\xE2\x82x", "\uFFFDx"},                   // truncated three-byte sequence
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},     // an encoded surrogate
      {"\xC0\xAF", "\uFFFD\uFFFD"},               // overlong slash
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x8E", "\uFFFD"},
      {"a\xFF\xF0\x9F\x8E\xB9", "a\uFFFD\U0001F3B9"},
  };
  for (const auto& b : bytes) {
    EXPECT_EQ(lossy(b.in), b.out);
    EXPECT_EQ(char_count(b.in), code_points(b.out).size());
  }
  EXPECT_EQ(utf8_of(U'\U0001F3B9'), "\U0001F3B9");
  EXPECT_EQ(utf8_of(0xD800), "\uFFFD");
  EXPECT_EQ(utf8_of(0x110000), "");
}

} // namespace
