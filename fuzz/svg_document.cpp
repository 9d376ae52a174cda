// Fuzzes the SVG reader and renderer: any input must be parsed or refused
// without a crash or a sanitizer report, and a document that parses must draw
// onto a small picture, filters and all.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "canvas/fonts.hpp"
#include "canvas/svg.hpp"

namespace {

// One face of the system's URW Gothic when it is there, so text is shaped too.
const canvas::FontDb& fonts() {
  static const canvas::FontDb* db = [] {
    auto* d = new canvas::FontDb;
    std::ifstream f("/usr/share/fonts/opentype/urw-base35/URWGothic-Book.otf", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (!bytes.empty() && d->add(bytes, "URW Gothic", 400)) d->set_sans_serif("URW Gothic");
    return d;
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = canvas::svg::Document::parse(text, fonts());
  if (!doc) {
    if (doc.error().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // The document fitted into 96 × 96 pixels, whatever its own size.
  const double w = doc->width(), h = doc->height();
  if (!(w > 0) || !(h > 0)) std::abort();
  auto pic = canvas::Picture::make(96, 96);
  if (!pic) std::abort();
  const double s = 96 / (w > h ? w : h);
  const auto report = doc->render(*pic, canvas::Transform::scale(std::isfinite(s) ? s : 1));
  if (report.reduced_layers < 0 || report.dropped_layers < 0 || !(report.smallest_scale > 0)) std::abort();
  // Every word premultiplied: no colour channel above alpha.
  pic->flush();
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      const std::uint32_t v = pic->row(y)[x];
      const std::uint32_t a = v >> 24;
      if (((v >> 16) & 0xff) > a || ((v >> 8) & 0xff) > a || (v & 0xff) > a) std::abort();
    }
  return 0;
}
