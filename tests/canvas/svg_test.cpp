// The SVG reader and renderer, one small document per feature, checked with
// pixel probes.
#include <gtest/gtest.h>

#include <cmath>

#include "canvas/svg.hpp"
#include "support.hpp"

namespace {

using canvas_test::doc;
using canvas_test::render;

struct Argb {
  int a, r, g, b;
};
Argb split(std::uint32_t w) {
  return {static_cast<int>(w >> 24), static_cast<int>((w >> 16) & 0xff), static_cast<int>((w >> 8) & 0xff),
          static_cast<int>(w & 0xff)};
}
::testing::AssertionResult near(std::uint32_t got, std::uint32_t want, int tol) {
  const Argb g = split(got), w = split(want);
  if (std::abs(g.a - w.a) <= tol && std::abs(g.r - w.r) <= tol && std::abs(g.g - w.g) <= tol &&
      std::abs(g.b - w.b) <= tol)
    return ::testing::AssertionSuccess();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x, want %08x", got, want);
  return ::testing::AssertionFailure() << buf;
}

struct Probe {
  int x, y;
  std::uint32_t want;
  int tol;
};

struct PixelCase {
  const char* name;
  std::string body;  // inside a 100 × 100 document
  std::vector<Probe> probes;
};

void check(const PixelCase& c) {
  const canvas::Picture p = render(doc(100, 100, c.body));
  ASSERT_FALSE(p.empty()) << c.name;
  for (const Probe& q : c.probes)
    EXPECT_TRUE(near(p.pixel(q.x, q.y), q.want, q.tol)) << c.name << " at " << q.x << "," << q.y;
}

// Geometry, paints and clipping.
TEST(SvgRender, ShapesPaintsAndClips) {
  const std::string ring = "M 90 50 A 40 40 0 0 1 10 50 A 40 40 0 0 1 90 50 Z M 70 50 A 20 20 0 0 1 30 50 "
                           "A 20 20 0 0 1 70 50 Z";
  const PixelCase cases[] = {
      {"even-odd hole",
       "<path d='" + ring + "' fill-rule='evenodd' fill='#f00'/>",
       {{50, 50, 0, 0}, {50, 80, 0xffff0000u, 0}, {50, 15, 0xffff0000u, 0}, {50, 95, 0, 0}}},
      {"non-zero fills the hole", "<path d='" + ring + "' fill='#f00'/>", {{50, 50, 0xffff0000u, 0}}},
      {"focal radial gradient",
       "<defs><radialGradient id='g' fx='0.2' fy='0.5'><stop offset='0' stop-color='#f00'/>"
       "<stop offset='1' stop-color='#00f'/></radialGradient></defs><rect width='100' height='100' fill='url(#g)'/>",
       // Offset grows from the focal point (20, 50) to the circle: 0.375 at the
       // centre, 0.75 at x 80, 1 at the edge.
       {{20, 50, 0xffff0000u, 6}, {50, 50, 0xffa0005fu, 6}, {80, 50, 0xff4000bfu, 6}, {99, 50, 0xff0000ffu, 6}}},
      {"radial gradient of radius 0 paints the last stop",
       "<defs><radialGradient id='g' r='0'><stop offset='0' stop-color='#f00'/>"
       "<stop offset='1' stop-color='#00f'/></radialGradient></defs><rect width='100' height='100' fill='url(#g)'/>",
       {{50, 50, 0xff0000ffu, 0}, {5, 95, 0xff0000ffu, 0}}},
      {"gradient transform and reflect",
       "<defs><linearGradient id='g' x2='0.5' spreadMethod='reflect' gradientTransform='translate(0.5 0)'>"
       "<stop offset='0' stop-color='#000'/><stop offset='1' stop-color='#fff'/></linearGradient></defs>"
       "<rect width='100' height='100' fill='url(#g)'/>",
       // black at x 50, white at 100, mirrored to the left: 0.95 at pixel 2's centre.
       {{50, 50, 0xff020202u, 4}, {2, 50, 0xfff2f2f2u, 3}, {25, 50, 0xff808080u, 6}}},
      {"clip path in the element's user space",
       "<clipPath id='c'><circle cx='40' cy='50' r='30'/></clipPath>"
       "<g transform='translate(10 0)'><rect width='90' height='100' fill='#00f' clip-path='url(#c)'/></g>",
       {{50, 50, 0xff0000ffu, 0}, {50, 22, 0xff0000ffu, 0}, {50, 18, 0, 0}, {15, 50, 0, 0}, {85, 50, 0, 0}}},
      {"group opacity",
       "<g opacity='0.5'><rect width='60' height='100' fill='#f00'/><rect x='40' width='60' height='100' fill='#f00'/></g>",
       // overlapping children do not add up inside the group
       {{50, 50, 0x80800000u, 1}, {20, 50, 0x80800000u, 1}}},
      {"paint order stroke under fill",
       "<rect x='20' y='20' width='60' height='60' fill='#00f' stroke='#f00' stroke-width='10' paint-order='stroke'/>",
       {{22, 50, 0xff0000ffu, 0}, {17, 50, 0xffff0000u, 0}}},
      {"normal paint order", "<rect x='20' y='20' width='60' height='60' fill='#00f' stroke='#f00' stroke-width='10'/>",
       {{22, 50, 0xffff0000u, 0}}},
      {"transforms, arcs and opacities",
       "<g transform='translate(50 50) rotate(90) scale(2 1)'><rect x='0' y='-5' width='20' height='10' fill='#0f0' "
       "fill-opacity='0.5'/></g>",
       // rotated a quarter turn clockwise: the 40-long side now points down
       {{50, 70, 0x80008000u, 1}, {70, 52, 0, 0}}},
  };
  for (const PixelCase& c : cases) check(c);
}

// Where one id is defined twice (shared definitions, then a layer's own), the
// later definition wins, for gradients and filters alike.
TEST(SvgRender, LaterDefinitionOfAnIdWins) {
  check({"last wins",
         "<defs><linearGradient id='g'><stop offset='0' stop-color='#f00'/></linearGradient>"
         "<filter id='f' x='0' y='0' width='1' height='1'><feFlood flood-color='#f00'/></filter></defs>"
         "<rect width='50' height='100' fill='url(#g)'/><rect x='50' width='50' height='100' filter='url(#f)'/>"
         "<defs><linearGradient id='g'><stop offset='0' stop-color='#00f'/></linearGradient>"
         "<filter id='f' x='0' y='0' width='1' height='1'><feFlood flood-color='#0f0'/></filter></defs>",
         {{25, 50, 0xff0000ffu, 0}, {75, 50, 0xff00ff00u, 0}}});
}

TEST(SvgRender, FilterPrimitives) {
  const std::string rect = "<rect x='10' y='10' width='20' height='20' fill='#f00' filter='url(#f)'/>";
  auto filter = [&](const std::string& prims) {
    return "<filter id='f' filterUnits='userSpaceOnUse' x='0' y='0' width='100' height='100'>" + prims + "</filter>" +
           rect;
  };
  const PixelCase cases[] = {
      {"offset", filter("<feOffset dx='20' dy='5'/>"), {{35, 25, 0xffff0000u, 0}, {15, 12, 0, 0}}},
      {"flood composited in the source",
       filter("<feFlood flood-color='#0f0' flood-opacity='0.5'/><feComposite in2='SourceGraphic' operator='in'/>"),
       {{20, 20, 0x80008000u, 1}, {50, 50, 0, 0}}},
      {"component transfer halves alpha",
       filter("<feComponentTransfer><feFuncA type='linear' slope='0.5'/></feComponentTransfer>"),
       {{20, 20, 0x80800000u, 1}}},
      {"merge in order",
       filter("<feFlood flood-color='#00f' result='b'/><feMerge><feMergeNode in='b'/><feMergeNode "
              "in='SourceGraphic'/></feMerge>"),
       {{20, 20, 0xffff0000u, 0}, {50, 50, 0xff0000ffu, 0}}},
      {"a named result changed by a later primitive keeps its value",
       filter("<feFlood flood-color='#00f' result='b'/><feComponentTransfer in='b'><feFuncA type='linear' "
              "slope='0'/></feComponentTransfer><feMerge><feMergeNode/><feMergeNode in='b'/></feMerge>"),
       {{50, 50, 0xff0000ffu, 0}}},
      {"drop shadow", filter("<feDropShadow dx='25' dy='0' stdDeviation='0' flood-color='#00f'/>"),
       {{20, 20, 0xffff0000u, 0}, {45, 20, 0xff0000ffu, 0}, {45, 40, 0, 0}}},
      {"region clips the result",
       "<filter id='f' x='0' y='0' width='0.5' height='1'><feFlood flood-color='#0f0'/></filter>" + rect,
       {{15, 20, 0xff00ff00u, 0}, {25, 20, 0, 0}}},
      {"missing filter hides the element", "<rect width='100' height='100' fill='#f00' filter='url(#none)'/>",
       {{50, 50, 0, 0}}},
  };
  for (const PixelCase& c : cases) check(c);
}

// A Gaussian blur moves coverage around without creating or losing any, and
// spreads an edge by the deviation: one deviation outside a straight edge the
// alpha is 1 − Φ(1) ≈ 0.159 of the inside's.
TEST(SvgRender, BlurKeepsEnergyAndSpreadsByTheDeviation) {
  const std::string square = "<rect x='80' y='80' width='40' height='40' fill='#000'";
  const canvas::Picture sharp = render(doc(200, 200, square + "/>"));
  const canvas::Picture soft = render(doc(200, 200,
                                          "<filter id='b' x='-1' y='-1' width='3' height='3'><feGaussianBlur "
                                          "stdDeviation='8'/></filter>" +
                                              square + " filter='url(#b)'/>"));
  ASSERT_FALSE(sharp.empty());
  ASSERT_FALSE(soft.empty());
  double before = 0, after = 0;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) {
      before += canvas::alpha_of(sharp.pixel(x, y));
      after += canvas::alpha_of(soft.pixel(x, y));
    }
  EXPECT_NEAR(after / before, 1.0, 0.01);
  EXPECT_NEAR(canvas::alpha_of(soft.pixel(72, 100)), 0.159 * 255, 8);  // left edge 8 px out
  EXPECT_NEAR(canvas::alpha_of(soft.pixel(127, 100)), 0.159 * 255, 8);  // right edge
  EXPECT_GT(canvas::alpha_of(soft.pixel(100, 100)), 240);
  EXPECT_LT(canvas::alpha_of(soft.pixel(81, 100)), 160);  // the edge itself is softened
}

// A blur along one axis treats every line alone: the same shape drawn at
// several places across that axis (lines in different groups of the blur's
// batches, the last group part-filled) comes out the same bit for bit.
TEST(SvgRender, BlurAlongOneAxisGivesEveryLineTheSameResult) {
  struct Case {
    const char* deviation;
    bool along_x;  // the blur runs along x, the copies stand at several y
  };
  for (const Case c : {Case{"6 0", true}, Case{"0 4", false}}) {
    const int across = 57, along = 90;  // the document's sides across and along the blur
    const int at[] = {1, 14, 30, 47};
    std::string shapes;
    for (const int p : at) {
      const auto rect = [&](int from, int length, int off, int thick, const char* fill) {
        const int x = c.along_x ? from : p + off, y = c.along_x ? p + off : from;
        const int w = c.along_x ? length : thick, h = c.along_x ? thick : length;
        shapes += "<rect x='" + std::to_string(x) + "' y='" + std::to_string(y) + "' width='" + std::to_string(w) +
                  "' height='" + std::to_string(h) + "' fill='" + fill + "'/>";
      };
      rect(20, 30, 0, 5, "#c83214");
      rect(35, 10, 1, 3, "#20a0f0");
    }
    const int w = c.along_x ? along : across, h = c.along_x ? across : along;
    const canvas::Picture out =
        render(doc(w, h,
                   "<filter id='b' filterUnits='userSpaceOnUse' x='0' y='0' width='" + std::to_string(w) +
                       "' height='" + std::to_string(h) + "'><feGaussianBlur stdDeviation='" + c.deviation +
                       "'/></filter><g filter='url(#b)' opacity='0.8'>" + shapes + "</g>"));
    ASSERT_FALSE(out.empty());
    for (const int p : at)
      for (int k = 0; k < 5; ++k)
        for (int i = 0; i < along; ++i) {
          const auto pixel = [&](int line) { return c.along_x ? out.pixel(i, line + k) : out.pixel(line + k, i); };
          ASSERT_EQ(pixel(p), pixel(at[0])) << c.deviation << ": line " << p + k << ", at " << i;
        }
    EXPECT_GT(canvas::alpha_of(c.along_x ? out.pixel(18, at[0] + 2) : out.pixel(at[0] + 2, 18)), 0u);  // spread
  }
}

// Text: anchors, letter spacing, a title fitted to its length and the
// central baseline, measured against the face's own metrics.
TEST(SvgRender, TextLayoutMatchesTheFaceMetrics) {
  const canvas::Face* demi = canvas_test::gothic().match("URW Gothic", 700);
  ASSERT_NE(demi, nullptr);
  const auto glyphs = demi->shape("HIGH");
  ASSERT_EQ(glyphs.size(), 4u);
  const double size = 50, k = size / demi->units_per_em();
  double advance = 0;
  for (const auto& g : glyphs) advance += g.x_advance * k;
  const auto h_box = demi->outline(glyphs[0].id).bounds();
  ASSERT_TRUE(h_box.has_value());
  const double lsb = h_box->x0 * k;                       // H's ink starts here...
  const double rsb = glyphs[3].x_advance * k - h_box->x1 * k;  // ...and stops this short of its advance
  struct Case {
    const char* name;
    std::string attrs;
    double left, right;  // expected ink edges
  };
  const double spaced = advance + 4 * 10;  // letter spacing after every character
  const Case cases[] = {
      {"start", "text-anchor='start'", 200 + lsb, 200 + advance - rsb},
      {"middle", "text-anchor='middle'", 200 - advance / 2 + lsb, 200 + advance / 2 - rsb},
      {"end", "text-anchor='end'", 200 - advance + lsb, 200 - rsb},
      {"letter spacing", "letter-spacing='10'", 200 + lsb, 200 + spaced - 10 - rsb},
      {"middle with spacing", "text-anchor='middle' letter-spacing='10'", 200 - spaced / 2 + lsb,
       200 + spaced / 2 - 10 - rsb},
      // A fitted title: its advance box spans exactly the text length, so the
      // ink spans it less the outer side bearings.
      {"fitted title", "text-anchor='middle' textLength='340' lengthAdjust='spacing'", 200 - 170 + lsb, 200 + 170 - rsb},
  };
  for (const Case& c : cases) {
    const canvas::Picture p = render(doc(400, 100, "<text x='200' y='70' font-size='50' font-weight='700' " + c.attrs +
                                                       ">HIGH</text>"));
    const canvas_test::Ink ink = canvas_test::ink(p);
    EXPECT_NEAR(ink.x0, c.left, 1.0) << c.name;
    EXPECT_NEAR(ink.x1 + 1, c.right, 1.0) << c.name;
  }
}

TEST(SvgRender, CentralBaselineSitsBelowTheMiddleOfTheEm) {
  struct Case {
    const char* baseline;
    double bottom;  // where H meets its baseline
  };
  // central: baseline = y + size·(ascender + descender)/2 = 50 + 0.239·100.
  const Case cases[] = {{"auto", 50}, {"central", 73.9}};
  for (const Case& c : cases) {
    const canvas::Picture p = render(doc(200, 120, std::string("<text x='20' y='50' font-size='100' "
                                                               "dominant-baseline='") +
                                                       c.baseline + "'>H</text>"));
    const canvas_test::Ink ink = canvas_test::ink(p);
    EXPECT_NEAR(ink.y1 + 1, c.bottom, 0.6) << c.baseline;
  }
}

TEST(SvgRender, ScaleAndViewBoxMapToPixels) {
  // A 10 × 10 view box shown in 40 × 20 pixels (meet, centred), drawn at scale 2.
  const std::string text =
      "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 10 10' width='40' height='20'>"
      "<rect x='0' y='0' width='5' height='10' fill='#f00'/></svg>";
  const canvas::Picture p = render(text, 2);
  ASSERT_EQ(p.width(), 80);
  ASSERT_EQ(p.height(), 40);
  const canvas_test::Ink ink = canvas_test::ink(p);
  EXPECT_EQ(ink.x0, 20);  // 20 pixels of margin on each side at scale 2
  EXPECT_EQ(ink.x1, 39);
  EXPECT_EQ(ink.y0, 0);
  EXPECT_EQ(ink.y1, 39);
}

TEST(SvgParse, MalformedDocumentsAreErrors) {
  const char* bad[] = {
      "",
      "plain text",
      "<svg",
      "<svg xmlns='http://www.w3.org/2000/svg'><g></svg>",
      "<svg><rect x='1'/><</svg>",
      "<svg>&bogus;</svg>",
      "<html xmlns='http://www.w3.org/1999/xhtml'/>",
      "<svg width='10' height='10'></svg><svg/>",
  };
  for (const char* text : bad) {
    const auto d = canvas::svg::Document::parse(text, canvas_test::gothic());
    EXPECT_FALSE(d.has_value()) << text;
    if (!d) {
      EXPECT_FALSE(d.error().empty());
    }
  }
  // Bad values inside a well-formed document are skipped, not errors: the path
  // is drawn up to its first fault.
  const canvas::Picture p = render(doc(100, 100,
                                       "<rect width='-5' height='10' fill='#0f0'/><circle r='x'/>"
                                       "<path d='M 0 0 H 100 V 100 H 0 Z L 3 q' fill='#00f' transform='skew(3)'/>"));
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.pixel(50, 50), 0xff0000ffu);
}

// Extreme numbers reach no integer conversion unchecked: they draw what they
// can and never crash (the test build traps float-to-int overflow).
TEST(SvgRender, ExtremeValuesAreSafe) {
  const std::string body =
      "<filter id='b' x='-1e30' y='-1' width='1e300' height='3'><feGaussianBlur stdDeviation='1e30 0.5'/>"
      "<feOffset dx='1e300' dy='-1e300'/></filter>"
      "<rect width='1e300' height='1e300' fill='#f00' filter='url(#b)'/>"
      "<path d='M 0 0 A 1e300 1e300 0 1 1 1e-300 1e300 A 0 0 0 0 0 5 5' stroke='#0f0'/>"
      "<g transform='scale(1e200)'><circle r='1e200' fill='#00f' filter='url(#b)'/></g>"
      "<text x='1e300' font-size='1e300' letter-spacing='-1e300' textLength='1e-300'>AVA</text>"
      "<rect x='10' y='10' width='10' height='10' fill='#fff'/>";
  const canvas::Picture p = render(doc(100, 100, body));
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.pixel(15, 15), 0xffffffffu);
}

// A transfer function can compute 0 × ∞ (a gamma with a negative exponent at a
// transparent pixel); the not-a-number must not reach the next primitive's
// table lookup. It counts as transparent.
TEST(SvgRender, UndefinedTransferResultIsTransparent) {
  const canvas::Picture p = render(doc(100, 100,
      "<filter id='t' x='-0.5' y='-0.5' width='2' height='2'>"
      "<feComponentTransfer><feFuncA type='gamma' amplitude='0' exponent='-1' offset='1'/></feComponentTransfer>"
      "<feComponentTransfer><feFuncA type='table' tableValues='0 1'/></feComponentTransfer></filter>"
      "<rect x='40' y='40' width='20' height='20' fill='#f00' filter='url(#t)'/>"));
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.pixel(50, 50), 0xffff0000u);
  EXPECT_EQ(p.pixel(35, 35), 0u);
}

}  // namespace
