// The scan converter against cairo's own rasterisation of the same shapes.
#include "canvas/scan.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "canvas/cairo_glue.hpp"

namespace {

using canvas::FillRule;
using canvas::LineCap;
using canvas::LineJoin;
using canvas::Path;
using canvas::Stroke;
using canvas::Transform;

// Both coverage functions return W × H bytes without row padding, so pixel (x, y) is at y * W + x
// in either one.
constexpr int W = 160, H = 140;

struct Case {
  std::string name;
  Path path;
  Transform t;
  std::optional<Stroke> stroke;  // a fill when empty
  FillRule rule = FillRule::NonZero;
  // Counted in steps of the 0 to 255 coverage scale.
  int levels = 20;  // the largest difference from cairo's coverage allowed
};

// The A8 surface starts empty and cairo's default source is opaque black, so the alpha left after
// drawing is the coverage itself.
std::vector<std::uint8_t> cairo_coverage(const Case& c) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, W, H);
  cairo_t* cr = cairo_create(s);
  const cairo_matrix_t m = canvas::glue::matrix(c.t);
  // Set before the path, because cairo transforms points as they are added. It stays in force for
  // the stroke, so the pen is transformed too.
  cairo_set_matrix(cr, &m);
  canvas::glue::set_path(cr, c.path);
  if (c.stroke) {
    canvas::glue::set_stroke(cr, *c.stroke);
    cairo_stroke(cr);
  } else {
    cairo_set_fill_rule(cr, canvas::glue::fill_rule(c.rule));
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  std::vector<std::uint8_t> out(W * H);
  const unsigned char* d = cairo_image_surface_get_data(s);
  // Cairo may pad its rows, so the stride can exceed W; the loop below packs them tightly.
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) out[y * W + x] = d[y * stride + x];
  cairo_surface_destroy(s);
  return out;
}

// The caller shares one rasteriser between cases, so the edges of the previous shape have to be
// cleared first. A shape that is refused gives a blank image, which then fails against cairo
// unless cairo drew nothing either.
std::vector<std::uint8_t> our_coverage(const Case& c, canvas::scan::Rasteriser& r) {
  r.clear();
  const bool ok = c.stroke ? r.add_stroke(c.path, *c.stroke, c.t) == canvas::scan::StrokeResult::Done
                           : r.add_fill(c.path, c.t);
  std::vector<std::uint8_t> out(W * H, 0);
  if (!ok) return out;
  // Strokes use the nonzero rule whatever the case says: where parts of a stroke outline overlap,
  // even-odd could cancel them into holes.
  const auto cov = r.rasterise(c.stroke ? FillRule::NonZero : c.rule, {0, 0, W, H});
  // The box can be smaller than the requested area, and the data starts at the box's corner.
  // Pixels outside it keep the 0 set above.
  for (int y = cov.box.y0; y < cov.box.y1; ++y)
    for (int x = cov.box.x0; x < cov.box.x1; ++x)
      out[y * W + x] = cov.data[(y - cov.box.y0) * cov.stride + (x - cov.box.x0)];
  return out;
}

// 144 steps of 2.5° make a full turn, and cos(9a) cuts nine flutes, each 7 deep. With radius 54, k
// = 0 gives 54 and k = 8 (20°, so 9a = 180°) gives 47.
Path fluted(double radius) {
  Path p;
  for (int k = 0; k < 144; ++k) {
    const double a = k * 2.5 * std::numbers::pi / 180;
    const double b = radius - 3.5 * (1 - std::cos(9 * a));
    const double x = std::round(b * std::sin(a) * 100) / 100, y = std::round(-b * std::cos(a) * 100) / 100;
    if (k == 0) p.move_to(x, y);
    else p.line_to(x, y);
  }
  p.close();
  return p;
}

// Each step turns 144°, so the edges cross and wind twice round the middle. Nonzero fills that
// pentagon and even-odd leaves it empty, which is what the two star fills tell apart.
Path star() {
  Path p;
  for (int k = 0; k < 5; ++k) {
    const double a = k * 4 * std::numbers::pi / 5;
    if (k == 0) p.move_to(60 * std::sin(a), -60 * std::cos(a));
    else p.line_to(60 * std::sin(a), -60 * std::cos(a));
  }
  p.close();
  return p;
}

Path zigzag() {
  Path p;
  p.move_to(-60, 30);
  p.line_to(-35, -35);
  p.line_to(-10, 30);
  p.line_to(5, -20);  // a sharp turn: beyond the miter limit of 4
  p.line_to(12, 30);
  p.cubic_to(30, 40, 50, -40, 60, 10);
  return p;
}

Stroke style(double width, LineJoin join, LineCap cap = LineCap::Butt, double limit = 4) {
  Stroke s;
  s.width = width;
  s.join = join;
  s.cap = cap;
  s.miter_limit = limit;
  return s;
}

// The shape's own transform applies first, then the origin moves to (80.3, 70.17). The fractions
// keep centred shapes off the pixel grid, so their edges give partial coverage.
Transform at_centre(const Transform& t = {}) { return Transform::translate(W / 2.0 + 0.3, H / 2.0 + 0.17) * t; }

std::vector<Case> shapes() {
  std::vector<Case> v;
  const Transform knob = at_centre(Transform::rotate(37.5));
  v.push_back({"fluted knob filled", fluted(54), knob, std::nullopt});
  v.push_back({"fluted knob stroked", fluted(54), knob, style(1.2, LineJoin::Miter)});
  v.push_back({"fluted knob stroked at 1.5", fluted(54), at_centre(Transform::scale(1.2) * Transform::rotate(-80)),
               style(1.2, LineJoin::Miter)});
  Path circle;
  circle.add_circle(0, 0, 36);
  v.push_back({"circle filled", circle, at_centre(), std::nullopt});
  v.push_back({"circle stroked", circle, at_centre(), style(1.5, LineJoin::Miter)});
  Path small;  // segments shorter than the line is wide
  small.move_to(10, -30);
  small.line_to(14, -28);
  small.line_to(16, 30);
  small.line_to(20, 31);
  v.push_back({"tight turns under a thick line", small, at_centre(), style(12, LineJoin::Miter, LineCap::Square)});
  Path ellipse;
  ellipse.add_ellipse(0, 0, 40, 15);
  // The unequal scales make a stroke's width on the canvas depend on its direction, so the pen
  // must be widened before the transform, not after it.
  const Transform skew = at_centre(Transform::rotate(30) * Transform::scale(1.5, 0.8) * Transform::rotate(-20));
  v.push_back({"rotated ellipse filled", ellipse, skew, std::nullopt});
  v.push_back({"rotated ellipse stroked", ellipse, skew, style(4, LineJoin::Round)});
  // The inner circle reaches at most 35 from the outer one's centre, so it lies wholly inside and
  // even-odd makes it a hole.
  Path ring;
  ring.add_circle(0, 0, 50);
  ring.add_circle(5, 0, 30);
  v.push_back({"even-odd ring", ring, at_centre(), std::nullopt, FillRule::EvenOdd});
  v.push_back({"star nonzero", star(), at_centre(), std::nullopt, FillRule::NonZero});
  v.push_back({"star even-odd", star(), at_centre(), std::nullopt, FillRule::EvenOdd});
  v.push_back({"star stroked bevel", star(), at_centre(), style(3, LineJoin::Bevel)});
  for (LineJoin j : {LineJoin::Miter, LineJoin::Round, LineJoin::Bevel})
    for (LineCap c : {LineCap::Butt, LineCap::Round, LineCap::Square}) {
      const std::string name = "zigzag join " + std::to_string(static_cast<int>(j)) + " cap " +
                               std::to_string(static_cast<int>(c));
      v.push_back({name + " thin", zigzag(), at_centre(), style(0.6, j, c)});
      // A sharp miter between a line and a curve's start ends a little
      // further out than cairo draws it.
      v.push_back({name + " thick", zigzag(), at_centre(), style(9, j, c), FillRule::NonZero,
                   j == LineJoin::Miter ? 48 : 20});
    }
  // The sharp turn has a miter ratio of about 4.7: cut off at the default limit of 4, but drawn to
  // its point at 10.
  v.push_back({"zigzag miter limit 10", zigzag(), at_centre(), style(6, LineJoin::Miter, LineCap::Butt, 10),
               FillRule::NonZero, 32});
  Path rect;
  rect.add_rect(-40.25, -30.5, 80.5, 61);
  v.push_back({"rectangle stroked miter", rect, at_centre(Transform::rotate(10)), style(5, LineJoin::Miter)});
  // The left, top and bottom edges land on 40, 40 and 101, exactly between pixels. The right edge
  // lands on 120.5, so column 120 is half covered.
  v.push_back({"pixel-aligned rectangle", rect, Transform::translate(80.25, 70.5), std::nullopt});
  // Together the two shapes cross all four sides of the canvas: the circle spans x from -55 to 35,
  // the rectangle y from -20 to 180.
  Path outside;
  outside.add_circle(-10, 50, 45);
  outside.add_rect(120, -20, 60, 200);
  v.push_back({"partly outside filled", outside, {}, std::nullopt});
  v.push_back({"partly outside stroked", outside, {}, style(7, LineJoin::Miter)});
  Path wedge;
  wedge.move_to(0, 0);
  wedge.line_to(27.6, -23.1);
  wedge.arc_to(36, 36, 0, false, true, 33.8, -12.3);
  wedge.close();
  v.push_back({"cap wedge", wedge, Transform::translate(60.4, 80.4) * Transform::scale(2), std::nullopt});
  v.push_back({"empty path", Path{}, {}, std::nullopt});
  // The first sub-path is one repeated point. The second runs out and back with a height of only
  // 1e-7, too thin to fill visibly.
  Path degenerate;
  degenerate.move_to(30, 30);
  degenerate.line_to(30, 30);
  degenerate.move_to(50, 50);
  degenerate.line_to(90, 50);
  degenerate.line_to(50, 50.0000001);
  v.push_back({"degenerate fill", degenerate, {}, std::nullopt});
  v.push_back({"degenerate butt stroke", degenerate, {}, style(2, LineJoin::Miter)});
  Path big;
  big.add_rect(-1e5, -1e5, 2e5, 2e5);
  big.add_circle(0, 0, 20);
  v.push_back({"huge rectangle with a hole", big, at_centre(), std::nullopt, FillRule::EvenOdd});
  return v;
}

// Every pixel within the case's levels of cairo's; pixels whose 3×3 block
// cairo leaves uniformly empty or full are equal to cairo's.
TEST(Scan, CoverageMatchesCairo) {
  // Reused for all shapes on purpose, so state left over from one would spoil the next.
  canvas::scan::Rasteriser r;
  for (const Case& c : shapes()) {
    const auto ref = cairo_coverage(c);
    const auto got = our_coverage(c, r);
    int worst = 0, interior_wrong = 0, differ = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int d = std::abs(ref[y * W + x] - got[y * W + x]);
        worst = std::max(worst, d);
        differ += d != 0;
        bool flat = ref[y * W + x] == 0 || ref[y * W + x] == 255;
        for (int dy = -1; dy <= 1 && flat; ++dy)
          for (int dx = -1; dx <= 1 && flat; ++dx) {
            // Clamping lets a pixel at the canvas edge stand in for its missing neighbours.
            const int xx = std::clamp(x + dx, 0, W - 1), yy = std::clamp(y + dy, 0, H - 1);
            flat = ref[yy * W + xx] == ref[y * W + x];
          }
        // Pixels on or next to an edge may differ within the tolerance, but well inside or outside
        // the shape even one level counts as an error.
        interior_wrong += flat && d != 0;
      }
    EXPECT_LE(worst, c.levels) << c.name << ": " << differ << " pixels differ";
    EXPECT_EQ(interior_wrong, 0) << c.name;
  }
}

// A stroke covers every point within half its width of the line: a circle
// stroked wider than its diameter has no hole in the middle (cairo's stroker
// leaves one there).
TEST(Scan, StrokeWiderThanItsCircleCoversTheCentre) {
  // Radius 2 plus half the width of 8 makes a disc of radius 6 round (8, 8), so the box starts at
  // 2. The farthest corner tested is about 4.2 from the centre, well inside.
  canvas::scan::Rasteriser r;
  Path small;
  small.add_circle(8, 8, 2);
  r.clear();
  ASSERT_EQ(r.add_stroke(small, style(8, LineJoin::Miter), {}), canvas::scan::StrokeResult::Done);
  const auto c = r.rasterise(FillRule::NonZero, {0, 0, 16, 16});
  ASSERT_EQ(c.box.x0, 2);
  ASSERT_EQ(c.box.y0, 2);
  for (int y = 5; y < 11; ++y)
    for (int x = 5; x < 11; ++x) EXPECT_EQ(c.data[(y - 2) * c.stride + (x - 2)], 255) << x << "," << y;
}

// Coordinates beyond any integer and non-finite ones: the coverage is
// computed in floating point and limited before any conversion.
TEST(Scan, HugeAndNonFiniteCoordinates) {
  canvas::scan::Rasteriser r;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // 1e12 exceeds a 32-bit integer; 1e300 also overflows a double once squared.
  for (double big : {1e12, 1e300}) {
    Path p;
    p.add_rect(-big, -big, 2 * big, 2 * big);
    r.clear();
    ASSERT_TRUE(r.add_fill(p, {}));
    const auto c = r.rasterise(FillRule::NonZero, {0, 0, 8, 8});
    ASSERT_EQ(c.box.x1 - c.box.x0, 8) << big;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) EXPECT_EQ(c.data[y * c.stride + x], 255) << big;
    Path sliver;  // a nearly horizontal edge of enormous slope
    sliver.move_to(-big, 3.5);
    sliver.line_to(big, 3.6);
    sliver.line_to(big, 1e-300);
    sliver.close();
    r.clear();
    ASSERT_TRUE(r.add_fill(sliver, {}));
    // No coverage is compared here or for the stroke below; the calls only have to complete.
    r.rasterise(FillRule::EvenOdd, {0, 0, 8, 8});
    r.clear();
    EXPECT_EQ(r.add_stroke(p, style(2, LineJoin::Round, LineCap::Round), {}), canvas::scan::StrokeResult::Done);
    r.rasterise(FillRule::NonZero, {0, 0, 8, 8});
  }
  for (double bad : {inf, -inf, nan}) {
    Path p;
    p.move_to(1, 1);
    p.line_to(bad, 5);
    p.cubic_to(1, bad, 3, 3, 6, 6);
    r.clear();
    EXPECT_FALSE(r.add_fill(p, {}));
    // A refused path must leave nothing behind to rasterise.
    EXPECT_TRUE(r.rasterise(FillRule::NonZero, {0, 0, 8, 8}).box.empty());
    EXPECT_EQ(r.add_stroke(p, style(2, LineJoin::Miter), {}), canvas::scan::StrokeResult::NotFinite);
    Path fine;
    fine.add_rect(1, 1, 4, 4);
    // The path is finite here, so the width alone must cause the refusal.
    EXPECT_EQ(r.add_stroke(fine, style(bad, LineJoin::Miter), {}), canvas::scan::StrokeResult::NotFinite);
    // Each scale is finite, but their product overflows to infinity, so the check has to cover
    // transformed points and not just the path's own.
    EXPECT_TRUE(r.add_fill(fine, Transform::scale(1e300) * Transform::scale(1e300)) == false);
  }
}

// What the stroker leaves to cairo: dashes, and dots (sub-paths of one point)
// that caps would draw.
TEST(Scan, StrokesLeftToCairo) {
  canvas::scan::Rasteriser r;
  Path line;
  line.move_to(1, 1);
  line.line_to(7, 7);
  Stroke dashed = style(1, LineJoin::Miter);
  dashed.dashes = {2, 1};
  EXPECT_EQ(r.add_stroke(line, dashed, {}), canvas::scan::StrokeResult::Unhandled);
  Path dot;
  dot.move_to(4, 4);
  dot.line_to(4, 4);
  EXPECT_EQ(r.add_stroke(dot, style(2, LineJoin::Miter, LineCap::Round), {}), canvas::scan::StrokeResult::Unhandled);
  // Butt caps add nothing to a single point, so this counts as done with no coverage.
  EXPECT_EQ(r.add_stroke(dot, style(2, LineJoin::Miter, LineCap::Butt), {}), canvas::scan::StrokeResult::Done);
  // Nothing was cleared in between, so the empty box covers the unhandled strokes as well: they
  // may not leave edges behind.
  EXPECT_TRUE(r.rasterise(FillRule::NonZero, {0, 0, 8, 8}).box.empty());
}

}  // namespace
