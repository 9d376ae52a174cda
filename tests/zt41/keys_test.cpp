/*
 * Feeds MIDI notes to Keys and checks, step by step, which key it chooses, whether the gate is up
 * and how far the note lay outside the range. Keys run from 0 to 43, for MIDI 41 to 84. note()
 * edits the lists at once, while step() makes the choice and advances now(). A pressed key joins
 * down, or waiting if it must retrigger; a released one stays in releases until its due time. Step
 * counts such as 96 and 624 hold for 48 kHz.
 */
#include "zt41/keys.hpp"

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_probe.hpp"

namespace {

using zt41::voice::Keys;
using zt41::voice::KeyStep;
using zt41::voice::Priority;

// std::span has no equality operator, so the lists are copied into vectors for comparison.
std::vector<std::int32_t> list(std::span<const std::int32_t> s) { return {s.begin(), s.end()}; }

TEST(Keys, GapAndReleaseWindowFollowTheRate) {
  // The gap is 13 ms and the release window 2 ms, rounded to whole steps: at 22050 Hz, 286.65
  // becomes 287 and 44.1 becomes 44.
  const struct {
    double rate;
    std::uint64_t gap, window;
  } cases[] = {{48000, 624, 96}, {44100, 573, 88}, {96000, 1248, 192}, {22050, 287, 44}};
  for (const auto& c : cases) {
    const Keys k(c.rate);
    EXPECT_EQ(k.gap(), c.gap) << c.rate;
    EXPECT_EQ(k.release_window(), c.window) << c.rate;
  }
}

// The choice of one step with the given MIDI keys held, pressed in order.
TEST(Keys, PriorityChoices) {
  // Low reports the highest held key as upper_key; in the High and Last rows it equals key. The
  // overflow is the chosen note's distance beyond the range: MIDI 90 would be key 49, so key is 43
  // and overflow 6.
  const struct {
    Priority priority;
    std::initializer_list<std::uint32_t> held;
    std::int64_t key, upper;
    std::int32_t overflow;
  } cases[] = {
      {Priority::Low, {60, 50}, 9, 19, 0},
      {Priority::Low, {41, 84}, 0, 43, 0},
      {Priority::Low, {40}, 0, 0, -1},
      // A key below the range with keys in range: the bottom key plays and the
      // upper key is the bottom key as well.
      {Priority::Low, {60, 40, 70}, 0, 0, -1},
      {Priority::Low, {100, 90}, 43, 43, 6},
      {Priority::Low, {0, 127}, 0, 0, -41},
      {Priority::High, {50, 60}, 19, 19, 0},
      {Priority::High, {50, 100}, 43, 43, 16},
      {Priority::High, {30, 35}, 0, 0, -6},
      {Priority::Last, {60, 50}, 9, 9, 0},
      {Priority::Last, {50, 60, 55}, 14, 14, 0},
      {Priority::Last, {60, 127}, 43, 43, 43},
  };
  for (const auto& c : cases) {
    Keys k(48000);
    for (auto m : c.held) k.note(m, true, false);
    const KeyStep s = k.step(c.priority);
    SCOPED_TRACE(testing::Message() << "priority " << static_cast<int>(c.priority) << " first "
                                    << *c.held.begin());
    EXPECT_TRUE(s.chosen);
    EXPECT_TRUE(s.gate);
    EXPECT_EQ(s.key, c.key);
    EXPECT_EQ(s.upper_key, c.upper);
    EXPECT_EQ(s.overflow, c.overflow);
    EXPECT_EQ(s.contour_flag, 0);
  }
}

TEST(Keys, NoteListBookkeeping) {
  Keys k(48000);
  // Numbers above 127 are dropped. 4000000000 turns negative as a 32-bit signed integer, so
  // comparing that value with 127 alone would let it in.
  k.note(128, true, false);
  k.note(4000000000u, true, false);
  EXPECT_TRUE(k.down().empty());

  // Twice pressed, once released: no entry left in down.
  k.note(60, true, false);
  k.note(60, true, false);
  EXPECT_EQ(list(k.down()), (std::vector<std::int32_t>{19}));
  k.note(60, false, false);
  EXPECT_TRUE(k.down().empty());
  ASSERT_EQ(k.releases().size(), 1u);
  EXPECT_EQ(k.releases()[0].key, 19);
  // No step has run, so now() is 0 and the due time equals the release window.
  EXPECT_EQ(k.releases()[0].due, 96u);

  // Releasing a key that is not held changes nothing.
  k.note(70, false, false);
  EXPECT_EQ(k.releases().size(), 1u);
}

TEST(Keys, RepressWithinTheReleaseWindowKeepsTheGateUp) {
  Keys k(48000);
  k.note(50, true, false);
  k.note(62, true, false);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(k.step(Priority::High).gate);
  k.note(62, false, false);
  EXPECT_EQ(k.releases().size(), 1u);
  // 50 steps stay inside the 96-step window, so key 21 is still releasing when it is pressed
  // again.
  for (int i = 0; i < 50; ++i) {
    const KeyStep s = k.step(Priority::High);
    EXPECT_TRUE(s.gate);
    EXPECT_EQ(s.key, 21); // the releasing key still counts for the pitch
  }
  k.note(62, true, false);
  EXPECT_TRUE(k.releases().empty());
  EXPECT_EQ(list(k.down()), (std::vector<std::int32_t>{9, 21}));
  // Runs well past step 106, where the cancelled release would have been due.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(k.step(Priority::High).gate);
}

TEST(Keys, LastPriorityCountsTheReleasingKeyUntilItsWindowEnds) {
  Keys k(48000);
  k.note(50, true, false);
  k.note(60, true, false);
  k.step(Priority::Last);
  k.note(60, false, false); // due at now + 96
  const std::uint64_t due = k.now() + 96;
  while (k.now() < due) {
    const KeyStep s = k.step(Priority::Last);
    ASSERT_EQ(s.key, 19) << "at " << k.now();
    EXPECT_TRUE(s.gate);
  }
  // now() equals due here, and this is the first step that ignores the released key.
  EXPECT_EQ(k.step(Priority::Last).key, 9);
}

TEST(Keys, RetriggerLeavesA13msGapAt48k) {
  Keys k(48000);
  k.note(60, true, true);
  EXPECT_EQ(list(k.waiting()), (std::vector<std::int32_t>{19}));
  EXPECT_TRUE(k.step(Priority::Last).gate); // the gate has never fallen: admitted at once
  for (int i = 0; i < 100; ++i) k.step(Priority::Last);

  k.note(64, true, true);
  int low = 0;
  KeyStep s;
  // The step that raises the gate again also moves key 23 from waiting to down, so low counts
  // exactly the steps of the gap. The bound of 10000 stops the loop if the gate never returns.
  while (!(s = k.step(Priority::Last)).gate) {
    ++low;
    ASSERT_LT(low, 10000);
    EXPECT_EQ(s.key, 19); // the held key keeps sounding
  }
  EXPECT_EQ(low, 624);
  EXPECT_EQ(s.key, 23);
  EXPECT_EQ(list(k.down()), (std::vector<std::int32_t>{19, 23}));
  EXPECT_TRUE(k.waiting().empty());

  // Without retrigger a new key joins at once and the gate stays up (legato).
  k.note(67, true, false);
  s = k.step(Priority::Last);
  EXPECT_TRUE(s.gate);
  EXPECT_EQ(s.key, 26);
}

TEST(Keys, ReleasingAWaitingKeyLeavesNoTrace) {
  Keys k(48000);
  k.note(60, true, false);
  k.step(Priority::Low);
  k.note(62, true, true);
  EXPECT_FALSE(k.step(Priority::Low).gate);
  k.note(62, false, true);
  EXPECT_TRUE(k.waiting().empty());
  EXPECT_TRUE(k.releases().empty());
  EXPECT_EQ(list(k.down()), (std::vector<std::int32_t>{19}));
  // The gate is back after one low step instead of 624, since the gap matters to a waiting key
  // alone.
  EXPECT_TRUE(k.step(Priority::Low).gate); // nothing waits any more
}

TEST(Keys, NothingHeldKeepsTheLastOverflow) {
  Keys k(48000);
  k.note(40, true, false);
  EXPECT_EQ(k.step(Priority::Low).overflow, -1);
  k.note(40, false, false);
  // The key was released at step 1 and is due at 97, so for 96 steps it still sets the pitch,
  // though with nothing held it cannot keep the gate up.
  for (int i = 0; i < 96; ++i) {
    const KeyStep s = k.step(Priority::Low);
    EXPECT_TRUE(s.chosen);
    EXPECT_FALSE(s.gate);
  }
  const KeyStep s = k.step(Priority::Low);
  EXPECT_FALSE(s.chosen);
  EXPECT_FALSE(s.gate);
  EXPECT_EQ(s.overflow, -1);
}

TEST(Keys, CopiesNotesAndStepsNeverAllocate) {
  // Built before the probe, so that its construction is not counted; the copy, the later Keys at
  // 44100 and the assignment are.
  const Keys prototype(48000);
  zt41_test::AllocProbe probe;
  Keys k = prototype;
  // Every MIDI key down, then up, with and without retrigger, over all priorities.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t m = 0; m < 128; ++m) {
      k.note(m, true, round == 1);
      k.step(static_cast<Priority>(m % 3));
    }
    // Longer than the 624-step gap, which gives keys waiting in the second round time to be
    // admitted.
    for (int i = 0; i < 700; ++i) k.step(Priority::Low);
    for (std::uint32_t m = 0; m < 128; ++m) k.note(m, false, round == 1);
    for (std::uint32_t m = 0; m < 128; ++m) k.note(m, true, false);
    for (std::uint32_t m = 0; m < 128; ++m) k.note(m, false, false);
    k.step(Priority::Last);
  }
  Keys other(44100);
  other = k;
  EXPECT_EQ(probe.count(), 0u);
  // One step after the last releases none is due yet, so the assigned copy must hold an entry for
  // all 128 keys.
  EXPECT_EQ(other.releases().size(), 128u);
}

} // namespace
