#pragma once
// The drawn keyboard of the lower band: 44 keys with two octave buttons above
// them. Its geometry and hit test (pure functions) and its renderer, which
// draws SVG keys in the clean look and key pictures over walnut in the worn
// look, caching a base without held keys. Window thread only.
#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/picture.hpp"
#include "canvas/svg.hpp"
#include "zt41_panel/fonts.hpp"

namespace zt41_panel::keyboard {

// White-key pitch in panel units.
inline constexpr double P = 1312.0 / 13.0;
inline constexpr int keys = 44;

struct KeyHit {
    enum class Kind : std::uint8_t { Key, OctaveDown, OctaveUp, Case };
    Kind kind = Kind::Case;
    int note = 0; // meaningful for Key only

    static KeyHit key(int n) noexcept { return {Kind::Key, n}; }
    static KeyHit octave_down() noexcept { return {Kind::OctaveDown, 0}; }
    static KeyHit octave_up() noexcept { return {Kind::OctaveUp, 0}; }
    static KeyHit case_() noexcept { return {Kind::Case, 0}; }
    friend bool operator==(const KeyHit& a, const KeyHit& b) noexcept {
        return a.kind == b.kind && (a.kind != Kind::Key || a.note == b.note);
    }
};

struct KeyboardScene {
    std::bitset<128> held;
    std::optional<KeyHit> pressed; // only the two button variants occur
    std::uint8_t lowest = 41;
    bool worn = false;
    friend bool operator==(const KeyboardScene&, const KeyboardScene&) = default;
};

// Panel-unit rectangle (left, top, right, bottom).
struct Damage {
    double x0, y0, x1, y1;
    friend bool operator==(const Damage&, const Damage&) = default;
};

// The keyboard area, half-open on the right and bottom.
inline constexpr Damage area{370, 1041, 3080, 1769};

// One octave button: label, centre x, width, what a press gives.
struct Button {
    const char* label;
    double centre;
    double width;
    KeyHit::Kind hit;
};
inline constexpr std::array<Button, 2> buttons{{{"\u2212", 1006, 86, KeyHit::Kind::OctaveDown},
                                                {"+", 1480, 86, KeyHit::Kind::OctaveUp}}};

// White notes have pitch class 0, 2, 4, 5, 7, 9 or 11.
bool is_white(int note) noexcept;
// Notes from lowest to note - 1 that are white.
int white_index(int lowest, int note) noexcept;
// Anchor x of a shown note: 414 + P x its white index.
double anchor(int lowest, int note) noexcept;

// The box of shown key i (0..43) with its white-key cuts.
struct KeyBox {
    int note;
    bool black;
    double x;     // anchor
    double left, right, bottom;
    double upper_left, upper_right; // white keys: the narrow upper part
};
KeyBox key_box(int lowest, int i) noexcept;

std::optional<KeyHit> hit(std::uint8_t lowest, double x, double y) noexcept;
bool inside(double x, double y) noexcept;
std::uint8_t shifted(std::uint8_t lowest, bool up) noexcept;
std::vector<Damage> damage(const std::optional<KeyboardScene>& old_scene,
                           const std::optional<KeyboardScene>& new_scene);
// A copy of the pixel rectangle [left, right) x [top, bottom) of the picture.
// A zero side stops with "key crop", a rectangle outside the source with
// "key crop bounds".
canvas::Picture crop(const canvas::Picture& picture, std::uint32_t left, std::uint32_t top, std::uint32_t right,
                     std::uint32_t bottom);

// "C4" for 60, "F2" for 41, "C-1" for 0.
std::string note_name(int note);
// The range screen's text: "F2 - C6" for lowest 41.
std::string range_text(std::uint8_t lowest);

// SVG body in panel units.
std::string drawing(const KeyboardScene& scene, const fonts::Fonts& fonts);

// The four worn-look pictures, unscaled (keys already cropped).
struct Materials {
    canvas::Picture wood;  // walnut, 1400 x 788
    canvas::Picture white; // 171 x 1385
    canvas::Picture black; // 181 x 1232
    canvas::Picture cap;   // 256 x 255
    // From the built-in sources: crops the white key (1024 x 1536) and the
    // black key (1176 x 1337) to their used parts.
    static Materials from_sources(canvas::Picture wood, const canvas::Picture& white_source,
                                  const canvas::Picture& black_source, canvas::Picture cap);
    // The built-in walnut, key and key-cap pictures; one that does not decode
    // stops with "built-in keyboard material".
    static Materials built_in();
};

// The built-in display glass picture; stops with "preset display glass" when
// it does not decode.
canvas::Picture built_in_glass();

// Decodes the worn-look materials; called once, the first time the worn look
// is drawn.
using MaterialsSource = std::function<Materials()>;

class Renderer {
public:
    // With the built-in display glass and, on the first worn draw, the
    // built-in materials.
    explicit Renderer(double s);
    // glass: the display glass picture the range screen draws with.
    Renderer(double s, canvas::Picture glass, MaterialsSource materials);
    void rescale(double s);
    // Brings the frame up to date for the scene and composites the keyboard
    // area onto target (same geometry as the frame) inside clip (pixels).
    void over(canvas::Picture& target, const KeyboardScene& scene, std::array<int, 4> clip);
    // Brings the frame up to date for the scene without compositing it: the
    // whole of a first draw (key pictures resampled, base drawn). A renderer
    // of its own may do it on another thread and be moved in when done.
    // When *halt turns true it ends between its steps, the frame left not
    // drawn (the renderer is then only fit to be dropped or drawn again).
    void prepare(const KeyboardScene& scene, const std::atomic<bool>* halt = nullptr);
    // Whether the frame was drawn for a scene of this look at this scale
    // (later scenes then redraw only what they change).
    bool drawn(bool worn) const noexcept { return last_ && last_->worn == worn; }
    void range_display(std::uint8_t lowest);

    double scale() const noexcept { return scale_; }
    const canvas::Picture& frame() const noexcept { return frame_; }
    // How many times the keyboard was drawn (a rebuild, a clean redraw or a
    // worn key redraw); a measure for tests and tools.
    std::uint64_t draws() const noexcept { return draws_; }

private:
    void ensure_keys();
    canvas::svg::Document parsed(std::string_view body, const char* what) const;
    void render_svg(const KeyboardScene& scene, const char* what);
    void clean_draw(const KeyboardScene& scene);
    std::array<int, 4> range_extent();
    void worn_keys(const KeyboardScene& scene, const std::vector<Damage>& rects);

    fonts::Fonts fonts_;
    canvas::Picture glass_;
    MaterialsSource source_;
    canvas::Picture frame_;
    std::optional<Materials> materials_;
    std::optional<canvas::Picture> white_key_, black_key_, white_pressed_, black_pressed_;
    KeyboardScene base_scene_;
    std::optional<canvas::Picture> base_;
    std::optional<KeyboardScene> last_;
    // The pixel box the range screen can touch at this scale (x0, y0, x1, y1).
    std::optional<std::array<int, 4>> range_extent_;
    // The clean look's range screen: the drawing under it and the result.
    struct RangeCache {
        std::uint8_t lowest;
        canvas::Picture under, drawn;
    };
    std::optional<RangeCache> range_cache_;
    // The clean look's case, buttons and recess, drawn for these buttons.
    struct CaseCache {
        std::optional<KeyHit> pressed;
        canvas::Picture pixels;
    };
    std::optional<CaseCache> case_;
    double scale_;
    std::uint64_t draws_ = 0;
};

} // namespace zt41_panel::keyboard
