/*
 * Sums cosines into a single-period wavetable that every A440 points to and reads by linear
 * interpolation in tick().
 */
#include "zt41/a440.hpp"

#include <numbers>

#include "zt41/maths.hpp"

namespace zt41::a440 {

namespace {

// One cosine term; its harmonic number is its array index plus 1, so the order of the entries
// matters.
struct Harmonic {
  double amplitude;
  double phase; // radians
};

// Measured spectrum of the tone, harmonics 1 to 24.
constexpr std::array<Harmonic, 24> HARMONICS{{
    {0.7697368435, -1.593425599},    {0.1027768557, -0.6760575555},
    {0.04445193476, -1.661204811},   {0.02065850523, -2.120188577},
    {0.01400754509, -2.775986848},   {0.00555067738, 2.88298559},
    {0.003869304209, 2.623700274},   {0.002094547743, 1.560291893},
    {0.001114631035, 0.9749115227},  {0.001374411114, -0.1272460186},
    {0.001025921594, -1.03624722},   {0.001025311719, -1.442662262},
    {0.0008760129142, -2.119136054}, {0.000705308169, -2.496324688},
    {0.0005795029064, -3.09018275},  {0.0003935133319, 2.745613789},
    {0.0002738008335, 2.157823689},  {0.0001371203628, 1.593983437},
    {7.417954885e-05, 0.5409367985}, {7.21898063e-05, -1.178033846},
    {0.0001129778203, -1.818674039}, {0.0001484592606, -2.39820484},
    {0.0001519091385, -2.747144795}, {0.0001526510941, -3.125161615},
}};

std::array<double, PERIOD_POINTS + 1> build_table() {
  std::array<double, PERIOD_POINTS + 1> t{};
  constexpr double two_pi = 2.0 * std::numbers::pi;
  // Runs to PERIOD_POINTS inclusive, because tick() reads entry j + 1 even at j = 2047.
  for (std::size_t j = 0; j <= PERIOD_POINTS; ++j) {
    double sum = 0.0;
    for (std::size_t k = 1; k <= HARMONICS.size(); ++k) {
      const Harmonic& h = HARMONICS[k - 1];
      // 0x1p-11 is 1/2048, so j = 512 with k = 2 adds half a turn (pi) to the phase.
      const double angle =
          h.phase + static_cast<double>(j) * 0x1p-11 * static_cast<double>(k) * two_pi;
      sum += h.amplitude * maths::cos(angle);
    }
    t[j] = sum;
  }
  return t;
}

} // namespace

// The first call builds the table; the constructor makes that call, so tick() only reads.
const std::array<double, PERIOD_POINTS + 1>& period_table() {
  static const std::array<double, PERIOD_POINTS + 1> table = build_table();
  return table;
}

// At 48000 Hz the increment is about 0.00917, some 109 samples a period. tick() subtracts 1 at
// most once per sample, so the phase stays below 1 only for rates of at least 440.
A440::A440(double rate)
    : table_(&period_table()), increment_(440.0 / rate), time_step_(1.0 / rate) {}

} // namespace zt41::a440
