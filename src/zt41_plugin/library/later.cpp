#include "zt41_plugin/library/later.hpp"

#include <thread>
#include <utility>

#include "hostwire/log.hpp"

namespace zt41_plugin::library {

void Later::add(Work work) {
  if (work.attempt) work_.push_back(std::move(work));
}

bool Later::retry(Instant now) {
  std::vector<Work> left;
  for (Work& w : work_) {
    const std::optional<std::string> why = w.attempt();
    if (!why) continue;
    if (now >= w.until) {
      hostwire::log::warn(w.what + " was not made: " + *why);
      continue;
    }
    left.push_back(std::move(w));
  }
  work_ = std::move(left);
  return !work_.empty();
}

void Later::finish() {
  while (retry(std::chrono::steady_clock::now())) std::this_thread::sleep_for(RETRY_PAUSE);
}

} // namespace zt41_plugin::library
