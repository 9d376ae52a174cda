#pragma once
// Saved-state migration: states and presets written by older releases are
// rewritten before they are applied, so that they sound and behave as they
// did: missing parameters get the values the old release implied, the knob
// laws of the 0.1 releases become today's pot positions, the ENTROPY scale of
// 0.2.7 is applied to older values, and the two JSON fields the plug-in owns
// are normalised. Pure rewrites; any thread.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostwire/state.hpp"

namespace zt41_plugin::compat {

// Whether a state's version text is older than 0.2 (the empty text is the
// oldest; a text whose first two parts do not read counts as new).
bool before_0_2(std::string_view version) noexcept;
// Whether a version text is older than 0.2.7, which introduced the ENTROPY
// floor (a 0.2 pre-release or a 0.2 version with an unreadable third part
// counts as older).
bool before_entropy_floor(std::string_view version) noexcept;

// The old linear knob: x clamped to 0..1 (NaN gives 0).
double straight(double x) noexcept;
// Today's contour time laws (ohms at a knob position).
double filter_attack(double x) noexcept;
double filter_decay(double x) noexcept;
double loudness_attack(double x) noexcept;
double loudness_decay(double x) noexcept;

// The plain value today's knob needs to give what a 0.1 release gave at plain
// value `old`; none for an id whose law did not change.
std::optional<double> translated(std::string_view id, double old) noexcept;

// The 0.1 translation of a parameter map, in place: "f32" values of the
// translated knobs, then the parameters 0.1 did not have.
void translate(std::map<std::string, hostwire::state::ParamValue>& params);

// A preset's (id, value) list from before 0.2.7: the first `entropy` is moved
// onto today's 5..100 scale; a list without one gets (`entropy`, 5).
void translate_entropy_preset(std::vector<std::pair<std::string, double>>& values);

// Every rule, in order, on a state about to be applied (the plug-in's
// migration hook).
void filter_state(hostwire::state::PluginState& state);

} // namespace zt41_plugin::compat
