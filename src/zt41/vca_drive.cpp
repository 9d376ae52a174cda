// VCA drive table for the reduced-cost quality: rows of the bias solution
// over the control input (and, for direct bias-input drive, over the bias
// input too), each with its sensitivities to the two bias-node voltages,
// built once per (component record, temperature) in the process.
#include <algorithm>
#include <cmath>
#include <limits>

#include "zt41/shared.hpp"
#include "zt41/ulp.hpp"
#include "zt41/vca.hpp"

namespace zt41::vca {

namespace {

constexpr double NODE_STEP = 1e-4; // V, bias-node perturbation for the derivatives

// Interpolation position u in [0, cells] of a value on a uniform grid:
// the cell index (never past the last cell) and the fraction within it.
// A NaN value reads cell 0 with a NaN fraction, so it propagates without
// ever reaching the integer conversion.
struct Cell {
  std::size_t i;
  double f;
};
inline Cell cell(double u, double cells) noexcept {
  if (std::isnan(u)) return {0, u};
  u = std::clamp(u, 0.0, cells);
  const double i = std::min(std::floor(u), cells - 1.0);
  return {static_cast<std::size_t>(i), u - i};
}

// Weighted so that f = 0 gives a and f = 1 gives b exactly.
inline double lerp(double a, double b, double f) noexcept { return a * (1.0 - f) + b * f; }

} // namespace

DriveTable DriveTable::build(const VcaCircuit& circuit, double temperature, unsigned threads) {
  // The table is shared by every voice whatever its quality: build it with
  // the full-precision exponential so that its values do not depend on the thread.
  ulp::FastScope exact(false);
  Vca fresh(circuit, 48000.0, -1.0);
  fresh.temp_ = temperature;
  // One row at input x, continuing from the bias-node voltages `v` holds.
  auto row_at = [](Vca& v, double x) {
    Row row{};
    for (int i = 0; i < 60; ++i) {
      v.solve_bias(x);
      const auto [n1, n2] = v.rest_nodes(v.bias_);
      const double moved = std::abs(n1 - v.n1_) + std::abs(n2 - v.n2_);
      v.n1_ = n1;
      v.n2_ = n2;
      if (moved < 1e-9) break;
    }
    v.solve_bias(x);
    const auto base = v.entries();
    std::copy(base.begin(), base.end(), row.begin());
    row[24] = v.n1_;
    row[25] = v.n2_;
    for (int node = 0; node < 2; ++node) {
      Vca w = v;
      (node == 0 ? w.n1_ : w.n2_) += NODE_STEP;
      w.solve_bias(x);
      const auto moved = w.entries();
      for (std::size_t k = 0; k < ENTRIES; ++k)
        row[26 + 24 * node + k] = (moved[k] - base[k]) / NODE_STEP;
    }
    return row;
  };
  DriveTable t;
  t.control.resize(CONTROL_ROWS);
  t.direct.resize(DIRECT_A * DIRECT_X);
  // Work item 0 is the control table, item 1 + k the direct rows at bias
  // input k. Each item walks its rows upward from a fresh copy of the
  // circuit, so a row depends only on its item and the table is the same
  // whatever the number of threads.
  shared::for_each_index(1 + DIRECT_A, threads, [&](std::size_t item) {
    Vca v = fresh;
    if (item == 0) {
      for (std::size_t i = 0; i < CONTROL_ROWS; ++i)
        t.control[i] = row_at(v, static_cast<double>(i) * 10.0 / 200.0 - 1.0);
      return;
    }
    const std::size_t k = item - 1;
    v.c_.p[17] = 0.0;
    v.c_.p[18] = static_cast<double>(k) * 12.0 / 120.0 - 1.0;
    for (std::size_t j = 0; j < DIRECT_X; ++j)
      t.direct[k * DIRECT_X + j] = row_at(v, static_cast<double>(j) * 10.0 / 100.0 - 1.0);
  });
  return t;
}

std::shared_ptr<const DriveTable> DriveTable::for_circuit(const VcaCircuit& circuit, double temperature) {
  // Never destroyed: a thread building a voice may use it while the process exits.
  static auto& MADE = *new shared::Shared<VcaCircuit, DriveTable>;
  return MADE.get(circuit, temperature,
                  [](const VcaCircuit& c, double t) { return DriveTable::build(c, t); });
}

void Vca::prepare_potato() { table_ = DriveTable::for_circuit(c_, temp_); }

VcaDrive Vca::table_drive(double x) noexcept {
  const DriveTable& t = *table_;
  const auto& p = c_.p;
  DriveTable::Row row;
  if (p[17] == 0.0) {
    const Cell cx = cell((x + 1.0) / 10.0 * 100.0, 100.0);
    const Cell ca = cell((p[18] + 1.0) / 12.0 * 120.0, 120.0);
    const auto& r00 = t.direct[ca.i * DriveTable::DIRECT_X + cx.i];
    const auto& r01 = t.direct[ca.i * DriveTable::DIRECT_X + cx.i + 1];
    const auto& r10 = t.direct[(ca.i + 1) * DriveTable::DIRECT_X + cx.i];
    const auto& r11 = t.direct[(ca.i + 1) * DriveTable::DIRECT_X + cx.i + 1];
    for (std::size_t k = 0; k < DriveTable::ROW; ++k) {
      const double lo = lerp(r00[k], r01[k], cx.f);
      const double hi = lerp(r10[k], r11[k], cx.f);
      row[k] = lerp(lo, hi, ca.f);
    }
  } else {
    const Cell c = cell((x + 1.0) / 10.0 * 200.0, 200.0);
    const auto& a = t.control[c.i];
    const auto& b = t.control[c.i + 1];
    for (std::size_t k = 0; k < DriveTable::ROW; ++k) row[k] = lerp(a[k], b[k], c.f);
  }
  // Correct the row for the live bias-node voltages.
  const double e1 = n1_ - row[24], e2 = n2_ - row[25];
  std::array<double, DriveTable::ENTRIES> e;
  for (std::size_t k = 0; k < DriveTable::ENTRIES; ++k) e[k] = row[k] + e1 * row[26 + k] + e2 * row[50 + k];
  VcaDrive d;
  std::copy(e.begin(), e.begin() + 20, d.d.begin());
  d.d[4] = n2_;
  bias_node_step(e[21], e[22], e[23], e[20]);
  last_x_ = std::numeric_limits<double>::quiet_NaN();
  return d;
}

} // namespace zt41::vca
