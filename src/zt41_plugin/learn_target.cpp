/*
 * Finds the parameter behind a learnable row and converts a 7-bit controller value to that
 * parameter's normalized scale. The free `normalized_for` sends the two oscillator frequency knobs
 * through the dial law and hands other rows to `Target::normalized_for`, which chooses by
 * parameter kind. `Target` keeps no state beyond the parameter handle.
 */
#include "zt41_plugin/learn_target.hpp"

#include <algorithm>

#include "zt41/freq_dial.hpp"

namespace zt41_plugin::learn {
namespace {
using hostwire::params::internals::ParamKind;
} // namespace

float Target::normalized_for(std::uint8_t value) const noexcept {
  const std::uint32_t c = std::min<std::uint32_t>(value, 127);
  switch (ptr_.kind()) {
  case ParamKind::Float: return static_cast<float>(c) / 127.0f;
  case ParamKind::Bool: return c < 64 ? 0.0f : 1.0f;
  case ParamKind::Int: {
    const auto steps = ptr_.step_count();
    if (!steps) return static_cast<float>(c) / 127.0f;
    const std::uint64_t s = *steps;
    // With s = 4 there are five equal bands: 64 gives 64 * 5 / 128 = 2 and 127 gives 4.
    const std::uint64_t index = std::min<std::uint64_t>(s, c * (s + 1) / 128);
    const float position = static_cast<float>(index) / static_cast<float>(std::max<std::uint64_t>(s, 1));
    // Going through the plain value yields the parameter's own normalized value for that step.
    return ptr_.preview_normalized(ptr_.preview_plain(position));
  }
  case ParamKind::Enum: {
    const std::uint64_t n = ptr_.as_enum()->len();
    // With n = 3, values up to 42 give index 0 and 43 gives 129 / 128 = 1.
    const std::uint64_t index = std::min<std::uint64_t>(n - 1, n * c / 128);
    return static_cast<float>(index) / static_cast<float>(std::max<std::uint64_t>(n - 1, 1));
  }
  }
  return 0.0f;
}

bool Target::at(float normalized) const noexcept {
  const float current = ptr_.unmodulated_normalized_value();
  if (ptr_.kind() == ParamKind::Bool) return (current > 0.5f) == (normalized > 0.5f);
  // Compares plain values, so two positions within the same step count as equal.
  return ptr_.preview_plain(normalized) == ptr_.preview_plain(current);
}

std::optional<std::uint32_t> Target::positions() const noexcept {
  switch (ptr_.kind()) {
  case ParamKind::Float: return std::nullopt;
  case ParamKind::Bool: return 2;
  case ParamKind::Int: {
    const auto steps = ptr_.step_count();
    if (!steps) return std::nullopt;
    return *steps + 1;
  }
  case ParamKind::Enum: return static_cast<std::uint32_t>(ptr_.as_enum()->len());
  }
  return std::nullopt;
}

std::optional<Target> target(const params::Zt41Params& params, std::size_t knob) noexcept {
  if (knob >= KNOBS) return std::nullopt;
  const auto ptr = params.find(LEARNABLE[knob].id);
  if (!ptr) return std::nullopt;
  return Target(*ptr);
}

hostwire::params::FloatParam* knob_param(const params::Zt41Params& params, std::size_t knob) noexcept {
  // The table must call the row a knob and the parameter must be a float; otherwise the result is
  // null.
  if (knob >= KNOBS || LEARNABLE[knob].kind != Kind::Knob) return nullptr;
  const auto ptr = params.find(LEARNABLE[knob].id);
  return ptr ? ptr->as_float() : nullptr;
}

float normalized_for(const params::Zt41Params& params, std::size_t knob, const Target& target,
                     std::uint8_t value) noexcept {
  const std::string_view id = knob < KNOBS ? LEARNABLE[knob].id : std::string_view{};
  const bool osc2 = id == "osc2_frequency";
  if (osc2 || id == "osc3_frequency") {
    const double x = static_cast<double>(std::min<std::uint32_t>(value, 127)) / 127.0;
    const auto pot = osc2 ? zt41::freq_dial::Pot::Osc2 : zt41::freq_dial::Pot::Osc3;
    // Read on each call, so a switch of dial law applies from the next value.
    const bool dial = params.hardware_dials->load(std::memory_order_relaxed);
    return static_cast<float>(zt41::freq_dial::wiper_at(pot, dial, x));
  }
  return target.normalized_for(value);
}

} // namespace zt41_plugin::learn
