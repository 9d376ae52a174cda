#pragma once
// The helper thread of one plug-in instance, "zt41-helper": the engine's slow
// work off the audio thread. It mends spare voices, serves the worker crew,
// measures AUTO GAIN curves one probe render at a time and, when there is
// nothing else to do, refreshes the machine-wide CPU budget.
//
// The audio thread asks for work only through `Shared::flags` (`wake`: an
// atomic OR and an unpark; no allocation, no lock). Bits set while the helper
// is busy are collected by its next pass, so no request is lost.
//
// Threads: `Helper::start` and dropping a `Helper` on the main thread (they
// start and join the thread); `Helper::wake` any thread, the audio thread
// included; `help` is the thread's body.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "zt41_plugin/drive.hpp"
#include "zt41_plugin/engine/spares.hpp"
#include "zt41_rt/thread.hpp"

namespace zt41_plugin::pool {
class Crew;
}

namespace zt41_plugin::helper {

inline constexpr std::uint32_t MEND = 1;  // the spare voices need mending
inline constexpr std::uint32_t SERVE = 2; // the crew needs serving

struct Shared {
  std::atomic<std::uint32_t> flags{0};
  std::atomic<bool> stop{false}; // set once, when the helper is dropped
};

// What the helper does besides AUTO GAIN. `mend` returns early once the stop
// flag reads set; `serve` serves the worker crew; `refresh` refreshes the
// machine-wide CPU budget (which re-probes at most every 500 ms itself).
struct Duties {
  std::function<void(const std::atomic<bool>& stop)> mend;
  std::function<void()> serve;
  std::function<void()> refresh;
};

// The crew's two hooks the helper calls (serving the crew, refreshing the
// budget); empty ones do nothing.
struct Crew {
  std::function<void()> serve;
  std::function<void()> refresh;
};

// The hooks of an engine's worker crew: serve that crew (nothing without one)
// and refresh the process-wide CPU budget.
Crew crew_of(std::shared_ptr<pool::Crew> crew);

// The help loop, until `shared.stop` reads set: take the flags, run one AUTO
// GAIN step; with flags, mend (bit 0) then serve (bit 1, unless stopping) and
// go round at once; else go round at once when the step worked; else park for
// at most 0.5 s and refresh the budget.
void help(Shared& shared, const Duties& duties, const drive::Calibration& calibration);

class Helper {
public:
  // Spawns "zt41-helper" and registers it with the calibration store, so that
  // an AUTO GAIN request wakes it. On a spawn error nothing is registered.
  static std::expected<Helper, std::string> start(std::shared_ptr<engine::Spares> spares, Crew crew,
                                                  drive::Calibration calibration);
  // The same with the duties spelled out.
  static std::expected<Helper, std::string> start_with(Duties duties, drive::Calibration calibration);

  Helper(Helper&&) noexcept = default;
  Helper& operator=(Helper&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Unregisters from the store, sets stop, unparks and joins the thread.
  ~Helper();

  // ORs `flags` into the flags word (release) and unparks the thread; nothing
  // when `flags` is 0. Audio thread allowed.
  void wake(std::uint32_t flags) const noexcept;

  const std::shared_ptr<Shared>& shared() const noexcept { return state_->shared; }

private:
  struct State {
    std::shared_ptr<Shared> shared;
    drive::Calibration calibration;
    zt41_rt::JoinHandle thread;
  };
  explicit Helper(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
  void drop() noexcept;
  std::unique_ptr<State> state_;
};

} // namespace zt41_plugin::helper
