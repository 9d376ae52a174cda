#pragma once
// The lower band's geometry, its per-frame snapshot and its hit test: the
// preset bar, the voice-mode row, the eight readouts and the placement window.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zt41_panel/keyboard.hpp"

namespace zt41_panel::presets {

// The places of the preset bar.
enum class BarTarget : std::uint8_t { Panel = 0, Favorite, Previous, Name, Next, Save, Settings, Keyboard };

} // namespace zt41_panel::presets

namespace zt41_panel::strip {

using presets::BarTarget;

// One bar place with its centre x, drawn width and hit half-width.
struct BarPlace {
    BarTarget target;
    double x;
    double width;
    double half;
};
// The bar walked as a list (the name window is not in it).
inline constexpr std::array<BarPlace, 7> bar_places{{{BarTarget::Favorite, 92, 86, 47},
                                                     {BarTarget::Previous, 192, 86, 47},
                                                     {BarTarget::Next, 2526, 86, 47},
                                                     {BarTarget::Save, 2670, 170, 89},
                                                     {BarTarget::Panel, 2812, 86, 47},
                                                     {BarTarget::Keyboard, 2912, 86, 47},
                                                     {BarTarget::Settings, 3012, 86, 47}}};
// Centre x of a bar place (Name: 1362).
double bar_x(BarTarget b) noexcept;
// Drawn width of a bar place (Name: 2200).
double bar_width(BarTarget b) noexcept;

enum class Readout : std::uint8_t { Voices = 0, Entropy, Width, Detune, AutoGain, Drive, Level, Inner };
inline constexpr std::array<std::pair<double, double>, 8> readout_corner{
    {{701, 1335}, {701, 1559}, {1271, 1335}, {2131, 1335}, {2753, 1111}, {2753, 1335}, {2753, 1559}, {1701, 1335}}};
inline constexpr std::array<const char*, 8> readout_names{"Voices",   "Entropy", "Width", "Detune",
                                                          "AutoGain", "Drive",   "Level", "Inner"};

// Voice-row buttons: (group, index, label, centre x) in table order.
struct VoiceButton {
    std::uint8_t group;
    std::size_t index;
    const char* label;
    double x;
};
inline constexpr std::array<VoiceButton, 8> voice_buttons{{{0, 0, "MONO", 517},
                                                           {0, 1, "POLY", 673},
                                                           {0, 2, "UNISON", 829},
                                                           {1, 0, "SCATTER", 1340},
                                                           {1, 1, "DOUBLE", 1496},
                                                           {2, 0, "EVEN", 1850},
                                                           {2, 1, "CENTER", 2006},
                                                           {3, 0, "ON", 2641}}};
// Centre x of button i of group g: B[g] + (i - A[g]) x 156.
double button_x(std::uint8_t group, std::size_t index) noexcept;

struct StripTarget {
    enum class Kind : std::uint8_t { VoiceButton, SwitchReadout, PlainReadout, Placement, Bar };
    Kind kind = Kind::Placement;
    std::uint8_t group = 0;
    std::size_t index = 0;
    Readout readout = Readout::Voices;
    BarTarget bar = BarTarget::Panel;

    static StripTarget voice(std::uint8_t g, std::size_t i) noexcept { return {Kind::VoiceButton, g, i, {}, {}}; }
    static StripTarget switch_readout(Readout r) noexcept { return {Kind::SwitchReadout, 0, 0, r, {}}; }
    static StripTarget plain_readout(Readout r) noexcept { return {Kind::PlainReadout, 0, 0, r, {}}; }
    static StripTarget placement() noexcept { return {Kind::Placement, 0, 0, {}, {}}; }
    static StripTarget bar_(BarTarget b) noexcept { return {Kind::Bar, 0, 0, {}, b}; }
    friend bool operator==(const StripTarget& a, const StripTarget& b) noexcept;
};

// The preset line the bar shows.
struct PresetLine {
    std::string name;
    bool known = false, modified = false, favorite = false, drawer_open = false, drawer_flag = false, tall = false,
         keyboard_shown = false;
    std::optional<BarTarget> bar_hover;
    friend bool operator==(const PresetLine&, const PresetLine&) = default;
};

struct ReadoutSlot {
    std::string text;
    bool lit = false;
    friend bool operator==(const ReadoutSlot&, const ReadoutSlot&) = default;
};

struct Dot {
    double position = 0;
    bool lit = false;
    friend bool operator==(const Dot&, const Dot&) = default;
};

struct StripScene {
    std::optional<std::size_t> mode_lit, stereo_lit, placement_lit;
    bool auto_gain_lit = false;
    bool doubled = false;
    std::vector<Dot> dots;
    std::array<ReadoutSlot, 8> readouts;
    std::vector<double> levels;
    PresetLine preset;
    std::optional<keyboard::KeyboardScene> keyboard;
    std::optional<StripTarget> hover;
    double detune = 0;
    std::optional<std::uint8_t> ring;

    static StripScene default_();
    friend bool operator==(const StripScene&, const StripScene&) = default;
};

std::optional<StripTarget> hit(double x, double y) noexcept;

struct Span {
    double x0, y0, x1, y1;
    friend bool operator==(const Span&, const Span&) = default;
};
// The outline of MIDI-learnable switch k (0..4); none for another index.
std::optional<Span> span(std::uint8_t k) noexcept;
std::pair<double, double> centre(const StripTarget& target) noexcept;

} // namespace zt41_panel::strip
