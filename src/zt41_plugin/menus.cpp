// The four pop-up menus of the editor and the click on an open menu.
#include "zt41_plugin/library/text.hpp"

#include "zt41_panel/controls.hpp"
#include "zt41_plugin/learning.hpp"
#include "zt41_plugin/whats_new.hpp"

namespace zt41_plugin::learning {

namespace {

using zt41_panel::learn::Menu;

// Appends to both lists at once, so a row's index in the menu is also the index of its action.
// press() looks the action up by that index; a row added to only one list would shift every later
// action.
void add(Open& open, std::string text, bool enabled, Item item) {
  open.menu.items.emplace_back(std::move(text), enabled);
  open.actions.push_back(item);
}

// The learnable a right-clicked target stands for: the first whose id matches.
std::optional<std::uint8_t> learnable_of(Pointer target) {
  // Both indexes are checked against their tables before use, so an out-of-range target gives no
  // learnable.
  std::string_view id;
  if (target.kind == Pointer::Kind::Band && target.index < BAND_IDS.size()) id = BAND_IDS[target.index];
  else if (target.kind == Pointer::Kind::Panel && target.index < zt41_panel::controls::count)
    id = zt41_panel::controls::table[target.index].id;
  else return std::nullopt;
  return learn::knob_of(id);
}

} // namespace

// Placement comes last, once the title and rows are complete, and the result replaces a menu that
// is already open.
void Learning::place_menu(const zt41_panel::fonts::Fonts& fonts, Open open, double x, double y) {
  open.menu = open.menu.placed(fonts, FACE, x, y);
  menu = std::move(open);
}

void Learning::place_right(const zt41_panel::fonts::Fonts& fonts, Open open, double right, double y) {
  // The width is read before `open` is moved away. With the right edge at 500 and a width of 180,
  // the menu is asked for at x = 320.
  const double width = open.menu.extent(fonts).width;
  place_menu(fonts, std::move(open), right - width, y);
}

void Learning::open_menu(const zt41_panel::fonts::Fonts& fonts, const learn::MidiMap& map, Pointer target,
                         std::optional<zt41_panel::interact::PanelHit> hovered, double x, double y, double s) {
  Open open;
  open.menu.size = s;
  if (const auto k = learnable_of(target)) {
    // The title and the REMOVE row both use this one assignment, so they agree with each other.
    const learn::Assignment a = map.assignments()[*k];
    open.learnable = *k;
    open.menu.title = library::fill("{} \u00b7 {}", label(*k),
                                  a.assigned ? assignment_text(a.channel, a.number) : "NO MIDI CONTROLLER");
    // CANCEL appears only when this very knob is the one learning; while another knob is learning,
    // this menu still offers MIDI LEARN.
    if (map.learning() == *k) add(open, "CANCEL MIDI LEARN", true, {Item::Cancel});
    else add(open, "MIDI LEARN", true, {Item::Learn});
    add(open, "REMOVE MIDI ASSIGNMENT", a.assigned, {Item::Remove});
    add(open, "MIDI ASSIGNMENTS\u2026", true, {Item::Assignments});
    place_menu(fonts, std::move(open), x, y);
    return;
  }
  using Hit = zt41_panel::interact::PanelHit;
  std::string_view title;
  if (hovered && hovered->kind == Hit::Kind::PowerSwitch) {
    title = "POWER: THE HOST'S BYPASS";
  } else if (hovered && hovered->kind == Hit::Kind::Control && hovered->row < zt41_panel::controls::count) {
    const std::string_view id = zt41_panel::controls::table[hovered->row].id;
    if (id == "pitch_wheel") title = "PITCH: MIDI PITCH BEND MOVES IT";
    else if (id == "mod_wheel") title = "MODULATION: THE MODULATION WHEEL (CC 1) MOVES IT";
    else if (id == "quality") title = "QUALITY: SET PER PLUGIN INSTANCE";
  }
  // A target that is neither learnable nor named above gets no menu, and one left open from before
  // is closed.
  if (title.empty()) {
    menu.reset();
    return;
  }
  open.menu.title = title;
  // This disabled row serves as a notice: a click on it leaves the menu open.
  add(open, "NOT LEARNED BY MIDI LEARN", false, {Item::NotLearnable});
  add(open, "MIDI ASSIGNMENTS\u2026", true, {Item::Assignments});
  place_menu(fonts, std::move(open), x, y);
}

void Learning::open_settings_menu(const zt41_panel::fonts::Fonts& fonts, std::uint32_t flags, double x, double y,
                                  double s) {
  Open open;
  open.menu.size = s;
  open.menu.title = library::fill("SETTINGS \u00b7 ZT-41 {}", whats_new::RUNNING);
  // Each setting is one bit at the bottom of its own byte. Flags of 0x00010001 give {1, 0, 1},
  // which checks REALISTIC, STANDARD and HARDWARE.
  const std::uint32_t current[3] = {flags & 1u, (flags >> 8) & 1u, (flags >> 16) & 1u};
  const auto heading = [&](std::string_view text) {
    // The index is taken before the row is added, so it is the heading's own; choice() does the
    // same for its check mark.
    open.menu.headings.push_back(open.menu.items.size());
    add(open, std::string(text), false, {Item::Heading});
  };
  const auto choice = [&](std::string_view text, std::uint8_t code, std::uint32_t payload) {
    // Item::Look, Item::Lettering and Item::Dials must stay consecutive and in this order, since
    // their distance from Look picks the entry of `current`.
    const bool set = current[code - Item::Look] == payload;
    if (set) open.menu.checked.push_back(open.menu.items.size());
    // The value already in force is checked and disabled, so it can't be chosen again.
    add(open, std::string(text), !set, {code, payload});
  };
  heading("LOOK");
  choice("REALISTIC", Item::Look, 1);
  choice("CLASSIC", Item::Look, 0);
  heading("LETTERING");
  choice("STANDARD", Item::Lettering, 0);
  choice("LARGE", Item::Lettering, 1);
  heading("FREQUENCY DIALS");
  choice("SEMITONES", Item::Dials, 0);
  choice("HARDWARE", Item::Dials, 1);
  heading("WINDOW");
  add(open, "SIZE\u2026", true, {Item::Size});
  add(open, "WHAT'S NEW\u2026", true, {Item::WhatsNew});
  place_right(fonts, std::move(open), x, y);
}

void Learning::open_size_menu(const zt41_panel::fonts::Fonts& fonts, std::span<const SizeEntry> sizes,
                              std::uint32_t current, double x, double y, double s) {
  Open open;
  open.menu.size = s;
  open.menu.title = "SIZE";
  for (const SizeEntry& e : sizes) {
    if (e.width == current) open.menu.checked.push_back(open.menu.items.size());
    // A size that does not fit stays listed but disabled, as does the current one. If no entry has
    // the current width, no row is checked.
    add(open, e.label, e.fits && e.width != current, {Item::Width, e.width});
  }
  place_right(fonts, std::move(open), x, y);
}

void Learning::open_quality_menu(const zt41_panel::fonts::Fonts& fonts, bool indicator, double x, double y,
                                 double s) {
  Open open;
  open.menu.size = s;
  open.menu.title = "QUALITY: SET PER PLUGIN INSTANCE";
  // Exactly one of these two rows is enabled, depending on whether the indicator is shown now.
  add(open, "SHOW ITS INDICATOR", !indicator, {Item::ShowIndicator});
  add(open, "HIDE ITS INDICATOR", indicator, {Item::HideIndicator});
  add(open, "NOT LEARNED BY MIDI LEARN", false, {Item::NotLearnable});
  add(open, "MIDI ASSIGNMENTS\u2026", true, {Item::Assignments});
  place_menu(fonts, std::move(open), x, y);
}

MenuChoice Learning::press(const zt41_panel::fonts::Fonts& fonts, learn::MidiMap& map, double x, double y) {
  using Kind = MenuChoice::Kind;
  if (!menu) return {Kind::NoMenu};
  // The menu is taken out and closed before any action runs; `open` keeps its actions and
  // learnable alive until the return.
  Open open = std::move(*menu);
  menu.reset();
  const auto hit = open.menu.hit(fonts, x, y);
  // A click that hits no row closes the menu and still counts as handled.
  if (hit.kind != zt41_panel::learn::MenuHit::Kind::Item) return {Kind::Handled};
  // A disabled row, headings included, puts the menu back unchanged, so a click there neither acts
  // nor closes it.
  if (hit.item >= open.actions.size() || hit.item >= open.menu.items.size() || !open.menu.items[hit.item].second) {
    menu = std::move(open);
    return {Kind::Handled};
  }
  const Item item = open.actions[hit.item];
  switch (item.code) {
    case Item::Learn:
      if (open.learnable) learn(map, *open.learnable);
      return {Kind::Handled};
    case Item::Cancel: cancel(map); return {Kind::Handled};
    case Item::Remove:
      if (open.learnable) remove(map, *open.learnable);
      return {Kind::Handled};
    // The learnable goes along with the request; it is empty when the menu was opened for
    // something that can't be learned.
    case Item::Assignments: return {Kind::AssignmentList, open.learnable};
    case Item::ShowIndicator: return {Kind::Indicator, std::nullopt, 1};
    case Item::HideIndicator: return {Kind::Indicator, std::nullopt, 0};
    case Item::Look: return {Kind::Look, std::nullopt, item.payload};
    case Item::Lettering: return {Kind::Lettering, std::nullopt, item.payload};
    case Item::Dials: return {Kind::Dials, std::nullopt, item.payload};
    case Item::WhatsNew: return {Kind::WhatsNew};
    case Item::Size: return {Kind::SizeMenu};
    // Like the settings above, the width is only reported: the caller gets the chosen entry's
    // width as payload and has to apply it.
    case Item::Width: return {Kind::Width, std::nullopt, item.payload};
    default: return {Kind::Handled};
  }
}

void Learning::fit_menu(const zt41_panel::fonts::Fonts& fonts, zt41_panel::learn::Rect bounds) {
  if (!menu) return;
  const Menu& m = menu->menu;
  const auto e = m.extent(fonts);
  // Edges that touch the bounds count as inside, so a menu that already fits keeps its position.
  // With bounds ending at x1 = 800, a menu 200 wide at x = 600 stays, while one at 601 is placed
  // again.
  if (m.x >= bounds.x0 && m.y >= bounds.y0 && m.x + e.width <= bounds.x1 && m.y + e.height <= bounds.y1) return;
  menu->menu = m.placed(fonts, bounds, m.x, m.y);
}

} // namespace zt41_plugin::learning
