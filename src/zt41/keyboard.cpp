/*
 * Solves a keyboard circuit over time to get its output voltage. The constructor builds the
 * netlist and its operating point; tick() passes keys and gate to apply(), then chooses how finely
 * to step. Inputs act by rewriting resistances or the load voltage, and each such change first
 * calls catch_up(), so that time deferred at rest is integrated under the old inputs. The voltages
 * kept in last_ decide between sub-steps, single steps and rest. settle() and static_out() seek
 * the steady state instead.
 */
#include "zt41/keyboard.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zt41::keyboard {

namespace {

constexpr double TEMPERATURE = 25.0; // degrees C

constexpr devices::Bjt P1{1e-14, 200, 2e-14, 1.5,  80,    0.3, 4,   10,  0.3,  0.5, 1.5e-11,
                          0.75,  0.33, 8e-12, 0.75, 0.33, 6e-10, 3, 1.5, 1.11, 25};
constexpr devices::Bjt N1{1e-14, 200, 2e-14, 1.5,  80,    0.3, 4,   10,  0.3,  0.5, 1.5e-11,
                          0.75,  0.33, 8e-12, 0.75, 0.33, 5e-10, 3, 1.5, 1.11, 25};
constexpr devices::Bjt N2{5e-15, 212,  1e-14,   1.5,  100,  0.1,   4, 10,  0.5,  1, 4.5e-12,
                          0.75,  0.33, 3.5e-12, 0.75, 0.33, 4e-10, 3, 1.5, 1.11, 25};
constexpr devices::Bjt P2{5e-15, 200,  1e-14, 1.5,  60,   0.1,   4, 20,  0.5,  1, 6e-12,
                          0.75,  0.33, 5e-12, 0.75, 0.33, 6e-10, 3, 1.5, 1.11, 25};
constexpr mna::Jfet J{-3.5, 0.00051, 0.005, 10, 10, 5e-12, 3e-12, 0.6, 0.5, 1e-14, 1};

// Fallback Thévenin source of the string when the source solves fail:
// 15138 V behind 1.8 MΩ drives 8.41 mA into the string.
constexpr double FALLBACK_RS = 1800000.0;
constexpr double FALLBACK_VS = 15138.000000000002;
constexpr double FALLBACK_CURRENT = 0.00841;

// The load the voice presents before it sets its own (ohms, volts).
constexpr double START_LOAD_R = 16151.55506027758;
constexpr double START_LOAD_V = -4.741160976598116;

// Tiny resistance standing in for a shorted string segment (ohms).
constexpr double SHORT = 1e-6;

// Sub-steps per evaluation while moving, at full quality.
constexpr unsigned MOVING_STEPS = 8;
// Window after an input change during which the circuit is sub-stepped (s).
constexpr double WINDOW = 0.002;

} // namespace

KeyboardCircuit KeyboardCircuit::standard() noexcept {
  KeyboardCircuit c;
  c.source_pnp = P1;
  c.source_npn = N1;
  c.pair = N2;
  c.output = P2;
  c.jfet = J;
  return c;
}

// Solves the source alone at DC. The divider holds the NPN base near 5 V, its emitter sits one
// junction drop lower and the PNP emitter one drop higher again, so the drops nearly cancel. About
// 5 V is left across the 590 Ω emitter resistor, roughly 8.5 mA before base current is lost.
std::expected<double, mna::NoConvergence> KeyboardCircuit::source_current(double load) const {
  mna::Circuit c(6, 2);
  c.v[1] = 10.0;
  c.v[2] = 5.0;
  c.v[3] = 4.3;
  c.v[4] = 5.0;
  c.v[5] = 3.6;
  using mna::Part;
  c.add(Part::resistor(1, 2, source_divider_upper));
  c.add(Part::resistor(2, 0, source_divider_lower));
  c.add_bjt(1, 2, 3, source_npn, false, TEMPERATURE);
  c.add(Part::resistor(3, 0, source_npn_emitter));
  c.add_bjt(5, 3, 4, source_pnp, true, TEMPERATURE);
  c.add(Part::resistor(1, 4, source_pnp_emitter));
  c.add(Part::resistor(5, 0, load));
  if (auto r = c.newton(mna::DC, 200, 0.0); !r) return std::unexpected(r.error());
  c.accept(mna::DC, 0.0);
  return c.v[5] / load;
}

Keyboard::Keyboard(const KeyboardCircuit& record, double rate_) : rate(rate_), circuit(23, 5) {
  record_ = record;
  const KeyboardCircuit& k = record_;

  // The string's source as a Thévenin equivalent, from two load points.
  const double r_top = 43.0 * k.step + k.bottom;
  const double r_low = k.step + k.bottom;
  const auto i1 = k.source_current(r_top);
  const auto i2 = k.source_current(r_low);
  current_ = i1 ? *i1 : FALLBACK_CURRENT;
  double rs = FALLBACK_RS, vs = FALLBACK_VS;
  // Both loads obey I = vs / (R + rs), so i1 (r_top + rs) = i2 (r_low + rs) yields rs, and i1 then
  // yields vs. The default loads are 480 Ω and 60 Ω. If either solve fails, the fallback pair is
  // kept whole.
  if (i1 && i2) {
    rs = (r_top * *i1 - r_low * *i2) / (*i2 - *i1);
    vs = *i1 * (r_top + rs);
  }

  mna::Circuit& c = circuit;
  c.v[1] = 10.0;
  c.v[2] = -10.0;
  c.v[SOURCE] = vs;
  c.v[LOAD] = START_LOAD_V;
  constexpr double start[] = {3.6, 0,    0,   -9.5, -10, -9.4, -9.4, 9.8, 9.1,
                              9.3, 10, 0,   9.9,  9.9, 0,    0,    9.2, 1.2};
  // The guesses fill nodes 5 to 22 in order, so 9.8 belongs to KEY_BUS (12) and 1.2 to OUT (22).
  for (std::size_t i = 0; i < 18; ++i) c.v[5 + i] = start[i];

  using mna::Part;
  c.add(Part::resistor(3, 5, rs));
  upper_ = c.add(Part::resistor(5, 6, 43.0 * k.step));
  middle_ = c.add(Part::resistor(6, 7, SHORT));
  lower_ = c.add(Part::resistor(7, 0, std::max(k.bottom, SHORT)));
  lower_contact_ = c.add(Part::resistor(7, 12, OPEN));
  upper_contact_ = c.add(Part::resistor(6, 12, OPEN));
  gate_contact_ = c.add(Part::resistor(1, 8, OPEN));
  c.add(Part::resistor(8, 9, k.trigger_series));
  c.add(Part::capacitor(9, 2, k.trigger_cap));
  c.add(Part::resistor(9, 2, k.trigger_r));
  // With the gate contact closed, node 9 rises to about -10 + 20 × 100 / 105.1 = 9.0 V, this
  // junction blocks, and the 22 MΩ resistor lets the switch gate follow node 18, so the switch
  // conducts. With it open, node 9 falls to -10 V and drags the gate down, which isolates the
  // glide capacitor.
  c.add(Part::junction(10, 9, 7e-09, 0.04881590032924069, 3e-06, mna::Depletion{2e-11, 1, 0.33, 0.5}));
  c.add(Part::resistor(10, 18, k.switch_source));
  c.add(Part::resistor(10, 11, k.switch_gate));
  c.add_jfet(19, 11, 18, k.jfet);
  c.add(Part::capacitor(KEY_BUS, 0, k.bus_cap));
  c.add(Part::resistor(1, KEY_BUS, k.bus_pullup));
  c.add_bjt(14, KEY_BUS, 13, k.pair, false, TEMPERATURE);
  c.add_bjt(15, 16, 13, k.pair, false, TEMPERATURE);
  c.add(Part::resistor(13, 2, k.tail));
  c.add(Part::resistor(1, 14, k.collector_1));
  c.add(Part::resistor(1, 15, k.collector_2));
  c.add_bjt(17, 14, 1, k.output, true, TEMPERATURE);
  c.add(Part::resistor(1, 17, k.output_up));
  c.add(Part::resistor(17, 2, k.output_down));
  glide_r_ = c.add(Part::resistor(17, 18, k.glide_series));
  c.add(Part::capacitor(GLIDE_CAP, 0, k.glide_cap));
  c.add(Part::resistor(GLIDE_CAP, 20, k.follower_gate));
  c.add_jfet(21, 20, OUT, k.jfet);
  c.add(Part::resistor(1, 21, k.follower_drain));
  c.add(Part::resistor(OUT, 2, k.follower_source));
  // Feedback is taken after the follower, so while the switch conducts the loop corrects the
  // follower's offset and OUT tracks the key bus.
  c.add(Part::resistor(OUT, 16, k.feedback));
  load_r_element_ = c.add(Part::resistor(OUT, LOAD, START_LOAD_R));

  c.v_saved = c.v;
  if (auto r = c.newton(mna::DC, 200, 0.0); !r) {
    c.v = c.v_saved;
    ++unrecovered_;
  } else {
    c.accept(mna::DC, 0.0);
  }
  record_watched();
  since_change_ = SATURATED;
  load_r_ = START_LOAD_R;
  load_v_ = START_LOAD_V;
}

void Keyboard::record_watched() noexcept {
  const auto& v = circuit.v;
  last_[0] = v[GLIDE_CAP];
  last_[1] = v[OUT];
  last_[2] = v[TRIGGER];
  last_[3] = v[SWITCH_GATE];
}

// The solver data holds both R and 1/R, so the two must be written together. String segments are
// floored at SHORT to keep this division finite.
void Keyboard::set_r(std::size_t element, double ohms) noexcept {
  circuit.parts[element].resistance = ohms;
  circuit.conductance[element] = 1.0 / ohms;
}

// Only a half that fails is divided further; a half that succeeded is kept. Depth 10 receives dt /
// 1024 and tries two steps of dt / 2048 before giving up.
bool Keyboard::halve(double dt, unsigned depth) noexcept {
  const double h = dt / 2.0;
  if (depth >= 10) {
    if (!circuit.step(h)) return false;
    return circuit.step(h).has_value();
  }
  if (!circuit.step(h) && !halve(h, depth + 1)) return false;
  if (circuit.step(h)) return true;
  return halve(h, depth + 1);
}

void Keyboard::step_rule(double dt) noexcept {
  if (circuit.step(dt)) return;
  ++failed_;
  if (!halve(dt, 0)) ++unrecovered_;
}

// The count is in evaluations, not seconds, so it must be used up before rate changes. tick()
// leaves at most 63 pending.
void Keyboard::catch_up() noexcept {
  if (deferred_ == 0) return;
  step_rule(static_cast<double>(deferred_) / rate);
  deferred_ = 0;
}

void Keyboard::changed(bool restart_window) noexcept {
  quiet_ = 0;
  if (restart_window) since_change_ = 0;
}

void Keyboard::apply(const KeyPair& keys, bool gate) noexcept {
  if (keys) {
    const std::uint64_t e = std::min(keys->first, TOP);
    // Raising the upper key to at least the lower one keeps the unsigned c - e from wrapping: (20,
    // 10) becomes (20, 20).
    const std::uint64_t c = std::max(std::min(keys->second, TOP), e);
    if (!(keys_ && keys_->first == e && keys_->second == c)) {
      catch_up();
      keys_ = std::pair{e, c};
      const double step = record_.step;
      // The three segments share out the same string. Keys 10 and 20 give 230, 100 and 150 Ω,
      // which add up to the full 480 Ω.
      set_r(upper_, std::max(step * static_cast<double>(TOP - c), SHORT));
      set_r(middle_, std::max(step * static_cast<double>(c - e), SHORT));
      set_r(lower_, std::max(step * static_cast<double>(e) + record_.bottom, SHORT));
      set_r(lower_contact_, record_.contact);
      // With a single key the middle segment is a short, so the lower contact alone connects the
      // bus.
      set_r(upper_contact_, e < c ? record_.contact : OPEN);
      changed(true);
    }
  } else if (keys_) {
    catch_up();
    keys_.reset();
    set_r(lower_contact_, OPEN);
    set_r(upper_contact_, OPEN);
    changed(true);
  }
  if (gate != gate_) {
    catch_up();
    gate_ = gate;
    set_r(gate_contact_, gate ? record_.contact : OPEN);
    changed(true);
  }
}

double Keyboard::tick(const KeyPair& keys, bool gate) noexcept {
  apply(keys, gate);
  const double window = WINDOW * rate;
  // At rest the last output is returned while time accumulates; the 64th evaluation takes it all
  // in one step, 1.33 ms at 48 kHz.
  if (quiet_ >= QUIET_TO_REST) {
    ++deferred_;
    if (deferred_ < REST_SPAN) return last_[1];
    step_rule(static_cast<double>(REST_SPAN) / rate);
    deferred_ = 0;
  } else if (moving_ || static_cast<double>(since_change_) < window) {
    // At 48 kHz the window lasts 96 evaluations, and eight sub-steps make dt about 2.6 µs.
    const unsigned n = quality == voice::Quality::Potato ? 1 : MOVING_STEPS;
    const double dt = 1.0 / (rate * n);
    for (unsigned i = 0; i < n; ++i) step_rule(dt);
  } else {
    step_rule(1.0 / rate);
  }

  // SATURATED must stay put, as one more increment would wrap to 0 and reopen the window.
  if (since_change_ != SATURATED) ++since_change_;
  const auto& v = circuit.v;
  const double now[4] = {v[GLIDE_CAP], v[OUT], v[TRIGGER], v[SWITCH_GATE]};
  double d[4];
  for (int i = 0; i < 4; ++i) {
    d[i] = std::fabs(now[i] - last_[i]);
    last_[i] = now[i];
  }
  moving_ = std::max(d[0], d[1]) > 0.001;
  const double largest = std::max(std::max(d[0], d[1]), std::max(d[2], d[3]));
  // All four voltages must hold still, and the window must be over, for the count to grow. At 48
  // kHz the earliest rest therefore begins after evaluation 99 following a change.
  if (largest < 1e-7 && static_cast<double>(since_change_) >= window) ++quiet_;
  else quiet_ = 0;
  return now[1];
}

void Keyboard::set_glide(double ohms) noexcept {
  if (ohms == glide_) return;
  catch_up();
  glide_ = ohms;
  set_r(glide_r_, (ohms > 0.0 ? ohms : 0.0) + record_.glide_series);
  changed(true);
}

void Keyboard::set_load(double ohms, double volts) noexcept {
  if (ohms == load_r_ && volts == load_v_) return;
  catch_up();
  load_r_ = ohms;
  load_v_ = volts;
  set_r(load_r_element_, ohms);
  circuit.v[LOAD] = volts;
  // A load change ends rest but opens no sub-step window; fine steps then depend on moving_ alone.
  changed(false);
}

// Steps double from 1 µs and reach the 1 s cap after 20 doublings, so fast and slow parts both die
// out. Three small changes in a row end the loop, and a DC solve from there finishes the job.
std::expected<void, mna::NoConvergence> Keyboard::settle() noexcept {
  catch_up();
  double dt = 1e-6;
  unsigned small = 0;
  for (int i = 0; i < 400; ++i) {
    const auto& v = circuit.v;
    const double before[3] = {v[GLIDE_CAP], v[OUT], v[KEY_BUS]};
    const std::uint64_t lost = unrecovered_;
    step_rule(dt);
    if (unrecovered_ > lost) {
      return std::unexpected(mna::NoConvergence{0, std::numeric_limits<double>::infinity()});
    }
    const double change =
        std::max({std::fabs(v[GLIDE_CAP] - before[0]), std::fabs(v[OUT] - before[1]),
                  std::fabs(v[KEY_BUS] - before[2])});
    if (change < 1e-12) {
      if (++small >= 3) break;
    } else {
      small = 0;
    }
    dt = std::min(2.0 * dt, 1.0);
  }
  circuit.dt_prev = 0.0;
  std::copy(circuit.v.begin(), circuit.v.end(), circuit.v_saved.begin());
  if (auto r = circuit.newton(mna::DC, 200, 0.0); !r) {
    std::copy(circuit.v_saved.begin(), circuit.v_saved.end(), circuit.v.begin());
    return std::unexpected(r.error());
  }
  circuit.accept(mna::DC, 0.0);
  // The next tick() will return last_[1] without stepping, so record_watched() has to store the
  // settled voltages here.
  quiet_ = QUIET_TO_REST;
  record_watched();
  since_change_ = SATURATED;
  return {};
}

std::expected<double, mna::NoConvergence> Keyboard::static_out(std::uint64_t key) const {
  Keyboard copy = *this;
  copy.apply(std::pair{key, key}, true);
  if (auto r = copy.settle(); !r) return std::unexpected(r.error());
  return copy.circuit.v[OUT];
}

} // namespace zt41::keyboard
