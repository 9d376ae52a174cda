// Text layout: shaping with the font database, spacing, anchoring and baselines.
#include "canvas/svg_text.hpp"

#include <algorithm>

namespace canvas::svg {

namespace {

std::string collapse_spaces(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\r') continue;  // xml:space default drops newlines
    if (c == '\t' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

}  // namespace

// One line of text as glyph outlines in user space.
//
// Spacing: the line's natural length counts every glyph advance plus the
// letter spacing after every character (the last one included). With a
// textLength and lengthAdjust='spacing', the difference textLength − natural
// length is shared equally by the n − 1 gaps between the n characters, so the
// line measures exactly textLength from the first glyph's origin to the end of
// the last one's advance (a single character is left as it is). With
// lengthAdjust='spacingAndGlyphs' the whole line is scaled horizontally to
// textLength instead. The anchor (start, middle, end) applies to the final length.
//
// Baseline: y is the alphabetic baseline, except that dominant-baseline
// 'central' (and 'middle') puts the baseline at y + size·(ascender +
// descender)/2 / units-per-em with the face's horizontal-header metrics, the
// middle of the em box; for the built-in faces (739, −261 of 1000) that is
// 0.239·size below y. 'hanging'/'text-before-edge' put the ascender line and
// 'text-after-edge'/'ideographic' the descender line at y.
Path layout_text(std::string_view content, const TextAttrs& e, const TextStyle& st, const FontDb& fonts,
                 std::string_view default_family, const Viewport& vp) {
  Path out;
  const std::string text = collapse_spaces(content);
  if (text.empty() || !(st.size > 0)) return out;
  const std::string family = st.family.empty() ? std::string(default_family) : st.family;
  const Face* face = fonts.match(family, st.weight);
  if (face == nullptr) return out;
  auto first = [&](const std::string* v, Axis axis) {
    if (v != nullptr) {
      std::string_view sv = *v;
      sv = trim(sv);
      // The first value of a list.
      std::size_t end = 0;
      while (end < sv.size() && !is_space(sv[end]) && sv[end] != ',') ++end;
      if (auto l = length(sv.substr(0, end), axis, vp, st.size)) return *l;
    }
    return 0.0;
  };
  const double x = first(e.x, Axis::X) + first(e.dx, Axis::X);
  const double y = first(e.y, Axis::Y) + first(e.dy, Axis::Y);
  const double k = st.size / face->units_per_em();
  const std::vector<Face::Glyph> glyphs = face->shape(text);
  if (glyphs.empty()) return out;

  // Characters per glyph (cluster spans), for per-character spacing.
  std::vector<std::size_t> chars(glyphs.size(), 0);
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    if (i > 0 && glyphs[i].cluster == glyphs[i - 1].cluster) continue;
    std::size_t next = text.size();
    for (std::size_t j = i + 1; j < glyphs.size(); ++j)
      if (glyphs[j].cluster != glyphs[i].cluster) {
        next = glyphs[j].cluster;
        break;
      }
    const std::size_t a = std::min<std::size_t>(glyphs[i].cluster, text.size());
    chars[i] = utf8_chars(std::string_view(text).substr(a, next > a ? next - a : 0));
  }
  const std::size_t n = utf8_chars(text);
  double natural = 0;
  for (std::size_t i = 0; i < glyphs.size(); ++i) natural += glyphs[i].x_advance * k + st.letter_spacing * chars[i];

  double gap_extra = 0;  // added after each character but the last
  double x_scale = 1;
  double total = natural;
  if (const std::string* tl = e.text_length) {
    if (auto want = length(*tl, Axis::X, vp, st.size); want && *want >= 0) {
      const std::string* adj = e.length_adjust;
      if (adj != nullptr && trim(*adj) == "spacingAndGlyphs") {
        if (natural > 0) {
          x_scale = *want / natural;
          total = *want;
        }
      } else if (n > 1) {
        gap_extra = (*want - natural) / static_cast<double>(n - 1);
        total = *want;
      }
    }
  }
  double x0 = x;
  if (st.anchor == "middle") x0 = x - total / 2;
  if (st.anchor == "end") x0 = x - total;

  double baseline = y;
  const double asc = face->ascender() * k;
  const double desc = face->descender() * k;  // negative
  if (st.baseline == "central" || st.baseline == "middle") {
    baseline = y + (asc + desc) / 2;
  } else if (st.baseline == "hanging" || st.baseline == "text-before-edge") {
    baseline = y + asc;
  } else if (st.baseline == "text-after-edge" || st.baseline == "ideographic") {
    baseline = y + desc;
  }

  double pen = 0;  // along the line, before horizontal scaling
  std::size_t seen = 0;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const Face::Glyph& g = glyphs[i];
    const Path& outline = face->outline(g.id);
    if (!outline.empty()) {
      const Transform t = Transform::translate(x0 + (pen + g.x_offset * k) * x_scale, baseline - g.y_offset * k) *
                          Transform::scale(k * x_scale, -k);
      out.append(outline, t);
    }
    pen += g.x_advance * k + st.letter_spacing * chars[i];
    for (std::size_t c = 0; c < chars[i]; ++c) {
      ++seen;
      if (seen < n) pen += gap_extra;
    }
  }
  return out;
}

}  // namespace canvas::svg
