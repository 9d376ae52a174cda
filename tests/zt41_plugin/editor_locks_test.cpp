// A file lock another process holds never holds the editor, and what the user
// asked for while it was held is done once it frees, also after the editor
// closed: the built modules opened by `zt41-host gui` (a host that goes on
// running after it closes the editor) on a private X server, driven through
// XTest, with the preset folder's and the settings file's locks held by
// another process (as `flock <lock> sleep 60` holds them) and let go from
// outside at moments the test sees.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "held_lock.hpp"
#include "temp_dir.hpp"
#include "tool_run.hpp"
#include "xshell/xvfb.hpp"


namespace {

using Clock = std::chrono::steady_clock;
using zt41_plugin_test::HeldLock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Now on the wall clock the kernel stamps files' changes with (its coarse
// one: a change made after this moment never carries an earlier time), in
// seconds.
double file_clock_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// When the file was last changed, on that clock; none without the file.
std::optional<double> changed_at(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

using zt41_plugin_test::Outcome;

const char* const formats[] = {ZT41_CLAP_MODULE, ZT41_VST3_MODULE};

class EditorLocks : public xshell_test::XFixture {
protected:
  // Room for the widest window (3108 × 1775).
  static void SetUpTestSuite() { server_ = new xshell_test::Xvfb({"-screen", "0", "3200x1800x24"}); }

  void SetUp() override {
    XFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = std::filesystem::temp_directory_path() /
            ("zt41-locks-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(presets());
  }
  void TearDown() override {
    std::filesystem::remove_all(home_);
    XFixture::TearDown();
  }

  std::filesystem::path product() const { return home_ / "shared" / "ZT-41"; }
  std::filesystem::path presets() const { return product() / "Presets"; }
  std::filesystem::path settings() const { return product() / "settings.toml"; }
  // A user who has seen this release's notes (no dialog covers the face), or
  // one who has not.
  void notes_seen(bool seen) {
    std::ofstream(settings()) << (seen ? "format = 1\nlast_version_shown = \"0.2.8\"\n" : "format = 1\n");
  }

  // Runs the tool on `args`; `on_line` sees each line of its output as it
  // comes, `on_tick` is called every few milliseconds meanwhile. The face
  // waits up to a minute each for its first frame and its full face without
  // a word: five minutes of silence mean the tool hangs.
  Outcome run(const std::vector<std::string>& args, const std::function<void(const std::string&)>& on_line,
              const std::function<void()>& on_tick) {
    return zt41_plugin_test::run_gui_tool(ZT41_HOST_TOOL, args, home_, server_->display(), on_line, on_tick,
                                          std::chrono::minutes(5));
  }

  // Whether the window exists on the server.
  bool exists(xcb_window_t w) {
    xshell_test::Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
    return a != nullptr;
  }

  // The share of black pixels in the window's picture now (1 without one).
  double black_share(xcb_window_t w) {
    xshell_test::Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
    if (!g || g->width == 0 || g->height == 0) return 1;
    xshell_test::Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, g->width, g->height, ~0u), nullptr));
    if (!image) return 1;
    const int n = xcb_get_image_data_length(image.get()) / 4;
    const auto* words = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
    int black = 0;
    for (int i = 0; i < n; ++i) black += (words[i] & 0xFFFFFF) == 0;
    return n > 0 ? static_cast<double>(black) / n : 1;
  }

  std::filesystem::path home_;
};

// The tests here judge what the host wrote by looking while it runs: what
// it writes in its last moments, after its output has closed or within a
// look's few milliseconds of its end, is seen by the look made once more
// after it has ended. A tool (a script standing for the host) ends its
// output, or not, then writes a file and ends at once.
TEST(ToolRun, TheLookSeesWhatTheToolWroteJustBeforeItEnded) {
  for (const bool output_closed_first : {false, true}) {
    SCOPED_TRACE(output_closed_first ? "its output closed before the write" : "writing, then ending");
    const zt41_plugin_test::TempDir home;
    const std::filesystem::path tool = home / "tool.sh", written = home / "written";
    std::ofstream(tool) << "#!/bin/sh\n"
                        << (output_closed_first ? "exec >&- 2>&-\n" : "")
                        << "sleep 0.2\necho done > \"$2\"\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    bool seen = false;
    const Outcome out = zt41_plugin_test::run_gui_tool(
        tool.c_str(), {written.string()}, home.path(), "", {},
        [&] { seen = seen || std::filesystem::exists(written); }, std::chrono::seconds(60));
    ASSERT_EQ(out.status, 0) << out.errors;
    ASSERT_TRUE(std::filesystem::exists(written));
    EXPECT_TRUE(seen) << "the tool's last write was never looked at";
  }
}

// At the full width: the lower band's keyboard button (a setting), SAVE on
// the preset bar, a name, Enter, and the host closing the editor 300 ms
// later and running on (6 s, 9 s with the locks held throughout), or
// quitting at once (the instance destroyed, the CLAP entry's deinit or VST3
// ModuleExit, the module unloaded, a return from main), with both locks held
// from before the opening. Let go 2 s after Enter (1.7 s after the editor's
// window went), the preset and the setting are written then, before a host
// that quits has ended; held past 5 s from Enter, neither is, and the log
// says why. The files are looked at while the host runs and once more after
// it has ended (a host that quits may write and end between two looks);
// when they were written is told by their times of change.
TEST_F(EditorLocks, WhatWasAskedWhileTheLocksWereHeldIsDoneAfterTheClose) {
  // The editor has handled the clicks and the name (a sanitized build on a
  // loaded machine draws for seconds after the keyboard view appears) before
  // Enter: the close 300 ms after it then finds the save asked for.
  const std::vector<std::string> actions = {"--width",     "3108",  "--click", "2912,980", "--click",
                                            "2670,980",    "--wait-keys", "60000", "--type",  "Name",
                                            "--wait",      "2000",  "--key",   "Return",   "--close"};
  struct Ending {
    bool quits, freed;
  };
  for (const char* module : formats) {
    for (const Ending ending : {Ending{false, true}, Ending{false, false}, Ending{true, true}, Ending{true, false}}) {
      const bool quits = ending.quits, freed = ending.freed;
      SCOPED_TRACE(testing::Message() << module << (freed ? ": let go 2 s after Enter" : ": held throughout")
                                      << (quits ? ", the host quitting after the close" : ""));
      std::filesystem::remove_all(product());
      std::filesystem::create_directories(presets());
      notes_seen(true);
      HeldLock presets_lock(presets() / ".lock");
      HeldLock settings_lock(product() / "settings.toml.lock");
      std::optional<xcb_window_t> child;
      std::optional<Clock::time_point> closed, let_go;
      std::optional<double> let_go_at;  // on the files' clock
      bool preset_before_let_go = false, setting_before_let_go = false, preset_seen = false;
      const auto setting_kept = [&] { return slurp(settings()).find("keyboard_view") != std::string::npos; };
      std::vector<std::string> args = {module};
      args.insert(args.end(), actions.begin(), actions.end());
      // The host runs on past the bounds (5 s from Enter, 5 s from the
      // window thread's end) when the locks stay held, so that the log
      // can tell of them; one that quits ends at once.
      args.push_back(quits ? "0" : freed ? "6000" : "9000");
      const Outcome out = run(
          args,
          [&](const std::string& line) {
            unsigned id = 0;
            if (std::sscanf(line.c_str(), "window 0x%x", &id) == 1) child = id;
          },
          [&] {
            if (child && !closed && !exists(*child)) closed = Clock::now();
            if (freed && closed && !let_go && seconds_since(*closed) >= 1.7) {
              preset_before_let_go = std::filesystem::exists(presets() / "Name.toml");
              setting_before_let_go = setting_kept();
              let_go_at = file_clock_now();
              presets_lock.let_go();
              settings_lock.let_go();
              let_go = Clock::now();
            }
            preset_seen = preset_seen || std::filesystem::exists(presets() / "Name.toml");
          });
      const auto ended = Clock::now();
      ASSERT_EQ(out.status, 0) << out.errors;
      ASSERT_TRUE(closed) << "the editor's window never went";
      const std::string kept = slurp(settings());
      if (freed) {
        ASSERT_TRUE(let_go) << "the host ended before the locks were let go\n" << out.errors;
        EXPECT_FALSE(preset_before_let_go) << "saved while the other held the lock";
        EXPECT_FALSE(setting_before_let_go) << "the setting written while the other held the lock";
        EXPECT_TRUE(preset_seen) << "the save waiting at the close was dropped\n" << out.errors;
        EXPECT_NE(kept.find("keyboard_view = \"keyboard\""), std::string::npos) << "the setting was dropped: " << kept;
        // Not before the let-go (the looks just before it saw neither): the
        // files' last changes tell how long after it they were written,
        // whether a look saw them while the host ran or after it ended.
        const auto after = [&](const std::filesystem::path& file) {
          const auto t = changed_at(file);
          return t ? *t - *let_go_at : -1.0;
        };
        std::printf("%s%s: the preset saved %.3f s and the setting written %.3f s after the locks were let go\n", module,
                    quits ? " (the host quitting)" : "", after(presets() / "Name.toml"), after(settings()));
      } else {
        EXPECT_FALSE(preset_seen) << "saved while the other held the lock";
        EXPECT_EQ(kept.find("keyboard_view"), std::string::npos) << kept;
        EXPECT_NE(out.errors.find("zt41_plugin::presets: a preset change was not made: " + (presets() / ".lock").string() +
                                  ": "),
                  std::string::npos)
            << out.errors;
        EXPECT_NE(out.errors.find("zt41_plugin::editor: a settings change was not made: " +
                                  (product() / "settings.toml.lock").string() + ": held by another process"),
                  std::string::npos)
            << out.errors;
      }
      if (quits && closed)
        std::printf("%s: the host ended %.3f s after the editor's window went\n", module,
                    std::chrono::duration<double>(ended - *closed).count());
    }
  }
}

// With the settings file's lock held by another process from before the
// opening, the face shows without waiting for it (the release-notes claim is
// tried again each frame, never waited for), and once the lock is let go the
// claim is made: the notes of this release, which this user has not seen,
// are recorded as shown. The picture 1 s after the opening is printed.
TEST_F(EditorLocks, TheFaceShowsWhileTheSettingsLockIsHeldAndTheNotesFollowItsRelease) {
  for (const char* module : formats) {
    SCOPED_TRACE(module);
    std::filesystem::remove_all(product());
    std::filesystem::create_directories(presets());
    notes_seen(false);
    HeldLock settings_lock(product() / "settings.toml.lock");
    std::optional<xcb_window_t> child;
    std::optional<Clock::time_point> opened, faced;
    std::optional<double> black_at_1s;
    std::string opening;
    const Outcome out = run(
        {module, "--width", "1513", "--wait", "3000"},
        [&](const std::string& line) {
          unsigned id = 0;
          if (std::sscanf(line.c_str(), "window 0x%x", &id) == 1) {
            child = id;
            opened = Clock::now();
          }
          if (line.rfind("opening ", 0) == 0) {
            opening = line;
            faced = Clock::now();
          }
        },
        [&] {
          if (opened && !black_at_1s && seconds_since(*opened) >= 1.0) black_at_1s = black_share(*child);
          // Held until the face has been shown and a little longer.
          if (faced && seconds_since(*faced) >= 0.5) settings_lock.let_go();
        });
    ASSERT_EQ(out.status, 0) << out.errors;
    ASSERT_TRUE(faced) << "no face";
    std::printf("%s: with the settings lock held, %s; black share 1 s after the opening %.3f\n", module,
                opening.c_str(), black_at_1s.value_or(-1));
    EXPECT_EQ(out.errors.find("Could not keep What's New history"), std::string::npos) << out.errors;
    EXPECT_NE(slurp(settings()).find("last_version_shown = \"0.2.8\""), std::string::npos)
        << "the notes were never claimed: " << slurp(settings());
  }
}

} // namespace
