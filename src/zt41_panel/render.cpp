#include "zt41_panel/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "canvas/draw.hpp"
#include "canvas/svg.hpp"

namespace zt41_panel::render {

namespace {

[[noreturn]] void stop(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// The scale as the background uses it: positive and finite, else 1.
double usable(double s) noexcept { return std::isfinite(s) && s > 0 ? s : 1.0; }

double luma(std::uint32_t w) noexcept {
    return 0.2126 * canvas::red_of(w) + 0.7152 * canvas::green_of(w) + 0.0722 * canvas::blue_of(w);
}

// Every pixel's colour channels scaled by k(x, y), rounded half away from
// zero and capped at 255 (and at the alpha, to stay premultiplied).
std::uint32_t scaled(std::uint32_t w, double k) noexcept {
    const std::uint32_t a = canvas::alpha_of(w);
    const auto channel = [&](std::uint32_t c) {
        const double v = std::round(k * static_cast<double>(c));
        const std::uint32_t n = v >= 255.0 ? 255u : v <= 0.0 ? 0u : static_cast<std::uint32_t>(v);
        // A channel above the alpha would not be premultiplied: keep the old one.
        return n > a ? c : n;
    };
    return (a << 24) | (channel((w >> 16) & 0xff) << 16) | (channel((w >> 8) & 0xff) << 8) | channel(w & 0xff);
}

} // namespace

void put(canvas::Picture& target, const canvas::Picture& source, std::int32_t x, std::int32_t y,
         float opacity) noexcept {
    canvas::put(target, source, x, y, opacity);
}

void fill(canvas::Picture& target, const canvas::Picture& picture, double x, double y, double w, double h,
          const canvas::Transform& transform) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    if (!(std::isfinite(fx) && std::isfinite(fy) && std::isfinite(fw) && std::isfinite(fh)) || !(fw > 0) ||
        !(fh > 0) || picture.empty())
        return;
    canvas::Path path;
    path.add_rect(fx, fy, fw, fh);
    const canvas::Pattern pattern{&picture, transform, canvas::Extend::Reflect, canvas::Filter::Best};
    canvas::fill(target, path, pattern);
}

void worn_into(canvas::Picture& target, const canvas::Picture& wear) noexcept {
    if (target.empty()) return;
    const std::size_t wear_count =
        wear.empty() ? 0 : static_cast<std::size_t>(wear.width()) * static_cast<std::size_t>(wear.height());
    const auto wear_at = [&](std::size_t i) {
        const int w = wear.width();
        return wear.row(static_cast<int>(i / static_cast<std::size_t>(w)))[i % static_cast<std::size_t>(w)];
    };
    wear.flush();
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < wear_count; i += 97, ++n) sum += luma(wear_at(i));
    const double mean = std::max(n > 0 ? sum / static_cast<double>(n) : 1.0, 1.0);
    target.flush();
    const int tw = target.width();
    const std::size_t count =
        std::min(wear_count, static_cast<std::size_t>(tw) * static_cast<std::size_t>(target.height()));
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t& p = target.row(static_cast<int>(i / static_cast<std::size_t>(tw)))[i % static_cast<std::size_t>(tw)];
        if (canvas::alpha_of(p) == 0) continue;
        const double k = std::clamp((luma(wear_at(i)) / mean - 1.0) * 0.22 + 0.9, 0.74, 1.0);
        p = scaled(p, k);
    }
    target.mark_dirty();
}

void compact_grip(canvas::Picture& target, double s) {
    if (target.empty() || !std::isfinite(s)) return;
    const float w = static_cast<float>(target.width()), h = static_cast<float>(target.height());
    const float fs = static_cast<float>(s);
    canvas::Path path;
    for (int i = 1; i <= 4; ++i) {
        path.move_to(w - 5 * fs - 8.0f * static_cast<float>(i) * fs, h - 5 * fs);
        path.line_to(w - 5 * fs, h - 5 * fs - 8.0f * static_cast<float>(i) * fs);
    }
    canvas::Stroke style;
    style.width = 3 * fs;
    style.cap = canvas::LineCap::Round;
    style.join = canvas::LineJoin::Miter;
    style.miter_limit = 4;
    canvas::stroke(target, path, canvas::Color{217 / 255.0, 210 / 255.0, 192 / 255.0, 166 / 255.0}, style);
}

void falloff(canvas::Picture& target, double s) noexcept {
    if (target.empty()) return;
    s = usable(s);
    target.flush();
    std::vector<double> gx(static_cast<std::size_t>(target.width()));
    for (int x = 0; x < target.width(); ++x) {
        const double u = (x + 0.5) / s / 3108.0;
        gx[static_cast<std::size_t>(x)] = std::exp(-std::pow((u - 0.2) / 0.55, 2));
    }
    for (int y = 0; y < target.height(); ++y) {
        const double w = (y + 0.5) / s / 1775.0;
        const double gy = std::exp(-std::pow(w / 0.9, 2));
        std::uint32_t* row = target.row(y);
        for (int x = 0; x < target.width(); ++x) {
            const double k = 0.84 + 0.42 * gx[static_cast<std::size_t>(x)] * gy;
            const std::uint32_t p = row[x];
            const auto channel = [&](std::uint32_t c) {
                const double v = std::round(k * static_cast<double>(c));
                return v >= 255.0 ? 255u : static_cast<std::uint32_t>(v);
            };
            row[x] = (p & 0xff000000u) | (channel((p >> 16) & 0xff) << 16) | (channel((p >> 8) & 0xff) << 8) |
                     channel(p & 0xff);
        }
    }
    target.mark_dirty();
}

bool whole_face(canvas::Picture& target, std::string_view body, const fonts::Fonts& fonts, double s) {
    if (target.empty()) return false;
    s = usable(s);
    const std::string text =
        art::document({0, 0, target.width() / s, target.height() / s}, static_cast<std::uint32_t>(target.width()),
                      static_cast<std::uint32_t>(target.height()), body);
    const auto doc = canvas::svg::Document::parse(text, fonts.database(), fonts::family);
    if (!doc) return false;
    doc->render(target);
    return true;
}

Size background_size(double s) noexcept {
    s = usable(s);
    const auto side = [](double v) { return v >= 1 ? (v < 1e9 ? static_cast<int>(std::ceil(v)) : 1000000000) : 1; };
    return {side(3108.0 * s), side(1775.0 * s)};
}

namespace {

canvas::Picture frame_of(Size size) {
    auto picture = canvas::Picture::make(size.width, size.height);
    if (!picture) stop("a frame of at least a pixel");
    return std::move(*picture);
}

canvas::Picture clean(const art::Layout& layout, double s, const fonts::Fonts& fonts) {
    canvas::Picture bg = frame_of(background_size(s));
    bg.fill(canvas::Color::rgb(0x3b2213));
    whole_face(bg, art::background(layout), fonts, s);
    return bg;
}

// Draws a square picture centred at (x, y) panel units, turned by angle degrees.
void stamp(canvas::Picture& bg, const canvas::Picture& picture, float size, float angle, double x, double y,
           double s) {
    canvas::DrawOptions o;
    o.transform = canvas::Transform::translate(static_cast<float>(x * s), static_cast<float>(y * s)) *
                  canvas::Transform::rotate(angle) * canvas::Transform::translate(-size / 2, -size / 2);
    o.filter = canvas::Filter::Best;
    canvas::draw(bg, picture, o);
}

canvas::Picture worn(const art::Layout& layout, double s, const fonts::Fonts& fonts, const Materials& m) {
    canvas::Picture bg = frame_of(background_size(s));
    bg.fill(canvas::Color::rgb(0x1d1b1a));
    const float fs = static_cast<float>(s);
    if (m.walnut && !m.walnut->empty()) {
        const float k = (3108.0f * fs) / static_cast<float>(m.walnut->width());
        const float ky = k / 2.2f;
        fill(bg, *m.walnut, 0, 0, 3108 * s, 130 * s,
             canvas::Transform::translate(0, -40.0f * ky) * canvas::Transform::scale(k, ky));
        fill(bg, *m.walnut, 0, 925 * s, 3108 * s, 116 * s,
             canvas::Transform::translate(0, 925.0f * fs - 260.0f * ky) * canvas::Transform::scale(k, ky));
    }
    if (m.face && !m.face->empty()) {
        const float f = (640.0f * fs) / static_cast<float>(m.face->width());
        fill(bg, *m.face, 0, 130 * s, 3108 * s, 795 * s,
             canvas::Transform::translate(0, 130.0f * fs) * canvas::Transform::scale(f));
        fill(bg, *m.face, 0, 1041 * s, 3108 * s, 734 * s,
             canvas::Transform::translate(320.0f * fs, 1041.0f * fs) * canvas::Transform::scale(f));
    }
    whole_face(bg, art::worn_overlay(), fonts, s);
    if (auto print = canvas::Picture::make(bg.width(), bg.height())) {
        whole_face(*print, art::printed(layout), fonts, s);
        worn_into(*print, bg);
        put(bg, *print, 0, 0, 0.94f);
    }
    if (m.part) {
        const auto screws = art::top_screws(art::screw_fractions);
        for (std::size_t i = 0; i < screws.size(); ++i) {
            const art::Screw& sc = screws[i];
            const auto size = static_cast<std::uint32_t>(std::max(std::round(2 * sc.r * s), 1.0));
            const float angle = static_cast<float>((i * 47) % 180);
            stamp(bg, m.part(art::kind::screw, size, size), static_cast<float>(size), angle, sc.x, sc.y, s);
        }
        for (const art::Jack& j : art::jacks()) {
            const double d = j.nut ? j.r + 6 : 1.12 * j.r;
            const auto size = static_cast<std::uint32_t>(std::max(std::round(2 * d * s), 1.0));
            stamp(bg, m.part(art::kind::jack, size, size), static_cast<float>(size), 20, j.x, j.y, s);
        }
    }
    falloff(bg, s);
    return bg;
}

} // namespace

canvas::Picture background(std::uint8_t look, const art::Layout& layout, double s, const fonts::Fonts& fonts,
                           const Materials* materials) {
    s = usable(s);
    if (look == 1) return worn(layout, s, fonts, materials ? *materials : Materials{});
    return clean(layout, s, fonts);
}

} // namespace zt41_panel::render
