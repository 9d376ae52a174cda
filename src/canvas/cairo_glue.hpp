// Internal: conversions between this library's types and cairo's.
#pragma once

#include <cairo.h>

#include "canvas/draw.hpp"

namespace canvas::glue {

inline cairo_matrix_t matrix(const Transform& t) noexcept { return {t.a, t.b, t.c, t.d, t.e, t.f}; }

// Replaces cr's path by `path` (in the current user space).
void set_path(cairo_t* cr, const Path& path);
cairo_operator_t op(Blend b) noexcept;
cairo_filter_t filter(Filter f) noexcept;
cairo_extend_t extend(Extend e) noexcept;
inline cairo_fill_rule_t fill_rule(FillRule r) noexcept {
  return r == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING;
}
// Sets cr's line width, cap, join, miter limit (at least 1) and dashes (none
// when `s.dashes` is empty, clearing any cr had) from a stroke style.
void set_stroke(cairo_t* cr, const Stroke& s);
// A cairo pattern for a paint in user space with the opacity folded into the
// colours; pattern paints ignore the opacity (the caller applies it). Null
// when the paint draws nothing (no stops, a singular transform, no picture).
cairo_pattern_t* pattern(const Paint& paint, double opacity);
// True when `pattern` can carry the opacity itself.
inline bool folds_opacity(const Paint& p) noexcept { return !std::holds_alternative<Pattern>(p); }

}  // namespace canvas::glue
