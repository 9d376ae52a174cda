// Hidden MIDI parameters, the host's MIDI mapping and the unit tree.
#include "hostwire/wrapper/vst3/controller_data.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace abi = hostwire::wrapper::vst3::abi;
using namespace hostwire::wrapper::vst3;

TEST(Vst3ControllerData, HiddenMidiParametersAndTheirMapping) {
  const abi::ParameterInfo first = hidden_midi_param_info(0);
  EXPECT_EQ(first.id, 0x7FFFF7E0u);
  EXPECT_EQ(std::u16string(first.title), u"MIDI Ch. 1 CC 0");
  EXPECT_EQ(first.flags, 18);
  EXPECT_EQ(first.unitId, 0);
  EXPECT_EQ(std::u16string(hidden_midi_param_info(128).title), u"MIDI Ch. 1 Channel Pressure");
  const abi::ParameterInfo last = hidden_midi_param_info(kMidiHiddenParams - 1);
  EXPECT_EQ(last.id, 0x7FFFFFFFu);
  EXPECT_EQ(std::u16string(last.shortTitle), u"MIDI Ch. 16 Pitch Bend");
  // Each stands at its default until the host gives a value: a pitch bend
  // at its centre, every other at 0.
  EXPECT_EQ(first.defaultNormalizedValue, 0.0);
  EXPECT_EQ(last.defaultNormalizedValue, 0.5);
  EXPECT_EQ(hidden_midi_param_info(128).defaultNormalizedValue, 0.0);
  for (abi::int32 k = 0; k < kMidiHiddenParams; ++k)
    ASSERT_EQ(hidden_midi_param_info(k).defaultNormalizedValue, hidden_midi_default(k)) << k;

  EXPECT_EQ(midi_controller_param(0, 2, 7), kMidiCcStart + 267);
  EXPECT_EQ(midi_controller_param(0, 15, 129), 0x7FFFFFFFu);
  // A mapped id decodes back to its channel and controller.
  const abi::ParamID cc74 = *midi_controller_param(0, 1, 74);
  EXPECT_EQ(cc74, kMidiCcStart + 130 + 74);
  EXPECT_EQ(std::u16string(hidden_midi_param_info(static_cast<abi::int32>(cc74 - kMidiCcStart)).title),
            u"MIDI Ch. 2 CC 74");
  for (auto [bus, ch, n] : {std::tuple<int, int, int>{1, 0, 0}, {0, 16, 0}, {0, 0, 130}, {0, -1, 0}, {0, 0, -1}})
    EXPECT_FALSE(midi_controller_param(bus, static_cast<abi::int16>(ch), static_cast<abi::int16>(n)).has_value())
        << bus << " " << ch << " " << n;
}

TEST(Vst3ControllerData, UnitsFromGroupPathsIncludeEveryParentAndSortByPath) {
  const auto units = ParamUnits::from_param_groups({{10, "b/c"}, {11, "a"}, {12, ""}, {13, "b/c"}});
  ASSERT_TRUE(units.has_value()) << units.error();
  ASSERT_EQ(units->units.size(), 3u); // a, b, b/c
  EXPECT_EQ(units->units[0].name, "a");
  EXPECT_EQ(units->units[0].parent, 0);
  EXPECT_EQ(units->units[1].name, "b");
  EXPECT_EQ(units->units[1].parent, 0);
  EXPECT_EQ(units->units[2].name, "c");
  EXPECT_EQ(units->units[2].parent, 2);
  EXPECT_EQ(units->unit_of(10), 3);
  EXPECT_EQ(units->unit_of(11), 1);
  EXPECT_EQ(units->unit_of(12), 0);
  EXPECT_EQ(units->unit_of(99), 0);
}

// Host text arrives as UTF-16: every plane encodes, a broken surrogate refuses the text.
TEST(Vst3ControllerData, Utf16TextBecomesUtf8OrIsRefused) {
  struct Case {
    const char16_t* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {u"", std::string{}},
      {u"Osc 1", std::string{"Osc 1"}},
      {u"\u00e9\u20ac", std::string{"\xc3\xa9\xe2\x82\xac"}},
      {u"\U0001F3B9", std::string{"\xf0\x9f\x8e\xb9"}},
      {u"a\xdc00", std::nullopt},          // a low surrogate alone
      {u"a\xd800" u"b", std::nullopt},  // a high surrogate without its pair
  };
  for (const Case& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out);
}

} // namespace
