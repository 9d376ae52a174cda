/*
 * Drives the plugin's pop-up menus the way a user does: a menu is opened on a Learning object, an
 * item is located by hit testing, and a press at that point returns the choice. Presses can also
 * change the MidiMap handed in, so the tests check both the returned choice and the map. Choosing
 * an enabled item closes the menu, which is why it is reopened before the next click, while a
 * disabled item leaves it open.
 */
#include <gtest/gtest.h>

#include "zt41_panel/controls.hpp"
#include "zt41_plugin/learning.hpp"

namespace {

using namespace zt41_plugin;
using learning::Learning;
using learning::MenuChoice;
using learning::Pointer;
using Hit = zt41_panel::interact::PanelHit;
using Kind = MenuChoice::Kind;

// One set of fonts, built at the first call, serves the whole file, so menus are measured and hit
// with the same text sizes.
const zt41_panel::fonts::Fonts& fonts() {
  static const zt41_panel::fonts::Fonts f;
  return f;
}

constexpr double S = 20;

// A point on item `i` of the open menu.
std::pair<double, double> on_item(const Learning& l, std::size_t i) {
  // A menu must be open. The search walks down its middle in half-unit steps until the hit test
  // reports the wanted item, so no row height is assumed here.
  const auto& m = l.menu->menu;
  const auto e = m.extent(fonts());
  const double x = m.x + e.width / 2;
  for (double y = m.y; y < m.y + e.height; y += 0.5) {
    const auto h = m.hit(fonts(), x, y);
    if (h.kind == zt41_panel::learn::MenuHit::Kind::Item && h.item == i) return {x, y};
  }
  // This records a failure without ending the test; the caller goes on with a point at the menu's
  // top edge.
  ADD_FAILURE() << "item " << i << " not found";
  return {x, m.y};
}

MenuChoice click(Learning& l, learn::MidiMap& map, std::size_t item) {
  const auto [x, y] = on_item(l, item);
  return l.press(fonts(), map, x, y);
}

// The id must name an existing control, since the lookup result is dereferenced unchecked.
Pointer panel(std::string_view id) { return {Pointer::Kind::Panel, *zt41_panel::controls::index(id)}; }

TEST(Menus, LearnMenuOfALearnableControl) {
  learn::MidiMap map;
  Learning l;
  const std::size_t glide = *learn::knob_of("glide");
  const std::string label(learning::label(glide));
  l.open_menu(fonts(), map, panel("glide"), std::nullopt, 100, 200, S);
  ASSERT_TRUE(l.menu);
  EXPECT_EQ(l.menu->menu.title, label + " \u00b7 NO MIDI CONTROLLER");
  const std::vector<std::pair<std::string, bool>> items{
      {"MIDI LEARN", true}, {"REMOVE MIDI ASSIGNMENT", false}, {"MIDI ASSIGNMENTS\u2026", true}};
  EXPECT_EQ(l.menu->menu.items, items);

  // The disabled REMOVE leaves the menu open.
  EXPECT_EQ(click(l, map, 1), MenuChoice{Kind::Handled});
  ASSERT_TRUE(l.menu);
  // MIDI LEARN arms it; the menu then offers CANCEL.
  EXPECT_EQ(click(l, map, 0), MenuChoice{Kind::Handled});
  EXPECT_FALSE(l.menu);
  EXPECT_EQ(map.learning(), glide);
  // The click on MIDI LEARN closed the menu, so it has to be opened again to show the armed state.
  l.open_menu(fonts(), map, panel("glide"), std::nullopt, 100, 200, S);
  EXPECT_EQ(l.menu->menu.items[0].first, "CANCEL MIDI LEARN");
  EXPECT_EQ(click(l, map, 0), MenuChoice{Kind::Handled});
  EXPECT_EQ(map.learning(), std::nullopt);

  // Channels are stored from 0 and shown from 1: channel 1 appears as CH 2 in the title.
  map.assign(static_cast<unsigned>(glide), 1, 20);
  l.open_menu(fonts(), map, panel("glide"), std::nullopt, 100, 200, S);
  EXPECT_EQ(l.menu->menu.title, label + " \u00b7 CH 2 \u00b7 CC 20");
  EXPECT_TRUE(l.menu->menu.items[1].second);
  EXPECT_EQ(click(l, map, 2), (MenuChoice{Kind::AssignmentList, static_cast<std::uint8_t>(glide)}));
  l.open_menu(fonts(), map, panel("glide"), std::nullopt, 100, 200, S);
  // The returned choice is not needed; the effect to check is that the assignment is gone from the
  // map.
  click(l, map, 1);
  EXPECT_FALSE(map.assignments()[glide].assigned);

  // A lower-band switch finds its learnable.
  l.open_menu(fonts(), map, {Pointer::Kind::Band, 4}, std::nullopt, 100, 200, S);
  EXPECT_EQ(l.menu->learnable, learn::knob_of("auto_gain"));

  // A click beside the menu closes it and is used up.
  EXPECT_EQ(l.press(fonts(), map, 3000, 1700), MenuChoice{Kind::Handled});
  EXPECT_FALSE(l.menu);
  // The same point again: with no menu left the press reports NoMenu, so a caller can tell a
  // used-up click from a free one.
  EXPECT_EQ(l.press(fonts(), map, 3000, 1700), MenuChoice{Kind::NoMenu});
}

TEST(Menus, UnlearnableTargets) {
  learn::MidiMap map;
  Learning l;
  const std::pair<Hit, std::string_view> info[] = {
      {Hit::control(*zt41_panel::controls::index("pitch_wheel")), "PITCH: MIDI PITCH BEND MOVES IT"},
      {Hit::control(*zt41_panel::controls::index("mod_wheel")), "MODULATION: THE MODULATION WHEEL (CC 1) MOVES IT"},
      {Hit::control(*zt41_panel::controls::index("quality")), "QUALITY: SET PER PLUGIN INSTANCE"},
      {Hit::power_switch(), "POWER: THE HOST'S BYPASS"}};
  for (const auto& [hover, title] : info) {
    l.open_menu(fonts(), map, {}, hover, 100, 200, S);
    ASSERT_TRUE(l.menu) << title;
    EXPECT_EQ(l.menu->menu.title, title);
    EXPECT_EQ(l.menu->menu.items.size(), 2u);
    EXPECT_FALSE(l.menu->menu.items[0].second);
  }
  // The resize corner and nothing at all open nothing and close the open menu.
  for (const auto& hover : {std::optional<Hit>(Hit::resize_corner()), std::optional<Hit>()}) {
    // A menu is opened first so that the check below shows it being closed, not merely that none
    // was opened.
    l.open_quality_menu(fonts(), true, 100, 200, S);
    l.open_menu(fonts(), map, {}, hover, 100, 200, S);
    EXPECT_FALSE(l.menu);
  }
}

TEST(Menus, SettingsMenuChecksAndDisablesTheCurrentChoices) {
  learn::MidiMap map;
  Learning l;
  l.open_settings_menu(fonts(), 1u | (1u << 16), 2000, 100, S);  // REALISTIC, STANDARD, HARDWARE
  ASSERT_TRUE(l.menu);
  const auto& m = l.menu->menu;
  EXPECT_EQ(m.title, "SETTINGS \u00b7 ZT-41 0.2.8");
  // Headings occupy item indices too, so the choices sit at 1, 2, 4, 5, 7, 8, 10 and 11.
  EXPECT_EQ(m.headings, (std::vector<std::size_t>{0, 3, 6, 9}));
  EXPECT_EQ(m.checked, (std::vector<std::size_t>{1, 4, 8}));
  // The x passed in, 2000, ends up as the menu's right edge.
  EXPECT_DOUBLE_EQ(m.x + m.extent(fonts()).width, 2000);
  EXPECT_FALSE(m.items[1].second);
  EXPECT_TRUE(m.items[2].second);
  EXPECT_EQ(click(l, map, 1), MenuChoice{Kind::Handled});  // REALISTIC is set: stays open
  ASSERT_TRUE(l.menu);
  // Each item picks the option that is not set, and the number is the new state: the look is on,
  // so item 2 carries 0; the lettering is off, so item 5 carries 1.
  const std::pair<std::size_t, MenuChoice> choices[] = {
      {2, {Kind::Look, std::nullopt, 0}},      {5, {Kind::Lettering, std::nullopt, 1}},
      {7, {Kind::Dials, std::nullopt, 0}},     {10, {Kind::SizeMenu}},
      {11, {Kind::WhatsNew}}};
  for (const auto& [item, want] : choices) {
    l.open_settings_menu(fonts(), 1u | (1u << 16), 2000, 100, S);
    EXPECT_EQ(click(l, map, item), want) << item;
    EXPECT_FALSE(l.menu);
  }

  l.open_quality_menu(fonts(), false, 100, 200, S);
  // Item 0 switches the indicator on and item 1 switches it off; both calls pick the one that
  // differs from the state the menu was opened with.
  EXPECT_EQ(click(l, map, 0), (MenuChoice{Kind::Indicator, std::nullopt, 1}));
  l.open_quality_menu(fonts(), true, 100, 200, S);
  EXPECT_EQ(click(l, map, 1), (MenuChoice{Kind::Indicator, std::nullopt, 0}));
}

TEST(Menus, SizeMenuAndFitting) {
  learn::MidiMap map;
  Learning l;
  const std::vector<learning::SizeEntry> sizes{{"75%", 2331, true},    {"100%", 3108, true},
                                               {"125%", 3885, true},   {"150%", 4662, false},
                                               {"200%", 6216, false},  {"FIT TO SCREEN", 3600, true}};
  l.open_size_menu(fonts(), sizes, 3108, 2000, 100, S);
  ASSERT_TRUE(l.menu);
  std::vector<bool> enabled;
  for (const auto& item : l.menu->menu.items) enabled.push_back(item.second);
  // An entry is enabled when its own flag is true and its width is not the current one. 100% is
  // 3108, the current width, so it is checked and disabled; 150% and 200% are disabled by their
  // flags.
  EXPECT_EQ(enabled, (std::vector<bool>{true, false, true, false, false, true}));
  EXPECT_EQ(l.menu->menu.checked, std::vector<std::size_t>{1});
  // The choice carries the entry's width, 3600, and not its position in the list.
  EXPECT_EQ(click(l, map, 5), (MenuChoice{Kind::Width, std::nullopt, 3600}));

  // A menu opened low in the tall window moves into the compact one.
  l.open_quality_menu(fonts(), true, 400, 1700, S);
  ASSERT_TRUE(l.menu);
  const auto before = l.menu->menu;
  l.fit_menu(fonts(), learning::FACE);
  EXPECT_EQ(l.menu->menu, before);
  // The menu was opened at y 1700, below the new bottom edge of 1041, so it has to move up; x
  // already fits and must stay.
  l.fit_menu(fonts(), {0, 0, 3108, 1041});
  // A reference into the open menu, so it must not be used once close_menu has run.
  const auto& m = l.menu->menu;
  EXPECT_LE(m.y + m.extent(fonts()).height, 1041);
  EXPECT_DOUBLE_EQ(m.x, before.x);
  EXPECT_EQ(l.scene(map, 20).menu, m);
  l.close_menu();
  EXPECT_FALSE(l.menu);
}

} // namespace
