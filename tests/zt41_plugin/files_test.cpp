#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <sstream>

#include <csignal>
#include <cstddef>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.hpp"
#include "zt41_plugin/bounded_read.hpp"
#include "zt41_plugin/library/files.hpp"
#include "zt41_plugin/toml_text.hpp"

namespace zt41_plugin {
namespace {

using namespace zt41_plugin_test;
namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SharedDir, FirstRuleThatAppliesWins) {
  using Env = std::optional<std::string>;
  struct Case {
    Env shared, xdg, home;
    fs::path expected;
  };
  const Case cases[] = {
      {"", "/x", "/h", ""},                 // set but empty: used unchanged
      {"rel/dir", "/x", "/h", "rel/dir"},   // relative: unchanged
      {std::nullopt, "/x", "/h", "/x/Nimbel Works"},
      {std::nullopt, "", "/h", "/h/.local/share/Nimbel Works"},
      {std::nullopt, std::nullopt, "", ".local/share/Nimbel Works"},
      {std::nullopt, std::nullopt, std::nullopt, "nimbel-works-shared"},
  };
  for (const Case& c : cases) {
    ScopedEnv a("NIMBEL_WORKS_SHARED", c.shared), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(library::shared_dir(), c.expected);
  }
}

// ---- TOML text ---------------------------------------------------------------

toml::table sample() {
  toml::table t;
  t.insert("name", "Fat \"Bass\"\n\u00e9");
  t.insert("z", std::int64_t{-3});
  t.insert("a", 2.57);
  t.insert("b", -5.0644574);
  t.insert("c", 1e6);
  t.insert("d", 4.0);
  t.insert("on", true);
  t.insert("ctl", "a\x01" "b\x7f\tc");
  t.insert("key with space", std::int64_t{1});
  t.insert("tags", toml::array{"warm", "lead"});
  t.insert("empty", toml::array{});
  t.insert("sound", toml::table{{"cutoff", 0.25}, {"inner", toml::table{{"x", std::int64_t{1}}}}});
  t.insert("curve", toml::array{toml::table{{"db", 1.5}}, toml::table{{"db", -0.5}}});
  t.insert("mixed", toml::array{std::int64_t{1}, toml::table{{"k", "v"}}});
  return t;
}

TEST(TomlText, WritesPlainKeysThenSectionsAndReadsBackTheSameTable) {
  const toml::table t = sample();
  const auto text = toml_text::emit(t);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "a = 2.57\n"
            "b = -5.0644574\n"
            "c = 1e+06\n"
            "ctl = \"a\\u0001b\\u007F\\tc\"\n"
            "d = 4.0\n"
            "empty = []\n"
            "\"key with space\" = 1\n"
            "mixed = [1, { k = \"v\" }]\n"
            "name = \"Fat \\\"Bass\\\"\\n\u00e9\"\n"
            "on = true\n"
            "tags = [\"warm\", \"lead\"]\n"
            "z = -3\n"
            "\n[[curve]]\ndb = 1.5\n"
            "\n[[curve]]\ndb = -0.5\n"
            "\n[sound]\ncutoff = 0.25\n"
            "\n[sound.inner]\nx = 1\n");
  const auto back = toml_text::parse(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, t);
}

TEST(TomlText, FloatsAreTheShortestTextThatReadsBack) {
  // The reader's own formatter prints more digits than needed (and wraps long
  // arrays), which is why the files are written by our emitter.
  std::ostringstream library_text;
  library_text << toml::table{{"a", 2.57}};
  EXPECT_NE(library_text.str(), "a = 2.57");

  for (const double v : {2.57, -5.0644574, 1e6, 0.1, 1.0 / 3.0, -0.0, 5e-324, 1.7976931348623157e308}) {
    const std::string text = toml_text::float_text(v);
    const auto back = toml_text::parse("v = " + text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ((*back)["v"].value<double>(), v) << text;
    EXPECT_TRUE((*back)["v"].is_floating_point()) << text;
  }
  EXPECT_EQ(toml_text::float_text(-0.0), "-0.0");
  EXPECT_EQ(toml_text::float_text(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(toml_text::float_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(TomlText, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(toml_text::emit(toml::table{{"name", "bad \xff"}}));
  EXPECT_FALSE(toml_text::emit(toml::table{{"bad \xc3", 1}}));
  const auto error = toml_text::parse("a = [");
  ASSERT_FALSE(error);
  EXPECT_NE(error.error().find("line 1"), std::string::npos) << error.error();
}

// The reader's whitespace test has no answer for many characters beyond ASCII
// (undefined behaviour, caught by the sanitizer). None may reach it, wherever
// the reader's own state puts it: outside strings (an error), inside strings,
// keys and comments (read as written), or where a value or bare key runs into
// a quote (the cases fuzzing found).
TEST(TomlText, TextBeyondAsciiNeverReachesTheWhitespaceTest) {
  const std::string firebird = "\xd0\x96\xd0\xb0\xd1\x80-\xd0\xbf\xd1\x82\xd0\xb8\xd1\x86\xd0\xb0";
  const std::string stand_in_range = "\xf3\xb0\x80\x80\xf3\xb0\x80\x81\xf3\xbf\xb9\x9f";  // U+F0000 U+F0001 U+FFE5F
  struct Case {
    std::string text;
    const char* error;      // a part of the error text; null: reads
    std::string name = {};  // the text of `name` when it reads
  };
  const Case cases[] = {
      {"\xd2\x97", "line 1, column 1"},
      {"b=0\"\xd0\xad", "line 1"},
      {"g=-\"\xd0\x96", "line 1"},
      {"ft= 1;skifr_dro'7\xca\x8a = 0\nwno'7r", "line 1"},
      {"s = \"\"\"\\\xd0\x96\"\"\"\n", "line 1"},
      {"name = \"\xff\"\n", "not valid UTF-8 at line 1, column 9"},
      {"name = \"\xe0\x92\x97\"\n", "not valid UTF-8"},  // an overlong form of U+0497
      {"a = 1\n\xc3\xa9 = 2\n", "line 2, column 1"},
      {"name = \"" + firebird + "\"\n", nullptr, firebird},
      {"# \xd2\x97 \"\n[\"\xd2\x97\"]\nname = '\xd2\x97' # \xd2\x97\n", nullptr},
      {"name = \"a\\\"\xd2\x97\"\nt = '''\n\xd2\x97'''''\n", nullptr, "a\"\xd2\x97"},
      {"name = \"\"\"one \\\n   \xd0\x96" "ar\"\"\"\n", nullptr, "one \xd0\x96" "ar"},
      {"name = \"" + stand_in_range + "\xd2\x97\"\n", nullptr, stand_in_range + "\xd2\x97"},
      {"name = \"\\U000F0001\"\n", nullptr, "\xf3\xb0\x80\x81"},
      // An escape that spells a character of the stand-ins' range, beside
      // characters that need a stand-in, in values and keys.
      {"name = \"\\U000F0001 \xd2\x97\\U000f0000\\U000FFE60\"\n", nullptr,
       "\xf3\xb0\x80\x81 \xd2\x97\xf3\xb0\x80\x80\xf3\xbf\xb9\xa0"},
      {"name = '\\U000F0001 \xd2\x97'\n", nullptr, "\\U000F0001 \xd2\x97"},
      {"name = \"\\\\U000F0001 \xd2\x97\"\n", nullptr, "\\U000F0001 \xd2\x97"},
      {"name = \"\"\"\\U000F0001\\\"\"\"\xd2\x97\"\"\"\"\n", nullptr,
       "\xf3\xb0\x80\x81\"\"\"\xd2\x97\""},
      {"\xef\xbb\xbf" "name = '\xef\xbb\xbe'\n", nullptr, "\xef\xbb\xbe"},
  };
  for (const auto& c : cases) {
    const auto parsed = toml_text::parse(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      if (!c.name.empty()) {
        EXPECT_EQ(parsed->get_as<std::string>("name")->get(), c.name) << c.text;
      }
      continue;
    }
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.text << ": " << parsed.error();
  }
  // Keys come back as written, and what is written reads back the same.
  const auto keyed = toml_text::parse("[\"\xd2\x97\"]\n\"\xea\xb0\x80" + firebird + "\" = 'x'\n");
  ASSERT_TRUE(keyed) << keyed.error();
  const auto* inner = keyed->get_as<toml::table>("\xd2\x97");
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->get_as<std::string>("\xea\xb0\x80" + firebird));
  const auto written = toml_text::emit(*keyed);
  ASSERT_TRUE(written);
  EXPECT_EQ(toml_text::parse(*written).value(), *keyed);
}

std::string repeated(std::string_view part, std::size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// The reader, and every copy and release of what it builds, recurses once per
// level: structure deeper than 64 levels, of any kind, is refused before the
// reader sees the text (a settings file of 470 kB of dotted keys overflowed
// the stack). Text inside strings and comments is not structure.
TEST(TomlText, DeepStructureIsRefusedBeforeTheReaderSeesIt) {
  const std::string deep = "nested deeper than 64 levels";
  const auto array_headers = [](int n) {
    std::string t, path = "a";
    for (int i = 0; i < n; ++i, path += ".a") t += "[[" + path + "]]\n";
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"the dotted keys of a hostile settings file", repeated("a.", 250000) + "a = 1", false},
      {"64 dotted key segments", repeated("a.", 63) + "a = 1\n", true},
      {"65 dotted key segments", repeated("a.", 64) + "a = 1\n", false},
      {"dotted keys under a header", "[t.u]\n" + repeated("a.", 61) + "a = 1\n", true},
      {"dotted keys under a deeper header", "[t.u]\n" + repeated("a.", 62) + "a = 1\n", false},
      {"a table header", "[" + repeated("a.", 250000) + "a]\n", false},
      {"a table header of 63 segments", "[" + repeated("a.", 62) + "a]\nx = 1\n", true},
      {"an array of tables header", "[[" + repeated("a.", 250000) + "a]]\n", false},
      {"headers through arrays of tables", array_headers(40), false},
      {"headers through arrays of tables, within the bound", array_headers(30), true},
      {"quoted header segments", "[\"a\"." + repeated("'b'.", 80) + "c]\n", false},
      {"nested arrays", "a = " + repeated("[", 250000) + repeated("]", 250000) + "\n", false},
      {"nested arrays over lines", "a = " + repeated("[\n", 100) + repeated("]\n", 100), false},
      {"62 nested arrays", "a = " + repeated("[", 62) + repeated("]", 62) + "\n", true},
      {"nested inline tables", "a = " + repeated("{b = ", 250000) + "1" + repeated("}", 250000) + "\n", false},
      {"dotted keys in inline tables", "a = {" + repeated("b.", 40) + "c = {" + repeated("d.", 40) + "e = 1}}\n",
       false},
      {"inline tables in arrays", "a = [" + repeated("{b = [", 40) + repeated("]}", 40) + "]\n", false},
      {"brackets, braces and dots in strings and comments",
       "a = \"" + repeated("[{.", 1000) + "\"\nb = '" + repeated("[{.", 1000) + "'\nc = \"\"\"\n" +
           repeated("[{.\n", 1000) + "\"\"\"\nd = '''" + repeated("[{.", 1000) + "'''\n# " + repeated("[{.", 1000) +
           "\n\"" + repeated("e.", 1000) + "\" = [1.5, 2.5, {f = \"]]]}}}\"}] # ]]]\n",
       true},
      {"floats and dates in a long array", "a = [" + repeated("1.5, 1979-05-27T07:32:00Z, ", 5000) + "0.5]\n", true},
      {"many inline tables side by side", "a = [" + repeated("{b.c = 1, d.e = 2}, ", 5000) + "{}]\n", true},
  };
  for (const Case& c : cases) {
    const auto parsed = toml_text::parse(c.text);
    if (c.reads) {
      EXPECT_TRUE(parsed) << c.what << ": " << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_NE(parsed.error().find(deep), std::string::npos) << c.what << ": " << parsed.error();
    EXPECT_NE(parsed.error().find("line "), std::string::npos) << c.what << ": " << parsed.error();
  }
  // A table read from deep dotted keys and written back under headers after
  // an array of tables would count deeper than it read: it is not written.
  const auto read = toml_text::parse(repeated("a.", 40) + "a = 1\n[[z]]\n");
  ASSERT_TRUE(read) << read.error();
  const auto written = toml_text::emit(*read);
  if (written) {
    EXPECT_TRUE(toml_text::parse(*written)) << *written;
  }
}

// Reader and writer count depth alike: what reads, at the bound, is written
// back (the writer spells dotted keys as nested inline tables and as sections
// under every table of the path) and reads back the same; one level more
// still does not read.
TEST(TomlText, WhatReadsAtTheDepthBoundIsWrittenBack) {
  const auto dotted = [](std::string_view key, int n) {
    std::string t(key);
    for (int i = 1; i < n; ++i) (t += '.') += key;
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"dotted keys in an inline table in an array", "x = [1, {" + dotted("a", 60) + " = 1}]\n", true},
      {"one segment more", "x = [1, {" + dotted("a", 63) + " = 1}]\n", false},
      {"dotted keys in an inline table", "x = {" + dotted("a", 63) + " = 1}\n", true},
      {"a deep section before an array of tables", "[" + dotted("b", 64) + "]\n[[a]]\n", true},
      {"a section under a new element of an array of tables",
       "[[a]]\n[[a.b]]\n[[a]]\n" + dotted("b", 62) + " = 1\n", true},
      {"a section through two arrays of tables", "[[a]]\n[[a.b]]\n[a.b." + dotted("c", 60) + "]\nx = 1\n", true},
      {"the same, one level more", "[[a]]\n[[a.b]]\n[a.b." + dotted("c", 61) + "]\nx = 1\n", false},
      {"a quoted array key", "[[\"a\"]]\n[[\"\\u0061\".b]]\n[a.b." + dotted("c", 61) + "]\n", false},
      {"an array of inline tables", "x = [{a = {" + dotted("b", 61) + " = 1}}]\n", true},
  };
  for (const Case& c : cases) {
    const auto read = toml_text::parse(c.text);
    if (!c.reads) {
      EXPECT_FALSE(read) << c.what;
      continue;
    }
    ASSERT_TRUE(read) << c.what << ": " << read.error();
    const auto written = toml_text::emit(*read);
    ASSERT_TRUE(written) << c.what << ": " << written.error();
    const auto again = toml_text::parse(*written);
    ASSERT_TRUE(again) << c.what << ": " << again.error();
    EXPECT_EQ(*again, *read) << c.what;
  }
}

// Tables of every shape the writer spells (sections, arrays of tables, inline
// tables and arrays, keys holding dots, through one another) nested exactly D
// levels deep: written and read back the same up to the bound, refused by the
// writer beyond it. The reader's count is exact on what the writer writes.
TEST(TomlText, TheWriterWritesExactlyWhatTheReaderTakes) {
  std::mt19937 random(58);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // A value whose deepest element lies `levels` levels down, itself the first.
  const std::function<std::unique_ptr<toml::node>(int)> value = [&](int levels) -> std::unique_ptr<toml::node> {
    if (levels == 1) return std::make_unique<toml::value<std::int64_t>>(pick(9));
    const int shape = levels >= 3 ? pick(4) : pick(2);
    const std::string key = pick(3) == 0 ? "k." + std::to_string(pick(3)) : "k" + std::to_string(pick(3));
    if (shape == 0) {  // a table, beside a plain key
      auto t = std::make_unique<toml::table>();
      t->insert("p", 1);
      t->insert(key, std::move(*value(levels - 1)));
      return t;
    }
    if (shape == 1) {  // an array mixing values and a container
      auto a = std::make_unique<toml::array>();
      a->push_back(1);
      a->push_back(std::move(*value(levels - 1)));
      return a;
    }
    // An array of tables (written as sections, or inline inside an array).
    auto a = std::make_unique<toml::array>();
    for (int e = pick(2); e >= 0; --e) {
      toml::table t;
      t.insert(key, std::move(*value(e == 0 ? levels - 2 : 1 + pick(levels - 2))));
      a->push_back(std::move(t));
    }
    return a;
  };
  for (int round = 0; round < 100; ++round) {
    const int depth = 60 + pick(8);
    toml::table table;
    if (pick(2) == 0) table.insert("z", toml::array{toml::table{{"y", 1}}});
    table.insert("x", std::move(*value(depth)));
    const auto written = toml_text::emit(table);
    ASSERT_EQ(written.has_value(), depth <= 64) << depth << (written ? "\n" + *written : ": " + written.error());
    if (!written) continue;
    const auto read = toml_text::parse(*written);
    ASSERT_TRUE(read) << read.error() << "\n" << *written;
    EXPECT_EQ(*read, table) << *written;
  }
}

// A key spelled once with escapes and once without is the same key, defined
// twice: refused as the reader refuses two keys written alike.
TEST(TomlText, AKeyWrittenTwiceInTwoSpellingsIsRefused) {
  const std::string stand_in = "\xf3\xb0\x80\x81";  // U+F0001
  const char* const refused[] = {
      "\"caf\\u00e9\" = 1\n\"caf\xc3\xa9\" = 2\n",
      "\"caf\xc3\xa9\" = 1\n\"caf\\u00E9\" = 2\n",
      "[t]\n\"caf\\u00e9\" = 1\n'caf\xc3\xa9' = 2\n",
      "[\"caf\\u00e9\"]\nx = 1\n[\"caf\xc3\xa9\"]\ny = 2\n",
      "a = { \"caf\\u00e9\" = 1, \"caf\xc3\xa9\" = 2 }\n",
      "\"\\U000F0001\xc3\xa9\" = 1\n\"\xf3\xb0\x80\x81\xc3\xa9\" = 2\n",
      "\"caf\xc3\xa9\" = 1\n\"caf\xc3\xa9\" = 2\n",  // the reader's own refusal
  };
  for (const char* text : refused) {
    const auto parsed = toml_text::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("cannot redefine"), std::string::npos) << text << ": " << parsed.error();
  }
  // Keys that differ only where one holds a stand-in's character stay apart.
  const auto apart = toml_text::parse("\"" + stand_in + "\" = 1\n\"\\u00a0\" = 2\n\"\xc2\xa0\xc3\xa9\" = 3\n");
  ASSERT_TRUE(apart) << apart.error();
  EXPECT_EQ(apart->size(), 3u);
  EXPECT_TRUE(apart->get_as<std::int64_t>(stand_in));
  EXPECT_TRUE(apart->get_as<std::int64_t>("\xc2\xa0"));
  EXPECT_TRUE(apart->get_as<std::int64_t>("\xc2\xa0\xc3\xa9"));
  const auto escaped_key = toml_text::parse("\"\\U000F0001\xc3\xa9\" = 1\n");
  ASSERT_TRUE(escaped_key) << escaped_key.error();
  EXPECT_TRUE(escaped_key->get_as<std::int64_t>(stand_in + "\xc3\xa9"));
}

// Every text our writer can write reads back as it was: random keys and texts
// (names, tags, descriptions, curves, tables and arrays of tables as the
// files hold them) drawn from the characters that need a stand-in, the
// stand-ins' own range, backslashes, quotes, control characters and the
// spellings of every escape.
TEST(TomlText, EveryTextTheWriterWritesReadsBackTheSame) {
  std::mt19937 random(51);
  const std::vector<std::string> pieces = {
      "a", "Z", "0", " ", "-", "_", ".", "=", "#", "[", "]", "{", "}", ",", "'", "\"", "\\", "\\\\", "\n", "\t",
      "\r", "\x01", "\x1f", "\x7f", "\\U000F", "\\U000F0001", "\\U000f0000", "\\U000FFE60", "\\u00e9", "\\u00E9",
      "\\b", "\\t", "\\n", "\\f", "\\r", "\\\"", "\\e", "\\x41", "\"\"\"", "'''",
      "\xc2\xa0", "\xc2\xa1", "\xc3\xa9", "\xd2\x97", "\xd2\x99", "\xe2\xb2\x8e", "\xe3\x80\x80", "\xe3\x82\x87",
      "\xe3\x82\x88", "\xef\xac\xa6", "\xef\xbb\xbe", "\xef\xbb\xbf", "\xe2\x80\x8b", "\xe2\x80\xa8",
      "\xf3\xb0\x80\x80", "\xf3\xb0\x80\x81", "\xf3\xbf\xb9\x9f", "\xf3\xbf\xb9\xa0", "\xf3\xbf\xb9\xa1",
      "\xf4\x8f\xbf\xbf", "\xf0\x9f\x8e\xb9", "\xe4\xb8\xad",
  };
  const auto text = [&](std::size_t most) {
    std::string t;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, most)(random);
    for (std::size_t i = 0; i < n; ++i)
      t += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    return t;
  };
  const auto key = [&] {
    std::string k = text(6);
    return k.empty() ? std::string("k") : k;
  };
  const auto number = [&] { return std::uniform_real_distribution<double>(-1e6, 1e6)(random); };
  for (int round = 0; round < 400; ++round) {
    toml::table t;
    t.insert("format", std::int64_t{1});
    t.insert("name", text(12));
    t.insert("description", text(40));
    toml::array tags;
    for (int i = std::uniform_int_distribution<int>(0, 4)(random); i > 0; --i) tags.push_back(text(8));
    t.insert("tags", std::move(tags));
    t.insert("drive_curve", toml::array{number(), number(), number(), number()});
    toml::table values;
    for (int i = std::uniform_int_distribution<int>(0, 6)(random); i > 0; --i) values.insert_or_assign(key(), number());
    t.insert("values", std::move(values));
    toml::table presets;
    for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i)
      presets.insert_or_assign(key(), toml::table{{"name", text(10)}, {key(), toml::table{{key(), text(10)}}}});
    t.insert_or_assign(key(), std::move(presets));
    toml::array rules;
    for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i)
      rules.push_back(toml::table{{key(), text(10)}, {"cc", std::int64_t{i}}});
    t.insert_or_assign(key(), std::move(rules));
    t.insert_or_assign(key(), toml::array{text(5), std::int64_t{3}, toml::table{{key(), text(5)}}});

    const auto written = toml_text::emit(t);
    ASSERT_TRUE(written) << written.error();
    const auto back = toml_text::parse(*written);
    ASSERT_TRUE(back) << back.error() << "\n" << *written;
    ASSERT_EQ(*back, t) << *written;
  }
}

// ---- atomic write ------------------------------------------------------------

TEST(Write, CreatesTheFolderTreeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "a/b/c/x.toml";
  ASSERT_TRUE(library::write(target, sample()));
  EXPECT_EQ(toml_text::parse(slurp(target)).value(), sample());
  EXPECT_EQ(names_in(dir / "a/b/c"), std::vector<std::string>{"x.toml"});
  // A second write replaces the whole text.
  ASSERT_TRUE(library::write(target, toml::table{{"k", std::int64_t{2}}}));
  EXPECT_EQ(slurp(target), "k = 2\n");
}

TEST(Write, FailuresNameTheirPathAndLeaveTheTargetAlone) {
  TempDir dir;
  spit(dir / "file", "plain");
  const auto parent_is_file = library::write(dir / "file/x.toml", sample());
  ASSERT_FALSE(parent_is_file);
  EXPECT_EQ(parent_is_file.error().rfind((dir / "file").string() + ": ", 0), 0u)
      << parent_is_file.error();
  EXPECT_EQ(slurp(dir / "file"), "plain");

  fs::create_directory(dir / "folder.toml");
  const auto target_is_folder = library::write(dir / "folder.toml", sample());
  ASSERT_FALSE(target_is_folder);
  EXPECT_EQ(target_is_folder.error().rfind((dir / "folder.toml").string() + ": ", 0), 0u)
      << target_is_folder.error();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "folder.toml"}))
      << "the temporary is removed";

  spit(dir / "keep.toml", "old = 1\n");
  const auto refused = library::write(dir / "keep.toml", toml::table{{"t", "\xff"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find(dir.path().string()), std::string::npos) << "no path";
  EXPECT_EQ(slurp(dir / "keep.toml"), "old = 1\n");
}

TEST(Write, TemporaryNamesCountUpAndNeverFollowAnExistingName) {
  TempDir dir;
  const fs::path target = dir / "settings.toml";
  const std::string pid = std::to_string(::getpid());
  const std::uint64_t n = library::WRITES.load();
  // A link planted where the next temporary will be created.
  spit(dir / "victim", "keep me");
  const fs::path planted = dir / (".writing.toml." + pid + "-" + std::to_string(n) + ".tmp");
  fs::create_symlink(dir / "victim", planted);

  ASSERT_TRUE(library::write(target, sample()));
  EXPECT_EQ(library::WRITES.load(), n + 2) << "the taken name n was skipped for n + 1";
  EXPECT_EQ(slurp(dir / "victim"), "keep me");
  EXPECT_TRUE(fs::is_symlink(planted));
  ASSERT_TRUE(library::write(target, sample()));
  ASSERT_TRUE(library::write(dir / "other.toml", sample()));
  EXPECT_EQ(library::WRITES.load(), n + 4) << "one counter for every file";
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{planted.filename().string(), "other.toml",
                                                     "settings.toml", "victim"}));
}

// The temporary's name does not grow with the target's: a target whose name
// takes 255 bytes is written.
TEST(Write, TheLongestFileNameIsWritten) {
  TempDir dir;
  const fs::path target = dir / (std::string(250, 'n') + ".toml");
  ASSERT_TRUE(library::write(target, sample()));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{target.filename().string()});
}

// A text larger than the reader takes is refused before anything is written
// (a table of deep keys grows several times over when written under sections).
TEST(Write, ATextTheReaderWouldRefuseForItsSizeIsNotWritten) {
  TempDir dir;
  spit(dir / "keep.toml", "old = 1\n");
  const auto at_bound = library::write_text(dir / "bound.toml", std::string(bounded_read::LIMIT, '#'));
  ASSERT_TRUE(at_bound) << at_bound.error();
  const auto over = library::write_text(dir / "keep.toml", std::string(bounded_read::LIMIT + 1, '#'));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("larger than 1048576 bytes"), std::string::npos) << over.error();
  EXPECT_EQ(slurp(dir / "keep.toml"), "old = 1\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"bound.toml", "keep.toml"}));
}

TEST(Write, AFailedWriteRemovesItsTemporary) {
  TempDir dir;
  spit(dir / "keep.toml", "old = 1\n");
  // In a child whose file size limit the text exceeds: the write fails.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto written = library::write_text(dir / "keep.toml", std::string(10000, '#'));
    ::_exit(!written && written.error().find(".tmp: ") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep.toml"});
  EXPECT_EQ(slurp(dir / "keep.toml"), "old = 1\n");
}

// A writer in a child process stopped by this one (its tracer) as it enters
// the first of the system calls `at`: by default the rename of its temporary,
// where the text is written whole and the rename not yet made, the state a
// writer killed there leaves. No hook in the writer.
class StoppedWriter {
 public:
  static constexpr long RENAMES[] = {SYS_rename, SYS_renameat, SYS_renameat2};
  // Starts the child writing `text` to `target`. False (with `why`) when it
  // could not be stopped there.
  bool start(const fs::path& target, const std::string& text, std::string& why,
             std::span<const long> at = RENAMES) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(NOT_TRACED);
      ::raise(SIGSTOP);
      ::_exit(library::write_text(target, text) ? 0 : 1);
    }
    int status = 0;
    if (pid_ < 0 || ::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
      why = WIFEXITED(status) && WEXITSTATUS(status) == NOT_TRACED ? "ptrace refused" : "the writer did not stop";
      return false;
    }
    ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    // Syscall stops come in pairs, entry then exit; signals pass through.
    bool entry = true;
    int signal = 0;
    for (;;) {
      if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, signal) != 0 || ::waitpid(pid_, &status, 0) != pid_ ||
          !WIFSTOPPED(status)) {
        why = "the writer ended before its rename (status " + std::to_string(status) + ")";
        return false;
      }
      signal = 0;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        signal = WSTOPSIG(status);
        continue;
      }
      const long call = ::ptrace(PTRACE_PEEKUSER, pid_, offsetof(user_regs_struct, orig_rax), nullptr);
      if (entry && std::find(at.begin(), at.end(), call) != at.end()) return true;
      entry = !entry;
    }
  }
  pid_t pid() const { return pid_; }
  // kill -9 where it stands.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Lets it go on; its exit status.
  int finish() {
    int status = -1;
    ::ptrace(PTRACE_DETACH, pid_, nullptr, 0);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  StoppedWriter() = default;
  StoppedWriter(const StoppedWriter&) = delete;
  StoppedWriter& operator=(const StoppedWriter&) = delete;
  ~StoppedWriter() {
    if (pid_ > 0) kill();
  }

 private:
  static constexpr int NOT_TRACED = 77;
  pid_t pid_ = -1;
};

std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : names_in(dir))
    if (name.ends_with(".tmp")) out.push_back(name);
  return out;
}

// A writer killed (kill -9) between writing its temporary and renaming it
// leaves the temporary, with the whole text. The next change of the folder
// keeps it while it is younger than a minute (an unlocked temporary may be a
// live writer's on another machine), and removes it once it is a minute old
// (twice over, as met).
TEST(Write, AWriterKilledBeforeItsRenameLeavesNothingOnceTheFolderChangesAMinuteLater) {
  TempDir dir;
  spit(dir / "Bass.toml", "old = 1\n");
  const std::string text = "name = \"Bass\"\n[values]\ncutoff = 3\n";
  for (int kill = 1; kill <= 2; ++kill) {
    StoppedWriter writer;
    std::string why;
    if (!writer.start(dir / "Bass.toml", text, why)) {
      if (why == "ptrace refused") GTEST_SKIP() << "this machine refuses ptrace: " << why;
      FAIL() << why;
    }
    const std::vector<std::string> left = temporaries_in(dir.path());
    ASSERT_EQ(left.size(), 1u) << kill;
    EXPECT_EQ(left[0].rfind(".writing.toml." + std::to_string(writer.pid()) + "-", 0), 0u) << left[0];
    writer.kill();
    EXPECT_EQ(slurp(dir / left[0]), text) << "the whole text";
    EXPECT_EQ(temporaries_in(dir.path()), left) << "nothing removes it by itself";
    ASSERT_TRUE(library::write(dir / "Other.toml", sample()));
    EXPECT_EQ(temporaries_in(dir.path()), left) << "removed younger than a minute";

    fs::last_write_time(dir / left[0], fs::file_time_type::clock::now() - std::chrono::seconds(61));
    ASSERT_TRUE(library::write(dir / "Other.toml", sample()));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Bass.toml", "Other.toml"})) << kill;
    EXPECT_EQ(slurp(dir / "Bass.toml"), "old = 1\n");
  }
}

// A writer alive between writing its temporary and renaming it keeps its
// temporary while the folder changes, and its save then completes.
TEST(Write, ALiveWritersTemporaryIsNeverRemoved) {
  TempDir dir;
  const std::string text = "name = \"Lead\"\n";
  StoppedWriter writer;
  std::string why;
  if (!writer.start(dir / "Lead.toml", text, why)) {
    if (why == "ptrace refused") GTEST_SKIP() << "this machine refuses ptrace: " << why;
    FAIL() << why;
  }
  const std::vector<std::string> left = temporaries_in(dir.path());
  ASSERT_EQ(left.size(), 1u);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(dir / left[0], old);  // its age says nothing about it
  for (int change = 0; change < 3; ++change) ASSERT_TRUE(library::write(dir / "Other.toml", sample()));
  EXPECT_EQ(temporaries_in(dir.path()), left);
  const int status = writer.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(dir / "Lead.toml"), text);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Lead.toml", "Other.toml"}));
}

// A cleaner that takes a writer's temporary between its creation and its
// lock (an empty one, a minute old: the writer was stopped there) costs the
// writer nothing: it finds its name gone and writes under a new one.
TEST(Write, AWriterWhoseTemporaryWasTakenBeforeItsLockStartsAgain) {
  TempDir dir;
  const std::string text = "name = \"Pad\"\n";
  StoppedWriter writer;
  std::string why;
  const long locks[] = {SYS_flock};
  if (!writer.start(dir / "Pad.toml", text, why, locks)) {
    if (why == "ptrace refused") GTEST_SKIP() << "this machine refuses ptrace: " << why;
    FAIL() << why;
  }
  const std::vector<std::string> left = temporaries_in(dir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::file_size(dir / left[0]), 0u);
  fs::last_write_time(dir / left[0], fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(library::write(dir / "Other.toml", sample()));
  EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{}) << "taken for a leftover";
  const int status = writer.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(dir / "Pad.toml"), text);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Other.toml", "Pad.toml"}));
}

// Which temporaries a write takes for leftovers: none younger than a minute
// (a live writer on another machine, where locks are not shared, or one
// between creating and locking its temporary). The current name is locked by
// its writer from before its first byte to its rename: one a minute old that
// no process holds is a leftover, whatever its pid says (a writer in another
// pid namespace names a pid that means nothing here). The older name was
// never locked: its writer is gone when its pid runs no more and a minute has
// passed.
TEST(Write, TemporariesOfWritersThatAreGoneAreRemovedAtTheNextWrite) {
  TempDir dir;
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const auto tmp = [](const std::string& stem, pid_t pid, int n) {
    return stem + ".toml." + std::to_string(pid) + "-" + std::to_string(n) + ".tmp";
  };
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* what;
    std::string name;
    const char* text;
    bool aged, kept;
  };
  const Case cases[] = {
      {"older name, writer gone, a minute old", tmp("Bass", gone, 3), "x", true, false},
      {"older name, writer gone, young", tmp("Lead", gone, 4), "x", false, true},
      {"older name, this process's", tmp("Pad", ::getpid(), 999999), "x", true, true},
      {"not a temporary", "notes.tmp", "x", true, true},
      {"unlocked, written, young (a live writer elsewhere)", tmp(".writing", gone, 5), "name = 'A'\n", false, true},
      {"unlocked, written, a minute old", tmp(".writing", gone, 12), "name = 'A'\n", true, false},
      {"unlocked, this process's pid (an earlier process of that pid), a minute old",
       tmp(".writing", ::getpid(), 999998), "name = 'A'\n", true, false},
      {"unlocked, empty, young (just created)", tmp(".writing", gone, 6), "", false, true},
      {"unlocked, empty, a minute old", tmp(".writing", gone, 7), "", true, false},
      {"locked by a live writer in another pid namespace, old", tmp(".writing", gone, 8), "name = 'B'\n", true,
       true},
      {"locked by a live writer, empty, old", tmp(".writing", gone, 9), "", true, true},
  };
  for (const Case& c : cases) {
    spit(dir / c.name, c.text);
    if (c.aged) fs::last_write_time(dir / c.name, old);
  }
  // Not files: left alone.
  const std::string link = tmp(".writing", gone, 10), folder = tmp(".writing", gone, 11);
  fs::create_symlink(dir / cases[0].name, dir / link);
  fs::create_directory(dir / folder);

  // The live writer: another process holding the lock on the locked cases,
  // until this one closes the pipe.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    for (const char* n : {"locked by a live writer in another pid namespace, old", "locked by a live writer, empty, old"})
      for (const Case& c : cases)
        if (std::string_view(c.what) == n) {
          const int fd = ::open((dir / c.name).c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
        }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    while (::read(done[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder took its locks";
  ::close(ready[0]);

  ASSERT_TRUE(library::write(dir / "x.toml", sample()));
  std::vector<std::string> expected = {"x.toml", link, folder};
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), c.kept) << c.what;
    if (c.kept) expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);

  // The holder gone, its temporaries are leftovers at the next change.
  ::close(done[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(library::write(dir / "x.toml", sample()));
  for (const Case& c : cases) {
    if (std::string_view(c.what).starts_with("locked")) {
      EXPECT_FALSE(fs::exists(dir / c.name)) << c.what;
    }
  }
}

// The pid in a temporary's name, of either form.
TEST(Write, TheOwnerOfATemporaryIsReadFromItsName) {
  struct Case {
    const char* name;
    std::optional<pid_t> pid;
  };
  for (const auto& c : {Case{"a b.toml.12-0.tmp", 12}, Case{"x.toml.toml.7-1.tmp", 7},
                        Case{".writing.toml.4242-0.tmp", 4242}, Case{".toml.12-0.tmp", std::nullopt},
                        Case{"x.toml.-1.tmp", std::nullopt}, Case{"x.toml.12-.tmp", std::nullopt},
                        Case{"x.toml.1a-2.tmp", std::nullopt}, Case{"x.12-2.tmp", std::nullopt},
                        Case{"x.toml.12-2.tmp~", std::nullopt}, Case{"x.toml.0-2.tmp", std::nullopt}})
    EXPECT_EQ(library::temporary_owner(c.name), c.pid) << c.name;
}

TEST(Write, ReplacingKeepsTheModeAndALinkWithItsTarget) {
  TempDir dir;
  spit(dir / "ro.toml", "old = 1\n");
  fs::permissions(dir / "ro.toml", fs::perms(0444));
  spit(dir / "private.toml", "old = 1\n");
  fs::permissions(dir / "private.toml", fs::perms(0600));
  for (const char* name : {"ro.toml", "private.toml"}) {
    const auto before = fs::status(dir / name).permissions();
    ASSERT_TRUE(library::write(dir / name, sample())) << name;
    EXPECT_EQ(fs::status(dir / name).permissions(), before) << name;
    EXPECT_EQ(toml_text::parse(slurp(dir / name)).value(), sample()) << name;
  }

  // A link made by a dotfile manager, relative, through a second link; and a
  // link whose target does not exist yet.
  fs::create_directories(dir / "dots/zt");
  fs::create_directories(dir / "home");
  spit(dir / "dots/zt/settings.toml", "old = 1\n");
  fs::permissions(dir / "dots/zt/settings.toml", fs::perms(0640));
  fs::create_symlink("zt/settings.toml", dir / "dots/current.toml");
  fs::create_symlink("../dots/current.toml", dir / "home/settings.toml");
  fs::create_symlink(dir / "dots/zt/new.toml", dir / "home/new.toml");
  for (const char* name : {"settings.toml", "new.toml"}) {
    ASSERT_TRUE(library::write(dir / "home" / name, sample())) << name;
    EXPECT_TRUE(fs::is_symlink(dir / "home" / name)) << name;
    EXPECT_EQ(toml_text::parse(slurp(dir / "dots/zt" / name)).value(), sample()) << name;
  }
  EXPECT_EQ(fs::status(dir / "dots/zt/settings.toml").permissions(), fs::perms(0640));
  EXPECT_TRUE(fs::is_symlink(dir / "dots/current.toml"));
  EXPECT_EQ(names_in(dir / "dots/zt"), (std::vector<std::string>{"new.toml", "settings.toml"}));
  EXPECT_EQ(names_in(dir / "home"), (std::vector<std::string>{"new.toml", "settings.toml"}));

  // A link into a folder of another user is left alone.
  fs::path foreign = "/usr";
  if (::geteuid() == 0) {
    foreign = dir / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  fs::create_symlink(foreign / "zt41-never.toml", dir / "home/away.toml");
  const auto refused = library::write(dir / "home/away.toml", sample());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind((dir / "home/away.toml").string() + ": ", 0), 0u) << refused.error();
  EXPECT_TRUE(fs::is_symlink(dir / "home/away.toml"));
  EXPECT_FALSE(fs::exists(foreign / "zt41-never.toml"));
}

// ---- bounded read ------------------------------------------------------------

TEST(BoundedRead, ReadsRegularFilesOnlyAndWithinTheLimit) {
  TempDir dir;
  spit(dir / "ok", "abc");
  EXPECT_EQ(bounded_read::read(dir / "ok").value(), "abc");
  EXPECT_EQ(bounded_read::read(dir / "missing").value(), std::nullopt);

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");
  spit(dir / "big", std::string(bounded_read::LIMIT + 1, 'x'));
  spit(dir / "exact", std::string(bounded_read::LIMIT, 'x'));
  for (const char* name : {"fifo", "zero", "folder", "big"}) {
    const auto r = bounded_read::read(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().rfind((dir / name).string() + ": ", 0), 0u) << r.error();
  }
  EXPECT_EQ(bounded_read::read(dir / "exact").value()->size(), bounded_read::LIMIT);
}

} // namespace
} // namespace zt41_plugin
