/*
 * Turns points on the lower band into targets and targets back into positions, all in face units
 * and from the tables in the header. hit() tries the bar row first, then the voice row, the
 * readouts and the placement window, while centre(), span() and button_x() go the other way. The
 * functions keep no state.
 */
#include "zt41_panel/strip_layout.hpp"

#include <cmath>

namespace zt41_panel::strip {

double bar_x(BarTarget b) noexcept {
    if (b == BarTarget::Name) return 1362;
    for (const BarPlace& p : bar_places)
        if (p.target == b) return p.x;
    return 0;
}

double bar_width(BarTarget b) noexcept {
    if (b == BarTarget::Name) return 2200;
    for (const BarPlace& p : bar_places)
        if (p.target == b) return p.width;
    return 0;
}

// Group g is laid out around B[g], and A[g] is the index of its middle, 0.5 for a pair. Button 2
// of group 0 lands at 673 + (2 - 1) x 156 = 829. A group above 3 is read as 3.
double button_x(std::uint8_t group, std::size_t index) noexcept {
    static constexpr double A[] = {1, 0.5, 0.5, 0}, B[] = {673, 1418, 1928, 2641};
    const std::size_t g = group < 4 ? group : 3;
    return B[g] + (static_cast<double>(index) - A[g]) * 156;
}

// Compares just the fields that belong to the kind, so leftovers in the others do not make two
// targets differ.
bool operator==(const StripTarget& a, const StripTarget& b) noexcept {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case StripTarget::Kind::VoiceButton: return a.group == b.group && a.index == b.index;
    case StripTarget::Kind::SwitchReadout:
    case StripTarget::Kind::PlainReadout: return a.readout == b.readout;
    case StripTarget::Kind::Placement: return true;
    case StripTarget::Kind::Bar: return a.bar == b.bar;
    }
    return false;
}

StripScene StripScene::default_() {
    StripScene s;
    s.mode_lit = 0;
    s.stereo_lit = 0;
    s.placement_lit = 0;
    s.auto_gain_lit = true;
    s.dots = {Dot{0.0, false}};
    return s;
}

namespace {

// Half-open on both axes: with a corner at 701, x = 701 is inside and x = 857 is not.
bool in_readout(Readout r, double x, double y) noexcept {
    const auto [x0, y0] = readout_corner[static_cast<std::size_t>(r)];
    return x >= x0 && x < x0 + 156 && y >= y0 && y < y0 + 84;
}

} // namespace

std::optional<StripTarget> hit(double x, double y) noexcept {
    if (!std::isfinite(x) || !std::isfinite(y) || y < 925) return std::nullopt;
    // The bar row covers y 943 to 1017 and ends the search: a gap between two places gives no
    // target.
    if (std::fabs(y - 980) <= 37) {
        for (const BarPlace& p : bar_places)
            if (std::fabs(x - p.x) <= p.half) return StripTarget::bar_(p.target);
        if (x >= 262 && x < 2462) return StripTarget::bar_(BarTarget::Name);
        return std::nullopt;
    }
    if (std::fabs(y - 1153) <= 34)
        for (const VoiceButton& b : voice_buttons)
            if (std::fabs(x - b.x) <= 75) return StripTarget::voice(b.group, b.index);
    for (Readout r : {Readout::Entropy, Readout::Width, Readout::Inner})
        if (in_readout(r, x, y)) return StripTarget::switch_readout(r);
    for (Readout r : {Readout::Voices, Readout::Detune, Readout::Drive, Readout::Level})
        if (in_readout(r, x, y)) return StripTarget::plain_readout(r);
    if (x >= 1059 && x < 2287 && y >= 1539 && y < 1663) return StripTarget::placement();
    return std::nullopt;
}

std::optional<Span> span(std::uint8_t k) noexcept {
    // MONO and POLY share span 0 and UNISON has span 1. Both reach 6 past the buttons' half-width
    // of 75: 517 - 75 - 6 = 436.
    static constexpr Span spans[] = {{436, 1117, 754, 1189},
                                     {748, 1117, 910, 1189},
                                     {1253, 1112, 1583, 1194},
                                     {1763, 1112, 2093, 1194},
                                     {2554, 1112, 2728, 1194}};
    if (k > 4) return std::nullopt;
    return spans[k];
}

std::pair<double, double> centre(const StripTarget& t) noexcept {
    switch (t.kind) {
    case StripTarget::Kind::VoiceButton: return {button_x(t.group, t.index), 1153};
    case StripTarget::Kind::SwitchReadout:
    case StripTarget::Kind::PlainReadout: {
        // The mask keeps a readout value above 7 inside the eight-entry table.
        const auto [x0, y0] = readout_corner[static_cast<std::size_t>(t.readout) & 7];
        return {x0 + 78, y0 + 42};
    }
    case StripTarget::Kind::Placement: return {1673, 1601};
    case StripTarget::Kind::Bar: return {bar_x(t.bar), 980};
    }
    return {0, 0};
}

} // namespace zt41_panel::strip
