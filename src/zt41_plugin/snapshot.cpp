/*
 * Turns the plugin's parameter set into one `engine::Controls` record. `controls_with` does the
 * scaling: floats come through the reader it is given, switches and choices straight from their
 * parameters, and oscillator choices then pass through the index maps. `controls` takes the same
 * path with `plain_value`, while a `GlideReader` passed in its place feeds gliding values into
 * identical arithmetic. Nothing is kept between calls, so the record depends only on the
 * parameters and on what the reader returns.
 */
#include "zt41_plugin/snapshot.hpp"

#include <algorithm>

#include "zt41/laws.hpp"

namespace zt41_plugin::snapshot {

using zt41::tuning::Range;
using zt41::voice::Waveform;

namespace {

// A choice's variant index, as the maps below take it.
template <class T>
std::int32_t index(const hostwire::params::EnumParam<T>& choice) noexcept {
  return choice.inner().value();
}

} // namespace

// A zero `count` skips the search even if a slot is marked active, so the count has to be kept in
// step with the flags. If two active slots name one parameter, the first in the span wins.
float GlideReader::operator()(const FloatParam& p) const noexcept {
  if (count > 0) {
    for (const CcGlide& g : glides) {
      // Slots match by address, so `p` must be the very object the slot points to, not a copy with
      // the same value.
      if (!g.active || g.param != &p) continue;
      // A length of 0 cannot occur; reading it as finished keeps the division safe.
      if (g.elapsed >= g.length) return g.to;
      // With `from` 2, `to` 6, `elapsed` 16 and `length` 64, t is 0.25 and the result 3.
      const float t = static_cast<float>(g.elapsed) / static_cast<float>(g.length);
      return g.from + t * (g.to - g.from);
    }
  }
  return p.value();
}

Range range_of(std::int32_t footage) noexcept {
  switch (footage) {
  case 1: return Range::R32;
  case 2: return Range::R16;
  case 3: return Range::R8;
  case 4: return Range::R4;
  case 5: return Range::R2;
  default: return Range::Lo;
  }
}

Waveform waveform_of(std::int32_t wave) noexcept {
  switch (wave) {
  case 1: return Waveform::SharkTooth;
  case 2: return Waveform::Sawtooth;
  case 3: return Waveform::Square;
  case 4: return Waveform::WideRectangle;
  case 5: return Waveform::NarrowRectangle;
  default: return Waveform::Triangle;
  }
}

// Differs from `waveform_of` only at index 1, so the two maps can't be merged.
Waveform waveform3_of(std::int32_t wave3) noexcept {
  switch (wave3) {
  case 1: return Waveform::ReverseSawtooth;
  case 2: return Waveform::Sawtooth;
  case 3: return Waveform::Square;
  case 4: return Waveform::WideRectangle;
  case 5: return Waveform::NarrowRectangle;
  default: return Waveform::Triangle;
  }
}

engine::Controls controls_with(const params::Zt41Params& p, Reader read) noexcept {
  // Every float is widened before any arithmetic.
  const auto in = [&](const FloatParam& f) noexcept { return static_cast<double>(read(f)); };
  // Shifts a knob centred on 0 into a fraction: -7.5 gives 0, 0 gives 0.5 and 7.5 gives 1.
  const auto freq = [&](const FloatParam& f) noexcept { return (in(f) + 7.5) / 15.0; };

  engine::Controls c;
  c.volume = in(p.volume) / 10.0;
  c.bend_range = in(p.midi_bend_range);
  const std::int32_t voices = p.voices.value();
  // The sign is tested before the cast, since a negative count would wrap to a huge unsigned one;
  // 0 passes through as 0.
  c.voices = voices < 0 ? 4 : static_cast<std::uint64_t>(voices);
  c.entropy = in(p.entropy) / 100.0;
  c.width = in(p.spread) / 100.0;
  c.inner = in(p.inner) / 100.0;
  // A positive detune tells the engine DOUBLE is on, so it never reaches 0 then.
  c.detune = p.doubled.value() ? std::max(in(p.double_) / 100.0, 0.000001) : 0.0;
  c.drive = in(p.drive);
  c.level = in(p.level);
  c.feedback = zt41::voice::feedback_law(in(p.feedback) / 10.0);

  zt41::voice::Panel& v = c.panel;
  // The fixed 0.5 is what `freq` gives the other oscillators at 0.
  v.osc[0] = {range_of(index(p.osc1_range)), waveform_of(index(p.osc1_waveform)), p.osc1_on.value(),
              in(p.osc1_volume) / 10.0, 0.5};
  v.osc[1] = {range_of(index(p.osc2_range)), waveform_of(index(p.osc2_waveform)), p.osc2_on.value(),
              in(p.osc2_volume) / 10.0, freq(p.osc2_frequency)};
  v.osc[2] = {range_of(index(p.osc3_range)), waveform3_of(index(p.osc3_waveform)), p.osc3_on.value(),
              in(p.osc3_volume) / 10.0, freq(p.osc3_frequency)};
  v.osc3_control = p.osc3_control.value();
  // -5 becomes 0, 0 becomes 0.5 and 5 becomes 1.
  v.cutoff = (in(p.cutoff) + 5.0) / 10.0;
  v.emphasis = in(p.emphasis) / 10.0;
  v.contour_amount = in(p.contour_amount) / 10.0;
  v.keyboard_control_1 = p.keyboard_control_1.value();
  v.keyboard_control_2 = p.keyboard_control_2.value();
  v.filter_contour = {in(p.filter_attack) / 10.0, in(p.filter_decay) / 10.0, in(p.filter_sustain) / 10.0};
  v.loudness_contour = {in(p.loudness_attack) / 10.0, in(p.loudness_decay) / 10.0,
                        in(p.loudness_sustain) / 10.0};
  v.glide = in(p.glide) / 10.0;
  v.glide_on = p.glide_on.value();
  v.decay = p.decay_on.value();
  v.noise_on = p.noise_on.value();
  v.noise_volume = in(p.noise_volume) / 10.0;
  v.noise_pink = index(p.noise_type) == 1;
  v.mod_mix = in(p.mod_mix) / 10.0;
  v.osc_mod = p.osc_mod.value();
  v.filter_mod = p.filter_mod.value();
  v.filter_hi = index(p.filter_mode) == 1;
  v.pitch_wheel = in(p.pitch_wheel);
  v.mod_wheel = in(p.mod_wheel);
  v.ext_volume = in(p.ext_volume) / 10.0;
  v.ext_on = p.ext_on.value();
  v.a440 = p.a440.value();
  // Scaled without a shift, so the sign survives: -1.25 gives -0.5.
  v.tune = in(p.tune) / 2.5;
  // The engine picks each voice's circuit from `lo` and `ultra`.
  v.quality = zt41::voice::Quality::NoCompromises;
  switch (index(p.note_priority)) {
  case 1: v.priority = zt41::voice::Priority::Last; break;
  case 2: v.priority = zt41::voice::Priority::High; break;
  default: v.priority = zt41::voice::Priority::Low; break;
  }
  v.retrigger = p.retrigger.value();

  c.main_output = p.main_output.value();
  c.active = !p.bypass.value();
  c.poly = p.poly.value();
  c.center = index(p.placement) == 1;
  c.unison = p.unison.value();
  c.auto_gain = p.auto_gain.value();
  c.lock = p.lock.value();
  const std::int32_t quality = index(p.quality);
  // Index 1 leaves both flags false, and an index outside the choices counts as `lo`; the two are
  // never true together.
  c.lo = quality != 1 && quality != 2;
  c.ultra = quality == 2;
  return c;
}

// `Reader` holds just a pointer to its callable, which is sound here because `plain_value` is a
// namespace-scope constant.
engine::Controls controls(const params::Zt41Params& params) noexcept {
  return controls_with(params, plain_value);
}

} // namespace zt41_plugin::snapshot
