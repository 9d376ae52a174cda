#pragma once
// One complete circuit-level voice: the key lists, the keyboard
// control-voltage circuit with glide, the contour generators and the noise
// source, the external-input preamplifier, the oscillator bank with mixer and
// filter control, the ladder filter, the A-440 tone and the VCA (a control
// side and a signal side).
//
// Building a voice (the constructor) solves every operating point, trims the
// oscillators by measuring them and calibrates the noise level: far longer
// than an audio block. Its independent parts are built side by side on
// threads started and joined within the call (each part whole on one thread,
// in the caller's floating-point mode, so the voice is the same bit for bit
// however many threads ran; where none can be started the caller builds
// everything). `Voice::prototype` keeps one voice per sample rate for
// the life of the process and hands out copies; a copy is ready for the audio
// thread (its key lists hold all 128 keys in fixed storage).
//
// Per sample the parts run in this order: key step, keyboard, contours and
// noise, VCA control, preamplifier, oscillator bank and mixer, filter, A-440
// tone and VCA signal. `tick_jacks` runs them all; the paired path
// (`before_filter`, `filter_pair`, `after_filter`) lets two voices share one
// filter pass; the part ticks are public for callers that spread the parts
// over threads.
//
// Units: volts, amperes, ohms, seconds.
// Threading: a voice is stepped by one thread at a time (each part by one
// thread at a time when the parts are spread). Every per-sample path
// allocates nothing, takes no lock, restores the thread's fast-exponential
// flag and runs with flush-to-zero set, restoring the caller's mode. Values
// from outside (the jacks, FEEDBACK, the filter's drive gain) are checked
// where a part reads them: a non-finite one counts as 0 or absent, a finite
// one is limited to what the circuit can carry. Building and copying allocate.
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>

#include "zt41/a440.hpp"
#include "zt41/contour.hpp"
#include "zt41/front.hpp"
#include "zt41/keyboard.hpp"
#include "zt41/keys.hpp"
#include "zt41/modulation.hpp"
#include "zt41/noise.hpp"
#include "zt41/panel.hpp"
#include "zt41/preamp.hpp"
#include "zt41/vca.hpp"
#include "zt41/vcf.hpp"

namespace zt41::voice {

// A law value cached with the exact knob value it came from (NaN: empty).
struct CachedLaw {
  double knob = std::numeric_limits<double>::quiet_NaN();
  double value = 0.0;
  template <class F>
  double get(double x, F&& law) noexcept {
    if (!(x == knob)) {
      knob = x;
      value = law(x);
    }
    return value;
  }
};

// Thévenin load of the keyboard circuit's output for the panel's keyboard
// tracking switches: (resistance in ohms, source voltage).
std::pair<double, double> keyboard_load(const Panel& panel) noexcept;

// The noise source's three output loads (ohms; infinity for none) for the
// panel's noise volume, MODULATION MIX and colour.
noise::Loads noise_loads(const Panel& panel) noexcept;

// The keyboard circuit with its evaluation interval, interpolation and the
// glide of keys beyond the keyboard's range.
struct KeyboardPart {
  keyboard::Keyboard circuit;
  double rate = 48000;              // voice rate (Hz)
  double volts_per_key = 0.0848;    // for keys beyond the range
  unsigned interval = 1;            // samples per evaluation
  std::uint64_t counter = 0;        // samples since the interval last changed
  double previous = 0.0;            // output before the last evaluation (V)
  double latest = 0.0;              // output of the last evaluation (V)
  double overflow = 0.0;            // out-of-range key voltage (V)
  std::optional<Quality> quality{}; // quality the solve settings were made for

  // One sample: the keyboard voltage (V).
  double tick(const Panel& panel, const KeyStep& step) noexcept;
};

// Contour generators and noise source.
struct ControlPart {
  noise::Noise noise;
  contour::Contours contours;
  modulation::TransferTable mix{};
  std::array<CachedLaw, 2> attack{}, decay{}, sustain{}; // [0] filter, [1] loudness
  CachedLaw noise_gain{};                                 // MOD MIX noise gain
  noise::Loads loads{};                                   // loads last handed to the source
  double rate = 48000;
  unsigned interval = 2;
  std::uint64_t counter = 0;
  std::array<double, 2> previous{}; // contour outputs before the last evaluation (filter, loudness)
  std::array<double, 2> latest{};   // contour outputs of the last evaluation
  std::array<double, 3> noise_out{};

  // The contour generators' inputs for the panel and trigger-load flag.
  contour::ContourInputs inputs(const Panel& panel, bool trigger_load) noexcept;
  // One sample: interpolated contours and the noise outputs.
  ControlOutputs tick(const Panel& panel, const KeyStep& step) noexcept;
};

// The external-input preamplifier with its lamp.
struct PreampPart {
  preamp::Preamp preamp;
  CachedLaw gain{};       // EXTERNAL INPUT VOLUME wiper fraction
  CachedLaw pot{};        // and the pot's source resistance (ohms)
  double voltage = 0.0;   // last output voltage
  double lamp = 0.0;      // last lamp level
  double lamp_max = 0.0;  // running maximum of the lamp level
  bool feedback = false;  // FEEDBACK active
  bool lo = false;        // copy of the voice's LO flag

  // One sample of the external input (full scale +-1): the output current
  // into the mixer (A).
  double tick(const Panel& panel, double external) noexcept;
};

// Ladder filter, A-440 tone and the VCA's signal side.
struct BackPart {
  vcf::Vcf filter;
  CachedLaw emphasis{}; // EMPHASIS resistance (ohms)
  a440::A440 tone;
  vca::Vca vca;

  // Filter settings for this sample (emphasis, oversampling, quality modes).
  void prepare(const Panel& panel) noexcept;
  // The filter step alone: the filter output (V).
  double filter_tick(const Panel& panel, double input, double conductance, double control) noexcept;
  // Tone and VCA signal: the output sample.
  double finish(const Panel& panel, const vca::VcaDrive& drive, double filtered) noexcept;
  // prepare, filter and finish: (filter output, output sample).
  std::pair<double, double> tick(const Panel& panel, const FrontOutputs& in,
                                 const vca::VcaDrive& drive) noexcept;
};

// The VCA's control side with its default bias source.
struct BiasPart {
  double voltage = 10.0;     // bias source (V)
  double resistance = 33000; // its series resistance (ohms)
  int interval = 1;          // control interval (samples)
  vca::Vca vca;

  // One control sample for the loudness contour (V) and the optional
  // loudness control input.
  vca::VcaDrive tick(const Panel& panel, double loudness, std::optional<double> loudness_cv) noexcept;
};

// What `before_filter` hands to the filter and to `after_filter`.
struct FilterInputs {
  vca::VcaDrive control{};
  FrontOutputs front{};
  double keyboard = 0.0;
  Panel panel{};
};

// One sample's results.
struct VoiceSample {
  double output = 0.0; // output sample
  double bank = 0.0;   // first oscillator-bank output (the mixer current, A)
  double filter = 0.0; // filter output (V)
};
struct AfterFilter {
  double output = 0.0;
  double keyboard = 0.0;
  double bank = 0.0;
};

struct AudioPart {
  PreampPart preamp;
  FrontPart front;
  BackPart back;
};

class Voice {
public:
  // Builds a voice for a panel and rate from scratch. Panics with a fixed
  // message when a circuit has no operating point. A tenth of a second or
  // more (the contours' settling is the longest part), more for the first
  // voice of a process, which also makes the shared tables.
  Voice(const Panel& panel, double rate);
  // A copy of the voice built once per rate (default panel) for the life of
  // the process. Off the audio thread.
  static Voice prototype(double rate);
  // Whether the prototype of `rate` is already built, so that `prototype`
  // returns a copy without building. Any thread; takes the cache's lock
  // briefly (never held while a voice is built).
  static bool has_prototype(double rate);

  // A key event (MIDI key) with the panel's retrigger setting.
  void note(std::uint32_t midi_key, bool on) noexcept { keys.note(midi_key, on, panel.retrigger); }
  // Restarts the three oscillators at a phase.
  void start_oscillators_at(double phase) noexcept;

  // One sample with FEEDBACK.
  VoiceSample tick_jacks(const Jacks& jacks) noexcept;
  // One sample without the FEEDBACK step.
  VoiceSample tick_at(const Jacks& jacks) noexcept;
  // The paired path: everything up to the filter, both filters, the rest.
  FilterInputs before_filter(const Jacks& jacks) noexcept;
  static std::pair<double, double> filter_pair(Voice& a, const FilterInputs& in_a, Voice& b,
                                               const FilterInputs& in_b) noexcept;
  // The filters of n voices at once: out[i] is exactly what voice i's own
  // filter step gives. Voices at the first voice's quality advance their
  // filters together (up to four at a time); the others step alone.
  static void filter_lanes(Voice* const* voices, const FilterInputs* const* in, double* out,
                           std::size_t n) noexcept;
  AfterFilter after_filter(const FilterInputs& in, double filtered) noexcept;
  // The rest of the sample for n voices at once: out[i] is exactly what
  // voice i's own after_filter gives. Voices at the first voice's fast flag
  // advance their VCA signal sides together (up to four at a time).
  static void after_filter_lanes(Voice* const* voices, const FilterInputs* const* in, const double* filtered,
                                 AfterFilter* out, std::size_t n) noexcept;

  double rate() const noexcept { return keys.sample_rate(); }

  // No key down, waiting or releasing and the gate low.
  bool at_rest() const noexcept {
    return keys.down().empty() && keys.waiting().empty() && keys.releases().empty() && !keys.gate();
  }
  // The keyboard gate of the last sample.
  bool gate() const noexcept { return keys.gate(); }
  // What must stay still for the voice to count as settled: the keyboard
  // output (V) and the filter and loudness contours (V) of the last sample.
  std::array<double, 3> settle_values() const noexcept { return {last_keyboard, contours[0], contours[1]}; }
  // Running maximum (0..1) of the external input's overload lamp, and its
  // reset to 0.
  double overload_max() const noexcept { return audio.preamp.lamp_max; }
  void reset_overload_max() noexcept { audio.preamp.lamp_max = 0.0; }
  // Restarts the noise and hiss generators from a seed.
  void seed_generators(std::uint64_t seed) noexcept {
    control.noise.seed(seed);
    audio.front.seed(seed);
  }

  Keys keys;
  KeyboardPart keyboard;
  ControlPart control;
  AudioPart audio;
  double last_keyboard = 0.0;
  double last_front = 0.0;
  double last_filter = 0.0;
  Panel panel{};
  BiasPart bias;
  std::array<double, 2> contours{}; // last sample's (filter, loudness) contours
  double feedback = 0.0;            // FEEDBACK amount 0..1, set by the engine
  double last_output = 0.0;
  bool lo = false; // QUALITY LO: the lane plays its reduced voice instead

private:
  // The sample's bookkeeping after the VCA gave `out`.
  AfterFilter record_output(const FilterInputs& in, double filtered, double out) noexcept;

  struct Parts;
  explicit Voice(Parts&& parts);
  static Parts build(const Panel& panel, double rate);
  // Steps 1 and 2 of the FEEDBACK path: the jacks to use.
  Jacks feedback_jacks(const Jacks& jacks) noexcept;
  // Key step to the front part: fills everything but the filter.
  FilterInputs front_half(const Jacks& jacks) noexcept;
};

// The RMS current (A) oscillator 1's triangle drives into the mixer at full
// VOLUME, measured on a copy of the oscillator driven for range R2 with the
// keyboard at `keyboard_volts` (key 4) over 200 periods of 440 Hz after 1000
// settling samples.
double oscillator_level(vco::Vco osc, const tuning::OscTuning& tuning, double keyboard_volts,
                        double rate);

// The noise density U (V/sqrt(Hz)) that puts the noise reaching the mixer at
// full volume over 20 Hz..20 kHz 6 dB below `oscillator_level`, from the
// small-signal response of a noise circuit built with `record`; the error
// when that circuit has no operating point.
std::expected<double, mna::NoConvergence> noise_density(double oscillator_level, double rate,
                                                        const noise::NoiseCircuit& record = {});

// The same, or 0 (silent noise) when it cannot be measured; that failure is
// reported on standard error once per process.
double noise_density_or_silent(double oscillator_level, double rate,
                               const noise::NoiseCircuit& record = {});

} // namespace zt41::voice
