// X connections of the process open one at a time.
//
// Setting up a connection reads the authority file's name through libXau's
// XauFileName, which fills a static buffer with no lock. This executable
// exports its own XauFileName, which the X library binds to before libXau's
// (an executable's symbols come first in the global scope): it counts the
// callers inside it at once and holds each caller a while, so that two
// connections opened at the same time are sure to meet there.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "xshell/shell.hpp"
#include "xvfb.hpp"

namespace {

std::atomic<int> calls{0};   // calls that reached the wrapper
std::atomic<int> inside{0};  // callers inside it now
std::atomic<int> most{0};    // the most callers inside it at once

// How long each caller is held inside: far longer than starting a thread.
constexpr std::chrono::milliseconds HOLD{20};

} // namespace

// Visible: the build hides every symbol by default.
extern "C" __attribute__((visibility("default"))) char* XauFileName() {
  using Real = char* (*)();
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "XauFileName"));
  ++calls;
  const int now = ++inside;
  int seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
  std::this_thread::sleep_for(HOLD);
  char* name = real != nullptr ? real() : nullptr;
  --inside;
  return name;
}

namespace {

using namespace xshell;

class Idle final : public Handler {
public:
  void on_frame(Window&) override {}
  Status on_event(Window&, const Event&) override { return Status::Captured; }
};

using ConnectTest = xshell_test::XFixture;

// Several windows opened at once from several threads: each opens the
// window thread's connection and the close's own (and the key history's)
// while the others do, and never two inside libXau at once.
TEST_F(ConnectTest, WindowsOpenedAtOnceConnectOneAtATime) {
  const xcb_window_t parent = top_level(400, 300);
  const int calls_before = calls.load();
  most = 0;
  constexpr int WINDOWS = 3;
  std::vector<std::unique_ptr<WindowHandle>> handles(WINDOWS);
  {
    std::vector<std::jthread> openers;
    for (int i = 0; i < WINDOWS; ++i)
      openers.emplace_back([&handles, parent, i] {
        Options options;
        options.parent = parent;
        options.title = "ZT-41";
        options.logical_width = 120;
        options.logical_height = 80;
        auto opened = WindowHandle::open_child(std::move(options), [](Window&) { return std::make_unique<Idle>(); });
        if (opened) handles[static_cast<std::size_t>(i)] = std::move(*opened);
      });
  }
  for (const auto& handle : handles) ASSERT_NE(handle, nullptr) << "a window did not open";
  // The window thread's connection and the close's, for every window.
  EXPECT_GE(calls.load() - calls_before, 2 * WINDOWS) << "the connections did not pass through the wrapper";
  EXPECT_EQ(most.load(), 1) << "connections were opened side by side";
}

} // namespace
