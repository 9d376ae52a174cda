// The drawer's pictures, the shared still and the loader thread: sizes, the
// glass smoothing, sharing between renderers, the thread's name and a
// renderer dropped while its loader still works.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zt41_panel/presets/drawer_renderer.hpp"
#include "zt41_panel/presets/drawer_still.hpp"
#include "zt41_panel/render.hpp"

namespace {

using namespace zt41_panel::presets;
using namespace zt41_panel::presets::drawer;

// How many threads of this process carry the name.
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

// Waits up to a minute for the count of named threads to satisfy `done`.
template <class F>
bool wait_for(F done) {
    for (int i = 0; i < 60000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(DrawerStill, Sizes) {
    EXPECT_EQ(still_size(0.5), (std::pair{1554, 367}));
    EXPECT_EQ(still_size(1.0), (std::pair{3108, 734}));
    EXPECT_EQ(still_size(1e-9), (std::pair{1, 1}));
    const Pictures p = Pictures::load();
    EXPECT_EQ(p.glass.width(), 150);
    EXPECT_EQ(p.glass.height(), 84);
    EXPECT_EQ(p.cap.width(), 256);
    EXPECT_EQ(p.cap.height(), 255);
    EXPECT_EQ(grain_size(p.face, 0.5), (std::pair{320, 320}));
    const canvas::Picture still = make_still(p, 0.5);
    EXPECT_EQ(still.width(), 1554);
    EXPECT_EQ(still.height(), 367);
    // The pane covers the screens: opaque glass in the middle of the list window.
    const Screen& list = screen(Window::List);
    EXPECT_EQ(canvas::alpha_of(still.pixel(static_cast<int>(0.5 * (list.x + list.w / 2)), static_cast<int>(0.5 * (list.y + 3)))), 255);
}

TEST(DrawerStill, SmoothingKeepsEvenPicturesAndCaps) {
    // A checkerboard: every row and every column has the same mean.
    const std::size_t w = 60, h = 40;
    std::vector<Rgb> even(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) even[y * w + x] = (x + y) % 2 ? Rgb{200, 10, 30} : Rgb{40, 90, 250};
    std::vector<Rgb> smoothed = even;
    smooth_glass(smoothed, w, h);
    for (std::size_t i = 0; i < even.size(); ++i)
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(smoothed[i][c], even[i][c], 1e-3) << i;

    // Rows of one bright pixel in two between even rows: their mean is low,
    // so they are raised, but no channel passes 255; a black row stays black.
    std::vector<Rgb> banded(w * h, Rgb{250, 250, 250});
    for (std::size_t y = 1; y < h; y += 2)
        for (std::size_t x = 0; x < w; ++x) banded[y * w + x] = x % 2 ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
    for (std::size_t x = 0; x < w; ++x) banded[10 * w + x] = Rgb{0, 0, 0};
    smooth_glass(banded, w, h);
    for (const Rgb& p : banded)
        for (float c : p) ASSERT_LE(c, 255.0f);
    EXPECT_EQ(banded[10 * w][0], 0.0f);
    std::vector<Rgb> none;
    smooth_glass(none, 0, 0);  // nothing to do, nothing divided by zero
}

TEST(DrawerStill, SharedWhileHeld) {
    std::weak_ptr<const canvas::Picture> first;
    {
        // The second editor opens once the first has its still.
        DrawerRenderer a(1.5);
        a.render(DrawerScene{});
        DrawerRenderer b(1.5);
        b.render(DrawerScene{});
        ASSERT_TRUE(a.still());
        EXPECT_EQ(a.still(), b.still());
        first = a.still();
    }
    EXPECT_TRUE(first.expired());
    const Pictures p = Pictures::load();
    const Still again = shared_still(p, 1.5);
    EXPECT_EQ(shared_still(p, 1.5), again);
    EXPECT_NE(shared_still(p, 1.5000000000000002), again);  // keys compare the scale's bits
}

TEST(DrawerStill, RescaleBeforeTheLoaderEnds) {
    DrawerRenderer r(1.0);
    r.rescale(0.75);
    EXPECT_TRUE(r.loading());
    EXPECT_TRUE(r.render(DrawerScene{}));
    EXPECT_FALSE(r.loading());
    EXPECT_EQ(r.frame().width(), still_size(0.75).first);
    EXPECT_EQ(r.frame().height(), still_size(0.75).second);
}

TEST(DrawerStill, LoaderThreadIsNamedAndMayBeLeftBehind) {
    ASSERT_TRUE(wait_for([] { return threads_named("zt41-drawer") == 0; }));
    {
        DrawerRenderer r(0.5);
        EXPECT_TRUE(wait_for([] { return threads_named("zt41-drawer") == 1; }));
    }  // dropped while loading: the thread runs on alone and ends
    EXPECT_TRUE(wait_for([] { return threads_named("zt41-drawer") == 0; }));
}

// Two drawers load their pictures and stills on their loader threads while
// this thread draws the worn main panel: the picture decoder, the font
// database, the SVG reader and the materials' tables are used from three
// threads at once. Run under ThreadSanitizer (ZT41_TSAN) this shows they
// share nothing unguarded.
TEST(DrawerStill, LoadsBesideThePanel) {
    DrawerRenderer a(0.5), b(0.625);
    auto panel = zt41_panel::render::Renderer::with_look(1, false, 0.5, 1);
    zt41_panel::render::Scene scene;
    for (int k = 0; k < 4; ++k) {
        scene.values[static_cast<std::size_t>(k)] = 0.25 * k;
        panel.render(scene);
    }
    EXPECT_TRUE(a.render(DrawerScene{}));
    EXPECT_TRUE(b.render(DrawerScene{}));
    EXPECT_EQ(a.frame().width(), still_size(0.5).first);
    EXPECT_EQ(b.frame().width(), still_size(0.625).first);
}

} // namespace
