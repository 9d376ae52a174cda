/*
 * Detects CPUs where registered real-time threads keep ordinary threads from running, and returns
 * those threads to ordinary priority. Canary threads, one per allowed CPU, stamp a beat into a
 * shared record at ordinary priority; a watchdog thread at the highest priority it can get
 * compares the stamps with the clock. It arms the canaries while the watch table has entries and
 * lets them park otherwise. The threads start on a promotion while at least one use is held, and
 * dropping the last use stops and joins them under the service mutex.
 */
#include "zt41_rt/watchdog.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>

#include <sched.h>

#include "zt41_rt/log.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_rt::watchdog {

// A heap copy of the running watchdog's handle, null when there is none. `watch` publishes it;
// stop_locked takes it out and deletes it.
std::atomic<const Thread*> WATCHDOG{nullptr};
std::atomic<std::uint32_t> WAKERS{0};

void wake() noexcept {
  // Counted in before the pointer is read, while stop_locked clears the pointer before it reads
  // the count. With both sides seq_cst, either the waker finds null or the stopper sees the count
  // and waits, so the handle is not deleted during unpark.
  WAKERS.fetch_add(1, std::memory_order_seq_cst);
  if (const Thread* w = WATCHDOG.load(std::memory_order_seq_cst)) w->unpark();
  WAKERS.fetch_sub(1, std::memory_order_release);
}

// Stamps count milliseconds from start_ns. beats[j] belongs to cpus[j], and the canary started
// with index j writes it.
Record::Record(const std::vector<unsigned>& cpus)
    : start_ns(now_ns()), beats(std::make_unique<Beat[]>(cpus.size())), beat_count(cpus.size()) {
  for (std::size_t j = 0; j < cpus.size(); ++j) beats[j].cpu = cpus[j];
}

std::uint64_t Record::elapsed_ms() const noexcept { return (now_ns() - start_ns) / 1'000'000; }

// Counts from the later of stamp and base: now 5000, stamp 1200, base 4000 gives 1000. A stamp
// newer than `now` gives 0 instead of wrapping round.
std::uint64_t staleness(std::uint64_t now_ms, std::uint64_t stamp_ms, std::uint64_t base_ms) noexcept {
  const std::uint64_t from = std::max(stamp_ms, base_ms);
  return now_ms > from ? now_ms - from : 0;
}

std::optional<unsigned> last_cpu(std::string_view stat) {
  // The thread name stands in parentheses and may itself hold spaces or ')', so fields are counted
  // from the last ')'. fields[0] is then the state and fields[36] the CPU last run on, field 39 of
  // the whole line.
  const auto paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(paren + 1);
  std::array<std::string_view, 37> fields{};
  std::size_t n = 0;
  while (n < fields.size()) {
    const auto b = rest.find_first_not_of(" \t\n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const auto e = rest.find_first_of(" \t\n");
    fields[n++] = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e);
  }
  // A thread that is not in state R is not using its CPU, so where it last ran is no evidence.
  if (n < 37 || fields[0] != "R") return std::nullopt;
  const auto cpu = parse_unsigned(fields[36]);
  if (!cpu || *cpu >= PIN_CPUS) return std::nullopt;
  return static_cast<unsigned>(*cpu);
}

namespace {

std::optional<unsigned> task_cpu(const Roots& roots, std::uint32_t tid) {
  std::ifstream f(roots.proc / "self/task" / std::to_string(tid) / "stat", std::ios::binary);
  if (!f) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return last_cpu(text);
}

struct Listed {
  std::uint32_t tid;
  std::optional<unsigned> cpu;
};

} // namespace

// Acts on the first CPU whose beat is stale and which has a runnable real-time thread of the table
// on it. It then demotes the real-time threads it listed on all CPUs, not just the ones there.
std::optional<Demotion> check_beats(const Record& record, std::uint64_t now_ms, const WatchTable& table,
                                    std::uint32_t own, const SchedulerCalls& calls, const Roots& roots) {
  const std::uint64_t base = record.base.load(std::memory_order_acquire);
  for (std::size_t j = 0; j < record.beat_count; ++j) {
    const Beat& beat = record.beats[j];
    const std::uint64_t stamp = beat.stamp.load(std::memory_order_relaxed);
    if (stamp == UNPINNED) continue;
    const std::uint64_t stale = staleness(now_ms, stamp, base);
    if (stale < STALE_MS) continue;
    std::array<Listed, WATCH_ENTRIES> listed{};
    std::size_t n = 0;
    for (const auto& e : table.entries) {
      const std::uint32_t tid = e.load(std::memory_order_acquire);
      if (tid == 0 || tid == own) continue;
      const int policy = calls.policy(tid);
      // An entry may name a thread not yet switched, or one demoted earlier that keeps its slot
      // until it exits; a failed query (-1) is passed over too.
      if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
      listed[n++] = {tid, task_cpu(roots, tid)};
    }
    const bool here = std::any_of(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(n),
                                  [&](const Listed& l) { return l.cpu == beat.cpu; });
    // With none of the listed threads on this CPU, something else holds it up and demoting them
    // would not help. An unknown CPU compares unequal here.
    if (!here) continue;
    for (std::size_t i = 0; i < n; ++i) (void)calls.set_policy(listed[i].tid, SCHED_OTHER, 0);
    return Demotion{beat.cpu, stale, n};
  }
  return std::nullopt;
}

std::string demotion_message(const Demotion& d) {
  return "zt41: CPU " + std::to_string(d.cpu) + "'s ordinary threads had not run for " +
         std::to_string(d.stale_ms) + " ms under ZT-41's real-time threads: its " + std::to_string(d.threads) +
         " real-time threads now run at ordinary priority";
}

std::string priority_warning(int priority) {
  return "zt41: the real-time watchdog cannot run above the audio threads (real-time priority allowed: " +
         std::to_string(priority) + ")";
}

// Asks for the limit itself, capped at 99: a limit of 80 gives 80, an unlimited one 99. A zero or
// unreadable limit gives {0, false} without a scheduler call.
Priority take_priority(const SchedulerCalls& calls) noexcept {
  const auto limit = calls.rtprio_limit();
  if (!limit) return {0, false};
  const int p = static_cast<int>(std::min<std::uint64_t>(*limit, 99));
  if (p == 0) return {0, false};
  return {p, calls.set_policy(0, SCHED_FIFO, p) == 0};
}

namespace {

// Parks until `deadline_ns` (monotonic) or the stop; true when stopped.
// Wake-ups before the deadline (arming, registrations) park again.
bool rest_until(const Record& record, std::uint64_t deadline_ns) noexcept {
  for (;;) {
    if (record.stop.load(std::memory_order_acquire)) return true;
    const std::uint64_t now = now_ns();
    if (now >= deadline_ns) return false;
    park_timeout(deadline_ns - now);
  }
}

// The priority warning is written at most once per process, however often
// the watchdog is started again.
std::atomic<bool> WARNED{false};

// A new thread inherits its creator's policy, and `watch` is called by a thread just switched to
// SCHED_FIFO. The canary therefore drops to SCHED_OTHER first; at real-time priority its beats
// would say nothing about ordinary threads.
void canary(std::shared_ptr<Record> record, std::size_t j) {
  const SchedulerCalls& calls = system_scheduler();
  (void)calls.set_policy(0, SCHED_OTHER, 0);
  Beat& beat = record->beats[j];
  if (!pin(0, beat.cpu)) {
    beat.stamp.store(UNPINNED, std::memory_order_relaxed);
    return;
  }
  while (!record->stop.load(std::memory_order_acquire)) {
    if (record->armed.load(std::memory_order_acquire)) {
      beat.stamp.store(record->elapsed_ms(), std::memory_order_relaxed);
      if (rest_until(*record, now_ns() + CANARY_MS * 1'000'000)) return;
    } else {
      // An unpark that lands between the test of `armed` and this call leaves a token, so neither
      // arming nor stopping is missed.
      park();
    }
  }
}

void watchdog_main(std::shared_ptr<Record> record) {
  const SchedulerCalls& calls = system_scheduler();
  const Priority prio = take_priority(calls);
  const std::uint32_t me = own_tid();
  const Roots roots;
  while (!record->stop.load(std::memory_order_acquire)) {
    if (OURS.used() == 0) {
      record->armed.store(false, std::memory_order_release);
      // A registration ends this park early through wake(); otherwise the table is looked at again
      // after the time-out.
      park_timeout(IDLE_PARK_NS);
      continue;
    }
    if (!record->armed.load(std::memory_order_relaxed)) {
      // Stamps left from before an idle spell are old, so the base moves up before `armed` is set.
      // With a last stamp of 2000 and arming at 60000, a check at 60100 sees 100 ms, not 58100.
      record->base.store(record->elapsed_ms(), std::memory_order_release);
      record->armed.store(true, std::memory_order_release);
      for (const Thread& c : record->canaries) c.unpark();
      // Threads at RT_PRIORITY, 70, are not preempted by an equal priority, so 71 is the lowest
      // that passes without the warning.
      if ((prio.priority <= RT_PRIORITY || !prio.ok) && !WARNED.exchange(true, std::memory_order_acq_rel)) {
        log::write(log::Level::Warn, priority_warning(prio.priority));
      }
    }
    if (rest_until(*record, now_ns() + CHECK_MS * 1'000'000)) return;
    if (const auto d = check_beats(*record, record->elapsed_ms(), OURS, me, calls, roots)) {
      log::write(log::Level::Warn, demotion_message(*d));
    }
  }
}

// The service behind `watch` and `WatchUse`. Created on first use and never
// destroyed: a use may be dropped while the process exits.
struct Service {
  zt41_rt::held::Mutex mutex{"the watchdog"};
  std::size_t uses = 0;
  std::shared_ptr<Record> record; // of the running watchdog, or null
  std::vector<JoinHandle> threads; // its canaries and itself
};

Service& service() {
  static Service* s = new Service();
  return *s;
}

// Stops and joins the running watchdog and canaries. Under the service lock.
void stop_locked(Service& s) {
  if (!s.record) return;
  // Stored before the unparks, so a thread they wake finds it set and leaves its loop.
  s.record->stop.store(true, std::memory_order_release);
  const Thread* handle = WATCHDOG.exchange(nullptr, std::memory_order_seq_cst);
  for (const Thread& c : s.record->canaries) c.unpark();
  for (JoinHandle& t : s.threads) {
    t.thread().unpark();
    // The service mutex is held during the join, so the canaries, the watchdog and a log sink they
    // call must not call `watch` or make or drop a WatchUse.
    t.join();
  }
  s.threads.clear();
  s.record.reset();
  // A waker that loaded the handle before it was cleared is done with it
  // once it counts itself out.
  while (WAKERS.load(std::memory_order_seq_cst) != 0) yield_now();
  delete handle;
}

} // namespace

} // namespace zt41_rt::watchdog

namespace zt41_rt {

void watch() {
  using namespace watchdog;
  Service& s = service();
  std::lock_guard lock(s.mutex);
  // Later promotions find the record set and start nothing more.
  if (s.uses == 0 || s.record) return;
  const auto allowed = affinity();
  if (!allowed || allowed->empty()) return;
  auto record = std::make_shared<Record>(*allowed);
  std::vector<JoinHandle> threads;
  for (std::size_t j = 0; j < record->beat_count; ++j) {
    if (auto h = spawn("zt41-rt-canary", [record, j] { canary(record, j); })) {
      record->canaries.push_back(h->thread());
      threads.push_back(std::move(*h));
    }
  }
  // Spawned after the loop because the watchdog reads record->canaries without a lock: the list
  // must be complete by then and not change afterwards.
  auto h = spawn("zt41-rt-watchdog", [record] { watchdog_main(record); });
  if (h) {
    WATCHDOG.store(new Thread(h->thread()), std::memory_order_seq_cst);
    threads.push_back(std::move(*h));
  }
  // Kept even if the watchdog failed to start, so later calls return early until the last use is
  // dropped.
  s.record = std::move(record);
  s.threads = std::move(threads);
  // Without a watchdog the canaries are stopped at once by the next drop of
  // the last use; they only park meanwhile.
}

// Counting a use starts no thread; the next successful promotion does, through `watch`.
WatchUse::WatchUse() : held_(true) {
  watchdog::Service& s = watchdog::service();
  std::lock_guard lock(s.mutex);
  ++s.uses;
}

WatchUse& WatchUse::operator=(WatchUse&& other) noexcept {
  if (this != &other) {
    release();
    // The other object's use changes hands, so the service's count stays as it is.
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

WatchUse::~WatchUse() { release(); }

void WatchUse::release() noexcept {
  if (!held_) return;
  // Cleared first, so the destructor does not count the same use down again after an explicit
  // release.
  held_ = false;
  watchdog::Service& s = watchdog::service();
  std::lock_guard lock(s.mutex);
  if (--s.uses == 0) watchdog::stop_locked(s);
}

} // namespace zt41_rt
