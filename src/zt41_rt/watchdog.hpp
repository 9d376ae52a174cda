#pragma once
// The starvation watchdog. One canary thread per CPU of the starting thread's
// affinity set runs at ordinary priority pinned to its CPU and stamps its beat
// every 50 ms; the watchdog, at the highest real-time priority the user may
// take, checks the beats every 100 ms while any thread is registered in the
// watch table. A beat 500 ms old on a CPU where one of our real-time threads
// last ran means that CPU's ordinary threads are starved: every registered
// real-time thread is set back to ordinary scheduling and one line says so in
// the log (log.hpp). With an empty table the watchdog and canaries park.
//
// Lifetime: the watchdog runs only while something that may promote threads
// holds a `WatchUse` (each engine's worker crew holds one). `watch` starts it
// when a use is held and it is not running; when the last use goes, the
// watchdog and its canaries are stopped and joined, so a process whose last
// instance is gone keeps none of our threads (and a host that unloads the
// module finds none running its code). The next `watch` under a new use
// starts them again.
//
// Threads: `watch` is called from a thread that has just promoted itself (a
// pool worker or part thread) or from a main or helper thread; never on the
// audio thread (it allocates and spawns). Making and dropping a `WatchUse`:
// main or helper thread (the last drop joins threads). The watchdog
// "zt41-rt-watchdog" (named "zt41-rt-watchdo", the 15 bytes Linux keeps) and
// the canaries "zt41-rt-canary" share a record that lives as long as they do.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zt41_rt/cores.hpp"
#include "zt41_rt/realtime.hpp"
#include "zt41_rt/thread.hpp"

namespace zt41_rt {

// Starts the watchdog when a `WatchUse` is held and it is not running;
// nothing is started without a use, or when the caller's affinity mask
// cannot be read or is empty.
void watch();

// A claim on the watchdog service; see the lifetime note above. Movable.
class WatchUse {
public:
  WatchUse();
  WatchUse(WatchUse&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  WatchUse& operator=(WatchUse&& other) noexcept;
  WatchUse(const WatchUse&) = delete;
  WatchUse& operator=(const WatchUse&) = delete;
  // The last use stops and joins the watchdog and its canaries.
  ~WatchUse();

private:
  void release() noexcept;
  bool held_ = false;
};

namespace watchdog {

inline constexpr std::uint64_t CANARY_MS = 50;
inline constexpr std::uint64_t CHECK_MS = 100;
inline constexpr std::uint64_t STALE_MS = 500;
inline constexpr std::uint64_t IDLE_PARK_NS = 1'000'000'000;
// A beat whose canary could not pin itself.
inline constexpr std::uint64_t UNPINNED = std::numeric_limits<std::uint64_t>::max();

struct Beat {
  unsigned cpu = 0;
  std::atomic<std::uint64_t> stamp{0}; // ms since start; UNPINNED
};

// Shared by the watchdog and its canaries.
struct Record {
  explicit Record(const std::vector<unsigned>& cpus);
  std::uint64_t start_ns;
  std::unique_ptr<Beat[]> beats;
  std::size_t beat_count;
  std::atomic<std::uint64_t> base{0}; // ms since start when last armed
  std::atomic<bool> armed{false};
  std::atomic<bool> stop{false}; // set once, when the last use goes
  std::vector<Thread> canaries; // set once, before the watchdog starts

  std::uint64_t elapsed_ms() const noexcept;
};

// The running watchdog's handle, or null. Whoever unparks through it counts
// itself in `WAKERS` around the load and the unpark; the stop clears the
// pointer and waits for `WAKERS` to reach 0 before it frees the handle.
extern std::atomic<const Thread*> WATCHDOG;
extern std::atomic<std::uint32_t> WAKERS;
// Unparks the running watchdog, if any. Any thread but the audio thread.
void wake() noexcept;

// How long (ms) a beat has gone without its canary running, counting from
// the later of its stamp and the last arming: 0 when not positive.
std::uint64_t staleness(std::uint64_t now_ms, std::uint64_t stamp_ms, std::uint64_t base_ms) noexcept;

// The CPU a thread last ran on from its /proc task stat line, when the thread
// is running ("R") and the line holds the field.
std::optional<unsigned> last_cpu(std::string_view stat);

// One demotion: the starved CPU, how long (ms) and how many threads were set
// back.
struct Demotion {
  unsigned cpu;
  std::uint64_t stale_ms;
  std::size_t threads;
};

// The checks of one wake-up (after the 100 ms sleep): finds the first stale
// beat whose CPU one of the table's real-time threads (other than `own`) last
// ran on, sets all those threads to ordinary scheduling and reports it.
std::optional<Demotion> check_beats(const Record& record, std::uint64_t now_ms, const WatchTable& table,
                                    std::uint32_t own, const SchedulerCalls& calls, const Roots& roots);

// The demotion line and the priority warning line, as written to the log
// (log.hpp), without line feeds.
std::string demotion_message(const Demotion& d);
std::string priority_warning(int priority);

// The watchdog's priority: min(soft RLIMIT_RTPRIO, 99), switched to when
// the limit is not 0; ok when the switch worked.
struct Priority {
  int priority = 0;
  bool ok = false;
};
Priority take_priority(const SchedulerCalls& calls) noexcept;

} // namespace watchdog
} // namespace zt41_rt
