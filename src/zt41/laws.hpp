#pragma once
// Pot and taper laws: a knob position (fraction 0..1) to what the real
// potentiometer presents, a wiper fraction or a resistance in ohms. Most are
// measured curves: (position, value) points joined linearly for wiper
// fractions and geometrically for resistances, some with an audio-taper tail
// below the first point. Every law clamps its input to 0..1 first (NaN counts
// as 0). Pure functions; callers cache results by the exact knob value.
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <span>

namespace zt41::voice {

// One measured point of a pot law: knob position and value.
struct LawPoint {
  double x;
  double v;
};

// One breakpoint of a piecewise-linear law in any precision.
template <class T> struct Knot {
  T x;
  T v;
};

// Piecewise-linear join through `points` (members x and v, abscissas
// increasing): the first value at or below the first abscissa (also for NaN),
// the last value above the last; an input equal to an abscissa gives exactly
// that point's value. The one interpolation of every piecewise law.
template <class Points, class T>
constexpr T piecewise(const Points& points, T x) noexcept {
  const std::size_t n = std::size(points);
  if (!(x > points[0].x)) return points[0].v;
  for (std::size_t i = 1; i < n; ++i) {
    if (x <= points[i].x) {
      if (x == points[i].x) return points[i].v;
      const auto& a = points[i - 1];
      const auto& b = points[i];
      return a.v + (x - a.x) * (b.v - a.v) / (b.x - a.x);
    }
  }
  return points[n - 1].v;
}

// Measured contour-time pots: (position, ohms), positions increasing.
inline constexpr std::array<LawPoint, 8> FILTER_ATTACK_TIME{{{0.15, 10490},
                                                             {0.2, 13560},
                                                             {0.4, 27640},
                                                             {0.5, 36020},
                                                             {0.6, 46900},
                                                             {0.7, 225900},
                                                             {0.85, 669000},
                                                             {1.0, 946800}}};
inline constexpr std::array<LawPoint, 8> FILTER_DECAY_TIME{{{0.15, 10470},
                                                            {0.2, 15940},
                                                            {0.4, 33120},
                                                            {0.5, 43460},
                                                            {0.6, 52190},
                                                            {0.7, 236800},
                                                            {0.85, 581700},
                                                            {1.0, 768200}}};
inline constexpr std::array<LawPoint, 8> LOUDNESS_ATTACK_TIME{{{0.15, 10450},
                                                               {0.2, 14130},
                                                               {0.4, 30970},
                                                               {0.5, 41850},
                                                               {0.6, 47290},
                                                               {0.7, 267000},
                                                               {0.85, 703800},
                                                               {1.0, 982600}}};
inline constexpr std::array<LawPoint, 8> LOUDNESS_DECAY_TIME{{{0.15, 10470},
                                                              {0.2, 13000},
                                                              {0.4, 27420},
                                                              {0.5, 37040},
                                                              {0.6, 44530},
                                                              {0.7, 206400},
                                                              {0.85, 558500},
                                                              {1.0, 755400}}};

// The knob position clamped to 0..1; NaN gives 0, so no NaN reaches a table.
inline double knob_unit(double x) noexcept { return x >= 0.0 ? (x <= 1.0 ? x : 1.0) : 0.0; }

// Audio taper T(x) = (81^x - 1) / 80: 0 at 0, 1 at 1.
double audio_taper(double x) noexcept;

// Wiper fractions (linear joins of measured points).
double cutoff_track(double x) noexcept;
double volume_track(double x) noexcept; // oscillator and noise VOLUME knobs
double sustain_track(double x) noexcept;
double contour_amount_track(double x) noexcept;

// Resistance of the EMPHASIS pot section in the filter (ohms): 50 kΩ at 0,
// falling to 0 Ω at 1.
double emphasis_r14(double x) noexcept;

// GLIDE pot resistance (ohms): 0 at 0, 5 MΩ at 1.
double glide_pot(double x) noexcept;

// Contour time pot resistance (ohms) for one measured table: audio tail below
// the first point (0 Ω at 0), geometric joins, the last value beyond the last
// point. The table must hold at least one point (an empty one aborts).
double time_pot(std::span<const LawPoint> table, double x) noexcept;

// EXTERNAL INPUT VOLUME wiper fraction g.
double ext_taper(double x) noexcept;

// The 1 MΩ EXTERNAL INPUT VOLUME pot at a knob position.
struct ExtVolume {
  double wiper;             // g, 0..1
  double source_resistance; // g × 1 MΩ × (1 − g): resistance seen at the wiper (ohms)
  double lower_leg;         // g × 1 MΩ: wiper to ground (ohms)
};
ExtVolume ext_volume(double x) noexcept;

// FEEDBACK amount: 0 at or below 0 (and for NaN), min(x, 1)^2.356915448856724.
double feedback_law(double x) noexcept;

// Values from outside the panel (jacks, engine, host) are checked where they
// enter a voice: a non-finite value counts as 0, a finite one is limited to
// what the circuit can carry. `outside` does both; the limits follow.
inline double outside(double x, double limit) noexcept {
  if (!std::isfinite(x)) return 0.0;
  return x < -limit ? -limit : (x > limit ? limit : x);
}
// A control voltage at a jack (V): the instrument's +-10 V supplies.
inline constexpr double JACK_VOLTS = 10.0;
// The external-input sample (full scale +-1 is +-5 V at the jack): the rails.
inline constexpr double EXTERNAL_LIMIT = 2.0;
// Per-oscillator drift (cents) and the reduced voice's cutoff offset (log2 Hz).
inline constexpr double DRIFT_CENTS = 1200.0;
inline constexpr double CUTOFF_OFFSET = 10.0;
// Drive amounts and gains handed to the filters.
inline constexpr double DRIVE_LIMIT = 1000.0;
// A FEEDBACK amount: 0..1, a non-finite one 0.
inline double feedback_amount(double x) noexcept { return x > 0.0 ? (x < 1.0 ? x : (std::isfinite(x) ? 1.0 : 0.0)) : 0.0; }

// Nominal tapers of the pots (1 MΩ, 5 MΩ and 50 kΩ audio pots), in ohms.
double time_pot_drawn(double x) noexcept;
double glide_pot_drawn(double x) noexcept;
double emphasis_r14_drawn(double x) noexcept;

} // namespace zt41::voice
