// Coverage of a knob's shapes (the 144-vertex fluted skirt filled and
// stroked 1.2 wide with miter joins, the cap circle filled and stroked) by our
// scan converter and by cairo's own, at scales 1, 1.5 and 2. Arguments: the
// scale in percent, 0 for ours and 1 for cairo, then 0 for the fills, 1 for
// the strokes, 2 for both. Cairo's figures include painting its coverage onto
// an A8 surface; ours stop at the coverage.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <numbers>

#include "canvas/cairo_glue.hpp"
#include "canvas/scan.hpp"

namespace {

canvas::Path fluted(double radius) {
  canvas::Path p;
  for (int k = 0; k < 144; ++k) {
    const double a = k * 2.5 * std::numbers::pi / 180;
    const double b = radius - 3.5 * (1 - std::cos(9 * a));
    if (k == 0) p.move_to(b * std::sin(a), -b * std::cos(a));
    else p.line_to(b * std::sin(a), -b * std::cos(a));
  }
  p.close();
  return p;
}

void KnobCoverage(benchmark::State& state) {
  const double scale = state.range(0) / 100.0;
  const bool cairo = state.range(1) == 1;
  const bool fills = state.range(2) != 1, strokes = state.range(2) != 0;
  const int side = static_cast<int>(std::ceil(140 * scale));
  const canvas::Path skirt = fluted(54);
  canvas::Path disc;
  disc.add_circle(0, 0, 36);
  const canvas::Path circle = disc;
  canvas::Stroke edge;
  edge.width = 1.2;
  const canvas::Transform t =
      canvas::Transform::translate(side / 2.0, side / 2.0) * canvas::Transform::scale(scale) * canvas::Transform::rotate(33);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, side, side);
  cairo_t* cr = cairo_create(s);
  const cairo_matrix_t m = canvas::glue::matrix(t);
  canvas::scan::Rasteriser r;
  for (auto _ : state) {
    for (const canvas::Path* p : {&skirt, &circle}) {
      if (cairo) {
        cairo_set_matrix(cr, &m);
        canvas::glue::set_path(cr, *p);
        if (fills) cairo_fill_preserve(cr);
        canvas::glue::set_stroke(cr, edge);
        if (strokes) cairo_stroke(cr);
        cairo_new_path(cr);
      } else {
        if (fills) {
          r.clear();
          r.add_fill(*p, t);
          benchmark::DoNotOptimize(r.rasterise(canvas::FillRule::NonZero, {0, 0, side, side}).data);
        }
        if (strokes) {
          r.clear();
          r.add_stroke(*p, edge, t);
          benchmark::DoNotOptimize(r.rasterise(canvas::FillRule::NonZero, {0, 0, side, side}).data);
        }
      }
    }
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

BENCHMARK(KnobCoverage)->ArgsProduct({{100, 150, 200}, {0, 1}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

}  // namespace
