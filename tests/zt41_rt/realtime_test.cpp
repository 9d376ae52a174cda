#include "zt41_rt/realtime.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "zt41_rt/log.hpp"
#include "zt41_rt/thread.hpp"
#include "zt41_rt/watchdog.hpp"

namespace {

using namespace zt41_rt;
using namespace zt41_rt::watchdog;
namespace fs = std::filesystem;

// A scheduler that never touches the real one: it answers from these
// records and logs every change asked of it.
struct FakeScheduler {
  static inline int answer = 0; // errno for set_policy, 0 = allowed
  static inline std::map<std::uint32_t, int> policies;
  static inline std::vector<std::tuple<std::uint32_t, int, int>> sets;
  static inline std::optional<std::uint64_t> limit;

  static inline std::mutex lock; // pool threads call it at once

  static int set(std::uint32_t tid, int policy, int priority) noexcept {
    const std::lock_guard g(lock);
    sets.emplace_back(tid, policy, priority);
    return answer;
  }
  static int get(std::uint32_t tid) noexcept {
    const auto it = policies.find(tid);
    return it == policies.end() ? -1 : it->second;
  }
  static std::optional<std::uint64_t> rtprio() noexcept { return limit; }
  static constexpr SchedulerCalls calls{set, get, rtprio};

  static void reset(int errno_answer) {
    answer = errno_answer;
    policies.clear();
    sets.clear();
    limit.reset();
  }
};

// Runs `body` on a fresh thread (a thread's watch-table entry is its own)
// and waits for it to end.
template <class F>
void on_new_thread(F body) {
  auto h = spawn("zt41-test-rt", std::move(body));
  ASSERT_TRUE(h);
  h->join();
}

struct Hooks {
  static inline std::atomic<int> registered = 0, promoted = 0;
  static void on_registered() noexcept { ++registered; }
  static void on_promoted() { ++promoted; }
};

PromoteTarget target(WatchTable& table) {
  Hooks::registered = Hooks::promoted = 0;
  PromoteTarget t;
  t.table = &table;
  t.calls = &FakeScheduler::calls;
  t.registered = Hooks::on_registered;
  t.promoted = Hooks::on_promoted;
  return t;
}

TEST(Promote, RegistersOnceAsksForFifo70AndStartsTheWatchdog) {
  FakeScheduler::reset(0);
  WatchTable table;
  const PromoteTarget t = target(table);
  std::uint32_t tid = 0;
  on_new_thread([&] {
    tid = own_tid();
    EXPECT_TRUE(promote_with(t));
    EXPECT_TRUE(promote_with(t)); // already registered: no second entry
    EXPECT_EQ(registered_index(), std::optional<std::size_t>(0));
    EXPECT_EQ(table.entries[0].load(), tid);
    EXPECT_EQ(table.used(), 1u);
  });
  EXPECT_EQ(Hooks::registered, 1);
  EXPECT_EQ(Hooks::promoted, 2);
  ASSERT_EQ(FakeScheduler::sets.size(), 2u);
  EXPECT_EQ(FakeScheduler::sets[0], std::make_tuple(0u, SCHED_FIFO, 70));
  // The mend: the entry is given back when its thread has ended.
  EXPECT_EQ(table.used(), 0u);
}

TEST(Promote, RefusalGivesBackOnlyAnEntryTakenByThatCall) {
  WatchTable table;
  const PromoteTarget t = target(table);
  on_new_thread([&] {
    FakeScheduler::reset(EPERM);
    const auto r = promote_with(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SCHED_FIFO refused (Operation not permitted); allow real-time priority for this "
                         "user to use it");
    EXPECT_EQ(table.used(), 0u);
    EXPECT_FALSE(registered_index());

    FakeScheduler::reset(0);
    ASSERT_TRUE(promote_with(t));
    FakeScheduler::reset(EPERM);
    EXPECT_FALSE(promote_with(t));
    EXPECT_EQ(table.used(), 1u) << "a thread registered before the call stays registered";
  });
  EXPECT_EQ(Hooks::promoted, 1);
}

TEST(Promote, A257thThreadFindsTheTableFullAndChangesNothing) {
  FakeScheduler::reset(0);
  WatchTable table;
  for (std::size_t i = 0; i < WATCH_ENTRIES; ++i) table.entries[i] = static_cast<std::uint32_t>(100000 + i);
  const PromoteTarget t = target(table);
  on_new_thread([&] {
    const auto r = promote_with(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "too many real-time threads to watch");
  });
  for (std::size_t i = 0; i < WATCH_ENTRIES; ++i) ASSERT_EQ(table.entries[i].load(), 100000 + i);
  EXPECT_TRUE(FakeScheduler::sets.empty()) << "a thread that cannot be watched is not promoted";
  EXPECT_EQ(Hooks::registered, 0);

  // Once one of them has ended its entry is free for the next thread.
  table.entries[17] = 0;
  std::uint32_t tid = 0;
  on_new_thread([&] {
    tid = own_tid();
    EXPECT_TRUE(promote_with(t));
    EXPECT_EQ(table.entries[17].load(), tid);
  });
}

TEST(Promote, PoolRebuildsNeverRunTheTableOut) {
  // Twenty rebuilds of 16 promoted threads each: more than the table holds
  // if ended threads kept their entries.
  FakeScheduler::reset(0);
  WatchTable table;
  const PromoteTarget t = target(table);
  for (int rebuild = 0; rebuild < 20; ++rebuild) {
    std::vector<JoinHandle> pool;
    for (int w = 0; w < 16; ++w) {
      auto h = spawn("zt41-test-pool", [&] { EXPECT_TRUE(promote_with(t)); });
      ASSERT_TRUE(h);
      pool.push_back(std::move(*h));
    }
    for (auto& h : pool) h.join();
    ASSERT_EQ(table.used(), 0u) << "rebuild " << rebuild;
  }
}

TEST(Pin, RejectsCpusBeyondTheMask) {
  const auto r = pin(0, PIN_CPUS);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CPU 1024 is out of range");
}

TEST(Watchdog, StalenessCountsFromTheLaterOfStampAndArming) {
  struct Case {
    std::uint64_t now, stamp, base, stale;
    bool is_stale;
  };
  const Case cases[] = {
      {1480, 1000, 0, 480, false}, {1500, 1000, 0, 500, true}, {1500, 0, 1000, 500, true},
      {1499, 0, 1000, 499, false}, {900, 1000, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(staleness(c.now, c.stamp, c.base), c.stale) << c.now << " " << c.stamp << " " << c.base;
    EXPECT_EQ(staleness(c.now, c.stamp, c.base) >= STALE_MS, c.is_stale);
  }
}

TEST(Watchdog, LastCpuComesFromField39OfARunningTask) {
  // Fields after the name: state, then 35 more, the 37th being the CPU.
  const auto stat = [](const char* name, const char* state, const char* cpu) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a
    // literal prepended to a string here.
    std::string s = "4242 (";
    s.append(name).append(") ").append(state);
    for (int f = 2; f < 37; ++f) s.append(" ").append(std::to_string(f));
    return s.append(" ").append(cpu).append(" 0 0 0\n");
  };
  EXPECT_EQ(last_cpu(stat("zt41-voices-0", "R", "3")), std::optional<unsigned>(3));
  EXPECT_EQ(last_cpu(stat("odd) name (", "R", "5")), std::optional<unsigned>(5));
  EXPECT_EQ(last_cpu(stat("zt41-voices-0", "S", "3")), std::nullopt);
  EXPECT_EQ(last_cpu("4242 (x) R 1 2 3"), std::nullopt);
  EXPECT_EQ(last_cpu(stat("x", "R", "junk")), std::nullopt);
}

class Starved : public ::testing::Test {
protected:
  void SetUp() override {
    FakeScheduler::reset(0);
    proc_ = fs::temp_directory_path() / ("zt41_rt_watchdog_" + std::to_string(::getpid()));
    fs::remove_all(proc_);
    roots_.proc = proc_;
  }
  void TearDown() override { fs::remove_all(proc_); }

  void task(std::uint32_t tid, int policy, const char* state, unsigned cpu) {
    FakeScheduler::policies[tid] = policy;
    const fs::path p = proc_ / "self/task" / std::to_string(tid) / "stat";
    fs::create_directories(p.parent_path());
    std::string s = std::to_string(tid) + " (zt41-voices-0) " + state;
    for (int f = 2; f < 37; ++f) s += " 0";
    std::ofstream(p) << s << ' ' << cpu << " 0 0\n";
  }

  fs::path proc_;
  Roots roots_;
};

TEST_F(Starved, AStaleCpuUnderOurRealTimeThreadDemotesThemAll) {
  Record record({2, 3});
  record.beats[0].stamp = 1400; // fresh
  record.beats[1].stamp = 900;  // 600 ms old
  WatchTable table;
  table.entries[0] = 101; // FIFO, running on CPU 3
  table.entries[1] = 102; // RR, sleeping
  table.entries[2] = 103; // demoted earlier: ordinary
  table.entries[3] = 104; // the watchdog itself
  task(101, SCHED_FIFO, "R", 3);
  task(102, SCHED_RR, "S", 3);
  task(103, SCHED_OTHER, "R", 3);
  task(104, SCHED_FIFO, "R", 3);

  const auto d = check_beats(record, 1500, table, 104, FakeScheduler::calls, roots_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->cpu, 3u);
  EXPECT_EQ(d->stale_ms, 600u);
  EXPECT_EQ(d->threads, 2u);
  const std::vector<std::tuple<std::uint32_t, int, int>> want = {{101, SCHED_OTHER, 0}, {102, SCHED_OTHER, 0}};
  EXPECT_EQ(FakeScheduler::sets, want);
  EXPECT_EQ(demotion_message(*d),
            "zt41: CPU 3's ordinary threads had not run for 600 ms under ZT-41's real-time threads: its 2 "
            "real-time threads now run at ordinary priority");
}

TEST_F(Starved, NothingIsDemotedForAStaleCpuOurThreadsDidNotRunOn) {
  Record record({2, 3});
  record.beats[0].stamp = 900; // stale, but nothing of ours ran on CPU 2
  record.beats[1].stamp = UNPINNED;
  WatchTable table;
  table.entries[5] = 101;
  task(101, SCHED_FIFO, "R", 3);
  EXPECT_FALSE(check_beats(record, 1500, table, 0, FakeScheduler::calls, roots_));
  // Arming moves the reference: the same stamps are fresh after a re-arm.
  record.beats[1].stamp = 900;
  record.base = 1400;
  EXPECT_FALSE(check_beats(record, 1500, table, 0, FakeScheduler::calls, roots_));
  EXPECT_TRUE(FakeScheduler::sets.empty());
}

TEST(Watchdog, PriorityFollowsTheRealTimeLimitAndWarnsInItsOwnWords) {
  struct Case {
    std::optional<std::uint64_t> limit;
    int answer;
    Priority want;
    std::size_t sets;
  };
  const Case cases[] = {
      {std::nullopt, 0, {0, false}, 0}, {0, 0, {0, false}, 0},    {50, 0, {50, true}, 1},
      {200, 0, {99, true}, 1},          {95, EPERM, {95, false}, 1},
  };
  for (const Case& c : cases) {
    FakeScheduler::reset(c.answer);
    FakeScheduler::limit = c.limit;
    const Priority p = take_priority(FakeScheduler::calls);
    EXPECT_EQ(p.priority, c.want.priority);
    EXPECT_EQ(p.ok, c.want.ok);
    EXPECT_EQ(FakeScheduler::sets.size(), c.sets);
  }
  EXPECT_EQ(priority_warning(0),
            "zt41: the real-time watchdog cannot run above the audio threads (real-time priority allowed: 0)");
}

// The lines handed to the log sink.
struct CapturedLog {
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline std::vector<std::pair<log::Level, std::string>> lines;

  static void sink(log::Level level, std::string_view line) noexcept {
    const std::lock_guard g(lock);
    lines.emplace_back(level, std::string(line));
    changed.notify_all();
  }
};

// The watchdog's warning is a line of the program's log (the sink the
// program sets), with its level, never a bare line on standard error. The
// warning comes once per process, when the watchdog first arms.
TEST(Watchdog, WarnsThroughTheLogSink) {
  rlimit rt{};
  if (getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur > static_cast<rlim_t>(RT_PRIORITY))
    GTEST_SKIP() << "this user may run the watchdog above the audio threads: it has nothing to warn about";
  log::set_sink(CapturedLog::sink);
  {
    WatchUse use;
    FakeScheduler::reset(0);
    PromoteTarget registered; // in the process's table, never at real-time priority
    registered.calls = &FakeScheduler::calls;
    on_new_thread([&] {
      ASSERT_TRUE(promote_with(registered));
      watch();
      // The watchdog arms on its next look at the table (at most 1 s).
      std::unique_lock g(CapturedLog::lock);
      EXPECT_TRUE(CapturedLog::changed.wait_for(g, std::chrono::seconds(60),
                                                [] { return !CapturedLog::lines.empty(); }));
    });
  }
  log::set_sink(nullptr);
  ASSERT_EQ(CapturedLog::lines.size(), 1u);
  EXPECT_EQ(CapturedLog::lines[0].first, log::Level::Warn);
  EXPECT_EQ(CapturedLog::lines[0].second.rfind(priority_warning(0).substr(0, 60), 0), 0u)
      << CapturedLog::lines[0].second;
}

} // namespace

namespace {

// Threads of the process (a thread counts from its start, before it has
// named itself).
std::size_t threads_alive() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count once it has come down to `want`: a joined thread can stay
// listed a moment after its join returns (longer on a busy machine).
std::size_t threads_alive_once(std::size_t want) {
  std::size_t n = threads_alive();
  for (int i = 0; i < 3000 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = threads_alive();
  }
  return n;
}

} // namespace

// The watchdog runs only while a use is held: the last use to go stops and
// joins it with its canaries (none is left for a host to find after the last
// instance), and a later use starts it again.
TEST(Watchdog, RunsWhileUsedAndIsJoinedWithTheLastUse) {
  const auto cpus = affinity();
  ASSERT_TRUE(cpus && !cpus->empty());
  const std::size_t alone = threads_alive();
  watch();
  EXPECT_EQ(threads_alive(), alone) << "started without a use";
  // The canaries and the watchdog.
  const std::size_t running = alone + cpus->size() + 1;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::optional<WatchUse> first(std::in_place);
    {
      WatchUse second;
      watch();
      watch(); // started once
      EXPECT_EQ(threads_alive(), running);
      EXPECT_NE(WATCHDOG.load(), nullptr);
      wake(); // any thread may wake it while it runs
    }
    EXPECT_EQ(threads_alive(), running); // one use is left
    WatchUse moved = std::move(*first);
    first.reset();
    EXPECT_EQ(threads_alive(), running); // a moved use still holds
    moved = WatchUse(); // the old use goes, a new one is taken first
    EXPECT_EQ(threads_alive(), running);
    {
      WatchUse last = std::move(moved);
    }
    EXPECT_EQ(threads_alive_once(alone), alone);
    EXPECT_EQ(WATCHDOG.load(), nullptr);
    wake(); // nothing to wake: harmless
  }
}
