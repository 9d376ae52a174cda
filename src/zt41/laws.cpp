/*
 * Converts knob positions into track fractions, resistances and gains. Each position is first
 * brought into 0..1, then read from a table by a linear or geometric join, or put through the
 * audio taper formula. The functions ending in _drawn use the plain taper in place of a table. All
 * of them are pure functions of their arguments and the constant tables.
 */
#include "zt41/laws.hpp"


#include "zt41/maths.hpp"
#include "zt41/panic.hpp"

namespace zt41::voice {

namespace {

constexpr std::array<LawPoint, 7> CUTOFF{{{0, 0}, {0.1, 0.0582}, {0.3, 0.2669}, {0.5, 0.5},
                                          {0.7, 0.7304}, {0.9, 0.9346}, {1, 1}}};
constexpr std::array<LawPoint, 6> VOLUME{
    {{0, 0}, {0.2, 0.1548}, {0.4, 0.3777}, {0.6, 0.6226}, {0.8, 0.8453}, {1, 1}}};
constexpr std::array<LawPoint, 7> SUSTAIN{{{0, 0}, {0.2, 0.1611}, {0.4, 0.3735}, {0.5, 0.4924},
                                           {0.6, 0.6185}, {0.8, 0.8375}, {1, 1}}};
constexpr std::array<LawPoint, 6> CONTOUR_AMOUNT{
    {{0, 0}, {0.25, 0.208}, {0.4, 0.3796}, {0.5, 0.5111}, {0.75, 0.795}, {1, 1}}};
// Values for geometric() must be above zero, since it takes ratios of neighbours. This table stops
// at 0.85, and emphasis_r14() covers the rest.
constexpr std::array<LawPoint, 10> EMPHASIS{{{0, 50000},
                                             {0.2, 30680},
                                             {0.25, 18820},
                                             {0.3, 9470},
                                             {0.4, 3640},
                                             {0.5, 2910},
                                             {0.6, 2300},
                                             {0.7, 1548},
                                             {0.75, 1350},
                                             {0.85, 834}}};
constexpr std::array<LawPoint, 4> GLIDE{{{0.25, 162000}, {0.5, 257000}, {0.75, 2100000}, {1, 5000000}}};
constexpr std::array<LawPoint, 6> EXT{{{0.2, 0.01181},
                                       {0.4, 0.02845},
                                       {0.5, 0.0371},
                                       {0.6, 0.04645},
                                       {0.8, 0.50938},
                                       {1, 1}}};

// T(x) without the clamp, for arguments already in 0..1.
double taper(double x) noexcept { return (maths::pow(81.0, x) - 1.0) / 80.0; }

// Linear join through points starting at position 0 and ending at 1; x in 0..1.
double linear(std::span<const LawPoint> t, double x) noexcept { return piecewise(t, x); }

// Geometric join with an audio tail below the first point and the last value
// beyond the last point; x in 0..1. An exact point returns its value.
double geometric(std::span<const LawPoint> t, double x) noexcept {
  const LawPoint& first = t.front();
  // The tail scales the taper to meet the first point: GLIDE at 0.125 gives 162000 × 0.00915 /
  // 0.025, about 59.3 kΩ, and 0 at x = 0. A table starting at 0 returns its exact value before the
  // division by taper(0) = 0.
  if (x <= first.x) {
    if (x == first.x) return first.v;
    return first.v * taper(x) / taper(knob_unit(first.x));
  }
  // Positions must ascend, so the first point not below x closes the segment. GLIDE at 0.375 lies
  // halfway between 162 kΩ and 257 kΩ and gives their geometric mean, about 204 kΩ.
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i].x < x) continue;
    if (t[i].x == x) return t[i].v;
    const LawPoint& a = t[i - 1];
    const LawPoint& b = t[i];
    return a.v * maths::pow(b.v / a.v, (x - a.x) / (b.x - a.x));
  }
  return t.back().v;
}

} // namespace

// The ends stay at 0 and 1, while the middle gives (9 - 1) / 80 = 0.1.
double audio_taper(double x) noexcept { return taper(knob_unit(x)); }

double cutoff_track(double x) noexcept { return linear(CUTOFF, knob_unit(x)); }
double volume_track(double x) noexcept { return linear(VOLUME, knob_unit(x)); }
double sustain_track(double x) noexcept { return linear(SUSTAIN, knob_unit(x)); }
double contour_amount_track(double x) noexcept { return linear(CONTOUR_AMOUNT, knob_unit(x)); }

// Both branches meet at 834 Ω. At 0.925 the upper one gives about 349 Ω.
double emphasis_r14(double x) noexcept {
  x = knob_unit(x);
  if (x <= 0.85) return geometric(EMPHASIS, x);
  // Reversed audio taper from 834 Ω at 0.85 down to 0 Ω at 1; the
  // denominator's argument is 1 − 0.85 as computed in doubles.
  return 834.0 * taper(1.0 - x) / taper(1.0 - 0.85);
}

double glide_pot(double x) noexcept { return geometric(GLIDE, knob_unit(x)); }

double time_pot(std::span<const LawPoint> table, double x) noexcept {
  // geometric() reads the front and back points, which an empty span does not have.
  if (table.empty()) zt41::panic("time_pot called with an empty table");
  return geometric(table, knob_unit(x));
}

double ext_taper(double x) noexcept { return geometric(EXT, knob_unit(x)); }

ExtVolume ext_volume(double x) noexcept {
  const double g = ext_taper(x);
  // For a 1 MΩ track split at g, the second value is its two parts in parallel and the third the
  // part g alone: g = 0.5 gives 250 kΩ and 500 kΩ.
  return {g, g * 1000000.0 * (1.0 - g), g * 1000000.0};
}

double feedback_law(double x) noexcept {
  // Written as a negated test so that NaN also returns 0.
  if (!(x > 0.0)) return 0.0;
  return maths::pow(x < 1.0 ? x : 1.0, 2.356915448856724);
}

double time_pot_drawn(double x) noexcept { return audio_taper(x) * 1000000.0; }
double glide_pot_drawn(double x) noexcept { return audio_taper(x) * 5000000.0; }
double emphasis_r14_drawn(double x) noexcept { return taper(1.0 - knob_unit(x)) * 50000.0; }

} // namespace zt41::voice
