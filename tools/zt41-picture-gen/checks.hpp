#pragma once
// Checks of the built-in pictures: what the panel's drawing relies on in each
// picture (sizes and colour types, where the knob caps and skirts end, the
// rocker's brightness, the lens radius, the open bezels, the wheel's rim, the
// hamster's feet, the keys' rectangles, ...), measured on the PNG bytes.
// Shared by `zt41-panel-tool pictures` and the tests of the committed files.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zt41_panel/skin.hpp"

namespace picture_checks {

struct Check {
    std::string name;
    bool pass = false;
    std::string measured; // the measured value, as text
};

struct Report {
    zt41_panel::skin::File file{};
    std::uint32_t width = 0, height = 0; // as decoded (0 when it does not decode)
    int colour_type = -1;                // the PNG header's colour type byte
    double mean_luma = 0;                // alpha-weighted, 0..255, straight colour
    double opaque = 0;                   // fraction of pixels with alpha 255
    std::vector<Check> checks;

    bool pass() const noexcept;
};

// Measures one built-in file given its PNG bytes.
Report check(zt41_panel::skin::File file, std::span<const std::uint8_t> png);

// One line: name, size, colour type, mean luma, opaque fraction, then each
// check as "name PASS|FAIL (value)".
std::string line(const Report& report);

} // namespace picture_checks
