/*
 * Checks how a controller byte becomes a parameter value. A row number goes through `target` to a
 * handle on its parameter, `normalized_for` turns the byte into a normalized value for that
 * handle, and `at` tells whether the parameter already stands at such a value. Stepped rows are
 * checked against a table, continuous ones against cutoff and two oscillator frequencies. Each
 * test builds its own parameter set, so no value carries over.
 */
#include "zt41_plugin/learn_target.hpp"

#include <gtest/gtest.h>

#include "support/alloc_probe.hpp"

namespace zt41_plugin::learn {
namespace {

// Dereferences the lookup unchecked, so the id must be one that `knob_of` finds.
std::size_t knob(std::string_view id) { return *knob_of(id); }

// The plain value a controller byte gives a stepped or switched control.
TEST(LearnedValues, SteppedControlsSplitTheTravelIntoEqualBands) {
  params::Zt41Params p;
  struct Case {
    std::string_view id;
    std::uint8_t value;
    float plain;  // the parameter's plain value afterwards
  };
  // The bands follow value * positions / 128, rounded down. Voices has 9 positions starting at 2:
  // 14 * 9 / 128 is 0.98, so position 0 and 2 voices, while 15 * 9 / 128 is 1.05 and gives 3.
  const Case cases[] = {
      {"osc_mod", 127, 1}, {"osc_mod", 63, 0}, {"osc_mod", 64, 1}, {"osc_mod", 255, 1},
      {"voices", 0, 2},    {"voices", 14, 2},  {"voices", 15, 3},  {"voices", 28, 3},
      {"voices", 29, 4},   {"voices", 127, 10},
      {"note_priority", 42, 0}, {"note_priority", 43, 1}, {"note_priority", 85, 1},
      {"note_priority", 86, 2}, {"note_priority", 127, 2},
      {"osc1_range", 0, 0}, {"osc1_range", 21, 0}, {"osc1_range", 22, 1}, {"osc1_range", 127, 5},
      {"placement", 63, 0}, {"placement", 64, 1}, {"noise_type", 127, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.value));
    const auto t = target(p, knob(c.id));
    ASSERT_TRUE(t);
    const float n = normalized_for(p, knob(c.id), *t, c.value);
    EXPECT_EQ(t->ptr().preview_plain(n), c.plain);
    // Before the value is set, `at` may be true only if the parameter's current plain value
    // already equals the wanted one.
    EXPECT_EQ(t->at(n), t->ptr().preview_plain(t->ptr().unmodulated_normalized_value()) == c.plain);
    t->ptr().set_normalized_value(n);
    EXPECT_TRUE(t->at(n));
  }
}

TEST(LearnedValues, KnobsTargetsAndPositions) {
  params::Zt41Params p;
  EXPECT_EQ(knob_param(p, knob("cutoff")), &p.cutoff);
  EXPECT_EQ(knob_param(p, knob("double")), &p.double_);
  // Voices is learnable but stepped, so it has a target and no float parameter.
  EXPECT_EQ(knob_param(p, knob("voices")), nullptr);
  EXPECT_EQ(knob_param(p, knob("a440")), nullptr);
  EXPECT_EQ(knob_param(p, KNOBS), nullptr);
  EXPECT_EQ(target(p, KNOBS), std::nullopt);
  EXPECT_EQ(target(p, 255), std::nullopt);

  const auto cutoff = target(p, knob("cutoff"));
  EXPECT_EQ(cutoff->positions(), std::nullopt);
  EXPECT_EQ(normalized_for(p, knob("cutoff"), *cutoff, 127), 1.0f);
  // A byte above 127 is held to 127; masking it to seven bits would leave 126 and a result below
  // 1.
  EXPECT_EQ(normalized_for(p, knob("cutoff"), *cutoff, 254), 1.0f);
  EXPECT_FLOAT_EQ(normalized_for(p, knob("cutoff"), *cutoff, 100), 100.0f / 127.0f);
  EXPECT_FALSE(cutoff->at(100.0f / 127.0f));
  EXPECT_EQ(target(p, knob("voices"))->positions(), 9u);
  EXPECT_EQ(target(p, knob("note_priority"))->positions(), 3u);
  EXPECT_EQ(target(p, knob("lock"))->positions(), 2u);

  // Every learnable row finds its parameter, and continuous rows a float one.
  for (std::size_t k = 0; k < KNOBS; ++k) {
    EXPECT_TRUE(target(p, k)) << LEARNABLE[k].id;
    EXPECT_EQ(knob_param(p, k) != nullptr, LEARNABLE[k].kind == Kind::Knob) << LEARNABLE[k].id;
  }
}

TEST(LearnedValues, FrequencyKnobsFollowTheChosenDialLaw) {
  using zt41::freq_dial::Pot;
  params::Zt41Params p;
  for (const auto& [id, pot] : {std::pair<std::string_view, Pot>{"osc2_frequency", Pot::Osc2},
                                {"osc3_frequency", Pot::Osc3}}) {
    SCOPED_TRACE(id);
    const auto t = target(p, knob(id));
    p.hardware_dials->store(false);
    const float scale = normalized_for(p, knob(id), *t, 64);
    EXPECT_EQ(scale, static_cast<float>(zt41::freq_dial::wiper_at(pot, false, 64.0 / 127.0)));
    // The target was taken before this switch, so the conversion has to follow the setting at the
    // time of the call.
    p.hardware_dials->store(true);
    const float dial = normalized_for(p, knob(id), *t, 64);
    EXPECT_EQ(dial, static_cast<float>(zt41::freq_dial::wiper_at(pot, true, 64.0 / 127.0)));
    EXPECT_NE(scale, dial);
    EXPECT_NE(scale, 64.0f / 127.0f);
  }
}

TEST(LearnedValues, ConversionsAllocateNothing) {
  params::Zt41Params p;
  // Created after the parameters, so what building them allocates stays out of the count.
  zt41_test::AllocProbe probe;
  float sum = 0.0f;
  for (std::size_t k = 0; k < KNOBS; ++k) {
    const auto t = target(p, k);
    sum += normalized_for(p, k, *t, 77);
    sum += t->at(0.3f) ? 1.0f : 0.0f;
    sum += knob_param(p, k) != nullptr ? 1.0f : 0.0f;
  }
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_GT(sum, 0.0f);
}

} // namespace
} // namespace zt41_plugin::learn
