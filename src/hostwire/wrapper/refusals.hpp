#pragma once
// The host mistakes an instance refuses (a call out of order, on a thread the
// format forbids, concurrently with a call it must not overlap, or with a null
// function in a host record). Each kind is logged once per instance, so a host
// that repeats the mistake every block does not flood the log. Any thread; the
// first refusal of a kind writes one log line (the logger's short lock).
#include "hostwire/log.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace hostwire::wrapper {

enum class Refusal : std::uint8_t {
  ProcessInactive,     // process before activate or after deactivate
  StartInactive,       // start_processing while not active
  ActivateActive,      // activate while already active
  Overlap,             // a second user of the audio thread's queues (flush during process)
  NullHostFunction,    // a host record with a null function the format requires
  NullPlugin,          // a call with a null plug-in or instance record
};

class Refusals {
public:
  // Records the refusal; logs `message` when it is the first of its kind.
  void refuse(Refusal kind, std::string_view message) noexcept {
    const std::uint32_t bit = std::uint32_t{1} << static_cast<unsigned>(kind);
    if ((seen_.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) log::warn(message);
  }
  // Whether a refusal of this kind has happened (for tests and tools).
  bool seen(Refusal kind) const noexcept {
    return (seen_.load(std::memory_order_relaxed) & (std::uint32_t{1} << static_cast<unsigned>(kind))) != 0;
  }

private:
  std::atomic<std::uint32_t> seen_{0};
};

} // namespace hostwire::wrapper
