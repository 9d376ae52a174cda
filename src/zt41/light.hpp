#pragma once
// The reduced voice played at QUALITY LO: a single-precision model whose laws
// were fitted to the circuit-level voice. Three phase-accumulator oscillators
// with band-limited edges, coloured noise, the modulation mix, the external
// input with its preamplifier saturation, a four-pole ladder whose input stage
// is solved implicitly at eight times the sample rate, two contour generators,
// a table VCA, the A-440 tone and the FEEDBACK loop.
//
// Work is split three ways: `set_panel` derives every panel law in advance,
// `control` re-derives pitch, cutoff and resonance every 16 samples, and
// `tick` does the per-sample work. A `Light` is a plain value owned by one lane
// and touched by one thread at a time; copying it copies its whole state.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "zt41/laws.hpp"
#include "zt41/panel.hpp"
#include "zt41/resample.hpp"

namespace zt41::light {

// 2^x in single precision, within about 2e-7 relative: x is clamped to
// -60..60 (NaN counts as -60), split into the nearest integer n and a
// remainder f in -0.5..0.5, a degree-6 polynomial gives 2^f, and n is added
// to the exponent field.
inline float fast_exp2(float x) noexcept {
  if (!(x >= -60.0f)) x = -60.0f;
  if (x > 60.0f) x = 60.0f;
  const float n = (x + 12582912.0f) - 12582912.0f; // round to nearest (1.5 * 2^23)
  const float f = x - n;
  const float p =
      ((((((0.000154035f * f + 0.001333355f) * f + 0.009618129f) * f + 0.05550411f) * f +
         0.2402265f) *
            f +
        0.6931472f) *
           f +
       1.0f);
  const auto shift = static_cast<std::uint32_t>(static_cast<std::int32_t>(n)) << 23;
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(p) + shift);
}

// Padé approximation of tanh on z clamped to -3..3: z (z^2 + 27) / (9 z^2 + 27),
// which reaches exactly +-1 at the clamp.
inline float tanh_p(float z) noexcept {
  if (z < -3.0f) z = -3.0f;
  if (z > 3.0f) z = 3.0f;
  const float z2 = z * z;
  return z * (z2 + 27.0f) / (9.0f * z2 + 27.0f);
}

namespace detail {

// Fitted laws are piecewise-linear joins of breakpoints (the shared helper).
using voice::Knot;
using voice::piecewise;

} // namespace detail

// Which contour generator a law is fitted to.
enum class ContourKind : std::uint8_t { Filter = 0, Loudness = 1 };

// The fitted law of one contour generator, in volts and per-sample
// coefficients at one sample rate.
struct ContourLaw {
  double attack_coef = 0.0;   // per-sample approach toward attack_target
  double decay_coef = 0.0;    // per-sample approach toward sustain_level
  double release_coef = 0.0;  // per-sample approach toward release_target
  double attack_target = 0.0; // volts the attack runs toward
  double attack_end = 0.0;    // volts at which the attack ends
  double sustain_level = 0.0; // volts
  double release_target = 0.0;
  double rest_level = 0.0; // volts of a contour that has never been gated
  double curve = 0.0;      // decay curvature (per volt)

  ContourLaw() = default;
  // Knobs are clamped to 0..1; `rate` in Hz.
  ContourLaw(const voice::ContourKnobs& knobs, bool decay_switch, ContourKind kind, double rate);
};

// One contour generator's running state.
struct ContourState {
  double value = 0.0; // volts
  bool attacking = false;
  bool resting = true; // has not been gated since construction or rest
};

// 128 keys as two 64-bit words: bit n is MIDI key n.
struct KeyMask {
  std::array<std::uint64_t, 2> bits{};

  bool has(unsigned k) const noexcept { return (bits[k >> 6] >> (k & 63)) & 1u; }
  void add(unsigned k) noexcept { bits[k >> 6] |= std::uint64_t{1} << (k & 63); }
  void remove(unsigned k) noexcept { bits[k >> 6] &= ~(std::uint64_t{1} << (k & 63)); }
  bool empty() const noexcept { return (bits[0] | bits[1]) == 0; }
  // Lowest and highest key held; -1 when empty.
  int lowest() const noexcept {
    if (bits[0] != 0) return std::countr_zero(bits[0]);
    if (bits[1] != 0) return 64 + std::countr_zero(bits[1]);
    return -1;
  }
  int highest() const noexcept {
    if (bits[1] != 0) return 127 - std::countl_zero(bits[1]);
    if (bits[0] != 0) return 63 - std::countl_zero(bits[0]);
    return -1;
  }
};

class Light {
public:
  // A voice at rest with the default panel. `rate` is the sample rate in Hz;
  // a rate that is not a finite number of at least 1 Hz aborts.
  explicit Light(double rate);

  // Presses (`on`) or releases a MIDI key; keys above 127 are ignored.
  void note(std::uint32_t key, bool on) noexcept;

  // Back to the state after construction as far as gates, contours, keys and
  // the signal path's memory go; the panel, noise, pitch and stamps stay.
  void rest() noexcept;

  // All three oscillator phases become `phase` clamped to 0..0.98 (NaN: 0).
  void start_oscillators_at(double phase) noexcept;

  // Derives every panel law. A panel equal to the stored one (field by field,
  // so a NaN knob is never equal) changes nothing.
  void set_panel(const voice::Panel& panel) noexcept;

  // Output DRIVE amount (floored at 0.001 and limited to 1000; NaN and
  // infinities give 0.001). The same amount
  // as before changes nothing; a new one sets the saturation level to the
  // bare drive gain until the next control update applies the EMPHASIS factor.
  void set_drive(double amount) noexcept;

  // One output sample from one external-input sample. Before the call the
  // owner writes `drift_cents` and `cutoff_offset` for this sample. Every
  // outside value is checked where it is read: a non-finite one counts as 0,
  // a finite one is limited (the sample to +-2 full scale, drifts to +-1200
  // cents, the cutoff offset to +-10 octaves, `feedback` to 0..1). Runs with
  // flush-to-zero set and restores the caller's mode.
  double tick(double ext) noexcept;

  // Up to any number of voices advanced by one sample each, `ext[j]` into
  // `voices[j]`, output into `out[j]`: eight at a time, their oversampled
  // ladders solved together in eight single-precision lanes (256-bit AVX2
  // where the processor has it and `vcf::set_lane_path` has not asked for
  // the portable code; the portable code runs six to eight voices as two
  // four-wide halves and fewer through each one's own tick). Every lane
  // does the scalar operations in the same order, so each voice's output
  // has the same bits as its own `tick`. The voices must be distinct.
  static constexpr std::size_t LANES = 8;
  static void tick_lanes(Light* const* voices, const double* ext, double* out, std::size_t count) noexcept;

  // The control-rate update, run by `tick` on its first call and every 16
  // samples after: key choice, glide, pitch, cutoff, resonance, levels.
  void control() noexcept;

  // Whether the voice is sounding: the keyboard gate and the gate as the
  // contours see it (delayed by the attack and release hand-over).
  bool gate() const noexcept { return gate_; }
  bool contour_gate() const noexcept { return contour_gate_; }

  // Inspection.
  const ContourState& filter_contour() const noexcept { return filter_; }
  const ContourState& loudness_contour() const noexcept { return loudness_; }
  const ContourLaw& filter_law() const noexcept { return filter_law_; }
  const ContourLaw& loudness_law() const noexcept { return loudness_law_; }
  float osc_level(unsigned i) const noexcept { return level_[i]; }
  float noise_level() const noexcept { return noise_level_; }
  float phase(unsigned i) const noexcept { return phase_[i]; }
  float increment(unsigned i) const noexcept { return inc_[i]; }
  // The glided keyboard note (MIDI key number, glided excess included).
  double keyboard_note() const noexcept { return n_g_ + x_g_; }
  float saturation_level() const noexcept { return c_e_; }
  float drive_gain() const noexcept { return drive_gain_; }
  // The external path's last sample after its preamplifier and high-passes.
  float external_sample() const noexcept { return ext_hp2_y_; }
  // The preamplifier's overload level (0..1) and its running maximum.
  double overload() const noexcept { return overload_; }
  double overload_max() const noexcept { return overload_max_; }
  void reset_overload_max() noexcept { overload_max_ = 0.0; }
  // No key held, waiting or in its release deferral, and both gates low.
  bool at_rest() const noexcept {
    return held_.empty() && waiting_.empty() && deferral_ == 0 && !gate_ && !contour_gate_;
  }
  // What must stay still for the voice to count as settled: the glided
  // keyboard note in octaves and the filter and loudness contours (V).
  std::array<double, 3> settle_values() const noexcept {
    return {keyboard_note() / 12.0, filter_.value, loudness_.value};
  }

  // Written by the owner.
  std::array<double, 3> drift_cents{}; // pitch offsets of oscillators 1..3 (cents), per sample
  double cutoff_offset = 0.0;          // added to the cutoff control (log2 Hz), per sample
  double feedback = 0.0;               // FEEDBACK amount 0..1, set with each panel
  std::uint32_t noise_state = 0x5461726e; // xorshift state; 0 keeps the noise silent

private:
  // One sample in three parts, so that several voices can share the middle
  // one: everything before the oversampled ladder (`ahead`), the ladder
  // (its eight inputs `up`, coefficient `G` and resonance `k`), and
  // everything after the decimated ladder output (`behind`).
  struct Ahead {
    std::array<double, 8> up;
    float G;
    float k;
  };
  void ahead(double ext, Ahead& a) noexcept;
  double behind(float filtered) noexcept;
  friend struct LadderAccess;

  void derive(const voice::Panel& p) noexcept;
  int sounding(const KeyMask& held) const noexcept;
  void step_gate() noexcept;
  // Cutoff control (log2 Hz) before modulation: the knob law, keyboard
  // tracking of the glided note, the filter contour and the owner's offset.
  float cutoff_control() const noexcept;
  float cutoff_g(float q) const noexcept;
  float resonance(float q) const noexcept;

  // Rate.
  double rate_;
  float inv_rate_;       // 1 / rate
  float prewarp_;        // pi / (8 rate)

  resample::Interpolator interpolator_;
  resample::Decimator decimator_;

  // Panel and its laws.
  voice::Panel panel_{};
  bool panel_set_ = false;
  std::array<double, 3> pitch_offset_{}; // semitones
  std::array<float, 3> level_{};
  std::array<bool, 3> follows_{}; // oscillator follows the keyboard
  std::array<voice::Waveform, 3> waveform_{voice::Waveform::Sawtooth, voice::Waveform::Sawtooth,
                                           voice::Waveform::Sawtooth};
  float noise_level_ = 0.0f;
  float ext_level_ = 0.0f;
  double ext_gain_ = 0.0;
  float direct_gain_ = 0.0f;
  double cutoff_law_ = 0.0; // log2 Hz
  double tracking_ = 0.0;   // keyboard tracking, octaves per octave
  double depth_ = 0.0;      // contour depth, octaves per volt
  float emph_ = 0.0f;       // emphasis blend e
  std::array<detail::Knot<float>, 10> resonance_{}; // (cutoff control, k)
  double mod_depth_ = 0.0;  // D
  double mod_offset_ = 0.0; // O
  float mod_mix_ = 0.0f;
  float o3_scale_ = 1.0f, o3_bias_ = 0.0f, o3_gain_ = 0.0f, o3_base_ = 0.0f;
  bool osc_mod_ = false, filter_mod_ = false;
  double glide_up_ = 0.0, glide_down_ = 0.0, glide_excess_ = 0.0;
  ContourLaw filter_law_{}, loudness_law_{};

  // Keys.
  KeyMask held_{}, waiting_{};
  std::array<std::uint32_t, 128> stamps_{};
  std::uint32_t stamp_counter_ = 0;
  std::uint32_t released_key_ = 0;
  std::uint32_t deferral_ = 0; // samples

  // Gate machine.
  bool gate_ = false;
  bool contour_gate_ = false;
  bool reattack_ = false;
  std::uint32_t gap_ = UINT32_MAX; // samples since the gate fell, saturating
  std::uint32_t handover_ = 0;
  std::uint32_t retrigger_gap_, release_deferral_, reattack_gap_, attack_delay_, release_delay_;

  ContourState filter_{}, loudness_{};

  // Keyboard voltage (MIDI key numbers).
  double target_ = 53.75, n_g_ = 53.75, excess_ = 0.0, x_g_ = 0.0;

  // Oscillators.
  std::array<float, 3> phase_{};
  std::array<float, 3> inc_{};      // cycles per sample
  std::array<float, 3> inc_step_{}; // per-sample ramp
  std::array<float, 3> recip_{};    // 1 / target increment
  float o3_last_ = 0.0f;

  // Noise.
  float white_scale_;
  float pink_pole_[3], pink_gain_[3];
  float pink_b_[3] = {0.0f, 0.0f, 0.0f};
  float slow_q_, slow_r_, slow_ = 0.0f;
  float white_hp_a_, pink_hp_a_, white_lp_c_, pink_lp_c_;
  float white_prev_ = 0.0f, white_hp_ = 0.0f, white_lp_ = 0.0f;
  float pink_prev_ = 0.0f, pink_hp_ = 0.0f, pink_lp_ = 0.0f;

  // Filter.
  std::array<float, 4> stage_{};
  float G_ = 0.0f, G_step_ = 0.0f, k_ = 0.0f, out_gain_ = 1.0f;
  float drive_ = 1.0f, drive_gain_ = 1.0f, c_e_ = 1.0f, c_e_recip_ = 1.0f, c_0_ = 0.09970469f;
  float out_hp_a_, out_hp_ = 0.0f, out_prev_ = 0.0f;
  float direct_hp_a_, direct_hp_ = 0.0f, direct_prev_ = 0.0f;

  // External input.
  double ext_hp1_a_, ext_hp1_y_ = 0.0, ext_hp1_x_ = 0.0;
  float ext_hp2_a_, ext_hp2_y_ = 0.0f, ext_hp2_x_ = 0.0f;
  double overload_ = 0.0, overload_max_ = 0.0;

  // VCA.
  float vca_hp_a_, vca_hp_ = 0.0f, vca_prev_ = 0.0f;
  float gain_hp_q_, gain_lp_c_;
  float gain_prev_ = 0.0f, gain_hp_ = 0.0f, gain_lp_ = 0.0f;

  //
  float a440_phase_ = 0.0f, a440_inc_;

  // The mixer's noise floor: its own xorshift state, apart from the NOISE
  // source's, so the noise sequence is the same with or without it.
  std::uint32_t hiss_ = 0x2545f491;

  // FEEDBACK history: output of j samples ago at (pos - j) mod 128.
  std::array<float, 128> history_{};
  std::uint32_t history_pos_ = 0;
  float history_delay_; // samples, at least 1

  std::uint64_t countdown_ = 0;
};

} // namespace zt41::light
