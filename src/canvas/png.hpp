// PNG decoding into pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "canvas/picture.hpp"

namespace canvas {

// Pixels a decoded picture may hold unless the caller allows more: 64 Mpx
// (256 MiB of picture), far above any picture the program ships.
inline constexpr std::size_t default_png_pixel_budget = std::size_t{64} << 20;

// Decodes a PNG file held in memory (grey, grey with alpha, RGB, RGBA and
// palette images of any bit depth) into a premultiplied picture. A header
// claiming more than `pixel_budget` pixels is refused before anything is
// allocated; the image is decoded row by row straight into the picture, so the
// picture is the only image-sized buffer. Damaged or truncated data gives an
// error message, never a partial picture.
std::expected<Picture, std::string> decode_png(std::span<const std::uint8_t> bytes,
                                               std::size_t pixel_budget = default_png_pixel_budget);

}  // namespace canvas
