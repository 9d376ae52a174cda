// The voice's front part: oscillator bank, modulation bus, mixer and filter
// control sum.
#include "zt41/front.hpp"

#include <algorithm>
#include <bit>
#include <span>
#include <cmath>
#include <utility>

#include "zt41/laws.hpp"
#include "zt41/maths.hpp"
#include "zt41/ulp.hpp"

namespace zt41::voice {

namespace {

double parallel(double a, double b) noexcept { return a * b / (a + b); }

// NaN-safe clamp: a NaN gives lo.
double clamp_safe(double x, double lo, double hi) noexcept { return x >= lo ? (x <= hi ? x : hi) : lo; }

} // namespace

// Reduces the pot to its open-circuit wiper voltage and the resistance seen from the wiper plus
// rm; their quotient is the short-circuit current. With a track value of 0.5, vs = 1 V, rs = 0 and
// rm = 33000, rw and rr are 12500 each, g is 1 / 39250 and the current about 12.7 uA.
Norton volume_pot(double vs, double knob, double rs, double rm) noexcept {
  const double p = volume_track(knob);
  const double rw = std::max(p * VOLUME_POT, 0.001); // wiper to ground
  const double rr = (1.0 - p) * VOLUME_POT + rs;     // source to wiper
  const double g = 1.0 / (parallel(rw, rr) + rm);
  return {vs * rw / (rw + rr) * g, g};
}

tuning::Drive osc_drive(std::size_t i, const Panel& panel, const Jacks& jacks, const tuning::OscTuning& tuning,
                        const tuning::Buses& buses, double keyboard_volts) noexcept {
  const OscPanel& osc = panel.osc[i];
  tuning::OscIdentity id;
  id.index = i;
  id.osc3_control = panel.osc3_control;
  id.knob = i == 0 ? 0.5 : osc.freq;
  // A copy, because the TUNE offset is added afresh on each call and must not accumulate in the
  // stored tuning.
  tuning::OscTuning t = tuning;
  t.trim_bus += clamp_safe(panel.tune, -1.0, 1.0) * TUNE_VOLTS;
  tuning::Drive d = tuning::osc_drive_with(id, t, buses, osc.range, keyboard_volts);
  const double drift = outside(jacks.osc_drift[i], DRIFT_CENTS);
  // 1200 cents add one full range_step, 50 cents about 0.042 of it. Index 5 ties this line to the
  // order in which osc_drive_with fills pairs, so the two must change together.
  if (drift != 0.0) d.pairs[5].second += drift / 1200.0 * t.range_step;
  return d;
}

// The noise floor grows with the square root of the rate, which keeps the noise density per hertz
// constant: 2.48e-9 A at 48 kHz, about 3.51e-9 A at 96 kHz.
FrontPart::FrontPart(std::array<vco::Vco, 3> oscs, revsaw::RevSaw revsaw, const modulation::TransferTable& table,
                     const std::array<tuning::OscTuning, 3>& tunes, const vcf::FilterExpo& converter,
                     std::shared_ptr<const vcf::ExpoTable> converter_table, double rate)
    : oscillators(std::move(oscs)), shaper(std::move(revsaw)), mix(table), tunings(tunes), expo(converter),
      expo_table(std::move(converter_table)), floor_(2.48e-9 * maths::sqrt(rate / 48000.0)) {}

double FrontPart::wheel_r(double knob) noexcept {
  // A negated equality, so that the initial NaN, which equals nothing, forces the first
  // computation. A NaN knob is likewise recomputed on each call.
  if (!(knob == wheel_knob_)) {
    wheel_knob_ = knob;
    wheel_res_ = std::max(modulation::mod_wheel_r(knob), 0.1);
  }
  return wheel_res_;
}

const FrontPart::DriveMemo& FrontPart::drive_of(std::size_t k, const Panel& panel, const Jacks& jacks,
                                                const tuning::Buses& buses, double keyboard_volts) noexcept {
  const vco::Vco& osc = oscillators[k];
  const tuning::OscTuning& t = tunings[k];
  const expo::ExpoCircuit& c = osc.circuit;
  // Bits are compared instead of values: a NaN input matches itself and forces no rebuild, while
  // 0.0 and -0.0 differ and merely cost one.
  auto b = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  // Any further input that osc_drive or input_current comes to read needs a word here, or a stale
  // drive would be returned.
  const std::array<std::uint64_t, DriveMemo::WORDS> key{
      panel.osc3_control,    static_cast<std::uint64_t>(panel.osc[k].range), b(panel.osc[k].freq),
      b(panel.tune),         b(jacks.osc_drift[k]),  b(t.r_scale),   b(t.trim_pos),   b(t.range_step),
      b(t.trim_bus),         b(buses.pitch),         b(buses.modulation), b(buses.bias), b(keyboard_volts),
      // The converter values the input current reads besides the drive's own.
      b(c.v_offset),         b(c.v_base),            b(c.r_node),    b(c.i_bias),     0};
  DriveMemo& m = drives_[k];
  if (!m.valid || m.key != key) {
    m.valid = true;
    m.key = key;
    m.drive = osc_drive(k, panel, jacks, t, buses, keyboard_volts);
    m.input = m.drive.input_current(c);
  }
  return m;
}

// Two loops are closed through the previous sample: the bus reads osc3_node_ and node_ before
// steps 8 and 10 renew them. Moving either update ahead of the bus would remove that delay, so the
// order of the steps matters.
FrontOutputs FrontPart::tick(const Panel& panel, const Jacks& jacks, const ControlOutputs& control,
                             double keyboard_volts, double preamp_current) noexcept {
  const ulp::FlushScope flush;
  const ulp::FastScope fast(panel.quality != Quality::NoCompromises);
  const bool potato = panel.quality == Quality::Potato;

  // 1. MOD MIX position between two of the 65 transfer entries.
  const double mm = clamp_safe(panel.mod_mix, 0.0, 1.0);
  // Knob 0.3 gives position 19.2, so i = 19 and f = 0.2; knob 1 gives i = 63 and f = 1, which
  // keeps i + 1 inside the table.
  const MixPosition at = mix_position(mm);
  const double f = at.f;
  const modulation::MixTransfer& t0 = mix[at.i];
  const modulation::MixTransfer& t1 = mix[at.i + 1];
  auto lerp = [f](double a, double b) { return a + f * (b - a); };

  // 2. Noise routing: white feeds the mixer from output 0 and the bus from 1,
  // pink from outputs 1 and 2 with extra series resistance into the mixer.
  const double mixer_noise = panel.noise_pink ? control.noise[1] : control.noise[0];
  const double bus_noise = panel.noise_pink ? control.noise[2] : control.noise[1];

  // 3, 4. The modulation bus, a Norton node with the wheel and the inputs it feeds.
  const double r_wheel = wheel_r(panel.mod_wheel);
  const double v_src = lerp(t0.offset, t1.offset) + lerp(t0.noise_gain, t1.noise_gain) * bus_noise +
                       lerp(t0.osc3_gain, t1.osc3_gain) * osc3_node_;
  const double r_src = lerp(t0.output_resistance, t1.output_resistance) + 1000.0;
  double g_loads = 1.0 / r_wheel;
  double i_loads = 0.0;
  if (panel.osc_mod) {
    g_loads += OSC_MOD_G;
    i_loads += OSC_MOD_I;
  }
  if (panel.filter_mod) {
    g_loads += 1.0 / FILTER_MOD_RES;
    i_loads += node_ / FILTER_MOD_RES;
  }
  // Sum of currents over sum of conductances. With v_src = -4 V, r_src and r_wheel both 2000 ohms
  // and no modulation inputs, v is -2 V; the test below then gives 0.6 mA - 1 mA, which is
  // negative, so the limited form replaces v.
  double v = (v_src / r_src + i_loads) / (1.0 / r_src + g_loads);
  // The amplifier's output stage cannot sink that much: its limited form.
  if ((v_src + 10.0) / 10000.0 + (v_src - v) / r_src < 0.0)
    v = (i_loads * 0.0011 - 1e-6) / ((g_loads + 0.001) * 0.0011 - 1e-6);
  bus_ = v;

  // 5. Oscillator buses.
  tuning::Buses buses;
  buses.pitch = 6.12 + 2.0 * clamp_safe(panel.pitch_wheel, -1.0, 1.0);
  buses.modulation = panel.osc_mod ? v : 0.0;
  // A non-finite control input counts as absent.
  buses.bias = jacks.osc_cv && std::isfinite(*jacks.osc_cv) ? outside(*jacks.osc_cv, JACK_VOLTS) : tuning::REST_BIAS;

  // 6. Mixer noise floor and the external input's leg.
  const double u = (static_cast<double>(hiss_next(hiss_)) + 1.0) * 0x1p-32;
  // Uniform noise on +-1 has an rms of 1 / sqrt(3), so the last factor makes floor_ the rms
  // current.
  double mixer_i = floor_ * (2.0 * u - 1.0) * 1.7320508075688772;
  if (panel.ext_on) mixer_i += preamp_current;
  // The external leg's resistor counts even with ext_on off, as do those of silent oscillators and
  // unused noise below: switching a source off removes its current but not its load.
  double mixer_g = 1.0 / MIXER_RES;

  // 7. Oscillator 3's modulation leg.
  const double mod_pot = (1.0 - mm) * VOLUME_POT;
  const double r3_mod = mod_pot <= 0.0 ? 24000.0 : 24000.0 + parallel(mod_pot, 43000.0);

  // 8. Oscillators: the sounding ones' drives first, then their three
  // converter lookups together, then each one's step and mixer leg. Nothing
  // a step changes is read by another oscillator's drive.
  std::array<vco::Vco*, 3> sounding{};
  std::array<double, 3> inputs{};
  std::array<std::pair<double, double>, 3> currents{};
  std::array<std::size_t, 3> slot{};
  std::size_t count = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const bool for_bus = k == 2 && (panel.osc_mod || panel.filter_mod);
    if (!panel.osc[k].on && !for_bus) continue;
    vco::Vco& osc = oscillators[k];
    const DriveMemo& d = drive_of(k, panel, jacks, buses, keyboard_volts);
    d.drive.apply(osc.circuit);
    osc.set_oversample(potato ? 1u : 4u);
    osc.table_mode = potato;
    // Packed position of oscillator k: with just 0 and 2 sounding, slot is {0, 0, 1} and count is
    // 2. The second loop must skip under the same condition, or it would read another oscillator's
    // currents.
    slot[k] = count;
    sounding[count] = &osc;
    inputs[count] = d.input;
    ++count;
  }
  vco::Vco::converter_currents(std::span(sounding).first(count), std::span(inputs).first(count),
                               std::span(currents).first(count));
  for (std::size_t k = 0; k < 3; ++k) {
    const OscPanel& op = panel.osc[k];
    const bool for_bus = k == 2 && (panel.osc_mod || panel.filter_mod);
    if (!op.on && !for_bus) {
      mixer_g += 1.0 / MIXER_RES;
      resets_[k].reset();
      continue;
    }
    vco::Vco& osc = oscillators[k];
    const double width = op.waveform == Waveform::NarrowRectangle ? -2.5
                         : op.waveform == Waveform::WideRectangle ? -1.5
                                                                  : 0.0;
    const vco::Outputs o = osc.tick_with(currents[slot[k]], width);
    resets_[k] = osc.reset_in_last_tick();

    double vs = 0.0;
    double rs = 0.0;
    switch (op.waveform) {
    case Waveform::Triangle:
      vs = o.triangle;
      rs = 687.1508379888268;
      break;
    case Waveform::Sawtooth:
    case Waveform::SharkTooth:
    case Waveform::ReverseSawtooth:
      if (k == 2) {
        shaper.set_quality(panel.quality);
        const revsaw::Outputs s = shaper.tick(o.ramp);
        if (op.waveform == Waveform::Sawtooth) {
          vs = s.input_node;
          rs = 2102.487311244917;
        } else {
          vs = s.output;
          rs = s.out_res;
        }
      } else if (op.waveform == Waveform::Sawtooth) {
        vs = o.ramp;
        rs = 2245.5555555555557;
      } else {
        // Two sources joined through resistors: the weights are conductances, about 82 % triangle
        // and 18 % ramp, and rs is the reciprocal of their sum.
        vs = (o.triangle * 9.357030841610036e-05 + o.ramp * 2.0306401028857652e-05) / 0.00011387670944495801;
        rs = 8781.426903482377;
      }
      break;
    case Waveform::Square:
    case Waveform::WideRectangle:
    case Waveform::NarrowRectangle:
      vs = o.pulse;
      // The source resistance falls from 4700 ohms at 0 V to about 2673 at -4.3 V and stays there
      // below; -2.15 V gives about 3687.
      rs = 4700.0 - 2026.6055045871558 * clamp_safe(o.pulse / -4.3, 0.0, 1.0);
      break;
    }

    if (k < 2) {
      const Norton n = volume_pot(vs, op.volume, rs, MIXER_RES);
      mixer_i += n.current;
      mixer_g += n.conductance;
      continue;
    }
    // Oscillator 3 drives its mixer leg and the modulation leg at once.
    const double p = volume_track(op.volume);
    const double r_leg = (1.0 - p) * VOLUME_POT + parallel(p * VOLUME_POT, MIXER_RES);
    const double load = parallel(r3_mod, r_leg);
    osc3_node_ = vs * load / (rs + load);
    if (op.on) {
      // rs is 0 here because osc3_node_ already includes the drop across the source resistance.
      const Norton n = volume_pot(osc3_node_, op.volume, 0.0, MIXER_RES);
      mixer_i += n.current;
      mixer_g += n.conductance;
    } else {
      mixer_g += 1.0 / MIXER_RES;
    }
  }

  // 9. Noise into the mixer.
  if (panel.noise_on) {
    const Norton n = volume_pot(mixer_noise, panel.noise_volume, panel.noise_pink ? PINK_SERIES : 0.0,
                                NOISE_MIXER_RES);
    mixer_i += n.current;
    mixer_g += n.conductance;
  } else {
    mixer_g += 1.0 / NOISE_MIXER_RES;
  }

  // 10. Filter control sum into the converter's input node.
  const double k = cutoff_track(panel.cutoff);
  // The k * (1 - k) term is the pot's resistance seen at its wiper, largest at mid-travel: k = 0.5
  // gives 201250 ohms and no current, k = 1 gives 10 V over 200000 ohms, 50 uA.
  const double r_cut = k * 5000.0 * (1.0 - k) + 200000.0;
  double ci = (20.0 * k - 10.0) / r_cut;
  double cg = 1.0 / r_cut;
  const double a = contour_amount_track(panel.contour_amount);
  const double r_amount = a * 5000.0 * (1.0 - a) + 48100.0;
  ci += control.filter_contour * a / r_amount;
  cg += 1.0 / r_amount;
  if (panel.keyboard_control_1) {
    ci += keyboard_volts / 312000.0;
    cg += 1.0 / 312000.0;
  }
  if (panel.keyboard_control_2) {
    ci += keyboard_volts / 156000.0;
    cg += 1.0 / 156000.0;
  }
  if (panel.filter_mod) ci += v / FILTER_MOD_RES;
  // Counted whether or not filter_mod is set, unlike the keyboard legs above, which leave the sum
  // entirely when switched off.
  cg += 1.0 / FILTER_MOD_RES;
  ci += ((jacks.filter_cv ? outside(*jacks.filter_cv, JACK_VOLTS) : 0.0) +
         0.98 * outside(jacks.filter_drift, JACK_VOLTS)) /
        100000.0;
  cg += 1.0 / 100000.0;
  cg += 1.0 / (expo.network_a + expo.network_b);
  const auto [c, node] = expo_table->current_and_node(ci, cg);
  control_ = c;
  node_ = node;

  return {mixer_i, mixer_g, c};
}

} // namespace zt41::voice
