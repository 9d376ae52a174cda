#pragma once
// Key lists and note priority of one voice: the keys that are down, the keys
// waiting for a retrigger gap, the keys in their short release window, and a
// sample clock. Once per sample `step` turns the lists into one key choice and
// one gate for the keyboard circuit.
//
// Key numbers are MIDI key minus 41 (MIDI 41 is key 0, MIDI 84 is key 43, the
// top of the 44-key range); keys outside 0..43 are kept and reported as an
// overflow. Every list lives in fixed storage for all 128 MIDI keys, so neither
// `note`, `step` nor a copy allocates: a voice copied from its prototype is
// ready for the audio thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zt41/panel.hpp"

namespace zt41::voice {

// The key choice of one sample.
struct KeyStep {
  bool chosen = false;         // a key is down or releasing
  std::int64_t key = 0;        // the key to play, 0..43 (0 when none is chosen)
  std::int64_t upper_key = 0;  // Low priority: highest in-range candidate; else equal to key
  std::int32_t overflow = 0;   // chosen key minus its clamped value; the last one when none
  bool gate = false;           // a key is down and none is waiting
  std::uint8_t contour_flag = 0; // 0 here; the voice puts the jacks' flag in
};

// A key with the sample at which its release window ends.
struct Release {
  std::int32_t key;  // MIDI key minus 41
  std::uint64_t due; // sample time
};

class Keys {
public:
  static constexpr std::size_t CAPACITY = 128; // one entry per MIDI key
  static constexpr std::int32_t OFFSET = 41;   // MIDI key of key 0
  static constexpr std::int64_t TOP = 43;      // highest key of the keyboard

  // sample_rate in Hz. Retrigger gap round(rate × 13 ms), release window
  // round(rate × 2 ms), both rounded half away from zero.
  explicit Keys(double sample_rate) noexcept;

  // A key event (MIDI key; above 127 ignored). With `retrigger` a new key
  // waits until the gate has been low for the retrigger gap. Audio thread.
  void note(std::uint32_t midi_key, bool on, bool retrigger) noexcept;

  // One sample: drops ended releases, admits waiting keys, computes the gate
  // and chooses the key; advances the clock by one sample. Call exactly once
  // per sample before any circuit is stepped. Audio thread.
  KeyStep step(Priority priority) noexcept;

  std::span<const std::int32_t> down() const noexcept { return {down_.data(), down_n_}; }
  std::span<const std::int32_t> waiting() const noexcept { return {waiting_.data(), waiting_n_}; }
  std::span<const Release> releases() const noexcept { return {releases_.data(), releases_n_}; }
  std::uint64_t now() const noexcept { return now_; }
  std::uint64_t gap() const noexcept { return gap_; }
  std::uint64_t release_window() const noexcept { return release_window_; }
  double sample_rate() const noexcept { return sample_rate_; }
  // The gate of the last step.
  bool gate() const noexcept { return previous_gate_; }

private:
  std::optional<std::uint64_t> gate_fall_;
  std::array<std::int32_t, CAPACITY> down_{};
  std::size_t down_n_ = 0;
  std::array<Release, CAPACITY> releases_{};
  std::size_t releases_n_ = 0;
  std::array<std::int32_t, CAPACITY> waiting_{};
  std::size_t waiting_n_ = 0;
  double sample_rate_;
  std::array<std::uint64_t, CAPACITY> stamps_{}; // press stamps by MIDI key
  std::uint64_t presses_ = 0;
  std::uint64_t gap_ = 0;            // samples
  std::uint64_t release_window_ = 0; // samples
  std::uint64_t now_ = 0;
  std::int32_t last_overflow_ = 0;
  bool previous_gate_ = false;
};

} // namespace zt41::voice
