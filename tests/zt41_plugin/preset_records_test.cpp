// Preset records and user files, the factory text, name and tag rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "temp_dir.hpp"
#include "zt41_plugin/compat.hpp"
#include "zt41/freq_dial.hpp"
#include "zt41_plugin/drive.hpp"
#include "zt41_plugin/library/factory.hpp"
#include "zt41_plugin/library/library.hpp"
#include "zt41_plugin/library/text.hpp"
#include "zt41_plugin/library/names.hpp"
#include "zt41_plugin/presets.hpp"
#include "zt41_plugin/snapshot.hpp"
#include "zt41_plugin/toml_text.hpp"

namespace {

using namespace zt41_plugin::library;
using zt41_plugin_test::slurp;
using zt41_plugin_test::spit;
using zt41_plugin_test::TempDir;

// A parse failure is recorded as a failed expectation and an empty table is returned. The calling
// test therefore goes on, and its own checks may fail a second time for the same cause.
toml::table doc(std::string_view text) {
  auto t = zt41_plugin::toml_text::parse(text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return t ? *t : toml::table{};
}

// Returns the first entry with this id. A missing id records a failure and yields NaN, which
// equals no number, so an EXPECT_EQ on the result fails as well.
double value(const Sound& s, std::string_view id) {
  for (const auto& [k, v] : s.values)
    if (k == id) return v;
  ADD_FAILURE() << "no " << id;
  return std::nan("");
}

// Pins the wording and the order of the refusals. The name is looked at first, and once it is
// known it prefixes the later messages; after it come `tags` and then `values`.
TEST(SoundOf, MessagesInOrder) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"name = 5", "a preset has no `name`"},
      {"description = \"x\"", "a preset has no `name`"},
      {"name = \"Felt Bass\"\ntags = \"bass\"", "Felt Bass: `tags` is a list"},
      {"name = \"Felt Bass\"\ntags = [\"bass\", 3]", "Felt Bass: `tags` holds text only"},
      {"name = \"Felt Bass\"\nvalues = 3", "Felt Bass: `values` is a table"},
      {"name = \"Felt Bass\"\n[values]\ncutoff = \"low\"", "Felt Bass: `cutoff` is not a number"},
      // The first failure decides.
      {"name = \"N\"\ntags = 1\nvalues = 2", "N: `tags` is a list"},
  };
  for (const auto& c : cases) {
    const auto s = sound_of(doc(c.text));
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error(), c.message);
  }
}

// Values come back in key order, not in the order of the text, and as plain numbers: true becomes
// 1 and false becomes 0. An id the record does not know is kept, and tags keep their duplicates
// and spaces, because tidying tags is left to parse_tags.
TEST(SoundOf, ValuesEntropyRuleAndCurves) {
  const auto s = sound_of(doc(R"(name = "A"
version = "0.2.7"
tags = ["x", "x", " y"]
drive_curve = [-1, -2.5, -3, -4]
drive_curve_lo = [-1, -2, -3]
[values]
osc2_on = true
mute = false
osc1_range = 2
entropy = 50
unknown = 1.5
)"));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->tags, (std::vector<std::string>{"x", "x", " y"}));
  EXPECT_EQ(s->values, (Values{{"entropy", 50}, {"mute", 0}, {"osc1_range", 2}, {"osc2_on", 1}, {"unknown", 1.5}}));
  EXPECT_EQ(s->drive_curve, (DriveCurve{-1, -2.5f, -3, -4}));
  // Three numbers are one short of a curve, so this field stays empty while the rest of the record
  // is still accepted.
  EXPECT_FALSE(s->drive_curve_lo.has_value());

  // The same entropy of 50 is read by the version beside it: up to 0.2.6 it becomes 52.5, from
  // 0.2.7 on it stays 50. A missing version and one that is not text (27) both count as old.
  const struct {
    const char* head;
    double entropy;
  } versions[] = {{"version = \"0.2.6\"\n", 52.5}, {"version = \"0.2.7\"\n", 50},
                  {"", 52.5}, {"version = 27\n", 52.5}};
  for (const auto& v : versions) {
    const auto t = sound_of(doc(std::string(v.head) + "name = \"A\"\n[values]\nentropy = 50\n"));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(value(*t, "entropy"), v.entropy) << v.head;
  }
  // With neither a version nor a `[values]` table the record still gains an entropy of 5, so the
  // result is one entry and not an empty list.
  const auto bare = sound_of(doc("name = \"A\""));
  EXPECT_EQ(bare->values, (Values{{"entropy", 5}}));
}

// A bad curve costs only the curve, never the whole preset. Wrong lengths, text among the numbers
// and non-finite numbers all count as bad; 1e300 is finite as a double but exceeds the range of
// the floats a curve holds.
TEST(SoundOf, MalformedCurvesAreNone) {
  for (const char* curve : {"[1, 2, 3]", "[1, 2, 3, 4, 5]", "[1, 2, \"3\", 4]", "[1, 2, nan, 4]",
                            "[1, 2, inf, 4]", "[1, 2, 1e300, 4]", "5", "[]"}) {
    const auto s = sound_of(doc(std::string("name = \"A\"\ndrive_curve = ") + curve));
    ASSERT_TRUE(s.has_value()) << curve;
    EXPECT_FALSE(s->drive_curve.has_value()) << curve;
  }
}

TEST(EntropyRule, VersionTest) {
  // Old means below 0.2.7. With 0.2 in front, a patch that is missing or unreadable ("0.2",
  // "0.2.x") counts as old, as does blank text, but "0" and "a.b", which give no minor number, do
  // not. Suffixes do not change the outcome: "0.2.7-rc.1" is judged as 0.2.7 and "0.2.6+b" as
  // 0.2.6. Spaces around the text and plus signs before the numbers are tolerated.
  const struct {
    const char* version;
    bool before;
  } cases[] = {{"", true},       {"  ", true},        {"0.1.9", true},   {"0.2.0", true},
               {"0.2.6", true},  {"0.2", true},       {"0.2.x", true},   {"0.2.", true},
               {" 0.2.6 ", true}, {"0.2.7", false},   {"0.2.8", false},  {"1.0.0", false},
               {"0.2.7-rc.1", false}, {"0.2.6+b", true}, {"0", false}, {"a.b", false},
               {"0.3.0", false}, {"+0.+1", true}};
  for (const auto& c : cases) EXPECT_EQ(zt41_plugin::compat::before_entropy_floor(c.version), c.before) << c.version;

  // Only the first entry of the id is translated. The -10 ends at the floor of 5, while the second
  // entry keeps its 50, which would have become 52.5 had it been translated too.
  Values v{{"a", 1}, {"entropy", -10}, {"entropy", 50}};
  zt41_plugin::compat::translate_entropy_preset(v);
  EXPECT_EQ(v, (Values{{"a", 1}, {"entropy", 5}, {"entropy", 50}}));
}

TEST(WriteUser, NumbersCurvesAndReadBack) {
  TempDir dir;
  Library lib(dir.path());
  Sound s{"Felt Bass", "", {"bass"}, {}, std::nullopt, std::nullopt};
  // Each entry is a case for the number format: -0.0 loses its sign, a million takes the exponent
  // form while -999999 does not, and NaN and infinity use the TOML spellings. Of the two `dup`
  // entries the later one wins, since a TOML table cannot hold a key twice.
  s.values = {{"volume", 10}, {"level", 2.57}, {"big", 1e6}, {"neg", -0.0}, {"nan", std::nan("")},
              {"inf", std::numeric_limits<double>::infinity()}, {"low", -999999}, {"dup", 1}, {"dup", 2}};
  // Kept in a variable so that the value read back can be compared bit for bit with the one
  // written, which shows that the printed digits are enough to restore a float.
  const float first = -5.0644574f;
  s.drive_curve = DriveCurve{first, -8.6674795f, -10.584725f, -11.880019f};
  const auto path = dir / "Felt Bass.toml";
  ASSERT_TRUE(lib.write_user(path, s, true, std::string("Felt Bass")).has_value());

  const std::string text = slurp(path);
  // Most of the patterns end in a newline so that a longer number cannot pass: "volume = 10.0"
  // would not match "volume = 10\n".
  for (const char* line : {"volume = 10\n", "level = 2.57\n", "big = 1e+06\n", "neg = 0\n", "nan = nan\n",
                           "inf = inf\n", "low = -999999\n", "dup = 2\n", "-5.0644574, ",
                           "favorite = true\n", "replaces = \"Felt Bass\"\n", "version = \"0.2.8\"\n",
                           "format = 1\n", "tags = [\"bass\"]\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  // An empty description is left out of the file instead of being written as an empty string;
  // reading the file back below gives the empty text again.
  EXPECT_EQ(text.find("description"), std::string::npos);
  EXPECT_EQ(text.find("drive_curve_lo"), std::string::npos);
  // In TOML every key after a `[values]` header belongs to that table, so the record's own keys
  // have to come before it.
  EXPECT_LT(text.find("version"), text.find("[values]"));

  const auto back = sound_of(doc(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->description, "");
  EXPECT_EQ(back->drive_curve, s.drive_curve);
  EXPECT_EQ((*back->drive_curve)[0], first);
}

// Texts that hold the spelling of an escape (a backslash is allowed in them)
// beside letters beyond ASCII read back as written.
TEST(WriteUser, TextsWithEscapeSpellingsAndAccentsReadBack) {
  TempDir dir;
  Library lib(dir.path());
  // The doubled backslashes put the spelling \U000F0041 into the name as ordinary characters. The
  // writer must escape each backslash, or the TOML reader would turn the spelling into a single
  // code point. The description also holds a real U+F0001 (bytes f3 b0 80 81), which must not be
  // confused with the spelled ones.
  Sound s{"Caf\xc3\xa9 \\U000F0041", "C:\\U000F1234\\u00e9 \\\\ \xc3\xa9t\xc3\xa9 \xf3\xb0\x80\x81",
          {"\\U000FFFFF", "\xd2\x97"}, {{"volume", 10}}, std::nullopt, std::nullopt};
  const auto path = dir / "Cafe.toml";
  ASSERT_TRUE(lib.write_user(path, s, false, std::nullopt).has_value());
  const auto back = sound_of(doc(slurp(path)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->name, s.name);
  EXPECT_EQ(back->description, s.description);
  EXPECT_EQ(back->tags, s.tags);
}

// The library remembers what it has read from the files. This test shows that write_user drops
// that memory even when the write itself fails, so a later lookup reads the folder again.
TEST(WriteUser, FailedWriteStillForgets) {
  TempDir dir;
  Library lib(dir.path());
  spit(dir / "a.toml", "name = \"A\"\n");
  // Besides the count, this call makes the library read a.toml, so that the change made behind its
  // back below could go unnoticed.
  EXPECT_EQ(lib.entries().first.size(), factory().size() + 1);
  // Same size and time: only forgetting makes the change visible.
  const auto when = std::filesystem::last_write_time(dir / "a.toml");
  spit(dir / "a.toml", "name = \"B\"\n");
  std::filesystem::last_write_time(dir / "a.toml", when);
  // A folder standing at the target path makes the write fail.
  std::filesystem::create_directory(dir / "folder.toml");
  EXPECT_FALSE(lib.write_user(dir / "folder.toml", Sound{"X", "", {}, {}, {}, {}}, false, {}).has_value());
  EXPECT_TRUE(lib.find("B").has_value());
}

TEST(Factory, ParseMessagesAndInheritance) {
  // The format is checked before anything else. A missing format and one given as text are both
  // reported as "none", because only an integer counts.
  const struct {
    const char* text;
    const char* message;
  } failures[] = {
      {"format = 2", "presets of format 2, not 1"},
      {"version = \"0.2.7\"", "presets of format none, not 1"},
      {"format = \"1\"", "presets of format none, not 1"},
      {"format = 1\npreset = { name = \"A\" }", "`preset` is a list"},
      {"format = 1\npreset = [1]", "a preset is a table"},
      {"format = 1\n[[preset]]\ndescription = \"x\"", "a preset has no `name`"},
  };
  for (const auto& f : failures) {
    const auto r = parse_factory(f.text);
    ASSERT_FALSE(r.has_value()) << f.text;
    EXPECT_EQ(r.error(), f.message);
  }
  // Only the refusal is checked here, since for broken TOML the message comes from the parser.
  EXPECT_FALSE(parse_factory("format = ").has_value());
  // A text without any `preset` is an empty list, not an error.
  EXPECT_TRUE(parse_factory("format = 1")->empty());

  // The version at the top applies to presets that name none. "Own" says 0.2.6, so its 50 is
  // translated to 52.5; "Inherits" takes 0.2.7 from the top and keeps 50.
  const auto r = parse_factory(R"(format = 1
version = "0.2.7"
[[preset]]
name = "Own"
version = "0.2.6"
[preset.values]
entropy = 50
[[preset]]
name = "Inherits"
[preset.values]
entropy = 50
)");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(value((*r)[0], "entropy"), 52.5);
  EXPECT_EQ(value((*r)[1], "entropy"), 50);
}

TEST(Factory, BuiltInText) {
  const auto& f = factory();
  // Both calls must give the same object. The pointer that choose() keeps into the list relies on
  // the list staying in place.
  EXPECT_EQ(&f, &factory());
  const char* names[] = {"Felt Bass",    "Saw Monolith", "Feedback Funk", "Tenor Pluck",  "Singing Drift",
                         "Horn Bloom",   "Brass Choir",  "Smoke Flute",   "Bright Xylo",  "Wide Bow",
                         "Driven Kick",  "Split Snare",  "Tight Hat",     "Loose Hat",    "Wide Crash",
                         "Swarm Riser",  "Warp Field",   "White Lotus",   "Cycle of Fifths"};
  // Fatal on purpose: the loop below indexes `names` by the size of the factory list.
  ASSERT_EQ(f.size(), std::size(names));
  for (std::size_t k = 0; k < f.size(); ++k) {
    EXPECT_EQ(f[k].name, names[k]);
    EXPECT_TRUE(f[k].drive_curve && f[k].drive_curve_lo) << f[k].name;
    EXPECT_FALSE(f[k].description.empty());
    // Version 0.2.7 throughout: no ENTROPY translation, every preset names it.
    const std::size_t expected = k == 0 ? 16 : k == 1 ? 46 : (k == 2 || k == 17) ? 45 : 59;
    EXPECT_EQ(f[k].values.size(), expected) << f[k].name;
    for (const char* id : {"poly", "voices", "entropy", "spread"}) EXPECT_FALSE(std::isnan(value(f[k], id)));
  }
  EXPECT_EQ(value(f[5], "drive"), 16);
  EXPECT_EQ(value(f[16], "entropy"), 85);
  EXPECT_EQ(value(f[16], "inner"), 30);

  // One preset is spelled out in full, and the comparison covers each field listed here. The
  // values stand in key order, as sound_of returns them, and the curves must match to the last
  // float digit.
  const Sound felt{"Felt Bass",
                   "Two sawtooths at 16', a hair apart, through a closed, plucked filter.",
                   {"bass"},
                   {{"contour_amount", 3.5}, {"cutoff", -2.0}, {"emphasis", 3.5}, {"entropy", 5},
                    {"filter_decay", 3.5}, {"filter_sustain", 2.5}, {"level", 2.57}, {"loudness_decay", 3.0},
                    {"osc1_range", 2}, {"osc2_frequency", 0.09996}, {"osc2_on", 1}, {"osc2_range", 2},
                    {"poly", 0}, {"spread", 0}, {"voices", 4}, {"volume", 10}},
                   DriveCurve{-5.0644574f, -8.6674795f, -10.584725f, -11.880019f},
                   DriveCurve{-5.234721f, -8.991329f, -10.354261f, -10.711313f}};
  EXPECT_EQ(f[0], felt);
}

// Puts the named factory preset on `params` as choosing it does.
void choose(zt41_plugin::params::Zt41Params& params, std::string_view name) {
  const Sound* s = nullptr;
  for (const Sound& f : factory())
    if (f.name == name) s = &f;
  // A fatal assertion in a helper leaves only the helper. After an unknown name the calling test
  // would go on with the parameters at their defaults, so further failures there may be mere
  // consequences.
  ASSERT_NE(s, nullptr) << name;
  for (const auto& [key, normalized] : zt41_plugin::presets::targets(params, *s))
    params.find(key)->set_normalized_value(normalized);
}

// The numbers the descriptions promise, as the engine receives them: each
// preset put on a parameter set as choosing it does, then the control
// snapshot. NaN: not stated.
TEST(Factory, DescriptionsHoldInTheEngineSnapshot) {
  // Marks a number that the case does not state. The checks below test for it with isnan, because
  // NaN never compares equal, not even to itself.
  const double _ = std::nan("");
  struct Case {
    const char* name;
    double drive;   // dB
    double cents;   // DOUBLE's width; 0 off, -1 on at any width
    double entropy; // %
    double spread;  // %
    double inner;   // %
    int mode;       // 0 MONO, 1 POLY, 2 UNISON
    double voices;
  };
  const Case cases[] = {
      {"Singing Drift", 7, -1, 25, 32, _, 0, _},   {"Horn Bloom", 16, 17, _, 100, _, 1, 10},
      {"Brass Choir", _, 12, _, _, _, 0, _},       {"Smoke Flute", 10, 7, _, _, _, 2, 2},
      {"Wide Bow", _, 5, 51, _, _, 0, _},          {"Driven Kick", 24, 0, _, _, _, 0, _},
      {"Split Snare", _, 20, _, _, _, 0, _},       {"Wide Crash", _, -1, _, _, _, 0, _},
      {"Swarm Riser", _, -1, 100, _, _, 2, 4},     {"Warp Field", _, 11, 85, 100, 30, 1, 8},
      {"Cycle of Fifths", _, 30, _, 100, _, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set for every case, so that nothing a preset leaves alone can carry over from the
    // one before.
    zt41_plugin::params::Zt41Params params;
    choose(params, c.name);
    const auto e = zt41_plugin::snapshot::controls(params);
    if (!std::isnan(c.drive)) {
      EXPECT_DOUBLE_EQ(e.drive, c.drive);
    }
    // The snapshot gives the width in semitones, so 0.17 there is the 17 cents of "Horn Bloom".
    // Off must be exactly zero, and the -1 cases need only a width above zero.
    if (c.cents == 0) {
      EXPECT_EQ(e.detune, 0.0);
    } else if (c.cents < 0) {
      EXPECT_GT(e.detune, 0.0);
    } else {
      EXPECT_NEAR(e.detune * 100.0, c.cents, 1e-4);
    }
    // Entropy, spread and inner reach the engine as fractions, so they are multiplied by 100
    // before being compared with percentages; 0.25 stands for 25 %.
    if (!std::isnan(c.entropy)) {
      EXPECT_NEAR(e.entropy * 100.0, c.entropy, 1e-4);
    }
    if (!std::isnan(c.spread)) {
      EXPECT_NEAR(e.width * 100.0, c.spread, 1e-4);
    }
    if (!std::isnan(c.inner)) {
      EXPECT_NEAR(e.inner * 100.0, c.inner, 1e-4);
    }
    // The two flags together tell the three modes apart. For MONO both expectations demand false,
    // which leaves `poly` itself false; UNISON is decided by its own flag, whatever `poly` says.
    EXPECT_EQ(e.poly && !e.unison, c.mode == 1);
    EXPECT_EQ(e.unison, c.mode == 2);
    if (!std::isnan(c.voices)) {
      EXPECT_EQ(static_cast<double>(e.voices), c.voices);
    }
    if (std::string_view(c.name) == "Cycle of Fifths") {
      // About a fifth apart, the last key held sounding, gliding.
      EXPECT_NEAR(zt41::freq_dial::semitones(zt41::freq_dial::Pot::Osc2, e.panel.osc[1].freq), 7.0, 0.05);
      EXPECT_EQ(e.panel.priority, zt41::voice::Priority::Last);
      EXPECT_TRUE(e.panel.glide_on);
    }
  }
}

// A stored curve is the calibration job's measurement of the preset's own
// snapshot, so a voicing changed without measuring again shows here. One LO
// curve (the HI job takes seconds); the tool that measures them all is
// zt41-preset-measure.
TEST(Factory, StoredCurveIsTheMeasurement) {
  const char* name = "Singing Drift";  // DRIVE 7 dB, DOUBLE, ENTROPY 25
  zt41_plugin::params::Zt41Params params;
  choose(params, name);
  params.quality.inner().set_plain_value(0);  // LO
  // The snapshot is taken after the quality has been changed, because it is what the measurement
  // is asked for.
  const auto controls = zt41_plugin::snapshot::controls(params);
  const auto calibration = zt41_plugin::drive::Calibration::default_();
  // The rate is set and the question asked before the first step. The loop then drives the work in
  // this thread until step() returns false, with `job` carrying the state from one step to the
  // next.
  calibration.store->set_rate(48000.0);
  calibration.store->ask(zt41_plugin::drive::sound(controls), controls);
  std::optional<zt41_plugin::drive::Job> job;
  while (calibration.step(job)) {
  }
  const auto measured = calibration.store->saved();
  // Makes sure that the saved result belongs to the sound asked for before its numbers are
  // compared.
  ASSERT_EQ(measured.sound, zt41_plugin::drive::sound(controls));
  std::optional<DriveCurve> stored;
  for (const Sound& f : factory())
    if (f.name == name) stored = f.drive_curve_lo;
  // Fatal, because the loop below dereferences the optional.
  ASSERT_TRUE(stored);
  // Each of the four points may differ by 0.01 dB, so small numeric differences pass while a
  // changed voicing should not.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(measured.db[k], (*stored)[k], 0.01) << k;
}

TEST(Names, CheckName) {
  const std::string rule = "A name is 1 to 64 characters, without / \\ : * ? \" < > |";
  // Near misses stand beside the refusals: "COM10" and "CONX" only resemble device names, whereas
  // "CON.bass" and "nul .x" are refused for the part before the dot, with trailing spaces ignored.
  // The bytes C2 B2 are a superscript two, which counts as a digit after "com". C2 85 is a control
  // character beyond ASCII; its literal is split so that the "b" is not read as part of the hex
  // escape.
  const struct {
    std::string name;
    std::string message;  // empty: accepted
  } cases[] = {
      {"a", ""},
      {std::string(64, 'x'), ""},
      {"Felt Bass 2", ""},
      {"console", ""},
      {"COM10", ""},
      {"connect", ""},
      {"AUX1", ""},
      {"CONX", ""},
      {"", rule},
      {std::string(65, 'x'), rule},
      {" a", rule},
      {"a ", rule},
      {".a", rule},
      {"a.", rule},
      {"a/b", rule},
      {"a:b", rule},
      {"a\tb", rule},
      {"a\x7f", rule},
      {"a\xC2\x85" "b", rule},
      {"a|b", rule},
      {"factory", "factory is the library's own file"},
      {"Factory", "Factory is the library's own file"},
      {"con", "con is a name Windows keeps for a device"},
      {"CON.bass", "CON.bass is a name Windows keeps for a device"},
      {"lpt3", "lpt3 is a name Windows keeps for a device"},
      {"com\xC2\xB2", "com\xC2\xB2 is a name Windows keeps for a device"},
      {"nul .x", "nul .x is a name Windows keeps for a device"},
  };
  for (const auto& c : cases) {
    const auto r = check_name(c.name);
    // error() may be read only when there is no value, so an unexpected acceptance is turned into
    // a text that cannot match the message.
    if (c.message.empty()) EXPECT_TRUE(r.has_value()) << c.name;
    else EXPECT_EQ(r ? std::string("accepted") : r.error(), c.message) << c.name;
  }
  // 64 characters of two bytes each still fit; of four bytes, 62 fit a file
  // name with ".toml" (250 bytes) and 63 do not.
  const auto of = [](const char* c, int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += c;
    return s;
  };
  EXPECT_TRUE(check_name(of("\xC3\xA9", 64)).has_value());
  EXPECT_TRUE(check_name(of("\xF0\x9F\x8E\xB9", 62)).has_value());
  // 63 times 4 is 252 bytes, and ".toml" would make 257, past the usual limit of 255 for a file
  // name. 62 characters give 248 and, with the ending, 253.
  const auto over = check_name(of("\xF0\x9F\x8E\xB9", 63));
  EXPECT_EQ(over ? std::string("accepted") : over.error(), "A name is at most 250 bytes as UTF-8; this one is 252");
}

TEST(Names, ParseTags) {
  // One character more than a tag may have.
  const std::string long_tag(33, 't');
  // Spaces are trimmed, including the em space and the no-break space, empty pieces vanish, and of
  // tags that differ only in case the first spelling stays. The limit of 16 is applied after
  // duplicates are dropped: the last case types 18 tags but only 16 different ones. "Straße" and
  // "STRASSE" remain two tags, because ß is not expanded to "ss".
  const struct {
    std::string typed;
    std::vector<std::string> tags;
    std::string message;
  } cases[] = {
      {"bass,Bass ,,fat", {"bass", "fat"}, ""},
      {"", {}, ""},
      {" , \xE2\x80\x83 ,", {}, ""},
      {"\xE2\x80\x83" "lead\xC2\xA0", {"lead"}, ""},
      {"Stra\xC3\x9F" "e, STRASSE, strasse", {"Stra\xC3\x9F" "e", "STRASSE"}, ""},
      {"a, " + long_tag + ", a", {}, "A tag is 1 to 32 characters: " + long_tag},
      {"a, a" + long_tag.substr(1), {}, "A tag is 1 to 32 characters: a" + long_tag.substr(1)},
      {"x\ty", {}, "A tag is 1 to 32 characters: x\ty"},
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", {}, "At most 16 tags"},
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,16,1", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                                      "11", "12", "13", "14", "15", "16"}, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_tags(c.typed);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.typed << ": " << r.error();
      EXPECT_EQ(*r, c.tags) << c.typed;
    } else {
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.message) << c.typed;
    }
  }
}

TEST(Names, SameAndDevice) {
  // Case is compared letter by letter, also beyond ASCII (É matches é), but ß is never matched
  // with the two letters SS.
  EXPECT_FALSE(same("Stra\xC3\x9F" "e", "STRASSE"));
  EXPECT_TRUE(same("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"));
  EXPECT_TRUE(same("Felt Bass", "fELT bASS"));
  // Trailing spaces do not hide a device name, and 0 and the superscript digits count as its
  // number.
  for (const char* d : {"com1", "LPT0", "Nul", "com\xC2\xB2", "con  ", "CONOUT$", "conin$"})
    EXPECT_TRUE(device(d)) << d;
  // A leading space, a missing number or a second digit makes it an ordinary name.
  for (const char* d : {"COM10", "CONX", "AUX1", " con", "COM", "lpt\xC2\xB9\xC2\xB9"}) EXPECT_FALSE(device(d)) << d;
}

} // namespace
