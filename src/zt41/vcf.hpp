#pragma once
// The voice's transistor ladder low-pass filter: four differential stages with
// their input pair, the EMPHASIS feedback loop and the output stage, written out
// by hand as nine coupled differential equations in circuit voltages and
// integrated by the trapezoidal rule at an oversampled rate, with Newton
// iterations and an exact sparse linear solve in every sub-step.
//
// Also here: the ladder's DC operating point (`LadderBias`) with its shared
// table, and the filter's exponential converter (`FilterExpo`) with its shared
// table (`ExpoTable`), which turns the control network's Norton equivalent into
// the ladder's control current.
//
// Units: volts, amperes, ohms, farads, seconds, degrees Celsius.
// Threading: a `Vcf` belongs to one voice and is stepped on the thread that
// plays it; the caller sets ulp::FAST around a tick. The shared tables are
// built under their cache's lock off the audio thread and read without locks.
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "zt41/devices.hpp"
#include "zt41/junction.hpp"
#include "zt41/maths.hpp"
#include "zt41/resample.hpp"
#include "zt41/shared.hpp"
#include "zt41/ulp.hpp"

namespace zt41::vcf {

#include "zt41/vcf_output_stage.inc"

// Abscissae of the output-stage tables: first entry at -1 V, 2 mV apart.
inline constexpr double OUT_FIRST = -1.0;
inline constexpr double OUT_STEP = 0.002;

// A value with its slope.
struct Sloped {
  double value;
  double slope;
};

// Cubic Hermite (Catmull-Rom) interpolation of the n >= 3 entries t[0..n-1]
// placed at a, a + b, ...: value and slope (per unit of x) at x. Outside the
// table, linear extrapolation through the two end entries. A NaN x takes the
// lower extrapolation (its value is NaN) and never becomes an index.
inline Sloped table_hermite(const double* t, std::size_t n, double a, double b, double x) noexcept {
  const double e = (x - a) / b;
  if (!(e > 0.0)) {
    const double slope = (t[1] - t[0]) / b;
    return {t[0] + (x - a) * slope, slope};
  }
  const double last = static_cast<double>(n - 1);
  if (e >= last) {
    const double slope = (t[n - 1] - t[n - 2]) / b;
    return {t[n - 1] + (x - (a + last * b)) * slope, slope};
  }
  std::size_t i = static_cast<std::size_t>(e);
  if (i > n - 2) i = n - 2;
  const double u = e - static_cast<double>(i);
  const double p0 = t[i];
  const double p1 = t[i + 1];
  const double m0 = i == 0 ? t[1] - t[0] : (t[i + 1] - t[i - 1]) / 2.0;
  const double m1 = i + 2 >= n ? t[n - 1] - t[i] : (t[i + 2] - t[i]) / 2.0;
  const double u2 = u * u;
  const double u3 = u2 * u;
  const double value = (2.0 * u3 - 3.0 * u2 + 1.0) * p0 + (u3 - 2.0 * u2 + u) * m0 +
                       (3.0 * u2 - 2.0 * u3) * p1 + (u3 - u2) * m1;
  const double d = (6.0 * u2 - 6.0 * u) * p0 + (3.0 * u2 - 4.0 * u + 1.0) * m0 +
                   (6.0 * u - 6.0 * u2) * p1 + (3.0 * u2 - 2.0 * u) * m1;
  return {value, d / b};
}

// Closed-form law of an emitter-degenerated pair: u = v / (r + w),
// value tanh(u), slope (1 - tanh^2) / (r + w). tanh by the odd series below
// |u| 0.02, +-1 above 20, else through the table exponential whatever
// ulp::FAST says (maths::exp for NaN).
inline Sloped plain_pair(double v, double r, double w) noexcept {
  const double rw = r + w;
  const double u = v / rw;
  const double a = std::fabs(u);
  double m;
  if (a < 0.02) m = devices::PairWarm::odd_series(a);
  else if (a > 20.0) m = 1.0;
  else {
    const double x = 2.0 * a;
    m = 1.0 - 2.0 / ((x < ulp::LIMIT ? ulp::table_exp(x) : maths::exp(x)) + 1.0);
  }
  const double y = std::copysign(m, u);
  return {y, (1.0 - y * y) / rw};
}

// The ladder's DC operating point at one control current (19 doubles).
struct LadderBias {
  std::array<double, 4> stage_current{};      // I1..I4, pair current of each stage, A
  std::array<double, 4> stage_degeneration{}; // D1..D4, V
  std::array<double, 4> stage_vt{};           // Vt1..Vt4, effective thermal voltage, V
  std::array<double, 4> stage_cap{};          // C1..C4, effective capacitance, F
  double input_slope = 0.0;                   // S_in, A
  double input_degeneration = 0.0;            // D_in, V
  double input_vt = 0.0;                      // Vt_in, V

  bool operator==(const LadderBias&) const = default;
};

// Row i + f of a table: every field blended linearly between rows a and b.
LadderBias blend(const LadderBias& a, const LadderBias& b, double f) noexcept;

// The ladder transistor at one temperature with its base-collector depletion
// capacitance at the ladder's fixed base-collector voltage.
struct LadderDevice {
  devices::BjtAt at{};
  double cbc = 0.0; // F
  bool operator==(const LadderDevice&) const = default;
};

// Base-collector depletion capacitance of `bjt` at vbc, linearised beyond
// half the junction potential.
double depletion_cbc(const devices::Bjt& bjt, double vbc) noexcept;

// `bjt` at temperature t (degrees C) with its capacitance at vbc.
LadderDevice ladder_device(const devices::Bjt& bjt, double vbc, double t) noexcept;

// Inputs of the equations for one sub-step.
// Circuit constants of the filter's equations with their reciprocals formed
// (T is a scalar or a pair of lanes).
template <class T>
struct Consts {
  T in_res;
  T r_lo;
  T r_lo_ratio; // r_lo / r_loop
  T inv_r_lp;
  T sense_res;
  T buffer_load_res;
  T inv_out_load;
  T inv_out_cap;
  T inv_loop_cap;
  T inv_ground_res;
  T inv_ground_cap;
  T inv_common_cap;
  T inv_r_common;
  T inv_in_cap;
};

// The sub-step coefficients that follow from the ladder bias and the prewarp
// factor alone.
struct StageCoefs {
  std::array<double, 4> coef; // p I1/(2 C1), p I2/(2 C2), p I3/(2 C3), p/(2 C4)
  double i4;
  std::array<double, 4> d;
  std::array<double, 4> w; // 2 Vt of each stage
  double s_in;
  double d_in;
  double w_in; // 2 Vt_in
};

struct SubInputs {
  double a = 0.0; // Norton current of the source, A
  double g = 0.0; // its conductance, S (>= 0)
  double drive_gain = 1.0;
  double p = 1.0; // prewarp factor
  LadderBias bias{};
  bool table_mode = false;
};

using State = std::array<double, 9>;
using Matrix9 = std::array<std::array<double, 9>, 9>;

// Derivatives at a state and the output voltage there.
struct Eval {
  State f;
  double y;
};

// Warm starts of the exact pair law: the input pair, then stages 1..4.
using Warms = std::array<devices::PairWarm, 5>;

// Rows of the operating-point table, log-spaced from 1 nA to 10 mA.
inline constexpr std::size_t BIAS_ROWS = 1024;
using BiasTable = std::vector<LadderBias>;

// The filter board's component values, SI units.
struct VcfCircuit {
  double ladder_cap = 6.8e-8;
  devices::Bjt bjt{5e-15, 420, 1e-14, 1.5, 100, 0.1, 4, 50, 0.5, 1, 5e-12, 0.75, 0.33,
                   3e-12, 0.75, 0.33, 4e-10, 3, 1.5, 1.11, 25};
  double ladder_vbc = -0.9;
  double in_cap = 1e-5;
  double in_res = 470;
  double common_res_a = 200;
  double common_res_b = 820;
  double common_cap = 2.2e-4;
  double out_cap = 2.2e-7;
  double out_load = 4.7e4;
  double buffer_load_res = 1000;
  double sense_res = 180;
  double ground_res = 47;
  double ground_cap = 1e-4;
  double loop_cap = 1e-5;
  double emphasis_res = 5e4; // written every sample from the EMPHASIS knob
  double loop_trim = 1000;
  double loop_trim_pos = 0.5; // wiper 0..1
  double loop_res = 330;

  // Field by field (the bias-table cache keys on the whole record).
  bool operator==(const VcfCircuit&) const = default;

  // Trimmer part below the wiper plus the fixed loop resistor.
  double r_low() const noexcept { return loop_trim * loop_trim_pos + loop_res; }
  // The whole EMPHASIS loop resistance.
  double r_loop() const noexcept { return loop_trim + loop_res + sense_res + emphasis_res; }

  // Exact operating point for control current `control` (A). At or below 0,
  // or NaN: the zero-current operating point.
  LadderBias bias_at(const LadderDevice& device, double control) const noexcept;

  // The nine derivatives and the output voltage at x. With jac / grad given,
  // also their partial derivatives by x (clear: zero them first; entries
  // outside the fixed pattern are never written).
  Eval eval_sparse(const State& x, const SubInputs& in, Matrix9* jac, State* grad, Warms& warms,
                   bool clear) const noexcept;
};

// The operating-point table of a circuit at temperature t: row k at the
// control current exp(ln 1e-9 + ln 1e7 * k / 1023).
BiasTable build_bias_table(const VcfCircuit& circuit, double t);

// Process-wide cache of operating-point tables; never destroyed, since a
// thread building a voice may still use it while the process exits.
extern shared::Shared<VcfCircuit, BiasTable>& BIAS_TABLES;

// Solves (I - s J) e = r for the fixed pattern of J (two chain rows, a 2 x 2
// block, a dense 5 x 5 block with partial pivoting). A pivot below 1e-300 in
// magnitude gives 0 for its unknown.
State solve_loop(const Matrix9& j, double s, const State& r) noexcept;

// The same for two independent systems, lane by lane; each result equals
// solve_loop's for its system.
std::pair<State, State> solve_loop_pair(const Matrix9& ja, double sa, const State& ra, const Matrix9& jb,
                                        double sb, const State& rb) noexcept;

struct Stepper; // the sub-step machinery (vcf.cpp)

// One filter's inputs for a sample (as Vcf::tick takes them).
struct LaneInput {
  double input = 0.0;
  double conductance = 0.0;
  double control = 0.0;
};

// Which code steps three or four filters together: four AVX2 lanes where the
// processor has them (Auto), else, or when asked, pairs of the two lanes any
// x86-64 has. Both give the same bits. For tests and measurements.
enum class LanePath : std::uint8_t { Auto, Portable };
void set_lane_path(LanePath path) noexcept;
// Whether lanes run on AVX2 now.
bool lanes_use_avx2() noexcept;

class Vcf {
public:
  // Oversampling factor 1, 2, 4 or 8 (else the resamplers panic), rate in Hz.
  Vcf(unsigned factor, double rate);

  // One output sample: `input` the source's Norton current (A), `conductance`
  // its conductance (S), `control` the ladder's control current (A). Returns
  // (output voltage, the last sub-step's ladder output before decimation).
  std::pair<double, double> tick(double input, double conductance, double control) noexcept;

  // Filters that advance together: out[i] gets exactly the output filter i's
  // own tick would give. Filters in table mode with `fast` set that run the
  // factor of the first such filter step their sub-steps together, up to
  // MAX_LANES at a time; the others tick alone.
  static constexpr std::size_t MAX_LANES = 4;
  static void tick_lanes(Vcf* const* filters, const LaneInput* in, double* out, std::size_t n) noexcept;

  // tick_lanes for two filters.
  static std::pair<double, double> tick_pair(Vcf& a, Vcf& b, double input_a, double conductance_a,
                                             double control_a, double input_b, double conductance_b,
                                             double control_b) noexcept;

  // Builds spare resamplers for `factor` and fetches the shared operating-point
  // table for (circuit, circuit_temp). Allocates: not for the audio thread.
  void prepare(unsigned factor);

  // Switches to the spare resamplers when `factor` is theirs and differs from
  // the current one; otherwise nothing.
  void set_oversample(unsigned factor) noexcept;

  // Sub-step inputs for the source (a, g) and control current `control`;
  // refreshes the operating point and the prewarp factor when needed.
  SubInputs drive(double a, double g, double control) noexcept;

  // Forces the operating point to be recomputed at the next sub-step (the
  // voice calls it when table_mode changes).
  void invalidate_bias() noexcept { bias_control_ = std::numeric_limits<double>::quiet_NaN(); }

  // Settings the voice writes before a tick.
  VcfCircuit circuit{};
  double circuit_temp = 25.0;     // degrees C
  double prewarp_ceiling = 1.6e4; // Hz; <= 0: no prewarp
  double newton_tol = 1e-10;      // V (1e-4 at HI)
  bool table_mode = false;        // HI: closed-form pair law, bias table, two Newton steps
  bool fast = false;              // any quality below the highest
  bool hi = false;                // high-level output mode
  double drive_gain = 1.0;        // scales in_res where the input pair sees it

  // Inspection.
  const State& state() const noexcept { return x_; }
  void set_state(const State& x) noexcept {
    x_ = x;
    f_valid_ = false;
  }
  const LadderBias& bias() const noexcept { return bias_; }
  double prewarp() const noexcept { return prewarp_p_; }
  unsigned factor() const noexcept { return factor_; }
  double step() const noexcept { return h_; }
  std::uint32_t held_count() const noexcept { return hold_count_; }
  const BiasTable* table() const noexcept { return table_.get(); }
  // Number of operating-point computations so far (table or exact).
  std::uint64_t bias_updates() const noexcept { return bias_updates_; }

private:
  struct Resamplers {
    resample::Interpolator input;
    resample::Interpolator conductance;
    resample::Decimator output;
    explicit Resamplers(unsigned factor) : input(factor), conductance(factor), output(factor) {}
    void reset() noexcept {
      input.reset();
      conductance.reset();
      output.reset();
    }
  };
  friend struct Stepper;

  LadderBias lookup_bias(double c) noexcept;
  // The circuit constants, formed again only when a field they read changes.
  const Consts<double>& consts() noexcept;
  void upsample(double input, double conductance) noexcept;
  // The hi mode and the decimator push of one sub-step's ladder output y.
  void finish_substep(double a, double y) noexcept;

  State x_{};
  State f_{};
  bool f_valid_ = false;
  Matrix9 jac_{};
  State grad_{};
  Warms warms_{};

  LadderBias bias_{};
  double bias_control_ = std::numeric_limits<double>::quiet_NaN();
  double bias_temp_ = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t bias_updates_ = 0;
  std::shared_ptr<const BiasTable> table_;
  std::uint64_t table_temp_bits_ = 0;
  std::uint64_t table_cap_bits_ = 0;
  LadderDevice device_{};
  devices::Bjt device_bjt_{};
  double device_vbc_ = 0.0;
  double device_temp_ = 0.0;
  bool device_valid_ = false;

  bool prewarp_valid_ = false;
  double prewarp_cached_ceiling_ = 0.0;
  double prewarp_p_ = 1.0;
  // Formed with the prewarp factor, whenever the bias or the factor changes.
  StageCoefs coefs_{};

  // The circuit constants and the bits of the fields they were formed from.
  Consts<double> consts_{};
  std::array<std::uint64_t, 16> consts_key_{};
  bool consts_valid_ = false;

  unsigned factor_;
  double h_;
  Resamplers main_;
  Resamplers spare_;
  unsigned spare_factor_;

  std::uint64_t hold_bits_ = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  std::uint32_t hold_count_ = 0;
  std::array<double, resample::Interpolator::MAX_FACTOR> g_up_{};
  std::array<double, resample::Interpolator::MAX_FACTOR> a_up_{};

  double hp_prev_ = 0.0; // previous scaled input of the hi mode
  double hp_lp_ = 0.0;   // its 3 Hz low-pass
  double out_ = 0.0;     // the decimator's most recent output
  double last_y_ = 0.0;  // the last sub-step's ladder output
};

// ---------------------------------------------------------------------------
// The filter's exponential converter.

// A PNP whose base is the converter's input node and whose emitter drives the
// base of the NPN that draws the ladder's control current (79 doubles).
struct FilterExpo {
  double bias_trim = 0.559;      // wiper of the 10 kohm bias trimmer, 0..1
  double bias_res = 68000;       // wiper to the PNP's emitter
  double network_a = 327.0304;   // with network_b: the control sum's fixed leg to 0 V
  double network_b = 1800;
  double network_c = 47000;      // part of the cache key only
  double pnp_collector_res = 330; // PNP collector to the negative supply
  double collector_res = 680;    // ladder bottom to the NPN's collector
  double supply = 10;
  double negative_supply = -10;
  devices::Bjt pnp_model{1e-14, 200, 2e-14, 1.5, 80, 0.3, 4, 10, 0.3, 0.5, 1.5e-11, 0.75, 0.33,
                         8e-12, 0.75, 0.33, 6e-10, 3, 1.5, 1.11, 25};
  devices::Bjt npn_model{1e-14, 200, 2e-14, 1.5, 80, 0.3, 4, 10, 0.3, 0.5, 1.5e-11, 0.75, 0.33,
                         8e-12, 0.75, 0.33, 5e-10, 3, 1.5, 1.11, 25};
  devices::Bjt ladder_model = VcfCircuit{}.bjt;
  std::array<double, 5> divider{220, 150, 150, 150, 150}; // from the supply down
  double divider_foot = 200;
  double input_base_res = 470;

  bool operator==(const FilterExpo&) const = default;

  // The converter solved for input-node voltage v at temperature t.
  struct Node {
    double control;      // the NPN's collector current, A
    double v;            // V
    double emitter;      // the PNP's emitter voltage, V
    double collector;    // the NPN's collector-node voltage, V
    double node_current; // current into the input node, A
  };
  Node at_node(double v, double t) const noexcept;

  // Residuals of the NPN at internal (vbe, vbc) with its base at m.
  struct Q28 {
    double r0; // base loop, V
    double r1; // collector loop, V
    double ic;
    double ib;
    double vc; // collector-node voltage
  };
  Q28 q28(const devices::BjtAt& npn, const devices::BjtAt& ladder, double vbe, double vbc,
          double m) const noexcept;
};

// Collector and base current of the converter transistors' core law
// (maths::expm1, no limiting).
struct CoreCurrents {
  double ic;
  double ib;
};
CoreCurrents core_law(const devices::BjtAt& at, double vaf, double vbe, double vbc) noexcept;

// ln(control current) and input-node current of a converter over input-node
// voltages -0.8 + 0.001 k V, k = 0..1600.
struct ExpoTable {
  static constexpr std::size_t SIZE = 1601;
  static constexpr double FIRST = -0.8;
  static constexpr double STEP = 0.001;

  std::array<double, SIZE> ln_current{};
  std::array<double, SIZE> node_current{};
  FilterExpo expo{};
  double temperature = 0.0;

  // Solves the converter at every table voltage (1601 solves) on up to
  // `threads` threads (0: one per hardware thread); the same table whatever
  // the count.
  static ExpoTable make(const FilterExpo& expo, double t, unsigned threads = 0);
  // The process-wide table for (expo, t), built on first request.
  static std::shared_ptr<const ExpoTable> shared(const FilterExpo& expo, double t);

  // Control current (A) and input-node voltage (V) for the Norton equivalent
  // (current i, conductance g) of everything else on the input node: two
  // fixed-point steps of g v = i + node_current(v) from v = i / g. The
  // current is at most the table's last (what the converter passes with its
  // input node at the top of the table); a node voltage that is not a number
  // gives the table's first entry.
  inline std::pair<double, double> current_and_node(double i, double g) const noexcept {
    const double v0 = i / g;
    const double va = (i + node(v0)) / g;
    double vb = (i + node(va)) / g;
    if (!std::isfinite(vb)) vb = vb > 0.0 ? FIRST + STEP * static_cast<double>(SIZE - 1) : FIRST;
    double l = table_hermite(ln_current.data(), SIZE, FIRST, STEP, vb).value;
    if (!(l <= ln_current[SIZE - 1])) l = ln_current[SIZE - 1];
    return {ulp::exp(l), vb};
  }

private:
  double node(double v) const noexcept { return table_hermite(node_current.data(), SIZE, FIRST, STEP, v).value; }
};

// Process-wide cache of converter tables; never destroyed (see BIAS_TABLES).
extern shared::Shared<FilterExpo, ExpoTable>& EXPO_TABLES;

} // namespace zt41::vcf
