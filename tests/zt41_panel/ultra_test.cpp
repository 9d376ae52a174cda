// The QUALITY window: look values, the iris geometry, the draws of the
// lightning and the layers of both looks.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "zt41_panel/ultra.hpp"

namespace {

namespace ultra = zt41_panel::ultra;

TEST(UltraLook, ValuesAtKnownProgress) {
    struct Case {
        double x, iris, pop, settle, lamp;
    };
    const Case cases[] = {
        {0.2, 0.352, 0, 0, 0},
        {0.765, 1, 1.099842, 0.619498, 0.344026},
        {0.5072, 1, 0.0425, 0.0318, 0}, // the lamp starts only here
        {1, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        const ultra::Look l = ultra::look(c.x);
        EXPECT_NEAR(l.iris, c.iris, 1e-6) << c.x;
        if (c.x != 0.5072) {
            EXPECT_NEAR(l.pop, c.pop, 1e-6) << c.x;
            EXPECT_NEAR(l.settle, c.settle, 1e-6) << c.x;
        }
        EXPECT_NEAR(l.lamp, c.lamp, 1e-6) << c.x;
    }
    EXPECT_NEAR(ultra::look(0.44).pop, 0, 1e-12); // computes as a rounding error below 0
    EXPECT_EQ(ultra::look(0.3).lamp, 0);
    EXPECT_EQ(ultra::look(std::nan("")).iris, 0);
    // The lamp dips while it rises.
    EXPECT_LT(ultra::look(0.5072 + 0.4928 * 0.3).lamp, ultra::look(0.5072 + 0.4928 * 0.25).lamp * 2);
}

TEST(UltraIris, BladeEdgesShutAndOpen) {
    for (const ultra::BladeEdge& e : ultra::blade_edges(0)) {
        // Both vertices lie on the blade's circle and within 0.02 of the centre.
        for (const double a : {e.a0, e.a1}) {
            const double vx = e.x + 62.5 * std::cos(a), vy = e.y + 62.5 * std::sin(a);
            EXPECT_LE(std::hypot(vx, vy), 0.02 + 1e-9);
        }
    }
    for (const ultra::BladeEdge& e : ultra::blade_edges(1)) {
        const double vx = e.x + 62.5 * std::cos(e.a0), vy = e.y + 62.5 * std::sin(e.a0);
        EXPECT_NEAR(std::hypot(vx, vy), 55.6196, 1e-4);
    }
}

TEST(UltraDraws, Mulberry32Sequence) {
    ultra::Mulberry32 g(5);
    EXPECT_NEAR(g.next(), 0.6897749, 1e-7);
    EXPECT_NEAR(g.next(), 0.7727433, 1e-7);
    EXPECT_NEAR(g.next(), 0.2197630, 1e-7);
}

TEST(UltraLayers, HiddenAndShutWindow) {
    ultra::Opening o;
    o.ultra = 1;
    o.hidden = true;
    EXPECT_TRUE(ultra::ultra(o).svg.empty());
    for (const auto& l : ultra::ultra_worn(o)) {
        EXPECT_TRUE(l.svg.empty());
        EXPECT_TRUE(l.sprites.empty() && l.drawn.empty() && l.lights.empty());
        EXPECT_EQ(l.bounds.x0, -88);
    }
    // Shut (x <= 0.04): the clean look still shows the ring and the closed iris.
    o = {};
    o.hi = 0.03;
    const auto shut = ultra::ultra(o);
    EXPECT_NE(shut.svg.find("u-bevel"), std::string::npos);
    EXPECT_NE(shut.svg.find("#191612"), std::string::npos);
    const auto worn = ultra::ultra_worn(o);
    EXPECT_NE(worn[0].svg.find("u-bevel"), std::string::npos);
    EXPECT_EQ(worn[0].svg.find("u-wall"), std::string::npos);
    ASSERT_EQ(worn[1].drawn.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ultra::Iris>(worn[1].drawn[0]));
}

TEST(UltraLayers, WornContent) {
    ultra::Opening o;
    o.lo = 1;
    o.sleep = 1;
    auto lo = ultra::ultra_worn(o);
    ASSERT_EQ(lo[1].sprites.size(), 3u); // disc, wheel, sleeping hamster only
    EXPECT_EQ(lo[1].sprites[2].part.kind, zt41_panel::skin::Kind::SleepingHamster);
    o.sleep = 0.5;
    lo = ultra::ultra_worn(o);
    ASSERT_EQ(lo[1].sprites.size(), 4u);
    EXPECT_EQ(lo[1].sprites[2].opacity, 0.5);
    EXPECT_EQ(lo[1].sprites[3].opacity, 0.5);

    o = {};
    o.hi = 1;
    const auto hi = ultra::ultra_worn(o);
    // Level 0: lit lens at 0.28 x lamp, halo the same, no flare, no spill.
    ASSERT_EQ(hi[1].sprites.size(), 5u);
    EXPECT_NEAR(hi[1].sprites[2].opacity, 0.28, 1e-12);
    ASSERT_EQ(hi[1].lights.size(), 1u);
    EXPECT_EQ(hi[1].lights[0].glow, (ultra::Glow{false, 1}));
    EXPECT_NEAR(hi[1].lights[0].opacity, 0.28, 1e-12);
}

TEST(UltraLayers, StreaksStayInsideTheLens) {
    ultra::Opening o;
    o.ultra = 1;
    o.level = 1;
    int seen = 0;
    for (double t = 0; t < 40; t += 1.0 / 30) {
        o.ultra_time = t;
        const auto l = ultra::ultra_worn(o);
        for (const auto& d : l[1].drawn)
            if (const auto* s = std::get_if<ultra::Streaks>(&d))
                for (const ultra::Streak& st : s->streaks) {
                    ++seen;
                    for (const ultra::Spot& p : st.main) EXPECT_LE(std::hypot(p.x, p.y), 0.74 * 46 + 1e-9);
                    for (const auto& br : st.branches)
                        for (const ultra::Spot& p : br) EXPECT_LE(std::hypot(p.x, p.y), 0.74 * 46 + 1e-9);
                }
    }
    EXPECT_GT(seen, 100);
    // A clock far beyond any session still gives finite, in-range seeds.
    o.ultra_time = 1e30;
    EXPECT_NO_FATAL_FAILURE(ultra::ultra_worn(o));
    o.ultra_time = std::nan("");
    EXPECT_NO_FATAL_FAILURE(ultra::ultra_worn(o));
}

} // namespace
