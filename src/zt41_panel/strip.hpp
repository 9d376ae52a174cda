#pragma once
// The lower band's printing and recessed surfaces, written as SVG text in face
// coordinates into the same sheet as the rest of the static face.
#include <string_view>

#include "zt41_panel/art.hpp"

namespace zt41_panel::strip {

// The band's lettering and divider lines (both looks), in the given family.
void print(art::Sheet& sheet, std::string_view family);
// The recessed wells and the preset-name screen (clean look).
void surfaces(art::Sheet& sheet);
// The bezel around a screen rectangle: shadow, frame, edge and well.
void screen_bezel(art::Sheet& sheet, double x, double y, double w, double h);

} // namespace zt41_panel::strip
