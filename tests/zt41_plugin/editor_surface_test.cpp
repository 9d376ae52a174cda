// Frame presentation: conversion, fills, clipping, damage and the throttled
// viewability check, on a private X server.
#include "zt41_plugin/editor/surface.hpp"

#include <array>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "xshell/xvfb.hpp"
#include "zt41_panel/render_build.hpp"

namespace {

using namespace zt41_plugin::editor;
using xshell_test::Reply;

canvas::Picture picture(int w, int h, std::uint32_t (*pattern)(int, int)) {
  auto p = canvas::Picture::make(w, h);
  EXPECT_TRUE(p.has_value());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p->row(y)[x] = pattern(x, y);
  p->mark_dirty();
  return std::move(*p);
}

// Premultiplied words with every alpha (the surface drops alpha).
std::uint32_t pattern(int x, int y) {
  return static_cast<std::uint32_t>((x * 37 + y) & 0xff) << 24 | static_cast<std::uint32_t>(x & 0xff) << 16 |
         static_cast<std::uint32_t>(y & 0xff) << 8 | static_cast<std::uint32_t>((x ^ y) & 0xff);
}

TEST(EditorPaste, CopiesInsideTheClipAndTheBuffers) {
  struct Case {
    const char* what;
    int dest_h, src_h, a;
    Damage clip;
    int first_row, last_row, x0, x1;  // rows and columns expected copied; first_row > last_row: none
  };
  const Case cases[] = {
      {"100 rows at 900 into 950", 950, 100, 900, {0, 0, 40, 2000}, 900, 949, 0, 30},
      {"clip x1 at 0", 950, 100, 900, {-5, 0, 0, 2000}, 1, 0, 0, 0},
      {"clip inside", 60, 30, 10, {5, 20, 15, 25}, 20, 24, 5, 15},
      {"negative offset", 60, 30, -10, {0, 0, 40, 60}, 0, 19, 0, 30},
      {"clip past both widths", 60, 30, 0, {0, 0, 100, 60}, 0, 29, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dest = picture(40, c.dest_h, [](int, int) { return 0x01020304u; });
    const auto src = picture(30, c.src_h, pattern);  // narrower than the destination
    paste(dest, src, c.a, c.clip);
    int copied_rows = 0;
    for (int y = 0; y < c.dest_h; ++y) {
      for (int x = 0; x < 40; ++x) {
        const bool inside = y >= c.first_row && y <= c.last_row && x >= c.x0 && x < c.x1;
        const std::uint32_t want = inside ? pattern(x, y - c.a) : 0x01020304u;
        if (dest.row(y)[x] != want) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
          return;
        }
      }
      copied_rows += y >= c.first_row && y <= c.last_row;
    }
    if (c.a == 900 && c.clip.x1 > 0) {
      EXPECT_EQ(copied_rows, 50);
    }
  }
}

constexpr std::uint32_t W = 53, H = 31;

class SurfaceTest : public xshell_test::XFixture {
protected:
  void SetUp() override {
    XFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    window_ = top_level(W, H);
    ASSERT_TRUE(eventually([&] { return viewable(window_); }));
  }
  // What the server shows, as 0xFFRRGGBB words.
  std::vector<std::uint32_t> capture() {
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0, W, H, ~0u), nullptr));
    EXPECT_TRUE(image);
    if (!image) return {};
    const auto* words = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
    std::vector<std::uint32_t> out(words, words + W * H);
    for (auto& w : out) w = 0xFF000000u | (w & 0xFFFFFF);
    return out;
  }
  xcb_window_t window_ = 0;
};

// The expected frame: `top` over `bottom` (each may be absent), the rest filled.
std::vector<std::uint32_t> expected(const canvas::Picture* top, const canvas::Picture* bottom) {
  std::vector<std::uint32_t> out(W * H, FRAME_FILL);
  int y0 = 0;
  for (const canvas::Picture* p : {top, bottom}) {
    if (p == nullptr) continue;
    for (int y = 0; y < p->height() && y0 + y < static_cast<int>(H); ++y)
      for (int x = 0; x < p->width() && x < static_cast<int>(W); ++x)
        out[(y0 + y) * W + x] = 0xFF000000u | (p->pixel(x, y) & 0xFFFFFF);
    y0 += p->height();
  }
  return out;
}

TEST_F(SurfaceTest, WholeFramesOnBothBackendsAreTheSame) {
  // Narrower and shorter than the frame: the right-hand and bottom pixels are filled.
  const auto top = picture(40, 10, pattern);
  const auto bottom = picture(W + 5, 12, [](int x, int y) { return 0x00123456u + static_cast<std::uint32_t>(x + y); });
  const std::array<const canvas::Picture*, 2> sources{&top, &bottom};
  std::vector<std::uint32_t> shots[2];
  int i = 0;
  for (auto choice : {xshell::Presenter::Choice::Auto, xshell::Presenter::Choice::PutImageOnly}) {
    window::Surface surface(c_, window_, W, H, choice);
    ASSERT_FALSE(surface.absent());
    surface.present(W, H, sources, std::nullopt);
    EXPECT_TRUE(surface.presented());
    shots[i++] = capture();
  }
  EXPECT_EQ(shots[0], shots[1]);
  EXPECT_EQ(shots[0], expected(&top, &bottom));
  // (0x12, 0x34, 0x56, any alpha) shows as 0xFF123456.
  EXPECT_EQ(shots[0][10 * W], 0xFF123456u);
}

TEST_F(SurfaceTest, DamageIsClippedAndOnlyUsedOnAPresentedBuffer) {
  window::Surface surface(c_, window_, W, H);
  const auto first = picture(W, H, pattern);
  const auto second = picture(W, H, [](int x, int y) { return 0xFF000000u | static_cast<std::uint32_t>(x * 3 + y * 5); });
  const std::array<const canvas::Picture*, 1> one{&first};
  const std::array<const canvas::Picture*, 1> two{&second};
  const std::array<Damage, 1> small{{{2, 3, 6, 8}}};

  // The first present after a resize is whole even with damage given.
  surface.present(W, H, one, std::span<const Damage>(small));
  EXPECT_EQ(capture(), expected(&first, nullptr));

  // Rectangles reaching out are clipped; one wholly outside is dropped.
  const std::array<Damage, 3> damage{{{-10, -10, 4, 5}, {W - 3, H - 2, W + 50, H + 50}, {W + 1, 0, W + 9, 9}}};
  surface.present(W, H, two, std::span<const Damage>(damage));
  std::vector<std::uint32_t> want = expected(&first, nullptr);
  const auto now = expected(&second, nullptr);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x)
      if ((x < 4 && y < 5) || (x >= W - 3 && y >= H - 2)) want[y * W + x] = now[y * W + x];
  EXPECT_EQ(capture(), want);

  // A list that clips to nothing presents nothing new.
  const std::array<Damage, 1> outside{{{-9, -9, 0, 0}}};
  const auto third = picture(W, H, [](int, int) { return 0xFFFFFFFFu; });
  const std::array<const canvas::Picture*, 1> three{&third};
  surface.present(W, H, three, std::span<const Damage>(outside));
  EXPECT_EQ(capture(), want);
  EXPECT_TRUE(surface.presented());

  // After a resize the next present is whole again.
  surface.resize(W, H);
  surface.present(W, H, three, std::span<const Damage>(small));
  EXPECT_EQ(capture(), expected(&third, nullptr));

  // A frame of another size than the buffer is skipped.
  surface.present(W - 1, H, one, std::nullopt);
  EXPECT_FALSE(surface.presented());
  EXPECT_EQ(capture(), expected(&third, nullptr));
}

// A picture presented scaled shows as the scaled frame a stand-in is (drawn
// straight into the buffer, opaque); a frame of another size is skipped.
TEST_F(SurfaceTest, ScaledPresentShowsTheScaledFrame) {
  const auto small = picture(20, 7, [](int x, int y) { return 0xFF000000u | static_cast<std::uint32_t>(x * 11 + y * 40); });
  const std::optional<canvas::Picture> scaled = zt41_panel::render::scaled(small, W, H);
  ASSERT_TRUE(scaled);
  window::Surface surface(c_, window_, W, H);
  // Before the buffer is mapped (in bands) and after.
  for (int i = 0; i < 2; ++i) {
    surface.present_scaled(W, H, small);
    EXPECT_TRUE(surface.presented());
    EXPECT_EQ(capture(), expected(&*scaled, nullptr));
    surface.prefault();
  }
  // Below the scaled picture, the panel colour.
  EXPECT_EQ(capture().back(), FRAME_FILL);

  surface.present_scaled(W + 1, H, small);
  EXPECT_FALSE(surface.presented());
}

TEST_F(SurfaceTest, ViewabilityIsAskedAtMostEvery250Ms) {
  const xcb_window_t hidden = top_level(20, 20, 0, false);
  EXPECT_FALSE(window::release_notes_visible(hidden));
  EXPECT_TRUE(window::release_notes_visible(window_));
  EXPECT_FALSE(window::release_notes_visible(0x7FFFFFF0u)) << "no such window";

  window::Viewability check;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(check.visible(hidden, t0));
  xcb_map_window(c_, hidden);
  xcb_flush(c_);
  ASSERT_TRUE(eventually([&] { return viewable(hidden); }));
  // Mapped now, but within 250 ms of the last question nothing is asked.
  EXPECT_FALSE(check.visible(hidden, t0 + std::chrono::milliseconds(100)));
  EXPECT_FALSE(check.visible(hidden, t0 + std::chrono::milliseconds(249)));
  EXPECT_TRUE(check.visible(hidden, t0 + std::chrono::milliseconds(250)));
  // Once seen, it stays seen without asking again.
  xcb_unmap_window(c_, hidden);
  xcb_flush(c_);
  EXPECT_TRUE(check.visible(hidden, t0 + std::chrono::seconds(5)));
}

} // namespace
