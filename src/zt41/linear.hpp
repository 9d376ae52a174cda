#pragma once
// Small-signal models of a circuit at its DC operating point, evaluated in the
// frequency domain or discretised with the trapezoidal rule into a state-space
// model stepped once per sample. Matrices are dense, row-major, n x n over the
// circuit's unknowns.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "zt41/mna.hpp"

namespace zt41::linear {

class Discrete;

// G x + C dx/dt + b u = 0 for node-voltage deviations x (V) and the input
// deviation u (V).
struct SmallSignal {
  std::vector<double> g; // conductance matrix (S): the DC Jacobian
  std::vector<double> c; // capacitance matrix (F)
  std::vector<double> b; // d residual / d input voltage (S)
  std::size_t n = 0;

  // Response of unknown k to a unit input at frequency f (Hz). Panics when
  // k >= n.
  std::complex<double> response(std::size_t k, double f) const;
  // A trapezoidal model for step h (s), zero state.
  Discrete discrete(double h) const;
};

// x(k+1) = M x(k) + g (u(k+1) + u(k)).
class Discrete {
public:
  // Re-discretises for step h (s) in place (no allocation). Panics when the
  // model's size differs from this one.
  void rebuild(const SmallSignal& ss, double h) noexcept;

  // Advances one step with input u; the node deviations are then in `state`.
  // n^2 + n multiply-adds, no allocation.
  inline void step(double u) noexcept {
    const double s = u + last_input;
    for (std::size_t i = 0; i < n; ++i) {
      double acc = s * input[i];
      const double* row = m.data() + i * n;
      for (std::size_t j = 0; j < n; ++j) acc += row[j] * state[j];
      next[i] = acc;
    }
    std::swap(state, next);
    last_input = u;
  }

  std::vector<double> m;     // state transition, n x n
  std::vector<double> input; // input vector
  std::vector<double> state;
  std::vector<double> next;
  std::vector<double> work; // 3 n^2
  std::size_t n = 0;
  double last_input = 0;
  double h = 0; // step the model was discretised for (s)
};

// In-place complex Gaussian elimination with partial pivoting: on return `rhs`
// holds the solution of matrix * x = rhs. No test for a zero pivot.
void solve_complex(std::size_t n, std::span<std::complex<double>> matrix,
                   std::span<std::complex<double>> rhs) noexcept;

} // namespace zt41::linear
