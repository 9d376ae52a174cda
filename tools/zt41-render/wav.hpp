#pragma once
// The 32-bit float WAV writer shared by the command-line tools.
#include <cstdint>
#include <cstdio>
#include <span>

namespace zt41_render {

// Header of an IEEE-float WAV file holding `frames` sample frames of
// `channels` interleaved channels (mono by default).
void put_header(std::FILE* f, std::uint32_t rate, std::uint32_t frames, std::uint16_t channels = 1);

// Appends samples (interleaved when there are several channels), little-endian.
void put_samples(std::FILE* f, std::span<const float> samples);

} // namespace zt41_render
