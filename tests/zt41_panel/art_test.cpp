// The printed face and the lower band's print: exact SVG text where the
// drawing depends on it (lettering moves, title fitting, grain, number forms).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "canvas/picture.hpp"
#include "canvas/svg.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/strip.hpp"
#include "zt41_panel/svg.hpp"

namespace {

namespace art = zt41_panel::art;
using zt41_panel::fonts::Fonts;

const Fonts& fonts() {
    static const Fonts f;
    return f;
}

const art::Layout& layout(bool large) {
    static const art::Layout standard = art::Layout::measure_in(fonts(), false);
    static const art::Layout big = art::Layout::measure_in(fonts(), true);
    return large ? big : standard;
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Printed text at (x, y) (tone 0, centred) at a size, as `text` writes it.
std::string printed_at(const std::string& x, const std::string& y, const std::string& size) {
    return "transform='translate(" + x + " " + y + ") scale(1.09 1)' text-anchor='middle' font-size='" + size + "'";
}

TEST(ArtPrint, LargeLetteringMovesAndGrowsTheNames) {
    struct Case {
        const char* what;
        std::string standard, large;
    };
    const Case cases[] = {
        {"filter HI", printed_at("1948", "207", "19"), printed_at("1940", "207", "22")},
        {"filter ON", printed_at("1948", "329", "19"), printed_at("1940", "328", "22")},
        {"KEYBOARD", printed_at("1910", "431", "19"), printed_at("1910", "426", "22")},
        {"CONTROL", printed_at("1910", "448", "19"), printed_at("1910", "446", "22")},
        {"OSC. 3 rises by 10", printed_at("490", "480", "16"), printed_at("490", "470", "16")},
        {"its CONTROL rises by 10", printed_at("490", "499", "16"), printed_at("490", "489", "16")},
        {"RETRIGGER", printed_at("104", "185", "19"), printed_at("96", "185", "22")},
        {"mixer ON word", printed_at("1467", "210", "15"), printed_at("1467", "210", "17")},
        {"band name", "<text x='673' y='1086' font-family='URW Gothic' font-size='21'",
         "<text x='673' y='1086' font-family='URW Gothic' font-size='23'"},
        {"band mark dB", "<text x='2935' y='1153' font-family='URW Gothic' font-size='16'",
         "<text x='2935' y='1153' font-family='URW Gothic' font-size='18'"},
        {"band title stays", "<text x='1673' y='1725' font-family='URW Gothic' font-size='52'",
         "<text x='1673' y='1725' font-family='URW Gothic' font-size='52'"},
    };
    const std::string standard = art::printed(layout(false)), large = art::printed(layout(true));
    for (const Case& c : cases) {
        EXPECT_TRUE(has(standard, c.standard)) << c.what;
        EXPECT_TRUE(has(large, c.large)) << c.what;
        if (c.standard != c.large) {
            EXPECT_FALSE(has(standard, c.large)) << c.what;
            EXPECT_FALSE(has(large, c.standard)) << c.what;
        }
    }
}

TEST(ArtPrint, TitlesThatFitAreStretchedToTheirSpan) {
    for (const bool large : {false, true}) {
        const art::Layout& l = layout(large);
        const std::string text = art::printed(l);
        for (std::size_t i = 0; i < art::section_titles.size(); ++i) {
            const art::Title& t = art::section_titles[i];
            const std::size_t end = text.find(std::string(">") + std::string(t.text) + "</text>");
            ASSERT_NE(end, std::string::npos) << t.text;
            const std::string element = text.substr(text.rfind("<text", end), end - text.rfind("<text", end));
            if (l.titles[i])
                EXPECT_TRUE(has(element, "textLength='" + zt41_panel::svg::N{t.x1 - t.x0}.text() + "' lengthAdjust='spacing'"))
                    << t.text;
            else
                EXPECT_FALSE(has(element, "textLength")) << t.text;
        }
        // MIXER measures about 153.6 units against its span of 149.
        EXPECT_FALSE(l.titles[2].has_value());
        EXPECT_EQ(l.titles[0], 361.0);
    }
}

TEST(ArtPrint, PrintedLeavesOutWhatThePicturesDraw) {
    const std::string clean = art::background(layout(false)), print = art::printed(layout(false));
    const char* surfaces[] = {
        "url(#wood-h)",           // wood strips
        "<polyline",              // grain
        "fill='#2a2622'",         // screw heads
        "fill='url(#cap)'",       // jack sockets
        "fill='#1d1b1a'",         // panel rectangles
        "fill='url(#trim)'",      // trims
        "url(#name-frame)",       // the preset-name bezel
        "fill='#0b0a09'",         // readout wells
    };
    for (const char* s : surfaces) {
        EXPECT_TRUE(has(clean, s)) << s;
        EXPECT_FALSE(has(print, s)) << s;
    }
    // The print is in both; the PHONES jack of the clean face is half transparent.
    EXPECT_TRUE(has(clean, ">PHONES</text>"));
    EXPECT_TRUE(has(print, ">PHONES</text>"));
    EXPECT_TRUE(has(clean, "<g transform='translate(2855 581)' opacity='0.5'><circle cx='3' cy='4' r='35'"));
}

TEST(ArtPrint, GrainIsTheSameOnEveryRun) {
    const std::string clean = art::background(layout(false));
    const std::size_t first = clean.find("<polyline");
    ASSERT_NE(first, std::string::npos);
    const std::string line = clean.substr(first, clean.find("/>", first) - first);
    EXPECT_TRUE(line.starts_with("<polyline points='-330.0,11.9 99.8,8.1 529.5,7.7 ")) << line;
    EXPECT_TRUE(has(line, "stroke='#3b2213' stroke-width='3.211' stroke-opacity='0.3'")) << line;
    EXPECT_EQ(clean, art::background(layout(false)));
}

TEST(ArtPrint, DialNumbersMoveOutwardsAtTheSides) {
    struct Case {
        bool large;
        int style;
        std::string piece;
    };
    const Case cases[] = {
        // "10" at +150 on a plain dial: radius 86 + F * 0.3 * 1.09 * 1 * 0.5.
        {false, 0, "translate(44.226 76.602) scale(1.09 1)' text-anchor='middle' font-size='15'"},
        {true, 0, "translate(44.39 76.885) scale(1.09 1)' text-anchor='middle' font-size='17'"},
        // A two-character number straight up sits at R0 (86; 98 on the oscillator dials).
        {false, 7, "translate(0 -86) scale(1.09 1)' text-anchor='middle' font-size='15' "},
        {false, 2, "translate(0 -86) scale(1.09 1)'"},
    };
    for (const Case& c : cases) {
        art::Sheet sheet(c.large);
        art::draw_dial(sheet, c.style, 0, 0);
        EXPECT_TRUE(has(sheet.out, c.piece)) << c.style << " " << c.large;
    }
    art::Sheet plain(false);
    art::draw_dial(plain, 0, 0, 0);
    // "0" at -150 has one character: it stays at R0.
    EXPECT_TRUE(has(plain.out, "translate(-43 74.478) scale(1.09 1)' text-anchor='middle' font-size='15' "
                               "fill='#ebe6d8' font-weight='700' stroke='#ebe6d8' stroke-width='0.7' "
                               "paint-order='stroke' >0</text>"));
}

TEST(ArtPrint, CornersUseTheirOwnNumberForms) {
    art::Sheet sheet;
    art::jack(sheet, true, 22);
    EXPECT_TRUE(sheet.out.starts_with("<polygon points='14.00,-24.25 28.00,"));
    art::Sheet toggle;
    art::toggle_body(toggle, 1);
    EXPECT_TRUE(toggle.out.starts_with("<polygon points='14.722,8.5 0,17 -14.722,8.5 "));
}

TEST(ArtPrint, TextEscapesAndNonFiniteNumbersReadAsZero) {
    art::Sheet sheet;
    art::text(sheet, "A<B", 1, true, "", std::nan(""), INFINITY, 10);
    EXPECT_EQ(sheet.out, "<text x='0' y='3.6' transform='translate(0 0) scale(1 1)' text-anchor='start' "
                         "font-size='10' fill='#ebe6d8' font-weight='700' >A&lt;B</text>");
}

// Fixed-decimal numbers are the C library's "%.1f" and "%.2f" forms, byte for
// byte: exact ties (x.125, x.375), halves, negative zero and values that round
// to it, tiny and huge magnitudes, and a spread of ordinary values.
TEST(ArtPrint, FixedDecimalsMatchTheCFormatter) {
    std::vector<double> values{0.0, -0.0, 0.5, -0.5, 1.5, 2.5, 0.125, 0.375, -0.125, 2.675, 1.005, 0.045, -0.004,
                               -0.04, 0.05, 0.95, 9.995, 99.95, 1e-300, -1e-300, 5e-324, 1e15 + 0.5, 1e21, -1e22,
                               1e300, -1.7976931348623157e308, 123456789.125, 4503599627370495.5};
    std::uint64_t seed = 7;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        const double unit = static_cast<double>(seed >> 11) / 9007199254740992.0;
        const double magnitude = std::pow(10.0, (i % 9) - 3);
        values.push_back((unit - 0.5) * 2 * magnitude);
        values.push_back(std::round(unit * 4000) / 8 - 250); // exact eighths: ties at two decimals
    }
    char buf[400];
    for (const double v : values) {
        std::string one, two;
        art::write(one, "{}", art::Fixed1{v});
        art::write(two, "{}", art::Fixed2{v});
        std::snprintf(buf, sizeof buf, "%.1f", v);
        ASSERT_EQ(one, buf) << v;
        std::snprintf(buf, sizeof buf, "%.2f", v);
        ASSERT_EQ(two, buf) << v;
    }
    std::string odd;
    art::write(odd, "{} {}", art::Fixed2{std::nan("")}, art::Fixed1{-INFINITY});
    EXPECT_EQ(odd, "0.00 0.0");
}

TEST(StripPrint, BezelCoversTheScreenWithAnOffsetShadow) {
    art::Sheet sheet;
    zt41_panel::strip::screen_bezel(sheet, 100, 200, 50, 20);
    EXPECT_TRUE(has(sheet.out, "<rect x='95.5' y='197' width='62' height='32' rx='6' fill='#000'"));
    EXPECT_TRUE(has(sheet.out, "<rect x='94' y='194' width='62' height='32' rx='6' fill='url(#name-frame)'/>"));
}

TEST(ArtPlate, TipStandsAboveItsPoint) {
    const art::Layer tip = art::tip(fonts(), "GLIDE", 100, 200, 12);
    const double w = fonts().advance("GLIDE", false, 12, 0).width + 9.6;
    EXPECT_EQ(tip.anchor.x, 100);
    EXPECT_EQ(tip.anchor.y, 200);
    EXPECT_DOUBLE_EQ(tip.bounds.x1, w / 2 + 2);
    EXPECT_DOUBLE_EQ(tip.bounds.y0, -21.6 - 2);
    EXPECT_EQ(tip.bounds.y1, 2);
    const art::Layer worn = art::plate_worn();
    ASSERT_EQ(worn.sprites.size(), 1u);
    EXPECT_EQ(worn.sprites[0].part.kind, zt41_panel::skin::Kind::BlackBar);
    EXPECT_EQ(worn.sprites[0].w, 261);
    EXPECT_EQ(worn.sprites[0].x, 130.5);
    EXPECT_EQ(worn.sprites[0].y, 41);
    EXPECT_TRUE(has(worn.top, "<text x='24.6' y='45.38' text-anchor='start' font-size='38' font-weight='700' "
                              "fill='#ffffff' fill-opacity='0.1' >ZT-41</text>"));
}

} // namespace

namespace {

// Renders SVG text of the whole face `width` pixels wide (3108: scale 1).
canvas::Picture face_of(const std::string& body, int width = 3108) {
    const int height = static_cast<int>(std::lround(1775.0 * width / 3108));
    canvas::Picture p = *canvas::Picture::make(width, height);
    const std::string doc = art::document({0, 0, 3108, 1775}, static_cast<std::uint32_t>(width),
                                          static_cast<std::uint32_t>(height), body);
    auto parsed = canvas::svg::Document::parse(doc, fonts().database(), zt41_panel::fonts::family);
    EXPECT_TRUE(parsed.has_value());
    if (parsed) parsed->render(p);
    p.flush();
    return p;
}

// The clean face's print split in two: its lettering alone and everything
// else it prints (lines, ticks, marks) alone.
struct Print {
    canvas::Picture letters, marks;
};

// The SVG text without its <text> elements (`texts`), or without its shapes
// (every other element that closes itself).
std::string without(const std::string& svg, bool texts) {
    std::string out;
    std::size_t at = 0;
    while (at < svg.size()) {
        const std::size_t open = svg.find('<', at);
        if (open == std::string::npos) break;
        out.append(svg, at, open - at);
        const std::size_t close = svg.find('>', open);
        if (close == std::string::npos) break;
        const bool text = svg.compare(open, 6, "<text ") == 0;
        const bool shape = !text && svg[close - 1] == '/' &&
                           (svg.compare(open, 6, "<line ") == 0 || svg.compare(open, 6, "<path ") == 0 ||
                            svg.compare(open, 6, "<rect ") == 0 || svg.compare(open, 8, "<circle ") == 0 ||
                            svg.compare(open, 9, "<polygon ") == 0 || svg.compare(open, 10, "<polyline ") == 0);
        if (text && texts) {
            const std::size_t end = svg.find("</text>", close);
            at = end == std::string::npos ? svg.size() : end + 7;
        } else if (shape && !texts) {
            at = close + 1;
        } else {
            out.append(svg, open, close + 1 - open);
            at = close + 1;
        }
    }
    if (at < svg.size()) out.append(svg, at);
    return out;
}

const Print& print_of(bool large) {
    static const auto make = [](bool big) {
        const std::string print = art::printed(layout(big));
        return new Print{face_of(without(print, false)), face_of(without(print, true))};
    };
    static const Print* standard = make(false);
    static const Print* big = make(true);
    return large ? *big : *standard;
}

// A pixel with ink: more than a faint edge (`above` 48 of 255), or any ink (0).
bool inked(const canvas::Picture& p, int x, int y, int above = 48) {
    return x >= 0 && y >= 0 && x < p.width() && y < p.height() && canvas::alpha_of(p.pixel(x, y)) > above;
}

// How many inked pixels of `a` (at offset dx, dy into `b`'s frame) have an
// inked pixel of `b` within `gap` pixels; the first such point of `b`.
struct Touch {
    int count = 0, x = 0, y = 0;
};
Touch touching(const canvas::Picture& a, int ax, int ay, const canvas::Picture& b, int gap, int above = 48) {
    Touch t;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            if (!inked(a, x, y, above)) continue;
            for (int dy = -gap; dy <= gap; ++dy)
                for (int dx = -gap; dx <= gap; ++dx)
                    if (inked(b, ax + x + dx, ay + y + dy, above) && t.count++ == 0) {
                        t.x = ax + x + dx;
                        t.y = ay + y + dy;
                    }
        }
    return t;
}

} // namespace

// No printed name touches a rocker of the main panel, in either position and
// at either lettering size: bare panel between them (no inked pixel of the
// one next to an inked pixel of the other).
TEST(ArtPrint, NamesKeepClearOfTheRockers) {
    namespace controls = zt41_panel::controls;
    constexpr int side = 200;
    for (const bool large : {false, true}) {
        const Print& print = print_of(large);
        for (const controls::Control& c : controls::table) {
            if (c.part != 0 || c.kind != controls::Kind::Rocker) continue;
            for (const double value : {0.0, 1.0}) {
                const art::Layer layer = art::control(c, value, value);
                const std::string doc = art::document({-side / 2.0, -side / 2.0, double(side), double(side)}, side,
                                                      side, layer.svg);
                auto parsed = canvas::svg::Document::parse(doc, fonts().database(), zt41_panel::fonts::family);
                ASSERT_TRUE(parsed.has_value());
                canvas::Picture rocker = *canvas::Picture::make(side, side);
                parsed->render(rocker);
                rocker.flush();
                const Touch t = touching(rocker, static_cast<int>(layer.anchor.x) - side / 2,
                                         static_cast<int>(layer.anchor.y) - side / 2, print.letters, 1);
                EXPECT_EQ(t.count, 0) << c.id << " at " << value << (large ? ", large" : ", standard")
                                      << " lettering: letters at (" << t.x << ", " << t.y << ")";
            }
        }
    }
}

// No printed name touches another printed mark (a divider, a dial's tick),
// at either lettering size.
TEST(ArtPrint, NamesKeepClearOfThePrintedMarks) {
    for (const bool large : {false, true}) {
        const Print& print = print_of(large);
        const Touch t = touching(print.letters, 0, 0, print.marks, 1);
        EXPECT_EQ(t.count, 0) << (large ? "large" : "standard") << " lettering: marks at (" << t.x << ", " << t.y
                              << ")";
    }
}

namespace {

// The print's lettering with only its names and titles (`names`), which
// stand in the panel's group, or only the numbers of its dials and the
// legends of its rotary switches, which stand in a dial's group or deeper.
std::string lettering_of(const std::string& svg, bool names) {
    std::string out;
    int depth = 0;
    std::size_t at = 0;
    while (at < svg.size()) {
        const std::size_t open = svg.find('<', at);
        if (open == std::string::npos) break;
        out.append(svg, at, open - at);
        at = open;
        if (svg.compare(open, 3, "<g ") == 0) ++depth;
        if (svg.compare(open, 4, "</g>") == 0) --depth;
        if (svg.compare(open, 6, "<text ") == 0 && (depth <= 1) != names) {
            at = svg.find("</text>", open) + 7;
            continue;
        }
        const std::size_t close = svg.find('>', open);
        out.append(svg, open, close + 1 - open);
        at = close + 1;
    }
    return out;
}

// Only the texts of the lettering placed at x = `x`.
std::string texts_at(const std::string& svg, const std::string& x) {
    std::string out;
    std::size_t at = 0;
    while (at < svg.size()) {
        const std::size_t open = svg.find("<text ", at);
        if (open == std::string::npos) break;
        const std::size_t end = svg.find("</text>", open) + 7;
        out.append(svg, at, open - at);
        const bool match = svg.substr(open, end - open).find("translate(" + x + " ") != std::string::npos;
        if (match) out.append(svg, open, end - open);
        at = end;
    }
    out.append(svg, at);
    return out;
}

} // namespace

// OSC. 3 CONTROL stands left of the third RANGE dial, its last letter over
// the dial's "32'": it keeps clear of the dials' lettering by 3 pixels at a
// 1513 px window and 5 at 3108 (it stood 2 and 4 away, the "L" on the "3"
// in the editor's window at 1513), in both lettering sizes.
TEST(ArtPrint, OscThreeControlKeepsClearOfTheRangeDial) {
    struct Size {
        int width, clear;
    };
    for (const bool large : {false, true}) {
        const std::string print = without(art::printed(layout(large)), false);
        const std::string name = texts_at(lettering_of(print, true), "490");
        ASSERT_NE(name.find(">OSC. 3<"), std::string::npos);
        ASSERT_NE(name.find(">CONTROL<"), std::string::npos);
        for (const Size size : {Size{1513, 3}, Size{3108, 5}}) {
            const Touch t = touching(face_of(name, size.width), 0, 0, face_of(lettering_of(print, false), size.width),
                                     size.clear - 1, 0);
            EXPECT_EQ(t.count, 0) << (large ? "large" : "standard") << " lettering at " << size.width
                                  << " px: dial lettering at (" << t.x << ", " << t.y << ")";
        }
    }
}
