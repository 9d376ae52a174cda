/*
 * Checks the tabulated converter against the circuit solver, then the solver's own warm start and
 * fast mode. One table for 25 degrees is shared by the table tests. They pick points as grid cells
 * and turn them into an input voltage with x0 and dx; input_current then turns that voltage into
 * the current the solver takes, so both paths answer for the same operating point.
 */
#include "zt41/expo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "zt41/ulp.hpp"
#include "zt41/unconverged.hpp"

namespace {

using zt41::expo::ConverterTable;
using zt41::expo::ExpoCircuit;

const ConverterTable& table25() {
  // Built on first use and kept for the whole run; being const, it cannot carry changes from one
  // test to the next.
  static const ConverterTable t(ExpoCircuit{}, 25.0);
  return t;
}

// The table's input axis: input voltage x drives (xf - x)/R_tc into the
// summing node, xf being the input voltage of zero input current.
double input_current(const ExpoCircuit& c, double t, double x) {
  const double rtc = c.r_tc * (1 + c.tc * (t - 25));
  const double v_node =
      c.v_offset + (c.v_base / c.r_node + c.v_aux * c.g_aux - c.i_bias) / (1 / c.r_node + c.g_aux);
  const double i_rest = (c.v_supply - v_node) / (c.r_scale + c.r_b) - c.i_bias;
  const double q = c.r_emitter / c.r_sum;
  const double e = rtc / c.r_sum * ((c.v_supply + v_node * q) / (1 + q) - v_node);
  const double xf = v_node - rtc * i_rest - e;
  return (xf - x) / rtc;
}

TEST(ConverterTable, SpansItsCurrentRange) {
  const auto& t = table25();
  const ExpoCircuit c;
  // min and max keep the check independent of whether ln_ic rises or falls with x.
  EXPECT_NEAR(std::exp(std::min(t.ln_ic.front(), t.ln_ic.back())), 1e-11, 1e-11 * 1e-6);
  EXPECT_NEAR(std::exp(std::max(t.ln_ic.front(), t.ln_ic.back())), 0.002, 0.002 * 1e-6);
  // Exponential: roughly 18 mV per e-fold at the reference temperature.
  const double per_efold = t.dx * 4095 / std::fabs(t.ln_ic.back() - t.ln_ic.front());
  // The end currents are ln(2e8), about 19.1 e-folds, apart, so these bounds allow a total span of
  // roughly 0.19 to 0.96 V.
  EXPECT_GT(per_efold, 0.01);
  EXPECT_LT(per_efold, 0.05);
  EXPECT_EQ(t.key_scale, c.r_scale);
  EXPECT_EQ(t.key_trim, c.trim_pos);
}

TEST(ConverterTable, MatchesSolverInsideItsRange) {
  const auto& t = table25();
  const ExpoCircuit c;
  std::mt19937_64 rng(41);
  // Cells from 1 to just below 4093 leave the cubic a grid point on each side of the cell.
  std::uniform_real_distribution<double> cell(1.0, 4093.0);
  for (int k = 0; k < 300; ++k) {
    const double x = t.x0 + cell(rng) * t.dx;
    const auto got = t.lookup(c, 25.0, x);
    ASSERT_TRUE(got) << x;
    const double i_in = input_current(c, 25.0, x);
    const double at0 = c.solve_current(false, i_in, 0.0, 25.0, 0.0).ic;
    const double at4 = c.solve_current(false, i_in, -4.0, 25.0, 0.0).ic;
    // Comparing ratios makes the tolerance relative, which the range from 1e-11 to 0.002 needs.
    EXPECT_NEAR(got->first / at0, 1.0, 1e-7) << x;
    EXPECT_NEAR(got->second / at4, 1.0, 1e-7) << x;
    EXPECT_GT(got->first, got->second); // Early effect: more current at 0 V
  }
}

TEST(ConverterTable, LookupRefusesOtherKeysAndCellsOutsideRange) {
  const auto& t = table25();
  const ExpoCircuit c;
  const double mid = t.x0 + 2000.5 * t.dx;
  ExpoCircuit trimmed = c;
  trimmed.trim_pos = 0.51;
  ExpoCircuit rescaled = c;
  rescaled.r_scale = 501;
  // One representable step away from 25 is already refused, so the temperature must match exactly.
  EXPECT_FALSE(t.lookup(c, std::nextafter(25.0, 26.0), mid));
  EXPECT_FALSE(t.lookup(trimmed, 25.0, mid));
  EXPECT_FALSE(t.lookup(rescaled, 25.0, mid));
  ExpoCircuit other_aux = c; // not part of the key
  other_aux.r_b = 12000;
  EXPECT_TRUE(t.lookup(other_aux, 25.0, mid));
  struct Case {
    double cell;
    bool valid;
  };
  // Pairs such as 0.999 and 1.001 bracket the limits without landing on them, where rounding of x0
  // + cell * dx would decide the result.
  for (const Case k : {Case{0.0, false}, Case{0.999, false}, Case{1.001, true}, Case{4092.9, true},
                       Case{4093.001, false}, Case{4095.0, false}, Case{-1e300, false},
                       Case{NAN, false}, Case{INFINITY, false}}) {
    EXPECT_EQ(t.lookup(c, 25.0, t.x0 + k.cell * t.dx).has_value(), k.valid) << k.cell;
  }
}

// On a grid point the interpolation returns the tabulated value (from either
// neighbouring cell: the cubic passes through both of its inner points).
TEST(ConverterTable, GridPointsReturnTabulatedValues) {
  const auto& t = table25();
  const ExpoCircuit c;
  // Rounding can put x just below point i, so cell i - 1 must be valid too; starting at 2 ensures
  // that.
  for (std::size_t i = 2; i < 4092; i += 97) {
    const auto got = t.lookup(c, 25.0, t.x0 + static_cast<double>(i) * t.dx);
    ASSERT_TRUE(got);
    EXPECT_NEAR(got->first / zt41::ulp::table_exp(t.ln_ic[i]), 1.0, 1e-12) << i;
    EXPECT_NEAR(got->second / zt41::ulp::table_exp(t.ln_ic_low[i]), 1.0, 1e-12) << i;
  }
}

TEST(ExpoCircuit, WarmStartFromItsOwnSolution) {
  const ExpoCircuit c;
  const auto before = zt41::unconverged::COUNTS;
  for (double i_in : {-2e-4, 0.0, 3e-5, 1e-4}) {
    const auto cold = c.solve_current(false, i_in, 0.0, 30.0, 0.0);
    const auto warm = c.solve_current(true, i_in, 0.0, 30.0, cold.ic);
    EXPECT_NEAR(warm.ic / cold.ic, 1.0, 1e-10) << i_in;
    EXPECT_EQ(warm.v_amp, cold.v_amp) << i_in;
  }
  // Unchanged counters mean that none of the eight solves was recorded as unconverged.
  EXPECT_EQ(zt41::unconverged::COUNTS, before);
}

TEST(ExpoCircuit, FastFlagStaysClose) {
  const ExpoCircuit c;
  const auto exact = c.solve_current(false, 5e-5, 0.0, 25.0, 0.0).ic;
  // The exact solve has to come before this object, which switches the mode for what follows.
  zt41::ulp::FastScope fast(true);
  const auto quick = c.solve_current(false, 5e-5, 0.0, 25.0, 0.0).ic;
  EXPECT_NEAR(quick / exact, 1.0, 1e-12);
}

} // namespace
