// Voice assembly: building every circuit at its operating point, trimming the
// oscillators, calibrating the noise level, and the process-wide prototype
// cache.
#include "zt41/voice.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zt41/laws.hpp"
#include "zt41/maths.hpp"
#include "zt41/revsaw.hpp"
#include "zt41/shared.hpp"
#include "zt41/tuning.hpp"
#include "zt41_rt/held.hpp"

namespace zt41::voice {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Keyboard voltage per key when the static solve of a key fails (V).
constexpr double FALLBACK_PER_KEY = 0.0848;
// The law's measured keys: MIDI 45, 57 and 81.
constexpr std::array<std::uint64_t, 3> LAW_KEYS{4, 16, 40};

// Oscillator 1's triangle into the mixer at full VOLUME: the triangle's
// source resistance and the 25 kohm pot ahead of the 33 kohm mixer resistor.
constexpr double TRIANGLE_TO_MIXER = 25000.0 / 25687.150837988826 * 2.970111556821632e-5;
// The mixer's 11 kohm noise input (S).
constexpr double NOISE_INPUT_G = 9.09090909090909e-5;
// Loads of the measured noise source: the mixer leg at full volume and the
// modulation leg.
constexpr noise::Loads MEASURE_LOADS{7638.888888888889, 24000, INF};
constexpr std::uint64_t NOISE_SEED = 1415672430;
// Time the contours settle at build (s).
constexpr double CONTOUR_SETTLE = 2.0;
// The filter board's trim of the voice.
constexpr double LOOP_TRIM_POS = 0.782635;

[[noreturn]] void fail(const char* what, const mna::NoConvergence& e) {
  zt41::panic(std::string(what) + ": " + mna::to_string(e));
}

double parallel(double a, double b) noexcept { return a * b / (a + b); }

// A measured noise level that cannot be had leaves the noise silent; say so
// once per process.
void report_silent_noise(const mna::NoConvergence& e) noexcept {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  std::fprintf(stderr, "zt41: the noise level measurement failed (%s); voices play silent noise\n",
               mna::to_string(e).c_str());
  std::fflush(stderr);
}

// A failed oscillator trim leaves the voice playing on the last good trim;
// say so once per process.
void report_tuning(const std::string& error) noexcept {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  std::fprintf(stderr, "zt41: %s; the voice plays on the last good trim\n", error.c_str());
  std::fflush(stderr);
}

} // namespace

// ---------------------------------------------------------------------------
// Shared panel rules

std::pair<double, double> keyboard_load(const Panel& panel) noexcept {
  double g = 0.000058708414872798436;
  if (panel.keyboard_control_1) g += 3.205128205128205e-6;
  if (panel.keyboard_control_2) g += 6.41025641025641e-6;
  return {1.0 / g, -0.00029354207436399217 / g};
}

noise::Loads noise_loads(const Panel& panel) noexcept {
  const double p = volume_track(panel.noise_volume);
  const double mix = (1.0 - p) * 25000.0 + parallel(p * 25000.0, 11000.0);
  const double leg = panel.mod_mix * 25000.0;
  const double mod = leg > 0.0 ? 24000.0 + parallel(leg, 43000.0) : 24000.0;
  if (panel.noise_pink) return {INF, mix + 24000.0, mod};
  return {mix, mod, INF};
}

// ---------------------------------------------------------------------------
// Level measurements

double oscillator_level(vco::Vco osc, const tuning::OscTuning& tuning, double keyboard_volts,
                        double rate) {
  const tuning::OscIdentity id{};
  const tuning::Buses buses{6.12, 0.0, 0.0};
  const tuning::Drive d = tuning::osc_drive_with(id, tuning, buses, tuning::Range::R2, keyboard_volts);
  osc.circuit.r_scale = tuning.r_scale;
  osc.circuit.trim_pos = tuning.trim_pos;
  d.apply(osc.circuit);
  const double input = d.input_current(osc.circuit);
  const std::size_t count = 1000 + static_cast<std::size_t>(std::floor(rate * 200.0 / 440.0));
  std::vector<double> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const vco::Outputs o = osc.tick(input, 0.0);
    if (i >= 1000) samples.push_back(o.triangle * TRIANGLE_TO_MIXER);
  }
  if (samples.empty()) return 0.0;
  double mean = 0.0;
  for (double s : samples) mean += s;
  mean /= static_cast<double>(samples.size());
  double var = 0.0;
  for (double s : samples) var += (s - mean) * (s - mean);
  return maths::sqrt(var / static_cast<double>(samples.size()));
}

namespace {

// The squared magnitude of the measured noise source's small-signal response,
// integrated over 20 Hz..20 kHz (the part of the noise level that does not
// depend on the oscillator level).
std::expected<double, mna::NoConvergence> noise_response(double rate, const noise::NoiseCircuit& record) {
  auto n = noise::Noise::make(record, MEASURE_LOADS, 0, rate);
  if (!n) return std::unexpected(n.error());
  const noise::Model& m = n->model();
  double integral = 0.0, last_f = 0.0, last_m = 0.0;
  for (int j = 0; j <= 400; ++j) {
    const double f = 20.0 * maths::pow(1000.0, j / 400.0);
    const double mag = std::norm(m.small.response(m.outputs[0], f));
    if (j > 0) integral += 0.5 * (mag + last_m) * (f - last_f);
    last_f = f;
    last_m = mag;
  }
  return integral;
}

double density_for(double level, double integral) noexcept {
  return level * maths::pow(10.0, -0.3) / (maths::sqrt(integral) * NOISE_INPUT_G);
}

double density_or_silent(double level, const std::expected<double, mna::NoConvergence>& integral) {
  if (integral) return density_for(level, *integral);
  report_silent_noise(integral.error());
  return 0.0;
}

} // namespace

std::expected<double, mna::NoConvergence> noise_density(double level, double rate,
                                                        const noise::NoiseCircuit& record) {
  auto integral = noise_response(rate, record);
  if (!integral) return std::unexpected(integral.error());
  return density_for(level, *integral);
}

double noise_density_or_silent(double level, double rate, const noise::NoiseCircuit& record) {
  return density_or_silent(level, noise_response(rate, record));
}

// ---------------------------------------------------------------------------
// Assembly

struct Voice::Parts {
  Keys keys;
  KeyboardPart keyboard;
  ControlPart control;
  AudioPart audio;
  BiasPart bias;
  Panel panel;
};

namespace {

// Steps 1 to 4, 6 and 8: the keyboard circuit and its law, the three
// oscillators trimmed, oscillator 1's level, and the oscillators prepared.
struct Oscillators {
  std::optional<keyboard::Keyboard> keyboard;
  double key4 = 0.0;
  double key40 = 0.0;
  std::optional<std::array<vco::Vco, 3>> osc;
  std::array<tuning::OscTuning, 3> tunes{tuning::START, tuning::START, tuning::START};
  double level = 0.0;
};

Oscillators trimmed_oscillators(const Panel& panel, double rate) {
  Oscillators out;
  // 1. Keyboard circuit with the panel's load.
  keyboard::Keyboard& kb = out.keyboard.emplace(keyboard::KeyboardCircuit::standard(), rate);
  const auto [load_r, load_v] = keyboard_load(panel);
  kb.set_load(load_r, load_v);

  // 2. Keyboard law from the settled outputs of three keys.
  std::array<std::optional<double>, 3> law_volts{};
  for (std::size_t i = 0; i < LAW_KEYS.size(); ++i) {
    if (auto v = kb.static_out(LAW_KEYS[i])) law_volts[i] = *v;
  }
  const tuning::KeyboardLaw law = [law_volts](int key) {
    for (std::size_t i = 0; i < LAW_KEYS.size(); ++i) {
      if (static_cast<std::uint64_t>(key) == LAW_KEYS[i] && law_volts[i]) return *law_volts[i];
    }
    return key * FALLBACK_PER_KEY;
  };
  out.key4 = law_volts[0].value_or(0.3392);
  out.key40 = law_volts[2].value_or(3.392);

  // 3, 4. Oscillators and their tuning: oscillator 1's buses first; the
  // trims of oscillators 2 and 3 start from its record and are independent.
  std::array<vco::Vco, 3>& osc = out.osc.emplace(
      std::array<vco::Vco, 3>{vco::Vco(4, rate), vco::Vco(4, rate), vco::Vco(4, rate)});
  std::array<tuning::OscTuning, 3>& tunes = out.tunes;
  const tuning::Buses buses{6.12, 0.0, tuning::REST_BIAS};
  if (auto t = tuning::calibrate_buses(osc[0], tuning::START, law, buses, rate)) {
    tunes[0] = *t;
  } else {
    // The start record stays: a detuned voice rather than none.
    tunes[0] = tuning::START;
    report_tuning(t.error());
  }
  // 6. Oscillator 1's level is measured on a copy, taken before oscillator 1
  // is prepared.
  const vco::Vco measured = osc[0];
  shared::for_each_index(4, 4, [&](std::size_t job) {
    if (job < 2) {
      const std::size_t i = job + 1;
      tuning::Tuner tuner;
      tuner.identity = {i, true, 0.5};
      tuner.law = law;
      tuner.rate = rate;
      tuner.buses = buses;
      tunes[i] = tunes[0];
      // On a failed measurement the last measured trim stays in tunes[i].
      if (auto r = tuner.range_and_scale(osc[i], tunes[i]); !r) report_tuning(r.error());
      // 8. Spare decimators for the reduced quality and the converter table.
      osc[i].prepare(1);
    } else if (job == 2) {
      osc[0].prepare(1);
    } else {
      out.level = oscillator_level(measured, tunes[0], out.key4, rate);
    }
  });
  return out;
}

// Steps 9 and 12: the voice's noise source (its level set later) and the
// contours settled for 2 s with the gate low.
ControlPart settled_control(const Panel& panel, double rate) {
  // 9. The voice's noise source.
  const noise::Loads loads = noise_loads(panel);
  auto source = noise::Noise::make(noise::NoiseCircuit{}, loads, NOISE_SEED, rate);
  if (!source) fail("the noise generator's operating point", source.error());

  // 12. Contours settled for 2 s with the gate low.
  contour::Contours contours;
  ControlPart control_part{std::move(*source), contours, {}};
  control_part.rate = rate;
  control_part.loads = loads;
  const double dt = 2.0 / rate;
  control_part.contours.set_step(dt);
  const contour::ContourInputs settle_in = control_part.inputs(panel, false);
  const auto ticks = static_cast<std::uint64_t>(std::floor(CONTOUR_SETTLE / dt));
  for (std::uint64_t i = 0; i < ticks; ++i) control_part.contours.tick(false, settle_in);
  const contour::ContourOutputs first = control_part.contours.tick(false, settle_in);
  control_part.previous = control_part.latest = {first.filter, first.loudness};
  return control_part;
}

} // namespace

Voice::Parts Voice::build(const Panel& panel, double rate) {
  // The parts that take long depend on nothing but the panel and the rate,
  // and on no other part: they are built side by side, each whole on one
  // thread in the caller's floating-point mode, so every part comes out as
  // it would one after the other. A thread that cannot be started leaves
  // its parts to the threads that run (the caller at least).
  std::optional<ControlPart> control;
  std::optional<Oscillators> oscillators;
  std::optional<std::expected<double, mna::NoConvergence>> noise_integral;
  std::optional<vca::Vca> signal;
  std::optional<vcf::Vcf> filter;
  std::shared_ptr<const vcf::ExpoTable> expo_table;
  const vcf::FilterExpo expo{};
  std::optional<revsaw::RevSaw> shaper;
  std::optional<modulation::TransferTable> mix;
  std::optional<preamp::Preamp> pre;
  std::optional<a440::A440> tone;

  // Longest first: the contours, then the oscillators.
  shared::for_each_index(6, 6, [&](std::size_t job) {
    switch (job) {
    case 0:
      control.emplace(settled_control(panel, rate));
      break;
    case 1:
      oscillators.emplace(trimmed_oscillators(panel, rate));
      break;
    case 2:
      // 7. The noise source's response, for the level 6 dB below the oscillator's.
      noise_integral.emplace(noise_response(rate, noise::NoiseCircuit{}));
      break;
    case 3: {
      // 11. VCA and its drive table for the reduced quality.
      vca::Vca& v = signal.emplace(vca::VcaCircuit::standard(), rate, 0.0);
      v.prepare_potato();
      break;
    }
    case 4: {
      // 15. Filter with the converter's shared table.
      expo_table = vcf::ExpoTable::shared(expo, 25.0);
      vcf::Vcf& f = filter.emplace(4, rate);
      f.circuit.loop_trim_pos = LOOP_TRIM_POS;
      f.prepare(4);
      break;
    }
    default: {
      // 5. Reverse-sawtooth shaper.
      auto s = revsaw::RevSaw::make(revsaw::VOICE_COMPONENTS, rate);
      if (!s) fail("the reverse sawtooth's operating point", s.error());
      shaper.emplace(std::move(*s));
      // 10. Mix-transfer table.
      auto m = modulation::transfer_table();
      if (!m) fail("the modulation mix's operating points", m.error());
      mix.emplace(*m);
      // 14. Preamplifier.
      auto p = preamp::Preamp::make(preamp::PreampCircuit::standard(), rate,
                                    ext_volume(panel.ext_volume).source_resistance);
      if (!p) fail("the preamplifier's operating point", p.error());
      pre.emplace(std::move(*p));
      // 16. A-440.
      tone.emplace(rate);
      break;
    }
    }
  });

  // 7. The noise level 6 dB below the oscillator's, on the voice's source.
  const double density = density_or_silent(oscillators->level, *noise_integral);
  control->noise.density = density;
  control->noise.amplitude = density * maths::sqrt(rate * 4.0 * 0.5);
  control->mix = *mix;

  // 11. The control-side copy of the VCA.
  vca::Vca control_side = *signal;

  // 13. Keys.
  Keys keys(rate);

  KeyboardPart kb_part{std::move(*oscillators->keyboard)};
  kb_part.rate = rate;
  kb_part.volts_per_key = (oscillators->key40 - oscillators->key4) / 36.0;
  kb_part.latest = kb_part.previous = kb_part.circuit.output();

  BiasPart bias{control_side.bias_voltage(), control_side.bias_resistance(), control_side.interval(),
                std::move(control_side)};

  AudioPart audio{PreampPart{std::move(*pre)},
                  FrontPart(std::move(*oscillators->osc), std::move(*shaper), *mix, oscillators->tunes, expo,
                            std::move(expo_table), rate),
                  BackPart{std::move(*filter), CachedLaw{}, std::move(*tone), std::move(*signal)}};

  return Parts{std::move(keys), std::move(kb_part), std::move(*control), std::move(audio), std::move(bias),
               panel};
}

Voice::Voice(Parts&& p)
    : keys(std::move(p.keys)), keyboard(std::move(p.keyboard)), control(std::move(p.control)),
      audio(std::move(p.audio)), panel(p.panel), bias(std::move(p.bias)) {}

Voice::Voice(const Panel& p, double rate) : Voice(build(p, rate)) {}

// ---------------------------------------------------------------------------
// Prototype cache

namespace {

struct Built {
  zt41_rt::held::Mutex lock{"the prototype voices"}; // guards `voices`; held only to look up or to insert
  // Held while a prototype is built, so that threads missing at once build
  // each rate once (the later ones wait and then find it).
  zt41_rt::held::Mutex building{"the prototype voices' build"};
  std::vector<std::pair<std::uint64_t, Voice>> voices;

  const Voice* find(std::uint64_t bits) const {
    for (const auto& [key, voice] : voices) {
      if (key == bits) return &voice;
    }
    return nullptr;
  }
};

// Never destroyed: a thread building a voice may use it while the process exits.
Built& built() {
  static Built& b = *new Built;
  return b;
}

} // namespace

Voice Voice::prototype(double rate) {
  const auto bits = std::bit_cast<std::uint64_t>(rate);
  Built& cache = built();
  {
    std::lock_guard guard(cache.lock);
    if (const Voice* v = cache.find(bits)) return *v;
  }
  std::lock_guard build_guard(cache.building);
  {
    std::lock_guard guard(cache.lock);
    if (const Voice* v = cache.find(bits)) return *v;
  }
  Voice fresh(default_panel(), rate);
  {
    std::lock_guard guard(cache.lock);
    cache.voices.emplace_back(bits, fresh);
  }
  return fresh;
}

bool Voice::has_prototype(double rate) {
  const auto bits = std::bit_cast<std::uint64_t>(rate);
  Built& cache = built();
  std::lock_guard guard(cache.lock);
  return cache.find(bits) != nullptr;
}

void Voice::start_oscillators_at(double phase) noexcept {
  for (auto& o : audio.front.oscillators) o.start_at(phase);
}

} // namespace zt41::voice
