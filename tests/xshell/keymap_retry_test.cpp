// A keyboard map the window fails to read is read again at the next key.
//
// The failure is made on demand: this executable exports its own
// xcb_xkb_get_map_reply, which the keymap library (loaded at run time) binds
// to before the X library's, as an executable's symbols come first in the
// global scope. The wrapper forwards to the real function and, while asked
// to, frees its reply and returns none, as a failed read does.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
// The protocol header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xshell/shell.hpp"
#include "xshell/xkb.hpp"
#include "xvfb.hpp"

extern char** environ;

namespace {

std::atomic<int> map_reads{0};      // calls that reached the wrapper
std::atomic<int> failures_left{0};  // reads still to fail
std::atomic<int> failed_reads{0};   // reads made to fail

} // namespace

// Visible: the build hides every symbol by default.
extern "C" __attribute__((visibility("default"))) xcb_xkb_get_map_reply_t* xcb_xkb_get_map_reply(xcb_connection_t* c, xcb_xkb_get_map_cookie_t cookie,
                                                          xcb_generic_error_t** e) {
  using Real = xcb_xkb_get_map_reply_t* (*)(xcb_connection_t*, xcb_xkb_get_map_cookie_t, xcb_generic_error_t**);
  static const Real real = [] {
    void* library = ::dlopen("libxcb-xkb.so.1", RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<Real>(::dlsym(library, "xcb_xkb_get_map_reply")) : nullptr;
  }();
  ++map_reads;
  if (real == nullptr) return nullptr;
  xcb_xkb_get_map_reply_t* reply = real(c, cookie, e);
  int left = failures_left.load();
  while (left > 0 && !failures_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left <= 0) return reply;
  std::free(reply);
  if (e != nullptr) {
    std::free(*e);
    *e = nullptr;
  }
  ++failed_reads;
  return nullptr;
}

namespace {

using namespace xshell;

struct Log {
  std::mutex mutex;
  std::vector<KeyEvent> keys;
  std::atomic<bool> focused{false};
};

class Recorder final : public Handler {
public:
  explicit Recorder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // Wants keys, as an editor typing a name.
  void on_frame(Window& window) override { window.want_keys(true); }
  Status on_event(Window&, const Event& event) override {
    if (std::holds_alternative<FocusGained>(event)) log_->focused = true;
    if (const auto* k = std::get_if<KeyEvent>(&event)) {
      std::lock_guard lock(log_->mutex);
      log_->keys.push_back(*k);
    }
    return Status::Captured;
  }

private:
  std::shared_ptr<Log> log_;
};

// Runs `setxkbmap` on the test's display; its exit status, or -1 when it
// could not be started.
int setxkbmap(const std::string& display, const char* layout) {
  const char* argv[] = {"setxkbmap", "-display", display.c_str(), "-layout", layout, nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KeymapRetryTest : public xshell_test::XFixture {
protected:
  void fake(std::uint8_t type, std::uint8_t detail) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c_);
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  // Locks the keyboard's layout group (0: the first layout).
  void lock_group(std::uint8_t group) {
    xshell_test::Reply<xcb_xkb_use_extension_reply_t> used(
        xcb_xkb_use_extension_reply(c_, xcb_xkb_use_extension(c_, 1, 0), nullptr));
    ASSERT_TRUE(used && used->supported);
    xcb_xkb_latch_lock_state(c_, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
    sync();
  }
};

// Another client gives the keyboard a second layout while the window is
// open, and the window's first read of the new map fails. The window reads
// the map again at the next key: a key typed in the second layout types that
// layout's letter, where it was ignored until the map changed once more.
TEST_F(KeymapRetryTest, AMapReadThatFailedIsReadAgainAtTheNextKey) {
  if (!xkb::Layouts::from_names("evdev", "pc105", "us,ru").ready())
    GTEST_SKIP() << "libxkbcommon or its layout data is not installed";
  failures_left = 0;
  failed_reads = 0;
  const int reads_before = map_reads.load();
  constexpr xcb_keycode_t q = 24;  // evdev: the Q key, Cyrillic short i in the Russian layout
  const int set = setxkbmap(server_->display(), "us");
  if (set < 0) GTEST_SKIP() << "setxkbmap is not installed (it comes with Xvfb's keyboard tools)";
  ASSERT_EQ(set, 0) << "setxkbmap failed";
  // The first key sent through the test extension switches the keyboard to
  // the extension's device, a change of every key: made before the window opens.
  fake(XCB_KEY_PRESS, q);
  fake(XCB_KEY_RELEASE, q);
  sync();

  const xcb_window_t parent = [&] {
    const xcb_window_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, 0, 0, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, id);
    xcb_flush(c_);
    return id;
  }();
  auto log = std::make_shared<Log>();
  Options options;
  options.parent = parent;
  options.title = "ZT-41";
  options.logical_width = 120;
  options.logical_height = 80;
  auto opened = WindowHandle::open_child(std::move(options),
                                         [log](Window&) { return std::make_unique<Recorder>(log); });
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const xcb_window_t window = (*opened)->id();
  ASSERT_TRUE(eventually([&] { return viewable(window); }));
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
  xcb_flush(c_);
  ASSERT_TRUE(eventually([&] { return log->focused.load(); }));
  ASSERT_GT(map_reads.load(), reads_before) << "the window read the map without this test's wrapper";

  failures_left = 1;
  ASSERT_EQ(setxkbmap(server_->display(), "us,ru"), 0) << "setxkbmap failed";
  lock_group(1);
  // Each press and release handled before the next press (a release with a
  // press right after it at the same time is taken for auto-repeat).
  bool all_came = true;
  for (std::size_t pairs = 1; pairs <= 2 && all_came; ++pairs) {
    fake(XCB_KEY_PRESS, q);
    fake(XCB_KEY_RELEASE, q);
    all_came = eventually([&] {
      std::lock_guard lock(log->mutex);
      return log->keys.size() == 2 * pairs;
    });
  }
  failures_left = 0;
  lock_group(0);
  ASSERT_EQ(setxkbmap(server_->display(), "us"), 0);
  ASSERT_TRUE(all_came) << [&] {
    std::lock_guard lock(log->mutex);
    return log->keys.size();
  }() << " key events came, not 4";
  EXPECT_EQ(failed_reads.load(), 1) << "the window's read of the new map did not fail";

  std::vector<std::string> typed;
  {
    std::lock_guard lock(log->mutex);
    for (const KeyEvent& k : log->keys)
      if (k.down) typed.push_back(k.unreadable ? "(unreadable)" : k.key.text);
  }
  ASSERT_EQ(typed.size(), 2u);
  // The first press met the failed read: read again at once, or unreadable.
  EXPECT_TRUE(typed[0] == "\xd0\xb9" || typed[0] == "(unreadable)") << typed[0];
  EXPECT_EQ(typed[1], "\xd0\xb9");  // й
}

} // namespace
