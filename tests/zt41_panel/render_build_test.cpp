// Building the face on several threads, the face kept between openings and
// the scaled stand-in frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "canvas/blocks.hpp"
#include "canvas/picture.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/render_build.hpp"
#include "zt41_panel/skin.hpp"
#include "zt41_panel/strip_worn.hpp"

namespace {

namespace render = zt41_panel::render;
namespace controls = zt41_panel::controls;

// A scene with values off their rest, dimmed knobs, a learn ring and a tip:
// fixed and floating slots, some of few forms.
render::Scene varied() {
    render::Scene s;
    for (std::size_t i = 0; i < s.values.size(); ++i) s.values[i] = static_cast<double>(i % 7) / 6;
    s.wheels = {0.3, 0.7};
    s.power = true;
    s.overload = 0.4;
    s.opening.ultra = 1;
    s.opening.level = 0.5;
    s.double_inactive = true;
    s.ringed = *controls::index("cutoff");
    s.tip = render::Tip{"CUTOFF", 1900, 500};
    return s;
}

bool same_pixels(const canvas::Picture& a, const canvas::Picture& b) {
    a.flush();
    b.flush();
    return a.width() == b.width() && a.height() == b.height() && std::ranges::equal(a.words(), b.words());
}

// Built on one thread or several, the first frame, slots and damage are
// those of a renderer made and drawn step by step, in both looks; the next
// frames go on from it as from that one.
TEST(FaceBuild, EqualsDrawingOnOneThread) {
    const double scale = 0.2;
    const render::Scene first = varied();
    render::Scene next = first;
    next.values[*controls::index("glide")] = 0.9;
    next.tip.reset();
    for (const std::uint8_t look : {0, 1})
        for (const unsigned threads : {1u, 5u}) {
            SCOPED_TRACE(testing::Message() << "look " << int(look) << ", threads " << threads);
            render::Renderer plain = render::Renderer::with_look(look, false, scale, 1.5);
            plain.render(first);
            std::optional<render::Renderer> built = render::Renderer::build(look, false, scale, 1.5, first, threads);
            ASSERT_TRUE(built);
            EXPECT_TRUE(same_pixels(built->frame(), plain.frame()));
            EXPECT_EQ(built->damage(), plain.damage());
            ASSERT_EQ(built->slot_count(), plain.slot_count());
            EXPECT_FALSE(built->render(first));
            EXPECT_EQ(built->render(next), plain.render(next));
            EXPECT_EQ(built->damage(), plain.damage());
            EXPECT_TRUE(same_pixels(built->frame(), plain.frame()));
        }
}

// Bands cover every row exactly once, however rows and threads fall.
TEST(FaceBuild, BandsCoverEveryRowOnce) {
    for (const int rows : {0, 1, 15, 17, 100, 865, 1775})
        for (const unsigned threads : {0u, 1u, 2u, 7u, 64u}) {
            std::vector<std::atomic<int>> seen(static_cast<std::size_t>(rows));
            render::in_bands(rows, threads, [&](int y0, int y1) {
                ASSERT_LE(0, y0);
                ASSERT_LE(y0, y1);
                ASSERT_LE(y1, rows);
                for (int y = y0; y < y1; ++y) seen[static_cast<std::size_t>(y)].fetch_add(1);
            });
            for (int y = 0; y < rows; ++y)
                ASSERT_EQ(seen[static_cast<std::size_t>(y)].load(), 1) << rows << " rows, " << threads << " threads";
        }
}

// The background drawn on several threads (the worn wood and grain beside the
// print, the per-pixel passes in bands) is the one drawn on one, at scales
// whose strips end within a pixel.
TEST(FaceBuild, BackgroundIsTheSameOnAnyNumberOfThreads) {
    const zt41_panel::fonts::Fonts fonts;
    const auto layout = zt41_panel::art::Layout::measure_in(fonts, false);
    zt41_panel::skin::Pictures pictures = zt41_panel::skin::Pictures::load();
    const render::Materials m = render::materials(pictures);
    for (const std::uint8_t look : {0, 1})
        for (const double scale : {0.487, 0.31}) {
            const canvas::Picture one = render::background(look, layout, scale, fonts, &m, nullptr, 1);
            for (const unsigned threads : {3u, 8u}) {
                SCOPED_TRACE(testing::Message() << "look " << int(look) << ", scale " << scale << ", threads "
                                                << threads);
                EXPECT_TRUE(same_pixels(render::background(look, layout, scale, fonts, &m, nullptr, threads), one));
            }
        }
}

// A sketch is the face's background (the worn look without its pictures),
// the frame the same, with nothing over it.
TEST(FaceBuild, SketchIsTheBackgroundAlone) {
    const zt41_panel::fonts::Fonts fonts;
    const auto layout = zt41_panel::art::Layout::measure_in(fonts, false);
    for (const std::uint8_t look : {0, 1}) {
        const render::Renderer r = render::Renderer::sketch(look, false, 0.1, 1, 3);
        EXPECT_EQ(render::key_of(r), (render::FaceKey{look, false, 0.1, 1}));
        EXPECT_TRUE(same_pixels(r.frame(), render::background(look, layout, 0.1, fonts, nullptr)));
        EXPECT_EQ(r.slot_count(), 0u);
    }
}

TEST(FaceBuild, StoppedBuildGivesNothing) {
    const std::atomic<bool> stop{true};
    EXPECT_FALSE(render::Renderer::build(0, false, 0.1, 1, varied(), 3, &stop));
}

// A build on its own thread ends and hands its renderer over once; dropping
// one still running does not wait for its layers.
TEST(FaceBuild, BuildingHandsOverOnce) {
    const render::FaceKey key{0, false, 0.1, 1};
    render::Building building(key, varied(), 2);
    while (!building.ready()) std::this_thread::yield();
    std::optional<render::Renderer> r = building.take();
    ASSERT_TRUE(r);
    EXPECT_EQ(render::key_of(*r), key);
    EXPECT_FALSE(r->frame().empty());
    EXPECT_FALSE(building.take());
    EXPECT_FALSE(building.take_band());
    EXPECT_FALSE(building.take_sketch());
    // Without a sketch asked for, a wait for one ends with the build.
    EXPECT_FALSE(building.wait_sketch(std::chrono::minutes(1)));
    render::Building dropped(render::FaceKey{1, false, 0.1, 1}, varied(), 2);
    // A sketch nobody shows holds the face back only for a while.
    render::Building unseen(key, varied(), 2, {}, 0.025);
    while (!unseen.ready()) std::this_thread::yield();
    EXPECT_TRUE(unseen.take());
    EXPECT_TRUE(unseen.take_sketch());
}

// A build let go (an editor closing while its face is built) is not waited
// for: `let_go` returns while the build is held (here in its band maker), and
// the build ends alone and drops all it was given. One that has already
// ended is dropped at once (the leak check would tell otherwise).
TEST(FaceBuild, ABuildLetGoEndsAlone) {
    const render::FaceKey key{0, false, 0.1, 1};
    std::atomic<bool> entered{false}, release{false};
    const auto token = std::make_shared<int>(0);
    auto held = std::make_unique<render::Building>(key, varied(), 2, [&entered, &release, token](double scale) {
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::optional(zt41_panel::strip::worn::StripRenderer(scale));
    });
    while (!entered) std::this_thread::yield();
    render::Building::let_go(std::move(held));
    EXPECT_GE(render::Building::running(), 1) << "the build is held in its band maker";
    release = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while ((render::Building::running() > 0 || token.use_count() > 1) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(render::Building::running(), 0);
    EXPECT_EQ(token.use_count(), 1) << "the band maker was dropped with the build";

    auto ended = std::make_unique<render::Building>(key, varied(), 2);
    while (!ended->ready()) std::this_thread::yield();
    render::Building::let_go(std::move(ended));
    render::Building::let_go(nullptr);
}

// A band maker's renderer is made for the face's scale, prepared, and handed
// over once beside the face; a sketch asked for is handed over once, drawn
// at its own scale, before the face is done.
TEST(FaceBuild, BandAndSketchAreMadeBesideTheFace) {
    const render::FaceKey key{0, false, 0.1, 1};
    double asked = 0;
    render::Building building(
        key, varied(), 2,
        [&asked](double scale) {
            asked = scale;
            return std::optional(zt41_panel::strip::worn::StripRenderer(scale));
        },
        0.025);
    ASSERT_TRUE(building.wait_sketch(std::chrono::minutes(1)));
    std::optional<render::Renderer> sketch = building.take_sketch();
    ASSERT_TRUE(sketch);
    EXPECT_EQ(render::key_of(*sketch), (render::FaceKey{0, false, 0.025, 1}));
    EXPECT_EQ(sketch->slot_count(), 0u);
    EXPECT_FALSE(building.take_sketch());
    // The face follows once the sketch is shown.
    building.sketch_shown();
    while (!building.ready()) std::this_thread::yield();
    EXPECT_EQ(asked, 0.1);
    std::optional<zt41_panel::strip::worn::StripRenderer> band = building.take_band();
    ASSERT_TRUE(band);
    EXPECT_EQ(band->scale(), 0.1);
    EXPECT_FALSE(building.take_band());
    EXPECT_TRUE(building.take());
}

// The keep holds one face, the last parked, and hands it back only for the
// key it was drawn for: asked for another key (an editor opened at another
// size or look) it drops it. It drops it too once no editor has taken it for
// a minute, by the keep's own clock. The process's keep lives as long as
// someone holds it.
TEST(FaceKeep, HoldsOneFaceForItsSizeAndForAMinute) {
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    const auto clock = [&now] { return now; };
    const render::FaceKey key{0, false, 0.1, 1};
    const auto face = [](double scale) {
        return render::Face{*render::Renderer::build(0, false, scale, 1, varied(), 1), std::nullopt};
    };
    for (const render::FaceKey& other :
         {render::FaceKey{1, false, 0.1, 1}, render::FaceKey{0, true, 0.1, 1}, render::FaceKey{0, false, 0.11, 1},
          render::FaceKey{0, false, 0.1, 2}}) {
        render::Keep keep(clock, false);
        keep.park(face(0.1));
        EXPECT_FALSE(keep.take(other));
        EXPECT_FALSE(keep.holds()) << "the size was left";
    }
    render::Keep keep(clock, false);
    // One face: a second parked replaces the first.
    keep.park(face(0.09));
    keep.park(face(0.1));
    std::optional<render::Face> taken = keep.take(key);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->panel.placed_count(), 0u);
    EXPECT_FALSE(keep.take(key));
    // A minute without an opening.
    keep.park(std::move(*taken));
    now += render::Keep::IDLE_LIMIT - std::chrono::seconds(1);
    keep.expire();
    EXPECT_TRUE(keep.holds());
    now += std::chrono::seconds(1);
    keep.expire();
    EXPECT_FALSE(keep.holds());

    // The keep's own thread drops it once its clock has passed the limit.
    {
        std::atomic<std::int64_t> ahead{0};
        render::Keep timed([&ahead] { return std::chrono::steady_clock::now() + std::chrono::seconds(ahead.load()); });
        timed.park(face(0.1));
        EXPECT_TRUE(timed.holds());
        ahead = render::Keep::IDLE_LIMIT.count();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (timed.holds() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(timed.holds());
        // Parked again: watched again.
        timed.park(face(0.1));
        ahead = 2 * render::Keep::IDLE_LIMIT.count();
        while (timed.holds() && std::chrono::steady_clock::now() < until + std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(timed.holds());
    }

    std::weak_ptr<render::Keep> gone;
    {
        const std::shared_ptr<render::Keep> a = render::Keep::shared();
        const std::shared_ptr<render::Keep> b = render::Keep::shared();
        EXPECT_EQ(a, b);
        gone = a;
    }
    EXPECT_TRUE(gone.expired());
}

// Large pixel buffers freed by builds are cached for the next build while an
// editor is open; once the editor parks its face, and once no face is kept,
// they go back to the system.
TEST(FaceKeep, LeavesNoPixelBuffersCachedOnceTheEditorCloses) {
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    render::Keep keep([&now] { return now; }, false);
    canvas::BlockCache& cache = canvas::BlockCache::shared();
    const auto build_leftover = [&cache] {
        ASSERT_TRUE(canvas::Picture::make(1024, 512).has_value());
        EXPECT_GE(cache.cached_blocks(), 1u);
    };
    build_leftover();
    keep.park(render::Face{*render::Renderer::build(0, false, 0.1, 1, varied(), 1), std::nullopt});
    EXPECT_EQ(cache.cached_blocks(), 0u) << "parked";
    build_leftover();
    now += render::Keep::IDLE_LIMIT;
    keep.expire();
    EXPECT_FALSE(keep.holds());
    EXPECT_EQ(cache.cached_blocks(), 0u) << "dropped at idle";
}

// The stand-in: scaled by the width on both axes from the top-left corner,
// the panel colour below a shorter source, at exactly the size asked for.
TEST(FaceKeep, ScaledFillsTheWholeFrame) {
    auto source = canvas::Picture::make(10, 4);
    ASSERT_TRUE(source);
    source->fill(canvas::Color::rgb(0xffffff));
    // Width and height asked for, and how many rows the source reaches.
    for (const auto& [w, h, reach] : {std::tuple{20, 8, 8}, std::tuple{20, 12, 8}, std::tuple{5, 2, 2}}) {
        const std::optional<canvas::Picture> out = render::scaled(*source, w, h);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->width(), w);
        ASSERT_EQ(out->height(), h);
        out->flush();
        EXPECT_EQ(out->pixel(w / 2, reach / 2), 0xffffffffu) << w << "x" << h;
        if (reach < h) {
            EXPECT_EQ(out->pixel(w / 2, h - 1), 0xff3b2213u) << w << "x" << h;
        }
    }

    // Drawn band by band (each band a picture of its rows, `top` its first
    // row), the rows are those of the whole frame: a window's first picture
    // is drawn so.
    auto varied_source = canvas::Picture::make(13, 5);
    ASSERT_TRUE(varied_source);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x)
            varied_source->fill_rect(x, y, x + 1, y + 1, canvas::Color::rgb(0x102030u * static_cast<unsigned>(x + 3 * y) & 0xffffffu));
    const int w = 41, h = 23;
    const std::optional<canvas::Picture> whole = render::scaled(*varied_source, w, h);
    ASSERT_TRUE(whole);
    whole->flush();
    for (const int band : {1, 4, 7}) {
        for (int top = 0; top < h; top += band) {
            const int rows = std::min(band, h - top);
            auto part = canvas::Picture::make(w, rows);
            ASSERT_TRUE(part);
            render::draw_scaled(*part, *varied_source, top);
            part->flush();
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(part->pixel(x, y), whole->pixel(x, top + y)) << "band " << band << " at " << x << "," << top + y;
        }
    }
}

} // namespace
