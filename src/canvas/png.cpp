#include "canvas/png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

namespace canvas {

namespace {

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  std::string error;
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (n > r->bytes.size() - r->pos) {
    r->error = "truncated PNG data";
    png_longjmp(png, 1);
  }
  std::memcpy(out, r->bytes.data() + r->pos, n);
  r->pos += n;
}

void on_error(png_structp png, png_const_charp msg) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  if (r->error.empty()) r->error = msg;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Everything libpng touches across the long jump lives here, so no C++ object
// with a destructor is skipped by it.
struct Decode {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::size_t budget = 0;
  Picture pic;  // receives straight RGBA bytes, premultiplied in place at the end
  png_uint_32 width = 0;
  png_uint_32 height = 0;
};

// Called between libpng calls, never across a long jump: its locals are
// destroyed normally.
[[gnu::noinline]] bool allocate(Decode& d, Reader& reader) {
  auto pic = Picture::make(static_cast<int>(d.width), static_cast<int>(d.height));
  if (!pic) {
    reader.error = pic.error();
    return false;
  }
  d.pic = std::move(*pic);
  return true;
}

[[gnu::noinline]] bool layout_error(Reader& reader) {
  reader.error = "unsupported PNG pixel layout";
  return false;
}

// Like `allocate`, called outside libpng.
[[gnu::noinline]] bool within_budget(const Decode& d, Reader& reader) {
  if (static_cast<std::uint64_t>(d.width) * d.height <= d.budget) return true;
  reader.error = "image of " + std::to_string(d.width) + " x " + std::to_string(d.height) +
                 " pixels is larger than the budget of " + std::to_string(d.budget) + " pixels";
  return false;
}

// Returns false (with reader.error set) on any libpng error.
bool run_decode(Decode& d, Reader& reader) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_read_fn(d.png, &reader, read_bytes);
  // Pictures are limited to 32767 pixels a side; libpng refuses larger headers itself.
  png_set_user_limits(d.png, 32767, 32767);
  png_read_info(d.png, d.info);
  d.width = png_get_image_width(d.png, d.info);
  d.height = png_get_image_height(d.png, d.info);
  if (!within_budget(d, reader)) return false;
  const int colour = png_get_color_type(d.png, d.info);
  const int depth = png_get_bit_depth(d.png, d.info);
  if (depth == 16) png_set_strip_16(d.png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(d.png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(d.png);
  if (png_get_valid(d.png, d.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(d.png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(d.png);
  png_set_filler(d.png, 0xff, PNG_FILLER_AFTER);  // RGB gains an opaque alpha
  const int passes = png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  if (png_get_rowbytes(d.png, d.info) != static_cast<std::size_t>(d.width) * 4) {
    return layout_error(reader);
  }
  if (!allocate(d, reader)) return false;
  // Each row of the picture takes its RGBA bytes as they are decoded (an
  // interlaced image refines the same rows pass after pass).
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < d.height; ++y)
      png_read_row(d.png, reinterpret_cast<png_bytep>(d.pic.row(static_cast<int>(y))), nullptr);
  png_read_end(d.png, nullptr);
  return true;
}

// Straight RGBA bytes to premultiplied 0xAARRGGBB words, in place.
void premultiply_rows(Picture& pic) {
  for (int y = 0; y < pic.height(); ++y) {
    std::uint32_t* row = pic.row(y);
    for (int x = 0; x < pic.width(); ++x) {
      std::uint8_t s[4];
      std::memcpy(s, &row[x], 4);
      const std::uint32_t a = s[3];
      auto mul = [a](std::uint32_t c) {
        const std::uint32_t v = c * a + 128;
        return (v + (v >> 8)) >> 8;
      };
      row[x] = (a << 24) | (mul(s[0]) << 16) | (mul(s[1]) << 8) | mul(s[2]);
    }
  }
  pic.mark_dirty();
}

}  // namespace

std::expected<Picture, std::string> decode_png(std::span<const std::uint8_t> bytes, std::size_t pixel_budget) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::unexpected("not a PNG file");
  Reader reader{bytes, 0, {}};
  Decode d;
  d.budget = pixel_budget;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, on_error, on_warning);
  if (d.png == nullptr) return std::unexpected("PNG decoder could not start");
  d.info = png_create_info_struct(d.png);
  if (d.info == nullptr) {
    png_destroy_read_struct(&d.png, nullptr, nullptr);
    return std::unexpected("PNG decoder could not start");
  }
  const bool ok = run_decode(d, reader);
  png_destroy_read_struct(&d.png, &d.info, nullptr);
  if (!ok) return std::unexpected("PNG: " + (reader.error.empty() ? std::string("decoding failed") : reader.error));
  d.pic.flush();
  premultiply_rows(d.pic);
  return std::move(d.pic);
}

}  // namespace canvas
