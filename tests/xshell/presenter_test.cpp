#include "xshell/presenter.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcbext.h>

#include "meter.hpp"
#include "xvfb.hpp"

namespace {

using namespace xshell;
using xshell_test::Reply;

constexpr std::uint32_t W = 61, H = 37;  // odd sizes: no row lines up by chance

std::uint32_t pattern_a(std::uint32_t x, std::uint32_t y) {
  return 0xFF000000u | (x * 4) << 16 | (y * 6) << 8 | ((x ^ y) & 0xff);
}
std::uint32_t pattern_b(std::uint32_t x, std::uint32_t y) { return 0xFF3B2213u ^ (x + 7 * y); }

void fill(Presenter& p, std::uint32_t (*pattern)(std::uint32_t, std::uint32_t)) {
  const Presenter::Buffer b = p.buffer();
  ASSERT_EQ(b.pixels.size(), std::size_t(b.width) * b.height);
  for (std::uint32_t y = 0; y < b.height; ++y)
    for (std::uint32_t x = 0; x < b.width; ++x) b.pixels[y * b.width + x] = pattern(x, y);
}

class PresenterTest : public xshell_test::XFixture {
protected:
  void SetUp() override {
    XFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    window_ = top_level(W, H);
    ASSERT_TRUE(eventually([&] { return viewable(window_); }));
  }

  // A mapped W x H window inside `parent`, as a host embeds the editor's.
  xcb_window_t embedded(xcb_window_t parent) {
    const xcb_window_t child = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, child, parent, 0, 0, W, H, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c_, child);
    xcb_flush(c_);
    return child;
  }

  std::unique_ptr<Presenter> make(Presenter::Choice choice) {
    auto made = Presenter::make(c_, window_, choice);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    if (!made) return nullptr;
    EXPECT_TRUE((*made)->resize(W, H).has_value());
    return std::move(*made);
  }

  // What the server shows, as 0xRRGGBB words.
  std::vector<std::uint32_t> capture() {
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0, W, H, ~0u), nullptr));
    EXPECT_TRUE(image);
    if (!image) return {};
    const auto* words = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
    std::vector<std::uint32_t> out(words, words + W * H);
    for (auto& w : out) w &= 0xFFFFFF;
    return out;
  }

  // One pixel of `w` as the server shows it, as 0xRRGGBB; 0 where none.
  std::uint32_t pixel_of(xcb_window_t w, std::uint32_t x, std::uint32_t y) {
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, std::int16_t(x), std::int16_t(y), 1, 1, ~0u), nullptr));
    return image ? *reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get())) & 0xFFFFFF : 0;
  }

  // Whether the window shows `pattern` whole; the first pixel that differs.
  ::testing::AssertionResult shows(std::uint32_t (*pattern)(std::uint32_t, std::uint32_t)) {
    const auto shown = capture();
    if (shown.size() != std::size_t(W) * H) return ::testing::AssertionFailure() << "nothing captured";
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x)
        if (shown[y * W + x] != (pattern(x, y) & 0xFFFFFF)) return ::testing::AssertionFailure() << "at " << x << "," << y;
    return ::testing::AssertionSuccess();
  }

  xcb_window_t window_ = 0;
};

TEST_F(PresenterTest, SharedMemoryAndPutImageShowTheSamePixels) {
  auto shared = make(Presenter::Choice::Auto);
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->backend(), Presenter::Backend::SharedMemory) << "Xvfb offers MIT-SHM";
  fill(*shared, pattern_a);
  ASSERT_TRUE(shared->present().has_value());
  const auto by_shm = capture();

  auto plain = make(Presenter::Choice::PutImageOnly);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->backend(), Presenter::Backend::PutImage);
  fill(*plain, pattern_b);  // something else first, so a stale picture cannot pass
  ASSERT_TRUE(plain->present().has_value());
  ASSERT_NE(capture(), by_shm);
  fill(*plain, pattern_a);
  ASSERT_TRUE(plain->present().has_value());
  EXPECT_EQ(capture(), by_shm);
  EXPECT_TRUE(shows(pattern_a));
}

// A buffer mapped ahead (the server copying the window into it) shows what
// is written after, on a window that can be seen and on one that cannot
// (the server refuses the copy); a resize or a drop with the copy pending
// leaves the connection sound.
TEST_F(PresenterTest, PrefaultedBufferShowsWhatIsWrittenAfter) {
  auto shared = make(Presenter::Choice::Auto);
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->backend(), Presenter::Backend::SharedMemory) << "Xvfb offers MIT-SHM";
  fill(*shared, pattern_b);
  ASSERT_TRUE(shared->present().has_value());
  shared->prefault();
  fill(*shared, pattern_a);
  ASSERT_TRUE(shared->present().has_value());
  EXPECT_TRUE(shows(pattern_a));

  shared->prefault();
  ASSERT_TRUE(shared->resize(W - 2, H).has_value());
  shared->prefault();
  shared.reset();

  const xcb_window_t hidden = top_level(W, H, 0, false);
  auto made = Presenter::make(c_, hidden, Presenter::Choice::Auto);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE((*made)->resize(W, H).has_value());
  (*made)->prefault();
  fill(**made, pattern_a);
  EXPECT_TRUE((*made)->present().has_value());
  auto plain = make(Presenter::Choice::PutImageOnly);
  ASSERT_TRUE(plain);
  plain->prefault();
  fill(*plain, pattern_b);
  ASSERT_TRUE(plain->present().has_value());
  EXPECT_EQ(xcb_connection_has_error(c_), 0);
  EXPECT_EQ(capture()[5], pattern_b(5, 0) & 0xFFFFFF);
}

// A frame written band by band shows whole on both backends, with bands
// that do not divide the height; with shared memory the buffer does not hold
// it afterwards (plain requests write it whole).
TEST_F(PresenterTest, BandedPresentShowsTheWholeFrame) {
  for (const auto choice : {Presenter::Choice::Auto, Presenter::Choice::PutImageOnly}) {
    SCOPED_TRACE(choice == Presenter::Choice::Auto ? "shared memory" : "plain requests");
    auto p = make(choice);
    ASSERT_TRUE(p);
    fill(*p, pattern_b);
    ASSERT_TRUE(p->present().has_value());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;
    const auto draw = [&](std::span<std::uint32_t> rows, std::uint32_t y0, std::uint32_t y1) {
      bands.emplace_back(y0, y1);
      ASSERT_EQ(rows.size(), std::size_t(y1 - y0) * W);
      for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = 0; x < W; ++x) rows[(y - y0) * W + x] = pattern_a(x, y);
    };
    ASSERT_TRUE(p->present_banded(draw, 5).has_value());
    EXPECT_TRUE(shows(pattern_a));
    EXPECT_EQ(p->buffer().age, choice == Presenter::Choice::Auto ? 0 : 1);
    if (choice == Presenter::Choice::Auto) {
      ASSERT_EQ(bands.size(), (H + 4) / 5);
      EXPECT_EQ(bands.back(), std::make_pair(H - H % 5, H));
    } else {
      EXPECT_EQ(bands, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, H}}));
    }
  }
}

TEST_F(PresenterTest, DamagePresentChangesOnlyTheDamagedRectangles) {
  for (const auto choice : {Presenter::Choice::Auto, Presenter::Choice::PutImageOnly}) {
    SCOPED_TRACE(choice == Presenter::Choice::Auto ? "shared memory" : "PutImage");
    auto p = make(choice);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->buffer().age, 0) << "a fresh buffer holds no frame";
    fill(*p, pattern_a);
    ASSERT_TRUE(p->present().has_value());
    EXPECT_EQ(p->buffer().age, 1) << "after a present the buffer holds that frame";

    fill(*p, pattern_b);
    const Rect damage[] = {
        {5, 3, 10, 4},      // inside
        {50, 30, 40, 40},   // reaching outside: clipped to (50, 30)..(61, 37)
        {-20, 20, 22, 2},   // reaching outside on the left: (0, 20)..(2, 22)
        {100, 100, 5, 5},   // entirely outside: dropped
        {10, 10, 0, 5},     // empty: dropped
    };
    ASSERT_TRUE(p->present(damage).has_value());
    const auto shown = capture();
    auto damaged = [](std::uint32_t x, std::uint32_t y) {
      return (x >= 5 && x < 15 && y >= 3 && y < 7) || (x >= 50 && y >= 30) ||
             (x < 2 && y >= 20 && y < 22);
    };
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x)
        ASSERT_EQ(shown[y * W + x], (damaged(x, y) ? pattern_b(x, y) : pattern_a(x, y)) & 0xFFFFFF)
            << x << "," << y;

    ASSERT_TRUE(p->resize(W, H).has_value());
    EXPECT_EQ(p->buffer().age, 0) << "a resize forgets the frame";
    EXPECT_FALSE(p->resize(0, H).has_value());
  }
}

// A window whose size another client (the host) changes shows the last frame
// scaled to its new size at once, before its own client has done anything
// for that size; a frame its client presents at the old size meanwhile is
// shown scaled too, never cut at the old size beside the scaled one. Rows the
// scaled frame does not reach are filled, never left black.
TEST_F(PresenterTest, AWindowSizedByAnotherClientShowsItsFrameScaled) {
  constexpr std::uint32_t fill_colour = 0xFF3B2213u;
  auto made = Presenter::make(c_, window_, Presenter::Choice::Auto,
                              Presenter::Watching{server_->display(), fill_colour});
  ASSERT_TRUE(made.has_value()) << made.error();
  Presenter& p = **made;
  ASSERT_TRUE(p.watching()) << "Xvfb offers MIT-SHM and RENDER";
  ASSERT_TRUE(p.resize(W, H).has_value());
  constexpr std::uint32_t red = 0xFFC00000u, blue = 0xFF0000C0u;
  const auto halves = [&](std::uint32_t left, std::uint32_t right) {
    const Presenter::Buffer b = p.buffer();
    for (std::uint32_t y = 0; y < b.height; ++y)
      for (std::uint32_t x = 0; x < b.width; ++x) b.pixels[y * b.width + x] = x < b.width / 2 ? left : right;
  };
  halves(red, blue);
  ASSERT_TRUE(p.present().has_value());

  xcb_connection_t* host = xcb_connect(server_->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(host), 0);
  const auto size_by_host = [&](std::uint32_t w, std::uint32_t h) {
    const std::uint32_t values[] = {w, h};
    xcb_configure_window(host, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    std::free(xcb_get_input_focus_reply(host, xcb_get_input_focus(host), nullptr));
  };
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) { return pixel_of(window_, x, y); };
  // Twice as wide and three times as high: the frame scaled by two, the
  // rows below it filled.
  size_by_host(2 * W, 3 * H);
  EXPECT_TRUE(eventually([&] {
    return pixel(W / 2, H) == (red & 0xFFFFFF) && pixel(2 * W - 3, 2 * H - 3) == (blue & 0xFFFFFF) &&
           pixel(2 * W - 3, 3 * H - 2) == (fill_colour & 0xFFFFFF);
  })) << std::hex << pixel(W / 2, H) << " " << pixel(2 * W - 3, 2 * H - 3) << " " << pixel(2 * W - 3, 3 * H - 2);

  // The client, not yet told, presents a frame at its old size.
  halves(blue, red);
  ASSERT_TRUE(p.present().has_value());
  EXPECT_TRUE(eventually([&] {
    return pixel(W / 2, H) == (blue & 0xFFFFFF) && pixel(2 * W - 3, 2 * H - 3) == (red & 0xFFFFFF);
  })) << "the frame was cut at its old size: " << std::hex << pixel(W / 2, H) << " " << pixel(2 * W - 3, 2 * H - 3);
  xcb_disconnect(host);
}

// The watch sees every size the host gives the window, also one the server
// reports while the window thread waits on the watch's connection (a copy
// used again for a new size waits there for the scalings the watch asked
// of it): each time the host's window grows, the frame on screen is shown
// scaled to it, its new columns the frame's colour.
TEST_F(PresenterTest, TheWatchSeesEverySizeTheHostGives) {
  auto made = Presenter::make(c_, window_, Presenter::Choice::Auto, Presenter::Watching{server_->display()});
  ASSERT_TRUE(made.has_value()) << made.error();
  Presenter& p = **made;
  ASSERT_TRUE(p.watching()) << "Xvfb offers MIT-SHM and RENDER";
  const auto show = [&](std::uint32_t w, std::uint32_t h, std::uint32_t colour) {
    ASSERT_TRUE(p.resize(w, h).has_value());
    const Presenter::Buffer b = p.buffer();
    std::fill(b.pixels.begin(), b.pixels.end(), colour);
    ASSERT_TRUE(p.present().has_value());
  };
  show(W, H, 0xFFC00000u);
  xcb_connection_t* host = xcb_connect(server_->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(host), 0);
  const auto size_by_host = [&](std::uint32_t w, std::uint32_t h) {
    const std::uint32_t size[] = {w, h};
    xcb_configure_window(host, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    std::free(xcb_get_input_focus_reply(host, xcb_get_input_focus(host), nullptr));
  };
  // Two sizes in turn, the larger as wide as the frame scaled to it is high:
  // each finds the other's copy spare, and waits for the watch's connection
  // as the window thread takes the size.
  constexpr std::uint32_t SW = W + 6, SH = H + 4;
  std::uint32_t shown = 0xFFC00000u;
  for (int i = 0; i < 300; ++i) {
    size_by_host(SW, SH);
    ASSERT_TRUE(p.resize(SW, SH).has_value());
    ASSERT_TRUE(eventually([&] { return pixel_of(window_, SW - 1, 1) == (shown & 0xFFFFFF); }))
        << "the watch missed the size the host gave at turn " << i << ": " << std::hex << pixel_of(window_, SW - 1, 1);
    shown ^= 0x00C0C000u;  // red and green in turn
    show(SW, SH, shown);
    size_by_host(W, H);
    shown ^= 0x00C0C000u;
    show(W, H, shown);
  }
  xcb_disconnect(host);
}

// The server's copy of a size let go is used again for a smaller size it
// holds (a drag back and forth): scaled for the host, the window shows the
// new frame up to its right and bottom edges, nothing of the larger frame
// the copy held before beyond them.
TEST_F(PresenterTest, ACopyUsedAgainForASmallerSizeScalesOnlyItsFrame) {
  constexpr std::uint32_t fill_colour = 0xFF3B2213u, red = 0xFFC00000u, blue = 0xFF0000C0u, green = 0xFF00C000u;
  auto made = Presenter::make(c_, window_, Presenter::Choice::Auto,
                              Presenter::Watching{server_->display(), fill_colour});
  ASSERT_TRUE(made.has_value()) << made.error();
  Presenter& p = **made;
  ASSERT_TRUE(p.watching()) << "Xvfb offers MIT-SHM and RENDER";
  const auto show = [&](std::uint32_t w, std::uint32_t h, std::uint32_t left, std::uint32_t right) {
    ASSERT_TRUE(p.resize(w, h).has_value());
    const Presenter::Buffer b = p.buffer();
    for (std::uint32_t y = 0; y < b.height; ++y)
      for (std::uint32_t x = 0; x < b.width; ++x) b.pixels[y * b.width + x] = x < b.width / 2 ? left : right;
    ASSERT_TRUE(p.present().has_value());
  };
  // Green at 2W x 2H, a size between, then a little smaller than the first:
  // its copy is the green one's.
  show(2 * W, 2 * H, green, green);
  show(2 * W - 2, 2 * H - 2, green, green);
  show(2 * W - 8, 2 * H - 6, red, blue);

  xcb_connection_t* host = xcb_connect(server_->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(host), 0);
  const std::uint32_t values[] = {3 * W, 3 * H};
  xcb_configure_window(host, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  std::free(xcb_get_input_focus_reply(host, xcb_get_input_focus(host), nullptr));
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) { return pixel_of(window_, x, y); };
  // The frame scaled by 3W / (2W - 8): its last column and row reach the
  // window's right edge and the scaled frame's last row.
  const std::uint32_t rows = static_cast<std::uint32_t>(std::lround((2.0 * H - 6) * 3 * W / (2.0 * W - 8)));
  EXPECT_TRUE(eventually([&] {
    return pixel(3 * W - 1, 0) == (blue & 0xFFFFFF) && pixel(3 * W - 1, rows - 1) == (blue & 0xFFFFFF) &&
           pixel(0, rows - 1) == (red & 0xFFFFFF) && pixel(9 * W / 4, rows / 2) == (blue & 0xFFFFFF);
  })) << std::hex << pixel(3 * W - 1, 0) << " " << pixel(3 * W - 1, rows - 1) << " " << pixel(0, rows - 1) << " "
       << pixel(9 * W / 4, rows / 2);
  xcb_disconnect(host);
}

// A picture staged for a size the host's window is about to take is shown
// with that size the moment the host's window has it, by the presenter's
// watch: the thread that staged it does nothing more meanwhile (it may be
// busy), and later learns that the take was made.
TEST_F(PresenterTest, AStagedSizeIsTakenWhenTheParentHasItWithoutTheWindowThread) {
  const xcb_window_t parent = top_level(W, H);
  const xcb_window_t child = embedded(parent);
  ASSERT_TRUE(eventually([&] { return viewable(child); }));
  xcb_connection_t* editor = xcb_connect(server_->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(editor), 0);
  {
    auto made = Presenter::make(editor, child, Presenter::Choice::Auto, Presenter::Watching{server_->display()});
    ASSERT_TRUE(made.has_value()) << made.error();
    Presenter& p = **made;
    ASSERT_TRUE(p.watching()) << "Xvfb offers MIT-SHM and RENDER";
    ASSERT_TRUE(p.resize(W, H).has_value());
    fill(p, pattern_b);
    ASSERT_TRUE(p.present().has_value());
    // The size the host is asked for: the buffer laid out and staged for it.
    ASSERT_TRUE(p.resize(2 * W, 2 * H).has_value());
    fill(p, pattern_a);
    p.stage();
    ASSERT_TRUE(p.take_when(parent, {2 * W, 2 * H}));
    EXPECT_FALSE(p.taken()) << "taken before the host's window had the size";
    ASSERT_TRUE(p.take_when(parent, {2 * W, 2 * H}));

    const std::uint32_t values[] = {2 * W, 2 * H};
    xcb_configure_window(c_, parent, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_flush(c_);
    const auto shows_it = [&] {
      Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
          c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, child, 0, 0, 2 * W, 2 * H, ~0u), nullptr));
      if (!image) return false;  // not at the size yet
      const auto* words = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
      for (std::uint32_t y = 0; y < 2 * H; ++y)
        for (std::uint32_t x = 0; x < 2 * W; ++x)
          if ((words[y * 2 * W + x] & 0xFFFFFF) != (pattern_a(x, y) & 0xFFFFFF)) return false;
      return true;
    };
    EXPECT_TRUE(eventually(shows_it)) << "the window did not take the size with its picture";
    EXPECT_TRUE(p.taken());
    EXPECT_FALSE(p.taken()) << "told once";
    EXPECT_EQ(p.buffer().age, 1) << "the buffer is what the window shows";
  }
  xcb_disconnect(editor);
}

// The picture for a size the host is asked for can be made in the server,
// from its copy of the frame on screen, with nothing drawn or sent by the
// caller: taken with the size (by the watch, or shown as the window takes
// the size itself), the window shows the frame scaled by the ratio of the
// widths, its edges the frame's own colours (no transparent border blended
// in, no rows or columns left black), rows below it filled; growing and
// shrinking, twice in a row. The buffer is not what the window shows then.
TEST_F(PresenterTest, AStagedSizeScaledInTheServerShowsTheFrameOnScreenScaled) {
  constexpr std::uint32_t fill_colour = 0xFF3B2213u, red = 0xFFC00000u, blue = 0xFF0000C0u;
  const xcb_window_t parent = top_level(W, H);
  const xcb_window_t child = embedded(parent);
  ASSERT_TRUE(eventually([&] { return viewable(child); }));
  xcb_connection_t* editor = xcb_connect(server_->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(editor), 0);
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) { return pixel_of(child, x, y); };
  const auto size_of = [&](xcb_window_t w) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
    return g ? std::pair<std::uint32_t, std::uint32_t>{g->width, g->height} : std::pair<std::uint32_t, std::uint32_t>{};
  };
  {
    auto made = Presenter::make(editor, child, Presenter::Choice::Auto,
                                Presenter::Watching{server_->display(), fill_colour});
    ASSERT_TRUE(made.has_value()) << made.error();
    Presenter& p = **made;
    ASSERT_TRUE(p.watching()) << "Xvfb offers MIT-SHM and RENDER";
    EXPECT_FALSE(p.stage_scaled()) << "nothing on screen to scale";
    ASSERT_TRUE(p.resize(W, H).has_value());
    {
      const Presenter::Buffer b = p.buffer();
      for (std::uint32_t y = 0; y < b.height; ++y)
        for (std::uint32_t x = 0; x < b.width; ++x) b.pixels[y * b.width + x] = x < b.width / 2 ? red : blue;
    }
    ASSERT_TRUE(p.present().has_value());
    // Whether the window shows the halves scaled to w x h: the frame's
    // colours up to its edges and corners (its last row where `last_row`),
    // the last row filled where the frame ends above it.
    const auto shows_halves = [&](std::uint32_t w, std::uint32_t h, std::uint32_t rows, bool last_row) {
      if (size_of(child) != std::pair{w, h}) return false;
      const std::uint32_t r = red & 0xFFFFFF, b = blue & 0xFFFFFF;
      bool ok = pixel(0, 0) == r && pixel(w / 4, rows / 2) == r && pixel(0, rows / 2) == r &&
                pixel(w - 1, 0) == b && pixel(3 * w / 4, rows / 2) == b && pixel(w - 1, rows / 2) == b;
      if (last_row) ok = ok && pixel(0, rows - 1) == r && pixel(w - 1, rows - 1) == b;
      if (rows < h) ok = ok && pixel(w - 1, h - 1) == (fill_colour & 0xFFFFFF);
      return ok;
    };

    // Growing, taken by the watch when the host's window has the size:
    // twice as wide, three times as high (the frame scaled by two).
    ASSERT_TRUE(p.resize(2 * W, 3 * H).has_value());
    ASSERT_TRUE(p.stage_scaled());
    ASSERT_TRUE(p.take_when(parent, {2 * W, 3 * H}));
    const std::uint32_t grown[] = {2 * W, 3 * H};
    xcb_configure_window(c_, parent, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, grown);
    xcb_flush(c_);
    EXPECT_TRUE(eventually([&] { return shows_halves(2 * W, 3 * H, 2 * H, true); }))
        << std::hex << pixel(0, 0) << " " << pixel(2 * W - 1, 2 * H - 1) << " " << pixel(2 * W - 1, 3 * H - 1);
    EXPECT_TRUE(p.taken());
    EXPECT_EQ(p.buffer().age, 0) << "the buffer does not hold what the window shows";

    // Shrinking to a little over half of that, the window sized by its own
    // client, from the frame the last take showed scaled; then again before
    // any frame of the size between was shown (a size asked and left).
    ASSERT_TRUE(p.resize(W + 9, H + 23).has_value());
    ASSERT_TRUE(p.stage_scaled());
    ASSERT_TRUE(p.resize(W + 7, H + 20).has_value());
    ASSERT_TRUE(p.stage_scaled()) << "the frame on screen is still there to scale";
    ASSERT_TRUE(p.present_resizing([&] {
      const std::uint32_t shrunk[] = {W + 7, H + 20};
      xcb_configure_window(editor, child, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, shrunk);
    }).has_value());
    // The picture scaled from held the frame in its top two thirds, the
    // rest filled.
    const std::uint32_t rows = static_cast<std::uint32_t>(std::lround(2.0 * H * (W + 7) / (2.0 * W)));
    EXPECT_TRUE(eventually([&] { return shows_halves(W + 7, H + 20, rows, false); }))
        << std::hex << pixel(0, 0) << " " << pixel(W + 6, 0) << " " << pixel(W + 6, H + 19);

    // Painted over (a part exposed), the scaled frame is shown again.
    const xcb_gcontext_t black = xcb_generate_id(c_);
    const std::uint32_t foreground = 0;
    xcb_create_gc(c_, black, child, XCB_GC_FOREGROUND, &foreground);
    const xcb_rectangle_t all{0, 0, W + 7, H + 20};
    xcb_poly_fill_rectangle(c_, child, black, 1, &all);
    xcb_free_gc(c_, black);
    ASSERT_EQ(pixel(0, 0), 0u);
    EXPECT_TRUE(p.reshow());
    EXPECT_TRUE(eventually([&] { return shows_halves(W + 7, H + 20, rows, false); }))
        << std::hex << pixel(0, 0) << " " << pixel(W + 6, 0) << " " << pixel(W + 6, H + 19);
    EXPECT_EQ(p.buffer().age, 0);
  }
  xcb_disconnect(editor);
}

// A buffer resized to a size its shared memory holds keeps that memory
// (a drag's steps map no new pages on either side), and still shows what is
// written at the new size; one much larger or much smaller gets new memory.
TEST_F(PresenterTest, SharedMemoryIsKeptForASizeItHolds) {
  auto p = make(Presenter::Choice::Auto);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->backend(), Presenter::Backend::SharedMemory) << "Xvfb offers MIT-SHM";
  struct Case {
    std::uint32_t width, height;
    bool kept;
  };
  // From W x H (its memory a quarter larger): a little larger, smaller
  // again, then four times the area, then back to a quarter of that.
  for (const Case& c : {Case{W + 3, H + 2, true}, Case{W - 5, H - 3, true}, Case{2 * W, 2 * H, false},
                        Case{W, H, false}}) {
    const std::uint32_t* const before = p->buffer().pixels.data();
    ASSERT_TRUE(p->resize(c.width, c.height).has_value());
    const Presenter::Buffer b = p->buffer();
    EXPECT_EQ(b.pixels.data() == before, c.kept) << c.width << "x" << c.height;
    ASSERT_EQ(b.pixels.size(), std::size_t(c.width) * c.height);
    fill(*p, pattern_b);
    ASSERT_TRUE(p->present().has_value());
    // The window (W x H) shows the frame's top left corner, row by row at
    // the new width.
    const auto shown = capture();
    ASSERT_EQ(shown.size(), std::size_t(W) * H);
    for (std::uint32_t y = 0; y < std::min(H, c.height); ++y)
      for (std::uint32_t x = 0; x < std::min(W, c.width); ++x)
        ASSERT_EQ(shown[y * W + x], pattern_b(x, y) & 0xFFFFFF) << c.width << "x" << c.height << " at " << x << "," << y;
  }
}

// A frame of several bands (BAND_PIXELS a request) reaches the window whole
// on every path that sends it in bands, on both backends: a whole present;
// damage across bands; a banded present whose bands are larger than the
// presenter's; a buffer mapped ahead; a window taking a new size with its
// picture. Bands that do not divide the height, and rectangles narrower
// than the buffer, leave no row or column out.
TEST_F(PresenterTest, AFrameSentInBandsShowsWhole) {
  constexpr std::uint32_t BW = 700, BH = 500, SW = 650, SH = 481;
  static_assert(BW * BH > 4 * Presenter::BAND_PIXELS && BH % (Presenter::BAND_PIXELS / BW) != 0);
  const xcb_window_t big = top_level(BW, BH);
  ASSERT_TRUE(eventually([&] { return viewable(big); }));
  // Whether `big` shows `expected(x, y)` over w x h.
  const auto shows_big = [&](std::uint32_t w, std::uint32_t h,
                             const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& expected)
      -> ::testing::AssertionResult {
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, big, 0, 0, std::uint16_t(w), std::uint16_t(h), ~0u), nullptr));
    if (!image) return ::testing::AssertionFailure() << "nothing captured at " << w << "x" << h;
    const auto* words = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        if ((words[y * w + x] & 0xFFFFFF) != (expected(x, y) & 0xFFFFFF))
          return ::testing::AssertionFailure() << "at " << x << "," << y;
    return ::testing::AssertionSuccess();
  };
  for (const auto choice : {Presenter::Choice::Auto, Presenter::Choice::PutImageOnly}) {
    SCOPED_TRACE(choice == Presenter::Choice::Auto ? "shared memory" : "plain requests");
    auto made = Presenter::make(c_, big, choice);
    ASSERT_TRUE(made.has_value()) << made.error();
    Presenter& p = **made;
    ASSERT_TRUE(p.resize(BW, BH).has_value());
    fill(p, pattern_b);
    ASSERT_TRUE(p.present().has_value());
    EXPECT_TRUE(shows_big(BW, BH, pattern_b)) << "whole";

    fill(p, pattern_a);
    const Rect damage[] = {{13, 47, 601, 333}};
    ASSERT_TRUE(p.present(damage).has_value());
    EXPECT_TRUE(shows_big(BW, BH, [](std::uint32_t x, std::uint32_t y) {
      return x >= 13 && x < 614 && y >= 47 && y < 380 ? pattern_a(x, y) : pattern_b(x, y);
    })) << "damage";

    const auto draw = [](std::span<std::uint32_t> rows, std::uint32_t y0, std::uint32_t y1) {
      for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = 0; x < BW; ++x) rows[(y - y0) * BW + x] = pattern_b(x, y);
    };
    ASSERT_TRUE(p.present_banded(draw, 230).has_value());
    EXPECT_TRUE(shows_big(BW, BH, pattern_b)) << "banded";

    p.prefault();
    fill(p, pattern_a);
    ASSERT_TRUE(p.present().has_value());
    EXPECT_TRUE(shows_big(BW, BH, pattern_a)) << "mapped ahead";

    ASSERT_TRUE(p.resize(SW, SH).has_value());
    fill(p, pattern_b);
    ASSERT_TRUE(p.present_resizing([&] {
      const std::uint32_t size[] = {SW, SH};
      xcb_configure_window(c_, big, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    }).has_value());
    EXPECT_TRUE(shows_big(SW, SH, pattern_b)) << "with a new size";
    const std::uint32_t back[] = {BW, BH};
    xcb_configure_window(c_, big, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, back);
  }
}

// A server without MIT-SHM: the presenter must use plain requests and must
// not send the missing extension a request (that would close the connection).
class NoSharedMemoryTest : public PresenterTest {
protected:
  static void SetUpTestSuite() { server_ = new xshell_test::Xvfb({"-extension", "MIT-SHM"}); }
};

TEST_F(NoSharedMemoryTest, PutImageServesAndTheConnectionSurvives) {
  auto p = make(Presenter::Choice::Auto);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->backend(), Presenter::Backend::PutImage);
  fill(*p, pattern_a);
  ASSERT_TRUE(p->present().has_value());
  EXPECT_EQ(xcb_connection_has_error(c_), 0);
  const auto shown = capture();
  ASSERT_EQ(shown.size(), std::size_t(W) * H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x)
      ASSERT_EQ(shown[y * W + x], pattern_a(x, y) & 0xFFFFFF) << x << "," << y;
}

// ---- Other clients while a large window is shown ----------------------------

// A screen of 3840 x 2160, and a window the size of it: the largest an
// editor's window is made.
class ScreenSizedTest : public PresenterTest {
protected:
  static constexpr std::uint32_t SW = 3840, SH = 2160;
  static void SetUpTestSuite() { server_ = new xshell_test::Xvfb({"-screen", "0", "3840x2160x24"}); }
};

// Another client timing its round trips every 2 ms while a window the size
// of the screen is shown, mapped, sized and scaled as an editor shows its
// faces: a cold opening (a first picture in bands, the buffer mapped ahead,
// the first face whole, then its damage), a size taken with a picture sent
// ahead, sizes taken with the frame on screen scaled in the server (by the
// watch as the host's window takes the size, and as the window takes it
// itself), the window sized by the host with the frame scaled for it, and
// the frame shown again. Every request of the presenter is served in at
// most a few milliseconds and what it holds the server for (a size and its
// picture under a grab) not much longer: no round trip waits more than
// HELD_AT_MOST for the server busy with it. Judged by the server's own CPU
// time while each round trip waited (less the timing thread's own wait for
// a core), which time the server or the client spend waiting for a core on
// a loaded machine does not raise. Before bands, a whole frame's first
// touch of new server memory held the other client 120-500 ms here.
TEST_F(ScreenSizedTest, AnotherClientIsNeverHeldLong) {
  constexpr auto HELD_AT_MOST = std::chrono::milliseconds(50);
  const xcb_window_t parent = top_level(SW, SH);
  const xcb_window_t child = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, child, parent, 0, 0, SW, SH, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(c_, child);
  xcb_flush(c_);
  ASSERT_TRUE(eventually([&] { return viewable(child); }));
  const auto size_of = [&](xcb_window_t w) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
    return g ? std::pair<std::uint32_t, std::uint32_t>{g->width, g->height} : std::pair<std::uint32_t, std::uint32_t>{};
  };
  const auto configure = [](xcb_connection_t* c, xcb_window_t w, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t size[] = {width, height};
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_flush(c);
  };
  xcb_connection_t* editor = xcb_connect(server_->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(editor), 0);

  auto meter = zt41_stall::Meter::start(server_->display(), std::chrono::milliseconds(2), server_->pid());
  ASSERT_TRUE(meter.has_value()) << meter.error();
  {
    auto made = Presenter::make(editor, child, Presenter::Choice::Auto, Presenter::Watching{server_->display()});
    ASSERT_TRUE(made.has_value()) << made.error();
    Presenter& p = **made;
    ASSERT_TRUE(p.watching()) << "Xvfb offers MIT-SHM and RENDER";
    const auto paint = [&](std::uint32_t (*pattern)(std::uint32_t, std::uint32_t)) {
      const Presenter::Buffer b = p.buffer();
      for (std::uint32_t y = 0; y < b.height; ++y)
        for (std::uint32_t x = 0; x < b.width; ++x) b.pixels[std::size_t(y) * b.width + x] = pattern(x & 63, y & 63);
    };
    // A cold opening: the first picture in bands of 1 MB (as the editor's
    // surface draws it), the buffer mapped, the face whole, then damage.
    ASSERT_TRUE(p.resize(SW, SH).has_value());
    const auto draw = [](std::span<std::uint32_t> rows, std::uint32_t y0, std::uint32_t y1) {
      for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = 0; x < SW; ++x) rows[std::size_t(y - y0) * SW + x] = pattern_b(x & 63, y & 63);
    };
    ASSERT_TRUE(p.present_banded(draw, (1u << 20) / (SW * 4)).has_value());
    p.prefault();
    paint(pattern_a);
    ASSERT_TRUE(p.present().has_value());
    const Rect knob[] = {{1000, 400, 300, 300}};
    ASSERT_TRUE(p.present(knob).has_value());

    // A smaller size with its picture sent ahead (new memory for the
    // picture and for the copy of the window).
    ASSERT_TRUE(p.resize(SW - 400, SH - 225).has_value());
    paint(pattern_b);
    p.stage();
    ASSERT_TRUE(p.present_resizing([&] { configure(editor, child, SW - 400, SH - 225); }).has_value());

    // The screen's size again, the frame on screen scaled in the server,
    // taken by the watch as the host's window takes the size.
    configure(c_, parent, SW - 400, SH - 225);
    ASSERT_TRUE(p.resize(SW, SH).has_value());
    ASSERT_TRUE(p.stage_scaled());
    ASSERT_TRUE(p.take_when(parent, {SW, SH}));
    configure(c_, parent, SW, SH);
    // Only the watch's take gives the window this size here.
    ASSERT_TRUE(eventually([&] { return size_of(child) == std::pair{SW, SH}; })) << "the watch did not take the size";

    // A size taken by the window itself with the frame on screen scaled.
    ASSERT_TRUE(p.resize(SW - 200, SH - 112).has_value());
    ASSERT_TRUE(p.stage_scaled());
    ASSERT_TRUE(p.present_resizing([&] { configure(editor, child, SW - 200, SH - 112); }).has_value());
    paint(pattern_a);
    ASSERT_TRUE(p.present().has_value());

    // The host sizes the window itself: the watch scales the frame for it;
    // then the window's own frame for that size, and shown again.
    configure(c_, child, SW, SH);
    ASSERT_TRUE(eventually([&] { return size_of(child) == std::pair{SW, SH}; }));
    ASSERT_TRUE(p.resize(SW, SH).has_value());
    paint(pattern_b);
    ASSERT_TRUE(p.present().has_value());
    EXPECT_TRUE(eventually([&] { return p.reshow(); }));
    std::free(xcb_get_input_focus_reply(editor, xcb_get_input_focus(editor), nullptr));
  }
  xcb_disconnect(editor);
  // The last round trips, after everything sent was served.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<zt41_stall::RoundTrip> trips = (*meter)->stop();
  ASSERT_FALSE((*meter)->error()) << *(*meter)->error();
  ASSERT_GE(trips.size(), 20u) << "the other client made too few round trips to judge";
  const auto ms = [](zt41_stall::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto held = zt41_stall::longest(trips, true);
  const auto wall = zt41_stall::longest(trips, false);
  std::printf("another client's round trips: %zu, longest %.1f ms, held by the server's work at most %.1f ms\n",
              trips.size(), ms(wall->wall), ms(held->held));
  EXPECT_LE(held->held, HELD_AT_MOST) << "a round trip waited " << ms(held->held) << " ms for the server's work (" << ms(held->wall)
                                     << " ms in all)";
}

// A client's road to the server through this process, which can stop what
// the client sends in the middle of it: the server then has part of a
// request, as it has while a large frame travels.
class Relay {
public:
  // Connects to the display's local socket; `client()` is the client's end.
  explicit Relay(const std::string& display) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    near_ = pair[0];
    far_ = pair[1];
    server_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(server_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int fd : {near_, far_, server_})
      if (fd >= 0) ::close(fd);
  }
  // The client's end of the road (the connection owns it once made).
  int client() {
    const int fd = near_;
    near_ = -1;
    return fd;
  }
  // Stops the client's bytes once `bytes` more have gone to the server.
  void stop_after(std::size_t bytes) { limit_ = sent_.load() + bytes; }
  bool stopped() const { return stopped_; }
  void go_on() {
    limit_ = SIZE_MAX;
    stopped_ = false;
  }

private:
  void run() {
    std::vector<char> buffer(64 * 1024);
    while (!stop_) {
      const std::size_t room = limit_.load() > sent_.load() ? limit_.load() - sent_.load() : 0;
      stopped_ = room == 0;
      pollfd fds[] = {{far_, static_cast<short>(room > 0 ? POLLIN : 0), 0}, {server_, POLLIN, 0}};
      if (::poll(fds, 2, 5) <= 0) continue;
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(far_, buffer.data(), std::min(buffer.size(), room));
        if (n <= 0 || !write_all(server_, buffer.data(), std::size_t(n))) return;
        sent_ += std::size_t(n);
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(server_, buffer.data(), buffer.size());
        if (n <= 0 || !write_all(far_, buffer.data(), std::size_t(n))) return;
      }
    }
  }
  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= std::size_t(n);
    }
    return true;
  }

  int near_ = -1, far_ = -1, server_ = -1;
  std::atomic<bool> stop_{false}, stopped_{false};
  std::atomic<std::size_t> sent_{0}, limit_{SIZE_MAX};
  std::thread thread_;
};

// A window taking a new size with its picture holds every other client off
// the server only for the size and a copy made in the server, never while
// the picture travels: with the presenter's bytes stopped in the middle of
// its frame, another client is still served. The picture shows whole.
TEST_F(NoSharedMemoryTest, OtherClientsAreServedWhileAFrameTravels) {
  Relay relay(server_->display());
  xcb_connection_t* editor = xcb_connect_to_fd(relay.client(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(editor), 0);
  constexpr std::uint32_t BW = 700, BH = 500;  // 1.4 MB of pixels
  auto made = Presenter::make(editor, window_, Presenter::Choice::Auto);
  ASSERT_TRUE(made.has_value());
  Presenter& p = **made;
  ASSERT_TRUE(p.resize(BW, BH).has_value());
  const Presenter::Buffer b = p.buffer();
  for (std::uint32_t y = 0; y < BH; ++y)
    for (std::uint32_t x = 0; x < BW; ++x) b.pixels[y * BW + x] = pattern_a(x % 64, y % 40);

  relay.stop_after(256 * 1024);
  std::expected<void, std::string> shown;
  std::thread resizing([&] {
    shown = p.present_resizing([&] {
      const std::uint32_t size[] = {BW, BH};
      xcb_configure_window(editor, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    });
  });
  ASSERT_TRUE(eventually([&] { return relay.stopped(); })) << "the frame never reached the road's stop";
  // A round trip of this test's own while the frame is stopped halfway.
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c_);
  xcb_flush(c_);
  bool answered = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!answered && std::chrono::steady_clock::now() < end) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c_, cookie.sequence, &reply, &error)) answered = reply != nullptr || error != nullptr;
    std::free(reply);
    std::free(error);
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  relay.go_on();
  resizing.join();
  EXPECT_TRUE(answered) << "another client was held off while the frame travelled";
  EXPECT_TRUE(shown.has_value()) << (shown ? "" : shown.error());
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0, BW, BH, ~0u), nullptr));
  ASSERT_TRUE(image) << "the window did not take its new size";
  const auto* words = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
  for (std::uint32_t y = 0; y < BH; y += 7)
    for (std::uint32_t x = 0; x < BW; x += 5)
      ASSERT_EQ(words[y * BW + x] & 0xFFFFFF, pattern_a(x % 64, y % 40) & 0xFFFFFF) << x << "," << y;
  made->reset();
  xcb_disconnect(editor);
}

} // namespace
