// zt41-editor-cycles: opens and closes the editor of one VST3 instance many
// times in one process, as a host does when its user toggles the editor
// (createView, setFrame, attached to a top-level window of its own; removed,
// setFrame(null), release), and prints what the process holds along the way.
//
// usage: DISPLAY=:N zt41-editor-cycles BUNDLE.vst3 [--cycles N] [--open MS] [--settle MS]
//   --cycles N   open/close cycles (default 300)
//   --open MS    how long each editor stays open, its run loop served (default 500)
//   --settle MS  after the last close the instance stays this long (default 4000)
// Between cycles the host serves nothing for 200 ms. Output, one line each:
//   stats WHEN threads N fds N rss_kb N
// at start (before the bundle is opened), open (instance made, before the
// first editor), after1, after10, after100, after200, after300 (each after
// that cycle's close and 200 ms), closed (right after the last close) and
// settled (after --settle); then one line with the editor's size and the
// slowest close.
#include <dirent.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "vst3_host.hpp"
#include "vst3_instance.hpp"

namespace {

namespace abi = hostwire::wrapper::vst3::abi;
namespace vi = zt41_host::vst3_instance;
using Clock = std::chrono::steady_clock;

int entries_of(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

long rss_kb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

void stats(const char* when) {
  // The descriptor of the listing itself is not counted.
  std::printf("stats %s threads %d fds %d rss_kb %ld\n", when, entries_of("/proc/self/task"),
              entries_of("/proc/self/fd") - 1, rss_kb());
  std::fflush(stdout);
}

bool number(std::string_view text, int& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && out >= 0;
}

// Serves the frame's run loop for `ms` milliseconds.
void serve(zt41_host::vst3::HostFrame& frame, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until)
    if (!frame.pump(2)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUNDLE.vst3 [--cycles N] [--open MS] [--settle MS]\n", argv[0]);
    return 2;
  }
  int cycles = 300, open_ms = 500, settle_ms = 4000;
  for (int i = 2; i < argc; i += 2) {
    const std::string_view a = argv[i];
    int* target = a == "--cycles" ? &cycles : a == "--open" ? &open_ms : a == "--settle" ? &settle_ms : nullptr;
    if (target == nullptr || i + 1 >= argc || !number(argv[i + 1], *target)) {
      std::fprintf(stderr, "%s: bad argument %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  stats("start");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "%s: no X server\n", argv[0]);
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  vi::Bundle bundle = vi::Bundle::open(argv[1]);
  if (bundle.handle == nullptr || !bundle.entry(bundle.handle)) return 1;
  abi::IPluginFactory* factory = bundle.get_factory();
  vi::Instance in = factory != nullptr ? vi::create(factory) : vi::Instance{};
  if (!in.complete()) {
    std::fprintf(stderr, "%s: no instance\n", argv[0]);
    return 1;
  }
  zt41_host::vst3::HostFrame frame;
  stats("open");
  abi::ViewRect size{};
  double worst_close_ms = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    abi::IPlugView* view = in.controller->createView("editor");
    if (view == nullptr) {
      std::fprintf(stderr, "%s: no view in cycle %d\n", argv[0], cycle);
      return 1;
    }
    view->setFrame(&frame);
    if (view->getSize(&size) != abi::kResultOk) size = {0, 0, 800, 600};
    const auto w = static_cast<std::uint16_t>(std::clamp(size.right - size.left, 1, 65535));
    const auto h = static_cast<std::uint16_t>(std::clamp(size.bottom - size.top, 1, 65535));
    const xcb_window_t parent = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, parent, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c, parent);
    xcb_flush(c);
    if (view->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent)), "X11EmbedWindowID") !=
        abi::kResultOk) {
      std::fprintf(stderr, "%s: attached refused in cycle %d\n", argv[0], cycle);
      return 1;
    }
    serve(frame, open_ms);
    const auto t0 = Clock::now();
    view->removed();
    view->setFrame(nullptr);
    view->release();
    worst_close_ms = std::max(worst_close_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    xcb_destroy_window(c, parent);
    xcb_flush(c);
    if (cycle == cycles) stats("closed");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const int at : {1, 10, 100, 200, 300})
      if (cycle == at) stats(("after" + std::to_string(at)).c_str());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  stats("settled");
  std::printf("editor %dx%d worst close %.2f ms\n", size.right - size.left, size.bottom - size.top, worst_close_ms);
  vi::destroy(in);
  factory->release();
  bundle.exit();
  xcb_disconnect(c);
  return 0;
}
