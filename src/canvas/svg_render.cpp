// The SVG renderer: draws the parsed tree with cairo; groups with opacity, clip
// paths or filters are drawn into layers no larger than what they cover.
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "canvas/cairo_glue.hpp"
#include "canvas/scan.hpp"
#include "canvas/svg_filter.hpp"
#include "canvas/svg_tree.hpp"

namespace canvas::svg {

namespace {

struct Ctx {
  const Tree& tree;
  cairo_t* cr;
  int width;   // pixels of the surface cr draws on
  int height;
  FilterPool& pool;
  RenderReport& report;
  scan::Rasteriser& scan;  // scratch shared by every shape of the render
};

template <typename T>
const T* find(const Tree& tree, const std::string& id) {
  if (id.empty()) return nullptr;
  auto it = tree.defs.find(id);
  if (it == tree.defs.end()) return nullptr;
  return std::get_if<T>(&it->second);
}

// Bounds of the geometry (no stroke) in the space t maps into.
std::optional<Rect> geometry_bounds(const Node& n, const Transform& t) {
  if (n.kind == Node::Kind::Shape) return n.path.bounds(t);
  std::optional<Rect> r;
  for (const Node& c : n.children) {
    auto b = geometry_bounds(c, t * c.transform);
    if (b) r = r ? r->united(*b) : *b;
  }
  return r;
}

// The object bounding box of a node, in its own user space.
std::optional<Rect> object_box(const Node& n) { return geometry_bounds(n, Transform{}); }

Transform box_transform(const Rect& b) { return {b.width(), 0, 0, b.height(), b.x0, b.y0}; }

std::optional<Rect> filter_region(const Filter& f, const Node& n) {
  if (f.bbox_units) {
    auto b = object_box(n);
    if (!b || b->width() <= 0 || b->height() <= 0) return std::nullopt;
    return Rect{b->x0 + f.x * b->width(), b->y0 + f.y * b->height(), b->x0 + (f.x + f.w) * b->width(),
                b->y0 + (f.y + f.h) * b->height()};
  }
  if (f.w <= 0 || f.h <= 0) return std::nullopt;
  return Rect{f.x, f.y, f.x + f.w, f.y + f.h};
}

Rect map_rect(const Rect& r, const Transform& m) {
  const Point p[4] = {m.apply({r.x0, r.y0}), m.apply({r.x1, r.y0}), m.apply({r.x0, r.y1}), m.apply({r.x1, r.y1})};
  Rect o{p[0].x, p[0].y, p[0].x, p[0].y};
  for (const Point& q : p) o = o.united(Rect{q.x, q.y, q.x, q.y});
  return o;
}

// Device-space bounds of everything a node may paint.
std::optional<Rect> visual_bounds(const Ctx& ctx, const Node& n, const Transform& m) {
  if (const Filter* f = find<Filter>(ctx.tree, n.filter)) {
    auto r = filter_region(*f, n);
    if (!r) return std::nullopt;
    return map_rect(*r, m);
  }
  if (n.kind == Node::Kind::Shape) {
    auto b = n.path.bounds(m);
    if (!b) return std::nullopt;
    if (n.stroke.kind != PaintValue::Kind::None && n.stroke_style.width > 0) {
      const double join = n.stroke_style.join == LineJoin::Miter ? std::max(n.stroke_style.miter_limit, 1.5) : 1.5;
      const double e = n.stroke_style.width / 2 * join * std::max(m.x_scale(), m.y_scale());
      b = Rect{b->x0 - e, b->y0 - e, b->x1 + e, b->y1 + e};
    }
    return b;
  }
  std::optional<Rect> r;
  for (const Node& c : n.children) {
    auto b = visual_bounds(ctx, c, m * c.transform);
    if (b) r = r ? r->united(*b) : *b;
  }
  return r;
}

struct PixelBox {
  int x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// A pixel coordinate clamped to [lo, hi] before conversion (also for NaN and
// values far outside the int range).
int clamp_px(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;
  if (!(v <= hi)) return hi;
  return static_cast<int>(v);
}

// Rounds out (with one pixel to spare) and clips to [lx, hx] × [ly, hy].
PixelBox round_out(const Rect& r, int lx, int ly, int hx, int hy) {
  return {clamp_px(std::floor(r.x0 - 1), lx, hx), clamp_px(std::floor(r.y0 - 1), ly, hy),
          clamp_px(std::ceil(r.x1 + 1), lx, hx), clamp_px(std::ceil(r.y1 + 1), ly, hy)};
}

cairo_pattern_t* make_paint(const Tree& tree, const PaintValue& paint, double opacity, const Path& path) {
  if (paint.kind == PaintValue::Kind::None || !(opacity > 0)) return nullptr;
  if (paint.kind == PaintValue::Kind::Solid)
    return glue::pattern(Paint{paint.color}, opacity);
  const Gradient* g = find<Gradient>(tree, paint.ref);
  if (g == nullptr) return paint.has_fallback ? glue::pattern(Paint{paint.color}, opacity) : nullptr;
  if (g->stops.empty()) return nullptr;
  if (g->stops.size() == 1) return glue::pattern(Paint{g->stops.front().color}, opacity);
  Transform t = g->transform;
  if (!g->user_space) {
    auto b = path.bounds();
    if (!b || b->width() <= 0 || b->height() <= 0) return nullptr;
    t = box_transform(*b) * g->transform;
  }
  if (g->radial) {
    // A zero radius paints the last stop's colour, as equal ends do for a linear gradient.
    if (!(g->r > 0)) return glue::pattern(Paint{g->stops.back().color}, opacity);
    RadialGradient r;
    r.centre = {g->cx, g->cy};
    r.radius = g->r;
    r.focal = {g->fx, g->fy};
    r.focal_radius = std::min(g->fr, g->r);
    // A focal point outside the end circle is moved onto (just inside) it.
    const double dx = r.focal.x - r.centre.x, dy = r.focal.y - r.centre.y;
    const double dist = std::hypot(dx, dy);
    if (dist > g->r * 0.999 && dist > 0) {
      const double k = g->r * 0.999 / dist;
      r.focal = {r.centre.x + dx * k, r.centre.y + dy * k};
    }
    r.stops = g->stops;
    r.extend = g->spread;
    r.transform = t;
    return glue::pattern(Paint{std::move(r)}, opacity);
  }
  LinearGradient l;
  l.p0 = {g->x1, g->y1};
  l.p1 = {g->x2, g->y2};
  if (l.p0.x == l.p1.x && l.p0.y == l.p1.y) return glue::pattern(Paint{g->stops.back().color}, opacity);
  l.stops = g->stops;
  l.extend = g->spread;
  l.transform = t;
  return glue::pattern(Paint{std::move(l)}, opacity);
}

// The pixels cr may still change: the surface within the current clip.
scan::Box clip_box(const Ctx& ctx) {
  cairo_t* cr = ctx.cr;
  cairo_identity_matrix(cr);
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  return {clamp_px(std::floor(x0), 0, ctx.width), clamp_px(std::floor(y0), 0, ctx.height),
          clamp_px(std::ceil(x1), 0, ctx.width), clamp_px(std::ceil(y1), 0, ctx.height)};
}

// Paints `paint` (in the user space m maps from) through the coverage the
// rasteriser holds.
void paint_coverage(const Ctx& ctx, cairo_pattern_t* paint, const cairo_matrix_t& m, FillRule rule,
                    const scan::Box& clip) {
  const scan::Coverage c = ctx.scan.rasterise(rule, clip);
  if (c.box.empty()) return;
  cairo_t* cr = ctx.cr;
  cairo_set_matrix(cr, &m);
  cairo_set_source(cr, paint);  // the paint keeps this user space
  cairo_identity_matrix(cr);
  cairo_surface_t* mask = cairo_image_surface_create_for_data(c.data, CAIRO_FORMAT_A8, c.box.x1 - c.box.x0,
                                                              c.box.y1 - c.box.y0, c.stride);
  cairo_mask_surface(cr, mask, c.box.x0, c.box.y0);
  cairo_surface_destroy(mask);
}

// Fills and solid strokes are rasterised here and painted by cairo through the
// coverage; dashed strokes (and what the stroker leaves) are stroked by cairo.
void draw_shape(const Ctx& ctx, const Node& n, const Transform& m) {
  cairo_t* cr = ctx.cr;
  const cairo_matrix_t cm = glue::matrix(m);
  std::optional<scan::Box> clip;
  auto do_fill = [&] {
    cairo_pattern_t* p = make_paint(ctx.tree, n.fill, n.fill_opacity, n.path);
    if (p == nullptr) return;
    if (!clip) clip = clip_box(ctx);
    ctx.scan.clear();
    if (ctx.scan.add_fill(n.path, m)) paint_coverage(ctx, p, cm, n.fill_rule, *clip);
    cairo_pattern_destroy(p);
  };
  auto do_stroke = [&] {
    const Stroke& s = n.stroke_style;
    if (!(s.width > 0)) return;
    cairo_pattern_t* p = make_paint(ctx.tree, n.stroke, n.stroke_opacity, n.path);
    if (p == nullptr) return;
    ctx.scan.clear();
    switch (ctx.scan.add_stroke(n.path, s, m)) {
      case scan::StrokeResult::Done:
        if (!clip) clip = clip_box(ctx);
        paint_coverage(ctx, p, cm, FillRule::NonZero, *clip);
        break;
      case scan::StrokeResult::Unhandled:
        cairo_set_matrix(cr, &cm);
        glue::set_path(cr, n.path);
        cairo_set_source(cr, p);
        glue::set_stroke(cr, s);
        cairo_stroke(cr);
        break;
      case scan::StrokeResult::NotFinite:
        break;
    }
    cairo_pattern_destroy(p);
  };
  if (n.stroke_first) {
    do_stroke();
    do_fill();
  } else {
    do_fill();
    do_stroke();
  }
}

void draw_node(const Ctx& ctx, const Node& n, const Transform& ctm);

void draw_content(const Ctx& ctx, const Node& n, const Transform& m) {
  if (n.kind == Node::Kind::Shape) {
    if (n.visible) draw_shape(ctx, n, m);
    return;
  }
  for (const Node& c : n.children) draw_node(ctx, c, m);
}

// Paints `source` (device space) through the clip path and with the opacity.
void composite(const Ctx& ctx, cairo_pattern_t* source, const ClipPath* clip, double opacity, const Node& n,
               const Transform& m, const PixelBox& box) {
  cairo_t* cr = ctx.cr;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_rectangle(cr, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
  cairo_clip(cr);
  if (clip != nullptr) {
    Transform cm = m * clip->transform;
    bool ok = true;
    if (clip->bbox_units) {
      auto b = object_box(n);
      if (!b || b->width() <= 0 || b->height() <= 0) ok = false;
      else cm = cm * box_transform(*b);
    }
    if (ok && !clip->children.empty()) {
      cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
      for (const Node& c : clip->children) {
        const cairo_matrix_t mm = glue::matrix(cm * c.transform);
        cairo_set_matrix(cr, &mm);
        glue::set_path(cr, c.path);
        cairo_set_fill_rule(cr, glue::fill_rule(c.fill_rule));
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        cairo_fill(cr);
      }
      cairo_pattern_t* mask = cairo_pop_group(cr);
      cairo_identity_matrix(cr);
      if (opacity < 1) {
        cairo_push_group(cr);
        cairo_set_source(cr, source);
        cairo_mask(cr, mask);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, opacity);
      } else {
        cairo_set_source(cr, source);
        cairo_mask(cr, mask);
      }
      cairo_pattern_destroy(mask);
    }
    // An empty clip path (or one on an empty box) lets nothing through.
  } else {
    cairo_set_source(cr, source);
    cairo_paint_with_alpha(cr, opacity);
  }
  cairo_restore(cr);
}

// Largest layer side drawn for a filter, in pixels.
constexpr int max_layer_side = 16384;

void draw_filtered(const Ctx& ctx, const Node& n, const Filter& f, const ClipPath* clip, const Transform& m) {
  const auto region = filter_region(f, n);
  if (!region) return;
  const Rect dev = map_rect(*region, m);
  // Content a little outside the visible surface can still reach it through
  // blurs and offsets.
  double margin = 2;
  std::optional<Rect> box = f.primitive_bbox_units ? object_box(n) : std::nullopt;
  const double ux = f.primitive_bbox_units ? (box ? box->width() : 0) : 1;
  const double uy = f.primitive_bbox_units ? (box ? box->height() : 0) : 1;
  const double px = m.x_scale() * ux, py = m.y_scale() * uy;
  for (const Primitive& p : f.primitives) {
    margin += 3 * std::max(p.sx * px, p.sy * py) + std::fabs(p.dx * px) + std::fabs(p.dy * py);
  }
  if (!(margin < 512)) margin = 512;  // also NaN; a blur reaches no further
  const int mg = static_cast<int>(std::ceil(margin));
  // The filter region rounded out, limited to the surface and the margin.
  const PixelBox pb{clamp_px(std::floor(dev.x0), -mg, ctx.width + mg), clamp_px(std::floor(dev.y0), -mg, ctx.height + mg),
                    clamp_px(std::ceil(dev.x1), -mg, ctx.width + mg), clamp_px(std::ceil(dev.y1), -mg, ctx.height + mg)};
  if (pb.empty()) return;
  const int w = pb.x1 - pb.x0, h = pb.y1 - pb.y0;
  // A layer beyond the area budget (or the side limit) is drawn and filtered
  // at reduced resolution, then scaled up: blurrier, never missing.
  double k = 1;
  const double area = static_cast<double>(w) * h;
  if (area > filter_area_budget) k = std::sqrt(filter_area_budget / area);
  k = std::min({k, static_cast<double>(max_layer_side) / w, static_cast<double>(max_layer_side) / h});
  const int lw = std::max(1, static_cast<int>(std::floor(w * k)));
  const int lh = std::max(1, static_cast<int>(std::floor(h * k)));
  const double kx = static_cast<double>(lw) / w, ky = static_cast<double>(lh) / h;
  auto layer = Picture::make(lw, lh);
  if (!layer) {
    ++ctx.report.dropped_layers;
    return;
  }
  if (lw != w || lh != h) {
    ++ctx.report.reduced_layers;
    ctx.report.smallest_scale = std::min({ctx.report.smallest_scale, kx, ky});
  }
  const Transform to_layer = Transform::scale(kx, ky) * Transform::translate(-pb.x0, -pb.y0);
  cairo_t* lcr = cairo_create(layer->surface());
  const Ctx sub{ctx.tree, lcr, lw, lh, ctx.pool, ctx.report, ctx.scan};
  draw_content(sub, n, to_layer * m);
  cairo_destroy(lcr);
  layer->flush();
  FilterScale scale{Transform::scale(kx, ky) * (f.primitive_bbox_units ? m * Transform::scale(ux, uy) : m), px * kx,
                    py * ky};
  scale.to_pixels.e = scale.to_pixels.f = 0;
  run_filter(f, layer->row(0), lw, lh, layer->stride(), scale, ctx.pool);
  layer->mark_dirty();
  cairo_pattern_t* pat = cairo_pattern_create_for_surface(layer->surface());
  cairo_matrix_t pm;
  cairo_matrix_init_scale(&pm, kx, ky);
  cairo_matrix_translate(&pm, -pb.x0, -pb.y0);
  cairo_pattern_set_matrix(pat, &pm);
  const PixelBox visible = round_out(Rect{static_cast<double>(pb.x0), static_cast<double>(pb.y0),
                                          static_cast<double>(pb.x1), static_cast<double>(pb.y1)},
                                     0, 0, ctx.width, ctx.height);
  if (!visible.empty()) composite(ctx, pat, clip, n.opacity, n, m, visible);
  cairo_pattern_destroy(pat);
}

void draw_node(const Ctx& ctx, const Node& n, const Transform& ctm) {
  const Transform m = ctm * n.transform;
  if (m.determinant() == 0 || !std::isfinite(m.determinant())) return;
  if (!(n.opacity > 0)) return;
  const Filter* f = nullptr;
  if (!n.filter.empty()) {
    f = find<Filter>(ctx.tree, n.filter);
    if (f == nullptr) return;  // a missing filter disables the element
  }
  const ClipPath* clip = find<ClipPath>(ctx.tree, n.clip);
  if (f != nullptr) {
    draw_filtered(ctx, n, *f, clip, m);
    return;
  }
  if (clip == nullptr && n.opacity >= 1) {
    draw_content(ctx, n, m);
    return;
  }
  const auto vb = visual_bounds(ctx, n, m);
  if (!vb) return;
  const PixelBox box = round_out(*vb, 0, 0, ctx.width, ctx.height);
  if (box.empty()) return;
  cairo_t* cr = ctx.cr;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_rectangle(cr, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
  cairo_clip(cr);
  cairo_push_group(cr);
  draw_content(ctx, n, m);
  cairo_pattern_t* group = cairo_pop_group(cr);
  cairo_restore(cr);
  if (cairo_pattern_status(group) != CAIRO_STATUS_SUCCESS) ++ctx.report.dropped_layers;  // no memory for the group
  else composite(ctx, group, clip, n.opacity, n, m, box);
  cairo_pattern_destroy(group);
}

}  // namespace

RenderReport render_tree(const Tree& tree, Picture& target, const Transform& transform) {
  RenderReport report;
  if (target.empty()) return report;
  FilterPool pool;  // freed with the render
  scan::Rasteriser scan;
  cairo_t* cr = cairo_create(target.surface());
  const Ctx ctx{tree, cr, target.width(), target.height(), pool, report, scan};
  draw_node(ctx, tree.root, transform * tree.view);
  cairo_destroy(cr);
  target.mark_dirty();
  return report;
}

}  // namespace canvas::svg
