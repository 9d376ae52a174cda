#pragma once
// The context given to `Plugin::initialize`.
#include <cstdint>
#include <optional>

namespace hostwire::context::init {

// Holds the latency the plug-in reports until `initialize` returns; the wrapper
// then compares it with the instance's latency and tells the host on a change.
class InitContext {
public:
  // Latency in samples.
  void report_latency(std::uint32_t samples) noexcept { latency_ = samples; }
  std::optional<std::uint32_t> reported_latency() const noexcept { return latency_; }

private:
  std::optional<std::uint32_t> latency_;
};

} // namespace hostwire::context::init
