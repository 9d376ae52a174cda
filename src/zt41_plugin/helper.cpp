/*
 * Runs the helper's loop and manages the life of its thread. Requests arrive as bits that wake
 * puts in the shared flags word, and help empties that word once per pass and runs the matching
 * duties. start wraps the spares and the crew hooks into Duties, then start_with spawns the
 * thread. The loop and the Helper share ownership of the flags and the stop signal.
 */
#include "zt41_plugin/helper.hpp"

#include "zt41_plugin/pool/budget.hpp"
#include "zt41_plugin/pool/crew.hpp"

#include <utility>

namespace zt41_plugin::helper {
namespace {

constexpr std::uint64_t IDLE_PARK_NS = 500'000'000;

} // namespace

void help(Shared& shared, const Duties& duties, const drive::Calibration& calibration) {
  std::optional<drive::Job> job;
  while (!shared.stop.load(std::memory_order_acquire)) {
    // Reads and clears in one atomic step, so a bit set just afterwards stays for the next pass.
    const std::uint32_t f = shared.flags.exchange(0, std::memory_order_acq_rel);
    const bool worked = calibration.step(job);
    if (f != 0) {
      if ((f & MEND) != 0 && duties.mend) duties.mend(shared.stop);
      // stop is read again because mending may have been cut short by it.
      if ((f & SERVE) != 0 && !shared.stop.load(std::memory_order_acquire) && duties.serve) duties.serve();
      continue;
    }
    if (worked) continue;
    zt41_rt::park_timeout(IDLE_PARK_NS);
    if (duties.refresh) duties.refresh();
  }
  job.reset();
}

Crew crew_of(std::shared_ptr<pool::Crew> crew) {
  return Crew{[crew] {
                if (crew) crew->serve();
              },
              [] { pool::BUDGET.refresh(); }};
}

std::expected<Helper, std::string> Helper::start(std::shared_ptr<engine::Spares> spares, Crew crew,
                                                 drive::Calibration calibration) {
  Duties duties;
  duties.mend = [spares = std::move(spares)](const std::atomic<bool>& stop) {
    if (spares) spares->mend_until(stop);
  };
  duties.serve = std::move(crew.serve);
  duties.refresh = std::move(crew.refresh);
  return start_with(std::move(duties), std::move(calibration));
}

std::expected<Helper, std::string> Helper::start_with(Duties duties, drive::Calibration calibration) {
  auto shared = std::make_shared<Shared>();
  // calibration is captured by copy, since the original is still needed below and then moved into
  // State.
  auto handle = zt41_rt::spawn("zt41-helper", [shared, duties = std::move(duties), calibration]() {
    help(*shared, duties, calibration);
  });
  if (!handle) return std::unexpected(handle.error());
  calibration.store->set_helper(handle->thread());
  return Helper(std::make_unique<State>(State{std::move(shared), std::move(calibration), std::move(*handle)}));
}

Helper::~Helper() { drop(); }

void Helper::drop() noexcept {
  if (!state_) return;
  // The store forgets the thread before it ends. Setting stop ahead of the unpark lets the woken
  // loop see it at once instead of parking again.
  state_->calibration.store->set_helper(std::nullopt);
  state_->shared->stop.store(true, std::memory_order_release);
  zt41_rt::JoinHandle thread = std::move(state_->thread);
  thread.thread().unpark();
  thread.join();
  state_.reset();
}

void Helper::wake(std::uint32_t flags) const noexcept {
  if (flags == 0 || !state_) return;
  state_->shared->flags.fetch_or(flags, std::memory_order_release);
  state_->thread.thread().unpark();
}

} // namespace zt41_plugin::helper
