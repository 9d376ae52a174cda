// Every value a voice takes from outside its panel, broken for one sample or
// one call at LO (the reduced voice) and HI (the circuit voice at its reduced
// cost): the output stays finite, no solver state turns non-finite, and the
// voice still sounds afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zt41/light.hpp"
#include "zt41/voice.hpp"

namespace {

using zt41::light::Light;
using zt41::voice::Jacks;
using zt41::voice::Panel;
using zt41::voice::Quality;
using zt41::voice::Voice;

constexpr double RATE = 48000;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The three Cv entries are jacks of the circuit voice; all_cases() leaves them out for the reduced
// voice.
enum class Input {
  External,
  OscCv,
  FilterCv,
  LoudnessCv,
  OscDrift,
  FilterDrift, // the LO voice's cutoff offset
  Feedback,
  Drive,
  PitchWheel,
};

// The result becomes part of a test name, which may hold only letters, digits and underscores.
std::string name(Input i) {
  switch (i) {
  case Input::External: return "External";
  case Input::OscCv: return "OscCv";
  case Input::FilterCv: return "FilterCv";
  case Input::LoudnessCv: return "LoudnessCv";
  case Input::OscDrift: return "OscDrift";
  case Input::FilterDrift: return "FilterDrift";
  case Input::Feedback: return "Feedback";
  case Input::Drive: return "Drive";
  case Input::PitchWheel: return "PitchWheel";
  }
  return "?";
}

// A busy panel: two oscillators, noise, both modulations, the external input
// and high emphasis, so every input reaches a solver.
Panel busy_panel(Quality q) {
  Panel p = zt41::voice::default_panel();
  p.quality = q;
  p.osc[1].on = true;
  p.osc[2].on = true;
  p.noise_on = true;
  p.noise_volume = 0.3;
  p.osc_mod = p.filter_mod = true;
  p.mod_wheel = 0.3;
  p.mod_mix = 0.5;
  p.ext_on = true;
  p.ext_volume = 0.6;
  p.emphasis = 0.8;
  p.cutoff = 0.5;
  return p;
}

struct Case {
  bool lo;
  Input input;
  double value;
};

// NaN is tested with isnan first because it compares unequal to everything and would otherwise end
// up as "Huge". The case {true, Input::Drive, -INF} becomes LoDriveMinusInf.
std::string case_name(const testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  std::string v = std::isnan(c.value) ? "NaN" : c.value == INF ? "PlusInf" : c.value == -INF ? "MinusInf" : "Huge";
  return std::string(c.lo ? "Lo" : "Hi") + name(c.input) + v;
}

// RMS of x from index `from` to the end. `from` must be below x.size(): the count is an unsigned
// difference and also the divisor.
double rms(const std::vector<double>& x, std::size_t from) {
  double s = 0;
  for (std::size_t i = from; i < x.size(); ++i) s += x[i] * x[i];
  return std::sqrt(s / static_cast<double>(x.size() - from));
}

class OutsideInput : public testing::TestWithParam<Case> {};

// Warm-up, the broken sample, then the rest of the check window.
constexpr int WARM = 2400;
constexpr int LO_AFTER = 48000;  // one second
constexpr int HI_AFTER = 4800;   // the circuit voice settles far sooner; the sanitized build is slow

// Two equal voices play the same note and external sine. One gets the broken value after the
// warm-up, then its normal settings back; the other runs undisturbed and gives the level to expect
// at the end.
TEST_P(OutsideInput, OneBrokenValueLeavesTheVoiceFiniteAndSounding) {
  const Case c = GetParam();
  std::vector<double> out;
  std::vector<double> reference;
  if (c.lo) {
    Light v(RATE), ref(RATE);
    for (Light* l : {&v, &ref}) {
      l->set_panel(busy_panel(Quality::Potato));
      l->feedback = 0.2;
      l->set_drive(2.0);
      l->note(57, true);
    }
    // One index stands for one sample, in total WARM + 1 + LO_AFTER = 50401. The reference is
    // ticked first, then the voice under test, except at i == WARM, where a block of 16 samples is
    // handled at once.
    for (int i = 0; i < WARM + 1 + LO_AFTER; ++i) {
      const double ext = 0.1 * std::sin(i * 0.01);
      reference.push_back(ref.tick(ext));
      if (i != WARM) {
        out.push_back(v.tick(ext));
        continue;
      }
      // Stays at the ordinary sample unless External is the broken input; the value is then held
      // for the whole block.
      double e = ext;
      switch (c.input) {
      case Input::External: e = c.value; break;
      case Input::OscDrift: v.drift_cents = {c.value, c.value, c.value}; break;
      case Input::FilterDrift: v.cutoff_offset = c.value; break;
      case Input::Feedback: v.feedback = c.value; break;
      case Input::Drive: v.set_drive(c.value); break;
      case Input::PitchWheel: {
        Panel p = busy_panel(Quality::Potato);
        p.pitch_wheel = c.value;
        v.set_panel(p);
        break;
      }
      // The jack inputs have no counterpart on this voice and are not generated for it.
      default: break;
      }
      // Sixteen samples so that a control update reads the value.
      for (int k = 0; k < 16; ++k) out.push_back(v.tick(e));
      // Everything is put back whichever input was broken, so the switch needs no matching undo.
      v.drift_cents = {};
      v.cutoff_offset = 0.0;
      v.feedback = 0.2;
      v.set_drive(2.0);
      v.set_panel(busy_panel(Quality::Potato));
      // The reference already had one tick for this index, so 15 more make 16 and both vectors
      // stay equally long. The sine goes on at i + 1 to i + 15, here 2401 to 2415; after i += 15
      // and the loop's own increment the next sample is 2416.
      for (int k = 0; k < 15; ++k) reference.push_back(ref.tick(0.1 * std::sin((i + 1 + k) * 0.01)));
      i += 15;
    }
  } else {
    Voice v = Voice::prototype(RATE);
    v.panel = busy_panel(Quality::Potato);
    v.feedback = 0.2;
    v.audio.back.filter.drive_gain = 2.0;
    v.note(57, true);
    // Copied after the note and all settings, so both voices start from the same state.
    Voice ref = v;
    for (int i = 0; i < WARM + 1 + HI_AFTER; ++i) {
      Jacks j;
      j.external = 0.1 * std::sin(i * 0.01);
      // Runs before the jacks are altered, so the reference gets the clean values.
      reference.push_back(ref.tick_jacks(j).output);
      if (i == WARM) {
        switch (c.input) {
        case Input::External: j.external = c.value; break;
        case Input::OscCv: j.osc_cv = c.value; break;
        case Input::FilterCv: j.filter_cv = c.value; break;
        case Input::LoudnessCv: j.loudness_cv = c.value; break;
        case Input::OscDrift: j.osc_drift = {c.value, c.value, c.value}; break;
        case Input::FilterDrift: j.filter_drift = c.value; break;
        case Input::Feedback: v.feedback = c.value; break;
        case Input::Drive: v.audio.back.filter.drive_gain = c.value; break;
        case Input::PitchWheel: v.panel.pitch_wheel = c.value; break;
        }
      }
      out.push_back(v.tick_jacks(j).output);
      // Feedback, drive and the pitch wheel live in the voice and would keep the broken value. The
      // jacks are built anew on each pass and need no undo.
      if (i == WARM) {
        v.feedback = 0.2;
        v.audio.back.filter.drive_gain = 2.0;
        v.panel.pitch_wheel = 0.0;
      }
    }
    // Kept states are checked directly, since a finite output alone does not prove that they are
    // finite.
    for (double x : v.audio.back.filter.state()) ASSERT_TRUE(std::isfinite(x));
    for (double x : v.contours) ASSERT_TRUE(std::isfinite(x));
    const auto [n1, n2] = v.bias.vca.bias_nodes();
    ASSERT_TRUE(std::isfinite(n1) && std::isfinite(n2));
    ASSERT_TRUE(std::isfinite(v.audio.back.vca.output_capacitor()));
    ASSERT_TRUE(std::isfinite(v.audio.front.converter_node()));
    ASSERT_TRUE(std::isfinite(v.audio.preamp.voltage));
  }
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << "sample " << i;
  // Still sounding at the end, at about the undisturbed level.
  const std::size_t tail = out.size() - 2400;
  // The tail is the last 2400 samples, 50 ms. In the circuit branch, with 7201 samples in total,
  // it starts at 4801, which is 2401 samples after the broken one.
  const double level = rms(out, tail);
  const double expected = rms(reference, tail);
  // Rules out a silent reference, against which the ratio below would mean nothing.
  EXPECT_GT(expected, 0.01);
  EXPECT_NEAR(level / expected, 1.0, 0.5);
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  const Input lo_inputs[] = {Input::External, Input::OscDrift, Input::FilterDrift,
                             Input::Feedback, Input::Drive,    Input::PitchWheel};
  const Input hi_inputs[] = {Input::External, Input::OscCv,    Input::FilterCv, Input::LoudnessCv, Input::OscDrift,
                             Input::FilterDrift, Input::Feedback, Input::Drive,  Input::PitchWheel};
  // 1e300 is finite, so it passes an isfinite check, yet its square overflows to infinity. Four
  // values times 6 + 9 inputs give 60 cases.
  for (double v : {NaN, INF, -INF, 1e300}) {
    for (Input i : lo_inputs) cases.push_back({true, i, v});
    for (Input i : hi_inputs) cases.push_back({false, i, v});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Voices, OutsideInput, testing::ValuesIn(all_cases()), case_name);

} // namespace
