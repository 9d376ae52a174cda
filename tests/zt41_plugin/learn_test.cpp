/*
 * Checks the map from MIDI controllers to panel knobs, its learn handshake and its saved text.
 * `arm` publishes a request, `incoming` answers it with a result word or looks up an existing
 * assignment, and `collect` turns the result into an assignment. The request, the result and the
 * last refusal are atomic words that carry a sequence number, which is how answers to an older
 * request are told apart. The later tests cover the JSON form, which drops bad entries instead of
 * failing, and the change callback, which loading must not trigger.
 */
#include "zt41_plugin/learn.hpp"

#include <gtest/gtest.h>

#include "support/alloc_probe.hpp"

namespace zt41_plugin::learn {
namespace {

// Row numbers in `LEARNABLE`, used directly as knob numbers below; reordering that table means
// changing them too.
constexpr std::uint8_t TUNE = 0, VOLUME = 37, CUTOFF = 28;

TEST(Learnable, TableIdsAreUniqueAndKnobOfFindsThem) {
  for (std::size_t k = 0; k < KNOBS; ++k) EXPECT_EQ(knob_of(LEARNABLE[k].id), k) << LEARNABLE[k].id;
  EXPECT_EQ(knob_of("cutoff"), CUTOFF);
  EXPECT_EQ(knob_of("volume"), VOLUME);
  for (const char* id : {"bypass", "pitch_wheel", "mod_wheel", "midi_bend_range", "quality", ""})
    EXPECT_EQ(knob_of(id), std::nullopt) << id;
}

TEST(Cc, LearnableControllersAndReasons) {
  struct Case {
    unsigned channel, number;
    std::string_view reason;  // empty: learnable
  };
  const Case cases[] = {
      {0, 2, ""},          {15, 119, ""},
      {0, 102, ""},        {16, 20, ""},  // channel index 16 fails on the channel alone
      {0, 0, "bank select"},  {0, 32, "bank select"},
      {0, 1, "the modulation wheel"},
      {0, 6, "data entry"},   {0, 38, "data entry"},
      {0, 97, "data increment and decrement"},
      {0, 98, "an RPN or NRPN number"}, {0, 101, "an RPN or NRPN number"},
      {0, 120, "all sound off"}, {0, 121, "reset all controllers"},
      {0, 122, "local control"}, {0, 123, "all notes off"},
      {0, 124, "a channel mode message"}, {0, 127, "a channel mode message"},
      {0, 128, "not a control change"},
  };
  for (const Case& c : cases) {
    // The reason depends on the number alone: channel index 16 with controller 20 has an empty
    // reason and is still not learnable.
    EXPECT_EQ(Cc::reason(c.number), c.reason) << c.number;
    EXPECT_EQ(Cc::learnable(c.channel, c.number), c.reason.empty() && c.channel <= 15)
        << c.channel << "/" << c.number;
  }
}

TEST(MidiMap, AssignRefusesBadKnobChannelAndController) {
  MidiMap map;
  EXPECT_EQ(map.assign(TUNE, 16, 20), std::nullopt);
  EXPECT_EQ(map.assign(TUNE, 0, 120), std::nullopt);
  // Channel 0 and controller 20 are acceptable together, so only the row number can cause this
  // refusal.
  EXPECT_EQ(map.assign(58, 0, 20), std::nullopt);
  EXPECT_FALSE(map.assignments()[TUNE].assigned);
  const auto ok = map.assign(TUNE, 0, 102);
  ASSERT_TRUE(ok);
  EXPECT_EQ(map.assignments()[TUNE], (Assignment{true, 0, 102}));
}

TEST(MidiMap, TakingAControllerFromAnotherKnobReportsAndFreesIt) {
  MidiMap map;
  ASSERT_TRUE(map.assign(CUTOFF, 0, 20));
  // A controller drives one knob at a time, so giving it to TUNE must clear CUTOFF, and the report
  // names the knob that lost it so the editor can say so.
  const auto report = map.assign(TUNE, 0, 20);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (AssignReport{TUNE, 0, 20, CUTOFF, std::nullopt}));
  EXPECT_FALSE(map.assignments()[CUTOFF].assigned);
  EXPECT_EQ(map.incoming(0, 20), (Incoming{Incoming::Action::Mapped, TUNE}));
}

TEST(MidiMap, ReassigningAKnobFreesItsFormerController) {
  MidiMap map;
  ASSERT_TRUE(map.assign(TUNE, 2, 20));
  const auto report = map.assign(TUNE, 3, 21);
  ASSERT_TRUE(report);
  // `previous` is the knob's own former controller, `stolen_from` the other knob that held the new
  // one; here only the first applies.
  EXPECT_EQ(report->previous, (Cc{2, 20}));
  EXPECT_EQ(report->stolen_from, std::nullopt);
  EXPECT_EQ(map.incoming(2, 20), Incoming{});
  EXPECT_EQ(map.incoming(3, 21), (Incoming{Incoming::Action::Mapped, TUNE}));
  // The same controller again is neither stolen nor a different former one.
  const auto again = map.assign(TUNE, 3, 21);
  EXPECT_EQ(*again, (AssignReport{TUNE, 3, 21, std::nullopt, std::nullopt}));

  EXPECT_EQ(map.remove(TUNE), 3);
  EXPECT_EQ(map.remove(TUNE), std::nullopt);
  EXPECT_EQ(map.incoming(3, 21), Incoming{});
}

TEST(MidiMap, ArmedLearnTakesTheNextLearnableControllerAndTheEditorAssignsIt) {
  MidiMap map;
  const std::uint32_t armed = map.arm(VOLUME);
  // The low byte holds the row plus one, so zero can mean that nothing is armed even though row 0
  // is a valid knob. VOLUME is row 37 and is stored as 38. The bits above hold the sequence
  // number.
  EXPECT_EQ(armed & 0xffu, VOLUME + 1u);
  EXPECT_EQ(map.learning(), VOLUME);

  // A refused controller is recorded for the editor; the learn stays armed.
  EXPECT_EQ(map.incoming(0, 1), Incoming{});
  map.refuse(1);
  // A refusal is stored as the controller number plus one, so controller 1 reads as 2.
  EXPECT_EQ(map.rejected.load() & 0xffu, 2u);
  // The exclusive or cancels equal sequence bits, so a result below 256 shows that the refusal
  // belongs to the current request.
  EXPECT_LT(map.rejected.load() ^ map.armed.load(), 256u);
  map.refuse(200);
  // Numbers above 127 are held to 127 before one is added, so 200 is stored as 128 and cannot
  // spill into the sequence bits.
  EXPECT_EQ(map.rejected.load() & 0xffu, 128u);

  // The learn only publishes a result here; the assignment is not made until `collect` runs.
  EXPECT_EQ(map.incoming(4, 7), (Incoming{Incoming::Action::Learned, 0}));
  EXPECT_EQ(map.armed.load(), armed & ~0xffu) << "disarmed, sequence kept";
  // The result carries the sequence of the request it answers, along with the knob, channel and
  // controller.
  EXPECT_EQ(decode_result(map.learn_result.load()),
            (LearnResult{armed >> 8, VOLUME, 4, 7}));
  EXPECT_EQ(map.learning(), std::nullopt);

  const auto report = map.collect();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->knob, VOLUME);
  // Collecting resets the word to zero, which stands for no result, so one learn is assigned once.
  EXPECT_EQ(map.learn_result.load(), 0u);
  EXPECT_EQ(map.incoming(4, 7), (Incoming{Incoming::Action::Mapped, VOLUME}));
}

TEST(MidiMap, AResultOfAnOlderLearnIsDropped) {
  MidiMap map;
  map.arm(TUNE);
  ASSERT_EQ(map.incoming(0, 9).action, Incoming::Action::Learned);
  map.arm(CUTOFF);  // a newer learn before the editor collected the first
  // The waiting result has the first request's sequence while `armed` has moved on, so it is
  // discarded. Assigning it would change TUNE after the user had turned to CUTOFF.
  EXPECT_EQ(map.collect(), std::nullopt);
  EXPECT_EQ(map.learn_result.load(), 0u);
  EXPECT_FALSE(map.assignments()[TUNE].assigned);
  EXPECT_EQ(map.learning(), CUTOFF);
}

TEST(MidiMap, IncomingAllocatesNothing) {
  MidiMap map;
  ASSERT_TRUE(map.assign(TUNE, 0, 20));
  map.arm(CUTOFF);
  zt41_test::AllocProbe probe;
  // The order matters: an armed learn takes the next learnable controller, even one that is
  // already mapped. Controller 21 ends the learn, and only then is controller 20 looked up as a
  // mapping.
  EXPECT_EQ(map.incoming(0, 21).action, Incoming::Action::Learned);
  EXPECT_EQ(map.incoming(0, 20).action, Incoming::Action::Mapped);
  map.refuse(0);
  EXPECT_EQ(probe.count(), 0u);
}

TEST(MidiMap, RowsShowAssignmentsAndTheArmedLearn) {
  MidiMap map;
  ASSERT_TRUE(map.assign(CUTOFF, 15, 20));
  map.arm(TUNE);
  const auto list = rows(map);
  ASSERT_EQ(list.size(), KNOBS);
  // Channels are stored from 0 and shown from 1, so 15 reads as CH 16.
  EXPECT_EQ(list[CUTOFF], (zt41_panel::presets::MidiRow{"CUTOFF FREQUENCY", "CH 16 \u00b7 CC 20", false}));
  EXPECT_EQ(list[TUNE], (zt41_panel::presets::MidiRow{"TUNE", "", true}));
}

TEST(MidiMap, LoadReplacesEverythingAndSavedListsInKnobOrder) {
  MidiMap map;
  ASSERT_TRUE(map.assign(TUNE, 0, 20));
  // Built unchecked: the map must still skip what breaks its rules.
  map.load(Saved({{VOLUME, Cc{1, 30}}, {CUTOFF, Cc{0, 120}}, {70, Cc{0, 40}}, {CUTOFF, Cc{1, 30}}}));
  // Loading clears TUNE first. VOLUME then takes channel 1, controller 30; the entry with
  // controller 120 and the one for row 70 are skipped; the last entry moves controller 30 to
  // CUTOFF, which leaves VOLUME without one.
  EXPECT_FALSE(map.assignments()[TUNE].assigned);
  EXPECT_EQ(map.saved(), Saved({{CUTOFF, Cc{1, 30}}})) << "the later entry for a cell wins";
}

// ---- saved form ------------------------------------------------------------

TEST(Saved, NormalisesAnyDocument) {
  struct Case {
    const char* name;
    std::string in;
    std::string out_assignments;  // the written "assignments" array
  };
  // The text counts channels from 1, so this is channel index 0 in the map.
  const std::string cutoff20 = R"({"param":"cutoff","channel":1,"cc":20})";
  const Case cases[] = {
      {"version 2", R"({"version":2,"assignments":[)" + cutoff20 + "]}", "[]"},
      {"version 1.0", R"({"version":1.0,"assignments":[)" + cutoff20 + "]}", "[]"},
      {"version -1", R"({"version":-1,"assignments":[)" + cutoff20 + "]}", "[]"},
      {"version text", R"({"version":"1","assignments":[)" + cutoff20 + "]}", "[]"},
      {"no version", R"({"assignments":[)" + cutoff20 + "]}", "[]"},
      {"assignments not a list", R"({"version":1,"assignments":{}})", "[]"},
      {"not an object", "[1]", "[]"},
      {"bad entries dropped",
       R"({"version":1,"assignments":[{"param":"cutoff","channel":0,"cc":20},)"
       R"({"param":"cutoff","channel":17,"cc":20},{"param":"cutoff","channel":1,"cc":128},)"
       R"({"param":"cutoff","channel":1,"cc":1},{"param":"cutoff","channel":1,"cc":120},)"
       R"({"param":"cutoff","channel":1.0,"cc":20},{"param":"cutoff","channel":1,"cc":-20},)"
       R"({"param":"pitch_wheel","channel":1,"cc":20},{"param":"nope","channel":1,"cc":20},)"
       R"(7,{"channel":1,"cc":20},)" + cutoff20 + "]}",
       "[" + cutoff20 + "]"},
      {"first entry for a knob wins",
       R"({"version":1,"assignments":[)" + cutoff20 +
           R"(,{"param":"cutoff","channel":2,"cc":21}]})",
       "[" + cutoff20 + "]"},
      {"first entry for a controller wins",
       R"({"version":1,"assignments":[)" + cutoff20 +
           R"(,{"param":"tune","channel":1,"cc":20}]})",
       "[" + cutoff20 + "]"},
      {"sorted by knob",
       R"({"version":1,"assignments":[{"param":"volume","channel":1,"cc":30},)"
       R"({"param":"tune","channel":16,"cc":119}]})",
       R"([{"param":"tune","channel":16,"cc":119},{"param":"volume","channel":1,"cc":30}])"},
  };
  for (const Case& c : cases) {
    const auto saved = Saved::read(c.in);
    // Any well-formed JSON is read successfully, even a bare list or an unsupported version; what
    // cannot be used becomes an empty list.
    ASSERT_TRUE(saved) << c.name;
    EXPECT_EQ(saved->write(), R"({"version":1,"assignments":)" + c.out_assignments + "}") << c.name;
  }
}

TEST(Saved, WritesTheExactCompactText) {
  MidiMap map;
  ASSERT_TRUE(map.assign(TUNE, 0, 20));
  const std::string text = map.saved().write();
  EXPECT_EQ(text, R"({"version":1,"assignments":[{"param":"tune","channel":1,"cc":20}]})");
  EXPECT_EQ(Saved{}.write(), R"({"version":1,"assignments":[]})");

  MidiMap restored;
  // The restored map must equal the first one, so the shift between channel index and written
  // channel has to cancel out.
  restored.load(Saved::from_text(text));
  EXPECT_EQ(restored.assignments(), map.assignments());
}

TEST(Saved, TextThatIsNotJsonGivesTheEmptyMap) {
  for (const char* text : {"", "[", "{\"version\":1,", "nul"}) {
    // `read` reports broken text to its caller, while `from_text` hides the failure behind an
    // empty map.
    EXPECT_EQ(Saved::read(text), std::nullopt) << text;
    EXPECT_EQ(Saved::from_text(text), Saved{}) << text;
  }
}

// An assignment the editor makes or removes is saved state no parameter
// shows: the host is told each time the map really changes, never by a load
// (the host itself set that state).
TEST(MidiMap, ChangesTellTheHostButLoadsDoNot) {
  MidiMap map;
  int told = 0;
  map.on_change([&] { ++told; });
  ASSERT_TRUE(map.assign(VOLUME, 0, 7));
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(map.assign(VOLUME, 0, 7));  // the same assignment again changes nothing
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(map.assign(200, 0, 7));     // refused
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(map.remove(VOLUME));
  EXPECT_EQ(told, 2);
  EXPECT_FALSE(map.remove(VOLUME));        // nothing to remove
  EXPECT_EQ(told, 2);
  map.arm(VOLUME);
  // Learning alone must not tell the host: this call and `collect` together raise the count by
  // just one.
  EXPECT_EQ(map.incoming(3, 9).action, Incoming::Action::Learned);
  ASSERT_TRUE(map.collect());              // the learn is assigned by the editor
  EXPECT_EQ(told, 3);
  // Even a load that goes through the same assignments must leave the count alone.
  map.load(map.saved());
  EXPECT_EQ(told, 3);
}

} // namespace
} // namespace zt41_plugin::learn
