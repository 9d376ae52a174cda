// The ladder filter's equations, their sparse linear solve and the per-sample
// step (single and paired). The equations and the solve are written once as
// templates over a scalar and a pair of lanes, so a paired HI step computes
// exactly what two single steps compute, two values per operation.
#include "zt41/vcf.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <span>
#include <type_traits>

#include "zt41/unconverged.hpp"

namespace zt41::vcf {

shared::Shared<VcfCircuit, BiasTable>& BIAS_TABLES = *new shared::Shared<VcfCircuit, BiasTable>;

namespace {

using Lane2 = double __attribute__((vector_size(16)));
using Lane4 = double __attribute__((vector_size(32)));
// Four-lane values pass only between functions of this file, all compiled
// into the same caller, so the argument-passing rule that differs between
// AVX and plain x86-64 is never seen at a call.
#pragma GCC diagnostic ignored "-Wpsabi"

// Lanes of a lane type (1 for a scalar).
template <class T>
inline constexpr std::size_t WIDTH = sizeof(T) / sizeof(double);

template <class T>
inline T splat(double v) noexcept {
  if constexpr (std::is_same_v<T, double>) return v;
  else {
    T r{};
    for (std::size_t l = 0; l < WIDTH<T>; ++l) r[l] = v;
    return r;
  }
}

template <class T>
inline T magnitude(T v) noexcept {
  if constexpr (std::is_same_v<T, double>) return std::fabs(v);
  else return v < 0.0 ? -v : v;
}

// Whether every lane of a comparison mask is set.
template <class M>
inline bool all_lanes(M m) noexcept {
  for (std::size_t l = 0; l < sizeof(M) / sizeof(m[0]); ++l)
    if (!m[l]) return false;
  return true;
}

template <class T>
using MatrixT = std::array<std::array<T, 9>, 9>;

bool all_finite(const State& x) noexcept {
  for (double v : x)
    if (!std::isfinite(v)) return false;
  return true;
}

// The filter's three inputs and its drive gain as a sub-step may use them: a
// non-finite input counts as 0 (a drive gain as 1), a conductance is at
// least 0, and the drive gain is limited like a drive amount.
double input_or_zero(double x) noexcept { return std::isfinite(x) ? x : 0.0; }
double gain_or_one(double x) noexcept {
  if (!std::isfinite(x)) return 1.0;
  return x > 0.0 ? (x < 1000.0 ? x : 1000.0) : 0.0;
}

// Solves (I - s J) e = r with J's fixed pattern; only pattern entries of j
// are read.
template <class T>
std::array<T, 9> solve_t(const MatrixT<T>& j, T s, const std::array<T, 9>& r) noexcept {
  constexpr bool scalar = std::is_same_v<T, double>;
  // Rows 1 and 2: e1, e2 affine in e0 (alpha + beta * e0).
  const T i1 = 1.0 / (1.0 - s * j[1][1]);
  const T al1 = r[1] * i1;
  const T be1 = s * j[1][0] * i1;
  const T i2 = 1.0 / (1.0 - s * j[2][2]);
  const T al2 = (r[2] + s * j[2][1] * al1) * i2;
  const T be2 = s * j[2][1] * be1 * i2;
  // Rows 3 and 4: e3 from e2 and e4; row 4 with e3 substituted gives e4.
  const T i3 = 1.0 / (1.0 - s * j[3][3]);
  const T s43 = s * j[4][3] * i3;
  const T i4 = 1.0 / (1.0 - s * j[4][4] - s43 * (s * j[3][4]));
  const T al4 = (r[4] + s * j[4][2] * al2 + s43 * (r[3] + s * j[3][2] * al2)) * i4;
  const T be4 = (s * j[4][2] * be2 + s43 * (s * j[3][2] * be2)) * i4;

  // Rows 0, 5, 6, 7, 8 in unknowns (e0, e5, e6, e7, e8) with e4 substituted.
  constexpr int ROWS[5] = {0, 5, 6, 7, 8};
  T m[5][5];
  T rhs[5];
  for (int q = 0; q < 5; ++q) {
    const int row = ROWS[q];
    const T a_r4 = -s * j[row][4];
    const T a_r0 = (row == 0 ? 1.0 - s * j[0][0] : splat<T>(0.0));
    m[q][0] = a_r0 + a_r4 * be4;
    for (int c = 1; c < 5; ++c) {
      const int col = ROWS[c];
      m[q][c] = (row == col ? splat<T>(1.0) : splat<T>(0.0)) - s * j[row][col];
    }
    rhs[q] = r[row] - a_r4 * al4;
  }

  // Gaussian elimination with partial pivoting: the earliest largest pivot
  // (a later row wins only when strictly larger). A pivot below 1e-300 in
  // magnitude leaves its column uneliminated and its unknown 0 (inverse 0).
  T inv[5];
  for (int i = 0; i < 5; ++i) {
    T best = magnitude(m[i][i]);
    T p = splat<T>(i);
    for (int q = i + 1; q < 5; ++q) {
      const T v = magnitude(m[q][i]);
      const auto larger = v > best;
      best = larger ? v : best;
      p = larger ? splat<T>(q) : p;
    }
    bool uniform = true;
    int row = i;
    if constexpr (scalar) {
      row = static_cast<int>(p);
    } else {
      uniform = all_lanes(p == p[0]);
      row = static_cast<int>(p[0]);
    }
    if (uniform) {
      if (row != i) {
        for (int c = i; c < 5; ++c) std::swap(m[i][c], m[row][c]);
        std::swap(rhs[i], rhs[row]);
      }
    } else if constexpr (!scalar) {
      // The lanes pivot on different rows: swap lane by lane.
      for (int q = i + 1; q < 5; ++q) {
        const auto swap = p == splat<T>(q);
        for (int c = i; c < 5; ++c) {
          const T top = m[i][c];
          m[i][c] = swap ? m[q][c] : top;
          m[q][c] = swap ? top : m[q][c];
        }
        const T top = rhs[i];
        rhs[i] = swap ? rhs[q] : top;
        rhs[q] = swap ? top : rhs[q];
      }
    }
    const auto ok = magnitude(m[i][i]) >= 1e-300;
    inv[i] = ok ? 1.0 / (ok ? m[i][i] : splat<T>(1.0)) : splat<T>(0.0);
    for (int q = i + 1; q < 5; ++q) {
      const T f = inv[i] != 0.0 ? m[q][i] * inv[i] : splat<T>(0.0);
      // A row whose multiplier is exactly 0 is left as it is.
      if constexpr (scalar) {
        if (f == 0.0) continue;
        for (int c = i + 1; c < 5; ++c) m[q][c] -= f * m[i][c];
        rhs[q] -= f * rhs[i];
      } else if (all_lanes(f != 0.0)) {
        for (int c = i + 1; c < 5; ++c) m[q][c] -= f * m[i][c];
        rhs[q] -= f * rhs[i];
      } else {
        const auto use = f != 0.0;
        for (int c = i + 1; c < 5; ++c) m[q][c] = use ? m[q][c] - f * m[i][c] : m[q][c];
        rhs[q] = use ? rhs[q] - f * rhs[i] : rhs[q];
      }
    }
  }
  T u[5];
  for (int i = 4; i >= 0; --i) {
    T sum = rhs[i];
    for (int c = i + 1; c < 5; ++c) sum -= m[i][c] * u[c];
    u[i] = inv[i] != 0.0 ? sum * inv[i] : splat<T>(0.0);
  }

  std::array<T, 9> e;
  e[0] = u[0];
  e[5] = u[1];
  e[6] = u[2];
  e[7] = u[3];
  e[8] = u[4];
  e[1] = al1 + be1 * e[0];
  e[2] = al2 + be2 * e[0];
  e[4] = al4 + be4 * e[0];
  e[3] = (r[3] + s * j[3][2] * e[2] + s * j[3][4] * e[4]) * i3;
  return e;
}


template <class T>
using VecT = std::array<T, 9>;

Consts<double> consts_of(const VcfCircuit& c) noexcept {
  const double r_lp = c.r_loop();
  const double r_lo = c.r_low();
  return {c.in_res,
          r_lo,
          r_lo / r_lp,
          1.0 / r_lp,
          c.sense_res,
          c.buffer_load_res,
          1.0 / c.out_load,
          1.0 / c.out_cap,
          1.0 / c.loop_cap,
          1.0 / c.ground_res,
          1.0 / c.ground_cap,
          1.0 / c.common_cap,
          (c.common_res_a + c.common_res_b) / (c.common_res_a * c.common_res_b),
          1.0 / c.in_cap};
}

// Lane l of the result holds c[l]; lanes from n on repeat lane 0, so that
// they compute on numbers and are never read.
template <class T>
Consts<T> pack(const Consts<double>* const* c, std::size_t n) noexcept {
  Consts<T> r{};
  for (std::size_t l = 0; l < WIDTH<T>; ++l) {
    const Consts<double>& k = *c[l < n ? l : 0];
    r.in_res[l] = k.in_res;
    r.r_lo[l] = k.r_lo;
    r.r_lo_ratio[l] = k.r_lo_ratio;
    r.inv_r_lp[l] = k.inv_r_lp;
    r.sense_res[l] = k.sense_res;
    r.buffer_load_res[l] = k.buffer_load_res;
    r.inv_out_load[l] = k.inv_out_load;
    r.inv_out_cap[l] = k.inv_out_cap;
    r.inv_loop_cap[l] = k.inv_loop_cap;
    r.inv_ground_res[l] = k.inv_ground_res;
    r.inv_ground_cap[l] = k.inv_ground_cap;
    r.inv_common_cap[l] = k.inv_common_cap;
    r.inv_r_common[l] = k.inv_r_common;
    r.inv_in_cap[l] = k.inv_in_cap;
  }
  return r;
}

// Sub-step inputs of the equations with the stage coefficients formed.
template <class T>
struct Inputs {
  T a;
  T g;
  T gain;
  T coef[4]; // p I1/(2 C1), p I2/(2 C2), p I3/(2 C3), p/(2 C4)
  T i4;
  T d[4];
  T w[4]; // 2 Vt of each stage
  T s_in;
  T d_in;
  T w_in; // 2 Vt_in
};

StageCoefs stage_coefs(double p, const LadderBias& b) noexcept {
  StageCoefs r;
  for (int k = 0; k < 3; ++k) r.coef[k] = p * b.stage_current[k] / (2.0 * b.stage_cap[k]);
  r.coef[3] = p / (2.0 * b.stage_cap[3]);
  r.i4 = b.stage_current[3];
  for (int k = 0; k < 4; ++k) {
    r.d[k] = b.stage_degeneration[k];
    r.w[k] = 2.0 * b.stage_vt[k];
  }
  r.s_in = b.input_slope;
  r.d_in = b.input_degeneration;
  r.w_in = 2.0 * b.input_vt;
  return r;
}

Inputs<double> inputs_of(const SubInputs& in, const StageCoefs& c) noexcept {
  Inputs<double> r;
  r.a = in.a;
  r.g = in.g;
  r.gain = in.drive_gain;
  for (int k = 0; k < 4; ++k) {
    r.coef[k] = c.coef[k];
    r.d[k] = c.d[k];
    r.w[k] = c.w[k];
  }
  r.i4 = c.i4;
  r.s_in = c.s_in;
  r.d_in = c.d_in;
  r.w_in = c.w_in;
  return r;
}

Inputs<double> inputs_of(const SubInputs& in) noexcept { return inputs_of(in, stage_coefs(in.p, in.bias)); }

// As pack for the constants.
template <class T>
Inputs<T> pack(const Inputs<double>* in, std::size_t n) noexcept {
  Inputs<T> r{};
  for (std::size_t l = 0; l < WIDTH<T>; ++l) {
    const Inputs<double>& x = in[l < n ? l : 0];
    r.a[l] = x.a;
    r.g[l] = x.g;
    r.gain[l] = x.gain;
    for (int k = 0; k < 4; ++k) {
      r.coef[k][l] = x.coef[k];
      r.d[k][l] = x.d[k];
      r.w[k][l] = x.w[k];
    }
    r.i4[l] = x.i4;
    r.s_in[l] = x.s_in;
    r.d_in[l] = x.d_in;
    r.w_in[l] = x.w_in;
  }
  return r;
}

template <class T>
struct SlopedT {
  T value;
  T slope;
};

template <class T>
inline SlopedT<T> out_table(const std::array<double, 1001>& t, T x) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    const Sloped s = table_hermite(t.data(), t.size(), OUT_FIRST, OUT_STEP, x);
    return {s.value, s.slope};
  } else {
    SlopedT<T> r{};
    for (std::size_t l = 0; l < WIDTH<T>; ++l) {
      const Sloped s = table_hermite(t.data(), t.size(), OUT_FIRST, OUT_STEP, x[l]);
      r.value[l] = s.value;
      r.slope[l] = s.slope;
    }
    return r;
  }
}

// Integer lanes as wide as the lanes of T.
template <class T>
struct BitsOf;
template <>
struct BitsOf<Lane2> {
  using type = long __attribute__((vector_size(16)));
};
template <>
struct BitsOf<Lane4> {
  using type = long __attribute__((vector_size(32)));
};

// The closed-form pair law over lanes; lane by lane it computes exactly what
// plain_pair computes.
template <class T>
inline SlopedT<T> plain_pair_lanes(T v, T r, T w) noexcept {
  using Bits = typename BitsOf<T>::type;
  const T rw = r + w;
  const T u = v / rw;
  const T a = magnitude(u);
  const T a2 = a * a;
  const T series = a * (1.0 - a2 * (1.0 / 3.0 - a2 * (2.0 / 15.0 - 17.0 / 315.0 * a2)));
  const T x = 2.0 * a;
  // Lanes beyond |u| 20 are not read; NaN stays NaN.
  T e{};
  for (std::size_t l = 0; l < WIDTH<T>; ++l) {
    const double z = x[l] > 41.0 ? 41.0 : x[l];
    e[l] = z < ulp::LIMIT ? ulp::table_exp(z) : maths::exp(z);
  }
  const T mid = 1.0 - 2.0 / (e + 1.0);
  const T m = a < 0.02 ? series : (a > 20.0 ? splat<T>(1.0) : mid);
  // copysign(m, u), m >= 0 or NaN.
  const Bits sign = (Bits)u & (Bits)splat<T>(-0.0);
  const T y = (T)((Bits)m | sign);
  return {y, (1.0 - y * y) / rw};
}

template <class T>
struct EvalT {
  VecT<T> f;
  T y;
};

// The nine derivatives and the output at x, with the Jacobian and output
// gradient when asked (pattern entries only). pair(k, v, r, w) is the pair law
// of the input pair (k = 0) and stages 1..4.
template <class T, class Pair>
inline EvalT<T> eval_t(const Consts<T>& k, const VecT<T>& x, const Inputs<T>& in, MatrixT<T>* jac, VecT<T>* grad,
                       Pair&& pair) noexcept {
  const T g = in.g;
  const T inv_den = 1.0 / (1.0 + g * k.in_res);
  const SlopedT<T> t_out = out_table(OUT_CURRENT, x[4]);
  const SlopedT<T> t_in = out_table(OUT_INPUT, x[4]);

  // Current through in_res and the EMPHASIS loop current.
  const T i_in = (in.a - g * (x[7] + x[8])) * inv_den;
  const T i_fb = (x[6] - k.sense_res * t_out.value - x[5] - x[7]) * k.inv_r_lp;
  // Input pair (the drive gain scales in_res as the pair sees it).
  const T gr = in.gain * k.in_res;
  const T v_in = gr * i_in - k.r_lo * i_fb;
  const T r_in = (k.r_lo * (1.0 - k.r_lo_ratio) + gr * inv_den) * in.s_in + in.d_in;
  const SlopedT<T> p0 = pair(0, v_in, r_in, in.w_in);
  const SlopedT<T> p1 = pair(1, x[0], in.d[0], in.w[0]);
  const SlopedT<T> p2 = pair(2, x[1], in.d[1], in.w[1]);
  const SlopedT<T> p3 = pair(3, x[2], in.d[2], in.w[2]);
  const SlopedT<T> p4 = pair(4, x[3], in.d[3], in.w[3]);
  // Base-current corrections.
  const T c_fb = k.r_lo_ratio * in.s_in;
  const T c_in = g * k.in_res * in.s_in * inv_den;
  const T j_fb = i_fb - c_fb * p0.value;
  const T j_in = i_in + c_in * p0.value;
  const T i_load = t_in.value + x[4] * k.inv_out_load;

  EvalT<T> ev;
  ev.f[0] = -in.coef[0] * (p0.value + p1.value);
  ev.f[1] = in.coef[1] * (p1.value - p2.value);
  ev.f[2] = in.coef[2] * (p2.value - p3.value);
  ev.f[3] = in.coef[3] * (in.i4 * (p3.value - p4.value) - i_load);
  ev.f[4] = ev.f[3] - i_load * k.inv_out_cap;
  ev.f[5] = j_fb * k.inv_loop_cap;
  ev.f[6] = (-x[6] * k.inv_ground_res - t_out.value - j_fb) * k.inv_ground_cap;
  ev.f[7] = (j_in + j_fb - x[7] * k.inv_r_common) * k.inv_common_cap;
  ev.f[8] = j_in * k.inv_in_cap;
  ev.y = x[6] - k.sense_res * (t_out.value + j_fb) - k.buffer_load_res * t_out.value;
  if (jac == nullptr) return ev;

  // Partial derivatives by x4..x8 (index j - 4) of the loop quantities.
  const T zero = splat<T>(0.0);
  const T d_iin_78 = -g * inv_den;
  const T d_iin[5] = {zero, zero, zero, d_iin_78, d_iin_78};
  const T d_ifb[5] = {-k.sense_res * t_out.slope * k.inv_r_lp, -k.inv_r_lp, k.inv_r_lp, -k.inv_r_lp, zero};
  T d_p0[5];
  T d_jfb[5];
  T d_jin[5];
  for (int j = 0; j < 5; ++j) {
    d_p0[j] = p0.slope * (gr * d_iin[j] - k.r_lo * d_ifb[j]);
    d_jfb[j] = d_ifb[j] - c_fb * d_p0[j];
    d_jin[j] = d_iin[j] + c_in * d_p0[j];
  }
  const T d_load = t_in.slope + k.inv_out_load;

  MatrixT<T>& J = *jac;
  J[0][0] = -in.coef[0] * p1.slope;
  J[1][0] = in.coef[1] * p1.slope;
  J[1][1] = -in.coef[1] * p2.slope;
  J[2][1] = in.coef[2] * p2.slope;
  J[2][2] = -in.coef[2] * p3.slope;
  J[3][2] = in.coef[3] * in.i4 * p3.slope;
  J[3][3] = -in.coef[3] * in.i4 * p4.slope;
  J[3][4] = -in.coef[3] * d_load;
  J[4][2] = J[3][2];
  J[4][3] = J[3][3];
  J[4][4] = J[3][4] - d_load * k.inv_out_cap;
  for (int j = 0; j < 5; ++j) {
    const int c = j + 4;
    J[0][c] = -in.coef[0] * d_p0[j];
    J[5][c] = d_jfb[j] * k.inv_loop_cap;
    T r6 = -d_jfb[j];
    if (c == 4) r6 -= t_out.slope;
    if (c == 6) r6 -= k.inv_ground_res;
    J[6][c] = r6 * k.inv_ground_cap;
    T r7 = d_jin[j] + d_jfb[j];
    if (c == 7) r7 -= k.inv_r_common;
    J[7][c] = r7 * k.inv_common_cap;
    J[8][c] = d_jin[j] * k.inv_in_cap;
  }
  if (grad != nullptr) {
    VecT<T>& G = *grad;
    G[4] = -k.sense_res * (t_out.slope + d_jfb[0]) - k.buffer_load_res * t_out.slope;
    for (int j = 1; j < 5; ++j) G[j + 4] = (j == 2 ? splat<T>(1.0) : zero) - k.sense_res * d_jfb[j];
  }
  return ev;
}

// The pair law of a scalar filter: closed form in table mode, else the exact
// degenerated pair from its warm start.
struct ScalarPair {
  bool table_mode;
  Warms* warms;
  SlopedT<double> operator()(std::size_t k, double v, double r, double w) const noexcept {
    if (table_mode) {
      const Sloped s = plain_pair(v, r, w);
      return {s.value, s.slope};
    }
    const devices::PairSolution s = devices::degenerated_warm_to((*warms)[k], v, r, w, 1e-15);
    return {s.t, s.slope};
  }
};

struct LanePair {
  template <class T>
  SlopedT<T> operator()(std::size_t, T v, T r, T w) const noexcept {
    return plain_pair_lanes(v, r, w);
  }
};


} // namespace

Eval VcfCircuit::eval_sparse(const State& x, const SubInputs& in, Matrix9* jac, State* grad, Warms& warms,
                             bool clear) const noexcept {
  if (clear) {
    if (jac != nullptr) *jac = Matrix9{};
    if (grad != nullptr) *grad = State{};
  }
  Matrix9 scratch{};
  const EvalT<double> ev = eval_t<double>(consts_of(*this), x, inputs_of(in),
                                          jac != nullptr ? jac : (grad != nullptr ? &scratch : nullptr), grad,
                                          ScalarPair{in.table_mode, &warms});
  return {ev.f, ev.y};
}

State solve_loop(const Matrix9& j, double s, const State& r) noexcept { return solve_t<double>(j, s, r); }

std::pair<State, State> solve_loop_pair(const Matrix9& ja, double sa, const State& ra, const Matrix9& jb,
                                        double sb, const State& rb) noexcept {
  MatrixT<Lane2> j{};
  for (int row = 0; row < 9; ++row)
    for (int col = 0; col < 9; ++col) j[row][col] = Lane2{ja[row][col], jb[row][col]};
  std::array<Lane2, 9> r;
  for (int i = 0; i < 9; ++i) r[i] = Lane2{ra[i], rb[i]};
  const std::array<Lane2, 9> e = solve_t<Lane2>(j, Lane2{sa, sb}, r);
  std::pair<State, State> out;
  for (int i = 0; i < 9; ++i) {
    out.first[i] = e[i][0];
    out.second[i] = e[i][1];
  }
  return out;
}

// ---------------------------------------------------------------------------
// The filter.

Vcf::Vcf(unsigned factor, double rate)
    : factor_(factor), h_(1.0 / (rate * factor)), main_(factor), spare_(factor), spare_factor_(factor) {
  device_ = ladder_device(circuit.bjt, circuit.ladder_vbc, circuit_temp);
  device_bjt_ = circuit.bjt;
  device_vbc_ = circuit.ladder_vbc;
  device_temp_ = circuit_temp;
  device_valid_ = false;
  bias_ = circuit.bias_at(device_, 0.0);
}

void Vcf::prepare(unsigned factor) {
  spare_ = Resamplers(factor);
  spare_factor_ = factor;
  table_ = BIAS_TABLES.get(circuit, circuit_temp,
                           [](const VcfCircuit& c, double t) { return build_bias_table(c, t); });
  table_temp_bits_ = std::bit_cast<std::uint64_t>(circuit_temp);
  table_cap_bits_ = std::bit_cast<std::uint64_t>(circuit.ladder_cap);
}

void Vcf::set_oversample(unsigned factor) noexcept {
  if (factor == factor_ || factor != spare_factor_) return;
  std::swap(main_, spare_);
  spare_factor_ = factor_;
  h_ *= static_cast<double>(factor_) / static_cast<double>(factor);
  factor_ = factor;
  main_.reset();
  f_valid_ = false;
  prewarp_valid_ = false;
  hold_bits_ = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  hold_count_ = 0;
}

LadderBias Vcf::lookup_bias(double c) noexcept {
  if (table_mode && table_ && !table_->empty() && c > 0.0 &&
      std::bit_cast<std::uint64_t>(circuit_temp) == table_temp_bits_ &&
      std::bit_cast<std::uint64_t>(circuit.ladder_cap) == table_cap_bits_) {
    const double h = (maths::log(c) + 20.72326583694641) / 16.11809565095832 * 1023.0;
    if (h >= 0.0 && h < 1023.0) {
      const std::size_t i = static_cast<std::size_t>(h);
      const BiasTable& t = *table_;
      return blend(t[i], t[i + 1], h - static_cast<double>(i));
    }
  }
  if (!(device_valid_ && device_bjt_ == circuit.bjt && device_vbc_ == circuit.ladder_vbc &&
        device_temp_ == circuit_temp)) {
    device_ = ladder_device(circuit.bjt, circuit.ladder_vbc, circuit_temp);
    device_bjt_ = circuit.bjt;
    device_vbc_ = circuit.ladder_vbc;
    device_temp_ = circuit_temp;
    device_valid_ = true;
  }
  return circuit.bias_at(device_, c);
}

const Consts<double>& Vcf::consts() noexcept {
  const VcfCircuit& c = circuit;
  const std::array<std::uint64_t, 16> key{
      std::bit_cast<std::uint64_t>(c.in_cap),          std::bit_cast<std::uint64_t>(c.in_res),
      std::bit_cast<std::uint64_t>(c.common_res_a),    std::bit_cast<std::uint64_t>(c.common_res_b),
      std::bit_cast<std::uint64_t>(c.common_cap),      std::bit_cast<std::uint64_t>(c.out_cap),
      std::bit_cast<std::uint64_t>(c.out_load),        std::bit_cast<std::uint64_t>(c.buffer_load_res),
      std::bit_cast<std::uint64_t>(c.sense_res),       std::bit_cast<std::uint64_t>(c.ground_res),
      std::bit_cast<std::uint64_t>(c.ground_cap),      std::bit_cast<std::uint64_t>(c.loop_cap),
      std::bit_cast<std::uint64_t>(c.emphasis_res),    std::bit_cast<std::uint64_t>(c.loop_trim),
      std::bit_cast<std::uint64_t>(c.loop_trim_pos),   std::bit_cast<std::uint64_t>(c.loop_res)};
  if (!consts_valid_ || key != consts_key_) {
    consts_ = consts_of(c);
    consts_key_ = key;
    consts_valid_ = true;
  }
  return consts_;
}

SubInputs Vcf::drive(double a, double g, double control) noexcept {
  if (control != bias_control_ || circuit_temp != bias_temp_) {
    bias_ = lookup_bias(control);
    bias_control_ = control;
    bias_temp_ = circuit_temp;
    prewarp_valid_ = false;
    ++bias_updates_;
  }
  if (!(prewarp_valid_ && prewarp_ceiling == prewarp_cached_ceiling_)) {
    double p = 1.0;
    if (prewarp_ceiling > 0.0) {
      const double corner = bias_.stage_current[0] / (4.0 * bias_.stage_vt[0] * bias_.stage_cap[0]);
      const double ceiling = 2.0 * 3.141592653589793 * prewarp_ceiling;
      double theta = (corner < ceiling ? corner : ceiling) * h_ / 2.0;
      // NaN takes the lower bound.
      theta = theta > 1e-9 ? (theta < 1.4 ? theta : 1.4) : 1e-9;
      p = maths::tan(theta) / theta;
    }
    prewarp_p_ = p;
    coefs_ = stage_coefs(p, bias_);
    prewarp_cached_ceiling_ = prewarp_ceiling;
    prewarp_valid_ = true;
  }
  SubInputs in;
  in.a = a;
  in.g = g;
  in.drive_gain = drive_gain;
  in.p = prewarp_p_;
  in.bias = bias_;
  in.table_mode = table_mode;
  return in;
}

void Vcf::upsample(double input, double conductance) noexcept {
  main_.input.push(input, std::span<double>(a_up_.data(), factor_));
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(conductance);
  if (bits != hold_bits_) {
    hold_count_ = 0;
  } else if (hold_count_ < 80) {
    ++hold_count_;
  } else {
    return; // held: reuse the stored upsampled values
  }
  main_.conductance.push(conductance, std::span<double>(g_up_.data(), factor_));
  hold_bits_ = bits;
}

void Vcf::finish_substep(double a, double y) noexcept {
  const double q = 2.36e4 * a;
  const double w = 9.42477796076938 * h_;
  hp_lp_ = (hp_lp_ * (1.0 - w) + w * (q + hp_prev_)) / (1.0 + w);
  hp_prev_ = q;
  const double out = hi ? q - hp_lp_ - y : y;
  last_y_ = y;
  if (const auto o = main_.output.push(out)) out_ = *o;
}


// J's fixed pattern by row (the entries eval_t writes; the rest stay 0).
struct PatternRow {
  int n;
  int cols[6];
};
constexpr PatternRow PATTERN[9] = {{6, {0, 4, 5, 6, 7, 8}}, {2, {0, 1}},          {2, {1, 2}},
                                   {3, {2, 3, 4}},          {3, {2, 3, 4}},       {5, {4, 5, 6, 7, 8}},
                                   {5, {4, 5, 6, 7, 8}},    {5, {4, 5, 6, 7, 8}}, {5, {4, 5, 6, 7, 8}}};

// Row i of J e over the pattern only, in column order. A skipped entry is an
// exact 0 and e is finite here, so its term is a signed zero added to a sum
// that starts at +0 and is never -0: the result has the dense product's bits.
template <class Entry>
inline double pattern_product(int i, Entry&& entry, const State& e) noexcept {
  double d = 0.0;
  const PatternRow& row = PATTERN[i];
  for (int q = 0; q < row.n; ++q) d += entry(row.cols[q]) * e[row.cols[q]];
  return d;
}

// One sub-step's trapezoidal Newton solve. Single filters run it on scalars;
// a pair of HI filters runs it on lanes while both iterate.
struct Stepper {
  // Scalar Newton state of one filter.
  struct Newton {
    State x0;   // state at the start of the sub-step
    State f0;   // derivatives there
    State z;    // iterate
    State e;    // last update
    Eval ev;    // evaluation at the iterate before the last update
    unsigned k; // iterations run
    bool converged;
  };

  static void start(Vcf& v, Newton& n, const Consts<double>& k, const Inputs<double>& in) noexcept {
    n.x0 = v.x_;
    n.f0 = v.f_valid_ ? v.f_ : eval_t<double>(k, v.x_, in, nullptr, nullptr, ScalarPair{v.table_mode, &v.warms_}).f;
    for (std::size_t i = 0; i < 9; ++i) n.z[i] = v.x_[i] + v.h_ * n.f0[i];
    n.k = 0;
    n.converged = false;
  }

  // One iteration; returns whether the solve ends (converged or at its cap).
  static bool iterate(Vcf& v, Newton& n, const Consts<double>& k, const Inputs<double>& in) noexcept {
    const EvalT<double> ev = eval_t<double>(k, n.z, in, &v.jac_, &v.grad_, ScalarPair{v.table_mode, &v.warms_});
    n.ev = {ev.f, ev.y};
    const double s = v.h_ / 2.0;
    State r;
    for (std::size_t i = 0; i < 9; ++i) r[i] = n.z[i] - n.x0[i] - s * (n.f0[i] + ev.f[i]);
    n.e = solve_t<double>(v.jac_, s, r);
    return judge(v, n);
  }

  // The end of an iteration whose evaluation (n.ev) and update (n.e) are
  // formed: applies the update and decides whether the solve ends.
  static bool judge(Vcf& v, Newton& n) noexcept {
    const Eval& ev = n.ev;
    ++n.k;
    // A step that is not a number fails the solve: the sub-step keeps the
    // state it started from and counts a miss.
    if (!all_finite(n.e) || !std::isfinite(ev.y)) {
      n.z = n.x0;
      n.converged = false;
      unconverged::count(unconverged::LADDER);
      return true;
    }
    double worst = 0.0;
    for (std::size_t i = 0; i < 9; ++i) {
      n.z[i] -= n.e[i];
      worst = std::max(worst, std::fabs(n.e[i]));
    }
    if (worst < v.newton_tol) {
      n.converged = true;
      return true;
    }
    if (n.k >= (v.table_mode ? 2u : 20u)) {
      // HI accepts its second iterate as it is; otherwise a miss.
      n.converged = v.table_mode;
      if (!v.table_mode) unconverged::count(unconverged::LADDER);
      return true;
    }
    return false;
  }

  // Ends the sub-step: the new state, and the derivatives and output either
  // corrected linearly by the last update or evaluated afresh.
  static double finish(Vcf& v, const Newton& n, const Consts<double>& k, const Inputs<double>& in) noexcept {
    v.x_ = n.z;
    v.f_valid_ = true;
    if (!n.converged) {
      const EvalT<double> ev = eval_t<double>(k, v.x_, in, nullptr, nullptr, ScalarPair{v.table_mode, &v.warms_});
      v.f_ = ev.f;
      // Derivatives that are not numbers are not kept; the output holds.
      if (!all_finite(v.f_) || !std::isfinite(ev.y)) {
        v.f_valid_ = false;
        return v.last_y_;
      }
      return ev.y;
    }
    double y = n.ev.y;
    for (std::size_t i = 0; i < 9; ++i) {
      const auto& row = v.jac_[i];
      const double d = pattern_product(static_cast<int>(i), [&row](int c) { return row[c]; }, n.e);
      v.f_[i] = n.ev.f[i] - d;
      y -= v.grad_[i] * n.e[i];
    }
    return y;
  }

  // Lane state of up to WIDTH<T> filters iterating together.
  template <class T>
  struct Lanes {
    VecT<T> x0;
    VecT<T> f0;
    VecT<T> z;
    EvalT<T> ev;
    MatrixT<T> jac{};
    VecT<T> grad{};
  };

  // One sub-step of n <= WIDTH<T> filters (in table mode with one factor),
  // each doing exactly the operations of its own scalar sub-step: the
  // iterations of the filters still iterating run on lanes, each lane judged
  // by the scalar rule after every iteration; a lane whose solve has ended
  // keeps its result while the others go on, and the last one left goes on
  // alone.
  template <class T>
  static void substep(Vcf* const* v, std::size_t n, const Consts<double>* const* k, const Consts<T>& kl,
                      const Inputs<double>* in, Newton* nw) noexcept {
    const Inputs<T> il = pack<T>(in, n);
    T s{};
    for (std::size_t l = 0; l < WIDTH<T>; ++l) s[l] = v[l < n ? l : 0]->h_;
    s = s / 2.0;
    for (std::size_t l = 0; l < n; ++l) start(*v[l], nw[l], *k[l], in[l]);
    unsigned active = (1u << n) - 1u;
    Lanes<T> ln;
    while (std::popcount(active) >= 2) {
      // Lanes that have ended compute on a copy of the first live lane.
      const std::size_t first = static_cast<std::size_t>(std::countr_zero(active));
      for (std::size_t l = 0; l < WIDTH<T>; ++l) {
        const Newton& q = nw[l < n && (active >> l & 1u) ? l : first];
        for (std::size_t i = 0; i < 9; ++i) {
          ln.x0[i][l] = q.x0[i];
          ln.f0[i][l] = q.f0[i];
          ln.z[i][l] = q.z[i];
        }
      }
      ln.ev = eval_t<T>(kl, ln.z, il, &ln.jac, &ln.grad, LanePair{});
      VecT<T> r;
      for (std::size_t i = 0; i < 9; ++i) r[i] = ln.z[i] - ln.x0[i] - s * (ln.f0[i] + ln.ev.f[i]);
      const VecT<T> e = solve_t<T>(ln.jac, s, r);
      for (std::size_t l = 0; l < n; ++l) {
        if (!(active >> l & 1u)) continue;
        Vcf& f = *v[l];
        Newton& q = nw[l];
        for (std::size_t i = 0; i < 9; ++i) {
          q.ev.f[i] = ln.ev.f[i][l];
          q.e[i] = e[i][l];
          const PatternRow& row = PATTERN[i];
          for (int c = 0; c < row.n; ++c) f.jac_[i][row.cols[c]] = ln.jac[i][row.cols[c]][l];
          f.grad_[i] = ln.grad[i][l];
        }
        q.ev.y = ln.ev.y[l];
        if (judge(f, q)) active &= ~(1u << l);
      }
    }
    if (active != 0) {
      const std::size_t l = static_cast<std::size_t>(std::countr_zero(active));
      while (!iterate(*v[l], nw[l], *k[l], in[l])) {
      }
    }
  }

  template <class T>
  static void lanes(Vcf* const* v, std::size_t n, const LaneInput* in) noexcept {
    const Consts<double>* k[WIDTH<T>];
    for (std::size_t l = 0; l < n; ++l) {
      v[l]->upsample(in[l].input, in[l].conductance);
      k[l] = &v[l]->consts();
    }
    const Consts<T> kl = pack<T>(k, n);
    for (unsigned m = 0; m < v[0]->factor_; ++m) {
      SubInputs sub[WIDTH<T>];
      Inputs<double> inputs[WIDTH<T>];
      Newton nw[WIDTH<T>];
      for (std::size_t l = 0; l < n; ++l) {
        Vcf& f = *v[l];
        const double g = f.g_up_[m];
        sub[l] = f.drive(f.a_up_[m], g > 0.0 ? g : 0.0, in[l].control);
        inputs[l] = inputs_of(sub[l], f.coefs_);
      }
      substep<T>(v, n, k, kl, inputs, nw);
      for (std::size_t l = 0; l < n; ++l) v[l]->finish_substep(sub[l].a, finish(*v[l], nw[l], *k[l], inputs[l]));
    }
  }
};

std::pair<double, double> Vcf::tick(double input, double conductance, double control) noexcept {
  input = input_or_zero(input);
  conductance = input_or_zero(conductance);
  control = input_or_zero(control);
  drive_gain = gain_or_one(drive_gain);
  upsample(input, conductance);
  const Consts<double>& k = consts();
  for (unsigned m = 0; m < factor_; ++m) {
    const double g = g_up_[m];
    const SubInputs sub = drive(a_up_[m], g > 0.0 ? g : 0.0, control);
    const Inputs<double> in = inputs_of(sub, coefs_);
    Stepper::Newton n;
    Stepper::start(*this, n, k, in);
    while (!Stepper::iterate(*this, n, k, in)) {
    }
    finish_substep(sub.a, Stepper::finish(*this, n, k, in));
  }
  return {out_, last_y_};
}

namespace {

std::atomic<bool> portable_lanes{false};

bool avx2_here() noexcept {
  static const bool here = __builtin_cpu_supports("avx2") != 0;
  return here;
}

// The four-lane sub-steps for AVX2, with everything they call compiled into
// them; the same operations in the same order as the scalar step (no fused
// multiply-adds), so the same bits. Without AVX2, four-wide lanes split into
// two-wide halves cost more than two pairs of the native two-wide lanes, so
// the portable code steps pairs.
__attribute__((target("avx2"), flatten)) void lanes4_avx2(Vcf* const* v, std::size_t n,
                                                           const LaneInput* in) noexcept {
  Stepper::lanes<Lane4>(v, n, in);
}

} // namespace

void set_lane_path(LanePath path) noexcept {
  portable_lanes.store(path == LanePath::Portable, std::memory_order_relaxed);
}

bool lanes_use_avx2() noexcept { return avx2_here() && !portable_lanes.load(std::memory_order_relaxed); }

void Vcf::tick_lanes(Vcf* const* filters, const LaneInput* in, double* out, std::size_t n) noexcept {
  for (std::size_t base = 0; base < n; base += MAX_LANES) {
    const std::size_t m = std::min(MAX_LANES, n - base);
    Vcf* group[MAX_LANES];
    LaneInput group_in[MAX_LANES];
    std::size_t at[MAX_LANES];
    std::size_t count = 0;
    for (std::size_t j = base; j < base + m; ++j) {
      Vcf& f = *filters[j];
      f.drive_gain = gain_or_one(f.drive_gain);
      if (f.table_mode && f.fast && (count == 0 || f.factor_ == group[0]->factor_)) {
        group[count] = &f;
        group_in[count] = {input_or_zero(in[j].input), input_or_zero(in[j].conductance),
                           input_or_zero(in[j].control)};
        at[count++] = j;
      } else {
        out[j] = f.tick(in[j].input, in[j].conductance, in[j].control).first;
      }
    }
    if (count == 1) group[0]->tick(group_in[0].input, group_in[0].conductance, group_in[0].control);
    else if (count == 2) Stepper::lanes<Lane2>(group, 2, group_in);
    else if (count > 2 && lanes_use_avx2()) lanes4_avx2(group, count, group_in);
    else if (count > 2) {
      Stepper::lanes<Lane2>(group, 2, group_in);
      if (count == 4) Stepper::lanes<Lane2>(group + 2, 2, group_in + 2);
      else group[2]->tick(group_in[2].input, group_in[2].conductance, group_in[2].control);
    }
    for (std::size_t c = 0; c < count; ++c) out[at[c]] = group[c]->out_;
  }
}

std::pair<double, double> Vcf::tick_pair(Vcf& a, Vcf& b, double input_a, double conductance_a, double control_a,
                                         double input_b, double conductance_b, double control_b) noexcept {
  Vcf* const filters[2] = {&a, &b};
  const LaneInput in[2] = {{input_a, conductance_a, control_a}, {input_b, conductance_b, control_b}};
  double out[2];
  tick_lanes(filters, in, out, 2);
  return {out[0], out[1]};
}

} // namespace zt41::vcf
