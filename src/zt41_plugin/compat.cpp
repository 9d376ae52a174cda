/*
 * Rewrites saved parameters according to the version text stored with them. filter_state is the
 * entry for whole states: it normalises the plug-in's own fields, lifts old ENTROPY values, fills
 * in missing parameters and, for states before 0.2, runs translate over the knobs. The knob
 * translation evaluates the old law at the saved position and searches the new law for the
 * position giving the same value. Presets have a separate entry for ENTROPY alone, sharing the
 * same scale conversion.
 */
#include "zt41_plugin/compat.hpp"

#include <array>
#include <cstdint>

#include "hostwire/params/text.hpp"
#include "zt41/laws.hpp"
#include "zt41/modulation.hpp"
#include "zt41_plugin/drive.hpp"
#include "zt41_plugin/learn.hpp"

namespace zt41_plugin::compat {
namespace {

using hostwire::state::ParamValue;
using Params = std::map<std::string, ParamValue>;

// An optional "+" then decimal digits only, within the unsigned 32-bit range.
std::optional<std::uint32_t> read_u32(std::string_view s) noexcept {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit accumulator cannot wrap however long the text is.
    if (v > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The parts of `s` between dots; at most `n` of them, the rest unsplit.
template <std::size_t N>
std::array<std::optional<std::string_view>, N> split_dots(std::string_view s) noexcept {
  std::array<std::optional<std::string_view>, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto dot = s.find('.');
    out[i] = s.substr(0, dot);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

using Law = double (*)(double) noexcept;

// One knob whose law changed. The laws take a position from 0 to 1, while min and max give the
// range of the plain value stored in the state.
struct Row {
  std::string_view id;
  Law old_law;
  Law new_law;
  double min;
  double max;
};

double emphasis_drawn(double x) noexcept { return zt41::voice::emphasis_r14_drawn(x); }

const std::array<Row, 16> TABLE{{
    {"osc1_volume", straight, zt41::voice::volume_track, 0, 10},
    {"osc2_volume", straight, zt41::voice::volume_track, 0, 10},
    {"osc3_volume", straight, zt41::voice::volume_track, 0, 10},
    {"noise_volume", straight, zt41::voice::volume_track, 0, 10},
    {"ext_volume", zt41::voice::audio_taper, zt41::voice::ext_taper, 0, 10},
    {"cutoff", straight, zt41::voice::cutoff_track, -5, 5},
    {"emphasis", emphasis_drawn, zt41::voice::emphasis_r14, 0, 10},
    {"contour_amount", straight, zt41::voice::contour_amount_track, 0, 10},
    {"filter_attack", zt41::voice::time_pot_drawn, filter_attack, 0, 10},
    {"filter_decay", zt41::voice::time_pot_drawn, filter_decay, 0, 10},
    {"filter_sustain", straight, zt41::voice::sustain_track, 0, 10},
    {"loudness_attack", zt41::voice::time_pot_drawn, loudness_attack, 0, 10},
    {"loudness_decay", zt41::voice::time_pot_drawn, loudness_decay, 0, 10},
    {"loudness_sustain", straight, zt41::voice::sustain_track, 0, 10},
    {"glide", zt41::voice::glide_pot_drawn, zt41::voice::glide_pot, 0, 10},
    {"mod_wheel", zt41::modulation::mod_wheel_r_drawn, zt41::modulation::mod_wheel_r, 0, 1},
}};

// The old 0..100 ENTROPY scale squeezed into today's 5..100.
double entropy_floor(double e) noexcept {
  // Examples: 0 becomes 5, 40 becomes 43 and 100 stays 100.
  const double clamped = e >= 0.0 ? (e <= 100.0 ? e : 100.0) : 0.0;  // NaN gives 0
  return clamped * 0.95 + 5.0;
}

const float* f32_at(const Params& params, const std::string& id) {
  const auto it = params.find(id);
  return it == params.end() ? nullptr : std::get_if<float>(&it->second);
}

} // namespace

// "0.1.9" is older, "0.2" is not, and "1" without a dot counts as new. Each part is trimmed on its
// own before it is read.
bool before_0_2(std::string_view version) noexcept {
  if (version.empty()) return true;
  const auto parts = split_dots<2>(version);
  if (!parts[1]) return false;
  const auto major = read_u32(hostwire::params::text::trim(*parts[0]));
  const auto minor = read_u32(hostwire::params::text::trim(*parts[1]));
  return major && minor && *major == 0 && *minor < 2;
}

bool before_entropy_floor(std::string_view version) noexcept {
  version = hostwire::params::text::trim(version);
  if (version.empty()) return true;
  const auto parts = split_dots<3>(version);
  const auto major = read_u32(*parts[0]);
  if (!major || *major != 0 || !parts[1]) return false;
  const auto minor = read_u32(*parts[1]);
  if (!minor) return false;
  // Only minor version 2 needs the third part: "0.1" is older and "0.3" is not, whatever follows.
  if (*minor != 2) return *minor < 2;
  if (!parts[2]) return true;
  std::string_view patch_text = *parts[2];
  // Cuts a pre-release or build suffix, so "0.2.7-beta" reads as patch 7 and is not older, while
  // "0.2.6+x" is.
  patch_text = patch_text.substr(0, patch_text.find_first_of("-+"));
  const auto patch = read_u32(patch_text);
  return !patch || *patch < 7;
}

double straight(double x) noexcept { return zt41::voice::knob_unit(x); }
double filter_attack(double x) noexcept { return zt41::voice::time_pot(zt41::voice::FILTER_ATTACK_TIME, x); }
double filter_decay(double x) noexcept { return zt41::voice::time_pot(zt41::voice::FILTER_DECAY_TIME, x); }
double loudness_attack(double x) noexcept { return zt41::voice::time_pot(zt41::voice::LOUDNESS_ATTACK_TIME, x); }
double loudness_decay(double x) noexcept { return zt41::voice::time_pot(zt41::voice::LOUDNESS_DECAY_TIME, x); }

// Inverts the new law numerically, which needs it to be monotonic, rising or falling. For cutoff
// at 0 the old position is (0 + 5) / 10 = 0.5; the search finds where cutoff_track gives the same
// value, and that position is scaled back to -5..5.
std::optional<double> translated(std::string_view id, double x) noexcept {
  const Row* row = nullptr;
  for (const Row& r : TABLE)
    if (r.id == id) row = &r;
  if (row == nullptr) return std::nullopt;
  const double p = straight((x - row->min) / (row->max - row->min));
  const double v = row->old_law(p);
  const double a = row->new_law(0.0), b = row->new_law(1.0);
  const bool rising = b >= a;
  double position;
  // A value beyond what the new law can reach takes the nearer end of the knob.
  if (rising && v <= a) position = 0.0;
  else if (rising && v >= b) position = 1.0;
  else if (!rising && v <= b) position = 1.0;
  else if (!rising && v >= a) position = 0.0;
  else {
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 64; ++i) {
      // The comparison with `rising` turns the test round for a falling law, so one loop serves
      // both directions. 64 halvings go past the precision of a double.
      const double mid = (lo + hi) * 0.5;
      const double w = row->new_law(mid);
      if ((w >= v) == rising) hi = mid;
      else lo = mid;
    }
    position = (lo + hi) * 0.5;
  }
  return row->min + (row->max - row->min) * position;
}

void translate(Params& params) {
  for (auto& [id, value] : params) {
    // Values held as another type are left as they are, even under a translated id.
    if (auto* f = std::get_if<float>(&value)) {
      if (const auto v = translated(id, static_cast<double>(*f))) *f = static_cast<float>(*v);
    }
  }
  // try_emplace keeps a value the state already has; only absent ids get these defaults.
  params.try_emplace("drive", 0.0f);
  params.try_emplace("auto_gain", true);
  params.try_emplace("inner", 0.0f);
  params.try_emplace("unison", false);
  params.try_emplace("double", 0.0f);
  params.try_emplace("filter_mode", std::int32_t{0});
  params.try_emplace("placement", std::int32_t{0});
  params.try_emplace("level", -0.5f);
}

void translate_entropy_preset(std::vector<std::pair<std::string, double>>& values) {
  for (auto& [id, value] : values) {
    if (id == "entropy") {
      value = entropy_floor(value);
      return;
    }
  }
  // 5 is what the old scale's 0 maps to, so a missing entry is treated as ENTROPY at zero.
  values.emplace_back("entropy", 5.0);
}

// Run this once per loaded state. The version text is not updated here, so a second pass over an
// old state would shift ENTROPY again, from 40 to 43 to 45.85.
void filter_state(hostwire::state::PluginState& state) {
  Params& params = state.params;
  // The MIDI map in its own form, always present.
  learn::filter_state(state.fields);

  // DOUBLE switch: on when a detune was set.
  if (!params.contains("doubled")) {
    // An absent `double`, or one not held as a float, counts as no detune and leaves the switch
    // off.
    const float* detune = f32_at(params, "double");
    params.emplace("doubled", detune != nullptr && *detune > 0.0f);
  }

  // AUTO GAIN curve: readable or the built-in one.
  {
    const auto it = state.fields.find("drive_curve");
    drive::Saved curve{0, drive::BUILT_IN};
    if (it != state.fields.end()) {
      if (const auto read = drive::Saved::read(it->second)) curve = *read;
    }
    // Writes the field back even when it read well, so its text is always in the form that write
    // produces.
    state.fields.insert_or_assign("drive_curve", curve.write());
  }

  // ENTROPY floor.
  if (before_entropy_floor(state.version)) {
    // This must come before the default below is inserted: a default of 5 passed through the old
    // scale would become 9.75.
    if (const auto it = params.find("entropy"); it != params.end()) {
      if (auto* e = std::get_if<float>(&it->second)) *e = static_cast<float>(entropy_floor(*e));
    }
  }

  params.erase("analog");

  // Parameters older states lack.
  params.try_emplace("entropy", 5.0f);
  params.try_emplace("note_priority", std::int32_t{0});
  params.try_emplace("quality", std::int32_t{1});  // HI, what those releases played
  params.try_emplace("retrigger", false);

  // Scatter placement: an unknown id becomes EVEN.
  if (const auto it = params.find("placement"); it != params.end()) {
    // Only text ids are checked; a placement stored as a number passes through unchanged.
    if (const auto* id = std::get_if<std::string>(&it->second); id && *id != "even" && *id != "centre")
      it->second = std::int32_t{0};
  }

  if (before_0_2(state.version)) translate(params);
}

} // namespace zt41_plugin::compat
