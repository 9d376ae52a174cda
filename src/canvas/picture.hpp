// Pixel buffers. Every buffer of the program uses one layout: 32-bit words
// 0xAARRGGBB in native byte order, colour premultiplied by alpha, rows `stride`
// bytes apart (cairo's ARGB32, which an X11 image of depth 32 takes as is).
#pragma once

#include <cstdint>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "canvas/geometry.hpp"

typedef struct _cairo_surface cairo_surface_t;

namespace canvas {

// A colour with straight (not premultiplied) alpha, every channel 0..1, sRGB.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;

  // From a 24-bit 0xRRGGBB word and an alpha 0..1.
  static Color rgb(std::uint32_t rrggbb, double alpha = 1) noexcept {
    return {((rrggbb >> 16) & 0xff) / 255.0, ((rrggbb >> 8) & 0xff) / 255.0,
            (rrggbb & 0xff) / 255.0, alpha};
  }
  bool operator==(const Color&) const = default;
};

// The premultiplied pixel word of a colour (channels clamped to 0..1, rounded).
std::uint32_t premultiply(const Color& c) noexcept;
// The straight colour of a premultiplied word (black for a transparent word).
Color unpremultiply(std::uint32_t word) noexcept;

inline std::uint8_t alpha_of(std::uint32_t w) noexcept { return static_cast<std::uint8_t>(w >> 24); }
inline std::uint8_t red_of(std::uint32_t w) noexcept { return static_cast<std::uint8_t>(w >> 16); }
inline std::uint8_t green_of(std::uint32_t w) noexcept { return static_cast<std::uint8_t>(w >> 8); }
inline std::uint8_t blue_of(std::uint32_t w) noexcept { return static_cast<std::uint8_t>(w); }

// Maps every whole page of [data, data + bytes) of writable memory now
// (one system call where the kernel has it, then a read of each page)
// instead of one fault at a time as each is first used; the content is
// unchanged. On a virtual machine the first use of a page can cost far more
// than its content.
void populate(void* data, std::size_t bytes) noexcept;

namespace detail {

// One cairo image surface owned through its reference (or none): the storage
// shared by `Picture` and `Mask`. Copies are deep (the pixels of each row, not
// the padding, into a new surface of the same format); a copy that cannot get
// memory stops the process with a message. A moved-from surface is empty.
class Surface {
 public:
  enum class Format : std::uint8_t { Argb32, A8 };

  Surface() noexcept = default;
  // A zeroed surface; fails with cairo's message. Sides must be 1 or more.
  // A buffer of BlockCache::MAP_BYTES or more lives in a block of the shared
  // BlockCache (its capacity is the block's), returned there when the last
  // surface using it (reshaped ones included) is destroyed; smaller ones
  // come from the allocator.
  static std::expected<Surface, std::string> make(Format format, int width, int height);
  // An ARGB32 surface over memory the caller owns (see `Picture::wrap`).
  static std::expected<Surface, std::string> wrap(std::uint32_t* pixels, int width, int height,
                                                  int stride);
  // An ARGB32 surface of width × height over the storage of `spare` when it
  // holds that many pixels (its pixels are then unspecified and the spare is
  // left empty), else none. A new buffer's pages are faulted in on first touch,
  // which for a whole panel costs more than drawing into it.
  static std::optional<Surface> reshape(Surface& spare, int width, int height) noexcept;
  ~Surface();
  Surface(const Surface& other);
  Surface& operator=(const Surface& other);
  Surface(Surface&& other) noexcept;
  Surface& operator=(Surface&& other) noexcept;

  bool empty() const noexcept { return surface_ == nullptr; }
  // Bytes of storage behind row 0 (at least stride · height).
  std::size_t capacity() const noexcept { return capacity_; }
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  int stride() const noexcept { return stride_; }
  cairo_surface_t* get() const noexcept { return surface_; }
  // Row y's first byte; the surface must not be empty and 0 ≤ y < height.
  unsigned char* row(int y) const noexcept;
  void mark_dirty() noexcept;
  void flush() const noexcept;

 private:
  Surface(cairo_surface_t* s, int width, int height, int stride, std::size_t capacity) noexcept
      : surface_(s), width_(width), height_(height), stride_(stride), capacity_(capacity) {}
  // Takes over a newly created surface, or destroys it and returns cairo's
  // message when its status is an error.
  static std::expected<Surface, std::string> adopt(cairo_surface_t* s, int width, int height);

  cairo_surface_t* surface_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace detail

// An owned (or borrowed, see `wrap`) premultiplied ARGB32 picture. A
// default-constructed picture is empty (0 × 0, no pixels). Copies are deep.
class Picture {
 public:
  Picture() noexcept = default;
  // A transparent picture. Fails for a side below 1 or a size cairo refuses.
  static std::expected<Picture, std::string> make(int width, int height);
  // A picture drawing into memory the caller owns and keeps alive and unmoved
  // for the picture's life; stride in bytes, a multiple of 4, at least 4·width.
  static std::expected<Picture, std::string> wrap(std::uint32_t* pixels, int width, int height,
                                                  int stride);

  // A picture of width × height in the storage of `spare` where that holds
  // enough (see `fits`): the spare is left empty and the pixels are whatever
  // it held. Else a new transparent picture, as `make`. Saves faulting in the
  // pages of a new buffer when a picture changes size.
  static std::expected<Picture, std::string> reuse(Picture& spare, int width, int height);
  // True when `reuse` of this picture for width × height keeps its storage.
  bool fits(int width, int height) const noexcept;
  // Maps all of its memory now (see `canvas::populate`): for a picture made
  // ahead of a draw that will write all of it. Its pixels are unchanged.
  void populate() noexcept;

  bool empty() const noexcept { return s_.empty(); }
  int width() const noexcept { return s_.width(); }
  int height() const noexcept { return s_.height(); }
  // Bytes from one row to the next (4·width for pictures from `make` and `reuse`).
  int stride() const noexcept { return s_.stride(); }
  // Row y's first word; the picture must not be empty and 0 ≤ y < height.
  std::uint32_t* row(int y) noexcept;
  const std::uint32_t* row(int y) const noexcept;
  // All rows including padding: stride/4 · height words.
  std::span<std::uint32_t> words() noexcept;
  std::span<const std::uint32_t> words() const noexcept;
  // The word at (x, y); 0 outside the picture.
  std::uint32_t pixel(int x, int y) const noexcept;

  // Every pixel to transparent, or to one colour.
  void clear() noexcept;
  void fill(const Color& c) noexcept;
  // Pixels in the rectangle [x0, x1) × [y0, y1) (clipped) replaced by c.
  void fill_rect(int x0, int y0, int x1, int y1, const Color& c) noexcept;

  // The cairo surface behind the picture, for direct drawing with cairo. Call
  // `mark_dirty` after writing pixels through `row`/`words` if the surface is
  // then drawn with cairo again (the helpers in this library do it themselves).
  cairo_surface_t* surface() const noexcept { return s_.get(); }
  void mark_dirty() noexcept { s_.mark_dirty(); }
  // Finishes pending cairo drawing so the words can be read.
  void flush() const noexcept { s_.flush(); }

 private:
  explicit Picture(detail::Surface s) noexcept : s_(std::move(s)) {}

  detail::Surface s_;
};

// An 8-bit coverage mask (0 = nothing, 255 = full), in the pixel grid of the
// picture it is used with: mask pixel (x, y) covers picture pixel (x, y).
class Mask {
 public:
  Mask() noexcept = default;
  static std::expected<Mask, std::string> make(int width, int height);

  bool empty() const noexcept { return s_.empty(); }
  int width() const noexcept { return s_.width(); }
  int height() const noexcept { return s_.height(); }
  int stride() const noexcept { return s_.stride(); }
  // Row y's first byte; the mask must not be empty and 0 ≤ y < height.
  std::uint8_t* row(int y) noexcept;
  const std::uint8_t* row(int y) const noexcept;
  // Coverage at (x, y); 0 outside the mask.
  std::uint8_t value(int x, int y) const noexcept;
  void clear() noexcept;
  // Adds (source-over) the anti-aliased coverage of a path mapped by t.
  void add_path(const Path& path, const Transform& t, bool even_odd = false, bool anti_alias = true);
  // Multiplies this mask's coverage by other's, pixel by pixel.
  void intersect(const Mask& other) noexcept;

  cairo_surface_t* surface() const noexcept { return s_.get(); }
  void mark_dirty() noexcept { s_.mark_dirty(); }
  void flush() const noexcept { s_.flush(); }

 private:
  explicit Mask(detail::Surface s) noexcept : s_(std::move(s)) {}

  detail::Surface s_;
};

}  // namespace canvas
