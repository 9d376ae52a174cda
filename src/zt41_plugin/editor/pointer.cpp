/*
 * Turns pointer and wheel events into parameter edits, notes on the drawn keyboard, menu choices
 * and resize requests. pointer_input picks a handler by event type, and the handlers test the
 * layers in a fixed order, stopping at the one that takes the event. Moves store the position in
 * e.pointer, which presses, releases and the wheel read, so those act where the last move ended. A
 * press on a control that is not a switch begins a parameter gesture, moves change it, and
 * left_released or end_gestures ends it. The wheel keeps its own gesture in e.scroll until
 * end_scroll.
 */
#include "zt41_plugin/editor/pointer.hpp"

#include <algorithm>
#include <cmath>

#include "zt41_panel/controls.hpp"
#include "zt41_panel/keyboard.hpp"
#include "zt41_panel/presets/drawer_layout.hpp"
#include "zt41_plugin/editor/panel_window.hpp"
#include "zt41_plugin/editor/settings_actions.hpp"
#include "zt41_plugin/editor/typed.hpp"
#include "zt41_plugin/snapshot.hpp"

namespace zt41_plugin::editor {

namespace controls = zt41_panel::controls;

// The two axes are added, so a diagonal move of 3 by 3 pixels counts as 6. A distance exactly
// equal to the limit is still a click.
bool past_slop(double dx, double dy) noexcept { return std::abs(dx) + std::abs(dy) > CLICK_SLOP; }

// Switches are handled apart from the other controls: a press begins no parameter gesture on them,
// and a change is written on release as one complete gesture. An index past the table answers
// false, so the lookup stays in range.
bool is_switch(std::size_t control) noexcept {
  if (control >= controls::count) return false;
  const auto kind = controls::table[control].kind;
  return kind == controls::Kind::Rocker || kind == controls::Kind::Lever;
}

// The double control works while doubling is on. The voices control works in poly or unison, or
// with doubling off and a width above 0; with doubling on and neither poly nor unison it is
// refused, whatever the width.
bool operable(const params::Zt41Params& params, std::size_t control) noexcept {
  if (control >= controls::count) return false;
  const std::string_view id = controls::table[control].id;
  if (id == "double") return params.doubled.value();
  if (id == "voices") {
    const auto c = snapshot::controls(params);
    return c.poly || c.unison || (!params.doubled.value() && c.width > 0.0);
  }
  return true;
}

// A wheel that reports lines gives one step per event whatever its size, and leaves the
// accumulator alone. Pixel distances add up until they reach WHEEL_PIXELS, then give one step, and
// the surplus is dropped rather than carried over. A value that is not finite counts as no
// movement.
int wheel_step(const xshell::WheelScrolled& wheel, double& accumulator) noexcept {
  const double d = std::isfinite(wheel.dy) ? wheel.dy : 0.0;
  if (wheel.unit == xshell::WheelScrolled::Unit::Lines) return d > 0.0 ? 1 : (d < 0.0 ? -1 : 0);
  accumulator += d;
  if (std::abs(accumulator) < WHEEL_PIXELS) return 0;
  const int step = accumulator > 0.0 ? 1 : -1;
  accumulator = 0.0;
  return step;
}

// Whole lines are returned and the fraction stays in `rest` for the next event. With 36 pixels per
// line, 54 pixels make 1.5 lines: 1 is returned and 0.5 kept, and 18 more pixels complete the
// second line. Turning the other way drops the kept fraction, so the new direction answers without
// first working it off.
int wheel_lines(const xshell::WheelScrolled& wheel, double pixels_per_line, double& rest) noexcept {
  double lines = std::isfinite(wheel.dy) ? wheel.dy : 0.0;
  if (wheel.unit == xshell::WheelScrolled::Unit::Pixels)
    lines = pixels_per_line > 0.0 && std::isfinite(pixels_per_line) ? lines / pixels_per_line : 0.0;
  if (!std::isfinite(rest) || (lines > 0.0 && rest < 0.0) || (lines < 0.0 && rest > 0.0)) rest = 0.0;
  rest += lines;
  // A wheel never turns by more lines than an int holds; bound before converting.
  const double whole = std::trunc(std::clamp(rest, -1e6, 1e6));
  rest -= whole;
  return static_cast<int>(whole);
}

// Works in panel units. A tall window hands the whole question to interact::hit; a compact one is
// first cut off at its visible height, and a visible height that is not a number fails that
// comparison and hits nothing.
std::optional<zt41_panel::interact::PanelHit> panel_hit(const zt41_panel::art::Layout& layout, bool tall,
                                                        double visible_height, double x, double y) noexcept {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  if (!tall) {
    if (y < 0.0 || !(y < visible_height)) return std::nullopt;
    // The corner is tested before the limit of the compact face, because it is measured from the
    // visible bottom edge and may lie below 1041. With a visible height of 1060 it starts at y
    // 1016.
    if (x >= 3064.0 && y >= visible_height - 44.0) return zt41_panel::interact::PanelHit::resize_corner();
    if (y >= 1041.0) return std::nullopt;  // below the compact face
  }
  return zt41_panel::interact::hit(layout, x, y);
}

// Numbers the learnable buttons of the band by the groups strip_press uses: the first two buttons
// of group 0 share target 0, its unison button is 1, and doubling, placement and auto gain follow
// as 2, 3 and 4. right_pressed looks up the button's span with this number.
std::uint8_t band_learnable(std::uint8_t group, std::size_t index) noexcept {
  switch (group) {
  case 0: return index == 2 ? 1 : 0;
  case 1: return 2;
  case 2: return 3;
  default: return 4;
  }
}

// Two names differ from their readouts: Width reads the parameter "spread" and Detune reads
// "double". strip_press finds its parameter through this text, so a changed id here has to match
// the one in the parameter set.
std::string_view readout_param_id(zt41_panel::strip::Readout readout) noexcept {
  using zt41_panel::strip::Readout;
  switch (readout) {
  case Readout::Voices: return "voices";
  case Readout::Entropy: return "entropy";
  case Readout::Width: return "spread";
  case Readout::Detune: return "double";
  case Readout::AutoGain: return "auto_gain";
  case Readout::Drive: return "drive";
  case Readout::Level: return "level";
  case Readout::Inner: return "inner";
  }
  return {};
}

std::optional<float> switch_readout_click(float v, float& remembered) noexcept {
  if (std::isnan(v)) return std::nullopt;
  if (v > 0.0f) {
    remembered = v;
    return 0.0f;
  }
  return remembered;
}

} // namespace zt41_plugin::editor

// ---- the open editor's pointer ----------------------------------------------------

namespace zt41_plugin::editor {

namespace {

using zt41_panel::interact::PanelHit;
using zt41_panel::strip::StripTarget;
using Status = xshell::Status;

// Panel units per logical pixel: f / s with s = physical width / 3108.
double units_per_pixel(const Editing& e) noexcept {
  // At a scale of 1 and a physical width of 1554, s is 0.5 and one logical pixel covers 2 panel
  // units. A width of zero or a scale that is not finite falls back to 1, which avoids a division
  // by zero.
  const double s = e.physical_width / FACE_WIDTH;
  return s > 0.0 && std::isfinite(e.scale) ? e.scale / s : 1.0;
}

// Where the drawer's own coordinates put a point of the face.
double drawer_y(const Editing& e, double y) noexcept {
  // The drawer slides, so its own origin moves with the reveal. Fully out, the top edge at
  // COMPACT_HEIGHT is 0; half out, the same point is half of DRAWER_HEIGHT, because the lower half
  // of the drawer is what shows there.
  return y + (1.0 - e.browser.reveal()) * DRAWER_HEIGHT - COMPACT_HEIGHT;
}

// The point lies on the drawer while it is out.
bool on_drawer(const Editing& e, double y) noexcept {
  return e.browser.reveal() > 0.0 && y >= COMPACT_HEIGHT && y < TALL_HEIGHT;
}

// The drawn keyboard is on screen (tall window, keyboard view chosen).
bool keyboard_shown(const Editing& e) noexcept { return e.window_tall() && e.keyboard_shown(); }

// Floating text size in panel units, and a menu's (1.15 times it).
double menu_size(const Editing& e) noexcept {
  const double s = e.physical_width / FACE_WIDTH;
  return 1.15 * (e.renderer.lettering() ? 15.0 : 12.0) * e.scale / s;
}

// An open menu or the resize corner lies at the point; both sit above the
// drawn keyboard, so the keyboard leaves the point to them.
bool over_keyboard_layers(const Editing& e, double x, double y) {
  if (e.learning.menu &&
      e.learning.menu->menu.hit(e.renderer.fonts(), x, y).kind != zt41_panel::learn::MenuHit::Kind::Outside)
    return true;
  const auto hit = e.hit(x, y);
  return hit && hit->kind == PanelHit::Kind::ResizeCorner;
}

void clear_hovers(Editing& e) {
  e.hovered.reset();
  e.strip_scene.hover.reset();
  e.browser.bar().hover.reset();
  e.browser.scene().hover.reset();
  e.playing.hovered_key.reset();
  if (e.learning.menu) e.learning.menu->menu.hovered.reset();
}

bool same_strip_target(const StripTarget& a, const StripTarget& b) noexcept {
  using K = StripTarget::Kind;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
  case K::VoiceButton: return a.group == b.group && a.index == b.index;
  case K::SwitchReadout:
  case K::PlainReadout: return a.readout == b.readout;
  case K::Placement: return true;
  case K::Bar: return a.bar == b.bar;
  }
  return false;
}

// The same thing pressed again: same kind and control, for a legend the same
// position.
bool same_panel_hit(const PanelHit& a, const PanelHit& b) noexcept {
  if (a.kind != b.kind) return false;
  if (a.kind == PanelHit::Kind::Control) return a.row == b.row;
  if (a.kind == PanelHit::Kind::Legend) return a.row == b.row && a.position == b.position;
  return true;
}

// One complete gesture on a parameter through the watching context.
void gesture_on(Editing& e, const ParamPtr& param, float normalized) {
  set_once(ParamOperated(param), *e.watched, normalized);
}

void pointer_moved(Editing& e, const xshell::PointerMoved& m) {
  // Kept in logical pixels, and stored before the check for the release-notes view, so that a
  // press or wheel turn in that view also finds the current position.
  e.pointer = {m.x, m.y};
  if (e.notes_view) return;
  const double k = units_per_pixel(e);
  const double x = m.x * k, y = m.y * k;
  namespace kb = zt41_panel::keyboard;

  // 1. A note held with the pointer follows it over the keys.
  if (e.playing.pointer_down) {
    const auto key = kb::hit(e.playing.lowest, x, y);
    // When the generation has changed meanwhile, check_stamp has already cleared the hold and this
    // move plays nothing. Off the keys the note is released but pointer_down stays set, so sliding
    // back onto a key plays again without a new press.
    if (e.playing.check_stamp() && e.playing.pointer_down) {
      if (key && key->kind == kb::KeyHit::Kind::Key && key->note >= 0 && key->note < 128)
        e.playing.pointer(true, static_cast<std::uint8_t>(key->note));
      else
        e.playing.pointer(false, 0);
    }
    return;
  }
  // 2. Resize drag.
  if (e.resize_drag) {
    // The distance from the grab point is added to the width at the press: grabbed at 990 in a
    // window 1000 wide, a move to 1090 asks for 1100. A result that is not finite becomes 0 and is
    // then raised to the lower limit of 860.
    const double w = std::round(m.x + e.resize_drag->start_width - e.resize_drag->start_x);
    e.requested_width = static_cast<std::uint32_t>(std::clamp(std::isfinite(w) ? w : 0.0, 860.0, 3108.0));
    return;
  }
  // 3. Drag gesture: it goes on wherever the pointer goes, over the keys too.
  if (e.gesture) {
    Gesture& g = *e.gesture;
    // Once past the slop the gesture stays a drag, even when the pointer returns to where it was
    // pressed. The anchor is still the press point, so the first change includes the distance
    // travelled inside the slop.
    if (!g.moved && past_slop(m.x - g.press_x, m.y - g.press_y)) g.moved = true;
    if (!g.moved) return;
    const bool fine = (m.modifiers & xshell::mods::shift) != 0;
    // The value is computed from the anchor at a single rate. Pressing or letting go of Shift
    // therefore moves the anchor to the present point and value; otherwise the distance already
    // travelled would be measured again at the new rate and the value would jump.
    if (fine != g.fine) {
      g.anchor_x = m.x;
      g.anchor_y = m.y;
      g.anchor_value = g.value;
      g.fine = fine;
    }
    // Drag distances stay in logical pixels, so a drag feels the same at every size.
    const auto v = zt41_panel::interact::drag(zt41_panel::controls::table[g.control], fine, g.anchor_value,
                                              m.x - g.anchor_x, m.y - g.anchor_y);
    if (v && *v != g.value) {
      g.value = *v;
      if (const auto op = e.operated(g.control)) op->set(*e.watched, static_cast<float>(g.value));
    }
    return;
  }
  // 4. Hovering the drawn keyboard, unless an open menu or the resize corner
  // lies over it there: both are drawn above the keys and take the pointer.
  if (keyboard_shown(e) && !on_drawer(e, y) && !over_keyboard_layers(e, x, y)) {
    e.playing.hovered_key = kb::hit(e.playing.lowest, x, y);
    if (e.playing.hovered_key) {
      e.strip_scene.hover.reset();
      e.hovered.reset();
      if (e.learning.menu) e.learning.menu->menu.hovered.reset();
      return;
    }
  } else {
    e.playing.hovered_key.reset();
  }
  // 5. Hover.
  if (!e.window_tall() && y >= COMPACT_HEIGHT) {
    clear_hovers(e);
    return;
  }
  if (e.learning.menu) {
    const auto hit = e.learning.menu->menu.hit(e.renderer.fonts(), x, y);
    e.learning.menu->menu.hovered =
        hit.kind == zt41_panel::learn::MenuHit::Kind::Item ? std::optional<std::size_t>(hit.item) : std::nullopt;
  }
  // The drawer is asked before the band and the panel and ends the search even where it has no
  // target, so nothing of those two lights up through it.
  if (on_drawer(e, y)) {
    e.browser.scene().hover = zt41_panel::presets::drawer::drawer_hit(e.browser.scene(), x, drawer_y(e, y));
    e.strip_scene.hover.reset();
    e.browser.bar().hover.reset();
    e.hovered.reset();
    return;
  }
  e.browser.scene().hover.reset();
  const auto band = zt41_panel::strip::hit(x, y);
  e.strip_scene.hover = band;
  if (band && band->kind == StripTarget::Kind::Bar) e.browser.bar().hover = static_cast<std::uint8_t>(band->bar);
  else e.browser.bar().hover.reset();
  // Over the band no panel control keeps its tip.
  e.hovered = band ? std::nullopt : e.hit(x, y);
}

// The stages go from the layer on top to the panel beneath, and a stage that takes the press
// returns. Moving a stage changes which of two overlapping things answers. Everything up to the
// same-readout test runs before end_gestures, so those early returns leave open gestures and typed
// text as they are.
void left_pressed(Editing& e, const xshell::ButtonPressed& press) {
  const std::uint8_t modifiers = press.modifiers;
  const double k = units_per_pixel(e);
  const double x = e.pointer.first * k, y = e.pointer.second * k;
  // 1. The release-notes view takes every press.
  if (e.notes_view) {
    if (e.notes_view->press(x, y)) e.notes_view.reset();
    e.composed.reset();
    return;
  }
  // 2. Outside the visible face.
  if (!e.window_tall() && y >= COMPACT_HEIGHT) return;
  // 3. Typing goes on while the same readout is pressed.
  const auto band = zt41_panel::strip::hit(x, y);
  // Has to be settled before end_gestures, which throws away the typed text. A press anywhere else
  // on the face thus abandons the typing without applying it.
  const bool same_readout = e.typed && e.typed_target && band &&
                            (band->kind == StripTarget::Kind::SwitchReadout ||
                             band->kind == StripTarget::Kind::PlainReadout) &&
                            static_cast<std::uint8_t>(band->readout) == *e.typed_target;
  if (same_readout) return;
  e.end_gestures();
  // 4. The QUALITY window's note is dismissed and counts as read.
  if (e.ultra_note) {
    e.ultra_note = false;
    e.keep_settings(setting::ULTRA_NOTE_READ, 1);
    return;
  }
  // 5. Menus first.
  learn::MidiMap& map = *e.params->midi_map;
  // NoMenu alone lets the press go on to the layers below; every other answer ends it here, so a
  // choice in a menu does not also press what lies under it.
  const learning::MenuChoice choice = e.learning.press(e.renderer.fonts(), map, x, y);
  using C = learning::MenuChoice::Kind;
  switch (choice.kind) {
  case C::NoMenu: break;
  case C::Handled: return;
  case C::AssignmentList:
    e.show_midi_list(choice.row ? std::optional<std::size_t>(*choice.row) : std::nullopt);
    return;
  case C::Indicator: e.keep_settings(setting::ULTRA_SHUTTER, choice.value); return;
  case C::Look: e.set_look(choice.value != 0); return;
  case C::Lettering: e.set_lettering(choice.value != 0); return;
  case C::Dials: e.set_frequency_dials(choice.value != 0); return;
  case C::WhatsNew: e.show_release_notes(whats_new::current()); return;
  case C::SizeMenu: {
    const auto [cx, cy] = settings_menu_corner();
    const auto sizes = e.sizes();
    e.learning.open_size_menu(e.renderer.fonts(), sizes, e.width, cx, cy, menu_size(e));
    return;
  }
  case C::Width: e.requested_width = choice.value; return;
  }
  // 6. The drawer.
  if (on_drawer(e, y)) {
    using D = zt41_panel::presets::DrawerTarget::Kind;
    const double dy = drawer_y(e, y);
    const auto target = zt41_panel::presets::drawer::drawer_hit(e.browser.scene(), x, dy);
    // A press on an empty or inert spot does nothing, but it still reaches the return below and so
    // does not fall through to the keyboard or the panel.
    if (!target || target->kind == D::Inert) {
    } else if (target->kind == D::Button &&
               target->byte == static_cast<std::uint8_t>(zt41_panel::presets::PresetKey::MidiLearn)) {
      e.learning.list_shown = !e.learning.list_shown;
    } else if (target->kind == D::UpdateLink) {
      e.update.press();
    } else if (target->kind == D::MidiRow) {
      e.learning.list_press(map, target->index, 255);
    } else if (target->kind == D::MidiAction) {
      e.learning.list_press(map, target->index, static_cast<std::uint8_t>(target->action));
    } else {
      // Any other target of the drawer puts the MIDI list away first, then the browser handles the
      // press.
      e.learning.list_shown = false;
      e.browser.drawer_press(*target, x, *e.params, *e.watched, press.time);
    }
    e.follow_drawer();
    return;
  }
  // 7. The drawn keyboard.
  namespace kb = zt41_panel::keyboard;
  if (keyboard_shown(e) && !over_keyboard_layers(e, x, y)) {
    if (const auto key = kb::hit(e.playing.lowest, x, y)) {
      if (key->kind == kb::KeyHit::Kind::Key) {
        // A key whose note lies outside 0 to 127 stays silent, yet the press is still used up. The
        // check comes before the cast, which would otherwise turn 128 and above, or a negative
        // note, into some other byte.
        if (key->note >= 0 && key->note < 128) e.playing.press(static_cast<std::uint8_t>(key->note));
      } else if (key->kind == kb::KeyHit::Kind::OctaveDown || key->kind == kb::KeyHit::Kind::OctaveUp) {
        // The shift comes first, because the setting saved below is the lowest note after the
        // move.
        e.playing.shift(key->kind == kb::KeyHit::Kind::OctaveUp);
        e.playing.button_down = *key;
        e.playing.hovered_key = *key;
        e.keep_settings(setting::KEYBOARD_ROOT, e.playing.lowest);
      }
      e.hovered.reset();
      e.strip_scene.hover.reset();
      return;
    }
  }
  // 8. The lower band.
  if (band) {
    e.strip_press(*band, press.time);
    return;
  }
  // 9. The panel.
  const auto hit = e.hit(x, y);
  if (!hit) return;
  const PressTime now{e.now(), press.time};
  // Compared with the previous press before that record is overwritten. Both the place and the
  // timing must agree, so two quick presses on neighbouring controls are two single presses.
  const bool twice = e.last_press && same_panel_hit(e.last_press->hit, *hit) && is_double(e.last_press->at, now);
  e.last_press = LastPress{*hit, now};
  switch (hit->kind) {
  case PanelHit::Kind::Control:
  case PanelHit::Kind::Legend: {
    const std::size_t c = hit->row;
    if (!e.operable(c)) return;
    const auto op = e.operated(c);
    // A quick second press on a switch is treated as another ordinary press, so flicking it twice
    // operates it twice. On other controls the second press goes to the default value instead.
    if (is_switch(c) || !twice) {
      const double v = op ? op->value() : 0.0;
      // Begun at the press, before anything has moved, and left open across the moves. Whichever
      // path removes e.gesture has to end it, or the parameter would stay held.
      if (!is_switch(c) && op) op->begin(*e.watched);
      Gesture g;
      g.hit = *hit;
      g.control = c;
      g.press_x = g.anchor_x = e.pointer.first;
      g.press_y = g.anchor_y = e.pointer.second;
      g.value = g.anchor_value = v;
      g.fine = (modifiers & xshell::mods::shift) != 0;
      e.gesture = g;
    } else {
      if (op) e.set_once(c, op->default_());
      // Forgotten, so a third quick press starts a new gesture instead of counting as a second
      // double press.
      e.last_press.reset();
    }
    return;
  }
  case PanelHit::Kind::ResizeCorner: e.resize_drag = ResizeDrag{e.pointer.first, e.width}; return;
  // set_power writes the opposite of the state it is given, so passing the current bypass value
  // toggles it.
  case PanelHit::Kind::PowerSwitch: e.set_power(e.params->bypass.value()); return;
  }
}

// `lost`: the window never saw the release (its host hid it while the
// button was held): the gesture ends where it stands (a wheel that rests
// at its centre still goes back there), nothing is clicked.
void left_released(Editing& e, bool lost) {
  // Done first and on every left release, whatever the button was holding, so a note cannot
  // outlast the press that started it.
  e.playing.release_pointer();
  if (e.resize_drag) {
    e.resize_drag.reset();
    return;
  }
  if (!e.gesture) return;
  const Gesture g = *e.gesture;
  e.gesture.reset();
  double v = g.value;
  // A press that stayed within the slop is a click. On a legend it chooses the position directly,
  // so position 2 gives 0.4 and position 5 gives 1.0; elsewhere interact::click decides from the
  // offset to the control's centre, in panel units.
  if (!g.moved && !lost) {
    if (g.hit.kind == PanelHit::Kind::Legend) {
      v = g.hit.position / 5.0;
    } else {
      const double k = units_per_pixel(e);
      const auto centre = zt41_panel::controls::table[g.control].centre();
      if (const auto clicked = zt41_panel::interact::click(zt41_panel::controls::table[g.control], v,
                                                           e.pointer.first * k - centre.x,
                                                           e.pointer.second * k - centre.y))
        v = *clicked;
    }
  }
  if (snaps_to_centre(g.control, v)) v = 0.5;
  const auto op = e.operated(g.control);
  if (!op) return;
  // Two different comparisons: a switch is measured against its value at the press and written as
  // one whole gesture, while another control is measured against the value last written and must
  // reach end even when nothing changed, because the press began it.
  if (is_switch(g.control)) {
    if (v != g.anchor_value) set_once(*op, *e.watched, static_cast<float>(v));
    return;
  }
  if (v != g.value) op->set(*e.watched, static_cast<float>(v));
  op->end(*e.watched);
}

void right_pressed(Editing& e) {
  if (e.notes_view) return;
  e.release_notes();
  e.end_gestures();
  const double k = units_per_pixel(e);
  const double x = e.pointer.first * k, y = e.pointer.second * k;
  if (!e.window_tall() && y >= COMPACT_HEIGHT) return;
  // No learn menu belongs to the keys or the drawer; a right press there just closes one that is
  // open.
  if ((keyboard_shown(e) && zt41_panel::keyboard::inside(x, y)) || on_drawer(e, y)) {
    e.learning.close_menu();
    return;
  }
  const auto& fonts = e.renderer.fonts();
  learn::MidiMap& map = *e.params->midi_map;
  if (const auto band = zt41_panel::strip::hit(x, y)) {
    if (band->kind != StripTarget::Kind::VoiceButton) {
      e.learning.close_menu();
      return;
    }
    const std::uint8_t target = band_learnable(band->group, band->index);
    // The menu is placed at the middle of the button's span and at its upper edge, not at the
    // pointer: a span from 100 to 200 opens it at 150.
    if (const auto span = zt41_panel::strip::span(target))
      e.learning.open_menu(fonts, map, {learning::Pointer::Kind::Band, target}, e.hovered, (span->x0 + span->x1) / 2,
                           span->y0, menu_size(e));
    return;
  }
  const auto hit = e.hit(x, y);
  if (hit && (hit->kind == PanelHit::Kind::Control || hit->kind == PanelHit::Kind::Legend)) {
    if (zt41_panel::controls::table[hit->row].id == "quality")
      e.learning.open_quality_menu(fonts, e.settings.ultra_shutter, x, y, menu_size(e));
    else
      e.learning.open_menu(fonts, map, {learning::Pointer::Kind::Panel, hit->row}, e.hovered, x, y, menu_size(e));
    return;
  }
  // On bare panel the menu opens with an empty target, so it is tied to no control.
  e.learning.open_menu(fonts, map, {}, e.hovered, x, y, menu_size(e));
}

void wheel(Editing& e, const xshell::WheelScrolled& w) {
  const double k = units_per_pixel(e);
  const double x = e.pointer.first * k, y = e.pointer.second * k;
  // 1. The release-notes view scrolls by its lines.
  if (e.notes_view) {
    const double line = 46.2 * e.notes_view->layout().k / k;  // logical pixels per line
    if (const int n = wheel_lines(w, line, e.wheel_rest)) {
      // Turning the wheel up gives a positive count, and the sign is reversed because scrolling
      // counts downwards. The drawer's lists below do the same.
      e.notes_view->scroll(-n);
      // The dialog is drawn over a whole composed frame: drop it so the next
      // frame shows the moved text.
      e.composed.reset();
    }
    return;
  }
  if (!e.window_tall() && y >= COMPACT_HEIGHT) return;
  // 2. Nothing while dragging or over the keys.
  if (e.gesture || (keyboard_shown(e) && !on_drawer(e, y) && zt41_panel::keyboard::inside(x, y))) return;
  // 3. The drawer's lists.
  if (on_drawer(e, y)) {
    // 36 panel units make one line; dividing by k turns them into the logical pixels the wheel
    // reports, so with k at 2 a line takes 18 pixels.
    const int n = wheel_lines(w, 36.0 / k, e.wheel_rest);
    if (n == 0) return;
    if (e.learning.list_shown) {
      // Computed as a double because the scroll position is unsigned: from 1, three lines up gives
      // -2, which the clamp brings to 0 instead of wrapping to a huge position.
      const double scrolled = static_cast<double>(e.learning.scroll) - n;
      e.learning.scroll = static_cast<std::size_t>(std::clamp(scrolled, 0.0, 41.0));
    } else if (zt41_panel::presets::drawer::in_tags(x, drawer_y(e, y))) {
      e.browser.scroll_tags(-n);
    } else {
      e.browser.scroll(-n);
    }
    return;
  }
  // 4. The lower band takes no wheel.
  if (zt41_panel::strip::hit(x, y)) return;
  // 5. A control of the panel.
  const auto hit = e.hit(x, y);
  if (!hit || (hit->kind != PanelHit::Kind::Control && hit->kind != PanelHit::Kind::Legend)) return;
  const std::size_t c = hit->row;
  if (!e.operable(c)) return;
  // At most one wheel gesture is open. Moving on to another control closes the earlier one first,
  // which also lets it snap to its centre.
  if (e.scroll && e.scroll->control != c) e.end_scroll();
  const auto op = e.operated(c);
  // The first wheel event on a control opens the gesture, even when its pixels do not yet make a
  // step. Later events continue it, and it stays open after this function returns until
  // end_scroll.
  if (!e.scroll) {
    Scroll opened;
    opened.control = c;
    opened.value = op ? op->value() : 0.0;
    if (op) op->begin(*e.watched);
    e.scroll = opened;
  }
  Scroll& sc = *e.scroll;
  // Renewed before the step test, so small pixel movements that change nothing yet still count as
  // recent activity.
  sc.last_notch = e.now();
  const int step = wheel_step(w, sc.pixels);
  if (step == 0) return;
  // Steps build on the value kept in the scroll, not on one read back from the parameter, so
  // rounding to float does not add up over many notches.
  const double v = zt41_panel::interact::step(zt41_panel::controls::table[c], step > 0,
                                              (w.modifiers & xshell::mods::shift) != 0, sc.value);
  if (v != sc.value) {
    sc.value = v;
    if (op) op->set(*e.watched, static_cast<float>(v));
  }
}

} // namespace

// Captured means the event was meant for the pointer handlers, even if it changed nothing. Other
// buttons than left and right are ignored, and so is the release of the right button, whose work
// is done on the press.
xshell::Status pointer_input(Editing& e, const xshell::Event& event) {
  if (const auto* m = std::get_if<xshell::PointerMoved>(&event)) {
    pointer_moved(e, *m);
    return Status::Captured;
  }
  if (const auto* b = std::get_if<xshell::ButtonPressed>(&event)) {
    if (b->button == xshell::Button::Left) left_pressed(e, *b);
    else if (b->button == xshell::Button::Right) right_pressed(e);
    else return Status::Ignored;
    return Status::Captured;
  }
  if (const auto* b = std::get_if<xshell::ButtonReleased>(&event)) {
    if (b->button != xshell::Button::Left) return Status::Ignored;
    left_released(e, b->lost);
    return Status::Captured;
  }
  if (const auto* w = std::get_if<xshell::WheelScrolled>(&event)) {
    wheel(e, *w);
    return Status::Captured;
  }
  // Leaving the window stops the held note but ends neither a drag nor a resize; both go on with
  // later moves. While a control is being dragged its hover is kept.
  if (std::holds_alternative<xshell::PointerLeft>(event)) {
    e.playing.release_pointer();
    e.playing.hovered_key.reset();
    if (!e.gesture) e.hovered.reset();
    return Status::Captured;
  }
  return Status::Ignored;
}

// The resize cursor stays for the whole drag, even when the pointer runs off the corner because
// the window has reached a size limit.
std::string_view cursor_for(const Editing& e) noexcept {
  const bool corner = e.hovered && e.hovered->kind == PanelHit::Kind::ResizeCorner;
  return corner || e.resize_drag ? "bd_double_arrow" : "";
}

xshell::Status PanelWindow::pointer_event(xshell::Window& window, const xshell::Event& event) {
  const xshell::Status status = pointer_input(editing, event);
  follow(window);
  const std::string_view cursor = cursor_for(editing);
  // The window is told about a cursor only when the name changes, not on each move.
  if (cursor != editing.cursor) {
    editing.cursor = std::string(cursor);
    window.set_cursor(cursor);
  }
  keyboard(window);
  return status;
}

// ---- Editing's pointer operations ---------------------------------------------------

std::shared_ptr<Operated> Editing::operated(std::size_t control) const {
  return editor::operated(*params, freq_knobs, control);
}

// The visible height is converted to panel units for panel_hit. With no width yet it is 0, so the
// compact window hits nothing.
std::optional<zt41_panel::interact::PanelHit> Editing::hit(double x, double y) const {
  const double s = physical_width / FACE_WIDTH;
  const double visible = s > 0.0 ? physical_height() / s : 0.0;
  return panel_hit(renderer.layout(), window_tall(), visible, x, y);
}

bool Editing::operable(std::size_t control) const { return editor::operable(*params, control); }

void Editing::set_switch(const hostwire::params::internals::ParamPtr& param, bool on) {
  // The stored value without modulation decides, with 0.5 and above meaning on. A switch that
  // already stands right gets no gesture, so pressing a lit button again records no edit.
  if ((param.unmodulated_normalized_value() >= 0.5f) == on) return;
  gesture_on(*this, param, on ? 1.0f : 0.0f);
}

void Editing::set_power(bool bypassed) { gesture_on(*this, ParamPtr(&params->bypass), bypassed ? 0.0f : 1.0f); }

void Editing::set_once(std::size_t control, double normalized) {
  if (const auto op = operated(control)) editor::set_once(*op, *watched, static_cast<float>(normalized));
}

// The scroll is copied out and removed first, then its gesture is ended. A control that snaps near
// its middle is set to 0.5 beforehand, unless it is exactly there already.
void Editing::end_scroll() {
  if (!scroll) return;
  const Scroll done = *scroll;
  scroll.reset();
  const auto op = operated(done.control);
  if (!op) return;
  if (snaps_to_centre(done.control, done.value) && done.value != 0.5) op->set(*watched, 0.5f);
  op->end(*watched);
}

// Brings every pointer activity to a close before something new starts. Unlike left_released it
// does not work out a click, so a press that has not moved keeps its value apart from the snap to
// the centre. Calling it with nothing open is harmless, since each part checks or resets its own
// state.
void Editing::end_gestures() {
  playing.release_pointer();
  typed.reset();
  typed_target.reset();
  end_scroll();
  resize_drag.reset();
  if (!gesture) return;
  const Gesture g = *gesture;
  gesture.reset();
  const auto op = operated(g.control);
  if (!op) return;
  const double v = snaps_to_centre(g.control, g.value) ? 0.5 : g.value;
  if (is_switch(g.control)) {
    // No gesture is open on a switch; only a changed value makes one.
    if (v != g.anchor_value) editor::set_once(*op, *watched, static_cast<float>(v));
    return;
  }
  if (v != g.value) op->set(*watched, static_cast<float>(v));
  op->end(*watched);
}

void Editing::strip_press(const zt41_panel::strip::StripTarget& target, std::optional<std::uint32_t> made) {
  using K = StripTarget::Kind;
  using zt41_panel::strip::BarTarget;
  using zt41_panel::strip::Readout;
  const PressTime at{now(), made};
  const auto readout_param = [&](Readout r) { return params->find(readout_param_id(r)); };
  // Typing starts from an empty text, not from the present value. The voices and detune readouts
  // refuse while their parameter is out of use, and then no typing begins although the double
  // press has been used up.
  const auto start_typing = [&](Readout r) {
    release_notes();
    if (r == Readout::Voices && !operable(*zt41_panel::controls::index("voices"))) return;
    if (r == Readout::Detune && !params->doubled.value()) return;
    typed = std::string();
    typed_target = static_cast<std::uint8_t>(r);
  };

  // 1. A double press on a readout starts typing a value for it.
  const bool twice = strip_press_ && same_strip_target(strip_press_->target, target) &&
                     is_double(strip_press_->at, at);
  if (twice && target.kind == K::SwitchReadout) {
    // Copied before the record is reset. With a width of 0.4, the first press stores 0.4 here and
    // switches to 0; the second writes 0.4 back and then opens the typing.
    const double before = strip_press_->before;
    strip_press_.reset();
    // The first press switched the amount off or on: put it back as it was.
    if (const auto param = readout_param(target.readout);
        param && std::isfinite(before) && param->unmodulated_normalized_value() != before)
      gesture_on(*this, *param, static_cast<float>(before));
    start_typing(target.readout);
    return;
  }
  if (twice && target.kind == K::PlainReadout) {
    strip_press_.reset();
    start_typing(target.readout);
    return;
  }

  switch (target.kind) {
  case K::SwitchReadout: {
    // 2. ENTROPY, WIDTH and INNER switch between off and their remembered amount.
    const auto param = readout_param(target.readout);
    if (!param) return;
    const float v = param->unmodulated_normalized_value();
    // Recorded before the switch below changes the parameter, because a second press needs the
    // value from before the first.
    strip_press_ = StripPress{target, at, v};
    const std::size_t slot = target.readout == Readout::Entropy ? 0 : (target.readout == Readout::Width ? 1 : 2);
    float remembered = static_cast<float>(saved_readouts[slot]);
    const auto next = switch_readout_click(v, remembered);
    saved_readouts[slot] = remembered;
    if (next) gesture_on(*this, *param, *next);
    return;
  }
  case K::PlainReadout:
  case K::Placement: {
    // 3. Only recorded, for a double press.
    const auto param = target.kind == K::PlainReadout ? readout_param(target.readout) : std::nullopt;
    strip_press_ = StripPress{target, at, param ? param->unmodulated_normalized_value() : 0.0};
    return;
  }
  // The first two buttons of group 0 turn unison off and then choose poly by index; the third
  // turns unison on and leaves poly as it was. Since set_switch skips what already holds, going
  // from unison with poly on to button 1 writes just one parameter.
  case K::VoiceButton: {
    strip_press_ = StripPress{target, at, 0.0};
    switch (target.group) {
    case 0:
      if (target.index == 2) {
        set_switch(ParamPtr(&params->unison), true);
      } else {
        set_switch(ParamPtr(&params->unison), false);
        set_switch(ParamPtr(&params->poly), target.index == 1);
      }
      return;
    case 1: set_switch(ParamPtr(&params->doubled), target.index == 1); return;
    case 2: {
      const ParamPtr placement(&params->placement);
      const auto index = static_cast<std::int32_t>(target.index);
      // Placement is compared as a whole number, and the index is converted to the normalized
      // value the gesture needs. Choosing the present placement again writes nothing.
      if (params->placement.inner().unmodulated_value() != index)
        gesture_on(*this, placement, placement.preview_normalized(static_cast<float>(index)));
      return;
    }
    // The remaining group is a single button, so it toggles from the present value instead of
    // choosing by index.
    default: set_switch(ParamPtr(&params->auto_gain), !params->auto_gain.unmodulated_value()); return;
    }
  }
  case K::Bar: break;
  }

  // 5. The preset bar.
  strip_press_ = StripPress{target, at, 0.0};
  switch (target.bar) {
  case BarTarget::Panel: toggle_panel(); return;
  case BarTarget::Favorite:
    browser.bar_press(static_cast<std::uint8_t>(target.bar), *params, *watched);
    follow_drawer();
    return;
  case BarTarget::Previous:
  case BarTarget::Name:
  case BarTarget::Next:
  case BarTarget::Save:
    release_notes();
    browser.bar_press(static_cast<std::uint8_t>(target.bar), *params, *watched);
    follow_drawer();
    return;
  case BarTarget::Settings: {
    release_notes();
    // Three choices packed into one number, at bits 0, 8 and 16: large lettering with hardware
    // dials gives 256 + 65536 = 65792.
    const std::uint32_t flags = (settings.skin == settings::Skin::Realistic ? 1u : 0u) |
                                (settings.lettering == settings::Lettering::Large ? 1u << 8 : 0u) |
                                (settings.frequency_dials == settings::FrequencyDials::Hardware ? 1u << 16 : 0u);
    const auto [cx, cy] = settings_menu_corner();
    learning.open_settings_menu(renderer.fonts(), flags, cx, cy, menu_size(*this));
    return;
  }
  case BarTarget::Keyboard:
    // The note is let go while the key that plays it is still shown. The hovers and the composed
    // frame are dropped below, because what lies under the pointer changes with the view.
    if (playing.pointer_note) playing.pointer(false, *playing.pointer_note);
    keyboard_view = !keyboard_view;
    playing.keyboard_view = keyboard_view;
    keep_settings(setting::KEYBOARD_VIEW, keyboard_view ? 1 : 0);
    hovered.reset();
    strip_scene.hover.reset();
    browser.bar().hover.reset();
    playing.hovered_key.reset();
    composed.reset();
    return;
  }
}

} // namespace zt41_plugin::editor
