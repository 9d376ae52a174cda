/*
 * Reduces a nonlinear amplifier to a few numbers by solving its DC point under different inputs,
 * and evaluates and inverts resistance curves. transfer builds one circuit and solves it
 * repeatedly, each solve starting from the voltages the last one left, and transfer_table repeats
 * that per pot position. A failed solve travels up unchanged as the error value. The curve
 * functions are independent of the circuit: midi_wheel reads a resistance from one table and looks
 * up its position in the other.
 */
#include "zt41/modulation.hpp"

#include <cmath>

#include "zt41/laws.hpp"
#include "zt41/maths.hpp"

namespace zt41::modulation {

namespace {

// Positions clamp to 0..1, NaN to 0.
using voice::knob_unit;

constexpr double TEMPERATURE = 25.0; // degrees C

// NPN pair of the input stage.
constexpr devices::Bjt SET_A{5e-15, 212,  1e-14,   1.5,  100,     0.1,  4,   10,  0.5, 1,    4.5e-12,
                             0.75,  0.33, 3.5e-12, 0.75, 0.33, 4e-10, 3,   1.5, 1.11, 25};
// PNP output transistor.
constexpr devices::Bjt SET_B{5e-15, 200,  1e-14, 1.5,  60,   0.1,  4,   20,  0.5, 1,    6e-12,
                             0.75,  0.33, 5e-12, 0.75, 0.33, 6e-10, 3,  1.5, 1.11, 25};

// These indices lie below the held count of 5 given to the circuit, so the solver treats them as
// driven voltages.
constexpr std::size_t GROUND = 0, POS = 1, NEG = 2, NOISE_IN = 3, OSC3_IN = 4;

// DC operating point from the present state, then its charges accepted.
std::expected<double, mna::NoConvergence> solve(mna::Circuit& c) {
  if (auto r = c.newton(mna::DC, 200, 0.0); !r) return std::unexpected(r.error());
  c.accept(mna::DC, 0.0);
  return c.v[MIX_OUTPUT];
}

std::expected<double, mna::NoConvergence> solve_with(mna::Circuit& c, double noise, double osc3) {
  // Only the two inputs change; the other nodes keep their last solution as the starting guess.
  c.v[NOISE_IN] = noise;
  c.v[OSC3_IN] = osc3;
  return solve(c);
}

// Inverse of the wheel pot's law below its first point: the position whose
// resistance is R (ohms) on a third of the audio taper through (0.25, 29.5).
double below_first(double r) noexcept {
  // Solves the first branch of through for x. At r = 29.5 the logarithm is ln(81)/12, giving x =
  // 0.25, where the table takes over.
  const double ln81 = 4.394449154672439;
  const double x =
      3.0 * maths::log(1.0 + (std::max(r, 0.0) / 29.5) * (maths::pow(81.0, 1.0 / 12.0) - 1.0)) / ln81;
  return x >= 0.0 ? (x <= 0.25 ? x : 0.25) : 0.0;
}

} // namespace

mna::Circuit mix_network(double x) {
  x = knob_unit(x);
  mna::Circuit c(12, 5);
  c.v[POS] = 10.0;
  c.v[NEG] = -10.0;
  // Starting guesses for solved nodes, placed near conducting base-emitter voltages to help
  // convergence.
  c.v[7] = 0.0;
  c.v[8] = -0.6;
  c.v[9] = 9.3;
  c.v[10] = 9.3;
  c.v[11] = 0.0;
  using mna::Part;
  c.add(Part::resistor(NOISE_IN, 5, 24000));
  c.add(Part::resistor(OSC3_IN, 6, 24000));
  // The pot halves sum to 25 kΩ: x = 0.25 gives 6250 and 18750. The floor avoids an infinite
  // conductance at either end.
  c.add(Part::resistor(5, GROUND, std::max(x * 25000.0, 0.001)));         // MOD MIX, noise side
  c.add(Part::resistor(6, GROUND, std::max((1.0 - x) * 25000.0, 0.001))); // MOD MIX, oscillator side
  c.add(Part::resistor(5, 7, 43000));
  c.add(Part::resistor(6, 7, 43000));
  c.add(Part::resistor(11, 7, 91000)); // feedback
  c.add_bjt(POS, 7, 8, SET_A, false, TEMPERATURE);
  c.add_bjt(9, GROUND, 8, SET_A, false, TEMPERATURE);
  c.add(Part::resistor(NEG, 8, 43000)); // tail
  c.add(Part::resistor(9, POS, 6200));  // collector load
  c.add_bjt(11, 9, POS, SET_B, true, TEMPERATURE);
  c.add(Part::resistor(NEG, 11, 10000));
  c.add(Part::resistor(10, 9, 390));
  c.add(Part::capacitor(10, GROUND, 2.2e-8));
  return c;
}

std::expected<MixTransfer, mna::NoConvergence> transfer(double x) {
  mna::Circuit c = mix_network(x);
  MixTransfer t{};

  // Solved first because both gains are differences from it.
  auto offset = solve_with(c, 0.0, 0.0);
  if (!offset) return std::unexpected(offset.error());
  t.offset = *offset;

  auto noise = solve_with(c, 1.0, 0.0);
  if (!noise) return std::unexpected(noise.error());
  t.noise_gain = *noise - t.offset;

  auto osc3 = solve_with(c, 0.0, 1.0);
  if (!osc3) return std::unexpected(osc3.error());
  t.osc3_gain = *osc3 - t.offset;

  // Output resistance: drive the stronger input for a 2 V swing, then load
  // the output with 2.2 kΩ to ground and compare.
  const bool osc3_stronger = std::fabs(t.osc3_gain) > std::fabs(t.noise_gain);
  // Dividing by a signed gain keeps the swing positive: a gain of -2 gives a drive of -1 V.
  const double drive = 2.0 / (osc3_stronger ? t.osc3_gain : t.noise_gain);
  auto m = osc3_stronger ? solve_with(c, 0.0, drive) : solve_with(c, drive, 0.0);
  if (!m) return std::unexpected(m.error());

  // The copy keeps the inputs and the unloaded solution, so the load is the only difference
  // between the two solves.
  mna::Circuit loaded = c;
  loaded.add(mna::Part::resistor(MIX_OUTPUT, GROUND, 2200));
  auto l = solve(loaded);
  if (!l) return std::unexpected(l.error());
  // Voltage lost divided by load current: 2.0 V falling to 1.6 V means 0.4 / (1.6 / 2200) = 550 Ω.
  t.output_resistance = (*m - *l) / (*l / 2200.0);
  return t;
}

std::expected<TransferTable, mna::NoConvergence> transfer_table() {
  TransferTable table{};
  for (std::size_t j = 0; j < TRANSFER_POINTS; ++j) {
    auto t = transfer(static_cast<double>(j) / 64.0);
    if (!t) return std::unexpected(t.error());
    table[j] = *t;
  }
  return table;
}

double through(const WheelTable& t, double x) noexcept {
  x = knob_unit(x);
  if (x <= t[0].x) {
    // Dividing by the taper's value at the first point makes the curve start at 0 and meet the
    // table there without a jump.
    const double x1 = knob_unit(t[0].x);
    return t[0].r * (maths::pow(81.0, x / 3.0) - 1.0) / (maths::pow(81.0, x1 / 3.0) - 1.0);
  }
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i].x < x) continue;
    const WheelPoint& a = t[i - 1];
    const WheelPoint& b = t[i];
    // Linear in the logarithm of resistance, so resistances must be positive and positions
    // ascending. Halfway between 29.5 and 95.1 gives about 53.
    return a.r * maths::pow(b.r / a.r, (x - a.x) / (b.x - a.x));
  }
  return t.back().r;
}

double mod_wheel_r(double x) noexcept { return through(MOD_WHEEL, x); }

double mod_wheel_r_drawn(double x) noexcept {
  x = knob_unit(x);
  return 1200.0 * (maths::pow(81.0, x / 3.0) - 1.0) / (maths::pow(81.0, 1.0 / 3.0) - 1.0);
}

double midi_wheel(double m) noexcept {
  m = knob_unit(m);
  // Returns the end stop exactly, free of rounding from the logarithms.
  if (m == 1.0) return 1.0;
  const double r = through(MIDI_REFERENCE, m);
  const WheelTable& w = MOD_WHEEL;
  if (!(r > w[0].r)) return below_first(r);
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i].r < r) continue;
    const WheelPoint& a = w[i - 1];
    const WheelPoint& b = w[i];
    // Inverts the geometric join. For m = 64/127, r is 97.8, between 95.1 and 349, and the result
    // is about 0.505.
    return a.x + (b.x - a.x) * maths::log(r / a.r) / maths::log(b.r / a.r);
  }
  return 1.0;
}

} // namespace zt41::modulation
