/*
 * Solves a one-transistor stage in two ways, picked per tick by hi_active. The factory finds the
 * netlist's operating point, measures its output resistance on a loaded copy, then hands both to
 * the constructor. From there the full path steps the circuit itself, while the reduced path runs
 * Newton on two junction voltages and carries its own charges and capacitor voltage between
 * samples. Switching to the reduced path seeds that state from the circuit, so the switch must go
 * through set_quality.
 */
#include "zt41/revsaw.hpp"

#include <cmath>
#include <string>

#include "zt41/maths.hpp"

namespace zt41::revsaw {

namespace {

// Node numbers of the netlist.
constexpr std::uint64_t GROUND = 0, RAIL_POS = 1, RAIL_NEG = 2, INPUT = 3, SUM = 4, SUPPLY = 5,
                        BASE = 6, COLLECTOR = 7, OUTPUT = 8;
// Used for both the netlist transistor and at_, so the two models share one operating temperature.
constexpr double TEMPERATURE = 25.0;
// Forward-bias coefficient of both depletion laws.
constexpr double FC = 0.5;

// Terms of the reduced model at one pair of internal junction voltages, with
// their partial derivatives by vbe (_e) and vbc (_c).
struct Terms {
  // Charges at the evaluated voltages, kept so the last evaluation can become the next sample's
  // history.
  double qbe, qbc;
  double v6, v7;
  // r6 and r7 are the net currents into nodes 6 and 7, both zero at the solution.
  double r6, r6_e, r6_c;
  double r7, r7_e, r7_c;
};

} // namespace

// vcrit_ is computed from at_, so at_ has to stay declared ahead of it in the class.
RevSaw::RevSaw(mna::Circuit c, const Components& parts, double rate, double out_res)
    : circuit(std::move(c)), parts_(parts), h_(1.0 / rate), out_res_(out_res),
      at_(parts.bjt.at(TEMPERATURE)),
      vcrit_(at_.vt * maths::log(at_.vt / (at_.is * maths::sqrt(2.0)))) {
  const devices::Bjt& b = parts.bjt;
  blocks_[0].law = mna::Depletion{b.cje, b.vje, b.mje, FC};
  blocks_[1].law = mna::Depletion{b.cjc, b.vjc, b.mjc, FC};
  for (JunctionBlock& j : blocks_) j.consts = j.law.consts();
}

std::expected<RevSaw, mna::NoConvergence> RevSaw::make(const Components& p, double rate) {
  mna::Circuit c(9, 4);
  // The reduced model repeats these rail voltages as literal 10.0 terms, as does the load
  // measurement below; change them together.
  c.v[RAIL_POS] = 10.0;
  c.v[RAIL_NEG] = -10.0;
  c.v[INPUT] = 0.0;
  // Starting guesses for nodes 4..8.
  c.v[SUM] = 0.0;
  c.v[SUPPLY] = 9.5;
  c.v[BASE] = 0.65;
  c.v[COLLECTOR] = 4.2;
  c.v[OUTPUT] = 0.0;
  c.add(mna::Part::resistor(INPUT, SUM, p.source_res));
  c.add(mna::Part::resistor(RAIL_POS, SUPPLY, p.rail_res));
  c.add(mna::Part::capacitor(SUPPLY, GROUND, p.rail_cap));
  c.add(mna::Part::resistor(SUPPLY, COLLECTOR, p.load_res));
  c.add(mna::Part::resistor(COLLECTOR, BASE, p.feedback_res));
  c.add(mna::Part::resistor(SUM, BASE, p.base_res));
  c.add(mna::Part::resistor(BASE, RAIL_NEG, p.pull_down_res));
  c.add_bjt(COLLECTOR, BASE, GROUND, p.bjt, false, TEMPERATURE);
  c.add(mna::Part::resistor(COLLECTOR, OUTPUT, p.divider_top));
  c.add(mna::Part::resistor(OUTPUT, RAIL_NEG, p.divider_bottom));

  if (auto solved = c.newton(mna::DC, 200, 0.0); !solved) return std::unexpected(solved.error());
  c.accept(mna::DC, 0.0);

  // Output resistance: the drop of node 8 under a 10 kohm load to -10 V.
  double out_res = 0.0;
  {
    // The load goes on a copy, so the circuit that is kept never contains it.
    mna::Circuit loaded = c;
    loaded.add(mna::Part::resistor(OUTPUT, RAIL_NEG, 10000.0));
    if (auto solved = loaded.newton(mna::DC, 200, 0.0); !solved) {
      return std::unexpected(solved.error());
    }
    const double v8 = c.v[OUTPUT];
    const double v8l = loaded.v[OUTPUT];
    // Voltage drop divided by load current. If node 8 falls from 2 V to -2 V, the load carries 12
    // V less 4 V over 10 kohm, 0.8 mA, giving 4 / 0.0008 = 5000 ohms.
    out_res = (v8 - v8l) / ((v8l + 10.0) / 10000.0);
  }
  return RevSaw(std::move(c), p, rate, out_res);
}

void RevSaw::set_quality(voice::Quality quality) noexcept {
  const bool hi = quality == voice::Quality::Potato;
  if (hi == hi_active) return;
  if (hi) {
    // Node voltages stand in for the internal junction voltages here, leaving out the drops over
    // the transistor's series resistances.
    vbe = circuit.v[BASE];
    vbc = circuit.v[BASE] - circuit.v[COLLECTOR];
    caches = {};
    // The next sample divides the change in charge by its step, so a stale charge here would
    // appear as a false current.
    qbe = charge(0, caches[0], vbe).first;
    qbc = charge(1, caches[1], vbc).first;
    vcap = circuit.v[SUPPLY];
  }
  hi_active = hi;
}

std::pair<double, double> RevSaw::charge(std::size_t junction, mna::DepletionCache& cache,
                                         double v) const noexcept {
  if (junction > 1) {
    zt41::panic("RevSaw::charge: junction index " + std::to_string(junction) + " is not 0 or 1");
  }
  const JunctionBlock& block = blocks_[junction];
  std::pair<double, double> qc{0.0, 0.0};
  if (block.law.cj0 > 0.0) qc = block.law.charge_near(cache, block.consts, v);
  if (junction == 0 && parts_.bjt.tf > 0.0) {
    const auto [q, c] = mna::diffusion_charge(v, at_.is, at_.vt, parts_.bjt.tf);
    qc.first += q;
    qc.second += c;
  }
  return qc;
}

Outputs RevSaw::tick_full(double input) noexcept {
  circuit.v[INPUT] = input;
  if (!circuit.step(h_)) {
    // Retry as sixteen shorter steps; the first failure ends the sample with
    // what was reached.
    const double dt = h_ / 16.0;
    for (int i = 0; i < 16; ++i) {
      if (!circuit.step(dt)) break;
    }
  }
  return {circuit.v[SUM], circuit.v[OUTPUT], out_res_};
}

Outputs RevSaw::tick_reduced(double input) noexcept {
  const Components& p = parts_;
  const devices::Bjt& bjt = p.bjt;
  const double cap_g = p.rail_cap / h_;
  // Node 5 as a backward-Euler Thevenin source.
  const double g5 = cap_g + 1.0 / p.rail_res;
  const double vct = (10.0 / p.rail_res + vcap * cap_g) / g5;
  // Resistance from the collector to the Thevenin source. With 330 ohms, 2.2 uF and a 48 kHz rate,
  // g5 is about 0.1086 S, so f is about 2200 + 9.2 ohms.
  const double f = p.load_res + 1.0 / g5;
  // Node 4 has no other branch, so its two resistors act in series; its voltage is recovered after
  // the solve.
  const double rin = p.source_res + p.base_res;
  const double rdiv = p.divider_top + p.divider_bottom;
  const double vt = at_.vt;
  const double vcrit = vcrit_;
  const double inv_h = 1.0 / h_;
  const double qbe_prev = qbe, qbc_prev = qbc;

  auto terms = [&](double be, double bc) {
    const devices::Currents cur = at_.currents_d(be, bc, bjt.vaf);
    const auto [q_be, c_be] = charge(0, caches[0], be);
    const auto [q_bc, c_bc] = charge(1, caches[1], bc);
    // Charging current of the base-collector junction: it adds to the base current and is taken
    // from the collector current.
    const double ibc = (q_bc - qbc_prev) * inv_h;
    const double ibc_c = c_bc * inv_h;
    const double ib = cur.ib + (q_be - qbe_prev) * inv_h + ibc;
    const double ib_e = cur.dib_dvbe + c_be * inv_h;
    const double ib_c = cur.dib_dvbc + ibc_c;
    const double ic = cur.ic - ibc;
    const double ic_e = cur.dic_dvbe;
    const double ic_c = cur.dic_dvbc - ibc_c;
    // With the emitter grounded, re carries both currents and lifts the internal base; rb and rc
    // then lead out to nodes 6 and 7.
    const double vbi = be + bjt.re * (ic + ib);
    const double vbi_e = 1.0 + bjt.re * (ic_e + ib_e);
    const double vbi_c = bjt.re * (ic_c + ib_c);
    const double v6 = vbi + bjt.rb * ib;
    const double v6_e = vbi_e + bjt.rb * ib_e;
    const double v6_c = vbi_c + bjt.rb * ib_c;
    const double v7 = vbi - bc + bjt.rc * ic;
    const double v7_e = vbi_e + bjt.rc * ic_e;
    const double v7_c = vbi_c - 1.0 + bjt.rc * ic_c;
    const double ifb = (v7 - v6) / p.feedback_res;
    const double ifb_e = (v7_e - v6_e) / p.feedback_res;
    const double ifb_c = (v7_c - v6_c) / p.feedback_res;
    const double g6 = 1.0 / p.pull_down_res + 1.0 / rin;
    const double g7 = 1.0 / f + 1.0 / rdiv;
    Terms t;
    t.qbe = q_be;
    t.qbc = q_bc;
    t.v6 = v6;
    t.v7 = v7;
    t.r6 = (-10.0 - v6) / p.pull_down_res + (input - v6) / rin + ifb - ib;
    t.r6_e = -g6 * v6_e + ifb_e - ib_e;
    t.r6_c = -g6 * v6_c + ifb_c - ib_c;
    t.r7 = (vct - v7) / f - ifb - (v7 + 10.0) / rdiv - ic;
    t.r7_e = -g7 * v7_e - ifb_e - ic_e;
    t.r7_c = -g7 * v7_c - ifb_c - ic_c;
    return t;
  };

  // Starts from the previous sample's solution, which is also the fallback.
  double be = vbe, bc = vbc;
  bool converged = false;
  for (int iteration = 0; iteration < 60; ++iteration) {
    const Terms t = terms(be, bc);
    // Cramer's rule on the 2x2 Jacobian.
    const double det = t.r6_e * t.r7_c - t.r6_c * t.r7_e;
    const double d_be = (-t.r6 * t.r7_c + t.r7 * t.r6_c) / det;
    const double d_bc = (-t.r7 * t.r6_e + t.r6 * t.r7_e) / det;
    const double new_be = mna::limit_junction(be + d_be, be, vt, vcrit);
    const double new_bc = mna::limit_junction(bc + d_bc, bc, vt, vcrit);
    const double moved_be = std::fabs(new_be - be);
    const double moved_bc = std::fabs(new_bc - bc);
    be = new_be;
    bc = new_bc;
    if (moved_be < 1e-9 && moved_bc < 1e-9 && std::isfinite(be) && std::isfinite(bc)) {
      converged = true;
      break;
    }
  }
  if (!converged) {
    be = vbe;
    bc = vbc;
  }
  // The loop's terms belong to the voltages before its last update, so they are evaluated again at
  // the final ones.
  const Terms t = terms(be, bc);
  vbe = be;
  vbc = bc;
  qbe = t.qbe;
  qbc = t.qbc;
  // Node 5's current balance with the collector voltage now known; the right side still needs the
  // previous vcap.
  vcap = (10.0 / p.rail_res + vcap * cap_g + t.v7 / p.load_res) /
         (1.0 / p.rail_res + cap_g + 1.0 / p.load_res);
  const double node4 =
      (input / p.source_res + t.v6 / p.base_res) / (1.0 / p.source_res + 1.0 / p.base_res);
  // With 7500 over 18000 ohms and the collector at 4.2 V, this is 18000 * 14.2 / 25500 - 10, about
  // 0.024 V.
  const double node8 = p.divider_bottom * (t.v7 + 10.0) / rdiv - 10.0;
  return {node4, node8, out_res_};
}

} // namespace zt41::revsaw
