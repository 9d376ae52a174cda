// The drawer's hit test at the edges of its areas, the MIDI action spans and
// which keys are shown unavailable.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "zt41_panel/presets/drawer_layout.hpp"

namespace {

using namespace zt41_panel::presets;
using namespace zt41_panel::presets::drawer;

// The counts are picked for the edges: 13 tags in two columns leave the last line half full, and
// five rows leave list row 5 empty.
DrawerScene browsing() {
    DrawerScene s;
    // Appended, not prepended: GCC 12 warns falsely (-Wrestrict) on a
    // literal prepended to a string here.
    for (int i = 0; i < 13; ++i) s.tags.push_back({std::string("t").append(std::to_string(i)), false});
    // The scroll counts lines of two tags, so the first visible line starts at tag 2 * 6 = 12, the
    // last one, with nothing to its right.
    s.tag_scroll = 6;
    for (int i = 0; i < 5; ++i)
        s.rows.push_back(Row{std::string("p").append(std::to_string(i)), "", std::nullopt, false, false});
    return s;
}

DrawerScene with_midi() {
    DrawerScene s = browsing();
    MidiList m;
    // One row for each set of actions: assigned, unassigned and armed. The cases below address
    // them as rows 0, 1 and 2.
    m.rows = {{"CUTOFF", "CH 1 · CC 74", false}, {"EMPHASIS", "", false}, {"DECAY", "", true}};
    s.midi = m;
    return s;
}

// Drawer coordinates of the centre of dot (cx, row) of the list window.
double list_x(double column) { return 816 + 4 * (2 + 6 * column + 2); }
// A dot is 4 units. Rows are 9 dots apart and start 11 dots below the window's top at 53; the last
// 4 dots reach the row's middle, so row 1 gives 53 + 4 * 24 = 149. In list_x a character cell is 6
// dots wide after a margin of 2, so column 1 gives 816 + 4 * 10 = 856.
double list_y(int row) { return 53 + 4 * (11 + 9 * row + 4); }

TEST(DrawerHit, PointsOfTheDrawer) {
    // Comparisons with NaN are false, so a bounds check written as "less than the left edge or
    // past the right one" would let it through as inside.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const DrawerScene b = browsing();
    const DrawerScene m = with_midi();
    // Holds a prompt and an update action together, so that the link's place can be tried while
    // the prompt occupies the same window: the prompt wins and the point is inert.
    DrawerScene saving = browsing();
    saving.prompt = Prompt{Prompt::Kind::SaveAs, false};
    saving.update.action = "GET 0.3";
    DrawerScene updating = browsing();
    updating.update.action = "GET 0.3";  // "[ GET 0.3 ]": 11 characters

    // In `want`, nullopt means the point is outside the drawer, while inert() means it is inside
    // but over nothing that reacts.
    struct Case {
        const char* what;
        const DrawerScene* scene;
        double x, y;
        std::optional<DrawerTarget> want;
    };
    // Right and bottom limits are exclusive: 3108 and 734 are outside, 3107.9 and 733.9 inside.
    // The tag columns meet between 402.4 and 402.5. In a list row, columns 1 and 3 hit the mark,
    // while 0 and 4 on either side hit the row. The update link has 11 characters, so column 10 is
    // its last and column 11 is past it.
    const Case cases[] = {
        {"outside right", &b, 3108, 0, std::nullopt},
        {"outside bottom", &b, 0, 734, std::nullopt},
        {"outside left", &b, -0.1, 10, std::nullopt},
        {"NaN", &b, nan, 10, std::nullopt},
        {"NaN y", &b, 10, nan, std::nullopt},
        {"just inside the far corner", &b, 3107.9, 733.9, DrawerTarget::inert()},
        {"RENAME's corner", &b, 2336, 64.5, DrawerTarget::button(PresetKey::Rename)},
        {"left of RENAME", &b, 2335.9, 64.5, DrawerTarget::inert()},
        {"INIT over REVERT", &b, 2965, 31, DrawerTarget::button(PresetKey::Init)},
        {"CLOSE", &b, 2965, 197, DrawerTarget::button(PresetKey::Close)},
        {"search", &b, 63, 51, DrawerTarget::field(0)},
        {"search's right edge", &b, 750, 60, DrawerTarget::inert()},
        {"between search and tags", &b, 100, 98, DrawerTarget::inert()},
        {"tag line 0 left", &b, 100, 115, DrawerTarget::tag(12)},
        {"tag right column past the tags", &b, 402.5, 115, DrawerTarget::inert()},
        {"tag left column at its edge", &b, 402.4, 115, DrawerTarget::tag(12)},
        {"tags while the MIDI list shows", &m, 100, 115, DrawerTarget::inert()},
        {"header ALL", &b, list_x(1), 60, DrawerTarget::column(0)},
        {"header gap 3", &b, list_x(3), 60, DrawerTarget::inert()},
        {"header gap 5", &b, list_x(5), 60, DrawerTarget::inert()},
        {"header FAVORITES", &b, list_x(14), 60, DrawerTarget::column(1)},
        {"header gap 17", &b, list_x(17), 60, DrawerTarget::inert()},
        {"header MINE", &b, list_x(21), 60, DrawerTarget::column(2)},
        {"left of the first cell", &b, 816, list_y(1), DrawerTarget::row(1)},
        {"row cell 0", &b, list_x(0), list_y(1), DrawerTarget::row(1)},
        {"row cell 1", &b, list_x(1), list_y(1), DrawerTarget::row_mark(1)},
        {"row cell 3", &b, list_x(3), list_y(1), DrawerTarget::row_mark(1)},
        {"row cell 4", &b, list_x(4), list_y(1), DrawerTarget::row(1)},
        {"under the last row", &b, list_x(8), list_y(5), DrawerTarget::inert()},
        {"MIDI remove", &m, list_x(55), list_y(0), DrawerTarget::midi_action(MidiAction::Remove, 0)},
        {"MIDI between remove and learn", &m, list_x(52), list_y(0), DrawerTarget::midi_row(0)},
        {"MIDI learn of an assigned row", &m, list_x(46), list_y(0), DrawerTarget::midi_action(MidiAction::Learn, 0)},
        {"MIDI unassigned 53", &m, list_x(53), list_y(1), DrawerTarget::midi_row(1)},
        {"MIDI unassigned 54", &m, list_x(54), list_y(1), DrawerTarget::midi_action(MidiAction::Learn, 1)},
        {"MIDI armed 53", &m, list_x(53), list_y(2), DrawerTarget::midi_action(MidiAction::Cancel, 2)},
        {"MIDI armed 59", &m, list_x(59), list_y(2), DrawerTarget::midi_row(2)},
        {"MIDI under the last row", &m, list_x(0), list_y(3), DrawerTarget::inert()},
        {"update link", &updating, 2357 + 4 * (3 + 6 * 10 + 2), 247.5 + 4 * 104, DrawerTarget::update_link()},
        {"past the update link", &updating, 2357 + 4 * (3 + 6 * 11 + 2), 247.5 + 4 * 104, DrawerTarget::inert()},
        {"update link under a prompt", &saving, 2357 + 20, 247.5 + 4 * 104, DrawerTarget::inert()},
        {"save name", &saving, 2400, 247.5 + 4 * 24, DrawerTarget::field(2)},
        {"save tags", &saving, 2400, 247.5 + 4 * 34, DrawerTarget::field(3)},
        {"status line 0 in a prompt", &saving, 2400, 250, DrawerTarget::inert()},
    };
    for (const Case& c : cases) EXPECT_EQ(drawer_hit(*c.scene, c.x, c.y), c.want) << c.what;
}

TEST(DrawerHit, HugeScrollsSaturate) {
    DrawerScene s = browsing();
    // Both scrolls sit at or near the largest std::size_t, where adding a line number to them or
    // doubling them can wrap round to a small index.
    s.tag_scroll = std::numeric_limits<std::size_t>::max();
    s.list_scroll = std::numeric_limits<std::size_t>::max() - 2;
    EXPECT_EQ(drawer_hit(s, 500, 115), DrawerTarget::inert());
    EXPECT_EQ(drawer_hit(s, list_x(8), list_y(16)), DrawerTarget::inert());
    // Converting a double as large as 1e300 to an integer is undefined in C++, so the coordinate
    // has to be limited before it becomes a row number.
    EXPECT_EQ(list_hit(5, std::numeric_limits<std::size_t>::max(), 10, 1e300), DrawerTarget::inert());
}

// The end column is exclusive and the last action ends at 59. REMOVE takes six columns from 53;
// two blank columns then put the end of LEARN at 51 and its start at 51 - 5 = 46. An armed row
// offers CANCEL alone, even when it is assigned.
TEST(DrawerHit, MidiSpansAreLaidFromTheRight) {
    EXPECT_EQ(midi_spans(false, false), (std::vector<Span>{{MidiAction::Learn, "LEARN", 54, 59}}));
    EXPECT_EQ(midi_spans(true, true), (std::vector<Span>{{MidiAction::Cancel, "CANCEL", 53, 59}}));
    EXPECT_EQ(midi_spans(true, false),
              (std::vector<Span>{{MidiAction::Remove, "REMOVE", 53, 59}, {MidiAction::Learn, "LEARN", 46, 51}}));
}

TEST(DrawerHit, UnavailableKeys) {
    DrawerScene s;
    EXPECT_EQ(keys_shown(s),
              (std::vector<PresetKey>{PresetKey::Rename, PresetKey::Tags, PresetKey::Delete, PresetKey::Revert}));
    // A preset of the user's own without edits can be renamed, tagged and deleted, but has nothing
    // to revert. Once its origin reads EDITED, REVERT becomes available too.
    s.current = Current{"Mine", "", "YOURS", false};
    EXPECT_EQ(keys_shown(s), std::vector<PresetKey>{PresetKey::Revert});
    s.current->origin = "EDITED";
    EXPECT_TRUE(keys_shown(s).empty());
}

} // namespace
