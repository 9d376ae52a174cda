#pragma once
// Numbers written in the shortest decimal form that reads back as the same
// double ("414", "514.9230769230769"), for SVG text whose coordinates must
// keep every digit; a value that is not finite is written as 0.
#include <charconv>
#include <cmath>
#include <string>

namespace zt41_panel {

inline std::string shortest(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, std::isfinite(v) ? v : 0.0);
    return std::string(buf, r.ptr);
}

} // namespace zt41_panel
