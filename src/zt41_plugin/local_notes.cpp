/*
 * Keeps one flag per MIDI channel and note, one per on-screen note, and a merged 128-bit set
 * derived from both. A press or release changes its source's flag first, then the merged bit where
 * the outcome differs, and the result says whether the engine must hear it. The merged set is
 * stored, not computed on reading, so any new way of changing a flag must update it too.
 */
#include "zt41_plugin/local_notes.hpp"

#include <cmath>

#include "zt41_plugin/saturate.hpp"

namespace zt41_plugin::local_notes {

std::uint8_t cc_byte(float value) noexcept {
  const float clamped = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;  // NaN gives 0
  // 0.5 becomes 63.5 and rounds up to 64.
  return saturate<std::uint8_t>(std::round(clamped * 127.0f));
}

bool Sources::channel_held(std::uint8_t note) const noexcept {
  if (note > 127) return false;
  for (std::size_t ch = 0; ch < 16; ++ch)
    if (channels_[ch * 128 + note] != 0) return true;
  return false;
}

void Sources::set_merged(std::uint8_t note, bool held) noexcept {
  const std::uint64_t bit = std::uint64_t{1} << (note % 64);
  if (held) merged_[note / 64] |= bit;
  else merged_[note / 64] &= ~bit;
}

bool Sources::physical(std::uint8_t channel, std::uint8_t note, bool on) noexcept {
  if (channel > 15 || note > 127) return false;
  channels_[channel * 128u + note] = on ? 1 : 0;
  const bool held = local_[note] != 0 || channel_held(note);
  set_merged(note, held);
  // A release that no source had pressed also returns true.
  return on || !held;
}

bool Sources::local(std::uint8_t note, bool on) noexcept {
  if (note > 127) return false;
  if ((local_[note] != 0) == on) return false;
  local_[note] = on ? 1 : 0;
  if (on) {
    set_merged(note, true);
    return true;
  }
  if (channel_held(note)) return false;
  set_merged(note, false);
  return true;
}

bool Sources::drop_local(std::uint8_t note) noexcept {
  if (note > 127 || local_[note] == 0) return false;
  local_[note] = 0;
  if (channel_held(note)) return false;
  set_merged(note, false);
  return true;
}

void Sources::clear() noexcept {
  channels_.fill(0);
  local_.fill(0);
  merged_ = {};
}

} // namespace zt41_plugin::local_notes
