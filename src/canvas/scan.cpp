#include "canvas/scan.hpp"

#include <algorithm>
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

void Rasteriser::add_piece(const Point* p, int n) {
  double area = 0;
  for (int i = 0; i < n; ++i) {
    const Point& a = p[i];
    const Point& b = p[(i + 1) % n];
    area += a.x * b.y - b.x * a.y;
  }
  if (!(area != 0) || std::isnan(area)) return;  // nothing covered
  const int sign = area > 0 ? 1 : -1;
  for (int i = 0; i < n; ++i) add_edge(p[i], p[(i + 1) % n], sign);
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

  auto piece = [&](std::initializer_list<Point> user) {
    piece_.clear();
    for (const Point& p : user) {
      const Point d = t.apply(p);
      ok = ok && finite(d);
      piece_.push_back(d);
    }
    add_piece(piece_.data(), static_cast<int>(piece_.size()));
  };
  // The pen's outline from p + from round to p + to, turning from `from`
  // towards `through`, closed at p: a round join's wedge or a round cap. The
  // pen's vertices sit at fixed angles, so wedges that meet fit together.
  const double step = 2 * std::numbers::pi / pen;
  auto fan = [&](Point p, Point from, Point to, Point through) {
    piece_.clear();
    auto put = [&](Point u) {
      const Point d = t.apply(add(p, u));
      ok = ok && finite(d);
      piece_.push_back(d);
    };
    put({0, 0});
    put(from);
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
      put({hw * std::cos(a), hw * std::sin(a)});
    }
    put(to);
    add_piece(piece_.data(), static_cast<int>(piece_.size()));
  };
  auto cap = [&](Point e, Point d) {  // d: unit direction pointing away from the line
    const Point n{-d.y * hw, d.x * hw};
    if (s.cap == LineCap::Round) {
      fan(e, n, mul(n, -1), d);
    } else if (s.cap == LineCap::Square) {
      const Point f = add(e, mul(d, hw));
      piece({add(e, n), add(f, n), sub(f, n), sub(e, n)});
    }
  };
  auto join = [&](Point p, Point d0, Point d1) {
    const double cross = d0.x * d1.y - d0.y * d1.x;
    const double dot = d0.x * d1.x + d0.y * d1.y;
    if (cross == 0 && dot > 0) return;  // straight on
    // The outer side is the one the line turns away from.
    const double side = cross > 0 ? -hw : hw;
    const Point o0{-d0.y * side, d0.x * side}, o1{-d1.y * side, d1.x * side};
    if (s.join == LineJoin::Round) {
      fan(p, o0, o1, d0);
      return;
    }
    if (s.join == LineJoin::Miter && miter2 * (1 + dot) >= 2) {
      const Point tip = add(p, mul(add(o0, o1), 1 / (1 + dot)));
      piece({p, add(p, o0), tip, add(p, o1)});
    } else {
      piece({p, add(p, o0), add(p, o1)});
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
    auto dir = [&](std::size_t k) {
      const Point a = line[k], b = line[(k + 1) % n];
      const Point d = sub(b, a);
      const double len = std::hypot(d.x, d.y);
      return mul(d, 1 / len);
    };
    const std::size_t segs = closed ? n : n - 1;
    Point first{}, prev{};
    for (std::size_t k = 0; k < segs && ok; ++k) {
      const Point a = line[k], b = line[(k + 1) % n];
      const Point d = dir(k);
      if (!finite(d)) {
        ok = false;
        break;
      }
      const Point nn{-d.y * hw, d.x * hw};
      piece({add(a, nn), add(b, nn), sub(b, nn), sub(a, nn)});
      if (k == 0) first = d;
      else join(a, prev, d);
      prev = d;
    }
    if (!ok) return;
    if (closed) {
      join(line[0], prev, first);
    } else {
      cap(line[0], mul(first, -1));
      cap(line[n - 1], prev);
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
  cover_.assign(cols + 1, 0);
  runs_.assign(cols + 1, 0);
  const int s0 = b.y0 * sub_rows, s1 = b.y1 * sub_rows;
  // First sample row at or below the top, first one at or below the bottom.
  order_.clear();
  for (std::uint32_t k = 0; k < edges_.size(); ++k) {
    Edge& e = edges_[k];
    e.first = lim(std::ceil(e.y0 * sub_rows - 0.5), s0, s1);
    e.last = lim(std::ceil(e.y1 * sub_rows - 0.5), s0, s1);
    if (e.first >= e.last) continue;
    e.dxdy = (e.x1 - e.x0) / (e.y1 - e.y0) / sub_rows;
    e.gx = e.x0;
    e.gy = e.y0 * sub_rows;
    order_.push_back(k);
  }
  if (order_.empty()) return out;
  std::sort(order_.begin(), order_.end(),
            [&](std::uint32_t p, std::uint32_t q) { return edges_[p].first < edges_[q].first; });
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
    for (int k = 0; k < sub_rows; ++k) {
      const int s = row_first + k;
      while (next < order_.size() && edges_[order_[next]].first <= s) active_.push_back(order_[next++]);
      std::size_t keep = 0;
      for (std::uint32_t a : active_)
        if (edges_[a].last > s) active_[keep++] = a;
      active_.resize(keep);
      if (active_.empty()) continue;
      const double ys = s + 0.5;  // in sample rows
      crossings_.clear();
      for (std::uint32_t a : active_) {
        const Edge& e = edges_[a];
        double fx = (e.gx + (ys - e.gy) * e.dxdy - b.x0) * x_steps;
        if (!(fx >= -1)) fx = -1;  // also NaN
        if (!(fx <= xmax + 1)) fx = xmax + 1;
        const Crossing c{static_cast<std::int32_t>(std::floor(fx + 0.5)), e.dir};
        std::size_t j = crossings_.size();
        crossings_.push_back(c);
        while (j > 0 && crossings_[j - 1].x > c.x) {
          crossings_[j] = crossings_[j - 1];
          --j;
        }
        crossings_[j] = c;
      }
      int w = 0;
      std::int32_t from = 0;
      for (const Crossing& c : crossings_) {
        const bool was = nonzero ? w != 0 : (w & 1) != 0;
        w += c.dir;
        const bool is = nonzero ? w != 0 : (w & 1) != 0;
        if (was == is) continue;
        if (is) {
          from = c.x;
          continue;
        }
        const std::int32_t x0 = std::clamp<std::int32_t>(from, 0, span_max);
        const std::int32_t x1 = std::clamp<std::int32_t>(c.x, 0, span_max);
        if (x0 >= x1) continue;
        const int i0 = x0 >> 8, i1 = x1 >> 8;
        if (i0 == i1) {
          cover_[i0] += x1 - x0;
        } else {
          cover_[i0] += x_steps - (x0 & 255);
          runs_[i0 + 1] += x_steps;
          runs_[i1] -= x_steps;
          cover_[i1] += x1 & 255;
        }
        lo = std::min(lo, i0);
        hi = std::max(hi, i1);
      }
    }
    if (hi < 0) continue;
    std::uint8_t* dst = mask_.data() + static_cast<std::size_t>(py - b.y0) * stride;
    std::int32_t run = 0;
    constexpr std::int32_t full = sub_rows * x_steps;
    for (int x = lo; x <= hi; ++x) {
      run += runs_[x];
      const std::int32_t v = run + cover_[x];
      runs_[x] = cover_[x] = 0;
      if (x < cols) dst[x] = static_cast<std::uint8_t>((std::min(v, full) * 255 + full / 2) / full);
    }
  }
  out.box = b;
  out.data = mask_.data();
  out.stride = stride;
  return out;
}

}  // namespace canvas::scan
