// The per-sample paths of a circuit-level voice and its part ticks. Nothing
// here allocates or locks; every part sets the thread's fast-exponential flag
// from its panel's quality and restores it, and runs with flush-to-zero set
// (ulp::FlushScope), restoring the caller's mode.
#include <algorithm>
#include <array>
#include <cmath>

#include "zt41/laws.hpp"
#include "zt41/maths.hpp"
#include "zt41/ulp.hpp"
#include "zt41/voice.hpp"

namespace zt41::voice {

namespace {

// True for HighFidelity and Potato alike; the value sets the thread's fast-exponential flag. The
// lane paths rely on it depending on quality alone, so voices of equal quality always agree on the
// flag.
bool fast_for(const Panel& p) noexcept { return p.quality != Quality::NoCompromises; }

// Linear interpolation over an evaluation interval: reaches `latest` on the
// interval's last sample. k counts samples since the interval was set.
double between(double previous, double latest, std::uint64_t k, unsigned n) noexcept {
  // With n = 8, k % n runs from 0 to 7, so f goes from 1/8 up to 1. An evaluation's result is
  // therefore reached seven samples after it is computed; n = 1 has no such delay.
  if (n == 1) return latest;
  const double f = static_cast<double>(k % n + 1) / static_cast<double>(n);
  return previous + (latest - previous) * f;
}

} // namespace

// ---------------------------------------------------------------------------
// Keyboard

double KeyboardPart::tick(const Panel& panel, const KeyStep& step) noexcept {
  const ulp::FlushScope flush;
  const ulp::FastScope fast(fast_for(panel));
  // Potato solves the circuit on every eighth sample, the other qualities on each one. At 48000 Hz
  // that makes 6000 evaluations per second.
  const unsigned n = panel.quality == Quality::Potato ? 8 : 1;
  if (n != interval) {
    interval = n;
    // Clearing the counter makes this very sample an evaluation, so the new interval starts with a
    // fresh solve.
    counter = 0;
    const double evaluations = rate / n;
    if (evaluations != circuit.rate) {
      circuit.catch_up(); // the deferred time at the old rate
      circuit.rate = evaluations;
    }
  }
  // `quality` starts out empty, so the first tick always writes the solver settings; later ticks
  // write them only when the quality changes.
  if (quality != panel.quality) {
    quality = panel.quality;
    circuit.quality = panel.quality;
    mna::Circuit& c = circuit.circuit;
    switch (panel.quality) {
    case Quality::NoCompromises:
      c.abstol = 1e-9;
      c.reltol = 1e-9;
      // Potato leaves a limit of 0.05 behind, so the other two qualities have to clear it
      // explicitly.
      c.predict_limit.reset();
      c.max_iterations = 100;
      break;
    case Quality::HighFidelity:
      c.abstol = 1e-5;
      c.reltol = 1e-6;
      c.predict_limit.reset();
      c.max_iterations = 100;
      break;
    case Quality::Potato:
      c.abstol = 1e-4;
      c.reltol = 1e-5;
      c.predict_limit = 0.05;
      c.max_iterations = 16;
      break;
    }
  }
  const std::uint64_t k = counter++;
  // Glide and load are read from the panel only on evaluation samples, so under Potato a moved
  // control can take up to seven samples to act.
  if (k % n == 0) {
    const double glide = panel.glide_on ? glide_pot(panel.glide) : 0.0;
    circuit.set_glide(glide);
    const auto [load_r, load_v] = keyboard_load(panel);
    circuit.set_load(load_r, load_v);
    // This must come before the solve overwrites `latest`, because the old value is where the
    // interpolation starts.
    previous = latest;
    keyboard::KeyPair keys{};
    if (step.chosen) {
      // The clamp to the 44 keys 0..43 precedes the unsigned cast, so a negative key becomes 0
      // instead of wrapping to a huge index. With no key chosen the pair stays empty.
      const auto key = static_cast<std::uint64_t>(std::clamp<std::int64_t>(step.key, 0, 43));
      const auto upper = static_cast<std::uint64_t>(std::clamp<std::int64_t>(step.upper_key, 0, 43));
      keys = std::pair{key, upper};
    }
    latest = circuit.tick(keys, step.gate);
    // Keys beyond the keyboard: a first-order lag through the glide path.
    if ((step.overflow != 0 || overflow != 0.0) && step.gate) {
      const keyboard::KeyboardCircuit& r = circuit.record();
      // Two keys beyond the range at the default 0.0848 V per key give a target of 0.1696 V.
      const double u = step.overflow * volts_per_key;
      // The time constant is in samples: rate times resistance times capacitance. The decay
      // exponent below uses n because one update covers n samples. While the gate is low the whole
      // step is skipped and `overflow` holds its value.
      const double tau = rate * (r.glide_series + glide) * r.glide_cap;
      overflow = u + ulp::exp(-static_cast<double>(n) / tau) * (overflow - u);
      // Snapping to the target lets the value become exactly 0 once the key is back in range,
      // which ends the lag updates.
      if (std::fabs(overflow - u) < 1e-12) overflow = u;
    }
  }
  // Only the circuit's output is interpolated; `overflow` is added as it stands and changes in
  // steps of one evaluation.
  return between(previous, latest, k, n) + overflow;
}

// ---------------------------------------------------------------------------
// Contours and noise

contour::ContourInputs ControlPart::inputs(const Panel& panel, bool trigger_load) noexcept {
  contour::ContourInputs in;
  const ContourKnobs& f = panel.filter_contour;
  const ContourKnobs& l = panel.loudness_contour;
  in.filter_attack_r = attack[0].get(f.attack, [](double x) { return time_pot(FILTER_ATTACK_TIME, x); });
  in.filter_decay_r = decay[0].get(f.decay, [](double x) { return time_pot(FILTER_DECAY_TIME, x); });
  in.filter_sustain = sustain[0].get(f.sustain, sustain_track);
  in.loudness_attack_r =
      attack[1].get(l.attack, [](double x) { return time_pot(LOUDNESS_ATTACK_TIME, x); });
  in.loudness_decay_r =
      decay[1].get(l.decay, [](double x) { return time_pot(LOUDNESS_DECAY_TIME, x); });
  in.loudness_sustain = sustain[1].get(l.sustain, sustain_track);
  in.decay = panel.decay;
  in.trigger_load = trigger_load;
  return in;
}

// The contours are solved on every second sample (every eighth under Potato) and interpolated
// between solves, while the noise source, when needed, is stepped on each sample.
ControlOutputs ControlPart::tick(const Panel& panel, const KeyStep& step) noexcept {
  const ulp::FlushScope flush;
  const ulp::FastScope fast(fast_for(panel));
  const bool full = panel.quality == Quality::NoCompromises;
  const unsigned n = panel.quality == Quality::Potato ? 8 : 2;
  // The interval starts at 2, so outside Potato a new part never calls set_step here; its contours
  // must already carry a step of 2 / rate.
  if (n != interval) {
    interval = n;
    counter = 0;
    contours.set_step(n / rate);
  }
  const std::uint64_t k = counter++;
  if (k % n == 0) {
    const contour::ContourInputs in = inputs(panel, step.contour_flag != 0);
    if (full) contours.set_tolerances(1e-12, 1e-11);
    else contours.set_tolerances(1e-9, 1e-9);
    contours.set_fast(!full);
    previous = latest;
    const contour::ContourOutputs out = contours.tick(step.gate, in);
    latest = {out.filter, out.loudness};
  }

  // Blends linearly between two neighbouring table entries: gains 0.2 and 0.6 with f = 0.25 give
  // 0.3. The index must leave room for i + 1. The cache is keyed by the knob alone, so replacing
  // `mix` while the knob stays still would keep the old gain.
  const double gain = noise_gain.get(panel.mod_mix, [this](double x) {
    const MixPosition at = mix_position(x);
    return mix[at.i].noise_gain + at.f * (mix[at.i + 1].noise_gain - mix[at.i].noise_gain);
  });
  // When nothing on the panel uses the noise, the source is not stepped and `noise_out` keeps its
  // last values rather than going to zero.
  if (panel.noise_on || ((panel.osc_mod || panel.filter_mod) && gain != 0.0)) {
    noise.set_quality(panel.quality);
    const noise::Loads l = noise_loads(panel);
    // Load changes made while the source was idle are picked up here on its first active sample,
    // before it is stepped.
    if (l != loads) {
      loads = l;
      noise.new_loads = l;
      noise.loads_changed = true;
    }
    noise_out = noise.tick();
  }

  ControlOutputs out;
  out.filter_contour = between(previous[0], latest[0], k, n);
  out.loudness_contour = between(previous[1], latest[1], k, n);
  out.noise = noise_out;
  return out;
}

// ---------------------------------------------------------------------------
// VCA control

vca::VcaDrive BiasPart::tick(const Panel& panel, double loudness,
                             std::optional<double> loudness_cv) noexcept {
  const ulp::FlushScope flush;
  const ulp::FastScope fast(fast_for(panel));
  const bool potato = panel.quality == Quality::Potato;
  // A non-finite loudness input counts as absent (the threaded path hands
  // an absent one over as NaN); a finite one stays within the rails.
  if (loudness_cv && !std::isfinite(*loudness_cv)) loudness_cv.reset();
  // The control input replaces the default source with zero series resistance. The choice is made
  // anew each sample, so the default returns as soon as the input is absent.
  if (loudness_cv) vca.set_bias_input(0.0, outside(*loudness_cv, JACK_VOLTS));
  else vca.set_bias_input(resistance, voltage);
  vca.set_potato(potato);
  // Outside Potato a present control input forces an update on each sample, so its movement is not
  // held over an interval. This tests the input after the non-finite check above, so a NaN does
  // not force it.
  vca.set_interval(loudness_cv && !potato ? 1 : interval);
  return vca.control(loudness);
}

// ---------------------------------------------------------------------------
// Preamplifier

double PreampPart::tick(const Panel& panel, double external) noexcept {
  const ulp::FlushScope flush;
  const ulp::FastScope fast(fast_for(panel));
  const bool potato = panel.quality == Quality::Potato;
  // Under Potato with FEEDBACK active, `lo` picks one of two ways: set, the preamplifier runs at
  // HighFidelity without the delayed mode; clear, it stays at Potato with the delayed mode.
  // `feedback` and `lo` must be set before this tick, which feedback_jacks does.
  preamp.set_quality(potato && feedback && lo ? Quality::HighFidelity : panel.quality);
  preamp.set_delayed(potato && feedback && !lo);
  // With the input off the circuit is not stepped. The lamp goes dark, but `voltage` and
  // `lamp_max` keep their values.
  if (!panel.ext_on) {
    lamp = 0.0;
    return 0.0;
  }
  const double g = gain.get(panel.ext_volume, [](double x) { return ext_volume(x).wiper; });
  const double r = pot.get(panel.ext_volume, [](double x) { return ext_volume(x).source_resistance; });
  preamp.set_ext_r(r);
  // Full scale 1 stands for 5 V before the volume wiper: an input of 0.5 at a wiper fraction of
  // 0.4 gives 1 V.
  const preamp::PreampOut out = preamp.tick(outside(external, EXTERNAL_LIMIT) * 5.0 * g);
  voltage = out.voltage;
  lamp = out.lamp;
  lamp_max = std::max(lamp_max, lamp);
  return out.current;
}

// ---------------------------------------------------------------------------
// Filter, tone and VCA signal

void BackPart::prepare(const Panel& panel) noexcept {
  filter.circuit.emphasis_res = emphasis.get(panel.emphasis, emphasis_r14);
  filter.set_oversample(4);
  const bool potato = panel.quality == Quality::Potato;
  // Tolerance and bias are touched only when the mode flips, so a steady quality does not discard
  // the filter's bias on each sample.
  if (potato != filter.table_mode) {
    filter.table_mode = potato;
    filter.newton_tol = potato ? 1e-4 : 1e-10;
    filter.invalidate_bias();
  }
  filter.fast = fast_for(panel);
  filter.hi = panel.filter_hi;
}

// Relies on prepare having run for this sample; it applies no panel settings to the filter itself.
double BackPart::filter_tick(const Panel& panel, double input, double conductance,
                             double control) noexcept {
  const ulp::FlushScope flush;
  const ulp::FastScope fast(fast_for(panel));
  return filter.tick(input, conductance, control).first;
}

// The tone is advanced and handed to the VCA before the signal step, so it belongs to the same
// sample. Dividing by 5 maps 5 V to an output of 1. after_filter_lanes repeats these steps, so a
// change here must be made there too.
double BackPart::finish(const Panel& panel, const vca::VcaDrive& drive, double filtered) noexcept {
  const ulp::FlushScope flush;
  const ulp::FastScope fast(fast_for(panel));
  vca.set_tone(tone.tick(panel.a440));
  vca.set_fast(fast_for(panel));
  return vca.signal(drive, filtered).first / 5.0;
}

std::pair<double, double> BackPart::tick(const Panel& panel, const FrontOutputs& in,
                                         const vca::VcaDrive& drive) noexcept {
  prepare(panel);
  const double filtered = filter_tick(panel, in.mixer_current, in.mixer_conductance, in.control);
  return {filtered, finish(panel, drive, filtered)};
}

// ---------------------------------------------------------------------------
// Whole-voice paths

Jacks Voice::feedback_jacks(const Jacks& jacks) noexcept {
  audio.preamp.lo = lo;
  const double amount = feedback_amount(feedback);
  audio.preamp.feedback = amount > 0.0;
  Jacks j = jacks;
  // Feedback uses the previous sample's output, as this one's does not exist yet. With amount 0.5,
  // last output 0.4 and external 0.1 the preamplifier receives 0.3.
  if (amount > 0.0) j.external += amount * outside(last_output, EXTERNAL_LIMIT);
  return j;
}

// The order follows the data: the key step drives keyboard and contours, the loudness contour
// drives the VCA control, and the oscillator bank needs keyboard, contours, noise and preamplifier
// current together.
FilterInputs Voice::front_half(const Jacks& jacks) noexcept {
  KeyStep step = keys.step(panel.priority);
  step.contour_flag = jacks.contour_flag;
  FilterInputs in;
  in.keyboard = keyboard.tick(panel, step);
  const ControlOutputs c = control.tick(panel, step);
  contours = {c.filter_contour, c.loudness_contour};
  in.control = bias.tick(panel, c.loudness_contour, jacks.loudness_cv);
  const double pre = audio.preamp.tick(panel, jacks.external);
  in.front = audio.front.tick(panel, jacks, c, in.keyboard, pre);
  // The panel travels with the sample, so after_filter works with the settings the front half used
  // even if the voice's panel has changed since.
  in.panel = panel;
  return in;
}

// Leaves `last_output` alone; tick_jacks stores it, as the next sample's feedback needs it.
VoiceSample Voice::tick_at(const Jacks& jacks) noexcept {
  const ulp::FlushScope flush;
  const FilterInputs in = front_half(jacks);
  const auto [filtered, out] = audio.back.tick(panel, in.front, in.control);
  last_keyboard = in.keyboard;
  last_front = in.front.mixer_current;
  last_filter = filtered;
  return {out, in.front.mixer_current, filtered};
}

VoiceSample Voice::tick_jacks(const Jacks& jacks) noexcept {
  const VoiceSample s = tick_at(feedback_jacks(jacks));
  last_output = s.output;
  return s;
}

FilterInputs Voice::before_filter(const Jacks& jacks) noexcept {
  const ulp::FlushScope flush;
  const FilterInputs in = front_half(feedback_jacks(jacks));
  // The filter lanes do not call prepare, so the settings must be in place before the inputs are
  // handed over.
  audio.back.prepare(panel);
  return in;
}

void Voice::filter_lanes(Voice* const* voices, const FilterInputs* const* in, double* out,
                         std::size_t n) noexcept {
  // The reference quality is read from in[0], which does not exist for an empty list.
  if (n == 0) return;
  const ulp::FlushScope flush;
  const Quality quality = in[0]->panel.quality;
  for (std::size_t base = 0; base < n; base += vcf::Vcf::MAX_LANES) {
    const std::size_t m = std::min(vcf::Vcf::MAX_LANES, n - base);
    vcf::Vcf* filters[vcf::Vcf::MAX_LANES];
    vcf::LaneInput lane_in[vcf::Vcf::MAX_LANES];
    double lane_out[vcf::Vcf::MAX_LANES];
    std::size_t at[vcf::Vcf::MAX_LANES];
    std::size_t count = 0;
    for (std::size_t j = base; j < base + m; ++j) {
      const FrontOutputs& f = in[j]->front;
      // Matching voices are packed into consecutive lanes and `at` remembers their places: if
      // voice 1 of four differs, lanes 0, 1 and 2 hold voices 0, 2 and 3.
      if (in[j]->panel.quality == quality) {
        filters[count] = &voices[j]->audio.back.filter;
        lane_in[count] = {f.mixer_current, f.mixer_conductance, f.control};
        at[count++] = j;
      } else {
        out[j] = voices[j]->audio.back.filter_tick(in[j]->panel, f.mixer_current, f.mixer_conductance, f.control);
      }
    }
    const ulp::FastScope fast(fast_for(in[0]->panel));
    vcf::Vcf::tick_lanes(filters, lane_in, lane_out, count);
    for (std::size_t c = 0; c < count; ++c) out[at[c]] = lane_out[c];
  }
}

std::pair<double, double> Voice::filter_pair(Voice& a, const FilterInputs& in_a, Voice& b,
                                             const FilterInputs& in_b) noexcept {
  Voice* const voices[2] = {&a, &b};
  const FilterInputs* const in[2] = {&in_a, &in_b};
  double out[2];
  filter_lanes(voices, in, out, 2);
  return {out[0], out[1]};
}

AfterFilter Voice::after_filter(const FilterInputs& in, double filtered) noexcept {
  const ulp::FlushScope flush;
  return record_output(in, filtered, audio.back.finish(in.panel, in.control, filtered));
}

void Voice::after_filter_lanes(Voice* const* voices, const FilterInputs* const* in, const double* filtered,
                               AfterFilter* out, std::size_t n) noexcept {
  constexpr std::size_t W = vca::Vca::MAX_LANES;
  const ulp::FlushScope flush;
  for (std::size_t base = 0; base < n; base += W) {
    const std::size_t m = std::min(W, n - base);
    // The reference flag comes from each group's first voice, so at least one lane is always
    // filled. HighFidelity and Potato voices can share a group.
    const bool fast = fast_for(in[base]->panel);
    const ulp::FastScope scope(fast);
    std::array<vca::Vca*, W> vcas{};
    std::array<const vca::VcaDrive*, W> drives{};
    std::array<double, W> inputs{}, results{};
    std::array<std::size_t, W> at{};
    std::size_t count = 0;
    for (std::size_t j = base; j < base + m; ++j) {
      Voice& v = *voices[j];
      if (fast_for(in[j]->panel) != fast) {
        out[j] = v.after_filter(*in[j], filtered[j]);
        continue;
      }
      // BackPart::finish up to the VCA's signal step.
      BackPart& b = v.audio.back;
      b.vca.set_tone(b.tone.tick(in[j]->panel.a440));
      b.vca.set_fast(fast);
      vcas[count] = &b.vca;
      drives[count] = &in[j]->control;
      inputs[count] = filtered[j];
      at[count++] = j;
    }
    vca::Vca::signal_lanes(vcas.data(), drives.data(), inputs.data(), results.data(), count);
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t j = at[c];
      out[j] = voices[j]->record_output(*in[j], filtered[j], results[c] / 5.0);
    }
  }
}

// Both the single and the lane path end here, which keeps the settle values and the next sample's
// feedback alike for either.
AfterFilter Voice::record_output(const FilterInputs& in, double filtered, double out) noexcept {
  last_keyboard = in.keyboard;
  last_front = in.front.mixer_current;
  last_filter = filtered;
  last_output = out;
  return {out, in.keyboard, in.front.mixer_current};
}

} // namespace zt41::voice
