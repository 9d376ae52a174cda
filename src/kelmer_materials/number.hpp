#pragma once
// The number format of generated SVG text: at most three decimals, no
// exponent, no negative zero, so that equal geometry always gives equal text.
#include <iosfwd>
#include <string>

namespace kelmer_materials {

// A double written into SVG text. The value is rounded to thousandths (halves
// away from zero); a result of zero (of either sign) is written "0", anything
// else as the shortest plain decimal that reads back as the rounded double
// (1 -> "1", 0.5 -> "0.5", -3.25 -> "-3.25", 1/3 -> "0.333").
struct N {
    double value;

    // Appends the text form to out.
    void append_to(std::string& out) const;
    std::string text() const;
};

std::ostream& operator<<(std::ostream& os, N n);

} // namespace kelmer_materials
