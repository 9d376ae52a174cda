#include "zt41/preamp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "zt41/ulp.hpp"

namespace zt41::preamp {

namespace {

constexpr double TEMPERATURE = 25.0; // degrees C

constexpr devices::Bjt A{5e-15, 420,  1e-14, 1.5,  100,  0.1,   4, 50,  0.5,  1, 5e-12,
                         0.75,  0.33, 3e-12, 0.75, 0.33, 4e-10, 3, 1.5, 1.11, 25};
constexpr devices::Bjt B{5e-15, 200,  1e-14, 1.5,  60,   0.1,   4, 20,  0.5,  1, 6e-12,
                         0.75,  0.33, 5e-12, 0.75, 0.33, 6e-10, 3, 1.5, 1.11, 25};
constexpr devices::Bjt C{5e-15, 212,  1e-14,   1.5,  100,  0.1,   4, 10,  0.5,  1, 4.5e-12,
                         0.75,  0.33, 3.5e-12, 0.75, 0.33, 4e-10, 3, 1.5, 1.11, 25};
constexpr devices::Bjt D{1e-14, 200,  2e-14, 1.5,  80,   0.3,   4, 10,  0.3,  0.5, 1.5e-11,
                         0.75,  0.33, 8e-12, 0.75, 0.33, 6e-10, 3, 1.5, 1.11, 25};
constexpr devices::Bjt E{1e-14, 200,  2e-14, 1.5,  80,   0.3,   4, 10,  0.3,  0.5, 1.5e-11,
                         0.75,  0.33, 8e-12, 0.75, 0.33, 5e-10, 3, 1.5, 1.11, 25};

// Analytic model constants: the amplifier's input resistance behind the
// coupling capacitor (ohms), its loop gain and feedback split, the feedback
// network and the output coupling time constant.
constexpr double INPUT_R = 96600;
constexpr double INPUT_C = 1e-07;
constexpr double SERIES_R = 1000;
constexpr double FEEDBACK_SHARE = 0.9957081545064378;
constexpr double GAIN = 725.6 / 4.114163090128756;
constexpr double FEEDBACK_C = 0.00022;
constexpr double OUTPUT_TAU = 0.066; // s
constexpr double LAMP_TAU = 0.122;   // s

// DC operating point; restores the start voltages on failure.
std::expected<void, mna::NoConvergence> operating_point(mna::Circuit& c) {
  c.v_saved = c.v;
  if (auto r = c.newton(mna::DC, 200, 0.0); !r) {
    c.v = c.v_saved;
    return std::unexpected(r.error());
  }
  c.accept(mna::DC, 0.0);
  return {};
}

// Latency (base-rate samples) of an interpolator followed by a decimator:
// half of each stage's taps at that stage's rate.
double latency(const resample::Interpolator& up, const resample::Decimator& down) {
  double total = 0.0;
  double scale = 2.0;
  for (const auto& s : up.stages()) {
    total += static_cast<double>(s.size() / 2) / scale;
    scale *= 2.0;
  }
  scale = static_cast<double>(down.factor());
  for (const auto& s : down.stages()) {
    total += static_cast<double>(s.size() / 2) / scale;
    scale /= 2.0;
  }
  return total;
}

// Analytic amplifier steps 2 and 3 (gain stage with soft limits and the
// feedback capacitor) for input u; returns the output.
inline double amplify(AnalyticState& s, double u, double c2) noexcept {
  const double o = soft_limit((u - FEEDBACK_SHARE * s.feedback) * GAIN);
  s.feedback += c2 * ((232000.0 * s.feedback + 1000.0 * o) / 233000.0 - s.feedback);
  return o;
}

// Trapezoidal one-pole: updates the state and returns the filtered value.
inline double one_pole(double& state, double x, double k) noexcept {
  const double t = (x - state) * k;
  const double y = state + t;
  state = t + y;
  return y;
}

} // namespace

PreampCircuit PreampCircuit::standard() noexcept {
  PreampCircuit p;
  p.input_pair = A;
  p.second = B;
  p.lamp_input = C;
  p.lamp_middle = D;
  p.lamp_output = E;
  return p;
}

// ---------------------------------------------------------------------------
// Delayed block

Delayed::Delayed(double total)
    : up(resample::Interpolator::with(2, &resample::Halfband::sparse)),
      down(resample::Decimator::with(2, &resample::Halfband::sparse)) {
  const double d = 2.0 * (total - latency(up, down));
  if (!(d >= 0.0 && d < static_cast<double>(LINE) && d == std::floor(d))) {
    char text[64];
    std::snprintf(text, sizeof text, "a delay of %.17g at twice the rate", d);
    zt41::panic(text);
  }
  delay = static_cast<std::size_t>(d);
}

void Delayed::clear() noexcept {
  up.reset();
  down.reset();
  line.fill(0.0);
  index = 0;
  state = {};
  last = 0.0;
}

// ---------------------------------------------------------------------------
// Construction

std::expected<Preamp, mna::NoConvergence> Preamp::make(const PreampCircuit& record, double rate,
                                                       double pot) {
  using mna::Part;
  mna::Circuit amp(14, 4);
  amp.v[1] = 10.0;
  amp.v[2] = -10.0;
  amp.v[6] = 9.3;
  amp.v[7] = 9.3;
  amp.v[8] = -0.6;
  amp.add(Part::resistor(INPUT, 4, pot + SERIES_R));
  amp.add(Part::capacitor(4, 5, INPUT_C));
  amp.add(Part::resistor(5, 0, 100000));
  amp.add_bjt(6, 5, 8, record.input_pair, false, TEMPERATURE);
  amp.add(Part::resistor(1, 6, 27000));
  amp.add(Part::resistor(6, 7, 100));
  amp.add(Part::capacitor(7, 1, 1e-10));
  amp.add_bjt(1, 9, 8, record.input_pair, false, TEMPERATURE);
  amp.add(Part::resistor(8, 2, 150000));
  amp.add_bjt(OUTPUT, 6, 1, record.second, true, TEMPERATURE);
  amp.add(Part::resistor(OUTPUT, 2, 10000));
  amp.add(Part::resistor(9, 10, 1000));
  amp.add(Part::resistor(10, OUTPUT, 232000));
  amp.add(Part::resistor(10, 11, 1000));
  amp.add(Part::capacitor(11, 0, FEEDBACK_C));
  amp.add(Part::capacitor(9, OUTPUT, 1e-11));
  amp.add(Part::capacitor(OUTPUT, COUPLED, 1e-06));
  amp.add(Part::resistor(COUPLED, 0, LOAD));
  if (auto r = operating_point(amp); !r) return std::unexpected(r.error());

  mna::Circuit lamp(10, 4);
  lamp.v[1] = 15.0;
  lamp.v[2] = -10.0;
  lamp.v[3] = amp.v[OUTPUT];
  lamp.v[5] = -0.5;
  lamp.v[6] = -1.8;
  lamp.v[7] = -1.2;
  lamp.v[8] = 15.0;
  lamp.v[9] = 15.0;
  lamp.add(Part::resistor(3, 4, 10000));
  lamp.add_bjt(1, 4, 5, record.lamp_input, false, TEMPERATURE);
  lamp.add(Part::capacitor(5, 0, 4.7e-07));
  lamp.add(Part::resistor(5, 6, 100000));
  lamp.add(Part::resistor(6, 2, 680000));
  lamp.add_bjt(2, 6, 7, record.lamp_middle, true, TEMPERATURE);
  lamp.add(Part::resistor(1, 7, 10000));
  lamp.add_bjt(9, 7, 0, record.lamp_output, false, TEMPERATURE);
  lamp.add(Part::resistor(8, 9, 47));
  lamp.add(Part::resistor(1, 8, record.lamp_r));
  if (auto r = operating_point(lamp); !r) return std::unexpected(r.error());

  return Preamp(std::move(amp), std::move(lamp), record, rate, pot);
}

Preamp::Preamp(mna::Circuit amp, mna::Circuit lamp, const PreampCircuit& record, double rate,
               double pot)
    : amp_(std::move(amp)), lamp_circuit_(std::move(lamp)), up_(4), down_out_(4), down_coupled_(4),
      delayed_block_(latency(resample::Interpolator(4), resample::Decimator(4))) {
  record_ = record;
  input_element_ = 0;
  load_element_ = amp_.parts.size() - 1;
  dt_ = 1.0 / rate;
  ext_r_ = pot;
}

// ---------------------------------------------------------------------------
// Settings

void Preamp::set_quality(voice::Quality q) noexcept {
  const bool reduced = q == voice::Quality::Potato;
  if (reduced != reduced_) {
    reduced_ = reduced;
    analytic_ = {};
    up_.reset();
    down_out_.reset();
    down_coupled_.reset();
  }
  const double tol = q == voice::Quality::NoCompromises ? 1e-9 : 1e-5;
  for (mna::Circuit* c : {&amp_, &lamp_circuit_}) {
    c->abstol = tol;
    c->reltol = tol;
  }
}

void Preamp::set_delayed(bool on) noexcept {
  if (on == delayed_) return;
  delayed_ = on;
  if (on) delayed_block_.clear();
  else analytic_ = {};
}

void Preamp::set_ext_r(double ohms) noexcept {
  if (ohms == ext_r_) return;
  ext_r_ = ohms;
  const double r = ohms + SERIES_R;
  amp_.parts[input_element_].resistance = r;
  amp_.conductance[input_element_] = 1.0 / r;
}

bool Preamp::step(mna::Circuit& c, double dt) noexcept {
  if (c.step(dt)) return true;
  const double h = dt / 16.0;
  for (int i = 0; i < 16; ++i) {
    if (!c.step(h)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Ticks

PreampOut Preamp::tick(double x) noexcept {
  if (delayed_) return delayed_tick(x);
  if (reduced_) return reduced_tick(x);
  return full(x);
}

PreampOut Preamp::full(double x) noexcept {
  std::array<double, 4> sub{};
  up_.push(x, sub);
  const double h = dt_ / 4.0;
  for (double s : sub) {
    amp_.v[INPUT] = s;
    if (!step(amp_, h)) ++failures_;
    if (auto y = down_out_.push(amp_.v[OUTPUT])) last_out_ = *y;
    if (auto y = down_coupled_.push(amp_.v[COUPLED])) last_coupled_ = *y;
  }
  lamp_peak_ = std::max(lamp_peak_, amp_.v[OUTPUT]);
  ++lamp_counter_;
  if (lamp_counter_ > 7) {
    lamp_circuit_.v[3] = lamp_peak_;
    if (!step(lamp_circuit_, dt_ * lamp_counter_)) ++failures_;
    lamp_counter_ = 0;
    lamp_peak_ = -std::numeric_limits<double>::infinity();
    lamp_ = std::max((15.0 - lamp_circuit_.v[8]) / record_.lamp_r / record_.lamp_full, 0.0);
  }
  return {last_out_, coupled ? last_coupled_ / LOAD : 0.0, lamp_};
}

PreampOut Preamp::reduced_tick(double x) noexcept {
  const double h = dt_;
  if (h != analytic_dt_) {
    analytic_dt_ = h;
    analytic_decay_ = ulp::exp(-h / LAMP_TAU);
  }
  const double r_in = ext_r_ + SERIES_R + INPUT_R;
  const double g_in = INPUT_R / r_in;
  const double k = h / (2.0 * r_in * INPUT_C);
  AnalyticState& s = analytic_;
  const double y = one_pole(s.input, x, k / (k + 1.0));
  const double o = amplify(s, g_in * (x - y), h / FEEDBACK_C / 1000.0);
  double current = 0.0;
  if (coupled) {
    const double a = h / OUTPUT_TAU;
    const double y3 = one_pole(s.output, o, a / (a + 1.0));
    current = (o - y3) / LOAD;
  }
  s.peak = std::max(s.peak * analytic_decay_, o);
  lamp_ = lamp_level(s.peak);
  return {o, current, lamp_};
}

PreampOut Preamp::delayed_tick(double x) noexcept {
  Delayed& b = delayed_block_;
  if (!(b.dt == dt_ && b.ext_r == ext_r_)) {
    b.dt = dt_;
    b.ext_r = ext_r_;
    const double r_in = ext_r_ + SERIES_R + INPUT_R;
    b.g_in = INPUT_R / r_in;
    const double k = dt_ / (2.0 * r_in * INPUT_C);
    b.k_in = k / (k + 1.0);
    const double a = dt_ / OUTPUT_TAU;
    b.k_out = a / (a + 1.0);
    b.c2 = (dt_ / 2.0) / FEEDBACK_C / 1000.0;
    b.decay = ulp::exp(-dt_ / LAMP_TAU);
  }
  AnalyticState& s = b.state;
  const double y = one_pole(s.input, x, b.k_in);
  const double u = b.g_in * (x - y);
  std::array<double, 2> twice{};
  b.up.push(u, twice);
  for (double w : twice) {
    b.line[b.index] = w;
    const double late = b.line[(b.index + Delayed::LINE - b.delay) % Delayed::LINE];
    b.index = (b.index + 1) % Delayed::LINE;
    const double o = amplify(s, late, b.c2);
    if (auto d = b.down.push(o)) b.last = *d;
  }
  const double y3 = one_pole(s.output, b.last, b.k_out);
  s.peak = std::max(s.peak * b.decay, b.last);
  lamp_ = lamp_level(s.peak);
  return {b.last, coupled ? (b.last - y3) / LOAD : 0.0, lamp_};
}

} // namespace zt41::preamp
