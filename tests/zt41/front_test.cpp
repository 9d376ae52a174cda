#include "zt41/front.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/alloc_probe.hpp"
#include "zt41/laws.hpp"
#include "zt41/ulp.hpp"

namespace {

using namespace zt41;
using voice::ControlOutputs;
using voice::FrontPart;
using voice::Jacks;
using voice::Panel;
using voice::Quality;
using voice::Waveform;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Stand-in converter table: no current into the node and ln(control) =
// 10 v - 9, so the node voltage is exactly the Norton sum's I / G.
std::shared_ptr<const vcf::ExpoTable> linear_expo_table() {
  auto t = std::make_shared<vcf::ExpoTable>();
  for (std::size_t k = 0; k < vcf::ExpoTable::SIZE; ++k) {
    // Entry k stands for a node voltage of -0.8 + 0.001 k, so k = 800 is 0 V and holds -9.
    // Interpolating along a straight line gives the line back, which lets the tests compare with a
    // closed form.
    t->ln_current[k] = 10.0 * (-0.8 + 0.001 * static_cast<double>(k)) - 9.0;
    t->node_current[k] = 0.0;
  }
  return t;
}

// Stand-in transfer table: entry j has offset j / 64 V, noise gain 0.5,
// oscillator-3 gain 0.25 and output resistance 100 j ohms.
modulation::TransferTable ramp_mix() {
  modulation::TransferTable t{};
  for (std::size_t j = 0; j < t.size(); ++j) {
    const double x = static_cast<double>(j);
    t[j] = {x / 64.0, 0.5, 0.25, 100.0 * x};
  }
  return t;
}

FrontPart make_front(double rate = 48000.0, const modulation::TransferTable& mix = ramp_mix()) {
  std::array<vco::Vco, 3> oscs{vco::Vco(4, rate), vco::Vco(4, rate), vco::Vco(4, rate)};
  for (vco::Vco& o : oscs) o.prepare(1);
  auto shaper = revsaw::RevSaw::make(revsaw::VOICE_COMPONENTS, rate);
  // ASSERT macros need a function returning void, so a failed make ends the run here.
  if (!shaper) std::abort();
  const std::array<tuning::OscTuning, 3> tunes{tuning::START, tuning::START, tuning::START};
  return FrontPart(oscs, *shaper, mix, tunes, vcf::FilterExpo{}, linear_expo_table(), rate);
}

// Everything silent: oscillators, noise and both modulation routes off.
Panel quiet_panel() {
  Panel p = voice::default_panel();
  for (auto& o : p.osc) o.on = false;
  p.noise_on = false;
  p.osc_mod = false;
  p.filter_mod = false;
  p.ext_on = false;
  p.quality = Quality::Potato;
  return p;
}

TEST(FrontHiss, SeedAndFirstValuesFollowTheGenerator) {
  EXPECT_EQ(voice::hiss_state(0), 0x59a04820bff637ddu);
  // First outputs of the generator from that state (computed independently).
  std::uint64_t s = voice::hiss_state(0);
  // hiss_next advances s in place, so the loop checks four consecutive outputs.
  for (std::uint32_t want : {581337465u, 1441454489u, 3972494730u, 1369570141u}) EXPECT_EQ(voice::hiss_next(s), want);
  // The seed alone decides the hiss: equal seeds give equal currents, another
  // seed other currents.
  FrontPart a = make_front(), b = make_front(), c = make_front();
  a.seed(7);
  b.seed(7);
  c.seed(8);
  EXPECT_EQ(a.hiss(), voice::hiss_state(7));
  const Panel p = quiet_panel();
  int differ = 0;
  for (int i = 0; i < 4; ++i) {
    // With every source off the mixer current is the hiss alone. Each front part is ticked once
    // per pass, which keeps the sequences aligned.
    const double x = a.tick(p, Jacks{}, ControlOutputs{}, 0.0, 0.0).mixer_current;
    EXPECT_EQ(x, b.tick(p, Jacks{}, ControlOutputs{}, 0.0, 0.0).mixer_current);
    differ += x != c.tick(p, Jacks{}, ControlOutputs{}, 0.0, 0.0).mixer_current;
  }
  EXPECT_EQ(differ, 4);
}

// The mixer's noise floor: a uniform current of standard deviation
// 2.48 nA at 48 kHz growing with the square root of the rate (a white
// density), measured over 1e5 draws.
TEST(FrontHiss, FloorHasItsDeviationAndScalesWithTheRate) {
  double sd48 = 0.0;
  for (double rate : {48000.0, 192000.0}) {
    FrontPart f = make_front(rate);
    const Panel p = quiet_panel();
    double sum = 0.0;
    double sq = 0.0;
    double peak = 0.0;
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
      const double c = f.tick(p, Jacks{}, ControlOutputs{}, 0.0, 0.0).mixer_current;
      sum += c;
      sq += c * c;
      peak = std::max(peak, std::fabs(c));
    }
    const double mean = sum / n;
    // Variance as the mean square less the squared mean.
    const double sd = std::sqrt(sq / n - mean * mean);
    const double scale = std::sqrt(rate / 48000.0);
    // The estimate's own spread is about 0.3 % of the deviation.
    EXPECT_NEAR(sd, 2.48e-9 * scale, 0.01 * 2.48e-9 * scale) << rate;
    // The mean of 1e5 draws spreads by about 0.32 % of the deviation, so a 2 % limit is more than
    // six times that spread.
    EXPECT_NEAR(mean, 0.0, 0.02 * 2.48e-9 * scale) << rate;
    // Uniform: bounded by sqrt(3) deviations and reaching close to the bound.
    EXPECT_LE(peak, 2.48e-9 * scale * std::sqrt(3.0) * (1.0 + 1e-12)) << rate;
    // The chance that 1e5 uniform draws all stay below 0.999 of the bound is about e^-100.
    EXPECT_GT(peak, 0.999 * 2.48e-9 * scale * std::sqrt(3.0)) << rate;
    // The 48 kHz pass must run first, since it sets the reference for the ratio; four times the
    // rate gives sqrt(4) = 2.
    if (rate == 48000.0) sd48 = sd;
    else EXPECT_NEAR(sd / sd48, 2.0, 0.02);
  }
}

// Conductance of a source of resistance rs through a VOLUME pot at knob x
// into mixer resistor rm.
double pot_g(double x, double rs, double rm) {
  const double p = voice::volume_track(x);
  // The lower leg of the pot lies in parallel with the upper leg plus the source, and rm follows
  // in series. For a track value of 0.5 and rs = 0 that is 12500 parallel 12500 = 6250, plus 11000
  // = 17250 ohms, or about 5.8e-5 S.
  const double rw = std::max(p * 25000.0, 0.001);
  const double rr = (1.0 - p) * 25000.0 + rs;
  return 1.0 / (rw * rr / (rw + rr) + rm);
}

TEST(FrontMixer, ConductanceCountsEveryLoadOnTheSummingNode) {
  const double osc_r = 1.0 / 33000.0;
  const double noise_r = 1.0 / 11000.0;
  struct Case {
    const char* what;
    void (*set)(Panel&);
    double g;
  };
  // A source that is off still loads the node with its bare mixer resistor, so the idle sum is
  // 4/33000 + 1/11000, about 2.12e-4 S. Switching on an oscillator or the noise replaces its term
  // with pot_g. Oscillator 3 heard only on the filter bus keeps the plain 33000 ohm term.
  const Case cases[] = {
      {"all off", [](Panel&) {}, 4 * osc_r + noise_r},
      {"external input on", [](Panel& p) { p.ext_on = true; }, 4 * osc_r + noise_r},
      {"oscillator 1 triangle",
       [](Panel& p) {
         p.osc[0].on = true;
         p.osc[0].waveform = Waveform::Triangle;
         p.osc[0].volume = 0.7;
       },
       3 * osc_r + noise_r + pot_g(0.7, 687.1508379888268, 33000.0)},
      {"oscillator 2 sawtooth at volume 0",
       [](Panel& p) {
         p.osc[1].on = true;
         p.osc[1].waveform = Waveform::Sawtooth;
         p.osc[1].volume = 0.0;
       },
       3 * osc_r + noise_r + pot_g(0.0, 2245.5555555555557, 33000.0)},
      {"oscillator 3 off, heard on the filter bus",
       [](Panel& p) { p.filter_mod = true; }, 4 * osc_r + noise_r},
      {"oscillator 3 on",
       [](Panel& p) {
         p.osc[2].on = true;
         p.osc[2].waveform = Waveform::Triangle;
         p.osc[2].volume = 0.4;
       },
       3 * osc_r + noise_r + pot_g(0.4, 0.0, 33000.0)},
      {"white noise",
       [](Panel& p) {
         p.noise_on = true;
         p.noise_volume = 0.5;
       },
       4 * osc_r + pot_g(0.5, 0.0, 11000.0)},
      {"pink noise",
       [](Panel& p) {
         p.noise_on = true;
         p.noise_pink = true;
         p.noise_volume = 0.5;
       },
       4 * osc_r + pot_g(0.5, 24000.0, 11000.0)},
  };
  for (const Case& c : cases) {
    // Quality may change how the oscillators are computed but not the load they present.
    for (Quality q : {Quality::Potato, Quality::NoCompromises}) {
      FrontPart f = make_front();
      Panel p = quiet_panel();
      p.quality = q;
      c.set(p);
      const double g = f.tick(p, Jacks{}, ControlOutputs{}, 0.3, 1e-4).mixer_conductance;
      EXPECT_NEAR(g, c.g, 1e-12 * c.g) << c.what;
    }
  }
}

TEST(FrontMixer, OscillatorThreeIsSteppedOnlyWhenHeard) {
  FrontPart f = make_front();
  Panel p = quiet_panel();
  for (int i = 0; i < 2000; ++i) f.tick(p, Jacks{}, ControlOutputs{}, 0.3, 0.0);
  // Still at zero after 2000 ticks. The later count of exactly 2000 therefore shows one step per
  // tick once the filter bus needs the oscillator, and none before.
  EXPECT_EQ(f.oscillators[2].sample_count(), 0u);
  EXPECT_EQ(f.osc3_node(), 0.0);
  p.filter_mod = true;
  for (int i = 0; i < 2000; ++i) f.tick(p, Jacks{}, ControlOutputs{}, 0.3, 0.0);
  EXPECT_EQ(f.oscillators[2].sample_count(), 2000u);
  EXPECT_EQ(f.oscillators[0].sample_count(), 0u);
  EXPECT_NE(f.osc3_node(), 0.0);
}

// Each waveform reaches the mixer from the oscillator output the circuit
// takes it from: a twin oscillator (and shaper) stepped beside the front part
// gives the expected Norton current.
TEST(FrontMixer, WaveformsRouteTheirOutputs) {
  struct Case {
    std::size_t osc;
    Waveform w;
  };
  const Case cases[] = {{0, Waveform::Triangle},        {0, Waveform::Sawtooth},  {1, Waveform::SharkTooth},
                        {1, Waveform::NarrowRectangle}, {2, Waveform::Sawtooth}, {2, Waveform::ReverseSawtooth},
                        {2, Waveform::Square}};
  for (const Case& c : cases) {
    FrontPart f = make_front();
    Panel p = quiet_panel();
    p.osc[c.osc].on = true;
    p.osc[c.osc].waveform = c.w;
    p.osc[c.osc].volume = 0.8;
    p.osc[c.osc].range = tuning::Range::R4;
    p.mod_mix = 0.0;
    // The copies must be taken before the first tick, so that twin and original start from the
    // same state.
    vco::Vco twin = f.oscillators[c.osc];
    revsaw::RevSaw shaper = f.shaper;
    shaper.set_quality(p.quality);
    // A front part with everything off and the same seed: its mixer current
    // is the hiss alone.
    FrontPart silent = make_front();
    const double kv = 1.2;
    tuning::Buses buses;
    buses.modulation = 0.0;
    const double width = c.w == Waveform::NarrowRectangle ? -2.5 : 0.0;
    // The other load on oscillator 3's node: 24000 ohms in series with 25000 parallel 43000, about
    // 39809 ohms together.
    double r3 = 24000.0 + (25000.0 * 43000.0 / 68000.0);
    double swing = 0.0;
    for (int i = 0; i < 600; ++i) {
      const voice::FrontOutputs out = f.tick(p, Jacks{}, ControlOutputs{}, kv, 0.0);
      const tuning::Drive d = voice::osc_drive(c.osc, p, Jacks{}, tuning::START, buses, kv);
      // The drive has to be applied first, because the input current is then computed from the
      // same circuit.
      d.apply(twin.circuit);
      // These settings put the twin in the mode the front part uses at this panel quality;
      // otherwise the samples would not agree to 1e-12.
      twin.set_oversample(1);
      twin.table_mode = true;
      const vco::Outputs o = twin.tick(d.input_current(twin.circuit), width);
      double vs = 0.0;
      double rs = 0.0;
      if (c.w == Waveform::Triangle) {
        vs = o.triangle;
        rs = 687.1508379888268;
      } else if (c.osc == 2 && c.w == Waveform::Sawtooth) {
        vs = shaper.tick(o.ramp).input_node;
        rs = 2102.487311244917;
      } else if (c.osc == 2 && c.w == Waveform::ReverseSawtooth) {
        const revsaw::Outputs s = shaper.tick(o.ramp);
        vs = s.output;
        rs = s.out_res;
      } else if (c.w == Waveform::Sawtooth) {
        vs = o.ramp;
        rs = 2245.5555555555557;
      } else if (c.w == Waveform::SharkTooth) {
        // Two sources joined through resistors: each voltage is weighted by its conductance, about
        // 82 % triangle and 18 % ramp. The divisor is the sum of both conductances, and its
        // inverse is the 8781 ohms used as rs.
        vs = (o.triangle * 9.357030841610036e-05 + o.ramp * 2.0306401028857652e-05) / 0.00011387670944495801;
        rs = 8781.426903482377;
      } else {
        vs = o.pulse;
        // The source resistance falls linearly from 4700 ohms at 0 V to about 2673 ohms at -4.3 V
        // and is held outside that range.
        rs = 4700.0 - 2026.6055045871558 * std::clamp(o.pulse / -4.3, 0.0, 1.0);
      }
      if (c.osc == 2) {
        const double pv = voice::volume_track(0.8);
        const double leg = (1.0 - pv) * 25000.0 + (pv * 25000.0 * 33000.0 / (pv * 25000.0 + 33000.0));
        const double load = r3 * leg / (r3 + leg);
        vs = vs * load / (rs + load);
        // The divider above has already accounted for the source resistance, so the pot sees the
        // loaded node as an ideal source. Keeping rs here would count the loss twice.
        rs = 0.0;
        ASSERT_NEAR(f.osc3_node(), vs, 1e-12 * std::fabs(vs)) << i;
      }
      const voice::Norton n = voice::volume_pot(vs, 0.8, rs, 33000.0);
      // silent is ticked exactly once per sample, so its hiss matches the one contained in
      // out.mixer_current.
      const double want = n.current + silent.tick(quiet_panel(), Jacks{}, ControlOutputs{}, kv, 0.0).mixer_current;
      // The absolute term covers samples near zero, where a purely relative tolerance would shrink
      // to nothing.
      ASSERT_NEAR(out.mixer_current, want, 1e-15 + 1e-12 * std::fabs(want)) << static_cast<int>(c.w) << " " << i;
      swing = std::max(swing, std::fabs(n.current));
    }
    EXPECT_GT(swing, 1e-6) << static_cast<int>(c.w); // the oscillator really sounded
  }
}

// ---------------------------------------------------------------------------
// Modulation bus and tuning inputs.

// The bus voltage the Norton node gives for a transfer value at MOD MIX mm
// with osc_mod on (oscillator 3 silent, no noise) and the wheel at `wheel`.
double expected_bus(const modulation::MixTransfer& t, double wheel) {
  // The floor of 0.1 ohm keeps 1 / r_wheel finite when the wheel's resistance goes to zero.
  const double r_wheel = std::max(modulation::mod_wheel_r(wheel), 0.1);
  const double rsrc = t.output_resistance + 1000.0;
  const double g = 1.0 / r_wheel + voice::OSC_MOD_G;
  const double i = voice::OSC_MOD_I;
  double v = (t.offset / rsrc + i) / (1.0 / rsrc + g);
  // A negative current balance at the source selects the limited form, which no longer contains
  // the offset or the output resistance. With offset -9.995 and no output resistance the first
  // term is just 5e-7 A, so a bus more than 0.5 mV above the offset is enough to switch.
  if ((t.offset + 10.0) / 10000.0 + (t.offset - v) / rsrc < 0.0)
    v = (i * 0.0011 - 1e-6) / ((g + 0.001) * 0.0011 - 1e-6);
  return v;
}

TEST(FrontBus, ModMixInterpolatesTheTransferTable) {
  const modulation::TransferTable mix = ramp_mix();
  struct Case {
    double mod_mix;
    modulation::MixTransfer t;
  };
  // The table position is 64 times the knob, held to 0..64, with NaN taken as 0. For 0.5 + 0.25/64
  // it is 32.25, which gives an offset of 32.25/64 V and 3225 ohms.
  const Case cases[] = {
      {0.0, mix[0]},
      {NaN, mix[0]},
      {-3.0, mix[0]},
      {1.0, mix[64]},
      {7.0, mix[64]},
      {0.5 + 0.25 / 64.0, {32.25 / 64.0, 0.5, 0.25, 3225.0}},
  };
  for (const Case& c : cases) {
    FrontPart f = make_front(48000.0, mix);
    Panel p = quiet_panel();
    p.osc_mod = true;
    p.mod_wheel = 0.6;
    p.mod_mix = c.mod_mix;
    f.tick(p, Jacks{}, ControlOutputs{}, 0.0, 0.0);
    EXPECT_NEAR(f.bus(), expected_bus(c.t, 0.6), 1e-12) << c.mod_mix;
  }
  // A source far below the negative rail takes the limited form.
  modulation::TransferTable low = mix;
  for (auto& t : low) t = {-9.995, 0.0, 0.0, 0.0};
  FrontPart f = make_front(48000.0, low);
  Panel p = quiet_panel();
  p.osc_mod = true;
  p.mod_wheel = 1.0;
  f.tick(p, Jacks{}, ControlOutputs{}, 0.0, 0.0);
  const double g = 1.0 / std::max(modulation::mod_wheel_r(1.0), 0.1) + voice::OSC_MOD_G;
  EXPECT_NEAR(f.bus(), (voice::OSC_MOD_I * 0.0011 - 1e-6) / ((g + 0.001) * 0.0011 - 1e-6), 1e-12);
}

TEST(FrontBus, NoiseReachesTheBusFromTheRoutedOutput) {
  for (bool pink : {false, true}) {
    FrontPart f = make_front();
    Panel p = quiet_panel();
    p.osc_mod = true;
    p.noise_pink = pink;
    p.mod_mix = 0.0;
    ControlOutputs ctl;
    // Three different values reveal which one is taken: white uses the second, pink the third. At
    // gain 0.5 they add 0.1 V and 0.15 V to the offset.
    ctl.noise = {0.1, 0.2, 0.3};
    f.tick(p, Jacks{}, ctl, 0.0, 0.0);
    modulation::MixTransfer t = ramp_mix()[0];
    t.offset += 0.5 * (pink ? 0.3 : 0.2);
    EXPECT_NEAR(f.bus(), expected_bus(t, p.mod_wheel), 1e-12) << pink;
  }
}

TEST(FrontDrive, TuneAndDriftMoveTheTrimBusAndRangeInput) {
  const Panel base = voice::default_panel();
  const tuning::Buses buses;
  for (std::size_t i = 0; i < 3; ++i) {
    const tuning::Drive d0 = voice::osc_drive(i, base, Jacks{}, tuning::START, buses, 0.5);
    for (double tune : {-1.0, 1.0, 3.0}) {
      Panel p = base;
      p.tune = tune;
      const tuning::Drive d = voice::osc_drive(i, p, Jacks{}, tuning::START, buses, 0.5);
      // The check applies only where the second pair has a 560000 ohm resistor; oscillators wired
      // otherwise are passed over.
      if (d0.pairs[1].first == 560000.0) {
        // A tune of 3.0 is clamped to 1.0 and so gives the same shift of about 2.475 V.
        EXPECT_NEAR(d.pairs[1].second - d0.pairs[1].second, std::clamp(tune, -1.0, 1.0) * 2.4752475247524752, 1e-12);
      }
    }
    Jacks j;
    j.osc_drift[i] = 1200.0;
    const tuning::Drive d = voice::osc_drive(i, base, j, tuning::START, buses, 0.5);
    // A drift of 1200 moves the sixth pair by exactly one range step.
    EXPECT_NEAR(d.pairs[5].second - d0.pairs[5].second, tuning::START.range_step, 1e-12) << i;
  }
}

// ---------------------------------------------------------------------------
// Filter control sum.

TEST(FrontControl, SumsEveryInputIntoTheConverterNode) {
  FrontPart f = make_front();
  Panel p = quiet_panel();
  p.cutoff = 0.62;
  p.contour_amount = 0.35;
  p.keyboard_control_1 = true;
  p.keyboard_control_2 = true;
  p.filter_mod = true;
  Jacks j;
  j.filter_cv = 1.5;
  j.filter_drift = 0.2;
  ControlOutputs ctl;
  ctl.filter_contour = 4.0;
  const double kv = 2.0;
  f.tick(p, j, ctl, kv, 0.0); // one sample so the bus sees the converter's node
  const double node_before = f.converter_node();
  const voice::FrontOutputs out = f.tick(p, j, ctl, kv, 0.0);
  // Read after the second tick, because the expected sum needs the bus voltage that this tick
  // used.
  const double bus = f.bus();

  const double k = voice::cutoff_track(0.62);
  const double a = voice::contour_amount_track(0.35);
  // The pot adds its own source resistance, k (1 - k) times 5000 ohms, to the fixed 200000. Its
  // wiper voltage runs from -10 to 10 V, so k = 0.5 would give 0 V behind 201250 ohms.
  const double r_cut = k * 5000.0 * (1.0 - k) + 200000.0;
  const double r_amt = a * 5000.0 * (1.0 - a) + 48100.0;
  const double i = (20.0 * k - 10.0) / r_cut + 4.0 * a / r_amt + kv / 312000.0 + kv / 156000.0 + bus / 33000.0 +
                   (1.5 + 0.98 * 0.2) / 100000.0;
  // Every leg that carries current in i appears here with its conductance. The last leg, of about
  // 2127 ohms, adds load but no current.
  const double g = 1.0 / r_cut + 1.0 / r_amt + 1.0 / 312000.0 + 1.0 / 156000.0 + 1.0 / 33000.0 + 1e-5 +
                   1.0 / (327.0304 + 1800.0);
  EXPECT_NEAR(f.converter_node(), i / g, 1e-12);
  EXPECT_NEAR(out.control, std::exp(10.0 * (i / g) - 9.0), 1e-9 * out.control);
  EXPECT_EQ(f.control(), out.control);
  // The bus heard the converter node of the sample before.
  EXPECT_NE(node_before, 0.0);

  // Switches off: only the cutoff, the contour and the fixed legs remain.
  p.keyboard_control_1 = p.keyboard_control_2 = p.filter_mod = false;
  f.tick(p, Jacks{}, ctl, kv, 0.0);
  const double i2 = (20.0 * k - 10.0) / r_cut + 4.0 * a / r_amt;
  // The two keyboard legs vanish from the sum altogether, whereas the bus and jack legs stay as
  // load with no current of their own.
  const double g2 = 1.0 / r_cut + 1.0 / r_amt + 1.0 / 33000.0 + 1e-5 + 1.0 / (327.0304 + 1800.0);
  EXPECT_NEAR(f.converter_node(), i2 / g2, 1e-12);
}

TEST(FrontControl, RealConverterGivesAFiniteCurrentOverTheCutoffRange) {
  std::array<vco::Vco, 3> oscs{vco::Vco(4, 48000.0), vco::Vco(4, 48000.0), vco::Vco(4, 48000.0)};
  FrontPart f(oscs, *revsaw::RevSaw::make(revsaw::VOICE_COMPONENTS, 48000.0), ramp_mix(),
              {tuning::START, tuning::START, tuning::START}, vcf::FilterExpo{},
              vcf::ExpoTable::shared(vcf::FilterExpo{}, 25.0), 48000.0);
  Panel p = quiet_panel();
  // Starting from zero makes the first comparison also demand a positive current; the cutoffs must
  // stay in rising order for the rest.
  double last = 0.0;
  for (double cutoff : {0.0, 0.25, 0.5, 0.75, 1.0}) {
    p.cutoff = cutoff;
    const double c = f.tick(p, Jacks{}, ControlOutputs{}, 0.0, 0.0).control;
    EXPECT_TRUE(std::isfinite(c));
    EXPECT_GT(c, last) << cutoff; // the cutoff opens the filter
    last = c;
  }
}

TEST(FrontPart, TickAllocatesNothing) {
  FrontPart f = make_front();
  Panel p = voice::default_panel();
  for (auto& o : p.osc) o.on = true;
  p.osc[2].waveform = Waveform::ReverseSawtooth;
  p.noise_on = true;
  p.osc_mod = true;
  p.filter_mod = true;
  ControlOutputs ctl;
  ctl.noise = {0.01, -0.02, 0.005};
  for (Quality q : {Quality::Potato, Quality::NoCompromises}) {
    p.quality = q;
    // This tick must stay ahead of the probe, since a change of quality may allocate.
    f.tick(p, Jacks{}, ctl, 1.0, 0.0); // quality switches settle outside the probe
    // A new probe for each quality, so the count covers just the 200 ticks that follow.
    zt41_test::AllocProbe probe;
    for (int i = 0; i < 200; ++i) f.tick(p, Jacks{}, ctl, 1.0, 0.0);
    EXPECT_EQ(probe.count(), 0u);
  }
}

} // namespace
