// What the drawer's screens show: cutting and wrapping, the fields' visible
// window and caret, the rows of both lists, the status lines and scroll marks,
// and that a hover move changes only the rows it touches.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kelmer_materials/utf8.hpp"
#include "zt41_panel/presets/drawer_items.hpp"

namespace {

using namespace zt41_panel::presets;
using namespace zt41_panel::presets::drawer;
using kelmer_materials::utf8::count;

// Neighbouring letters differ, so a cut or shifted window shows up in a comparison, and in plain
// ASCII one character is one byte. 30 letters run A to Z and then A to D.
std::string letters(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
    return s;
}

// The items of one dot row, in order.
std::vector<Item> at_row(const std::vector<Item>& items, std::size_t y) {
    std::vector<Item> out;
    std::copy_if(items.begin(), items.end(), std::back_inserter(out), [y](const Item& i) { return i.y == y; });
    return out;
}

// An item matches only by its whole text, so a mark such as ▲ inside a longer line is not found.
bool shows(const std::vector<Item>& items, std::string_view text) {
    return std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.text == text; });
}

TEST(DrawerText, CutAndWrap) {
    EXPECT_EQ(cut(letters(13), 13), letters(13));
    // The ellipsis takes one of the 13 places, leaving 12 letters.
    EXPECT_EQ(cut(letters(14), 13), letters(12) + "…");
    EXPECT_EQ(cut("é\x01x", 2), "éx");  // filtered before counting
    // At width 0 not even the ellipsis fits.
    EXPECT_EQ(cut("abc", 0), "");

    struct Case {
        std::string text;
        std::size_t width;
        std::vector<std::string> lines;
    };
    // Runs of spaces shrink to one and vanish at both ends. A word longer than the line starts on
    // a line of its own and is split at the width: with width 4, abcdefghij becomes abcd, efgh and
    // ij, and xy moves on because "ij xy" would need 5. Empty text and width 0 give no lines.
    const Case cases[] = {
        {"one two three", 7, {"one two", "three"}},
        {"  spaced\u3000out  ", 27, {"spaced out"}},
        {"a\u00A0b\u2028c\u205Fd\u200Be", 27, {"a b c d\u200Be"}},  // a zero-width space is no space
        {"ab abcdefghij xy", 4, {"ab", "abcd", "efgh", "ij", "xy"}},
        {"abcdefgh", 4, {"abcd", "efgh"}},
        {"", 5, {}},
        {"words", 0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(wrap(c.text, c.width), c.lines) << c.text;
}

TEST(DrawerText, Fields) {
    DrawerScene s;
    s.search = Field(letters(30));
    s.focus = SEARCH_FIELD;
    const auto items = search_screen(s);
    ASSERT_EQ(items.size(), 2u);
    // Of the 30 letters the last 24 stay visible, which keeps the caret at the end in view.
    // Characters are 6 dots wide, so the caret stands at 2 + 24 * 6 = 146.
    EXPECT_EQ(items[0], (Item{letters(30).substr(6), 2, 1, 1.0f, Ink::Amber}));
    EXPECT_EQ(items[1], (Item{"▁", 146, 1, 1.0f, Ink::Amber}));

    DrawerScene empty;
    // An empty field shows its name as a faint placeholder; focus raises it from 0.4 to 0.6 and
    // puts the caret over its first character.
    EXPECT_EQ(search_screen(empty), (std::vector<Item>{{"SEARCH", 2, 1, 0.4f, Ink::Amber}}));
    empty.focus = SEARCH_FIELD;
    EXPECT_EQ(search_screen(empty),
              (std::vector<Item>{{"SEARCH", 2, 1, 0.6f, Ink::Amber}, {"▁", 2, 1, 1.0f, Ink::Amber}}));
    empty.midi = MidiList{};  // no caret while the MIDI list shows
    EXPECT_EQ(search_screen(empty).size(), 1u);

    DrawerScene saving;
    saving.prompt = Prompt{Prompt::Kind::SaveAs, false};
    saving.focus = SAVE_TAGS_FIELD;
    // Label and field share a row: TAGS starts at 3, and five character cells of 6 dots further on
    // the field begins at 33.
    const auto status = status_screen(saving);
    EXPECT_EQ(at_row(status, 32), (std::vector<Item>{{"TAGS", 3, 32, 0.7f, Ink::Amber},
                                                     {"bass, dark", 33, 32, 0.6f, Ink::Amber},
                                                     {"▁", 33, 32, 1.0f, Ink::Amber}}));
    EXPECT_EQ(field_items(saving, EDIT_FIELD, ""), std::vector<Item>{});  // not open in this prompt

    // A selected name is underlined whole instead of showing a caret.
    saving.focus = SAVE_NAME_FIELD;
    saving.save_name = Field::selected_whole("Felt");
    EXPECT_EQ(field_items(saving, SAVE_NAME_FIELD, ""),
              (std::vector<Item>{{"Felt", 33, 22, 1.0f, Ink::Amber}, {"▁▁▁▁", 33, 22, 1.0f, Ink::Amber}}));
}

TEST(DrawerText, PresetRows) {
    DrawerScene s;
    // The text before the tags is 33 characters: 4 for the marks, 27 shared by name and badge, and
    // a gap of 2. A badge takes its room from the name: YOURS and a space leave 21, so the 30
    // letters become 20 and an ellipsis.
    s.rows = {Row{letters(30), "bass dark", "YOURS", true, false}, Row{"Lead", "", std::nullopt, false, true},
              Row{"Pad", letters(40), "EDITED", false, false}};
    s.total = 3;
    const auto items = list_screen(s);
    const auto first = at_row(items, 11);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].text, "  ★ " + letters(20) + "… YOURS  bass dark");
    EXPECT_EQ(first[0].level, 0.65f);
    const auto loaded = at_row(items, 20);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], (Item{"▶ ☆ Lead" + std::string(25, ' '), 2, 20, 1.0f, Ink::Pale}));
    const auto long_tags = at_row(items, 29)[0].text;
    // 33 characters come before the tags and 26 remain for them, so the 40 letters are cut to 25
    // and an ellipsis.
    EXPECT_EQ(count(long_tags), 59u);
    // The ellipsis is three bytes long in UTF-8, though it counts as one character above.
    EXPECT_EQ(long_tags.substr(long_tags.size() - 3), "…");
    // The view's word is lit and underlined; the others are faint.
    EXPECT_EQ(at_row(items, 1)[1], (Item{"▁▁▁", 2, 1, 1.0f, Ink::Amber}));
    EXPECT_EQ(at_row(items, 1)[2].level, 0.4f);

    // Pointing at the loaded row's star keeps its ink and repeats the star.
    s.hover = DrawerTarget::row_mark(1);
    // The star is the third character of the row, so its copy lies at 2 + 2 * 6 = 14.
    const auto marked = at_row(list_screen(s), 20);
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_EQ(marked[1], (Item{"☆", 14, 20, 1.0f, Ink::Pale}));

    DrawerScene none;
    // Presets exist but no row is given, as when a search excludes them all; the status still
    // names the total.
    none.total = 4;
    const auto nothing = list_screen(none);
    EXPECT_TRUE(shows(nothing, "NO PRESET MATCHES"));
    const auto st = status_screen(none);
    EXPECT_EQ(at_row(st, 2)[0].text, "NO PRESET");
    EXPECT_TRUE(at_row(st, 12).empty());
    EXPECT_TRUE(at_row(st, 22).empty());
    EXPECT_EQ(at_row(st, 72)[0].text, "0 OF 4 PRESETS SHOWN");
}

TEST(DrawerText, ScrollMarks) {
    struct Case {
        std::size_t tags, tag_scroll, rows, list_scroll;
        bool tag_up, tag_down, list_up, list_down;
    };
    // The tag window holds 32 and the list 17. One entry more brings the down mark at scroll 0,
    // and after scrolling by 1 only the up mark remains; an exact fit shows neither.
    const Case cases[] = {
        {33, 0, 18, 0, false, true, false, true},
        {33, 1, 18, 1, true, false, true, false},
        {32, 0, 17, 0, false, false, false, false},
    };
    for (const Case& c : cases) {
        DrawerScene s;
        for (std::size_t i = 0; i < c.tags; ++i) s.tags.push_back({"t", false});
        for (std::size_t i = 0; i < c.rows; ++i) s.rows.push_back(Row{"p", "", std::nullopt, false, false});
        s.tag_scroll = c.tag_scroll;
        s.list_scroll = c.list_scroll;
        const auto tags = tags_screen(s), list = list_screen(s);
        EXPECT_EQ(shows(tags, "▲"), c.tag_up) << c.tags << " " << c.tag_scroll;
        EXPECT_EQ(shows(tags, "▼"), c.tag_down) << c.tags << " " << c.tag_scroll;
        EXPECT_EQ(shows(list, "▲"), c.list_up) << c.rows << " " << c.list_scroll;
        EXPECT_EQ(shows(list, "▼"), c.list_down) << c.rows << " " << c.list_scroll;
    }
}

TEST(DrawerText, MidiRows) {
    DrawerScene s;
    MidiList m;
    // 15 characters before the letters make 45 in all, too long for the idle and the selected row
    // alike, so the limit of each becomes visible.
    const std::string assignment = "CH 16 · CC 120 " + letters(30);
    m.rows = {{"CUTOFF", assignment, false}, {"EMPHASIS", assignment, false}, {"DECAY", "", true}};
    m.selected = 1;
    m.hint = "UP/DOWN: CHOOSE · ENTER: LEARN";
    m.rule = "controllers 0 and 32 never";
    s.midi = m;
    const auto items = list_screen(s);
    // Idle row: no actions, assignment cut to 31.
    const auto idle = at_row(items, 11);
    ASSERT_EQ(idle.size(), 2u);
    EXPECT_EQ(count(idle[1].text), 31u);
    // Selected row: REMOVE and LEARN, assignment cut to 16.
    const auto chosen = at_row(items, 20);
    ASSERT_EQ(chosen.size(), 4u);
    EXPECT_EQ(count(chosen[1].text), 16u);
    // REMOVE comes first in the items although it stands to the right of LEARN, whose five
    // characters and a gap of two fill the 42 dots from 278 to 320.
    EXPECT_EQ(chosen[2], (Item{"REMOVE", 320, 20, 0.85f, Ink::Amber}));
    EXPECT_EQ(chosen[3], (Item{"LEARN", 278, 20, 0.85f, Ink::Amber}));
    // Armed row: the whole prompt beside CANCEL.
    const auto armed = at_row(items, 29);
    ASSERT_EQ(armed.size(), 3u);
    EXPECT_EQ(armed[1], (Item{"MOVE A CONTROLLER NOW", 170, 29, 1.0f, Ink::Amber}));
    EXPECT_EQ(armed[2], (Item{"CANCEL", 320, 29, 0.65f, Ink::Amber}));

    const auto tags = tags_screen(s);
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[1], (Item{"ENTER: LEARN", 3, 10, 0.475f, Ink::Amber}));
    EXPECT_EQ(tags[2], (Item{"controllers 0 and 32 never", 3, 28, 0.4f, Ink::Amber}));
}

TEST(DrawerText, StatusLines) {
    DrawerScene s;
    s.current = Current{letters(25), "warm", "EDITED", true};
    // At 27 characters a line this wraps into three, the first being A NEWER RELEASE 0.3.0 IS;
    // that is the line left out below.
    s.update.status = "A NEWER RELEASE 0.3.0 IS OUT; YOUR VERSION IS 0.2.8 AND IT IS OLD";
    s.update.action = "GET IT";
    s.update.tone = 1;
    auto items = status_screen(s);
    EXPECT_EQ(at_row(items, 12)[0].text, "★ YOUR EDIT OF THE FACTORY…");  // cut to the line
    EXPECT_EQ(at_row(items, 82)[0].text, "OUT; YOUR VERSION IS 0.2.8");  // the last two of three lines
    EXPECT_EQ(at_row(items, 92)[0].text, "AND IT IS OLD");
    EXPECT_EQ(at_row(items, 102)[0], (Item{"[ GET IT ]", 3, 102, 0.65f, Ink::Amber}));
    s.update.status = "UP TO DATE";
    items = status_screen(s);
    EXPECT_TRUE(at_row(items, 82).empty());
    // A single line takes the lower row, next to where the action stands, and leaves the upper one
    // empty.
    EXPECT_EQ(at_row(items, 92)[0].text, "UP TO DATE");

    s.prompt = Prompt{Prompt::Kind::Delete, true};
    items = status_screen(s);
    // Only the name is shortened, so the question mark survives: 7 + 18 + 1 + 1 = 27.
    EXPECT_EQ(at_row(items, 2)[0].text, "DELETE " + letters(18) + "…?");
    EXPECT_EQ(count(at_row(items, 2)[0].text), 27u);
    EXPECT_EQ(at_row(items, 22)[0].text, "RESTORE BRINGS IT BACK");
    EXPECT_TRUE(at_row(items, 102).empty());  // no update lines under a prompt
}

// A status message fits its lines: a file error keeps the file's name and
// the error, its folders left out; a text that still does not fit ends its
// last line with "…". A message that fits is shown as it is.
TEST(DrawerText, MessagesFitTheirLines) {
    // The path is longer than a line and has a space in one folder, so shortening it cannot treat
    // a space as the end of the path.
    const std::string deep = "/home/me/.local/share/Nimbel Works/ZT-41/Presets/";
    struct Case {
        std::optional<Prompt> prompt;
        std::string message;
        std::vector<std::string> lines;
    };
    // In the first case the shortened name and colon take 17 characters, and " Permission" would
    // make 28, one too many, so the error moves to the next line. The lock message still needs
    // three lines without its folders, with "presets" alone on the third, so its second line ends
    // in an ellipsis.
    const Case cases[] = {
        {std::nullopt, deep + "Felt Bass.toml: Permission denied", {"\u2026/Felt Bass.toml:", "Permission denied"}},
        {Prompt{Prompt::Kind::SaveAs, false}, deep + "Felt Bass.toml: Input/output error",
         {"\u2026/Felt Bass.toml:", "Input/output error"}},
        {Prompt{Prompt::Kind::Rename, false}, "There is already a file " + deep + "Felt Bass.toml",
         {"There is already a file", "\u2026/Felt Bass.toml"}},
        {Prompt{Prompt::Kind::SaveAs, false}, deep + ".lock: another instance is still changing the presets",
         {"\u2026/.lock: another instance", "is still changing the\u2026"}},
        {std::nullopt, "/a/b.toml: gone", {"/a/b.toml: gone"}},
        {Prompt{Prompt::Kind::Delete, false}, "Saved Felt Bass.", {"Saved Felt Bass."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        DrawerScene s;
        s.prompt = c.prompt;
        s.message = c.message;
        const auto items = status_screen(s);
        // The message's lines: browsing 4..6, a save form 5..6, another prompt 4..5.
        const std::size_t first = !c.prompt ? 4 : c.prompt->kind == Prompt::Kind::SaveAs ? 5 : 4;
        const std::size_t given = !c.prompt ? 3 : 2;
        std::vector<std::string> shown;
        for (std::size_t l = first; l < first + given; ++l)
            for (const Item& i : at_row(items, 10 * l + 2)) {
                EXPECT_LE(count(i.text), 27u);
                shown.push_back(i.text);
            }
        EXPECT_EQ(shown, c.lines);
    }
}

TEST(DrawerText, HoverMoveChangesTwoRows) {
    DrawerScene s;
    for (int i = 0; i < 20; ++i) {
        std::string name = "p";
        name += std::to_string(i);
        // Row 3 is the loaded one and lies outside the hovered pair, so its different ink plays no
        // part in the change.
        s.rows.push_back(Row{name, "", std::nullopt, false, i == 3});
    }
    s.total = 20;
    s.hover = DrawerTarget::row(4);
    const auto before = screen_items(s);
    s.hover = DrawerTarget::row(5);
    const auto after = screen_items(s);
    for (std::size_t w = 0; w < screen_count; ++w) {
        if (w == static_cast<std::size_t>(Window::List)) continue;
        EXPECT_EQ(before[w], after[w]);
    }
    const auto& a = before[static_cast<std::size_t>(Window::List)];
    const auto& b = after[static_cast<std::size_t>(Window::List)];
    // Items are compared by index below, which works only while the hover adds or removes none.
    ASSERT_EQ(a.size(), b.size());
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) changed.push_back(a[i].y);
    // Rows are 9 dots apart starting at 11, so these are 47 and 56. Each y may appear only once: a
    // second changed item in either row would fail too.
    EXPECT_EQ(changed, (std::vector<std::size_t>{11 + 9 * 4, 11 + 9 * 5}));
}

} // namespace
