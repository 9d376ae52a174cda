// The engine's side of the worker pool: the first pool at activation, the
// pool mode each block asks the crew for, and the busy lanes played through
// the pool.
#include <algorithm>
#include <mutex>

#include "zt41_plugin/engine/engine.hpp"

namespace zt41_plugin::engine {

std::pair<std::uint8_t, bool> Engine::wanted_pool() const noexcept {
  const bool split = split_possible();
  if (controls.ultra) {
    if (!mono()) return {pool::MODE_POOL, split};
    return {split ? pool::MODE_SPLIT : pool::MODE_NONE, true};
  }
  return {mono() ? pool::MODE_NONE : pool::MODE_POOL, false};
}

void Engine::follow_crew() noexcept {
  const auto [mode, split] = wanted_pool();
  if (crew->follow(mode, split, plan_number, pool, handover)) crew_wanted = true;
  if (pool) {
    pool->blocks.fetch_add(1, std::memory_order_release);
    pool->blocks_played.fetch_add(1, std::memory_order_release);
  }
}

void Engine::plan_empty() {
  // The lanes let go of the pool's part-thread sets, so the sets end with it.
  for (Slot& s : lanes) {
    std::lock_guard lock(s.lane->lock);
    s.lane->playing.part_threads.reset();
    s.lane->playing.split = false;
  }
  pool.reset();
  crew->plan({}, 0, std::nullopt, std::nullopt);
  plan_number = 0;
  handover = 0;
}

unsigned Engine::start_workers(unsigned ceiling, std::optional<std::uint64_t> period_ns) {
  const bool split = split_possible();
  const bool wants_pool = !mono() || (controls.ultra && split);
  if (pool && ceiling == plan_ceiling && period_ns == plan_period && wants_pool) {
    return static_cast<unsigned>(pool->worker_count());
  }
  plan_empty();
  plan_ceiling = ceiling;
  plan_period = period_ns;
  if (ceiling == 0 && !split) return 0;
  if (lanes.empty()) return 0;
  std::optional<zt41::voice::Voice> templ;
  {
    std::lock_guard lock(lanes[0].lane->lock);
    templ = lanes[0].lane->playing.voice;
  }
  std::vector<std::shared_ptr<Lane>> list;
  list.reserve(lanes.size());
  for (const Slot& s : lanes) list.push_back(s.lane);
  plan_number = crew->plan(std::move(list), ceiling, period_ns, std::move(templ));
  std::unique_ptr<pool::Pool> built;
  bool started = true;
  if (controls.ultra && !mono()) built = crew->start(plan_number, true, split);
  else if (controls.ultra && split) built = crew->start(plan_number, false, true);
  else if (!controls.ultra && !mono()) built = crew->start(plan_number, true, false);
  else started = false;
  if (!started) return 0;
  pool = std::move(built);
  handover = 2;
  return pool ? static_cast<unsigned>(pool->worker_count()) : 0;
}

bool Engine::split_allowed(std::size_t lanes_listed) const noexcept {
  return lanes_listed > 0 && pool && controls.ultra && pool->sets.size() >= lanes_listed;
}

void Engine::hand_set(Playing& p, std::size_t position, bool allowed) noexcept {
  p.split = false;
  if (!allowed) return;
  const std::shared_ptr<PartThreads>& set = pool->sets[position];
  if (p.part_threads == set) {
    p.split = true;
    return;
  }
  // The audio thread never drops a reference that may be a set's last (that
  // would free the set and stop its threads here). References to this pool's
  // own sets may go: the pool, which this thread holds, keeps them. A set
  // left on the lane by an earlier pool (its recall found the lane busy) may
  // be released by the helper dropping that pool at this very moment, so no
  // reference count tells whether the lane's reference is the last: it is
  // handed to this pool's held list, which releases it with the pool off the
  // audio thread. With the held list full the lane keeps its set and plays
  // in-line this time.
  if (p.part_threads && std::find(pool->sets.begin(), pool->sets.end(), p.part_threads) == pool->sets.end()) {
    if (pool->held.size() >= pool->held.capacity()) return;
    pool->held.push_back(std::move(p.part_threads));
  }
  p.part_threads = set;
  p.split = true;
}

pool::Pool::Played Engine::play_pooled(std::span<const std::size_t> list, std::size_t n,
                                       const LaneSettings& settings, double at_rate) noexcept {
  return pool->play(list, n, input_, settings, deadline, at_rate);
}

} // namespace zt41_plugin::engine
