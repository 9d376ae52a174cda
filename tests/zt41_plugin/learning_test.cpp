/*
 * Checks the editor's side of MIDI learn: status lines, the note on the panel, list keys and where
 * each row sits. A test arms a row through `Learning`, plays the audio thread's part on the shared
 * `MidiMap`, then calls `poll`, which collects the result and words the status. `list_scene` and
 * `scene` build what is drawn from both objects, so a refusal shows up without a successful poll.
 * Time comes from a clock the fixture controls, so the note's lifetime is tested without waiting.
 */
#include "zt41_plugin/learning.hpp"

#include <gtest/gtest.h>

#include "zt41_panel/controls.hpp"

namespace {

using namespace zt41_plugin;
using learning::Learning;
using learning::Tone;
using Named = presets::KeyEvent::Named;

presets::KeyEvent key(Named named, std::string text = "", bool control = false, bool release = false) {
  presets::KeyEvent k;
  k.named = named;
  k.text = std::move(text);
  k.control = control;
  k.release = release;
  return k;
}

std::size_t row_of(std::string_view id) { return *learn::knob_of(id); }

// The audio thread's answer to the armed learn: what `incoming` publishes.
void move_controller(learn::MidiMap& map, unsigned channel, unsigned number) {
  // The caller must sort controllers first: `incoming` ignores one that cannot be learned and
  // leaves no trace of it, so the editor could not explain the refusal.
  if (learn::Cc::learnable(channel, number)) map.incoming(channel, number);
  else map.refuse(number);
}

struct Fixture : ::testing::Test {
  learning::Instant now{};
  learn::MidiMap map;
  // The clock reads `now` on every call, so a test moves time forward by changing that field.
  Learning l{[this] { return now; }};
};

using LearningTest = Fixture;

TEST_F(LearningTest, ALateResultOfAnEarlierArmIsIgnored) {
  const std::size_t tune = row_of("tune"), glide = row_of("glide");
  l.learn(map, tune);
  const std::uint32_t first = map.armed.load();
  l.learn(map, glide);
  EXPECT_EQ(map.learning(), glide);
  // A result carrying the first request's sequence arrives late.
  map.learn_result.store(learn::result_word({first >> 8, static_cast<std::uint8_t>(tune), 0, 7}));
  // The late result is consumed as well as ignored, so a later poll cannot meet it again.
  EXPECT_EQ(l.poll(map), std::nullopt);
  EXPECT_EQ(map.learn_result.load(), 0u);
  EXPECT_FALSE(map.assignments()[tune].assigned);
  // The prompt for the newer request must survive the stale result.
  EXPECT_EQ(l.status, std::string(learning::label(glide)) + ": MOVE A CONTROLLER ON YOUR MIDI DEVICE.");
}

TEST_F(LearningTest, LearnedStatusAndNoteLines) {
  const std::size_t glide = row_of("glide"), tune = row_of("tune");
  const std::string g(learning::label(glide)), t(learning::label(tune));
  l.learn(map, glide);
  move_controller(map, 0, 7);
  ASSERT_TRUE(l.poll(map));
  EXPECT_EQ(l.status, g + ": CH 1 \u00b7 CC 7.");
  EXPECT_EQ(l.status_tone, 1);

  // The same controller for TUNE: taken from GLIDE; then TUNE moves to CC 9.
  l.learn(map, tune);
  move_controller(map, 0, 7);
  ASSERT_TRUE(l.poll(map));
  EXPECT_EQ(l.status, t + ": CH 1 \u00b7 CC 7, TAKEN FROM " + g + ", WHICH HAS NONE NOW.");
  EXPECT_EQ(l.list_scene(map).rows[glide].assignment, "");
  l.learn(map, tune);
  move_controller(map, 15, 9);
  ASSERT_TRUE(l.poll(map));
  EXPECT_EQ(l.status, t + ": CH 16 \u00b7 CC 9, IN PLACE OF CH 1 \u00b7 CC 7.");
  const std::vector<std::pair<std::string, Tone>> lines{{t + ": CH 16 \u00b7 CC 9", Tone::Accent},
                                                        {"IN PLACE OF CH 1 \u00b7 CC 7", Tone::Muted}};
  EXPECT_EQ(l.note, lines);
  EXPECT_EQ(l.list_scene(map).rows[tune].assignment, "CH 16 \u00b7 CC 9");

  // The result note stays 4 s, then is gone.
  const auto scene = l.scene(map, 20);
  ASSERT_TRUE(scene.note);
  EXPECT_EQ(scene.note->lines, lines);
  // The learn is finished, so no control is ringed although the note is still showing.
  EXPECT_EQ(scene.ringed, std::nullopt);
  // One millisecond past the 4000 the note is kept for.
  now += std::chrono::milliseconds(4001);
  EXPECT_EQ(l.scene(map, 20).note, std::nullopt);

  l.remove(map, tune);
  EXPECT_EQ(l.status, t + ": CH 16 \u00b7 CC 9 REMOVED.");
  const auto before = l.status;
  l.remove(map, tune);  // nothing left to remove: unchanged
  EXPECT_EQ(l.status, before);
}

TEST_F(LearningTest, RefusedControllersAreExplained) {
  const std::size_t cutoff = row_of("cutoff");
  l.learn(map, cutoff);
  move_controller(map, 0, 1);
  // A refusal is not a result: nothing is collected and the request stays armed, which is why the
  // control is still ringed below.
  EXPECT_EQ(l.poll(map), std::nullopt);
  const std::string wheel = "CC 1 IS THE MODULATION WHEEL: NOT LEARNED. MOVE ANOTHER CONTROLLER.";
  const auto list = l.list_scene(map);
  EXPECT_EQ(list.status, wheel);
  EXPECT_EQ(list.tone, 2);
  const auto scene = l.scene(map, 20);
  EXPECT_EQ(scene.ringed, zt41_panel::controls::index("cutoff"));
  ASSERT_TRUE(scene.note);
  ASSERT_EQ(scene.note->lines.size(), 3u);
  EXPECT_EQ(scene.note->lines[0], std::make_pair("MIDI LEARN: " + std::string(learning::label(cutoff)), Tone::Accent));
  EXPECT_EQ(scene.note->lines[2], std::make_pair(wheel, Tone::Gold));

  // A controller learned after a refusal in the same request shows the result.
  move_controller(map, 0, 7);
  // Learning clears the armed row but keeps the sequence, so the recorded refusal still matches
  // this request. The result has to take precedence over it, or the list would go on showing the
  // wheel message.
  ASSERT_TRUE(l.poll(map));
  EXPECT_EQ(l.list_scene(map).status, std::string(learning::label(cutoff)) + ": CH 1 \u00b7 CC 7.");

  // A new arm leaves the refusal of the old request behind.
  move_controller(map, 0, 1);
  l.learn(map, cutoff);
  // The new arm advances the sequence, so the refusal just recorded no longer matches and the
  // ordinary prompt returns with tone 1.
  EXPECT_EQ(l.list_scene(map).tone, 1);
  EXPECT_EQ(l.scene(map, 20).note->lines[2].second, Tone::Muted);

  const std::pair<unsigned, std::string_view> reasons[] = {
      {0, "CC 0 IS BANK SELECT"}, {38, "CC 38 IS DATA ENTRY"}, {97, "CC 97 IS DATA INCREMENT AND DECREMENT"},
      {100, "CC 100 IS AN RPN OR NRPN NUMBER"}, {123, "CC 123 IS ALL NOTES OFF"},
      {126, "CC 126 IS A CHANNEL MODE MESSAGE"}, {128, "NOT A CONTROL CHANGE"}, {255, "NOT A CONTROL CHANGE"}};
  for (const auto& [n, text] : reasons)
    EXPECT_EQ(learning::refusal_text(n), std::string(text) + ": NOT LEARNED. MOVE ANOTHER CONTROLLER.") << n;
}

TEST_F(LearningTest, CancelAndEscape) {
  const std::size_t glide = row_of("glide");
  bool show_presets = false;
  l.learn(map, glide);
  // Escape does one thing at a time: while a learn is armed it only cancels that, and the next
  // press switches to the presets.
  EXPECT_TRUE(l.list_key(map, key(Named::Escape), show_presets));
  EXPECT_EQ(map.learning(), std::nullopt);
  EXPECT_FALSE(show_presets);
  EXPECT_EQ(l.status, std::string(learning::label(glide)) + ": MIDI LEARN CANCELLED.");
  EXPECT_TRUE(l.list_key(map, key(Named::Escape), show_presets));
  EXPECT_TRUE(show_presets);
  // Every arm and cancel starts a new sequence.
  const std::uint32_t before = map.armed.load();
  l.cancel(map);
  // The row byte is already zero after the earlier cancel, so adding one to the sequence above it
  // raises the word by exactly 256.
  EXPECT_EQ(map.armed.load(), before + 256);
}

TEST_F(LearningTest, ListKeys) {
  bool show = false;
  // Enter arms the selected row, a second Enter cancels it.
  EXPECT_TRUE(l.list_key(map, key(Named::Enter), show));
  EXPECT_EQ(map.learning(), 0u);
  EXPECT_TRUE(l.list_key(map, key(Named::Enter), show));
  EXPECT_EQ(map.learning(), std::nullopt);

  // Typed letters search after the current row, wrapping, the current row last.
  const auto first_with = [](std::string_view prefix, std::size_t after) {
    // Counting from 1 up to and including `ROWS` visits the starting row last, so a lone match
    // finds itself again.
    for (std::size_t i = 1; i <= learning::ROWS; ++i) {
      const std::size_t r = (after + i) % learning::ROWS;
      if (learning::label(r).starts_with(prefix)) return r;
    }
    return after;
  };
  const std::size_t osc = first_with("OS", 0);
  // Guards the search checks: if row 0 were the match, a search that never moved would pass.
  ASSERT_NE(osc, 0u);
  EXPECT_TRUE(l.list_key(map, key(Named::None, "os"), show));
  EXPECT_EQ(l.selected, osc);
  EXPECT_TRUE(l.list_key(map, key(Named::None, "os"), show));
  EXPECT_EQ(l.selected, first_with("OS", osc));
  l.selected = 57;
  const std::size_t t = first_with("T", 57);
  EXPECT_TRUE(l.list_key(map, key(Named::None, "t"), show));
  EXPECT_EQ(l.selected, t);
  EXPECT_LT(t, 57u);  // wrapped around

  struct Case {
    std::size_t selected, scroll;
    Named key;
    std::size_t want_selected, want_scroll;
  };
  // The window shows 17 rows and scrolls only as far as needed. From row 16 with scroll 0,
  // ArrowDown selects 17 and scroll becomes 1, since rows 1 to 17 are then visible. End selects
  // row 57 with scroll 41, as 41 + 16 = 57, but a scroll of 45 already shows that row and stays.
  // Page keys move 17 rows and stop at either end.
  const Case cases[] = {
      {0, 0, Named::End, 57, 41},       {50, 45, Named::End, 57, 45},   {57, 41, Named::Home, 0, 0},
      {16, 0, Named::ArrowDown, 17, 1}, {0, 0, Named::ArrowUp, 0, 0},   {57, 41, Named::ArrowDown, 57, 41},
      {0, 0, Named::PageDown, 17, 1},   {50, 41, Named::PageDown, 57, 41}, {10, 5, Named::PageUp, 0, 0},
  };
  for (const Case& c : cases) {
    l.selected = c.selected;
    l.scroll = c.scroll;
    EXPECT_TRUE(l.list_key(map, key(c.key), show));
    EXPECT_EQ(l.selected, c.want_selected) << static_cast<int>(c.key) << " from " << c.selected;
    EXPECT_EQ(l.scroll, c.want_scroll) << static_cast<int>(c.key) << " from " << c.selected;
  }
  // The return value tells whether the key was taken: a key held with Control and Tab are left to
  // others, while a release is taken.
  EXPECT_FALSE(l.list_key(map, key(Named::ArrowDown, "", true), show));  // with Control
  EXPECT_TRUE(l.list_key(map, key(Named::Delete, "", false, true), show));  // a release
  EXPECT_FALSE(l.list_key(map, key(Named::Tab), show));
}

TEST(LearningPlace, PanelBandAndNowhere) {
  using K = learning::Place::Kind;
  for (std::size_t k = 0; k < learning::BAND_IDS.size(); ++k)
    EXPECT_EQ(learning::place(*learn::knob_of(learning::BAND_IDS[k])), (learning::Place{K::Band, k}));
  EXPECT_EQ(learning::place(row_of("glide")), (learning::Place{K::Panel, *zt41_panel::controls::index("glide")}));
  // 58 is one past the last row, and gives the default place and an empty label instead of reading
  // beyond the table.
  EXPECT_EQ(learning::place(58), learning::Place{});
  EXPECT_EQ(learning::label(58), "");
}

} // namespace
