#pragma once
// The host's transport at the start of a sub-block. Optional fields are absent
// when the host did not tell them.
#include <cstdint>
#include <optional>
#include <utility>

namespace hostwire::transport {

struct Transport {
  bool playing = false;
  bool recording = false;
  std::optional<bool> preroll_active;
  float sample_rate = 0.0f;  // Hz, from the block setup
  std::optional<double> tempo;  // beats per minute
  std::optional<std::int32_t> time_sig_numerator;
  std::optional<std::int32_t> time_sig_denominator;
  std::optional<std::int64_t> pos_samples;
  std::optional<double> pos_seconds;
  std::optional<double> pos_beats;  // quarter notes
  std::optional<double> host_bar_start_pos_beats;
  std::optional<std::int32_t> host_bar_number;
  std::optional<std::pair<std::int64_t, std::int64_t>> loop_range_samples;
  std::optional<std::pair<double, double>> loop_range_seconds;
  std::optional<std::pair<double, double>> loop_range_beats;

  // The host's bar number, else floor(beats / bar length) derived from the
  // position and time signature; none when it cannot be derived.
  std::optional<std::int32_t> bar_number() const noexcept;
  // The host's bar start in beats, else bar length * floor(beats / bar length).
  std::optional<double> bar_start_pos_beats() const noexcept;

private:
  std::optional<double> position_beats() const noexcept;
  std::optional<double> bar_length_beats() const noexcept;
};

} // namespace hostwire::transport
