/*
 * Maps a preset's stored plain values onto the live host parameters and reads them back. Loading
 * and saving both start at `sound_params`, which pairs the keys with their parameters in table
 * order. Loading then runs `targets`, which decides the normalized values without touching the
 * host, and `apply`, which sends gestures where the live value differs. Saving runs `values_now`.
 * No state is kept between calls.
 */
#include "zt41_plugin/presets.hpp"

#include <cmath>

#include "hostwire/log.hpp"
#include "zt41_plugin/library/text.hpp"
#include "zt41_plugin/saturate.hpp"

namespace zt41_plugin::presets {

using hostwire::params::internals::ParamKind;

// Each key must name a parameter, or `sound_params` panics. The views point at static text, so a
// `Targets` list may outlive the call that built it.
const std::array<std::string_view, SOUND_KEY_COUNT> SOUND_KEYS{
    "tune",           "glide",          "mod_mix",            "osc_mod",
    "osc3_control",   "osc1_range",     "osc1_waveform",      "osc2_range",
    "osc2_frequency", "osc2_waveform",  "osc3_range",         "osc3_frequency",
    "osc3_waveform",  "osc1_on",        "osc1_volume",        "ext_on",
    "ext_volume",     "osc2_on",        "osc2_volume",        "noise_on",
    "noise_volume",   "noise_type",     "osc3_on",            "osc3_volume",
    "filter_mode",    "filter_mod",     "keyboard_control_1", "keyboard_control_2",
    "cutoff",         "emphasis",       "contour_amount",     "filter_attack",
    "filter_decay",   "filter_sustain", "loudness_attack",    "loudness_decay",
    "loudness_sustain", "volume",       "main_output",        "a440",
    "glide_on",       "decay_on",       "note_priority",      "retrigger",
    "mod_wheel",      "midi_bend_range", "poly",              "voices",
    "entropy",        "spread",         "inner",              "placement",
    "unison",         "double",         "drive",              "level",
    "auto_gain",      "doubled",        "feedback",           "lock"};

namespace {

constexpr std::string_view BEND_RANGE = "midi_bend_range";

// A choice index from a stored value: rounded half away from zero, NaN and
// negatives to 0, beyond the last choice to the last.
std::int32_t choice_index(double x, std::size_t count) noexcept {
  const double r = std::round(x);
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here.
  if (!(r > 0.0)) return 0;
  const double last = static_cast<double>(count - 1);
  // Compared as doubles before the cast, since casting a value beyond the integer's range is
  // undefined. With 4 choices, 2.5 rounds to 3 and 1e300 also gives 3.
  return r >= last ? static_cast<std::int32_t>(count - 1) : static_cast<std::int32_t>(r);
}

// Spreads the choices evenly over 0 to 1: index 2 of 5 gives 0.5. Fewer than two choices return 0,
// which also avoids dividing by zero.
float choice_normalized(std::int32_t index, std::size_t count) noexcept {
  if (count < 2 || index < 0 || static_cast<std::size_t>(index) >= count) return 0.0f;
  return static_cast<float>(index) / static_cast<float>(count - 1);
}

// Returns a pointer so that a stored 0 stays distinct from a key the preset lacks. It points into
// `sound` and lives no longer than that.
const double* value_of(const library::Sound& sound, std::string_view key) {
  for (const auto& [id, value] : sound.values)
    if (id == key) return &value;
  return nullptr;
}

} // namespace

double SoundParam::plain() const noexcept {
  switch (param_.kind()) {
  case ParamKind::Float: return param_.as_float()->unmodulated_value();
  case ParamKind::Int: return param_.as_int()->unmodulated_value();
  case ParamKind::Bool: return param_.as_bool()->unmodulated_value() ? 1.0 : 0.0;
  case ParamKind::Enum: {
    const auto* e = param_.as_enum();
    const auto i = e->unmodulated_value();
    return i >= 0 && static_cast<std::size_t>(i) < e->len() ? static_cast<double>(i) : 0.0;
  }
  }
  return 0.0;
}

float SoundParam::normalized() const noexcept { return param_.unmodulated_normalized_value(); }

float SoundParam::normalized_of(double x) const noexcept {
  // NaN is the one value unequal to itself. It is replaced before the switch because the clamp
  // below would let it through.
  if (!(x == x)) x = 0.0;
  switch (param_.kind()) {
  case ParamKind::Float: {
    // The limits come from the innermost range, but the mapping below uses the whole range.
    const auto& range = param_.as_float()->range().innermost();
    // Clamp in double first: a far-off stored value never overflows a float.
    const double lo = range.min(), hi = range.max();
    const double c = x < lo ? lo : (x > hi ? hi : x);
    return param_.as_float()->range().normalize(static_cast<float>(c));
  }
  case ParamKind::Int:
    // Rounded first, then limited to 32 bits, so a huge stored number cannot overflow the
    // conversion.
    return param_.as_int()->range().normalize(saturate<std::int32_t>(std::round(x)));
  case ParamKind::Bool: return x >= 0.5 ? 1.0f : 0.0f;
  case ParamKind::Enum: {
    const auto n = param_.as_enum()->len();
    return choice_normalized(choice_index(x, n), n);
  }
  }
  return 0.0f;
}

// Choices use the same formula as `normalized_of`, so a default and a stored index of the same
// choice give the same float.
float SoundParam::default_normalized() const noexcept {
  if (param_.kind() == ParamKind::Enum) {
    const auto* e = param_.as_enum();
    return choice_normalized(e->default_plain_value(), e->len());
  }
  return param_.default_normalized_value();
}

// The begin and end calls bracket the change, so the host sees one finished edit.
void SoundParam::set_once(hostwire::context::gui::GuiContext& gui, float normalized) const {
  gui.raw_begin_set_parameter(param_);
  gui.raw_set_parameter_normalized(param_, normalized);
  gui.raw_end_set_parameter(param_);
}

std::vector<KeyedParam> sound_params(const params::Zt41Params& params) {
  std::vector<KeyedParam> out;
  out.reserve(SOUND_KEYS.size());
  for (const auto key : SOUND_KEYS) {
    const auto p = params.find(key);
    if (!p) hostwire::log::panic("preset key without a parameter");
    out.push_back({key, SoundParam(*p)});
  }
  return out;
}

Targets targets(const params::Zt41Params& params, const library::Sound& sound) {
  Targets out;
  out.reserve(SOUND_KEYS.size());
  for (const auto& [key, param] : sound_params(params)) {
    if (const double* v = value_of(sound, key)) {
      out.emplace_back(key, param.normalized_of(*v));
    } else if (key == "doubled") {
      // A preset with `double` at 3 and no `doubled` gets 1; with `double` at 0 or absent it gets
      // 0.
      const double* d = value_of(sound, "double");
      // An unnamed bend range falls through without a target, so `apply` leaves the player's
      // setting alone.
      out.emplace_back(key, param.normalized_of(d && *d > 0.0 ? 1.0 : 0.0));
    } else if (key != BEND_RANGE) {
      out.emplace_back(key, param.default_normalized());
    }
  }
  return out;
}

library::Values values_now(const params::Zt41Params& params) {
  library::Values out;
  out.reserve(SOUND_KEYS.size() - 1);
  for (const auto& [key, param] : sound_params(params)) {
    if (key == BEND_RANGE) continue;
    // Scaling, rounding and scaling back keeps four decimals: 0.123456 becomes 1235, then 0.1235.
    out.emplace_back(std::string(key), std::round(param.plain() * 10000.0) / 10000.0);
  }
  return out;
}

bool same(std::string_view a, std::string_view b) { return library::same(a, b); }

std::size_t apply(const params::Zt41Params& params, const Targets& targets,
                  hostwire::context::gui::GuiContext& gui) {
  const auto table = sound_params(params);
  std::size_t gestures = 0;
  for (const auto& [key, target] : targets) {
    for (const auto& [k, param] : table) {
      if (k != key) continue;
      // The live value is read at this moment. Skipping near-equal values spares the host gestures
      // that change nothing, so loading the same preset twice normally sends none the second time.
      if (std::fabs(param.normalized() - target) > 1e-6f) {
        param.set_once(gui, target);
        ++gestures;
      }
      break;
    }
  }
  return gestures;
}

} // namespace zt41_plugin::presets
