#pragma once
// The voice's two contour generators (filter contour and loudness contour)
// with their shared gate and trigger circuit, solved at control rate by node
// solvers written for this circuit. Each generator is a 10 uF timing
// capacitor charged by an attack path towards the positive supply, let down
// to the sustain level by a decay path and released through the trigger bus,
// followed by a transistor output stage. Every capacitor is integrated with
// the implicit trapezoidal rule.
//
// Units: volts, ohms, amperes, farads, seconds, degrees Celsius.
// Thread: a Contours belongs to one voice part and runs on the thread that
// ticks that part; no locks, no allocation in a tick.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "zt41/devices.hpp"
#include "zt41/unconverged.hpp"

namespace zt41::contour {

// Per-tick inputs, built by the voice from the panel's contour knobs.
struct ContourInputs {
  double filter_attack_r = 0.0;   // ohm, filter-contour attack pot
  double filter_decay_r = 0.0;    // ohm, filter-contour decay pot
  double filter_sustain = 0.0;    // sustain knob position, 0..1 (clamped)
  double loudness_attack_r = 0.0; // ohm
  double loudness_decay_r = 0.0;  // ohm
  double loudness_sustain = 0.0;  // 0..1 (clamped)
  bool decay = false;             // panel DECAY switch: no release node when set
  bool trigger_load = false;      // 220 ohm load on the trigger collector N2

  // Doubles compared as numbers: a NaN never matches, -0 equals 0.
  bool operator==(const ContourInputs&) const = default;
};

// The component values of one generator, indexed as the circuit documents
// them (entry 0: attack series resistance ... entry 24: output stage kind).
struct GeneratorParams {
  std::array<double, 25> g{};

  bool operator==(const GeneratorParams&) const = default;
  static GeneratorParams filter() noexcept;
  static GeneratorParams loudness() noexcept;
};

// The knob-dependent operating values of one generator.
struct OperatingValues {
  double sustain_v = 0.0;   // open-circuit voltage of the sustain network (V)
  double sustain_r = 0.0;   // output resistance of the sustain buffer (ohm)
  double decay_bias = 0.0;  // voltage feeding the decay-node follower (V)
  double threshold = 0.0;   // output voltage at which an attack ends (V)
};

// Nine words of one generator's state.
struct GeneratorState {
  double cap = 0.0;                     // timing-capacitor voltage a
  double out = 0.0;                     // output voltage F
  double node = 0.0;                    // decay-node voltage b
  double clamp_guess = 0.7;             // decay-node follower junction guess
  double sustain_guess = 0.6;           // sustain buffer junction guess
  std::array<double, 3> branch{};       // absorption-branch capacitor voltages
  std::uint64_t latch = 0;              // byte 0: attack latch; byte 1: last step ran the attack

  bool attack() const noexcept { return (latch & 0xff) != 0; }
  bool ran_attack() const noexcept { return (latch & 0xff00) != 0; }
};

// Result of one tick.
struct ContourOutputs {
  double filter = 0.0;   // filter contour output (V)
  double loudness = 0.0; // loudness contour output (V)
  double bus = 0.0;      // trigger bus (V)
};

// Result of grounded_npn_with, with the sensitivities its callers need.
struct GroundedNpn {
  double vbe = 0.0;
  double vbc = 0.0;
  double ic = 0.0;
  double ib = 0.0;
  double dib_dvs = 0.0; // base current against the source voltage
  double dic_dvc = 0.0; // collector current against the collector voltage
};

// Transistor with a grounded emitter: base fed from `vs` through `rs` plus the
// model's rb, collector held at `vc` behind rc, emitter re to ground. Newton
// on (vbe, vbc) from the given start with junction-voltage limiting; at most
// 60 iterations (a miss counts in the contour's grounded-NPN slot).
GroundedNpn grounded_npn_with(const devices::BjtAt& at, const devices::Bjt& model, double vbe0,
                              double vbc0, double vs, double rs, double vc, double tol) noexcept;

// The pair of contour generators with their gate and trigger circuit.
class Contours {
public:
  // Construction values: 25 degrees C, tolerances 1e-12 / 1e-11, nodes at
  // their power-on voltages, all caches empty.
  Contours() noexcept;

  // Tick length in seconds (2 or 8 samples); written by the owner.
  void set_step(double dt) noexcept { dt_ = dt; }
  double step() const noexcept { return dt_; }
  // Tolerance A (bracketed solves) and B (decay-phase Newton).
  void set_tolerances(double a, double b) noexcept {
    tol_a_ = a;
    tol_b_ = b;
  }
  // Fast mode: warm starts kept between solves, looser coupling tolerance,
  // trigger-stage skip test on the gate alone. Set when quality is not the
  // highest.
  void set_fast(bool fast) noexcept { fast_ = fast; }

  // Advances the circuit by one tick of length step().
  ContourOutputs tick(bool gate, const ContourInputs& in) noexcept;

  // The operating values of both generators for these inputs (filter first),
  // from the cache when inputs, loads and temperature are unchanged.
  const std::array<OperatingValues, 2>& setup(const ContourInputs& in) noexcept;

  // Output stage: output voltage for input voltage `vin` and load conductance
  // `load`, from the start value `start`.
  double follow(const GeneratorParams& g, double load, double vin, double start) noexcept;

  // Inspection for tests and measurements.
  const GeneratorState& generator(int j) const noexcept { return gen_[j]; }
  bool settled(int j) const noexcept { return settled_[j]; }
  bool trigger_settled() const noexcept { return trigger_settled_; }
  double n1() const noexcept { return n1_; }
  double n2() const noexcept { return n2_; }
  double bus() const noexcept { return bus_; }
  // Number of node solves run so far (every bracketed, junction and Newton
  // solve counts one); a tick at rest adds none.
  std::uint64_t solves() const noexcept { return solves_; }
  // Number of set-up evaluations that missed the cache.
  std::uint64_t setup_builds() const noexcept { return setup_builds_; }

private:
  struct Devices {
    devices::BjtAt q1, q2, q3; // sets 1, 2, 3 at temperature
    double ge_is = 0.0, ge_nvt = 0.0;
    double si_is = 0.0, si_nvt = 0.0;
  };
  void refresh_devices() noexcept;
  OperatingValues setup_one(const GeneratorParams& g, double x) noexcept;
  double ex(double x) const noexcept;
  template <class F>
  double bracketed(F&& f, double lo, double hi, double start, bool increasing, double tol) noexcept;
  GroundedNpn solve_q1(double n1, double n2, double& vbe, double& vbc) noexcept;
  void trigger_stage(const ContourInputs& in, double gate_drive) noexcept;
  double release_node(double vc, double bus, double guess) noexcept;
  struct BusEval {
    double r = 0.0;
    double slope = 0.0;
  };
  BusEval bus_residual(double a, const ContourInputs& in, double& q3_vbe, double& q3_vbc) noexcept;
  double root_slope(double vplus, double start, double tol, const ContourInputs& in) noexcept;
  void release_nodes(double bus, const ContourInputs& in) noexcept;
  void generator_step(int j, const ContourInputs& in, double bus, double bus_old, bool trigger,
                      bool unchanged, bool joint, const double* predict) noexcept;
  void decay_solve(int j, const ContourInputs& in, double bus, double rd, double w_old,
                   double w_new, double i_old, double i_abs_old, double gabs, double sabs,
                   const double* predict, bool joint, double& a, double& b) noexcept;
  void advance_branches(int j, double a_old, double a_new, double h, std::array<double, 3>& v) const noexcept;

  // Fixed parameters (never changed after construction).
  double vplus_ = 9.307, vhigh_ = 10.0, vminus_ = -10.0;
  devices::Bjt set1_{}, set2_{}, set3_{};
  devices::Diode ge_{}, si_{}, ref_{};
  std::array<GeneratorParams, 2> params_{};
  std::array<double, 2> load_{2e-4, 5e-7};

  // Set-up cache.
  bool setup_valid_ = false;
  ContourInputs setup_in_{};
  std::array<double, 2> setup_load_{};
  std::uint64_t setup_temp_ = 0;
  std::array<OperatingValues, 2> ops_{};

  // Gate cache (fast-mode trigger skip test).
  bool gate_valid_ = false;
  bool gate_last_ = false;
  bool load_flag_last_ = false;
  std::uint64_t gate_temp_ = 0;

  double temp_ = 25.0;
  double dt_ = 2.0 / 48000.0;
  double tol_a_ = 1e-12;
  double tol_b_ = 1e-11;

  double gate_v_ = -10.0, n1_ = -10.0, n2_ = 3.0, bus_ = 0.05;
  double gate_guess_ = 0.0, q3_guess_ = 0.0;
  std::array<double, 2> trig_guess_{0.0, 0.0};
  double q1_vbe_ = 0.0, q1_vbc_ = -3.0;
  double q3_vbe_ = 0.7, q3_vbc_ = 0.6;
  std::array<double, 2> release_guess_{};

  // Device cache.
  bool dev_valid_ = false;
  double dev_temp_ = 0.0;
  Devices dev_{};

  // Input cache for the settled test.
  bool in_valid_ = false;
  ContourInputs in_last_{};
  std::array<double, 2> in_load_{};
  bool in_gate_ = false;
  std::uint64_t in_temp_ = 0;

  std::array<GeneratorState, 2> gen_{};
  std::array<bool, 2> settled_{false, false};
  bool trigger_settled_ = false;
  bool fast_ = false;

  // Per-tick scratch shared between the steps of one tick.
  std::array<double, 2> release_v_{}; // release-node voltages (bus when DECAY is on)
  std::array<double, 2> sens_a_{}, sens_b_{}; // decay solution's sensitivity to the bus
  std::array<bool, 2> has_sens_{};
  std::array<double, 2> sol_a_{}, sol_b_{};    // last decay-phase solution
  std::array<bool, 2> has_sol_{};
  double vbe05_ = 0.0; // fixed emitter drop of a trigger input

  std::uint64_t solves_ = 0;
  std::uint64_t setup_builds_ = 0;
};

// Bracketed Newton shared by the node solvers. `f(x)` returns {residual,
// slope}; `increasing` tells which bound holds the negative residual. Returns
// the accepted Newton point, the point reached when the bracket became
// narrower than `tol`, or the last iterate after 80 iterations or at a
// residual that is not a number (both counted).
template <class F>
inline double Contours::bracketed(F&& f, double lo, double hi, double start, bool increasing,
                                  double tol) noexcept {
  ++solves_;
  if (hi < lo) std::swap(lo, hi);
  // A NaN start becomes the midpoint.
  double x = start >= lo ? (start > hi ? hi : start) : (std::isnan(start) ? 0.5 * (lo + hi) : lo);
  double neg = increasing ? lo : hi;
  double pos = increasing ? hi : lo;
  for (int it = 0; it < 80; ++it) {
    const auto [r, s] = f(x);
    // A residual that is not a number fails the solve: the last iterate,
    // inside the bracket, stands and the miss is counted.
    if (std::isnan(r)) break;
    if (r < 0.0)
      neg = x;
    else
      pos = x;
    const double blo = std::min(neg, pos), bhi = std::max(neg, pos);
    const double xn = s != 0.0 ? x - r / s : std::numeric_limits<double>::quiet_NaN();
    if (std::abs(xn - x) < tol && xn >= blo - 1e-9 && xn <= bhi + 1e-9) return xn;
    x = (xn > blo && xn < bhi) ? xn : 0.5 * (blo + bhi);
    if (!(bhi - blo >= tol)) return x;
  }
  unconverged::count(unconverged::CONTOUR_BRACKETED);
  return x;
}

} // namespace zt41::contour
