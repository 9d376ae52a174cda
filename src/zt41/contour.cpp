// Contour generators: the per-tick sequence (gate node, trigger stage, bus,
// release nodes, generators, bus/generator coupling) and the node solvers it
// composes. The set-up of the knob-dependent operating values lives in
// contour_setup.cpp.
#include "zt41/contour.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "zt41/junction.hpp"
#include "zt41/maths.hpp"
#include "zt41/mna.hpp"
#include "zt41/ulp.hpp"
#include "zt41/unconverged.hpp"

namespace zt41::contour {

namespace {

// Advances a gate-driven trigger circuit and two contour generators by one time step per tick()
// call. The gate drive moves N1 and N2 through Q1, N2 steers the bus through Q3, and the bus
// voltage then decides whether the generators attack, decay or release. Each node is found by a
// Newton solve inside a bracket, and the junction solves within it start from guesses stored in
// the object. The steps share scratch members, so release_nodes must run before generator_step,
// and refresh_devices before the trigger, bus and generator solves. When a falling bus and a
// discharging generator affect each other, tick() repeats both until they agree.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Upper limit put on the diode exponents in this file, so that a poor trial voltage gives a large
// but bounded current.
constexpr double CAP = devices::EXP_CAP;

// Trigger circuit components.
constexpr double R_GATE_N1 = 100e3;   // gate node to N1 (with the germanium diode)
constexpr double C_N1 = 1e-7;         // N1 to ground
constexpr double R_N1_Q1 = 47e3;      // N1 to Q1's base
constexpr double R_N2_UP = 10e3;      // V+ to N2
constexpr double R_N2_Q3 = 10e3;      // N2 to Q3's base
constexpr double R_BUS_UP = 3.3e3 + 10e3; // V+ to the bus
constexpr double R_N2_LOAD = 220.0;   // N2 to ground with the trigger-load flag
constexpr double R_GATE_SRC = 5.1e3;  // source resistance of the gate high level
constexpr double R_GATE_DOWN = 100e3; // gate node to V-
constexpr double C_GATE = 1e-8;       // gate node capacitor
constexpr double R_RELEASE = 1500.0;  // release node to the bus
constexpr double R_GE = 20.0;         // germanium diode series resistance
constexpr double ESR = 1.53;          // timing capacitor series resistance
// The decay path's fixed resistance, 5 + 1.53 = 6.53 ohm, keeps the divisions by the total finite
// when the decay pot is at zero.
constexpr double R_DECAY_EXTRA = 5.0 + ESR;
constexpr double SETTLE = 1e-13;      // node movement counted as none (V)

inline std::uint64_t bits(double t) noexcept { return std::bit_cast<std::uint64_t>(t); }

using devices::IdealDiode;

// A junction in series with a resistor: the current and the small-signal
// conductance of the combination seen from the source, di/dv_total.
struct SeriesPoint {
  double i;
  double g; // di/dv_total = law slope / (1 + r * law slope)
};

// Solves the junction voltage starting from guess and writes the solution back there, so the next
// call with the same variable starts close. The resistor flattens the slope: a law slope of 1e-3 S
// behind 1 kohm gives 1e-3 / (1 + 1) = 5e-4 S.
template <class Law>
SeriesPoint series(double v_total, double r, const Law& law, double& guess) noexcept {
  const auto s = devices::series_junction_from(v_total, r, law, guess);
  guess = s.v;
  const auto p = law(s.v);
  const double g = r > 0.0 ? p.di_dv / (1.0 + r * p.di_dv) : p.di_dv;
  return {s.i, g};
}


} // namespace

// Entry 1 is the timing capacitor. Entries 2 to 7 hold three capacitor and resistor pairs for the
// absorption branches, here with time constants of about 0.6 ms, 5.7 ms and 53 ms. Entry 24 is 0,
// which selects the single-junction path in follow().
GeneratorParams GeneratorParams::filter() noexcept {
  return {{86.6, 1e-5, 7.69e-7, 779.0, 2.02e-7, 28260.0, 2.23e-7, 2.376e5, 1.53, 10e3, 27e3,
           4.7e3, 150e3, 3e3, 5.6e3, 16.9e3, 10e3, 10e3, 33e3, 3.3e3, 560.0, 10e3, 10e3, 4.7e3,
           0.0}};
}

// Differs from the filter set in entries 12, 13, 14 and 24. The 1.0 in entry 24 is compared
// exactly in follow() and selects the Darlington output equation.
GeneratorParams GeneratorParams::loudness() noexcept {
  return {{86.6, 1e-5, 7.69e-7, 779.0, 2.02e-7, 28260.0, 2.23e-7, 2.376e5, 1.53, 10e3, 27e3,
           4.7e3, std::numeric_limits<double>::infinity(), 4.7e3, 6.8e3, 16.9e3, 10e3, 10e3, 33e3,
           3.3e3, 560.0, 10e3, 10e3, 4.7e3, 1.0}};
}

GroundedNpn grounded_npn_with(const devices::BjtAt& at, const devices::Bjt& model, double vbe0,
                              double vbc0, double vs, double rs, double vc, double tol) noexcept {
  // The model's own base resistance joins the external one, so vs is seen through a single
  // resistance.
  const double rb = rs + model.rb;
  const double re = model.re;
  const double rc = model.rc;
  const double vt = at.vt;
  const double vcrit = vt * maths::log(vt / (1.4142135623730951 * at.is));
  double vbe = vbe0, vbc = vbc0;
  devices::Currents c{};
  double j11 = 0, j12 = 0, j21 = 0, j22 = 0;
  bool done = false;
  for (int it = 0; it < 60; ++it) {
    c = at.currents_d(vbe, vbc, model.vaf);
    // Two loop equations must vanish together: f1 goes from the source through base and emitter to
    // ground, f2 from the source through the base to the collector supply. j11 to j22 are their
    // derivatives with respect to vbe and vbc.
    const double f1 = vs - rb * c.ib - re * (c.ib + c.ic) - vbe;
    const double f2 = vs - rb * c.ib - (vc - rc * c.ic) - vbc;
    j11 = -rb * c.dib_dvbe - re * (c.dib_dvbe + c.dic_dvbe) - 1.0;
    j12 = -rb * c.dib_dvbc - re * (c.dib_dvbc + c.dic_dvbc);
    j21 = -rb * c.dib_dvbe + rc * c.dic_dvbe;
    j22 = -rb * c.dib_dvbc + rc * c.dic_dvbc - 1.0;
    const double det = j11 * j22 - j12 * j21;
    const double dbe = -(f1 * j22 - f2 * j12) / det;
    const double dbc = -(j11 * f2 - j21 * f1) / det;
    // Junction-voltage limiting of the Newton update, as the netlist solver does.
    const double nbe = mna::limit_junction(vbe + dbe, vbe, vt, vcrit);
    const double nbc = mna::limit_junction(vbc + dbc, vbc, vt, vcrit);
    // Convergence is judged on the step actually taken, after limiting, not on the raw Newton
    // step.
    const double sbe = nbe - vbe, sbc = nbc - vbc;
    // A step that is not a number fails the solve: the last iterate stands.
    if (!(std::abs(sbe) >= 0.0) || !(std::abs(sbc) >= 0.0)) break;
    vbe = nbe;
    vbc = nbc;
    if (std::abs(sbe) < tol && std::abs(sbc) < tol) {
      done = true;
      break;
    }
  }
  if (!done) unconverged::count(unconverged::CONTOUR_GROUNDED_NPN);
  // Currents and Jacobian are evaluated again because c still belongs to the iterate before the
  // last update, and the sensitivities below must match the returned voltages.
  c = at.currents_d(vbe, vbc, model.vaf);
  j11 = -rb * c.dib_dvbe - re * (c.dib_dvbe + c.dic_dvbe) - 1.0;
  j12 = -rb * c.dib_dvbc - re * (c.dib_dvbc + c.dic_dvbc);
  j21 = -rb * c.dib_dvbe + rc * c.dic_dvbe;
  j22 = -rb * c.dib_dvbc + rc * c.dic_dvbc - 1.0;
  const double det = j11 * j22 - j12 * j21;
  // d(vbe, vbc)/dp = -J^-1 dF/dp with dF/dvs = (1, 1) and dF/dvc = (0, -1).
  const double dbe_dvs = -(j22 - j12) / det;
  const double dbc_dvs = -(j11 - j21) / det;
  const double dbe_dvc = -j12 / det;
  const double dbc_dvc = j11 / det;
  GroundedNpn r;
  r.vbe = vbe;
  r.vbc = vbc;
  r.ic = c.ic;
  r.ib = c.ib;
  // Total derivatives by the chain rule: a change of the source or collector voltage moves both
  // junctions, and both feed into the terminal current.
  r.dib_dvs = c.dib_dvbe * dbe_dvs + c.dib_dvbc * dbc_dvs;
  r.dic_dvc = c.dic_dvbe * dbe_dvc + c.dic_dvbc * dbc_dvc;
  return r;
}

Contours::Contours() noexcept {
  set1_ = {5e-15, 212, 1e-14, 1.5, 100, 0.1, 4, 10, 0.5, 1, 4.5e-12, 0.75, 0.33, 3.5e-12, 0.75,
           0.33, 4e-10, 3, 1.5, 1.11, 25};
  set2_ = {1e-14, 200, 2e-14, 1.5, 80, 0.3, 4, 10, 0.3, 0.5, 1.5e-11, 0.75, 0.33, 8e-12, 0.75,
           0.33, 6e-10, 3, 1.5, 1.11, 25};
  // The third set is the first with a different bf, so a change to set1_ above carries over to Q3
  // as well.
  set3_ = set1_;
  set3_.bf = 650;
  ge_ = {1e-6, 1.5, 20, 0.67, 3};
  si_ = {7e-9, 1.9, 0.04, 1.11, 3};
  ref_ = {9.45e-9, 1.75, 0.6, 1.11, 3};
  params_ = {GeneratorParams::filter(), GeneratorParams::loudness()};
  // A NaN guess makes release_node start from the bus voltage.
  release_guess_ = {NaN, NaN};
}

double Contours::ex(double x) const noexcept { return ulp::exp(x); }

void Contours::refresh_devices() noexcept {
  // The device records are fixed at construction, so the models at
  // temperature change only with the temperature (compared by bit pattern).
  if (dev_valid_ && bits(dev_temp_) == bits(temp_)) return;
  dev_.q1 = set1_.at(temp_);
  dev_.q2 = set2_.at(temp_);
  dev_.q3 = set3_.at(temp_);
  const auto ge = ge_.at(temp_);
  const auto si = si_.at(temp_);
  dev_.ge_is = ge.is;
  dev_.ge_nvt = ge.nvt;
  dev_.si_is = si.is;
  dev_.si_nvt = si.nvt;
  // Junction voltage at 0.5 mA from the inverted exponential law, without the -1 term. With is =
  // 1e-14 A and vt = 25.7 mV it would be 0.0257 * ln(5e10), about 0.63 V. It follows the
  // temperature because vt and is do.
  vbe05_ = dev_.q1.vt * maths::log(5e-4 / dev_.q1.is);
  dev_temp_ = temp_;
  dev_valid_ = true;
}

// Finds the output voltage f at which the input, less the drop over g[9] and the base-emitter
// drops, equals f. The emitter current depends on f itself, hence the iterative solve. The
// residual falls as f rises, which is why the bracket is passed as not increasing.
double Contours::follow(const GeneratorParams& gp, double load, double vin, double start) noexcept {
  const auto& g = gp.g;
  const auto& q1 = dev_.q1;
  const double b1 = q1.bf, b2 = dev_.q2.bf;
  const double r_down = g[14] + g[15];
  const bool darlington = g[24] == 1.0;
  auto res = [&](double f) noexcept {
    // Load current plus the current through the pull-down to the negative rail. For the filter
    // stage at f = 5 V this is 2e-4 * 5 + 15 / 22500, about 1.67 mA. The clamp at zero keeps the
    // log1p arguments from going negative at low trial voltages.
    const double i = std::max(load * f + (f - vminus_) / r_down, 0.0);
    if (darlington) {
      // Two stages of gain: p is the current the first transistor passes on, and p / (b1 + 1) is
      // what flows through g[9].
      const double p = i / (b1 + 1.0);
      return vin - g[9] * p / (b1 + 1.0) - q1.vt * maths::log1p(p / q1.is) -
             q1.vt * maths::log1p(i / q1.is) - f;
    }
    const double j = i / (b2 + 1.0);
    return vin - g[9] * j / (b1 + 1.0) - q1.vt * maths::log1p(j / q1.is) - f;
  };
  auto fs = [&](double f) noexcept {
    // The slope is a forward difference whose step grows with the voltage, for example 1e-6 V at f
    // = 9 V.
    const double h = (std::abs(f) + 1.0) * 1e-7;
    const double r = res(f);
    return std::pair{r, (res(f + h) - r) / h};
  };
  return bracketed(fs, vminus_, vin + 1.0, start, false, tol_a_);
}

// In fast mode the solve starts from the caller's latest junction voltages. Otherwise it starts
// from the members, which stay fixed during a trigger stage, so a result does not depend on which
// points were tried before. The solution is written to vbe and vbc in both modes.
GroundedNpn Contours::solve_q1(double n1, double n2, double& vbe, double& vbc) noexcept {
  ++solves_;
  const double s_be = fast_ ? vbe : q1_vbe_;
  const double s_bc = fast_ ? vbc : q1_vbc_;
  const auto q = grounded_npn_with(dev_.q1, set1_, s_be, s_bc, n1, R_N1_Q1, n2, tol_a_);
  vbe = q.vbe;
  vbc = q.vbc;
  return q;
}

// Solves N1 with N2 held, then N2 with N1 held, and does this twice because Q1 ties them together.
// Work happens on local copies and the members are written at the end, so n1_old and the start
// voltages read by solve_q1 remain those of the previous tick.
void Contours::trigger_stage(const ContourInputs& in, double drive) noexcept {
  const double n1_old = n1_;
  const IdealDiode ge{dev_.ge_is, dev_.ge_nvt};
  const auto q3law = dev_.q3.base_law();
  const double r_gate = R_GATE_N1 + R_GE;
  const double r_q3 = R_N2_Q3 + set3_.rb;
  double vbe = q1_vbe_, vbc = q1_vbc_;
  double gate_guess = gate_guess_, q3_guess = q3_guess_;
  std::array<double, 2> trig = trig_guess_;
  double n1 = n1_, n2 = n2_;
  for (int pass = 0; pass < 2; ++pass) {
    // N1: trapezoidal step of the 0.1 uF capacitor, fed by the gate diode and
    // drained by Q1's base.
    auto f_at = [&](double v, double* df) noexcept {
      ++solves_;
      const auto ig = series(drive - v, r_gate, ge, gate_guess);
      const auto q = solve_q1(v, n2, vbe, vbc);
      // Both contributions pull the derivative down as N1 rises, so the step equation r1 has a
      // slope of at least one and is solved as increasing.
      if (df) *df = (-ig.g - q.dib_dvs) / C_N1;
      return (ig.i - q.ib) / C_N1;
    };
    const double f_old = f_at(n1_old, nullptr);
    auto r1 = [&](double v) noexcept {
      double df = 0.0;
      const double f = f_at(v, &df);
      return std::pair{v - n1_old - dt_ / 2.0 * (f_old + f), 1.0 - dt_ / 2.0 * df};
    };
    // The start value is an explicit Euler step, and the bracket allows N1 to move 20 V either way
    // in one tick.
    n1 = bracketed(r1, n1_old - 20.0, n1_old + 20.0, n1_old + dt_ * f_old, true, tol_a_);
    // N2: KCL at Q1's collector.
    auto r2 = [&](double v) noexcept {
      const auto q = solve_q1(n1, v, vbe, vbc);
      ++solves_;
      const auto ib3 = series(v, r_q3, q3law, q3_guess);
      // Current in through the pull-up, less Q1's collector, Q3's base, the optional load and the
      // two trigger inputs. Each outflow grows with the voltage, so the residual falls.
      double r = (vplus_ - v) / R_N2_UP - q.ic - ib3.i;
      double s = -1.0 / R_N2_UP - q.dic_dvc - ib3.g;
      // The load holds N2 low whatever Q1 does: the divider alone gives 9.307 * 220 / 10220, about
      // 0.2 V.
      if (in.trigger_load) {
        r -= v / R_N2_LOAD;
        s -= 1.0 / R_N2_LOAD;
      }
      for (int j = 0; j < 2; ++j) {
        ++solves_;
        const auto it = series(v - vbe05_, params_[j].g[21] + R_GE, ge, trig[j]);
        r -= it.i;
        s -= it.g;
      }
      return std::pair{r, s};
    };
    n2 = bracketed(r2, 0.0, vplus_, n2, false, tol_a_);
  }
  n1_ = n1;
  n2_ = n2;
  gate_guess_ = gate_guess;
  q3_guess_ = q3_guess;
  q1_vbe_ = vbe;
  q1_vbc_ = vbc;
}

// Balances the silicon diode current from the capacitor at vc against the 1500 ohm resistor to the
// bus at a. One volt below both voltages the residual is positive and one volt above both it is
// negative, so the bracket holds the root.
double Contours::release_node(double vc, double a, double guess) noexcept {
  const double is = dev_.si_is, nvt = dev_.si_nvt;
  auto res = [&](double v) noexcept {
    return is * (ex(std::min((vc - v) / nvt, CAP)) - 1.0) - (v - a) / R_RELEASE;
  };
  auto fs = [&](double v) noexcept {
    if (fast_) {
      const double e = ex(std::min((vc - v) / nvt, CAP));
      const double r = is * (e - 1.0) - (v - a) / R_RELEASE;
      // A residual of an ampere or more is far outside the diode's range:
      // bisect instead of following its slope.
      if (std::abs(r) >= 1.0) return std::pair{r, 0.0};
      return std::pair{r, -is * e / nvt - 1.0 / R_RELEASE};
    }
    const double h = (std::abs(v) + 1.0) * 1e-7;
    const double r = res(v);
    return std::pair{r, (res(v + h) - r) / h};
  };
  const double start = std::isfinite(guess) ? guess : a;
  return bracketed(fs, std::min(a, vc) - 1.0, std::max(a, vc) + 1.0, start, false, tol_a_);
}

// Sums the currents into the bus at trial voltage a, with the slope for Newton. Generator and N2
// voltages are held fixed, so the bus root belongs to the generator states present at the time of
// the call.
Contours::BusEval Contours::bus_residual(double a, const ContourInputs& in, double& q3_vbe,
                                         double& q3_vbc) noexcept {
  ++solves_;
  const auto q = grounded_npn_with(dev_.q3, set3_, q3_vbe, q3_vbc, n2_, R_N2_Q3, a, tol_a_);
  // Outside fast mode the caller's start voltages stay untouched, so each trial voltage is solved
  // from the same point.
  if (fast_) {
    q3_vbe = q.vbe;
    q3_vbc = q.vbc;
  }
  BusEval e;
  e.r = (vplus_ - a) / R_BUS_UP - q.ic;
  e.slope = -1.0 / R_BUS_UP - q.dic_dvc;
  const double is = dev_.si_is, nvt = dev_.si_nvt;
  for (int j = 0; j < 2; ++j) {
    const auto& s = gen_[j];
    // With the decay switch set the release path carries no current, but the diode from the decay
    // node below still conducts into the bus.
    if (!in.decay) {
      const double v = release_node(s.cap, a, release_guess_[j]);
      const double gd = is / nvt * ex(std::min((s.cap - v) / nvt, CAP));
      e.r += (v - a) / R_RELEASE;
      // The release node follows the bus by 1 / (1 + R * gd), and the remainder drives the
      // resistor. With R * gd = 1 the node moves half as far, giving -0.5 / 1500, about -3.3e-4 S.
      e.slope += (1.0 / (1.0 + R_RELEASE * gd) - 1.0) / R_RELEASE;
    }
    const double d = ex(std::min((s.node - a) / nvt, CAP));
    e.r += is * (d - 1.0);
    e.slope -= is * d / nvt;
  }
  return e;
}

// Finds the bus voltage between ground and vplus. Q3's junction voltages are kept for the next
// solve in fast mode only.
double Contours::root_slope(double vplus, double start, double tol, const ContourInputs& in) noexcept {
  double vbe = q3_vbe_, vbc = q3_vbc_;
  auto f = [&](double a) noexcept {
    const auto e = bus_residual(a, in, vbe, vbc);
    return std::pair{e.r, e.slope};
  };
  const double a = bracketed(f, 0.0, vplus, start, false, tol);
  if (fast_) {
    q3_vbe_ = vbe;
    q3_vbc_ = vbc;
  }
  return a;
}

// Fills release_v_, which the decay equations read. With the decay switch set it simply takes the
// bus voltage, and the stored guesses are left alone.
void Contours::release_nodes(double a, const ContourInputs& in) noexcept {
  for (int j = 0; j < 2; ++j) {
    if (in.decay) {
      release_v_[j] = a;
      continue;
    }
    const double v = release_node(gen_[j].cap, a, release_guess_[j]);
    release_v_[j] = v;
    release_guess_[j] = fast_ ? v : NaN;
  }
}

// Trapezoidal step of each absorption capacitor towards the main capacitor voltage. For a branch
// of 7.69e-7 F and 779 ohm with h = 2/48000 s, gk is about 0.035, so from 0 V against a steady 1 V
// it reaches about 0.067 V.
void Contours::advance_branches(int j, double a_old, double a_new, double h,
                                std::array<double, 3>& v) const noexcept {
  const auto& g = params_[j].g;
  for (int k = 0; k < 3; ++k) {
    const double ck = g[2 + 2 * k], rk = g[3 + 2 * k];
    // A branch without a positive capacitance is treated as absent, which also avoids dividing by
    // zero.
    if (!(ck > 0.0)) continue;
    const double gk = h / (2.0 * ck * rk);
    v[k] = (v[k] * (1.0 - gk) + (a_old + a_new) * gk) / (1.0 + gk);
  }
}

namespace {
// Companion sums of the absorption branches over a step h from capacitor
// voltage a_old: conductance G, source S and the old branch current.
struct Branches {
  double g = 0.0, s = 0.0, i_old = 0.0;
};
// Eliminates the new branch voltages from the trapezoidal rule, so that the total branch current
// at the end of the step is g * a_new - s. The caller can then solve for a_new alone and must pass
// the same h and voltages to advance_branches afterwards.
Branches branch_sums(const std::array<double, 25>& g, const std::array<double, 3>& v, double a_old,
                     double h) noexcept {
  Branches b;
  for (int k = 0; k < 3; ++k) {
    const double ck = g[2 + 2 * k], rk = g[3 + 2 * k];
    if (!(ck > 0.0)) continue;
    const double gk = h / (2.0 * ck * rk);
    const double den = rk * (1.0 + gk);
    b.g += 1.0 / den;
    b.s += (a_old * gk + v[k] * (1.0 - gk)) / den;
    b.i_old += (a_old - v[k]) / rk;
  }
  return b;
}
} // namespace

// Solves one decay or release tick for the capacitor voltage a and the decay-node voltage b
// together: r1 is the capacitor's time step, r2 the current balance at the node. The solution is
// also kept in sol_a_ and sol_b_, from which the coupling loop predicts its next start.
void Contours::decay_solve(int j, const ContourInputs& in, double bus, double rd, double w_old,
                           double w_new, double i_old, double i_abs_old, double gabs, double sabs,
                           const double* predict, bool joint, double& a_io, double& b_io) noexcept {
  auto& st = gen_[j];
  const auto& g = params_[j].g;
  const auto& op = ops_[j];
  const double c = g[1];
  const double rdp = rd + R_DECAY_EXTRA;
  const double a_old = st.cap, b_old = st.node;
  const double is = dev_.si_is, nvt = dev_.si_nvt;
  const auto law1 = dev_.q1.base_law();
  const auto law2 = dev_.q2.base_law();
  const double k2 = dev_.q2.bf + 1.0;
  const devices::EmitterLaw emitter2{law2, dev_.q2.bf};
  const double r_clamp = g[23] + set1_.rb;
  const double rs = op.sustain_r;
  const double vor = release_v_[j];
  struct Eval {
    double r1, r2, j11, j12, j21, j22;
  };
  auto eval = [&](double a, double b) noexcept {
    ++solves_;
    double i_f = 0.0, di_f = 0.0;
    {
      const auto s = devices::series_junction_from(op.decay_bias - b, r_clamp, law1, st.clamp_guess);
      st.clamp_guess = s.v;
      // The follower can only feed current into the node, so a reverse current counts as zero with
      // zero slope.
      if (s.i > 0.0) {
        const double gl = law1(s.v).di_dv;
        i_f = s.i;
        di_f = -gl / (r_clamp * gl + 1.0);
      }
    }
    double i_s = 0.0, di_s = 0.0;
    {
      const auto s = devices::series_junction_from(b - op.sustain_v, rs, emitter2, st.sustain_guess);
      st.sustain_guess = s.v;
      i_s = s.i;
      const double gs = law2(s.v).di_dv;
      // The emitter carries bf + 1 times the base current, so the base law's slope is scaled by k2
      // before the series resistance is applied.
      di_s = gs * k2 / (std::max(rs, 0.0) * gs * k2 + 1.0);
    }
    const double er = ex(std::min((b - bus) / nvt, CAP));
    const double i_r = is * (er - 1.0), di_r = is * er / nvt;
    double i_o = 0.0, di_o = 0.0;
    if (!in.decay) {
      const double eo = ex(std::min((a - vor) / nvt, CAP));
      i_o = is * (eo - 1.0);
      di_o = is * eo / nvt;
    }
    Eval e;
    // The decay and release currents use the weights w_old and w_new, while the absorption
    // branches keep the trapezoidal halves in either case.
    e.r1 = a - a_old - dt_ * (w_old * i_old + w_new * (-(a - b) / rdp - i_o)) / c +
           dt_ / 2.0 * (gabs * a - sabs + i_abs_old) / c;
    e.r2 = i_f + (a - b) / rdp + (vplus_ - b) / g[10] - i_s - i_r;
    e.j11 = 1.0 + dt_ * w_new * (1.0 / rdp + di_o) / c + dt_ / 2.0 * gabs / c;
    e.j12 = -dt_ * w_new / (rdp * c);
    e.j21 = 1.0 / rdp;
    e.j22 = di_f - 1.0 / rdp - 1.0 / g[10] - di_s - di_r;
    return e;
  };
  // Newton from (a, b): 1 converged, 0 iterations exhausted, -1 non-finite.
  auto newton = [&](double& a, double& b, int cap, bool clamp_a) noexcept {
    for (int it = 0; it < cap; ++it) {
      const auto e = eval(a, b);
      const double det = e.j11 * e.j22 - e.j12 * e.j21;
      double da = -(e.r1 * e.j22 - e.r2 * e.j12) / det;
      double db = -(e.j11 * e.r2 - e.j21 * e.r1) / det;
      // Limits b to 0.2 V per iteration, since the diode currents at this node grow exponentially
      // with it. A NaN passes through the clamp and is caught by the finite test below.
      db = std::clamp(db, -0.2, 0.2);
      if (clamp_a) da = std::clamp(da, -0.2, 0.2);
      a += da;
      b += db;
      if (std::abs(da) < tol_b_ && std::abs(db) < tol_b_) return 1;
      if (!std::isfinite(a) || !std::isfinite(b)) return -1;
    }
    return 0;
  };
  double a, b;
  if (predict) {
    a = predict[0];
    b = predict[1];
  } else {
    b = b_old;
    // Explicit prediction from the old currents. After an attack w_old is 0, which drops the decay
    // current from it.
    a = a_old + dt_ * (2.0 * w_old * i_old - i_abs_old) / c;
  }
  if (newton(a, b, 100, false) == 0) unconverged::count(unconverged::CONTOUR_DECAY);
  if (!std::isfinite(a) || !std::isfinite(b) || a < vminus_) {
    a = a_old;
    b = b_old;
    // Second try from the old state with both steps limited, allowing up to 400 * 0.2 = 80 V of
    // travel.
    newton(a, b, 400, true);
    if (!std::isfinite(a) || !std::isfinite(b) || a < vminus_) {
      // If that fails too, the capacitor and node keep their old voltages for this tick.
      a = a_old;
      b = b_old;
    }
  }
  sol_a_[j] = a;
  sol_b_[j] = b;
  has_sol_[j] = true;
  a_io = a;
  b_io = b;
  if (!joint) return;
  // Sensitivity of the solution to the bus, for the coupling loop.
  const auto e = eval(a, b);
  const double det = e.j11 * e.j22 - e.j12 * e.j21;
  // The bus enters r2 through this diode conductance, and release_v_ is held constant, so the
  // sensitivities are first-order estimates used to steer the iteration, not part of the solution.
  const double gr = is / nvt * ex(std::min((b - bus) / nvt, CAP));
  sens_a_[j] = e.j12 * gr / det;
  sens_b_[j] = -e.j11 * gr / det;
  has_sens_[j] = std::isfinite(sens_a_[j]) && std::isfinite(sens_b_[j]);
}

// Updates the attack latch, then charges the capacitor or runs a decay step, and computes the
// output. A trigger is the bus rising through half of vplus_, 4.65 V. predict, if not null, points
// to start values for a and b.
void Contours::generator_step(int j, const ContourInputs& in, double bus, double bus_old,
                              bool trigger, bool unchanged, bool joint, const double* predict) noexcept {
  auto& st = gen_[j];
  const auto& g = params_[j].g;
  const auto& op = ops_[j];
  const double ra = j == 0 ? in.filter_attack_r : in.loudness_attack_r;
  const double rd = j == 0 ? in.filter_decay_r : in.loudness_decay_r;
  const IdealDiode ge{dev_.ge_is, dev_.ge_nvt};
  has_sol_[j] = false;
  has_sens_[j] = false;
  ++solves_;
  const auto it = series(n2_ - vbe05_, g[21] + R_GE, ge, trig_guess_[j]);
  const bool latch_before = st.attack();
  bool latch = latch_before;
  // More than 20 uA into the trigger input clears the latch, and this wins over a trigger arriving
  // in the same tick.
  if (it.i > 2e-5)
    latch = false;
  else if (trigger)
    latch = true;
  // A settled generator is skipped as long as neither its latch nor the bus moves.
  if (latch == latch_before && std::abs(bus - bus_old) < SETTLE && settled_[j]) return;

  const GeneratorState old = st;
  const double c = g[1];
  const double a_old = st.cap;
  const Branches br = branch_sums(g, st.branch, a_old, dt_);
  bool attack_phase = false;
  if (latch) {
    attack_phase = true;
    st.latch = 0x101;
    const double va = vplus_ - 0.025;
    // With the attack pot at zero, 1.53 + 86.6 = 88.13 ohm remain, a time constant of about 0.88
    // ms with 10 uF.
    const double ga = 1.0 / (ESR + std::max(ra, 0.0) + g[0]);
    // The attack path and the branches are linear in a_new, so the trapezoidal step has a closed
    // form and needs no iteration.
    const double a_new = (c / dt_ * a_old + (br.s + ga * (va - a_old) - br.i_old + ga * va) / 2.0) /
                         (c / dt_ + (br.g + ga) / 2.0);
    const double f_old = st.out;
    // The output stage sees the capacitor's terminal, which lies above its internal voltage by the
    // charging current times ESR.
    const double f_new = follow(params_[j], load_[j], a_new + ESR * ga * (va - a_new), f_old);
    const double t = op.threshold;
    if (f_new >= t && f_old < t && f_old < f_new) {
      // The output crosses the threshold inside this tick: split it there.
      double ax = a_old + (t - f_old) * (a_new - a_old) / (f_new - f_old);
      double fx = follow(params_[j], load_[j], ax + ESR * ga * (va - ax), f_old);
      if (fx > f_old && std::abs(fx - t) > 1e-6) {
        ax = a_old + (t - f_old) * (ax - a_old) / (fx - f_old);
        fx = follow(params_[j], load_[j], ax + ESR * ga * (va - ax), f_old);
      }
      double f = (ax - a_old) / (a_new - a_old);
      // When the capacitor did not move the fraction is 0/0, and the whole tick then counts as
      // attack.
      f = std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 1.0;
      advance_branches(j, a_old, ax, f * dt_, st.branch);
      const double rest = (1.0 - f) * dt_;
      if (rest > 0.0) {
        // Only the absorption branches exchange charge for the rest of the tick.
        const Branches b2 = branch_sums(g, st.branch, ax, rest);
        const double a_fin = (c / rest * ax + (b2.s - b2.i_old) / 2.0) / (c / rest + b2.g / 2.0);
        advance_branches(j, ax, a_fin, rest, st.branch);
        st.cap = a_fin;
        st.out = follow(params_[j], load_[j], a_fin, fx);
      } else {
        st.cap = ax;
        st.out = follow(params_[j], load_[j], ax, fx);
      }
      st.latch = 0x100; // latch clear; the next decay step uses weights 0 and 1
    } else {
      advance_branches(j, a_old, a_new, dt_, st.branch);
      st.cap = a_new;
      st.out = f_new;
      // Ends the attack without a split when the output was already at or above the threshold
      // before this tick.
      if (f_new >= t) st.latch = 0x100;
    }
  } else {
    const bool after_attack = st.ran_attack();
    // The attack leaves st.node untouched, so the decay current computed from it does not describe
    // the past tick. The first step after an attack therefore uses the new current alone (backward
    // Euler), later ones the average of both.
    const double w_old = after_attack ? 0.0 : 0.5;
    const double w_new = after_attack ? 1.0 : 0.5;
    st.latch = 0;
    const double rdp = rd + R_DECAY_EXTRA;
    const double is = dev_.si_is, nvt = dev_.si_nvt;
    auto release_i = [&](double a) noexcept {
      return in.decay ? 0.0 : is * (ex(std::min((a - release_v_[j]) / nvt, CAP)) - 1.0);
    };
    const double i_old = -(a_old - st.node) / rdp - release_i(a_old);
    double a = 0.0, b = 0.0;
    decay_solve(j, in, bus, rd, w_old, w_new, i_old, br.i_old, br.g, br.s, predict, joint, a, b);
    advance_branches(j, a_old, a, dt_, st.branch);
    st.cap = a;
    st.node = b;
    // Discharge current through ESR lowers the terminal voltage seen by the output stage.
    const double term = a - ESR * ((a - b) / rdp + release_i(a));
    st.out = follow(params_[j], load_[j], term, old.out);
  }
  // Rest needs unchanged inputs and each state voltage moving less than SETTLE. An attack tick
  // never counts as rest.
  bool still = !attack_phase && unchanged && std::abs(st.cap - old.cap) < SETTLE &&
               std::abs(st.node - old.node) < SETTLE && std::abs(st.out - old.out) < SETTLE;
  for (int k = 0; k < 3 && still; ++k)
    if (g[2 + 2 * k] > 0.0 && !(std::abs(st.branch[k] - old.branch[k]) < SETTLE)) still = false;
  settled_[j] = still;
}

ContourOutputs Contours::tick(bool gate, const ContourInputs& in) noexcept {
  // 1, 2: operating values and device models.
  setup(in);
  refresh_devices();

  // 3: gate node, moved exactly towards its source.
  const double gate_before = gate_v_;
  double rth, vsrc;
  if (gate) {
    // Thevenin equivalent of the source and pull-down: 5.1 kohm with 100 kohm gives about 4.85
    // kohm and 9.03 V, a time constant near 49 us. With the gate low it is 100 kohm and 1 ms.
    rth = 1.0 / (1.0 / R_GATE_SRC + 1.0 / R_GATE_DOWN);
    vsrc = (vhigh_ / R_GATE_SRC + vminus_ / R_GATE_DOWN) * rth;
  } else {
    rth = R_GATE_DOWN;
    vsrc = vminus_;
  }
  // Once the node has reached its source exactly it stays there: skip the
  // exponential (the product would be zero).
  if (gate_v_ != vsrc) gate_v_ = vsrc + (gate_v_ - vsrc) * ex(-dt_ / (rth * C_GATE));
  // While the gate is high N1 is driven from the full gate level. The capacitor node takes over at
  // release and shapes the fall.
  const double drive = gate ? vhigh_ : gate_v_;

  // 4: input comparison.
  const std::uint64_t tb = bits(temp_);
  const bool unchanged = in_valid_ && in == in_last_ && load_ == in_load_ && gate == in_gate_ &&
                         tb == in_temp_;
  if (!unchanged) {
    in_valid_ = true;
    in_last_ = in;
    in_load_ = load_;
    in_gate_ = gate;
    in_temp_ = tb;
    // A change of gate, knobs, loads or temperature makes both generators run again.
    settled_ = {false, false};
  }
  const bool trig_unchanged =
      fast_ ? (gate_valid_ && gate == gate_last_ && in.trigger_load == load_flag_last_ && tb == gate_temp_)
            : unchanged;
  gate_valid_ = true;
  gate_last_ = gate;
  load_flag_last_ = in.trigger_load;
  gate_temp_ = tb;
  if (!trig_unchanged) trigger_settled_ = false;

  // 5: trigger stage.
  const bool trigger_skipped = trig_unchanged && trigger_settled_;
  if (!trigger_skipped) {
    const double n1_old = n1_, n2_old = n2_;
    trigger_stage(in, drive);
    if (trig_unchanged)
      trigger_settled_ = std::abs(n1_ - n1_old) < SETTLE && std::abs(n2_ - n2_old) < SETTLE &&
                         std::abs(gate_v_ - gate_before) < SETTLE;
  }

  // At rest nothing below can move: the bus depends only on N2 and the
  // generators' nodes, all of which are settled.
  const double bus_old = bus_;
  if (trigger_skipped && settled_[0] && settled_[1])
    return {gen_[0].out, gen_[1].out, bus_};

  // 6: bus.
  double a = root_slope(vplus_, bus_old, tol_a_, in);

  // 7: attack trigger and coupling test.
  const bool trigger = bus_old < vplus_ / 2.0 && a >= vplus_ / 2.0;
  bool joint = false;
  // Coupling matters when the bus falls while a generator discharges at 0.5 mA or more through its
  // decay path. With a 1 kohm pot that means at least 5e-4 * 1006.53, about 0.5 V, between
  // capacitor and node.
  if (bus_old - a > 1e-6) {
    for (int j = 0; j < 2; ++j) {
      const double rd = j == 0 ? in.filter_decay_r : in.loudness_decay_r;
      if (gen_[j].cap - gen_[j].node >= 5e-4 * (rd + R_DECAY_EXTRA)) joint = true;
    }
  }
  // Start-of-tick state, needed because each coupling pass repeats the same tick.
  const std::array<GeneratorState, 2> saved_gen = gen_;
  const std::array<double, 2> saved_trig = trig_guess_;
  const std::array<bool, 2> saved_settled = settled_;

  // 8, 9: release nodes and generators.
  release_nodes(a, in);
  generator_step(0, in, a, bus_old, trigger, unchanged, joint, nullptr);
  generator_step(1, in, a, bus_old, trigger, unchanged, joint, nullptr);

  // 10: joint iteration of the bus and the generators.
  if (joint) {
    const double ctol = fast_ ? 1e-6 : tol_a_;
    // Bounds on the consistent bus voltage, tightened by each pass.
    double lo = 0.0, hi = vplus_;
    for (int pass = 1;; ++pass) {
      const double a2 = root_slope(vplus_, a, tol_a_, in);
      if (std::abs(a2 - a) <= ctol) {
        a = a2;
        break;
      }
      if (pass >= 40) {
        // After 40 passes the latest bus solution is accepted and the miss is counted.
        unconverged::count(unconverged::CONTOUR_COUPLING);
        a = a2;
        break;
      }
      // If the bus solved from the new generator states lies above the trial value, the consistent
      // value does too.
      if (a2 > a)
        lo = a;
      else
        hi = a;
      // Copies, so that this extra evaluation does not shift the start voltages kept for Q3.
      double vbe = q3_vbe_, vbc = q3_vbc_;
      const double r = bus_residual(a2, in, vbe, vbc).slope;
      double gs = 0.0;
      const double is = dev_.si_is, nvt = dev_.si_nvt;
      for (int j = 0; j < 2; ++j) {
        const double gj = is / nvt * ex(std::min((gen_[j].node - a2) / nvt, CAP));
        gs += gj * (has_sens_[j] ? sens_b_[j] : 0.0);
      }
      // Slope of a2 - a with respect to a: the generators' response shifts a2 by -gs / r per volt
      // of trial bus, and the trial itself contributes -1.
      const double s = -1.0 - gs / r;
      double next = a - (a2 - a) / s;
      // A step outside the bounds, or one that is not a number, is replaced by the midpoint.
      if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
      std::array<std::array<double, 2>, 2> pred{};
      std::array<bool, 2> use{};
      for (int j = 0; j < 2; ++j) {
        if (has_sol_[j] && has_sens_[j]) {
          // Moves the last solution along its sensitivity to the next bus value, so Newton starts
          // near the answer.
          pred[j] = {sol_a_[j] + sens_a_[j] * (next - a), sol_b_[j] + sens_b_[j] * (next - a)};
          use[j] = true;
        }
      }
      // Without this restore every pass would advance the generators by a further tick.
      gen_ = saved_gen;
      trig_guess_ = saved_trig;
      settled_ = saved_settled;
      a = next;
      release_nodes(a, in);
      generator_step(0, in, a, bus_old, trigger, unchanged, joint, use[0] ? pred[0].data() : nullptr);
      generator_step(1, in, a, bus_old, trigger, unchanged, joint, use[1] ? pred[1].data() : nullptr);
    }
  }
  bus_ = a;
  return {gen_[0].out, gen_[1].out, bus_};
}

} // namespace zt41::contour
