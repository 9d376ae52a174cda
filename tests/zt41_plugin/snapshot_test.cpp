/*
 * Checks how a plugin parameter set is turned into the record of controls that the engine plays
 * from. The table-driven tests build a fresh Zt41Params, change it by text id through set, take a
 * snapshot with controls and compare fields of the result. The reader tests call controls_with
 * instead, handing it a callable that supplies the value for a FloatParam, so the same conversion
 * can be counted or fed values from running glides. In two places the snapshot is also held to
 * making no allocation.
 */
#include "zt41_plugin/snapshot.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "support/alloc_probe.hpp"

namespace zt41_plugin::snapshot {
namespace {

using engine::Controls;
using params::Zt41Params;
using zt41::tuning::Range;
using zt41::voice::Waveform;

// Sets a parameter by text id to a plain value (a choice by its index).
void set(Zt41Params& p, std::string_view id, double plain) {
  const auto ptr = p.find(id);
  // An ASSERT leaves set but not the calling test. An unknown id is thus reported before ptr is
  // dereferenced, and the test goes on with that parameter unchanged.
  ASSERT_TRUE(ptr) << id;
  if (auto* f = ptr->as_float()) {
    // A false return is accepted if the parameter already holds the wanted value, as when a case
    // asks for what a new set starts with. The comparison narrows plain to float first, since that
    // is the type handed to the parameter.
    ASSERT_TRUE(f->set_plain_value(static_cast<float>(plain)) || f->value() == static_cast<float>(plain)) << id;
  } else if (auto* i = ptr->as_int()) {
    i->set_plain_value(static_cast<std::int32_t>(plain));
  } else if (auto* b = ptr->as_bool()) {
    b->set_plain_value(plain != 0.0);
  } else {
    // What is neither float, int nor bool is taken to be a choice without a check, so a further
    // kind of parameter needs its own branch above.
    ptr->as_enum()->set_plain_value(static_cast<std::int32_t>(plain));
  }
}

// A new instance's record, written out from the instrument's documented
// defaults rather than from the engine's own initial values.
TEST(ControlSnapshot, NewInstanceFieldByField) {
  const Zt41Params p;
  Controls c;
  {
    // The parameter set is built before the probe and the record is declared outside its scope, so
    // the count covers just the conversion and the assignment.
    zt41_test::AllocProbe probe;
    c = controls(p);
    EXPECT_EQ(probe.count(), 0u);
  }
  EXPECT_EQ(c.volume, 1.0);
  EXPECT_EQ(c.bend_range, 2.0);
  EXPECT_EQ(c.voices, 4u);
  // Compared exactly, not within a tolerance: 0.05 rounded to float and widened again would differ
  // from the double 0.05.
  EXPECT_EQ(c.entropy, 0.05);
  EXPECT_EQ(c.width, 0.0);
  EXPECT_EQ(c.inner, 0.0);
  EXPECT_EQ(c.detune, 0.0);
  EXPECT_EQ(c.drive, 0.0);
  EXPECT_EQ(c.level, 0.0);
  EXPECT_EQ(c.feedback, 0.0);
  EXPECT_TRUE(c.main_output);
  EXPECT_TRUE(c.active);
  EXPECT_TRUE(c.auto_gain);
  EXPECT_TRUE(c.lo);
  EXPECT_FALSE(c.poly);
  EXPECT_FALSE(c.center);
  EXPECT_FALSE(c.unison);
  EXPECT_FALSE(c.lock);
  EXPECT_FALSE(c.ultra);

  const zt41::voice::Panel& v = c.panel;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v.osc[i].range, Range::R8);
    EXPECT_EQ(v.osc[i].waveform, Waveform::Sawtooth);
    EXPECT_EQ(v.osc[i].volume, 0.8);
    // The midpoint of the 0.0 and 1.0 that DerivedValues expects for -7.5 and 7.5. Oscillator 1
    // has the same 0.5 without a knob behind it.
    EXPECT_EQ(v.osc[i].freq, 0.5);
    EXPECT_EQ(v.osc[i].on, i == 0);
  }
  EXPECT_EQ(v.cutoff, 0.5);
  EXPECT_EQ(v.emphasis, 0.0);
  EXPECT_EQ(v.contour_amount, 0.5);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(v.filter_contour, (zt41::voice::ContourKnobs{0.0, 0.4, 0.5}));
  EXPECT_EQ(v.loudness_contour, (zt41::voice::ContourKnobs{0.0, 0.4, 0.8}));
  EXPECT_EQ(v.glide, 0.0);
  EXPECT_EQ(v.noise_volume, 0.8);
  EXPECT_EQ(v.mod_mix, 0.0);
  EXPECT_EQ(v.pitch_wheel, 0.0);
  EXPECT_EQ(v.mod_wheel, 0.0);
  EXPECT_EQ(v.ext_volume, 0.5);
  EXPECT_EQ(v.tune, 0.0);
  EXPECT_EQ(v.quality, zt41::voice::Quality::NoCompromises);
  EXPECT_EQ(v.priority, zt41::voice::Priority::Low);
  EXPECT_TRUE(v.osc3_control);
  EXPECT_TRUE(v.keyboard_control_1);
  EXPECT_TRUE(v.decay);
  for (bool off : {v.keyboard_control_2, v.glide_on, v.noise_on, v.noise_pink, v.osc_mod, v.filter_mod,
                   v.filter_hi, v.ext_on, v.a440, v.retrigger}) {
    EXPECT_FALSE(off);
  }
}

// The derivations with a rule beyond "value / 10".
TEST(ControlSnapshot, DerivedValues) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string_view, double>> settings;
    // Picks the field under test as a double, so one loop can compare fields of different types;
    // the voice count is cast for this.
    std::function<double(const Controls&)> field;
    double expected;
  };
  const auto detune = [](const Controls& c) { return c.detune; };
  const auto feedback = [](const Controls& c) { return c.feedback; };
  // Knob ranges are checked at their ends: cutoff -5 gives 0.0 and 5 gives 1.0. Feedback follows a
  // power curve, so 5 of 10 gives 0.5 to the power 2.3569, about 0.195, while 10 gives exactly 1.
  const Case cases[] = {
      {"feedback 5", {{"feedback", 5}}, feedback, std::pow(0.5, 2.356915448856724)},
      {"feedback 10", {{"feedback", 10}}, feedback, 1.0},
      {"doubled, double 0", {{"doubled", 1}, {"double", 0}}, detune, 0.000001},
      {"doubled, double 50", {{"doubled", 1}, {"double", 50}}, detune, 0.5},
      {"not doubled, double 50", {{"doubled", 0}, {"double", 50}}, detune, 0.0},
      {"cutoff -5", {{"cutoff", -5}}, [](const Controls& c) { return c.panel.cutoff; }, 0.0},
      {"cutoff 5", {{"cutoff", 5}}, [](const Controls& c) { return c.panel.cutoff; }, 1.0},
      {"tune -2.5", {{"tune", -2.5}}, [](const Controls& c) { return c.panel.tune; }, -1.0},
      {"osc2 frequency -7.5", {{"osc2_frequency", -7.5}}, [](const Controls& c) { return c.panel.osc[1].freq; }, 0.0},
      {"osc3 frequency 7.5", {{"osc3_frequency", 7.5}}, [](const Controls& c) { return c.panel.osc[2].freq; }, 1.0},
      {"osc1 has no frequency knob", {{"osc2_frequency", 7.5}, {"osc3_frequency", -7.5}},
       [](const Controls& c) { return c.panel.osc[0].freq; }, 0.5},
      {"pitch wheel unscaled", {{"pitch_wheel", -1}}, [](const Controls& c) { return c.panel.pitch_wheel; }, -1.0},
      {"mod wheel unscaled", {{"mod_wheel", 1}}, [](const Controls& c) { return c.panel.mod_wheel; }, 1.0},
      {"entropy percent", {{"entropy", 100}}, [](const Controls& c) { return c.entropy; }, 1.0},
      {"spread is width", {{"spread", 50}}, [](const Controls& c) { return c.width; }, 0.5},
      {"drive in dB", {{"drive", 24}}, [](const Controls& c) { return c.drive; }, 24.0},
      {"level in dB", {{"level", -30}}, [](const Controls& c) { return c.level; }, -30.0},
      {"voices", {{"voices", 10}}, [](const Controls& c) { return static_cast<double>(c.voices); }, 10.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Zt41Params p;
    for (const auto& [id, v] : k.settings) set(p, id, v);
    // The tolerance is a million times smaller than the 0.000001 expected for DOUBLE on with its
    // knob at 0, so a plain zero fails that row.
    EXPECT_NEAR(k.field(controls(p)), k.expected, 1e-12);
  }
  // A detune that merely rounds near zero must still read as DOUBLE on.
  Zt41Params p;
  set(p, "doubled", 1);
  EXPECT_GT(controls(p).detune, 0.0);
}

// The switch-like choices and the flags the engine chooses voices by.
TEST(ControlSnapshot, ChoiceFlags) {
  struct Case {
    std::string_view id;
    int index;
    std::function<bool(const Controls&)> flag;
    bool expected;
  };
  const auto lo = [](const Controls& c) { return c.lo; };
  const auto ultra = [](const Controls& c) { return c.ultra; };
  // Quality 0 sets lo, 2 sets ultra and 1 sets neither, so both flags are checked at each index.
  // Bypass is inverted: index 1 must make active false.
  const Case cases[] = {
      {"quality", 0, lo, true},   {"quality", 0, ultra, false},
      {"quality", 1, lo, false},  {"quality", 1, ultra, false},
      {"quality", 2, lo, false},  {"quality", 2, ultra, true},
      {"placement", 1, [](const Controls& c) { return c.center; }, true},
      {"noise_type", 1, [](const Controls& c) { return c.panel.noise_pink; }, true},
      {"filter_mode", 1, [](const Controls& c) { return c.panel.filter_hi; }, true},
      {"bypass", 1, [](const Controls& c) { return c.active; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.id) + " " + std::to_string(k.index));
    Zt41Params p;
    set(p, k.id, k.index);
    const Controls c = controls(p);
    EXPECT_EQ(k.flag(c), k.expected);
    // QUALITY reaches the engine through the flags only.
    EXPECT_EQ(c.panel.quality, zt41::voice::Quality::NoCompromises);
  }
  // The position in this array is the choice's index: 0 is Low, 1 is Last and 2 is High.
  const std::array priorities{zt41::voice::Priority::Low, zt41::voice::Priority::Last, zt41::voice::Priority::High};
  for (int i = 0; i < 3; ++i) {
    Zt41Params p;
    set(p, "note_priority", i);
    EXPECT_EQ(controls(p).panel.priority, priorities[static_cast<std::size_t>(i)]) << i;
  }
}

// Oscillator 3's second waveform is the reverse sawtooth, the others' the shark
// tooth; the voice model numbers them apart, so each map is checked in full.
TEST(ControlSnapshot, ChoiceIndexMaps) {
  struct Row {
    std::int32_t index;
    Range range;
    Waveform wave;
    Waveform wave3;
  };
  // The last two rows lie just outside the six choices, 0 to 5, and must fall back to the same
  // results as index 0.
  const Row rows[] = {
      {0, Range::Lo, Waveform::Triangle, Waveform::Triangle},
      {1, Range::R32, Waveform::SharkTooth, Waveform::ReverseSawtooth},
      {2, Range::R16, Waveform::Sawtooth, Waveform::Sawtooth},
      {3, Range::R8, Waveform::Square, Waveform::Square},
      {4, Range::R4, Waveform::WideRectangle, Waveform::WideRectangle},
      {5, Range::R2, Waveform::NarrowRectangle, Waveform::NarrowRectangle},
      {6, Range::Lo, Waveform::Triangle, Waveform::Triangle},
      {-1, Range::Lo, Waveform::Triangle, Waveform::Triangle},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(range_of(r.index), r.range);
    EXPECT_EQ(waveform_of(r.index), r.wave);
    EXPECT_EQ(waveform3_of(r.index), r.wave3);
    // Indexes 6 and -1 test the bare maps alone; the rest of the loop needs an index that is a
    // real choice.
    if (r.index < 0 || r.index > 5) continue;
    // Through the parameter set: each oscillator reads its own choice.
    Zt41Params p;
    for (std::string_view id : {"osc1_range", "osc2_range", "osc3_range", "osc1_waveform", "osc2_waveform",
                                "osc3_waveform"}) {
      set(p, id, r.index);
    }
    const Controls c = controls(p);
    for (const auto& o : c.panel.osc) EXPECT_EQ(o.range, r.range);
    EXPECT_EQ(c.panel.osc[0].waveform, r.wave);
    EXPECT_EQ(c.panel.osc[1].waveform, r.wave);
    EXPECT_EQ(c.panel.osc[2].waveform, r.wave3);
  }
}

// Every float parameter passes through the reader exactly once, so a gliding
// value is used consistently; DOUBLE's detune only while DOUBLE is on.
TEST(ControlSnapshot, ReaderSeesEachFloatOnce) {
  for (const bool doubled : {false, true}) {
    SCOPED_TRACE(doubled);
    Zt41Params p;
    p.doubled.set_plain_value(doubled);
    // Keyed by the parameter's address, so p must stay in place while the counts are in use. Both
    // are made anew for each state of DOUBLE.
    std::map<const FloatParam*, int> reads;
    const auto counting = [&](const FloatParam& f) {
      ++reads[&f];
      return f.value();
    };
    controls_with(p, counting);
    for (std::size_t i = 0; i < params::PARAM_COUNT; ++i) {
      const FloatParam* f = p.at(i).as_float();
      if (f == nullptr) continue;
      const int expected = (f == &p.double_ && !doubled) ? 0 : 1;
      // Indexing the map creates a zero for a parameter the reader was never given, so a forgotten
      // float fails here as 0 against 1.
      EXPECT_EQ(reads[f], expected) << params::IDS[i];
    }
  }
}

// Halfway through a learned controller's glide of CUTOFF from -5 to 5 the
// snapshot takes the glide's value, not the parameter's target.
TEST(ControlSnapshot, GlidingReader) {
  Zt41Params p;
  p.cutoff.set_plain_value(5.0f);
  std::array<CcGlide, 58> glides{};
  // Active, the parameter, start, end, elapsed and length. With 240 of 480 elapsed, the value is
  // -5 + 0.5 * 10 = 0, which the snapshot scales to a cutoff of 0.5.
  glides[7] = {true, &p.cutoff, -5.0f, 5.0f, 240, 480};
  glides[9] = {false, &p.glide, 0.0f, 10.0f, 0, 480}; // an inactive slot is ignored
  p.glide.set_plain_value(3.0f);

  // Captures by reference and builds a new reader per call, so later edits to glides show in the
  // next snapshot.
  const auto at = [&](std::uint64_t count) {
    zt41_test::AllocProbe probe;
    const Controls c = controls_with(p, GlideReader{glides, count});
    EXPECT_EQ(probe.count(), 0u);
    return c;
  };
  // A count of 1 must still find the glide in slot 7: it tells how many glides there are, not how
  // many slots to search.
  Controls c = at(1);
  EXPECT_EQ(c.panel.cutoff, 0.5);
  // The parameter's own 3 of 10. Had the inactive slot been used, its start value would have given
  // 0.0.
  EXPECT_EQ(c.panel.glide, 0.3);
  // Taking a snapshot during a glide must leave the parameter at its target.
  EXPECT_EQ(p.cutoff.value(), 5.0f);

  glides[7].elapsed = 480; // run its length: the target exactly
  EXPECT_EQ(at(1).panel.cutoff, 1.0);
  // A quarter of the way: -5 + 0.25 * 10 = -2.5, which scales to 0.25.
  glides[7].elapsed = 120;
  EXPECT_EQ(at(1).panel.cutoff, 0.25);
  EXPECT_EQ(at(0).panel.cutoff, 1.0); // no glide counted: the current value
  glides[7].length = 0;               // never set so; read as finished
  // The slot is still active with 120 elapsed, so this must come from the end value 5 and not from
  // a division by the zero length.
  EXPECT_EQ(at(1).panel.cutoff, 1.0);
}

} // namespace
} // namespace zt41_plugin::snapshot
