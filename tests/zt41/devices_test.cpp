/*
 * Checks the transistor, diode and JFET models against closed-form laws and against finite
 * differences of their own currents. A parameter record is first turned into a model at one
 * temperature with at(), and the transistor and diode checks work on that result; the JFET is
 * evaluated straight from its record. Analytic derivatives are compared with central differences,
 * because a solver that uses them depends on slope and current agreeing. Exact comparisons are
 * kept for cases where the arithmetic should leave no rounding, such as zero bias or the nominal
 * temperature.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zt41/devices.hpp"
#include "zt41/ulp.hpp"

namespace {

using zt41::devices::Bjt;
using zt41::devices::BjtAt;
using zt41::devices::Diode;
using zt41::mna::Jfet;

constexpr double INF = std::numeric_limits<double>::infinity();

// The values are positional, so their order must follow the record's fields. The temperature test
// repeats several of them as literals (1e-14, 200, 2e-14, 1.5), and a change here has to be made
// there as well.
const Bjt TYPICAL{1e-14, 200, 2e-14, 1.5, 80, 0.3, 4, 10, 0.3, 0.5, 1.5e-11, 0.75, 0.33,
                  8e-12, 0.75, 0.33, 6e-10, 3, 1.5, 1.11, 25};

// Relative closeness with an absolute floor for values near zero.
::testing::AssertionResult near(double got, double want, double rel, double abs = 0.0) {
  // The tolerance scales with the wanted value, so with want = 0 only abs remains. A NaN on either
  // side makes the comparison false and is reported as a failure.
  if (std::fabs(got - want) <= rel * std::fabs(want) + abs) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " vs " << want;
}

// The two parameters enter by different routes: ikf is written into the record before at(), while
// vaf is passed with each currents_d call. Infinity in either one removes its effect.
struct Point {
  double vbe, vbc, vaf, ikf;
};

class BjtDerivatives : public ::testing::TestWithParam<std::tuple<Point, bool>> {};

// Every analytic derivative of currents_d against a central difference, with
// the library exponential and with the table exponential.
TEST_P(BjtDerivatives, MatchFiniteDifferences) {
  const auto [p, fast] = GetParam();
  // Held for the whole body, so that the analytic values and the differences come from the same
  // exponential.
  zt41::ulp::FastScope scope(fast);
  Bjt model = TYPICAL;
  model.ikf = p.ikf;
  const BjtAt m = model.at(27.0);
  const auto c = m.currents_d(p.vbe, p.vbc, p.vaf);
  // At 27 degrees vt is about 0.0259 V, so this step is about 4e-5 of it. For a plain exponential
  // the central difference is then off by only some 2.5e-10 relative, which leaves most of the
  // 1e-5 tolerance for rounding.
  const double h = 1e-6;
  const auto be_hi = m.currents_d(p.vbe + h, p.vbc, p.vaf);
  const auto be_lo = m.currents_d(p.vbe - h, p.vbc, p.vaf);
  const auto bc_hi = m.currents_d(p.vbe, p.vbc + h, p.vaf);
  const auto bc_lo = m.currents_d(p.vbe, p.vbc - h, p.vaf);
  // Sets the absolute floor from the collector slopes, since a derivative close to zero drowns in
  // the rounding of the larger currents. The 1e-15 keeps the floor above zero when the transistor
  // is cut off. Base slopes get a floor 100 times tighter because base currents are much smaller.
  const double scale = std::fabs(c.dic_dvbe) + std::fabs(c.dic_dvbc) + 1e-15;
  EXPECT_TRUE(near(c.dic_dvbe, (be_hi.ic - be_lo.ic) / (2 * h), 1e-5, 1e-6 * scale));
  EXPECT_TRUE(near(c.dic_dvbc, (bc_hi.ic - bc_lo.ic) / (2 * h), 1e-5, 1e-6 * scale));
  EXPECT_TRUE(near(c.dib_dvbe, (be_hi.ib - be_lo.ib) / (2 * h), 1e-5, 1e-8 * scale));
  EXPECT_TRUE(near(c.dib_dvbc, (bc_hi.ib - bc_lo.ib) / (2 * h), 1e-5, 1e-8 * scale));
}

// Nine points, each with both exponentials, give 18 cases.
INSTANTIATE_TEST_SUITE_P(
    OperatingPoints, BjtDerivatives,
    ::testing::Combine(::testing::Values(Point{0.0, 0.0, 80, 0.3},      // expm1 branch
                                         Point{0.005, -0.003, 80, 0.3}, // expm1 branch
                                         Point{0.55, -5.0, 80, 0.3},    // small forward
                                         Point{0.72, -2.0, 80, 0.3},    // normal active
                                         Point{0.85, -1.0, 80, 0.3},    // high injection
                                         Point{0.8, 0.6, 80, 0.3},      // saturated
                                         Point{-0.3, -8.0, 80, 0.3},    // cut off
                                         Point{0.7, -3.0, INF, INF},    // no Early, no knee
                                         Point{0.75, 0.2, 35, INF}),
                       ::testing::Bool()));

TEST(BjtCurrents, ZeroBiasGivesZeroCurrents) {
  const auto c = TYPICAL.at(25.0).currents_d(0.0, 0.0, 80.0);
  EXPECT_EQ(c.ic, 0.0);
  EXPECT_EQ(c.ib, 0.0);
}

TEST(BjtCurrents, WithoutKneeOrEarlyTheCollectorLawIsTheDiodeLaw) {
  Bjt model = TYPICAL;
  // With no knee, no Early effect and zero vbc, nothing but is * expm1(vbe / vt) is left, so the
  // tolerance can be a few units of rounding.
  model.ikf = INF;
  const BjtAt m = model.at(25.0);
  for (double vbe : {0.001, 0.3, 0.65, 0.8}) {
    const auto c = m.currents_d(vbe, 0.0, INF);
    EXPECT_TRUE(near(c.ic, m.is * std::expm1(vbe / m.vt), 1e-14)) << vbe;
  }
}

TEST(BjtCurrents, HugeBiasIsCappedAndStaysFinite) {
  const BjtAt m = TYPICAL.at(25.0);
  const auto c = m.currents_d(1e3, 1e3, 80.0);
  for (double v : {c.ic, c.ib, c.dic_dvbe, c.dic_dvbc, c.dib_dvbe, c.dib_dvbc})
    EXPECT_TRUE(std::isfinite(v)) << v;
  // Past the cap every exponent argument (forward, leakage) is pinned at 80.
  EXPECT_EQ(m.currents_d(1e3, -1.0, 80.0), m.currents_d(200.0 * m.vt, -1.0, 80.0));
}

// Here T/Tnom is exactly 1, so the power and exponential factors are 1 and the parameters must
// come back bit for bit.
TEST(BjtTemperature, NominalTemperatureKeepsTheRecord) {
  const BjtAt m = TYPICAL.at(TYPICAL.tnom);
  EXPECT_EQ(m.is, TYPICAL.is);
  EXPECT_EQ(m.bf, TYPICAL.bf);
  EXPECT_EQ(m.ise, TYPICAL.ise);
  EXPECT_EQ(m.br, TYPICAL.br);
  EXPECT_EQ(m.ne, TYPICAL.ne);
  EXPECT_EQ(m.ikf, TYPICAL.ikf);
  EXPECT_DOUBLE_EQ(m.vt, 8.617333262e-5 * 298.15);
}

TEST(BjtTemperature, HotterTransistorFollowsTheSaturationLaw) {
  // Independent evaluation of is(T) = is * r^xti * exp(eg/vt_T * (r - 1)), r = T/Tnom.
  const double t = 60.0, kelvin = t + 273.15, r = kelvin / 298.15;
  const double vt = 8.617333262e-5 * kelvin;
  const BjtAt m = TYPICAL.at(t);
  EXPECT_TRUE(near(m.is, 1e-14 * std::pow(r, 3.0) * std::exp(1.11 * (r - 1) / vt), 1e-13));
  EXPECT_TRUE(near(m.bf, 200 * std::pow(r, 1.5), 1e-14));
  // The leakage follows the already scaled is: at 60 degrees is grows about 130 times, and
  // 130^(1/1.5) divided by r^1.5 makes ise about 22 times larger.
  EXPECT_TRUE(near(m.ise, 2e-14 * std::pow(m.is / 1e-14, 1 / 1.5) / std::pow(r, 1.5), 1e-12));
  EXPECT_GT(m.is, 100 * TYPICAL.is);
}

TEST(BjtBase, BaseCurrentInvertsTheCollectorLaw) {
  const BjtAt m = TYPICAL.at(25.0);
  for (double vbe : {0.6, 0.7, 0.8, 0.9}) {
    for (double vaf : {80.0, INF}) {
      const auto c = m.currents_d(vbe, 0.0, vaf);
      // The inversion needs the same vbc and vaf as the forward call, because both shape the
      // collector current it starts from. The recovered ideal part must not depend on vaf, so one
      // expected value serves both passes.
      const auto b = m.base_current(c.ic, 0.0, vaf);
      // Ideal part exact to rounding; the leakage differs from ise*(el - 1)
      // only by the -1 terms, negligible this far forward.
      EXPECT_TRUE(near(b.ib_ideal, m.is * std::expm1(vbe / m.vt) / m.bf, 1e-9)) << vbe;
      EXPECT_TRUE(near(b.ib, c.ib, 1e-6)) << vbe;
    }
  }
  // A negative collector current has no forward bias behind it; it must give the same ideal part
  // as 1e-30 A, and the base current must stay positive.
  const auto floor = m.base_current(-1.0, 0.0, 80.0);
  EXPECT_EQ(floor.ib_ideal, m.base_current(1e-30, 0.0, 80.0).ib_ideal);
  EXPECT_GT(floor.ib, 0.0);
}

TEST(BjtBase, SlopeMatchesFiniteDifferenceOfBaseCurrent) {
  const BjtAt m = TYPICAL.at(25.0);
  for (double ic : {1e-6, 1e-4, 1e-2, 0.2}) {
    for (double vbc : {-1.0, -5.0}) {
      const auto s = m.base_slope(ic, vbc, 80.0);
      // The step follows ic, which runs from 1e-6 to 0.2 A: a fixed step fit for the largest
      // current would exceed the smallest one.
      const double h = ic * 1e-5;
      const auto hi = m.base_current(ic + h, vbc, 80.0), lo = m.base_current(ic - h, vbc, 80.0);
      EXPECT_TRUE(near(s.dib_dic, (hi.ib - lo.ib) / (2 * h), 1e-6)) << ic;
      // Multiplying by bf turns the ideal base current back into the forward current, which is
      // what dif_dic is the slope of.
      EXPECT_TRUE(near(s.dif_dic, (hi.ib_ideal - lo.ib_ideal) / (2 * h) * m.bf, 1e-6)) << ic;
      EXPECT_EQ(s.one, 1.0);
      EXPECT_EQ(s.inv_bf, 1.0 / m.bf);
    }
  }
}

TEST(BjtBase, BaseLawIsTheBaseEmitterJunction) {
  const BjtAt m = TYPICAL.at(25.0);
  const auto law = m.base_law();
  for (double vbe : {0.3, 0.6, 0.75}) {
    const auto p = law(vbe);
    // Zero vbc keeps the base-collector junction out of the reference current, leaving the
    // base-emitter part that the law describes.
    EXPECT_TRUE(near(p.i, m.currents_d(vbe, 0.0, 80.0).ib, 1e-9)) << vbe;
    const double h = 1e-7;
    EXPECT_TRUE(near(p.di_dv, (law(vbe + h).i - law(vbe - h).i) / (2 * h), 1e-6)) << vbe;
  }
}

TEST(DiodeTemperature, RoomTemperatureAndAHotterJunction) {
  const Diode d{7e-9, 1.9, 0.04, 1.11, 3};
  const auto room = d.at(25.0);
  EXPECT_EQ(room.is, 7e-9);
  EXPECT_DOUBLE_EQ(room.nvt, 1.9 * 0.025692579120652998);
  const double kelvin = 323.15, r = kelvin / 298.15, vt = 8.617333262e-5 * kelvin;
  const auto hot = d.at(50.0);
  // Both the power of r and the energy term are divided by the ideality factor 1.9, unlike the
  // transistor's saturation law above.
  EXPECT_TRUE(near(hot.is, 7e-9 * std::pow(r, 3 / 1.9) * std::exp((r - 1) * 1.11 / (1.9 * vt)), 1e-13));
  EXPECT_DOUBLE_EQ(hot.nvt, 1.9 * vt);
}

TEST(JfetLaw, RegionsCutOffAndDerivatives) {
  const Jfet j{-3.5, 0.00051, 0.005, 10, 10, 5e-12, 3e-12, 0.6, 0.5, 1e-14, 1};
  // A gate voltage of -4 V lies below the -3.5 V cut-off, so current and both slopes must be
  // exactly zero.
  const auto off = j.forward(-4.0, 5.0);
  EXPECT_EQ(off.id, 0.0);
  EXPECT_EQ(off.gm, 0.0);
  EXPECT_EQ(off.gds, 0.0);
  // Both regions meet at vds = vov.
  const double vgs = -1.0, vov = 2.5;
  const auto sat = j.forward(vgs, vov);
  // vov is -1 - (-3.5) = 2.5, and nextafter gives the largest double below it, which lands on the
  // linear side of the boundary.
  const auto lin = j.forward(vgs, std::nextafter(vov, 0.0));
  EXPECT_TRUE(near(lin.id, sat.id, 1e-12));
  struct {
    double vgs, vds;
  } points[] = {{-1.0, 0.5}, {-1.0, 6.0}, {0.0, 1.0}, {-3.0, 0.2}, {-3.0, 10.0}};
  // The points lie on both sides of vds = vov (0.5 and 6 against 2.5, for example) and far enough
  // from it that a step of h never crosses into the other region.
  for (auto p : points) {
    const auto o = j.forward(p.vgs, p.vds);
    const double h = 1e-6;
    EXPECT_TRUE(near(o.gm, (j.forward(p.vgs + h, p.vds).id - j.forward(p.vgs - h, p.vds).id) / (2 * h), 1e-6));
    EXPECT_TRUE(near(o.gds, (j.forward(p.vgs, p.vds + h).id - j.forward(p.vgs, p.vds - h).id) / (2 * h), 1e-6));
  }
}

} // namespace
