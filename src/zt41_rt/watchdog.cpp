#include "zt41_rt/watchdog.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <sched.h>

namespace zt41_rt::watchdog {

std::atomic<const Thread*> WATCHDOG{nullptr};
std::once_flag STARTED;

Record::Record(const std::vector<unsigned>& cpus)
    : start_ns(now_ns()), beats(std::make_unique<Beat[]>(cpus.size())), beat_count(cpus.size()) {
  for (std::size_t j = 0; j < cpus.size(); ++j) beats[j].cpu = cpus[j];
}

std::uint64_t Record::elapsed_ms() const noexcept { return (now_ns() - start_ns) / 1'000'000; }

std::uint64_t staleness(std::uint64_t now_ms, std::uint64_t stamp_ms, std::uint64_t base_ms) noexcept {
  const std::uint64_t from = std::max(stamp_ms, base_ms);
  return now_ms > from ? now_ms - from : 0;
}

std::optional<unsigned> last_cpu(std::string_view stat) {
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
      if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
      listed[n++] = {tid, task_cpu(roots, tid)};
    }
    const bool here = std::any_of(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(n),
                                  [&](const Listed& l) { return l.cpu == beat.cpu; });
    if (!here) continue;
    for (std::size_t i = 0; i < n; ++i) (void)calls.set_policy(listed[i].tid, SCHED_OTHER, 0);
    return Demotion{beat.cpu, stale, n};
  }
  return std::nullopt;
}

std::string demotion_message(const Demotion& d) {
  return "\nzt41: CPU " + std::to_string(d.cpu) + "'s ordinary threads had not run for " +
         std::to_string(d.stale_ms) + " ms under ZT-41's real-time threads: its " + std::to_string(d.threads) +
         " real-time threads now run at ordinary priority\n";
}

std::string priority_warning(int priority) {
  return "zt41: the real-time watchdog cannot run above the audio threads (real-time priority allowed: " +
         std::to_string(priority) + ")\n";
}

Priority take_priority(const SchedulerCalls& calls) noexcept {
  const auto limit = calls.rtprio_limit();
  if (!limit) return {0, false};
  const int p = static_cast<int>(std::min<std::uint64_t>(*limit, 99));
  if (p == 0) return {0, false};
  return {p, calls.set_policy(0, SCHED_FIFO, p) == 0};
}

namespace {

void write_stderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void canary(std::shared_ptr<Record> record, std::size_t j) {
  const SchedulerCalls& calls = system_scheduler();
  (void)calls.set_policy(0, SCHED_OTHER, 0);
  Beat& beat = record->beats[j];
  if (!pin(0, beat.cpu)) {
    beat.stamp.store(UNPINNED, std::memory_order_relaxed);
    return;
  }
  while (true) {
    if (record->armed.load(std::memory_order_acquire)) {
      beat.stamp.store(record->elapsed_ms(), std::memory_order_relaxed);
      sleep_ns(CANARY_MS * 1'000'000);
    } else {
      park();
    }
  }
}

void watchdog_main(std::shared_ptr<Record> record) {
  const SchedulerCalls& calls = system_scheduler();
  const Priority prio = take_priority(calls);
  const std::uint32_t me = own_tid();
  const Roots roots;
  bool warned = false;
  while (true) {
    if (OURS.used() == 0) {
      record->armed.store(false, std::memory_order_release);
      park_timeout(IDLE_PARK_NS);
      continue;
    }
    if (!record->armed.load(std::memory_order_relaxed)) {
      record->base.store(record->elapsed_ms(), std::memory_order_release);
      record->armed.store(true, std::memory_order_release);
      for (const Thread& c : record->canaries) c.unpark();
      if (!warned && (prio.priority <= RT_PRIORITY || !prio.ok)) {
        write_stderr(priority_warning(prio.priority));
      }
      warned = true;
    }
    sleep_ns(CHECK_MS * 1'000'000);
    if (const auto d = check_beats(*record, record->elapsed_ms(), OURS, me, calls, roots)) {
      write_stderr(demotion_message(*d));
    }
  }
}

} // namespace

} // namespace zt41_rt::watchdog

namespace zt41_rt {

void watch() {
  using namespace watchdog;
  std::call_once(STARTED, [] {
    const auto allowed = affinity();
    if (!allowed || allowed->empty()) return;
    // Owned by the threads; they live for the process, so it is never freed.
    auto record = std::make_shared<Record>(*allowed);
    for (std::size_t j = 0; j < record->beat_count; ++j) {
      if (auto h = spawn("zt41-rt-canary", [record, j] { canary(record, j); })) {
        record->canaries.push_back(h->detach());
      }
    }
    if (auto h = spawn("zt41-rt-watchdog", [record] { watchdog_main(record); })) {
      // Never freed: the handle outlives every thread that might unpark it.
      WATCHDOG.store(new Thread(h->detach()), std::memory_order_release);
    }
  });
}

} // namespace zt41_rt
