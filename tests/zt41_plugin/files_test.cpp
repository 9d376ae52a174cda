#include <gtest/gtest.h>

#include <sstream>

#include <sys/stat.h>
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
  const fs::path planted = dir / ("settings.toml." + pid + "-" + std::to_string(n) + ".tmp");
  fs::create_symlink(dir / "victim", planted);

  ASSERT_TRUE(library::write(target, sample()));
  EXPECT_EQ(library::WRITES.load(), n + 2) << "the taken name n was skipped for n + 1";
  EXPECT_EQ(slurp(dir / "victim"), "keep me");
  EXPECT_TRUE(fs::is_symlink(planted));
  ASSERT_TRUE(library::write(target, sample()));
  ASSERT_TRUE(library::write(dir / "other.toml", sample()));
  EXPECT_EQ(library::WRITES.load(), n + 4) << "one counter for every file";
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"other.toml", "settings.toml",
                                                     planted.filename().string(), "victim"}));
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
