/*
 * Pins threads to a CPU and moves the calling thread to SCHED_FIFO, recording it in the shared
 * watch table. A promotion claims a table slot first and asks for the policy second; a
 * thread-local record remembers the slot, so a repeated promotion reuses it and a destructor run
 * at thread exit frees it. The table and the scheduler calls are handed in through the target, so
 * the same path runs with replacements.
 */
#include "zt41_rt/realtime.hpp"

#include <cstring>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "zt41_rt/watchdog.hpp"

namespace zt41_rt {

namespace watchdog {

WatchTable OURS;

std::size_t WatchTable::used() const noexcept {
  std::size_t n = 0;
  // Entries are read one after another, so while threads come and go the sum need not match the
  // table at one instant.
  for (const auto& e : entries) n += e.load(std::memory_order_acquire) != 0;
  return n;
}

} // namespace watchdog

namespace {

int system_set_policy(std::uint32_t tid, int policy, int priority) noexcept {
  sched_param p{};
  p.sched_priority = priority;
  return sched_setscheduler(static_cast<pid_t>(tid), policy, &p) == 0 ? 0 : errno;
}

int system_policy(std::uint32_t tid) noexcept { return sched_getscheduler(static_cast<pid_t>(tid)); }

std::optional<std::uint64_t> system_rtprio_limit() noexcept {
  rlimit r{};
  if (getrlimit(RLIMIT_RTPRIO, &r) != 0) return std::nullopt;
  // An unlimited RLIMIT_RTPRIO comes through as a huge number; take_priority in the watchdog caps
  // it at 99.
  return static_cast<std::uint64_t>(r.rlim_cur);
}

constexpr SchedulerCalls SYSTEM{system_set_policy, system_policy, system_rtprio_limit};

// The calling thread's entry. Trivially destructible so it stays readable
// while the thread's other thread-locals are destroyed.
struct Registration {
  watchdog::WatchTable* table = nullptr;
  std::size_t index = 0;
  bool held = false;
  bool ending = false; // the thread is exiting: no new entry
};
thread_local Registration reg;

// Gives the entry back when the thread ends.
struct Release {
  ~Release() {
    // Set before the slot is freed: a promotion tried by a thread-local destructor that runs later
    // is then refused, as nothing would give its slot back.
    reg.ending = true;
    if (reg.held) {
      reg.table->entries[reg.index].store(0, std::memory_order_release);
      reg.held = false;
    }
  }
};
thread_local Release release_at_exit;

constexpr const char* TOO_MANY = "too many real-time threads to watch";

void wake_watchdog() noexcept { watchdog::wake(); }

} // namespace

const SchedulerCalls& system_scheduler() noexcept { return SYSTEM; }

std::uint32_t own_tid() noexcept { return static_cast<std::uint32_t>(::gettid()); }

std::expected<void, std::string> pin(std::uint32_t tid, unsigned cpu) {
  // 1023 is the last number accepted, which keeps CPU_SET within the 1024 bits of glibc's
  // cpu_set_t.
  if (cpu >= PIN_CPUS) return std::unexpected("CPU " + std::to_string(cpu) + " is out of range");
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set) != 0) {
    return std::unexpected("cannot pin to CPU " + std::to_string(cpu) + ": " + std::strerror(errno));
  }
  return {};
}

std::optional<std::size_t> registered_index() noexcept {
  if (!reg.held) return std::nullopt;
  return reg.index;
}

std::expected<void, std::string> promote_with(const PromoteTarget& target) {
  if (reg.ending) return std::unexpected(TOO_MANY);
  (void)&release_at_exit; // constructs the releaser for this thread
  bool taken = false;
  if (!reg.held) {
    const std::uint32_t me = own_tid();
    for (std::size_t i = 0; i < watchdog::WATCH_ENTRIES && !taken; ++i) {
      std::uint32_t expected = 0;
      if (target.table->entries[i].compare_exchange_strong(expected, me, std::memory_order_acq_rel,
                                                           std::memory_order_acquire)) {
        reg = Registration{target.table, i, true, false};
        taken = true;
      }
    }
    if (!taken) return std::unexpected(TOO_MANY);
    // Runs while the thread still has its old policy: the slot is visible before the switch, so
    // the watchdog can already see the thread when it turns real-time.
    if (target.registered) target.registered();
  }
  const int err = target.calls->set_policy(0, SCHED_FIFO, RT_PRIORITY);
  if (err == 0) {
    if (target.promoted) target.promoted();
    return {};
  }
  // Only a slot claimed by this call is given back. A thread that registered in an earlier call
  // keeps its slot, since it may still be real-time from then.
  if (taken) {
    reg.table->entries[reg.index].store(0, std::memory_order_release);
    reg.held = false;
  }
  return std::unexpected(std::string("SCHED_FIFO refused (") + std::strerror(err) +
                         "); allow real-time priority for this user to use it");
}

std::expected<void, std::string> promote() {
  PromoteTarget t;
  t.registered = wake_watchdog;
  t.promoted = watch;
  return promote_with(t);
}

} // namespace zt41_rt
