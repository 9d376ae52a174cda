// The editor object: window sizes, the usable screen, opening, naming and
// closing of the child window, and the link through which a window reaches
// the host until it closes.
#include "zt41_plugin/editor/editor_object.hpp"

#include <dirent.h>
#include <xcb/randr.h>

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

#include "xshell/xvfb.hpp"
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

// Windows stuck in a call to the host (held here, as a host may hold a
// resize request) close all the same, and count as ending until the call
// returns; with ENDING_LIMIT of them ending, the next opening waits for one
// to end rather than pile up another.
TEST_F(EditorWindowTest, ClosesDoNotWaitForAHostCallAndOpeningsDoNotPileUp) {
  Fixture f;
  const auto editor = f.make();
  // Windows of an earlier test end their work first.
  ASSERT_TRUE(eventually([] { return xshell::WindowHandle::ending() == 0; }));
  std::vector<std::shared_ptr<Host>> hosts;
  for (int i = 0; i < window::ENDING_LIMIT; ++i) {
    const xcb_window_t parent = top_level(400, 300);
    const auto host = std::make_shared<Host>();
    hosts.push_back(host);
    auto handle = editor->spawn(hostwire::editor::ParentWindow::x11(parent), host);
    ASSERT_TRUE(dynamic_cast<window::Handle&>(*handle).has_window());
    // The window asks for a new height and waits in the host's answer.
    host->hold(true);
    const int seen = host->asked();
    f.params->editor_panel->store(!f.params->editor_panel->load());
    ASSERT_TRUE(host->asked_after(seen));
    close(handle, parent);
    EXPECT_EQ(xshell::WindowHandle::ending(), i + 1) << "a window stuck in the host's call ended";
  }
  const xcb_window_t parent = top_level(400, 300);
  auto opening = std::async(std::launch::async, [&] {
    return editor->spawn(hostwire::editor::ParentWindow::x11(parent), std::make_shared<Host>());
  });
  EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "a fourth window opened while three closed ones still end their work";
  for (const auto& host : hosts) host->hold(false);
  auto handle = opening.get();
  EXPECT_TRUE(dynamic_cast<window::Handle&>(*handle).has_window());
  close(handle, parent);
  EXPECT_TRUE(eventually([] { return xshell::WindowHandle::ending() == 0; })) << "a closed window never ended";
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

// The window's gestures pass until the cut; the cut ends, on the closing
// thread, each gesture begun and not ended (as often as it was begun), and
// nothing passes after it: gestures, resizes and states stop there, and the
// answers the host gave before stay.
TEST(HostLink, ACutEndsTheGesturesBegunAndPassesNothingAfter) {
  const params::Zt41Params params;
  const auto drive = *params.find("drive"), cutoff = *params.find("cutoff"), glide = *params.find("glide");
  auto gone = std::make_shared<std::promise<std::thread::id>>();
  auto went = gone->get_future();
  auto host = std::make_shared<Recording>(gone);
  const std::weak_ptr<Recording> watch = host;
  HostLink link(std::move(host));
  EXPECT_EQ(link.plugin_api(), hostwire::context::gui::HostApi::Vst3);
  EXPECT_FALSE(link.native_window_occlusion_reliable());
  EXPECT_TRUE(link.resize_response_will_follow());
  std::thread window([&] {
    link.raw_begin_set_parameter(drive);
    link.raw_begin_set_parameter(drive);  // a second gesture on it, both open
    link.raw_begin_set_parameter(cutoff);
    link.raw_set_parameter_normalized(cutoff, 0.25f);
    link.raw_end_set_parameter(cutoff);
    link.raw_begin_set_parameter(glide);
    link.raw_set_parameter_normalized(glide, 0.5f);
  });
  const std::thread::id window_id = window.get_id();
  window.join();
  EXPECT_EQ(link.gestures_open(), 3u);
  const auto recording = watch.lock();
  ASSERT_TRUE(recording);
  const std::size_t before = recording->calls().size();
  EXPECT_TRUE(link.cut());
  EXPECT_FALSE(link.linked());
  EXPECT_EQ(link.gestures_open(), 0u);
  const std::vector<Recording::Call> calls = recording->calls();
  ASSERT_EQ(calls.size(), before + 3);
  int drive_ends = 0, glide_ends = 0;
  for (std::size_t i = 0; i < before; ++i) EXPECT_EQ(calls[i].on, window_id);
  for (std::size_t i = before; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].what, "end");
    EXPECT_EQ(calls[i].on, std::this_thread::get_id()) << "ended on the closing thread";
    drive_ends += calls[i].param == drive;
    glide_ends += calls[i].param == glide;
  }
  EXPECT_EQ(drive_ends, 2);
  EXPECT_EQ(glide_ends, 1);

  // After the cut.
  link.raw_begin_set_parameter(drive);
  link.raw_set_parameter_normalized(drive, 1.0f);
  link.raw_end_set_parameter(drive);
  link.set_state(hostwire::state::PluginState{});
  EXPECT_FALSE(link.request_resize());
  EXPECT_NE(link.get_state().version, "host");
  EXPECT_TRUE(link.resize_response_will_follow());
  EXPECT_FALSE(link.native_window_occlusion_reliable());
  EXPECT_EQ(recording->calls().size(), calls.size());
  EXPECT_TRUE(link.cut()) << "a second cut does nothing";
  // The host's context is the link's no more.
  EXPECT_EQ(recording.use_count(), 1);
}

// A call of the window's still in the host when the window closes (a host
// holding a resize request): the cut gives up waiting for it after CUT_WAIT,
// ends the open gestures meanwhile, and the call, when it leaves, lets the
// host's context go on its own thread, the link's being its last holder.
TEST(HostLink, ACallInFlightIsNotWaitedForAndLetsTheHostGoAsItLeaves) {
  const params::Zt41Params params;
  const auto drive = *params.find("drive");
  auto gone = std::make_shared<std::promise<std::thread::id>>();
  auto went = gone->get_future();
  auto host = std::make_shared<Recording>(gone);
  Recording& recording = *host;
  auto link = std::make_shared<HostLink>(std::move(host));
  link->raw_begin_set_parameter(drive);
  recording.hold(true);
  std::promise<bool> answered;
  std::thread window([&] { answered.set_value(link->request_resize()); });
  recording.wait_in_resize();
  EXPECT_FALSE(link->cut()) << "the call is still in the host";
  const std::vector<Recording::Call> calls = recording.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].what, "end");
  EXPECT_EQ(went.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "gone under the call";
  recording.hold(false);
  window.join();
  EXPECT_TRUE(answered.get_future().get()) << "the call in flight has the host's answer";
  ASSERT_EQ(went.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // `window` has ended: its id is no longer a thread's.
  EXPECT_NE(went.get(), std::this_thread::get_id()) << "let go on the thread of the call";
  EXPECT_FALSE(link->request_resize());
}

} // namespace
