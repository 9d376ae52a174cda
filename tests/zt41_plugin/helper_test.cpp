#include "zt41_plugin/helper.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zt41_plugin::helper {
namespace {

// Runs one help loop on this thread with duties that record their calls.
struct Recorder {
  std::vector<std::string> calls;
  Duties duties(Shared& shared, bool stop_in_mend, bool stop_in_serve, bool stop_in_refresh) {
    Duties d;
    d.mend = [this, stop_in_mend, &shared](const std::atomic<bool>& stop) {
      calls.push_back(&stop == &shared.stop ? "mend" : "mend with another flag");
      if (stop_in_mend) shared.stop = true;
    };
    d.serve = [this, stop_in_serve, &shared] {
      calls.push_back("serve");
      if (stop_in_serve) shared.stop = true;
    };
    d.refresh = [this, stop_in_refresh, &shared] {
      calls.push_back("refresh");
      if (stop_in_refresh) shared.stop = true;
    };
    return d;
  }
};

TEST(Helper, OnePassOfTheLoop) {
  struct Case {
    const char* what;
    std::uint32_t flags;
    bool stop_in_mend, stop_in_serve, stop_in_refresh;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"flags 3: mend, then serve", 3, false, true, false, {"mend", "serve"}},
      {"stop while mending: no serving", 3, true, false, false, {"mend"}},
      {"serve only", 2, false, true, false, {"serve"}},
      {"idle: park, then refresh", 0, false, false, true, {"refresh"}},
  };
  const drive::Calibration cal = drive::Calibration::default_();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shared shared;
    shared.flags = c.flags;
    Recorder r;
    zt41_rt::current().unpark(); // the idle park returns at once
    help(shared, r.duties(shared, c.stop_in_mend, c.stop_in_serve, c.stop_in_refresh), cal);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(shared.flags.load(), 0u);
  }
}

// The thread serves what the audio thread asks for, measures what the editor
// asks for, and ends when dropped.
TEST(Helper, StartWakeMeasureAndDrop) {
  const drive::Calibration cal = drive::Calibration::default_();
  cal.store->set_rate(48000.0);
  std::atomic<int> served{0}, mended{0};
  {
    Duties d;
    d.mend = [&](const std::atomic<bool>&) { ++mended; };
    d.serve = [&] { ++served; };
    auto helper = Helper::start_with(std::move(d), cal);
    ASSERT_TRUE(helper) << helper.error();
    helper->wake(0);
    helper->wake(SERVE);
    helper->wake(MEND);
    engine::Controls c;
    c.lo = true;
    cal.store->ask(drive::sound(c), c);
    // Waits for the work itself, not for a time.
    // (the check word is published just after the curve is stored)
    while (served.load() == 0 || mended.load() == 0 || cal.check->load() == 0) std::this_thread::yield();
    EXPECT_EQ(cal.store->saved().sound, drive::sound(c));
    EXPECT_EQ(cal.check->load(), drive::check(cal.store->saved().db));
  }
  // Dropped: unregistered from the store, so asking wakes nobody.
  engine::Controls other;
  other.lo = true;
  other.lock = true;
  cal.store->ask(drive::sound(other), other);
  EXPECT_GE(served.load(), 1);
}

TEST(Helper, TheRealSparesAreMendedThroughTheFlag) {
  auto spares = std::make_shared<engine::Spares>();
  spares->make(48000.0);
  {
    std::lock_guard lock(spares->slots[3].lock);
    spares->slots[3].ready = false; // handed back by a lane
  }
  auto helper = Helper::start(spares, {}, drive::Calibration::default_());
  ASSERT_TRUE(helper) << helper.error();
  helper->wake(MEND | SERVE); // no crew hook: serving does nothing
  for (;;) {
    std::lock_guard lock(spares->slots[3].lock);
    if (spares->slots[3].ready) break;
  }
}

} // namespace
} // namespace zt41_plugin::helper
