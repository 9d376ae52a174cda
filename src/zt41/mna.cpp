// Netlist construction, stamp patterns, charge laws and error texts.
#include "zt41/mna.hpp"

#include <charconv>
#include <cmath>
#include <ostream>
#include <tuple>

#include "zt41/maths.hpp"
#include "zt41/ulp.hpp"

namespace zt41::mna {


std::string to_string(const NoConvergence& e) {
  // Shortest text that reads back to the same double ("0.1", "inf").
  char residual[32];
  const auto end = std::to_chars(residual, residual + sizeof residual, e.residual).ptr;
  return "NoConvergence { iterations: " + std::to_string(e.iterations) +
         ", residual: " + std::string(residual, end) + " }";
}

std::ostream& operator<<(std::ostream& os, const NoConvergence& e) { return os << to_string(e); }

// ---------------------------------------------------------------------------
// Charge laws

DepletionConsts Depletion::consts() const noexcept {
  DepletionConsts k;
  k.c1 = -m;
  k.c2 = m * (1.0 + m) / 2.0;
  k.c3 = -(2.0 + m) * k.c2 / 3.0;
  k.c4 = -(3.0 + m) * k.c3 / 4.0;
  k.c5 = -(4.0 + m) * k.c4 / 5.0;
  k.c6 = -(5.0 + m) * k.c5 / 6.0;
  k.f1 = vj * (1.0 - maths::pow(1.0 - fc, 1.0 - m)) / (1.0 - m);
  k.f2 = maths::pow(1.0 - fc, 1.0 + m);
  k.f3 = 1.0 - fc * (1.0 + m);
  return k;
}

namespace {
// Linear-capacitance continuation above vf = fc*vj.
inline std::pair<double, double> depletion_above(const Depletion& d, double f1, double f2,
                                                 double f3, double v) noexcept {
  const double vf = d.fc * d.vj;
  const double q = d.cj0 * (f1 + (f3 * (v - vf) + d.m / (2.0 * d.vj) * (v * v - vf * vf)) / f2);
  const double c = (d.cj0 / f2) * (f3 + d.m * v / d.vj);
  return {q, c};
}
} // namespace

std::pair<double, double> Depletion::charge(double v) const noexcept {
  if (v < fc * vj) {
    const double x = 1.0 - v / vj;
    const double g = ulp::exp(-m * maths::log(x));
    return {cj0 * vj * (1.0 - x * g) / (1.0 - m), cj0 * g};
  }
  const auto k = consts();
  return depletion_above(*this, k.f1, k.f2, k.f3, v);
}

std::pair<double, double> Depletion::charge_near(DepletionCache& cache, const DepletionConsts& k,
                                                 double v) const noexcept {
  if (v < fc * vj) {
    const double x = 1.0 - v / vj;
    const double f = (x - cache.x0) / cache.x0;
    double g;
    if (std::fabs(f) < 0.00390625) {
      g = cache.g0 * (1.0 + f * (k.c1 + f * (k.c2 + f * (k.c3 + f * (k.c4 + f * (k.c5 + f * k.c6))))));
    } else {
      g = ulp::exp(-m * maths::log(x));
      cache = {x, g};
    }
    return {cj0 * vj * (1.0 - x * g) / (1.0 - m), cj0 * g};
  }
  return depletion_above(*this, k.f1, k.f2, k.f3, v);
}

std::pair<double, double> diffusion_charge(double v, double is, double nvt, double tt) noexcept {
  const double vm = std::min(v, 1.0);
  const double e = ulp::exp(vm / nvt);
  const double c = is * tt * e / nvt;
  return {is * tt * (e - 1.0) + (v - vm) * c, c};
}

std::pair<double, double> Circuit::charge(std::span<const double> voltages,
                                          std::size_t element) const noexcept {
  const Part& p = parts[element];
  const double v = voltages[p.a] - voltages[p.b];
  switch (p.kind) {
  case Kind::Capacitor:
    return {p.capacitance * v, p.capacitance};
  case Kind::Junction: {
    // A junction with cj0 == 0 has no depletion charge (as in `load`); its
    // law's constants may be undefined (vj == 0) and would give NaN.
    double q = 0.0, c = 0.0;
    if (p.depletion.cj0 != 0.0) {
      DepletionCache fresh;
      std::tie(q, c) = p.depletion.charge_near(fresh, depletion_consts[element], v);
    }
    if (p.tt != 0.0) {
      const double e = ulp::exp(std::min(v / p.nvt, 80.0));
      q += p.is * p.tt * (e - 1.0);
      c += p.is * p.tt * e / p.nvt;
    }
    return {q, c};
  }
  case Kind::DepletionCharge:
    return p.depletion.charge(v);
  case Kind::DiffusionCharge:
    return diffusion_charge(v, p.is, p.nvt, p.tt);
  case Kind::Resistor:
  case Kind::BjtCore:
  case Kind::JfetCore:
    break;
  }
  return {0.0, 0.0};
}

// ---------------------------------------------------------------------------
// Elements

Part Part::resistor(std::uint64_t a, std::uint64_t b, double ohms) noexcept {
  return {.kind = Kind::Resistor, .a = a, .b = b, .resistance = ohms};
}

Part Part::capacitor(std::uint64_t a, std::uint64_t b, double farads) noexcept {
  return {.kind = Kind::Capacitor, .a = a, .b = b, .capacitance = farads};
}

Part Part::junction(std::uint64_t anode, std::uint64_t cathode, double is, double nvt, double tt,
                    Depletion depletion) noexcept {
  return {.kind = Kind::Junction, .a = anode, .b = cathode, .is = is, .nvt = nvt, .tt = tt,
          .depletion = depletion};
}

Part Part::depletion_charge(std::uint64_t a, std::uint64_t b, Depletion depletion) noexcept {
  return {.kind = Kind::DepletionCharge, .a = a, .b = b, .depletion = depletion};
}

Part Part::diffusion_charge(std::uint64_t a, std::uint64_t b, double is, double nvt,
                            double tt) noexcept {
  return {.kind = Kind::DiffusionCharge, .a = a, .b = b, .is = is, .nvt = nvt, .tt = tt};
}

Part Part::bjt_core(std::uint64_t collector, std::uint64_t base, std::uint64_t emitter,
                    const devices::BjtAt& at, double vaf, bool pnp) noexcept {
  return {.kind = Kind::BjtCore, .pnp = std::uint8_t(pnp ? 1 : 0), .a = collector, .b = base,
          .c = emitter, .bjt = at, .vaf = vaf};
}

Part Part::jfet_core(std::uint64_t drain, std::uint64_t gate, std::uint64_t source,
                     const Jfet& model) noexcept {
  return {.kind = Kind::JfetCore, .a = drain, .b = gate, .c = source, .jfet = model};
}

// ---------------------------------------------------------------------------
// Construction

LuProgram::LuProgram(std::size_t n)
    : candidates(n * n), pivot_row(n * n), below(n * n), column_snapshots(n * 64),
      row_snapshots(n * 64), ops(n * n), pairs(PAIR_CAPACITY), back(n * n) {}

Circuit::Circuit(std::size_t nodes_, std::size_t held_) {
  if (!(held_ >= 1 && held_ <= nodes_)) panic("assertion failed: held >= 1 && held <= nodes");
  if (nodes_ - held_ > MAX_UNKNOWNS) {
    panic("a circuit of more than " + std::to_string(MAX_UNKNOWNS) + " solved nodes");
  }
  nodes = nodes_;
  held = held_;
  v.assign(nodes, 0.0);
  v_prev.assign(nodes, 0.0);
  v_prev2.assign(nodes, 0.0);
  v_saved.assign(nodes, 0.0);
  const std::size_t n = unknowns();
  jacobian.assign(n * n, 0.0);
  residual.assign(n, 0.0);
  delta.assign(n, 0.0);
  lu = LuProgram(n);
}

std::uint64_t Circuit::node() {
  if (unknowns() + 1 > MAX_UNKNOWNS) {
    panic("a circuit of more than " + std::to_string(MAX_UNKNOWNS) + " solved nodes");
  }
  ++nodes;
  v.push_back(0.0);
  v_saved.push_back(0.0);
  v_prev.push_back(0.0);
  v_prev2.push_back(0.0);
  pattern_built = false;
  const std::size_t n = unknowns();
  jacobian.assign(n * n, 0.0);
  lu = LuProgram(n);
  residual.push_back(0.0);
  delta.push_back(0.0);
  return nodes - 1;
}

void Circuit::check_node(std::uint64_t node_index) const {
  if (node_index >= nodes) {
    panic("index out of bounds: the len is " + std::to_string(nodes) + " but the index is " +
          std::to_string(node_index));
  }
}

std::size_t Circuit::add(const Part& part) {
  check_node(part.a);
  check_node(part.b);
  if (part.kind == Kind::BjtCore || part.kind == Kind::JfetCore) check_node(part.c);
  const std::size_t index = parts.size();
  parts.push_back(part);
  conductance.push_back(part.kind == Kind::Resistor ? 1.0 / part.resistance : 0.0);
  limited.push_back({0.0, 0.0});
  double crit = 0.0;
  if (part.kind == Kind::Junction) {
    crit = part.nvt * maths::log(part.nvt / (maths::sqrt(2.0) * part.is));
  } else if (part.kind == Kind::BjtCore) {
    crit = part.bjt.vt * maths::log(part.bjt.vt / (maths::sqrt(2.0) * part.bjt.is));
  }
  vcrit.push_back(crit);
  depletion_consts.push_back(part.kind == Kind::Junction || part.kind == Kind::DepletionCharge
                                 ? part.depletion.consts()
                                 : DepletionConsts{});
  depletion_cache.push_back({});
  q_prev.push_back(0.0);
  i_prev.push_back(0.0);
  linearised.push_back({0.0, 0.0, 0.0});
  slots.push_back({});
  const auto k = static_cast<std::uint8_t>(part.kind);
  if (k == 2 || k == 5 || k == 6) nonlinear.push_back(static_cast<std::uint32_t>(index));
  if (k >= 1 && k <= 4) reactive.push_back(static_cast<std::uint32_t>(index));
  pattern_built = false;
  return index;
}

void Circuit::add_series(std::uint64_t& terminal, double ohms) {
  if (!(ohms > 0.0)) return;
  const std::uint64_t inner = node();
  v[inner] = v[terminal];
  add(Part::resistor(terminal, inner, ohms));
  terminal = inner;
}

void Circuit::add_bjt(std::uint64_t collector, std::uint64_t base, std::uint64_t emitter,
                      const devices::Bjt& model, bool pnp, double temperature) {
  check_node(collector);
  check_node(base);
  check_node(emitter);
  // Series resistances move each terminal onto an internal node.
  add_series(collector, model.rc);
  add_series(base, model.rb);
  add_series(emitter, model.re);
  const devices::BjtAt at = model.at(temperature);
  add(Part::bjt_core(collector, base, emitter, at, model.vaf, pnp));
  if (model.cje > 0.0) {
    const Depletion d{model.cje, model.vje, model.mje, 0.5};
    add(pnp ? Part::depletion_charge(emitter, base, d) : Part::depletion_charge(base, emitter, d));
  }
  if (model.cjc > 0.0) {
    const Depletion d{model.cjc, model.vjc, model.mjc, 0.5};
    add(pnp ? Part::depletion_charge(collector, base, d)
            : Part::depletion_charge(base, collector, d));
  }
  if (model.tf > 0.0) {
    add(pnp ? Part::diffusion_charge(emitter, base, at.is, at.vt, model.tf)
            : Part::diffusion_charge(base, emitter, at.is, at.vt, model.tf));
  }
}

std::size_t Circuit::add_jfet(std::uint64_t drain, std::uint64_t gate, std::uint64_t source,
                              const Jfet& model) {
  check_node(drain);
  check_node(gate);
  check_node(source);
  add_series(drain, model.rd);
  add_series(source, model.rs);
  Jfet core = model;
  core.rd = 0.0;
  core.rs = 0.0;
  add(Part::jfet_core(drain, gate, source, core));
  // Gate junctions at 25 degrees C.
  const double nvt = model.n * (devices::K_OVER_Q * (25.0 + devices::KELVIN));
  add(Part::junction(gate, source, model.is, nvt, 0.0, Depletion{model.cgs, model.pb, 0.5, model.fc}));
  return add(Part::junction(gate, drain, model.is, nvt, 0.0,
                            Depletion{model.cgd, model.pb, 0.5, model.fc}));
}

// ---------------------------------------------------------------------------
// Stamp slots and structural patterns

void Circuit::build_patterns() noexcept {
  const std::size_t n = unknowns();
  Pattern dc{}, tr{};
  for (std::size_t i = 0; i < n; ++i) {
    dc.columns[i] = tr.columns[i] = std::uint64_t{1} << i;
    dc.rows[i] = tr.rows[i] = std::uint64_t{1} << i;
  }
  auto unknown = [&](std::uint64_t node_index) -> std::uint32_t {
    return node_index < held ? Slot::NONE : static_cast<std::uint32_t>(node_index - held);
  };
  for (std::size_t e = 0; e < parts.size(); ++e) {
    const Part& p = parts[e];
    const bool in_dc = p.kind == Kind::Resistor || p.kind == Kind::Junction ||
                       p.kind == Kind::BjtCore || p.kind == Kind::JfetCore;
    auto group = [&](std::size_t s, std::uint64_t row_p, std::uint64_t row_n,
                     std::array<std::uint64_t, 3> cols, std::size_t ncols) {
      Slot slot;
      slot.row_p = unknown(row_p);
      slot.row_n = unknown(row_n);
      slot.jac_p.fill(Slot::NONE);
      slot.jac_n.fill(Slot::NONE);
      for (std::size_t j = 0; j < ncols; ++j) {
        const std::uint32_t col = unknown(cols[j]);
        if (col == Slot::NONE) continue;
        for (int side = 0; side < 2; ++side) {
          const std::uint32_t row = side == 0 ? slot.row_p : slot.row_n;
          if (row == Slot::NONE) continue;
          (side == 0 ? slot.jac_p : slot.jac_n)[j] = static_cast<std::uint32_t>(row * n + col);
          tr.columns[col] |= std::uint64_t{1} << row;
          tr.rows[row] |= std::uint64_t{1} << col;
          if (in_dc) {
            dc.columns[col] |= std::uint64_t{1} << row;
            dc.rows[row] |= std::uint64_t{1} << col;
          }
        }
      }
      slots[e][s] = slot;
    };
    switch (p.kind) {
    case Kind::BjtCore:
      // Rows collector, base, emitter; the second row is node 0 (driven).
      group(0, p.a, 0, {p.b, p.c, p.a}, 3);
      group(1, p.b, 0, {p.b, p.c, p.a}, 3);
      group(2, p.c, 0, {p.b, p.c, p.a}, 3);
      break;
    case Kind::JfetCore:
      group(0, p.a, p.c, {p.b, p.a, p.c}, 3);
      break;
    default:
      group(0, p.a, p.b, {p.a, p.b, 0}, 2);
      break;
    }
  }
  patterns[DC] = dc;
  patterns[TRANSIENT] = tr;
  pattern_built = true;
  // A recording made for the previous pattern may miss fill-in of the new one:
  // start the next solve from a fresh recording.
  lu.recorded = false;
  lu.compiled = false;
}

std::pair<std::vector<double>, std::vector<double>> Circuit::residual_and_jacobian(
    std::uint64_t mode, double dt) {
  seed_limits(false);
  load(mode, dt);
  return {residual, jacobian};
}

} // namespace zt41::mna
