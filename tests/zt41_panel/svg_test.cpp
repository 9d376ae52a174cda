/*
 * Checks the text from which the panel's SVG drawings are put together, from single numbers up to
 * a whole document. Numbers and escaped strings are compared through tables of inputs and exact
 * results. The block of shared gradients is spelled out once as a constant, which is compared with
 * the generated block and then used again to build the expected document. Because the comparisons
 * are exact, a change in spacing, quoting or attribute order fails here even where the drawing
 * would look the same.
 */
#include <gtest/gtest.h>

#include <string>

#include "zt41_panel/art.hpp"
#include "zt41_panel/svg.hpp"

namespace {

using zt41_panel::svg::N;

TEST(SvgNumber, ThousandthsWithoutExponentOrNegativeZero) {
    struct Case {
        double value;
        const char* text;
    };
    // Values are rounded to three decimals and lose trailing zeros, so 0.1 + 0.2 gives "0.3" and
    // 2/3 gives "0.667". What rounds to zero also loses its sign: -0.0004 is "0", while -0.0005 is
    // still "-0.001". The value 1e21 is beyond a 64-bit integer, so it rules out formatting by way
    // of one, and it must be written without an exponent.
    const Case cases[] = {
        {0.0, "0"},        {-0.0, "0"},         {0.0004, "0"},       {-0.0004, "0"},
        {0.0002, "0"},     {0.0005, "0.001"},   {-0.0005, "-0.001"}, {-2.5, "-2.5"},
        {1.0, "1"},        {0.5, "0.5"},        {-3.25, "-3.25"},    {1.0 / 3.0, "0.333"},
        {2.0 / 3.0, "0.667"}, {1775.0, "1775"}, {80.83333, "80.833"}, {1e-7, "0"},
        {123456789.0, "123456789"}, {1e21, "1000000000000000000000"}, {0.1 + 0.2, "0.3"},
    };
    for (const Case& c : cases) EXPECT_EQ(N{c.value}.text(), c.text) << c.value;
}

TEST(SvgEscape, EntitiesKeptWhiteSpaceDroppedControls) {
    struct Case {
        std::string in, out;
    };
    // Tab, line feed and carriage return stay, while the other control characters below 0x20 go.
    // U+FFFE and U+FFFF go too, as XML 1.0 does not allow them, but U+FFFD stays and also replaces
    // a byte that is not valid UTF-8. The NUL is added as a single character because it would end
    // a literal passed to std::string. Some literals are split because a hex escape would swallow
    // following letters such as D, E or b.
    const Case cases[] = {
        {"a<b & 'c'", "a&lt;b &amp; &apos;c&apos;"},
        {"x > \"y\"", "x &gt; &quot;y&quot;"},
        {"tab\there\nline\rcr", "tab\there\nline\rcr"},
        {std::string("bell\x07") + '\0' + "\x1f" + "end", "bellend"},
        {"\x7f" "DEL stays", "\x7f" "DEL stays"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb9", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb9"},
        {"a\xef\xbf\xbe" "b\xef\xbf\xbf" "c\xef\xbf\xbd", "abc\xef\xbf\xbd"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"", ""},
    };
    // An ampersand made by the escaping must not be escaped again: "<" becomes "&lt;" and not
    // "&amp;lt;".
    for (const Case& c : cases) EXPECT_EQ(zt41_panel::svg::escape(c.in), c.out) << c.in;
}

// The shared gradients, written out by hand from the drawing's colour list.
const std::string kDefs =
    "<defs>"
    "<linearGradient id='cap' x1='0' y1='0' x2='1' y2='1'><stop offset='0' stop-color='#f7f7f2'/><stop offset='0.45' stop-color='#c4c5c1'/><stop offset='1' stop-color='#77786f'/></linearGradient>"
    "<radialGradient id='skirt' cx='0.5' cy='0.5' r='0.5' fx='0.3' fy='0.25'><stop offset='0' stop-color='#0c0b0b'/><stop offset='0.55' stop-color='#46423e'/><stop offset='0.8' stop-color='#0c0b0b'/><stop offset='1' stop-color='#0c0b0b'/></radialGradient>"
    "<radialGradient id='gloss' ><stop offset='0' stop-color='#f7f7f2' stop-opacity='0.13'/><stop offset='0.5' stop-color='#f7f7f2' stop-opacity='0.05'/><stop offset='1' stop-color='#f7f7f2' stop-opacity='0'/></radialGradient>"
    "<linearGradient id='cap-flat' ><stop offset='0' stop-color='#c4c5c1'/></linearGradient>"
    "<linearGradient id='cap-shade' x1='0' y1='0' x2='1' y2='1'><stop offset='0' stop-color='#f7f7f2' stop-opacity='0.3'/><stop offset='0.5' stop-color='#c4c5c1' stop-opacity='0'/><stop offset='1' stop-color='#77786f' stop-opacity='0.35'/></linearGradient>"
    "<radialGradient id='jewel' fx='0.38' fy='0.34'><stop offset='0' stop-color='#58231a'/><stop offset='0.7' stop-color='#58231a'/><stop offset='1' stop-color='#050404'/></radialGradient>"
    "<linearGradient id='wood-v' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#3b2213'/><stop offset='0.25' stop-color='#8d5c37'/><stop offset='0.7' stop-color='#6b4226'/><stop offset='1' stop-color='#3b2213'/></linearGradient>"
    "<linearGradient id='wood-h' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='#8d5c37'/><stop offset='0.55' stop-color='#6b4226'/><stop offset='1' stop-color='#3b2213'/></linearGradient>"
    "<linearGradient id='trim' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#77786f'/><stop offset='0.4' stop-color='#f7f7f2'/><stop offset='1' stop-color='#b5b7b4'/></linearGradient>"
    "<linearGradient id='ivory' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='#9b927a'/><stop offset='0.5' stop-color='#ded5bc'/><stop offset='1' stop-color='#9b927a'/></linearGradient>"
    "<linearGradient id='ivory-sides' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#050404' stop-opacity='0.45'/><stop offset='0.2' stop-color='#050404' stop-opacity='0'/><stop offset='0.8' stop-color='#050404' stop-opacity='0'/><stop offset='1' stop-color='#050404' stop-opacity='0.45'/></linearGradient>"
    "<linearGradient id='rk-blue-p' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#285a84'/><stop offset='0.35' stop-color='#285a84'/><stop offset='1' stop-color='#3d7fb5'/></linearGradient>"
    "<linearGradient id='rk-blue-r' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#285a84'/><stop offset='0.1' stop-color='#3d7fb5'/><stop offset='0.27' stop-color='#74acd9'/><stop offset='0.5' stop-color='#3d7fb5'/><stop offset='0.86' stop-color='#3d7fb5'/><stop offset='1' stop-color='#285a84'/></linearGradient>"
    "<linearGradient id='rk-red-p' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#9c2510'/><stop offset='0.35' stop-color='#9c2510'/><stop offset='1' stop-color='#dc3918'/></linearGradient>"
    "<linearGradient id='rk-red-r' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#9c2510'/><stop offset='0.1' stop-color='#dc3918'/><stop offset='0.27' stop-color='#f86c45'/><stop offset='0.5' stop-color='#dc3918'/><stop offset='0.86' stop-color='#dc3918'/><stop offset='1' stop-color='#9c2510'/></linearGradient>"
    "<linearGradient id='rk-black-p' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#0c0b0b'/><stop offset='0.35' stop-color='#0c0b0b'/><stop offset='1' stop-color='#0c0b0b'/></linearGradient>"
    "<linearGradient id='rk-black-r' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#0c0b0b'/><stop offset='0.1' stop-color='#0c0b0b'/><stop offset='0.27' stop-color='#46423e'/><stop offset='0.5' stop-color='#0c0b0b'/><stop offset='0.86' stop-color='#0c0b0b'/><stop offset='1' stop-color='#0c0b0b'/></linearGradient>"
    "<linearGradient id='rk-ivory-p' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#9b927a'/><stop offset='0.35' stop-color='#9b927a'/><stop offset='1' stop-color='#ded5bc'/></linearGradient>"
    "<linearGradient id='rk-ivory-r' x1='0' y1='0' x2='1' y2='0'><stop offset='0' stop-color='#9b927a'/><stop offset='0.1' stop-color='#ded5bc'/><stop offset='0.27' stop-color='#f7f7f2'/><stop offset='0.5' stop-color='#ded5bc'/><stop offset='0.86' stop-color='#ded5bc'/><stop offset='1' stop-color='#9b927a'/></linearGradient>"
    "</defs>";

// The order of the gradients and each blank count, even the one after the id of 'gloss', which has
// no attributes of its own. The ids matter most, since drawings refer to gradients by id and a
// renamed one would leave its shapes without their fill.
TEST(SvgDefs, TheSharedGradientBlock) { EXPECT_EQ(zt41_panel::svg::defs(), kDefs); }

TEST(SvgDocument, WrapsTheBodyWithViewSizeFamilyAndDefs) {
    using zt41_panel::art::document;
    // The first four numbers are the view in drawing units and the next two the size in pixels, so
    // this document shows a view 3108 wide at half scale. The view keeps its fraction, 850.5. The
    // body follows the gradients unchanged; nothing in it is escaped.
    EXPECT_EQ(document({0, 925, 3108, 850.5}, 1554, 425, "<rect/>"),
              "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 925 3108 850.5' width='1554' "
              "height='425' font-family='URW Gothic'>" +
                  kDefs + "<rect/></svg>");
    // The view's numbers follow the same rounding as the table above: -0.0001 becomes "0" and 1/3
    // becomes "0.333".
    const std::string empty = document({-0.0001, 1.0 / 3, 10, 10}, 1, 1, "");
    // The first 64 characters reach just past the viewBox attribute, so this check leaves out the
    // size and the font.
    EXPECT_EQ(empty.substr(0, 64), "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0.333 10 10' ");
    // With an empty body the closing tag follows the gradients directly; they are written even
    // when nothing uses them.
    EXPECT_NE(empty.find(kDefs + "</svg>"), std::string::npos);
}

} // namespace
