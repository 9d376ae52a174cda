/*
 * Composes the drawer's still background at a given scale and shares it between users. The source
 * pictures are loaded first, the display glass being evened out and shrunk on the way. Composition
 * then stacks layers in a fixed order on one pixel buffer: face grain, vector frames and shadows,
 * headings, glass with unlit dots for each screen, key caps, and labels. Several layers overwrite
 * or cover what lies beneath, so the order matters. Code that touches rows of an already drawn
 * picture calls flush first and mark_dirty after writing. Finished stills are found again through
 * a locked table of weak pointers keyed by scale.
 */
#include "zt41_panel/presets/drawer_still.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "canvas/draw.hpp"
#include "canvas/png.hpp"
#include "canvas/svg.hpp"
#include "kelmer_materials/paint.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/presets/drawer_layout.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/skin.hpp"
#include "zt41_panel/stop.hpp"

namespace zt41_panel::presets::drawer {

namespace {

// The dereference after the check relies on stop not returning; the same holds for picture_or_stop
// below.
canvas::Picture decoded(std::span<const std::uint8_t> bytes) {
    auto picture = canvas::decode_png(bytes);
    if (!picture) stop("a built-in picture decodes");
    return std::move(*picture);
}

canvas::Picture picture_or_stop(int w, int h, const char* message) {
    auto p = canvas::Picture::make(w, h);
    if (!p) stop(message);
    return std::move(*p);
}

// A positive finite pixel count rounded (halves away from zero) into 1..limit.
int pixels(double v, int limit) {
    // The negated test also sends NaN to 1, and the limit is tested before the cast, so no
    // out-of-range double reaches int. The cast itself only truncates, so callers round or ceil
    // first.
    if (!(v >= 1.0)) return 1;
    return v >= limit ? limit : static_cast<int>(v);
}

// round(v) clamped into 0..limit; v is finite.
int clamped(double v, int limit) {
    // Screen edges go through here, so a pane partly outside the frame is cut at 0 or at the limit
    // instead of giving indices outside the picture.
    const double r = std::round(v);
    if (!(r > 0.0)) return 0;
    return r >= limit ? limit : static_cast<int>(r);
}

// The smoothing's factor for each line of the given mean brightnesses: the
// mean of the up to 49 lines around it over its own (1 where its own is not
// positive; NaN means only for empty lines, left alone).
std::vector<double> line_factors(const std::vector<double>& mean) {
    const std::size_t lines = mean.size();
    std::vector<double> factor(lines);
    for (std::size_t i = 0; i < lines; ++i) {
        const std::size_t from = i >= 24 ? i - 24 : 0, to = std::min(lines, i + 25);
        double sum = 0;
        for (std::size_t j = from; j < to; ++j) sum += mean[j];
        const double local = sum / static_cast<double>(to - from);
        // A line darker than its surroundings is lifted and a brighter one lowered: a mean of 10
        // among a local mean of 12 gives 1.2. The comparison is false for NaN as well, which
        // therefore gives 1.
        factor[i] = mean[i] > 0 ? local / mean[i] : 1.0;
    }
    return factor;
}

// A channel scaled by a factor, capped at 255: std::fmin(c * k, 255.0)
// written out (it is a library call here), the same for every value, NaN
// included.
inline float scaled(float c, double k) {
    // The product is taken in double because k is double, then narrowed to float. NaN fails the
    // comparison and comes out as 255, as fmin would give.
    const double v = c * k;
    return static_cast<float>(v < 255.0 ? v : 255.0);
}

// A plain sum of the channels is enough, since line_factors only uses ratios of these values and a
// constant divisor would cancel out.
inline double brightness(const Rgb& p) { return static_cast<double>(p[0]) + p[1] + p[2]; }

// The smoothing of a width x height picture (see smooth_glass) without a copy
// of it. reader(y) gives row y's reader, whose (x) is pixel (x, y) as Rgb;
// writer(y) gives row y's writer, whose (x, c) takes the smoothed value of
// pixel (x, y) once it has been read for the last time, so rows may be
// written where they are read. The row pass's values are made again where
// the column pass needs them, so every line's sums run in the same order as
// over a copy and the result is the same to the bit.
template <class Reader, class Writer>
void smooth(std::size_t width, std::size_t height, Reader reader, Writer writer) {
    // Works in three passes: row means, column means of the row-corrected values, then the output.
    // Nothing is written before the third pass, which is what lets reader and writer share one
    // buffer. Width and height must not be zero, as both are divisors.
    std::vector<double> row_mean(height);
    for (std::size_t y = 0; y < height; ++y) {
        const auto in = reader(y);
        double sum = 0;
        for (std::size_t x = 0; x < width; ++x) sum += brightness(in(x));
        row_mean[y] = sum / static_cast<double>(width);
    }
    const std::vector<double> row_factor = line_factors(row_mean);
    // Each column's sum runs down its rows in order, as the column pass does.
    std::vector<double> column_sum(width, 0.0);
    for (std::size_t y = 0; y < height; ++y) {
        const auto in = reader(y);
        const double k = row_factor[y];
        for (std::size_t x = 0; x < width; ++x) {
            const Rgb p = in(x);
            // The row-corrected value is capped and narrowed to float exactly as in the last pass,
            // so the column factors are worked out from the same values they are later applied to.
            column_sum[x] += brightness(Rgb{scaled(p[0], k), scaled(p[1], k), scaled(p[2], k)});
        }
    }
    std::vector<double> column_mean(width);
    for (std::size_t x = 0; x < width; ++x) column_mean[x] = column_sum[x] / static_cast<double>(height);
    const std::vector<double> column_factor = line_factors(column_mean);
    // Each pixel is read just before it is written and no other pixel is looked at, so working in
    // place is sound. The row factor must come first because of the cap between the two: 240 with
    // factors 1.2 and 0.5 becomes 288, capped to 255, then 127.5, not 144.
    for (std::size_t y = 0; y < height; ++y) {
        const auto in = reader(y);
        const auto out = writer(y);
        const double k = row_factor[y];
        for (std::size_t x = 0; x < width; ++x) {
            const Rgb p = in(x);
            const double t = column_factor[x];
            out(x, Rgb{scaled(scaled(p[0], k), t), scaled(scaled(p[1], k), t), scaled(scaled(p[2], k), t)});
        }
    }
}

// std::round of a smoothed channel (0..255, never NaN) as an integer: its
// whole part, and one more from a half up (exact for floats below 2^23).
inline std::uint32_t rounded_channel(float c) {
    // For 127.5 the whole part is 127 and the remainder 0.5, giving 128; 127.4 stays 127.
    const auto whole = static_cast<std::uint32_t>(c);
    return whole + (c - static_cast<float>(whole) >= 0.5f ? 1u : 0u);
}

// The widest a key's label may run, in panel units, before key_labels shrinks its font.
constexpr double key_room(PresetKey k) { return k == PresetKey::Init ? 120 : 148; }

// Face grain at 640 units a tile, mirrored at every tile edge.
void grain(canvas::Picture& still, const canvas::Picture& face, double s) {
    const int W = still.width(), H = still.height();
    const auto [gw, gh] = grain_size(face, s);
    canvas::Picture scaled = picture_or_stop(gw, gh, "a picture of at least a pixel");
    canvas::DrawOptions o;
    // The two axes have their own factors because gw and gh are rounded separately; this way the
    // face fills the tile exactly.
    o.transform = canvas::Transform::scale(static_cast<double>(gw) / face.width(), static_cast<double>(gh) / face.height());
    o.filter = canvas::Filter::Bilinear;
    canvas::draw(scaled, face, o);
    scaled.flush();
    const long tw = 2L * gw, th = 2L * gh;
    // The pattern repeats every two tiles, one plain and one mirrored. The remainder of a negative
    // number is negative in C++, hence the added tw and second remainder. At scale 1 with gw 640,
    // -320 becomes 960, so X = 320 lands on b = 0 and a tile edge falls there.
    const long o_x = ((-static_cast<long>(std::round(320 * s))) % tw + tw) % tw;
    still.flush();
    for (int Y = 0; Y < H; ++Y) {
        const long a = Y % th;
        // Past the tile's end the index runs backwards, so the edge row is used twice in a row:
        // both a = gh - 1 and a = gh read row gh - 1. Columns below do the same.
        const std::uint32_t* src = scaled.row(static_cast<int>(a < gh ? a : th - 1 - a));
        std::uint32_t* out = still.row(Y);
        for (int X = 0; X < W; ++X) {
            const long b = (X + o_x) % tw;
            // Plain assignment, not blending: whatever the still held is lost, so the grain has to
            // be the first layer.
            out[X] = src[b < gw ? b : tw - 1 - b];
        }
    }
    still.mark_dirty();
}

// Returns SVG markup in panel units; svg_over does the scaling. The key shadows belong to this
// layer because the caps are painted over them later.
std::string frame_layer() {
    std::string svg =
        "<defs><linearGradient id='rail-shade' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='#000' "
        "stop-opacity='0.6'/><stop offset='1' stop-color='#000' stop-opacity='0'/></linearGradient>"
        "<linearGradient id='bz-frame' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='#2c2a27'/>"
        "<stop offset='0.5' stop-color='#1a1917'/><stop offset='1' stop-color='#0e0d0c'/></linearGradient>"
        "<linearGradient id='bz-edge' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='#fff' "
        "stop-opacity='0.28'/><stop offset='0.45' stop-color='#fff' stop-opacity='0.04'/><stop offset='1' "
        "stop-color='#000' stop-opacity='0.6'/></linearGradient></defs>";
    art::write(svg, "<rect x='0' y='0' width='15' height='{}' fill='url(#trim)'/>", HEIGHT);
    art::write(svg, "<rect x='{}' y='0' width='28' height='{}' fill='url(#trim)'/>", 3080.0, HEIGHT);
    art::write(svg, "<rect x='0' y='{}' width='{}' height='6' fill='url(#trim)'/>", 728.0, WIDTH);
    art::write(svg, "<rect x='0' y='0' width='{}' height='14' fill='url(#rail-shade)'/>", WIDTH);
    for (const Screen& sc : screens) {
        const double x = sc.x, y = sc.y, w = sc.w, h = sc.h;
        // The shadow reaches further out on the right and at the bottom than at the left and top,
        // so the frame appears lit from the upper left.
        soft_shadow(svg, {x - 4.5, y - 3, w + 12, h + 12}, {x - 4, y - 4, w + 8, h + 8, 6}, 8, 2.5, 0.55);
        svg += "<path d='";
        rounded(svg, x - 6, y - 6, w + 12, h + 12, 8);
        rounded(svg, x - 2, y - 2, w + 4, h + 4, 5);
        svg += "' fill-rule='evenodd' fill='url(#bz-frame)'/><path d='";
        rounded(svg, x - 5.4, y - 5.4, w + 10.8, h + 10.8, 7.5);
        svg += "' fill='none' stroke='url(#bz-edge)' stroke-width='1.2'/><path d='";
        // The dark lip runs from 2 units outside the screen to 3 inside. The glass later covers
        // its inner part except at the rounded corners, where the lip shows through instead of the
        // face grain.
        rounded(svg, x - 2, y - 2, w + 4, h + 4, 5);
        rounded(svg, x + 3, y + 3, w - 6, h - 6, 1);
        svg += "' fill-rule='evenodd' fill='#050504'/>";
    }
    for (const Key& k : keys) {
        const double x0 = k.cx - k.w / 2, y0 = k.cy - k.h / 2;
        // The shadow is the key's outline moved 3 right and 5 down, with a hole 8 units in from
        // the key's edges, an area the cap covers.
        soft_shadow(svg, {x0 + 3, y0 + 5, k.w, k.h}, {x0 + 8, y0 + 8, k.w - 16, k.h - 16, 4}, 9, 3, 0.6);
    }
    return svg;
}

// A copy of the top `rows` rows of a picture.
canvas::Picture top_of(const canvas::Picture& p, int rows) {
    // The caller must keep rows within the picture's height, as the row copies are not checked
    // against it.
    canvas::Picture out = picture_or_stop(p.width(), rows, "a picture of at least a pixel");
    p.flush();
    for (int y = 0; y < rows; ++y) std::copy_n(p.row(y), p.width(), out.row(y));
    out.mark_dirty();
    return out;
}

void headings(canvas::Picture& still, double s, const SvgOptions& options) {
    // A strip 50 units high is enough for size 26 text centred at 31. The text is drawn on this
    // separate strip so that worn_into can work on it together with a copy of the still beneath.
    // If the strip cannot be made, the headings are left out and the still is made without them.
    const int rows = std::min(still.height(), pixels(std::ceil(50 * s), still.height()));
    auto print = canvas::Picture::make(still.width(), rows);
    if (!print) return;
    std::string svg;
    for (const auto& [text, x] : {std::pair{"FIND", 63.0}, {"PRESETS", 814.0}, {"PRESET", 2354.0}})
        art::write(svg,
                   "<text x='{}' y='{}' font-family='{}' font-size='{}' font-weight='700' text-anchor='{}' "
                   "dominant-baseline='central' fill='{}'>{}</text>",
                   x, 31.0, fonts::family, 26.0, "start", "#ebe6d8", text);
    svg_over(s, *print, svg, options);
    render::worn_into(*print, top_of(still, rows));
    render::put(still, *print, 0, 0, 0.94f);
}

// The glass pane over one screen, corners cut round.
void glass_pane(canvas::Picture& still, const canvas::Picture& glass, const Screen& sc, double s) {
    const int W = still.width(), H = still.height();
    const int gw = glass.width(), gh = glass.height();
    // Takes the larger of the two ratios so the glass covers the whole pane, centred, with the
    // excess cropped. A 100 x 100 glass on a 300 x 100 pane gets o = 3 and loses 100 pixel rows at
    // the top and at the bottom.
    const double o = std::max(s * sc.w / gw, s * sc.h / gh);
    const double ox = s * sc.x + (s * sc.w - o * gw) / 2, oy = s * sc.y + (s * sc.h - o * gh) / 2;
    const int x0 = clamped(s * sc.x, W), x1 = clamped(s * sc.x + s * sc.w, W);
    const int y0 = clamped(s * sc.y, H), y1 = clamped(s * sc.y + s * sc.h, H);
    if (x0 >= x1 || y0 >= y1) return;
    glass.flush();
    // Every source row sampled across the pane's columns: channel x 0.6, 8 fraction bits.
    const int cols = x1 - x0;
    // Sampling across the columns is done once for every glass row; the loop over output rows then
    // only has to mix two ready rows.
    std::vector<std::uint32_t> across(static_cast<std::size_t>(gh) * cols * 3);
    for (int X = x0; X < x1; ++X) {
        // Maps the output pixel's centre to glass coordinates, where whole numbers are pixel
        // centres. The clamp repeats the border pixels, and at the last column c1 equals c0.
        const double c = std::clamp((X + 0.5 - ox) / o - 0.5, 0.0, static_cast<double>(gw - 1));
        const int c0 = static_cast<int>(std::floor(c)), c1 = std::min(c0 + 1, gw - 1);
        const double t = c - c0;
        for (int r = 0; r < gh; ++r) {
            const std::uint32_t a = glass.row(r)[c0], b = glass.row(r)[c1];
            for (int ch = 0; ch < 3; ++ch) {
                const int shift = 16 - 8 * ch;
                const double v = ((a >> shift) & 0xff) * (1 - t) + ((b >> shift) & 0xff) * t;
                across[(static_cast<std::size_t>(r) * cols + (X - x0)) * 3 + ch] =
                    static_cast<std::uint32_t>(std::round(v * 0.6 * 256));
            }
        }
    }
    const double e = 4 * s;
    still.flush();
    for (int Y = y0; Y < y1; ++Y) {
        const double r = std::clamp((Y + 0.5 - oy) / o - 0.5, 0.0, static_cast<double>(gh - 1));
        const int r0 = static_cast<int>(std::floor(r)), r1 = std::min(r0 + 1, gh - 1);
        const std::uint32_t f = static_cast<std::uint32_t>(std::floor(256 * (r - r0)));
        int from = x0, to = x1;
        // d is how far the pixel row's centre lies beyond the centres of the corner arcs, positive
        // only within 4 units of the top or bottom. The circle then gives the inset: at scale 1,
        // with the pane starting on a whole row, the first row has d = 3.5 and an inset of about
        // 2.06, so 2 pixels are left uncovered on each side.
        const double d = std::max(e + s * sc.y - (Y + 0.5), e - (s * sc.y + s * sc.h) + (Y + 0.5));
        if (d > 0) {
            const double inset = e - std::sqrt(std::max(e * e - d * d, 0.0));
            from = std::max(from, clamped(s * sc.x + inset, W));
            to = std::min(to, clamped(s * sc.x + s * sc.w - inset, W));
        }
        std::uint32_t* out = still.row(Y);
        const std::uint32_t* row0 = &across[static_cast<std::size_t>(r0) * cols * 3];
        const std::uint32_t* row1 = &across[static_cast<std::size_t>(r1) * cols * 3];
        for (int X = from; X < to; ++X) {
            std::uint32_t word = 0xff000000u;
            for (int ch = 0; ch < 3; ++ch) {
                const std::size_t i = static_cast<std::size_t>(X - x0) * 3 + ch;
                // The sum carries 16 fraction bits, 8 from each direction, and 32768 rounds it to
                // nearest. The largest entry, 39168 for a channel of 255, times 256 still fits 32
                // bits and gives 153, which is 255 x 0.6.
                const std::uint32_t v = std::min<std::uint32_t>((f * row1[i] + (256 - f) * row0[i] + 32768) / 65536, 255);
                word |= v << (16 - 8 * ch);
            }
            out[X] = word;
        }
    }
    still.mark_dirty();
}

// The unlit dots of one screen, faint amber, written pixel by pixel from one
// mask per vertical eighth of a pixel.
void unlit_grid(canvas::Picture& still, const Screen& sc, double s) {
    const int W = still.width(), H = still.height();
    const int n = sc.n(), m = sc.m();
    const double r = 0.36 * sc.pitch * s;
    const int reach = static_cast<int>(std::ceil(r)) + 1;
    double gain = 1;
    // For tiny dots the one-pixel soft edge covers more than the true disc, so the gain brings the
    // total back to the disc's area. With r = 0.5 only the centre pixel counts, e is 1 and the
    // gain is about 0.785.
    if (r < 2) {
        double e = 0;
        for (int dy = -reach; dy <= reach; ++dy)
            for (int dx = -reach; dx <= reach; ++dx)
                e += std::clamp(r - std::sqrt(double(dx * dx + dy * dy)) + 0.5, 0.0, 1.0);
        gain = e > 0 ? std::min(std::numbers::pi * r * r / e, 1.0) : 0.0;
    }
    const double first = s * sc.ox(), last = s * (sc.ox() + (n - 1) * sc.pitch);
    const int mx0 = static_cast<int>(std::floor(first - r - 1)), mx1 = static_cast<int>(std::ceil(last + r + 1));
    const int mw = mx1 - mx0, mh = 2 * reach + 2;  // rows base - reach .. base + reach + 1
    if (mw <= 0) return;
    std::array<std::vector<std::uint8_t>, 8> masks;
    for (int phase = 0; phase < 8; ++phase) {
        auto& mask = masks[phase];
        mask.assign(static_cast<std::size_t>(mw) * mh, 0);
        // Only the fraction of a dot row's vertical position matters to its shape, so eight masks
        // serve all rows of the screen.
        const double cy = reach + phase / 8.0;  // the dot centre, rows counted from the mask's top
        for (int i = 0; i < n; ++i) {
            const double cx = s * (sc.ox() + i * sc.pitch) - mx0;
            const int px0 = std::max(0, static_cast<int>(std::floor(cx - r - 1)));
            const int px1 = std::min(mw, static_cast<int>(std::ceil(cx + r + 1)));
            for (int y = 0; y < mh; ++y)
                for (int x = px0; x < px1; ++x) {
                    const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                    const double cover = std::clamp(r - d + 0.5, 0.0, 1.0) * gain;
                    // The mask holds opacity, not colour: a fully covered pixel gets 0.025 x 255 =
                    // 6.375, rounded to 6.
                    const auto v = static_cast<std::uint8_t>(std::round(cover * 0.025 * 255));
                    auto& slot = mask[static_cast<std::size_t>(y) * mw + x];
                    // The maximum keeps neighbouring dots that touch from adding up to a brighter
                    // seam.
                    slot = std::max(slot, v);
                }
        }
    }
    // The screen's rows, combined by maximum where dots of two rows meet.
    const int top = static_cast<int>(std::floor(s * sc.oy())) - reach;
    // The spare rows cover the worst case: the last dot's base may move down by one when its phase
    // rounds up to 8, the mask ends at base + reach + 1, and bottom itself is exclusive.
    const int bottom = static_cast<int>(std::floor(s * (sc.oy() + (m - 1) * sc.pitch))) + reach + 3;
    const int rows = bottom - top;
    std::vector<std::uint8_t> cover(static_cast<std::size_t>(mw) * rows, 0);
    for (int j = 0; j < m; ++j) {
        const double yc = s * (sc.oy() + j * sc.pitch);
        double base = std::floor(yc);
        int phase = static_cast<int>(std::round((yc - base) * 8));
        // A centre at 10.97 gives 7.76, rounded to 8, which is phase 0 of row 11; one at 10.3
        // gives phase 2, drawn as 10.25.
        if (phase == 8) phase = 0, base += 1;
        // The mask's dot centre lies at row `reach` + phase/8 below its top.
        const int at = static_cast<int>(base) - reach - top;
        const auto& mask = masks[phase];
        for (int y = 0; y < mh; ++y) {
            if (at + y < 0 || at + y >= rows) continue;
            std::uint8_t* dst = &cover[static_cast<std::size_t>(at + y) * mw];
            const std::uint8_t* src = &mask[static_cast<std::size_t>(y) * mw];
            for (int x = 0; x < mw; ++x) dst[x] = std::max(dst[x], src[x]);
        }
    }
    static constexpr std::array<std::uint32_t, 3> ink{255, 140, 58};
    still.flush();
    for (int y = 0; y < rows; ++y) {
        const int Y = top + y;
        if (Y < 0 || Y >= H) continue;
        std::uint32_t* out = still.row(Y);
        for (int x = 0; x < mw; ++x) {
            const int X = mx0 + x;
            const std::uint32_t a = cover[static_cast<std::size_t>(y) * mw + x];
            if (a == 0 || X < 0 || X >= W) continue;
            std::uint32_t word = 0xff000000u;
            for (int ch = 0; ch < 3; ++ch) {
                const int shift = 16 - 8 * ch;
                const std::uint32_t old = (out[X] >> shift) & 0xff;
                // Ordinary blending in whole numbers; the 127 makes the division by 255 round to
                // nearest.
                word |= ((old * (255 - a) + ink[ch] * a + 127) / 255) << shift;
            }
            out[X] = word;
        }
    }
    still.mark_dirty();
}

void key_caps(canvas::Picture& still, const canvas::Picture& cap, double s) {
    // Both shapes are prepared once before the loop, since Init is the only key that takes a
    // different one.
    const canvas::Picture large = kelmer_materials::widened(cap, 164.0 / 61.0);
    const canvas::Picture init = kelmer_materials::widened(cap, 136.0 / 45.0);
    const float fs = static_cast<float>(s);
    for (const Key& k : keys)
        kelmer_materials::sprite(still, k.key == PresetKey::Init ? init : large, fs, static_cast<float>(k.cx),
                                 static_cast<float>(k.cy), static_cast<float>(k.w), static_cast<float>(k.h));
}

std::string key_labels(const fonts::Fonts& fonts) {
    std::string svg;
    for (const Key& k : keys) {
        const double a = fonts.advance(k.label, true, 28, 0).width;
        // Labels are measured at size 28 and shrunk in proportion, never enlarged: a width of 185
        // on a key with room for 148 gives 28 x 0.8 = 22.4. The baseline below is worked out for
        // this final size, so shrunk labels stay centred.
        const double size = a > 0 ? 28 * std::min(key_room(k.key) / a, 1.0) : 28;
        art::write(svg,
                   "<text x='{}' y='{}' font-family='{}' font-size='{}' font-weight='700' text-anchor='middle' "
                   "fill='{}'>{}</text>",
                   k.cx, fonts.baseline_for_centre(k.label, true, size, k.cy), fonts::family, size, "#ebe6d8",
                   k.label);
    }
    return svg;
}

} // namespace

// The glass is smoothed at full size and only then reduced to a sixth, so the unevenness is
// measured on the original lines.
Pictures Pictures::load() {
    Pictures p;
    p.face = skin::face_picture();
    // Smoothed where it was decoded: the picture is the only copy.
    canvas::Picture glass = decoded(skin::display_glass_png());
    const int w = glass.width(), h = glass.height();
    glass.flush();
    const auto reader = [&](std::size_t y) {
        const std::uint32_t* row = glass.row(static_cast<int>(y));
        return [row](std::size_t x) {
            const std::uint32_t word = row[x];
            return Rgb{static_cast<float>(canvas::red_of(word)), static_cast<float>(canvas::green_of(word)),
                       static_cast<float>(canvas::blue_of(word))};
        };
    };
    const auto writer = [&](std::size_t y) {
        std::uint32_t* row = glass.row(static_cast<int>(y));
        return [row](std::size_t x, const Rgb& c) {
            // No clamping is needed here, because scaled has capped each channel at 255 and the
            // decoded channels and the factors are not negative.
            row[x] = 0xff000000u | rounded_channel(c[0]) << 16 | rounded_channel(c[1]) << 8 | rounded_channel(c[2]);
        };
    };
    smooth(static_cast<std::size_t>(w), static_cast<std::size_t>(h), reader, writer);
    glass.mark_dirty();
    // The whole-number division would give 0 for a picture under 6 pixels, hence the lower bound
    // of 1.
    p.glass = kelmer_materials::resample(glass, static_cast<std::uint32_t>(std::max(1, w / 6)),
                                         static_cast<std::uint32_t>(std::max(1, h / 6)));
    p.cap = decoded(skin::key_cap_png());
    return p;
}

void smooth_glass(std::span<Rgb> pixels, std::size_t width, std::size_t height) {
    // A size that does not match the span would index outside it, and an empty picture would
    // divide by zero in the means, so both leave the data alone.
    if (pixels.size() != width * height || pixels.empty()) return;
    const auto reader = [&](std::size_t y) {
        return [row = pixels.data() + y * width](std::size_t x) { return row[x]; };
    };
    const auto writer = [&](std::size_t y) {
        return [row = pixels.data() + y * width](std::size_t x, const Rgb& c) { row[x] = c; };
    };
    smooth(width, height, reader, writer);
}

void svg_over(double scale, canvas::Picture& target, std::string_view body, const SvgOptions& options) {
    if (target.empty() || !(scale > 0) || !std::isfinite(scale)) return;
    // The view box is the target's size in panel units, starting at 0, 0: 620 pixels at scale 0.5
    // show 1240 units. Thus a strip cut from the top takes the same coordinates as the full still.
    // Markup that does not parse leaves the target as it was.
    const std::string text = art::document({0, 0, target.width() / scale, target.height() / scale},
                                           static_cast<std::uint32_t>(target.width()),
                                           static_cast<std::uint32_t>(target.height()), body);
    const auto doc = canvas::svg::Document::parse(text, options.fonts, options.family);
    if (doc) doc->render(target);
}

void rounded(std::string& svg, double x, double y, double w, double h, double r) {
    // The radius is held to half the shorter side, so the arcs cannot overlap. Only a closed
    // subpath is appended, without a path element, which lets callers put two in one path and fill
    // the ring between them by the even-odd rule.
    r = std::clamp(r, 0.0, std::max(0.0, std::min(w / 2, h / 2)));
    art::write(svg, "M{} {}H{}A{} {} 0 0 1 {} {}V{}A{} {} 0 0 1 {} {}H{}A{} {} 0 0 1 {} {}V{}A{} {} 0 0 1 {} {}Z",
               x + r, y, x + w - r, r, r, x + w, y + r, y + h - r, r, r, x + w - r, y + h, x + r, r, r, x, y + h - r,
               y + r, r, r, x + r, y);
}

void soft_shadow(std::string& svg, Box outer, Hole hole, double radius, double spread, double opacity) {
    // Five layers of opacity q stacked together give the requested opacity: for 0.55, q is about
    // 0.148, and 1 - 0.852^5 is 0.55 again.
    const double q = 1 - std::pow(1 - opacity, 1.0 / 5);
    for (int k = 0; k < 5; ++k) {
        // The outlines grow from -spread to +spread in steps of half a spread; for 2.5 that is
        // -2.5, -1.25, 0, 1.25 and 2.5. Fewer layers overlap towards the outside, which makes the
        // soft edge. The hole keeps its size in all of them.
        const double d = spread * (k / 2.0 - 1);
        svg += "<path d='";
        rounded(svg, outer.x - d, outer.y - d, outer.w + 2 * d, outer.h + 2 * d, radius + d);
        rounded(svg, hole.x, hole.y, hole.w, hole.h, hole.radius);
        art::write(svg, "' fill-rule='evenodd' fill='#000' fill-opacity='{}'/>", q);
    }
}

std::pair<int, int> grain_size(const canvas::Picture& face, double s) {
    constexpr int limit = 1 << 15;
    if (face.empty()) return {1, 1};
    // The height follows the face's proportions: an 800 x 600 face at scale 0.5 gives a tile of
    // 320 x 240.
    return {pixels(std::round(640 * s), limit), pixels(std::round(640 * s * face.height() / face.width()), limit)};
}

std::pair<int, int> still_size(double s) {
    constexpr int limit = 1 << 15;
    // Rounded up, so a fractional last column or row of the panel still has a pixel.
    return {pixels(std::ceil(s * WIDTH), limit), pixels(std::ceil(s * HEIGHT), limit)};
}

canvas::Picture make_still(const Pictures& pictures, double s) {
    if (!(s > 0) || !std::isfinite(s)) stop("a frame of at least a pixel");
    const auto [W, H] = still_size(s);
    canvas::Picture still = picture_or_stop(W, H, "a frame of at least a pixel");
    const fonts::Fonts fonts;
    const SvgOptions options{fonts.database(), std::string(fonts::family)};
    grain(still, pictures.face, s);
    svg_over(s, still, frame_layer(), options);
    headings(still, s, options);
    // The pane writes opaque pixels, so each screen's dots must come after its glass.
    for (const Screen& sc : screens) {
        glass_pane(still, pictures.glass, sc, s);
        unlit_grid(still, sc, s);
    }
    key_caps(still, pictures.cap, s);
    svg_over(s, still, key_labels(fonts), options);
    return still;
}

namespace stills {

Shared& SHARED() {
    // The language makes the first call's initialisation of a local static safe between threads,
    // so several loaders may arrive here at once.
    static Shared* const shared = new Shared;  // never destroyed: a loader may outlive main
    return *shared;
}

} // namespace stills

Still shared_still(const Pictures& pictures, double s) {
    // The key is the scale's exact bit pattern, so scales differing in the last bit get separate
    // stills. The pictures are not part of the key: a hit returns the existing still whatever
    // pictures are passed.
    const std::uint64_t key = std::bit_cast<std::uint64_t>(s);
    stills::Shared& shared = stills::SHARED();
    {
        const std::lock_guard lock(shared.lock);
        // The table holds weak pointers only, so a still lives as long as someone uses it; its
        // dead entry is swept out at the next call.
        std::erase_if(shared.entries, [](const auto& e) { return e.second.expired(); });
        for (const auto& [k, weak] : shared.entries)
            if (k == key)
                if (Still still = weak.lock()) return still;
    }
    // Drawn without holding the lock, so a slow still does not block callers wanting another
    // scale. Two threads asking for the same new scale may therefore both draw it and both add an
    // entry; later calls return the first one still alive.
    Still made = std::make_shared<const canvas::Picture>(make_still(pictures, s));
    const std::lock_guard lock(shared.lock);
    shared.entries.emplace_back(key, made);
    return made;
}

} // namespace zt41_panel::presets::drawer
