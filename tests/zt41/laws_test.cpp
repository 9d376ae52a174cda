/*
 * Checks the functions that turn a knob position from 0 to 1 into a fraction or a resistance. Laws
 * with the same signature are run from tables of function pointers, first against expected values
 * and then over a sweep for clamping and direction. The time pots take their measured points as an
 * argument and are tested table by table. Expected values between points are worked out here from
 * the interpolation rule, so changing a rule or a measured point means changing these figures as
 * well.
 */
#include "zt41/laws.hpp"

#include <cmath>
#include <limits>
#include <span>

#include <gtest/gtest.h>

namespace {

using namespace zt41::voice;

// Rises from 0 at x = 0 to 1 at x = 1 and is written apart from audio_taper, which it helps to
// check. At 0.5 it gives (9 - 1) / 80 = 0.1.
double T(double x) { return (std::pow(81.0, x) - 1.0) / 80.0; }

struct LawCase {
  const char* name;
  // noexcept is part of the pointer type, so a law that loses it no longer compiles in these
  // tables.
  double (*law)(double) noexcept;
  double x;
  double want;
};

TEST(Laws, ReferenceValues) {
  // Sustain and contour amount run straight between points, so halfway is the plain mean.
  // Emphasis, glide and ext run straight in the logarithm, so halfway is the geometric mean:
  // emphasis at 0.225 is sqrt(30680 * 18820), about 24029. Towards an end where the value is 0,
  // the curve is T scaled to meet the nearest point.
  const LawCase cases[] = {
      {"audio_taper 0", audio_taper, 0.0, 0.0},
      {"audio_taper 1", audio_taper, 1.0, 1.0},
      {"audio_taper 0.5", audio_taper, 0.5, 8.0 / 80.0},
      {"cutoff 0.5", cutoff_track, 0.5, 0.5},
      {"cutoff 0.2", cutoff_track, 0.2, 0.16255},
      {"cutoff 0.9", cutoff_track, 0.9, 0.9346},
      {"volume 0.8", volume_track, 0.8, 0.8453},
      {"volume 0.1", volume_track, 0.1, 0.0774},
      {"sustain 0.5", sustain_track, 0.5, 0.4924},
      {"sustain 0.45", sustain_track, 0.45, (0.3735 + 0.4924) / 2},
      {"contour amount 0.4", contour_amount_track, 0.4, 0.3796},
      {"contour amount 0.875", contour_amount_track, 0.875, (0.795 + 1.0) / 2},
      {"emphasis 0", emphasis_r14, 0.0, 50000.0},
      {"emphasis 0.85", emphasis_r14, 0.85, 834.0},
      {"emphasis 1", emphasis_r14, 1.0, 0.0},
      {"emphasis 0.225", emphasis_r14, 0.225, 30680.0 * std::sqrt(18820.0 / 30680.0)},
      {"emphasis 0.925", emphasis_r14, 0.925, 834.0 * T(0.075) / T(0.15)},
      {"glide 0", glide_pot, 0.0, 0.0},
      {"glide 0.25", glide_pot, 0.25, 162000.0},
      {"glide 0.125", glide_pot, 0.125, 162000.0 * T(0.125) / T(0.25)},
      {"glide 0.625", glide_pot, 0.625, std::sqrt(257000.0 * 2100000.0)},
      {"glide 1", glide_pot, 1.0, 5000000.0},
      {"ext 0", ext_taper, 0.0, 0.0},
      {"ext 0.1", ext_taper, 0.1, 0.01181 * T(0.1) / T(0.2)},
      {"ext 0.5", ext_taper, 0.5, 0.0371},
      {"ext 0.7", ext_taper, 0.7, std::sqrt(0.04645 * 0.50938)},
      {"ext 1", ext_taper, 1.0, 1.0},
      {"feedback -0.1", feedback_law, -0.1, 0.0},
      {"feedback 0.5", feedback_law, 0.5, std::pow(0.5, 2.356915448856724)},
      {"feedback 1.5", feedback_law, 1.5, 1.0},
      {"feedback NaN", feedback_law, std::nan(""), 0.0},
      {"time drawn 1", time_pot_drawn, 1.0, 1000000.0},
      {"time drawn 0.5", time_pot_drawn, 0.5, 100000.0},
      {"glide drawn 1", glide_pot_drawn, 1.0, 5000000.0},
      {"emphasis drawn 0", emphasis_r14_drawn, 0.0, 50000.0},
      {"emphasis drawn 1", emphasis_r14_drawn, 1.0, 0.0},
  };
  // The tolerance is absolute up to 1 and relative above it, since resistances reach 5000000.
  for (const auto& c : cases)
    EXPECT_NEAR(c.law(c.x), c.want, 1e-12 * std::max(1.0, std::fabs(c.want))) << c.name;
}

// A knob outside 0..1 (or NaN) behaves as the nearest end; values at the
// measured points are exact; every law stays monotone over its travel.
TEST(Laws, ClampExactPointsAndMonotony) {
  const struct {
    const char* name;
    double (*law)(double) noexcept;
    bool rising;
  } laws[] = {
      {"audio_taper", audio_taper, true},   {"cutoff", cutoff_track, true},
      {"volume", volume_track, true},       {"sustain", sustain_track, true},
      {"contour", contour_amount_track, true}, {"emphasis", emphasis_r14, false},
      {"glide", glide_pot, true},           {"ext", ext_taper, true},
      {"feedback", feedback_law, true},     {"time drawn", time_pot_drawn, true},
      {"glide drawn", glide_pot_drawn, true}, {"emphasis drawn", emphasis_r14_drawn, false},
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& l : laws) {
    // Comparing with the law's own end value makes the same checks work for rising and falling
    // laws; NaN counts as the lower end.
    EXPECT_EQ(l.law(-0.5), l.law(0.0)) << l.name;
    EXPECT_EQ(l.law(-inf), l.law(0.0)) << l.name;
    EXPECT_EQ(l.law(std::nan("")), l.law(0.0)) << l.name;
    EXPECT_EQ(l.law(1.5), l.law(1.0)) << l.name;
    EXPECT_EQ(l.law(inf), l.law(1.0)) << l.name;
    double prev = l.law(0.0);
    // Dividing an integer avoids the drift of adding 0.001 repeatedly: 300 / 1000.0 is the very
    // double 0.3, so the sweep also lands on points where two pieces meet.
    for (int i = 1; i <= 1000; ++i) {
      const double v = l.law(i / 1000.0);
      // Equal neighbours pass in both directions, so flat stretches are allowed.
      if (l.rising)
        EXPECT_GE(v, prev) << l.name << " at " << i / 1000.0;
      else
        EXPECT_LE(v, prev) << l.name << " at " << i / 1000.0;
      prev = v;
    }
  }
  // Exact points return the measured values bit for bit.
  EXPECT_EQ(emphasis_r14(0.3), 9470.0);
  EXPECT_EQ(emphasis_r14(0.75), 1350.0);
  EXPECT_EQ(glide_pot(0.75), 2100000.0);
  EXPECT_EQ(ext_taper(0.8), 0.50938);
  EXPECT_EQ(cutoff_track(0.7), 0.7304);
}

TEST(Laws, TimePotTables) {
  const std::span<const LawPoint> tables[] = {FILTER_ATTACK_TIME, FILTER_DECAY_TIME,
                                              LOUDNESS_ATTACK_TIME, LOUDNESS_DECAY_TIME};
  for (const auto t : tables) {
    EXPECT_EQ(time_pot(t, 0.0), 0.0);
    EXPECT_EQ(time_pot(t, 1.0), t.back().v);
    EXPECT_EQ(time_pot(t, 2.0), t.back().v);
    for (const LawPoint& p : t) EXPECT_EQ(time_pot(t, p.x), p.v) << p.x;
    // These two checks assume that a table's first point is at 0.15 and that 0.3 lies midway
    // between its second and third; a table with other positions needs other figures.
    EXPECT_NEAR(time_pot(t, 0.075), t[0].v * T(0.075) / T(0.15), 1e-9);
    EXPECT_NEAR(time_pot(t, 0.3), std::sqrt(t[1].v * t[2].v), 1e-8);
  }
  EXPECT_EQ(FILTER_ATTACK_TIME[5].v, 225900.0);
  EXPECT_EQ(LOUDNESS_DECAY_TIME[7].v, 755400.0);

  // A one-point table: tail below, the value above.
  const LawPoint one[] = {{0.5, 1000.0}};
  // T(0.25) is (3 - 1) / 80 = 0.025 and T(0.5) is 0.1, so a quarter of the 1000 ohms remains.
  EXPECT_NEAR(time_pot(one, 0.25), 1000.0 * T(0.25) / T(0.5), 1e-9);
  EXPECT_EQ(time_pot(one, 0.75), 1000.0);
}

TEST(LawsDeathTest, TimePotOfAnEmptyTableIsACallerError) {
  // EXPECT_DEATH runs the call in a child process and needs the text in its error output, so
  // another kind of crash does not pass.
  EXPECT_DEATH(time_pot({}, 0.5), "empty table");
}

TEST(Laws, ExternalInputPot) {
  const ExtVolume top = ext_volume(1.0);
  EXPECT_EQ(top.wiper, 1.0);
  EXPECT_EQ(top.source_resistance, 0.0);
  EXPECT_EQ(top.lower_leg, 1000000.0);
  const ExtVolume bottom = ext_volume(0.0);
  EXPECT_EQ(bottom.wiper, 0.0);
  EXPECT_EQ(bottom.source_resistance, 0.0);
  EXPECT_EQ(bottom.lower_leg, 0.0);
  const ExtVolume mid = ext_volume(0.8);
  EXPECT_EQ(mid.wiper, 0.50938);
  // The source resistance is the two legs of the 1 Mohm track in parallel, w * (1 - w) * 1e6, here
  // about 249912 ohms. It vanishes at both ends, while the lower leg simply follows the wiper.
  EXPECT_DOUBLE_EQ(mid.source_resistance, 0.50938 * 1e6 * (1 - 0.50938));
  EXPECT_DOUBLE_EQ(mid.lower_leg, 509380.0);
}

} // namespace
