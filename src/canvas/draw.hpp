// Drawing on pictures: paints (solid, gradients, picture patterns), fills,
// strokes and pictures drawn onto pictures, all source-over, colour dodge or
// multiply, with an opacity, a transform and an optional coverage mask.
#pragma once

#include <variant>
#include <vector>

#include "canvas/geometry.hpp"
#include "canvas/picture.hpp"

namespace canvas {

// What a paint does outside its 0..1 range (gradients) or its picture (patterns).
enum class Extend : std::uint8_t { None, Pad, Reflect, Repeat };
// Picture sampling quality, fastest first.
enum class Filter : std::uint8_t { Nearest, Bilinear, Good, Best };
enum class Blend : std::uint8_t { SourceOver, ColorDodge, Multiply };
enum class FillRule : std::uint8_t { NonZero, EvenOdd };
enum class LineCap : std::uint8_t { Butt, Round, Square };
enum class LineJoin : std::uint8_t { Miter, Round, Bevel };

struct Stop {
  double offset = 0;  // 0..1
  Color color;
};

// Colour along the line p0 → p1 of gradient space; `transform` maps gradient
// space into the space the path is given in.
struct LinearGradient {
  Point p0;
  Point p1{1, 0};
  std::vector<Stop> stops;
  Extend extend = Extend::Pad;
  Transform transform;
};

// Two-point radial gradient: offset 0 on the circle (focal, focal_radius),
// offset 1 on the circle (centre, radius), the circles between interpolated.
struct RadialGradient {
  Point focal;
  double focal_radius = 0;
  Point centre;
  double radius = 1;
  std::vector<Stop> stops;
  Extend extend = Extend::Pad;
  Transform transform;
};

// A picture used as paint: `transform` maps picture pixels into path space.
// The picture must outlive the drawing call.
struct Pattern {
  const Picture* picture = nullptr;
  Transform transform;
  Extend extend = Extend::Pad;
  Filter filter = Filter::Good;
};

using Paint = std::variant<Color, LinearGradient, RadialGradient, Pattern>;

struct Stroke {
  double width = 1;
  LineCap cap = LineCap::Butt;
  LineJoin join = LineJoin::Miter;
  double miter_limit = 4;
  std::vector<double> dashes;  // on, off, ... lengths; empty for a solid line
  double dash_offset = 0;
};

struct DrawOptions {
  // Maps path (or source picture) coordinates to target pixels.
  Transform transform;
  double opacity = 1;  // 0..1, multiplies the paint
  Blend blend = Blend::SourceOver;
  Filter filter = Filter::Good;  // sampling for `draw` and picture patterns
  // Coverage in target pixels; pixels outside the mask are left alone.
  const Mask* mask = nullptr;
  bool anti_alias = true;
};

// Fills a path. Paths without segments, zero opacity and degenerate paints draw nothing.
void fill(Picture& target, const Path& path, const Paint& paint, FillRule rule = FillRule::NonZero,
          const DrawOptions& options = {});
// Strokes a path; the width is in path units (scaled by the transform).
void stroke(Picture& target, const Path& path, const Paint& paint, const Stroke& style,
            const DrawOptions& options = {});
// Draws a whole picture: source pixel (x, y) lands where options.transform maps it.
void draw(Picture& target, const Picture& source, const DrawOptions& options = {});
// Source-over of `source` with its top-left at pixel (x, y), nearest sampling;
// the common case of `draw`, done without resampling. The opacity becomes one
// byte a = round(clamp(opacity, 0, 1)·255) (NaN and a = 0 draw nothing); below
// 255 the source is first scaled by a/255; every product by 1/255 is rounded
// exactly.
void put(Picture& target, const Picture& source, int x, int y, double opacity = 1) noexcept;
// Multiplies every pixel by the mask's coverage (pixels outside the mask become transparent).
void apply_mask(Picture& target, const Mask& mask) noexcept;

}  // namespace canvas
