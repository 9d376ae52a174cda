// The rasteriser layer: pixel layout, drawing pictures with opacity, blend
// modes and transforms, pattern edges, masks and strokes.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <cairo.h>

#include "canvas/draw.hpp"
#include "canvas/picture.hpp"

namespace {

using canvas::Color;
using canvas::Picture;

// Channels of a word as ints, for readable failures.
struct Argb {
  int a, r, g, b;
};
Argb split(std::uint32_t w) {
  return {static_cast<int>(w >> 24), static_cast<int>((w >> 16) & 0xff), static_cast<int>((w >> 8) & 0xff),
          static_cast<int>(w & 0xff)};
}
void expect_near(std::uint32_t got, std::uint32_t want, int tol) {
  const Argb g = split(got), w = split(want);
  EXPECT_NEAR(g.a, w.a, tol) << std::hex << got << " vs " << want;
  EXPECT_NEAR(g.r, w.r, tol) << std::hex << got << " vs " << want;
  EXPECT_NEAR(g.g, w.g, tol) << std::hex << got << " vs " << want;
  EXPECT_NEAR(g.b, w.b, tol) << std::hex << got << " vs " << want;
}

Picture solid(int w, int h, const Color& c) {
  auto p = Picture::make(w, h);
  EXPECT_TRUE(p.has_value());
  p->fill(c);
  return std::move(*p);
}

TEST(Picture, PremultipliedNativeArgbWordsWithRowStride) {
  Picture p = solid(3, 2, Color{1, 0.5, 0, 0.5});
  EXPECT_EQ(p.stride(), 12);
  // Half-transparent orange: alpha 128, red 128, green 64, blue 0.
  EXPECT_EQ(p.pixel(2, 1), 0x80804000u);
  EXPECT_EQ(p.words().size(), 6u);
  EXPECT_EQ(p.pixel(3, 0), 0u);  // outside
  EXPECT_FALSE(Picture::make(0, 5).has_value());
  EXPECT_FALSE(Picture::make(5, -1).has_value());
}

TEST(Picture, WrapDrawsIntoCallerMemoryAndCopiesAreDeep) {
  std::vector<std::uint32_t> mem(4 * 2, 0);
  auto w = Picture::wrap(mem.data(), 3, 2, 16);  // one padding word a row
  ASSERT_TRUE(w.has_value());
  canvas::Path r;
  r.add_rect(0, 0, 3, 2);
  canvas::fill(*w, r, Color{0, 0, 1, 1});
  w->flush();
  EXPECT_EQ(mem[0], 0xff0000ffu);
  EXPECT_EQ(mem[6], 0xff0000ffu);
  EXPECT_EQ(mem[3], 0u);  // padding untouched
  Picture copy = *w;
  w->fill(Color{1, 0, 0, 1});
  EXPECT_EQ(copy.pixel(0, 0), 0xff0000ffu);
  EXPECT_FALSE(Picture::wrap(mem.data(), 3, 2, 8).has_value());  // stride too short
}

// Source-over, multiply and colour dodge of a colour onto grey 0x80, against
// the separable blend formulas on opaque pixels.
TEST(Draw, BlendModesOnOpaquePixels) {
  struct Case {
    canvas::Blend blend;
    Color src;
    std::uint32_t want;
  };
  const Case cases[] = {
      {canvas::Blend::SourceOver, Color{1, 0, 0, 0.5}, 0xffc04040u},
      {canvas::Blend::Multiply, Color{1, 0.5, 0, 1}, 0xff804000u},
      // dodge: d / (1 − s): 0.502/(1−0.25) = 0.669, s = 1 gives 1, s = 0 keeps d.
      {canvas::Blend::ColorDodge, Color{0.25, 1, 0, 1}, 0xffabff80u},
  };
  for (const Case& c : cases) {
    Picture dst = solid(4, 4, Color::rgb(0x808080));
    const Picture src = solid(4, 4, c.src);
    canvas::DrawOptions o;
    o.blend = c.blend;
    canvas::draw(dst, src, o);
    expect_near(dst.pixel(1, 1), c.want, 2);
  }
}

// A picture made again in another one's storage: kept where the storage holds
// the new size (smaller, then back up to the first size), a new transparent
// picture where it does not; the storage lives as long as its last shape,
// and cairo draws into a reshaped picture like into any other.
TEST(Picture, ReuseKeepsStorageThatHoldsTheNewSize) {
  Picture first = solid(10, 10, Color{1, 0, 0, 1});
  const std::uint32_t* storage = first.row(0);
  Picture back;
  {
    Picture small = *Picture::reuse(first, 5, 8);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(small.row(0), storage);
    EXPECT_EQ(small.stride(), 20);
    EXPECT_TRUE(small.fits(10, 10));
    EXPECT_FALSE(small.fits(11, 10));
    back = *Picture::reuse(small, 10, 10);
    EXPECT_TRUE(small.empty());
  }
  EXPECT_EQ(back.row(0), storage);
  back.clear();
  canvas::Path r;
  r.add_rect(2, 3, 4, 4);
  canvas::fill(back, r, Color{0, 0, 1, 1});
  EXPECT_EQ(back.pixel(2, 3), 0xff0000ffu);
  EXPECT_EQ(back.pixel(9, 9), 0u);
  const Picture copy = back;
  EXPECT_NE(copy.row(0), storage);
  EXPECT_EQ(copy.pixel(2, 3), 0xff0000ffu);

  Picture bigger = *Picture::reuse(back, 12, 10);
  EXPECT_FALSE(back.empty());  // too small: left as it was
  EXPECT_NE(bigger.row(0), storage);
  EXPECT_EQ(bigger.pixel(11, 9), 0u);
  EXPECT_FALSE(Picture::reuse(back, 0, 4).has_value());
}

// Mapping memory ahead changes no byte of it, whatever its alignment.
TEST(Picture, PopulateKeepsTheContent) {
  std::vector<std::uint8_t> bytes(3 * 4096 + 100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::vector<std::uint8_t> before = bytes;
  canvas::populate(bytes.data() + 1, bytes.size() - 1);
  canvas::populate(bytes.data(), 10);
  canvas::populate(nullptr, 0);
  EXPECT_EQ(bytes, before);

  Picture big = *Picture::make(1024, 512);
  big.fill_rect(500, 300, 520, 310, Color{0, 1, 0, 1});
  big.populate();
  EXPECT_EQ(big.pixel(0, 0), 0u);
  EXPECT_EQ(big.pixel(1023, 511), 0u);
  EXPECT_EQ(big.pixel(517, 301), 0xff00ff00u);
}

// Colour dodge, multiply and source-over of a picture on whole pixels are
// done by our own code; they must give the bits cairo's compositor gives. Source and target
// pixels run through a table of (channel, alpha) pairs, alphas 0 and 255
// included, every pair of a source pair with a target pair, the red, green
// and blue channels carrying different pairs; the source is also placed
// hanging over two edges.
TEST(Draw, WholePixelBlendsMatchCairo) {
  const int alphas[] = {0, 1, 2, 3, 7, 16, 64, 127, 128, 129, 200, 253, 254, 255};
  std::vector<std::pair<int, int>> pairs;  // (channel, alpha), channel <= alpha
  for (const int a : alphas) {
    for (int c = 0; c <= a; c += a <= 16 ? 1 : 1 + a / 12) pairs.emplace_back(c, a);
    pairs.emplace_back(a, a);
    pairs.emplace_back(a / 2, a);
  }
  // Every source pair against every target pair; green and blue carry other
  // channels under the same alphas.
  std::vector<std::uint32_t> src_words, dst_words;
  const auto word = [](std::pair<int, int> r, int g, int b) {
    return static_cast<std::uint32_t>(r.second) << 24 | static_cast<std::uint32_t>(r.first) << 16 |
           static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b);
  };
  for (const auto& s : pairs)
    for (const auto& d : pairs) {
      src_words.push_back(word(s, s.first / 3, s.second - s.first));
      dst_words.push_back(word(d, d.second - d.first, d.first / 2));
    }
  const int w = 256, h = static_cast<int>((src_words.size() + w - 1) / w);
  Picture src = *Picture::make(w, h), base = *Picture::make(w, h);
  for (std::size_t k = 0; k < src_words.size(); ++k) {
    src.row(static_cast<int>(k / w))[k % w] = src_words[k];
    base.row(static_cast<int>(k / w))[k % w] = dst_words[k];
  }
  src.mark_dirty();
  base.mark_dirty();

  // Source-over here is `put`, our own blit as well.
  for (const canvas::Blend blend : {canvas::Blend::ColorDodge, canvas::Blend::Multiply, canvas::Blend::SourceOver})
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{-3, 2}}) {
      Picture ours = base, cairos = base;
      canvas::DrawOptions o;
      o.blend = blend;
      o.filter = canvas::Filter::Nearest;
      o.transform = canvas::Transform::translate(x, y);
      if (blend == canvas::Blend::SourceOver)
        canvas::put(ours, src, x, y);
      else
        canvas::draw(ours, src, o);
      // The reference: the same drawing straight through cairo.
      cairo_t* cr = cairo_create(cairos.surface());
      cairo_set_operator(cr, blend == canvas::Blend::ColorDodge ? CAIRO_OPERATOR_COLOR_DODGE
                             : blend == canvas::Blend::Multiply ? CAIRO_OPERATOR_MULTIPLY
                                                                : CAIRO_OPERATOR_OVER);
      cairo_set_source_surface(cr, src.surface(), x, y);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
      cairo_paint(cr);
      cairo_destroy(cr);
      cairos.flush();
      ours.flush();
      int differ = 0;
      for (int py = 0; py < h; ++py)
        for (int px = 0; px < w; ++px)
          if (ours.row(py)[px] != cairos.row(py)[px] && differ++ < 5)
            ADD_FAILURE() << "blend " << static_cast<int>(blend) << " at " << px << "," << py << std::hex
                          << ": src " << src.pixel(px - x, py - y) << " dst " << base.row(py)[px] << " ours "
                          << ours.row(py)[px] << " cairo " << cairos.row(py)[px];
      EXPECT_EQ(differ, 0);
    }
}

TEST(Draw, TransformOpacityAndNearestSampling) {
  Picture dst = *Picture::make(20, 20);
  Picture src = *Picture::make(2, 1);
  src.fill_rect(0, 0, 1, 1, Color{1, 0, 0, 1});
  src.fill_rect(1, 0, 2, 1, Color{0, 0, 1, 1});
  canvas::DrawOptions o;
  o.transform = canvas::Transform::translate(4, 6) * canvas::Transform::scale(5);
  o.opacity = 0.5;
  o.filter = canvas::Filter::Nearest;
  canvas::draw(dst, src, o);
  expect_near(dst.pixel(5, 8), 0x80800000u, 1);   // first source pixel, scaled
  expect_near(dst.pixel(12, 10), 0x80000080u, 1);  // second
  EXPECT_EQ(dst.pixel(3, 8), 0u);
  EXPECT_EQ(dst.pixel(14, 8), 0u);
  EXPECT_EQ(dst.pixel(8, 11), 0u);
}

TEST(Draw, PutMatchesSourceOverAndClipsAtEdges) {
  Picture dst = solid(4, 4, Color::rgb(0x0000ff));
  const Picture src = solid(3, 3, Color{1, 1, 1, 0.5});
  canvas::put(dst, src, 2, -1, 0.5);  // a quarter-opaque white, hanging over two edges
  expect_near(dst.pixel(3, 0), 0xff4040ffu, 1);
  expect_near(dst.pixel(2, 1), 0xff4040ffu, 1);
  EXPECT_EQ(dst.pixel(1, 0), 0xff0000ffu);
  EXPECT_EQ(dst.pixel(2, 2), 0xff0000ffu);
  // Offsets at the ends of the int range place nothing (no overflowing sum).
  for (const int far : {INT_MAX, INT_MIN + 1}) {
    canvas::put(dst, src, far, 0);
    canvas::put(dst, src, 0, far);
  }
  EXPECT_EQ(dst.pixel(1, 1), 0xff0000ffu);
}

// A two-pixel black/white picture as paint over 8 pixels: pad repeats the
// edge pixel, reflect mirrors the picture.
TEST(Draw, PatternEdgesPadAndReflect) {
  Picture tile = *Picture::make(2, 1);
  tile.fill_rect(0, 0, 1, 1, Color{0, 0, 0, 1});
  tile.fill_rect(1, 0, 2, 1, Color{1, 1, 1, 1});
  struct Case {
    canvas::Extend extend;
    std::uint8_t want[8];
  };
  const Case cases[] = {
      {canvas::Extend::Pad, {0, 255, 255, 255, 255, 255, 255, 255}},
      {canvas::Extend::Reflect, {0, 255, 255, 0, 0, 255, 255, 0}},
  };
  for (const Case& c : cases) {
    Picture dst = *Picture::make(8, 1);
    canvas::Path r;
    r.add_rect(0, 0, 8, 1);
    canvas::fill(dst, r, canvas::Pattern{&tile, {}, c.extend, canvas::Filter::Nearest});
    for (int x = 0; x < 8; ++x) EXPECT_EQ(canvas::red_of(dst.pixel(x, 0)), c.want[x]) << "x " << x;
  }
}

TEST(Draw, MaskLimitsDrawingAndScalesCoverage) {
  auto mask = canvas::Mask::make(10, 10);
  ASSERT_TRUE(mask.has_value());
  canvas::Path left;
  left.add_rect(0, 0, 5, 10);
  mask->add_path(left, {});
  Picture dst = *Picture::make(10, 10);
  canvas::Path all;
  all.add_rect(0, 0, 10, 10);
  canvas::DrawOptions o;
  o.mask = &*mask;
  o.opacity = 0.5;
  canvas::fill(dst, all, Color{0, 1, 0, 1}, canvas::FillRule::NonZero, o);
  expect_near(dst.pixel(2, 5), 0x80008000u, 1);
  EXPECT_EQ(dst.pixel(7, 5), 0u);

  // A picture-pattern stroke with an opacity through the same mask.
  const Picture blue = solid(2, 2, Color{0, 0, 1, 1});
  Picture lines = *Picture::make(10, 10);
  canvas::Path across;
  across.move_to(0, 3);
  across.line_to(10, 3);
  canvas::Stroke wide;
  wide.width = 2;
  canvas::stroke(lines, across, canvas::Pattern{&blue, {}, canvas::Extend::Repeat, canvas::Filter::Nearest}, wide, o);
  expect_near(lines.pixel(1, 2), 0x80000080u, 1);
  EXPECT_EQ(lines.pixel(8, 2), 0u);
  EXPECT_EQ(lines.pixel(1, 6), 0u);

  Picture full = solid(10, 10, Color{1, 1, 1, 1});
  canvas::apply_mask(full, *mask);
  EXPECT_EQ(full.pixel(4, 4), 0xffffffffu);
  EXPECT_EQ(full.pixel(5, 4), 0u);
}

TEST(Draw, StrokeCapsAndRadialGradient) {
  Picture dst = *Picture::make(40, 20);
  canvas::Path line;
  line.move_to(10, 5);
  line.line_to(30, 5);
  canvas::Stroke butt;
  butt.width = 4;
  canvas::stroke(dst, line, Color{1, 0, 0, 1}, butt);
  EXPECT_EQ(dst.pixel(20, 5), 0xffff0000u);
  EXPECT_EQ(dst.pixel(9, 5), 0u);  // butt ends at the end point
  canvas::Path line2;
  line2.move_to(10, 15);
  line2.line_to(30, 15);
  canvas::Stroke round;
  round.width = 4;
  round.cap = canvas::LineCap::Round;
  canvas::stroke(dst, line2, Color{1, 0, 0, 1}, round);
  EXPECT_EQ(dst.pixel(9, 15), 0xffff0000u);  // the round cap reaches past it

  // Two-point radial: offset 0 on the focal circle, 1 on the outer circle.
  Picture g = *Picture::make(100, 100);
  canvas::RadialGradient rg;
  rg.focal = {30, 50};
  rg.centre = {50, 50};
  rg.radius = 40;
  rg.stops = {{0, Color{1, 0, 0, 1}}, {1, Color{0, 0, 1, 1}}};
  canvas::Path box;
  box.add_rect(0, 0, 100, 100);
  canvas::fill(g, box, rg);
  expect_near(g.pixel(30, 50), 0xffff0000u, 6);
  // Halfway from the focal point to the circle on the right (x 90): t = 0.5.
  expect_near(g.pixel(60, 50), 0xff800080u, 6);
  expect_near(g.pixel(95, 50), 0xff0000ffu, 1);  // padded beyond
}

}  // namespace
