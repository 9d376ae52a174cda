// PNG decoding of grey, RGB and RGBA files written here with libpng.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "canvas/png.hpp"

namespace {

// Encodes an 8-bit image of the given colour type into PNG bytes.
std::vector<std::uint8_t> encode(int w, int h, int colour_type, int channels, const std::vector<std::uint8_t>& data,
                                 int interlace = PNG_INTERLACE_NONE) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports a write error by jumping back to this point, so the structs are freed here too.
  // Empty bytes mean failure, since a finished PNG holds at least its signature.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  // The lambda captures nothing, as libpng takes a plain function pointer; it reaches the output
  // vector through the io pointer instead.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, colour_type,
               interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // This is 7 for Adam7 and 1 without interlacing. Every pass is handed all rows of the full
  // image, and libpng picks out the pixels that belong to the pass.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < h; ++y)
      png_write_row(png, const_cast<png_bytep>(data.data() + static_cast<std::size_t>(y) * w * channels));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Grey and RGB have no alpha and must come out opaque. The second RGBA pixel has colour 9 but
// alpha 0, so its whole word becomes 0.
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
  // The index 20 below is valid only if the encoding worked.
  ASSERT_FALSE(good.empty());
  EXPECT_FALSE(canvas::decode_png({}).has_value());
  EXPECT_FALSE(canvas::decode_png(std::span(good).first(good.size() / 2)).has_value());  // truncated
  auto corrupt = good;
  // Signature, chunk length, chunk type and width take 8 + 4 + 4 + 4 bytes, so byte 20 is the
  // first of the height.
  corrupt[20] ^= 0xff;  // inside the header chunk: its checksum fails
  EXPECT_FALSE(canvas::decode_png(corrupt).has_value());
  const std::uint8_t text[] = "definitely not a png";
  const auto r = canvas::decode_png(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("PNG"), std::string::npos);
}

// Interlaced images are refined pass by pass in the picture's own rows and
// premultiplied once at the end: the same words as the plain encoding.
TEST(DecodePng, InterlacedImageDecodesLikeThePlainOne) {
  std::vector<std::uint8_t> data;
  // The index i ends at 62, so i * 4 + 3 reaches 251 and no channel wraps. Alpha differs from
  // pixel to pixel, which makes misplaced pixels or a repeated premultiply show up.
  for (int i = 0; i < 9 * 7; ++i)
    data.insert(data.end(), {static_cast<std::uint8_t>(i * 4), static_cast<std::uint8_t>(255 - i),
                             static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i * 4 + 3)});
  auto plain = canvas::decode_png(encode(9, 7, PNG_COLOR_TYPE_RGBA, 4, data));
  auto adam7 = canvas::decode_png(encode(9, 7, PNG_COLOR_TYPE_RGBA, 4, data, PNG_INTERLACE_ADAM7));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  ASSERT_TRUE(adam7.has_value()) << adam7.error();
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(adam7->pixel(x, y), plain->pixel(x, y)) << x << "," << y;
  // A fixed value is needed as well: the comparison alone would pass if both decodes were wrong in
  // the same way.
  EXPECT_EQ(plain->pixel(1, 0), 0x07000700u);  // (4, 254, 3) at alpha 7, premultiplied: (0, 7, 0)
}

// The pixel budget counts width × height and is checked before anything is
// allocated.
TEST(DecodePng, PixelBudgetRefusesLargerImages) {
  // The image has 3 × 5 = 15 pixels, so a budget of 15 is just enough and 14 is one too few.
  const auto bytes = encode(3, 5, PNG_COLOR_TYPE_RGBA, 4, std::vector<std::uint8_t>(3 * 5 * 4, 0x7f));
  EXPECT_TRUE(canvas::decode_png(bytes, 15).has_value());
  const auto r = canvas::decode_png(bytes, 14);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "PNG: image of 3 x 5 pixels is larger than the budget of 14 pixels");
}

}  // namespace
