// The editor's own window after size requests a host answers later, from its
// own main thread: a CLAP host that runs the plug-in's timer and answers no
// callback request. The wrapper accepts the editor's request at once and
// leaves it for the host's main thread, where the timer serves it: the host
// is asked for the newest size, sizes its window to it, and the answer
// reaches the editor through `Editor::resize_result`. The editor's window,
// as the X server has it, ends at the size the host accepted last.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "../support/editor_setup.hpp"
#include "temp_dir.hpp"
#include "xshell/connect.hpp"
#include "xshell/xvfb.hpp"
#include "zt41_plugin/editor/editor_object.hpp"
#include "zt41_plugin/editor/panel_window.hpp"
#include "zt41_plugin/whats_new.hpp"

namespace {

using namespace zt41_plugin;
using xshell_test::Reply;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// The host's side as the CLAP wrapper gives it to the editor for such a
// host: every request is accepted now, and answered later.
class TimerHost final : public hostwire::context::gui::GuiContext {
public:
  using ParamPtr = hostwire::params::internals::ParamPtr;

  hostwire::context::gui::HostApi plugin_api() const override { return hostwire::context::gui::HostApi::Clap; }
  bool native_window_occlusion_reliable() const override { return true; }
  bool request_resize() override {
    waiting_.store(true);
    return true;
  }
  bool resize_response_will_follow() const override { return true; }
  void raw_begin_set_parameter(ParamPtr) override {}
  void raw_set_parameter_normalized(ParamPtr, float) override {}
  void raw_end_set_parameter(ParamPtr) override {}
  hostwire::state::PluginState get_state() override { return {}; }
  void set_state(hostwire::state::PluginState) override {}

  // Whether a request waits for the host's main thread; taken once.
  bool take_waiting() { return waiting_.exchange(false); }
  bool waiting() const { return waiting_.load(); }

private:
  std::atomic<bool> waiting_{false};
};

// The editor's window as its shell gives it to the handler, a real child of
// the host's window on a connection of its own; the test is its thread and
// hands it the server's size reports when it chooses (`pump`), as the shell
// does between frames.
class ChildWindow final : public xshell::Window {
public:
  ChildWindow(const std::string& display, xcb_window_t parent, Size size, Size parent_size)
      : display_(display), parent_(parent), parent_size_(parent_size) {
    // Opened as the editor's own connections are, one thread at a time.
    c_ = xshell::open_connection(display);
    id_ = xcb_generate_id(c_);
    const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, parent_, XCB_CW_EVENT_MASK, &events);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, parent_, 0, 0, static_cast<std::uint16_t>(size.first),
                      static_cast<std::uint16_t>(size.second), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_map_window(c_, id_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    size_ = size;
  }
  ~ChildWindow() override {
    xcb_destroy_window(c_, id_);
    xcb_disconnect(c_);
  }
  xcb_connection_t* connection() const noexcept override { return c_; }
  xcb_window_t id() const noexcept override { return id_; }
  double scale() const noexcept override { return 1; }
  void resize(double w, double h) override {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_flush(c_);
  }
  std::optional<std::string> display_name() const override { return display_; }
  std::optional<Size> parent_size() const noexcept override { return parent_size_; }
  xcb_window_t parent_id() const noexcept override { return parent_; }
  void set_cursor(std::string_view) override {}

  // Hands the handler the size reports the server has sent, in its order.
  void pump(xshell::Handler& handler) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
        const auto* c = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
        const Size reported{c->width, c->height};
        if (c->window == parent_ && reported != parent_size_) {
          parent_size_ = reported;
          handler.on_event(*this, xshell::ParentResized{reported.first, reported.second});
        } else if (c->window == id_ && reported != size_) {
          size_ = reported;
          handler.on_event(*this, xshell::Resized{double(reported.first), double(reported.second), reported.first,
                                                  reported.second, 1});
        }
      }
      std::free(e);
    }
  }

private:
  std::string display_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t id_ = 0, parent_ = 0;
  Size size_{0, 0}, parent_size_{0, 0};
};

class EditorHostTimer : public xshell_test::XFixture {
protected:
  // Room for the editor's window and the pointer around its corner.
  static void SetUpTestSuite() { server_ = new xshell_test::Xvfb({"-screen", "0", "2560x1600x24"}); }

  std::optional<Size> geometry(xcb_window_t w) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
    if (!g) return std::nullopt;
    return Size{g->width, g->height};
  }
  std::optional<xcb_window_t> child(xcb_window_t parent) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, parent), nullptr));
    if (!tree || xcb_query_tree_children_length(tree.get()) != 1) return std::nullopt;
    return xcb_query_tree_children(tree.get())[0];
  }
  void pointer(std::uint8_t type, int x, int y) {
    xcb_test_fake_input(c_, type, type == XCB_MOTION_NOTIFY ? 0 : 1, XCB_CURRENT_TIME, screen_->root,
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    xcb_flush(c_);
  }
};

// The host's window takes an accepted size and the presenter's watch gives
// the editor's window that size at once, from its own thread, while the
// window thread, busy, has not yet seen it and asks the host for the next
// step of a drag (laying its picture out and arming the watch for it). The
// window's report of the size the watch gave it, seen after that, is no
// news: the next step stays held, and once the host's window takes it, so
// does the editor's.
TEST_F(EditorHostTimer, ASizeTheWatchGaveWhileTheWindowThreadWasBusyKeepsTheNextStepHeld) {
  zt41_plugin_test::TempDir dir;
  auto params = std::make_shared<params::Zt41Params>();
  params->editor_panel->store(false);  // compact
  auto meters = std::make_shared<editor::Meters>();
  auto notes = std::make_shared<local_notes::LocalNotes>();
  const auto at = [](std::uint32_t w) { return Size{w, editor::logical_height(w, false)}; };
  const xcb_window_t parent = top_level(860, static_cast<std::uint16_t>(at(860).second));
  ChildWindow window(server_->display(), parent, at(860), at(860));
  // The window's clock stands still: no hold runs out while the test looks.
  const auto now = std::chrono::steady_clock::now();
  auto w = std::make_unique<editor::PanelWindow>(
      window,
      zt41_test::offline_editor_setup(dir.path(), std::make_shared<TimerHost>(), params, meters, notes, 860,
                                      [now] { return now; }),
      std::make_shared<editor::HostKeys>());
  w->on_frame(window);
  ASSERT_TRUE(w->surface && w->surface->shown_any()) << "no frame on screen";
  // The host's main thread serving the request waiting: the host's window
  // sized to it, then the answer.
  const auto host_answers = [&](std::uint32_t width) {
    const auto waiting = params->resizing->requested();
    ASSERT_TRUE(waiting && waiting->second.width == width);
    const std::uint32_t values[] = {at(width).first, at(width).second};
    xcb_configure_window(c_, parent, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_flush(c_);
    params->resizing->answer(waiting->first, true);
  };

  w->editing.requested_width = 1000;
  w->on_frame(window);
  ASSERT_TRUE(w->held) << "the size is not held for the host's window";
  ASSERT_NO_FATAL_FAILURE(host_answers(1000));
  ASSERT_TRUE(eventually([&] { return geometry(window.id()) == at(1000); }))
      << "the presenter's watch did not give the window the size (no shared memory or RENDER on this server?)";
  // The next step, before the window thread has seen any of that.
  w->editing.requested_width = 1150;
  w->on_frame(window);
  ASSERT_TRUE(w->held);
  window.pump(*w);
  EXPECT_EQ(w->editing.width, 1150u) << "the report of the size the watch gave took the place of the next step";
  ASSERT_NO_FATAL_FAILURE(host_answers(1150));
  const bool taken = eventually([&] {
    window.pump(*w);
    w->on_frame(window);
    return geometry(window.id()) == at(1150);
  });
  const auto own = geometry(window.id());
  EXPECT_TRUE(taken) << "the editor's window stays at " << (own ? own->first : 0) << "x" << (own ? own->second : 0)
                     << ", the host's window and the editor are at 1150x" << at(1150).second;
  w.reset();
}

// Corner drags of 20 steps of 10 × 3 pixels, 10 ms apart, shrinking and
// growing the window in turns, from the moment the window opens (its face
// still being built) and after, with the host's timer every 30 ms: each drag
// ends with the editor's own window at the size the host accepted last, the
// size the editor says and the host's window has.
TEST_F(EditorHostTimer, TheEditorsWindowEndsAtTheSizeTheHostAcceptedLast) {
  zt41_plugin_test::TempDir shared;
  std::filesystem::create_directories(shared / "ZT-41");
  // A user who has seen this release's notes and the QUALITY window's note:
  // no press goes to either.
  zt41_plugin_test::spit(shared / "ZT-41" / "settings.toml", "format = 1\nlast_version_shown = \"" +
                                                                 std::string(whats_new::RUNNING) +
                                                                 "\"\nultra_note_read = true\n");
  const zt41_plugin_test::ScopedEnv env("NIMBEL_WORKS_SHARED", shared.path().string());

  auto params = std::make_shared<params::Zt41Params>();
  params->editor_width->store(2048);
  params->editor_panel->store(false);  // compact: the corner at the window's bottom right
  const auto editor = std::make_unique<editor::Zt41Editor>(
      params, std::make_shared<editor::Meters>(), std::make_shared<local_notes::LocalNotes>(),
      [](std::optional<double>) { return std::optional<std::pair<double, double>>{{2560.0, 1600.0}}; });
  // The wrapper's lock around the editor's calls.
  std::mutex editor_mutex;
  const auto editor_size = [&] {
    const std::lock_guard lock(editor_mutex);
    return editor->size();
  };
  const Size opened = editor_size();
  const xcb_window_t parent =
      top_level(static_cast<std::uint16_t>(opened.first), static_cast<std::uint16_t>(opened.second));
  const auto host = std::make_shared<TimerHost>();

  // The host's main thread: its timer every 30 ms serves the request
  // waiting, sizing the host's window (on a connection of its own) to the
  // size asked before it answers.
  struct MainThread {
    std::atomic<bool> stop{false};
    std::atomic<int> serving{0};
    std::mutex mutex;
    std::optional<Size> accepted;
    std::chrono::steady_clock::time_point accepted_at;
    std::thread thread;
    ~MainThread() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } main;
  const std::string display = server_->display();
  main.thread = std::thread([&] {
    xcb_connection_t* own = xshell::open_connection(display);
    while (!main.stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ++main.serving;
      if (host->take_waiting()) {
        hostwire::editor::ResizeRequest r;
        {
          const std::lock_guard lock(editor_mutex);
          r = editor->resize_request();
        }
        const std::uint32_t values[] = {r.width, r.height};
        xcb_configure_window(own, parent, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        xcb_flush(own);
        {
          const std::lock_guard lock(main.mutex);
          main.accepted = Size{r.width, r.height};
          main.accepted_at = std::chrono::steady_clock::now();
        }
        const std::lock_guard lock(editor_mutex);
        editor->resize_result(r.token, true);
      }
      --main.serving;
    }
    xcb_disconnect(own);
  });

  std::unique_ptr<hostwire::editor::SpawnHandle> handle;
  {
    const std::lock_guard lock(editor_mutex);
    handle = editor->spawn(hostwire::editor::ParentWindow::x11(parent), host);
  }
  const std::optional<xcb_window_t> window = child(parent);
  ASSERT_TRUE(window) << "no editor window";
  ASSERT_TRUE(eventually([&] { return viewable(*window); }));
  const auto text = [](const std::optional<Size>& s) {
    return s ? std::to_string(s->first) + "x" + std::to_string(s->second) : std::string("none");
  };

  for (int drag = 0; drag < 8; ++drag) {
    SCOPED_TRACE(testing::Message() << "drag " << drag + 1);
    // The later drags with the face at each size built meanwhile.
    if (drag >= 4) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::optional<Size> from = geometry(*window);
    ASSERT_TRUE(from);
    const int direction = drag % 2 == 0 ? -1 : 1;
    int x = static_cast<int>(from->first) - 6, y = static_cast<int>(from->second) - 6;
    pointer(XCB_MOTION_NOTIFY, x - 1, y - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pointer(XCB_MOTION_NOTIFY, x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pointer(XCB_BUTTON_PRESS, x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (int step = 0; step < 20; ++step) {
      x += 10 * direction;
      y += 3 * direction;
      pointer(XCB_MOTION_NOTIFY, x, y);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pointer(XCB_BUTTON_RELEASE, x, y);
    // The drag's end: the editor asks for the width the pointer left (the
    // window's thread may come to it late on a busy machine); settled once
    // nothing waits for the host, the host's timer is between two calls, and
    // the editor's window, the host's and the editor's size are the size the
    // host accepted last.
    const std::uint32_t width = from->first + static_cast<std::uint32_t>(200 * direction);
    std::optional<Size> last, own, host_window, says;
    std::chrono::steady_clock::time_point answered;
    const bool settled = eventually([&] {
      if (host->waiting() || main.serving.load() != 0) return false;
      {
        const std::lock_guard lock(main.mutex);
        last = main.accepted;
        answered = main.accepted_at;
      }
      own = geometry(*window);
      host_window = geometry(parent);
      says = editor_size();
      return says && says->first == width && !host->waiting() && last == says && own == last && host_window == last;
    });
    // How long after the host's last answer the editor's window was seen at
    // its size (printed, not judged: a busy machine may delay either thread).
    std::printf("drag %d: the editor's window at the size accepted last %.1f ms after the answer\n", drag + 1,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - answered).count());
    ASSERT_TRUE(settled) << "asked for width " << width << ": accepted last " << text(last) << ", the editor's window "
                         << text(own) << ", the host's window " << text(host_window) << ", the editor's size "
                         << text(says);
  }

  {
    const std::lock_guard lock(editor_mutex);
    handle.reset();
  }
}

} // namespace
