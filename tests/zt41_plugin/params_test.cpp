/*
 * Fixes what the instrument exposes to a host and what it stores in a project: the parameter list,
 * the texts shown and typed for values, and the persisted fields. Most tests build a fresh
 * Zt41Params, change a few members, and compare texts or normalized values exactly. The field
 * tests send members through serialize_fields, validate_fields and deserialize_fields, where each
 * field is JSON text under its key. A bad text must leave its member as it was.
 */
#include "zt41_plugin/params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hostwire/params/maps.hpp"
#include "hostwire/state_object.hpp"

namespace zt41_plugin::params {
namespace {

namespace hp = hostwire::params;

// The host's list: order, text ids and display names are permanent.
TEST(Zt41Params, ListsTheSixtyThreeParametersInHostOrder) {
  // Position counts as well as content: entry i is compared with entry i of the map, so a
  // parameter inserted in the middle fails for every later row it shifts.
  static constexpr std::pair<std::string_view, std::string_view> EXPECTED[] = {
      {"bypass", "Bypass"}, {"tune", "Tune"}, {"glide", "Glide"}, {"mod_mix", "Modulation Mix"},
      {"osc_mod", "Oscillator Modulation"}, {"osc3_control", "Osc 3 Control"},
      {"osc1_range", "Osc 1 Range"}, {"osc1_waveform", "Osc 1 Waveform"},
      {"osc2_range", "Osc 2 Range"}, {"osc2_frequency", "Osc 2 Frequency"},
      {"osc2_waveform", "Osc 2 Waveform"}, {"osc3_range", "Osc 3 Range"},
      {"osc3_frequency", "Osc 3 Frequency"}, {"osc3_waveform", "Osc 3 Waveform"},
      {"osc1_on", "Osc 1 On"}, {"osc1_volume", "Osc 1 Volume"}, {"ext_on", "External Input On"},
      {"ext_volume", "External Input Volume"}, {"osc2_on", "Osc 2 On"},
      {"osc2_volume", "Osc 2 Volume"}, {"noise_on", "Noise On"}, {"noise_volume", "Noise Volume"},
      {"noise_type", "Noise Color"}, {"osc3_on", "Osc 3 On"}, {"osc3_volume", "Osc 3 Volume"},
      {"filter_mode", "Filter Mode"}, {"filter_mod", "Filter Modulation"},
      {"keyboard_control_1", "Keyboard Control 1"}, {"keyboard_control_2", "Keyboard Control 2"},
      {"cutoff", "Cutoff Frequency"}, {"emphasis", "Emphasis"},
      {"contour_amount", "Amount of Contour"}, {"filter_attack", "Filter Attack Time"},
      {"filter_decay", "Filter Decay Time"}, {"filter_sustain", "Filter Sustain Level"},
      {"loudness_attack", "Loudness Attack Time"}, {"loudness_decay", "Loudness Decay Time"},
      {"loudness_sustain", "Loudness Sustain Level"}, {"volume", "Volume"},
      {"main_output", "Main Output"}, {"a440", "A-440"}, {"glide_on", "Glide Switch"},
      {"decay_on", "Decay Switch"}, {"pitch_wheel", "Pitch Wheel"},
      {"mod_wheel", "Modulation Wheel"}, {"midi_bend_range", "MIDI Bend Range"}, {"poly", "Poly"},
      {"voices", "Voices"}, {"entropy", "Entropy"}, {"spread", "Width"}, {"feedback", "Feedback"},
      {"lock", "Lock (oscillators identical)"}, {"placement", "Scatter Placement"},
      {"unison", "Unison"}, {"double", "Double Detune"}, {"drive", "Drive"}, {"level", "Level"},
      {"auto_gain", "Auto Gain"}, {"inner", "Inner"}, {"quality", "Quality"}, {"doubled", "Double"},
      {"note_priority", "Note Priority"}, {"retrigger", "Retrigger"}};
  Zt41Params p;
  const auto map = p.param_map();
  // Must stop the test on a mismatch, because the loop indexes EXPECTED by the map's size.
  ASSERT_EQ(map.size(), std::size(EXPECTED));
  for (std::size_t i = 0; i < map.size(); ++i) {
    SCOPED_TRACE(map[i].id);
    EXPECT_EQ(map[i].id, EXPECTED[i].first);
    EXPECT_EQ(map[i].ptr.name(), EXPECTED[i].second);
    EXPECT_EQ(map[i].group, "");
    // Bypass, at index 0, carries the bypass flag; the other parameters carry no flags.
    EXPECT_EQ(map[i].ptr.flags(), i == 0 ? hp::IS_BYPASS : 0u);
    // Both sides are booleans: a parameter has no step count exactly when it is a float one.
    EXPECT_EQ(map[i].ptr.step_count() == std::nullopt, map[i].ptr.kind() == hp::internals::ParamKind::Float);
    EXPECT_EQ(p.find(map[i].id), map[i].ptr);
    EXPECT_EQ(map[i].ptr.unmodulated_normalized_value(), map[i].ptr.default_normalized_value());
  }
  EXPECT_EQ(p.find("analog"), std::nullopt);
}

TEST(Zt41Params, NormalizedDefaults) {
  Zt41Params p;
  // Defaults as hosts see them, from 0 to 1. The bend range, for instance, starts at 2 semitones
  // of a maximum of 8.07, which gives 2 / 8.07, about 0.248.
  const std::pair<std::string_view, float> cases[] = {
      {"tune", 0.5f},          {"cutoff", 0.5f},       {"pitch_wheel", 0.5f},
      {"level", 30.0f / 42.0f}, {"midi_bend_range", 2.0f / 8.07f}, {"voices", 0.25f},
      {"osc1_range", 0.6f},    {"osc1_waveform", 0.4f}, {"osc3_waveform", 0.4f},
      {"volume", 1.0f},        {"entropy", 0.05f},     {"osc3_control", 1.0f},
      {"auto_gain", 1.0f},     {"quality", 0.0f},      {"placement", 0.0f},
      {"note_priority", 0.0f}, {"osc2_frequency", 0.5f}, {"contour_amount", 0.5f}};
  for (const auto& [id, normalized] : cases)
    EXPECT_FLOAT_EQ(p.find(id)->unmodulated_normalized_value(), normalized) << id;
  EXPECT_EQ(p.midi_bend_range.range().max(), 8.07f);
}

// Choices are saved by their stable ids, whatever their display names.
TEST(Zt41Params, ChoicesSaveTheirStableIds) {
  Zt41Params p;
  p.osc3_waveform.set_plain_value(Wave3::ReverseSawtooth);
  p.osc1_waveform.set_plain_value(Wave::SharkTooth);
  p.placement.set_plain_value(Scatter::Centre);
  p.osc2_range.set_plain_value(Footage::Lo);
  p.quality.set_plain_value(QualityMode::Ultra);
  const auto maps = hp::ParamMaps::from(p);
  const auto state = hostwire::state::serialize_object(p, maps, "0.2.8");
  // The ranges, modes and types not set above (osc1_range, note_priority, noise_type, filter_mode)
  // show that untouched defaults are written out too.
  const std::pair<std::string, std::string> ids[] = {
      {"osc3_waveform", "reverse_sawtooth"}, {"osc1_waveform", "shark_tooth"},
      {"placement", "centre"}, {"osc2_range", "lo"}, {"osc1_range", "8"}, {"quality", "ultra"},
      {"note_priority", "low"}, {"noise_type", "white"}, {"filter_mode", "lo"}};
  for (const auto& [id, variant] : ids)
    EXPECT_EQ(std::get<std::string>(state.params.at(id)), variant) << id;
  // The saved id is "centre" while the display reads "CENTER", so the shown spelling can differ
  // without touching saved projects.
  EXPECT_EQ(p.placement.inner().normalized_value_to_string(1.0f, true), "CENTER");
  EXPECT_EQ(p.osc3_waveform.inner().normalized_value_to_string(0.2f, true), "Reverse Sawtooth");
}

TEST(Texts, SemitonesShownAndTyped) {
  // Below a semitone the text is in cents with one decimal, from there on in semitones with two.
  // The unit is chosen after rounding: 0.9996 is 99.96 cents, which would round to 100.0, so it
  // reads "+1.00 semitones". Likewise 0.0004 is 0.04 cents and reads as plain zero.
  const std::pair<double, std::string_view> shown[] = {
      {0.0, "0 semitones"},         {0.0004, "0 semitones"},     {0.004, "+0.4 cents"},
      {-0.123, "-12.3 cents"},      {0.9996, "+1.00 semitones"}, {7.0, "+7.00 semitones"},
      {-1.25, "-1.25 semitones"},   {0.123, "+12.3 cents"},
      {std::numeric_limits<double>::quiet_NaN(), "0 semitones"}};
  for (const auto& [s, text] : shown) EXPECT_EQ(semitones_text(s), text) << s;

  // A bare number means semitones, and cents are divided by 100: " 1e1 cent " is 10 cents, or 0.1.
  // Units are case-sensitive, a space after the sign is refused, and so are infinities, NaN and
  // numbers too large for a double, such as 1e400.
  const std::pair<std::string_view, std::optional<double>> typed[] = {
      {"7", 7.0},        {"+7 st", 7.0},    {"-3 semitones", -3.0}, {"1 semitone", 1.0},
      {"50 cents", 0.5}, {"50c", 0.5},      {"12 \u00a2", 0.12},   {"++2", 2.0},
      {" 1e1 cent ", 0.1}, {"", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"1e400", std::nullopt}, {"st", std::nullopt}, {"7 ST", std::nullopt}, {"- 3", std::nullopt}};
  for (const auto& [text, value] : typed) {
    const auto got = semitones_typed(text);
    // Stops here when just one side has a value, so the dereference below is reached with both
    // filled.
    ASSERT_EQ(got.has_value(), value.has_value()) << text;
    if (value) {
      EXPECT_DOUBLE_EQ(*got, *value) << text;
    }
  }
}

TEST(Texts, DoubleDetuneShownAndTyped) {
  // "Off" is kept for zero, negative values and NaN. A small positive detune such as 0.04 rounds
  // to "0 cents" instead, so it can be told from off. A decimal of zero is dropped: 99.96 reads
  // "100 cents".
  const std::pair<float, std::string_view> shown[] = {
      {0.0f, "Off"}, {0.04f, "0 cents"}, {5.0f, "5 cents"}, {12.34f, "12.3 cents"},
      {99.96f, "100 cents"}, {-1.0f, "Off"}, {std::numeric_limits<float>::quiet_NaN(), "Off"}};
  for (const auto& [cents, text] : shown) EXPECT_EQ(double_text(cents), text) << cents;

  // Numbers are clamped to 0 to 100, so 150 gives 100 and -5 gives 0. "Off" is accepted in any mix
  // of case, but has to be the whole word.
  const std::pair<std::string_view, std::optional<float>> typed[] = {
      {"OFF", 0.0f}, {" oFf ", 0.0f}, {"150", 100.0f}, {"-5", 0.0f}, {"7 cents", 7.0f},
      {"7cent", 7.0f}, {"12.5 \u00a2", 12.5f}, {"abc", std::nullopt}, {"", std::nullopt},
      {"nan", std::nullopt}, {"offf", std::nullopt}};
  for (const auto& [text, value] : typed) EXPECT_EQ(double_typed(text), value) << text;

  Zt41Params p;
  EXPECT_EQ(p.double_.normalized_value_to_string(0.0f, true), "Off");
  // The range is 0 to 100 cents, so 50 lands at half travel.
  EXPECT_EQ(p.double_.string_to_normalized_value("50 cents"), 0.5f);
  EXPECT_EQ(p.double_.string_to_normalized_value("abc"), std::nullopt);
}

TEST(Texts, UnitsAndRoundedValues) {
  Zt41Params p;
  // The parameters are untouched, so this formats each default, with or without its unit.
  const auto text = [](const hp::FloatParam& f, bool unit) {
    return f.normalized_value_to_string(f.unmodulated_normalized_value(), unit);
  };
  EXPECT_EQ(text(p.midi_bend_range, true), "2.00 semitones");
  EXPECT_EQ(text(p.midi_bend_range, false), "2.00");
  EXPECT_EQ(text(p.entropy, true), "5 %");
  EXPECT_EQ(text(p.drive, true), "0.0 dB");
  EXPECT_EQ(text(p.level, true), "0.0 dB");
  EXPECT_EQ(text(p.tune, true), "0.00");
  EXPECT_EQ(p.voices.normalized_value_to_string(0.25f, true), "4");
  // Typing the default's text has to give the very same float back, with no tolerance.
  EXPECT_EQ(p.midi_bend_range.string_to_normalized_value("2 semitones"), p.midi_bend_range.default_normalized_value());
  EXPECT_EQ(p.voices.string_to_normalized_value("10"), 1.0f);
}

TEST(Texts, FrequencyKnobsFollowTheirPots) {
  using zt41::freq_dial::Pot;
  Zt41Params p;
  for (const auto& [param, pot] : {std::pair<hp::FloatParam*, Pot>{&p.osc2_frequency, Pot::Osc2},
                                   {&p.osc3_frequency, Pot::Osc3}}) {
    SCOPED_TRACE(param->name());
    EXPECT_EQ(param->normalized_value_to_string(0.5f, false), "0 semitones");
    // The end texts are computed from the pot's own law, so the test holds no fixed numbers for
    // the two dials.
    EXPECT_EQ(param->normalized_value_to_string(0.0f, false), semitones_text(zt41::freq_dial::semitones(pot, 0.0)));
    EXPECT_EQ(param->normalized_value_to_string(1.0f, false), semitones_text(zt41::freq_dial::semitones(pot, 1.0)));
    EXPECT_EQ(param->string_to_normalized_value("0"), 0.5f);
    // Offsets beyond the pot's reach stop at the end of travel instead of being refused; text that
    // is no number is refused.
    EXPECT_EQ(param->string_to_normalized_value("+40 st"), 1.0f);
    EXPECT_EQ(param->string_to_normalized_value("-40"), 0.0f);
    EXPECT_EQ(param->string_to_normalized_value("fast"), std::nullopt);
    // A typed offset lands where the pot gives it.
    const auto n = param->string_to_normalized_value("+3 semitones");
    ASSERT_TRUE(n);
    // The typed offset is turned into a knob position and back through the pot's law, hence a
    // small tolerance in place of equality.
    EXPECT_NEAR(zt41::freq_dial::semitones(pot, *n), 3.0, 1e-5);
  }
  // The two pots have different laws.
  EXPECT_NE(p.osc2_frequency.normalized_value_to_string(1.0f, false),
            p.osc3_frequency.normalized_value_to_string(1.0f, false));
}

TEST(Zt41Params, InstancesGetDifferentSeedsAndSharedMembersStartAsDocumented) {
  Zt41Params a, b;
  // Two instances in one project must not start from the same noise seed.
  EXPECT_NE(a.noise_seed->load(), b.noise_seed->load());
  EXPECT_NE(fresh_seed(), fresh_seed());
  EXPECT_EQ(a.editor_width->load(), 0u);
  EXPECT_TRUE(a.editor_panel->load());
  EXPECT_TRUE(a.panel_shown->load());
  EXPECT_TRUE(a.panel_applied->load());
  EXPECT_FALSE(a.drawer_open->load());
  EXPECT_FALSE(a.hardware_dials->load());
  EXPECT_EQ(a.preset->text, "");
  EXPECT_TRUE(a.midi_map->saved().pairs().empty());
  EXPECT_EQ(a.drive_curve.store->saved(), (drive::Saved{0, drive::BUILT_IN}));
  EXPECT_EQ(a.drive_curve.check->load(), 0u);
}

// ---- persisted fields ----------------------------------------------------------

TEST(Fields, ANewInstanceWritesSix) {
  Zt41Params p;
  // A new instance draws its own seed, so it is set to a known value before the texts are
  // compared.
  p.noise_seed->store(42);
  const auto fields = p.serialize_fields();
  // Each value is JSON text, not the raw value: an empty preset name is stored as two quote
  // characters.
  const hp::FieldMap expected = {
      {"drive_curve", R"({"sound":0,"db":[-4.74,-8.43,-10.95,-12.42]})"},
      {"editor_panel", "true"},
      {"editor_width", "0"},
      {"midi_map", R"({"version":1,"assignments":[]})"},
      {"noise_seed", "42"},
      {"preset", R"("")"}};
  EXPECT_EQ(fields, expected);
  EXPECT_TRUE(p.validate_fields(fields));
}

TEST(Fields, RoundTripRestoresEveryMemberExactly) {
  Zt41Params a;
  // The largest 64-bit value. A double cannot hold it exactly, so a reader that went through one
  // would change it.
  a.noise_seed->store(18446744073709551615ull);
  a.editor_width->store(1234);
  a.editor_panel->store(false);
  // Quotes and a non-ASCII letter check that the name is escaped on writing and restored on
  // reading.
  a.preset->text = "Bass \"1\" \u00e9";
  ASSERT_TRUE(a.midi_map->assign(28, 3, 74));
  // These fractions are exact in binary, so the curves can be compared for equality after the trip
  // through text.
  a.drive_curve.store->load({77, {-1.5f, -2.25f, -3.0f, -9.875f}});
  const auto fields = a.serialize_fields();
  EXPECT_EQ(fields.at("noise_seed"), "18446744073709551615");

  Zt41Params b;
  b.deserialize_fields(fields);
  EXPECT_EQ(b.noise_seed->load(), 18446744073709551615ull);
  EXPECT_EQ(b.editor_width->load(), 1234u);
  EXPECT_FALSE(b.editor_panel->load());
  EXPECT_EQ(b.preset->text, a.preset->text);
  EXPECT_EQ(b.midi_map->saved(), a.midi_map->saved());
  EXPECT_EQ(b.drive_curve.store->saved(), a.drive_curve.store->saved());
  // Writing the restored instance again must give the same texts, which also covers fields not
  // compared one by one above.
  EXPECT_EQ(b.serialize_fields(), fields);
}

TEST(Fields, UnreadableTextsLeaveTheirMemberAndValidationNamesTheFirst) {
  struct Case {
    std::string key, text, error_prefix;
  };
  // Each text breaks one rule: a wrong JSON type, a number just past the limit (2^64 for the seed,
  // 2^32 for the width), broken JSON, or a curve without four numbers. The 200 nested brackets are
  // balanced but too deep.
  const Case cases[] = {
      {"noise_seed", R"("5")", "Invalid saved field 'noise_seed': "},
      {"noise_seed", "-1", "Invalid saved field 'noise_seed': "},
      {"noise_seed", "1.5", "Invalid saved field 'noise_seed': "},
      {"noise_seed", "18446744073709551616", "Invalid saved field 'noise_seed': "},
      {"editor_width", "4294967296", "Invalid saved field 'editor_width': "},
      {"editor_panel", "1", "Invalid saved field 'editor_panel': "},
      {"preset", "Bass", "Invalid saved field 'preset': "},
      {"midi_map", "{", "Invalid saved field 'midi_map': "},
      {"midi_map", std::string(200, '[') + std::string(200, ']'), "Invalid saved field 'midi_map': "},
      {"drive_curve", R"({"sound":1,"db":[1,2,3]})", "Invalid saved field 'drive_curve': "},
      {"drive_curve", R"({"sound":-1,"db":[1,2,3,4]})", "Invalid saved field 'drive_curve': "},
      {"drive_curve", R"({"sound":1,"db":[1,2,null,4]})", "Invalid saved field 'drive_curve': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.text.substr(0, 40));
    Zt41Params p;
    p.noise_seed->store(9);
    // The whole field set is compared before and after, so a bad text that disturbed another
    // member would be caught as well.
    const auto before = p.serialize_fields();
    p.deserialize_fields({{c.key, c.text}});
    EXPECT_EQ(p.serialize_fields(), before);
    // The seed text "7" is valid, so the error must come from the case's own field. In the
    // noise_seed cases the key appears twice, and the expected error relies on the first text
    // being the one kept.
    const auto checked = p.validate_fields({{c.key, c.text}, {"noise_seed", "7"}});
    // The error text can be read only when validation failed, so a success has to end the test
    // here.
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with(c.error_prefix)) << checked.error();
  }
  // The first bad field in the table's order is the one reported.
  Zt41Params p;
  // Both texts are bad: a bare x is not JSON, and a width cannot be negative.
  const auto both = p.validate_fields({{"preset", "x"}, {"editor_width", "-3"}});
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().starts_with("Invalid saved field 'editor_width': ")) << both.error();
}

// Field texts come from host projects: nesting is limited as in the saved state
// itself, and brackets inside strings do not count.
TEST(Fields, NestingIsLimitedLikeTheSavedState) {
  Zt41Params p;
  // Builds balanced arrays, one inside the other; depth 2 gives [[]]. Of the two checks below, 128
  // levels pass and 129 fail.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(p.validate_fields({{"midi_map", nested(128)}}));
  EXPECT_FALSE(p.validate_fields({{"midi_map", nested(129)}}));
  // The real depth is 1, as the 300 brackets lie inside a string. The escaped quote after them
  // must not end that string; the next quote does.
  EXPECT_TRUE(p.validate_fields({{"midi_map", "[\"" + std::string(300, '[') + "\\\"\"]"}}));
}

TEST(Fields, KeysAreMatchedExactlyAndAbsentFieldsAreKept) {
  Zt41Params p;
  p.noise_seed->store(5);
  // A capital letter or a trailing space makes a different key, so none of these texts reaches a
  // member.
  p.deserialize_fields({{"Preset", R"("A")"}, {"preset ", R"("B")"}, {"noise_seed ", "6"}});
  EXPECT_EQ(p.preset->text, "");
  EXPECT_EQ(p.noise_seed->load(), 5u);

  const auto before = p.serialize_fields();
  p.deserialize_fields({{"preset", R"("Lead")"}});
  auto after = p.serialize_fields();
  EXPECT_EQ(after.at("preset"), R"("Lead")");
  // With the one intended change put back, equality shows that the five absent fields kept their
  // values.
  after["preset"] = before.at("preset");
  EXPECT_EQ(after, before);
  // An unknown key is not an error, and its text is not examined: "][" is not valid JSON and still
  // passes.
  EXPECT_TRUE(p.validate_fields({{"unknown", "]["}}));
}

} // namespace
} // namespace zt41_plugin::params
