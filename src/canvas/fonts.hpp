// An in-memory font database: OpenType faces parsed and shaped with HarfBuzz,
// matched by family name and weight, with cached glyph outlines.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/geometry.hpp"

namespace canvas {

// One parsed face. Safe to use from several threads at once.
class Face {
 public:
  struct Glyph {
    std::uint32_t id = 0;
    std::uint32_t cluster = 0;  // byte offset of the glyph's first character in the text
    double x_advance = 0;       // font units
    double x_offset = 0;        // font units
    double y_offset = 0;        // font units, y up
  };

  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  const std::string& family() const noexcept { return family_; }
  int weight() const noexcept { return weight_; }
  int units_per_em() const noexcept { return upem_; }
  // Horizontal-header ascender (positive) and descender (negative), font units.
  int ascender() const noexcept { return ascender_; }
  int descender() const noexcept { return descender_; }

  // Shapes UTF-8 text (no extra features; direction and script guessed from the text).
  std::vector<Glyph> shape(std::string_view utf8) const;
  // The glyph the character map gives for a character, 0 when there is none.
  std::uint32_t glyph_for(char32_t c) const noexcept;
  // The glyph's outline in font units, y up (empty for a glyph without one).
  // Outlines are cached; the reference stays valid as long as the face.
  const Path& outline(std::uint32_t glyph) const;
  // The glyph's outline bounding box as the face records it, font units, y up
  // (y0 the bottom); none for a glyph without an outline (a space).
  std::optional<Rect> ink_box(std::uint32_t glyph) const noexcept;

 private:
  friend class FontDb;
  struct Impl;
  Face(std::unique_ptr<Impl> impl, std::string family, int weight, int upem, int ascender,
       int descender);
  std::unique_ptr<Impl> impl_;
  std::string family_;
  int weight_ = 400;
  int upem_ = 1000;
  int ascender_ = 0;
  int descender_ = 0;
};

// A shared handle: copies refer to the same faces. Add every face before
// handing copies to other threads; lookups are then safe from any thread.
class FontDb {
 public:
  FontDb();
  // Parses face 0 of an OpenType/TrueType file (the bytes are copied) and
  // registers it under a family name and a CSS weight (100..900).
  std::expected<void, std::string> add(std::span<const std::uint8_t> bytes, std::string family,
                                       int weight);
  // The family that the generic names "sans-serif" (and unknown families) fall back to.
  void set_sans_serif(std::string family);
  const std::string& sans_serif() const noexcept;
  // The best face for a CSS font-family list ("A, 'B C', sans-serif") and a
  // weight: the first listed family present (generic names map to the
  // sans-serif family), else the sans-serif family, else the first family
  // added; within it the nearest weight by the CSS rule. Null when empty.
  const Face* match(std::string_view family_list, int weight) const;
  std::size_t size() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace canvas
