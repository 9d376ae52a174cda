#pragma once
// An engine's crew: its current plan (lanes, worker ceiling, block period,
// voice template), the pools it builds off the audio thread, and the slots
// through which pools pass to and from the audio thread.
//
// Threads: `plan` (main thread), `serve` (helper thread) and `start` (helper
// or main thread) take blocking locks and start and join threads; `follow`
// runs on the audio thread and only try-locks the exchange lock.
// Lock order: serve, hand, seat, then the budget's lock. The exchange lock is
// taken alone or under the serve lock only.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zt41/voice.hpp"
#include "zt41_plugin/pool/budget.hpp"
#include "zt41_plugin/pool/pool.hpp"
#include "zt41_rt/watchdog.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::pool {

// Sizes of a pool from the share and the machine (before any reservation).
struct Sizing {
  unsigned workers = 0;
  unsigned level = 0; // split voices
  unsigned threads = 0; // threads wanted
};
// `limit` is the share, or none when the plan has no period.
Sizing size_pool(bool pool_mode, bool split, bool has_template, unsigned ceiling, std::optional<unsigned> limit,
                 unsigned cap, unsigned fast) noexcept;
// The sizes after reserving `take` of `want` threads when fewer were available.
Sizing shorten(const Sizing& s, bool pool_mode, bool split, unsigned take) noexcept;
// Reserves up to `want` threads of `total` against `in_use`; returns the
// number taken.
unsigned reserve_threads(std::atomic<unsigned>& in_use, unsigned total, unsigned want) noexcept;

class Crew {
public:
  explicit Crew(Budget& budget = BUDGET, unsigned fast_cores = 0);
  static std::shared_ptr<Crew> with_budget(Budget& budget) { return std::make_shared<Crew>(budget); }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // A new plan; drops every pool and answer and leaves the budget. Main thread.
  std::uint64_t plan(std::vector<std::shared_ptr<Lane>> lanes, unsigned ceiling,
                     std::optional<std::uint64_t> period_ns, std::optional<zt41::voice::Voice> templ);
  // Audio thread: keeps, recalls, requests or installs the engine's pool.
  // True when the helper thread should run `serve`.
  bool follow(std::uint8_t mode, bool split, std::uint64_t plan_number, std::unique_ptr<Pool>& pool,
              std::uint8_t& state) noexcept;
  // Helper thread: drops what came back, builds what was asked.
  void serve();
  // Builds one pool for a plan (helper or main thread); none when it cannot.
  std::unique_ptr<Pool> start(std::uint64_t plan_number, bool pool_mode, bool split);

  Budget& budget() noexcept { return budget_; }

  unsigned fast_cores() const noexcept { return fast_; }

private:
  struct Answer {
    std::uint64_t plan = 0;
    std::unique_ptr<Pool> pool;
  };
  // Takes the seat out under the seat lock and drops it after.
  void leave_budget();
  bool fits(const Pool& p, std::uint8_t mode, bool split) const noexcept;

  // Keeps the real-time watchdog available while this crew may build pools
  // whose threads promote themselves; declared first so that it goes last,
  // after every pool of the crew (and its threads) is gone.
  zt41_rt::WatchUse watch_use_;
  Budget& budget_;
  unsigned fast_;
  zt41_rt::held::Mutex serve_lock_{"the crew's service"};

  zt41_rt::held::Mutex hand_lock_{"the crew's hand-over"};
  std::optional<zt41::voice::Voice> template_;
  std::vector<std::shared_ptr<Lane>> lanes_;
  unsigned ceiling_ = 0;
  std::optional<std::uint64_t> period_;
  std::uint64_t plan_count_ = 0;

  zt41_rt::held::Mutex exchange_lock_{"the crew's exchange"};
  std::unique_ptr<Pool> recalled_;
  std::optional<Answer> ready_;
  std::uint64_t request_plan_ = 0;
  std::uint8_t request_mode_ = 0;
  bool request_split_ = false;

  zt41_rt::held::Mutex seat_lock_{"the crew's seats"};
  std::optional<Seat> seat_;
};

} // namespace zt41_plugin::pool
