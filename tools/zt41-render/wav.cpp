/*
 * Writes float WAV data byte by byte, low byte first, whatever the host's order. The header states
 * the frame count up front, so a caller must know the total beforehand and then append frames
 * times channels samples.
 */
#include "wav.hpp"

#include <array>
#include <bit>

namespace zt41_render {
namespace {

void put16(std::FILE* f, std::uint16_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  std::fwrite(b, 1, 2, f);
}
void put32(std::FILE* f, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

} // namespace

void put_header(std::FILE* f, std::uint32_t rate, std::uint32_t frames, std::uint16_t channels) {
  const std::uint32_t block = 4u * channels;
  const std::uint32_t data_bytes = frames * block;
  std::fwrite("RIFF", 1, 4, f);
  // Counts what follows this field: 48000 mono frames are 192000 data bytes, giving 192050, which
  // is the file size of 192058 less 8.
  put32(f, 4 + (8 + 18) + (8 + 4) + (8 + data_bytes));
  std::fwrite("WAVE", 1, 4, f);
  std::fwrite("fmt ", 1, 4, f);
  put32(f, 18);
  put16(f, 3); // IEEE float
  put16(f, channels);
  put32(f, rate);
  put32(f, rate * block);
  put16(f, static_cast<std::uint16_t>(block)); // block align
  put16(f, 32); // bits per sample
  put16(f, 0);  // extension size
  std::fwrite("fact", 1, 4, f);
  put32(f, 4);
  put32(f, frames);
  std::fwrite("data", 1, 4, f);
  put32(f, data_bytes);
}

void put_samples(std::FILE* f, std::span<const float> samples) {
  std::array<unsigned char, 4096> buf{};
  std::size_t n = 0;
  for (const float s : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    for (int b = 0; b < 4; ++b) buf[n++] = static_cast<unsigned char>(bits >> (8 * b));
    // 4096 is a multiple of 4, so the buffer fills exactly after 1024 samples and never in the
    // middle of one.
    if (n == buf.size()) {
      std::fwrite(buf.data(), 1, n, f);
      n = 0;
    }
  }
  std::fwrite(buf.data(), 1, n, f);
}

} // namespace zt41_render
