// Oversized inputs: each is refused or drawn within a stated memory bound,
// measured as the growth of the process's peak resident size. This file is
// its own executable so that the sanitizer's quarantine of freed memory (set
// to zero below) does not count as memory the code under test holds.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "canvas/blocks.hpp"
#include "canvas/picture.hpp"
#include "canvas/png.hpp"
#include "canvas/svg.hpp"
#include "support.hpp"

// Exported (the build hides symbols by default) so the sanitizer runtime finds it.
extern "C" [[gnu::visibility("default")]] const char* __asan_default_options() { return "quarantine_size_mb=0"; }


namespace {

using canvas_test::doc;
using canvas_test::gothic;

constexpr long mib = 1024 * 1024;

long current_rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Lowers the peak resident size to the present one, so each case's peak is
// its own; false where the kernel does not allow it.
bool reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

long peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024;
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32(out.data() + start, out.size() - start));
}

// An RGBA PNG header of w × h whose image stream stops after the zlib header.
std::vector<std::uint8_t> truncated_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", {0x78, 0x9c});
  return out;
}

std::string filtered_body(double w, double h, const std::string& prims, const std::string& region) {
  return "<filter id='f' " + region + ">" + prims + "</filter><rect width='" + std::to_string(w) + "' height='" +
         std::to_string(h) + "' fill='#f00' filter='url(#f)'/>";
}

const std::string blur_offset_merge =
    "<feGaussianBlur stdDeviation='4' result='b'/><feOffset dx='3' dy='3' result='o'/>"
    "<feMerge><feMergeNode in='b'/><feMergeNode in='o'/><feMergeNode in='SourceGraphic'/></feMerge>";

// Renders an SVG onto a w × h picture and checks the report and a pixel.
void render_filtered(int w, int h, const std::string& body, int px, int py) {
  auto d = canvas::svg::Document::parse(doc(w, h, body), gothic(), "URW Gothic");
  ASSERT_TRUE(d.has_value()) << d.error();
  auto pic = canvas::Picture::make(w, h);
  ASSERT_TRUE(pic.has_value());
  const canvas::svg::RenderReport r = d->render(*pic);
  EXPECT_EQ(r.reduced_layers, 1);
  EXPECT_LT(r.smallest_scale, 1);
  EXPECT_EQ(r.dropped_layers, 0);
  // Drawn at reduced resolution, not left out: the source shows through the merge.
  EXPECT_EQ(canvas::alpha_of(pic->pixel(px, py)), 255);
  EXPECT_EQ(canvas::red_of(pic->pixel(px, py)), 255);
}

struct Oversized {
  const char* what;
  long bound;  // peak growth allowed, bytes
  std::function<void()> run;
};

TEST(Budgets, OversizedInputsStayWithinTheirMemoryBound) {
  const Oversized cases[] = {
      {"PNG header of 32767 x 32767 with a truncated stream", 16 * mib,
       [] {
         const auto r = canvas::decode_png(truncated_png(32767, 32767));
         ASSERT_FALSE(r.has_value());
         EXPECT_NE(r.error().find("budget"), std::string::npos) << r.error();
       }},
      {"PNG header at the budget (8192 x 8192) with a truncated stream", 64 * mib,
       [] {
         const auto r = canvas::decode_png(truncated_png(8192, 8192));
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().find("budget"), std::string::npos) << r.error();
       }},
      {"filter region a hundred times the element on a 2000 px picture", 192 * mib,
       [] {
         render_filtered(2000, 2000,
                         filtered_body(1000, 1000, "<feGaussianBlur stdDeviation='2'/><feMerge><feMergeNode/>"
                                                   "<feMergeNode in='SourceGraphic'/></feMerge>",
                                       "x='-50' y='-50' width='100' height='100'"),
                         500, 500);
       }},
      {"20000 px wide filtered element", 96 * mib,
       [] { render_filtered(20000, 40, filtered_body(20000, 30, blur_offset_merge, ""), 10000, 15); }},
      {"blur, offset and three-input merge over a 4000 px document", 320 * mib,
       [] { render_filtered(4000, 4000, filtered_body(4000, 4000, blur_offset_merge, ""), 2000, 2000); }},
      {"document of 2 GiB", 16 * mib,
       [] {
         // Address space only: the reader must refuse it without reading a byte.
         const std::size_t n = (std::size_t{1} << 31) + 1;
         void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
         ASSERT_NE(p, MAP_FAILED);
         const auto d = canvas::svg::Document::parse(std::string_view(static_cast<const char*>(p), n), gothic());
         munmap(p, n);
         ASSERT_FALSE(d.has_value());
         EXPECT_NE(d.error().find("larger than"), std::string::npos) << d.error();
       }},
  };
  gothic();  // the font database is loaded before measuring
  for (const Oversized& c : cases) {
    // Growth from the present size when the peak can be reset, else from the
    // peak so far (which can only understate a case's own growth).
    const long before = reset_peak_rss() ? current_rss_bytes() : peak_rss_bytes();
    c.run();
    const long growth = peak_rss_bytes() - before;
    EXPECT_LE(growth, c.bound) << c.what;
    std::printf("%-70s peak growth %6.1f MiB (bound %ld MiB)\n", c.what, static_cast<double>(growth) / mib,
                c.bound / mib);
  }
}

// The block cache keeps freed picture blocks for reuse, by design, within
// its bounds; what it holds is not memory the code failed to give back. The
// resident tests below empty it before each reading and judge the rest.
void empty_block_cache() {
  canvas::BlockCache& cache = canvas::BlockCache::shared();
  EXPECT_LE(cache.cached_bytes(), canvas::BlockCache::SHARED_MAX_BYTES);
  EXPECT_LE(cache.cached_blocks(), canvas::BlockCache::SHARED_MAX_BLOCKS);
  cache.release();
  EXPECT_EQ(cache.cached_bytes(), 0u);
}

// Draws the filtered document once on a picture of `side` pixels; both are
// gone on return.
void render_once(int side) {
  auto d = canvas::svg::Document::parse(doc(side, side, filtered_body(side, side, blur_offset_merge, "")), gothic(),
                                        "URW Gothic");
  ASSERT_TRUE(d.has_value()) << d.error();
  auto pic = canvas::Picture::make(side, side);
  ASSERT_TRUE(pic.has_value());
  EXPECT_TRUE(d->render(*pic).complete());
}

// Under the address sanitizer the resident size also counts its shadow of
// every block mapped and unmapped meanwhile (13 MiB after a first 1200 px
// render, none after a second), and its allocator keeps what the C
// library's gives back: the figures below say nothing there.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER()                                                                                \
  GTEST_SKIP() << "resident sizes under the address sanitizer count its shadow memory and its allocator; " \
                  "the Release build measures this"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

// Filter buffers belong to the render that used them: once the picture and
// the document are gone, the memory is back. A small render first pays what
// the first render of a process sets up once (the drawing library's own
// tables, the font's glyphs), whatever ran before in the process. One
// buffer of the 1200 px render kept is 5.5 MiB or more.
TEST(Budgets, NothingLargeOutlivesARender) {
  SKIP_UNDER_SANITIZER();
  render_once(64);
  empty_block_cache();
  const long before = current_rss_bytes();
  render_once(1200);
  empty_block_cache();
  const long held = current_rss_bytes() - before;
  std::printf("held after the render: %.1f MiB\n", static_cast<double>(held) / mib);
  EXPECT_LT(held, 4 * mib);
}

// Pictures drawn on several threads and dropped: once the block cache is
// emptied their memory is back, whatever size the C library allocator's
// thresholds for mapping blocks apart have reached meanwhile (a first large
// picture freed raises them, and the heaps of the threads then keep what
// later ones used: 48 MiB here). The smallest picture kept is 4 MiB.
TEST(Budgets, DroppedPicturesOfManyThreadsLeaveNothingResident) {
  SKIP_UNDER_SANITIZER();
  constexpr int THREADS = 4;
  // What a process pays once for its first threads (their heaps and the
  // stacks the C library keeps for reuse) is paid before the reading, so
  // the figure is the same whatever ran before.
  {
    std::vector<std::thread> warm;
    for (int t = 0; t < THREADS; ++t)
      warm.emplace_back([] {
        auto small = canvas::Picture::make(64, 64);
        if (small) small->fill(canvas::Color::rgb(0x102030));
      });
    for (auto& th : warm) th.join();
  }
  empty_block_cache();
  const long before = current_rss_bytes();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([] {
      {
        auto first = canvas::Picture::make(2000, 1000);
        if (first) first->fill(canvas::Color::rgb(0x102030));
      }
      std::vector<canvas::Picture> layers;
      for (int k = 0; k < 3; ++k) {
        auto p = canvas::Picture::make(1500 - 10 * k, 700);
        if (!p) continue;
        p->fill(canvas::Color::rgb(0x405060));
        layers.push_back(std::move(*p));
      }
    });
  for (auto& th : threads) th.join();
  empty_block_cache();
  const long held = current_rss_bytes() - before;
  std::printf("held after the pictures: %.1f MiB\n", static_cast<double>(held) / mib);
  EXPECT_LT(held, 4 * mib);
}

}  // namespace
