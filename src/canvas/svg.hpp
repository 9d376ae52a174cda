// The SVG reader and renderer for the vocabulary the panel art writes: shapes
// and paths, groups with transforms, opacity and clip paths, linear and radial
// gradients, text shaped from an in-memory font database, and filters (blur,
// drop shadow, offset, flood, composite, merge, component transfer).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "canvas/fonts.hpp"
#include "canvas/geometry.hpp"
#include "canvas/picture.hpp"

namespace canvas::svg {

struct Tree;

// What a render gave up to stay within its memory budget. A filtered element
// whose layer would pass the budget is filtered at reduced resolution and
// scaled up; one whose layer cannot get memory at all is left out.
struct RenderReport {
  int reduced_layers = 0;      // filtered elements drawn at reduced resolution
  double smallest_scale = 1;   // the lowest resolution factor among them
  int dropped_layers = 0;      // filtered or grouped elements left out for want of memory

  bool complete() const noexcept { return reduced_layers == 0 && dropped_layers == 0; }
};

// Pixels of one filter layer at most (about 1448 × 1448): the filter keeps a
// few float copies of it, 16 bytes a pixel each.
inline constexpr double filter_area_budget = 2.0 * 1024 * 1024;

// A parsed document, ready to draw any number of times from any thread.
// Copies share the parsed tree.
class Document {
 public:
  // Parses SVG text. Text is laid out with the faces of `fonts`; elements that
  // name no family use `default_family`. A document that is not well-formed XML
  // or has no svg root gives an error message.
  static std::expected<Document, std::string> parse(std::string_view text, const FontDb& fonts,
                                                    std::string_view default_family = "sans-serif");

  // The document's size in pixels (its width and height, else its view box size).
  double width() const noexcept;
  double height() const noexcept;
  // The view box (user units shown in the width × height pixels).
  Rect view_box() const noexcept;

  // Draws the document source-over onto target: user space goes through the
  // view box into the document's pixel box, then through `transform` into the
  // target's pixels. Reports what had to be drawn at reduced resolution.
  RenderReport render(Picture& target, const Transform& transform = {}) const;

 private:
  std::shared_ptr<const Tree> tree_;
};

}  // namespace canvas::svg
