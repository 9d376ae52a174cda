// The drawer renderer: what a change repaints, how dots and keys are lit, and
// that a frame brought up to date step by step is the frame a new renderer
// draws for the same scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zt41_panel/presets/drawer_renderer.hpp"

namespace {

using namespace zt41_panel::presets;
using namespace zt41_panel::presets::drawer;

DrawerScene browsing() {
    DrawerScene s;
    for (int i = 0; i < 40; ++i) s.tags.push_back({"tag" + std::to_string(i), i == 2});
    for (int i = 0; i < 24; ++i)
        s.rows.push_back(Row{"Preset " + std::to_string(i), "bass dark", i == 1 ? std::optional<std::string_view>("YOURS")
                                                                                : std::nullopt,
                             i % 3 == 0, i == 3});
    s.total = 30;
    s.current = Current{"Preset 3", "bass dark", std::nullopt, true};
    s.update = {"A NEWER RELEASE IS OUT", "GET 0.3.0", 1};
    s.message = "Loaded.";
    return s;
}

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int count = 0;
};

// Where two frames of one size differ.
Box difference(const canvas::Picture& a, const canvas::Picture& b) {
    Box box;
    a.flush();
    b.flush();
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.row(y)[x] != b.row(y)[x]) {
                ++box.count;
                box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
                box.x1 = std::max(box.x1, x + 1), box.y1 = std::max(box.y1, y + 1);
            }
    return box;
}

// A frame drawn from nothing: a rescale away and back drops everything but
// the pictures, and the shared still stays the same.
const canvas::Picture& fresh(DrawerRenderer& r, const DrawerScene& scene) {
    const double s = r.scale();
    r.rescale(s * 2);
    r.rescale(s);
    r.render(scene);
    return r.frame();
}

TEST(DrawerRenderer, DirtySpansAndLitDots) {
    const auto row = [](std::size_t y, std::string text) { return Item{std::move(text), 2, y, 0.65f, Ink::Amber}; };
    const std::vector<Item> before{row(11, "A"), row(20, "B"), row(29, "C"), row(38, "D")};
    using Spans = std::vector<std::pair<double, double>>;
    EXPECT_EQ(dirty_spans(before, {row(11, "A"), row(20, "b"), row(29, "c"), row(38, "D")}),
              (Spans{{18.5, 38.5}}));
    EXPECT_EQ(dirty_spans(before, {row(11, "a"), row(20, "B"), row(29, "c"), row(38, "D")}),
              (Spans{{9.5, 20.5}, {27.5, 38.5}}));
    EXPECT_EQ(dirty_spans(before, {row(11, "A"), row(20, "B"), row(29, "C")}), (Spans{{36.5, 47.5}}));
    EXPECT_TRUE(dirty_spans(before, before).empty());

    // "I" and "T" share their top bar: a tie goes to pale, a brighter level wins.
    const Screen& sc = screen(Window::Search);
    const auto at = [&](const std::vector<std::pair<float, Ink>>& grid, int i) { return grid[i]; };
    const auto tie = lit_dots(sc, {{"T", 0, 0, 0.65f, Ink::Amber}, {"I", 0, 0, 0.65f, Ink::Pale}});
    EXPECT_EQ(at(tie, 1), (std::pair{0.65f, Ink::Pale}));
    const auto brighter = lit_dots(sc, {{"T", 0, 0, 1.0f, Ink::Amber}, {"I", 0, 0, 0.65f, Ink::Pale}});
    EXPECT_EQ(at(brighter, 1), (std::pair{1.0f, Ink::Amber}));
    // Dots past the grid are dropped, not wrapped.
    const auto edge = lit_dots(sc, {{"TT", static_cast<std::size_t>(sc.n() - 3), 0, 1.0f, Ink::Amber}});
    EXPECT_EQ(at(edge, sc.n() - 3).first, 1.0f);
    EXPECT_EQ(at(edge, sc.n() + 3).first, 0.0f);

    EXPECT_EQ(step(0.7f), 28);
    EXPECT_EQ(step(0.65f), 26);
    EXPECT_EQ(step(0.475f), 19);
    EXPECT_EQ(step(1.0f), 40);
}

TEST(DrawerRenderer, KeysLitDimmedAndHovered) {
    DrawerScene s = browsing();
    s.current->origin = "EDITED";
    EXPECT_EQ(keys_state(s), (KeysShown{{}, {}, std::nullopt}));
    s.prompt = Prompt{Prompt::Kind::Delete, true};
    s.hover = DrawerTarget::button(PresetKey::Init);
    EXPECT_EQ(keys_state(s), (KeysShown{{PresetKey::Delete}, {}, PresetKey::Init}));
    s.midi = MidiList{};
    EXPECT_EQ(keys_state(s).lit, std::vector<PresetKey>{PresetKey::MidiLearn});

    DrawerRenderer r(1.0);
    DrawerScene edited = browsing();
    edited.current->origin = "EDITED";
    ASSERT_TRUE(r.render(edited));
    const canvas::Picture available = r.frame();
    DrawerScene mine = edited;
    mine.current->origin = "YOURS";
    ASSERT_TRUE(r.render(mine));
    // REVERT's face, away from its rounded corners: 0.68 of its light.
    const Key& revert = key(PresetKey::Revert);
    int checked = 0;
    for (int y = static_cast<int>(revert.cy - 20); y < revert.cy + 20; ++y)
        for (int x = static_cast<int>(revert.cx - 70); x < revert.cx + 70; x += 7) {
            const std::uint32_t a = available.pixel(x, y), b = r.frame().pixel(x, y);
            for (int shift : {0, 8, 16}) {
                const double want = ((a >> shift) & 0xff) * 0.68;
                EXPECT_NEAR((b >> shift) & 0xff, want, 1.0) << x << "," << y;
            }
            ++checked;
        }
    EXPECT_GT(checked, 100);

    // Moving the pointer from one key to another repaints the key block only.
    mine.hover = DrawerTarget::button(PresetKey::Rename);
    ASSERT_TRUE(r.render(mine));
    const canvas::Picture before = r.frame();
    mine.hover = DrawerTarget::button(PresetKey::Close);
    ASSERT_TRUE(r.render(mine));
    const Box moved = difference(before, r.frame());
    EXPECT_GT(moved.count, 0);
    EXPECT_GE(moved.x0, 2334);
    EXPECT_LE(moved.x1, 3054);
    EXPECT_LE(moved.y1, 237);

    // A prompt presses its key in.
    DrawerScene renaming = mine;
    renaming.prompt = Prompt{Prompt::Kind::Rename, false};
    ASSERT_TRUE(r.render(renaming));
    const Key& rename = key(PresetKey::Rename);
    const auto light = [](std::uint32_t p) { return ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff); };
    EXPECT_LT(light(r.frame().pixel(static_cast<int>(rename.cx), static_cast<int>(rename.cy + 15))),
              light(before.pixel(static_cast<int>(rename.cx), static_cast<int>(rename.cy + 15))));
}

TEST(DrawerRenderer, ChangesAndRescale) {
    DrawerRenderer r(1.0);
    const DrawerScene empty;
    EXPECT_TRUE(r.render(empty));  // still and every screen, though nothing is lit
    EXPECT_EQ(r.frame().width(), 3108);
    EXPECT_EQ(r.frame().height(), 734);
    EXPECT_FALSE(r.render(empty));
    DrawerScene s = browsing();
    EXPECT_TRUE(r.render(s));
    EXPECT_FALSE(r.render(s));
    s.message = "Saved.";
    EXPECT_TRUE(r.render(s));
    s.hover = DrawerTarget::inert();  // a new target, though it lights nothing
    EXPECT_FALSE(r.render(s));
    s.hover = DrawerTarget::row(5);
    EXPECT_TRUE(r.render(s));

    r.rescale(1.0);
    EXPECT_FALSE(r.render(s));
    r.rescale(1.5);
    EXPECT_TRUE(r.render(s));
    EXPECT_EQ(r.frame().width(), 4662);
    EXPECT_EQ(r.frame().height(), 1101);
    EXPECT_EQ(r.still()->width(), 4662);
}

// The frame brought up to date through a sequence of scenes is the frame a
// renderer draws from nothing, at every step. Repaints restore only the dot
// rows near a change, so a dot's glow cut off at a span's edge would show.
TEST(DrawerRenderer, StepByStepEqualsFresh) {
    for (const double s : {1.0, 1.5}) {
        DrawerRenderer steps(s), reference(s);
        std::vector<std::pair<std::string, DrawerScene>> script;
        DrawerScene scene = browsing();
        script.push_back({"start", scene});
        for (std::size_t row : {4, 5, 6, 3}) {
            scene.hover = DrawerTarget::row(row);
            script.push_back({"hover row " + std::to_string(row), scene});
        }
        scene.hover = DrawerTarget::row_mark(2);
        script.push_back({"hover star", scene});
        for (const char* typed : {"b", "ba", "bas"}) {
            scene.search = Field(typed);
            scene.focus = SEARCH_FIELD;
            script.push_back({std::string("typing ") + typed, scene});
        }
        scene.rows.erase(scene.rows.begin() + 10, scene.rows.end());
        script.push_back({"fewer rows", scene});
        scene.prompt = Prompt{Prompt::Kind::Rename, false};
        scene.edit = Field("Preset 3");
        scene.focus = EDIT_FIELD;
        script.push_back({"rename", scene});
        scene.edit.insert("x");
        script.push_back({"rename typing", scene});
        scene.prompt = Prompt{Prompt::Kind::SaveAs, false};
        scene.focus = SAVE_NAME_FIELD;
        script.push_back({"save as", scene});
        scene.prompt.reset();
        scene.focus.reset();
        MidiList midi;
        for (int i = 0; i < 30; ++i) midi.rows.push_back({"CONTROL " + std::to_string(i), i % 4 ? "" : "CH 1 · CC 7", i == 2});
        midi.hint = "UP/DOWN: CHOOSE · ENTER: LEARN · DEL: REMOVE";
        midi.rule = "CONTROLLERS 0, 32 AND 120 TO 127 ARE NEVER LEARNED";
        midi.status = "CHOOSE A CONTROL";
        scene.midi = midi;
        script.push_back({"midi list", scene});
        scene.midi->selected = 1;
        script.push_back({"midi select", scene});
        scene.hover = DrawerTarget::midi_action(MidiAction::Remove, 4);
        script.push_back({"midi action hover", scene});
        scene.midi->scroll = 3;
        script.push_back({"midi scroll", scene});
        scene.midi.reset();
        scene.list_scroll = 1;
        scene.tag_scroll = 2;
        script.push_back({"scrolled", scene});
        scene.hover = DrawerTarget::button(PresetKey::Tags);
        script.push_back({"key hover", scene});
        scene.hover = DrawerTarget::tag(5);
        script.push_back({"tag hover", scene});

        for (const auto& [what, step_scene] : script) {
            steps.render(step_scene);
            const Box d = difference(steps.frame(), fresh(reference, step_scene));
            EXPECT_EQ(d.count, 0) << "scale " << s << ", " << what << ": (" << d.x0 << "," << d.y0 << ")-(" << d.x1
                                  << "," << d.y1 << ")";
        }
    }
}

} // namespace
