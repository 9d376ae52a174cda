#pragma once
// The machine-wide CPU budget: every instance of one user shares the spare
// cores. Instances of this process meet in `BUDGET`; instances in other
// processes are seen through seat files. From the participant count the budget
// function gives the total pool threads of all participants; each crew's share
// of it is published through a shared counter that the audio thread reads.
//
// Lock order: a crew's seat lock, then the budget lock, then the probe-time
// lock. Threads in use change only by compare-and-swap (reserve) and atomic
// subtraction (a pool's drop), outside the lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "zt41_plugin/seats.hpp"
#include "zt41_rt/cores.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::pool {

using ShareCounter = std::shared_ptr<std::atomic<unsigned>>;

// Threads the spare cores keep for the participants whatever their number.
unsigned reserve(const zt41_rt::Cores& cores) noexcept;
// Total pool threads for n participants.
unsigned budget_workers(unsigned participants, const zt41_rt::Cores& cores) noexcept;
unsigned budget_workers(unsigned participants);
// Most pool workers one instance may use.
unsigned instance_cap(const zt41_rt::Cores& cores) noexcept;
unsigned instance_cap();

struct SeatEntry {
  std::optional<unsigned> seat;
  ShareCounter share;
};

// Participants and shares from the others' mask and the entries' seats: P,
// and one share per entry in list order.
struct Reshare {
  unsigned participants = 0;
  std::vector<unsigned> shares;
};
Reshare reshare(std::uint64_t others, std::span<const std::optional<unsigned>> seats,
                const std::function<unsigned(unsigned)>& total);

class Budget;

// A crew's place in the budget; dropping it leaves.
class Seat {
public:
  Seat(Seat&& other) noexcept : budget_(other.budget_), share_(std::move(other.share_)) { other.budget_ = nullptr; }
  Seat& operator=(Seat&&) = delete;
  Seat(const Seat&) = delete;
  ~Seat();
  const ShareCounter& share() const noexcept { return share_; }

private:
  friend class Budget;
  Seat(Budget* b, ShareCounter s) : budget_(b), share_(std::move(s)) {}
  Budget* budget_;
  ShareCounter share_;
};

class Budget {
public:
  struct Functions {
    std::function<unsigned(unsigned)> total;                     // budget_workers
    std::function<unsigned()> cap;                               // instance_cap
    std::function<std::optional<std::filesystem::path>()> dir;   // seats::user_dir
    std::function<std::uint64_t()> now = [] { return std::uint64_t{0}; }; // monotonic ns
  };
  // The process-wide functions.
  static Functions defaults();
  explicit Budget(Functions f) : f_(std::move(f)) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Joins: a free seat when there is one, then a reshare. Helper or main thread.
  Seat sit();
  // The helper thread's re-probe, at most every 500 ms.
  void refresh();

  unsigned total(unsigned participants) const { return f_.total(participants); }
  unsigned cap() const { return f_.cap(); }

  std::atomic<unsigned> in_use{0};
  std::atomic<unsigned> participants{0};
  std::atomic<std::uint64_t> others{0};
  std::atomic<std::uint64_t> probes{0}; // probes of the seat files made (for tests)

  // The seat files, opened on first use (none when unusable).
  seats::SeatFiles* seat_files();

private:
  friend class Seat;
  void leave(const ShareCounter& share);
  void look_and_reshare(); // budget lock held
  void apply_shares();     // budget lock held

  Functions f_;
  zt41_rt::held::Mutex lock_{"the CPU budget"};
  std::vector<SeatEntry> entries_;
  bool opened_ = false;
  std::optional<seats::SeatFiles> files_;
  zt41_rt::held::Mutex probe_lock_{"the CPU budget's probe"};
  std::optional<std::uint64_t> last_probe_;
};

// The process-wide budget; never destroyed, so threads may touch it at exit.
extern Budget& BUDGET;

} // namespace zt41_plugin::pool
