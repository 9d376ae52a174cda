#pragma once
// Whole-state transfers through a host's IBStream, and the speaker
// arrangement of a bus's channel count.
#include "hostwire/wrapper/vst3/abi.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hostwire::wrapper::vst3 {

// Writes every byte, calling write again for what a short write left. A failed
// write, or one that makes no progress, gives kResultFalse (so a truncated
// state is never reported as saved); an empty input gives kResultFalse too.
abi::tresult write_all(abi::IBStream& stream, std::span<const std::uint8_t> bytes) noexcept;

// Reads the bytes from the stream's position to its end: tell, seek to the end,
// seek back, then reads of at most 65,536 bytes, the buffer growing only by
// what arrived. Nothing when a position call fails, the end lies before the
// position, a read fails, or the stream ends early; also nothing when memory
// runs out, or when more than `limit` bytes remain (then nothing is read).
std::optional<std::vector<std::uint8_t>> read_rest(abi::IBStream& stream,
                                                   std::size_t limit = SIZE_MAX) noexcept;

// The speaker arrangement for n channels: 1 mono, 2 stereo, 5, 6, 7 and 8 the
// surround sets, any other n its n lowest bits.
constexpr abi::SpeakerArrangement speaker_arrangement(std::uint32_t n) noexcept {
  switch (n) {
  case 1: return abi::SpeakerArr::kMono;
  case 2: return abi::SpeakerArr::kStereo;
  case 5: return abi::SpeakerArr::k50;
  case 6: return abi::SpeakerArr::k51;
  case 7: return abi::SpeakerArr::k70Cine;
  case 8: return abi::SpeakerArr::k71Cine;
  default: return n >= 64 ? ~abi::SpeakerArrangement{0} : (abi::SpeakerArrangement{1} << n) - 1;
  }
}

} // namespace hostwire::wrapper::vst3
