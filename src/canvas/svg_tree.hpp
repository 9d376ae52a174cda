// Internal: the parsed form of an SVG document, shared by the reader and the renderer.
#pragma once

#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "canvas/draw.hpp"
#include "canvas/geometry.hpp"
#include "canvas/picture.hpp"
#include "canvas/svg.hpp"

namespace canvas::svg {

// A fill or stroke as written: nothing, a colour, or a reference to a gradient
// (with the colour to use when the reference does not resolve).
struct PaintValue {
  enum class Kind : std::uint8_t { None, Solid, Ref };
  Kind kind = Kind::None;
  Color color{0, 0, 0, 1};
  std::string ref;
  bool has_fallback = false;
};

struct Node {
  enum class Kind : std::uint8_t { Group, Shape };
  Kind kind = Kind::Group;
  Transform transform;  // the element's own transform
  double opacity = 1;   // group opacity
  std::string clip;     // id of a clipPath, or empty
  std::string filter;   // id of a filter, or empty
  bool visible = true;  // visibility (shapes only; groups always pass it down)

  // Shapes (text is laid out into a shape at parse time).
  Path path;
  PaintValue fill;
  PaintValue stroke;
  double fill_opacity = 1;
  double stroke_opacity = 1;
  FillRule fill_rule = FillRule::NonZero;
  Stroke stroke_style;
  bool stroke_first = false;  // paint-order puts the stroke under the fill

  std::vector<Node> children;
};

struct Gradient {
  bool radial = false;
  bool user_space = false;  // gradientUnits='userSpaceOnUse'
  Transform transform;      // gradientTransform
  Extend spread = Extend::Pad;
  // Linear: x1 y1 x2 y2. Radial: cx cy r fx fy fr. Already resolved to numbers
  // (fractions of the box for bounding-box units).
  double x1 = 0, y1 = 0, x2 = 1, y2 = 0;
  double cx = 0.5, cy = 0.5, r = 0.5, fx = 0.5, fy = 0.5, fr = 0;
  std::vector<Stop> stops;
};

struct ClipPath {
  bool bbox_units = false;  // clipPathUnits='objectBoundingBox'
  Transform transform;
  std::vector<Node> children;  // shapes; each one's fill_rule holds its clip-rule
};

struct Primitive {
  enum class Type : std::uint8_t {
    Blur,
    Offset,
    Flood,
    Composite,
    Merge,
    ComponentTransfer,
    DropShadow,
    ColorMatrix,
    Blend,
    Unknown
  };
  Type type = Type::Unknown;
  std::string in, in2, result;
  std::vector<std::string> merge_inputs;
  bool linear_rgb = true;
  double sx = 0, sy = 0;  // blur deviation
  double dx = 0, dy = 0;  // offset
  Color color{0, 0, 0, 1};  // flood colour with its opacity in a
  std::string op = "over";  // composite operator or blend mode
  double k1 = 0, k2 = 0, k3 = 0, k4 = 0;
  struct Func {
    std::string type = "identity";
    std::vector<double> table;
    double slope = 1, intercept = 0, amplitude = 1, exponent = 1, offset = 0;
  };
  Func funcs[4];  // R, G, B, A
  std::string matrix_type = "matrix";
  std::vector<double> values;
};

struct Filter {
  bool bbox_units = true;            // filterUnits
  bool primitive_bbox_units = false;  // primitiveUnits
  double x = -0.1, y = -0.1, w = 1.2, h = 1.2;  // region (fractions or user units)
  std::vector<Primitive> primitives;
};

using Definition = std::variant<Gradient, ClipPath, Filter>;

struct Tree {
  double width = 0;
  double height = 0;
  Rect view_box;
  Transform view;  // user space to document pixels
  Node root;
  std::unordered_map<std::string, Definition> defs;  // later definitions replace earlier ones
};

// Renders the tree (svg_render.cpp).
RenderReport render_tree(const Tree& tree, Picture& target, const Transform& transform);

}  // namespace canvas::svg
