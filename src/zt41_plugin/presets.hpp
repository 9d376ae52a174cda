#pragma once
// Preset parameters: the bridge between a preset's stored plain values and the
// live host parameters. Which parameters a preset sets, how a stored value
// becomes the normalized value the host sees, what a parameter gets when the
// preset does not name it, how the panel is read back for saving, and how one
// parameter is set through a host gesture.
//
// Editor window thread only: values are read lock-free, changes go to the host
// as raw gestures on the GUI context.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostwire/context/gui.hpp"
#include "hostwire/params/internals.hpp"
#include "zt41_plugin/library/sound.hpp"
#include "zt41_plugin/params.hpp"

namespace zt41_plugin::presets {

// The preset library's view of one host parameter of any of the four kinds.
class SoundParam {
public:
  explicit SoundParam(hostwire::params::internals::ParamPtr param) noexcept : param_(param) {}

  // The current plain value without modulation (a switch 0 or 1, a choice its
  // index; an index out of range reads 0).
  double plain() const noexcept;
  // The current normalized value without modulation.
  float normalized() const noexcept;
  // A stored plain value -> the normalized value it stands for. Floats clamp
  // to the range, integers and choices round halves away from zero, a switch
  // is on from 0.5; NaN counts as 0.
  float normalized_of(double x) const noexcept;
  float default_normalized() const noexcept;
  // One complete host gesture setting `normalized`.
  void set_once(hostwire::context::gui::GuiContext& gui, float normalized) const;

  hostwire::params::internals::ParamPtr ptr() const noexcept { return param_; }

private:
  hostwire::params::internals::ParamPtr param_;
};

// The keys a preset stores, in table order (also the order of saving).
inline constexpr std::size_t SOUND_KEY_COUNT = 60;
extern const std::array<std::string_view, SOUND_KEY_COUNT> SOUND_KEYS;

struct KeyedParam {
  std::string_view key;
  SoundParam param;
};

// The 60 (key, parameter) pairs in table order.
std::vector<KeyedParam> sound_params(const params::Zt41Params& params);

// (key, normalized target) for every parameter the preset decides, in table
// order: the named keys, `doubled` from `double` when not named, the defaults
// for the rest, and `midi_bend_range` only when named.
using Targets = std::vector<std::pair<std::string_view, float>>;
Targets targets(const params::Zt41Params& params, const library::Sound& sound);

// The panel as a preset stores it: every key but `midi_bend_range`, plain
// values rounded to four decimals.
library::Values values_now(const params::Zt41Params& params);

// Names compared after full Unicode lower-casing.
bool same(std::string_view a, std::string_view b);

// Sets every target whose parameter differs from it by more than 1e-6 with
// one gesture each; returns the number of gestures.
std::size_t apply(const params::Zt41Params& params, const Targets& targets,
                  hostwire::context::gui::GuiContext& gui);

} // namespace zt41_plugin::presets
