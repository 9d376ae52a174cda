#include "canvas/scan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace canvas::scan {

namespace {

bool finite(Point p) noexcept { return std::isfinite(p.x) && std::isfinite(p.y); }

// Squared distance from p to the segment a-b.
double distance2(Point p, Point a, Point b) noexcept {
  const double dx = b.x - a.x, dy = b.y - a.y;
  double px = p.x - a.x, py = p.y - a.y;
  const double len2 = dx * dx + dy * dy;
  if (len2 > 0) {
    const double u = (px * dx + py * dy) / len2;
    if (u > 1) {
      px = p.x - b.x;
      py = p.y - b.y;
    } else if (u > 0) {
      px -= u * dx;
      py -= u * dy;
    }
  }
  return px * px + py * py;
}

// Larger singular value of the linear part: how far a unit circle reaches.
double major_scale(const Transform& t) noexcept {
  const double s = t.a * t.a + t.b * t.b + t.c * t.c + t.d * t.d;
  const double det = t.determinant();
  const double disc = std::max(0.0, s * s - 4 * det * det);
  return std::sqrt((s + std::sqrt(disc)) / 2);
}

// Deepest halving of one cubic curve: 4096 pieces however large it is.
constexpr int max_depth = 12;

// Vertices of a round pen whose device radius is r: enough that no chord
// strays more than the tolerance, even, at least 4.
int pen_vertices(double r) noexcept {
  if (!(r > tolerance)) return 4;
  const double delta = std::acos(1 - tolerance / r);
  double n = std::ceil(2 * std::numbers::pi / delta);
  if (!(n <= 1024)) n = 1024;  // also NaN
  int k = std::max(4, static_cast<int>(n));
  return k + (k & 1);
}

Point sub(Point a, Point b) noexcept { return {a.x - b.x, a.y - b.y}; }
Point add(Point a, Point b) noexcept { return {a.x + b.x, a.y + b.y}; }
Point mul(Point a, double k) noexcept { return {a.x * k, a.y * k}; }

}  // namespace

void Rasteriser::clear() noexcept {
  edges_.clear();
  bx0_ = by0_ = std::numeric_limits<double>::infinity();
  bx1_ = by1_ = -std::numeric_limits<double>::infinity();
}

void Rasteriser::add_edge(Point a, Point b, int sign) {
  bx0_ = std::min({bx0_, a.x, b.x});
  bx1_ = std::max({bx1_, a.x, b.x});
  by0_ = std::min({by0_, a.y, b.y});
  by1_ = std::max({by1_, a.y, b.y});
  if (a.y == b.y) return;  // crosses no sample row
  if (a.y < b.y) edges_.push_back({a.x, a.y, b.x, b.y, sign});
  else edges_.push_back({b.x, b.y, a.x, a.y, -sign});
}

// Halves the curve until both control points lie within the tolerance of the
// chord, appending the end points to points_.
void Rasteriser::flatten(Point p0, Point p1, Point p2, Point p3, int depth) {
  constexpr double tol2 = tolerance * tolerance;
  if (depth >= max_depth || (distance2(p1, p0, p3) < tol2 && distance2(p2, p0, p3) < tol2)) {
    points_.push_back(p3);
    return;
  }
  const Point ab = mul(add(p0, p1), 0.5), bc = mul(add(p1, p2), 0.5), cd = mul(add(p2, p3), 0.5);
  const Point abc = mul(add(ab, bc), 0.5), bcd = mul(add(bc, cd), 0.5);
  const Point mid = mul(add(abc, bcd), 0.5);
  flatten(p0, ab, abc, mid, depth + 1);
  flatten(mid, bcd, cd, p3, depth + 1);
}

bool Rasteriser::add_fill(const Path& path, const Transform& t) {
  const std::size_t mark = edges_.size();
  const double saved[4] = {bx0_, by0_, bx1_, by1_};
  const auto& pts = path.points();
  std::size_t i = 0;
  Point start{}, cur{};
  bool open = false, ok = true;
  for (Path::Verb v : path.verbs()) {
    switch (v) {
      case Path::Verb::Move:
        if (open) add_edge(cur, start, 1);
        start = cur = t.apply(pts[i++]);
        ok = ok && finite(cur);
        open = true;
        break;
      case Path::Verb::Line: {
        const Point q = t.apply(pts[i++]);
        ok = ok && finite(q);
        add_edge(cur, q, 1);
        cur = q;
        break;
      }
      case Path::Verb::Cubic: {
        const Point c1 = t.apply(pts[i]), c2 = t.apply(pts[i + 1]), q = t.apply(pts[i + 2]);
        i += 3;
        ok = ok && finite(c1) && finite(c2) && finite(q);
        if (!ok) break;
        points_.clear();
        flatten(cur, c1, c2, q, 0);
        for (const Point& p : points_) {
          add_edge(cur, p, 1);
          cur = p;
        }
        break;
      }
      case Path::Verb::Close:
        if (open) add_edge(cur, start, 1);
        cur = start;
        open = false;
        break;
    }
    if (!ok) break;
  }
  if (ok && open) add_edge(cur, start, 1);
  if (!ok) {
    edges_.resize(mark);
    bx0_ = saved[0], by0_ = saved[1], bx1_ = saved[2], by1_ = saved[3];
  }
  return ok;
}

StrokeResult Rasteriser::add_stroke(const Path& path, const Stroke& s, const Transform& t) {
  if (!s.dashes.empty()) return StrokeResult::Unhandled;
  const auto inv = t.inverted();
  if (!inv) return StrokeResult::Unhandled;
  const double hw = s.width / 2;
  if (!(hw > 0) || !std::isfinite(hw)) return StrokeResult::NotFinite;
  const std::size_t mark = edges_.size();
  const double saved[4] = {bx0_, by0_, bx1_, by1_};
  const int pen = pen_vertices(hw * major_scale(t));
  const double miter2 = std::max(s.miter_limit, 1.0) * std::max(s.miter_limit, 1.0);
  bool ok = true;

  // The outline is one chain of edges per side: the left offsets forward,
  // the right offsets backward, joined by the join on the outer side and
  // through the vertex on the inner side, closed by the caps. Its winding is
  // that of the quads of the segments and the join and cap pieces added up
  // (the edges across the line at each vertex cancel), so nonzero fills
  // their union.
  auto chain = [&](const std::vector<Point>& user, Point at, bool reversed) {
    const std::size_t k = user.size();
    Point prev = t.apply(add(at, user[reversed ? k - 1 : 0]));
    ok = ok && finite(prev);
    for (std::size_t j = 1; j < k; ++j) {
      const Point d = t.apply(add(at, user[reversed ? k - 1 - j : j]));
      ok = ok && finite(d);
      add_edge(prev, d, 1);
      prev = d;
    }
  };
  // Offsets of the pen's outline from `from` round to `to`, turning from
  // `from` towards `through` (a round join's arc or a round cap). The pen's
  // vertices sit at fixed angles, so arcs that meet fit together.
  const double step = 2 * std::numbers::pi / pen;
  auto arc = [&](Point from, Point to, Point through) {
    piece_.clear();
    piece_.push_back(from);
    const int dir = from.x * through.y - from.y * through.x >= 0 ? 1 : -1;
    const double af = std::atan2(from.y, from.x), at = std::atan2(to.y, to.x);
    double sweep = dir * (at - af);
    while (sweep <= 0) sweep += 2 * std::numbers::pi;
    while (sweep > 2 * std::numbers::pi) sweep -= 2 * std::numbers::pi;
    // The first pen vertex strictly past `from` in the turning direction.
    const double k0 = dir > 0 ? std::floor(af / step) + 1 : std::ceil(af / step) - 1;
    for (int j = 0; j < pen; ++j) {
      const double a = (k0 + dir * j) * step;
      if (!(dir * (a - af) < sweep - 1e-9)) break;
      piece_.push_back({hw * std::cos(a), hw * std::sin(a)});
    }
    piece_.push_back(to);
  };
  // From e + from round the end to e + to; `away` points out of the line.
  auto cap = [&](Point e, Point away, Point from, Point to) {
    if (s.cap == LineCap::Round) {
      arc(from, to, away);
    } else if (s.cap == LineCap::Square) {
      const Point f = mul(away, hw);
      piece_.assign({from, add(from, f), add(to, f), to});
    } else {
      piece_.assign({from, to});
    }
    chain(piece_, e, false);
  };
  // Adds the offsets at vertex p, between segments of directions d0 and d1
  // and lengths len0 and len1, to both sides (in the order of the line).
  std::vector<Point>& lside = left_;
  std::vector<Point>& rside = right_;
  auto join = [&](Point p, Point d0, Point d1, double len0, double len1) {
    const double cross = d0.x * d1.y - d0.y * d1.x;
    const double dot = d0.x * d1.x + d0.y * d1.y;
    const Point n0{-d0.y * hw, d0.x * hw}, n1{-d1.y * hw, d1.x * hw};
    if (cross == 0 && dot > 0) {  // straight on
      lside.push_back(add(p, n0));
      rside.push_back(sub(p, n0));
      return;
    }
    // The outer side is the one the line turns away from.
    const bool left = !(cross > 0);
    const Point o0 = left ? n0 : mul(n0, -1), o1 = left ? n1 : mul(n1, -1);
    if (s.join == LineJoin::Round) {
      arc(o0, o1, d0);
    } else if (s.join == LineJoin::Miter && miter2 * (1 + dot) >= 2) {
      piece_.assign({o0, mul(add(o0, o1), 1 / (1 + dot)), o1});
    } else {
      piece_.assign({o0, o1});
    }
    std::vector<Point>& outer = left ? lside : rside;
    std::vector<Point>& inner = left ? rside : lside;
    for (const Point& o : piece_) outer.push_back(add(p, o));
    // On the inner side the two offset lines cross at this distance before
    // and after p; where both segments reach that far (each end taking at
    // most half), the crossing alone bounds the union. Otherwise the side
    // runs through p itself.
    const double reach = hw * std::fabs(cross) / (1 + dot);
    if (1 + dot > 1e-6 && reach <= 0.5 * std::min(len0, len1)) {
      inner.push_back(sub(p, mul(add(o0, o1), 1 / (1 + dot))));
    } else {
      inner.push_back(sub(p, o0));
      inner.push_back(p);
      inner.push_back(sub(p, o1));
    }
  };
  // One sub-path as a polyline of user-space points.
  std::vector<Point>& line = line_;
  auto finish = [&](bool closed, bool segments) {
    if (line.empty() || !segments) return;
    if (closed && line.size() > 1 && line.back().x == line.front().x && line.back().y == line.front().y)
      line.pop_back();
    const std::size_t n = line.size();
    if (n < 2) {
      if (s.cap != LineCap::Butt) ok = false, unhandled_ = true;  // a dot: left to cairo
      return;
    }
    const std::size_t segs = closed ? n : n - 1;
    segs_.clear();
    for (std::size_t k = 0; k < segs; ++k) {
      const Point d = sub(line[(k + 1) % n], line[k]);
      const double len = std::hypot(d.x, d.y);
      const Point u = mul(d, 1 / len);
      if (!finite(u)) {
        ok = false;
        return;
      }
      segs_.push_back({u, len});
    }
    lside.clear();
    rside.clear();
    const Point first = segs_.front().d, last = segs_.back().d;
    const Point n0{-first.y * hw, first.x * hw}, n1{-last.y * hw, last.x * hw};
    if (!closed) {
      lside.push_back(add(line[0], n0));
      rside.push_back(sub(line[0], n0));
    }
    for (std::size_t k = closed ? 0 : 1; k < segs; ++k) {
      const Seg& a = segs_[(k + segs - 1) % segs];
      join(line[k], a.d, segs_[k].d, a.len, segs_[k].len);
    }
    if (closed) {
      lside.push_back(lside.front());
      rside.push_back(rside.front());
      chain(lside, {}, false);
      chain(rside, {}, true);
    } else {
      lside.push_back(add(line[n - 1], n1));
      rside.push_back(sub(line[n - 1], n1));
      chain(lside, {}, false);
      cap(line[n - 1], last, n1, mul(n1, -1));
      chain(rside, {}, true);
      cap(line[0], mul(first, -1), mul(n0, -1), n0);
    }
  };

  unhandled_ = false;
  const auto& pts = path.points();
  std::size_t i = 0;
  Point start{};
  bool segments = false;
  line.clear();
  auto push = [&](Point p) {
    if (line.empty() || line.back().x != p.x || line.back().y != p.y) line.push_back(p);
  };
  for (Path::Verb v : path.verbs()) {
    if (!ok) break;
    switch (v) {
      case Path::Verb::Move:
        finish(false, segments);
        line.clear();
        segments = false;
        start = pts[i++];
        ok = finite(t.apply(start));
        line.push_back(start);
        break;
      case Path::Verb::Line:
        push(pts[i++]);
        segments = true;
        break;
      case Path::Verb::Cubic: {
        // Flattened in device space, so the tolerance holds there, and mapped back.
        const Point p0 = t.apply(line.back()), c1 = t.apply(pts[i]), c2 = t.apply(pts[i + 1]),
                    q = t.apply(pts[i + 2]);
        const Point end = pts[i + 2];
        i += 3;
        segments = true;
        if (!finite(c1) || !finite(c2) || !finite(q)) {
          ok = false;
          break;
        }
        points_.clear();
        flatten(p0, c1, c2, q, 0);
        points_.pop_back();
        // Joins with the lines around a curve follow its end tangents, not its
        // first and last chords: a step of a hundredth of a pixel along each
        // tangent carries the direction.
        auto along = [](Point from, Point a, Point b, Point c) {
          Point d = sub(a, from);
          if (d.x == 0 && d.y == 0) d = sub(b, from);
          if (d.x == 0 && d.y == 0) d = sub(c, from);
          const double len = std::hypot(d.x, d.y);
          return len > 0 ? add(from, mul(d, 0.01 / len)) : from;
        };
        if (!points_.empty()) {
          push(inv->apply(along(p0, c1, c2, q)));
          for (const Point& p : points_) push(inv->apply(p));
          push(inv->apply(along(q, c2, c1, p0)));
        }
        push(end);  // exactly the path's own end point
        break;
      }
      case Path::Verb::Close:
        if (!line.empty()) push(start);
        finish(true, segments);
        line.clear();
        segments = false;
        break;
    }
  }
  if (ok) finish(false, segments);
  if (!ok) {
    edges_.resize(mark);
    bx0_ = saved[0], by0_ = saved[1], bx1_ = saved[2], by1_ = saved[3];
    return unhandled_ ? StrokeResult::Unhandled : StrokeResult::NotFinite;
  }
  return StrokeResult::Done;
}

Coverage Rasteriser::rasterise(FillRule rule, Box clip) {
  Coverage out;
  if (edges_.empty() || clip.empty()) return out;
  // The edges' bounds rounded out and limited to the clip, in floating point first.
  auto lim = [](double v, int lo, int hi) {
    if (!(v >= lo)) return lo;
    if (!(v <= hi)) return hi;
    return static_cast<int>(v);
  };
  Box b{lim(std::floor(bx0_), clip.x0, clip.x1), lim(std::floor(by0_), clip.y0, clip.y1),
        lim(std::ceil(bx1_), clip.x0, clip.x1), lim(std::ceil(by1_), clip.y0, clip.y1)};
  if (b.empty()) return out;
  const int cols = b.x1 - b.x0, rows = b.y1 - b.y0;
  const int stride = (cols + 3) & ~3;
  mask_.assign(static_cast<std::size_t>(stride) * rows, 0);
  cover_.assign(cols + 2, 0);
  runs_.assign(cols + 2, 0);
  touched_.assign(static_cast<std::size_t>(cols + 2 + 63) / 64, 0);
  const int s0 = b.y0 * sub_rows, s1 = b.y1 * sub_rows;
  // Each edge's first sample row at or below its top and first one at or
  // below its bottom; the edges ordered by the first (a counting sort).
  starts_.assign(static_cast<std::size_t>(s1 - s0) + 1, 0);
  std::size_t live = 0;
  for (Edge& e : edges_) {
    e.first = lim(std::ceil(e.y0 * sub_rows - 0.5), s0, s1);
    e.last = lim(std::ceil(e.y1 * sub_rows - 0.5), s0, s1);
    if (e.first >= e.last) continue;
    ++starts_[e.first - s0 + 1];
    ++live;
  }
  if (live == 0) return out;
  for (std::size_t k = 1; k < starts_.size(); ++k) starts_[k] += starts_[k - 1];
  order_.resize(live);
  for (std::uint32_t k = 0; k < edges_.size(); ++k) {
    const Edge& e = edges_[k];
    if (e.first < e.last) order_[starts_[e.first - s0]++] = k;
  }
  const double xmax = static_cast<double>(cols) * x_steps;
  const std::int32_t span_max = cols * x_steps;
  active_.clear();
  std::size_t next = 0;
  const bool nonzero = rule == FillRule::NonZero;
  for (int py = b.y0; py < b.y1; ++py) {
    const int row_first = py * sub_rows;
    if (active_.empty()) {
      if (next >= order_.size()) break;
      if (edges_[order_[next]].first >= row_first + sub_rows) {
        // Skip rows nothing crosses.
        py = edges_[order_[next]].first / sub_rows - 1;
        continue;
      }
    }
    int lo = cols + 1, hi = -1;  // pixels touched in this row
    auto admit = [&](int srow) {
      while (next < order_.size() && edges_[order_[next]].first <= srow) {
        const Edge& e = edges_[order_[next++]];
        // x in steps from the box's left edge at this sample row, and its
        // change per sample row.
        const double dxdy = (e.x1 - e.x0) / (e.y1 - e.y0);
        const double x = (e.x0 + ((srow + 0.5) / sub_rows - e.y0) * dxdy - b.x0) * x_steps;
        active_.push_back({x, dxdy * x_steps / sub_rows, e.last, e.dir, 0});
      }
    };
    // A crossing at x steps: coverage from there to the right, of sign `sign`.
    // `cell` leaves the row's touched range to the caller.
    std::int32_t* const cover = cover_.data();
    std::int32_t* const runs = runs_.data();
    std::uint64_t* const touched = touched_.data();
    auto cell = [cover, runs, touched](std::int32_t x, int sign) {
      const int i = x >> 8;
      cover[i] += sign * (x_steps - (x & 255));
      runs[i + 1] += sign * x_steps;
      touched[i >> 6] |= std::uint64_t{1} << (i & 63);
      touched[(i + 1) >> 6] |= std::uint64_t{1} << ((i + 1) & 63);
    };
    auto step = [&](std::int32_t x, int sign) {
      cell(x, sign);
      lo = std::min(lo, x >> 8);
      hi = std::max(hi, (x >> 8) + 1);
    };
    auto at = [&](double fx) {
      if (!(fx >= 0)) fx = 0;  // also NaN
      if (!(fx <= xmax)) fx = xmax;
      return static_cast<std::int32_t>(fx + 0.5);
    };
    // The row goes in runs of sample rows in which no edge starts or ends.
    // Where no two edges cross within a run, every sample row of it has the
    // same edges in the same order, so the edges where the winding changes
    // between inside and outside are found once for the run.
    const int row_end = row_first + sub_rows;
    for (int s = row_first; s < row_end;) {
      std::size_t keep = 0;
      for (const Crossing& a : active_)
        if (a.last > s) active_[keep++] = a;
      active_.resize(keep);
      admit(s);
      int e = next < order_.size() ? std::min(row_end, edges_[order_[next]].first) : row_end;
      if (active_.empty()) {
        s = e;
        continue;
      }
      for (const Crossing& a : active_) e = std::min(e, static_cast<int>(a.last));
      const int n = e - s;
      bool run = n >= 2;
      if (run) {
        for (std::size_t j = 0; j < active_.size(); ++j) {
          Crossing c = active_[j];
          c.xi = at(c.x);
          std::size_t i = j;
          while (i > 0 && active_[i - 1].xi > c.xi) {
            active_[i] = active_[i - 1];
            --i;
          }
          active_[i] = c;
        }
        std::int32_t prev = 0;
        for (const Crossing& c : active_) {
          const std::int32_t bottom = at(c.x + (n - 1) * c.dx);
          run = run && bottom >= prev;
          prev = bottom;
        }
      }
      if (run) {
        int w = 0;
        for (Crossing& c : active_) {
          const bool was = nonzero ? w != 0 : (w & 1) != 0;
          w += c.dir;
          const bool is = nonzero ? w != 0 : (w & 1) != 0;
          if (was != is) {
            const int sign = is ? 1 : -1;
            const std::int32_t top = at(c.x), bottom = at(c.x + (n - 1) * c.dx);
            if (top >> 8 == bottom >> 8) {
              // A steep edge: every sample in one cell, added up at once.
              std::int32_t sum = 0;
              for (int k = 0; k < n; ++k) sum += at(c.x + k * c.dx) & 255;
              const int i = top >> 8;
              cover_[i] += sign * (n * x_steps - sum);
              runs_[i + 1] += sign * n * x_steps;
              touched_[i >> 6] |= std::uint64_t{1} << (i & 63);
              touched_[(i + 1) >> 6] |= std::uint64_t{1} << ((i + 1) & 63);
              lo = std::min(lo, i);
              hi = std::max(hi, i + 1);
            } else {
              // The samples move one way, so the first and last bound the cells.
              for (int k = 0; k < n; ++k) cell(at(c.x + k * c.dx), sign);
              lo = std::min(lo, std::min(top, bottom) >> 8);
              hi = std::max(hi, (std::max(top, bottom) >> 8) + 1);
            }
          }
          c.x += n * c.dx;
        }
        s = e;
        continue;
      }
      // One sample row. The list stays in x order from one sample row to the
      // next, so sorting it again moves few entries.
      for (std::size_t j = 0; j < active_.size(); ++j) {
        Crossing c = active_[j];
        double fx = c.x;
        if (!(fx >= -1)) fx = -1;  // also NaN
        if (!(fx <= xmax + 1)) fx = xmax + 1;
        // fx + 1.5 is positive: truncation rounds to the nearest step.
        c.xi = static_cast<std::int32_t>(fx + 1.5) - 1;
        c.x += c.dx;  // for the next sample row
        std::size_t i = j;
        while (i > 0 && active_[i - 1].xi > c.xi) {
          active_[i] = active_[i - 1];
          --i;
        }
        active_[i] = c;
      }
      int w = 0;
      std::int32_t from = 0;
      for (const Crossing& c : active_) {
        const bool was = nonzero ? w != 0 : (w & 1) != 0;
        w += c.dir;
        const bool is = nonzero ? w != 0 : (w & 1) != 0;
        if (was == is) continue;
        if (is) {
          from = c.xi;
          continue;
        }
        const std::int32_t x0 = std::clamp<std::int32_t>(from, 0, span_max);
        const std::int32_t x1 = std::clamp<std::int32_t>(c.xi, 0, span_max);
        if (x0 >= x1) continue;
        step(x0, 1);
        step(x1, -1);
      }
      ++s;
    }
    if (hi < 0) continue;
    std::uint8_t* dst = mask_.data() + static_cast<std::size_t>(py - b.y0) * stride;
    // Only the cells a crossing touched change the running coverage; the
    // pixels between them take the running value.
    auto level = [](std::int32_t v) {
      constexpr std::uint32_t full = sub_rows * x_steps;
      const auto u = v <= 0 ? 0u : std::min(static_cast<std::uint32_t>(v), full);
      return static_cast<std::uint8_t>((u * 255 + full / 2) / full);
    };
    std::int32_t run = 0;
    int x = lo;
    for (int word = lo >> 6; word <= hi >> 6; ++word) {
      std::uint64_t bits = touched_[word];
      touched_[word] = 0;
      while (bits != 0) {
        const int cell = word * 64 + std::countr_zero(bits);
        bits &= bits - 1;
        if (cell > x && x < cols) std::memset(dst + x, level(run), std::min(cell, cols) - x);
        run += runs[cell];
        if (cell < cols) dst[cell] = level(run + cover[cell]);
        runs[cell] = cover[cell] = 0;
        x = cell + 1;
      }
    }
  }
  out.box = b;
  out.data = mask_.data();
  out.stride = stride;
  return out;
}

}  // namespace canvas::scan
