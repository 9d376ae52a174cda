// Rendering a 1000 × 600 document with 50 gradient-filled shapes, 20 texts and
// 5 blurred shadows at scale 1 (the size of a panel section), pre-parsed and
// with parsing included.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "canvas/svg.hpp"

namespace {

// Reads through stream iterators, so a file that cannot be opened gives an empty vector and no
// error here.
std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The database is built on the first call and lives until the process exits, so both benchmarks
// parse against the same fonts.
const canvas::FontDb& fonts() {
  static const canvas::FontDb db = [] {
    canvas::FontDb d;
    // Ends the whole run if either weight is refused, so no timing is reported for a document
    // without its intended fonts.
    if (!d.add(read_file(CANVAS_BENCH_BOOK), "URW Gothic", 400) ||
        !d.add(read_file(CANVAS_BENCH_DEMI), "URW Gothic", 600))
      std::abort();
    d.set_sans_serif("URW Gothic");
    return d;
  }();
  return db;
}

// Builds the same text on every call, which keeps runs comparable. The blur's region reaches half
// a box beyond each side: 60 units for a circle of radius 60, well over three deviations of 7.
std::string document() {
  std::string s =
      "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1000 600' width='1000' height='600' "
      "font-family='URW Gothic'><defs>"
      "<linearGradient id='lin' x1='0' y1='0' x2='1' y2='1'><stop offset='0' stop-color='#f7f7f2'/>"
      "<stop offset='0.45' stop-color='#c4c5c1'/><stop offset='1' stop-color='#77786f'/></linearGradient>"
      "<radialGradient id='rad' cx='0.5' cy='0.5' r='0.5' fx='0.3' fy='0.25'><stop offset='0' stop-color='#0c0b0b'/>"
      "<stop offset='0.55' stop-color='#46423e'/><stop offset='1' stop-color='#0c0b0b'/></radialGradient>"
      "<filter id='soft' x='-0.5' y='-0.5' width='2' height='2'><feGaussianBlur stdDeviation='7'/></filter>"
      "</defs><rect width='1000' height='600' fill='#1d1b1a'/>";
  for (int i = 0; i < 5; ++i)
    s += "<circle cx='" + std::to_string(110 + 190 * i) + "' cy='130' r='60' fill='#000' fill-opacity='0.55' "
         "filter='url(#soft)'/>";
  for (int i = 0; i < 50; ++i) {
    // Ten cells to a row, 96 apart across and 100 down. For i = 13, x is 308 and y is 160, and the
    // odd index makes it a rectangle; i = 12 gives a circle centred at 252, 200.
    const int x = 20 + (i % 10) * 96, y = 60 + (i / 10) * 100;
    if (i % 2 == 0)
      s += "<circle cx='" + std::to_string(x + 40) + "' cy='" + std::to_string(y + 40) +
           "' r='40' fill='url(#rad)' stroke='#46423e' stroke-width='1.2'/>";
    else
      s += "<rect x='" + std::to_string(x) + "' y='" + std::to_string(y) +
           "' width='80' height='80' rx='6' fill='url(#lin)'/>";
  }
  // Four rows of five, painted last and so over the shapes; i = 7 lands at 460, 180.
  for (int i = 0; i < 20; ++i)
    s += "<text x='" + std::to_string(60 + (i % 5) * 200) + "' y='" + std::to_string(40 + (i / 5) * 140) +
         "' font-size='22' font-weight='700' text-anchor='middle' dominant-baseline='central' fill='#ebe6d8' "
         "stroke='#ebe6d8' stroke-width='0.7' paint-order='stroke'>OSCILLATOR " +
         std::to_string(i) + "</text>";
  return s + "</svg>";
}

// Parsing happens once before the loop, so an iteration times only the clearing and the drawing.
void BM_SvgRender(benchmark::State& state) {
  auto doc = canvas::svg::Document::parse(document(), fonts(), "URW Gothic");
  auto pic = canvas::Picture::make(1000, 600);
  if (!doc || !pic) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    pic->clear();
    doc->render(*pic);
    benchmark::DoNotOptimize(pic->row(0));
  }
}
BENCHMARK(BM_SvgRender)->Unit(benchmark::kMillisecond);

// The text is assembled before the loop, so string building is not timed.
void BM_SvgParseAndRender(benchmark::State& state) {
  const std::string text = document();
  auto pic = canvas::Picture::make(1000, 600);
  if (!pic) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    pic->clear();
    // The document lives for one iteration, so its destruction is timed along with parsing and
    // drawing.
    auto doc = canvas::svg::Document::parse(text, fonts(), "URW Gothic");
    if (doc) doc->render(*pic);
    benchmark::DoNotOptimize(pic->row(0));
  }
}
BENCHMARK(BM_SvgParseAndRender)->Unit(benchmark::kMillisecond);

}  // namespace
