#pragma once
// Modified nodal analysis: a netlist of resistors, capacitors, junctions,
// depletion and diffusion charges, bipolar transistors and JFETs, solved by a
// Newton iteration (junction-voltage limiting, no damping) on a recorded sparse
// LU program, and advanced in time by theta-method steps.
//
// Units throughout: volts, amperes, ohms, farads, seconds, degrees Celsius,
// all in double precision.
//
// Threading: a Circuit has no internal synchronisation; it belongs to one voice
// part and is used by one thread at a time. Construction allocates (voice build
// time); `newton`, `step`, `load` and `accept` allocate nothing.
#include "zt41/panic.hpp"
#include "zt41/devices.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zt41::linear {
struct SmallSignal;
}

namespace zt41::mna {

// Largest number of solved (not driven) nodes in one circuit: rows of the
// Jacobian are held as 64-bit sets.
inline constexpr std::size_t MAX_UNKNOWNS = 64;

// Element kinds, in the numbering the netlist stores.
enum class Kind : std::uint8_t {
  Resistor = 0,
  Capacitor = 1,
  Junction = 2,
  DepletionCharge = 3,
  DiffusionCharge = 4,
  BjtCore = 5,
  JfetCore = 6,
};

// The nine derived constants of a depletion law: c1..c6 are the Taylor
// coefficients of (1+f)^-m, F1..F3 the constants of the linear-capacitance
// continuation above fc*vj.
struct DepletionConsts {
  double c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0, c6 = 0;
  double f1 = 0, f2 = 0, f3 = 0;
};

// Cache of one depletion evaluation: x0 = 1 - v/vj and g0 = x0^-m; NaN until
// first filled.
struct DepletionCache {
  double x0 = std::numeric_limits<double>::quiet_NaN();
  double g0 = std::numeric_limits<double>::quiet_NaN();
};

// Depletion-layer charge: zero-bias capacitance cj0 (F), built-in potential vj
// (V), grading m, forward-bias coefficient fc (capacitance linear above fc*vj).
struct Depletion {
  double cj0 = 0, vj = 0, m = 0, fc = 0;

  bool operator==(const Depletion&) const = default;

  // The constants `add` stores for an element holding this law.
  DepletionConsts consts() const noexcept;
  // Exact law at junction voltage v: (charge in C, capacitance in F).
  std::pair<double, double> charge(double v) const noexcept;
  // Same values, reusing `consts` above fc*vj and, below it, a sixth-order
  // series around the cached point when 1 - v/vj moved by less than 2^-8
  // relative; otherwise evaluates exactly and refills the cache.
  std::pair<double, double> charge_near(DepletionCache& cache, const DepletionConsts& consts,
                                        double v) const noexcept;
};

// Diffusion (transit-time) charge of a junction with saturation current `is`
// (A), emission voltage `nvt` (V) and transit time `tt` (s); exponential up to
// 1 V and continued linearly above. Returns (charge, capacitance).
std::pair<double, double> diffusion_charge(double v, double is, double nvt, double tt) noexcept;

// One netlist element. Which fields are used depends on `kind`:
//   Resistor        a, b, resistance
//   Capacitor       a, b, capacitance
//   Junction        a (anode), b (cathode), is, nvt, tt, depletion
//   DepletionCharge a, b, depletion
//   DiffusionCharge a, b, is, nvt, tt
//   BjtCore         a (collector), b (base), c (emitter), bjt, vaf, pnp
//   JfetCore        a (drain), b (gate), c (source), jfet
// Currents of kinds 0-4 flow from a to b; positive charge is on a against b.
struct Part {
  Kind kind = Kind::Resistor;
  std::uint8_t pnp = 0;
  std::uint64_t a = 0, b = 0, c = 0;
  double resistance = 0;  // ohm
  double capacitance = 0; // F
  double is = 0;          // A
  double nvt = 0;         // V
  double tt = 0;          // s
  Depletion depletion{};
  devices::BjtAt bjt{};
  double vaf = 0; // V, +infinity for none
  Jfet jfet{};

  static Part resistor(std::uint64_t a, std::uint64_t b, double ohms) noexcept;
  static Part capacitor(std::uint64_t a, std::uint64_t b, double farads) noexcept;
  static Part junction(std::uint64_t anode, std::uint64_t cathode, double is, double nvt,
                       double tt, Depletion depletion) noexcept;
  static Part depletion_charge(std::uint64_t a, std::uint64_t b, Depletion depletion) noexcept;
  static Part diffusion_charge(std::uint64_t a, std::uint64_t b, double is, double nvt,
                               double tt) noexcept;
  static Part bjt_core(std::uint64_t collector, std::uint64_t base, std::uint64_t emitter,
                       const devices::BjtAt& at, double vaf, bool pnp) noexcept;
  static Part jfet_core(std::uint64_t drain, std::uint64_t gate, std::uint64_t source,
                        const Jfet& model) noexcept;
};

// Stamp positions of one element group. NONE marks a driven node (no entry).
struct Slot {
  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t row_p = 0, row_n = 0; // residual rows receiving +I and -I
  std::array<std::uint32_t, 3> jac_p{}, jac_n{}; // Jacobian positions row*n + column
};

// The error of a Newton solve that did not converge: the iteration count it
// stopped at and the largest residual magnitude of its last load (A), or
// +infinity when it was given no iterations.
struct NoConvergence {
  std::uint64_t iterations = 0;
  double residual = 0;
};
// "NoConvergence { iterations: 100, residual: 0.001 }"
std::string to_string(const NoConvergence& e);
std::ostream& operator<<(std::ostream& os, const NoConvergence& e);

// A list with a capacity fixed at construction that is kept across copies, so
// that a cloned circuit records into its buffers without allocating. Pushing
// past the capacity grows it (the only allocation; the LU sizes rule it out).
template <class T>
class Bounded {
public:
  Bounded() = default;
  explicit Bounded(std::size_t capacity) : buf_(capacity) {}
  void clear() noexcept { len_ = 0; }
  void truncate(std::size_t n) noexcept {
    if (n < len_) len_ = n;
  }
  void push(const T& x) {
    if (len_ == buf_.size()) buf_.push_back(x);
    else buf_[len_] = x;
    ++len_;
  }
  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return buf_.size(); }
  T& operator[](std::size_t i) noexcept { return buf_[i]; }
  const T& operator[](std::size_t i) const noexcept { return buf_[i]; }

private:
  std::vector<T> buf_;
  std::size_t len_ = 0;
};

// The recorded elimination of one sparsity pattern and pivot sequence, and its
// compiled form (flat index operations replayed while the pivots hold).
struct LuProgram {
  static constexpr std::size_t PAIR_CAPACITY = 4096;

  struct Op {
    std::uint16_t target; // position r*n + k of the entry to eliminate
    std::uint16_t row;    // the row r
    std::uint16_t first;  // first pair index
    std::uint16_t end;    // one past the last pair index
  };
  struct Pair {
    std::uint16_t dst; // r*n + c
    std::uint16_t src; // k*n + c
  };
  struct Back {
    std::uint16_t position; // k*n + c
    std::uint16_t column;   // c
  };

  LuProgram() : LuProgram(0) {}
  explicit LuProgram(std::size_t n);

  Bounded<std::uint8_t> candidates;
  Bounded<std::uint8_t> pivot_row;
  Bounded<std::uint8_t> below;
  std::vector<std::uint64_t> column_snapshots; // n steps x 64 sets
  std::vector<std::uint64_t> row_snapshots;    // n steps x 64 sets
  Bounded<Op> ops;
  Bounded<Pair> pairs;
  Bounded<Back> back;
  std::array<std::uint16_t, 65> candidate_ends{};
  std::array<std::uint16_t, 65> pivot_row_ends{};
  std::array<std::uint16_t, 65> below_ends{};
  std::array<std::uint16_t, 65> op_ends{};
  std::array<std::uint16_t, 65> back_ends{};
  std::array<std::uint8_t, 64> pivots{};
  std::uint64_t recorded_mode = 0;
  std::uint64_t recorded_size = 0;
  bool recorded = false;
  bool compiled = false;
};

// Structural pattern of one solve mode: per column the set of nonzero rows,
// per row the set of nonzero columns.
struct Pattern {
  std::array<std::uint64_t, 64> columns{};
  std::array<std::uint64_t, 64> rows{};
};

// Solve modes.
inline constexpr std::uint64_t DC = 0;        // operating point: reactive elements stamp nothing
inline constexpr std::uint64_t TRANSIENT = 1; // step of dt: theta-method companion models

class Circuit {
public:
  // `nodes` nodes of which the first `held` are driven by the caller (node 0 is
  // always driven). Panics unless 1 <= held <= nodes, or with more than 64
  // unknowns.
  Circuit(std::size_t nodes, std::size_t held);

  // Appends a solved node (0 V) and returns its index.
  std::uint64_t node();
  // Appends an element and returns its index in `parts`.
  std::size_t add(const Part& part);
  // A transistor from its model at `temperature` (degrees C): series resistors
  // on new internal nodes, the core, depletion and diffusion charges.
  void add_bjt(std::uint64_t collector, std::uint64_t base, std::uint64_t emitter,
               const devices::Bjt& model, bool pnp, double temperature);
  // A JFET: series resistors, the core and two gate junctions. Returns the index
  // of the last element added.
  std::size_t add_jfet(std::uint64_t drain, std::uint64_t gate, std::uint64_t source,
                       const Jfet& model);

  std::size_t unknowns() const noexcept { return nodes - held; }

  // Newton solve in `mode` (DC or TRANSIENT; dt in seconds used by TRANSIENT)
  // with at most `cap` iterations. `v` holds the last iterate on return,
  // converged or not. Allocates nothing.
  std::expected<std::uint64_t, NoConvergence> newton(std::uint64_t mode, std::uint64_t cap,
                                                     double dt) noexcept;
  // Evaluates every element into `residual` and `jacobian`; true when a
  // junction voltage was limited.
  bool load(std::uint64_t mode, double dt) noexcept;
  // Adds `value` to the residual and the derivatives to the Jacobian at the
  // positive row of `slot` of `element`, subtracts them at the negative row.
  inline void stamp_at(std::size_t element, std::size_t slot, const std::array<double, 3>& d,
                       std::size_t columns, double value) noexcept;
  // Residual and Jacobian at the present voltages with nothing limited (copies).
  std::pair<std::vector<double>, std::vector<double>> residual_and_jacobian(std::uint64_t mode,
                                                                            double dt);

  // One transient step of dt seconds; on failure the circuit is left exactly as
  // before the step. Allocates nothing.
  std::expected<std::uint64_t, NoConvergence> step(double dt) noexcept;
  // Stores the charge history after a converged solve: DC starts it, TRANSIENT
  // advances it.
  void accept(std::uint64_t mode, double dt) noexcept;
  // Exact charge and capacitance of one element at the given node voltages;
  // (0, 0) for kinds without charge.
  std::pair<double, double> charge(std::span<const double> voltages,
                                   std::size_t element) const noexcept;

  // Linearisation at the present (converged DC) voltages with respect to the
  // voltage of `input` (a driven node).
  linear::SmallSignal small_signal(std::uint64_t input);

  // Sizes.
  std::size_t nodes = 0;
  std::size_t held = 0;

  // Voltages, one per node.
  std::vector<double> v;
  std::vector<double> v_prev;
  std::vector<double> v_prev2;
  std::vector<double> v_saved;

  // Elements and their parallel state.
  std::vector<Part> parts;
  std::vector<double> conductance; // 1/R for resistors, else 0; the stamp reads this
  std::vector<std::array<double, 2>> limited;
  std::vector<double> vcrit;
  std::vector<DepletionConsts> depletion_consts;
  std::vector<DepletionCache> depletion_cache; // of the depletion law of kinds 2 and 3
  std::vector<double> q_prev;
  std::vector<double> i_prev;
  std::vector<std::array<double, 3>> linearised; // charge, capacitance, voltage
  std::vector<std::array<Slot, 3>> slots;

  std::vector<std::uint32_t> nonlinear; // kinds 2, 5, 6
  std::vector<std::uint32_t> reactive;  // kinds 1, 2, 3, 4

  // Solve workspace over the n unknowns.
  std::vector<double> jacobian; // n x n, row-major
  std::vector<double> residual;
  std::vector<double> delta;
  LuProgram lu;
  std::array<Pattern, 2> patterns{};
  bool pattern_built = false;
  bool charges_linearised = false;

  // Settings.
  double abstol = 1e-9;
  double reltol = 1e-9;
  std::uint64_t max_iterations = 100;
  double theta = 1.0;
  // Largest extrapolated move (V) of any unknown for which a step predicts.
  std::optional<double> predict_limit{};

  // Step history (s).
  double dt_prev = 0;
  double dt_prev2 = 0;

  // Statistics.
  std::uint64_t last_iterations = 0;
  std::uint64_t solves = 0;
  std::uint64_t total_iterations = 0;
  std::uint64_t lu_recordings = 0;
  std::uint64_t lu_recorded_from = 0;
  // Converged solves by iterations: 1, 2, 3, 4, 5-8, 9-16, 17-32; the last
  // bucket takes 33 and more and every failed solve.
  std::array<std::uint64_t, 8> iteration_counts{};

private:
  void check_node(std::uint64_t node) const;
  // A series resistance of `ohms` (when above 0) moves `terminal` onto a new
  // internal node that starts at the terminal's voltage.
  void add_series(std::uint64_t& terminal, double ohms);
  void build_patterns() noexcept;
  void solve_lu(std::uint64_t mode) noexcept;
  void lu_lists(std::uint64_t mode, std::size_t k0) noexcept;
  // The last evaluated junction voltages of every nonlinear element set to the
  // present ones; with `cap_at_vcrit` junction voltages above vcrit start at
  // vcrit so that the first load limits from there.
  void seed_limits(bool cap_at_vcrit) noexcept;
  // Theta-method companion of a charge q with capacitance cap (F): current (A)
  // and conductance (S).
  std::pair<double, double> companion(std::size_t element, double q, double cap,
                                      double dt) const noexcept;
};

inline void Circuit::stamp_at(std::size_t element, std::size_t slot,
                              const std::array<double, 3>& d, std::size_t columns,
                              double value) noexcept {
  const Slot& s = slots[element][slot];
  if (s.row_p != Slot::NONE) {
    residual[s.row_p] += value;
    for (std::size_t j = 0; j < columns; ++j) {
      if (s.jac_p[j] != Slot::NONE) jacobian[s.jac_p[j]] += d[j];
    }
  }
  if (s.row_n != Slot::NONE) {
    residual[s.row_n] -= value;
    for (std::size_t j = 0; j < columns; ++j) {
      if (s.jac_n[j] != Slot::NONE) jacobian[s.jac_n[j]] -= d[j];
    }
  }
}

// pn-junction voltage limiting: the new junction voltage to evaluate at, given
// the proposed `vnew`, the last evaluated `vold`, the thermal voltage and vcrit.
double limit_junction(double vnew, double vold, double vt, double vcrit) noexcept;
// FET gate voltage limiting around the threshold `vto`.
double limit_fet(double vnew, double vold, double vto) noexcept;

} // namespace zt41::mna
