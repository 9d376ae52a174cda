#include "canvas/png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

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
  std::vector<std::uint8_t> rgba;  // straight RGBA, 8 bits a channel
  std::vector<png_bytep> rows;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
};

// Returns false (with reader.error set) on any libpng error.
bool run_decode(Decode& d, Reader& reader) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_read_fn(d.png, &reader, read_bytes);
  // Refuse absurd sizes before allocating.
  png_set_user_limits(d.png, 32767, 32767);
  png_read_info(d.png, d.info);
  d.width = png_get_image_width(d.png, d.info);
  d.height = png_get_image_height(d.png, d.info);
  const int colour = png_get_color_type(d.png, d.info);
  const int depth = png_get_bit_depth(d.png, d.info);
  if (depth == 16) png_set_strip_16(d.png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(d.png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(d.png);
  if (png_get_valid(d.png, d.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(d.png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(d.png);
  png_set_filler(d.png, 0xff, PNG_FILLER_AFTER);  // RGB gains an opaque alpha
  png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  if (png_get_rowbytes(d.png, d.info) != static_cast<std::size_t>(d.width) * 4) {
    reader.error = "unsupported PNG pixel layout";
    return false;
  }
  d.rgba.resize(static_cast<std::size_t>(d.width) * d.height * 4);
  d.rows.resize(d.height);
  for (png_uint_32 y = 0; y < d.height; ++y) d.rows[y] = d.rgba.data() + static_cast<std::size_t>(y) * d.width * 4;
  png_read_image(d.png, d.rows.data());
  png_read_end(d.png, nullptr);
  return true;
}

}  // namespace

std::expected<Picture, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::unexpected("not a PNG file");
  Reader reader{bytes, 0, {}};
  Decode d;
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
  auto pic = Picture::make(static_cast<int>(d.width), static_cast<int>(d.height));
  if (!pic) return std::unexpected(pic.error());
  for (png_uint_32 y = 0; y < d.height; ++y) {
    const std::uint8_t* s = d.rows[y];
    std::uint32_t* out = pic->row(static_cast<int>(y));
    for (png_uint_32 x = 0; x < d.width; ++x, s += 4) {
      const std::uint32_t a = s[3];
      auto mul = [a](std::uint32_t c) {
        const std::uint32_t v = c * a + 128;
        return (v + (v >> 8)) >> 8;
      };
      out[x] = (a << 24) | (mul(s[0]) << 16) | (mul(s[1]) << 8) | mul(s[2]);
    }
  }
  pic->mark_dirty();
  return pic;
}

}  // namespace canvas
