#pragma once
// What the editor window shows of the audio thread: lane and output peaks,
// the overload level, the wheels and the voice lamps.
//
// Threads: the audio thread writes (stores, and integer fetch-max of the
// peaks only while `watchers` is above 0); the editor window reads, swaps the
// peaks with 0 and counts itself in `watchers`. Every field is a 32-bit
// atomic; floats are kept as their bit patterns, because non-negative f32
// patterns compared as unsigned integers order like the floats.
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

namespace zt41_plugin::editor {

inline constexpr std::size_t METER_LANES = 10;

struct Meters {
  Meters() = default;
  Meters(const Meters&) = delete;
  Meters& operator=(const Meters&) = delete;

  std::array<std::atomic<std::uint32_t>, METER_LANES> lanes{}; // peak per lane since the editor's last swap
  std::atomic<std::uint32_t> overload{0};
  std::atomic<std::uint32_t> pitch{std::bit_cast<std::uint32_t>(0.5f)}; // pitch-wheel position 0..1
  std::atomic<std::uint32_t> modulation{0};                            // modulation-wheel position 0..1
  std::atomic<std::uint32_t> lamps{0};                                 // bit i: voice lamp i
  std::atomic<std::uint32_t> output{0};                                // output peak since the last swap
  std::atomic<std::uint32_t> watchers{0};                              // open editor windows

  static float value(const std::atomic<std::uint32_t>& field) noexcept {
    return std::bit_cast<float>(field.load(std::memory_order_relaxed));
  }
  static void store(std::atomic<std::uint32_t>& field, float v) noexcept {
    field.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed);
  }
  // Raises a peak to `v` (a non-negative finite float).
  static void raise(std::atomic<std::uint32_t>& field, float v) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    std::uint32_t seen = field.load(std::memory_order_relaxed);
    while (seen < bits && !field.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
    }
  }
};

} // namespace zt41_plugin::editor
