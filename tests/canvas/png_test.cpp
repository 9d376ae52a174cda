// PNG decoding of grey, RGB and RGBA files written here with libpng.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "canvas/png.hpp"

namespace {

// Encodes an 8-bit image of the given colour type into PNG bytes.
std::vector<std::uint8_t> encode(int w, int h, int colour_type, int channels, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, colour_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y)
    png_write_row(png, const_cast<png_bytep>(data.data() + static_cast<std::size_t>(y) * w * channels));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(DecodePng, GreyRgbAndRgbaBecomePremultipliedWords) {
  struct Case {
    const char* name;
    int colour_type;
    int channels;
    std::vector<std::uint8_t> data;  // 2 × 1 pixels
    std::uint32_t want[2];
  };
  const Case cases[] = {
      {"grey", PNG_COLOR_TYPE_GRAY, 1, {0x00, 0xc8}, {0xff000000u, 0xffc8c8c8u}},
      {"rgb", PNG_COLOR_TYPE_RGB, 3, {0xff, 0x10, 0x20, 0x01, 0x02, 0x03}, {0xffff1020u, 0xff010203u}},
      // Straight alpha is premultiplied: (200, 100, 50) at alpha 128 → (100, 50, 25).
      {"rgba", PNG_COLOR_TYPE_RGBA, 4, {200, 100, 50, 128, 9, 9, 9, 0}, {0x80643219u, 0x00000000u}},
  };
  for (const Case& c : cases) {
    const auto bytes = encode(2, 1, c.colour_type, c.channels, c.data);
    ASSERT_FALSE(bytes.empty()) << c.name;
    auto pic = canvas::decode_png(bytes);
    ASSERT_TRUE(pic.has_value()) << c.name << ": " << pic.error();
    EXPECT_EQ(pic->width(), 2) << c.name;
    EXPECT_EQ(pic->height(), 1) << c.name;
    EXPECT_EQ(pic->pixel(0, 0), c.want[0]) << c.name;
    EXPECT_EQ(pic->pixel(1, 0), c.want[1]) << c.name;
  }
}

TEST(DecodePng, DamagedDataIsAnError) {
  std::vector<std::uint8_t> data(3 * 5 * 4, 0x7f);
  const auto good = encode(3, 5, PNG_COLOR_TYPE_RGBA, 4, data);
  ASSERT_FALSE(good.empty());
  EXPECT_FALSE(canvas::decode_png({}).has_value());
  EXPECT_FALSE(canvas::decode_png(std::span(good).first(good.size() / 2)).has_value());  // truncated
  auto corrupt = good;
  corrupt[20] ^= 0xff;  // inside the header chunk: its checksum fails
  EXPECT_FALSE(canvas::decode_png(corrupt).has_value());
  const std::uint8_t text[] = "definitely not a png";
  const auto r = canvas::decode_png(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("PNG"), std::string::npos);
}

}  // namespace
