// Parameter operations of the editor: the four parameter kinds, the FREQUENCY
// dials, the control lookup and the watching context.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "preset_fakes.hpp"
#include "zt41/freq_dial.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_plugin/editor/operated.hpp"

namespace {

using namespace zt41_plugin::editor;
using zt41_plugin::params::Zt41Params;
using zt41_plugin_test::RecordingGui;

std::size_t row(std::string_view id) { return *zt41_panel::controls::index(id); }

TEST(EditorOperated, TheFourParameterKindsShowValueDefaultAndText) {
  Zt41Params params;
  const auto knobs = freq_knobs(params);
  params.cutoff.set_normalized_value(0.25f);
  params.osc1_on.set_plain_value(false);  // default on
  params.voices.set_plain_value(6);       // default 4
  struct Case {
    const char* id;
    float value, default_;
    float text_at;
    const char* text;  // a prefix of the text
  };
  // The voices row fits a linear range of 2 to 10: 6 voices give (6 - 2) / 8 = 0.5, the default 4
  // gives 0.25, and 1.0 reads as 10.
  const Case cases[] = {
      {"cutoff", 0.25f, params.cutoff.default_normalized_value(), 0.25f, ""},
      {"voices", 0.5f, 0.25f, 1.0f, "10"},
      {"osc1_on", 0.0f, 1.0f, 1.0f, "On"},
      {"quality", 0.0f, 0.0f, 0.5f, "HI"},
  };
  for (const auto& c : cases) {
    const auto op = operated(params, knobs, row(c.id));
    ASSERT_TRUE(op) << c.id;
    EXPECT_NEAR(op->value(), c.value, 1e-6) << c.id;
    EXPECT_NEAR(op->default_(), c.default_, 1e-6) << c.id;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // and a longer text still passes.
    EXPECT_EQ(op->text(c.text_at).rfind(c.text, 0), 0u) << c.id << ": " << op->text(c.text_at);
  }
  // The float text carries the parameter's unit.
  const auto drive = operated(params, knobs, row("drive"));
  EXPECT_NE(drive->text(0.5f).find("dB"), std::string::npos) << drive->text(0.5f);
}

TEST(EditorOperated, GesturesReachTheContextInOrderForEveryKind) {
  Zt41Params params;
  const auto knobs = freq_knobs(params);
  for (const char* id : {"cutoff", "voices", "osc1_on", "quality"}) {
    // A fresh recorder per id keeps the call count and the indices below starting from zero.
    RecordingGui gui;
    const auto op = operated(params, knobs, row(id));
    op->begin(gui);
    op->set(gui, 0.5f);
    op->set(gui, 1.0f);
    op->end(gui);
    const auto param = *params.find(id);
    ASSERT_EQ(gui.calls.size(), 4u) << id;
    std::string order;
    for (const auto& call : gui.calls) order.push_back(call.what);
    EXPECT_EQ(order, "bsse") << id;
    for (const auto& call : gui.calls) EXPECT_EQ(call.param, param) << id;
    // Index 2 is the second set, after begin and the set to 0.5.
    EXPECT_EQ(gui.calls[2].value, 1.0f);
  }
}

TEST(EditorOperated, FrequencyDialsMoveByTheDialLaw) {
  using zt41::freq_dial::Pot;
  Zt41Params params;
  const auto knobs = freq_knobs(params);
  for (const bool hardware : {false, true}) {
    // The knobs were built before this store, so both passes rely on the flag taking effect
    // without rebuilding them.
    params.hardware_dials->store(hardware);
    for (const auto& [id, pot] : {std::pair{"osc2_frequency", Pot::Osc2}, std::pair{"osc3_frequency", Pot::Osc3}}) {
      const auto op = operated(params, knobs, row(id));
      const auto param = *params.find(id);
      const float def = param.default_normalized_value();
      EXPECT_NEAR(op->default_(), zt41::freq_dial::knob_at(pot, hardware, def), 1e-6) << id;
      EXPECT_NEAR(op->value(), zt41::freq_dial::knob_at(pot, hardware, param.unmodulated_normalized_value()), 1e-6);
      // One dial step up from the default sets the wiper the law gives.
      const float position = op->default_() + 0.1f;
      RecordingGui gui;
      // One call makes a whole gesture of begin, set and end, so the set is at index 1 below.
      set_once(*op, gui, position);
      ASSERT_EQ(gui.gestures(), std::vector{param});
      const float wiper = static_cast<float>(zt41::freq_dial::wiper_at(pot, hardware, position));
      EXPECT_NEAR(gui.calls[1].value, wiper, 1e-6) << id;
      // The text is asked for by dial position but must describe the wiper value behind it.
      EXPECT_EQ(op->text(position), param.normalized_value_to_string(wiper, true));
      // The position has gone through the wiper and back in float, hence the wider tolerance.
      EXPECT_NEAR(op->value(), position, 1e-4) << "the dial shows where it was put";
      param.set_normalized_value(def);
    }
  }
  // The hardware law is not the linear one.
  EXPECT_GT(std::abs(zt41::freq_dial::wiper_at(Pot::Osc2, true, 0.6) - zt41::freq_dial::wiper_at(Pot::Osc2, false, 0.6)),
            1e-3);
}

TEST(EditorOperated, ControlLookupAnswersNoneBeyondTheTable) {
  Zt41Params params;
  const auto knobs = freq_knobs(params);
  // The count is the first index past the last row.
  EXPECT_FALSE(operated(params, knobs, zt41_panel::controls::count));
  EXPECT_FALSE(operated(params, knobs, 1000));
  // Every row of the table is served by the parameter of its id.
  for (std::size_t i = 0; i < zt41_panel::controls::count; ++i) {
    const auto op = operated(params, knobs, i);
    ASSERT_TRUE(op) << zt41_panel::controls::table[i].id;
    RecordingGui gui;
    op->begin(gui);
    EXPECT_EQ(gui.calls.at(0).param, *params.find(zt41_panel::controls::table[i].id));
  }
}

TEST(EditorWatched, DriveAndAutoGainAreNotedOthersAreOnlyForwarded) {
  Zt41Params params;
  const auto knobs = freq_knobs(params);
  auto host = std::make_shared<RecordingGui>();
  Watched watched(params, host);
  // NaN stands for nothing noted yet, which no real normalized value can be mistaken for.
  EXPECT_TRUE(std::isnan(watched.drive.load()));
  EXPECT_TRUE(std::isnan(watched.auto_gain.load()));

  set_once(*operated(params, knobs, row("volume")), watched, 0.3f);
  EXPECT_FALSE(watched.dirty.load());
  EXPECT_EQ(host->gestures(), std::vector{*params.find("volume")});

  set_once(*operated(params, knobs, row("drive")), watched, 0.75f);
  // Reading and clearing in one step lets the later check of the flag answer for auto gain alone.
  EXPECT_TRUE(watched.dirty.exchange(false));
  EXPECT_EQ(watched.drive.load(), 0.75f);
  EXPECT_TRUE(std::isnan(watched.auto_gain.load()));

  set_once(ParamOperated(*params.find("auto_gain")), watched, 1.0f);
  EXPECT_TRUE(watched.dirty.load());
  EXPECT_EQ(watched.auto_gain.load(), 1.0f);
  // Three gestures of three calls each: noting a value does not keep it from the host.
  EXPECT_EQ(host->calls.size(), 9u);
  EXPECT_TRUE(params.auto_gain.value()) << "the host's context still got the set";
}

} // namespace
