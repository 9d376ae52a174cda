// Note expressions found by note id among the last 32 host note-ons.
#include "hostwire/wrapper/vst3/note_expressions.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace abi = hostwire::wrapper::vst3::abi;
namespace midi = hostwire::midi;
using hostwire::wrapper::vst3::NoteExpressionController;

abi::NoteExpressionValueEvent expr(abi::NoteExpressionTypeID type, std::int32_t id, double value) {
  return {type, id, value};
}

// Note 7 is recorded once before the loop. An expression carries only type, id and value, so key
// 60 and channel 3 must come from that note-on.
TEST(Vst3NoteExpressions, TypesBecomeTheirEventsWithTheNotesKeyAndChannel) {
  NoteExpressionController c;
  c.record_note_on(7, 60, 3);
  struct Case {
    abi::NoteExpressionTypeID type;
    double value;
    float expected;
  };
  // Pan 0.5 is the centre, 0. Tuning fits 240 * (value - 0.5), so 1.0 gives 120 and 0.0, checked
  // below, gives -120.
  const Case cases[] = {{abi::kVolumeTypeID, 0.25, 1.0f}, {abi::kPanTypeID, 0.5, 0.0f},
                        {abi::kTuningTypeID, 1.0, 120.0f}, {abi::kVibratoTypeID, 0.3, 0.3f},
                        {abi::kExpressionTypeID, 0.6, 0.6f}, {abi::kBrightnessTypeID, 0.9, 0.9f}};
  for (const Case& k : cases) {
    const auto e = c.translate_event(5, expr(k.type, 7, k.value));
    ASSERT_TRUE(e.has_value()) << k.type;
    EXPECT_EQ(e->timing(), 5u);
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          // The visitor is compiled for every event kind, so kinds without these members need a
          // compile-time branch; reaching it fails the test at run time.
          if constexpr (requires { ev.note; ev.voice_id; }) {
            EXPECT_EQ(ev.note, 60);
            EXPECT_EQ(ev.channel, 3);
            EXPECT_EQ(ev.voice_id, midi::VoiceId(7));
          } else {
            ADD_FAILURE() << "unexpected event kind " << typeid(T).name();
          }
        },
        e->event);
  }
  EXPECT_FLOAT_EQ(c.translate_event(0, expr(abi::kTuningTypeID, 7, 0.0))->get_if<midi::NoteTuning>()->tuning,
                  -120.0f);
  // Id 7 is still known here, so the empty result is due to the type, not to a failed lookup.
  EXPECT_FALSE(c.translate_event(0, expr(abi::kTextTypeID, 7, 0.5)).has_value());
  // NaN still yields an event, with 0 as its value; a NaN passed through would fail the
  // comparison, since it equals nothing.
  const auto nan = c.translate_event(0, expr(abi::kExpressionTypeID, 7, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(nan->get_if<midi::NoteExpression>()->expression, 0.0f);
}

TEST(Vst3NoteExpressions, EmptySlotsNeverMatchAndAReusedIdFindsItsNewestNote) {
  NoteExpressionController c;
  // Id 0 matches what a zeroed slot holds, so comparing ids alone would find a note that was never
  // played.
  EXPECT_FALSE(c.translate_event(0, expr(abi::kExpressionTypeID, 0, 0.5)).has_value()); // zeroed slots

  c.record_note_on(4, 40, 0);
  c.record_note_on(4, 50, 1); // the host reuses the id
  const auto e = c.translate_event(0, expr(abi::kExpressionTypeID, 4, 0.5));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->get_if<midi::NoteExpression>()->note, 50);
  EXPECT_EQ(e->get_if<midi::NoteExpression>()->channel, 1);

  // After 32 newer note-ons, the old id is forgotten.
  c.record_note_on(9, 64, 0);
  // Ids 100 to 131 take all 32 places: 9 is pushed out, while 100, now the oldest, must still be
  // found.
  for (int i = 0; i < 32; ++i) c.record_note_on(100 + i, 1, 0);
  EXPECT_FALSE(c.translate_event(0, expr(abi::kExpressionTypeID, 9, 0.5)).has_value());
  EXPECT_TRUE(c.translate_event(0, expr(abi::kExpressionTypeID, 100, 0.5)).has_value());
}

} // namespace
