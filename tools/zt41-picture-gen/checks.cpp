/*
 * Checks one encoded PNG at a time: the header bytes first, then the decoded size, then
 * measurements chosen by a switch on the file. Pixels are converted once to straight colour and
 * alpha; the helpers read that copy and append named results, with the measured value, through a
 * Checker to a shared Report. A failed check does not stop the rest; only a PNG that cannot be
 * decoded ends the run early. The report can then be reduced to a verdict or printed as one line.
 */
#include "checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "canvas/png.hpp"

namespace picture_checks {

namespace {

using zt41_panel::skin::File;

// Straight colour and alpha, 0..255.
struct Pixels {
    int w = 0, h = 0;
    std::vector<std::array<double, 4>> p;
    const std::array<double, 4>& at(int x, int y) const { return p[static_cast<std::size_t>(y) * w + x]; }
    // Outside the picture everything counts as transparent, so scans may run past the edge. luma()
    // has no such guard and needs coordinates inside.
    double alpha(int x, int y) const { return x < 0 || y < 0 || x >= w || y >= h ? 0.0 : at(x, y)[3]; }
    double luma(int x, int y) const {
        const auto& c = at(x, y);
        return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    }
};

// Divides the alpha back out, so a half-transparent edge pixel keeps its real colour instead of
// looking darker. The pixels are pushed in the row order that Pixels::at() expects.
Pixels straight(const canvas::Picture& pic) {
    Pixels out{pic.width(), pic.height(), {}};
    out.p.reserve(static_cast<std::size_t>(out.w) * out.h);
    pic.flush();
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
            const canvas::Color c = canvas::unpremultiply(pic.pixel(x, y));
            out.p.push_back({c.r * 255, c.g * 255, c.b * 255, c.a * 255});
        }
    return out;
}

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Appends to a Report it does not own, in the order of the calls. Bounds are inclusive, and a NaN
// fails the comparisons, so an undefined measurement is recorded as a failure.
struct Checker {
    Report& r;
    void add(std::string name, bool pass, std::string measured) {
        r.checks.push_back({std::move(name), pass, std::move(measured)});
    }
    // A value within [lo, hi].
    void within(std::string name, double v, double lo, double hi, const char* f = "%.3f") {
        add(std::move(name), v >= lo && v <= hi, fmt(f, v));
    }
    void at_least(std::string name, double v, double lo, const char* f = "%.3f") {
        add(std::move(name), v >= lo, fmt(f, v));
    }
    void at_most(std::string name, double v, double hi, const char* f = "%.3f") {
        add(std::move(name), v <= hi, fmt(f, v));
    }
};

// Alpha-weighted means of a region's straight channels and luma.
struct Means {
    double r = 0, g = 0, b = 0, luma = 0, weight = 0;
};
// Weights each pixel by its alpha, so transparent surroundings do not pull the mean down. Red 200
// at full alpha and red 80 at alpha 51 give (200 + 80 * 0.2) / 1.2 = 180. A region with no visible
// pixel leaves the means and the weight at 0.
template <typename In>
Means means(const Pixels& px, In inside) {
    Means m;
    for (int y = 0; y < px.h; ++y)
        for (int x = 0; x < px.w; ++x) {
            if (!inside(x, y)) continue;
            const auto& c = px.at(x, y);
            const double a = c[3] / 255;
            m.r += c[0] * a, m.g += c[1] * a, m.b += c[2] * a, m.weight += a;
        }
    if (m.weight > 0) m.r /= m.weight, m.g /= m.weight, m.b /= m.weight;
    m.luma = 0.2126 * m.r + 0.7152 * m.g + 0.0722 * m.b;
    return m;
}
const auto everywhere = [](int, int) { return true; };

double radius_from(const Pixels& px, int x, int y) {
    return std::hypot(x - (px.w - 1) / 2.0, y - (px.h - 1) / 2.0);
}

// Width of the span of alpha >= 128 along the centre row, over the width.
double span_fraction(const Pixels& px) {
    // Only the first and last columns found count, so gaps between them do not matter. In a 100 px
    // wide picture, columns 11 to 88 give 78 / 100 = 0.78.
    const int y = px.h / 2;
    int first = -1, last = -1;
    for (int x = 0; x < px.w; ++x)
        if (px.alpha(x, y) >= 128) {
            if (first < 0) first = x;
            last = x;
        }
    return first < 0 ? 0.0 : static_cast<double>(last - first + 1) / px.w;
}

// Knobs: skirt span, cap radius (where the bright cap gives way to the dark
// skirt, straight down from the centre) and the mark at 12 o'clock.
void knob(Checker& c, const Pixels& px, double skirt, double cap) {
    // skirt and cap are fractions of the half width. cx serves as the vertical centre too, so the
    // picture has to be square.
    c.within("skirt span", span_fraction(px), skirt - 0.008, skirt + 0.008);
    const double half = px.w / 2.0, cx = (px.w - 1) / 2.0;
    // Reference samples halfway out on the cap and midway between cap edge and skirt edge. With
    // cap 0.578 and skirt 0.978 these sit at 0.289 and 0.778 of the half width.
    const double inner = px.luma(static_cast<int>(cx), static_cast<int>(cx + 0.5 * cap * half));
    const double outer = px.luma(static_cast<int>(cx), static_cast<int>(cx + 0.5 * (cap + skirt) * half));
    const double mid = (inner + outer) / 2;
    double edge = 0;
    // The cap ends at the first row darker than the mean of the two samples. If no row is, edge
    // stays 0 and the radius check fails.
    for (int y = static_cast<int>(cx + 0.5 * cap * half); y < px.h; ++y)
        if (px.luma(static_cast<int>(cx), y) < mid) {
            edge = (y - cx) / half;
            break;
        }
    c.within("cap radius", edge, cap - 0.012, cap + 0.012);
    c.at_least("cap brighter than skirt", inner - outer, 60, "%.1f");
    // The brightest pixel on the skirt near each of 12 and 6 o'clock.
    double top = 0, bottom = 0;
    // Searches strips 13 px wide that stay 0.03 of the half width clear of the cap edge and the
    // skirt edge. The limit on the lower strip catches a skirt that is bright all round.
    for (int dy = static_cast<int>((cap + 0.03) * half); dy < static_cast<int>((skirt - 0.03) * half); ++dy)
        for (int dx = -6; dx <= 6; ++dx) {
            top = std::max(top, px.luma(static_cast<int>(cx) + dx, static_cast<int>(cx) - dy));
            bottom = std::max(bottom, px.luma(static_cast<int>(cx) + dx, static_cast<int>(cx) + dy));
        }
    c.add("mark at 12 o'clock", top >= 150 && bottom <= 110, fmt("%.0f", top) + " vs " + fmt("%.0f", bottom));
}

// Rockers: the cap fills the picture, mean luma near 0.42 x 255 (weights of
// the cream recolouring), the right end raised (its half brighter, facing
// the light).
void rocker(Checker& c, const Pixels& px, const Report& r) {
    c.at_least("fills", r.opaque, 0.98);
    double sum = 0, left = 0, right = 0;
    int nl = 0, nr = 0;
    for (int y = 0; y < px.h; ++y)
        for (int x = 0; x < px.w; ++x) {
            const auto& p = px.at(x, y);
            const double l = 0.3 * p[0] + 0.59 * p[1] + 0.11 * p[2];
            sum += l;
            if (x < px.w / 2) left += l, ++nl;
            else right += l, ++nr;
        }
    c.within("mean luma 0.42", sum / (px.w * px.h) / 255, 0.40, 0.44);
    c.at_least("right end raised", right / nr - left / nl, 2, "%.1f");
}

// Red jewel: the glass is clearly red (DarkJewel darkens it), the bezel
// neutral (kept).
void jewel(Checker& c, const Pixels& px) {
    const double R = std::min(px.w, px.h) / 2.0;
    int glass = 0, glass_red = 0, ring = 0, ring_red = 0;
    for (int y = 0; y < px.h; ++y)
        for (int x = 0; x < px.w; ++x) {
            const auto& p = px.at(x, y);
            // Red must exceed 40 and one and a half times green, both rounded: 61 against 40 is
            // red, 60 against 40 is not.
            const bool red = p[3] > 0 && std::round(p[0]) > 40 && std::round(p[0]) > 1.5 * std::round(p[1]);
            const double r = radius_from(px, x, y);
            // A transparent pixel within the glass counts as not red and lowers the share, while
            // the ring counts visible pixels only.
            if (r < 0.5 * R) ++glass, glass_red += red;
            if (r > 0.75 * R && r < 0.95 * R && p[3] > 0) ++ring, ring_red += red;
        }
    c.at_least("lit glass red", static_cast<double>(glass_red) / glass, 0.9);
    c.at_most("bezel neutral", static_cast<double>(ring_red) / std::max(ring, 1), 0.02);
}

// Toggles: lever up, end-on or down, in portrait format.
void toggle(Checker& c, const Pixels& px, int position) {
    int top = px.h, bottom = -1;
    for (int y = 0; y < px.h; ++y)
        for (int x = 0; x < px.w; ++x)
            if (px.alpha(x, y) >= 128) top = std::min(top, y), bottom = std::max(bottom, y);
    c.add("portrait", px.h > px.w, std::to_string(px.w) + "x" + std::to_string(px.h));
    const double t = static_cast<double>(top) / px.h, b = static_cast<double>(bottom) / px.h;
    // Position 2 is up, 0 is down and anything else end-on. With 200 rows and opaque rows 20 to
    // 140, t is 0.10 and b is 0.70, which passes as up only.
    const bool ok = position == 2   ? t < 0.15 && b < 0.75
                    : position == 0 ? t > 0.25 && b > 0.85
                                    : t > 0.25 && b < 0.75;
    c.add(position == 2 ? "lever up" : position == 0 ? "lever down" : "lever end-on", ok,
          fmt("%.3f", t) + ".." + fmt("%.3f", b));
}

// Lamp lenses: disc radius 0.78 of the half width.
void lens(Checker& c, const Pixels& px, bool lit) {
    c.within("lens radius", span_fraction(px), 0.78 - 0.008, 0.78 + 0.008);
    const Means m = means(px, everywhere);
    if (lit)
        c.at_least("glowing", m.luma, 120, "%.1f");
    else
        c.at_most("dark", m.luma, 80, "%.1f");
}

// Bezels: open inside the lens radius, a ring outside it, and the glint.
void bezel(Checker& c, const Pixels& px, int glint) {
    const double ri = 0.78 * px.w / 2.0;
    double inside = 0, ring = 255;
    int amber = 0, blue = 0;
    for (int y = 0; y < px.h; ++y)
        for (int x = 0; x < px.w; ++x) {
            const double r = radius_from(px, x, y);
            const auto& p = px.at(x, y);
            // The margins of 1, 2 and 4 px keep the blended pixels at the edges of the ring out of
            // both measurements.
            if (r < ri - 1) inside = std::max(inside, p[3]);
            if (r > ri + 2 && r < px.w / 2.0 - 4) ring = std::min(ring, p[3]);
            // Amber means red at least 60 above blue, blue the reverse. glint is 1 for amber, 2
            // for blue and 0 for none; a count between 11 and 299 fails either way.
            if (p[3] > 0 && p[0] - p[2] >= 60) ++amber;
            if (p[3] > 0 && p[2] - p[0] >= 60) ++blue;
        }
    c.at_most("transparent inside the lens", inside, 0, "%.0f");
    c.at_least("opaque ring", ring, 250, "%.0f");
    c.add("amber glint", glint == 1 ? amber >= 300 : amber <= 10, std::to_string(amber) + " px");
    c.add("blue glint", glint == 2 ? blue >= 300 : blue <= 10, std::to_string(blue) + " px");
}

// The wire wheel's rim (where the feet stand) at 0.90 of the half width.
void wheel(Checker& c, const Pixels& px) {
    const double cx = (px.w - 1) / 2.0, half = px.w / 2.0;
    std::vector<double> edges;
    // Sends 48 rays outwards, with angles clockwise from 12 o'clock, from 0.8 of the half width in
    // quarter-pixel steps. The first opaque pixel on each is taken as the inner edge of the rim.
    for (int i = 0; i < 48; ++i) {
        const double a = (i + 0.5) * 2 * std::numbers::pi / 48 + 0.13;
        for (double r = 0.8 * half; r < half; r += 0.25)
            if (px.alpha(static_cast<int>(std::lround(cx + r * std::sin(a))), static_cast<int>(std::lround(cx - r * std::cos(a)))) >= 128) {
                edges.push_back(r / half);
                break;
            }
    }
    std::sort(edges.begin(), edges.end());
    // The median ignores rays that start on a spoke and so stop at 0.8 at once, as long as they
    // are fewer than half. With no hits the value is 0 and fails.
    c.within("rim radius", edges.empty() ? 0.0 : edges[edges.size() / 2], 0.90 - 0.012, 0.90 + 0.012);
}

// Lowest row with alpha >= 128 in the columns [x0, x1).
int lowest(const Pixels& px, int x0, int x1) {
    // Searches upwards from the bottom row; -1 means nothing opaque in those columns, which the
    // feet checks see as a failure.
    for (int y = px.h - 1; y >= 0; --y)
        for (int x = x0; x < x1; ++x)
            if (px.alpha(x, y) >= 128) return y;
    return -1;
}

void hamster_sheet(Checker& c, const Pixels& px) {
    const int fw = px.w / 8;
    int worst_feet = px.h, edge = 0;
    double least = 1;
    for (int i = 0; i < 8; ++i) {
        worst_feet = std::min(worst_feet, lowest(px, i * fw, (i + 1) * fw));
        int n = 0;
        for (int y = 0; y < px.h; ++y) {
            for (int x = i * fw; x < (i + 1) * fw; ++x) n += px.alpha(x, y) >= 128;
            // Counts rows where a frame's first or last column has any alpha at all. Zero is
            // required, so that no frame spills into its neighbour when cut out.
            edge += px.alpha(i * fw, y) > 0 || px.alpha((i + 1) * fw - 1, y) > 0;
        }
        least = std::min(least, static_cast<double>(n) / (fw * px.h));
    }
    c.add("eight frames of 230x120", px.w % 8 == 0 && fw == 230 && px.h == 120, std::to_string(fw) + "x" + std::to_string(px.h));
    c.at_least("hamster in every frame", least, 0.15);
    c.at_least("feet at the bottom", worst_feet, px.h - 4, "%.0f");
    c.at_most("frames apart", edge, 0, "%.0f");
    int moving = 0;
    for (int i = 0; i < 8; ++i) {
        // Wraps round, so frame 7 is compared with frame 0 and all eight steps of the cycle must
        // show movement: over 100 pixels whose alpha changes by more than 64.
        const int j = (i + 1) % 8;
        int differ = 0;
        for (int y = 0; y < px.h; ++y)
            for (int x = 0; x < fw; ++x) differ += std::abs(px.alpha(i * fw + x, y) - px.alpha(j * fw + x, y)) > 64;
        moving += differ > 100;
    }
    c.at_least("frames differ", moving, 8, "%.0f");
}

// A key filling exactly its rectangle.
void key(Checker& c, const Pixels& px, int x0, int y0, int x1, int y1) {
    int inside = 0, outside = 0;
    for (int y = 0; y < px.h; ++y)
        for (int x = 0; x < px.w; ++x) {
            // The right and bottom bounds are exclusive: with x1 = 598, column 597 must be opaque
            // and column 598 empty. Partial alpha counts as a hole inside and as a stray outside,
            // so blended edges fail.
            const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
            if (in && px.alpha(x, y) < 255) ++inside;
            if (!in && px.alpha(x, y) > 0) ++outside;
        }
    c.add("fills (" + std::to_string(x0) + "," + std::to_string(y0) + ")-(" + std::to_string(x1) + "," +
              std::to_string(y1) + ")",
          inside == 0 && outside == 0, std::to_string(inside) + " holes, " + std::to_string(outside) + " strays");
}

} // namespace

bool Report::pass() const noexcept {
    return std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.pass; });
}

Report check(File file, std::span<const std::uint8_t> png) {
    using zt41_panel::skin::ColourType;
    const auto& listing = zt41_panel::skin::listing(file);
    Report r;
    r.file = file;
    Checker c{r};
    // The header: 8-byte signature, IHDR length and type, width, height,
    // bit depth, colour type.
    if (png.size() >= 26) r.colour_type = png[25];
    // 8 + 4 + 4 + 4 + 4 = 24 bytes come before the bit depth, so 26 bytes are needed to read both
    // fields. Shorter input gives a depth of -1 and fails the check.
    const int depth = png.size() >= 26 ? png[24] : -1;
    c.add("colour type", r.colour_type == static_cast<int>(listing.colour) && depth == 8,
          std::to_string(r.colour_type) + " at " + std::to_string(depth) + " bits");
    const auto decoded = canvas::decode_png(png);
    c.add("decodes", decoded.has_value(), decoded ? "yes" : decoded.error());
    if (!decoded) return r;
    r.width = static_cast<std::uint32_t>(decoded->width());
    r.height = static_cast<std::uint32_t>(decoded->height());
    c.add("size", r.width == listing.width && r.height == listing.height,
          std::to_string(r.width) + "x" + std::to_string(r.height));
    const Pixels px = straight(*decoded);
    const Means all = means(px, everywhere);
    r.mean_luma = all.luma;
    r.opaque = static_cast<double>(std::count_if(px.p.begin(), px.p.end(), [](const auto& p) { return p[3] >= 255; })) /
               px.p.size();
    const auto centre_opaque = [&] { return px.alpha(px.w / 2, px.h / 2) >= 255; };
    const auto corners_clear = [&] {
        return px.alpha(0, 0) == 0 && px.alpha(px.w - 1, 0) == 0 && px.alpha(0, px.h - 1) == 0 &&
               px.alpha(px.w - 1, px.h - 1) == 0;
    };

    switch (file) {
    case File::Walnut:
        c.add("brown", all.r > all.g && all.g > all.b, fmt("%.0f", all.r) + "/" + fmt("%.0f", all.g) + "/" + fmt("%.0f", all.b));
        break;
    case File::FaceGrain: {
        // Tinted as the panel does it, near the clean panel's #1d1b1a.
        const double tinted = 0.2126 * all.r * 1.03 + 0.7152 * all.g + 0.0722 * all.b * 0.94;
        // The reference is 0.2126 * 29 + 0.7152 * 27 + 0.0722 * 26, about 27.35, so the tinted
        // mean may lie between about 24.35 and 30.35.
        const double clean = 0.2126 * 0x1d + 0.7152 * 0x1b + 0.0722 * 0x1a;
        c.within("mean near #1d1b1a", tinted, clean - 3, clean + 3, "%.2f");
        // Fine grain averages out within a 64 px block, so the standard deviation of the block
        // means picks up broad patches. Blocks cut short at the right and bottom edges count as
        // much as full ones.
        std::vector<double> blocks;
        for (int by = 0; by < px.h; by += 64)
            for (int bx = 0; bx < px.w; bx += 64)
                blocks.push_back(means(px, [&](int x, int y) { return x >= bx && x < bx + 64 && y >= by && y < by + 64; }).luma);
        double m = 0, v = 0;
        for (double b : blocks) m += b;
        m /= blocks.size();
        for (double b : blocks) v += (b - m) * (b - m);
        c.at_least("patches (spread of 64 px means)", std::sqrt(v / blocks.size()), 1.0, "%.2f");
        break;
    }
    case File::FlutedKnob: knob(c, px, 0.978, 0.578); break;
    case File::LargeKnob: knob(c, px, 0.989, 0.653); break;
    case File::PointerKnob: knob(c, px, 0.78, 0.43); break;
    case File::BlueRocker: {
        rocker(c, px, r);
        c.add("blue", all.b > all.r, fmt("%.0f", all.b) + " > " + fmt("%.0f", all.r));
        // Runs the real recolouring on the decoded picture and counts visible pixels whose red
        // would round to 255; more than 5 percent of all pixels fails.
        const canvas::Picture ivory = zt41_panel::skin::cream(*decoded);
        const Pixels iv = straight(ivory);
        const double clipped = static_cast<double>(std::count_if(iv.p.begin(), iv.p.end(), [](const auto& p) {
                                   return p[3] > 0 && p[0] >= 254.5;
                               })) / iv.p.size();
        c.at_most("cream not clipped", clipped, 0.05);
        break;
    }
    case File::OrangeRocker:
        rocker(c, px, r);
        c.add("orange", all.r > all.g && all.g > all.b, fmt("%.0f", all.r) + "/" + fmt("%.0f", all.g) + "/" + fmt("%.0f", all.b));
        break;
    case File::WheelFace: {
        c.at_least("fills", r.opaque, 1.0);
        c.at_most("dark", all.luma, 60, "%.1f");
        int ribs = 0;
        // Counts brightness peaks down the centre column. The test is strict above but not below,
        // so a peak two rows thick counts once: in 10, 30, 30, 10 only the first 30 qualifies.
        for (int y = 1; y + 1 < px.h; ++y)
            ribs += px.luma(px.w / 2, y) > px.luma(px.w / 2, y - 1) && px.luma(px.w / 2, y) >= px.luma(px.w / 2, y + 1);
        c.at_least("ribbed", ribs, 12, "%.0f");
        break;
    }
    case File::RedJewel: jewel(c, px); break;
    case File::Jack:
        // The text in brackets speaks of the corners alone: FAIL (yes) means that they are clear
        // but the centre is not fully opaque.
        c.add("round", corners_clear() && centre_opaque(), corners_clear() ? "yes" : "no");
        c.at_most("dark bore", px.luma(px.w / 2, px.h / 2), 40, "%.0f");
        break;
    case File::Screw: {
        c.add("round", corners_clear() && centre_opaque(), corners_clear() ? "yes" : "no");
        // 47.5 is the centre of a picture 96 px square. The slot region is rows 46 to 49, between
        // 10 and 25 px to the left and right of the centre; the head region follows the diagonals,
        // between the slots of the cross.
        const Means slot = means(px, [&](int x, int y) { return std::abs(y - 47.5) < 2.5 && std::abs(x - 47.5) > 10 && std::abs(x - 47.5) < 25; });
        const Means head = means(px, [&](int x, int y) {
            const double dx = x - 47.5, dy = y - 47.5, r = std::hypot(dx, dy);
            return std::abs(std::abs(dx) - std::abs(dy)) < 3 && r > 12 && r < 30;
        });
        c.at_least("cross-head slots", head.luma - slot.luma, 8, "%.1f");
        break;
    }
    case File::ToggleUp: toggle(c, px, 2); break;
    case File::ToggleMiddle: toggle(c, px, 1); break;
    case File::ToggleDown: toggle(c, px, 0); break;
    case File::AmberUnlit:
    case File::AmberLit:
        lens(c, px, file == File::AmberLit);
        c.add("amber", all.r > all.g && all.g > all.b, fmt("%.0f", all.r) + "/" + fmt("%.0f", all.g) + "/" + fmt("%.0f", all.b));
        break;
    case File::BlueUnlit:
    case File::BlueLit:
        lens(c, px, file == File::BlueLit);
        c.add("blue", all.b > all.r, fmt("%.0f", all.b) + " > " + fmt("%.0f", all.r));
        break;
    case File::Bezel1:
    case File::Bezel3: bezel(c, px, 0); break;
    case File::Bezel2: bezel(c, px, 1); break;
    case File::Bezel4: bezel(c, px, 2); break;
    case File::CircuitDisc:
        c.add("round", corners_clear() && centre_opaque(), corners_clear() ? "yes" : "no");
        c.add("green", all.g > all.r && all.g > all.b, fmt("%.0f", all.g));
        break;
    case File::WireWheel: wheel(c, px); break;
    case File::HamsterSheet: hamster_sheet(c, px); break;
    case File::SleepingHamster:
        c.at_least("on the rim", lowest(px, 0, px.w), px.h - 4, "%.0f");
        c.at_least("curled up", r.opaque, 0.3);
        break;
    case File::BlackBar:
        c.at_least("fills", r.opaque, 0.99);
        c.at_most("dark", all.luma, 50, "%.1f");
        break;
    case File::DisplayGlass:
        c.add("green", all.g > all.r && all.g > all.b, fmt("%.0f", all.g));
        c.at_most("dark", all.luma, 60, "%.1f");
        break;
    case File::KeyCap:
        // Allows a mean luma from about 68.9 to 79.1.
        c.within("mean luma 0.29", all.luma / 255, 0.27, 0.31);
        c.add("rounded", corners_clear() && centre_opaque(), corners_clear() ? "yes" : "no");
        break;
    // The rectangles are fixed pixel positions, here 171x1385 and below 181x1232, so a resized key
    // picture needs new numbers.
    case File::WhiteKey: key(c, px, 427, 81, 598, 1466); break;
    case File::BlackKey: key(c, px, 497, 49, 678, 1281); break;
    }
    return r;
}

// Lists the checks in the order they were added. It also works for a PNG that did not decode,
// whose line ends after the first two checks.
std::string line(const Report& report) {
    const auto& listing = zt41_panel::skin::listing(report.file);
    std::string s(listing.name);
    s.append(" ").append(std::to_string(report.width)).append("x").append(std::to_string(report.height));
    s.append(" type ").append(std::to_string(report.colour_type));
    s.append(" luma ").append(fmt("%.1f", report.mean_luma));
    s.append(" opaque ").append(fmt("%.3f", report.opaque));
    for (const Check& c : report.checks)
        s.append(" | ").append(c.name).append(c.pass ? " PASS (" : " FAIL (").append(c.measured).append(")");
    return s;
}

} // namespace picture_checks
