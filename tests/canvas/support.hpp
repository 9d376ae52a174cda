// Shared helpers of the canvas tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "canvas/fonts.hpp"
#include "canvas/picture.hpp"
#include "canvas/svg.hpp"

namespace canvas_test {

inline std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The two URW Gothic faces under the family name the panel uses.
inline const canvas::FontDb& gothic() {
  static const canvas::FontDb db = [] {
    canvas::FontDb d;
    const auto book = read_file(CANVAS_TEST_BOOK);
    const auto demi = read_file(CANVAS_TEST_DEMI);
    if (!d.add(book, "URW Gothic", 400) || !d.add(demi, "URW Gothic", 600)) std::abort();
    d.set_sans_serif("URW Gothic");
    return d;
  }();
  return db;
}

// Wraps a body in an svg root of w × h user units and pixels.
inline std::string doc(int w, int h, const std::string& body) {
  return "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 " + std::to_string(w) + " " + std::to_string(h) +
         "' width='" + std::to_string(w) + "' height='" + std::to_string(h) + "' font-family='URW Gothic'>" + body +
         "</svg>";
}

// Parses and renders onto a transparent picture of the document's size times
// scale; an empty picture when parsing fails.
inline canvas::Picture render(const std::string& text, double scale = 1) {
  auto d = canvas::svg::Document::parse(text, gothic(), "URW Gothic");
  if (!d) return {};
  auto pic = canvas::Picture::make(static_cast<int>(d->width() * scale + 0.5),
                                   static_cast<int>(d->height() * scale + 0.5));
  if (!pic) return {};
  d->render(*pic, canvas::Transform::scale(scale));
  pic->flush();
  return std::move(*pic);
}

// Inked extent of a picture: columns / rows holding a pixel at least half opaque.
struct Ink {
  int x0 = -1, y0 = -1, x1 = -1, y1 = -1;  // inclusive pixel indices; -1 when empty
};
inline Ink ink(const canvas::Picture& p) {
  Ink r;
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x)
      if (canvas::alpha_of(p.pixel(x, y)) >= 128) {
        if (r.x0 < 0 || x < r.x0) r.x0 = x;
        if (x > r.x1) r.x1 = x;
        if (r.y0 < 0) r.y0 = y;
        r.y1 = y;
      }
  return r;
}

}  // namespace canvas_test
