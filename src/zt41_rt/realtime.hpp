#pragma once
// Real-time scheduling of the program's own threads: pinning a thread to one
// CPU, and promotion of the calling thread to SCHED_FIFO with registration in
// the watch table that the starvation watchdog (watchdog.hpp) reads.
//
// Threads: `promote` is called by a pool worker or part thread on itself when
// it starts (never by the audio thread, nor by a host thread). `pin` may be
// called from any thread but the audio thread. Both make system calls; neither
// allocates except for the error text.
//
// A registered thread keeps its watch-table entry until it ends: the entry is
// released (set to 0) when the thread exits, so the table counts the promoted
// threads alive, the watchdog disarms when the last one is gone, and an entry
// never outlives its thread to name a thread id the kernel has handed on.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zt41_rt {

// Priority of promoted workers and part threads.
inline constexpr int RT_PRIORITY = 70;
// CPUs a thread can be pinned to.
inline constexpr unsigned PIN_CPUS = 1024;

// The scheduler calls, replaceable for tests (which must never run a thread
// at real-time priority).
struct SchedulerCalls {
  // sched_setscheduler on a kernel thread id (0: the caller): 0 or the errno.
  int (*set_policy)(std::uint32_t tid, int policy, int priority) noexcept;
  // The thread's policy (SCHED_OTHER, SCHED_FIFO, ...), or -1.
  int (*policy)(std::uint32_t tid) noexcept;
  // The soft RLIMIT_RTPRIO; empty when it cannot be read.
  std::optional<std::uint64_t> (*rtprio_limit)() noexcept;
};
// The real calls.
const SchedulerCalls& system_scheduler() noexcept;

// The calling thread's kernel thread id.
std::uint32_t own_tid() noexcept;

// Sets the affinity of thread `tid` (0: the caller) to the single CPU `cpu`
// (below PIN_CPUS).
std::expected<void, std::string> pin(std::uint32_t tid, unsigned cpu);

namespace watchdog {

inline constexpr std::size_t WATCH_ENTRIES = 256;

// Kernel thread ids of promoted threads; 0 marks a free entry. Entries are
// taken by compare-and-swap and released by release stores; readers load with
// acquire.
struct WatchTable {
  std::array<std::atomic<std::uint32_t>, WATCH_ENTRIES> entries{};
  // Entries in use.
  std::size_t used() const noexcept;
};

// The process's table (never destroyed: atomics only).
extern WatchTable OURS;

} // namespace watchdog

// What `promote_with` acts on.
struct PromoteTarget {
  watchdog::WatchTable* table = &watchdog::OURS;
  const SchedulerCalls* calls = &system_scheduler();
  // Called after the caller took a new entry (the real one wakes the
  // watchdog when it exists) and after a successful switch (the real one
  // starts the watchdog). Either may be null.
  void (*registered)() noexcept = nullptr;
  void (*promoted)() = nullptr;
};

// Registers the calling thread in the watch table and switches it to
// SCHED_FIFO at RT_PRIORITY; on success the watchdog is started (when a
// `WatchUse` is held, see watchdog.hpp).
// Errors: "too many real-time threads to watch" (table full, or the thread is
// ending), or "SCHED_FIFO refused (<reason>); allow real-time priority for
// this user to use it" (an entry taken by this call is given back). Callers
// run on at ordinary priority either way.
std::expected<void, std::string> promote();
std::expected<void, std::string> promote_with(const PromoteTarget& target);

// The calling thread's watch-table index, if it holds one.
std::optional<std::size_t> registered_index() noexcept;

} // namespace zt41_rt
