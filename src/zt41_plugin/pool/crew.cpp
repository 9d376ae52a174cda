/*
 * Sizes, builds and hands over the thread pools of one engine. `follow`, on the audio thread,
 * leaves a request, later picks up the answer, and puts a pool that no longer fits into a slot;
 * `serve` empties that slot, calls `start` and publishes the result. `plan` replaces the inputs
 * and clears both slots. Requests and answers carry the plan number, so work for an older plan is
 * not installed. Pools are destroyed after the exchange lock is released, because their destructor
 * joins threads.
 */
#include "zt41_plugin/pool/crew.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "hostwire/log.hpp"
#include "zt41/threaded.hpp"
#include "zt41_rt/cores.hpp"
#include "zt41_rt/log.hpp"
#include "zt41_rt/realtime.hpp"
#include "zt41_rt/watchdog.hpp"

namespace zt41_plugin::pool {
namespace {

constexpr unsigned UNLIMITED = std::numeric_limits<unsigned>::max();

// Without pool mode a split voice takes 5 threads: a limit of 4 gives 0, and 5 or more gives 1 if
// `level` is not 0.
unsigned split_level(unsigned limit, unsigned level) noexcept { return std::min(limit / 5, level) > 0 ? 1 : 0; }

} // namespace

Sizing size_pool(bool pool_mode, bool split, bool has_template, unsigned ceiling, std::optional<unsigned> limit,
                 unsigned cap, unsigned fast) noexcept {
  const unsigned lim = limit.value_or(UNLIMITED);
  unsigned level = fast >= 10 ? 2 : fast >= 6 ? 1 : 0;
  Sizing s;
  if (pool_mode) {
    s.workers = std::min({ceiling, lim, cap, 9u});
    // UNLIMITED + 1 would wrap to 0, so it is kept apart. A limit of 5 allows level 1, 10 still
    // allows 1, and 11 allows 2, which matches the `6 * level - 1` threads counted below.
    const unsigned half = lim == UNLIMITED ? UNLIMITED : (lim + 1) / 6;
    level = split ? std::min(level, half) : 0;
  } else {
    s.workers = 0;
    level = split ? split_level(lim, level) : 0;
  }
  if (!has_template) level = 0;
  s.level = level;
  const unsigned t = level == 0 ? 0 : pool_mode ? 6 * level - 1 : 5 * level;
  // The larger need counts, not the sum: 5 workers and level 1 in pool mode (5 threads) want 5 in
  // all.
  s.threads = std::max(t, s.workers);
  return s;
}

// `threads` keeps the number first wanted; only workers and level shrink. In pool mode, 5 workers
// granted 4 threads become 4 workers and (4 + 1) / 6 = 0 split voices.
Sizing shorten(const Sizing& s, bool pool_mode, bool split, unsigned take) noexcept {
  Sizing r = s;
  if (pool_mode) {
    r.workers = std::min({s.workers, take, 9u});
    r.level = split ? std::min(s.level, (take + 1) / 6) : 0;
  } else {
    r.workers = 0;
    r.level = split ? split_level(take, s.level) : 0;
  }
  return r;
}

unsigned reserve_threads(std::atomic<unsigned>& in_use, unsigned total, unsigned want) noexcept {
  unsigned used = in_use.load(std::memory_order_acquire);
  for (;;) {
    // More can be in use than `total` allows once participants have joined and the total has
    // shrunk; the test keeps the unsigned subtraction from wrapping.
    const unsigned available = used > total ? 0 : total - used;
    const unsigned take = std::min(available, want);
    if (take == 0) return 0;
    if (in_use.compare_exchange_weak(used, used + take, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return take;
    }
  }
}

namespace {

// The real-time services' lines (the watchdog's warnings) join the plug-in's
// log, with its time, level and target.
void to_plugin_log(zt41_rt::log::Level level, std::string_view line) noexcept {
  using L = hostwire::log::Level;
  switch (level) {
  case zt41_rt::log::Level::Error: hostwire::log::write(L::Error, line); return;
  case zt41_rt::log::Level::Warn: hostwire::log::write(L::Warn, line); return;
  case zt41_rt::log::Level::Info: hostwire::log::write(L::Info, line); return;
  }
}

} // namespace

Crew::Crew(Budget& budget, unsigned fast_cores)
    : budget_(budget), fast_(fast_cores != 0 ? fast_cores : zt41_rt::cores().fast) {
  // Before any of the crew's pools can start the watchdog.
  zt41_rt::log::set_sink(&to_plugin_log);
}

std::uint64_t Crew::plan(std::vector<std::shared_ptr<Lane>> lanes, unsigned ceiling,
                         std::optional<std::uint64_t> period_ns, std::optional<zt41::voice::Voice> templ) {
  std::lock_guard serve(serve_lock_);
  std::uint64_t number;
  {
    std::lock_guard hand(hand_lock_);
    ceiling_ = ceiling;
    period_ = period_ns;
    number = ++plan_count_;
    // Swapped rather than assigned, so that this call lets go of the old lanes and voice after the
    // hand-over lock is released.
    std::swap(lanes_, lanes);
    std::swap(template_, templ);
  }
  lanes.clear();
  templ.reset();
  std::unique_ptr<Pool> recalled;
  std::optional<Answer> ready;
  {
    std::lock_guard ex(exchange_lock_);
    recalled = std::move(recalled_);
    ready = std::move(ready_);
    ready_.reset();
    request_plan_ = 0;
    request_mode_ = 0;
    request_split_ = false;
  }
  recalled.reset();
  ready.reset();
  leave_budget();
  return number;
}

void Crew::leave_budget() {
  std::optional<Seat> seat;
  {
    std::lock_guard s(seat_lock_);
    if (seat_) seat.emplace(std::move(*seat_));
    seat_.reset();
  }
  // The seat is dropped here, outside the seat lock.
}

bool Crew::fits(const Pool& p, std::uint8_t mode, bool split) const noexcept {
  if (mode == MODE_NONE || p.mode != mode || p.split != split) return false;
  if (p.share && p.share->load(std::memory_order_acquire) != p.share_value) return false;
  // A pool that got fewer threads than it wanted stops fitting as soon as the budget has one free,
  // so that a new build can try for more.
  if (p.short_ && p.budget) {
    const unsigned n = std::max(p.budget->participants.load(std::memory_order_acquire), 1u);
    if (p.budget->total(n) > p.budget->in_use.load(std::memory_order_acquire)) return false;
  }
  return true;
}

// `state` is 0 with nothing asked, 1 while an answer is awaited and 2 once one was taken. An
// answer may hold no pool; state 2 then keeps the request from being repeated on every call. The
// caller must keep `pool` and `state` between calls.
bool Crew::follow(std::uint8_t mode, bool split, std::uint64_t plan_number, std::unique_ptr<Pool>& pool,
                  std::uint8_t& state) noexcept {
  const bool want = mode != MODE_NONE;
  if (pool && fits(*pool, mode, split)) return false;
  if (!pool && (plan_number == 0 || state == (want ? 2 : 0))) return false;
  std::unique_lock ex(exchange_lock_, std::try_to_lock);
  if (!ex) return false;
  if (want && pool) {
    // There is one slot: until the helper has emptied it, the unfit pool stays with the caller and
    // a later call tries again.
    if (!recalled_) {
      pool->recall();
      recalled_ = std::move(pool);
      request_plan_ = plan_number;
      request_mode_ = mode;
      request_split_ = split;
      state = 1;
    }
    return true;
  }
  if (want) {
    // The answer's mode is not checked here. If the wish changed during the build, the next call
    // finds the pool unfit and recalls it.
    if (ready_ && ready_->plan == plan_number) {
      pool = std::move(ready_->pool);
      ready_.reset();
      request_plan_ = 0;
      state = 2;
      return false;
    }
    if (state != 0) {
      request_mode_ = mode;
      request_split_ = split;
      return false;
    }
    request_plan_ = plan_number;
    request_mode_ = mode;
    request_split_ = split;
    state = 1;
    return true;
  }
  if (request_plan_ == plan_number) request_plan_ = 0;
  state = 0;
  bool result = ready_.has_value();
  if (pool && !recalled_) {
    pool->recall();
    recalled_ = std::move(pool);
    result = true;
  }
  return result;
}

void Crew::serve() {
  std::lock_guard serve(serve_lock_);
  std::unique_ptr<Pool> recalled;
  std::optional<Answer> stale;
  std::uint64_t build_plan = 0;
  std::uint8_t build_mode = 0;
  bool build_split = false;
  bool leave = false;
  {
    std::lock_guard ex(exchange_lock_);
    if (ready_ && ready_->plan == request_plan_) {
      recalled = std::move(recalled_);
    } else {
      if (ready_) {
        stale = std::move(ready_);
        ready_.reset();
      }
      recalled = std::move(recalled_);
      if (request_plan_ != 0) {
        build_plan = request_plan_;
        build_mode = request_mode_;
        build_split = request_split_;
      } else {
        leave = recalled != nullptr;
      }
    }
  }
  // The old pool goes before the new one is built: its destructor joins the workers and returns
  // their threads to the budget, where `start` can reserve them.
  recalled.reset();
  stale.reset();
  if (leave) leave_budget();
  if (build_plan == 0) return;
  std::unique_ptr<Pool> built = start(build_plan, build_mode == MODE_POOL, build_split);
  std::unique_lock ex(exchange_lock_);
  // The build ran without the exchange lock, so the request may have been withdrawn meanwhile; the
  // pool is then dropped after unlocking.
  if (request_plan_ == build_plan && !ready_) {
    ready_ = Answer{build_plan, std::move(built)};
    return;
  }
  ex.unlock();
  built.reset();
}

std::unique_ptr<Pool> Crew::start(std::uint64_t plan_number, bool pool_mode, bool split) {
  std::lock_guard hand(hand_lock_);
  if (plan_number != plan_count_ || lanes_.empty() || (!split && !(pool_mode && ceiling_ > 0))) return nullptr;
  ShareCounter share;
  {
    std::lock_guard s(seat_lock_);
    if (!seat_) seat_.emplace(budget_.sit());
    share = seat_->share();
  }
  // Read once and kept in the pool, so that a share changed during the build makes `fits` fail and
  // leads to a new build.
  const unsigned share_value = share->load(std::memory_order_acquire);
  const std::optional<unsigned> limit = period_ ? std::optional<unsigned>(share_value) : std::nullopt;
  Sizing s = size_pool(pool_mode, split, template_.has_value(), ceiling_, limit, budget_.cap(), fast_);

  unsigned reserved = 0;
  bool short_ = false;
  if (period_) {
    const unsigned total = budget_.total(std::max(budget_.participants.load(std::memory_order_acquire), 1u));
    reserved = reserve_threads(budget_.in_use, total, s.threads);
    if (reserved < s.threads) {
      short_ = true;
      s = shorten(s, pool_mode, split, reserved);
    }
  }

  auto pool = std::make_unique<Pool>(std::make_shared<Board>(lanes_), lanes_.size());
  // Set before the early returns below, because the pool's destructor gives `reserved` back.
  // Without a period nothing was reserved, and no budget is set.
  pool->budget = period_ ? &budget_ : nullptr;
  pool->reserved = reserved;
  pool->share = share;
  pool->share_value = share_value;
  pool->mode = pool_mode ? MODE_POOL : MODE_SPLIT;
  pool->split = split;
  pool->short_ = short_;

  if (period_ && (s.workers > 0 || s.level > 0)) zt41_rt::watch();
  for (unsigned i = 0; i < s.workers; ++i) {
    auto board = pool->board;
    const auto period = period_;
    auto handle = zt41_rt::spawn("zt41-voices-" + std::to_string(i),
                                 [board, period] { work(board, period); });
    if (!handle) return nullptr; // the partial pool is dropped: workers joined, reservation returned
    pool->workers.push_back(std::move(*handle));
  }
  if (s.level > 0) {
    zt41::threaded::StartHook hook;
    if (period_) hook = std::make_shared<const std::function<void()>>([] { (void)zt41_rt::promote(); });
    for (unsigned i = 0; i < s.level; ++i) {
      auto helpers = zt41::threaded::Helpers::make(*template_, hook);
      if (!helpers) return nullptr;
      pool->sets.push_back(std::make_shared<engine::PartThreads>(std::move(*helpers)));
    }
  }
  return pool;
}

} // namespace zt41_plugin::pool
