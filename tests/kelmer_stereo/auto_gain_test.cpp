/*
 * Tests the gain calibration from its saved text form to its threaded reads. The store tests
 * follow one path: set_rate and ask leave a request, repeated step calls build a probe and measure
 * one energy at a time into a job, and the finished curve replaces the saved one. A fake probe
 * with a known loudness slope makes each expected correction easy to compute and counts the work
 * done. Loading a curve or asking for another sound part way must discard the unfinished job.
 */
#include "kelmer_stereo/auto_gain.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kelmer_stereo::auto_gain {
namespace {

using S4 = Saved<4>;

TEST(AutoGainSaved, WritesTheBuiltInCurveAndNullForNonFinite) {
  EXPECT_EQ((S4{0, {-4.74f, -8.43f, -10.95f, -12.42f}}.write()), R"({"sound":0,"db":[-4.74,-8.43,-10.95,-12.42]})");
  const float inf = std::numeric_limits<float>::infinity();
  // The identity is the largest 64-bit unsigned value, so it must be written without passing
  // through a double. The float 0.1 must print in short form, not as its widened value
  // 0.10000000149.
  EXPECT_EQ((S4{18446744073709551615u, {std::nanf(""), inf, -1.0f, 0.1f}}.write()),
            R"({"sound":18446744073709551615,"db":[null,null,-1,0.1]})");
}

TEST(AutoGainSaved, ReadsItsFormsAndRefusesOthers) {
  struct Case {
    std::string text;
    std::optional<S4> want;
    std::string error; // part of the error text
  };
  // Field order is free, unknown fields are skipped, and a plain array is read as sound, then db.
  // The number limits are tight: 18446744073709551616 is one past the 64-bit range, and 1e39 is
  // beyond the largest float, about 3.4e38. A null correction is refused although write produces
  // it for non-finite values.
  const Case cases[] = {
      {R"({"sound":0,"db":[-4.74,-8.43,-10.95,-12.42]})", S4{0, {-4.74f, -8.43f, -10.95f, -12.42f}}, ""},
      {R"([7,[1,2,3,4.5]])", S4{7, {1, 2, 3, 4.5f}}, ""},
      {R"({"db":[-1,-2,-3,-4],"extra":{"x":[1]},"sound":9})", S4{9, {-1, -2, -3, -4}}, ""},
      {R"({"sound":18446744073709551615,"db":[0,0,0,0]})", S4{18446744073709551615u, {}}, ""},
      {R"({"sound":1,"db":[1,2,3]})", std::nullopt, "invalid length 3, expected one correction a step"},
      {R"({"sound":1,"db":[1,2,3,4,5]})", std::nullopt, "one correction a step"},
      {R"({"db":[1,2,3,4]})", std::nullopt, "missing field `sound`"},
      {R"({"sound":1})", std::nullopt, "missing field `db`"},
      {R"([1])", std::nullopt, "struct Any with 2 elements"},
      {R"("curve")", std::nullopt, "struct Any"},
      {R"({"sound":-1,"db":[1,2,3,4]})", std::nullopt, "u64"},
      {R"({"sound":1.0,"db":[1,2,3,4]})", std::nullopt, "u64"},
      {R"({"sound":18446744073709551616,"db":[1,2,3,4]})", std::nullopt, "u64"},
      {R"({"sound":1,"db":[1,2,null,4]})", std::nullopt, "f32"},
      {R"({"sound":1,"db":[1,2,1e39,4]})", std::nullopt, "f32"},
      {R"({"sound":1,"db":[1,2,3,4])", std::nullopt, "JSON"},
      {R"({"sound":1,"db":[1,2,3,4],"x":)" + std::string(500, '[') + std::string(500, ']') + "}", std::nullopt,
       "deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto r = S4::read(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(AutoGainKWeighted, CoefficientsAt48kHzAndASilentStart) {
  KWeighted k(48000.0);
  EXPECT_NEAR(k.b0, 1.53512485958697, 1e-13);
  EXPECT_NEAR(k.b1, -2.69169618940638, 1e-13);
  EXPECT_NEAR(k.b2, 1.19839281085285, 1e-13);
  EXPECT_NEAR(k.a1, -1.69065929318241, 1e-13);
  EXPECT_NEAR(k.a2, 0.73248077421585, 1e-13);
  EXPECT_NEAR(k.hp_a1, -1.99004745483398, 1e-13);
  EXPECT_NEAR(k.hp_a2, 0.99007225036621, 1e-13);
  EXPECT_EQ(k.energy(), 0.0);
  // A unit impulse: the first output is b0 (the high-pass passes its first
  // input unchanged), so the energy starts at b0 squared.
  k.push(1.0);
  EXPECT_DOUBLE_EQ(k.energy(), k.b0 * k.b0);
  // DC is removed: a long constant input adds almost nothing at the end.
  KWeighted dc(48000.0);
  // One second of constant input lets the filter's starting transient die away before the energy
  // is sampled.
  for (int i = 0; i < 48000; ++i) dc.push(1.0);
  const double before = dc.energy();
  for (int i = 0; i < 1000; ++i) dc.push(1.0);
  EXPECT_LT(dc.energy() - before, 1e-9);
}

// A probe whose loudness rises by `slope` dB per dB of DRIVE; it counts what
// it builds and renders.
struct FakeControls {
  double slope = 0.5;
};
struct Counts {
  int built = 0;
  int renders = 0;
};
// Kept outside the probe because the store and its job create the probes themselves, and energy is
// const. SetUp clears it so that tests do not share totals.
Counts counts;

struct FakeProbe {
  using Controls = FakeControls;
  FakeProbe(const FakeControls& c, double rate) : controls(c) {
    EXPECT_GT(rate, 0.0);
    ++counts.built;
  }
  double energy(double drive) const {
    ++counts.renders;
    // Turns decibels into energy: slope 0.5 at drive 6 is 3 dB, an energy of about 2, which calls
    // for a correction of -3 dB.
    return std::pow(10.0, controls.slope * drive / 10.0);
  }
  FakeControls controls;
};

using Store = Calibration<FakeProbe, 4>;
using FakeJob = std::optional<Job<FakeProbe, 4>>;
constexpr std::array<float, 4> BUILT_IN{-4.74f, -8.43f, -10.95f, -12.42f};

// Steps until the store reports no more work; the number of steps taken.
int run(Store& s, FakeJob& job, int limit = 20) {
  // The last call, which returns false, is counted too: an idle store gives 1 and a full
  // measurement 6. The limit ends the loop if the store keeps reporting work.
  int n = 1;
  while (s.step(job) && n < limit) ++n;
  return n;
}

class AutoGainStore : public ::testing::Test {
protected:
  void SetUp() override { counts = {}; }
  Store store{BUILT_IN, 24.0};
  FakeJob job;
};

TEST_F(AutoGainStore, StartsWithTheBuiltInCurveAndClampsWhatIsStored) {
  EXPECT_EQ(store.saved(), (S4{0, BUILT_IN}));
  const float nan = std::nanf("");
  // Finite corrections are held to -60..12 dB, but non-finite ones become 0, so +infinity does not
  // turn into 12.
  store.store({5, {nan, std::numeric_limits<float>::infinity(), -100.0f, 20.0f}});
  EXPECT_EQ(store.saved(), (S4{5, {0.0f, 0.0f, -60.0f, 12.0f}}));
  store.store({6, {-0.5f, 11.5f, -59.0f, 0.0f}});
  EXPECT_EQ(store.saved(), (S4{6, {-0.5f, 11.5f, -59.0f, 0.0f}}));
}

TEST_F(AutoGainStore, AMeasurementTakesFiveRendersAndStoresTheCurve) {
  store.set_rate(48000.0);
  store.ask(11, {0.5});
  store.ask(11, {0.5}); // the same sound again: nothing new
  // Start, reference, three corrections: more to do; the fourth stores.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(store.step(job)) << i;
  // The saved curve stays whole until the last correction is known; no partial result shows.
  EXPECT_EQ(store.saved().sound, 0u);
  EXPECT_FALSE(store.step(job));
  EXPECT_FALSE(job);
  EXPECT_EQ(counts.built, 1);
  EXPECT_EQ(counts.renders, 5);
  // The four steps lie at drives 6, 12, 18 and 24, the last being the fixture's 24.0; half of
  // each, negated, is the correction.
  EXPECT_EQ(store.saved(), (S4{11, {-3.0f, -6.0f, -9.0f, -12.0f}}));
  // Nothing more to do; asking for the stored sound measures nothing.
  EXPECT_FALSE(store.step(job));
  // The second request replaces the first before any step runs, and sound 11 is already stored, so
  // neither is measured.
  store.ask(12, {1.0});
  store.ask(11, {0.5});
  EXPECT_EQ(run(store, job), 1);
  EXPECT_EQ(counts.renders, 5);
}

TEST_F(AutoGainStore, SilentProbesGiveZeroAndSteepOnesClamp) {
  store.set_rate(48000.0);
  store.ask(3, {100.0}); // -600 dB at 6 dB: clamped
  run(store, job);
  EXPECT_EQ(store.saved(), (S4{3, {-60.0f, -60.0f, -60.0f, -60.0f}}));
  // Zero energy has no finite level in decibels, so the correction falls back to 0 instead of a
  // clamp limit.
  store.ask(4, {-std::numeric_limits<double>::infinity()}); // every step energy 0
  run(store, job);
  EXPECT_EQ(store.saved(), (S4{4, {0.0f, 0.0f, 0.0f, 0.0f}}));
}

TEST_F(AutoGainStore, RateZeroWaits) {
  store.ask(11, {0.5});
  EXPECT_FALSE(store.step(job));
  EXPECT_FALSE(job);
  EXPECT_EQ(counts.built, 0);
  store.set_rate(44100.0);
  // The request made at rate zero was kept, so setting the rate is enough to start it.
  EXPECT_EQ(run(store, job), 6);
  EXPECT_EQ(store.saved().sound, 11u);
}

TEST_F(AutoGainStore, ANewerRequestOrALoadAbandonsTheJob) {
  store.set_rate(48000.0);
  store.ask(21, {0.5});
  for (int i = 0; i < 4; ++i) store.step(job); // A: two corrections measured
  store.ask(22, {1.0});
  EXPECT_TRUE(store.step(job)); // B replaces A
  EXPECT_EQ(job->identity, 22u);
  EXPECT_EQ(job->count, 0u);
  run(store, job);
  EXPECT_EQ(store.saved(), (S4{22, {-6.0f, -12.0f, -18.0f, -24.0f}}));
  // A rendered its reference and two corrections before being replaced; B then needed its full
  // five, and the replacing step rendered nothing.
  EXPECT_EQ(counts.renders, 3 + 5);

  store.ask(23, {0.5});
  for (int i = 0; i < 3; ++i) store.step(job);
  const S4 preset{0, {-1.0f, -2.0f, -3.0f, -4.0f}};
  // Loading also sets the asked sound to the preset's 0, so the running job for 23 no longer
  // matches.
  store.load(preset);
  EXPECT_FALSE(store.step(job)); // the asked sound changed: abandoned, nothing stored
  EXPECT_FALSE(job);
  EXPECT_EQ(store.saved(), preset);
  EXPECT_EQ(store.asked(), 0u);
  // A request pending at the load is dropped too.
  store.ask(24, {0.5});
  store.load(preset);
  EXPECT_EQ(run(store, job), 1);
}

TEST_F(AutoGainStore, TheLockFreeReadTakesOnlyStableNewGenerations) {
  // All ones is odd while the generations checked here are even, so it matches none and the read
  // returns the current curve.
  const auto first = store.read(~std::uint64_t{0});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->db, BUILT_IN);
  EXPECT_FALSE(store.read(first->generation)); // nothing changed
  store.load({0, {-1.0f, -2.0f, -3.0f, -4.0f}});
  const auto loaded = store.read(first->generation);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->generation % 2, 0u);
  EXPECT_EQ(loaded->db, (std::array<float, 4>{-1.0f, -2.0f, -3.0f, -4.0f}));

  // A writer storing curves of four equal values: a reader never sees a mix.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 20000; ++i) {
      // Values run from 0 down to -49, inside the clamp range, and neighbouring curves differ, so
      // a torn read would show unequal entries.
      const float v = -static_cast<float>(i % 50);
      store.store({static_cast<std::uint64_t>(i), {v, v, v, v}});
    }
    done = true;
  });
  std::uint64_t seen = loaded->generation;
  while (!done.load()) {
    if (const auto r = store.read(seen)) {
      EXPECT_EQ(r->generation % 2, 0u);
      EXPECT_TRUE(r->db[0] == r->db[1] && r->db[1] == r->db[2] && r->db[2] == r->db[3]);
      seen = r->generation;
    }
  }
  writer.join();
  // The loop may end before the reader has met the final curve, so it is read afresh.
  const auto last = store.read(~std::uint64_t{0});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->db[3], -0.0f); // 20000 % 50
}

} // namespace
} // namespace kelmer_stereo::auto_gain
