#pragma once
// The instrument's parameter set: the 63 host parameters in host order, and
// the shared values that travel with them (noise seed, editor window flags,
// window-size state, preset name, MIDI controller map, AUTO GAIN curve).
//
// Text ids, choice ids and persisted field keys are permanent: saved states,
// presets and MIDI maps refer to them, and host ids are derived from them.
//
// Threads: parameter values are atomics read and written by any thread; the
// shared flags and numbers are single atomic loads and stores; `preset` sits
// behind its read-write lock; the MIDI map, the window-size state and the
// curve store synchronise themselves. `param_map`, the field operations and
// the text conversions allocate and run on the main or editor thread only;
// `at`, `find` and `index_of` allocate nothing.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hostwire/params/internals.hpp"
#include "hostwire/params/params.hpp"
#include "hostwire/params/persist.hpp"
#include "zt41/freq_dial.hpp"
#include "zt41_plugin/drive.hpp"
#include "zt41_plugin/learn.hpp"
#include "zt41_plugin/resizing.hpp"

namespace zt41_plugin::params {

// The choice types; a value's number is the variant index the parameter stores.
enum class Footage : std::int32_t { Lo, R32, R16, R8, R4, R2 };
enum class Wave : std::int32_t { Triangle, SharkTooth, Sawtooth, Square, WideRectangle, NarrowRectangle };
enum class Wave3 : std::int32_t { Triangle, ReverseSawtooth, Sawtooth, Square, WideRectangle, NarrowRectangle };
enum class NoiseColor : std::int32_t { White, Pink };
enum class FilterMode : std::int32_t { Lo, Hi };
enum class QualityMode : std::int32_t { Lo, Hi, Ultra };
enum class NotePriority : std::int32_t { Low, Last, High };
enum class Scatter : std::int32_t { Even, Centre };

} // namespace zt41_plugin::params

namespace hostwire::params {

template <>
struct EnumVariants<zt41_plugin::params::Footage> {
  static constexpr std::array<std::string_view, 6> names{"LO", "32'", "16'", "8'", "4'", "2'"};
  static constexpr std::array<std::string_view, 6> ids{"lo", "32", "16", "8", "4", "2"};
};
template <>
struct EnumVariants<zt41_plugin::params::Wave> {
  static constexpr std::array<std::string_view, 6> names{
      "Triangle", "Shark Tooth", "Sawtooth", "Square", "Wide Rectangle", "Narrow Rectangle"};
  static constexpr std::array<std::string_view, 6> ids{
      "triangle", "shark_tooth", "sawtooth", "square", "wide_rectangle", "narrow_rectangle"};
};
template <>
struct EnumVariants<zt41_plugin::params::Wave3> {
  static constexpr std::array<std::string_view, 6> names{
      "Triangle", "Reverse Sawtooth", "Sawtooth", "Square", "Wide Rectangle", "Narrow Rectangle"};
  static constexpr std::array<std::string_view, 6> ids{
      "triangle", "reverse_sawtooth", "sawtooth", "square", "wide_rectangle", "narrow_rectangle"};
};
template <>
struct EnumVariants<zt41_plugin::params::NoiseColor> {
  static constexpr std::array<std::string_view, 2> names{"White", "Pink"};
  static constexpr std::array<std::string_view, 2> ids{"white", "pink"};
};
template <>
struct EnumVariants<zt41_plugin::params::FilterMode> {
  static constexpr std::array<std::string_view, 2> names{"LO", "HI"};
  static constexpr std::array<std::string_view, 2> ids{"lo", "hi"};
};
template <>
struct EnumVariants<zt41_plugin::params::QualityMode> {
  static constexpr std::array<std::string_view, 3> names{"LO", "HI", "ULTRA"};
  static constexpr std::array<std::string_view, 3> ids{"lo", "hi", "ultra"};
};
template <>
struct EnumVariants<zt41_plugin::params::NotePriority> {
  static constexpr std::array<std::string_view, 3> names{"LOW", "LAST", "HIGH"};
  static constexpr std::array<std::string_view, 3> ids{"low", "last", "high"};
};
template <>
struct EnumVariants<zt41_plugin::params::Scatter> {
  static constexpr std::array<std::string_view, 2> names{"EVEN", "CENTER"};
  static constexpr std::array<std::string_view, 2> ids{"even", "centre"};
};

} // namespace hostwire::params

namespace zt41_plugin::params {

using hostwire::params::BoolParam;
using hostwire::params::EnumParam;
using hostwire::params::FloatParam;
using hostwire::params::IntParam;
using hostwire::params::internals::ParamPtr;

inline constexpr std::size_t PARAM_COUNT = 63;

// The text ids in host order.
inline constexpr std::array<std::string_view, PARAM_COUNT> IDS{
    "bypass",          "tune",           "glide",              "mod_mix",
    "osc_mod",         "osc3_control",   "osc1_range",         "osc1_waveform",
    "osc2_range",      "osc2_frequency", "osc2_waveform",      "osc3_range",
    "osc3_frequency",  "osc3_waveform",  "osc1_on",            "osc1_volume",
    "ext_on",          "ext_volume",     "osc2_on",            "osc2_volume",
    "noise_on",        "noise_volume",   "noise_type",         "osc3_on",
    "osc3_volume",     "filter_mode",    "filter_mod",         "keyboard_control_1",
    "keyboard_control_2", "cutoff",      "emphasis",           "contour_amount",
    "filter_attack",   "filter_decay",   "filter_sustain",     "loudness_attack",
    "loudness_decay",  "loudness_sustain", "volume",           "main_output",
    "a440",            "glide_on",       "decay_on",           "pitch_wheel",
    "mod_wheel",       "midi_bend_range", "poly",              "voices",
    "entropy",         "spread",         "feedback",           "lock",
    "placement",       "unison",         "double",             "drive",
    "level",           "auto_gain",      "inner",              "quality",
    "doubled",         "note_priority",  "retrigger"};

// The host-order index of a text id; none for an unknown id. No allocation.
std::optional<std::size_t> index_of(std::string_view id) noexcept;

// Persisted field keys, in the order they are validated.
inline constexpr std::string_view NOISE_SEED = "noise_seed";
inline constexpr std::string_view EDITOR_WIDTH = "editor_width";
inline constexpr std::string_view EDITOR_PANEL = "editor_panel";
inline constexpr std::string_view PRESET = "preset";
inline constexpr std::string_view MIDI_MAP = "midi_map";
inline constexpr std::string_view DRIVE_CURVE = "drive_curve";

// A semitone offset as shown: "0 semitones" when it rounds to 0.0 cents,
// "+12.3 cents" below 100 cents, else "+7.00 semitones" (explicit sign). A
// non-finite offset shows as 0.
std::string semitones_text(double semitones);
// A typed offset: a number with an optional unit at the end ("semitones",
// "semitone", "st"; "cents", "cent", "¢", "c" for hundredths) and any number of
// leading "+"; none when the number does not read or is not finite.
std::optional<double> semitones_typed(std::string_view text);

// The DOUBLE detune (cents, 0..100) as shown: "Off" at 0, else "12.3 cents"
// ("5 cents" for whole numbers).
std::string double_text(float cents);
// "off" in any letter case gives 0; otherwise a number with an optional
// "cents", "cent" or "¢" unit, clamped to 0..100; none when it does not read.
std::optional<float> double_typed(std::string_view text);

// A FREQUENCY parameter of oscillator 2 or 3: the value is the pot's wiper
// position scaled to -7.5..7.5; its text is the pot's semitone offset there,
// and typed offsets move the wiper to where the pot gives them.
FloatParam frequency(std::string name, zt41::freq_dial::Pot pot);

// A fresh unpredictable 64-bit seed from the operating system.
std::uint64_t fresh_seed() noexcept;

class Zt41Params final : public hostwire::params::Params {
public:
  // Every parameter at its default, every shared member in its initial state,
  // a fresh noise seed.
  Zt41Params();
  Zt41Params(const Zt41Params&) = delete;
  Zt41Params& operator=(const Zt41Params&) = delete;

  // The 63 parameters, in host order.
  BoolParam bypass;
  FloatParam tune;
  FloatParam glide;
  FloatParam mod_mix;
  BoolParam osc_mod;
  BoolParam osc3_control;
  EnumParam<Footage> osc1_range;
  EnumParam<Wave> osc1_waveform;
  EnumParam<Footage> osc2_range;
  FloatParam osc2_frequency;
  EnumParam<Wave> osc2_waveform;
  EnumParam<Footage> osc3_range;
  FloatParam osc3_frequency;
  EnumParam<Wave3> osc3_waveform;
  BoolParam osc1_on;
  FloatParam osc1_volume;
  BoolParam ext_on;
  FloatParam ext_volume;
  BoolParam osc2_on;
  FloatParam osc2_volume;
  BoolParam noise_on;
  FloatParam noise_volume;
  EnumParam<NoiseColor> noise_type;
  BoolParam osc3_on;
  FloatParam osc3_volume;
  EnumParam<FilterMode> filter_mode;
  BoolParam filter_mod;
  BoolParam keyboard_control_1;
  BoolParam keyboard_control_2;
  FloatParam cutoff;
  FloatParam emphasis;
  FloatParam contour_amount;
  FloatParam filter_attack;
  FloatParam filter_decay;
  FloatParam filter_sustain;
  FloatParam loudness_attack;
  FloatParam loudness_decay;
  FloatParam loudness_sustain;
  FloatParam volume;
  BoolParam main_output;
  BoolParam a440;
  BoolParam glide_on;
  BoolParam decay_on;
  FloatParam pitch_wheel;
  FloatParam mod_wheel;
  FloatParam midi_bend_range;
  BoolParam poly;
  IntParam voices;
  FloatParam entropy;
  FloatParam spread;
  FloatParam feedback;
  BoolParam lock;
  EnumParam<Scatter> placement;
  BoolParam unison;
  FloatParam double_;  // "double": DOUBLE's detune amount
  FloatParam drive;
  FloatParam level;
  BoolParam auto_gain;
  FloatParam inner;
  EnumParam<QualityMode> quality;
  BoolParam doubled;   // "doubled": the DOUBLE switch
  EnumParam<NotePriority> note_priority;
  BoolParam retrigger;

  // Shared members; each is one value seen by every holder.
  std::shared_ptr<std::atomic<std::uint64_t>> noise_seed;    // persisted
  std::shared_ptr<std::atomic<std::uint32_t>> editor_width;  // pixels, 0 = not chosen; persisted
  std::shared_ptr<std::atomic<bool>> editor_panel;           // lower panel wanted; persisted
  std::shared_ptr<std::atomic<bool>> panel_shown;            // the open window has full height
  std::shared_ptr<std::atomic<bool>> panel_applied;          // the editor_panel value last acted on
  std::shared_ptr<std::atomic<bool>> drawer_open;
  std::shared_ptr<resizing::Resizing> resizing;
  std::shared_ptr<hostwire::params::persist::SharedText> preset;  // empty: no preset; persisted
  std::shared_ptr<learn::MidiMap> midi_map;                       // persisted
  // The AUTO GAIN calibration store (persisted) with its published check word
  // (not persisted).
  zt41_plugin::drive::Calibration drive_curve;
  // The FREQUENCY knobs follow the printed dial; copied from the settings.
  std::shared_ptr<std::atomic<bool>> hardware_dials;

  // Tells the host that saved state no parameter shows changed (the editor's
  // size or panel, a MIDI assignment, the preset name), so it asks to save.
  // Set once when the plug-in makes its editor object, before any other
  // thread holds these parameters; empty without a host. Any thread.
  std::function<void()> mark_dirty;
  void report_unsaved_change() const {
    if (mark_dirty) mark_dirty();
  }

  // The parameter at a host-order index (below PARAM_COUNT). No allocation.
  ParamPtr at(std::size_t index) const noexcept { return ptrs_[index]; }
  // The parameter with this text id, if any. No allocation.
  std::optional<ParamPtr> find(std::string_view id) const noexcept;

  std::vector<hostwire::params::ParamEntry> param_map() override;
  hostwire::params::FieldMap serialize_fields() const override;
  void deserialize_fields(const hostwire::params::FieldMap& fields) override;
  std::expected<void, std::string> validate_fields(const hostwire::params::FieldMap& fields) const override;

private:
  std::array<ParamPtr, PARAM_COUNT> ptrs_;
};

} // namespace zt41_plugin::params
