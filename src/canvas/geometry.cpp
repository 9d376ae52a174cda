/*
 * Implements the affine maps and the path builder that drawing, glyph outlines and bounds rest on.
 * A Path is two parallel streams, verbs and points, and readers walk them together, taking as many
 * points as each verb owns. The drawing methods all end in move_to, line_to, cubic_to or close,
 * which keep start_ and open_ in step with the streams and ensure that a segment always follows a
 * Move. Quadratics, arcs and ellipses become cubics on entry, so append and bounds handle only
 * four verbs.
 */
#include "canvas/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace canvas {

// No box counts as empty here: a default Rect is the point (0, 0) and pulls the result out to the
// origin.
Rect Rect::united(const Rect& o) const noexcept {
  return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
}

Transform Transform::rotate(double degrees) noexcept {
  const double r = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(r);
  const double s = std::sin(r);
  // At 90 degrees this is about {0, 1, -1, 0}, which sends (1, 0) to (0, 1), down on screen.
  return {c, s, -s, c, 0, 0};
}

// Order matters: translate(10, 0) * scale(2) maps (1, 1) to (12, 2), while scale(2) *
// translate(10, 0) maps it to (22, 2).
Transform Transform::operator*(const Transform& q) const noexcept {
  return {a * q.a + c * q.b,       b * q.a + d * q.b,       a * q.c + c * q.d,
          b * q.c + d * q.d,       a * q.e + c * q.f + e,   b * q.e + d * q.f + f};
}

std::optional<Transform> Transform::inverted() const noexcept {
  const double det = determinant();
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  const Transform r{d / det, -b / det, -c / det, a / det, (c * f - d * e) / det, (b * e - a * f) / det};
  // A tiny but non-zero determinant can still overflow the divisions, so the result is checked as
  // well as the determinant.
  if (!std::isfinite(r.a) || !std::isfinite(r.b) || !std::isfinite(r.c) || !std::isfinite(r.d) ||
      !std::isfinite(r.e) || !std::isfinite(r.f))
    return std::nullopt;
  return r;
}

double Transform::x_scale() const noexcept { return std::hypot(a, b); }
double Transform::y_scale() const noexcept { return std::hypot(c, d); }

void Path::move_to(double x, double y) {
  verbs_.push_back(Verb::Move);
  points_.push_back({x, y});
  start_ = {x, y};
  open_ = true;
}

void Path::line_to(double x, double y) {
  // After a close the new sub-path begins at the old one's start. On an empty path it begins at
  // (x, y) itself, giving a zero-length line.
  if (!open_) move_to(current().value_or(Point{x, y}).x, current().value_or(Point{x, y}).y);
  verbs_.push_back(Verb::Line);
  points_.push_back({x, y});
}

void Path::quad_to(double x1, double y1, double x, double y) {
  const Point p0 = current().value_or(Point{x1, y1});
  // Raises the degree without changing the curve: each cubic control point lies two thirds of the
  // way from an end point to the quadratic's control point. From (0, 0) through (3, 3) to (6, 0)
  // they are (2, 2) and (4, 2).
  cubic_to(p0.x + 2.0 / 3.0 * (x1 - p0.x), p0.y + 2.0 / 3.0 * (y1 - p0.y),
           x + 2.0 / 3.0 * (x1 - x), y + 2.0 / 3.0 * (y1 - y), x, y);
}

void Path::cubic_to(double x1, double y1, double x2, double y2, double x, double y) {
  if (!open_) {
    const Point p = current().value_or(Point{x1, y1});
    move_to(p.x, p.y);
  }
  verbs_.push_back(Verb::Cubic);
  points_.push_back({x1, y1});
  points_.push_back({x2, y2});
  points_.push_back({x, y});
}

void Path::close() {
  // A second close in a row, or one on an empty path, adds no verb.
  if (!open_) return;
  verbs_.push_back(Verb::Close);
  open_ = false;
}

std::optional<Point> Path::current() const noexcept {
  if (verbs_.empty()) return std::nullopt;
  // Close stores no point, so points_.back() would still be the last point drawn, not the start
  // the path returned to.
  if (verbs_.back() == Verb::Close) return start_;
  return points_.back();
}

void Path::arc_to(double rx, double ry, double x_rotation_degrees, bool large_arc, bool sweep,
                  double x, double y) {
  const auto cur = current();
  if (!cur) {
    move_to(x, y);
    return;
  }
  const Point p0 = *cur;
  if (p0.x == x && p0.y == y) return;  // an arc to its own start draws nothing
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  if (rx == 0 || ry == 0 || !std::isfinite(rx) || !std::isfinite(ry)) {
    line_to(x, y);
    return;
  }
  // Endpoint to centre parametrisation (SVG implementation notes, F.6.5).
  const double phi = x_rotation_degrees * std::numbers::pi / 180.0;
  const double cphi = std::cos(phi);
  const double sphi = std::sin(phi);
  const double dx2 = (p0.x - x) / 2;
  const double dy2 = (p0.y - y) / 2;
  const double x1p = cphi * dx2 + sphi * dy2;
  const double y1p = -sphi * dx2 + cphi * dy2;
  const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
  // The radii cannot span the two end points, so both grow by the same factor until they just do.
  // From (0, 0) to (10, 0) with radii 1, lambda is 25 and the radii become 5, with the centre at
  // the midpoint.
  if (lambda > 1) {
    const double s = std::sqrt(lambda);
    rx *= s;
    ry *= s;
  }
  const double num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
  const double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
  // Rounding can push num slightly below zero when the radii only just fit; the max keeps the
  // square root real.
  double coef = den > 0 ? std::sqrt(std::max(num / den, 0.0)) : 0.0;
  // Two ellipses of this size pass through both points, and the sign picks the centre that suits
  // the flags.
  if (large_arc == sweep) coef = -coef;
  const double cxp = coef * rx * y1p / ry;
  const double cyp = -coef * ry * x1p / rx;
  const double cx = cphi * cxp - sphi * cyp + (p0.x + x) / 2;
  const double cy = sphi * cxp + cphi * cyp + (p0.y + y) / 2;
  auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double ux = (x1p - cxp) / rx;
  const double uy = (y1p - cyp) / ry;
  const double vx = (-x1p - cxp) / rx;
  const double vy = (-y1p - cyp) / ry;
  const double theta1 = angle(1, 0, ux, uy);
  double delta = angle(ux, uy, vx, vy);
  // atan2 gives the short way round, between -pi and pi. A full turn is added or taken off where
  // needed, so that delta is positive for sweep and negative otherwise.
  if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
  if (sweep && delta < 0) delta += 2 * std::numbers::pi;
  if (!std::isfinite(delta) || !std::isfinite(cx) || !std::isfinite(cy)) {
    line_to(x, y);
    return;
  }
  // One cubic per quarter turn or less.
  const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(delta) / (std::numbers::pi / 2) - 1e-9)));
  // The small amount subtracted above stops rounding from adding a piece: a half turn gives 2
  // cubics, not 3.
  const double step = delta / n;
  // Length of the control arms on the unit circle, about 0.5523 for a quarter turn. It takes the
  // sign of step, so one formula serves both directions.
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  double t = theta1;
  for (int i = 0; i < n; ++i) {
    const double c1 = std::cos(t), s1 = std::sin(t);
    const double t2 = (i == n - 1) ? theta1 + delta : t + step;
    const double c2 = std::cos(t2), s2 = std::sin(t2);
    // Unit-circle points and tangents, then scaled, rotated, moved.
    auto map = [&](double ex, double ey) {
      return Point{cx + rx * ex * cphi - ry * ey * sphi, cy + rx * ex * sphi + ry * ey * cphi};
    };
    const Point q1 = map(c1 - k * s1, s1 + k * c1);
    const Point q2 = map(c2 + k * s2, s2 - k * c2);
    // The last piece ends on the caller's exact point, so rounding leaves no gap before the next
    // segment.
    const Point q3 = (i == n - 1) ? Point{x, y} : map(c2, s2);
    cubic_to(q1.x, q1.y, q2.x, q2.y, q3.x, q3.y);
    t = t2;
  }
}

void Path::add_rect(double x, double y, double w, double h) {
  move_to(x, y);
  line_to(x + w, y);
  line_to(x + w, y + h);
  line_to(x, y + h);
  close();
}

void Path::add_rounded_rect(double x, double y, double w, double h, double rx, double ry) {
  // Radii stop at half a side, so opposite corners meet but do not overlap: with w = 10, rx = 8
  // becomes 5 and the horizontal edges shrink to zero length.
  rx = std::min(std::fabs(rx), std::fabs(w) / 2);
  ry = std::min(std::fabs(ry), std::fabs(h) / 2);
  if (rx <= 0 || ry <= 0) {
    add_rect(x, y, w, h);
    return;
  }
  move_to(x + rx, y);
  line_to(x + w - rx, y);
  arc_to(rx, ry, 0, false, true, x + w, y + ry);
  line_to(x + w, y + h - ry);
  arc_to(rx, ry, 0, false, true, x + w - rx, y + h);
  line_to(x + rx, y + h);
  arc_to(rx, ry, 0, false, true, x, y + h - ry);
  line_to(x, y + ry);
  arc_to(rx, ry, 0, false, true, x + rx, y);
  close();
}

void Path::add_ellipse(double cx, double cy, double rx, double ry) {
  // The same arm length arc_to computes for a quarter turn, as each of the four cubics covers one
  // quarter.
  constexpr double k = 0.5522847498307933;
  move_to(cx + rx, cy);
  cubic_to(cx + rx, cy + k * ry, cx + k * rx, cy + ry, cx, cy + ry);
  cubic_to(cx - k * rx, cy + ry, cx - rx, cy + k * ry, cx - rx, cy);
  cubic_to(cx - rx, cy - k * ry, cx - k * rx, cy - ry, cx, cy - ry);
  cubic_to(cx + k * rx, cy - ry, cx + rx, cy - k * ry, cx + rx, cy);
  close();
}

// Mapping the control points is enough, because an affine map of a cubic is the cubic of the
// mapped points. Replaying through the drawing methods also leaves start_ and open_ right for
// later calls.
void Path::append(const Path& other, const Transform& t) {
  std::size_t p = 0;
  const auto& pts = other.points_;
  for (Verb v : other.verbs_) {
    switch (v) {
      case Verb::Move: {
        const Point q = t.apply(pts[p++]);
        move_to(q.x, q.y);
        break;
      }
      case Verb::Line: {
        const Point q = t.apply(pts[p++]);
        line_to(q.x, q.y);
        break;
      }
      case Verb::Cubic: {
        const Point q1 = t.apply(pts[p]);
        const Point q2 = t.apply(pts[p + 1]);
        const Point q3 = t.apply(pts[p + 2]);
        p += 3;
        cubic_to(q1.x, q1.y, q2.x, q2.y, q3.x, q3.y);
        break;
      }
      case Verb::Close:
        close();
        break;
    }
  }
}

namespace {

struct Box {
  // Starts inside out, so the first point added sets all four edges.
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  void add(Point p) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
};

// Extrema of one coordinate of a cubic: roots of the derivative in (0, 1).
template <typename F>
void cubic_extrema(double p0, double p1, double p2, double p3, F&& at) {
  const double a = -p0 + 3 * p1 - 3 * p2 + p3;
  const double b = 2 * (p0 - 2 * p1 + p2);
  const double c = p1 - p0;
  // derivative / 3 = a t² + b t + c
  if (std::fabs(a) < 1e-12) {
    if (std::fabs(b) > 1e-12) {
      const double t = -c / b;
      if (t > 0 && t < 1) at(t);
    }
    return;
  }
  const double disc = b * b - 4 * a * c;
  if (disc < 0) return;
  const double s = std::sqrt(disc);
  for (double t : {(-b + s) / (2 * a), (-b - s) / (2 * a)})
    if (t > 0 && t < 1) at(t);
}

Point cubic_at(Point p0, Point p1, Point p2, Point p3, double t) {
  const double u = 1 - t;
  const double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
  return {w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x, w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y};
}

}  // namespace

std::optional<Rect> Path::bounds() const { return bounds(Transform{}); }

// Points are mapped before the extrema are sought, since mapping a finished box would give a
// looser one under rotation or skew.
std::optional<Rect> Path::bounds(const Transform& t) const {
  Box box;
  std::size_t p = 0;
  Point last{};
  bool any_segment = false;
  for (Verb v : verbs_) {
    switch (v) {
      case Verb::Move:
        last = t.apply(points_[p++]);
        box.add(last);
        break;
      case Verb::Line:
        last = t.apply(points_[p++]);
        box.add(last);
        any_segment = true;
        break;
      case Verb::Cubic: {
        const Point q1 = t.apply(points_[p]);
        const Point q2 = t.apply(points_[p + 1]);
        const Point q3 = t.apply(points_[p + 2]);
        p += 3;
        // The end point is added here because cubic_extrema reports only parameters strictly
        // inside the curve; the start was added by the previous verb.
        box.add(q3);
        const Point q0 = last;
        cubic_extrema(q0.x, q1.x, q2.x, q3.x, [&](double s) { box.add(cubic_at(q0, q1, q2, q3, s)); });
        cubic_extrema(q0.y, q1.y, q2.y, q3.y, [&](double s) { box.add(cubic_at(q0, q1, q2, q3, s)); });
        last = q3;
        any_segment = true;
        break;
      }
      case Verb::Close:
        break;
    }
  }
  // A straight horizontal line still has bounds, of zero height; a path of bare moves has none.
  if (!any_segment || !std::isfinite(box.x0) || !std::isfinite(box.x1) || !std::isfinite(box.y0) ||
      !std::isfinite(box.y1))
    return std::nullopt;
  return Rect{box.x0, box.y0, box.x1, box.y1};
}

}  // namespace canvas
