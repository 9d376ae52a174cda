#include "zt41/resample.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "zt41/maths.hpp"
#include "zt41/panic.hpp"

namespace zt41::resample {

namespace {

// Logs a broken invariant and ends the process.
[[noreturn]] void panic_factor(unsigned factor) noexcept {
  char text[64];
  std::snprintf(text, sizeof text, "oversampling factor %u: 1, 2, 4 or 8", factor);
  zt41::panic(text);
}

// log2 of a valid factor.
std::size_t stage_count(unsigned factor) noexcept {
  switch (factor) {
  case 1: return 0;
  case 2: return 1;
  case 4: return 2;
  case 8: return 3;
  default: panic_factor(factor);
  }
}

// The stages of a factor's cascade, the long stage at the base rate: first
// when `base_first` (interpolator), else last (decimator).
std::vector<Halfband> cascade(unsigned factor, Design design, bool base_first) {
  const std::size_t count = stage_count(factor);
  std::vector<Halfband> stages;
  stages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const bool base_rate = base_first ? i == 0 : i + 1 == count;
    stages.push_back(design(base_rate ? LONG_TAPS : SHORT_TAPS, KAISER_BETA));
  }
  return stages;
}

// Zeroth-order modified Bessel function by its power series: stops when a
// term no longer changes the sum, after at most 59 terms.
double bessel_i0(double x) noexcept {
  const double q = x * x / 4.0;
  double sum = 1.0;
  double term = 1.0;
  for (int i = 1; i <= 59; ++i) {
    term *= q / (double(i) * double(i));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

} // namespace

Halfband::Halfband(std::size_t taps, double beta) {
  const std::size_t count = taps | 1;
  const std::size_t half = count / 2;
  taps_.resize(count);
  history_.assign(2 * count, 0.0);
  const double norm = bessel_i0(beta);
  for (std::size_t k = 0; k < count; ++k) {
    const double n = double(k) - double(half);
    const double ideal = n == 0.0 ? 0.5
                                  : maths::sin(std::numbers::pi * n / 2.0) / (std::numbers::pi * n);
    const double ratio = half == 0 ? 0.0 : n / double(half);
    const double window = bessel_i0(beta * maths::sqrt(std::max(1.0 - ratio * ratio, 0.0))) / norm;
    taps_[k] = ideal * window;
  }
}

Halfband Halfband::sparse(std::size_t taps, double beta) {
  Halfband stage(taps, beta);
  const std::size_t half = stage.taps_.size() / 2;
  for (std::size_t k = 0; k < stage.taps_.size(); ++k) {
    const std::size_t offset = k > half ? k - half : half - k;
    if (offset != 0 && offset % 2 == 0) stage.taps_[k] = 0.0;
  }
  stage.sparse_ = true;
  // The nonzero taps off the centre, every second one from the first, packed
  // so the fixed kernels load four at a time (padded with zeros).
  const std::size_t first = half % 2 == 1 ? 0 : 1;
  stage.packed_.assign(half / 2 + 4, 0.0);
  for (std::size_t k = first, i = 0; k < half; k += 2, ++i) stage.packed_[i] = stage.taps_[k];
  return stage;
}

namespace {

// Four doubles as one value: the four partial sums of a full-window sum run
// as its lanes. Built without contraction, every lane does exactly the
// multiply and the two adds of its scalar partial sum, in the same order.
using Lanes = double __attribute__((vector_size(32)));

// Lanes are reordered with __builtin_shufflevector (constant picks), which
// both GCC and clang know.
// The helpers take and give lanes by reference only: they are inlined, and
// no vector value crosses a call boundary of the baseline ABI.
inline void load4(Lanes& v, const double* p) noexcept { std::memcpy(&v, p, sizeof v); }

// Adds the terms k .. k + 3: lanes j hold t[k + j], w[k + j] and the mirror
// m[-(k + j)].
inline void add_dense(Lanes& acc, const double* t, const double* w, const double* m, std::size_t k) noexcept {
  Lanes tk, wk, mk;
  load4(tk, t + k);
  load4(wk, w + k);
  load4(mk, m - k - 3);
  acc += tk * (wk + __builtin_shufflevector(mk, mk, 3, 2, 1, 0));
}

// The same at stride 2: lanes j hold offset k + 2j, the taps from the packed
// ones p (p[i] = t[first + 2i]; i is (k - first) / 2).
inline void add_sparse(Lanes& acc, const double* p, std::size_t i, const double* w, const double* m,
                       std::size_t k) noexcept {
  Lanes pk, w0, w1, m0, m1;
  load4(pk, p + i);
  load4(w0, w + k);
  load4(w1, w + k + 4);
  load4(m0, m - k - 7);
  load4(m1, m - k - 3);
  acc += pk * (__builtin_shufflevector(w0, w1, 0, 2, 4, 6) + __builtin_shufflevector(m0, m1, 7, 5, 3, 1));
}

// Full-window sum of a stage of COUNT taps: the scalar loop's four partial
// sums a0..a3 (a0 taking the leftover terms) as four lanes, then
// ((a0 + a1) + (a2 + a3)) and the centre term. COUNT is a template argument
// so the trip counts are fixed and the loops unroll.
template <std::size_t COUNT>
double dense_sum(const double* t, const double* w) noexcept {
  constexpr std::size_t half = COUNT / 2;
  const double* m = w + (COUNT - 1);
  Lanes acc{0.0, 0.0, 0.0, 0.0};
  std::size_t k = 0;
  for (; k + 3 < half; k += 4) add_dense(acc, t, w, m, k);
  double a0 = acc[0];
  for (; k < half; ++k) a0 += t[k] * (w[k] + m[-std::ptrdiff_t(k)]);
  return ((a0 + acc[1]) + (acc[2] + acc[3])) + t[half] * w[half];
}

template <std::size_t COUNT>
double sparse_sum(const double* t, const double* packed, const double* w) noexcept {
  constexpr std::size_t half = COUNT / 2;
  constexpr std::size_t first = half % 2 == 1 ? 0 : 1;
  const double* m = w + (COUNT - 1);
  Lanes acc{0.0, 0.0, 0.0, 0.0};
  std::size_t k = first;
  for (; k + 6 < half; k += 8) add_sparse(acc, packed, (k - first) / 2, w, m, k);
  double a0 = acc[0];
  for (; k < half; k += 2) a0 += t[k] * (w[k] + m[-std::ptrdiff_t(k)]);
  return ((a0 + acc[1]) + (acc[2] + acc[3])) + t[half] * w[half];
}

// The same sum over a zero-stuffed window: w[k] is an exact zero (either
// sign) wherever k's parity is not DATA (the mirror of k shares its parity).
// Those terms are t[k] * (+-0 + +-0), a zero, and a zero added to a partial
// sum that started at +0 (so is never -0) leaves it unchanged: skipping them
// gives the full sum's bits.
template <std::size_t COUNT, std::size_t DATA>
double stuffed_sum(const double* t, const double* w) noexcept {
  static_assert(COUNT % 2 == 1 && DATA < 2);
  constexpr std::size_t half = COUNT / 2;
  const double* m = w + (COUNT - 1);
  auto term = [t, w, m](std::size_t k) { return t[k] * (w[k] + m[-std::ptrdiff_t(k)]); };
  double a[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t k = 0;
  for (; k + 3 < half; k += 4) {
    a[DATA] += term(k + DATA);
    a[DATA + 2] += term(k + DATA + 2);
  }
  for (; k < half; ++k) {
    if (k % 2 == DATA) a[0] += term(k);
  }
  return ((a[0] + a[1]) + (a[2] + a[3])) + t[half] * w[half];
}

} // namespace

double Halfband::stuffed_sum(std::span<const double> window, bool data_first) const noexcept {
  const double* t = taps_.data();
  const double* w = window.data();
  if (!sparse_ && window.size() >= taps_.size()) {
    if (taps_.size() == LONG_TAPS)
      return data_first ? resample::stuffed_sum<LONG_TAPS, 0>(t, w) : resample::stuffed_sum<LONG_TAPS, 1>(t, w);
    if (taps_.size() == SHORT_TAPS)
      return data_first ? resample::stuffed_sum<SHORT_TAPS, 0>(t, w) : resample::stuffed_sum<SHORT_TAPS, 1>(t, w);
  }
  return sum(window);
}

double Halfband::sum(std::span<const double> window) const noexcept {
  const std::size_t count = taps_.size();
  const std::size_t half = count / 2;
  const double* t = taps_.data();
  const double* w = window.data();
  if (window.size() >= count) {
    // The stages the resamplers build have fixed kernels.
    if (count == LONG_TAPS) return sparse_ ? sparse_sum<LONG_TAPS>(t, packed_.data(), w) : dense_sum<LONG_TAPS>(t, w);
    if (count == SHORT_TAPS)
      return sparse_ ? sparse_sum<SHORT_TAPS>(t, packed_.data(), w) : dense_sum<SHORT_TAPS>(t, w);
    // Full window: the taps are symmetric (t[k] == t[count - 1 - k]), so each
    // pair of samples shares one multiply. Four partial sums keep the adds
    // from waiting on each other. In a sparse stage the nonzero taps off the
    // centre sit at the other parity than the centre's; their mirrors share it.
    const std::size_t first = sparse_ ? (half % 2 == 1 ? 0 : 1) : 0;
    const std::size_t stride = sparse_ ? 2 : 1;
    const double* m = w + (count - 1);  // m[-k] is the mirror of w[k]
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    std::size_t k = first;
    for (; k + 3 * stride < half; k += 4 * stride) {
      a0 += t[k] * (w[k] + m[-std::ptrdiff_t(k)]);
      a1 += t[k + stride] * (w[k + stride] + m[-std::ptrdiff_t(k + stride)]);
      a2 += t[k + 2 * stride] * (w[k + 2 * stride] + m[-std::ptrdiff_t(k + 2 * stride)]);
      a3 += t[k + 3 * stride] * (w[k + 3 * stride] + m[-std::ptrdiff_t(k + 3 * stride)]);
    }
    for (; k < half; k += stride) a0 += t[k] * (w[k] + m[-std::ptrdiff_t(k)]);
    return ((a0 + a1) + (a2 + a3)) + t[half] * w[half];
  }
  // Short window: only its samples count, so the pairs are not complete.
  const std::size_t n = window.size();
  double acc = 0.0;
  if (!sparse_) {
    for (std::size_t k = 0; k < n; ++k) acc += t[k] * w[k];
    return acc;
  }
  for (std::size_t k = half % 2 == 1 ? 0 : 1; k < n; k += 2) acc += t[k] * w[k];
  if (half < n) acc += t[half] * w[half];
  return acc;
}

void Halfband::reset() noexcept {
  std::fill(history_.begin(), history_.end(), 0.0);
  pos_ = 0;
  phase_ = false;
}

Decimator::Decimator(unsigned factor) : Decimator(with(factor, &Halfband::make)) {}

Decimator Decimator::with(unsigned factor, Design design) {
  return Decimator(cascade(factor, design, false));
}

void Decimator::reset() noexcept {
  for (Halfband& stage : stages_) stage.reset();
}

Interpolator::Interpolator(unsigned factor) : Interpolator(with(factor, &Halfband::make)) {}

Interpolator Interpolator::with(unsigned factor, Design design) {
  return Interpolator(cascade(factor, design, true));
}

Interpolator::Interpolator(std::vector<Halfband> stages) : stages_(std::move(stages)) {
  if (stages_.size() > 3) panic_factor(1u << std::min<std::size_t>(stages_.size(), 31));
  factor_ = 1u << stages_.size();
  // Zero stuffing relies on every stage's history holding zeros between its
  // samples: the stages start cleared.
  for (Halfband& stage : stages_) stage.reset();
}

void Interpolator::push(double x, std::span<double> out) noexcept {
  if (out.size() < factor_) {
    char text[80];
    std::snprintf(text, sizeof text, "interpolator output of %zu samples: needs %u", out.size(),
                  factor_);
    zt41::panic(text);
  }
  std::array<double, MAX_FACTOR> a{};
  std::array<double, MAX_FACTOR> b{};
  a[0] = x;
  std::size_t m = 1;
  double* in = a.data();
  double* next = b.data();
  for (Halfband& stage : stages_) {
    const std::size_t half = stage.size() / 2;
    const bool centre_only = stage.sparse_ && half % 2 == 1;
    for (std::size_t j = 0; j < m; ++j) {
      // Zero stuffing: the sample (gain 2 to keep the level), then a zero.
      // Every second sample of the history is an exact zero, so the sums
      // skip those terms.
      // (A sparse stage's own zero taps already skip them at one parity.)
      std::size_t at = stage.write(2.0 * in[j]);
      next[2 * j] = stage.sparse_ ? stage.sum(stage.window(at)) : stage.stuffed_sum(stage.window(at), true);
      at = stage.write(0.0);
      next[2 * j + 1] = centre_only    ? stage.taps_[half] * stage.history_[at + half]
                        : stage.sparse_ ? stage.sum(stage.window(at))
                                        : stage.stuffed_sum(stage.window(at), false);
    }
    m *= 2;
    std::swap(in, next);
  }
  std::copy_n(in, factor_, out.begin());
}

void Interpolator::reset() noexcept {
  for (Halfband& stage : stages_) stage.reset();
}

} // namespace zt41::resample
