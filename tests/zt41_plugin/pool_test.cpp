#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <future>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "engine_fixture.hpp"
#include "hostwire/log.hpp"
#include "temp_dir.hpp"
#include "zt41_plugin/engine/engine.hpp"
#include "zt41_plugin/pool/budget.hpp"
#include "zt41_plugin/pool/crew.hpp"
#include "zt41_plugin/pool/pool.hpp"
#include "zt41_rt/log.hpp"
#include "zt41_rt/thread.hpp"

namespace zt41_plugin::pool {
namespace {

using engine::Engine;
using engine::test::controls_for;
using engine::test::Voicing;
constexpr unsigned ALL = std::numeric_limits<unsigned>::max();

std::uint64_t key(std::uint32_t note) { return std::uint64_t{note} << 8 | std::uint64_t{1} << 16; }

// A budget on its own seat directory with a clock the test moves.
struct TestBudget {
  explicit TestBudget(const std::filesystem::path& dir, unsigned total = 6) {
    Budget::Functions f;
    f.total = [total](unsigned) { return total; };
    f.cap = [] { return 9u; };
    f.dir = [dir] { return std::optional(dir); };
    f.now = [this] { return now; };
    budget.emplace(std::move(f));
  }
  std::uint64_t now = 1'000'000'000;
  std::optional<Budget> budget;
};

TEST(Budget, CoreCounts) {
  const struct {
    zt41_rt::Cores cores;
    unsigned reserve, one, three, cap;
  } cases[] = {
      {{2, 2}, 0, 0, 0, 0},
      {{4, 4}, 1, 1, 1, 2},
      {{16, 8}, 4, 13, 11, 6},
      {{8, 8}, 2, 5, 3, 6},
      {{6, 2}, 1, 3, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reserve(c.cores), c.reserve) << c.cores.count;
    EXPECT_EQ(budget_workers(1, c.cores), c.one) << c.cores.count;
    EXPECT_EQ(budget_workers(3, c.cores), c.three) << c.cores.count;
    EXPECT_EQ(instance_cap(c.cores), c.cap) << c.cores.count;
  }
}

TEST(Budget, SharesByRank) {
  const std::optional<unsigned> three[] = {std::nullopt, std::nullopt, std::nullopt};
  Reshare r = reshare(0, three, [](unsigned) { return 7u; });
  EXPECT_EQ(r.participants, 3u);
  EXPECT_EQ(r.shares, (std::vector<unsigned>{3, 2, 2}));
  // Seated at 5 with others on 0 and 9, plus one unseated: ranks 1 and 3.
  const std::optional<unsigned> two[] = {5u, std::nullopt};
  r = reshare(1u | 1u << 9, two, [](unsigned p) { return p == 4 ? 6u : 0u; });
  EXPECT_EQ(r.participants, 4u);
  EXPECT_EQ(r.shares, (std::vector<unsigned>{2, 1})); // 6 = 4 x 1 + 2: ranks 0 and 1 get one more
  r = reshare(0, {}, [](unsigned) { return 7u; });
  EXPECT_EQ(r.participants, 0u);
}

TEST(Budget, BudgetsSeeEachOthersSeatsAndRefreshAtMostEvery500ms) {
  zt41_plugin_test::TempDir tmp;
  TestBudget a(tmp / "seats"), b(tmp / "seats");
  {
    Seat sa = a.budget->sit();
    EXPECT_EQ(sa.share()->load(), 6u);
    Seat sb = b.budget->sit();
    EXPECT_EQ(b.budget->participants.load(), 2u);
    EXPECT_EQ(sb.share()->load(), 3u);
    EXPECT_EQ(sa.share()->load(), 6u); // a has not looked again yet
    const auto before = a.budget->probes.load();
    a.budget->refresh(); // within 500 ms of the sit: no probe
    EXPECT_EQ(a.budget->probes.load(), before);
    a.now += 500'000'000;
    a.budget->refresh();
    EXPECT_EQ(a.budget->probes.load(), before + 1);
    EXPECT_EQ(sa.share()->load(), 3u);
    a.now += 100'000'000;
    a.budget->refresh();
    EXPECT_EQ(a.budget->probes.load(), before + 1);
  }
  EXPECT_EQ(a.budget->participants.load(), 0u);
  // Unusable seat directory: unseated, this process only.
  TestBudget c(tmp / "file");
  zt41_plugin_test::spit(tmp / "file", "");
  Seat s1 = c.budget->sit();
  Seat s2 = c.budget->sit();
  EXPECT_EQ(c.budget->participants.load(), 2u);
  EXPECT_EQ(s1.share()->load() + s2.share()->load(), 6u);
}

TEST(Board, ClaimsInPostedOrder) {
  Board b({});
  const std::uint8_t posted[] = {4, 7, 9, 1, 3, 8};
  for (std::size_t q = 0; q < 6; ++q) b.entries[q].store(posted[q]);
  const std::uint32_t g = 5;
  b.job.store(std::uint64_t{g} << 32 | 3 << 8);
  EXPECT_EQ(take_some(b, g + 1, 2).count, 0u); // another generation
  Claim c = take_some(b, g, 2);
  ASSERT_EQ(c.count, 2u);
  EXPECT_EQ(c.position[0], 0u);
  EXPECT_EQ(c.position[1], 1u);
  EXPECT_EQ(c.lane[0], 4u);
  EXPECT_EQ(c.lane[1], 7u);
  c = take_some(b, g, 2);
  ASSERT_EQ(c.count, 1u);
  EXPECT_EQ(c.lane[0], 9u);
  EXPECT_EQ(take_some(b, g, 2).count, 0u);
  b.job.store(std::uint64_t{g} << 32 | 3 << 8 | CLOSED);
  EXPECT_EQ(take_some(b, g, 1).count, 0u);
  b.job.store(std::uint64_t{g} << 32 | 3 << 8);
  EXPECT_EQ(take_some(b, g, 1).count, 1u);
  // Groups of four over six entries: 4 then the 2 left, each position once;
  // a group size past the lane group or of 0 is held to 1..4.
  for (const std::size_t group : {std::size_t{4}, std::size_t{9}}) {
    b.job.store(std::uint64_t{g} << 32 | 6 << 8);
    c = take_some(b, g, group);
    ASSERT_EQ(c.count, 4u);
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(c.position[j], j);
      EXPECT_EQ(c.lane[j], posted[j]);
    }
    c = take_some(b, g, group);
    ASSERT_EQ(c.count, 2u);
    EXPECT_EQ(c.position[0], 4u);
    EXPECT_EQ(c.lane[1], 8u);
    EXPECT_EQ(take_some(b, g, group).count, 0u);
  }
  b.job.store(std::uint64_t{g} << 32 | 6 << 8);
  EXPECT_EQ(take_some(b, g, 0).count, 1u);
  // The claim size: every player gets a claim, at most four lanes each.
  const struct {
    std::size_t n, threads, group;
  } sizes[] = {{10, 1, 4}, {10, 2, 4}, {10, 3, 4}, {10, 4, 3}, {10, 5, 2}, {10, 10, 1}, {3, 7, 1}, {4, 2, 2}, {1, 0, 1}};
  for (const auto& z : sizes) EXPECT_EQ(group_size(z.n, z.threads), z.group) << z.n << " " << z.threads;
  EXPECT_EQ(next_generation(0xffffffffu), 1u);
  EXPECT_EQ(next_generation(1), 2u);
}

// An engine with notes held on its first lanes and, with a worker ceiling
// above 0, its pool.
std::unique_ptr<Engine> sounding(bool ultra, bool lo, unsigned workers, std::size_t notes = 4) {
  auto c = controls_for(Voicing::Poly, 10, lo);
  c.ultra = ultra;
  auto e = engine::test::prepared(c);
  if (workers > 0) e->start_workers(workers, std::nullopt);
  for (std::size_t i = 0; i < notes; ++i) e->event(key(48 + 5 * static_cast<std::uint32_t>(i)));
  return e;
}

// Every lane a worker or the audio thread plays, alone, in a pair or in a
// group of four, gives the bits it gives in-line; a lane played twice or
// skipped in a chunk would change them (its voice would step twice, or its
// chunk would be missing from the mix).
TEST(Pool, PoolRendersEqualInLineRenders) {
  if (instance_cap() == 0) GTEST_SKIP() << "a pool needs workers: this machine has too few cores for any";
  const struct {
    bool ultra;
    unsigned workers;
    std::size_t notes;
  } cases[] = {{true, ALL, 4}, {false, ALL, 4}, {false, 1, 10}, {false, 2, 10}, {false, 4, 10}};
  bool grouped_four = false;
  for (const auto& k : cases) {
    auto in_line = sounding(k.ultra, false, 0, k.notes);
    auto pooled = sounding(k.ultra, false, k.workers, k.notes);
    ASSERT_TRUE(pooled->pool);
    const std::size_t w = pooled->pool->worker_count();
    EXPECT_GT(w, 0u);
    grouped_four = grouped_four || (!k.ultra && group_size(k.notes, w + 1) == Playing::GROUP);
    const auto a = engine::test::render(*in_line, 384);
    const auto b = engine::test::render(*pooled, 384);
    double peak = 0.0;
    for (std::size_t i = 0; i < a.left.size(); ++i) {
      peak = std::max(peak, std::fabs(static_cast<double>(a.left[i])));
      ASSERT_EQ(a.left[i], b.left[i]) << k.workers << " " << i;
      ASSERT_EQ(a.right[i], b.right[i]) << k.workers << " " << i;
    }
    EXPECT_GT(peak, 1e-6); // the notes have begun to sound
  }
  EXPECT_TRUE(grouped_four); // some claim took four HI lanes
}

TEST(Pool, InLineAndLostLanes) {
  if (instance_cap() == 0) GTEST_SKIP() << "a pool needs workers: this machine has too few cores for any";
  auto e = sounding(false, true, ALL, 0);
  Pool& p = *e->pool;
  ASSERT_GT(p.worker_count(), 0u);
  Playing::Buffer input{};
  const LaneSettings s = e->lane_settings();
  // A deadline already past plays in-line, leaving the board alone.
  const std::size_t twelve[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1};
  Pool::Played played = p.play(twelve, 64, input, s, zt41_rt::now_ns() - 1, engine::test::RATE);
  EXPECT_EQ(p.board->job.load(), 0u);
  for (bool f : played) EXPECT_TRUE(f);
  // Posted: only the first ten, and a lane held elsewhere is not played.
  // A worker may claim the held lane and wait for its lock, so the call
  // needs a deadline: without one it would wait for that worker for good.
  // The deadline leaves the other lanes time to play on a loaded machine
  // (the call lasts that long only when a worker claimed the held lane).
  {
    engine::test::HeldLane held(p.board->lanes[3]->lock);
    played = p.play(twelve, 64, input, s, zt41_rt::now_ns() + 2'000'000'000, engine::test::RATE);
  }
  EXPECT_EQ((p.board->job.load() >> 8) & 0xff, 10u);
  for (std::size_t q = 0; q < 10; ++q) EXPECT_EQ(played[q], q != 3) << q;
  EXPECT_EQ(p.generation, 1u);
}

// A worker stalled while it copies the last chunk's data (preempted, at
// ordinary priority) must not hold the block up: the wait for it is bounded,
// and the chunk then plays in-line without touching the board.
TEST(Pool, AStalledReaderDoesNotHoldTheBlock) {
  auto e = sounding(false, true, 0, 2);
  Pool p(std::make_shared<Board>(std::vector{e->lanes[0].lane, e->lanes[1].lane}), 2);
  auto worker = zt41_rt::spawn("test-worker", [board = p.board] { work(board, std::nullopt); });
  ASSERT_TRUE(worker);
  p.workers.push_back(std::move(*worker));
  p.board->readers.store(1);
  const std::size_t lanes[] = {0, 1};
  const LaneSettings s = e->lane_settings();
  auto played = std::async(std::launch::async, [&] {
    return p.play(lanes, 64, Playing::Buffer{}, s, std::nullopt, engine::test::RATE);
  });
  const bool returned = played.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  p.board->readers.store(0); // lets a call that never gave up return
  const Pool::Played flags = played.get();
  ASSERT_TRUE(returned) << "the call waited for the stalled reader";
  EXPECT_TRUE(flags[0] && flags[1]);
  EXPECT_EQ(p.generation, 0u);
}

TEST(Pool, WithoutWorkersPlaysInLine) {
  Pool p(std::make_shared<Board>(std::vector<std::shared_ptr<Lane>>{}), 0);
  auto e = sounding(false, true, 0, 0);
  p.board = std::make_shared<Board>(std::vector{e->lanes[0].lane, e->lanes[1].lane});
  const std::size_t lanes[] = {0, 1};
  const auto played = p.play(lanes, 32, {}, e->lane_settings(), std::nullopt, engine::test::RATE);
  EXPECT_TRUE(played[0] && played[1] && !played[2]);
  EXPECT_EQ(p.board->job.load(), 0u);
}

TEST(Crew, Sizing) {
  // Pool mode, 10 fast cores, limit 10, split: level 1, 5 threads for it.
  Sizing s = size_pool(true, true, true, ALL, 10u, 6, 10);
  EXPECT_EQ(s.level, 1u);
  EXPECT_EQ(s.workers, 6u);
  EXPECT_EQ(s.threads, 6u);
  s = size_pool(true, true, true, 3, std::nullopt, 9, 10);
  EXPECT_EQ(s.level, 2u);
  EXPECT_EQ(s.threads, 11u);
  s = size_pool(false, true, true, ALL, 4u, 9, 8); // split mode, limit 4
  EXPECT_EQ(s.level, 0u);
  EXPECT_EQ(s.threads, 0u);
  s = size_pool(false, true, false, ALL, 10u, 9, 8); // no template
  EXPECT_EQ(s.level, 0u);
  // Total 6 with 4 in use, want 9: take 2, short.
  std::atomic<unsigned> in_use{4};
  EXPECT_EQ(reserve_threads(in_use, 6, 9), 2u);
  EXPECT_EQ(in_use.load(), 6u);
  EXPECT_EQ(reserve_threads(in_use, 6, 9), 0u);
  s = shorten(size_pool(true, true, true, ALL, 9u, 9, 10), true, true, 2);
  EXPECT_EQ(s.workers, 2u);
  EXPECT_EQ(s.level, 0u);
}

// The real-time services' lines (the watchdog's warnings) are written by a
// library below the plug-in's log; once a crew exists they go through that
// log, with its time and level, and to its target.
TEST(Crew, RealTimeServiceLinesGoThroughThePluginLog) {
  if (const hostwire::log::Logger* l = hostwire::log::logger(); l != nullptr && l->writes_file())
    GTEST_SKIP() << "the log of this process is a file (ZT41_LOG)";
  zt41_plugin_test::TempDir tmp;
  TestBudget tb(tmp / "seats", 4);
  Crew crew(*tb.budget, 4);
  const std::filesystem::path out = tmp / "stderr";
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  dup2(file, 2);
  zt41_rt::log::write(zt41_rt::log::Level::Warn, "zt41: a line of the real-time services");
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "HH:MM:SS [WARN] message", as every line of the log (the tag maybe
  // coloured).
  const std::string message = "zt41: a line of the real-time services\n";
  ASSERT_GT(text.size(), 9 + message.size()) << text;
  for (std::size_t i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
  EXPECT_EQ(text[2], ':') << text;
  EXPECT_EQ(text[5], ':') << text;
  EXPECT_EQ(text.substr(text.size() - message.size()), message) << text;
  const std::string tag = text.substr(8, text.size() - 8 - message.size());
  EXPECT_NE(tag.find("[WARN]"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST(Crew, HandOverWithAHelperThread) {
  zt41_plugin_test::TempDir tmp;
  TestBudget tb(tmp / "seats", 4);
  Crew crew(*tb.budget, 4);
  auto e = sounding(false, true, 0, 0);
  std::vector<std::shared_ptr<Lane>> lanes;
  for (auto& s : e->lanes) lanes.push_back(s.lane);
  std::unique_ptr<Pool> pool;
  std::uint8_t state = 0;
  EXPECT_FALSE(crew.follow(MODE_NONE, false, 0, pool, state));
  // No block period: nothing is promoted or reserved, the share does not
  // limit the pool, but a changed share still rebuilds it.
  const std::uint64_t plan = crew.plan(lanes, 3, std::nullopt, std::nullopt);
  EXPECT_FALSE(crew.start(plan + 1, true, false)); // a stale plan number
  EXPECT_FALSE(crew.follow(MODE_NONE, false, plan, pool, state));
  EXPECT_EQ(state, 0);

  EXPECT_TRUE(crew.follow(MODE_POOL, false, plan, pool, state));
  EXPECT_EQ(state, 1);
  EXPECT_FALSE(crew.follow(MODE_POOL, false, plan, pool, state)); // still asked
  std::thread([&] { crew.serve(); }).join();
  EXPECT_FALSE(crew.follow(MODE_POOL, false, plan, pool, state));
  EXPECT_EQ(state, 2);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->worker_count(), 3u);
  // The first pool's identity: its board's ownership, which a weak handle
  // keeps distinct from any later board (an address may be reused).
  const std::weak_ptr<Board> first = pool->board;
  EXPECT_FALSE(crew.follow(MODE_POOL, false, plan, pool, state)); // fits

  // Another participant changes the share: recalled and asked again at once.
  Seat guest = tb.budget->sit();
  EXPECT_TRUE(crew.follow(MODE_POOL, false, plan, pool, state));
  EXPECT_FALSE(pool);
  EXPECT_EQ(state, 1);
  std::thread([&] { crew.serve(); }).join();
  EXPECT_FALSE(crew.follow(MODE_POOL, false, plan, pool, state));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(first.expired()); // the recalled pool was dropped by the helper
  EXPECT_TRUE(first.owner_before(pool->board) || pool->board.owner_before(first)); // a new one
  EXPECT_EQ(pool->share_value, 2u);

  // Mode none sends the pool back; the helper drops it and leaves the budget.
  EXPECT_TRUE(crew.follow(MODE_NONE, false, plan, pool, state));
  EXPECT_FALSE(pool);
  EXPECT_EQ(state, 0);
  std::thread([&] { crew.serve(); }).join();
  EXPECT_EQ(tb.budget->in_use.load(), 0u);
  EXPECT_EQ(tb.budget->participants.load(), 1u); // the guest alone
}

TEST(StartWorkers, Decisions) {
  const struct {
    Voicing voicing;
    bool ultra, lo;
    unsigned fast, ceiling;
    bool pool;
    std::uint8_t mode;
    std::size_t sets;
  } cases[] = {
      {Voicing::Mono, false, false, 8, ALL, false, 0, 0},
      {Voicing::Poly, false, true, 4, 3, true, MODE_POOL, 0},
      {Voicing::Mono, true, false, 4, ALL, false, 0, 0},
      {Voicing::Mono, true, false, 8, ALL, true, MODE_SPLIT, 1},
      {Voicing::Unison, true, false, 8, ALL, true, MODE_POOL, 1},
      {Voicing::Poly, false, true, 4, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto ctl = controls_for(c.voicing, 4, c.lo);
    ctl.ultra = c.ultra;
    Engine e(engine::Cores{8, c.fast});
    e.set(ctl);
    e.prepare(1, engine::test::RATE);
    const unsigned w = e.start_workers(c.ceiling, std::nullopt);
    ASSERT_EQ(e.pool != nullptr, c.pool) << c.fast << ' ' << c.ceiling;
    EXPECT_EQ(e.plan_number != 0, c.ceiling != 0 || c.fast >= 6);
    if (!e.pool) {
      EXPECT_EQ(w, 0u);
      continue;
    }
    EXPECT_EQ(e.handover, 2);
    EXPECT_EQ(e.pool->mode, c.mode);
    EXPECT_EQ(e.pool->sets.size(), c.sets);
    EXPECT_EQ(w, e.pool->worker_count());
    if (c.mode == MODE_POOL && c.ceiling != ALL) {
      EXPECT_EQ(w, std::min(c.ceiling, instance_cap()));
    }
    // The same call again keeps the pool.
    const Pool* first = e.pool.get();
    EXPECT_EQ(e.start_workers(c.ceiling, std::nullopt), w);
    EXPECT_EQ(e.pool.get(), first);
  }
}

} // namespace
} // namespace zt41_plugin::pool
