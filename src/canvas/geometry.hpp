// Plane geometry shared by the rasteriser and the SVG renderer: points,
// rectangles, affine transforms and paths made of lines and cubic curves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace canvas {

struct Point {
  double x = 0;
  double y = 0;
};

// Axis-aligned box; the far edges (x1, y1) are not inside.
struct Rect {
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;

  double width() const noexcept { return x1 - x0; }
  double height() const noexcept { return y1 - y0; }
  // The smallest box holding both.
  Rect united(const Rect& other) const noexcept;
};

// Affine map x' = a·x + c·y + e, y' = b·x + d·y + f (the SVG matrix(a b c d e f)).
struct Transform {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  static Transform translate(double x, double y) noexcept { return {1, 0, 0, 1, x, y}; }
  static Transform scale(double sx, double sy) noexcept { return {sx, 0, 0, sy, 0, 0}; }
  static Transform scale(double s) noexcept { return {s, 0, 0, s, 0, 0}; }
  // Clockwise on screen (y down) for positive degrees, about the origin.
  static Transform rotate(double degrees) noexcept;

  // Matrix product: (p * q) applies q first, then p. SVG's "translate(..) scale(..)"
  // is translate * scale.
  Transform operator*(const Transform& q) const noexcept;
  Point apply(Point p) const noexcept { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  // Applies only the linear part (for offsets and vectors).
  Point apply_vector(Point v) const noexcept { return {a * v.x + c * v.y, b * v.x + d * v.y}; }
  double determinant() const noexcept { return a * d - b * c; }
  // Empty when the map is singular or not finite.
  std::optional<Transform> inverted() const noexcept;
  // Lengths of the images of the unit x and y vectors: the scales a blur radius
  // or a line width takes along each axis.
  double x_scale() const noexcept;
  double y_scale() const noexcept;
  bool is_identity() const noexcept { return a == 1 && b == 0 && c == 0 && d == 1 && e == 0 && f == 0; }
  bool operator==(const Transform&) const = default;
};

// A path of sub-paths. Quadratic curves and arcs are stored as cubic curves.
class Path {
 public:
  enum class Verb : std::uint8_t { Move, Line, Cubic, Close };

  void move_to(double x, double y);
  void line_to(double x, double y);
  void quad_to(double x1, double y1, double x, double y);
  void cubic_to(double x1, double y1, double x2, double y2, double x, double y);
  // SVG elliptical arc from the current point to (x, y); radii are scaled up when
  // too small, a zero radius gives a straight line. Without a current point it
  // starts a sub-path at (x, y).
  void arc_to(double rx, double ry, double x_rotation_degrees, bool large_arc, bool sweep,
              double x, double y);
  void close();

  // Closed shapes, each its own sub-path, drawn clockwise on screen.
  void add_rect(double x, double y, double w, double h);
  void add_rounded_rect(double x, double y, double w, double h, double rx, double ry);
  void add_ellipse(double cx, double cy, double rx, double ry);
  void add_circle(double cx, double cy, double r) { add_ellipse(cx, cy, r, r); }
  // Appends other with every point mapped by t.
  void append(const Path& other, const Transform& t = {});

  bool empty() const noexcept { return verbs_.empty(); }
  // The current point (the last one written), if any.
  std::optional<Point> current() const noexcept;
  // Tight bounds of the geometry (curve extrema, not control points); empty for
  // a path without segments.
  std::optional<Rect> bounds() const;
  // Bounds of the image of the path under t.
  std::optional<Rect> bounds(const Transform& t) const;

  const std::vector<Verb>& verbs() const noexcept { return verbs_; }
  // One point for Move and Line, three for Cubic, none for Close.
  const std::vector<Point>& points() const noexcept { return points_; }

 private:
  std::vector<Verb> verbs_;
  std::vector<Point> points_;
  Point start_{};  // start of the open sub-path, where Close returns to
  bool open_ = false;
};

}  // namespace canvas
