// Fuzzes the PNG decoder: any input must be decoded or refused without a
// crash or a sanitizer report; a decoded picture is premultiplied and within
// the pixel budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "canvas/png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A small budget keeps each run fast; the limit itself is part of what is tried.
  constexpr std::size_t budget = std::size_t{1} << 20;
  const auto pic = canvas::decode_png(std::span(data, size), budget);
  if (!pic) {
    if (pic.error().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (pic->width() < 1 || pic->height() < 1 ||
      static_cast<std::size_t>(pic->width()) * static_cast<std::size_t>(pic->height()) > budget)
    std::abort();
  for (int y = 0; y < pic->height(); ++y)
    for (int x = 0; x < pic->width(); ++x) {
      const std::uint32_t v = pic->row(y)[x];
      const std::uint32_t a = v >> 24;
      if (((v >> 16) & 0xff) > a || ((v >> 8) & 0xff) > a || (v & 0xff) > a) std::abort();
    }
  return 0;
}
