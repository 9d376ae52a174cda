// Closing the editor never waits for the face it is building: the built CLAP
// module and VST3 bundle, opened as hosts open them, open the editor in a
// window of a private X server and close it at moments of its opening, as a
// user toggling the editor does.
//
// The verdict does not rest on a wall-clock bound: a face build runs on a
// thread named "zt41-face", and a close that waits for the build cannot
// return while that thread still runs. Each close made while a build runs is
// followed at once by a look at the process's threads; the build must be
// found still running after at least one of them (a close that waited would
// never leave one), the editor's window must be gone, and every build let go
// must end on its own. The close times are printed for the record.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../hostwire/fake_clap_host.hpp"
#include "vst3_instance.hpp"
#include "xshell/xvfb.hpp"
#include "zt41_panel/render_build.hpp"

#ifndef ZT41_CLAP_MODULE
#error "ZT41_CLAP_MODULE must name the built module"
#endif
#ifndef ZT41_VST3_MODULE
#error "ZT41_VST3_MODULE must name the built bundle"
#endif

namespace {

using Clock = std::chrono::steady_clock;
namespace abi = hostwire::wrapper::vst3::abi;
namespace vst3 = zt41_host::vst3_instance;

// Threads of this process named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

int face_builds() { return threads_named("zt41-face"); }

// One editor's life as the host sees it: opened into `parent` at a scale
// factor, closed.
struct Editor {
  std::function<bool(xcb_window_t parent, double scale)> open;
  std::function<void()> close;
};

// The moments after opening at which the editor is closed, in turn.
constexpr int DELAYS_MS[] = {0, 15, 60, 250, 900};
constexpr int CYCLES = 50;

struct Figures {
  std::vector<double> close_ms[std::size(DELAYS_MS)];
  int closed_while_building = 0;
  int left_building = 0;  // closes that returned with the build still running
  double slowest_ms = 0;
  int most_builds = 0;  // face builds seen running at once
};

// The ids of this process's threads named `name`.
std::set<std::string> thread_ids_named(const std::string& name) {
  std::set<std::string> ids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ids.insert(task.path().filename().string());
  }
  return ids;
}

// Looks at the process's threads every millisecond while it lives and keeps
// the most face builds seen at once for SUSTAINED or longer. A build's
// threads are named apart from it just after they are made (a thread takes
// its maker's name): a thread counts as a build when it bears the name at
// two looks in a row. A build that has ended stays listed until its thread
// is gone, longer on a loaded or small machine, so a count is kept only
// once it has held that long; builds piling up hold for their whole work.
class BuildWatch {
public:
  static constexpr auto SUSTAINED = std::chrono::milliseconds(20);

  BuildWatch()
      : thread_([this] {
          using Clock = std::chrono::steady_clock;
          std::set<std::string> before;
          std::deque<std::pair<Clock::time_point, int>> looks;
          while (!stop_.load()) {
            const std::set<std::string> now = thread_ids_named("zt41-face");
            int both = 0;
            for (const std::string& id : now) both += before.count(id) != 0 ? 1 : 0;
            before = now;
            const Clock::time_point at = Clock::now();
            looks.emplace_back(at, both);
            while (looks.size() > 1 && at - looks[1].first >= SUSTAINED) looks.pop_front();
            if (at - looks.front().first >= SUSTAINED) {
              int held = both;
              for (const auto& look : looks) held = std::min(held, look.second);
              most_.store(std::max(most_.load(), held));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~BuildWatch() {
    stop_.store(true);
    thread_.join();
  }
  int most() const { return most_.load(); }

private:
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class EditorClose : public xshell_test::XFixture {
protected:
  static void SetUpTestSuite() { server_ = new xshell_test::Xvfb({"-screen", "0", "1920x1080x24"}); }

  std::vector<xcb_window_t> children(xcb_window_t w) {
    xshell_test::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
    if (!tree) return {};
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    return {kids, kids + xcb_query_tree_children_length(tree.get())};
  }

  // Opens and closes the editor CYCLES times, each close DELAYS_MS[i % 5]
  // after the opening, into a fresh parent window each time. The scale
  // factor alternates between 1 and 1.5, so that no opening finds the face
  // the last one closed with (it would show at once): each builds its face.
  Figures cycles(const char* format, Editor& editor) {
    Figures f;
    const BuildWatch watch;
    for (int i = 0; i < CYCLES; ++i) {
      const std::size_t d = static_cast<std::size_t>(i) % std::size(DELAYS_MS);
      const xcb_window_t parent = top_level(1513, 900);
      EXPECT_TRUE(editor.open(parent, i % 2 == 0 ? 1.0 : 1.5)) << format << " cycle " << i;
      EXPECT_TRUE(eventually([&] { return !children(parent).empty(); })) << format << ": no window opened";
      std::this_thread::sleep_for(std::chrono::milliseconds(DELAYS_MS[d]));
      const bool building = face_builds() > 0;
      const auto t0 = Clock::now();
      editor.close();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const bool still = face_builds() > 0;
      if (building) {
        ++f.closed_while_building;
        if (still) ++f.left_building;
      }
      f.close_ms[d].push_back(ms);
      f.slowest_ms = std::max(f.slowest_ms, ms);
      EXPECT_TRUE(children(parent).empty()) << format << ": the editor's window outlived the close";
      xcb_destroy_window(c_, parent);
      xcb_flush(c_);
    }
    for (std::size_t d = 0; d < std::size(DELAYS_MS); ++d)
      std::printf("%s: closed %d ms after opening: median %.1f ms, slowest %.1f ms\n", format, DELAYS_MS[d],
                  median(f.close_ms[d]), *std::max_element(f.close_ms[d].begin(), f.close_ms[d].end()));
    f.most_builds = watch.most();
    std::printf("%s: %d cycles, slowest close %.1f ms; %d closed while a face was built, %d returned with it "
                "still running; at most %d face builds at once\n",
                format, CYCLES, f.slowest_ms, f.closed_while_building, f.left_building, f.most_builds);
    return f;
  }

  void judge(const char* format, const Figures& f) {
    ASSERT_GT(f.closed_while_building, 0) << format << ": no close met a face being built";
    EXPECT_GT(f.left_building, 0) << format << ": every close waited for the face being built";
    // However fast the editor is toggled, the builds let go stop at their
    // next step and no new build starts while too many run: the open
    // editor's, those let go, and one that has ended but is still listed.
    EXPECT_LE(f.most_builds, zt41_panel::render::Building::LET_GO_LIMIT + 2)
        << format << ": face builds let go pile up";
    // What was let go ends alone.
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (face_builds() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(face_builds(), 0) << format << ": a face build let go never ended";
  }
};

TEST_F(EditorClose, ClapGuiDestroyNeverWaitsForTheFace) {
  void* module = dlopen(ZT41_CLAP_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  const auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(module, "clap_entry"));
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->init(ZT41_CLAP_MODULE));
  const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory("clap.plugin-factory"));
  ASSERT_NE(factory, nullptr);
  fake::Host host;
  const clap_plugin_t* p = factory->create_plugin(factory, &host.host, factory->get_plugin_descriptor(factory, 0)->id);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->init(p));
  const auto* gui = static_cast<const clap_plugin_gui_t*>(p->get_extension(p, "clap.gui"));
  ASSERT_NE(gui, nullptr);

  Editor editor{[&](xcb_window_t parent, double scale) {
                  if (!gui->create(p, "x11", false) || !gui->set_scale(p, scale)) return false;
                  clap_window_t w{};
                  w.api = "x11";
                  w.x11 = parent;
                  if (!gui->set_parent(p, &w)) return false;
                  (void)gui->show(p);  // an embedded window shows with its parent
                  return true;
                },
                [&] { gui->destroy(p); }};
  const Figures f = cycles("CLAP gui.destroy", editor);
  judge("CLAP", f);

  p->destroy(p);
  entry->deinit();
  dlclose(module);  // stays mapped: the module is linked not to unload
}

TEST_F(EditorClose, Vst3RemovedAndReleaseNeverWaitForTheFace) {
  vst3::Bundle bundle = vst3::Bundle::open(ZT41_VST3_MODULE);
  ASSERT_NE(bundle.handle, nullptr);
  ASSERT_TRUE(bundle.entry(bundle.handle));
  abi::IPluginFactory* factory = bundle.get_factory();
  ASSERT_NE(factory, nullptr);
  vst3::Instance in = vst3::create(factory);
  ASSERT_TRUE(in.complete());
  zt41_host::vst3::HostFrame frame;

  abi::IPlugView* view = nullptr;
  Editor editor{[&](xcb_window_t parent, double scale) {
                  view = in.controller->createView("editor");
                  if (view == nullptr) return false;
                  view->setFrame(&frame);
                  auto* scaling = vst3::ask<abi::IPlugViewContentScaleSupport>(view, abi::IPlugViewContentScaleSupport_iid);
                  if (scaling == nullptr) return false;
                  scaling->setContentScaleFactor(static_cast<float>(scale));
                  scaling->release();
                  return view->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent)),
                                        "X11EmbedWindowID") == abi::kResultOk;
                },
                [&] {
                  view->removed();
                  view->setFrame(nullptr);
                  view->release();
                  view = nullptr;
                }};
  const Figures f = cycles("VST3 removed+release", editor);
  judge("VST3", f);

  vst3::destroy(in);
  factory->release();
  bundle.exit();
  dlclose(bundle.handle);
}

} // namespace
