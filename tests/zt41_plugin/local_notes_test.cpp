/*
 * Pins down how notes held by the host's channels and by the screen are merged, and how events and
 * notes are packed into 64-bit words. A press or release goes into one source, the return value
 * says whether the engine should hear it, and the merged mask shows what still sounds. The steps
 * in the first test share one object, so holds left by one step are used by later ones. The last
 * test runs the same calls under an allocation probe.
 */
#include "zt41_plugin/local_notes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/alloc_probe.hpp"
#include "zt41_plugin/saturate.hpp"

namespace zt41_plugin::local_notes {
namespace {

// The mask is two 64-bit words: note 70 is bit 6 of word 1. Notes must stay below 128, or the
// index leaves the array.
bool merged(const Sources& s, std::uint8_t note) { return ((s.merged()[note / 64] >> (note % 64)) & 1) != 0; }

TEST(Sources, ANoteSoundsWhileAnySourceHoldsIt) {
  Sources s;
  // Two channels: the release reaches the engine only after the second one.
  EXPECT_TRUE(s.physical(0, 60, true));
  EXPECT_TRUE(s.physical(1, 60, true));
  EXPECT_FALSE(s.physical(0, 60, false));
  EXPECT_TRUE(merged(s, 60));
  EXPECT_TRUE(s.physical(1, 60, false));
  EXPECT_FALSE(merged(s, 60));

  // Screen and host: the screen's release is held back, the host's is heard.
  EXPECT_TRUE(s.local(64, true));
  EXPECT_TRUE(s.physical(3, 64, true));
  EXPECT_FALSE(s.local(64, false));
  EXPECT_TRUE(merged(s, 64));
  EXPECT_TRUE(s.physical(3, 64, false));
  EXPECT_FALSE(merged(s, 64));

  // A repeated screen press is dropped; a repeated host press is sent again.
  EXPECT_TRUE(s.local(70, true));
  // Note 70 is left held by both the screen and channel 0 here; the drop_local check further down
  // depends on that.
  EXPECT_FALSE(s.local(70, true));
  EXPECT_TRUE(s.physical(0, 70, true));
  EXPECT_TRUE(s.physical(0, 70, true));
  EXPECT_FALSE(s.local(71, false));  // never pressed

  // Out of range: ignored, nothing changes.
  EXPECT_FALSE(s.physical(16, 10, true));
  EXPECT_FALSE(s.physical(0, 128, true));
  EXPECT_FALSE(s.local(128, true));
  EXPECT_FALSE(merged(s, 10));

  // Dropping the screen's hold: heard only where no channel holds the note.
  EXPECT_FALSE(s.drop_local(70));
  // Channel 0 still holds 70, so dropping the screen's hold changes nothing audible.
  EXPECT_TRUE(merged(s, 70));
  EXPECT_TRUE(s.local(127, true));
  EXPECT_TRUE(s.drop_local(127));
  EXPECT_FALSE(merged(s, 127));

  s.clear();
  EXPECT_EQ(s.merged(), (std::array<std::uint64_t, 2>{0, 0}));
  // After a clear, a host release of a note no source holds is still heard.
  EXPECT_TRUE(s.physical(0, 70, false));
}

TEST(Words, EventAndNoteWords) {
  // The low byte is the event kind, the next one the note (60 is 0x3c), and bit 16 is set for a
  // press.
  EXPECT_EQ(key_event(60, true), 0x013c00u);
  EXPECT_EQ(key_event(60, false), 0x003c00u);
  // The position 0 to 1 becomes a bend of -1 to 1 whose float bits fill the upper half. The centre
  // gives 0.0f, whose bits are all zero, so just the kind, 1, remains.
  EXPECT_EQ(bend_event(0.5f), 1u);
  EXPECT_EQ(bend_event(1.0f), (std::uint64_t{std::bit_cast<std::uint32_t>(1.0f)} << 32) | 1u);
  EXPECT_EQ(bend_event(0.0f) >> 32, std::bit_cast<std::uint32_t>(-1.0f));
  EXPECT_EQ(wheel_event(0.3f), (std::uint64_t{std::bit_cast<std::uint32_t>(0.3f)} << 32) | 2u);
  EXPECT_EQ(plain_event(EventKind::AllSoundOff), 5u);

  // Bit 60 lies above the 55 stamp bits and is cut off, leaving 12345. Generations that differ by
  // a multiple of 2^55 therefore share a stamp.
  const std::uint64_t generation = (std::uint64_t{1} << 60) + 12345;
  const std::uint64_t w = note_word(93, true, generation);
  EXPECT_EQ(word_note(w), 93);
  EXPECT_TRUE(word_on(w));
  EXPECT_EQ(w & 0x100u, 0x100u);
  EXPECT_EQ(word_stamp(w), stamp_of(generation));
  EXPECT_EQ(stamp_of(generation), 12345u);  // the low 55 bits only
  EXPECT_EQ(stamp_of((std::uint64_t{1} << 55) + 7), 7u);
  EXPECT_FALSE(word_on(note_word(93, false, 0)));
}

TEST(Words, ControllerByteAndSaturation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values are rounded, not truncated: 0.5 * 127 = 63.5 gives 64, while 63.4 gives 63. NaN becomes
  // 0.
  const std::pair<float, int> bytes[] = {{0.0f, 0},   {1.0f, 127}, {0.5f, 64},  {63.4f / 127, 63},
                                         {-1.0f, 0}, {2.0f, 127}, {nan, 0},
                                         {std::numeric_limits<float>::infinity(), 127}};
  for (const auto& [v, byte] : bytes) EXPECT_EQ(cc_byte(v), byte) << v;

  const double big = 1e300, nan_d = std::nan("");
  EXPECT_EQ(saturate<std::uint32_t>(nan_d), 0u);
  EXPECT_EQ(saturate<std::uint32_t>(-5.0), 0u);
  EXPECT_EQ(saturate<std::uint32_t>(441.9), 441u);
  EXPECT_EQ(saturate<std::uint32_t>(4294967296.0), 4294967295u);
  EXPECT_EQ(saturate<std::uint32_t>(big), 4294967295u);
  EXPECT_EQ(saturate<std::int32_t>(-big), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate<std::int32_t>(-2.9), -2);
  EXPECT_EQ(saturate<std::int32_t>(2147483647.5), 2147483647);
  // 2^64 is one past the largest result. The double just below it, tested next, must pass through
  // unchanged.
  EXPECT_EQ(saturate<std::uint64_t>(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturate<std::uint64_t>(18446744073709549568.0), 18446744073709549568ull);
  EXPECT_EQ(saturate<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturate<std::uint8_t>(300.0), 255);
}

TEST(LocalNotes, QueueOfTwoHundredFiftySixWordsAndAllocationFreeSources) {
  LocalNotes notes;
  EXPECT_EQ(notes.queue.capacity(), 256u);
  int pushed = 0;
  for (int i = 0; i < 300; ++i) pushed += notes.queue.try_push(note_word(60, true, 0)) ? 1 : 0;
  EXPECT_EQ(pushed, 256);

  Sources s;
  // Created after the queue and the sources, so that what their construction allocates stays out
  // of the count.
  zt41_test::AllocProbe probe;
  int heard = 0;
  for (int round = 0; round < 4; ++round)
    for (std::uint8_t n = 0; n < 128; ++n) {
      // Even rounds press and odd rounds release, with the notes spread over all 16 channels.
      heard += s.physical(static_cast<std::uint8_t>(n % 16), n, round % 2 == 0);
      heard += s.local(n, round % 2 == 0);
    }
  while (notes.queue.try_pop()) ++heard;
  notes.publish_held(s.merged());
  s.clear();
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_GT(heard, 0);
}

} // namespace
} // namespace zt41_plugin::local_notes
