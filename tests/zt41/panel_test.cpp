/*
 * Pins the exact text form of a panel and the meaning of panel equality. Numbers are tested first
 * through write_number(), then the whole default panel as one string, then altered panels by
 * fragments together with the variant names that no tested panel shows. A change of field order,
 * spacing, spelling or number format therefore fails here. Equality is tested by changing one
 * field at a time in a copy.
 */
#include "zt41/panel.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using zt41::voice::Panel;

// write_number() puts its text into the string it is given, so each call starts with an empty one.
std::string num(double v) {
  std::string s;
  zt41::voice::write_number(s, v);
  return s;
}

// Magnitudes from 1e-4 up to but not including 1e16 are written positionally, and whole numbers
// there end in ".0". Outside that range the exponent form is used, without ".0": 1e15 gives
// 1000000000000000.0 but 1e16 gives 1e16. Zero is positional and keeps its sign.
TEST(PanelText, NumbersFollowTheStoredForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.5, "0.5"},
      {0.8, "0.8"},
      {0.05, "0.05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {123456.75, "123456.75"},
      {1e-4, "0.0001"},
      {0.00012345, "0.00012345"},
      {9.999999999999999e-5, "9.999999999999999e-5"},
      {1e-5, "1e-5"},
      {-2.5e-7, "-2.5e-7"},
      {5e-324, "5e-324"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  // The table holds both neighbours of each switch point, such as 0.0001 against
  // 9.999999999999999e-5. The digits are the shortest that read back to the same double, hence 17
  // of them for 0.1 + 0.2 and a single one for 5e-324.
  for (const auto& c : cases) EXPECT_EQ(num(c.v), c.text) << c.text;
}

TEST(PanelText, DefaultPanelWholeText) {
  // Compared as a whole, so the order of the fields and the separators count as well as the
  // values.
  const std::string want =
      "Panel { osc: ["
      "OscPanel { range: R8, waveform: Sawtooth, on: true, volume: 0.8, freq: 0.5 }, "
      "OscPanel { range: R8, waveform: Sawtooth, on: false, volume: 0.8, freq: 0.5 }, "
      "OscPanel { range: R8, waveform: Sawtooth, on: false, volume: 0.8, freq: 0.5 }], "
      "osc3_control: true, cutoff: 0.5, emphasis: 0.0, contour_amount: 0.5, "
      "keyboard_control_1: true, keyboard_control_2: false, "
      "filter_contour: ContourKnobs { attack: 0.0, decay: 0.4, sustain: 0.5 }, "
      "loudness_contour: ContourKnobs { attack: 0.0, decay: 0.4, sustain: 0.8 }, "
      "glide: 0.0, glide_on: false, decay: true, noise_on: false, noise_volume: 0.8, "
      "noise_pink: false, mod_mix: 0.0, osc_mod: false, filter_mod: false, filter_hi: false, "
      "pitch_wheel: 0.0, mod_wheel: 0.0, ext_volume: 0.5, ext_on: false, a440: false, "
      "tune: 0.0, quality: NoCompromises, priority: Low, retrigger: false }";
  EXPECT_EQ(zt41::voice::text(zt41::voice::default_panel()), want);
}

TEST(PanelText, EveryVariantNameAndFieldReachesTheText) {
  using zt41::tuning::Range;
  using zt41::voice::Priority;
  using zt41::voice::Quality;
  using zt41::voice::Waveform;
  Panel p = zt41::voice::default_panel();
  p.osc[0].range = Range::Lo;
  p.osc[0].waveform = Waveform::Triangle;
  p.osc[1].range = Range::R32;
  p.osc[1].waveform = Waveform::SharkTooth;
  p.osc[2].range = Range::R2;
  p.osc[2].waveform = Waveform::NarrowRectangle;
  // Together with tune and pitch_wheel below, this shows that fields go through the same number
  // format as above: signed zero, exponent form and NaN.
  p.osc[2].freq = -0.0;
  p.tune = -1e-5;
  p.pitch_wheel = std::nan("");
  p.quality = Quality::Potato;
  p.priority = Priority::High;
  p.retrigger = true;
  const std::string t = zt41::voice::text(p);
  // Fragments span neighbouring fields, so they also fix the order around each changed value; the
  // " }]" shows that the third oscillator closes the list.
  for (const char* part :
       {"OscPanel { range: Lo, waveform: Triangle, on: true",
        "OscPanel { range: R32, waveform: SharkTooth, on: false",
        "OscPanel { range: R2, waveform: NarrowRectangle, on: false, volume: 0.8, freq: -0.0 }]",
        "pitch_wheel: NaN, ", "tune: -1e-5, quality: Potato, priority: High, retrigger: true }"})
    EXPECT_NE(t.find(part), std::string::npos) << part << "\n in " << t;

  // Variants that neither the default panel nor the altered one contains.
  const struct {
    std::string_view got, want;
  } names[] = {
      {zt41::tuning::name(Range::R16), "R16"},
      {zt41::tuning::name(Range::R4), "R4"},
      {zt41::voice::name(Waveform::ReverseSawtooth), "ReverseSawtooth"},
      {zt41::voice::name(Waveform::Square), "Square"},
      {zt41::voice::name(Waveform::WideRectangle), "WideRectangle"},
      {zt41::voice::name(Quality::HighFidelity), "HighFidelity"},
      {zt41::voice::name(Priority::Last), "Last"},
  };
  for (const auto& n : names) EXPECT_EQ(n.got, n.want);
}

TEST(PanelValue, EqualityIsFieldByFieldWithFloatComparison) {
  const Panel a = zt41::voice::default_panel();
  Panel b = a;
  EXPECT_EQ(a, b);

  // The step is 2^-53, about 1.1e-16, so a comparison with a tolerance would miss it.
  b.cutoff = std::nextafter(a.cutoff, 1.0); // last bit of one knob
  EXPECT_NE(a, b);

  // Each check starts again from a fresh copy, so a single field decides the outcome.
  b = a;
  b.osc[2].freq = std::nextafter(0.5, 0.0);
  EXPECT_NE(a, b);

  b = a;
  b.loudness_contour.sustain = 0.7;
  EXPECT_NE(a, b);

  b = a;
  // The two zeros differ in their sign bit, so comparing raw bytes would give the wrong answer
  // here.
  b.tune = -0.0; // -0 equals 0
  EXPECT_EQ(a, b);

  b = a;
  b.mod_mix = std::nan(""); // a NaN knob makes panels unequal, even to a copy
  // A copy with identical bits still compares unequal because NaN is not equal to itself. Code
  // that looks for changes with == would see one on every comparison.
  const Panel c = b;
  EXPECT_NE(b, c);
}

} // namespace
