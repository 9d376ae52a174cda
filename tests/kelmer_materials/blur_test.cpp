#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kelmer_materials/blur.hpp"

namespace {

using kelmer_materials::blurred;

// One row of `width` zeros with a unit impulse at `at`.
std::vector<float> impulse(std::size_t width, std::size_t at) {
    std::vector<float> v(width, 0.0f);
    v[at] = 1.0f;
    return v;
}

std::size_t support(const std::vector<float>& v) {
    std::size_t n = 0;
    for (float x : v) n += x != 0.0f;
    return n;
}

// Reference box blur: every sample is the mean over the full box width,
// samples past the row's ends counting as zero.
std::vector<double> box(const std::vector<double>& in, std::size_t width) {
    const long r = static_cast<long>(width / 2), n = static_cast<long>(in.size());
    std::vector<double> out(in.size());
    for (long c = 0; c < n; ++c) {
        double s = 0;
        for (long j = c - r; j <= c + r; ++j)
            if (j >= 0 && j < n) s += in[j];
        out[c] = s / static_cast<double>(width);
    }
    return out;
}

TEST(Blur, SmallSigmaOnlyTransposes) {
    const std::vector<float> src{1, 2, 3, 4, 5, 6}; // 2 rows of 3
    std::vector<float> dst(6);
    blurred(src, dst, 3, 2, 0.29f);
    EXPECT_EQ(dst, (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(Blur, GaussianBelowThreeUsesCeilThreeSigmaTaps) {
    struct Case {
        float sigma;
        std::size_t taps;
    };
    for (const Case c : {Case{0.3f, 3}, Case{1.0f, 7}, Case{2.99f, 19}}) {
        std::vector<float> out(64);
        blurred(impulse(64, 32), out, 64, 1, c.sigma);
        EXPECT_EQ(support(out), c.taps) << c.sigma;
        double sum = 0;
        for (float x : out) sum += x;
        EXPECT_NEAR(sum, 1.0, 1e-5) << c.sigma;
        EXPECT_NEAR(out[31], out[33], 1e-7);
        EXPECT_GT(out[32], out[31]);
    }
    // At a row's end the taps beyond it are dropped, not renormalised.
    std::vector<float> edge(20);
    blurred(std::vector<float>(20, 1.0f), edge, 20, 1, 1.0f);
    EXPECT_NEAR(edge[10], 1.0f, 1e-5);
    EXPECT_LT(edge[0], 0.75f);
}

TEST(Blur, BoxSizesForLargeSigma) {
    struct Case {
        float sigma;
        std::size_t w0, w1, w2;
    };
    for (const Case c : {Case{3.0f, 5, 5, 7}, Case{3.5f, 7, 7, 7}, Case{8.0f, 15, 15, 17}}) {
        const auto b = kelmer_materials::boxes_for(c.sigma);
        EXPECT_EQ(b.width[0], c.w0) << c.sigma;
        EXPECT_EQ(b.width[1], c.w1) << c.sigma;
        EXPECT_EQ(b.width[2], c.w2) << c.sigma;
    }
}

TEST(Blur, ThreeBoxesMatchTheReference) {
    for (float sigma : {3.0f, 3.5f, 8.0f}) {
        std::vector<float> src(41);
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>((i * 7) % 5) + (i == 3 ? 9.0f : 0.0f);
        std::vector<double> ref(src.begin(), src.end());
        const auto b = kelmer_materials::boxes_for(sigma);
        for (std::size_t w : b.width) ref = box(ref, w);
        std::vector<float> out(src.size());
        blurred(src, out, src.size(), 1, sigma);
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], ref[i], 1e-5) << sigma << " " << i;
    }
}

TEST(Blur, TwoPassesRestoreTheOrientation) {
    // A 5 x 3 plane with one bright pixel at column 1, row 2: blurring rows
    // then columns keeps the peak where it was and is symmetric about it.
    const std::size_t w = 5, h = 3;
    std::vector<float> src(w * h, 0.0f), mid(w * h), out(w * h);
    src[2 * w + 1] = 1.0f;
    blurred(src, mid, w, h, 0.8f);
    blurred(mid, out, h, w, 0.8f);
    EXPECT_EQ(std::max_element(out.begin(), out.end()) - out.begin(), static_cast<long>(2 * w + 1));
    EXPECT_NEAR(out[2 * w + 0], out[2 * w + 2], 1e-7);
    EXPECT_NEAR(out[1 * w + 1], out[2 * w + 0], 1e-7);
}

TEST(BlurDeath, MismatchedBuffersStop) {
    std::vector<float> a(6), b(5);
    EXPECT_DEATH(blurred(a, b, 3, 2, 1.0f), "width \\* rows");
}

} // namespace
