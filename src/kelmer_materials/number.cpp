#include "kelmer_materials/number.hpp"

#include <charconv>
#include <cmath>
#include <ostream>

namespace kelmer_materials {

void N::append_to(std::string& out) const {
    const double rounded = std::round(value * 1000.0) / 1000.0;
    if (rounded == 0.0) {
        out += '0';
        return;
    }
    // Fixed notation without a precision is the shortest text that reads back
    // as the same double; 400 characters hold any finite double written fixed.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed);
    out.append(buf, res.ptr);
}

std::string N::text() const {
    std::string s;
    append_to(s);
    return s;
}

std::ostream& operator<<(std::ostream& os, N n) { return os << n.text(); }

} // namespace kelmer_materials
