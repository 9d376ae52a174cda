/*
 * Converts between knob position, wiper position and detune for two pots, each with its own
 * polynomial law and dial table. In semitone mode wiper_at inverts the law through wiper, and
 * knob_at evaluates it directly; in dial mode both read the same points with the columns swapped.
 * Inputs are clamped first, so results start from a valid position.
 */
#include "zt41/freq_dial.hpp"

#include <array>

#include "zt41/laws.hpp"

namespace zt41::freq_dial {

namespace {

struct Law {
  std::array<double, 5> c;                 // quartic coefficients c0..c4
  std::array<voice::LawPoint, 5> dial;     // (knob, wiper) dial points
  std::array<voice::LawPoint, 5> inverse;  // the same as (wiper, knob)
};

constexpr Law law_with(std::array<double, 5> c, std::array<voice::LawPoint, 5> dial) {
  Law l{c, dial, {}};
  for (std::size_t i = 0; i < dial.size(); ++i) l.inverse[i] = {dial[i].v, dial[i].x};
  return l;
}

constexpr std::array<Law, 2> LAWS{{
    law_with({16.75348, -0.651459, 0.194997, -0.005174, -0.000512},
             {{{0.0, 0.0334}, {1.0 / 6.0, 0.1195}, {0.5, 0.5}, {5.0 / 6.0, 0.9}, {1.0, 1.0}}}),
    law_with({16.634609, -0.799108, 0.818439, -0.073963, 0.039155},
             {{{0.0, 0.0008}, {1.0 / 6.0, 0.106}, {0.5, 0.5}, {5.0 / 6.0, 0.9209}, {1.0, 1.0}}}),
}};

const Law& law(Pot pot) noexcept { return LAWS[pot == Pot::Osc3 ? 1 : 0]; }

// Positions clamp to 0..1, NaN to 0.
using voice::knob_unit;

double law_semitones(const Law& l, double w) noexcept {
  const double u = knob_unit(w) - 0.5;
  const auto& c = l.c;
  // c[0] multiplies u and c[4] multiplies its fifth power. With no constant term, the centre gives
  // exactly 0.
  return u * (c[0] + u * (c[1] + u * (c[2] + u * (c[3] + u * c[4]))));
}

} // namespace

double semitones(Pot pot, double wiper) noexcept { return law_semitones(law(pot), wiper); }

double wiper(Pot pot, double s) noexcept {
  const Law& l = law(pot);
  const auto& c = l.c;
  if (s <= law_semitones(l, 0.0)) return 0.0;
  if (s >= law_semitones(l, 1.0)) return 1.0;
  // Newton's method starts from the linear term: 7.5 semitones on Osc2 starts at about 0.948. Each
  // step is clamped, and a NaN detune ends at 0.
  double w = knob_unit(s / c[0] + 0.5);
  for (int i = 0; i < 8; ++i) {
    const double u = w - 0.5;
    const double f = law_semitones(l, w) - s;
    const double df = c[0] + u * (2.0 * c[1] + u * (3.0 * c[2] + u * (4.0 * c[3] + u * 5.0 * c[4])));
    w = knob_unit(w - f / df);
  }
  return w;
}

double wiper_at(Pot pot, bool dial, double knob) noexcept {
  const double k = knob_unit(knob);
  if (!dial) return wiper(pot, (2.0 * k - 1.0) * 7.5);
  return voice::piecewise(law(pot).dial, k);
}

double knob_at(Pot pot, bool dial, double wiper) noexcept {
  const double w = knob_unit(wiper);
  const Law& l = law(pot);
  // 15 is the full span of the ±7.5 scale. The Osc2 law reaches about 8.24 at wiper 1, giving
  // 1.05, which clamps to 1.
  if (!dial) return knob_unit(law_semitones(l, w) / 15.0 + 0.5);
  return voice::piecewise(l.inverse, w);
}

} // namespace zt41::freq_dial
