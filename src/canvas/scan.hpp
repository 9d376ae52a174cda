// Internal: the anti-aliasing scan converter of the SVG renderer. Paths and
// solid strokes become edges in device space; their coverage is sampled on
// 15 sub-rows per pixel with x in 1/256 pixel, and written as one byte per
// pixel over a box, for cairo to paint a source through.
//
// A stroke is the union of one quad per segment and the join and cap pieces,
// all of one orientation and filled nonzero: where pieces overlap the winding
// only grows, so the union is exact. Its outline is added, which has the same
// winding as the pieces summed.
#pragma once

#include <cstdint>
#include <vector>

#include "canvas/blocks.hpp"
#include "canvas/draw.hpp"
#include "canvas/geometry.hpp"

namespace canvas::scan {

// Pixel box, far edges not inside.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const noexcept { return x0 >= x1 || y0 >= y1; }
};

// Coverage rows over `box`: row y of the box starts at data + y·stride.
struct Coverage {
  Box box;
  std::uint8_t* data = nullptr;
  int stride = 0;
};

// Sub-rows sampled per pixel row and x steps per pixel.
inline constexpr int sub_rows = 15;
inline constexpr int x_steps = 256;
// Flattening tolerance in device pixels.
inline constexpr double tolerance = 0.1;

enum class StrokeResult : std::uint8_t {
  Done,       // the outline was added
  Unhandled,  // not drawn here: stroke it another way
  NotFinite,  // a point or the width is not finite: nothing to draw
};

class Rasteriser {
 public:
  Rasteriser() noexcept { clear(); }
  // Forgets the edges added (keeps the scratch memory).
  void clear() noexcept;
  // Adds the edges of `path` mapped by `t`. False (and nothing added) when a
  // point maps to a non-finite position.
  bool add_fill(const Path& path, const Transform& t);
  // Adds the outline of a solid stroke: the width, joins and caps are in path
  // units, the pieces mapped by `t`. Nothing is added unless Done: dashes, a
  // sub-path of one point with caps and a singular `t` are Unhandled.
  StrokeResult add_stroke(const Path& path, const Stroke& style, const Transform& t);
  // The coverage of the edges under `rule`, over their bounds within `clip`.
  // The rows stay valid until the next call on this rasteriser.
  Coverage rasterise(FillRule rule, Box clip);

 private:
  struct Edge {
    double x0, y0, x1, y1;  // device space, y0 < y1
    int dir;                // +1 or -1
    int first = 0, last = 0;  // sample rows crossed: [first, last)
  };
  struct Crossing {  // an active edge where it crosses the sample row
    double x;         // in x steps from the box's left edge, at the next sample row
    double dx;        // per sample row
    std::int32_t last;
    std::int32_t dir;
    std::int32_t xi;  // x at this sample row, limited and rounded
  };
  void add_edge(Point a, Point b, int sign);
  void flatten(Point p0, Point p1, Point p2, Point p3, int depth);

  std::vector<Edge> edges_;
  std::vector<Point> points_;  // flattening scratch
  std::vector<Point> piece_;
  std::vector<Point> line_;  // one sub-path of a stroke
  struct Seg {
    Point d;  // unit direction
    double len;
  };
  std::vector<Seg> segs_;
  std::vector<Point> left_, right_;  // the offsets on each side, in the line's order
  bool unhandled_ = false;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> starts_;
  std::vector<Crossing> active_;  // in x order
  std::vector<std::int32_t> cover_;
  std::vector<std::int32_t> runs_;
  std::vector<std::uint64_t> touched_;  // one bit per cell of cover_ and runs_
  BlockVector<std::uint8_t> mask_;  // large: kept out of the heap of its thread
  double bx0_ = 0, by0_ = 0, bx1_ = 0, by1_ = 0;  // bounds of the edges
};

}  // namespace canvas::scan
