// The editor object: window sizes, the usable screen, opening, naming and
// closing of the child window, and the link through which a window reaches
// the host until it closes.
#include "zt41_plugin/editor/editor_object.hpp"

#include <dirent.h>
#include <xcb/randr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/no_hang.hpp"
#include "xshell/xvfb.hpp"
#include "zt41_plugin/editor/operated.hpp"
#include "zt41_plugin/editor/screen.hpp"

namespace {

using namespace zt41_plugin;
using namespace zt41_plugin::editor;
using xshell_test::Reply;

// The host's side of an open window. Its answer to a resize can be held: the
// window then waits in the request, so a test sees the flags as they stand
// between the editor's asking and the host's answer.
class Host final : public hostwire::context::gui::GuiContext {
public:
  using ParamPtr = hostwire::params::internals::ParamPtr;

  hostwire::context::gui::HostApi plugin_api() const override { return hostwire::context::gui::HostApi::Clap; }
  bool native_window_occlusion_reliable() const override { return true; }
  bool request_resize() override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_; });
    return true;
  }
  bool resize_response_will_follow() const override { return false; }
  void raw_begin_set_parameter(ParamPtr) override {}
  void raw_set_parameter_normalized(ParamPtr, float) override {}
  void raw_end_set_parameter(ParamPtr) override {}
  hostwire::state::PluginState get_state() override { return {}; }
  void set_state(hostwire::state::PluginState) override {}

  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Whether more than `seen` requests arrive within ten seconds.
  bool asked_after(int seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return asked_ > seen; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int asked_ = 0;
};

struct Fixture {
  std::shared_ptr<params::Zt41Params> params = std::make_shared<params::Zt41Params>();
  std::shared_ptr<Meters> meters = std::make_shared<Meters>();
  std::shared_ptr<local_notes::LocalNotes> notes = std::make_shared<local_notes::LocalNotes>();
  int screen_calls = 0;
  std::optional<double> last_scale;
  std::optional<std::pair<double, double>> screen{{1920.0, 1080.0}};

  std::unique_ptr<Zt41Editor> make() {
    return std::make_unique<Zt41Editor>(params, meters, notes, [this](std::optional<double> scale) {
      ++screen_calls;
      last_scale = scale;
      return screen;
    });
  }
};

TEST(EditorSize, WidthsAndHeights) {
  struct Case {
    std::uint32_t editor_width;
    bool panel;
    std::optional<std::pair<double, double>> screen;
    std::pair<std::uint32_t, std::uint32_t> size;
  };
  const Case cases[] = {
      {500, false, std::nullopt, {860, 288}},
      {5000, true, std::nullopt, {3108, 1775}},
      {1380, true, std::nullopt, {1380, 788}},
      {1380, false, std::nullopt, {1380, 462}},
      {0, false, {{1920.0, 1080.0}}, {1513, 507}},
      {0, false, {{1920.0, 1040.0}}, {1457, 488}},
      {0, false, {{800.0, 600.0}}, {860, 288}},
      {0, false, {{8000.0, 6000.0}}, {3108, 1041}},
      {0, false, std::nullopt, {1380, 462}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "editor_width " << c.editor_width << " panel " << c.panel);
    Fixture f;
    f.screen = c.screen;
    f.params->editor_width->store(c.editor_width);
    f.params->editor_panel->store(c.panel);
    const auto editor = f.make();
    EXPECT_EQ(editor->size(), c.size);
    const auto request = editor->resize_request();
    EXPECT_EQ(request.token, 0u);
    EXPECT_EQ((std::pair{request.width, request.height}), c.size);
  }
}

TEST(EditorSize, TheMeasuredWidthIsRememberedUntilTheScaleChanges) {
  Fixture f;
  const auto editor = f.make();
  EXPECT_EQ(editor->size().first, 1513u);
  EXPECT_EQ(f.last_scale, std::nullopt);
  f.screen = {{1500.0, 1500.0}};
  EXPECT_EQ(editor->size().first, 1513u);
  EXPECT_EQ(f.screen_calls, 1);

  EXPECT_TRUE(editor->set_scale_factor(2.0f));
  EXPECT_EQ(editor->size().first, 1200u);
  EXPECT_EQ(f.last_scale, 2.0);
  EXPECT_TRUE(editor->set_scale_factor(2.0f));  // the same factor keeps the width
  EXPECT_EQ(editor->size().first, 1200u);
  EXPECT_EQ(f.screen_calls, 2);
  // A factor that is not finite or not above 0 counts as none.
  EXPECT_TRUE(editor->set_scale_factor(std::numeric_limits<float>::quiet_NaN()));
  editor->size();
  EXPECT_EQ(f.last_scale, std::nullopt);
  EXPECT_EQ(f.screen_calls, 3);

  // A chosen editor_width always wins; the remembered width stays behind it.
  f.params->editor_width->store(2000);
  EXPECT_EQ(editor->size().first, 2000u);
  f.params->editor_width->store(0);
  EXPECT_EQ(editor->size().first, 1200u);
  EXPECT_EQ(f.screen_calls, 3);
}

// A private server of 1920 × 1080 pixels.
class ScreenTest : public xshell_test::XFixture {
protected:
  static void SetUpTestSuite() { server_ = new xshell_test::Xvfb({"-screen", "0", "1920x1080x24"}); }

  void set_work_area(std::array<std::int32_t, 4> area) {
    static constexpr char name[] = "_NET_WORKAREA";
    Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr));
    ASSERT_TRUE(atom);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, atom->atom, XCB_ATOM_CARDINAL, 32, 4,
                        area.data());
    xcb_flush(c_);
  }
};

TEST_F(ScreenTest, TheScreenCutToTheWorkArea) {
  using Size = std::optional<std::pair<double, double>>;
  EXPECT_EQ(screen::usable(std::nullopt), (Size{{1920.0, 1080.0}}));
  EXPECT_EQ(screen::usable(2.0), (Size{{960.0, 540.0}}));
  set_work_area({0, 40, 1920, 1040});
  EXPECT_EQ(screen::usable(std::nullopt), (Size{{1920.0, 1040.0}}));
  Fixture f;
  const auto editor = Zt41Editor::with_notes(f.params, f.meters, f.notes);
  EXPECT_EQ(editor->size().first, 1457u);
  // A work area that does not overlap the screen is ignored; a negative one does not count.
  set_work_area({3000, 0, 100, 100});
  EXPECT_EQ(screen::usable(std::nullopt), (Size{{1920.0, 1080.0}}));
  set_work_area({-1, 0, 1000, 1000});
  EXPECT_EQ(screen::usable(std::nullopt), (Size{{1920.0, 1080.0}}));
}

// A display name that picks the second screen measures that screen, not the
// first one.
TEST(ScreenNumber, TheDisplayNamesScreenIsMeasured) {
  if (!xshell_test::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs xvfb)";
  const char* was = std::getenv("DISPLAY");
  const std::string saved = was ? was : "";
  {
    const xshell_test::Xvfb server({"-screen", "1", "1600x900x24"});
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    using Size = std::optional<std::pair<double, double>>;
    EXPECT_EQ(screen::usable_on(server.display() + ".0", std::nullopt), (Size{{1024.0, 768.0}}));
    EXPECT_EQ(screen::usable_on(server.display() + ".1", std::nullopt), (Size{{1600.0, 900.0}}));
    ::setenv("DISPLAY", (server.display() + ".1").c_str(), 1);
    EXPECT_EQ(screen::usable(std::nullopt), (Size{{1600.0, 900.0}}));
  }
  if (was) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

// The choice among monitors, which a private server cannot show (it refuses
// monitors without outputs): two side by side, the right one primary.
TEST(ScreenChoice, PointerThenPrimaryThenFirstThenTheScreenCutToTheWorkArea) {
  using screen::Box;
  using Point = std::optional<std::pair<std::int64_t, std::int64_t>>;
  const Box left{0, 0, 1920, 1080, false}, right{1920, 0, 2560, 1440, true}, whole{0, 0, 4480, 1440, false};
  const std::vector<Box> both{left, right};
  struct Case {
    std::vector<Box> monitors;
    Point pointer;
    std::optional<Box> area;
    std::pair<std::int64_t, std::int64_t> usable;
  };
  const Case cases[] = {
      {both, Point{{100, 100}}, std::nullopt, {1920, 1080}},         // under the pointer
      {both, Point{{1920, 0}}, std::nullopt, {2560, 1440}},          // the right one's first column
      {both, Point{{1919, 1079}}, std::nullopt, {1920, 1080}},       // the left one's last pixel
      {both, Point{{100, 1200}}, std::nullopt, {2560, 1440}},        // outside every monitor: the primary
      {both, std::nullopt, std::nullopt, {2560, 1440}},              // no pointer: the primary
      {{left, {1920, 0, 2560, 1440, false}}, Point{{5000, 0}}, std::nullopt, {1920, 1080}},  // no primary: the first
      {{}, Point{{10, 10}}, std::nullopt, {4480, 1440}},             // no monitors: the screen
      {both, Point{{100, 100}}, Box{0, 40, 4480, 1400, false}, {1920, 1040}},  // cut to the work area
      {both, Point{{100, 100}}, Box{1920, 0, 2560, 1400, false}, {1920, 1080}},  // not overlapping: ignored
  };
  for (const Case& c : cases) EXPECT_EQ(screen::choose(c.monitors, c.pointer, c.area, whole), c.usable);
}

TEST(EditorWithoutDisplay, FallsBackTo1380AndOpensNoWindow) {
  const char* was = std::getenv("DISPLAY");
  const std::string saved = was ? was : "";
  ::setenv("DISPLAY", ":9999", 1);  // no server there
  EXPECT_EQ(screen::usable(std::nullopt), std::nullopt);
  Fixture f;
  const auto editor = Zt41Editor::with_notes(f.params, f.meters, f.notes);
  EXPECT_EQ(editor->size().first, 1380u);
  auto handle = editor->spawn(hostwire::editor::ParentWindow::x11(0x400001), std::make_shared<Host>());
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(dynamic_cast<window::Handle&>(*handle).has_window());
  EXPECT_FALSE(editor->is_open());
  handle.reset();
  if (was) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class EditorWindowTest : public xshell_test::XFixture {
protected:
  // The window threads of the windows closed have ended before the next
  // test or the process's exit (known through the count they leave under
  // its lock): a library's exit handlers free what those threads used.
  // A thread busy drawing on a loaded machine may take long to end.
  void TearDown() override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (xshell::WindowHandle::ending() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(xshell::WindowHandle::ending(), 0) << "a closed window's thread is still running";
    XFixture::TearDown();
  }
  // Drops the handle as the host closes the window: the window is gone when
  // that returns, unless the close gave up waiting for a busy server (then
  // as soon as the server gets to it).
  void close(std::unique_ptr<hostwire::editor::SpawnHandle>& handle, xcb_window_t parent) {
    const auto t0 = std::chrono::steady_clock::now();
    handle.reset();
    if (std::chrono::steady_clock::now() - t0 < xshell::CLOSE_WAIT)
      EXPECT_TRUE(children(parent).empty()) << "the window outlived the close";
    else
      EXPECT_TRUE(eventually([&] { return children(parent).empty(); })) << "the window stays";
  }
  std::vector<xcb_window_t> children(xcb_window_t parent) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, parent), nullptr));
    if (!tree) return {};
    const xcb_window_t* w = xcb_query_tree_children(tree.get());
    return {w, w + xcb_query_tree_children_length(tree.get())};
  }
  std::optional<std::string> property(xcb_window_t w, xcb_atom_t name) {
    Reply<xcb_get_property_reply_t> p(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr));
    if (!p || p->type == XCB_ATOM_NONE) return std::nullopt;
    EXPECT_EQ(p->type, XCB_ATOM_STRING);
    EXPECT_EQ(p->format, 8);
    return std::string(static_cast<const char*>(xcb_get_property_value(p.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(p.get())));
  }
};

TEST_F(EditorWindowTest, OpensANamedChildAtTheScaledSizeAndClosesCleanly) {
  const xcb_window_t parent = top_level(400, 300);
  Fixture f;
  f.params->editor_width->store(900);
  f.params->editor_panel->store(true);
  f.params->drawer_open->store(true);
  const auto editor = f.make();
  ASSERT_TRUE(editor->set_scale_factor(1.5f));

  const auto host = std::make_shared<Host>();
  auto handle = editor->spawn(hostwire::editor::ParentWindow::x11(parent), host);
  ASSERT_TRUE(dynamic_cast<window::Handle&>(*handle).has_window());
  EXPECT_TRUE(editor->is_open());
  EXPECT_FALSE(f.params->drawer_open->load()) << "a window opens with the drawer in";
  EXPECT_TRUE(f.params->panel_applied->load());
  EXPECT_FALSE(editor->set_scale_factor(2.0f)) << "refused while open";

  const auto kids = children(parent);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(property(kids[0], XCB_ATOM_WM_NAME), "ZT-41");
  EXPECT_EQ(property(kids[0], XCB_ATOM_WM_CLASS), std::nullopt);
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, kids[0]), nullptr));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1350);  // 900 × 1.5
  EXPECT_EQ(g->height, 771);  // round(1775 × 900 / 3108) = 514, × 1.5
  EXPECT_TRUE(eventually([&] { return viewable(kids[0]); }));

  // While open, the height follows the panel flag a loaded state sets before
  // the window has applied it, and the drawer while the window waits for the
  // host's answer to its resize (held here, so the flags stay put).
  host->hold(true);
  const int seen = host->asked();
  f.params->editor_panel->store(false);
  EXPECT_EQ(editor->size().second, 301u);
  ASSERT_TRUE(host->asked_after(seen)) << "the window asks for the shorter panel";
  EXPECT_TRUE(f.params->panel_applied->load()) << "not applied before the host answers";
  f.params->drawer_open->store(true);
  EXPECT_EQ(editor->size().second, 514u) << "the drawer out keeps it tall";
  f.params->drawer_open->store(false);
  EXPECT_EQ(editor->size().second, 301u);
  host->hold(false);
  EXPECT_TRUE(eventually([&] { return !f.params->panel_applied->load(); }));
  EXPECT_EQ(editor->size().second, 301u);
  f.params->editor_panel->store(true);
  EXPECT_EQ(editor->size().second, 514u);
  EXPECT_TRUE(eventually([&] { return f.params->panel_applied->load() && f.params->panel_shown->load(); }));
  EXPECT_EQ(editor->size().second, 514u);

  // The host's answers are kept only while open.
  const std::uint64_t token = f.params->resizing->issue(1000, 335);
  EXPECT_EQ(editor->resize_request().token, token);
  editor->resize_result(token, true);
  EXPECT_EQ(f.params->resizing->state().requests.at(token).answer, true);

  close(handle, parent);
  EXPECT_FALSE(editor->is_open());
  EXPECT_TRUE(f.params->resizing->state().requests.empty());
  const std::uint64_t later = f.params->resizing->issue(1000, 335);
  editor->resize_result(later, true);
  EXPECT_EQ(f.params->resizing->state().requests.at(later).answer, std::nullopt);
  EXPECT_TRUE(editor->set_scale_factor(2.0f));
}

TEST_F(EditorWindowTest, ClosingResetsTheRememberedWidth) {
  const xcb_window_t parent = top_level(400, 300);
  Fixture f;
  const auto editor = f.make();
  auto handle = editor->spawn(hostwire::editor::ParentWindow::x11(parent), std::make_shared<Host>());
  EXPECT_EQ(f.screen_calls, 1);
  editor->size();
  EXPECT_EQ(f.screen_calls, 1);
  handle.reset();
  editor->size();
  EXPECT_EQ(f.screen_calls, 2) << "the next opening measures the screen again";
}

TEST_F(EditorWindowTest, ABadParentOrNoHostContextOpensNoWindow) {
  const xcb_window_t good = top_level(400, 300);
  Fixture f;
  const auto editor = f.make();
  const std::shared_ptr<hostwire::context::gui::GuiContext> host = std::make_shared<Host>();
  const std::pair<hostwire::editor::ParentWindow, std::shared_ptr<hostwire::context::gui::GuiContext>> cases[] = {
      {hostwire::editor::ParentWindow::x11(0), host},
      {hostwire::editor::ParentWindow::x11(0x7FFFFF0), host},
      {hostwire::editor::ParentWindow{hostwire::editor::ParentWindow::Kind::Win32, 0, &f}, host},
      {hostwire::editor::ParentWindow::x11(good), nullptr},  // nothing the window did could reach the host
  };
  for (const auto& [parent, context] : cases) {
    auto handle = editor->spawn(parent, context);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(dynamic_cast<window::Handle&>(*handle).has_window());
    EXPECT_FALSE(editor->is_open());
  }
  EXPECT_TRUE(children(good).empty());
}

TEST_F(EditorWindowTest, CyclesLeaveNothingBehindWhileTheHostKeepsCalling) {
  const xcb_window_t parent = top_level(400, 300);
  Fixture f;
  const auto editor = f.make();
  {
    auto first = editor->spawn(hostwire::editor::ParentWindow::x11(parent), std::make_shared<Host>());
  }
  // Counted once the first window's thread has ended its work (the close
  // does not wait for it).
  ASSERT_TRUE(eventually([] { return xshell::WindowHandle::ending() == 0; }));
  const std::size_t threads = thread_count();
  std::atomic<bool> stop{false};
  // The host's other slots keep arriving from another thread while windows
  // open and close (the wrappers serialise them with their editor mutex;
  // `size` may come from any thread).
  std::mutex editor_mutex;
  std::thread host([&] {
    while (!stop.load()) {
      std::lock_guard lock(editor_mutex);
      editor->size();
      const auto r = editor->resize_request();
      editor->resize_result(r.token + 1, true);
      editor->on_host_key({'a', 0, 0, true});
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<hostwire::editor::SpawnHandle> handle;
    {
      std::lock_guard lock(editor_mutex);
      handle = editor->spawn(hostwire::editor::ParentWindow::x11(parent), std::make_shared<Host>());
    }
    ASSERT_TRUE(dynamic_cast<window::Handle&>(*handle).has_window());
    EXPECT_EQ(children(parent).size(), 1u);
    {
      std::lock_guard lock(editor_mutex);
      close(handle, parent);
    }
  }
  stop = true;
  host.join();
  // A face build overtaken by a closing ends by itself shortly after.
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads; }))
      << "no thread of the editor is left: " << thread_count() << " against " << threads;
  EXPECT_TRUE(children(parent).empty());
  EXPECT_FALSE(editor->is_open());
}

// ---- The link to the host -----------------------------------------------------------

// A host's context that records the gestures it hears (with the thread they
// came on) and whose resize answer can be held; its going is noted with the
// thread it went on.
class Recording final : public hostwire::context::gui::GuiContext {
public:
  using ParamPtr = hostwire::params::internals::ParamPtr;
  struct Call {
    std::string what;
    std::optional<ParamPtr> param;
    std::thread::id on;
  };

  explicit Recording(std::shared_ptr<std::promise<std::thread::id>> gone) : gone_(std::move(gone)) {}
  ~Recording() override { gone_->set_value(std::this_thread::get_id()); }

  hostwire::context::gui::HostApi plugin_api() const override { return hostwire::context::gui::HostApi::Vst3; }
  bool native_window_occlusion_reliable() const override { return false; }
  bool request_resize() override {
    std::unique_lock lock(mutex_);
    in_resize_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    in_resize_ = false;
    return true;
  }
  bool resize_response_will_follow() const override { return true; }
  void raw_begin_set_parameter(ParamPtr p) override { note("begin", p); }
  void raw_set_parameter_normalized(ParamPtr p, float) override { note("set", p); }
  void raw_end_set_parameter(ParamPtr p) override { note("end", p); }
  hostwire::state::PluginState get_state() override {
    hostwire::state::PluginState s;
    s.version = "host";
    return s;
  }
  void set_state(hostwire::state::PluginState) override { note("state", std::nullopt); }

  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  void wait_in_resize() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return in_resize_; });
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  void note(const char* what, std::optional<ParamPtr> p) {
    std::lock_guard lock(mutex_);
    calls_.push_back({what, p, std::this_thread::get_id()});
  }
  std::shared_ptr<std::promise<std::thread::id>> gone_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, in_resize_ = false;
  std::vector<Call> calls_;
};

// A host's context with a thread of its own: the link's work runs on the
// test's thread (the host's), when the test serves it.
class Served final : public hostwire::context::gui::GuiContext {
public:
  using ParamPtr = hostwire::params::internals::ParamPtr;
  struct Call {
    std::string what;
    std::optional<ParamPtr> param;
    float value = 0;
    std::thread::id on;
  };

  hostwire::context::gui::HostApi plugin_api() const override { return hostwire::context::gui::HostApi::Clap; }
  bool native_window_occlusion_reliable() const override { return false; }
  bool request_resize() override {
    note("resize", std::nullopt);
    return answer_resize;
  }
  bool resize_response_will_follow() const override { return false; }
  void raw_begin_set_parameter(ParamPtr p) override {
    note("begin", p);
    // A host closing the editor from within the call (as a host whose
    // beginEdit hands control to its own loop may).
    if (auto l = cut_in_begin.lock()) l->cut();
  }
  void raw_set_parameter_normalized(ParamPtr p, float v) override { note("set", p, v); }
  void raw_end_set_parameter(ParamPtr p) override { note("end", p); }
  hostwire::state::PluginState get_state() override { return {}; }
  void set_state(hostwire::state::PluginState) override { note("state", std::nullopt); }
  // As an instance does: the parameter takes the value at once (the host
  // hears of it later, through `tell_parameter_normalized`, whose default
  // notes a "set").
  void apply_parameter_normalized(ParamPtr p, float v) override {
    p.set_normalized_value(v);
    std::lock_guard lock(mutex_);
    applied.push_back({"apply", p, v, std::this_thread::get_id()});
  }
  std::vector<Call> applied;
  bool run_on_host_thread(std::weak_ptr<hostwire::context::gui::HostThreadWork> w) override {
    work = std::move(w);
    return true;
  }
  bool wake_host_thread() override {
    ++wakes;
    return true;
  }

  // The host's thread comes round.
  void serve() {
    if (auto w = work.lock()) w->run();
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bool answer_resize = true;
  std::atomic<int> wakes{0};
  std::weak_ptr<hostwire::context::gui::HostThreadWork> work;
  std::weak_ptr<Link> cut_in_begin;

private:
  void note(const char* what, std::optional<ParamPtr> p, float v = 0) {
    std::lock_guard lock(mutex_);
    calls_.push_back({what, p, v, std::this_thread::get_id()});
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

struct LinkParts {
  params::Zt41Params params;
  std::shared_ptr<local_notes::LocalNotes> notes = std::make_shared<local_notes::LocalNotes>();
  std::shared_ptr<HostKeys> keys = std::make_shared<HostKeys>();
  std::shared_ptr<Served> host = std::make_shared<Served>();
  int dirty = 0;
  std::thread::id dirty_on;
  std::shared_ptr<Link> make() {
    return Link::make({host, notes, keys, params.resizing, params.midi_map, [this] {
                         ++dirty;
                         dirty_on = std::this_thread::get_id();
                       }});
  }
};

// What the window asks reaches the host only when the host's thread comes
// round, there, in the order asked: a value set again before then is heard
// as the newest, one wake stands for all that waits, and a refused size is
// the answer to the request the editor numbered.
TEST(Link, TheWindowsRequestsReachTheHostOnlyOnItsThreadInOrder) {
  LinkParts parts;
  const auto drive = *parts.params.find("drive"), cutoff = *parts.params.find("cutoff");
  const auto link = parts.make();
  EXPECT_TRUE(link->resize_response_will_follow()) << "the answer comes later, through the numbered request";
  EXPECT_FALSE(link->native_window_occlusion_reliable());
  parts.host->answer_resize = false;
  std::uint64_t number = 0;
  std::thread window([&] {
    link->raw_begin_set_parameter(drive);
    link->raw_set_parameter_normalized(drive, 0.25f);
    link->raw_set_parameter_normalized(drive, 0.5f);
    link->raw_end_set_parameter(drive);
    link->raw_begin_set_parameter(cutoff);
    link->raw_set_parameter_normalized(cutoff, 0.75f);
    link->mark_dirty();
    link->mark_dirty();
    number = parts.params.resizing->issue(1000, 335);
    EXPECT_TRUE(link->request_resize());
    link->raw_end_set_parameter(cutoff);
  });
  window.join();
  EXPECT_TRUE(parts.host->calls().empty()) << "nothing reaches the host before its thread comes round";
  // The values are the instance's as they were made, on the window's thread.
  ASSERT_EQ(parts.host->applied.size(), 3u);
  EXPECT_EQ(parts.host->applied[1].value, 0.5f);
  EXPECT_NE(parts.host->applied[1].on, std::this_thread::get_id());
  EXPECT_FLOAT_EQ(drive.unmodulated_normalized_value(), 0.5f);
  EXPECT_FLOAT_EQ(cutoff.unmodulated_normalized_value(), 0.75f);
  EXPECT_EQ(parts.dirty, 0);
  EXPECT_EQ(parts.host->wakes.load(), 1) << "one wake for what waits";
  EXPECT_EQ(link->gestures_open(), 0u);
  parts.host->serve();
  const auto calls = parts.host->calls();
  const std::vector<std::string> expected{"begin", "set", "end", "begin", "set", "resize", "end"};
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].what, expected[i]) << i;
    EXPECT_EQ(calls[i].on, std::this_thread::get_id()) << i << ": not on the host's thread";
  }
  EXPECT_EQ(calls[1].value, 0.5f) << "the newest value of the drag";
  EXPECT_EQ(calls[4].value, 0.75f);
  EXPECT_EQ(parts.dirty, 1);
  EXPECT_EQ(parts.dirty_on, std::this_thread::get_id());
  EXPECT_EQ(parts.params.resizing->state().requests.at(number).answer, false) << "the refusal is the request's answer";
  // Served: the next request wakes the host again.
  std::thread([&] { link->raw_begin_set_parameter(drive); }).join();
  EXPECT_EQ(parts.host->wakes.load(), 2);
}

// A host whose thread comes round late: the editor's next edit starts from
// its own last one, waiting or not, and the host hears each gesture with its
// value, in order, begins equal to ends. The fixed sequence: GLIDE dragged
// up, OSC-1 ON clicked, GLIDE dragged down, OSC-1 ON clicked, GLIDE up.
TEST(Link, TheEditorsNextEditStartsFromItsOwnWaitingOne) {
  LinkParts parts;
  const auto link = parts.make();
  const auto glide = std::make_shared<ParamOperated>(*parts.params.find("glide"));
  const auto osc1 = std::make_shared<ParamOperated>(*parts.params.find("osc1_on"));
  glide->param().set_normalized_value(0.0f);
  osc1->param().set_normalized_value(1.0f);
  std::thread([&] {
    // A drag moves by steps from where the knob stands; a click toggles.
    const auto drag = [&](float by) {
      const float from = glide->value();
      glide->begin(*link);
      for (int i = 1; i <= 10; ++i) glide->set(*link, std::clamp(from + by * static_cast<float>(i) / 10.0f, 0.0f, 1.0f));
      glide->end(*link);
    };
    const auto click = [&] { set_once(*osc1, *link, osc1->value() < 0.5f ? 1.0f : 0.0f); };
    drag(0.4f);
    click();
    drag(-0.15f);
    click();
    drag(0.1f);
  }).join();
  EXPECT_TRUE(parts.host->calls().empty());
  EXPECT_NEAR(glide->value(), 0.35f, 1e-6);
  EXPECT_GT(osc1->value(), 0.5f);
  parts.host->serve();
  const auto calls = parts.host->calls();
  std::string heard;
  for (const auto& c : calls) heard += c.what + (c.param == glide->param() ? "G " : "O ");
  EXPECT_EQ(heard, "beginG setG endG beginO setO endO beginG setG endG beginO setO endO beginG setG endG ");
  EXPECT_NEAR(calls[1].value, 0.4f, 1e-6);
  EXPECT_NEAR(calls[7].value, 0.25f, 1e-6);
  EXPECT_EQ(calls[4].value, 0.0f);
  EXPECT_EQ(calls[10].value, 1.0f);
  EXPECT_NEAR(calls[13].value, 0.35f, 1e-6);
}

// The close: what waits is delivered in order, each gesture begun and not
// ended is ended once (as often as it was begun), the notes are released,
// the keys given back, an armed learn ended, the host's context let go; the
// window reaches nothing after it.
TEST(Link, TheCutDeliversWhatWaitsEndsEachOpenGestureOnceAndLetsNothingPass) {
  LinkParts parts;
  const auto drive = *parts.params.find("drive"), cutoff = *parts.params.find("cutoff"),
             glide = *parts.params.find("glide");
  const std::weak_ptr<Served> watch = parts.host;
  auto link = parts.make();
  parts.host.reset();
  const std::uint32_t armed = parts.params.midi_map->arm(3);
  std::uint64_t generation = parts.notes->generation.load();
  std::thread window([&] {
    link->want_keys(true);
    EXPECT_EQ(link->push_note(local_notes::note_word(60, true, generation)), Link::Sent::Pushed);
    link->raw_begin_set_parameter(drive);
    link->raw_begin_set_parameter(drive);  // a second gesture on it, both open
    link->raw_begin_set_parameter(cutoff);
    link->raw_set_parameter_normalized(cutoff, 0.25f);
    link->raw_end_set_parameter(cutoff);
    link->raw_begin_set_parameter(glide);
    link->raw_set_parameter_normalized(glide, 0.5f);
    link->mark_dirty();
  });
  window.join();
  EXPECT_TRUE(parts.keys->wanted.load());
  EXPECT_EQ(link->gestures_open(), 3u);
  link->cut();
  EXPECT_FALSE(link->linked());
  EXPECT_EQ(link->gestures_open(), 0u);
  EXPECT_FALSE(parts.keys->wanted.load()) << "the host's keys are the host's again";
  EXPECT_EQ(parts.notes->generation.load(), generation + 1) << "the notes played are released";
  EXPECT_EQ(parts.params.midi_map->armed.load() & 0xffu, 0u) << "the armed learn ended";
  EXPECT_NE(parts.params.midi_map->armed.load() & ~0xffu, armed & ~0xffu) << "its sequence advanced";
  const auto recording = watch.lock();
  EXPECT_FALSE(recording) << "the host's context is let go with the cut";
  EXPECT_EQ(parts.dirty, 1);
  // After the cut nothing of the window reaches the host or the sound.
  generation = parts.notes->generation.load();
  std::thread([&] {
    link->raw_begin_set_parameter(drive);
    link->raw_set_parameter_normalized(drive, 1.0f);
    link->raw_end_set_parameter(drive);
    link->set_state(hostwire::state::PluginState{});
    link->mark_dirty();
    EXPECT_FALSE(link->request_resize());
    EXPECT_TRUE(link->get_state().params.empty());
    link->want_keys(true);
    EXPECT_EQ(link->push_note(local_notes::note_word(61, true, generation)), Link::Sent::Cut);
    link->release_notes();
  }).join();
  EXPECT_FALSE(parts.keys->wanted.load());
  EXPECT_EQ(parts.notes->generation.load(), generation);
  EXPECT_EQ(parts.dirty, 1);
  link->cut();  // a second cut does nothing
  EXPECT_EQ(parts.notes->generation.load(), generation);
}

// A controller the audio thread took for an armed learn just before the
// close (it disarmed the learn; no frame of the window collected it yet) is
// the user's: the close assigns it and tells the host the saved state
// changed, on the host's thread and with no lock of the map held (the host
// may save inside: the save reads the map); a learn the close ends with no
// controller taken assigns nothing.
TEST(Link, AControllerLearnedJustBeforeTheCloseIsAssignedAndTheHostTold) {
  LinkParts parts;
  learn::MidiMap& map = *parts.params.midi_map;
  const std::uint8_t glide = *learn::knob_of("glide");
  std::vector<std::string> saved_inside;
  std::vector<std::thread::id> told_on;
  map.on_change([&] {
    told_on.push_back(std::this_thread::get_id());
    saved_inside.push_back(map.saved().write());
  });
  auto link = parts.make();
  (void)map.arm(glide);
  // The audio thread's block with controller 21 on channel 1.
  std::thread([&] { EXPECT_EQ(map.incoming(0, 21).action, learn::Incoming::Action::Learned); }).join();
  EXPECT_FALSE(map.learning().has_value()) << "the audio thread disarmed the learn";
  zt41_test::returns_within("the close", std::chrono::seconds(10), [&] { link->cut(); });
  const auto all = map.assignments();
  EXPECT_TRUE(all[glide].assigned) << "the controller learned before the close is kept";
  EXPECT_EQ(all[glide].channel, 0);
  EXPECT_EQ(all[glide].number, 21);
  ASSERT_EQ(told_on.size(), 1u) << "the host is told the saved state changed";
  EXPECT_EQ(told_on[0], std::this_thread::get_id());
  EXPECT_EQ(saved_inside[0], R"({"version":1,"assignments":[{"param":"glide","channel":1,"cc":21}]})")
      << "a save inside the note has the assignment";
  // A controller coming after the close is no longer learned.
  EXPECT_NE(map.incoming(0, 22).action, learn::Incoming::Action::Learned);
  // A learn ended by the close with no controller taken assigns nothing.
  auto second = parts.make();
  (void)map.arm(*learn::knob_of("cutoff"));
  second->cut();
  EXPECT_FALSE(map.assignments()[*learn::knob_of("cutoff")].assigned);
  EXPECT_EQ(told_on.size(), 1u);
}

// The window's frame collecting a learned controller as the close comes: the
// close waits for it, and the note it asked of the host is delivered by the
// close; after the close the window collects nothing.
TEST(Link, TheCloseWaitsForTheWindowCollectingALearnAndDeliversItsNote) {
  LinkParts parts;
  learn::MidiMap& map = *parts.params.midi_map;
  const std::uint8_t glide = *learn::knob_of("glide");
  const auto host = parts.host;
  auto link = parts.make();
  map.on_change([&] { link->mark_dirty(); });
  (void)map.arm(glide);
  (void)map.incoming(0, 21);
  std::atomic<bool> collecting{false}, cut_done{false};
  std::promise<void> go;
  std::thread window([&] {
    EXPECT_TRUE(link->while_linked([&] {
      collecting.store(true);
      go.get_future().wait();
      EXPECT_FALSE(cut_done.load()) << "the close waits for the window's collection";
      EXPECT_TRUE(map.collect().has_value());
    }));
  });
  while (!collecting.load()) std::this_thread::yield();
  std::thread closer([&] {
    link->cut();
    cut_done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cut_done.load());
  go.set_value();
  window.join();
  closer.join();
  EXPECT_TRUE(map.assignments()[glide].assigned);
  EXPECT_EQ(parts.dirty, 1) << "the window's note of the change, delivered by the close";
  EXPECT_FALSE(link->while_linked([] { ADD_FAILURE() << "a closed window collects nothing"; }));
}

// The order the host hears with the cut, checked on a recording kept alive.
TEST(Link, TheCutEndsTheOpenGesturesAfterWhatWaitedInOrder) {
  LinkParts parts;
  const auto drive = *parts.params.find("drive"), glide = *parts.params.find("glide");
  const auto host = parts.host;
  auto link = parts.make();
  std::thread([&] {
    link->raw_begin_set_parameter(drive);
    link->raw_begin_set_parameter(drive);
    link->raw_begin_set_parameter(glide);
    link->raw_set_parameter_normalized(glide, 0.5f);
  }).join();
  link->cut();
  const auto calls = host->calls();
  const std::vector<std::string> expected{"begin", "begin", "begin", "set", "end", "end", "end"};
  ASSERT_EQ(calls.size(), expected.size());
  int drive_ends = 0, glide_ends = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].what, expected[i]) << i;
    EXPECT_EQ(calls[i].on, std::this_thread::get_id());
    if (calls[i].what == "end") {
      drive_ends += calls[i].param == drive;
      glide_ends += calls[i].param == glide;
    }
  }
  EXPECT_EQ(drive_ends, 2);
  EXPECT_EQ(glide_ends, 1);
}

// A host that closes the editor from within one of the calls (its beginEdit
// runs its own loop, which closes the view): the gesture in the host ends
// once, with the close, what waited after it is delivered before, and the
// run stops there.
TEST(Link, AHostClosingTheEditorFromWithinACallHearsEachGestureEndOnce) {
  LinkParts parts;
  const auto drive = *parts.params.find("drive");
  const auto host = parts.host;
  auto link = parts.make();
  host->cut_in_begin = link;
  std::thread([&] {
    link->raw_begin_set_parameter(drive);
    link->raw_set_parameter_normalized(drive, 0.5f);
    link->raw_end_set_parameter(drive);
    link->raw_begin_set_parameter(drive);
  }).join();
  host->serve();
  const auto calls = host->calls();
  const std::vector<std::string> expected{"begin", "set", "end", "begin", "end"};
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].what, expected[i]) << i;
  EXPECT_FALSE(link->linked());
}

// A context called at once (CLAP's) is called with nothing of the link
// held: the host may call back into the editor inside (here it asks the link
// whether it is linked) or close it from within the call, and the close
// still ends the open gesture once. A close on another thread waits for a
// call under way, so the host hears what the window asked in order.
TEST(Link, AContextCalledAtOnceIsCalledWithTheLinkLetGo) {
  class AtOnce final : public hostwire::context::gui::GuiContext {
  public:
    using ParamPtr = hostwire::params::internals::ParamPtr;
    hostwire::context::gui::HostApi plugin_api() const override { return hostwire::context::gui::HostApi::Clap; }
    bool native_window_occlusion_reliable() const override { return true; }
    bool request_resize() override {
      note("resize");
      std::unique_lock lock(mutex_);
      in_resize_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      return true;
    }
    bool resize_response_will_follow() const override { return false; }
    void raw_begin_set_parameter(ParamPtr) override { note("begin"); }
    void raw_set_parameter_normalized(ParamPtr, float) override {
      note("set");
      if (auto l = link.lock(); l && cut_in_set) l->cut();
    }
    void raw_end_set_parameter(ParamPtr) override { note("end"); }
    hostwire::state::PluginState get_state() override { return {}; }
    void set_state(hostwire::state::PluginState) override { note("state"); }

    void hold(bool held) {
      std::lock_guard lock(mutex_);
      held_ = held;
      changed_.notify_all();
    }
    void wait_in_resize() {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return in_resize_; });
    }
    std::vector<std::string> heard() {
      std::lock_guard lock(mutex_);
      return heard_;
    }
    std::weak_ptr<Link> link;
    bool cut_in_set = false;
    // Whether the link answered a question from inside each call.
    std::atomic<int> asked_inside{0};

  private:
    void note(const char* what) {
      if (auto l = link.lock()) {
        (void)l->linked();
        ++asked_inside;
      }
      std::lock_guard lock(mutex_);
      heard_.push_back(what);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, in_resize_ = false;
    std::vector<std::string> heard_;
  };
  params::Zt41Params params;
  const auto drive = *params.find("drive");
  {
    auto host = std::make_shared<AtOnce>();
    auto link = Link::make({host, nullptr, nullptr, params.resizing, nullptr, nullptr});
    host->link = link;
    host->cut_in_set = true;
    zt41_test::returns_within("a close from within the call", std::chrono::seconds(60), [&] {
      std::thread([&] {
        link->raw_begin_set_parameter(drive);
        link->raw_set_parameter_normalized(drive, 0.5f);
        link->raw_end_set_parameter(drive);
      }).join();
    });
    EXPECT_EQ(host->heard(), (std::vector<std::string>{"begin", "set", "end"}));
    EXPECT_EQ(host->asked_inside, 3);
    EXPECT_FALSE(link->linked());
  }
  auto host = std::make_shared<AtOnce>();
  auto link = Link::make({host, nullptr, nullptr, params.resizing, nullptr, nullptr});
  host->link = link;
  host->hold(true);
  std::thread window([&] {
    link->raw_begin_set_parameter(drive);
    EXPECT_TRUE(link->request_resize());
  });
  host->wait_in_resize();
  std::atomic<bool> cut{false};
  std::thread closing([&] {
    link->cut();
    cut = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(cut) << "the close waits for the call under way";
  host->hold(false);
  window.join();
  closing.join();
  EXPECT_EQ(host->heard(), (std::vector<std::string>{"begin", "resize", "end"}));
}

// The parameters' `mark_dirty` (the editor's size or panel, a preset name, a
// MIDI assignment) goes, on a window's thread, through that window's link to
// the host's thread, and nowhere once the window is closed; elsewhere it
// reaches the host as before.
TEST(Link, TheSavedStatesChangesOfAWindowGoThroughItsLink) {
  Fixture f;
  int told = 0;
  std::thread::id told_on;
  f.params->mark_dirty = [&] {
    ++told;
    told_on = std::this_thread::get_id();
  };
  const auto editor = f.make();
  LinkParts parts;
  const auto host = parts.host;
  const auto link = Link::make({host, nullptr, nullptr, nullptr, nullptr, [&] {
                                  ++told;
                                  told_on = std::this_thread::get_id();
                                }});
  std::thread window([&] {
    Link::bind_to_this_thread(link);
    f.params->report_unsaved_change();
    (void)f.params->midi_map->assign(2, 0, 20);
  });
  window.join();
  EXPECT_EQ(told, 0) << "the window's thread does not tell the host itself";
  host->serve();
  EXPECT_EQ(told, 1) << "one note of the change for the two";
  EXPECT_EQ(told_on, std::this_thread::get_id());
  link->cut();
  std::thread([&] {
    Link::bind_to_this_thread(link);
    f.params->report_unsaved_change();
  }).join();
  EXPECT_EQ(told, 1) << "a closed window tells the host nothing";
  f.params->report_unsaved_change();  // the host's thread, no window's
  EXPECT_EQ(told, 2);
}

} // namespace
