/*
 * Draws outlines and pictures onto canvas pictures and makes resized copies of them. glass builds
 * its outline with rounded_rect and draws nothing when there is none, as fill does; sprite sends
 * its source through resample before drawing it. An empty source makes the drawing functions
 * return quietly, whereas resample and widened owe their caller a picture and abort through stop
 * when they cannot make one.
 */
#include "kelmer_materials/paint.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kelmer_materials {

namespace {

[[noreturn]] void stop(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// cairo's largest image side.
constexpr int max_side = 32767;

canvas::Picture make_or_stop(int width, int height, const char* message) {
    if (width < 1 || height < 1 || width > max_side || height > max_side) stop(message);
    auto p = canvas::Picture::make(width, height);
    if (!p) stop(message);
    return std::move(*p);
}

// A pixel side from a float: round, at least 1, at most cairo's limit (NaN
// gives 1).
int side(float v) {
    const float r = std::round(v);
    if (!(r >= 1.0f)) return 1;
    return r > static_cast<float>(max_side) ? max_side : static_cast<int>(r);
}

} // namespace

std::optional<canvas::Path> rounded_rect(float x, float y, float w, float h, float r) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) ||
        !std::isfinite(r) || !(w > 0.0f) || !(h > 0.0f))
        return std::nullopt;
    // Keeps neighbouring corners from overlapping: a 100 x 20 rectangle with r = 15 gets 10. A
    // negative r becomes 0, giving square corners.
    r = std::max(0.0f, std::min({r, w / 2.0f, h / 2.0f}));
    // Handle length with which a cubic closely approximates a quarter circle of radius r.
    const float k = 0.5522848f * r;
    canvas::Path p;
    p.move_to(x + r, y);
    p.line_to(x + w - r, y);
    p.cubic_to(x + w - r + k, y, x + w, y + r - k, x + w, y + r);
    p.line_to(x + w, y + h - r);
    p.cubic_to(x + w, y + h - r + k, x + w - r + k, y + h, x + w - r, y + h);
    p.line_to(x + r, y + h);
    p.cubic_to(x + r - k, y + h, x, y + h - r + k, x, y + h - r);
    p.line_to(x, y + r);
    p.cubic_to(x, y + r - k, x + r - k, y, x + r, y);
    p.close();
    return p;
}

void fill(canvas::Picture& picture, const std::optional<canvas::Path>& path, std::uint32_t colour,
          float opacity) {
    if (!path) return;
    // fmax returns the number when its other argument is NaN, so a NaN opacity gives alpha 0. An
    // opacity of 0.5 gives 128.
    const float alpha = std::round(std::fmin(std::fmax(opacity * 255.0f, 0.0f), 255.0f));
    const canvas::Color c{(colour & 0xff) / 255.0, ((colour >> 8) & 0xff) / 255.0,
                          ((colour >> 16) & 0xff) / 255.0, alpha / 255.0};
    canvas::fill(picture, *path, c);
}

void glass(canvas::Picture& picture, const canvas::Picture& pane, float x, float y, float w,
           float h, float scale, float radius) {
    if (pane.empty()) return;
    const float xp = x * scale, yp = y * scale, wp = w * scale, hp = h * scale;
    const auto path = rounded_rect(xp, yp, wp, hp, radius * scale);
    if (!path) return;
    const float pw = static_cast<float>(pane.width()), ph = static_cast<float>(pane.height());
    // The larger ratio covers the rectangle and the overhang is split evenly: a 100 x 50 pane in a
    // 200 x 200 rectangle gets o = 4, becomes 400 x 200 and shifts 100 to the left.
    const float o = std::max(wp / pw, hp / ph);
    const float tx = xp + (wp - o * pw) / 2.0f, ty = yp + (hp - o * ph) / 2.0f;
    canvas::Pattern pattern{&pane, canvas::Transform::translate(tx, ty) * canvas::Transform::scale(o),
                            canvas::Extend::Pad, canvas::Filter::Best};
    canvas::fill(picture, *path, pattern);
}

void place(canvas::Picture& picture, const canvas::Picture& source, const PicturePaint& paint,
           float scale, float x, float y) {
    if (source.empty()) return;
    canvas::DrawOptions o;
    // scale moves the centre only, not the source's size. An odd width can put the corner on half
    // a pixel: width 5 centred on 10 starts at 7.5.
    o.transform = canvas::Transform::translate(scale * x - source.width() / 2.0f,
                                               scale * y - source.height() / 2.0f);
    o.opacity = paint.opacity;
    o.blend = paint.blend;
    o.filter = paint.filter;
    canvas::draw(picture, source, o);
}

void sprite(canvas::Picture& picture, const canvas::Picture& source, float scale, float x, float y,
            float w, float h) {
    if (source.empty()) return;
    const int pw = side(scale * w), ph = side(scale * h);
    const canvas::Picture sized =
        resample(source, static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph));
    canvas::DrawOptions o;
    o.transform = canvas::Transform::translate(scale * x - pw / 2.0f, scale * y - ph / 2.0f);
    o.filter = canvas::Filter::Bilinear;
    canvas::draw(picture, sized, o);
}

canvas::Picture resample(const canvas::Picture& picture, std::uint32_t width, std::uint32_t height) {
    constexpr const char* message = "a picture of at least a pixel";
    if (width == 0 || height == 0 || picture.empty() || width > max_side || height > max_side)
        stop(message);
    const int W = static_cast<int>(width), H = static_cast<int>(height);
    canvas::Picture current = picture;
    int w = current.width(), h = current.height();
    // One large reduction with a small filter would skip source pixels, so the size drops by
    // halves first: 100 to 20 goes through 50 and 25 before the final draw. Requiring twice the
    // target on both sides keeps either from falling below it.
    while (w >= 2 * W && h >= 2 * H && w >= 2 && h >= 2) {
        // Rounds up, so 5 becomes 3; the true ratio used below, 0.6 in that case, makes the whole
        // source fit the smaller picture.
        const int nw = w - w / 2, nh = h - h / 2;
        canvas::Picture half = make_or_stop(nw, nh, message);
        canvas::DrawOptions o;
        o.transform = canvas::Transform::scale(static_cast<double>(nw) / w, static_cast<double>(nh) / h);
        o.filter = canvas::Filter::Bilinear;
        canvas::draw(half, current, o);
        current = std::move(half);
        w = nw, h = nh;
    }
    canvas::Picture out = make_or_stop(W, H, message);
    canvas::DrawOptions o;
    o.transform = canvas::Transform::scale(static_cast<double>(W) / w, static_cast<double>(H) / h);
    o.filter = canvas::Filter::Best;
    canvas::draw(out, current, o);
    return out;
}

canvas::Picture widened(const canvas::Picture& picture, double factor) {
    constexpr const char* message = "a cap";
    if (picture.empty()) stop(message);
    const int b = picture.width(), h = picture.height();
    const double target = std::round(factor * b);
    // The negated test also stops on NaN, and both tests must come before the conversion to int.
    if (!(target >= 1.0) || target > max_side) stop(message);
    const int W = static_cast<int>(target);
    canvas::Picture out = make_or_stop(W, h, message);
    picture.flush();
    for (int y = 0; y < h; ++y) {
        const std::uint32_t* in = picture.row(y);
        std::uint32_t* o = out.row(y);
        for (int j = 0; j < W; ++j) {
            // When the cap grows, the outer b / 2 columns on each side are copied and column b / 2
            // fills the gap. With b = 5 and W = 10, outputs 0 and 1 copy 0 and 1, 2 to 7 copy 2,
            // and 8 and 9 copy 3 and 4.
            const int col = j < b / 2 ? j : (j < W - b / 2 ? b / 2 : b + j - W);
            o[j] = in[col];
        }
    }
    out.mark_dirty();
    return out;
}

} // namespace kelmer_materials
