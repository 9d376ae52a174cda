#pragma once
// A private virtual X display for one test process: Xvfb picks a free display
// number itself (-displayfd) and is stopped when the fixture ends. Tests skip
// with a message when Xvfb is not installed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace xshell_test {

inline std::optional<std::string> find_xvfb() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

class Xvfb {
public:
  // Starts the server (with `extra` arguments) and points DISPLAY at it;
  // empty display on failure.
  explicit Xvfb(const std::vector<std::string>& extra = {}) {
    const auto binary = find_xvfb();
    if (!binary) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 9);  // dup2 clears close-on-exec
    // Nor the test's output: a server left behind by a test that died (a
    // sanitizer's halt) would keep the runner's pipe open, and the runner
    // waiting on it.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<const char*> argv = {binary->c_str(), "-displayfd", "9", "-screen", "0",
                                     "1024x768x24", "-nolisten", "tcp", "-noreset"};
    for (const std::string& arg : extra) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, binary->c_str(), &actions, nullptr,
                                    const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    // The display number once the server is up: at most a minute (a start
    // took over 20 s beside four busy loops and other processes' builds).
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto left_ms = [&] {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    };
    while (::poll(&p, 1, left_ms()) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }
  // The server's process id; -1 when it did not start.
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  std::string display_;
};

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// One Xvfb per test suite and a client connection of the test's own.
class XFixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server_ = new Xvfb; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!find_xvfb()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs xvfb)";
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    c_ = xcb_connect(server_->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  void TearDown() override {
    if (c_) xcb_disconnect(c_);
  }

  // A mapped top-level window at (0, 0) with `events` selected.
  xcb_window_t top_level(std::uint16_t w, std::uint16_t h, std::uint32_t events = 0,
                         bool map = true) {
    const xcb_window_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {1, events};  // override-redirect: no manager moves it
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, 0, 0, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    if (map) xcb_map_window(c_, id);
    xcb_flush(c_);
    return id;
  }

  bool viewable(xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  // Polls `condition` until it holds or ten seconds pass (the machine may be
  // busy; a condition that holds ends the wait at once).
  static bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
  }

  // The next event on the test's connection that `wanted` accepts, or none
  // within ten seconds.
  Reply<xcb_generic_event_t> next_event(const std::function<bool(const xcb_generic_event_t*)>& wanted) {
    Reply<xcb_generic_event_t> found;
    eventually([&] {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        Reply<xcb_generic_event_t> event(e);
        if (wanted(e)) {
          found = std::move(event);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  static inline Xvfb* server_ = nullptr;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

} // namespace xshell_test
