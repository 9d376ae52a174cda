#pragma once
// The pointer's numbers and rules that do not depend on the open window: the
// click/drag threshold, double presses, the PITCH wheel's return to centre,
// wheel steps, which controls can be operated, the panel hit of a compact
// window and the lower band's switch readouts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "xshell/events.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/interact.hpp"
#include "zt41_panel/strip_layout.hpp"
#include "zt41_plugin/editor/key_twins.hpp"
#include "zt41_plugin/params.hpp"
#include "zt41_plugin/presses.hpp"

namespace zt41_plugin::editor {

class Editing;

// A drag starts once the pointer moved more than this (logical pixels, |dx| + |dy|).
inline constexpr double CLICK_SLOP = 3.0;
// Pixels of wheel movement per step.
inline constexpr double WHEEL_PIXELS = 40.0;

// When a press was made, and whether a press at `now` after one at
// `previous` is a double press: by the times the user made them (see
// presses.hpp).
using presses::PressTime;
using presses::is_double;

// The pointer moved far enough from the press for a drag.
bool past_slop(double dx, double dy) noexcept;

// A rocker or lever: changed in one complete gesture per click.
bool is_switch(std::size_t control) noexcept;

// Whether control `control` can be operated now: DETUNE only while DOUBLE is
// on; VOICES only while POLY or UNISON is on, or DOUBLE is off and WIDTH is
// above 0; every other control always.
bool operable(const params::Zt41Params& params, std::size_t control) noexcept;

// One wheel event on a control: the step it gives (-1, 0 or +1). Line deltas
// step by their sign; pixel deltas add to `accumulator`, and a step of its
// sign comes whenever its magnitude reaches 40 (it then restarts at 0).
int wheel_step(const xshell::WheelScrolled& wheel, double& accumulator) noexcept;

// Lines a wheel event scrolls a text list by: `pixels_per_line` turns pixel
// deltas into lines; added to `rest` (zeroed first when the sign turns);
// answers the whole lines and keeps the fraction in `rest`.
int wheel_lines(const xshell::WheelScrolled& wheel, double pixels_per_line, double& rest) noexcept;

// The panel hit at (x, y) units: in a compact window nothing above the face
// or below the visible height, the resize corner at x >= 3064 within 44 units
// of the bottom edge, nothing at y >= 1041; otherwise (and always in a tall
// window) the face's own hit test.
std::optional<zt41_panel::interact::PanelHit> panel_hit(const zt41_panel::art::Layout& layout, bool tall,
                                                        double visible_height, double x, double y) noexcept;

// The learnable target of a lower-band voice button's right-click menu: 1 for
// the third button of group 0 and 0 for its others, 2 for group 1, 3 for
// group 2 and 4 for group 3.
std::uint8_t band_learnable(std::uint8_t group, std::size_t index) noexcept;

// The parameter id of a lower-band readout ("voices", "entropy", "spread",
// "double", "auto_gain", "drive", "level", "inner").
std::string_view readout_param_id(zt41_panel::strip::Readout readout) noexcept;

// A single click on a switch readout (ENTROPY, WIDTH, INNER) at normalized
// value v: above 0 it remembers v and turns the amount off; at 0 or below it
// brings the remembered value back. None for a value that is not a number.
std::optional<float> switch_readout_click(float v, float& remembered) noexcept;

// The mouse events of the open editor (pointer moves, buttons, wheel, enter
// and leave): hover state, drag and wheel gestures, notes of the drawn
// keyboard, menus, the drawer and the lower band. Answers the event's status.
// The caller settles sizes before and follows the window after.
xshell::Status pointer_input(Editing& editing, const xshell::Event& event);

// The cursor shape the pointer state asks for: the diagonal resize arrow over
// the resize corner and during a resize drag, else the default (empty name).
std::string_view cursor_for(const Editing& editing) noexcept;

} // namespace zt41_plugin::editor
