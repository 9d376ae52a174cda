#include "zt41_panel/render.hpp"
#include "zt41_panel/stop.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "canvas/draw.hpp"
#include "canvas/svg.hpp"
#include "zt41_panel/parts.hpp"

namespace zt41_panel::render {

namespace {

// The scale as the background uses it: positive and finite, else 1.
double usable(double s) noexcept { return std::isfinite(s) && s > 0 ? s : 1.0; }

double luma(std::uint32_t w) noexcept {
    return 0.2126 * canvas::red_of(w) + 0.7152 * canvas::green_of(w) + 0.0722 * canvas::blue_of(w);
}

// std::round of a value in [0, 2^31), half away from zero, without the
// library call: the truncation is exact, and so is the fraction v - n.
std::uint32_t rounded(double v) noexcept {
    const auto n = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    return v - static_cast<double>(n) >= 0.5 ? n + 1 : n;
}

// Every pixel's colour channels scaled by k(x, y), rounded half away from
// zero and capped at 255 (and at the alpha, to stay premultiplied).
// k lies in [0, 1] here.
std::uint32_t scaled(std::uint32_t w, double k) noexcept {
    const std::uint32_t a = canvas::alpha_of(w);
    const auto channel = [&](std::uint32_t c) {
        const std::uint32_t n = std::min(rounded(k * static_cast<double>(c)), 255u);
        // A channel above the alpha would not be premultiplied: keep the old one.
        return n > a ? c : n;
    };
    return (a << 24) | (channel((w >> 16) & 0xff) << 16) | (channel((w >> 8) & 0xff) << 8) | channel(w & 0xff);
}

} // namespace

void in_bands(int rows, unsigned threads, const std::function<void(int y0, int y1)>& work) {
    if (rows <= 0) return;
    // Bands of 16 rows at least, about four per thread, taken from a shared
    // counter so that a thread the machine gives less time takes fewer.
    const int helpers = static_cast<int>(std::min<unsigned>(std::max(threads, 1u) - 1, 64u));
    const int band = std::max(16, rows / std::max(4 * (helpers + 1), 1));
    const int bands = (rows + band - 1) / band;
    if (helpers == 0 || bands <= 1) {
        work(0, rows);
        return;
    }
    std::atomic<int> next{0};
    const auto take = [&] {
        for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < bands;)
            work(i * band, std::min(rows, (i + 1) * band));
    };
    on_threads(static_cast<unsigned>(std::min(helpers, bands - 1)) + 1, take);
}

void on_threads(unsigned threads, const std::function<void()>& work) {
    Parts started;
    for (unsigned k = 1; k < threads; ++k)
        if (!started.start([&work] { work(); })) break;
    work();
}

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

namespace {

// ---- The worn background's picture fills, resampled directly -----------------
//
// The walnut and grain fills cover most of the worn face, and the rasteriser's
// general bicubic path costs a full 2-D kernel per pixel. For the common case
// (an opaque picture, a transform of scale and translation only, a rectangle
// on whole pixels) the same Catmull-Rom kernel, its phases and its 16.16
// weights are applied here in two passes, columns then rows. Results differ
// from the rasteriser's by rounding only (at most a level or two).

// The Catmull-Rom cubic at x for a kernel scale r; below 1 it is blended
// towards square pixels, as the rasteriser's best filter does.
double cubic(double x, double r) noexcept {
    if (r < 1.0) return cubic(x * 2 - 0.5, r * 2) + cubic(x * 2 + 0.5, r * 2);
    const double ax = std::abs(x / r);
    constexpr double b = 0, c = 0.5;
    if (ax < 1) return (((12 - 9 * b - 6 * c) * ax + (-18 + 12 * b + 6 * c)) * ax * ax + (6 - 2 * b)) / 6;
    if (ax < 2) return ((((-b - 6 * c) * ax + (6 * b + 30 * c)) * ax + (-12 * b - 48 * c)) * ax + (8 * b + 24 * c)) / 6;
    return 0;
}

// One axis of the filter: taps per phase, phase bits and the 16.16 weights of
// every phase, normalised to sum to one with the error on the centre tap.
struct Kernel {
    int width = 0, bits = 0;
    std::vector<std::int32_t> weights;
};

// The kernel for a step of `step` source pixels per target pixel; empty
// (width 0) when the step needs a filter this path does not model.
Kernel kernel_for(double step) {
    Kernel k;
    double r = step;
    if (!(r > 0) || r > 16) return k;
    if (r < 1.0) r = r < 1.0 / 128 ? 1.0 / 128 : r < 0.5 ? 1.0 / (1.0 / r - 1.0) : 1.0;
    k.width = std::max(static_cast<int>(std::ceil(r * 4)), 2);
    while (r * (1 << k.bits) <= 128.0) ++k.bits;
    const int phases = 1 << k.bits;
    k.weights.resize(static_cast<std::size_t>(phases * k.width));
    for (int i = 0; i < phases; ++i) {
        std::int32_t* w = k.weights.data() + static_cast<std::ptrdiff_t>(i) * k.width;
        const double frac = (i + 0.5) / phases;
        const double x1 = std::ceil(frac - k.width / 2.0 - 0.5) - frac + 0.5;
        double total = 0;
        for (int j = 0; j < k.width; ++j) {
            const double v = cubic(x1 + j, r);
            total += v;
            w[j] = static_cast<std::int32_t>(v * 65536.0);
        }
        total = 1 / total;
        std::int32_t sum = 0;
        for (int j = 0; j < k.width; ++j) sum += (w[j] = static_cast<std::int32_t>(w[j] * total));
        w[k.width / 2] += 65536 - sum;
    }
    return k;
}

// A source index reflected into 0..size-1.
int reflect(int i, int size) noexcept {
    const int period = 2 * size;
    i %= period;
    if (i < 0) i += period;
    return i >= size ? period - i - 1 : i;
}

// Where each target pixel along an axis samples: the first source tap and the
// phase, for target pixels t0..t1-1 under source = (t + 0.5 - offset) / scale.
struct Taps {
    std::vector<int> first;
    std::vector<int> phase;
};
Taps taps(const Kernel& k, int t0, int t1, double scale, double offset) {
    Taps out;
    const int shift = 16 - k.bits;
    const std::int64_t half = ((static_cast<std::int64_t>(k.width) << 16) - 65536) >> 1;
    for (int t = t0; t < t1; ++t) {
        const auto v = static_cast<std::int64_t>(std::llround((t + 0.5 - offset) / scale * 65536.0));
        const std::int64_t x = ((v >> shift) << shift) + ((std::int64_t{1} << shift) >> 1);
        out.phase.push_back(static_cast<int>((x & 0xffff) >> shift));
        out.first.push_back(static_cast<int>((x - 1 - half) >> 16));
    }
    return out;
}

// Fills whole pixels [x0, x1) x [y0, y1) of target with the opaque picture
// under the transform (a, d scales, e, f offsets), mirrored at its edges.
// False when this case is not one it handles.
bool resample_into(canvas::Picture& target, const canvas::Picture& picture, int x0, int y0, int x1, int y1,
                    const canvas::Transform& t, unsigned threads) {
    if (t.b != 0 || t.c != 0 || !(t.a > 0) || !(t.d > 0) || t.a == 1 || t.d == 1 || !std::isfinite(t.e) ||
        !std::isfinite(t.f) || picture.empty())
        return false;
    const Kernel kx = kernel_for(1 / t.a), ky = kernel_for(1 / t.d);
    if (kx.width == 0 || ky.width == 0) return false;
    picture.flush();
    const int pw = picture.width(), ph = picture.height();
    bool grey = true;
    for (int y = 0; y < ph; ++y)
        for (const std::uint32_t *p = picture.row(y), *end = p + pw; p != end; ++p) {
            if (canvas::alpha_of(*p) != 255) return false;
            grey = grey && canvas::red_of(*p) == canvas::green_of(*p) && canvas::red_of(*p) == canvas::blue_of(*p);
        }
    const Taps cols = taps(kx, x0, x1, t.a, t.e), rows = taps(ky, y0, y1, t.d, t.f);
    const auto w = static_cast<std::size_t>(x1 - x0);
    // A grey picture is filtered once for all three channels.
    const int channels = grey ? 1 : 3;
    const int shifts[3] = {16, 8, 0};
    const auto tw = static_cast<std::size_t>(kx.width);
    // Every sum is an exact integer (the products of 16.16 weights and bytes
    // fit 32 bits down a column, the products of two weights and a byte 64
    // bits), so the order of the passes does not change a result. Columns go
    // first: a target row then filters each source column it reads once, on
    // the picture's width, rather than each source row along the target's
    // (mirrored, often several times wider) width.
    const int lo = cols.first.front(), hi = cols.first.back() + kx.width;
    const auto span = static_cast<std::size_t>(hi - lo);
    std::vector<int> mirrored(span);
    for (int k = lo; k < hi; ++k) mirrored[static_cast<std::size_t>(k - lo)] = reflect(k, pw);
    const auto [least, most] = std::minmax_element(mirrored.begin(), mirrored.end());
    const int c0 = *least;
    const auto used = static_cast<std::size_t>(*most - c0 + 1);
    // Every target row is computed from the picture alone, so bands of rows
    // go to several threads, each with buffers of its own.
    const auto rows_of = [&](int ya, int yb) {
        std::vector<std::int32_t> down(used * static_cast<std::size_t>(channels));
        // The column sums of a row along the mirrored span, channels side by
        // side ([k * channels + c]), so that each weight is read once for all.
        std::vector<std::int64_t> line(span * static_cast<std::size_t>(channels));
        std::vector<const std::uint32_t*> src(static_cast<std::size_t>(ky.width));
        // Along the row: 32.32 sums rounded to a byte (the shift floors),
        // clipped to 0..255. The tap and channel counts as constants where they
        // are usual ones, so that the short sums unroll.
        const auto along = [&]<std::size_t n, std::size_t nc>(std::uint32_t* dst, std::integral_constant<std::size_t, n>,
                                                              std::integral_constant<std::size_t, nc>) {
            const std::size_t taps_n = n == 0 ? tw : n;
            for (std::size_t i = 0; i < w; ++i) {
                const std::int64_t* v = line.data() + static_cast<std::size_t>(cols.first[i] - lo) * nc;
                const std::int32_t* wt = kx.weights.data() + static_cast<std::size_t>(cols.phase[i]) * taps_n;
                std::int64_t sum[nc];
                for (std::size_t c = 0; c < nc; ++c) sum[c] = std::int64_t{1} << 31;
                for (std::size_t j = 0; j < taps_n; ++j) {
                    const std::int64_t f = wt[j];
                    for (std::size_t c = 0; c < nc; ++c) sum[c] += f * v[j * nc + c];
                }
                std::uint32_t byte[nc];
                for (std::size_t c = 0; c < nc; ++c) {
                    const std::int64_t b = sum[c] >> 32;
                    byte[c] = b <= 0 ? 0u : b >= 255 ? 255u : static_cast<std::uint32_t>(b);
                }
                dst[i] = nc == 1 ? 0xff000000u | (byte[0] << 16) | (byte[0] << 8) | byte[0]
                                 : 0xff000000u | (byte[0] << 16) | (byte[1 % nc] << 8) | byte[2 % nc];
            }
        };
        const auto row_along = [&]<std::size_t nc>(std::uint32_t* dst, std::integral_constant<std::size_t, nc> count) {
            switch (tw) {
            case 4: along(dst, std::integral_constant<std::size_t, 4>{}, count); break;
            case 5: along(dst, std::integral_constant<std::size_t, 5>{}, count); break;
            case 6: along(dst, std::integral_constant<std::size_t, 6>{}, count); break;
            case 7: along(dst, std::integral_constant<std::size_t, 7>{}, count); break;
            case 8: along(dst, std::integral_constant<std::size_t, 8>{}, count); break;
            default: along(dst, std::integral_constant<std::size_t, 0>{}, count); break;
            }
        };
        for (int y = ya; y < yb; ++y) {
            const std::size_t k = static_cast<std::size_t>(y - y0);
            for (int j = 0; j < ky.width; ++j)
                src[static_cast<std::size_t>(j)] = picture.row(reflect(rows.first[k] + j, ph)) + c0;
            const std::int32_t* wy = ky.weights.data() + static_cast<std::ptrdiff_t>(rows.phase[k]) * ky.width;
            for (int c = 0; c < channels; ++c) {
                const int sh = shifts[c];
                // Down the columns: 16.16 sums per source column.
                std::int32_t* d = down.data() + static_cast<std::size_t>(c) * used;
                for (int j = 0; j < ky.width; ++j) {
                    const std::uint32_t* in = src[static_cast<std::size_t>(j)];
                    const std::int32_t f = wy[j];
                    if (j == 0)
                        for (std::size_t i = 0; i < used; ++i) d[i] = f * static_cast<std::int32_t>((in[i] >> sh) & 0xff);
                    else
                        for (std::size_t i = 0; i < used; ++i) d[i] += f * static_cast<std::int32_t>((in[i] >> sh) & 0xff);
                }
                for (std::size_t i = 0; i < span; ++i)
                    line[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = d[mirrored[i] - c0];
            }
            std::uint32_t* dst = target.row(y) + x0;
            if (grey)
                row_along(dst, std::integral_constant<std::size_t, 1>{});
            else
                row_along(dst, std::integral_constant<std::size_t, 3>{});
        }
    };
    target.flush();
    in_bands(y1 - y0, threads, [&](int ya, int yb) { rows_of(y0 + ya, y0 + yb); });
    target.mark_dirty();
    return true;
}

} // namespace

bool fill_resampled(canvas::Picture& target, const canvas::Picture& picture, double x, double y, double w, double h,
                    const canvas::Transform& transform, unsigned threads) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float fx1 = fx + static_cast<float>(w), fy1 = fy + static_cast<float>(h);
    if (!(std::isfinite(fx) && std::isfinite(fy) && std::isfinite(fx1) && std::isfinite(fy1)) || target.empty())
        return false;
    // The whole pixels inside the rectangle; it must lie inside the target.
    const float ix0 = std::ceil(fx), iy0 = std::ceil(fy), ix1 = std::floor(fx1), iy1 = std::floor(fy1);
    if (!(fx >= 0 && fy >= 0 && ix0 < ix1 && iy0 < iy1 && fx1 <= static_cast<float>(target.width()) &&
          fy1 <= static_cast<float>(target.height())))
        return false;
    if (!resample_into(target, picture, static_cast<int>(ix0), static_cast<int>(iy0), static_cast<int>(ix1),
                       static_cast<int>(iy1), transform, threads))
        return false;
    // Pixels the rectangle's edges cover in part are filled the usual way:
    // the strips above, below, left and right of the whole pixels.
    if (fy < iy0) fill(target, picture, fx, fy, fx1 - fx, iy0 - fy, transform);
    if (iy1 < fy1) fill(target, picture, fx, iy1, fx1 - fx, fy1 - iy1, transform);
    if (fx < ix0) fill(target, picture, fx, iy0, ix0 - fx, iy1 - iy0, transform);
    if (ix1 < fx1) fill(target, picture, ix1, iy0, fx1 - ix1, iy1 - iy0, transform);
    return true;
}

void worn_into(canvas::Picture& target, const canvas::Picture& wear, unsigned threads) noexcept {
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
    if (!wear.empty() && wear.width() == tw) {
        // Buffers of one width pair up row by row: the same pixels as the
        // index walk below, without two divisions per pixel.
        const int rows = std::min(wear.height(), target.height());
        in_bands(rows, threads, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                std::uint32_t* p = target.row(y);
                const std::uint32_t* l = wear.row(y);
                for (int x = 0; x < tw; ++x) {
                    if (canvas::alpha_of(p[x]) == 0) continue;
                    const double k = std::clamp((luma(l[x]) / mean - 1.0) * 0.22 + 0.9, 0.74, 1.0);
                    p[x] = scaled(p[x], k);
                }
            }
        });
        target.mark_dirty();
        return;
    }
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

void falloff(canvas::Picture& target, double s, unsigned threads) noexcept {
    if (target.empty()) return;
    s = usable(s);
    target.flush();
    // 0.42 · gx per column, so that k = 0.84 + 0.42 · gx · gy below
    // multiplies in the same order as written.
    std::vector<double> hx(static_cast<std::size_t>(target.width()));
    for (int x = 0; x < target.width(); ++x) {
        const double u = (x + 0.5) / s / 3108.0;
        hx[static_cast<std::size_t>(x)] = 0.42 * std::exp(-std::pow((u - 0.2) / 0.55, 2));
    }
    in_bands(target.height(), threads, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const double w = (y + 0.5) / s / 1775.0;
            const double gy = std::exp(-std::pow(w / 0.9, 2));
            std::uint32_t* row = target.row(y);
            const double* h = hx.data();
            const int width = target.width();
            // Each channel times k, rounded half away from zero (as `rounded`,
            // written out so that the loop vectorises), at most 255.
            for (int x = 0; x < width; ++x) {
                const double k = 0.84 + h[x] * gy;
                const std::uint32_t p = row[x];
                std::uint32_t out = p & 0xff000000u;
                for (int sh = 16; sh >= 0; sh -= 8) {
                    const double v = k * static_cast<double>(static_cast<std::int32_t>((p >> sh) & 0xff));
                    const auto t = static_cast<std::int32_t>(v);
                    const std::int32_t r = v - static_cast<double>(t) >= 0.5 ? t + 1 : t;
                    out |= static_cast<std::uint32_t>(std::min(r, 255)) << sh;
                }
                row[x] = out;
            }
        }
    });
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

Materials materials(skin::Pictures& pictures) {
    Materials m;
    m.walnut = &pictures.walnut();
    m.face = &pictures.face();
    m.part = [&pictures](skin::Kind kind, std::uint32_t w, std::uint32_t h) -> const canvas::Picture& {
        return pictures.part(kind, w, h);
    };
    return m;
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

// Whether the spare's storage holds a picture of the size.
bool fits(const canvas::Picture* spare, Size size) noexcept {
    return spare != nullptr && spare->fits(size.width, size.height);
}

// A picture of the size: in the spare's storage where that holds it (its
// pixels unspecified), else a new transparent one.
canvas::Picture frame_of(Size size, canvas::Picture* spare) {
    if (!fits(spare, size)) return frame_of(size);
    auto picture = canvas::Picture::reuse(*spare, size.width, size.height);
    if (!picture) stop("a frame of at least a pixel");
    return std::move(*picture);
}

canvas::Picture clean(const art::Layout& layout, double s, const fonts::Fonts& fonts, Spares* spares) {
    canvas::Picture bg = frame_of(background_size(s), spares ? &spares->into : nullptr);
    bg.fill(canvas::Color::rgb(0x3b2213));
    whole_face(bg, art::background(layout), fonts, s);
    return bg;
}

// The worn face's picture fills: resampled directly where that can be done,
// else through the rasteriser.
void fill_face(canvas::Picture& target, const canvas::Picture& picture, double x, double y, double w, double h,
               const canvas::Transform& transform, unsigned threads) {
    if (!fill_resampled(target, picture, x, y, w, h, transform, threads))
        fill(target, picture, x, y, w, h, transform);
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

} // namespace

bool worn_print(canvas::Picture& background, std::expected<canvas::Picture, std::string>& print, bool clear,
                const art::Layout& layout, const fonts::Fonts& fonts, double s) {
    if (!print || print->width() != background.width() || print->height() != background.height()) return false;
    if (clear) print->clear();
    whole_face(*print, art::printed(layout), fonts, s);
    worn_into(*print, background);
    put(background, *print, 0, 0, 0.94f);
    return true;
}

namespace {

// The worn background. The wood and grain, which wait for the materials,
// are drawn on a thread of their own (their rows spread further) while this
// one draws the print into its own buffer: the print depends on neither, and
// is laid over the background at the step where it always was, so the pixels
// are those of drawing everything in turn.
canvas::Picture worn(const art::Layout& layout, double s, const fonts::Fonts& fonts,
                     const std::function<const Materials*()>& get, Spares* spares, unsigned threads,
                     const std::atomic<bool>* stop = nullptr) {
    const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
    const Size size = background_size(s);
    canvas::Picture bg = frame_of(size, spares ? &spares->into : nullptr);
    // A new picture is transparent already, and the print covers little of
    // it: clearing it would fault in every page. A reused one is cleared.
    const bool reuse = spares && fits(&spares->scratch, size);
    std::expected<canvas::Picture, std::string> print = reuse
                                                            ? canvas::Picture::reuse(spares->scratch, size.width, size.height)
                                                            : canvas::Picture::make(size.width, size.height);
    const bool printed = print && print->width() == size.width && print->height() == size.height;
    const float fs = static_cast<float>(s);
    Materials none;
    const Materials* m = &none;
    const auto wood = [&](unsigned spread) {
        if (stopped()) return;
        if (const Materials* given = get ? get() : nullptr) m = given;
        bg.fill(canvas::Color::rgb(0x1d1b1a));
        if (m->walnut && !m->walnut->empty()) {
            const float k = (3108.0f * fs) / static_cast<float>(m->walnut->width());
            const float ky = k / 2.2f;
            fill_face(bg, *m->walnut, 0, 0, 3108 * s, 130 * s,
                      canvas::Transform::translate(0, -40.0f * ky) * canvas::Transform::scale(k, ky), spread);
            fill_face(bg, *m->walnut, 0, 925 * s, 3108 * s, 116 * s,
                      canvas::Transform::translate(0, 925.0f * fs - 260.0f * ky) * canvas::Transform::scale(k, ky),
                      spread);
        }
        if (m->face && !m->face->empty()) {
            const float f = (640.0f * fs) / static_cast<float>(m->face->width());
            fill_face(bg, *m->face, 0, 130 * s, 3108 * s, 795 * s,
                      canvas::Transform::translate(0, 130.0f * fs) * canvas::Transform::scale(f), spread);
            fill_face(bg, *m->face, 0, 1041 * s, 3108 * s, 734 * s,
                      canvas::Transform::translate(320.0f * fs, 1041.0f * fs) * canvas::Transform::scale(f), spread);
        }
    };
    {
        Parts filler;
        const bool apart = threads > 1 && filler.start([&wood, threads] { wood(threads - 1); });
        if (printed && !stopped()) {
            if (reuse) print->clear();
            whole_face(*print, art::printed(layout), fonts, s);
        }
        if (!apart) wood(1);
    }
    if (stopped()) return bg;
    whole_face(bg, art::worn_overlay(), fonts, s);
    if (stopped()) return bg;
    if (printed) {
        worn_into(*print, bg, threads);
        put(bg, *print, 0, 0, 0.94f);
    }
    if (spares && print) spares->scratch = std::move(*print);
    if (stopped()) return bg;
    if (m->part) {
        const auto screws = art::top_screws(art::screw_fractions);
        for (std::size_t i = 0; i < screws.size(); ++i) {
            const art::Screw& sc = screws[i];
            const auto side = static_cast<std::uint32_t>(std::max(std::round(2 * sc.r * s), 1.0));
            const float angle = static_cast<float>((i * 47) % 180);
            stamp(bg, m->part(art::kind::screw, side, side), static_cast<float>(side), angle, sc.x, sc.y, s);
        }
        for (const art::Jack& j : art::jacks()) {
            const double d = j.nut ? j.r + 6 : 1.12 * j.r;
            const auto side = static_cast<std::uint32_t>(std::max(std::round(2 * d * s), 1.0));
            stamp(bg, m->part(art::kind::jack, side, side), static_cast<float>(side), 20, j.x, j.y, s);
        }
    }
    if (stopped()) return bg;
    falloff(bg, s, threads);
    return bg;
}

} // namespace

canvas::Picture background(std::uint8_t look, const art::Layout& layout, double s, const fonts::Fonts& fonts,
                           const Materials* materials, Spares* spares, unsigned threads) {
    s = usable(s);
    if (look == 1) return worn(layout, s, fonts, [materials] { return materials; }, spares, threads);
    return clean(layout, s, fonts, spares);
}

canvas::Picture worn_background(const art::Layout& layout, double s, const fonts::Fonts& fonts,
                                const std::function<const Materials*()>& materials, Spares* spares,
                                unsigned threads, const std::atomic<bool>* stop) {
    return worn(layout, usable(s), fonts, materials, spares, threads, stop);
}

} // namespace zt41_panel::render

// ---- Wheel and rocker shading ---------------------------------------------------

namespace zt41_panel::render {

namespace {

constexpr double l1x = -0.24453287562147788, l1y = -0.298873514648473, l1z = 0.9224306450795962;
constexpr double l2x = -0.45112923640537694, l2y = -0.5513801778287941, l2z = 0.7017565899639197;

std::uint32_t byte_of(double v) noexcept {
    const double r = std::round(v);
    return r >= 255.0 ? 255u : r > 0.0 ? static_cast<std::uint32_t>(r) : 0u;
}

constexpr double inverse_gamma = 0.45454545454545453;

// For every level n: the least x in [0, 1] that encodes to n or above.
const std::array<double, 256>& level_starts() {
    static const std::array<double, 256>* starts = [] {
        auto* t = new std::array<double, 256>{};
        const auto level = [](std::uint64_t bits) { return byte_of(255 * std::pow(std::bit_cast<double>(bits), inverse_gamma)); };
        for (std::uint32_t n = 1; n < 256; ++n) {
            std::uint64_t lo = 0, hi = std::bit_cast<std::uint64_t>(1.0);
            while (hi - lo > 1) {
                const std::uint64_t mid = lo + (hi - lo) / 2;
                (level(mid) >= n ? hi : lo) = mid;
            }
            (*t)[n] = std::bit_cast<double>(hi);
        }
        return t;
    }();
    return *starts;
}

// Buckets of width 1/4096 over [0, 1]: for each, how many level starts lie
// at or below the bucket before it, so a search for x starts there (never
// past x, whatever the rounding of x·4096) and steps over at most a few starts.
constexpr int level_buckets = 4096;
const std::array<std::uint8_t, level_buckets + 1>& level_floor() {
    static const std::array<std::uint8_t, level_buckets + 1>* floors = [] {
        auto* f = new std::array<std::uint8_t, level_buckets + 1>{};
        const std::array<double, 256>& t = level_starts();
        for (int b = 0; b <= level_buckets; ++b) {
            const double at = b > 0 ? static_cast<double>(b - 1) / level_buckets : -1.0;
            (*f)[static_cast<std::size_t>(b)] =
                static_cast<std::uint8_t>(std::upper_bound(t.begin() + 1, t.end(), at) - (t.begin() + 1));
        }
        return f;
    }();
    return *floors;
}

// An index range from floating-point ends, clamped to 0..limit before any conversion.
int clamp_index(double v, int limit) noexcept {
    if (!(v > 0)) return 0;
    return v < limit ? static_cast<int>(v) : limit;
}

} // namespace

std::uint32_t encoded(double x) noexcept {
    if (!(x > 0) || !(x <= 1)) return byte_of(255 * std::pow(x, inverse_gamma));
    const std::array<double, 256>& t = level_starts();
    // The number of level starts at or below x: from its bucket's floor up.
    std::uint32_t n = level_floor()[static_cast<std::size_t>(x * level_buckets)];
    while (n < 255 && t[n + 1] <= x) ++n;
    // Within a billionth of a level's start the power itself decides, so that
    // its last-place rounding is followed exactly.
    const double below = t[n], above = n < 255 ? t[n + 1] : 2.0;
    if (x - below < below * 1e-9 || above - x < above * 1e-9) return byte_of(255 * std::pow(x, inverse_gamma));
    return n;
}

void shade_wheel(canvas::Picture& target, double cx, double cy, double s, double rot, bool marked) noexcept {
    if (target.empty() || !std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(s) || !(s > 0) ||
        !std::isfinite(rot))
        return;
    const int w = target.width(), h = target.height();
    const int r0 = clamp_index(std::floor(cy - 117.25 * s), h), r1 = clamp_index(std::ceil(cy + 117.25 * s), h);
    const int c0 = clamp_index(std::floor(cx - 42 * s), w), c1 = clamp_index(std::ceil(cx + 42 * s), w);
    if (r0 >= r1 || c0 >= c1) return;
    const double theta = (7 - rot) * std::numbers::pi / 180;
    const double st = std::sin(theta), ct = std::cos(theta);
    constexpr double m[3] = {0.8, 0.765, 0.67};
    // What depends on the column only: the position and the normal's x part.
    struct Column {
        double u, side, nx0, flat;
    };
    std::vector<Column> columns(static_cast<std::size_t>(c1 - c0));
    for (int x = c0; x < c1; ++x) {
        Column& k = columns[static_cast<std::size_t>(x - c0)];
        k.u = (x + 0.5 - cx) / s;
        k.side = std::max(std::abs(k.u) - 24.5, 0.0);
        const double sx = k.u >= 0 ? 1.0 : -1.0;
        const double q = std::abs(k.u) / 42, q2 = q * q;
        k.nx0 = 0.75 * sx * q2 * q2;
        k.flat = std::sqrt(std::max(1 - k.nx0 * k.nx0, 0.0));
    }
    target.flush();
    for (int y = r0; y < r1; ++y) {
        const double v = (y + 0.5 - cy) / s;
        const double t = std::clamp((std::abs(v) / 117.25 - 0.55) / 0.45, 0.0, 1.0);
        const double edge = 1 - 0.6 * t * t * (3 - 2 * t);
        const double sigma = std::clamp(v / 147, -0.999, 0.999);
        const double dv = std::max(std::abs(v) - 99.75, 0.0);
        const double phi = std::asin(sigma);
        const double a = rot + phi * 57.29577951308232;
        double f = std::fmod(a / 8, 1.0);
        if (f < 0) f += 1;
        if (f > 0.5) f -= 1;
        const double delta = std::abs(f) < 0.18 ? -0.55 * std::sin(std::numbers::pi * f / 0.18) : 0.0;
        const double psi = phi + delta;
        const double sp = std::sin(psi), cp = std::cos(psi);
        std::uint32_t* row = target.row(y);
        for (int x = c0; x < c1; ++x) {
            const Column& k = columns[static_cast<std::size_t>(x - c0)];
            const double u = k.u;
            // hypot(a, 0) is |a| exactly: most of the wheel needs no hypot.
            const double reach = k.side == 0 ? dv : dv == 0 ? k.side : std::hypot(k.side, dv);
            const double c = std::clamp(s * (17.5 - reach) + 0.5, 0.0, 1.0);
            if (!(c > 0)) continue;
            const std::uint32_t old = row[x];
            const std::uint32_t na = byte_of(c * 255 + (1 - c) * canvas::alpha_of(old));
            // hypot(p, q) is at least |p| and |q|: only the square around the
            // mark's centre needs it.
            const double mv = v - 147 * st;
            const bool mark = marked ? ct > 0 && std::abs(u) < 8.75 && std::abs(mv) < 8.75 && std::hypot(u, mv) < 8.75
                                     : std::abs(a) < 1.3;
            std::uint32_t ch[3];
            const std::uint32_t olds[3] = {canvas::red_of(old), canvas::green_of(old), canvas::blue_of(old)};
            if (mark) {
                for (int i = 0; i < 3; ++i) ch[i] = byte_of(c * 34.153934941835196 + (1 - c) * olds[i]);
            } else {
                const double nx0 = k.nx0;
                const double ny0 = sp, nz0 = k.flat * cp;
                const double len = std::sqrt(nx0 * nx0 + ny0 * ny0 + nz0 * nz0);
                const double nx = nx0 / len, ny = ny0 / len, nz = nz0 / len;
                const double diffuse = 0.85 * std::max(nx * l2x + ny * l2y + nz * l2z, 0.0) + 0.2;
                const double d1 = std::max(nx * l1x + ny * l1y + nz * l1z, 0.0);
                const double d4 = (d1 * d1) * (d1 * d1), d8 = d4 * d4, d16 = d8 * d8, d32 = d16 * d16;
                const double specular = 0.3 * d32 * d4; // the 36th power
                for (int i = 0; i < 3; ++i) {
                    const double lit = std::clamp(edge * (diffuse * m[i] + specular), 0.0, 1.0);
                    // Fully covered: c·value + 0·old is the value itself.
                    ch[i] = c == 1 ? encoded(lit)
                                   : byte_of(c * (255 * std::pow(lit, inverse_gamma)) + (1 - c) * olds[i]);
                }
            }
            row[x] = (na << 24) | (ch[0] << 16) | (ch[1] << 8) | ch[2];
        }
    }
    target.mark_dirty();
}

void shade_rocker(canvas::Picture& target, double cx, double cy, double s, const art::RockerShade& rk) noexcept {
    if (target.empty() || !std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(s) || !(s > 0) ||
        !std::isfinite(rk.length) || !std::isfinite(rk.width) || !std::isfinite(rk.angle))
        return;
    const double hw = rk.length / 2, hh = rk.width / 2;
    const double alpha = rk.angle * std::numbers::pi / 180, g = rk.flipped ? -1.0 : 1.0;
    const double ca = std::cos(alpha), sa = std::sin(alpha);
    const double reach = std::ceil(s * std::hypot(hw + 2, hh + 2));
    const int w = target.width(), h = target.height();
    const int c0 = clamp_index(std::trunc(cx - reach), w), c1 = clamp_index(std::trunc(cx + reach) + 1, w);
    const int r0 = clamp_index(std::trunc(cy - reach), h), r1 = clamp_index(std::trunc(cy + reach) + 1, h);
    target.flush();
    for (int y = r0; y < r1; ++y) {
        std::uint32_t* row = target.row(y);
        const double v = (y + 0.5 - cy) / s;
        for (int x = c0; x < c1; ++x) {
            const double u = (x + 0.5 - cx) / s;
            const std::uint32_t old = row[x];
            const std::uint32_t a = canvas::alpha_of(old);
            const double along = g * (ca * u + sa * v), across = ca * v - sa * u;
            if (!(std::abs(along) <= hw - 1 && std::abs(across) <= hh - 1 && a > 0)) continue;
            const double t = along / hw;
            double slope_along;
            if (t <= 0) {
                slope_along = 0.04;
            } else if (t < 0.78) {
                const double q = t / 0.78;
                slope_along = 1.92 * rk.width * q * (1 - q) / (0.78 * hw);
            } else {
                const double q = (t - 0.78) / 0.22;
                slope_along = -0.768 * rk.width * q * q / (0.22 * hw);
            }
            const double e = std::clamp((std::abs(across) - (hh - 5)) / 5, 0.0, 1.0);
            const double slope_across = std::copysign(1.4 * e * e, across);
            const double len = std::sqrt(slope_along * slope_along + slope_across * slope_across + 1);
            const double p = g * -slope_along / len, q = -slope_across / len, r = 1 / len;
            const double nx = ca * p - sa * q, ny = sa * p + ca * q, nz = r;
            const double diffuse = (0.7 * std::max(nx * l2x + ny * l2y + nz * l2z, 0.0) + 0.3) / 0.7912296129747437;
            const double specular = 60 * std::pow(std::max(nx * l1x + ny * l1y + nz * l1z, 0.0), 28) * a / 255.0;
            const auto channel = [&](std::uint32_t c) {
                return std::min(byte_of(specular + diffuse * c), a);
            };
            row[x] = (a << 24) | (channel(canvas::red_of(old)) << 16) | (channel(canvas::green_of(old)) << 8) |
                     channel(canvas::blue_of(old));
        }
    }
    target.mark_dirty();
}

// ---- Rasterising layers -----------------------------------------------------------

namespace {

// A floor or ceiling of a pixel coordinate, in range of a 32-bit position.
bool pixel_of(double v, std::int64_t& out) noexcept {
    if (!std::isfinite(v) || std::abs(v) > 1e9) return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

} // namespace

skin::Pictures& Renderer::pictures() {
    if (!pictures_) pictures_.emplace(skin::Pictures::load());
    return *pictures_;
}

std::size_t Renderer::placed_bytes() const noexcept {
    std::size_t n = 0;
    for (const Placed& p : placed_) n += static_cast<std::size_t>(p.pixels.stride()) * p.pixels.height();
    return n;
}

namespace {

// One element of the shared definitions block: its id, its text and the ids
// it refers to (gradient hrefs, url() references).
struct Definition {
    std::string id;
    std::string text;
    std::vector<std::string> refs;
};

// Every id a piece of SVG text refers to through url(#id) or href='#id'.
void references(std::string_view text, std::vector<std::string>& out) {
    const auto scan = [&](std::string_view opener, std::string_view closers) {
        for (std::size_t at = text.find(opener); at != std::string_view::npos; at = text.find(opener, at)) {
            at += opener.size();
            const std::size_t end = text.find_first_of(closers, at);
            if (end == std::string_view::npos) return;
            out.emplace_back(text.substr(at, end - at));
        }
    };
    scan("url(#", ")");
    scan("href='#", "'");
    scan("href=\"#", "\"");
}

// The shared definitions split into their top-level elements, once.
const std::vector<Definition>& shared_definitions() {
    static const std::vector<Definition>* all = [] {
        auto* list = new std::vector<Definition>;
        const std::string text = svg::defs();
        std::string_view rest = text;
        if (rest.starts_with("<defs>")) rest.remove_prefix(6);
        while (rest.starts_with("<") && !rest.starts_with("</defs>")) {
            const std::size_t name_end = rest.find_first_of(" />");
            const std::string_view name = rest.substr(1, name_end - 1);
            const std::size_t open_end = rest.find('>');
            if (name_end == std::string_view::npos || open_end == std::string_view::npos) break;
            std::size_t end = open_end + 1;
            if (rest[open_end - 1] != '/') {
                const std::string closing = "</" + std::string(name) + ">";
                const std::size_t close = rest.find(closing);
                if (close == std::string_view::npos) break;
                end = close + closing.size();
            }
            Definition d;
            d.text = std::string(rest.substr(0, end));
            const std::size_t id_at = d.text.find(" id='");
            if (id_at != std::string::npos) {
                const std::size_t from = id_at + 5;
                d.id = d.text.substr(from, d.text.find('\'', from) - from);
            }
            references(d.text, d.refs);
            list->push_back(std::move(d));
            rest.remove_prefix(end);
        }
        return list;
    }();
    return *all;
}

} // namespace

std::string definitions_for(std::string_view body) {
    const std::vector<Definition>& all = shared_definitions();
    std::vector<std::string> wanted;
    references(body, wanted);
    if (wanted.empty()) return {};
    // Definitions that wanted ones refer to are wanted too.
    std::vector<bool> take(all.size(), false);
    for (std::size_t k = 0; k < wanted.size(); ++k)
        for (std::size_t i = 0; i < all.size(); ++i)
            if (!take[i] && all[i].id == wanted[k]) {
                take[i] = true;
                wanted.insert(wanted.end(), all[i].refs.begin(), all[i].refs.end());
            }
    std::string out;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (take[i]) out += all[i].text;
    return out.empty() ? out : "<defs>" + out + "</defs>";
}

bool Renderer::draw_svg(canvas::Picture& target, const std::string& text, const art::Layer& layer,
                        std::int32_t px0, std::int32_t py0) const {
    std::string body;
    art::write(body, "<g transform='translate({} {})'>{}</g>", layer.anchor.x, layer.anchor.y, text);
    // Only the shared definitions the body refers to are parsed: the others
    // cannot change the picture, and parsing all of them cost most of a small layer.
    const std::string doc =
        art::document_with({px0 / scale_, py0 / scale_, target.width() / scale_, target.height() / scale_},
                           static_cast<std::uint32_t>(target.width()), static_cast<std::uint32_t>(target.height()),
                           definitions_for(body), body);
    const auto parsed = canvas::svg::Document::parse(doc, fonts_->database(), fonts::family);
    if (!parsed) return false;
    parsed->render(target);
    return true;
}

const canvas::Picture* Renderer::piece(std::vector<Cached>& cache, const std::string& text, const art::Layer& layer,
                                       std::int32_t px0, std::int32_t py0, std::int32_t w, std::int32_t h) {
    for (const Cached& c : cache)
        if (c.x == px0 && c.y == py0 && c.w == w && c.h == h && c.key == text) return &c.pixels;
    auto made = canvas::Picture::make(w, h);
    if (!made) return nullptr;
    if (!draw_svg(*made, text, layer, px0, py0)) return nullptr;
    cache.push_back({text, px0, py0, w, h, std::move(*made)});
    return &cache.back().pixels;
}

const Renderer::Placed* Renderer::placement(const art::Sprite& sp, std::uint32_t pw, std::uint32_t ph, double dx,
                                           double dy) {
    const float angle = static_cast<float>(sp.angle), k = static_cast<float>(sp.scale);
    const auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    for (Placed& p : placed_)
        if (same(p.angle, angle) && same(p.scale, k) && p.part == sp.part && p.pw == pw && p.ph == ph &&
            p.dx == dx && p.dy == dy && p.flip_x == sp.flip_x && p.flip_y == sp.flip_y) {
            p.stamp = clock_;
            return &p;
        }
    if (!std::isfinite(angle) || !std::isfinite(k) || !std::isfinite(dx) || !std::isfinite(dy)) return nullptr;
    const canvas::Picture& picture = pictures().part(sp.part, pw, ph);
    const canvas::Transform t =
        canvas::Transform::translate(static_cast<float>(dx), static_cast<float>(dy)) * canvas::Transform::rotate(angle) *
        canvas::Transform::scale(sp.flip_x ? -k : k, sp.flip_y ? -k : k) *
        canvas::Transform::translate(-static_cast<double>(pw) / 2, -static_cast<double>(ph) / 2);
    double minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
    for (const canvas::Point corner : {canvas::Point{0, 0}, canvas::Point{static_cast<double>(pw), 0},
                                       canvas::Point{0, static_cast<double>(ph)},
                                       canvas::Point{static_cast<double>(pw), static_cast<double>(ph)}}) {
        const canvas::Point q = t.apply(corner);
        minx = std::min(minx, q.x);
        miny = std::min(miny, q.y);
        maxx = std::max(maxx, q.x);
        maxy = std::max(maxy, q.y);
    }
    std::int64_t fx, fy, cx, cy;
    if (!pixel_of(std::floor(minx), fx) || !pixel_of(std::floor(miny), fy) || !pixel_of(std::ceil(maxx), cx) ||
        !pixel_of(std::ceil(maxy), cy))
        return nullptr;
    const std::int64_t bw = std::max<std::int64_t>(cx - fx + 2, 1), bh = std::max<std::int64_t>(cy - fy + 2, 1);
    if (bw > 1000000 || bh > 1000000) return nullptr;
    auto made = canvas::Picture::make(static_cast<int>(bw), static_cast<int>(bh));
    if (!made) return nullptr;
    canvas::DrawOptions o;
    o.transform = canvas::Transform::translate(static_cast<double>(1 - fx), static_cast<double>(1 - fy)) * t;
    o.filter = canvas::Filter::Best;
    canvas::draw(*made, picture, o);
    const std::size_t bytes = static_cast<std::size_t>(made->stride()) * static_cast<std::size_t>(made->height());
    std::size_t held = placed_bytes();
    while (held + bytes > placed_limit_ && !placed_.empty()) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < placed_.size(); ++i)
            if (placed_[i].stamp < placed_[oldest].stamp) oldest = i;
        held -= static_cast<std::size_t>(placed_[oldest].pixels.stride()) * placed_[oldest].pixels.height();
        if (oldest + 1 != placed_.size()) placed_[oldest] = std::move(placed_.back());
        placed_.pop_back();
    }
    placed_.push_back({angle, k, sp.part, pw, ph, dx, dy, sp.flip_x, sp.flip_y, static_cast<std::int32_t>(fx - 1),
                       static_cast<std::int32_t>(fy - 1), std::move(*made), clock_});
    return &placed_.back();
}

namespace {

std::size_t bytes_of(const canvas::Picture& p) noexcept {
    return static_cast<std::size_t>(p.stride()) * static_cast<std::size_t>(p.height());
}

// A copy of a picture (in the spare's storage where that holds it), or none
// without memory.
std::optional<canvas::Picture> copy_of(const canvas::Picture& p, canvas::Picture* spare = nullptr) {
    auto made = spare != nullptr && spare->fits(p.width(), p.height()) ? canvas::Picture::reuse(*spare, p.width(), p.height())
                                                                       : canvas::Picture::make(p.width(), p.height());
    if (!made) return std::nullopt;
    p.flush();
    for (int y = 0; y < p.height(); ++y) std::copy(p.row(y), p.row(y) + p.width(), made->row(y));
    made->mark_dirty();
    return std::move(*made);
}

} // namespace

std::size_t Renderer::snapshot_bytes() const noexcept {
    std::size_t n = 0;
    for (const Snapshot& k : snapshots_) n += bytes_of(k.raster.pixels);
    return n;
}

// The layer rasterised, from the snapshots when it is there (least recently
// used out first when the bound is reached).
std::optional<Raster> Renderer::kept(const art::Layer& layer, canvas::Picture* spare) {
    for (Snapshot& k : snapshots_)
        if (k.layer == layer) {
            k.stamp = clock_;
            auto pixels = copy_of(k.raster.pixels, spare);
            if (pixels) return Raster{k.raster.x, k.raster.y, std::move(*pixels)};
            break;
        }
    std::optional<Raster> r = rasterise(layer);
    if (!r) return r;
    const std::size_t bytes = bytes_of(r->pixels);
    if (bytes > snapshot_bound) return r;
    auto pixels = copy_of(r->pixels);
    if (!pixels) return r;
    std::size_t held = snapshot_bytes();
    while (held + bytes > snapshot_bound && !snapshots_.empty()) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < snapshots_.size(); ++i)
            if (snapshots_[i].stamp < snapshots_[oldest].stamp) oldest = i;
        held -= bytes_of(snapshots_[oldest].raster.pixels);
        if (oldest + 1 != snapshots_.size()) snapshots_[oldest] = std::move(snapshots_.back());
        snapshots_.pop_back();
    }
    snapshots_.push_back({layer, Raster{r->x, r->y, std::move(*pixels)}, clock_});
    return r;
}

std::optional<Raster> Renderer::rasterise(const art::Layer& layer) {
    const double s = scale_;
    std::int64_t px0, py0, px1, py1;
    if (!pixel_of(std::floor((layer.anchor.x + layer.bounds.x0) * s), px0) ||
        !pixel_of(std::floor((layer.anchor.y + layer.bounds.y0) * s), py0) ||
        !pixel_of(std::ceil((layer.anchor.x + layer.bounds.x1) * s), px1) ||
        !pixel_of(std::ceil((layer.anchor.y + layer.bounds.y1) * s), py1))
        return std::nullopt;
    const std::int64_t w64 = std::max<std::int64_t>(px1 - px0, 1), h64 = std::max<std::int64_t>(py1 - py0, 1);
    if (w64 > 1000000 || h64 > 1000000) return std::nullopt;
    const auto x = static_cast<std::int32_t>(px0), y = static_cast<std::int32_t>(py0);
    const auto w = static_cast<std::int32_t>(w64), h = static_cast<std::int32_t>(h64);
    // A new picture each time, not an old slot's storage cleared by hand: the
    // rasteriser treats a picture it made transparent differently from one
    // cleared by us, and the pixels would not be the same to the bit.
    auto made = canvas::Picture::make(w, h);
    if (!made) return std::nullopt;
    canvas::Picture& out = *made;
    if (!layer.svg.empty() && !draw_svg(out, layer.svg, layer, x, y)) return std::nullopt;
    ++clock_;
    for (const art::Sprite& sp : layer.sprites) {
        const double pwd = std::round(s * sp.w), phd = std::round(s * sp.h);
        const auto side = [](double v) {
            return v >= 1 ? (v < 1e6 ? static_cast<std::uint32_t>(v) : 1000000u) : 1u;
        };
        const std::uint32_t pw = side(pwd), ph = side(phd);
        const double dx = (layer.anchor.x + sp.x) * s - static_cast<double>(x);
        const double dy = (layer.anchor.y + sp.y) * s - static_cast<double>(y);
        if (const Placed* p = placement(sp, pw, ph, dx, dy))
            put(out, p->pixels, p->x, p->y, static_cast<float>(sp.opacity));
    }
    const float acx = static_cast<float>(layer.anchor.x * s - x), acy = static_cast<float>(layer.anchor.y * s - y);
    for (const art::Light& light : layer.lights) {
        const canvas::Picture* glow = piece(glow_cache_, light.glow.svg(), layer, x, y, w, h);
        if (!glow) return std::nullopt;
        const float k = static_cast<float>(light.scale);
        if (k == 1.0f) {
            put(out, *glow, 0, 0, static_cast<float>(light.opacity));
        } else {
            if (!std::isfinite(k)) continue;
            canvas::DrawOptions o;
            o.transform = canvas::Transform::translate(acx, acy) * canvas::Transform::scale(k, k) *
                          canvas::Transform::translate(-acx, -acy);
            o.opacity = art::unit(light.opacity);
            o.filter = canvas::Filter::Best;
            canvas::draw(out, *glow, o);
        }
    }
    for (const art::Overlay& ov : layer.overlays) {
        const canvas::Picture* piece_pixels = piece(overlay_cache_, ov.svg, layer, x, y, w, h);
        if (!piece_pixels) return std::nullopt;
        if (ov.blend == 0) {
            put(out, *piece_pixels, 0, 0, 1.0f);
        } else {
            canvas::DrawOptions o;
            o.blend = ov.blend == 1 ? canvas::Blend::ColorDodge : canvas::Blend::Multiply;
            o.filter = canvas::Filter::Nearest;
            canvas::draw(out, *piece_pixels, o);
        }
    }
    for (const ultra::Drawn& d : layer.drawn) ultra::draw(d, out, acx, acy, static_cast<float>(s));
    const double cx = layer.anchor.x * s - static_cast<double>(x), cy = layer.anchor.y * s - static_cast<double>(y);
    if (layer.wheel) shade_wheel(out, cx, cy, s, layer.wheel->rotation, layer.wheel->style != 0);
    if (layer.rocker) shade_rocker(out, cx, cy, s, *layer.rocker);
    if (!layer.top.empty() && !draw_svg(out, layer.top, layer, x, y)) return std::nullopt;
    return Raster{x, y, std::move(out)};
}

} // namespace zt41_panel::render

// ---- The renderer ------------------------------------------------------------------

namespace zt41_panel::render {

namespace {

double positive(double v) noexcept { return std::isfinite(v) && v > 0 ? v : 1.0; }

// The learn ring's rectangle around a control's centre, before growing.
learn::Rect ring_rect(const controls::Control& c) noexcept {
    switch (c.kind) {
    case controls::Kind::Knob: {
        const double r = c.flag != 0 ? 65 : 54;
        return {-(r + 3), -(r + 3), r + 6, r + 8};
    }
    case controls::Kind::Rotary: return {-62, -62, 63, 64};
    case controls::Kind::Rocker:
    case controls::Kind::Lever: return {-(c.w / 2 + 4), -(c.h / 2 + 4), c.w / 2 + 4, c.h / 2 + 4};
    case controls::Kind::Wheel: return {-54.5, -129.75, 54.5, 129.75};
    }
    return {0, 0, 0, 0};
}

Damage rect_of(const Slot& slot) noexcept {
    const canvas::Picture& p = *slot.pixels;
    return {slot.x, slot.y, slot.x + p.width(), slot.y + p.height()};
}

} // namespace

Renderer::Renderer(std::uint8_t look, bool lettering, double scale, double factor)
    : fonts_(std::make_unique<fonts::Fonts>()), layout_(art::Layout::measure_in(*fonts_, lettering)),
      scale_(positive(scale)), factor_(positive(factor)), look_(look) {}

Renderer Renderer::with_look(std::uint8_t look, bool lettering, double scale, double factor) {
    Renderer r(look, lettering, scale, factor);
    r.draw_background();
    return r;
}

void Renderer::draw_background(unsigned threads) { paint_background(threads, {}); }

void Renderer::paint_background(unsigned threads, const std::function<void()>& decoded,
                                const std::atomic<bool>* stop) {
    // The last background's and frame's buffers are drawn into again where
    // the size is unchanged: fresh pages of this size cost more than the copy.
    Spares spares{std::move(background_), std::move(frame_)};
    if (look_ == 1) {
        std::optional<Materials> m;
        background_ = worn_background(
            layout_, scale_, *fonts_,
            [&]() -> const Materials* {
                if (decoded) decoded();
                m = materials(pictures());
                return &*m;
            },
            &spares, threads, stop);
    } else {
        background_ = render::background(look_, layout_, scale_, *fonts_, nullptr, &spares, threads);
    }
    const Size size{background_.width(), background_.height()};
    if (fits(&spares.scratch, size)) {
        frame_ = frame_of(size, &spares.scratch);
        background_.flush();
        frame_.flush();
        const auto bytes = static_cast<std::size_t>(background_.width()) * 4;
        for (int y = 0; y < background_.height(); ++y) std::memcpy(frame_.row(y), background_.row(y), bytes);
        frame_.mark_dirty();
    } else {
        frame_ = background_;
    }
}

void Renderer::rescale(double scale, double factor) {
    scale = positive(scale);
    factor = positive(factor);
    if (scale == scale_ && factor == factor_) return;
    scale_ = scale;
    factor_ = factor;
    slots_.clear();
    last_.reset();
    if (pictures_) pictures_->clear_cache();
    glow_cache_.clear();
    overlay_cache_.clear();
    placed_.clear();
    snapshots_.clear();
    draw_background();
}

namespace {

// The wheel position a control's art is drawn with: the pitch wheel the first
// of the scene's wheels, the modulation wheel the second, others 0.
double wheel_input(const Scene& scene, const controls::Control& c) noexcept {
    if (c.kind != controls::Kind::Wheel) return 0;
    return c.flag != 0 ? scene.wheels[0] : scene.wheels[1];
}

// Whether control row i is drawn dimmed.
bool dimmed(const Scene& scene, std::size_t i) noexcept {
    const std::string_view id = controls::table[i].id;
    if (id == "feedback") return controls::feedback_silent(scene.values);
    if (id == "double") return scene.double_inactive;
    if (id == "voices") return scene.voices_inactive;
    return false;
}

bool same(double a, double b) noexcept { return a == b; }

// Whether fixed slot i's art takes only a few forms whatever the scene:
// switch positions, on and off, the plate.
bool few_forms(std::size_t i) noexcept {
    if (i < controls::count) {
        const controls::Kind k = controls::table[i].kind;
        return k == controls::Kind::Rocker || k == controls::Kind::Lever || k == controls::Kind::Rotary;
    }
    return i == 55 || i == 56 || i == 60;
}

// Whether fixed slot i's art has the same inputs in both scenes (and so the
// same layer): its value, wheel and dimming, or the lamp, window or plate state.
bool same_inputs(const Scene& a, const Scene& b, std::size_t i) noexcept {
    if (i < controls::count) {
        const controls::Control& c = controls::table[i];
        return same(a.values[i], b.values[i]) && same(wheel_input(a, c), wheel_input(b, c)) &&
               dimmed(a, i) == dimmed(b, i);
    }
    switch (i) {
    case 55:
    case 56: return a.power == b.power;
    case 57: return same(a.overload, b.overload);
    case 58:
    case 59: return a.opening == b.opening;
    default: return true;
    }
}

} // namespace

std::vector<art::Layer> Renderer::layers(const Scene& scene, const std::vector<bool>* reuse) const {
    std::vector<art::Layer> out(fixed_slots);
    const bool worn = look_ != 0;
    const auto wanted = [&](std::size_t i) { return !reuse || !(*reuse)[i]; };
    for (std::size_t i = 0; i < controls::count; ++i) {
        if (!wanted(i)) continue;
        const controls::Control& c = controls::table[i];
        const double wheel = wheel_input(scene, c);
        art::Layer l = worn ? art::control_worn(c, scene.values[i], wheel) : art::control(c, scene.values[i], wheel);
        if (dimmed(scene, i)) {
            if (worn)
                art::write(l.top, "<circle r='{}' fill='#000' fill-opacity='0.5'/>", 55.0);
            else
                l.svg = "<g opacity='0.5'>" + l.svg + "</g>";
        }
        out[i] = std::move(l);
    }
    if (wanted(55)) out[55] = worn ? art::power_worn(scene.power) : art::power(scene.power);
    if (wanted(56)) out[56] = worn ? art::lamp_worn(scene.power) : art::lamp(scene.power);
    if (wanted(57)) out[57] = worn ? art::overload_worn(scene.overload) : art::overload(scene.overload);
    if (wanted(58) || wanted(59)) {
        if (worn) {
            auto both = ultra::ultra_worn(scene.opening);
            out[58] = std::move(both[0]);
            out[59] = std::move(both[1]);
        } else {
            out[58] = ultra::ultra(scene.opening);
            art::Layer empty;
            empty.anchor = {ultra::centre_x, ultra::centre_y};
            out[59] = std::move(empty);
        }
    }
    if (wanted(60)) out[60] = worn ? art::plate_worn() : art::plate();
    if (scene.ringed && *scene.ringed < controls::count) {
        const controls::Control& c = controls::table[*scene.ringed];
        learn::Rect r = ring_rect(c);
        r = {r.x0 - 8, r.y0 - 8, r.x1 + 8, r.y1 + 8};
        const auto [cx, cy] = c.centre();
        out.push_back(learn::ring_around(r, cx, cy));
    }
    if (scene.tip) {
        const double size = (layout_.lettering ? 15.0 : 12.0) * factor_ / scale_;
        out.push_back(art::tip(*fonts_, scene.tip->text, scene.tip->x, scene.tip->y, size));
    }
    if (scene.note) out.push_back(learn::note(*fonts_, *scene.note));
    if (scene.menu) out.push_back(learn::menu(*fonts_, *scene.menu));
    return out;
}

namespace {

// Joins rectangles less than `gap` pixels apart into their union until no two are.
void join(std::vector<Damage>& rects, std::int32_t gap) {
    bool merged = true;
    while (merged) {
        merged = false;
        for (std::size_t i = 0; i < rects.size() && !merged; ++i)
            for (std::size_t j = i + 1; j < rects.size(); ++j) {
                const Damage& a = rects[i];
                const Damage& b = rects[j];
                if (a.x0 - gap < b.x1 && b.x0 - gap < a.x1 && a.y0 - gap < b.y1 && b.y0 - gap < a.y1) {
                    rects[i] = {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
                    rects[j] = rects.back();
                    rects.pop_back();
                    merged = true;
                    break;
                }
            }
    }
}

} // namespace

void merge(std::vector<Damage>& rects) {
    join(rects, 8);
    if (rects.size() > 8) {
        Damage all = rects[0];
        for (const Damage& r : rects)
            all = {std::min(all.x0, r.x0), std::min(all.y0, r.y0), std::max(all.x1, r.x1), std::max(all.y1, r.y1)};
        rects.assign(1, all);
    }
}

void Renderer::recompose(const Damage& d) {
    const int fw = frame_.width(), fh = frame_.height();
    const int x0 = std::clamp(d.x0, 0, fw), x1 = std::clamp(d.x1, 0, fw);
    const int y0 = std::clamp(d.y0, 0, fh), y1 = std::clamp(d.y1, 0, fh);
    if (x0 >= x1 || y0 >= y1) return;
    const auto overlaps = [&](const Slot& s) {
        if (!s.pixels) return false;
        const Damage r = rect_of(s);
        return r.x0 < x1 && r.x1 > x0 && r.y0 < y1 && r.y1 > y0;
    };
    // The rectangle is rebuilt in place: the background's pixels, then every
    // overlapping slot through a view of the frame clipped to the rectangle.
    background_.flush();
    frame_.flush();
    for (int y = y0; y < y1; ++y) std::copy(background_.row(y) + x0, background_.row(y) + x1, frame_.row(y) + x0);
    auto view = canvas::Picture::wrap(frame_.row(y0) + x0, x1 - x0, y1 - y0, frame_.stride());
    if (view)
        for (const Slot& s : slots_)
            if (overlaps(s)) put(*view, *s.pixels, s.x - x0, s.y - y0, 1.0f);
    frame_.mark_dirty();
}

bool Renderer::render(const Scene& scene) {
    damage_.clear();
    rasterised_ = 0;
    if (last_ && *last_ == scene) return false;
    const bool first = !last_;
    // A fixed slot whose art inputs are those of the last scene holds the very
    // layer they would generate again: its text is not rebuilt.
    std::vector<bool> reuse(fixed_slots, false);
    if (last_ && slots_.size() >= fixed_slots)
        for (std::size_t i = 0; i < fixed_slots; ++i) reuse[i] = slots_[i].layer && same_inputs(*last_, scene, i);
    last_ = scene;
    std::vector<art::Layer> list = layers(scene, &reuse);
    bool changed = slots_.size() != list.size();
    while (slots_.size() > list.size()) {
        if (slots_.back().pixels) damage_.push_back(rect_of(slots_.back()));
        slots_.pop_back();
    }
    slots_.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        Slot& slot = slots_[i];
        if (i < fixed_slots && reuse[i]) continue;
        if (slot.layer && *slot.layer == list[i]) continue;
        if (slot.pixels) damage_.push_back(rect_of(slot));
        // A kept layer is copied into the slot's old storage where that holds it.
        canvas::Picture* spare = slot.pixels ? &*slot.pixels : nullptr;
        std::optional<Raster> r = i < fixed_slots && few_forms(i) ? kept(list[i], spare) : rasterise(list[i]);
        ++rasterised_;
        slot.layer = std::move(list[i]);
        if (r) {
            slot.x = r->x;
            slot.y = r->y;
            slot.pixels = std::move(r->pixels);
            damage_.push_back(rect_of(slot));
        } else {
            slot.pixels.reset();
        }
        changed = true;
    }
    // Pixels outside every changed slot's old and new rectangle keep their
    // composition, so only those rectangles (overlapping ones joined) are
    // rebuilt, even where the reported list has become one bounding rectangle.
    std::vector<Damage> rebuilt;
    if (first) {
        damage_.assign(1, Damage{0, 0, frame_.width(), frame_.height()});
        rebuilt = damage_;
    } else {
        rebuilt = damage_;
        join(rebuilt, 0);
        merge(damage_);
    }
    if (changed)
        for (const Damage& d : rebuilt) recompose(d);
    return changed;
}

void Renderer::draw_floating(canvas::Picture& target) const {
    if (slots_.size() < fixed_slots + 1) return;
    for (std::size_t i = fixed_slots; i < slots_.size(); ++i)
        if (slots_[i].pixels) put(target, *slots_[i].pixels, slots_[i].x, slots_[i].y, 1.0f);
}

} // namespace zt41_panel::render
