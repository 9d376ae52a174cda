/*
 * Pins down the observable behaviour of the float, int, bool and enum parameters, the pointer type
 * that dispatches over them, their text conversions and the smoother. A set goes through the plain
 * or the normalized form, is stored unmodulated, and then yields the modulated value by adding an
 * offset in normalized space and clamping to 0..1. The setters return whether something changed,
 * and much of the checking rests on that result. The threaded tests drive one parameter from two
 * threads and compare its stored values once both are idle. Exact float comparison is used
 * wherever the expected value should be reproduced bit for bit.
 */
#include "mock_plugin.hpp"

#include "hostwire/params/text.hpp"
#include "support/alloc_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace hp = hostwire::params;
using hp::internals::ParamPtr;
using hp::range::FloatRange;
using hp::range::IntRange;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Width 10 starting at 0 makes the normalized value the plain value divided by ten, and the
// default 5 sits at 0.5, so expected numbers can be worked out by hand. Each call returns a fresh
// parameter, so no state leaks between tests.
hp::FloatParam linear_0_10() { return hp::FloatParam("F", 5.0f, FloatRange::linear(0.0f, 10.0f)); }

TEST(FloatParam, StartsAtItsDefault) {
  const hp::FloatParam p("F", 2.5f, FloatRange::linear(0.0f, 10.0f));
  EXPECT_EQ(p.value(), 2.5f);
  EXPECT_EQ(p.unmodulated_value(), 2.5f);
  // 2.5 / 10 is 0.25, which a float holds exactly, so equality can be tested without a tolerance.
  EXPECT_EQ(p.modulated_normalized_value(), 0.25f);
  EXPECT_EQ(p.unmodulated_normalized_value(), 0.25f);
  EXPECT_EQ(p.default_normalized_value(), 0.25f);
  EXPECT_EQ(p.smoothed().current(), 2.5f);
}

TEST(FloatParam, SameValueTwiceReportsNoChangeAndRunsNoCallback) {
  int calls = 0;
  float seen = 0.0f;
  // The callback holds references to the counters, which are declared before the parameter and
  // therefore outlive it.
  auto p = linear_0_10().with_callback([&](float v) {
    ++calls;
    seen = v;
  });
  EXPECT_TRUE(p.set_plain_value(7.0f));
  EXPECT_FALSE(p.set_plain_value(7.0f));
  // 0.7f times 10 rounds to 7.0f, the value already stored, so a set through the normalized form
  // must also count as no change.
  EXPECT_FALSE(p.set_normalized_value(0.7f));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 7.0f);
}

TEST(FloatParam, OutOfRangePlainValueIsStoredAsGivenWithClampedNormalized) {
  auto p = linear_0_10();
  // Only the normalized side is clamped: 12 is kept as the plain value while 12 / 10 = 1.2 becomes
  // 1.0. IntParam differs, clamping the plain value itself.
  EXPECT_TRUE(p.set_plain_value(12.0f));
  EXPECT_EQ(p.value(), 12.0f);
  EXPECT_EQ(p.unmodulated_value(), 12.0f);
  EXPECT_EQ(p.modulated_normalized_value(), 1.0f);
  EXPECT_TRUE(p.set_plain_value(-3.0f));
  EXPECT_EQ(p.modulated_normalized_value(), 0.0f);
}

TEST(FloatParam, NonFiniteValuesAreRefused) {
  auto p = linear_0_10();
  for (const float bad : {kInf, -kInf, kNaN}) {
    EXPECT_FALSE(p.set_plain_value(bad));
    EXPECT_FALSE(p.set_normalized_value(bad));
    EXPECT_FALSE(p.modulate_value(bad));
  }
  // After all nine refused calls the default 5, a zero offset and the normalized 0.5 must still
  // stand; a NaN let in by one of them would show up here.
  EXPECT_EQ(p.value(), 5.0f);
  EXPECT_EQ(p.modulation_offset(), 0.0f);
  EXPECT_EQ(p.modulated_normalized_value(), 0.5f);
}

TEST(FloatParam, ModulationOffsetsTheValueButNotTheUnmodulatedOne) {
  auto p = linear_0_10();
  // The offset is normalized, not plain: 0.5 + 0.25 = 0.75, which is 7.5 on the 0..10 range.
  EXPECT_TRUE(p.modulate_value(0.25f));
  EXPECT_EQ(p.value(), 7.5f);
  EXPECT_EQ(p.unmodulated_value(), 5.0f);
  EXPECT_EQ(p.modulated_normalized_value(), 0.75f);
  EXPECT_EQ(p.unmodulated_normalized_value(), 0.5f);
  // A plain set leaves the offset in force: 0.2 + 0.25 = 0.45, so the value read becomes 4.5 while
  // the unmodulated one is 2.
  EXPECT_TRUE(p.set_plain_value(2.0f));
  EXPECT_EQ(p.value(), 4.5f);
  EXPECT_EQ(p.unmodulated_value(), 2.0f);
}

// While modulation pins the value at the top, host automation must still move
// the unmodulated value (the one that is saved and shown to the host).
TEST(FloatParam, AutomationUnderClampedModulationIsKept) {
  int calls = 0;
  auto p = linear_0_10().with_callback([&](float) { ++calls; });
  // 0.5 + 1.0 clamps to 1.0, and with this offset each later set in the test also ends at 10.
  ASSERT_TRUE(p.modulate_value(1.0f));
  EXPECT_EQ(p.value(), 10.0f);
  // Drops whatever the modulation itself counted, so that the check below sees only calls caused
  // by the set.
  calls = 0;
  // The result is true although value() stays at 10, because a change of the unmodulated value
  // alone counts as a change.
  EXPECT_TRUE(p.set_plain_value(8.0f));
  EXPECT_EQ(p.value(), 10.0f);
  EXPECT_EQ(p.unmodulated_value(), 8.0f);
  EXPECT_EQ(p.unmodulated_normalized_value(), 0.8f);
  EXPECT_EQ(calls, 0);  // the value the plug-in reads did not change
  EXPECT_TRUE(p.set_normalized_value(0.9f));
  EXPECT_EQ(p.unmodulated_value(), 9.0f);
  // Now neither the unmodulated nor the modulated value moves, so the repeated set reports
  // nothing.
  EXPECT_FALSE(p.set_normalized_value(0.9f));
}

TEST(FloatParam, StepSizeSnapsNormalizedSetsAndModulation) {
  auto p = linear_0_10().with_step_size(0.5f);
  // 0.33 maps to 3.3, which is 6.6 steps of 0.5; that rounds to 7 steps, or 3.5.
  EXPECT_TRUE(p.set_normalized_value(0.33f));
  EXPECT_EQ(p.value(), 3.5f);
  EXPECT_EQ(p.preview_plain(0.33f), 3.5f);
  EXPECT_TRUE(p.set_plain_value(3.3f));  // plain sets are not snapped
  EXPECT_EQ(p.value(), 3.3f);
  // Modulation starts from the unsnapped 3.3: 0.33 + 0.01 = 0.34 gives 3.4, or 6.8 steps, which
  // snaps to 3.5.
  EXPECT_TRUE(p.modulate_value(0.01f));
  EXPECT_EQ(p.value(), 3.5f);
}

TEST(FloatParam, OfTwoThreadsSettingTheSameValueExactlyOneSeesAChange) {
  for (int round = 0; round < 200; ++round) {
    // A new parameter per round starts at 5, so setting 1 is a real change that one thread has to
    // win.
    auto p = linear_0_10();
    int changed = 0;
    std::atomic<int> go{0};
    auto setter = [&](int* out) {
      // Each thread announces itself and spins until both have arrived, so the two sets start as
      // close together as possible and are likely to overlap.
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      *out = p.set_plain_value(1.0f) ? 1 : 0;
    };
    // Each thread writes its own int, and both are read only after the joins, so the bookkeeping
    // adds no data race of its own.
    int a = 0, b = 0;
    std::thread t1(setter, &a), t2(setter, &b);
    t1.join();
    t2.join();
    changed = a + b;
    // A sum of 2 would mean both threads saw the old value, and 0 that the change went unreported.
    ASSERT_EQ(changed, 1) << "round " << round;
  }
}

// Runs `a` and `b` on two threads released together, `rounds` times; `reset`
// runs before and `check` after each round, alone.
template <class Reset, class A, class B, class Check>
void race(int rounds, Reset reset, A a, B b, Check check) {
  // Three parties: the two workers and the calling thread, which takes part in each wait.
  std::barrier sync(3);
  auto worker = [&](auto& f) {
    for (int r = 0; r < rounds; ++r) {
      // The first wait opens a round and the second closes it. Between a closing wait and the next
      // opening one only the calling thread runs, so `reset` and `check` may use plain variables
      // that the workers read. Both sides must make the same number of waits, or the test hangs.
      sync.arrive_and_wait();
      f();
      sync.arrive_and_wait();
    }
  };
  std::thread t1([&] { worker(a); }), t2([&] { worker(b); });
  // The loop must run all its rounds: leaving early, for instance by an exception from `check`,
  // would strand the workers at the barrier and destroy threads that are still joinable.
  for (int r = 0; r < rounds; ++r) {
    reset(r);
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    check(r);
  }
  t1.join();
  t2.join();
}

// Whatever the interleaving of setters and modulation on two threads, the
// stored value and normalized values end up those of the stored unmodulated
// value under the stored offset.
TEST(FloatParam, RacingSettersLeaveValueAndNormalizedValuesInAgreement) {
  constexpr int rounds = 4000;
  auto p = linear_0_10();
  // Failures are collected and reported once at the end, as a broken invariant could otherwise
  // print thousands of messages.
  std::vector<std::string> faults;
  float x = 0.0f;
  race(
      rounds, [&](int r) {
        // The offset goes back to zero first, so in this race the modulated and unmodulated values
        // must come out equal.
        p.modulate_value(0.0f);
        p.set_plain_value(5.0f);
        // Runs through 1..7, so with the added 0 to 1.75 the plain sets stay below 8.75 and inside
        // the range, where clamping could not hide a mismatch.
        x = static_cast<float>(r % 7) + 1.0f;
      },
      [&] { for (int i = 0; i < 8; ++i) p.set_plain_value(x + 0.25f * static_cast<float>(i)); },
      [&] { for (int i = 0; i < 8; ++i) p.set_normalized_value(0.05f * static_cast<float>(i)); },
      [&](int r) {
        // Which setter wins is open; the test only demands that the stored numbers belong
        // together. A normalized value from one set paired with the plain value of another fails
        // here.
        if (p.range().normalize(p.value()) != p.modulated_normalized_value() ||
            p.range().normalize(p.unmodulated_value()) != p.unmodulated_normalized_value() ||
            p.value() != p.unmodulated_value())
          faults.push_back("set/set round " + std::to_string(r));
      });
  float offset = 0.0f;
  race(
      rounds, [&](int r) {
        p.modulate_value(0.0f);
        p.set_plain_value(5.0f);
        // Steps through 0.05 to 0.25. The modulating thread alternates the sign and ends on the
        // negative offset, while the other thread ends on the plain value 8.
        offset = 0.05f * static_cast<float>(r % 5 + 1);
      },
      [&] { for (int i = 0; i < 8; ++i) p.set_plain_value(1.0f + static_cast<float>(i)); },
      [&] { for (int i = 0; i < 8; ++i) p.modulate_value(i % 2 == 0 ? offset : -offset); },
      [&](int r) {
        // Recomputes the expected result from the two stored inputs. In round 0 these end as 8 and
        // -0.05, giving u = 0.8, n = 0.75 and a value of 7.5.
        const float u = p.range().normalize(p.unmodulated_value());
        const float n = std::clamp(u + p.modulation_offset(), 0.0f, 1.0f);
        if (p.unmodulated_normalized_value() != u || p.modulated_normalized_value() != n ||
            p.value() != p.preview_plain(n))
          faults.push_back("set/modulate round " + std::to_string(r));
      });
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(faults.empty()) << faults.size() << " rounds disagree, first " << faults.front();
}

TEST(IntParam, RacingSettersLeaveValueAndNormalizedValuesInAgreement) {
  hp::IntParam p("I", 0, IntRange::linear(0, 100));
  std::vector<std::string> faults;
  race(
      4000, [&](int) {
        // Puts the shared parameter back to offset 0 and plain value 0, so each round starts from
        // the same state.
        p.modulate_value(0.0f);
        p.set_plain_value(0);
      },
      [&] { for (int i = 0; i < 8; ++i) p.set_plain_value(10 + i); },
      [&] { for (int i = 0; i < 8; ++i) p.modulate_value(0.01f * static_cast<float>(i + 1)); },
      [&](int r) {
        // The last calls of the two threads set 17 and an offset of 0.08, so a round settles at
        // 0.17 + 0.08 = 0.25, which is 25 on 0..100.
        const float u = p.range().normalize(p.unmodulated_value());
        const float n = std::clamp(u + p.modulation_offset(), 0.0f, 1.0f);
        if (p.unmodulated_normalized_value() != u || p.modulated_normalized_value() != n ||
            p.value() != p.range().unnormalize(n))
          faults.push_back("round " + std::to_string(r));
      });
  EXPECT_TRUE(faults.empty()) << faults.size() << " rounds disagree, first " << faults.front();
}

// One row of the text table: the value at `normalized` on the 0..10 range, printed with or without
// a step size.
struct ToText {
  const char* what;
  float step;  // 0: none
  float normalized;
  const char* text;
};

TEST(FloatParam, ValueToTextFollowsFormatterStepOrShortestForm) {
  const ToText cases[] = {
      {"step 0.25: one decimal", 0.25f, 0.05f, "0.5"},
      {"step 1: no decimals", 1.0f, 0.33f, "3"},
      {"step 0.005: three decimals", 0.005f, 0.1f, "1.000"},
      {"step 0.000001: no decimals", 0.000001f, 0.5f, "5"},
      {"no step: shortest", 0.0f, 0.1f, "1"},
      {"no step: fraction", 0.0f, 0.25f, "2.5"},
  };
  for (const auto& c : cases) {
    // The 0 in the table means that with_step_size is not called, which selects the shortest form.
    auto p = c.step > 0.0f ? linear_0_10().with_step_size(c.step) : linear_0_10();
    // The false argument leaves the unit out. For the row with step 1, 0.33 gives 3.3, which snaps
    // and prints as 3.
    EXPECT_EQ(p.normalized_value_to_string(c.normalized, false), c.text) << c.what;
  }
  auto with_unit = linear_0_10().with_unit(" %");
  EXPECT_EQ(with_unit.normalized_value_to_string(0.25f, true), "2.5 %");
  EXPECT_EQ(with_unit.normalized_value_to_string(0.25f, false), "2.5");
  // The float nearest to 1e20 is really 100000002004087734272; the shortest digits that identify
  // it are expected, written out without an exponent.
  const hp::FloatParam big("B", 0.0f, FloatRange::linear(0.0f, 1e20f));
  EXPECT_EQ(big.normalized_value_to_string(1.0f, false), "100000000000000000000");
  const hp::FloatParam small("S", 0.0f, FloatRange::linear(0.0f, 1e-6f));
  EXPECT_EQ(small.normalized_value_to_string(1.0f, false), "0.000001");
  const hp::FloatParam negative("N", 0.0f, FloatRange::linear(-1.5f, 0.0f));
  EXPECT_EQ(negative.normalized_value_to_string(0.0f, false), "-1.5");
  // A formatter supplies only the number; the unit is still appended after it, giving 5.0 and then
  // dB.
  auto formatted = linear_0_10().with_unit(" dB").with_value_to_string(hp::formatters::v2s_f32_rounded(1));
  EXPECT_EQ(formatted.normalized_value_to_string(0.5f, true), "5.0 dB");
}

// The count goes up to the first non-zero decimal of the step, not the last: 0.25 gives 1 and
// 0.005 gives 3. A step of 0.00001 still gives 5, but 0.000001 falls back to 0.
TEST(TextHelpers, StepDecimals) {
  const std::pair<float, std::size_t> cases[] = {
      {0.25f, 1}, {1.0f, 0}, {5.0f, 0}, {0.005f, 3}, {0.1f, 1}, {0.01f, 2}, {0.00001f, 5}, {0.000001f, 0},
  };
  for (const auto& [step, decimals] : cases) EXPECT_EQ(hp::text::step_decimals(step), decimals) << step;
}

TEST(Formatters, RoundedNeverShowsNegativeZero) {
  const auto two = hp::formatters::v2s_f32_rounded(2);
  // Plain fixed formatting would print -0.00 here, so the sign has to go once all the digits shown
  // are zero.
  EXPECT_EQ((*two)(-0.001f), "0.00");
  // The sign stays when a digit survives rounding: -0.006 becomes -0.01.
  EXPECT_EQ((*two)(-0.006f), "-0.01");
  EXPECT_EQ((*two)(3.14159f), "3.14");
  EXPECT_EQ((*hp::formatters::v2s_f32_rounded(0))(-0.4f), "0");
  EXPECT_EQ((*hp::formatters::v2s_f32_rounded(1))(2.0f), "2.0");
  // The step-size texts of a parameter without a formatter.
  EXPECT_EQ(hp::text::f32_fixed(-0.024f, 1), "0.0");
  EXPECT_EQ(hp::text::f32_fixed(-0.0f, 2), "0.00");
  // The float -0.05f lies slightly beyond the half, at about -0.05000000075, so it rounds away
  // from zero and keeps its sign.
  EXPECT_EQ(hp::text::f32_fixed(-0.05f, 1), "-0.1");
}

// An empty `normalized` means that the text must be refused, as opposed to being read as 0.
struct FromText {
  const char* text;
  std::optional<float> normalized;
};

// Surrounding blanks and repeated units are stripped before the number is read, but "5%" lacks the
// blank that belongs to the unit and is refused. Numbers outside the range are clamped, even 1e39,
// which exceeds the largest float. Words such as inf, hexadecimal and incomplete exponents are
// refused.
TEST(FloatParam, TextToValue) {
  // Range 0..10, unit " %".
  const FromText cases[] = {
      {"5", 0.5f},        {" 5 ", 0.5f},          {"5 %", 0.5f},       {"5 % %", 0.5f},
      {"5%", {}},         {"2.5e0", 0.25f},       {"+2.5", 0.25f},     {"-1", 0.0f},
      {"12", 1.0f},       {"1e39", 1.0f},         {"1e-50", 0.0f},     {".5", 0.05f},
      {"5.", 0.5f},       {"", {}},               {"abc", {}},         {"inf", {}},
      {"nan", {}},        {"0x10", {}},           {"+-1", {}},         {"1e", {}},
      {"5 %x", {}},       {" %", {}},
  };
  const auto p = linear_0_10().with_unit(" %");
  for (const auto& c : cases) {
    const auto got = p.string_to_normalized_value(c.text);
    // Stops the test at the first mismatch, which also guarantees that the expected optional holds
    // a value when it is read on the next line.
    ASSERT_EQ(got.has_value(), c.normalized.has_value()) << '"' << c.text << '"';
    if (got) { EXPECT_NEAR(*got, *c.normalized, 1e-6f) << '"' << c.text << '"'; }
  }
}

// Each text ends with the empty string, so a loop that strips the unit while it is found would not
// finish; a regression shows up as a hang.
TEST(FloatParam, EmptyUnitIsNotStrippedForEver) {
  const auto p = linear_0_10();  // unit ""
  EXPECT_EQ(p.string_to_normalized_value("4"), 0.4f);
}

TEST(FloatParam, ParserReplacesTheDefaultReading) {
  auto p = linear_0_10().with_string_to_value(
      std::make_shared<const std::function<std::optional<float>(std::string_view)>>(
          [](std::string_view t) -> std::optional<float> {
            if (t == "max") return 10.0f;
            return std::nullopt;
          }));
  // The custom parser compares with "max" exactly, so it must receive the text already trimmed.
  // Its plain result 10 is then normalized to 1.0.
  EXPECT_EQ(p.string_to_normalized_value("  max "), 1.0f);
  // The default reading would accept "5"; once a parser is set, its refusal is final.
  EXPECT_EQ(p.string_to_normalized_value("5"), std::nullopt);
}

TEST(IntParam, TextAndValues) {
  constexpr static IntRange range = IntRange::linear(2, 10);
  auto p = hp::IntParam("I", 6, range).with_unit(" st");
  // 0.0625 of the width 8 is 0.5, which rounds up to 1, so the value is 2 + 1 = 3.
  EXPECT_EQ(p.normalized_value_to_string(0.0625f, true), "3 st");
  // A number that fits 32 bits is clamped into 2..10, while one that does not, such as 2147483648,
  // is refused. A decimal point is refused too, even in 6.0.
  const FromText cases[] = {
      {"6", 0.5f}, {"+6 st", 0.5f}, {"-4", 0.0f}, {"11", 1.0f}, {"6.0", {}}, {"", {}},
      {"99999999999", {}}, {"2147483647", 1.0f}, {"-2147483648", 0.0f}, {"2147483648", {}},
  };
  for (const auto& c : cases) {
    const auto got = p.string_to_normalized_value(c.text);
    ASSERT_EQ(got.has_value(), c.normalized.has_value()) << c.text;
    if (got) { EXPECT_EQ(*got, *c.normalized) << c.text; }
  }
  // 6.9 is cut to 6, and (6 - 2) / 8 is 0.5.
  EXPECT_EQ(p.preview_normalized(6.9f), 0.5f);   // truncated toward zero
  EXPECT_EQ(p.preview_normalized(kNaN), 0.0f);    // and never a NaN cast
  EXPECT_EQ(p.preview_normalized(1e30f), 1.0f);
  EXPECT_EQ(p.preview_plain(0.5f), 6.0f);
}

TEST(IntParam, PlainValuesAreClampedIntoTheRange) {
  constexpr static IntRange range = IntRange::linear(1, 10);
  auto p = hp::IntParam("I", 4, range);
  EXPECT_TRUE(p.set_plain_value(1000));
  EXPECT_EQ(p.value(), 10);
  EXPECT_EQ(p.unmodulated_value(), 10);
  // 11 is clamped to 10, which is already stored, so the clamp has to come before the comparison
  // for a change.
  EXPECT_FALSE(p.set_plain_value(11));
  EXPECT_TRUE(p.set_plain_value(INT32_MIN));
  EXPECT_EQ(p.value(), 1);
  EXPECT_FALSE(p.set_normalized_value(kNaN));
  EXPECT_EQ(p.value(), 1);
  EXPECT_TRUE(p.modulate_value(0.5f));
  EXPECT_EQ(p.value(), 6);  // min + round(0.5 * 9)
  EXPECT_EQ(p.unmodulated_value(), 1);
}

TEST(BoolParam, TextAndModulation) {
  auto p = hp::BoolParam("B", false);
  // Case and surrounding blanks do not matter. Other text, even the empty string, reads as off
  // instead of being refused.
  const std::pair<const char*, float> cases[] = {
      {"TRUE", 1.0f}, {" on ", 1.0f}, {"On", 1.0f}, {"oN", 1.0f}, {"yes", 0.0f}, {"", 0.0f}, {"off", 0.0f},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(p.string_to_normalized_value(text), n) << text;
  EXPECT_EQ(p.normalized_value_to_string(0.51f, true), "On");
  // The threshold is exclusive: exactly 0.5 is still Off.
  EXPECT_EQ(p.normalized_value_to_string(0.5f, true), "Off");
  EXPECT_TRUE(p.set_normalized_value(0.7f));
  EXPECT_TRUE(p.value());
  EXPECT_FALSE(p.set_normalized_value(kNaN));
  // Even from a normalized 1.0 this offset leaves 0.4, below the threshold, while the unmodulated
  // value stays true.
  EXPECT_TRUE(p.modulate_value(-0.6f));
  EXPECT_FALSE(p.value());
  EXPECT_TRUE(p.unmodulated_value());
  auto parsed = hp::BoolParam("B", false).with_string_to_value(
      std::make_shared<const std::function<std::optional<bool>(std::string_view)>>(
          [](std::string_view t) -> std::optional<bool> {
            if (t == "yes") return true;
            return std::nullopt;
          }));
  EXPECT_EQ(parsed.string_to_normalized_value("yes"), 1.0f);
  // With a parser set, the built-in words no longer count and unknown text is refused rather than
  // read as off.
  EXPECT_EQ(parsed.string_to_normalized_value("on"), std::nullopt);
}

TEST(EnumParam, NamesIdsAndIndexes) {
  mock::MockParams params;
  // The inner parameter works on indexes, names and ids, while the outer wrapper speaks the enum
  // type; both see the same stored value.
  auto& wave = params.wave.inner();
  EXPECT_EQ(wave.normalized_value_to_string(0.5f, true), "Triangle");
  EXPECT_EQ(wave.string_to_normalized_value("Sawtooth"), 1.0f);
  EXPECT_EQ(wave.string_to_normalized_value(" Sine "), 0.0f);
  EXPECT_EQ(wave.string_to_normalized_value("sawtooth"), std::nullopt);
  EXPECT_EQ(wave.string_to_normalized_value("saw"), std::nullopt);  // ids are not texts
  EXPECT_EQ(wave.unmodulated_plain_id(), "saw");

  // The result tells whether the id exists, not whether the value changed, unlike the result of
  // the other setters.
  EXPECT_TRUE(wave.set_from_id("tri"));
  EXPECT_EQ(params.wave.value(), mock::Wave::Triangle);
  EXPECT_TRUE(wave.set_from_id("tri"));  // found, unchanged
  EXPECT_FALSE(wave.set_from_id("square"));
  EXPECT_FALSE(wave.set_from_id("Triangle"));
  EXPECT_EQ(params.wave.value(), mock::Wave::Triangle);

  auto& slot = params.slot.inner();
  // This enum has no ids, so there is nothing to report and no id can be found, not even one that
  // looks like a variant name.
  EXPECT_EQ(slot.unmodulated_plain_id(), std::nullopt);
  EXPECT_FALSE(slot.set_from_id("A"));
  // An index beyond the variants is clamped, never read past the name table.
  EXPECT_TRUE(slot.set_plain_value(7));
  EXPECT_EQ(slot.value(), 2);
  EXPECT_EQ(slot.normalized_value_to_string(slot.modulated_normalized_value(), false), "C");
  EXPECT_TRUE(slot.set_plain_value(-1));
  EXPECT_EQ(params.slot.value(), mock::Slot::A);
}

TEST(EnumParam, SingleVariantHasZeroStepsAndNoNaN) {
  static constexpr std::array<std::string_view, 1> names{"Only"};
  hp::EnumParamInner one("E", 0, names);
  // One variant means a width of zero, where a plain division by the step count would give NaN.
  EXPECT_EQ(one.step_count(), 0u);
  EXPECT_EQ(one.default_normalized_value(), 0.0f);
  EXPECT_EQ(one.string_to_normalized_value("Only"), 0.0f);
  EXPECT_EQ(one.normalized_value_to_string(1.0f, false), "Only");
  // Each position maps to index 0, which is already stored, so even 1.0 changes nothing.
  EXPECT_FALSE(one.set_normalized_value(1.0f));
}

TEST(ParamPtr, DispatchesOnTheKind) {
  mock::MockParams params;
  struct Case {
    ParamPtr ptr;
    // Empty for continuous parameters. For the others it is one less than the number of values:
    // voices runs 1..10, so it has 9 steps, and its default of 4 sits at 3/9.
    std::optional<std::uint32_t> steps;
    float default_normalized;
    const char* text_at_1;
  };
  const Case cases[] = {
      {&params.gain, std::nullopt, 0.5f, "1.00"},
      {&params.level, std::nullopt, 0.5f, "-12.0"},  // reversed: 1 is the minimum
      {&params.voices, 9u, 3.0f / 9.0f, "10"},
      {&params.bypass, 1u, 0.0f, "On"},
      {&params.wave, 2u, 1.0f, "Sawtooth"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ptr.step_count(), c.steps) << c.ptr.name();
    EXPECT_FLOAT_EQ(c.ptr.default_normalized_value(), c.default_normalized) << c.ptr.name();
    EXPECT_EQ(c.ptr.normalized_value_to_string(1.0f, false), c.text_at_1) << c.ptr.name();
  }
  EXPECT_EQ(ParamPtr(&params.level).normalized_value_to_string(1.0f, true), "-12.0 dB");
  EXPECT_EQ(ParamPtr(&params.gain), ParamPtr(&params.gain));
  EXPECT_NE(ParamPtr(&params.gain), ParamPtr(&params.level));
  // The typed wrapper and its inner parameter must give the same pointer value, so that either one
  // finds the same entry in a map keyed by ParamPtr.
  EXPECT_EQ(ParamPtr(&params.wave), ParamPtr(&params.wave.inner()));
  EXPECT_EQ(std::hash<ParamPtr>{}(&params.gain), std::hash<ParamPtr>{}(&params.gain));
  EXPECT_EQ(ParamPtr(&params.bypass).flags(), hp::IS_BYPASS);
}

TEST(ParamPtr, SettersAndMapsAllocateNothing) {
  mock::MockParams params;
  const ParamPtr ptrs[] = {&params.gain, &params.level, &params.voices, &params.bypass, &params.wave};
  // Created after the parameters and the pointer array, so only allocations made by the calls
  // below are counted.
  zt41_test::AllocProbe probe;
  for (const auto& p : ptrs) {
    p.set_normalized_value(0.3f);
    p.modulate_value(0.1f);
    // Covers both paths: false starts a ramp to the new target, true jumps there.
    p.update_smoother(false, 48000.0f);
    p.update_smoother(true, 48000.0f);
    (void)p.preview_plain(0.7f);
    (void)p.preview_normalized(1.0f);
  }
  params.wave.inner().set_from_id("sine");
  EXPECT_EQ(probe.count(), 0u);
}

// Expected results of moving a smoother from 1 to 11, a distance of 10.
struct SmootherCase {
  const char* what;
  hp::smoothing::SmoothingMode mode;
  float sample_rate;
  std::uint32_t steps;
  float step;
};

TEST(Smoother, SetTargetComputesStepsAndStep) {
  // Shared with the smoothing mode, which stretches the ramp by it: 10 steps become 20 and the
  // linear step halves to 0.5.
  auto factor = std::make_shared<std::atomic<float>>(2.0f);
  const SmootherCase cases[] = {
      {"none", hp::smoothing::SmoothingMode::none(), 48000.0f, 1, 0.0f},
      {"linear 10 ms", hp::smoothing::SmoothingMode::linear(10.0f), 1000.0f, 10, 1.0f},
      {"logarithmic", hp::smoothing::SmoothingMode::logarithmic(10.0f), 1000.0f, 10,
       static_cast<float>(std::pow(11.0 / 1.0, 0.1))},
      {"exponential", hp::smoothing::SmoothingMode::exponential(10.0f), 1000.0f, 10,
       static_cast<float>(std::pow(1e-4, 0.1))},
      {"rate scaled x2", hp::smoothing::SmoothingMode::rate_scaled(factor, hp::smoothing::SmoothingMode::linear(10.0f)),
       1000.0f, 20, 0.5f},
      {"under one step", hp::smoothing::SmoothingMode::linear(0.4f), 1000.0f, 0, 0.0f},
      {"negative duration", hp::smoothing::SmoothingMode::linear(-5.0f), 1000.0f, 0, 0.0f},
      {"NaN rate", hp::smoothing::SmoothingMode::linear(5.0f), kNaN, 0, 0.0f},
      {"huge", hp::smoothing::SmoothingMode::linear(1e30f), 1e30f, 0xFFFFFFFFu, 10.0f / 4294967295.0f},
  };
  for (const auto& c : cases) {
    // At 1000 Hz, 10 ms is 10 steps, so the linear step is 10 / 10 = 1. The logarithmic step is a
    // factor whose tenth power is 11 / 1, the exponential one a factor whose tenth power is 1e-4.
    // Negative or NaN input gives zero steps, and a huge product saturates at the largest 32-bit
    // count.
    hp::smoothing::Smoother<float> s(c.mode, 1.0f);
    s.set_target(c.sample_rate, 11.0f);
    EXPECT_EQ(s.target(), 11.0f) << c.what;
    EXPECT_EQ(s.steps_left(), c.steps) << c.what;
    EXPECT_FLOAT_EQ(s.step(), c.step) << c.what;
  }
}

TEST(Smoother, ResetJumpsToTheParameterValue) {
  auto p = linear_0_10().with_smoother(hp::smoothing::SmoothingMode::linear(10.0f));
  p.set_plain_value(9.0f);
  p.update_smoother(false, 1000.0f);
  // Setting the parameter does not start the ramp; update_smoother does, covering the distance 9 -
  // 5 = 4 in 10 steps.
  EXPECT_EQ(p.smoothed().steps_left(), 10u);
  EXPECT_FLOAT_EQ(p.smoothed().step(), 0.4f);  // from the default 5
  p.update_smoother(true, 1000.0f);
  EXPECT_EQ(p.smoothed().current(), 9.0f);
  EXPECT_EQ(p.smoothed().target(), 9.0f);
  EXPECT_EQ(p.smoothed().steps_left(), 0u);
}

} // namespace
