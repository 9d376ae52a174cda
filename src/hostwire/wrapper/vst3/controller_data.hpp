#pragma once
// Controller-side data of the VST3 plug-in object: the 2080 hidden MIDI
// parameters through which a host delivers controllers, channel pressure and
// pitch bend, and the unit tree built from the parameters' group paths.
#include "hostwire/wrapper/vst3/abi.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostwire::wrapper::vst3 {

// Hidden parameter k (0..2079) has id kMidiCcStart + k: channel k / 130, and
// n = k mod 130 is controller n, or channel pressure (128), or pitch bend (129).
inline constexpr abi::ParamID kMidiCcStart = 0x7FFFF7E0u;
inline constexpr abi::int32 kMidiHiddenParams = 16 * 130;

// The hidden id for a host's MIDI mapping query, or nothing for another bus,
// a channel above 15 or a controller number of 130 or more (the channel and
// the number are read as unsigned 16-bit numbers).
constexpr std::optional<abi::ParamID> midi_controller_param(abi::int32 bus, abi::int16 channel,
                                                            abi::CtrlNumber controller) noexcept {
  const auto ch = static_cast<std::uint16_t>(channel);
  const auto n = static_cast<std::uint16_t>(controller);
  if (bus != 0 || ch > 15 || n >= 130) return std::nullopt;
  return kMidiCcStart + ch * 130u + n;
}

// The value hidden parameter k (0..2079) stands at before the host delivers
// one: a pitch bend at its centre (0.5, no bend), a controller or the channel
// pressure at 0.
constexpr float hidden_midi_default(abi::int32 k) noexcept { return k % 130 == abi::kPitchBend ? 0.5f : 0.0f; }

// The record of hidden parameter k (0..2079): id, titles, its default, flags
// read-only and hidden; everything else zero.
abi::ParameterInfo hidden_midi_param_info(abi::int32 k) noexcept;

// The zero-terminated UTF-16 text as UTF-8; nothing when it holds an unpaired
// surrogate.
std::optional<std::string> utf16_to_utf8(const char16_t* text);

struct ParamUnit {
  std::string name;
  abi::UnitID parent = abi::kRootUnitId;
};

// Units sorted by full group path (unit id = position + 1; the root unit 0 is
// implicit) and the unit of each parameter's host id.
struct ParamUnits {
  std::vector<ParamUnit> units;
  std::map<std::uint32_t, abi::UnitID> unit_by_host_id;

  // Over (host id, group path) pairs; paths use "/" between levels and every
  // prefix of a path gets a unit. An empty path is the root.
  static std::expected<ParamUnits, std::string>
  from_param_groups(const std::vector<std::pair<std::uint32_t, std::string>>& groups);

  abi::UnitID unit_of(std::uint32_t host_id) const noexcept {
    const auto it = unit_by_host_id.find(host_id);
    return it == unit_by_host_id.end() ? abi::kRootUnitId : it->second;
  }
};

} // namespace hostwire::wrapper::vst3
