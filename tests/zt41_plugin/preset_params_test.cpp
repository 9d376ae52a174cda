// Preset parameters: stored values to host values, defaults, reading the
// panel back, and the gestures of applying a preset.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "preset_fakes.hpp"
#include "zt41_plugin/params.hpp"
#include "zt41_plugin/presets.hpp"

namespace {

using zt41_plugin::library::Sound;
using zt41_plugin::params::Zt41Params;
using namespace zt41_plugin::presets;
using zt41_plugin_test::RecordingGui;

// Stops at the first match. The -1 lies outside the normalized range of 0 to 1, so a missing key
// also fails the comparison that follows.
float target_of(const Targets& t, std::string_view key) {
  for (const auto& [k, v] : t)
    if (k == key) return v;
  ADD_FAILURE() << "no target for " << key;
  return -1;
}

// Builds a preset that names only the given keys, in the given order; the rest is left for
// `targets` to fill in.
Sound with(std::vector<std::pair<std::string, double>> values) {
  Sound s;
  s.name = std::string("T");  // g++ 12 warns falsely of an overlap when a literal is assigned here
  s.values = std::move(values);
  return s;
}

TEST(PresetParams, TableHasSixtyKeysAndLeavesOutTheHostOnlyOnes) {
  Zt41Params p;
  const auto table = sound_params(p);
  ASSERT_EQ(table.size(), 60u);
  EXPECT_EQ(table.front().key, "tune");
  EXPECT_EQ(table.back().key, "lock");
  for (const auto& [key, param] : table) {
    EXPECT_NE(key, "bypass");
    EXPECT_NE(key, "pitch_wheel");
    EXPECT_NE(key, "quality");
    // Compares identity, not value: both lookups must lead to the same parameter object.
    EXPECT_EQ(param.ptr(), *p.find(key)) << key;
  }
}

TEST(PresetParams, EmptyPresetGivesDefaultsAndKeepsBendRange) {
  Zt41Params p;
  RecordingGui gui;
  // Move every parameter away from its default (and the bend range too).
  for (const auto& [key, param] : sound_params(p)) {
    // Picks the end farther from the default, so each one is off by at least half its range: a
    // default of 0.7 goes to 0, one of 0.5 goes to 1.
    const float d = param.default_normalized();
    param.ptr().set_normalized_value(d > 0.5f ? 0.0f : 1.0f);
  }
  const float bend = p.midi_bend_range.unmodulated_normalized_value();
  const auto t = targets(p, with({}));
  // One fewer than the table's 60: the bend range gets a target only when the preset names it.
  EXPECT_EQ(t.size(), 59u);
  EXPECT_EQ(target_of(t, "doubled"), 0.0f);
  apply(p, t, gui);
  EXPECT_EQ(gui.gestures().size(), 59u);
  for (const auto& [key, param] : sound_params(p)) {
    if (key == "midi_bend_range") continue;
    // `doubled` is held against 0 and not its own default, because an unnamed one is derived from
    // `double`.
    EXPECT_FLOAT_EQ(param.normalized(), key == "doubled" ? 0.0f : param.default_normalized()) << key;
  }
  EXPECT_EQ(p.midi_bend_range.unmodulated_normalized_value(), bend);
  EXPECT_EQ(gui.sets_of(&p.midi_bend_range), 0u);

  // Applying it again sends nothing.
  gui.calls.clear();
  // Parameters already at their target are skipped and not counted. This works only because the
  // fake really applied the first round.
  EXPECT_EQ(apply(p, targets(p, with({})), gui), 0u);
  EXPECT_TRUE(gui.calls.empty());
}

TEST(PresetParams, StoredValuesToNormalized) {
  Zt41Params p;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* key;
    double stored;
    float normalized;
  };
  // Six choices lie five steps apart, so position 2 is 0.4 and position 3 is 0.6.
  const float range_step = 1.0f / 5.0f;
  // Choices are rounded, then clamped: 2.4 gives position 2, 2.5 gives 3, and 7 ends at the last
  // one. Switches turn on from 0.5, so 0.4999 is still off. Continuous values are clamped to their
  // range even when infinite, and NaN counts as 0 for the choice and the switch.
  const Case cases[] = {
      {"osc1_range", 7, 1.0f},          {"osc1_range", -1, 0.0f},      {"osc1_range", 2.4, 2 * range_step},
      {"osc1_range", 2.5, 3 * range_step}, {"osc1_range", nan, 0.0f},  {"noise_type", 0.5, 1.0f},
      {"noise_type", 0.49, 0.0f},       {"note_priority", 9, 1.0f},    {"note_priority", 1, 0.5f},
      {"osc_mod", 0.5, 1.0f},           {"osc_mod", 0.4999, 0.0f},     {"osc_mod", nan, 0.0f},
      {"volume", 1e300, 1.0f},          {"volume", -1e300, 0.0f},      {"volume", -std::numeric_limits<double>::infinity(), 0.0f},
  };
  for (const auto& c : cases) {
    const auto t = targets(p, with({{c.key, c.stored}}));
    EXPECT_FLOAT_EQ(target_of(t, c.key), c.normalized) << c.key << " " << c.stored;
  }
  // The integer VOICES rounds halves away from zero: 2.5 is 3 voices.
  const auto v = *p.find("voices");
  EXPECT_FLOAT_EQ(target_of(targets(p, with({{"voices", 2.5}})), "voices"), v.as_int()->range().normalize(3));
  EXPECT_FLOAT_EQ(target_of(targets(p, with({{"voices", nan}})), "voices"), v.as_int()->range().normalize(0));
  // The first value of a key wins.
  EXPECT_FLOAT_EQ(target_of(targets(p, with({{"osc_mod", 1}, {"osc_mod", 0}})), "osc_mod"), 1.0f);
}

// A preset without `doubled` gets it from `double`: 30 turns it on, 0 leaves it off. A value the
// preset names wins, even where the two disagree.
TEST(PresetParams, DoubledFollowsDoubleWhenNotNamed) {
  Zt41Params p;
  EXPECT_EQ(target_of(targets(p, with({{"double", 30}})), "doubled"), 1.0f);
  EXPECT_EQ(target_of(targets(p, with({{"double", 0}})), "doubled"), 0.0f);
  EXPECT_EQ(target_of(targets(p, with({{"double", 30}, {"doubled", 0}})), "doubled"), 0.0f);
}

TEST(PresetParams, BendRangeOnlyWhenNamed) {
  Zt41Params p;
  RecordingGui gui;
  const auto t = targets(p, with({{"midi_bend_range", 5}}));
  EXPECT_EQ(t.size(), 60u);
  apply(p, t, gui);
  EXPECT_EQ(gui.sets_of(&p.midi_bend_range), 1u);
  // The value has gone to a normalized float and back, so only a near match can be asked for.
  EXPECT_NEAR(p.midi_bend_range.unmodulated_value(), 5.0f, 1e-5);
}

TEST(PresetParams, ValuesNowRoundsAndOmitsBendRange) {
  Zt41Params p;
  // Has more digits than are kept: the value read back is rounded to four decimals, 0.1235.
  p.mod_wheel.set_plain_value(0.123456f);
  p.osc1_range.set_plain_value(zt41_plugin::params::Footage::R4);
  p.osc_mod.set_plain_value(true);
  const auto now = values_now(p);
  ASSERT_EQ(now.size(), 59u);
  auto value = [&](std::string_view key) {
    for (const auto& [k, v] : now)
      if (k == key) return v;
    ADD_FAILURE() << key;
    return -1.0;
  };
  EXPECT_EQ(value("mod_wheel"), 0.1235);
  // Choices and switches come back as plain numbers, the same form in which a preset stores them.
  EXPECT_EQ(value("osc1_range"), 4.0);
  EXPECT_EQ(value("osc_mod"), 1.0);
  for (const auto& [k, v] : now) EXPECT_NE(k, "midi_bend_range");
}

TEST(PresetParams, SameIgnoresCase) {
  EXPECT_TRUE(same("Felt Bass", "FELT bass"));
  // É and é take two bytes each in UTF-8, so folding ASCII letters byte by byte would not be
  // enough.
  EXPECT_TRUE(same("ÉTÉ", "été"));
  EXPECT_FALSE(same("Felt Bass", "Felt Bas"));
}

} // namespace
