#pragma once
// Learned controller values: how a learnable control finds its parameter in
// the parameter set, and how a 7-bit controller value becomes a normalized
// value of that parameter (stepped controls split the travel into equal
// bands; the FREQUENCY knobs follow their pot's law).
//
// Audio thread: nothing here allocates or locks.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "zt41_plugin/params.hpp"

namespace zt41_plugin::learn {

// MIDI learn's operations on a parameter of any kind.
class Target {
public:
  explicit Target(params::ParamPtr ptr) noexcept : ptr_(ptr) {}

  params::ParamPtr ptr() const noexcept { return ptr_; }
  // Controller value (0..127; larger counts as 127) to a normalized value.
  float normalized_for(std::uint8_t value) const noexcept;
  // Whether the parameter's unmodulated value already is the one `normalized`
  // stands for.
  bool at(float normalized) const noexcept;
  // The number of distinct values; none for a continuous parameter.
  std::optional<std::uint32_t> positions() const noexcept;

private:
  params::ParamPtr ptr_;
};

// The float parameter of a continuous knob; none for other rows and knob > 57.
hostwire::params::FloatParam* knob_param(const params::Zt41Params& params, std::size_t knob) noexcept;

// The parameter of any learnable row; none for knob > 57.
std::optional<Target> target(const params::Zt41Params& params, std::size_t knob) noexcept;

// The normalized value controller value `value` gives knob `knob`: the two
// FREQUENCY knobs turn to value / 127 of their travel and take the pot's
// wiper there (printed-dial law while `hardware_dials` is on); every other
// knob uses `target`'s own conversion.
float normalized_for(const params::Zt41Params& params, std::size_t knob, const Target& target,
                     std::uint8_t value) noexcept;

} // namespace zt41_plugin::learn
