/*
 * Works out bar number and bar start when the host gave none, from the position in beats and the
 * bar length. If either is unknown, so is the result.
 */
#include "hostwire/transport.hpp"

#include <cmath>

namespace hostwire::transport {

std::optional<double> Transport::position_beats() const noexcept {
  if (pos_beats) return *pos_beats;
  if (tempo && pos_seconds) return *pos_seconds / 60.0 * *tempo;
  // For example, 48000 samples at 48000 Hz and 120 beats per minute give 2 beats.
  if (tempo && pos_samples)
    return *tempo * (static_cast<double>(*pos_samples) / sample_rate / 60.0);
  return std::nullopt;
}

std::optional<double> Transport::bar_length_beats() const noexcept {
  if (!time_sig_numerator || !time_sig_denominator) return std::nullopt;
  // In quarter notes: 6/8 gives 3.
  const double length =
      static_cast<double>(*time_sig_numerator) / static_cast<double>(*time_sig_denominator) * 4.0;
  // A zero or negative signature has no bars.
  if (!std::isfinite(length) || !(length > 0.0)) return std::nullopt;
  return length;
}

std::optional<std::int32_t> Transport::bar_number() const noexcept {
  if (host_bar_number) return host_bar_number;
  const auto beats = position_beats();
  const auto length = bar_length_beats();
  if (!beats || !length) return std::nullopt;
  // Floor keeps positions before zero in order: beat -1 in 4/4 is bar -1, not 0.
  const double bar = std::floor(*beats / *length);
  // Converting an out-of-range double to an integer is undefined, so the range is tested first.
  if (!(bar >= -2147483648.0 && bar <= 2147483647.0)) return std::nullopt;  // NaN too
  return static_cast<std::int32_t>(bar);
}

std::optional<double> Transport::bar_start_pos_beats() const noexcept {
  if (host_bar_start_pos_beats) return host_bar_start_pos_beats;
  const auto beats = position_beats();
  const auto length = bar_length_beats();
  if (!beats || !length) return std::nullopt;
  return *length * std::floor(*beats / *length);
}

} // namespace hostwire::transport
