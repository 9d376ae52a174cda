#include "zt41/linear.hpp"

#include <string>

#include "zt41/maths.hpp"

namespace zt41::mna {

linear::SmallSignal Circuit::small_signal(std::uint64_t input) {
  constexpr double nudge = 1e-6; // V
  auto [f0, g] = residual_and_jacobian(DC, 0.0);
  const double saved = v[input];
  v[input] = saved + nudge;
  auto f1 = residual_and_jacobian(DC, 0.0).first;
  v[input] = saved;
  const std::size_t n = unknowns();
  linear::SmallSignal ss;
  ss.n = n;
  ss.g = std::move(g);
  ss.b.assign(n, 0.0);
  for (std::size_t i = 0; i < std::min(f0.size(), f1.size()); ++i) ss.b[i] = (f1[i] - f0[i]) / nudge;
  ss.c.assign(n * n, 0.0);
  for (std::size_t e = 0; e < parts.size(); ++e) {
    const auto k = static_cast<std::uint8_t>(parts[e].kind);
    if (k < 1 || k > 4) continue;
    const double cap = charge(v, e).second;
    const std::uint64_t a = parts[e].a;
    const std::uint64_t b = parts[e].b;
    const bool ua = a >= held;
    const bool ub = b >= held;
    if (ua) ss.c[(a - held) * n + (a - held)] += cap;
    if (ub) ss.c[(b - held) * n + (b - held)] += cap;
    if (ua && ub) {
      ss.c[(a - held) * n + (b - held)] -= cap;
      ss.c[(b - held) * n + (a - held)] -= cap;
    }
  }
  return ss;
}

} // namespace zt41::mna

namespace zt41::linear {

void solve_complex(std::size_t n, std::span<std::complex<double>> a,
                   std::span<std::complex<double>> rhs) noexcept {
  auto mag = [](std::complex<double> z) { return maths::hypot(z.real(), z.imag()); };
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t best = j;
    double best_mag = mag(a[j * n + j]);
    for (std::size_t r = j + 1; r < n; ++r) {
      const double m = mag(a[r * n + j]);
      if (m >= best_mag) {
        best = r;
        best_mag = m;
      }
    }
    if (best != j) {
      for (std::size_t c = 0; c < n; ++c) std::swap(a[j * n + c], a[best * n + c]);
      std::swap(rhs[j], rhs[best]);
    }
    const std::complex<double> pivot = a[j * n + j];
    for (std::size_t r = j + 1; r < n; ++r) {
      const std::complex<double> f = a[r * n + j] / pivot;
      if (f == std::complex<double>(0.0, 0.0)) continue;
      for (std::size_t c = j; c < n; ++c) a[r * n + c] -= f * a[j * n + c];
      rhs[r] -= f * rhs[j];
    }
  }
  for (std::size_t j = n; j-- > 0;) {
    std::complex<double> s = rhs[j];
    for (std::size_t c = j + 1; c < n; ++c) s -= a[j * n + c] * rhs[c];
    rhs[j] = s / a[j * n + j];
  }
}

std::complex<double> SmallSignal::response(std::size_t k, double f) const {
  if (k >= n) {
    zt41::panic("index out of bounds: the len is " + std::to_string(n) + " but the index is " +
               std::to_string(k));
  }
  const double w = 6.283185307179586 * f;
  std::vector<std::complex<double>> a(n * n);
  for (std::size_t i = 0; i < n * n; ++i) a[i] = {g[i], w * c[i]};
  std::vector<std::complex<double>> rhs(n);
  for (std::size_t i = 0; i < n; ++i) rhs[i] = {-b[i], 0.0};
  solve_complex(n, a, rhs);
  return rhs[k];
}

Discrete SmallSignal::discrete(double step_h) const {
  Discrete d;
  d.n = n;
  d.m.assign(n * n, 0.0);
  d.input.assign(n, 0.0);
  d.state.assign(n, 0.0);
  d.next.assign(n, 0.0);
  d.work.assign(3 * n * n, 0.0);
  d.last_input = 0.0;
  d.rebuild(*this, step_h);
  return d;
}

void Discrete::rebuild(const SmallSignal& ss, double step_h) noexcept {
  if (ss.n != n) {
    zt41::panic("assertion `left == right` failed\n  left: " + std::to_string(ss.n) +
               "\n right: " + std::to_string(n));
  }
  double* ap = work.data();          // A+ (reduced to the identity)
  double* inv = work.data() + n * n; // becomes A+^-1
  double* am = work.data() + 2 * n * n;
  for (std::size_t i = 0; i < n * n; ++i) {
    ap[i] = ss.g[i] / 2.0 + ss.c[i] / step_h;
    am[i] = ss.c[i] / step_h - ss.g[i] / 2.0;
    inv[i] = 0.0;
  }
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  // Gauss-Jordan with partial pivoting.
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t best = j;
    double best_mag = std::fabs(ap[j * n + j]);
    for (std::size_t r = j + 1; r < n; ++r) {
      const double m_r = std::fabs(ap[r * n + j]);
      if (m_r >= best_mag) {
        best = r;
        best_mag = m_r;
      }
    }
    if (best != j) {
      for (std::size_t c = 0; c < n; ++c) {
        std::swap(ap[j * n + c], ap[best * n + c]);
        std::swap(inv[j * n + c], inv[best * n + c]);
      }
    }
    const double pivot = ap[j * n + j];
    for (std::size_t c = 0; c < n; ++c) {
      ap[j * n + c] /= pivot;
      inv[j * n + c] /= pivot;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == j) continue;
      const double f = ap[r * n + j];
      if (f == 0.0) continue;
      for (std::size_t c = 0; c < n; ++c) {
        ap[r * n + c] -= f * ap[j * n + c];
        inv[r * n + c] -= f * inv[j * n + c];
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    double gi = 0.0;
    for (std::size_t k = 0; k < n; ++k) gi += inv[i * n + k] * ss.b[k];
    input[i] = -0.5 * gi;
    for (std::size_t j = 0; j < n; ++j) {
      double acc = 0.0;
      for (std::size_t k = 0; k < n; ++k) acc += inv[i * n + k] * am[k * n + j];
      m[i * n + j] = acc;
    }
  }
  h = step_h;
}

} // namespace zt41::linear
