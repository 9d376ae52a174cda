#pragma once
// Pieces shared by every producer of panel SVG text: the number format, the
// text escaper and the shared gradient definitions. Coordinates are panel
// units.
#include <string>
#include <string_view>

#include "kelmer_materials/number.hpp"

namespace zt41_panel::svg {

// Numbers in SVG text: thousandths, no exponent, no negative zero.
using N = kelmer_materials::N;

// XML-escapes a UTF-8 text for use between SVG tags or inside a quoted
// attribute: & < > " ' become entities; tab, line feed and carriage return are
// kept; other characters below U+0020 and the non-characters U+FFFE and U+FFFF
// are dropped; everything else is copied. Malformed UTF-8 reads as U+FFFD.
std::string escape(std::string_view text);

// The shared definitions block: "<defs>", 19 gradients, "</defs>".
std::string defs();

} // namespace zt41_panel::svg
