/*
 * Checks how raw MIDI bytes become note events, and which byte comes back when they can't. Each
 * test sends its bytes through one helper that fixes the timing, then inspects either the event
 * held in the result or its error. The cases share no state, so their order doesn't matter.
 */
#include "hostwire/midi.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace hostwire::midi;

std::expected<NoteEvent, std::uint8_t> parse(std::vector<std::uint8_t> bytes) {
  // The fixed 42 is the timing that must come back unchanged in the event.
  return NoteEvent::from_midi(42, bytes);
}

TEST(FromMidi, TranslatesChannelMessages) {
  {
    // The status byte splits into kind and channel: 0x90 is note-on (9) on channel 0, with note
    // 0x3C = 60 and velocity 0x64 = 100.
    const auto e = parse({0x90, 0x3C, 0x64});
    // `e` is tested first because an error result holds no event to query; the assert leaves the
    // test before the dereference below could hit null.
    ASSERT_TRUE(e && e->get_if<NoteOn>());
    const NoteOn& on = *e->get_if<NoteOn>();
    EXPECT_EQ(on.timing, 42u);
    EXPECT_EQ(on.voice_id, std::nullopt);
    EXPECT_EQ(on.channel, 0);
    EXPECT_EQ(on.note, 60);
    EXPECT_EQ(on.velocity, 100.0f / 127.0f);
  }
  {
    const auto e = parse({0x93, 0x3C, 0x00});  // note-on with velocity 0 is a release
    ASSERT_TRUE(e && e->get_if<NoteOff>());
    EXPECT_EQ(e->get_if<NoteOff>()->channel, 3);
    EXPECT_EQ(e->get_if<NoteOff>()->velocity, 0.0f);
  }
  {
    const auto e = parse({0x85, 0x40, 0x7F});
    ASSERT_TRUE(e && e->get_if<NoteOff>());
    EXPECT_EQ(e->get_if<NoteOff>()->velocity, 1.0f);
  }
  {
    const auto e = parse({0x90, 0x3C, 0xFF});  // data bytes are not masked
    ASSERT_TRUE(e && e->get_if<NoteOn>());
    EXPECT_EQ(e->get_if<NoteOn>()->velocity, 255.0f / 127.0f);
  }
  {
    const auto e = parse({0xA2, 0x3C, 0x40});
    ASSERT_TRUE(e && e->get_if<KeyPressure>());
    EXPECT_EQ(e->get_if<KeyPressure>()->pressure, 64.0f / 127.0f);
  }
  {
    const auto e = parse({0xB1, 0x07, 0x7F});
    ASSERT_TRUE(e && e->get_if<ControlChange>());
    EXPECT_EQ(e->get_if<ControlChange>()->channel, 1);
    EXPECT_EQ(e->get_if<ControlChange>()->cc, 7);
    EXPECT_EQ(e->get_if<ControlChange>()->value, 1.0f);
  }
  {
    // Program change carries a single data byte, so two bytes are a complete message.
    const auto e = parse({0xC5, 0x0A});
    ASSERT_TRUE(e && e->get_if<ProgramChange>());
    EXPECT_EQ(e->get_if<ProgramChange>()->channel, 5);
    EXPECT_EQ(e->get_if<ProgramChange>()->program, 10);
  }
  {
    const auto e = parse({0xDF, 0x40, 0x55});  // the third byte is ignored
    ASSERT_TRUE(e && e->get_if<ChannelPressure>());
    EXPECT_EQ(e->get_if<ChannelPressure>()->channel, 15);
    EXPECT_EQ(e->get_if<ChannelPressure>()->pressure, 64.0f / 127.0f);
  }
  {
    const auto e = parse({0x90, 0x3C, 0x64, 0x90, 0x3D, 0x64});  // read from the first 3 bytes
    ASSERT_TRUE(e && e->get_if<NoteOn>());
    EXPECT_EQ(e->get_if<NoteOn>()->note, 0x3C);
  }
}

TEST(FromMidi, PitchBend) {
  // The low seven bits come first: 0x00, 0x40 gives 0x40 * 128 + 0 = 8192, and 0x7F, 0x7F gives
  // 16383, the divisor.
  const std::pair<std::vector<std::uint8_t>, float> cases[] = {
      {{0xE0, 0x00, 0x40}, 8192.0f / 16383.0f},
      {{0xE0, 0x7F, 0x7F}, 1.0f},
      {{0xE0, 0x00, 0x00}, 0.0f},
  };
  for (const auto& [bytes, value] : cases) {
    const auto e = parse(bytes);
    ASSERT_TRUE(e && e->get_if<PitchBend>());
    EXPECT_EQ(e->get_if<PitchBend>()->value, value);
  }
  // A centred wheel is about 0.50003, so comparing a bend with exactly 0.5 would miss it.
  EXPECT_GT(8192.0f / 16383.0f, 0.5f);
}

TEST(FromMidi, RejectsWithTheStatusNibble) {
  // The error keeps the high nibble only, so 0xFE yields 0xF0; empty input yields 0, and messages
  // cut short yield their own kind.
  const std::pair<std::vector<std::uint8_t>, std::uint8_t> cases[] = {
      {{}, 0x00},
      {{0xFE}, 0xF0},
      {{0x90}, 0x90},
      {{0x90, 0x3C}, 0x90},
      {{0xE0, 0x10}, 0xE0},
      {{0xF0, 0x7E, 0x00, 0x09, 0xF7}, 0xF0},
      {{0x3C, 0x40, 0x40}, 0x30},  // running status is not supported
  };
  for (const auto& [bytes, status] : cases) {
    const auto e = parse(bytes);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), status);
  }
}

} // namespace
