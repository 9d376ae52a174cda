/*
 * Tests half-band filter stages and the decimators and interpolators built from them for factors
 * 1, 2, 4 and 8. The taps and a single stage come first, then the summing kernels, which must
 * reproduce a plain scalar sum bit for bit, and then whole chains. Those are checked for output
 * timing, level, alias rejection, reset and allocation. Stages carry history and an output phase
 * from push to push, so several tests compare fresh objects with used ones or discard the settling
 * samples.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "support/alloc_probe.hpp"
#include "zt41/resample.hpp"

namespace {

using zt41::resample::Decimator;
using zt41::resample::Halfband;
using zt41::resample::Interpolator;

TEST(HalfbandDesign, TwentyThreeTapsAreSymmetricWithHalfAtTheCentre) {
  const Halfband plain(23, 10.06);
  const auto t = plain.taps();
  ASSERT_EQ(t.size(), 23u);
  EXPECT_EQ(t[11], 0.5);
  for (std::size_t k = 0; k < 23; ++k) EXPECT_DOUBLE_EQ(t[k], t[22 - k]) << k;
  double odd_sum = 0.0;
  for (std::size_t k = 0; k < 23; ++k) {
    // Distance from the centre tap; k is unsigned, so the smaller value has to be subtracted from
    // the larger.
    const std::size_t offset = k > 11 ? k - 11 : 11 - k;
    if (offset == 0) continue;
    if (offset % 2 == 0) {
      // These taps are zero in theory. In the plain design rounding leaves tiny remainders, and
      // the test requires that they are really there, since sparse() differs by setting them to
      // exactly zero.
      EXPECT_LT(std::fabs(t[k]), 1e-16) << k;
      EXPECT_NE(t[k], 0.0) << k;
    } else {
      odd_sum += t[k];
    }
  }
  // A half-band filter passes DC: the taps off the centre add up to 1/2.
  EXPECT_NEAR(odd_sum, 0.5, 1e-4);

  const Halfband sparse = Halfband::sparse(23, 10.06);
  EXPECT_TRUE(sparse.is_sparse());
  for (std::size_t k = 0; k < 23; ++k) {
    const std::size_t offset = k > 11 ? k - 11 : 11 - k;
    if (offset != 0 && offset % 2 == 0) {
      EXPECT_EQ(sparse.taps()[k], 0.0) << k;
    } else {
      // Compared exactly: making a stage sparse must not rescale or redesign the other taps.
      EXPECT_EQ(sparse.taps()[k], t[k]) << k;
    }
  }
  // A symmetric filter with a centre tap needs an odd length, so 22 is raised to 23.
  EXPECT_EQ(Halfband(22, 10.06).taps().size(), 23u);
}

// An impulse pushed on an output call comes out as taps 0, 2, 4, ...; pushed
// on a silent call as taps 1, 3, 5, ...: the output is the plain FIR sum over
// the newest samples, newest first.
TEST(HalfbandPush, OutputIsTheFirOverTheNewestSamples) {
  for (int shift : {0, 1}) {
    Halfband stage(23, 10.06);
    std::vector<double> got;
    for (int i = 0; i < 60; ++i) {
      const auto y = stage.push(i == shift ? 1.0 : 0.0);
      EXPECT_EQ(y.has_value(), i % 2 == 0) << i;
      // With shift 1 the output at i = 0 comes before the impulse and is skipped. The first one
      // kept, at i = 2, sees the impulse one sample back and so returns tap 1.
      if (y && i >= shift) got.push_back(*y);
    }
    for (std::size_t j = 0; j < got.size(); ++j) {
      // Once the impulse has left the window, the result has to be exactly zero.
      const std::size_t k = 2 * j + shift;
      EXPECT_EQ(got[j], k < 23 ? stage.taps()[k] : 0.0) << "shift " << shift << " tap " << k;
    }
  }
}

TEST(HalfbandSum, SparseSumSkipsOnlyZeroTaps) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Half the length is 11, 39, 10 and 12. Its parity decides whether the non-zero taps start at
  // index 0 or 1.
  for (std::size_t taps : {23u, 79u, 21u, 25u}) { // half odd and even
    const Halfband sparse = Halfband::sparse(taps, 10.06);
    // Three samples more than there are taps; the expected sum stops at the last tap, so the
    // surplus must be ignored.
    std::vector<double> window(taps + 3);
    for (double& w : window) w = u(rng);
    double want = 0.0;
    for (std::size_t k = 0; k < taps; ++k) want += sparse.taps()[k] * window[k];
    EXPECT_NEAR(sparse.sum(window), want, 1e-15) << taps;
    // A shorter window uses only its own samples.
    double short_want = 0.0;
    for (std::size_t k = 0; k < 7; ++k) short_want += sparse.taps()[k] * window[k];
    EXPECT_NEAR(sparse.sum(std::span<const double>(window).first(7)), short_want, 1e-15) << taps;
  }
}

// The full-window sum in its plain scalar form: symmetric pairs, four partial
// sums over consecutive (sparse: every second) pairs, leftovers into the
// first, then ((a0 + a1) + (a2 + a3)) and the centre term.
double scalar_sum(const Halfband& stage, const std::vector<double>& w) {
  const auto t = stage.taps();
  const std::size_t count = t.size(), half = count / 2;
  // Non-zero taps lie at an odd distance from the centre. For 23 taps the centre is 11, so they
  // start at index 0; for 21 taps it is 10, so they start at index 1.
  const std::size_t first = stage.is_sparse() ? (half % 2 == 1 ? 0 : 1) : 0;
  const std::size_t s = stage.is_sparse() ? 2 : 1;
  // Adds the two mirrored samples before multiplying. Multiplying them separately would round
  // differently.
  auto term = [&](std::size_t k) { return t[k] * (w[k] + w[count - 1 - k]); };
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  std::size_t k = first;
  // For 23 sparse taps one round takes pairs 0, 2, 4 and 6, and pairs 8 and 10 are left over. For
  // 23 dense taps two rounds take pairs 0 to 7 and leave 8, 9 and 10. The leftovers go into a0
  // because floating-point addition is not associative and the grouping is part of the result.
  for (; k + 3 * s < half; k += 4 * s) {
    a0 += term(k);
    a1 += term(k + s);
    a2 += term(k + 2 * s);
    a3 += term(k + 3 * s);
  }
  for (; k < half; k += s) a0 += term(k);
  return ((a0 + a1) + (a2 + a3)) + t[half] * w[half];
}

// Every stage shape (the fixed kernels and the general loop, dense and
// sparse) gives the scalar form's bits, also over windows of mixed scale
// where the order of the adds shows, and so does the zero-stuffed sum.
TEST(HalfbandSum, KernelsKeepTheScalarBits) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> e(-40, 40);
  for (std::size_t taps : {23u, 79u, 21u, 25u, 31u}) {
    for (const Halfband& stage : {Halfband(taps, 10.06), Halfband::sparse(taps, 10.06)}) {
      for (int trial = 0; trial < 200; ++trial) {
        std::vector<double> window(taps);
        // Odd trials scale each sample by a power of two between 2^-40 and 2^40, so a different
        // order of additions changes the rounding. Even trials keep one scale.
        for (double& w : window) w = std::ldexp(u(rng), trial % 2 ? e(rng) : 0);
        const double want = scalar_sum(stage, window);
        const double got = stage.sum(window);
        // Compared as bits because == would accept -0 in place of 0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
            << taps << (stage.is_sparse() ? " sparse" : " dense") << " trial " << trial;
        // Zero-stuffed, as an interpolator's history is: zeros of either
        // sign at the other parity, and data that may be -0 too.
        for (const bool data_first : {true, false}) {
          std::vector<double> stuffed = window;
          for (std::size_t k = 0; k < taps; ++k) {
            // With data_first the samples sit at even indices and the zeros at odd ones; otherwise
            // the reverse. The remainders of k + trial move the negative zeros about from trial to
            // trial.
            if ((k % 2 == 0) != data_first) stuffed[k] = (k + trial) % 3 == 0 ? -0.0 : 0.0;
            else if ((k + trial) % 7 == 0) stuffed[k] = -0.0;
          }
          // The reference still adds the zeros, so stuffed_sum() has to give the same bits,
          // including the sign of a zero result.
          const double stuffed_want = scalar_sum(stage, stuffed);
          ASSERT_EQ(std::bit_cast<std::uint64_t>(stage.stuffed_sum(stuffed, data_first)),
                    std::bit_cast<std::uint64_t>(stuffed_want))
              << taps << (stage.is_sparse() ? " sparse" : " dense") << " stuffed trial " << trial;
        }
      }
    }
  }
}

TEST(ResamplerFactor, OtherFactorsPanic) {
  for (unsigned f : {0u, 3u, 16u}) {
    const std::string message = "oversampling factor " + std::to_string(f) + ": 1, 2, 4 or 8";
    // All three ways of building a chain must reject the factor with the same message.
    EXPECT_DEATH(Decimator{f}, message);
    EXPECT_DEATH(Interpolator{f}, message);
    EXPECT_DEATH(Decimator::with(f, &Halfband::sparse), message);
  }
}

TEST(ResamplerFactor, StageLayout) {
  // The decimator ends with the long 79-tap stage and the interpolator begins with it. In both
  // cases it runs at the lowest rate, where the transition band has to be narrow and the extra
  // taps cost least.
  const Decimator d(8);
  ASSERT_EQ(d.stages().size(), 3u);
  EXPECT_EQ(d.stages()[0].size(), 23u);
  EXPECT_EQ(d.stages()[1].size(), 23u);
  EXPECT_EQ(d.stages()[2].size(), 79u);
  const Interpolator i = Interpolator::with(4, &Halfband::sparse);
  ASSERT_EQ(i.stages().size(), 2u);
  EXPECT_EQ(i.stages()[0].size(), 79u);
  EXPECT_EQ(i.stages()[1].size(), 23u);
  EXPECT_TRUE(i.stages()[1].is_sparse());
  EXPECT_EQ(i.factor(), 4u);
  EXPECT_EQ(Decimator(1).factor(), 1u);
}

TEST(DecimatorPush, OutputsOnFirstThenEveryFactorthInput) {
  for (unsigned f : {1u, 2u, 4u, 8u}) {
    Decimator d(f);
    // The very first input already gives an output. For factor 8 the outputs come at inputs 0, 8,
    // 16 and so on, so a caller can count on a fixed phase after construction.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(d.push(0.25).has_value(), i % int(f) == 0) << f << " " << i;
  }
  Decimator one(1);
  EXPECT_EQ(one.push(0.75), 0.75);
}

TEST(DecimatorPush, ConstantInputSettlesToTheTapSum) {
  Halfband stage(79, 10.06);
  double taps_sum = 0.0;
  for (double t : stage.taps()) taps_sum += t;
  double y = 0.0;
  // 200 inputs fill the 79-sample window completely; y keeps the latest output.
  for (int i = 0; i < 200; ++i)
    if (auto out = stage.push(-1.5)) y = *out;
  EXPECT_NEAR(y, -1.5 * taps_sum, 1e-15);
  // The gain for a constant is close to 1 but not exactly 1, which is why the check above uses the
  // real tap sum.
  EXPECT_NEAR(taps_sum, 1.0, 1e-4);
}

TEST(InterpolatorPush, CopiesAtFactorOneAndFillsExactlyFactorSamples) {
  Interpolator one(1);
  std::array<double, 1> single{};
  one.push(0.3, single);
  EXPECT_EQ(single[0], 0.3);
  Interpolator eight(8);
  // Two entries more than the factor, filled with a marker value, show that nothing is written
  // beyond the eighth.
  std::array<double, 10> out;
  out.fill(-7.0);
  eight.push(1.0, out);
  EXPECT_EQ(out[8], -7.0);
  EXPECT_EQ(out[9], -7.0);
  for (int i = 0; i < 8; ++i) EXPECT_NE(out[i], -7.0);
  std::array<double, 7> short_out{};
  EXPECT_DEATH(eight.push(1.0, short_out), "interpolator output");
}

TEST(InterpolatorPush, ConstantAlternatesBetweenEvenAndOddTapSums) {
  Interpolator up(2);
  const auto taps = up.stages()[0].taps();
  double even = 0.0, odd = 0.0;
  // Zero-stuffing lets one output meet the even taps and the other the odd ones. The centre has an
  // odd index (11 of 23, 39 of 79), so the odd sum is little more than the centre tap of 0.5 and
  // the even sum holds the remaining half.
  for (std::size_t k = 0; k < taps.size(); ++k) (k % 2 == 0 ? even : odd) += taps[k];
  std::array<double, 2> out{};
  for (int i = 0; i < 100; ++i) up.push(0.5, out);
  // The factor 2 makes up for the stuffed zeros: 2 x 0.5 x 0.5 returns the input level of 0.5.
  EXPECT_NEAR(out[0], 2 * 0.5 * even, 1e-15);
  EXPECT_NEAR(out[1], 2 * 0.5 * odd, 1e-15);
}

// Amplitude of a sinusoid of known frequency in a signal (least squares).
double amplitude(const std::vector<double>& y, double cycles_per_sample) {
  // Correlating with both sine and cosine makes the result independent of the phase, and therefore
  // of the filter delay.
  double s = 0.0, c = 0.0;
  for (std::size_t n = 0; n < y.size(); ++n) {
    s += y[n] * std::sin(2 * std::numbers::pi * cycles_per_sample * double(n));
    c += y[n] * std::cos(2 * std::numbers::pi * cycles_per_sample * double(n));
  }
  // Precise when y spans whole periods, as below: 3900 samples hold 390 periods at 0.1, 1170 at
  // 0.3 and 195 at 0.05.
  return 2.0 * std::hypot(s, c) / double(y.size());
}

// Passband kept, the band that would alias rejected, for every factor.
TEST(ResamplerResponse, PassbandAndAliasRejection) {
  for (unsigned f : {2u, 4u, 8u}) {
    for (auto [freq, low] : {std::pair{0.1, true}, std::pair{0.7, false}}) {
      // freq in cycles per output sample; 0.7 folds onto 0.3 after decimation.
      Decimator d(f);
      std::vector<double> y;
      const int n_out = 4000;
      for (int n = 0; n < int(f) * n_out; ++n)
        if (auto out = d.push(std::sin(2 * std::numbers::pi * freq / f * n)))
          y.push_back(*out);
      y.erase(y.begin(), y.begin() + 100); // settling
      // The unwanted tone is measured where it would appear after folding: 0.7 cycles per output
      // sample shows up at 1 - 0.7 = 0.3.
      const double a = amplitude(y, low ? freq : 1.0 - freq);
      if (low) {
        EXPECT_NEAR(a, 1.0, 1e-3) << f;
      } else {
        // 1e-4 of the input amplitude is a rejection of 80 dB.
        EXPECT_LT(a, 1e-4) << f;
      }
    }
    // Up then down returns the passband sinusoid at unit level.
    Interpolator up(f);
    // The interpolator fills f samples per input and the decimator gives back one output for them,
    // so y has one entry per input.
    Decimator down(f);
    std::vector<double> y;
    std::array<double, 8> buf{};
    for (int n = 0; n < 4000; ++n) {
      up.push(std::sin(2 * std::numbers::pi * 0.05 * n), buf);
      for (unsigned k = 0; k < f; ++k)
        if (auto out = down.push(buf[k])) y.push_back(*out);
    }
    y.erase(y.begin(), y.begin() + 100);
    // Twice the tolerance of a single pass, since the signal goes through two chains.
    EXPECT_NEAR(amplitude(y, 0.05), 1.0, 2e-3) << f;
  }
}

// Sparse stages differ from plain ones only by taps below 1e-16.
TEST(ResamplerSparse, MatchesPlainStages) {
  for (unsigned f : {2u, 4u, 8u}) {
    Decimator plain_d(f), sparse_d = Decimator::with(f, &Halfband::sparse);
    Interpolator plain_i(f), sparse_i = Interpolator::with(f, &Halfband::sparse);
    std::mt19937_64 rng(f);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::array<double, 8> a{}, b{};
    for (int n = 0; n < 500; ++n) {
      const double x = u(rng);
      const auto p = plain_d.push(x), s = sparse_d.push(x);
      // Dropping taps must not shift the moments at which outputs appear.
      ASSERT_EQ(p.has_value(), s.has_value());
      if (p) {
        ASSERT_NEAR(*p, *s, 1e-13);
      }
      plain_i.push(x, a);
      sparse_i.push(x, b);
      for (unsigned k = 0; k < f; ++k) ASSERT_NEAR(a[k], b[k], 1e-13) << f << " " << n;
    }
  }
}

TEST(ResamplerReset, MatchesAFreshFilterAndKeepsSparseness) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (unsigned f : {2u, 8u}) {
    Decimator used = Decimator::with(f, &Halfband::sparse);
    Interpolator used_i(f);
    std::array<double, 8> a{}, b{};
    // 37 inputs stop in the middle of a cycle for both factors (remainders 1 and 5). reset()
    // therefore has to restore the output phase as well as clear the history, or the first push
    // below would return no value.
    for (int n = 0; n < 37; ++n) {
      (void)used.push(u(rng));
      used_i.push(u(rng), a);
    }
    used.reset();
    used_i.reset();
    EXPECT_TRUE(used.stages()[0].is_sparse());
    Decimator fresh = Decimator::with(f, &Halfband::sparse);
    Interpolator fresh_i(f);
    for (int n = 0; n < 200; ++n) {
      const double x = u(rng);
      // Exact comparison, covering both whether there is an output and its value.
      EXPECT_EQ(used.push(x), fresh.push(x)) << n;
      used_i.push(x, a);
      fresh_i.push(x, b);
      EXPECT_EQ(a, b) << n;
    }
  }
}

TEST(ResamplerRealtime, PushAllocatesNothing) {
  for (unsigned f : {1u, 2u, 4u, 8u}) {
    Decimator d(f);
    Interpolator i = Interpolator::with(f, &Halfband::sparse);
    std::array<double, 8> out{};
    // Starts after construction, so building the stages is not counted.
    zt41_test::AllocProbe probe;
    double acc = 0.0;
    for (int n = 0; n < 1000; ++n) {
      i.push(0.001 * n, out);
      for (unsigned k = 0; k < f; ++k)
        if (auto y = d.push(out[k])) acc += *y;
    }
    // reset() lies inside the measured span as well, so it has to reuse the existing storage.
    d.reset();
    i.reset();
    EXPECT_EQ(probe.count(), 0u) << f;
    EXPECT_TRUE(std::isfinite(acc));
  }
}

} // namespace
