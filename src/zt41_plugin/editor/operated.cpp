/*
 * Gives panel controls one interface for reading, formatting and changing parameters. A control's
 * table index leads to either a shared frequency knob or a new plain wrapper, and its edits go to
 * a GuiContext as begin, set and end. Frequency knobs work in knob positions and convert to and
 * from the parameter's normalized value on each call. The watching context can stand in front of
 * another context: it records two of the parameters as they are set and forwards the calls.
 */
#include "zt41_plugin/editor/operated.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zt41/freq_dial.hpp"
#include "zt41_panel/controls.hpp"

namespace zt41_plugin::editor {

namespace {

using zt41::freq_dial::Pot;

// A normalized value from outside: NaN counts as 0, the rest is clamped.
float unit(double v) noexcept {
  // Written as a negation because comparisons with NaN are false: NaN takes this branch together
  // with negative values.
  if (!(v >= 0.0)) return 0.0f;
  return v > 1.0 ? 1.0f : static_cast<float>(v);
}

ParamPtr must_find(const params::Zt41Params& params, std::string_view id) {
  // Every id asked for here is one of the set's own; a miss is a broken table.
  return *params.find(id);
}

} // namespace

// ---- the four parameter kinds ------------------------------------------------

float ParamOperated::value() const { return param_.unmodulated_normalized_value(); }

float ParamOperated::default_() const {
  if (const auto* e = param_.as_enum()) {
    const std::int32_t index = e->default_plain_value();
    // An enum default outside the list of variants falls back to 0 rather than being normalized:
    // with 3 variants, a default index of 3 or -1 gives 0.
    if (index < 0 || static_cast<std::size_t>(index) >= e->len()) return 0.0f;
  }
  return param_.default_normalized_value();
}

std::string ParamOperated::text(float normalized) const { return param_.normalized_value_to_string(normalized, true); }

void ParamOperated::begin(GuiContext& context) const { context.raw_begin_set_parameter(param_); }
void ParamOperated::set(GuiContext& context, float normalized) const {
  context.raw_set_parameter_normalized(param_, normalized);
}
void ParamOperated::end(GuiContext& context) const { context.raw_end_set_parameter(param_); }

// ---- the FREQUENCY dials -------------------------------------------------------

FreqKnob::FreqKnob(const params::Zt41Params& params, std::uint8_t oscillator) noexcept
    : params_(&params), oscillator_(oscillator == 0 ? 0 : 1),
      param_(must_find(params, oscillator == 0 ? "osc2_frequency" : "osc3_frequency")) {}

// The flag is read anew on each call, so the same stored value can show as another position once
// it changes. Relaxed order is enough for the flag alone, but it orders no other data.
bool FreqKnob::hardware() const noexcept { return params_->hardware_dials->load(std::memory_order_relaxed); }

// Goes from the stored value to a position with knob_at; text and set go the other way with
// wiper_at. Both directions must use the same oscillator and hardware flag, or the knob would show
// a different place from the one it was set to.
float FreqKnob::value() const {
  return unit(zt41::freq_dial::knob_at(Pot{oscillator_}, hardware(), param_.unmodulated_normalized_value()));
}

float FreqKnob::default_() const {
  return unit(zt41::freq_dial::knob_at(Pot{oscillator_}, hardware(), param_.default_normalized_value()));
}

std::string FreqKnob::text(float position) const {
  return param_.normalized_value_to_string(unit(zt41::freq_dial::wiper_at(Pot{oscillator_}, hardware(), position)),
                                           true);
}

void FreqKnob::begin(GuiContext& context) const { context.raw_begin_set_parameter(param_); }
void FreqKnob::set(GuiContext& context, float position) const {
  // The context receives the converted parameter value, not the knob position, clamped to 0..1.
  context.raw_set_parameter_normalized(param_, unit(zt41::freq_dial::wiper_at(Pot{oscillator_}, hardware(), position)));
}
void FreqKnob::end(GuiContext& context) const { context.raw_end_set_parameter(param_); }

// Slot 0 drives osc2_frequency and slot 1 osc3_frequency, the order the lookup below relies on.
// Each knob keeps a pointer to params, which must therefore outlive it.
FreqKnobs freq_knobs(const params::Zt41Params& params) {
  return {std::make_shared<FreqKnob>(params, 0), std::make_shared<FreqKnob>(params, 1)};
}

// ---- control lookup ---------------------------------------------------------------

std::shared_ptr<Operated> operated(const params::Zt41Params& params, const FreqKnobs& knobs, std::size_t index) {
  if (index >= zt41_panel::controls::count) return nullptr;
  const std::string_view id = zt41_panel::controls::table[index].id;
  if (id == "osc2_frequency") return knobs[0];
  if (id == "osc3_frequency") return knobs[1];
  // Makes a new wrapper on each call, so compare targets by parameter, not by pointer. An id the
  // set does not have gives null, as an index past the table does, and callers must check for it.
  if (const auto param = params.find(id)) return std::make_shared<ParamOperated>(*param);
  return nullptr;
}

// Wraps a single change in a complete gesture, so it must not be used for a target whose gesture
// is already open.
void set_once(const Operated& target, GuiContext& context, float normalized) {
  target.begin(context);
  target.set(context, normalized);
  target.end(context);
}

// ---- the watching context ------------------------------------------------------------

Watched::Watched(ParamPtr drive_param, ParamPtr auto_gain_param, std::shared_ptr<GuiContext> host)
    : drive(std::numeric_limits<float>::quiet_NaN()), auto_gain(std::numeric_limits<float>::quiet_NaN()),
      drive_param_(drive_param), auto_gain_param_(auto_gain_param), host_(std::move(host)) {}

Watched::Watched(const params::Zt41Params& params, std::shared_ptr<GuiContext> host)
    : Watched(must_find(params, "drive"), must_find(params, "auto_gain"), std::move(host)) {}

hostwire::context::gui::HostApi Watched::plugin_api() const { return host_->plugin_api(); }
bool Watched::native_window_occlusion_reliable() const { return host_->native_window_occlusion_reliable(); }
bool Watched::request_resize() { return host_->request_resize(); }
bool Watched::resize_response_will_follow() const { return host_->resize_response_will_follow(); }
void Watched::raw_begin_set_parameter(ParamPtr param) { host_->raw_begin_set_parameter(param); }

void Watched::raw_set_parameter_normalized(ParamPtr param, float normalized) {
  if (param == drive_param_) {
    drive.store(normalized, std::memory_order_release);
    // Stored after the value with release order: a thread that reads dirty as true with acquire
    // order also sees that value or a newer one.
    dirty.store(true, std::memory_order_release);
  } else if (param == auto_gain_param_) {
    auto_gain.store(normalized, std::memory_order_release);
    dirty.store(true, std::memory_order_release);
  }
  // Forwarded for every parameter, watched or not, and only after the record is made, so the new
  // value is already readable while the host call runs.
  host_->raw_set_parameter_normalized(param, normalized);
}

void Watched::raw_end_set_parameter(ParamPtr param) { host_->raw_end_set_parameter(param); }
hostwire::state::PluginState Watched::get_state() { return host_->get_state(); }
void Watched::set_state(hostwire::state::PluginState state) { host_->set_state(std::move(state)); }

} // namespace zt41_plugin::editor
