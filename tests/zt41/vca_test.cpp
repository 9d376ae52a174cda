#include "zt41/vca.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "support/alloc_probe.hpp"
#include "zt41/ulp.hpp"
#include "zt41/unconverged.hpp"
#include "zt41/vcf.hpp"

namespace {

using zt41::vca::DriveTable;
using zt41::vca::Vca;
using zt41::vca::VcaCircuit;
using zt41::vca::VcaDrive;

// The control result of a fresh full solve at x from v's present state.
std::array<double, 24> fresh_solve(const Vca& v, double x) {
  Vca w = v;
  w.solve_bias(x);
  return w.entries();
}

// Right after settling, the output capacitor holds the output node's rest
// voltage: a 0 V input gives 0 V out, at every control level and quality.
TEST(VcaSettle, OutputRestsAtZero) {
  for (bool fast : {false, true}) {
    zt41::ulp::FastScope scope(fast);
    for (double x : {-1.0, 0.0, 2.5, 8.0}) {
      Vca v(VcaCircuit::standard(), 48000.0, x);
      v.set_fast(fast);
      const auto [y, c_out] = v.signal(v.drive(), 0.0);
      EXPECT_NEAR(y, 0.0, 1e-6) << x << " fast " << fast;
      EXPECT_GT(c_out, 1.0); // the output node sits well above ground
    }
  }
}

TEST(VcaSettle, ControlIntervalFollowsTheRate) {
  struct Case {
    double rate;
    int interval;
  };
  // round(rate / 3000) with halves up, at least 1.
  for (const Case c : {Case{4000.0, 1}, Case{4500.0, 2}, Case{44100.0, 15}, Case{48000.0, 16},
                       Case{96000.0, 32}}) {
    Vca v(VcaCircuit::standard(), c.rate, 0.0);
    EXPECT_EQ(v.interval(), c.interval) << c.rate;
  }
}

// A constant control input solves on schedule, every N samples, and the
// per-sample refinement keeps D0 at the tail current of a full solve.
TEST(VcaControl, ConstantInputSolvesOnSchedule) {
  Vca v(VcaCircuit::standard(), 48000.0, 2.0);
  const int n = v.interval();
  VcaDrive d;
  for (int i = 0; i < 3 * n; ++i) d = v.control(2.0);
  EXPECT_EQ(v.bias_solves(), 3u);
  const auto full = fresh_solve(v, 2.0);
  EXPECT_NEAR(d.d[0], full[0], 1e-9 * full[0]);
  EXPECT_NEAR(d.d[1], full[1], 1e-9 * full[1]);
  EXPECT_NEAR(d.d[2], full[2], 1e-9 * full[2]);
}

// A step of more than 2 mV forces a solve: the next record is the new
// operating point at once. A smaller step waits for the schedule.
TEST(VcaControl, StepAboveTwoMillivoltsForcesASolve) {
  Vca v(VcaCircuit::standard(), 48000.0, 2.0);
  for (int i = 0; i < 5; ++i) v.control(2.0);
  auto solves = v.bias_solves();
  v.control(2.001);
  EXPECT_EQ(v.bias_solves(), solves);
  const auto expected = fresh_solve(v, 2.005);
  const VcaDrive d = v.control(2.005);
  EXPECT_EQ(v.bias_solves(), solves + 1);
  for (int k = 0; k < 20; ++k) {
    if (k == 4) continue; // D4 is the live bias node
    EXPECT_EQ(d.d[k], expected[k]) << "D" << k;
  }
}

// Below 4500 Hz the interval is 1 and every sample is a full solve.
TEST(VcaControl, IntervalOneSolvesEverySample) {
  Vca v(VcaCircuit::standard(), 4000.0, 1.0);
  ASSERT_EQ(v.interval(), 1);
  for (int i = 0; i < 5; ++i) v.control(1.0);
  EXPECT_EQ(v.bias_solves(), 5u);
}

// The fast signal path switches to its warm output-pair form only after a
// fast call; both forms agree with the highest quality within 1e-6 of the
// signal.
TEST(VcaSignal, ColdThenWarmAfterQualitySwitch) {
  Vca full(VcaCircuit::standard(), 48000.0, 3.0);
  Vca fast = full;
  std::vector<bool> warm;
  double worst = 0.0, peak = 0.0;
  for (int i = 0; i < 2000; ++i) {
    const double in = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0);
    const auto a = full.signal(full.control(3.0), in);
    if (i == 100) fast.set_fast(true);
    double b;
    {
      zt41::ulp::FastScope scope(i >= 100);
      b = fast.signal(fast.control(3.0), in).first;
    }
    if (i >= 100 && i < 103) warm.push_back(fast.last_warm());
    if (i < 100) {
      EXPECT_FALSE(fast.last_warm());
    }
    worst = std::max(worst, std::abs(a.first - b));
    peak = std::max(peak, std::abs(a.first));
  }
  EXPECT_EQ(warm, (std::vector<bool>{false, true, true}));
  EXPECT_GT(peak, 0.1);
  EXPECT_LT(worst, 1e-6);
}

TEST(VcaSignal, SamplesAllocateNothing) {
  Vca v(VcaCircuit::standard(), 48000.0, 0.0);
  v.control(0.0);
  zt41_test::AllocProbe probe;
  for (int i = 0; i < 200; ++i) {
    const double x = i < 100 ? 0.0 : 5.0; // includes a forced solve
    v.signal(v.control(x), 0.1 * std::sin(i * 0.1));
  }
  EXPECT_EQ(probe.count(), 0u);
}

// Signal sides stepped together in lanes give, lane by lane, the bits each
// gives alone, on the AVX2 and the portable code: lanes at very different
// levels (their pair solves end after different iterations), control sweeps,
// an A-440 tone on one lane, a 1e200 input, a NaN input (a pass that is not
// a number leaves the capacitors), a VCA on the full form (it steps alone),
// and six VCAs (two groups).
TEST(VcaLanes, EveryLaneKeepsItsOwnSignalBits) {
  const double level[] = {0.002, 0.3, 1.5, 6.0, 0.05, 3.0};
  for (const auto path : {zt41::vcf::LanePath::Portable, zt41::vcf::LanePath::Auto}) {
    zt41::vcf::set_lane_path(path);
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{6}}) {
      std::vector<Vca> alone, together;
      for (std::size_t j = 0; j < n; ++j) {
        Vca v(VcaCircuit::standard(), 48000.0, 1.0 + static_cast<double>(j));
        v.set_fast(j != 4);
        alone.push_back(v);
        together.push_back(v);
      }
      const zt41::ulp::FastScope fast(true);
      for (int i = 0; i < 1500; ++i) {
        std::array<Vca*, 6> vcas{};
        std::array<VcaDrive, 6> drives{};
        std::array<const VcaDrive*, 6> drive_at{};
        std::array<double, 6> in{}, got{}, expected{};
        for (std::size_t j = 0; j < n; ++j) {
          const double k = static_cast<double>(j + 1);
          const double x = 2.0 + k + 3.0 * std::sin(0.003 * k * i);
          in[j] = level[j] * std::sin(2.0 * std::numbers::pi * 110.0 * k * i / 48000.0);
          if (i == 700 && j == 1) in[j] = 1e200;
          if (i == 900 && j == 2) in[j] = std::numeric_limits<double>::quiet_NaN();
          if (j == 3) {
            alone[j].set_tone(0.05 * std::sin(0.06 * i));
            together[j].set_tone(0.05 * std::sin(0.06 * i));
          }
          expected[j] = alone[j].signal(alone[j].control(x), in[j]).first;
          drives[j] = together[j].control(x);
          drive_at[j] = &drives[j];
          vcas[j] = &together[j];
        }
        Vca::signal_lanes(vcas.data(), drive_at.data(), in.data(), got.data(), n);
        for (std::size_t j = 0; j < n; ++j) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(got[j]), std::bit_cast<std::uint64_t>(expected[j]))
              << "path " << static_cast<int>(path) << " n " << n << " lane " << j << " sample " << i;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(together[j].output_capacitor()),
                    std::bit_cast<std::uint64_t>(alone[j].output_capacitor()));
          ASSERT_EQ(together[j].last_warm(), alone[j].last_warm());
        }
      }
    }
  }
  zt41::vcf::set_lane_path(zt41::vcf::LanePath::Auto);
  EXPECT_TRUE(zt41::vcf::lanes_use_avx2() || !__builtin_cpu_supports("avx2"));
}

// Built on several threads, the drive table is the serial one bit for bit
// (every row is compared as raw bits, so a NaN or a signed zero counts too),
// and no solve ran into its cap on any worker.
TEST(VcaDriveTable, ParallelBuildIsTheSerialBuild) {
  const auto before = zt41::unconverged::COUNTS[zt41::unconverged::VCA_BIAS];
  const DriveTable serial = DriveTable::build(VcaCircuit::standard(), 25.0, 1);
  const DriveTable parallel = DriveTable::build(VcaCircuit::standard(), 25.0, 5);
  const auto& shared = *DriveTable::for_circuit(VcaCircuit::standard(), 25.0);
  ASSERT_EQ(serial.control.size(), DriveTable::CONTROL_ROWS);
  ASSERT_EQ(serial.direct.size(), DriveTable::DIRECT_A * DriveTable::DIRECT_X);
  for (const DriveTable* t : {&parallel, &shared}) {
    ASSERT_EQ(t->control.size(), serial.control.size());
    ASSERT_EQ(t->direct.size(), serial.direct.size());
    EXPECT_EQ(std::memcmp(t->control.data(), serial.control.data(), serial.control.size() * sizeof(DriveTable::Row)), 0);
    EXPECT_EQ(std::memcmp(t->direct.data(), serial.direct.data(), serial.direct.size() * sizeof(DriveTable::Row)), 0);
  }
  EXPECT_EQ(zt41::unconverged::COUNTS[zt41::unconverged::VCA_BIAS], before);
}

// The drive table: edge rows of both lists, sharing across sample rates, the
// table path's lookups, and the forced full solve after leaving it.
TEST(VcaDriveTable, EdgesSharingAndReturnToTheFullPath) {
  Vca a(VcaCircuit::standard(), 44100.0, 0.0);
  Vca b(VcaCircuit::standard(), 96000.0, 0.0);
  a.prepare_potato();
  b.prepare_potato();
  ASSERT_TRUE(a.table());
  EXPECT_EQ(a.table().get(), b.table().get()); // the key holds no sample rate
  const DriveTable& t = *a.table();
  ASSERT_EQ(t.control.size(), 201u);
  ASSERT_EQ(t.direct.size(), 121u * 101u);

  // Rows hold the settled operating point: more control, more pair-1 current.
  EXPECT_LT(t.control[0][0], 1e-12);
  EXPECT_GT(t.control[100][0], 1e-4);

  // Lookups at the edges, with the live bias nodes at the row's own nodes so
  // that the correction vanishes: the row itself, clamped beyond the ends.
  struct Case {
    double series_r, bias_v, x;
    const DriveTable::Row* row;
  };
  const Case cases[] = {
      {33e3, 10.0, 9.0, &t.control[200]},   {33e3, 10.0, -1.0, &t.control[0]},
      {33e3, 10.0, 20.0, &t.control[200]},  {33e3, 10.0, -7.0, &t.control[0]},
      {0.0, 11.0, 9.0, &t.direct[12220]},   {0.0, -1.0, -1.0, &t.direct[0]},
      {0.0, 30.0, -3.0, &t.direct[120 * 101]}, {0.0, 4.0, 9.0, &t.direct[50 * 101 + 100]},
  };
  Vca v = a;
  v.set_potato(true);
  for (const auto& c : cases) {
    v.set_bias_input(c.series_r, c.bias_v);
    v.set_bias_nodes((*c.row)[24], (*c.row)[25]);
    const VcaDrive d = v.control(c.x);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(d.d[k], (*c.row)[k]) << "x " << c.x << " D" << k;
    EXPECT_TRUE(std::isnan(v.last_control()));
  }
  // A NaN control input reads no table index and propagates.
  v.set_bias_input(33e3, 10.0);
  EXPECT_TRUE(std::isnan(v.control(std::numeric_limits<double>::quiet_NaN()).d[0]));

  // Back on the full path after table samples: the first sample is a forced
  // solve (the last input is NaN), not an interpolation between stale slots.
  Vca w = a;
  for (int i = 0; i < 3; ++i) w.control(4.0); // off the solve schedule
  w.set_potato(true);
  for (int i = 0; i < 7; ++i) w.control(4.0);
  w.set_potato(false);
  const auto solves = w.bias_solves();
  const auto expected = fresh_solve(w, 4.0);
  const VcaDrive d = w.control(4.0);
  EXPECT_EQ(w.bias_solves(), solves + 1);
  EXPECT_EQ(d.d[0], expected[0]);
  EXPECT_EQ(d.d[15], expected[15]);

  // Played from the table, the VCA follows the full path closely: a contour
  // step and ramp under a 440 Hz tone, the control side's table against its
  // full solves.
  {
    Vca full = a, hi = a;
    hi.set_potato(true);
    Vca full_sig = a, hi_sig = a;
    hi_sig.set_fast(true);
    double worst = 0.0, peak = 0.0;
    for (int i = 0; i < 4800; ++i) {
      const double t = i / 44100.0;
      const double x = t < 0.05 ? 3.0 : 1.0 + 40.0 * (t - 0.05);
      const double in = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t);
      const double y_full = full_sig.signal(full.control(x), in).first;
      double y_hi;
      {
        zt41::ulp::FastScope scope(true);
        y_hi = hi_sig.signal(hi.control(x), in).first;
      }
      worst = std::max(worst, std::abs(y_full - y_hi));
      peak = std::max(peak, std::abs(y_full));
    }
    EXPECT_GT(peak, 0.1);
    EXPECT_LT(worst, 2e-3);
  }

  // Table lookups allocate nothing.
  zt41_test::AllocProbe probe;
  Vca p = a;
  p.set_potato(true);
  for (int i = 0; i < 100; ++i) p.signal(p.control(0.05 * i), 0.0);
  EXPECT_EQ(probe.count(), 0u);
}

} // namespace
