/*
 * Lays out release notes as wrapped lines with vertical offsets, then paints them in a dialog over
 * the dimmed target. The layout built by fit is what painting, scrolling and hit testing all read,
 * so fit has to run before there are lines to show; it also discards the cached pictures. Drawing
 * rebuilds that cache when it is gone or the scale differs, and rasterises a line only when it
 * first comes into view. Scrolling and paging merely move the index of the first shown line, which
 * costs neither a new layout nor a new cache. Layout and presses use panel units; drawing
 * multiplies them by its scale to get pixels.
 */
#include "zt41_panel/whats_new_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "canvas/svg.hpp"
#include "kelmer_materials/utf8.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/shortest.hpp"
#include "zt41_panel/stop.hpp"
#include "zt41_panel/svg.hpp"

namespace zt41_panel::whats_new {

namespace {

// Only measured, to get the hanging indent: lines_svg draws the dot by itself and starts the text
// at 455 plus this string's width.
constexpr const char* bullet = "\u00b7\u00a0\u00a0";
// No-break spaces, because SVG collapses runs of ordinary ones.
constexpr const char* nbsp2 = "\u00a0\u00a0";

// No-break spaces (0xa0, 0x202f) count as separators too, so they do not hold two words together
// when text is wrapped.
bool space(char32_t c) noexcept {
    return c == U' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Casting an out-of-range double to int is undefined, so values are clamped first. The negated
// comparison also catches NaN, which becomes -1000000000.
int to_int(double v) noexcept {
    if (!(v > -1e9)) return -1000000000;
    if (!(v < 1e9)) return 1000000000;
    return static_cast<int>(v);
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
int rnd(double v) noexcept { return to_int(std::round(v)); }

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters lie outside a..z, so they
// pass through whole.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace

// Per-channel lookup mixing 28% of the input with 72% of the colour (8, 9, 11). Red 255 becomes
// round(71.4 + 5.76) = 77 and red 0 becomes 6. The table is filled once, and concurrent first
// callers wait for that fill.
const Dim& dim() {
    static Dim table;
    static std::once_flag once;
    std::call_once(once, [] {
        const double a[3] = {0.72 * 8, 0.72 * 9, 0.72 * 11};
        for (int v = 0; v < 256; ++v) {
            const auto f = [v](double add) {
                return static_cast<std::uint8_t>(std::min(std::round(0.28 * v + add), 255.0));
            };
            table.r[static_cast<std::size_t>(v)] = f(a[0]);
            table.g[static_cast<std::size_t>(v)] = f(a[1]);
            table.b[static_cast<std::size_t>(v)] = f(a[2]);
        }
    });
    return table;
}

// Greedy word wrap; runs of white space become one space. The indent shortens the first line only.
// The result is never empty: blank text gives one empty line, so fit can subtract 1 from the
// header's line count and every entry gets a row.
std::vector<std::string> wrap(const fonts::Fonts& fonts, std::string_view text, double size, double width,
                              double indent) {
    std::vector<std::string> words;
    std::string word;
    kelmer_materials::utf8::for_each(text, [&](char32_t c) {
        if (space(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            kelmer_materials::utf8::append(word, c);
        }
    });
    if (!word.empty()) words.push_back(std::move(word));
    std::vector<std::string> lines;
    std::string current;
    for (const std::string& w : words) {
        const std::string candidate = current.empty() ? w : current + " " + w;
        const double limit = lines.empty() ? width - indent : width;
        // A word wider than the limit is accepted when the line is still empty, so it overflows on
        // a line of its own instead of being split or producing an empty line.
        if (!current.empty() && fonts.advance(candidate, false, size, 0).width > limit) {
            lines.push_back(std::move(current));
            current = w;
        } else {
            current = candidate;
        }
    }
    if (!(current.empty() && !lines.empty())) lines.push_back(std::move(current));
    return lines;
}

// dx and dy are pixels, subtracted after scaling: they name the pixel of the full drawing that
// lands on the picture's top left corner.
void render_svg(std::string_view text, const canvas::FontDb& db, canvas::Picture& picture, double dx, double dy,
                double s) {
    const auto doc = canvas::svg::Document::parse(text, db, fonts::family);
    // The document is dereferenced right after this check, so stop must not return.
    if (!doc) stop("the notes' SVG parses");
    doc->render(picture, canvas::Transform::translate(-dx, -dy) * canvas::Transform::scale(s));
}

View::View(std::string title, std::string coverage, std::array<Section, 3> sections)
    : title_(std::move(title)), coverage_(std::move(coverage)), sections_(std::move(sections)) {}

// Rebuilds the layout when the height or text scale changes. A non-finite height counts as 0,
// which also keeps the equality test below working, since NaN never equals itself.
void View::fit(const fonts::Fonts& fonts, bool large, double H) {
    const double k = large ? 1.25 : 1;
    if (!std::isfinite(H)) H = 0;
    if (H == layout_.height && k == layout_.k && !layout_.lines.empty()) return;
    Layout l;
    l.height = H;
    l.k = k;
    // Tall panels use proportional margins: a height of 1420 gives top 124 and bottom 1308.
    // Shorter ones use fixed margins.
    if (H >= 1400) {
        l.top = std::round(0.08732394366197183 * H);
        l.bottom = std::round(0.9211267605633803 * H);
    } else {
        l.top = 60;
        l.bottom = H - 55;
    }
    l.header = wrap(fonts, "ZT-41 " + title_ + " is installed \u00b7 " + coverage_, 31 * k, 2270, 0);
    l.indent = fonts.advance(bullet, false, 33 * k, 0).width;
    // Running offset of each line from the first. At k = 1 a heading at 0 is followed by its entry
    // at 9.3 + 15.8 + 46.2 = 71.3, and that entry's second row is at 117.5. Offsets must keep
    // rising, because end_index, visible_from and the picture bands depend on it.
    double E = 0;
    for (const auto& [heading, entries] : sections_) {
        if (entries.empty()) continue;
        // Tests for existing lines, not the section number, so the first section that has entries
        // starts at 0 even if earlier ones were skipped.
        if (!l.lines.empty()) E += 96.1 * k;
        l.lines.push_back({Line{true, upper(heading), std::nullopt, false}, E});
        E += 9.299999999999997 * k;
        for (const Entry& e : entries) {
            std::optional<std::string> prefix;
            double p = 0;
            if (e.version) {
                prefix = *e.version + nbsp2;
                p = fonts.advance(*prefix, false, 33 * k, 0).width;
            }
            // The version prefix takes room on the first row only, hence its width is passed as
            // the indent.
            const auto wrapped = wrap(fonts, e.text, 33 * k, 2197 - l.indent, p);
            E += 15.799999999999997 * k;
            for (std::size_t i = 0; i < wrapped.size(); ++i) {
                E += 46.2 * k;
                l.lines.push_back({Line{false, wrapped[i], i == 0 ? prefix : std::nullopt, i == 0}, E});
            }
        }
    }
    // Repeats the vertical steps of dialog_svg (title, header rows 49 apart, then a gap), so both
    // must change together. With top 124, k = 1 and one header row this is 379.
    l.text_top = l.top + 40 + 45 * k + 68 * k + 49 * k * (static_cast<double>(l.header.size()) - 1) + 102 * k;
    l.text_bottom = H < 1400 ? std::max(l.bottom - 125 - 50 * k, l.text_top)
                             : std::max(l.bottom - 155 - 70 * k, l.text_top);
    layout_ = std::move(l);
    // end_index reads layout_, so the new layout must be stored before the old position is clamped
    // to it.
    first_ = layout_.lines.empty() ? 0 : std::min(first_, end_index());
    // draw compares only the scale, so without this reset it would keep showing pictures of the
    // old layout.
    pictures_.reset();
}

// The furthest scroll position: the first line from which the last one still fits. With offsets 0,
// 71.3, 117.5, 179.5 and a view height of 110 it is 1, as 179.5 - 71.3 = 108.2.
std::size_t View::end_index() const noexcept {
    const auto& ls = layout_.lines;
    if (ls.empty()) return 0;
    const double last = ls.back().second;
    for (std::size_t j = 0; j < ls.size(); ++j)
        if (last - ls[j].second <= layout_.view_h()) return j;
    return ls.size() - 1;
}

// Counts lines from v whose offset lies within one view height of it; 0 if v is past the end. It
// uses the same comparison as end_index, so the view from there reaches the last line.
std::size_t View::visible_from(std::size_t v) const noexcept {
    const auto& ls = layout_.lines;
    std::size_t n = 0;
    while (v + n < ls.size() && ls[v + n].second - ls[v].second <= layout_.view_h()) ++n;
    return n;
}

// Inclusive range of lines to paint. Headings at the bottom are dropped so none shows without its
// entry, but the first line always stays.
std::optional<std::pair<std::size_t, std::size_t>> View::shown() const noexcept {
    const auto& ls = layout_.lines;
    if (first_ >= ls.size()) return std::nullopt;
    const std::size_t n = visible_from(first_);
    if (n == 0) return std::nullopt;
    std::size_t last = first_ + n - 1;
    if (n >= 2)
        while (last > first_ && ls[last].first.heading) --last;
    return std::pair{first_, last};
}

View::Thumb View::thumb() const noexcept {
    const auto& L = layout_;
    const double k = L.k;
    Thumb t{};
    t.track_top = L.text_top - 33 * k;
    t.track_bottom = L.text_bottom + 12 * k;
    const double len = t.track_bottom - t.track_top;
    const double y_end = L.lines.empty() ? 0 : L.lines[end_index()].second;
    const double vh = L.view_h();
    // The thumb's share of the track is view / (view + furthest offset). With view 600, furthest
    // offset 400 and track 645 it is 387 long and travels 258, touching the track's end at the
    // last position.
    t.length = vh + y_end > 0 ? vh * len / (vh + y_end) : len;
    const double y_v = first_ < L.lines.size() ? L.lines[first_].second : 0;
    // The lower bound of 1 avoids dividing by zero when the furthest position is the first line.
    t.top = t.track_top + (len - t.length) * y_v / std::max(y_end, 1.0);
    return t;
}

// Holds only what stays put while scrolling, since make_pictures caches the result. The track
// belongs here; the thumb moves and is painted by draw.
std::string View::dialog_svg() const {
    const Layout& L = layout_;
    const double k = L.k;
    std::string o;
    art::write(o,
               "<svg xmlns='http://www.w3.org/2000/svg' width='3108' height='{}' viewBox='0 0 3108 {}'>"
               "<rect x='360' y='{}' width='2380' height='{}' rx='20' fill='#1f2228' stroke='#4a4640' "
               "stroke-width='4'/><g font-family='URW Gothic' fill='#ebe6d8'>",
               shortest(L.height), shortest(L.height), shortest(L.top), shortest(L.bottom - L.top));
    art::write(o, "<text x='415' y='{}' font-size='{}' fill='#f0a030'>WHAT\u2019S NEW</text>", L.top + 40 + 45 * k,
               52 * k);
    for (std::size_t i = 0; i < L.header.size(); ++i)
        art::write(o, "<text x='415' y='{}' font-size='{}' fill='#a6a5a1'>{}</text>",
                   L.top + 40 + 45 * k + 68 * k + 49 * k * static_cast<double>(i), 31 * k, svg::escape(L.header[i]));
    if (scrolling()) {
        const double y0 = L.text_top - 33 * k;
        art::write(o, "<rect x='2692' y='{}' width='10' height='{}' rx='5' fill='#15171b'/>", y0,
                   (L.text_bottom + 12 * k) - y0);
    }
    // On short panels the hint shares the button's row, whose middle is 87.5 above the bottom; on
    // tall ones it sits above the button, which is why fit reserves more space there.
    art::write(o,
               "<text x='415' y='{}' font-size='{}' fill='#a6a5a1'>Shown once after an update \u00b7 SETTINGS "
               "\u203a WHAT\u2019S NEW shows it again</text>",
               L.height < 1400 ? L.bottom - 87.5 + 9.99 * k : L.bottom - 155, 27 * k);
    // press tests this same rectangle with its own numbers, so move both together.
    art::write(o,
               "<rect x='2375' y='{}' width='315' height='75' rx='8' fill='#3a3022' stroke='#4a4640' "
               "stroke-width='3'/>",
               shortest(L.bottom - 125));
    art::write(o, "<text x='2532.5' y='{}' font-size='{}' fill='#f0a030' text-anchor='middle'>GOT IT</text>",
               L.bottom - 87.5 + 12.95 * k, 35 * k);
    o += "</g></svg>";
    return o;
}

// Size and positions do not depend on which indices are passed, so lines rendered in separate
// calls land in their own places in the shared picture.
std::string View::lines_svg(const std::vector<std::size_t>& indices) const {
    const Layout& L = layout_;
    const double k = L.k;
    const double y_last = L.lines.empty() ? 0 : L.lines.back().second;
    std::string o;
    art::write(o,
               "<svg xmlns='http://www.w3.org/2000/svg' width='2672' height='{}' viewBox='0 0 2672 {}'>"
               "<g font-family='URW Gothic' fill='#ebe6d8'>",
               46 * k + y_last, 46 * k + y_last);
    for (std::size_t i : indices) {
        if (i >= L.lines.size()) continue;
        const auto& [line, y] = L.lines[i];
        if (line.heading) {
            art::write(o, "<text x='425' y='{}' font-size='{}' fill='#a6a5a1' letter-spacing='3'>{}</text>",
                       y + 34 * k, 30 * k, svg::escape(line.text));
            continue;
        }
        if (line.first) art::write(o, "<text x='455' y='{}' font-size='{}'>\u00b7</text>", y + 34 * k, 33 * k);
        art::write(o, "<text x='{}' y='{}' font-size='{}'>", 455 + L.indent, y + 34 * k, 33 * k);
        if (line.prefix) art::write(o, "<tspan fill='#a6a5a1'>{}</tspan>", svg::escape(*line.prefix));
        o += svg::escape(line.text);
        o += "</text>";
    }
    o += "</g></svg>";
    return o;
}

// Builds the cache for one scale. The dialog is complete afterwards, while the lines picture stays
// blank until draw fills it.
void View::make_pictures(const fonts::Fonts& fonts, double s) {
    const Layout& L = layout_;
    const double k = L.k;
    Pictures p;
    p.scale = s;
    // The border reaches from 358 to 2742, so 356 to 2744, rounded outwards, leaves room for its
    // soft edge.
    p.dialog_x = to_int(std::floor(356 * s));
    p.dialog_y = to_int(std::floor((L.top - 4) * s));
    const int dw = std::max(to_int(std::ceil(2744 * s)) - p.dialog_x, 1);
    const int dh = std::max(to_int(std::ceil((L.bottom + 4) * s)) - p.dialog_y, 1);
    auto dialog = canvas::Picture::make(dw, dh);
    if (!dialog) stop("the notes' dialog picture");
    p.dialog = std::move(*dialog);
    render_svg(dialog_svg(), fonts.database(), p.dialog, p.dialog_x, p.dialog_y, s);
    p.dialog.flush();
    const int mid = dw / 2;
    // For each row, the half-open run of fully opaque pixels around the middle column, which draw
    // copies without blending. Rows that are not opaque in the middle keep {0, 0} and are blended
    // throughout.
    p.spans.resize(static_cast<std::size_t>(dh), {0, 0});
    for (int y = 0; y < dh; ++y) {
        const std::uint32_t* row = p.dialog.row(y);
        if ((row[mid] >> 24) != 255) continue;
        int a = mid, b = mid + 1;
        while (a > 0 && (row[a - 1] >> 24) == 255) --a;
        while (b < dw && (row[b] >> 24) == 255) ++b;
        p.spans[static_cast<std::size_t>(y)] = {a, b};
    }
    p.lines_x = rnd(400 * s);
    const double y_last = L.lines.empty() ? 0 : L.lines.back().second;
    const int hl = std::max(rnd((46 * k + y_last) * s), 0);
    auto lines = canvas::Picture::make(std::max(rnd(2672 * s) - p.lines_x, 1), std::max(hl, 1));
    if (!lines) stop("the notes' lines picture");
    p.lines = std::move(*lines);
    const std::size_t n = L.lines.size();
    // Band i runs from bands[i] to bands[i + 1], each ending 46 units below its line's offset. At
    // k = 1 and scale 1, offsets 0 and 71.3 give edges 0, 46 and 117.
    p.bands.resize(n + 1);
    p.bands[0] = 0;
    for (std::size_t i = 1; i < n; ++i)
        p.bands[i] = std::min(hl, std::max(rnd((L.lines[i - 1].second + 46 * k) * s), 0));
    p.bands[n] = hl;
    p.rendered.assign(n, false);
    pictures_ = std::move(p);
}

void View::draw(canvas::Picture& target, const fonts::Fonts& fonts, double s) {
    if (target.empty() || !(std::isfinite(s) && s > 0)) return;
    if (!pictures_ || pictures_->scale != s) make_pictures(fonts, s);
    Pictures& p = *pictures_;
    const Layout& L = layout_;
    const double k = L.k;
    const auto range = shown();
    if (range) {
        std::vector<std::size_t> fresh;
        for (std::size_t i = range->first; i <= range->second; ++i) {
            if (p.rendered[i]) continue;
            // Lines are later copied over the dialog, not blended, so each band needs the dialog's
            // own background first.
            p.lines.fill_rect(0, p.bands[i], p.lines.width(), p.bands[i + 1], canvas::Color::rgb(0x1f2228));
            p.rendered[i] = true;
            fresh.push_back(i);
        }
        if (!fresh.empty()) render_svg(lines_svg(fresh), fonts.database(), p.lines, p.lines_x, 0, s);
    }
    // The dialog over the dimmed face.
    const Dim& D = dim();
    target.flush();
    p.dialog.flush();
    p.lines.flush();
    const int W = target.width(), H = target.height();
    for (int y = 0; y < H; ++y) {
        std::uint32_t* row = target.row(y);
        const int dy = y - p.dialog_y;
        const bool in = dy >= 0 && dy < p.dialog.height();
        int a = 0, b = 0;
        const std::uint32_t* drow = nullptr;
        if (in) {
            drow = p.dialog.row(dy);
            const auto [sa, sb] = p.spans[static_cast<std::size_t>(dy)];
            // Clamping to the target keeps the copy within both rows when the dialog is partly
            // outside it.
            a = std::clamp(sa + p.dialog_x, 0, W);
            b = std::clamp(sb + p.dialog_x, 0, W);
        }
        for (int x = 0; x < W; ++x) {
            if (x >= a && x < b) {
                row[x] = drow[x - p.dialog_x];
                continue;
            }
            const std::uint32_t w = row[x];
            std::uint32_t d = (w & 0xff000000u) | std::uint32_t{D.r[w >> 16 & 0xff]} << 16 |
                              std::uint32_t{D.g[w >> 8 & 0xff]} << 8 | D.b[w & 0xff];
            if (in) {
                const int dx = x - p.dialog_x;
                if (dx >= 0 && dx < p.dialog.width()) {
                    const std::uint32_t pw = drow[dx];
                    // Source-over blending with colours already multiplied by alpha. The shifts
                    // divide by 255 with rounding: 100 * 127 = 12700 gives 50. The cap at 255
                    // stops a channel from carrying into the next.
                    const std::uint32_t inv = 255 - (pw >> 24);
                    if (pw >> 24) {
                        std::uint32_t o = 0;
                        for (int sh = 0; sh < 32; sh += 8) {
                            const std::uint32_t v = (d >> sh & 0xff) * inv;
                            o |= std::min<std::uint32_t>((pw >> sh & 0xff) + ((v + 128 + ((v + 128) >> 8)) >> 8), 255)
                                 << sh;
                        }
                        d = o;
                    }
                }
            }
            row[x] = d;
        }
    }
    // The shown lines.
    if (range) {
        const double y_v = L.lines[range->first].second;
        const double y_l = L.lines[range->second].second;
        // Rows start at the first line's offset and end at the last line's band edge. As lines are
        // at least 46.2 units apart and bands reach 46, no row of a neighbouring, perhaps
        // unrendered, line is copied.
        const int r0 = std::max(rnd(s * y_v), 0);
        const int r1 = std::min(rnd(s * (46 * k + y_l)), p.lines.height());
        // Text sits 34 units below its line's offset in the picture, so subtracting 34 puts the
        // first baseline on text_top.
        const int to = rnd(s * (L.text_top - 34 * k));
        const int c0 = std::clamp(p.lines_x, 0, W), c1 = std::clamp(p.lines_x + p.lines.width(), 0, W);
        for (int r = r0; r < r1 && c0 < c1; ++r) {
            const int ty = to + r - r0;
            if (ty < 0 || ty >= H) continue;
            std::memcpy(target.row(ty) + c0, p.lines.row(r) + (c0 - p.lines_x), static_cast<std::size_t>(c1 - c0) * 4);
        }
    }
    target.mark_dirty();
    if (scrolling()) {
        const Thumb t = thumb();
        std::string svg;
        art::write(svg,
                   "<svg xmlns='http://www.w3.org/2000/svg' width='3108' height='{}' viewBox='0 0 3108 {}'>"
                   "<rect x='2692' y='{}' width='10' height='{}' rx='5' fill='#82715c'/></svg>",
                   shortest(L.height), shortest(L.height), t.top, t.length);
        render_svg(svg, fonts.database(), target, 0, 0, s);
    }
}

// Returns true only for a press on the button. Presses on the track above or below the thumb page
// instead, within a strip 30 units wider on each side than the visible track; the thumb itself
// does not react.
bool View::press(double x, double y) {
    const Layout& L = layout_;
    if (x >= 2375 && x < 2690 && y >= L.bottom - 125 && y < L.bottom - 50) return true;
    if (L.lines.empty() || !scrolling()) return false;
    if (x >= 2662 && x < 2732) {
        const Thumb t = thumb();
        if (y >= t.track_top && y < t.top)
            page(-1);
        else if (y >= t.top + t.length && y < t.track_bottom)
            page(+1);
    }
    return false;
}

namespace {

// Moves an index, saturating at 0 and limit.
std::size_t moved(std::size_t from, std::int64_t by, std::size_t limit) {
    if (by < 0) {
        // Adding 1 before negating keeps the smallest int64 representable; -1 gives 0 + 1 = 1.
        const auto back = static_cast<std::uint64_t>(-(by + 1)) + 1;
        return back >= from ? 0 : from - static_cast<std::size_t>(back);
    }
    const auto fwd = static_cast<std::uint64_t>(by);
    // Compares with the room left, so the sum cannot overflow.
    return fwd >= limit - std::min(from, limit) ? limit : from + static_cast<std::size_t>(fwd);
}

} // namespace

void View::scroll(std::int64_t n) {
    if (layout_.lines.empty()) {
        first_ = 0;
        return;
    }
    first_ = std::min(end_index(), moved(first_, n, std::numeric_limits<std::size_t>::max()));
}

void View::page(int dir) {
    const auto& ls = layout_.lines;
    if (ls.empty()) {
        first_ = 0;
        return;
    }
    dir = dir < 0 ? -1 : 1;
    const std::size_t v = first_;
    std::int64_t step = dir;
    if (v < ls.size()) {
        const std::size_t n = visible_from(v);
        if (n >= 2) {
            std::int64_t st = static_cast<std::int64_t>(n - 1);
            std::size_t last = v + n - 1;
            while (st > 1 && ls[last].first.heading) {
                --st;
                --last;
            }
            step = dir * st;
        }
    }
    first_ = std::min(end_index(), moved(v, step, std::numeric_limits<std::size_t>::max()));
}

void View::end() { first_ = layout_.lines.empty() ? 0 : end_index(); }

} // namespace zt41_panel::whats_new
