// LO voice: construction, keys, rest, panel laws and drive.
#include "zt41/light.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "zt41/laws.hpp"
#include "zt41/maths.hpp"
#include "zt41/modulation.hpp"
#include "zt41/panic.hpp"

namespace zt41::light {
namespace {

using detail::Knot;
using detail::piecewise;
using voice::knob_unit;

constexpr double kPi = std::numbers::pi;

// snprintf cuts an overlong message at 159 characters and still terminates it, so the fixed buffer
// cannot overrun. The offending value is printed with %g, and control does not come back.
[[noreturn]] void panic(const char* message, double value) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %g", message, value);
  zt41::panic(text);
}

// Round half away from zero to a sample count; `x` is finite and small.
std::uint32_t samples(double x) { return static_cast<std::uint32_t>(std::round(x)); }

// A source of resistance `rs` (ohms) through a 25 kohm VOLUME pot whose
// wiper sits at fraction `a` (0..1) into a load resistor: the current into
// the load per volt of the source.
double pot_into_load(double rs, double a, double load) {
  // The 0.001 ohm floor keeps x above zero with the wiper at the bottom, so x + n cannot be zero
  // below. Volume 0 therefore gives a tiny level rather than exactly 0; only an oscillator's
  // switch gives a true zero.
  const double x = std::max(25000.0 * a, 0.001); // wiper to ground
  const double n = rs + 25000.0 * (1.0 - a);     // source to wiper
  // Thévenin equivalent: the divider x / (x + n) gives the open-circuit voltage, and x parallel to
  // n is in series with the load. For a full-volume sawtooth, x = 25000 and n = 2246 give 0.91757
  // / (2060.9 + 33000) = 2.617e-5, the divisor used in oscillator_level.
  return (x / (x + n)) / (x * n / (x + n) + load);
}

// Mixer source level of an oscillator: its source resistance `rs` (ohms)
// into the VOLUME pot and the 33 kohm summing resistor, normalised so a
// sawtooth at full volume gives about 1.
float oscillator_level(double rs, double volume) {
  const double a = std::clamp(voice::volume_track(volume), 0.0, 1.0);
  return static_cast<float>(pot_into_load(rs, a, 33000.0) / 2.617066624235293e-05);
}

double source_resistance(voice::Waveform w) {
  switch (w) {
  case voice::Waveform::Triangle: return 687.0;
  case voice::Waveform::SharkTooth: return 8790.0;
  case voice::Waveform::ReverseSawtooth:
  case voice::Waveform::Sawtooth: return 2246.0;
  case voice::Waveform::Square:
  case voice::Waveform::WideRectangle:
  case voice::Waveform::NarrowRectangle: return 3500.0;
  }
  // Reached only by a value that is none of the enumerators; it is then treated as a sawtooth.
  return 2246.0;
}

// Range switch position as an octave number (R8 is 2).
double range_octaves(tuning::Range r) {
  // Larger numbers mean lower pitch: derive turns r into (2 - r) * 12 semitones, so R32 is -24, R2
  // is +24 and Lo is -80.88.
  switch (r) {
  case tuning::Range::Lo: return 8.74;
  case tuning::Range::R32: return 4.0;
  case tuning::Range::R16: return 3.0;
  case tuning::Range::R8: return 2.0;
  case tuning::Range::R4: return 1.0;
  case tuning::Range::R2: return 0.0;
  }
  return 2.0;
}

constexpr float kB0 = 0.09970469f; // tanh_p(0.1)

} // namespace

// One body serves both generators, with `f` picking the filter or loudness constants. Pot
// resistances become time constants in seconds, and these become per-sample coefficients, so a law
// is valid only for the `rate` it was built with.
ContourLaw::ContourLaw(const voice::ContourKnobs& knobs, bool decay_switch, ContourKind kind, double rate) {
  const bool f = kind == ContourKind::Filter;
  // The decay position is clamped here as well as inside time_pot because the quick-release tables
  // below are read with it directly.
  const double attack = knob_unit(knobs.attack);
  const double decay = knob_unit(knobs.decay);
  const double ra = voice::time_pot(f ? voice::FILTER_ATTACK_TIME : voice::LOUDNESS_ATTACK_TIME, attack) / 100000.0;
  const double rd = voice::time_pot(f ? voice::FILTER_DECAY_TIME : voice::LOUDNESS_DECAY_TIME, decay) / 100000.0;
  // Resistances are in units of 100 kohm and the result is in seconds: the filter attack knob at
  // 0.5 reads 36020 ohms, so ra = 0.3602 and tau_a is about 0.399 s. The small added term keeps
  // each time constant above zero when the pot reads 0 ohms, which the divisions further down rely
  // on.
  const double tau_a = f ? 1.11491 * maths::pow(ra, 1.00746) + 0.0007 : 1.11532 * maths::pow(ra, 1.00332) + 0.0008;
  const double tau_d = f ? 1.168 * maths::pow(rd, 1.00067) + 0.0003 : 1.167 * maths::pow(rd, 1.00055) + 0.0003;

  double tau_r;
  // With the DECAY switch on, the release runs through the same pot resistance as the decay, with
  // slightly different fitted constants and a fixed target.
  if (decay_switch) {
    tau_r = f ? 1.11976 * maths::pow(rd, 1.00292) + 0.0003 : 1.12386 * maths::pow(rd, 1.00429) + 0.0003;
    release_target = f ? 0.1426 : -0.4964;
  } else {
    // Without the DECAY switch the release is quick; its time and target
    // follow the decay knob position.
    static constexpr std::array<std::array<double, 11>, 4> rows{{
        {0.0005, 0.0178, 0.0209, 0.0217, 0.0224, 0.0228, 0.0231, 0.0249, 0.0256, 0.026, 0.0262},
        {0.0005, 0.0174, 0.02, 0.0208, 0.0215, 0.022, 0.0222, 0.0238, 0.0243, 0.0246, 0.0247},
        {0.1392, -0.0179, -0.0688, -0.0872, -0.1049, -0.1178, -0.1263, -0.1936, -0.2195, -0.2363, -0.2443},
        {-0.4998, -0.6582, -0.6988, -0.7182, -0.7368, -0.7513, -0.7601, -0.8294, -0.8585, -0.8773, -0.886},
    }};
    // Pairs a row with knob positions 0, 0.1, ... 1.0 so that piecewise can join its values.
    const auto knots = [](const std::array<double, 11>& row) {
      std::array<Knot<double>, 11> k{};
      for (std::size_t i = 0; i < 11; ++i) k[i] = {0.1 * static_cast<double>(i), row[i]};
      return k;
    };
    // Rows 0 and 1 hold release times in seconds for filter and loudness; the matching targets in
    // volts sit two rows further down. For the filter at decay 0.25, the time is midway between
    // 0.0209 and 0.0217, so 0.0213 s, and the target is -0.078 V.
    const std::size_t ti = f ? 0 : 1;
    if (decay <= 0.0) {
      tau_r = rows[ti][0];
      release_target = rows[ti + 2][0];
    } else {
      tau_r = piecewise(knots(rows[ti]), decay);
      release_target = piecewise(knots(rows[ti + 2]), decay);
    }
  }

  const double j = voice::sustain_track(knob_unit(knobs.sustain));
  // Cubic in the wiper fraction j, in volts: the filter runs from 0.0431 at j = 0 to 3.8324 at j =
  // 1, the loudness contour from -0.4729 to 4.4538.
  sustain_level = f ? 0.0431 + j * (3.7727 + j * (-2.2079 + 2.2245 * j))
                    : -0.4729 + j * (4.9704 + j * (-2.4266 + 2.3829 * j));

  rest_level = f ? 0.0743 : -0.516;
  const double vt = f ? 4.7917 : 5.6014;
  const double overshoot = f ? 1.82 : 1.4;
  const double td = f ? 1.93e-05 : 1.66e-05;
  // The attack aims well past its end voltage vt, so the exponential approach crosses vt in finite
  // time. For the filter the target is 0.0743 + 1.82 * 4.7174 = 8.66 V against an end near 4.79 V.
  attack_target = rest_level + overshoot * (vt - rest_level);
  // Near vt the contour climbs at (attack_target - vt) / tau_a volts per second, so this ends the
  // attack td seconds' worth of travel early. It matters only for fast attacks: with the filter's
  // shortest tau_a of 0.0007 s the end drops by about 0.107 V.
  attack_end = vt - (attack_target - vt) * td / tau_a;

  // Each coefficient is the share of the remaining distance covered in one sample, exact for an
  // exponential: tau = 0.1 s at 48 kHz gives 1 - exp(-1/4800), about 0.000208.
  attack_coef = 1.0 - maths::exp(-1.0 / (rate * tau_a));
  decay_coef = 1.0 - maths::exp(-1.0 / (rate * tau_d));
  release_coef = 1.0 - maths::exp(-1.0 / (rate * tau_r));
  curve = f ? 0.05 : 0.035;
}

namespace {
// Runs in the initialiser of rate_, before the resamplers are built and before anything divides by
// the rate. The negated test also rejects NaN.
double checked_rate(double rate) {
  // The gate constants are sample counts held in 32 bits.
  if (!(rate >= 1.0 && rate <= 1e8)) panic("LO voice sample rate (Hz) out of range:", rate);
  return rate;
}
} // namespace

Light::Light(double rate)
    : rate_(checked_rate(rate)),
      interpolator_(resample::Interpolator::with(8, resample::Halfband::sparse)),
      decimator_(resample::Decimator::with(8, resample::Halfband::sparse)) {
  inv_rate_ = static_cast<float>(1.0 / rate);
  prewarp_ = static_cast<float>(kPi / (8.0 * rate));

  // Resampler latency in base-rate samples: the interpolator's 79, 23, 23
  // taps and the decimator's 23, 23, 79 give 47.25.
  constexpr std::array<int, 3> up_taps{79, 23, 23};
  constexpr std::array<int, 3> down_taps{23, 23, 79};
  double latency = 0.0;
  // A symmetric filter of odd length delays by (taps - 1) / 2 of its own samples, which the
  // integer division gives; dividing by that stage's oversampling factor converts to base-rate
  // samples. The upward half is 39/2 + 11/4 + 11/8 = 23.625, and the downward half is the same.
  for (int i = 0; i < 3; ++i) latency += (up_taps[i] / 2) / std::ldexp(1.0, i + 1);
  for (int j = 0; j < 3; ++j) latency += (down_taps[j] / 2) / std::ldexp(1.0, 3 - j);
  // Total loop delay in samples by sample rate, held at the end values outside 44.1 to 96 kHz. The
  // resamplers already supply 47.25 of it, so at 48 kHz the history adds 87.0 - 47.25 = 39.75.
  // Changing the filter lengths must go with a change to the tap lists above.
  static constexpr std::array<Knot<double>, 4> loop{{{44100.0, 87.9}, {48000.0, 87.0}, {88200.0, 94.0}, {96000.0, 94.2}}};
  history_delay_ = static_cast<float>(std::max(piecewise(loop, rate) - latency, 1.0));

  // Noise colour filters.
  double white_corner = 19000.0, pink_corner = 9000.0;
  // The corners rise linearly between 48 and 88.2 kHz and meet the fixed values at both ends: at
  // 68.1 kHz, t = 0.5 gives 14500 and 7750 Hz.
  if (rate <= 48000.0) {
    white_corner = 10000.0;
    pink_corner = 6500.0;
  } else if (rate <= 88200.0) {
    const double t = (rate - 48000.0) / 40200.0;
    white_corner = 10000.0 + 9000.0 * t;
    pink_corner = 6500.0 + 2500.0 * t;
  }
  // Limiting the corner to 0.45 of the rate keeps it below half the sample rate at low rates; at 8
  // kHz both corners become 3600 Hz.
  white_lp_c_ = static_cast<float>(1.0 - maths::exp(-2.0 * kPi * std::min(white_corner, 0.45 * rate) / rate));
  pink_lp_c_ = static_cast<float>(1.0 - maths::exp(-2.0 * kPi * std::min(pink_corner, 0.45 * rate) / rate));
  white_hp_a_ = static_cast<float>(maths::exp(-2.0 * kPi * 60.0 / rate));
  pink_hp_a_ = static_cast<float>(maths::exp(-2.0 * kPi * 40.0 / rate));
  // White noise spreads its power up to half the sample rate, so the amplitude must grow with the
  // square root of the rate to keep the same density per hertz; 96 kHz gives 1.414.
  white_scale_ = static_cast<float>(maths::sqrt(rate / 48000.0));

  // The poles are stated for 48 kHz. Raising them to the power r keeps their decay in seconds: at
  // 96 kHz r = 0.5, and two steps decay as much as one did.
  const float r = static_cast<float>(48000.0 / rate);
  pink_pole_[0] = maths::pow(0.99765f, r);
  pink_pole_[1] = maths::pow(0.963f, r);
  pink_pole_[2] = maths::pow(0.57f, r);
  // Scaling by (1 - pole) over its 48 kHz value holds gain / (1 - pole), the DC gain of a one-pole
  // filter, constant across rates. At 48 kHz the quotient is 1.
  pink_gain_[0] = (1.0f - pink_pole_[0]) / 0.0023499727f * 0.099046f;
  pink_gain_[1] = (1.0f - pink_pole_[1]) / 0.037f * 0.2965164f;
  pink_gain_[2] = (1.0f - pink_pole_[2]) / 0.43f * 1.0526913f;
  slow_q_ = maths::pow(0.995f, r);
  slow_r_ = (1.0f - slow_q_) / 0.004999995f * 0.05f;

  // These two coefficients are for steps at eight times the sample rate, unlike the high-passes
  // that follow. Stepped once per sample, they would put the corners eight times too low.
  out_hp_a_ = static_cast<float>(maths::exp(-2.0 * kPi * 13.0 / (8.0 * rate)));
  direct_hp_a_ = static_cast<float>(maths::exp(-2.0 * kPi * 3.0 / (8.0 * rate)));
  vca_hp_a_ = static_cast<float>(maths::exp(-2.0 * kPi * 4.4 / rate));
  gain_hp_q_ = static_cast<float>(maths::exp(-1.0 / (0.11 * rate)));
  gain_lp_c_ = static_cast<float>(1.0 - maths::exp(-1.0 / (0.035 * rate)));
  ext_hp1_a_ = maths::exp(-2.0 * kPi * 9.0 / rate);
  ext_hp2_a_ = static_cast<float>(maths::exp(-2.0 * kPi * 8.0 / rate));
  a440_inc_ = static_cast<float>(440.0 / rate);

  // Times in seconds become sample counts; at 48 kHz the five are 624, 96, 552, 374 and 677.
  retrigger_gap_ = samples(0.013 * rate);
  release_deferral_ = samples(0.002 * rate);
  reattack_gap_ = samples(0.0115 * rate);
  attack_delay_ = samples(0.0078 * rate);
  release_delay_ = samples(0.0141 * rate);

  // Must come after rate_ is set, since derive uses it, and before the contours are initialised,
  // since their starting voltage is the rest_level of the laws built here.
  set_panel(voice::default_panel());
  filter_ = {filter_law_.rest_level, false, true};
  loudness_ = {loudness_law_.rest_level, false, true};
}

// Picks the key that sounds from `held` under the panel's priority, or -1 when no key is held. The
// mask is an argument, so the choice can be made for a set other than held_.
int Light::sounding(const KeyMask& held) const noexcept {
  switch (panel_.priority) {
  case voice::Priority::High: return held.highest();
  case voice::Priority::Last: {
    // Greatest stamp; scanning upwards, equal stamps keep the lower key.
    int best = -1;
    for (unsigned w = 0; w < 2; ++w) {
      // `bits &= bits - 1` drops the lowest set bit, so the loop visits just the held keys in
      // rising order; word 1 adds 64 to the bit number.
      for (std::uint64_t bits = held.bits[w]; bits != 0; bits &= bits - 1) {
        const int key = static_cast<int>(w * 64 + static_cast<unsigned>(std::countr_zero(bits)));
        if (best < 0 || stamps_[static_cast<unsigned>(key)] > stamps_[static_cast<unsigned>(best)]) best = key;
      }
    }
    return best;
  }
  case voice::Priority::Low: break;
  }
  return held.lowest();
}

void Light::note(std::uint32_t key, bool on) noexcept {
  if (key > 127) return;
  if (on) {
    // A key already waiting for the retrigger gap stays waiting only: were it
    // also added to the held keys, its release (which only clears the waiting
    // entry) would leave it held for good.
    if (waiting_.has(key)) return;
    // A repeated press of a key already held takes no new stamp, so it does not move ahead under
    // Last priority.
    if (!held_.has(key)) {
      ++stamp_counter_;
      stamps_[key] = stamp_counter_;
      // With retrigger on, a new key goes only into waiting_, so sounding(held_) does not see it
      // yet. It already has its stamp, which keeps the order of pressing.
      if (panel_.retrigger) {
        waiting_.add(key);
        return;
      }
    }
    held_.add(key);
    return;
  }
  // A key released while still waiting had not joined the held keys, so it leaves without starting
  // a release deferral.
  if (waiting_.has(key)) {
    waiting_.remove(key);
    return;
  }
  // Has to be asked before the key is removed, since afterwards sounding would name another key or
  // -1. Only the release of the sounding key starts the deferral; other keys just leave the mask.
  if (sounding(held_) == static_cast<int>(key)) {
    released_key_ = key;
    deferral_ = release_deferral_;
  }
  held_.remove(key);
}

void Light::rest() noexcept {
  gate_ = false;
  contour_gate_ = false;
  handover_ = 0;
  // The largest count stands for a gate that fell long ago, so the first note after a rest does
  // not count as following a recent one.
  gap_ = UINT32_MAX;
  // Uses the laws of the current panel, which is kept, so the contours restart at the voltage the
  // constructor would give them.
  filter_ = {filter_law_.rest_level, false, true};
  loudness_ = {loudness_law_.rest_level, false, true};
  held_ = {};
  waiting_ = {};
  released_key_ = 0;
  deferral_ = 0;

  stage_ = {};
  interpolator_.reset();
  decimator_.reset();
  out_hp_ = out_prev_ = 0.0f;
  direct_hp_ = direct_prev_ = 0.0f;
  vca_hp_ = vca_prev_ = 0.0f;
  gain_hp_ = gain_lp_ = gain_prev_ = 0.0f;
  ext_hp1_y_ = ext_hp1_x_ = 0.0;
  ext_hp2_y_ = ext_hp2_x_ = 0.0f;
  history_ = {};
  phase_ = {};
  // The glided note and its excess jump to their targets, so a slide in progress does not carry on
  // into the next note.
  n_g_ = target_;
  x_g_ = excess_;
}

void Light::start_oscillators_at(double phase) noexcept {
  const float p = phase >= 0.0 ? static_cast<float>(std::min(phase, 0.98)) : 0.0f;
  phase_ = {p, p, p};
}

void Light::set_drive(double amount) noexcept {
  // An infinite amount counts as none; a finite one is limited.
  const double a = voice::outside(amount, voice::DRIVE_LIMIT);
  // Zero, negative and non-finite amounts all end at the floor, so the power below always gets a
  // positive base.
  const float drive = a >= 0.001 ? static_cast<float>(a) : 0.001f;
  // The engine hands the amount over once per chunk: an unchanged amount
  // must not reset the saturation level the control update has set.
  if (drive == drive_) return;
  drive_ = drive;
  // Amounts up to 1 give g = 1; above that the gain falls slowly, to about 0.90 at 10 and 0.73 at
  // the limit of 1000. It stays well above zero, so the reciprocal is finite.
  const float g = std::min(maths::pow(drive, -0.045f), 1.0f);
  drive_gain_ = g;
  c_e_ = g;
  c_e_recip_ = 1.0f / g;
  c_0_ = g * tanh_p(0.1f / g);
}

void Light::set_panel(const voice::Panel& panel) noexcept {
  // panel_ holds a default-constructed panel before any law exists, so equality alone cannot show
  // that the laws were derived; panel_set_ makes the first call go through.
  if (panel_set_ && panel == panel_) return;
  panel_ = panel;
  panel_set_ = true;
  derive(panel);
}

// Writes laws and levels only and leaves phases, filter memory, contour voltages and the glided
// note alone, so a knob can move during a note without restarting it.
void Light::derive(const voice::Panel& p) noexcept {
  using voice::Waveform;

  // Pitch offsets (semitones from the keyboard's A 440 Hz).
  const double tune = p.tune >= -1.0 ? std::min(p.tune, 1.0) : (p.tune < -1.0 ? -1.0 : 0.0);
  const double t = tune * 2.6744;
  const auto range_offset = [](tuning::Range r) { return (2.0 - range_octaves(r)) * 12.0; };
  const double q2 = knob_unit(p.osc[1].freq);
  const double q3 = knob_unit(p.osc[2].freq);
  pitch_offset_[0] = range_offset(p.osc[0].range) + t;
  // The cubic gives cents, divided by 100 for semitones. The small last constant makes it zero at
  // mid-knob; the ends are about -8.55 and +8.23 semitones.
  pitch_offset_[1] = range_offset(p.osc[1].range) +
                     ((((19.578 * q2 - 94.505) * q2 + 1753.088) * q2 - 855.506) + 0.141) / 100.0 + t;
  if (p.osc3_control) {
    pitch_offset_[2] = range_offset(p.osc[2].range) +
                       ((((83.185 * q3 - 206.463) * q3 + 1806.991) * q3 - 862.37) + 0.092125) / 100.0 + t;
  } else {
    // Without keyboard control, oscillator 3 ignores TUNE and its knob covers a much wider span,
    // about -38 to +31 semitones, again zero at the middle. follows_ below also detaches it from
    // the keyboard.
    pitch_offset_[2] =
        range_offset(p.osc[2].range) +
        ((((((402.07 * q3 - 1559.71) * q3 + 3541.6) * q3 - 4699.331) * q3 + 9228.8) * q3 - 3797.431) +
         0.0809375) /
            100.0;
  }

  // Mixer levels.
  for (unsigned i = 0; i < 3; ++i) {
    const auto& o = p.osc[i];
    level_[i] = o.on ? oscillator_level(source_resistance(o.waveform), o.volume) : 0.0f;
    waveform_[i] = o.waveform;
  }
  level_[2] *= 0.914f;
  if (p.noise_on) {
    const double rn = p.noise_pink ? 26200.0 : 700.0;
    const double weight = p.noise_pink ? 0.44 : 0.6;
    // Noise source into its VOLUME pot and the 11 kohm mixer input, relative
    // to full volume.
    const double a = std::clamp(voice::volume_track(p.noise_volume), 0.0, 1.0);
    noise_level_ = static_cast<float>(weight * pot_into_load(rn, a, 11000.0) / pot_into_load(rn, 1.0, 11000.0));
  } else {
    noise_level_ = 0.0f;
  }
  // 1 - tanh² is the slope of tanh, here at the 0.1 bias point: the small-signal gain that the
  // direct and external levels are scaled by.
  const float b0sq = 1.0f - kB0 * kB0;
  direct_gain_ = b0sq * 0.69f / 1.2334969f;
  ext_level_ = p.ext_on ? 1.0f / (b0sq * 0.42296997f / 1.15629232f) : 0.0f;

  // External input preamplifier gain.
  {
    const double l = voice::ext_taper(p.ext_volume);
    // The l * (1 - l) term is the loading of the wiper's own resistance, which vanishes at both
    // ends and peaks at the middle: l = 1 gives 173.5, but l = 0.5 gives only about 24.5.
    ext_gain_ = 173.5 * l / (10.16 * l * (1.0 - l) + 1.0);
  }

  // Cutoff law (log2 Hz) over 21 points of the knob.
  {
    static constexpr std::array<float, 21> c{5.2f,   5.5f,   5.81f,  6.345f, 6.787f, 7.257f, 7.745f,
                                             8.306f, 8.878f, 9.459f, 10.045f, 10.626f, 11.208f, 11.789f,
                                             12.366f, 12.874f, 13.375f, 13.866f, 14.229f, 14.42f, 14.55f};
    const double y = 20.0 * knob_unit(p.cutoff);
    // 21 points make 20 intervals; capping i at 19 lets a fully open knob use the last interval
    // with fraction 1 instead of reading past the table. A cutoff of 0.52 gives y = 10.4 and
    // 10.045 + 0.4 * 0.581 = 10.277, about 1240 Hz.
    const std::size_t i = std::min(static_cast<std::size_t>(y), std::size_t{19});
    cutoff_law_ = c[i] + (y - static_cast<double>(i)) * (c[i + 1] - c[i]);
  }
  // The two switches do not simply add: both on give 0.9555, a little less than 0.3276 + 0.6486.
  tracking_ = p.keyboard_control_1 ? (p.keyboard_control_2 ? 0.9555 : 0.3276)
                                   : (p.keyboard_control_2 ? 0.6486 : 0.0);
  {
    static constexpr std::array<Knot<double>, 5> pts{{{0.0, 0.0}, {0.25, 0.192}, {0.5, 0.487}, {0.75, 0.778}, {1.0, 1.0}}};
    depth_ = p.contour_amount > 0.0 ? piecewise(pts, std::min(p.contour_amount, 1.0)) * 2.1 : 0.0;
  }

  // Emphasis: blend e and the ten resonance points.
  {
    const double ln81 = maths::log(81.0);
    const double r14 = voice::emphasis_r14(p.emphasis);
    // Inverts the audio taper to turn the resistance back into an equivalent position: 50 kohm
    // gives x = 0 and 0 ohms gives x = 1. The blend below is then 1 up to x = 0.7 and falls to 0
    // at 0.744.
    const double x = 1.0 - maths::log(1.0 + 80.0 * r14 / 50000.0) / ln81;
    emph_ = static_cast<float>(std::clamp((0.744 - x) / 0.044, 0.0, 1.0));

    static constexpr std::array<double, 10> cpt{5.9, 6.44, 6.864, 7.783, 8.75, 9.745, 10.749, 11.752, 12.747, 13.711};
    static constexpr std::array<double, 11> cols{0.0, 0.25, 0.5, 0.7, 0.72, 0.735, 0.744, 0.79, 0.85, 0.9, 1.0};
    static constexpr std::array<std::array<double, 11>, 10> table{{
        {0.146, 0.502, 1.08, 1.95, 2.06, 2.14, 2.2, 2.45, 2.8, 3.2, 3.8},
        {0.154, 0.528, 1.2, 2.3, 2.45, 2.56, 2.65, 3.05, 3.55, 3.9, 4.212},
        {0.158, 0.54, 1.502, 2.79, 2.955, 3.079, 3.445, 3.805, 4.1, 4.229, 4.429},
        {0.166, 0.567, 1.575, 3.306, 3.509, 3.678, 3.693, 4.13, 4.407, 4.652, 5.229},
        {0.201, 0.616, 1.675, 3.595, 3.815, 3.962, 3.964, 4.313, 5.043, 5.669, 6.713},
        {0.238, 0.668, 1.779, 3.749, 3.986, 4.079, 4.127, 4.651, 5.436, 6.112, 7.695},
        {0.244, 0.676, 1.798, 3.82, 4.033, 4.121, 4.127, 4.707, 5.502, 6.186, 8.055},
        {0.248, 0.68, 1.81, 3.849, 4.06, 4.123, 4.127, 4.737, 5.536, 6.225, 8.29},
        {0.248, 0.68, 1.811, 3.845, 4.061, 4.125, 4.127, 4.74, 5.54, 6.23, 8.267},
        {0.248, 0.68, 1.811, 4.05, 4.123, 4.125, 4.127, 4.74, 5.54, 6.23, 8.267},
    }};
    static constexpr std::array<Knot<double>, 3> theta{{{7.74, 0.7923}, {10.04, 0.7274}, {12.37, 0.7164}}};
    static constexpr std::array<Knot<double>, 3> delta{{{7.74, -0.0032}, {10.04, 0.0195}, {12.37, 0.0176}}};
    for (std::size_t i = 0; i < 10; ++i) {
      const double th = piecewise(theta, cpt[i]);
      const double de = piecewise(delta, cpt[i]);
      // Shifts the position by `de` once x passes the threshold `th`, fading the shift in over the
      // 0.012 below it so that the resonance does not jump.
      const double xi = x + (1.0 - std::clamp((th - x) / 0.012, 0.0, 1.0)) * de;
      std::array<Knot<double>, 11> row{};
      for (std::size_t j = 0; j < 11; ++j) row[j] = {cols[j], table[i][j]};
      double k = xi > 1.0 ? row[10].v : piecewise(row, xi);
      // Values above 4 are stretched 2.5 times, with no step at 4 itself: 4.4 becomes 5.0.
      if (k > 4.0) k = 4.0 + 2.5 * (k - 4.0);
      resonance_[i] = {static_cast<float>(cpt[i]), static_cast<float>(0.94152 * k)};
    }
  }

  // Modulation wheel: depth D and offset O.
  {
    const double w = modulation::mod_wheel_r(p.mod_wheel);
    const double z = std::clamp(3.0 * maths::log(1.0 + 3.3267487109222245 * w / 1200.0) / maths::log(81.0), 0.0, 1.0);
    // The depth is 0 with z at 0 and exactly 1 with z at 1, since -0.412 + 0.584 + 0.828 = 1.
    mod_depth_ = z * (z * (-0.412 * z + 0.584) + 0.828);
    mod_offset_ = 0.9915 * w / (w + 218.3);
    mod_mix_ = static_cast<float>(knob_unit(p.mod_mix));
  }

  // Oscillator 3 as a modulation source: base + gain (bias + scale o3).
  switch (p.osc[2].waveform) {
  // The gains are all negative, so a rising oscillator 3 lowers the modulation value. Gain and
  // base must be changed together, as the base sets where the swing is centred.
  case Waveform::Triangle: o3_scale_ = 1.1668612f, o3_bias_ = 0.0f, o3_gain_ = -8.93f, o3_base_ = 0.0f; break;
  case Waveform::SharkTooth: o3_scale_ = 1.1198208f, o3_bias_ = 0.0f, o3_gain_ = -8.85f, o3_base_ = -1.47f; break;
  case Waveform::ReverseSawtooth: o3_scale_ = 1.0f, o3_bias_ = 0.0f, o3_gain_ = -8.85f, o3_base_ = -1.47f; break;
  case Waveform::Sawtooth: o3_scale_ = 1.0f, o3_bias_ = 0.0f, o3_gain_ = -8.81f, o3_base_ = -0.69f; break;
  case Waveform::Square: o3_scale_ = 0.9689923f, o3_bias_ = -0.032f, o3_gain_ = -9.32f, o3_base_ = 8.54f; break;
  case Waveform::WideRectangle: o3_scale_ = 0.9560229f, o3_bias_ = -0.4f, o3_gain_ = -9.32f, o3_base_ = 8.54f; break;
  case Waveform::NarrowRectangle: o3_scale_ = 0.9442871f, o3_bias_ = -0.642f, o3_gain_ = -9.32f, o3_base_ = 8.54f; break;
  }

  follows_ = {true, true, p.osc3_control};
  osc_mod_ = p.osc_mod;
  filter_mod_ = p.filter_mod;

  // Glide: slew rates in semitones per control update and the decay factor
  // of the excess beyond the keyboard's range.
  {
    const double rg = p.glide_on ? voice::glide_pot(p.glide) : 0.0;
    // The 16 is the number of samples between control updates and must match that interval. The
    // 330 ohms remain with glide off and keep the rate finite: about 98.6 semitones per update at
    // 48 kHz, against 0.0065 with the full 5 Mohm.
    glide_up_ = 97600000.0 / (rg + 330.0) * 16.0 / rate_;
    glide_down_ = 0.535 * glide_up_;
    glide_excess_ = maths::exp(-(16.0 / rate_) / ((rg + 330.0) * 1e-6));
  }

  // Only the laws are replaced; a running contour keeps its voltage and heads for the new targets
  // from there.
  filter_law_ = ContourLaw(p.filter_contour, p.decay, ContourKind::Filter, rate_);
  loudness_law_ = ContourLaw(p.loudness_contour, p.decay, ContourKind::Loudness, rate_);
}

} // namespace zt41::light
