#include "canvas/draw.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>

#include "canvas/cairo_glue.hpp"

namespace canvas {

namespace glue {

void set_path(cairo_t* cr, const Path& path) {
  cairo_new_path(cr);
  const auto& pts = path.points();
  std::size_t p = 0;
  for (Path::Verb v : path.verbs()) {
    switch (v) {
      case Path::Verb::Move:
        cairo_move_to(cr, pts[p].x, pts[p].y);
        ++p;
        break;
      case Path::Verb::Line:
        cairo_line_to(cr, pts[p].x, pts[p].y);
        ++p;
        break;
      case Path::Verb::Cubic:
        cairo_curve_to(cr, pts[p].x, pts[p].y, pts[p + 1].x, pts[p + 1].y, pts[p + 2].x, pts[p + 2].y);
        p += 3;
        break;
      case Path::Verb::Close:
        cairo_close_path(cr);
        break;
    }
  }
}

cairo_operator_t op(Blend b) noexcept {
  switch (b) {
    case Blend::ColorDodge:
      return CAIRO_OPERATOR_COLOR_DODGE;
    case Blend::Multiply:
      return CAIRO_OPERATOR_MULTIPLY;
    case Blend::SourceOver:
      break;
  }
  return CAIRO_OPERATOR_OVER;
}

cairo_filter_t filter(Filter f) noexcept {
  switch (f) {
    case Filter::Nearest:
      return CAIRO_FILTER_NEAREST;
    case Filter::Bilinear:
      return CAIRO_FILTER_BILINEAR;
    case Filter::Best:
      return CAIRO_FILTER_BEST;
    case Filter::Good:
      break;
  }
  return CAIRO_FILTER_GOOD;
}

cairo_extend_t extend(Extend e) noexcept {
  switch (e) {
    case Extend::None:
      return CAIRO_EXTEND_NONE;
    case Extend::Reflect:
      return CAIRO_EXTEND_REFLECT;
    case Extend::Repeat:
      return CAIRO_EXTEND_REPEAT;
    case Extend::Pad:
      break;
  }
  return CAIRO_EXTEND_PAD;
}

void set_stroke(cairo_t* cr, const Stroke& s) {
  cairo_set_line_width(cr, s.width);
  cairo_set_line_cap(cr, s.cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                         : s.cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                    : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, s.join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                          : s.join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                      : CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr, std::max(s.miter_limit, 1.0));
  cairo_set_dash(cr, s.dashes.empty() ? nullptr : s.dashes.data(), static_cast<int>(s.dashes.size()),
                 s.dash_offset);
}

namespace {

bool add_stops(cairo_pattern_t* p, const std::vector<Stop>& stops, double opacity) {
  if (stops.empty()) return false;
  double last = 0;
  for (const Stop& s : stops) {
    // Offsets never go back (a smaller offset takes the previous one).
    const double o = std::max(last, std::clamp(std::isnan(s.offset) ? 0.0 : s.offset, 0.0, 1.0));
    last = o;
    cairo_pattern_add_color_stop_rgba(p, o, s.color.r, s.color.g, s.color.b,
                                      std::clamp(s.color.a * opacity, 0.0, 1.0));
  }
  return true;
}

bool set_inverse(cairo_pattern_t* p, const Transform& t) {
  const auto inv = t.inverted();
  if (!inv) return false;
  const cairo_matrix_t m = matrix(*inv);
  cairo_pattern_set_matrix(p, &m);
  return true;
}

}  // namespace

cairo_pattern_t* pattern(const Paint& paint, double opacity) {
  if (const auto* c = std::get_if<Color>(&paint)) {
    return cairo_pattern_create_rgba(c->r, c->g, c->b, std::clamp(c->a * opacity, 0.0, 1.0));
  }
  if (const auto* g = std::get_if<LinearGradient>(&paint)) {
    if (g->stops.size() == 1) {
      const Color c = g->stops.front().color;
      return cairo_pattern_create_rgba(c.r, c.g, c.b, std::clamp(c.a * opacity, 0.0, 1.0));
    }
    cairo_pattern_t* p = cairo_pattern_create_linear(g->p0.x, g->p0.y, g->p1.x, g->p1.y);
    if (!add_stops(p, g->stops, opacity) || !set_inverse(p, g->transform)) {
      cairo_pattern_destroy(p);
      return nullptr;
    }
    cairo_pattern_set_extend(p, extend(g->extend));
    return p;
  }
  if (const auto* g = std::get_if<RadialGradient>(&paint)) {
    if (g->stops.size() == 1) {
      const Color c = g->stops.front().color;
      return cairo_pattern_create_rgba(c.r, c.g, c.b, std::clamp(c.a * opacity, 0.0, 1.0));
    }
    if (!(g->radius > 0)) return nullptr;
    cairo_pattern_t* p = cairo_pattern_create_radial(g->focal.x, g->focal.y, std::max(g->focal_radius, 0.0),
                                                     g->centre.x, g->centre.y, g->radius);
    if (!add_stops(p, g->stops, opacity) || !set_inverse(p, g->transform)) {
      cairo_pattern_destroy(p);
      return nullptr;
    }
    cairo_pattern_set_extend(p, extend(g->extend));
    return p;
  }
  const auto& pat = std::get<Pattern>(paint);
  if (pat.picture == nullptr || pat.picture->empty()) return nullptr;
  pat.picture->flush();
  cairo_pattern_t* p = cairo_pattern_create_for_surface(pat.picture->surface());
  if (!set_inverse(p, pat.transform)) {
    cairo_pattern_destroy(p);
    return nullptr;
  }
  cairo_pattern_set_extend(p, extend(pat.extend));
  cairo_pattern_set_filter(p, filter(pat.filter));
  return p;
}

}  // namespace glue

namespace {

// Paints the current source through the mask (or everywhere) at `alpha`,
// inside whatever clip cr holds. The operator is cr's.
void paint_source(cairo_t* cr, const Mask* mask, double alpha) {
  if (mask == nullptr || mask->empty()) {
    cairo_paint_with_alpha(cr, alpha);
    return;
  }
  cairo_identity_matrix(cr);
  mask->flush();
  if (alpha >= 1) {
    cairo_mask_surface(cr, mask->surface(), 0, 0);
    return;
  }
  // The mask scaled by alpha, no larger than the clip. The group keeps its own
  // operator; the source and the caller's operator come back with pop.
  cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr, mask->surface(), 0, 0);
  cairo_paint_with_alpha(cr, alpha);
  cairo_pattern_t* scaled = cairo_pop_group(cr);
  cairo_mask(cr, scaled);
  cairo_pattern_destroy(scaled);
}

// One drawing call on a picture: the paint as a cairo pattern (with the
// opacity folded in where the paint can carry it) and a context set up with
// the options' anti-aliasing, operator and transform; its end marks the target
// dirty. `cr` is null (draw nothing) for an empty target, zero opacity or a
// paint that draws nothing.
struct Session {
  Session(Picture& target, const Paint& paint, const DrawOptions& o) : target(target) {
    if (target.empty() || !(o.opacity > 0)) return;
    const double opacity = std::min(o.opacity, 1.0);
    folded = glue::folds_opacity(paint);
    pattern = glue::pattern(paint, folded ? opacity : 1.0);
    if (pattern == nullptr) return;
    alpha = folded ? 1.0 : opacity;
    cr = cairo_create(target.surface());
    cairo_set_antialias(cr, o.anti_alias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(cr, glue::op(o.blend));
    const cairo_matrix_t m = glue::matrix(o.transform);
    cairo_set_matrix(cr, &m);
  }
  ~Session() {
    if (cr == nullptr) return;
    cairo_destroy(cr);
    cairo_pattern_destroy(pattern);
    target.mark_dirty();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Picture& target;
  cairo_pattern_t* pattern = nullptr;
  cairo_t* cr = nullptr;
  bool folded = false;  // the pattern carries the opacity (then alpha is 1)
  double alpha = 1;     // opacity still to apply when painting the pattern
};

// Fills the path `shape` sets: the path becomes the clip and the paint is
// painted through it, so opacity and masks need no full-size layer.
void fill_shape(Picture& target, const Paint& paint, FillRule rule, const DrawOptions& o,
                const std::function<void(cairo_t*)>& shape) {
  const Session session(target, paint, o);
  cairo_t* cr = session.cr;
  if (cr == nullptr) return;
  shape(cr);
  cairo_set_fill_rule(cr, glue::fill_rule(rule));
  cairo_clip(cr);
  cairo_set_source(cr, session.pattern);
  paint_source(cr, o.mask, session.alpha);
}

}  // namespace

void fill(Picture& target, const Path& path, const Paint& paint, FillRule rule, const DrawOptions& o) {
  if (path.empty()) return;
  fill_shape(target, paint, rule, o, [&](cairo_t* cr) { glue::set_path(cr, path); });
}

void stroke(Picture& target, const Path& path, const Paint& paint, const Stroke& s, const DrawOptions& o) {
  if (path.empty() || !(s.width > 0)) return;
  const Session session(target, paint, o);
  cairo_t* cr = session.cr;
  if (cr == nullptr) return;
  cairo_pattern_t* pat = session.pattern;
  glue::set_stroke(cr, s);
  glue::set_path(cr, path);
  const bool simple = session.folded && (o.mask == nullptr || o.mask->empty());
  if (simple) {
    cairo_set_source(cr, pat);
    cairo_stroke(cr);
  } else {
    // Stroke into a layer no larger than the stroke, then paint it with the
    // opacity and mask.
    double x0, y0, x1, y1;
    cairo_stroke_extents(cr, &x0, &y0, &x1, &y1);
    double cx[4] = {x0, x1, x0, x1}, cy[4] = {y0, y0, y1, y1};
    for (int i = 0; i < 4; ++i) cairo_user_to_device(cr, &cx[i], &cy[i]);
    const double ex0 = *std::min_element(cx, cx + 4), ex1 = *std::max_element(cx, cx + 4);
    const double ey0 = *std::min_element(cy, cy + 4), ey1 = *std::max_element(cy, cy + 4);
    cairo_path_t* saved = cairo_copy_path(cr);
    cairo_new_path(cr);
    cairo_identity_matrix(cr);
    cairo_rectangle(cr, std::floor(ex0) - 1, std::floor(ey0) - 1, std::ceil(ex1 - ex0) + 3, std::ceil(ey1 - ey0) + 3);
    cairo_clip(cr);
    const cairo_matrix_t m = glue::matrix(o.transform);
    cairo_set_matrix(cr, &m);
    cairo_push_group(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_append_path(cr, saved);
    cairo_path_destroy(saved);
    cairo_set_source(cr, pat);
    cairo_stroke(cr);
    cairo_pop_group_to_source(cr);
    paint_source(cr, o.mask, session.alpha);
  }
}

namespace {

// a·b/255 rounded to nearest, exactly, for bytes a and b.
inline std::uint32_t mul255(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint32_t t = a * b + 0x80u;
  return (t + (t >> 8)) >> 8;
}

// Multiply of premultiplied words, in 8-bit steps each rounded exactly:
// s·d + s·(1 − da) + d·(1 − sa) per channel (alpha included), the sums
// saturated at 255. The same arithmetic as cairo's own compositor, so that
// drawing here or there gives the same bits.
inline std::uint32_t multiply_word(std::uint32_t s, std::uint32_t d) noexcept {
  const std::uint32_t isa = 255 - (s >> 24), ida = 255 - (d >> 24);
  std::uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const std::uint32_t sc = (s >> shift) & 0xffu, dc = (d >> shift) & 0xffu;
    const std::uint32_t rest = std::min(mul255(sc, ida) + mul255(dc, isa), 255u);
    out |= std::min(mul255(dc, sc) + rest, 255u) << shift;
  }
  return out;
}

inline float unit_of(std::uint32_t byte) noexcept { return static_cast<float>(byte) * (1.0f / 255.0f); }

// A unit float back to a byte the way cairo's compositor stores its
// single-precision results: ⌊256·f⌋ folded onto 0..255 (NaN and below 0 give 0).
inline std::uint32_t byte_of_unit(float f) noexcept {
  f = f > 1.0f ? 1.0f : (f > 0.0f ? f : 0.0f);
  std::uint32_t u = static_cast<std::uint32_t>(f * 256.0f);
  return u - (u >> 8);
}

inline bool near_zero(float f) noexcept { return -FLT_MIN < f && f < FLT_MIN; }

// Colour dodge of one premultiplied channel (W3C compositing, premultiplied
// form) in single precision, in the operand order of cairo's compositor.
inline float dodge(float sa, float s, float da, float d) noexcept {
  const float rest = (1 - sa) * d + (1 - da) * s;
  float b;
  if (near_zero(d))
    b = 0.0f;
  else if (d * sa >= sa * da - s * da)
    b = sa * da;
  else if (near_zero(sa - s))
    b = sa * da;
  else
    b = sa * sa * d / (sa - s);
  return rest + b;
}

inline std::uint32_t dodge_word(std::uint32_t s, std::uint32_t d) noexcept {
  const float sa = unit_of(s >> 24), da = unit_of(d >> 24);
  std::uint32_t out = byte_of_unit(da + sa - da * sa) << 24;
  for (int shift = 0; shift < 24; shift += 8)
    out |= byte_of_unit(dodge(sa, unit_of((s >> shift) & 0xffu), da, unit_of((d >> shift) & 0xffu))) << shift;
  return out;
}

// Colour dodge or multiply of a source whose pixels land on whole target
// pixels at full opacity, done here: cairo runs colour dodge through a
// per-pixel floating-point path that cost most of a worn knob. A transparent
// source pixel leaves the target as it is under both blends (tested against
// cairo), so it is skipped. False when the drawing is not of that kind.
bool blend_in_place(Picture& target, const Picture& source, const DrawOptions& o) noexcept {
  if (o.blend == Blend::SourceOver || o.filter != Filter::Nearest || !(o.opacity >= 1)) return false;
  if (o.mask != nullptr && !o.mask->empty()) return false;
  const Transform& t = o.transform;
  if (t.a != 1 || t.b != 0 || t.c != 0 || t.d != 1) return false;
  if (!(std::abs(t.e) < 1e9 && std::abs(t.f) < 1e9) || t.e != std::floor(t.e) || t.f != std::floor(t.f))
    return false;
  const auto x = static_cast<std::int64_t>(t.e), y = static_cast<std::int64_t>(t.f);
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x + source.width(), target.width());
  const std::int64_t y1 = std::min<std::int64_t>(y + source.height(), target.height());
  if (x0 >= x1 || y0 >= y1) return true;
  target.flush();
  source.flush();
  const bool dodging = o.blend == Blend::ColorDodge;
  for (std::int64_t ty = y0; ty < y1; ++ty) {
    std::uint32_t* d = target.row(static_cast<int>(ty));
    const std::uint32_t* s = source.row(static_cast<int>(ty - y));
    for (std::int64_t tx = x0; tx < x1; ++tx) {
      const std::uint32_t sw = s[tx - x];
      if (sw == 0) continue;
      d[tx] = dodging ? dodge_word(sw, d[tx]) : multiply_word(sw, d[tx]);
    }
  }
  target.mark_dirty();
  return true;
}

}  // namespace

void draw(Picture& target, const Picture& source, const DrawOptions& o) {
  if (source.empty() || target.empty()) return;
  if (blend_in_place(target, source, o)) return;
  // The picture's own rectangle is the clip; padding inside it keeps the
  // edges crisp under bilinear sampling.
  const Pattern pat{&source, {}, Extend::Pad, o.filter};
  fill_shape(target, pat, FillRule::NonZero, o, [&](cairo_t* cr) {
    cairo_new_path(cr);
    cairo_rectangle(cr, 0, 0, source.width(), source.height());
  });
}

namespace {

// v/255 rounded to nearest, exactly, for two 8-bit lanes at once: each lane of
// `lanes` (bits 0-7 and 16-23) times k (0..255).
inline std::uint32_t div255_lanes(std::uint32_t lanes, std::uint32_t k) noexcept {
  const std::uint32_t t = lanes * k + 0x00800080u;
  return ((t + ((t >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
}

// Every channel of a pixel word times k/255, rounded exactly.
inline std::uint32_t scale_word(std::uint32_t w, std::uint32_t k) noexcept {
  return div255_lanes(w & 0x00ff00ffu, k) | (div255_lanes((w >> 8) & 0x00ff00ffu, k) << 8);
}

// An AVX2 clone beside the baseline one, chosen by the loader through an
// ifunc resolver. ThreadSanitizer instruments that resolver, which then runs
// during relocation before its runtime is set up and crashes the program, so
// a ThreadSanitizer build keeps only the baseline function (the same words).
#if defined(__SANITIZE_THREAD__)
#define ZT41_OVER_ROW_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZT41_OVER_ROW_CLONES
#endif
#endif
#ifndef ZT41_OVER_ROW_CLONES
#define ZT41_OVER_ROW_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

// Source-over of n source words onto n target words at opacity byte a.
// Below full opacity the source is scaled first: s' = a·s/255 per channel;
// then target·(255 − s' alpha)/255 per channel, rounded exactly, plus the
// source. Without branches, so that the loop vectorises: an opaque source
// word scales the target by 0 and a transparent one by 255, which leaves it
// exactly as it was. Integer steps only, so every clone gives the same words.
ZT41_OVER_ROW_CLONES void over_row(std::uint32_t* __restrict d,
                          const std::uint32_t* __restrict s, int n,
                          std::uint32_t a) noexcept {
  if (a == 255) {
    for (int i = 0; i < n; ++i) d[i] = s[i] + scale_word(d[i], 255 - (s[i] >> 24));
    return;
  }
  for (int i = 0; i < n; ++i) {
    const std::uint32_t sw = scale_word(s[i], a);
    d[i] = sw + scale_word(d[i], 255 - (sw >> 24));
  }
}

}  // namespace

void put(Picture& target, const Picture& source, int x, int y, double opacity) noexcept {
  if (target.empty() || source.empty()) return;
  // The opacity as one byte, a = round(clamp(opacity, 0, 1)·255) in single
  // precision; NaN and anything that rounds to 0 draw nothing.
  const float o = static_cast<float>(opacity);
  if (!(o > 0.0f)) return;
  const std::uint32_t a = static_cast<std::uint32_t>(std::lround(std::min(o, 1.0f) * 255.0f));
  if (a == 0) return;
  const int x0 = std::max(x, 0);
  const int y0 = std::max(y, 0);
  // The far edges in 64 bits: x + width may pass the int range.
  const int x1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{x} + source.width(), target.width()));
  const int y1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{y} + source.height(), target.height()));
  if (x0 >= x1 || y0 >= y1) return;
  target.flush();
  source.flush();
  for (int ty = y0; ty < y1; ++ty)
    over_row(target.row(ty) + x0, source.row(ty - y) + (x0 - x), x1 - x0, a);
  target.mark_dirty();
}

void apply_mask(Picture& target, const Mask& mask) noexcept {
  if (target.empty()) return;
  target.flush();
  mask.flush();
  for (int y = 0; y < target.height(); ++y) {
    std::uint32_t* d = target.row(y);
    for (int x = 0; x < target.width(); ++x) {
      const std::uint32_t m = (y < mask.height() && x < mask.width()) ? mask.row(y)[x] : 0u;
      if (m == 255) continue;
      const std::uint32_t w = d[x];
      std::uint32_t rb = (w & 0x00ff00ffu) * m + 0x00800080u;
      rb = ((rb + ((rb >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
      std::uint32_t ag = ((w >> 8) & 0x00ff00ffu) * m + 0x00800080u;
      ag = (ag + ((ag >> 8) & 0x00ff00ffu)) & 0xff00ff00u;
      d[x] = rb | ag;
    }
  }
  target.mark_dirty();
}

void Mask::add_path(const Path& path, const Transform& t, bool even_odd, bool anti_alias) {
  if (empty() || path.empty()) return;
  cairo_t* cr = cairo_create(surface());
  cairo_set_antialias(cr, anti_alias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  const cairo_matrix_t m = glue::matrix(t);
  cairo_set_matrix(cr, &m);
  glue::set_path(cr, path);
  cairo_set_fill_rule(cr, glue::fill_rule(even_odd ? FillRule::EvenOdd : FillRule::NonZero));
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
}

void Mask::intersect(const Mask& other) noexcept {
  if (empty()) return;
  flush();
  other.flush();
  for (int y = 0; y < height(); ++y) {
    std::uint8_t* d = row(y);
    for (int x = 0; x < width(); ++x) {
      const unsigned m = (y < other.height() && x < other.width()) ? other.row(y)[x] : 0u;
      const unsigned v = d[x] * m + 128;
      d[x] = static_cast<std::uint8_t>((v + (v >> 8)) >> 8);
    }
  }
  mark_dirty();
}

}  // namespace canvas
