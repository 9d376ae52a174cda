#pragma once
// The voice's voltage-controlled amplifier: three differential transistor
// pairs with current-source tails (pair 1 driven by the loudness contour,
// pair 2 by the bias input, and the PNP output pair), a bias ladder with two
// decoupled nodes, an input coupling capacitor and an output coupling
// capacitor into a 1 kohm + 10 kohm load.
//
// A voice holds two copies of one Vca: the control side (`control`) turns the
// loudness contour into a VcaDrive record every sample; the signal side
// (`signal`) carries the filter output through the pairs with that record.
// At the reduced-cost quality the control side reads a precomputed
// DriveTable shared process-wide per component record and temperature.
//
// Units: volts, ohms, amperes, farads, seconds, degrees Celsius.
// Thread: one Vca per thread; no tick allocates or locks. prepare_potato
// builds or looks up the drive table under a process-wide lock and must run
// where voices are built, never on the audio thread.
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zt41/devices.hpp"
#include "zt41/junction.hpp"

namespace zt41::vca {

// Component record: 37 circuit values P0..P36 (documented in vca.cpp), then
// transistor set A (the NPN pairs and tails) and set B (the PNP output pair).
struct VcaCircuit {
  std::array<double, 37> p{};
  devices::Bjt a{};
  devices::Bjt b{};

  // Field-wise IEEE equality (the drive-table cache keys on it).
  bool operator==(const VcaCircuit&) const = default;

  // The voice's component values (trims at 0.564 and 0.496).
  static VcaCircuit standard() noexcept;
};

// The operating point handed from the control side to the signal side.
// D0..D2 tail currents of pair 1, pair 2 and the output pair (A); D3 supply
// node of the pair-2 loads (V); D4 second bias-node voltage, the input DC
// reference (V); then per pair (D5, D10, D15 first) five values for one
// transistor at half the tail current: collector-to-emitter current ratio,
// base current, base-current swing, thermal factor, thermal voltage.
struct VcaDrive {
  std::array<double, 20> d{};
};

// Results of one pass through the signal path.
struct PathResult {
  double out_node = 0.0;   // output node voltage
  double pair2_node = 0.0; // pair-2 output node voltage
  double base_current = 0.0; // pair-1 base current
  double input_node = 0.0; // input node voltage
  double pair2_diff = 0.0; // pair-2 current difference (as a voltage across the trims)
  double pair2_node_diff = 0.0;
  double tanh = 0.0;       // output pair's tanh value
};

// Precomputed bias solutions for the reduced-cost quality. A row holds 74
// values: entries 0..23 (D0..D19 with D4 = N2, then Id, Ia, Ib, Ic), the
// bias-node voltages N1, N2 (24, 25) and the derivatives of entries 0..23
// with respect to N1 (26..49) and N2 (50..73).
struct DriveTable {
  static constexpr std::size_t ROW = 74;
  static constexpr std::size_t ENTRIES = 24;
  static constexpr std::size_t CONTROL_ROWS = 201; // x = -1 .. 9 V in 0.05 V
  static constexpr std::size_t DIRECT_X = 101;     // x = -1 .. 9 V in 0.1 V
  static constexpr std::size_t DIRECT_A = 121;     // bias input -1 .. 11 V in 0.1 V
  using Row = std::array<double, ROW>;

  std::vector<Row> control; // 201 rows, bias input from the record
  std::vector<Row> direct;  // 121 x 101 rows, row k * 101 + j, series resistor 0

  // Builds the table for a record and temperature (about 12,400 rows of
  // bias solves; seconds of work on one thread) on up to `threads` threads
  // (0: one per hardware thread); the same table whatever the count. Any
  // thread but the audio thread.
  static DriveTable build(const VcaCircuit& circuit, double temperature, unsigned threads = 0);

  // The process-wide table for (record, temperature), built on a miss while
  // holding the cache's lock. Any thread but the audio thread.
  static std::shared_ptr<const DriveTable> for_circuit(const VcaCircuit& circuit, double temperature);
};

class Vca {
public:
  // Copies the record, sets 25 degrees C, dt = 1 / rate and the control
  // interval max(round(rate / 3000), 1), then settles at `control` volts.
  Vca(const VcaCircuit& circuit, double rate, double control);

  // Brings the bias nodes and the three capacitors to their rest values at
  // control input x, and leaves both interpolation slots equal.
  void settle(double x) noexcept;

  // One evaluation of the signal path; see vca.cpp for the arguments.
  PathResult path(const VcaDrive& drive, bool no_input, double input, double c_in, double node,
                  double c_out, double source) noexcept;

  // One sample of the signal side: (output voltage, new output-capacitor voltage).
  std::pair<double, double> signal(const VcaDrive& drive, double input) noexcept;

  // Up to MAX_LANES signal sides a sample together (more in groups of
  // four): out[i] is vcas[i]->signal(*drives[i], inputs[i]).first, bit for
  // bit. VCAs on the warm output-pair form with the first one's constants
  // share the lanes; the others step alone. AVX2 where the processor has it
  // (vcf::set_lane_path decides as for the filters), else the same lanes in
  // halves.
  static constexpr std::size_t MAX_LANES = 4;
  static void signal_lanes(Vca* const* vcas, const VcaDrive* const* drives, const double* inputs, double* out,
                           std::size_t n) noexcept;
  struct LaneBody;

  // The drive record of the present bias results, without solving.
  VcaDrive drive() const noexcept;

  // One sample of the control side at control input x (the loudness contour).
  VcaDrive control(double x) noexcept;

  // Full DC operating point at control input x: writes the bias results and
  // returns the output pair's swing, Early factor, thermal factor and ratio.
  std::array<double, 4> solve_bias(double x) noexcept;

  // Looks up (building on a miss) the drive table for this record and
  // temperature and keeps a shared reference. Never on the audio thread.
  void prepare_potato();

  // Written by the voice before each control sample.
  void set_bias_input(double series_r, double voltage) noexcept {
    c_.p[17] = series_r;
    c_.p[18] = voltage;
  }
  void set_potato(bool potato) noexcept { potato_ = potato; }
  void set_interval(int samples) noexcept { interval_ = samples; }
  // Fast flag: quality is not the highest (looser pair tolerance, warm
  // output-pair form).
  void set_fast(bool fast) noexcept { fast_ = fast; }
  // A-440 tone voltage added to the pair-2 output node (signal side).
  void set_tone(double v) noexcept { tone_ = v; }

  // Inspection.
  const VcaCircuit& circuit() const noexcept { return c_; }
  // The bias input as last written: its series resistance (ohms) and its
  // source voltage (V).
  double bias_resistance() const noexcept { return c_.p[17]; }
  double bias_voltage() const noexcept { return c_.p[18]; }
  int interval() const noexcept { return interval_; }
  const std::shared_ptr<const DriveTable>& table() const noexcept { return table_; }
  std::pair<double, double> bias_nodes() const noexcept { return {n1_, n2_}; }
  void set_bias_nodes(double n1, double n2) noexcept {
    n1_ = n1;
    n2_ = n2;
  }
  double last_control() const noexcept { return last_x_; }
  bool last_warm() const noexcept { return last_warm_; }
  double output_capacitor() const noexcept { return c_out_; }
  // Full bias solves run by `control` so far (forced or scheduled).
  std::uint64_t bias_solves() const noexcept { return bias_solves_; }
  // The 24 table entries of the present bias results (D0..D19 with D4 = N2,
  // then Id, Ia, Ib, Ic).
  std::array<double, DriveTable::ENTRIES> entries() const noexcept;

private:
  // Small-signal values of one pair transistor at half its tail current.
  struct Small {
    double ratio, ib, swing, thermal, vt, early;
  };
  // Every bias result; all doubles so that slots interpolate field by field.
  struct Bias {
    std::array<double, 3> tail;      // tail currents I1, I2, I3
    std::array<double, 3> vbc;       // pair base-collector estimates
    double supply;                   // pair-2 load supply node (D3)
    double second;                   // second ladder node
    double ladder;                   // ladder node
    double ia, ib, ic, id;           // supply currents
    std::array<Small, 3> small;
    std::array<double, 2> drop;      // pair base to common node at the solve
    std::array<double, 2> half;      // half tail current at the solve (floored)
    std::array<double, 2> tail_copy; // tail currents of pairs 1 and 2 at the solve
  };
  static constexpr std::size_t BIAS_WORDS = sizeof(Bias) / sizeof(double);
  struct Junctions {
    std::array<devices::TailState, 3> tails;
    std::array<devices::JunctionState, 2> refine;
  };

  // The signal path's circuit algebra: formed once from the component
  // record and the time step (only the bias input, P17 and P18, changes
  // after construction, and the signal path does not read it).
  struct PathConsts {
    double rs = 0.0;      // input divider's source resistance
    double div = 0.0;     // input divider's ratio
    double ra = 0.0, rb = 0.0; // pair-1 collector resistances with the trim
    double sa = 0.0, sb = 0.0; // pair-2 loads with the trim
    double u_r = 0.0;     // pair-2 output node resistance
    double node_r = 0.0;  // P19 + sa
    double load = 0.0;    // P26 + P27
    double g = 0.0;       // output node conductance
    double gp = 0.0;      // sa / (P19 + sa)
    // The three capacitor updates' trapezoid factors k and dt / tau.
  
    double k1 = 0.0, dt_tau1 = 0.0, k2 = 0.0, dt_tau2 = 0.0, k3 = 0.0, dt_tau3 = 0.0;
  };
  void form_path_consts() noexcept;
  // On the warm output-pair form with the signal path constants of `first`.
  bool joins_lanes_with(const Vca& first) const noexcept;

  void ladder(Bias& b) const noexcept;
  void fast_bias(double x) noexcept;
  VcaDrive assemble(const Bias& b) const noexcept;
  void bias_node_step(double ia, double ib, double ic, double id) noexcept;
  std::pair<double, double> rest_nodes(const Bias& b) const noexcept;
  VcaDrive table_drive(double x) noexcept;
  static void interpolate(Bias& out, const Bias& prev, const Bias& next, double h) noexcept;
  friend struct DriveTable;

  VcaCircuit c_;
  devices::BjtAt at_a_{}, at_b_{};
  double temp_ = 25.0;
  double dt_ = 1.0 / 48000.0;

  PathConsts pc_{};
  Junctions junctions_{};
  Bias bias_{};
  Bias prev_{}, next_{};
  int interval_ = 1;
  std::uint64_t counter_ = 0;
  double last_x_ = 0.0;
  double last_vbias_ = 0.0;
  double last_r17_ = 0.0;

  double c_in_ = 0.0, c2_ = 0.0, c_out_ = 0.0;
  double n1_ = 0.0, n2_ = 0.0;
  double in_ref_ = 0.0;
  double tone_ = 0.0;
  std::array<devices::PairWarm, 3> pairs_{};
  double l_ = 0.0;

  std::shared_ptr<const DriveTable> table_;
  bool fast_ = false;
  bool potato_ = false;
  bool prev_fast_ = false;
  bool last_warm_ = false;
  std::uint64_t bias_solves_ = 0;
};

} // namespace zt41::vca
