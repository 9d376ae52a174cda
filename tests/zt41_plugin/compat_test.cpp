/*
 * Checks how saved states are brought up to date before they reach the parameters. A state is
 * read, passed through filter_state, which edits it in place, and then applied; the version text
 * in the state decides which rules run. States before 0.2 have their knob values translated, those
 * before 0.2.7 have entropy raised, and the double switch and the two text fields are handled even
 * at 0.2.8. Presets take a separate path for entropy, as a list of name and value pairs.
 */
#include "zt41_plugin/compat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hostwire/params/maps.hpp"
#include "hostwire/state_object.hpp"
#include "zt41/laws.hpp"
#include "zt41_plugin/drive.hpp"
#include "zt41_plugin/learn.hpp"
#include "zt41_plugin/params.hpp"

namespace zt41_plugin::compat {
namespace {

using hostwire::state::ParamValue;
using hostwire::state::PluginState;

PluginState state_of(std::string version, std::map<std::string, ParamValue> params,
                     std::map<std::string, std::string> fields = {}) {
  return PluginState{std::move(version), std::move(params), std::move(fields)};
}

// Throws when the id is missing or holds another type, so a wrongly typed migration fails the test
// instead of reading as some number.
float f32(const PluginState& s, const std::string& id) { return std::get<float>(s.params.at(id)); }

TEST(Compat, VersionTests) {
  struct Case {
    std::string_view version;
    bool before_0_2, before_floor;
  };
  // The two questions read the text differently: " " is old for the floor but not for the knob
  // laws, and "0 .1" the other way round. An unreadable third part, as in "0.2.x", still counts as
  // below 0.2.7, while a suffix leaves the number readable: "0.2.6-beta" is below and "0.2.7-rc"
  // is not. A first or second part that is no number makes the state current, and so does
  // 4294967296, one more than 32 bits hold.
  const Case cases[] = {
      {"", true, true},          {"0.1.9", true, true},     {" 0.1 ", true, true},
      {"0.1", true, true},       {"+0.+1", true, true},     {"0.2", false, true},
      {"0.2.x", false, true},    {"0.2.", false, true},     {"0.2.0", false, true},
      {"0.2.6", false, true},    {"0.2.6-beta", false, true}, {"0.2.7-rc", false, false},
      {"0.2.7+build", false, false}, {"0.2.7", false, false}, {"0.2.8", false, false},
      {"0.3.0", false, false},   {"1.0.0", false, false},   {"0", false, false},
      {"abc", false, false},     {"0.x.1", false, false},   {"-0.1", false, false},
      {"0.4294967296", false, false}, {" ", false, true},   {"0 .1", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(before_0_2(c.version), c.before_0_2) << '"' << c.version << '"';
    EXPECT_EQ(before_entropy_floor(c.version), c.before_floor) << '"' << c.version << '"';
  }
}

TEST(Compat, EntropyFloorAppliesBeforeZeroTwoSeven) {
  // The old value is clamped to 0..100 and then squeezed into 5..100 as 5 + 0.95 * old: 50 gives 5
  // + 47.5 = 52.5, and 250 becomes 100. A 0.2.7 state keeps even -10 as it stands.
  const std::pair<float, float> cases[] = {{0, 5}, {-10, 5}, {50, 52.5}, {100, 100}, {250, 100}};
  for (const auto& [old, now] : cases) {
    auto s = state_of("0.2.5", {{"entropy", old}});
    filter_state(s);
    EXPECT_EQ(f32(s, "entropy"), now) << old;
    auto current = state_of("0.2.7", {{"entropy", old}});
    filter_state(current);
    EXPECT_EQ(f32(current, "entropy"), old);
  }
  // A missing value gets today's default, not floored again.
  auto s = state_of("0.2.5", {});
  filter_state(s);
  EXPECT_EQ(f32(s, "entropy"), 5.0f);

  // The first entropy entry is translated and the duplicate after it stays 0.0. A preset without
  // the entry gets one appended, at the floor.
  std::vector<std::pair<std::string, double>> preset{{"cutoff", 1.0}, {"entropy", 50.0}, {"entropy", 0.0}};
  translate_entropy_preset(preset);
  EXPECT_EQ(preset[1].second, 52.5);
  EXPECT_EQ(preset[2].second, 0.0);
  std::vector<std::pair<std::string, double>> none{{"cutoff", 1.0}};
  translate_entropy_preset(none);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[1], (std::pair<std::string, double>{"entropy", 5.0}));
}

TEST(Compat, ZeroOneKnobLawsAreTranslated) {
  // The input has no level, quality, placement or auto_gain: filter_state adds them for a state
  // this old. The volumes sit at the ends of their range, 10 and 0, which the translation leaves
  // in place.
  auto s = state_of("0.1.9", {{"cutoff", 2.5f}, {"osc1_volume", 10.0f}, {"osc2_volume", 0.0f},
                              {"tune", 1.25f}, {"glide", 5.0f}, {"emphasis", 5.0f}, {"analog", true}});
  filter_state(s);
  EXPECT_NEAR(f32(s, "cutoff"), 2.192, 1e-3);
  EXPECT_EQ(f32(s, "osc1_volume"), 10.0f);
  EXPECT_EQ(f32(s, "osc2_volume"), 0.0f);
  EXPECT_EQ(f32(s, "tune"), 1.25f);
  EXPECT_EQ(f32(s, "level"), -0.5f);
  EXPECT_EQ(std::get<std::int32_t>(s.params.at("quality")), 1);
  EXPECT_EQ(std::get<std::int32_t>(s.params.at("placement")), 0);
  EXPECT_EQ(std::get<bool>(s.params.at("auto_gain")), true);
  EXPECT_FALSE(s.params.contains("analog"));
  // Each translated value gives today what the old law gave then.
  const double glide_position = (f32(s, "glide") - 0.0) / 10.0;
  // The saved 5.0 is position 0.5 of a 0..10 knob. The old law at 0.5 and today's law at the
  // translated position must agree, compared as a ratio so that the tolerance is relative.
  EXPECT_NEAR(zt41::voice::glide_pot(glide_position) / zt41::voice::glide_pot_drawn(0.5), 1.0, 1e-5);
  const double emphasis_position = f32(s, "emphasis") / 10.0;
  EXPECT_NEAR(zt41::voice::emphasis_r14(emphasis_position) / zt41::voice::emphasis_r14_drawn(0.5), 1.0, 1e-5);

  EXPECT_NEAR(*translated("cutoff", 0.0), 0.0, 1e-9);  // a point of today's law
  // No value means the knob needs no translation, and the caller keeps the saved one.
  EXPECT_EQ(translated("tune", 1.0), std::nullopt);
  // A NaN must come out as a number, or it would travel on into the parameter.
  EXPECT_EQ(translated("cutoff", std::nan("")), -5.0);
  // Attack 10 (old law's top, 1 MΩ) lies above today's top: the knob's end.
  EXPECT_EQ(translated("filter_attack", 10.0), 10.0);
  EXPECT_DOUBLE_EQ(filter_attack(1.0), 946800.0);
  EXPECT_DOUBLE_EQ(loudness_decay(0.5), 37040.0);
  EXPECT_EQ(straight(-1.0), 0.0);
  EXPECT_EQ(straight(2.0), 1.0);

  // A 0.2 state keeps its values.
  auto newer = state_of("0.2.0", {{"cutoff", 2.5f}});
  filter_state(newer);
  EXPECT_EQ(f32(newer, "cutoff"), 2.5f);
  EXPECT_FALSE(newer.params.contains("level"));
}

TEST(Compat, DoubleSwitchPlacementAndFields) {
  // The old float "double" becomes the switch "doubled", on for 12.5 and off for 0. The text
  // "center" turns into the number 0, whereas "centre" stays text. Fields that do not parse are
  // replaced by the built-in curve with sound 0 and an empty map, the same texts that a state
  // without the fields receives below.
  auto on = state_of("0.2.8", {{"double", 12.5f}, {"placement", std::string("center")}},
                     {{"drive_curve", "not json"}, {"midi_map", "[[["}});
  filter_state(on);
  EXPECT_EQ(std::get<bool>(on.params.at("doubled")), true);
  EXPECT_EQ(std::get<std::int32_t>(on.params.at("placement")), 0);
  EXPECT_EQ(on.fields.at("drive_curve"), (drive::Saved{0, drive::BUILT_IN}.write()));
  EXPECT_EQ(on.fields.at("midi_map"), R"({"version":1,"assignments":[]})");

  auto off = state_of("0.2.8", {{"double", 0.0f}, {"placement", std::string("centre")}});
  filter_state(off);
  EXPECT_EQ(std::get<bool>(off.params.at("doubled")), false);
  EXPECT_EQ(std::get<std::string>(off.params.at("placement")), "centre");
  EXPECT_EQ(off.fields.at("drive_curve"), (drive::Saved{0, drive::BUILT_IN}.write()));
  EXPECT_EQ(off.fields.at("midi_map"), R"({"version":1,"assignments":[]})");

  // Present values are kept; fields are rewritten in their own form.
  auto kept = state_of("0.2.8", {{"doubled", false}, {"double", 40.0f}},
                       {{"drive_curve", R"({"db":[-1,-2,-3,-4.5],"extra":1,"sound":9})"},
                        {"midi_map", R"({"version":1,"assignments":[{"cc":74,"channel":1,"param":"cutoff"},)"
                                     R"({"cc":1,"channel":1,"param":"tune"}]})"}});
  // A "doubled" already present wins over the old "double" of 40. Rewriting drops the unknown
  // "extra", puts the keys in a set order and leaves out the assignment of CC 1.
  filter_state(kept);
  EXPECT_EQ(std::get<bool>(kept.params.at("doubled")), false);
  EXPECT_EQ(kept.fields.at("drive_curve"), R"({"sound":9,"db":[-1,-2,-3,-4.5]})");
  EXPECT_EQ(kept.fields.at("midi_map"),
            R"({"version":1,"assignments":[{"param":"cutoff","channel":1,"cc":74}]})");
}

// A state written by this release passes through unchanged in meaning.
TEST(Compat, CurrentStatesPassThrough) {
  params::Zt41Params a;
  a.cutoff.set_plain_value(1.75f);
  a.entropy.set_plain_value(37.0f);
  a.quality.set_plain_value(params::QualityMode::Ultra);
  a.placement.set_plain_value(params::Scatter::Centre);
  a.midi_map->assign(28, 0, 74);
  const auto maps = hostwire::params::ParamMaps::from(a);
  auto s = hostwire::state::serialize_object(a, maps, "0.2.8");
  const auto written = s;
  // A second floor would show here: entropy 37 would turn into 5 + 35.15 = 40.15.
  filter_state(s);
  EXPECT_EQ(s, written);

  params::Zt41Params b;
  hostwire::state::apply_state(s, b, hostwire::params::ParamMaps::from(b), std::nullopt);
  EXPECT_EQ(b.serialize_fields(), a.serialize_fields());
  for (std::size_t i = 0; i < params::PARAM_COUNT; ++i)
    EXPECT_EQ(b.at(i).unmodulated_normalized_value(), a.at(i).unmodulated_normalized_value()) << params::IDS[i];
}

// A saved project with one entry that does not read, loaded as the instrument
// loads it (read, migrated, applied): the rest of the sound comes back, the
// entry stays as a new instance has it, and the migrated state (what
// zt41-state migrate prints) reads back with nothing left out.
TEST(StateLoad, AnEntryThatDoesNotReadLeavesTheRestOfTheSound) {
  const std::string long_name(257, 'p');
  // Each case spoils one entry. The numbers sit just past a type: 1e400 is beyond a double, 1e39
  // fits a double but not a float, and 2147483648 is one above the largest 32-bit signed integer.
  const struct {
    const char* what;
    std::string param;  // a member of "params", or empty
    std::string field;  // a member of "fields", or empty
  } cases[] = {
      {"f32 text", R"("emphasis":{"f32":"abc"})", ""},
      {"f32 beyond a double", R"("emphasis":{"f32":1e400})", ""},
      {"f32 beyond a float", R"("emphasis":{"f32":1e39})", ""},
      {"unknown tag", R"("emphasis":{"f64":3})", ""},
      {"a tag twice", R"("emphasis":{"f32":3,"f32":4})", ""},
      {"i32 beyond 32 bits", R"("voices":{"i32":2147483648})", ""},
      {"bool from a number", R"("poly":{"bool":1})", ""},
      {"enumeration id too long", "\"placement\":{\"string\":\"" + long_name + "\"}", ""},
      {"preset name too long", "", "\"preset\":\"\\\"" + long_name + "\\\"\""},
      {"preset name not a text", "", R"("preset":"12")"},
      {"MIDI map not JSON", "", R"("midi_map":"{")"},
  };
  const params::Zt41Params fresh;
  for (const auto& c : cases) {
    // The bad parameter stands between good ones, so a reader that gave up at it would lose
    // filter_mode. A bad field repeats a key that already has a good value earlier in the object.
    const std::string json =
        R"({"version":"0.2.8","params":{"cutoff":{"f32":1.75},"entropy":{"f32":37})" +
        (c.param.empty() ? "" : "," + c.param) +
        R"(,"filter_mode":{"i32":1}},"fields":{"preset":"\"Felt Bass\"","midi_map":)"
        R"("{\"version\":1,\"assignments\":[{\"param\":\"cutoff\",\"channel\":1,\"cc\":74}]}")" +
        (c.field.empty() ? "" : "," + c.field) + "}}";
    auto state = hostwire::state::read_from_host(json);
    ASSERT_TRUE(state) << c.what;
    filter_state(*state);
    params::Zt41Params p;
    hostwire::state::apply_state(*state, p, hostwire::params::ParamMaps::from(p), std::nullopt);
    EXPECT_EQ(p.cutoff.value(), 1.75f) << c.what;
    EXPECT_EQ(p.entropy.value(), 37.0f) << c.what;
    EXPECT_EQ(static_cast<int>(p.filter_mode.value()), 1) << c.what;
    EXPECT_EQ(p.emphasis.value(), fresh.emphasis.value()) << c.what;
    EXPECT_EQ(p.voices.value(), fresh.voices.value()) << c.what;
    EXPECT_EQ(p.poly.value(), fresh.poly.value()) << c.what;
    EXPECT_EQ(p.placement.value(), fresh.placement.value()) << c.what;
    // The later of two equal keys counts, so a bad preset or map leaves the default, not the good
    // value before it.
    const bool preset_bad = c.field.starts_with("\"preset\"");
    EXPECT_EQ(p.preset->text, preset_bad ? "" : "Felt Bass") << c.what;
    const bool map_bad = c.field.starts_with("\"midi_map\"");
    EXPECT_EQ(p.midi_map->assignments()[*learn::knob_of("cutoff")].assigned, !map_bad) << c.what;

    const auto printed = hostwire::state::write_json(*state);
    ASSERT_TRUE(printed) << c.what;
    std::vector<std::string> skipped;
    EXPECT_TRUE(hostwire::state::deserialize_json(*printed, nullptr, &skipped)) << c.what << ": " << *printed;
    EXPECT_TRUE(skipped.empty()) << c.what << ": " << *printed;
  }
}

} // namespace
} // namespace zt41_plugin::compat
