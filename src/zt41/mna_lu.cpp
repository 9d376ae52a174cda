// The recorded sparse LU solve of one Newton iteration: J x = delta, solved in
// place in `delta`. The first solve of a pattern records, per elimination step,
// the pivot candidates, the pivot row's columns and the rows to eliminate, and
// compiles them into flat index operations; later solves replay the program as
// long as partial pivoting keeps choosing the same rows, and re-record from the
// first step whose pivot changed. Allocates nothing.
#include <bit>
#include <cmath>

#include "zt41/mna.hpp"

namespace zt41::mna {

namespace {

// Gaussian elimination with row swaps on a row-major matrix, limited to entries that can be
// nonzero. solve_lu replays the compiled operations; when a pivot differs, it hands the partly
// eliminated system to lu_lists, which carries on from that step, renews the lists, recompiles and
// finishes the solve. Both overwrite jacobian and delta, so these must be filled again before the
// next solve, while lu carries the record from one solve to the next. Swaps reorder equations, not
// unknowns, so the solution needs no permutation afterwards.
inline void swap_rows(double* j, double* b, std::size_t n, std::size_t k, std::size_t p) noexcept {
  double* rk = j + k * n;
  double* rp = j + p * n;
  // Columns left of k are already eliminated and not read again, so the swap starts at k.
  for (std::size_t c = k; c < n; ++c) std::swap(rk[c], rp[c]);
  std::swap(b[k], b[p]);
}

// Partial pivoting over the recorded candidates of step k: the row with the
// largest magnitude in column k, the diagonal winning ties.
inline std::size_t best_pivot(const double* j, std::size_t n, std::size_t k,
                              const LuProgram& p) noexcept {
  std::size_t best = k;
  double best_mag = std::fabs(j[k * n + k]);
  for (std::size_t i = p.candidate_ends[k]; i < p.candidate_ends[k + 1]; ++i) {
    const std::size_t r = p.candidates[i];
    const double mag = std::fabs(j[r * n + k]);
    // Strictly greater keeps the diagonal on a tie. A NaN candidate fails the comparison and is
    // passed over; a NaN diagonal stays chosen.
    if (mag > best_mag) {
      best = r;
      best_mag = mag;
    }
  }
  return best;
}

inline constexpr std::uint64_t bit(std::size_t i) noexcept { return std::uint64_t{1} << i; }

// Columns >= k.
inline constexpr std::uint64_t from(std::size_t k) noexcept { return ~std::uint64_t{0} << k; }

} // namespace

void Circuit::solve_lu(std::uint64_t mode) noexcept {
  const std::size_t n = unknowns();
  LuProgram& p = lu;
  std::size_t k0 = 0;
  if (n > 0 && p.recorded && p.compiled && p.recorded_mode == mode && p.recorded_size == n) {
    double* j = jacobian.data();
    double* b = delta.data();
    std::size_t k = 0;
    for (; k < n; ++k) {
      const std::size_t best = best_pivot(j, n, k, p);
      // Leaving before the swap keeps step k untouched, while steps 0 to k-1 are already applied
      // in place; lu_lists must therefore resume at exactly k.
      if (best != p.pivots[k]) break;
      if (best != k) swap_rows(j, b, n, k, best);
      const double pivot = j[k * n + k];
      const double bk = b[k];
      for (std::size_t o = p.op_ends[k]; o < p.op_ends[k + 1]; ++o) {
        const LuProgram::Op op = p.ops[o];
        // The eliminated entry keeps its old value, since the pairs cover only columns right of k
        // and nothing reads it again.
        const double f = j[op.target] / pivot;
        for (std::size_t q = op.first; q < op.end; ++q) {
          const LuProgram::Pair pr = p.pairs[q];
          j[pr.dst] -= f * j[pr.src];
        }
        b[op.row] -= f * bk;
      }
    }
    if (k == n) {
      // Runs from the last unknown up, so each b[column] read here already holds a solved value.
      for (std::size_t kk = n; kk-- > 0;) {
        double s = b[kk];
        for (std::size_t e = p.back_ends[kk]; e < p.back_ends[kk + 1]; ++e) {
          const LuProgram::Back bk = p.back[e];
          s -= j[bk.position] * b[bk.column];
        }
        b[kk] = s / j[kk * n + kk];
      }
      return;
    }
    k0 = k;
  }
  lu_lists(mode, k0);
}

// Walks the lists instead of the compiled program, recording where needed. A nonzero k0 arrives
// only with a matching record and with the steps before k0 already applied.
void Circuit::lu_lists(std::uint64_t mode, std::size_t k0) noexcept {
  const std::size_t n = unknowns();
  LuProgram& p = lu;
  double* j = jacobian.data();
  double* b = delta.data();
  ++lu_recordings;
  lu_recorded_from += k0;

  std::array<std::uint64_t, 64> cols;
  std::array<std::uint64_t, 64> rows;
  bool recording = false;
  bool recorded_any = false;
  std::size_t k = k0;
  // Without a matching record solve_lu has applied no step, so starting again at 0 repeats
  // nothing.
  if (!p.recorded || p.recorded_mode != mode || p.recorded_size != n) {
    p.candidates.clear();
    p.pivot_row.clear();
    p.below.clear();
    p.candidate_ends[0] = p.pivot_row_ends[0] = p.below_ends[0] = 0;
    cols = patterns[mode].columns;
    rows = patterns[mode].rows;
    recording = true;
    k = 0;
  }

  for (; k < n; ++k) {
    std::size_t pivot;
    if (!recording) {
      const std::size_t best = best_pivot(j, n, k, p);
      if (best != p.pivots[k]) {
        // Restart the recording at this step from the sets as they stood.
        std::copy_n(p.column_snapshots.begin() + k * 64, n, cols.begin());
        std::copy_n(p.row_snapshots.begin() + k * 64, n, rows.begin());
        p.candidates.truncate(p.candidate_ends[k]);
        p.pivot_row.truncate(p.pivot_row_ends[k]);
        p.below.truncate(p.below_ends[k]);
        recording = true;
      }
      pivot = best;
    }
    if (recording) {
      recorded_any = true;
      // Saved before this step's swap and fill-in, so a later pivot change can restart here
      // without redoing the earlier steps symbolically.
      std::copy_n(cols.begin(), n, p.column_snapshots.begin() + k * 64);
      std::copy_n(rows.begin(), n, p.row_snapshots.begin() + k * 64);
      // Shifting a 64-bit value by 64 is undefined, hence the separate case for k = 63.
      const std::uint64_t above = k + 1 < 64 ? from(k + 1) : 0;
      for (std::uint64_t set = cols[k] & above; set; set &= set - 1) {
        p.candidates.push(static_cast<std::uint8_t>(std::countr_zero(set)));
      }
      // best_pivot reads this end, so it must be stored before the call below.
      p.candidate_ends[k + 1] = static_cast<std::uint16_t>(p.candidates.size());
      pivot = best_pivot(j, n, k, p);
      p.pivots[k] = static_cast<std::uint8_t>(pivot);
      if (pivot != k) {
        for (std::size_t c = k; c < n; ++c) {
          // Flipping both bits when they differ exchanges them: with k = 1 and pivot = 3, the set
          // {1} becomes {3}.
          if (((cols[c] >> k) & 1u) != ((cols[c] >> pivot) & 1u)) cols[c] ^= bit(k) | bit(pivot);
        }
        std::swap(rows[k], rows[pivot]);
      }
      const std::uint64_t prow = rows[k] & from(k);
      for (std::uint64_t set = prow; set; set &= set - 1) {
        p.pivot_row.push(static_cast<std::uint8_t>(std::countr_zero(set)));
      }
      // Taken after the swap, so it can differ from the candidates: if column 1 holds only row 3,
      // row 3 is the candidate, moves to row 1, and nothing is left below.
      const std::uint64_t rows_below = cols[k] & above;
      for (std::uint64_t set = rows_below; set; set &= set - 1) {
        const std::size_t r = static_cast<std::size_t>(std::countr_zero(set));
        p.below.push(static_cast<std::uint8_t>(r));
        // Fill-in: row r may become nonzero wherever the pivot row is. Both sets are updated so
        // that they stay transposes of each other.
        rows[r] |= prow;
        for (std::uint64_t cs = prow; cs; cs &= cs - 1) cols[std::countr_zero(cs)] |= bit(r);
      }
      p.pivot_row_ends[k + 1] = static_cast<std::uint16_t>(p.pivot_row.size());
      p.below_ends[k + 1] = static_cast<std::uint16_t>(p.below.size());
    }
    // Swap and eliminate with the (now valid) lists of step k.
    if (pivot != k) swap_rows(j, b, n, k, pivot);
    const double pv = j[k * n + k];
    const double bk = b[k];
    const std::size_t c0 = p.pivot_row_ends[k];
    const std::size_t c1 = p.pivot_row_ends[k + 1];
    for (std::size_t i = p.below_ends[k]; i < p.below_ends[k + 1]; ++i) {
      const std::size_t r = p.below[i];
      double* jr = j + r * n;
      const double* jk = j + k * n;
      const double f = jr[k] / pv;
      for (std::size_t ci = c0; ci < c1; ++ci) {
        const std::size_t c = p.pivot_row[ci];
        jr[c] -= f * jk[c];
      }
      b[r] -= f * bk;
    }
  }

  // Operations are rebuilt from step 0 even after a partial recording, because the flat arrays are
  // cleared as a whole.
  if (recorded_any) {
    p.recorded_size = n;
    p.recorded_mode = mode;
    p.recorded = true;
    p.compiled = false;
    p.ops.clear();
    p.pairs.clear();
    p.back.clear();
    p.op_ends[0] = p.back_ends[0] = 0;
    bool fits = true;
    for (std::size_t s = 0; s < n && fits; ++s) {
      const std::size_t c0 = p.pivot_row_ends[s];
      const std::size_t c1 = p.pivot_row_ends[s + 1];
      for (std::size_t i = p.below_ends[s]; i < p.below_ends[s + 1] && fits; ++i) {
        const std::size_t r = p.below[i];
        const std::size_t first = p.pairs.size();
        for (std::size_t ci = c0; ci < c1; ++ci) {
          const std::size_t c = p.pivot_row[ci];
          if (c <= s) continue;
          // A full matrix of 23 unknowns needs 3795 pairs and fits; one of 24 needs 4324 and does
          // not. Sparse patterns can be larger.
          if (p.pairs.size() == LuProgram::PAIR_CAPACITY) {
            fits = false;
            break;
          }
          p.pairs.push({static_cast<std::uint16_t>(r * n + c), static_cast<std::uint16_t>(s * n + c)});
        }
        if (!fits) break;
        p.ops.push({static_cast<std::uint16_t>(r * n + s), static_cast<std::uint16_t>(r),
                    static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(p.pairs.size())});
      }
      if (!fits) break;
      p.op_ends[s + 1] = static_cast<std::uint16_t>(p.ops.size());
      for (std::size_t ci = c0; ci < c1; ++ci) {
        const std::size_t c = p.pivot_row[ci];
        if (c > s) p.back.push({static_cast<std::uint16_t>(s * n + c), static_cast<std::uint16_t>(c)});
      }
      p.back_ends[s + 1] = static_cast<std::uint16_t>(p.back.size());
    }
    // When false, the partial program is ignored and later solves walk the lists, which stay
    // complete.
    p.compiled = fits;
  }

  // Back substitution over the pivot-row lists.
  for (std::size_t kk = n; kk-- > 0;) {
    double s = b[kk];
    for (std::size_t ci = p.pivot_row_ends[kk]; ci < p.pivot_row_ends[kk + 1]; ++ci) {
      const std::size_t c = p.pivot_row[ci];
      if (c > kk) s -= j[kk * n + c] * b[c];
    }
    b[kk] = s / j[kk * n + kk];
  }
}

} // namespace zt41::mna
