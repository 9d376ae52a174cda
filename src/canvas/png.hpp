// PNG decoding into pictures.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "canvas/picture.hpp"

namespace canvas {

// Decodes a PNG file held in memory (grey, grey with alpha, RGB, RGBA and
// palette images of any bit depth) into a premultiplied picture. Damaged or
// truncated data gives an error message, never a partial picture.
std::expected<Picture, std::string> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace canvas
