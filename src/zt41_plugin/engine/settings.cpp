// Settings and gain staging: taking a control snapshot, the output gain
// chain, the AUTO GAIN make-up target, and the panel each lane receives.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "zt41/laws.hpp"
#include "zt41/modulation.hpp"
#include "zt41_plugin/engine/engine.hpp"

namespace zt41_plugin::engine {
namespace {

using zt41::voice::Panel;

// The MAIN OUTPUT pot: a 5 kohm audio-taper pot whose wiper is loaded by
// 10 kohm, at VOLUME fraction `volume`.
double pot_gain(double volume) noexcept {
  // The track below the wiper, 5000 * t ohm, sits in parallel with the load. At t = 0.5 that
  // leaves 2000 ohm under 2500, a gain of 0.444 instead of the unloaded 0.5.
  const double t = zt41::voice::audio_taper(volume);
  const double r = (5000.0 * t * 10000.0) / (5000.0 * t + 10000.0);
  return r > 0.0 ? r / (5000.0 * (1.0 - t) + r) : 0.0;
}

} // namespace

double output_gain(const Controls& c) noexcept {
  const double pot = c.main_output ? pot_gain(c.volume) : 0.0;
  const double trim = c.lock ? lock_trim(c.panel) : 1.0;
  // Divides by the square root of the voice count, so 4 voices give 0.5. The clamp keeps a count
  // of 0 from dividing by zero.
  const double unison =
      c.unison ? 1.0 / std::sqrt(static_cast<double>(std::clamp<std::uint64_t>(c.voices, 2, 10))) : 1.0;
  const double twin = c.detune > 0.0 ? 0.7071067811865476 : 1.0;
  // A non-finite level counts as 0 dB; std::clamp alone would pass a NaN on into the gain.
  const double level = std::isfinite(c.level) ? std::pow(10.0, std::clamp(c.level, -30.0, 12.0) / 20.0) : 1.0;
  return pot * trim * unison * twin * level;
}

// Interpolates in dB between points at 6, 12, 18 and 24 dB of drive, with an implied 0 dB at no
// drive. For 9 dB, x = 1.5 and k = 2, so the result lies halfway between db[0] and db[1]. The
// negated comparison also sends a NaN drive to 1.0.
double makeup(bool auto_gain, double drive_db, const std::array<float, 4>& db) noexcept {
  if (!auto_gain || !(drive_db > 0.0) || std::isinf(drive_db)) return 1.0;
  const double x = std::min(drive_db, 24.0) / 6.0;
  const double k = std::clamp(std::ceil(x), 1.0, 4.0);
  const auto i = static_cast<std::size_t>(k); // 1..4, tested in floating point above
  const double lower = i == 1 ? 0.0 : static_cast<double>(db[i - 2]);
  const double upper = static_cast<double>(db[i - 1]);
  const double m = std::pow(10.0, (lower + (x - (k - 1.0)) * (upper - lower)) / 20.0);
  return std::isfinite(m) ? m : 1.0;
}

namespace {

// The voice count matters only while unison is on, and detune only when it switches between zero
// and above.
bool voicing_changed(const Controls& old, const Controls& c) noexcept {
  return c.poly != old.poly || c.lo != old.lo || c.unison != old.unison || (c.unison && c.voices != old.voices) ||
         (c.detune > 0.0) != (old.detune > 0.0);
}

// The panel with six knobs moved by a lane's tolerance values.
Panel toleranced(Panel p, const character::Character& ch, double a) noexcept {
  const auto move = [a](double& knob, double tolerance) { knob = zt41::voice::knob_unit(knob + a * tolerance); };
  move(p.emphasis, ch.tolerance[0]);
  move(p.filter_contour.attack, ch.tolerance[1]);
  move(p.filter_contour.decay, ch.tolerance[2]);
  move(p.loudness_contour.attack, ch.tolerance[3]);
  move(p.loudness_contour.decay, ch.tolerance[4]);
  move(p.glide, ch.tolerance[5]);
  return p;
}

} // namespace

// Compares matching oscillators summed in phase (s) with the plain sum of squares (t). Two
// matching ones at volume 1 give t = 2, s = 4 and a trim of 2^-0.34, about 0.79. Without a match s
// equals t, and with nothing audible t is 0; both return 1.0.
double lock_trim(const Panel& panel) noexcept {
  std::array<bool, 3> audible{};
  for (std::size_t i = 0; i < 3; ++i) audible[i] = panel.osc[i].on && panel.osc[i].volume > 0.0;
  const auto identical = [&](std::size_t a, std::size_t b) {
    if ((a == 2 || b == 2) && !panel.osc3_control) return false;
    return panel.osc[a].range == panel.osc[b].range && panel.osc[a].freq == panel.osc[b].freq;
  };
  double t = 0.0;
  std::array<double, 3> class_sum{}; // volume sums by the class's first oscillator
  for (std::size_t i = 0; i < 3; ++i) {
    if (!audible[i]) continue;
    const double v = panel.osc[i].volume;
    t += v * v;
    std::size_t cls = i;
    for (std::size_t j = 0; j < i; ++j) {
      if (audible[j] && identical(j, i)) {
        cls = j;
        break;
      }
    }
    class_sum[cls] += v;
  }
  double s = 0.0;
  for (const double v : class_sum) s += v * v;
  return (0.0 < t && t < s) ? std::pow(s / t, -0.34) : 1.0;
}

void Engine::set(const Controls& c) noexcept {
  if (c == controls) return;
  wake();
  if (voicing_changed(controls, c)) {
    for (Slot& s : lanes) {
      // Trying the lock keeps this call from waiting on a busy lane, which is marked for a later
      // release instead.
      std::unique_lock lock(s.lane->lock, std::try_to_lock);
      if (lock) s.lane->playing.release();
      else s.release_later = true;
      s.held = false;
    }
    // controls still holds the old settings here, so held keys are let go before the new mode
    // takes over.
    if (!poly() && !lanes.empty()) {
      for (unsigned k = 0; k < 128; ++k) {
        if (held_keys.has(k)) one_note(k, false);
      }
    }
    held_keys = {};
  }
  if (c.voices < controls.voices) {
    // Going from 8 voices to 3 clears held on lanes 3 and up; a count of 0 is taken as 1.
    for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(c.voices, 1), LANES));
         i < lanes.size(); ++i) {
      lanes[i].held = false;
    }
  }
  // Must follow the comparisons above, which need the old values, and precede apply, which reads
  // the new ones.
  controls = c;
  gain = output_gain(c);
  const double g = engine::makeup(c.auto_gain, c.drive, auto_gain_points);
  if (g != makeup_target) {
    makeup_target = g;
    makeup_coefficient = makeup_fast;
  }
  apply();
}

Panel Engine::lane_panel() const noexcept {
  double r = controls.bend_range / 8.07;
  // A range of 2 scales the bend by about 0.248, 8.07 or more by 1, and a non-finite one by 0.
  r = std::isfinite(r) ? std::clamp(r, 0.0, 1.0) : 0.0;
  Panel p = controls.panel;
  p.pitch_wheel = std::clamp(p.pitch_wheel + r * static_cast<double>(bend), -1.0, 1.0);
  p.quality = controls.ultra ? zt41::voice::Quality::NoCompromises : zt41::voice::Quality::Potato;
  const double a = p.mod_wheel;
  const double b = zt41::modulation::midi_wheel(static_cast<double>(wheel));
  // The larger wheel wins. NaN is tested first because std::max(a, b) would return a NaN in a.
  p.mod_wheel = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
  return p;
}

void Engine::apply() noexcept {
  // Raised before the loop, so a lane skipped because its lock is taken keeps an older number than
  // the engine's.
  ++panel_generation;
  const Panel panel = lane_panel();
  for (Slot& s : lanes) {
    std::unique_lock lock(s.lane->lock, std::try_to_lock);
    if (lock) voice_panel(s.lane->playing, panel);
  }
}

void fit_panel(Playing& lane, const Panel& panel, const Controls& controls) noexcept {
  const double e = zt41::voice::knob_unit((controls.entropy - 0.05) / 0.95);
  const double s = 2.0 * e;
  const double feedback = zt41::voice::knob_unit(controls.feedback);
  Twin& twin = *lane.twin;
  const Panel own = s > 0.0 ? toleranced(panel, lane.character, 0.012 * s) : panel;
  const Panel twins = s > 0.0 ? toleranced(panel, twin.character, 0.012 * s) : panel;
  if (!(lane.voice.panel == own)) lane.voice.panel = own;
  if (!(twin.voice.panel == twins)) twin.voice.panel = twins;
  lane.voice.feedback = feedback;
  twin.voice.feedback = feedback;
  lane.lo = controls.lo;
  lane.voice.lo = controls.lo;
  twin.voice.lo = controls.lo;
  // The light voices are updated only while lo is on; until then they keep whatever panel they
  // last had.
  if (controls.lo) {
    lane.light.feedback = feedback;
    twin.light.feedback = feedback;
    lane.light.set_panel(own);
    twin.light.set_panel(twins);
  }
  lane.double_on = controls.detune > 0.0;
}

void Engine::voice_panel(Playing& lane, const Panel& panel) const noexcept {
  fit_panel(lane, panel, controls);
  lane.panel_generation = panel_generation;
}

} // namespace zt41_plugin::engine
