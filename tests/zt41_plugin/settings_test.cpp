/*
 * Exercises the settings file and its lock on disk: reading keys, writing one change, and claiming
 * the release notes once per version. Reading never fails; what it cannot use falls back to
 * defaults. A writer takes the lock file beside the settings, reads the current text, changes its
 * own keys and leaves foreign ones alone, and it refuses to write over a file it cannot parse. The
 * plain calls wait a limited time for the lock, while the try_ forms give up at once and mark the
 * refusal as busy. Forked children stand in for other hosts sharing the file.
 */
#include "zt41_plugin/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.hpp"
#include "zt41_plugin/toml_text.hpp"

namespace zt41_plugin::settings {
namespace {

using namespace zt41_plugin_test;
namespace fs = std::filesystem;

// The order of the members matters: the folder must exist before the variable can point to it, and
// the variable must be set before file() works out `path`. Destruction runs the other way round,
// so the variable is dealt with while the folder still exists.
class SettingsTest : public ::testing::Test {
protected:
  TempDir dir;
  ScopedEnv shared{"NIMBEL_WORKS_SHARED", dir.path().string()};
  const fs::path path = file();

  void write_file(const std::string& text) {
    fs::create_directories(path.parent_path());
    spit(path, text);
  }
  // value() throws when the text does not parse, which fails the test at that point.
  toml::table on_disk() const { return toml_text::parse(slurp(path)).value(); }
};

TEST_F(SettingsTest, FirstKeepCreatesFolderLockAndFile) {
  EXPECT_EQ(path, dir / "ZT-41" / "settings.toml");
  EXPECT_EQ(Settings::read(path), Settings{});
  ASSERT_TRUE(Settings::keep(path, Skin::Classic));
  // Only the format and the changed key are written. Settings left at their defaults stay out of
  // the file.
  EXPECT_EQ(slurp(path), "format = 1\nskin = \"classic\"\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "ZT-41" / "settings.toml.lock"));
  EXPECT_EQ(fs::file_size(dir / "ZT-41" / "settings.toml.lock"), 0u);
  EXPECT_EQ(Settings::read(path).skin, Skin::Classic);
}

TEST_F(SettingsTest, ReadRulesTakeEachKeyOnItsOwn) {
  struct Case {
    std::string text;
    Settings expected;
  };
  const Settings d;
  const auto with = [&](auto change) {
    Settings s = d;
    change(s);
    return s;
  };
  // Reading rejects and does not clamp: a keyboard root of 85 gives the default, not 84. The check
  // has to come before any narrowing to eight bits, since 300 would otherwise turn into 44, a
  // valid root. Typing roots are multiples of 12 up to 120, numbers must be integers (41.0 is
  // refused), and words must match in case. A wrong type or an unknown format spoils nothing else,
  // but a syntax error discards the whole file, including the valid skin line before it.
  const Case cases[] = {
      {"keyboard_root = 84", with([](Settings& s) { s.keyboard_root = 84; })},
      {"keyboard_root = 0", with([](Settings& s) { s.keyboard_root = 0; })},
      {"keyboard_root = 85", d},
      {"keyboard_root = -1", d},
      {"keyboard_root = 41.0", d},
      {"keyboard_root = 300", d},
      {"typing_root = 120", with([](Settings& s) { s.typing_root = 120; })},
      {"typing_root = 60", with([](Settings& s) { s.typing_root = 60; })},
      {"typing_root = 132", d},
      {"typing_root = 50", d},
      {"typing_root = -12", d},
      {"skin = \"Classic\"", d},
      {"skin = \"classic\"", with([](Settings& s) { s.skin = Skin::Classic; })},
      {"lettering = \"large\"", with([](Settings& s) { s.lettering = Lettering::Large; })},
      {"lettering = \"LARGE\"", d},
      {"frequency_dials = \"hardware\"",
       with([](Settings& s) { s.frequency_dials = FrequencyDials::Hardware; })},
      {"ultra_shutter = \"no\"", d},
      {"ultra_shutter = false", with([](Settings& s) { s.ultra_shutter = false; })},
      {"ultra_note_read = 1", d},
      {"ultra_note_read = true", with([](Settings& s) { s.ultra_note_read = true; })},
      {"keyboard_view = \"\"", d},
      {"keyboard_view = \"controls\"",
       with([](Settings& s) { s.keyboard_view = KeyboardView::Controls; })},
      {"keyboard_view = \"keyboard\"\nskin = 3\nformat = 7\ntyping_root = 24",
       with([](Settings& s) {
         s.keyboard_view = KeyboardView::Keyboard;
         s.typing_root = 24;
       })},
      {"skin = \"classic\"\nnot toml", d},
  };
  for (const Case& c : cases) {
    write_file(c.text + "\n");
    EXPECT_EQ(Settings::read(path), c.expected) << c.text;
  }
}

TEST_F(SettingsTest, KeepWritesTheChangeAndKeepsForeignKeys) {
  write_file("format = 7\nskin = 3\nmine = [1, 2]\n[extra]\nx = \"y\"\n");
  // Unlike reading, keeping pulls a value into range: 200 becomes 84, and 59 goes down to 48, the
  // multiple of 12 below it, though 60 would be nearer.
  ASSERT_TRUE(Settings::keep(path, KeyboardRoot{200}));
  ASSERT_TRUE(Settings::keep(path, TypingRoot{59}));
  toml::table t = on_disk();
  EXPECT_EQ(t["format"].value<std::int64_t>(), 1);
  EXPECT_EQ(t["skin"].value<std::int64_t>(), 3) << "a wrong-typed key survives";
  EXPECT_EQ(t["mine"], toml::array(std::int64_t{1}, std::int64_t{2}));
  EXPECT_EQ(t["extra"]["x"].value<std::string>(), "y");
  EXPECT_EQ(t["keyboard_root"].value<std::int64_t>(), 84);
  EXPECT_EQ(t["typing_root"].value<std::int64_t>(), 48);

  // 255 is brought down to the highest typing root, 120.
  ASSERT_TRUE(Settings::keep(path, TypingRoot{255}));
  ASSERT_TRUE(Settings::keep(path, UltraNoteRead{}));
  ASSERT_TRUE(Settings::keep(path, UltraShutter{false}));
  ASSERT_TRUE(Settings::keep(path, KeyboardView::Controls));
  ASSERT_TRUE(Settings::keep(path, Lettering::Large));
  ASSERT_TRUE(Settings::keep(path, FrequencyDials::Hardware));
  ASSERT_TRUE(Settings::keep(path, Skin::Realistic));
  t = on_disk();
  EXPECT_EQ(t["typing_root"].value<std::int64_t>(), 120);
  EXPECT_EQ(t["skin"].value<std::string>(), "realistic") << "replaced whatever type it had";
  // The first two fields are the shutter, switched off above, and the note reading, which
  // UltraNoteRead{} switches on without an argument.
  EXPECT_EQ(Settings::read(path), (Settings{false, true, Skin::Realistic, Lettering::Large,
                                            FrequencyDials::Hardware, KeyboardView::Controls, 84,
                                            120}));
}

TEST_F(SettingsTest, ADamagedFileIsNeverOverwritten) {
  const std::string damaged = "skin = \"classic\"\nthis is = = not toml\n";
  write_file(damaged);
  const auto kept = Settings::keep(path, Lettering::Large);
  ASSERT_FALSE(kept);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The next check
  // asks for some reason after the path.
  EXPECT_EQ(kept.error().rfind(path.string() + ": ", 0), 0u) << kept.error();
  EXPECT_GT(kept.error().size(), path.string().size() + 2);
  EXPECT_EQ(slurp(path), damaged);

  const auto claimed = claim_release_notes(path, "0.2.8");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(slurp(path), damaged);

  // The byte FF never occurs in UTF-8, so the file is refused even though its TOML structure is
  // sound.
  const std::string not_utf8 = "skin = \"\xff\"\n";
  write_file(not_utf8);
  EXPECT_FALSE(Settings::keep(path, Lettering::Large));
  EXPECT_EQ(slurp(path), not_utf8);

  // Not a regular file (a FIFO would block a plain read for ever).
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(Settings::keep(path, Lettering::Large));
  EXPECT_EQ(Settings::read(path), Settings{});
  EXPECT_TRUE(fs::is_fifo(path));
}

TEST_F(SettingsTest, AHeldLockTimesOutAndIsReleasedOnEveryPath) {
  {
    // flock locks belong to the open file description, so the calls below, which open the lock
    // file anew, are shut out although they run in the same process.
    auto held = lock(path);
    ASSERT_TRUE(held) << held.error();
    // A child the host spawns must not inherit the descriptor and hold the lock.
    bool found = false;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // An entry that has vanished, such as the iterator's own descriptor, gives an error and an
      // empty path, which does not match and is skipped.
      if (fs::read_symlink(e.path(), ec) != dir / "ZT-41" / "settings.toml.lock") continue;
      found = true;
      const int fd = std::stoi(e.path().filename().string());
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(found);
    // A short limit keeps the test quick, since the whole wait has to run out before the refusal
    // comes.
    const auto kept = Settings::keep(path, Skin::Classic, std::chrono::milliseconds(50));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), (dir / "ZT-41" / "settings.toml.lock").string() + ": held by another process");
    EXPECT_FALSE(fs::exists(path));
    const auto claimed = claim_release_notes(path, "0.2.8", std::chrono::milliseconds(50));
    ASSERT_FALSE(claimed);
  }
  // Released after success and after a failure alike: the next lock is free at once.
  write_file("not toml =\n");
  ASSERT_FALSE(Settings::keep(path, Skin::Classic));
  fs::remove(path);
  ASSERT_TRUE(Settings::keep(path, Skin::Classic));
  // A non-blocking flock on a fresh descriptor succeeds only if neither the failed nor the
  // successful keep has left the lock held.
  const int fd = ::open((dir / "ZT-41" / "settings.toml.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// The editor's tries never wait: with the lock held they are refused at once
// as busy and nothing is read or written; any other refusal is not busy (it
// will not pass by waiting).
TEST_F(SettingsTest, TriesNeverWaitAndTellAHeldLockApart) {
  const std::string held_text = (dir / "ZT-41" / "settings.toml.lock").string() + ": held by another process";
  {
    auto held = lock(path);
    ASSERT_TRUE(held) << held.error();
    const auto t0 = std::chrono::steady_clock::now();
    const auto locked = try_lock(path);
    const auto kept = Settings::try_keep(path, Skin::Classic);
    const auto claimed = try_claim_release_notes(path, "0.2.8");
    // One second covers all three tries together; it is generous for a slow machine but still
    // reveals a wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "a try waited for the lock";
    // error() may be read only on a refusal, so a try that got through yields a null pointer,
    // which the assertion in the loop reports.
    for (const Refusal* r : {locked ? nullptr : &locked.error(), kept ? nullptr : &kept.error(),
                             claimed ? nullptr : &claimed.error()}) {
      ASSERT_NE(r, nullptr) << "taken while held";
      EXPECT_TRUE(r->busy);
      EXPECT_EQ(r->text, held_text);
    }
    EXPECT_FALSE(fs::exists(path));
  }
  // Free: done as the waiting calls do.
  ASSERT_TRUE(Settings::try_keep(path, Skin::Classic));
  EXPECT_EQ(Settings::read(path).skin, Skin::Classic);
  const auto claimed = try_claim_release_notes(path, "0.2.8");
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->version, "0.2.8");
  // A damaged file: refused, not busy, and left as it is.
  write_file("not toml =\n");
  const auto damaged = Settings::try_keep(path, Skin::Realistic);
  ASSERT_FALSE(damaged);
  // The lock was free here and the file itself is at fault, so trying again later would not help.
  EXPECT_FALSE(damaged.error().busy);
  EXPECT_EQ(damaged.error().text.rfind(path.string() + ": ", 0), 0u) << damaged.error().text;
  EXPECT_EQ(slurp(path), "not toml =\n");
}

// Something other than our own lock file at the lock's name is refused at
// once: a FIFO would otherwise block in `open`, before the bounded wait starts.
TEST_F(SettingsTest, ALockNameThatIsNotARegularFileIsRefusedWithoutWaiting) {
  const fs::path lock_path = dir / "ZT-41" / "settings.toml.lock";
  fs::create_directories(lock_path.parent_path());
  // Gives the planted link a regular file to point to, so that it is refused for being a link and
  // not for leading nowhere.
  spit(dir / "elsewhere", "");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0); }},
      {"link", [&] { fs::create_symlink(dir / "elsewhere", lock_path); }},
      {"folder", [&] { fs::create_directory(lock_path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    // In a child that the alarm ends: a hang fails the case instead of the run.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(20);
      const auto held = lock(path, std::chrono::milliseconds(50));
      const auto kept = Settings::keep(path, Skin::Classic, std::chrono::milliseconds(50));
      const bool ok = !held && held.error().starts_with(lock_path.string() + ": ") && !kept;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_FALSE(fs::exists(path));
    // Clears the name so that the next case can plant its own object there.
    fs::remove(lock_path);
  }
}

// Runs `body` in `count` forked children at once; returns their exit codes.
template <typename Body>
std::vector<int> in_children(int count, Body body) {
  std::vector<pid_t> pids;
  // All children are started before the first is waited for, so that they really compete.
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    // _exit ends the child right here. Returning would run the rest of the test in it a second
    // time and let its fixture delete the folder the parent still uses.
    if (pid == 0) ::_exit(body(i));
    pids.push_back(pid);
  }
  std::vector<int> codes;
  for (const pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1, which no body here
    // returns.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

// Both children rewrite the same file for different keys. If the lock did not cover the reading as
// well as the writing, one child could put back an old value of the other's key.
TEST_F(SettingsTest, TwoProcessesKeepingDifferentKeysBothLand) {
  const auto codes = in_children(2, [&](int who) {
    for (int i = 0; i < 30; ++i) {
      // The values are valid as they stand, so nothing is clamped: i * 12 % 132 runs through the
      // multiples of 12 from 0 to 120, and the last one, 348 % 132, is 84.
      const auto kept = who == 0 ? Settings::keep(path, KeyboardRoot{static_cast<std::uint8_t>(i)})
                                 : Settings::keep(path, TypingRoot{static_cast<std::uint8_t>(i * 12 % 132)});
      if (!kept) return 1;
    }
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  const Settings s = Settings::read(path);
  EXPECT_EQ(s.keyboard_root, 29);
  EXPECT_EQ(s.typing_root, 29 * 12 % 132);
}

// ---- release-notes claim -------------------------------------------------------

struct ClaimCase {
  std::optional<std::string> stored;  // last_version_shown line, none: no file
  std::vector<std::string> releases;  // empty: nothing to show
  std::optional<std::string> since;
  std::array<std::size_t, 3> counts{};
};

TEST_F(SettingsTest, ClaimShowsEachReleaseOnce) {
  // Only versions after the stored one are shown: "0.2.6" yields two releases, and "0.2.8-beta"
  // still yields 0.2.8, because a pre-release comes before its release. Build text does not make a
  // version newer, and a stored 0.2.9 is left alone. Without a readable version, whether absent,
  // "banana" or 7, only the current release is shown and `since` stays empty.
  const ClaimCase cases[] = {
      {std::nullopt, {"0.2.8"}, std::nullopt, {0, 0, 6}},
      {"last_version_shown = \"0.2.8\"", {}, std::nullopt, {}},
      {"last_version_shown = \"0.2.8+build\"", {}, std::nullopt, {}},
      {"last_version_shown = \"0.2.9\"", {}, std::nullopt, {}},
      {"last_version_shown = \"0.2.7\"", {"0.2.8"}, "0.2.7", {0, 0, 6}},
      {"last_version_shown = \"0.2.6\"", {"0.2.7", "0.2.8"}, "0.2.6", {5, 0, 11}},
      {"last_version_shown = \"0.2.4\"", {"0.2.5", "0.2.6", "0.2.7", "0.2.8"}, "0.2.4", {6, 6, 14}},
      {"last_version_shown = \"0.2.8-beta\"", {"0.2.8"}, "0.2.8-beta", {0, 0, 6}},
      {"last_version_shown = \"banana\"", {"0.2.8"}, std::nullopt, {0, 0, 6}},
      {"last_version_shown = 7", {"0.2.8"}, std::nullopt, {0, 0, 6}},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.stored.value_or("no file"));
    fs::remove(path);
    if (c.stored) write_file("mine = true\n" + *c.stored + "\n");
    const std::string before = c.stored ? slurp(path) : "";

    const auto claimed = claim_release_notes(path, "0.2.8");
    ASSERT_TRUE(claimed) << claimed.error();
    if (c.releases.empty()) {
      // Two layers are at work: the outer result says whether the claim succeeded, the inner
      // optional whether there is anything to show.
      EXPECT_EQ(*claimed, std::nullopt);
      EXPECT_EQ(slurp(path), before) << "not rewritten";
      continue;
    }
    ASSERT_TRUE(*claimed);
    const whats_new::Notes& notes = **claimed;
    EXPECT_EQ(notes.version, "0.2.8");
    EXPECT_EQ(notes.releases, c.releases);
    EXPECT_EQ(notes.since, c.since);
    for (std::size_t s = 0; s < 3; ++s) {
      EXPECT_EQ(notes.sections[s].items.size(), c.counts[s]) << notes.sections[s].heading;
      // Items carry their version only when several releases are listed together; with a single
      // release it would be redundant.
      for (const auto& item : notes.sections[s].items)
        EXPECT_EQ(item.version.has_value(), c.releases.size() > 1) << item.text;
    }
    const toml::table t = on_disk();
    EXPECT_EQ(t["format"].value<std::int64_t>(), 1);
    EXPECT_EQ(t["last_version_shown"].value<std::string>(), "0.2.8");
    if (c.stored) {
      EXPECT_EQ(t["mine"].value<bool>(), true);
    }
    // A second claim finds nothing new.
    EXPECT_EQ(claim_release_notes(path, "0.2.8").value(), std::nullopt);
  }
}

TEST_F(SettingsTest, ClaimOrdersItemsByReleaseAndMatchesCurrent) {
  write_file("last_version_shown = \"0.2.6\"\n");
  const auto notes = claim_release_notes(path, "0.2.8").value().value();
  const auto& fixes = notes.sections[2].items;
  // Five fixes of 0.2.7 are followed by six of 0.2.8, so the older release comes first.
  ASSERT_EQ(fixes.size(), 11u);
  for (std::size_t i = 0; i < fixes.size(); ++i)
    EXPECT_EQ(fixes[i].version, i < 5 ? "0.2.7" : "0.2.8") << i;

  fs::remove(path);
  const whats_new::Notes now = whats_new::current();
  EXPECT_FALSE(fs::exists(path)) << "current() touches no file";
  // With no file there is no stored version, so the claim gives the current release alone, just as
  // current() does.
  EXPECT_EQ(claim_release_notes(path, "0.2.8").value(), now);
}

TEST_F(SettingsTest, OfTwoClaimersExactlyOneGetsTheNotes) {
  const auto codes = in_children(2, [&](int) {
    const auto claimed = claim_release_notes(path, "0.2.8");
    if (!claimed) return 1;
    // The codes tell the outcomes apart: 10 got the notes, 20 found them already claimed, and 1
    // above means the claim failed.
    return claimed->has_value() ? 10 : 20;
  });
  std::vector<int> sorted = codes;
  // Which child wins is left to chance, so the codes are sorted before the comparison.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{10, 20}));
}

} // namespace
} // namespace zt41_plugin::settings
