// A file lock another process holds never holds the editor, and what the user
// asked for while it was held is done once it frees, also after the editor
// closed: the built modules opened by `zt41-host gui` (a host that goes on
// running after it closes the editor) on a private X server, driven through
// XTest, with the preset folder's and the settings file's locks held by
// another process (as `flock <lock> sleep 60` holds them) and let go from
// outside at moments the test sees.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include "xshell/xvfb.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zt41_plugin_test::HeldLock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
  std::string errors;
};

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
  // comes, `on_tick` is called every few milliseconds meanwhile.
  Outcome run(const std::vector<std::string>& args, const std::function<void(const std::string&)>& on_line,
              const std::function<void()>& on_tick) {
    Outcome out;
    int pipe_out[2], pipe_err[2];
    if (::pipe2(pipe_out, O_CLOEXEC) != 0 || ::pipe2(pipe_err, O_CLOEXEC) != 0) return out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_err[1], 2);
    std::vector<std::string> argv_text = {ZT41_HOST_TOOL, "gui"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"HOME=" + home_.string(), "NIMBEL_WORKS_SHARED=" + (home_ / "shared").string(),
                                         "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                         "XDG_DATA_HOME=" + (home_ / "data").string(),
                                         "DISPLAY=" + server_->display()};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, ZT41_HOST_TOOL, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_out[1]);
    ::close(pipe_err[1]);
    if (spawned != 0) {
      ::close(pipe_out[0]);
      ::close(pipe_err[0]);
      return out;
    }
    std::string partial;
    pollfd fds[2] = {{pipe_out[0], POLLIN, 0}, {pipe_err[0], POLLIN, 0}};
    int open = 2;
    // The face waits up to a minute each for its first frame and its full
    // face without a word: five minutes of silence mean the tool hangs.
    auto silent_since = Clock::now();
    while (open > 0 && seconds_since(silent_since) < 300) {
      on_tick();
      if (::poll(fds, 2, 5) <= 0) continue;
      silent_since = Clock::now();
      for (pollfd& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(p.fd);
          p.fd = -1;
          --open;
          continue;
        }
        if (p.fd == pipe_err[0]) {
          out.errors.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        partial.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          out.lines.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
          on_line(out.lines.back());
        }
      }
    }
    for (pollfd& p : fds)
      if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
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

// The run, at the full width: the lower band's keyboard button (a
// setting), SAVE on the preset bar, a name, Enter, and the host closing the
// editor 300 ms later and running on (6 s, 9 s with the locks held
// throughout), with both locks held from before the opening. Let go 2 s
// after Enter (1.7 s after the editor's window went), the preset and the
// setting are written then; held past 5 s from Enter, neither is, and the
// log says why.
TEST_F(EditorLocks, WhatWasAskedWhileTheLocksWereHeldIsDoneAfterTheClose) {
  // The editor has handled the clicks and the name (a sanitized build on a
  // loaded machine draws for seconds after the keyboard view appears) before
  // Enter: the close 300 ms after it then finds the save asked for.
  const std::vector<std::string> actions = {"--width", "3108",   "--click", "2912,980", "--click", "2670,980",
                                            "--type",  "Name",   "--wait",  "2000",     "--key",   "Return",
                                            "--close"};
  for (const char* module : formats) {
    for (const bool freed : {true, false}) {
      SCOPED_TRACE(testing::Message() << module << (freed ? ": let go 2 s after Enter" : ": held throughout"));
      std::filesystem::remove_all(product());
      std::filesystem::create_directories(presets());
      notes_seen(true);
      HeldLock presets_lock(presets() / ".lock");
      HeldLock settings_lock(product() / "settings.toml.lock");
      std::optional<xcb_window_t> child;
      std::optional<Clock::time_point> closed, let_go, preset_at, setting_at;
      bool preset_before_let_go = false;
      std::vector<std::string> args = {module};
      args.insert(args.end(), actions.begin(), actions.end());
      // The host runs on past the bounds (5 s from Enter, 5 s from the
      // window thread's end) when the locks stay held, so that the log
      // can tell of them.
      args.push_back(freed ? "6000" : "9000");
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
              presets_lock.let_go();
              settings_lock.let_go();
              let_go = Clock::now();
            }
            if (!preset_at && std::filesystem::exists(presets() / "Name.toml")) preset_at = Clock::now();
            if (!setting_at && slurp(settings()).find("keyboard_view") != std::string::npos) setting_at = Clock::now();
          });
      ASSERT_EQ(out.status, 0) << out.errors;
      ASSERT_TRUE(closed) << "the editor's window never went";
      const std::string kept = slurp(settings());
      if (freed) {
        ASSERT_TRUE(let_go);
        EXPECT_FALSE(preset_before_let_go) << "saved while the other held the lock";
        EXPECT_TRUE(preset_at) << "the save waiting at the close was dropped\n" << out.errors;
        EXPECT_NE(kept.find("keyboard_view = \"keyboard\""), std::string::npos) << "the setting was dropped: " << kept;
        const auto after = [&](const std::optional<Clock::time_point>& t) {
          return t ? std::chrono::duration<double>(*t - *let_go).count() : -1.0;
        };
        std::printf("%s: the preset saved %.3f s and the setting written %.3f s after the locks were let go\n", module,
                    after(preset_at), after(setting_at));
      } else {
        EXPECT_FALSE(preset_at) << "saved while the other held the lock";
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
