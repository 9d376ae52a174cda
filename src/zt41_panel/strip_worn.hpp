#pragma once
// The lower band's renderer: a band buffer kept up to date from the per-frame
// scene, repainting only the smallest box of whole elements that changed;
// with the sparse overlays it composites its static layers through and the
// animated drops of the placement window. Window thread only.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "canvas/picture.hpp"
#include "kelmer_materials/glow.hpp"
#include "kelmer_materials/lighting.hpp"
#include "zt41_panel/amber.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/keyboard.hpp"
#include "zt41_panel/strip_layout.hpp"

namespace zt41_panel::strip::worn {

// Whether the work given `stop` (none: never stopped) is to stop.
inline bool stop_asked(const std::atomic<bool>* stop) noexcept {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// Band pixel rectangle, far edges excluded.
struct Box {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const noexcept { return x0 >= x1 || y0 >= y1; }
    friend bool operator==(const Box&, const Box&) = default;
};

// A mostly transparent picture with the list of its non-transparent runs.
class Sparse {
public:
    explicit Sparse(canvas::Picture picture);
    // Composites over target inside the rectangle; nothing when the target's
    // size differs.
    void over(canvas::Picture& target, Box rect) const;
    const canvas::Picture& picture() const noexcept { return picture_; }
    // (start, end) byte offsets of each run.
    const std::vector<std::pair<std::size_t, std::size_t>>& runs() const noexcept { return runs_; }

private:
    canvas::Picture picture_;
    std::vector<std::pair<std::size_t, std::size_t>> runs_;
};

struct Drop {
    double x = 0, size = 0, lit = 0, level = 0;
    friend bool operator==(const Drop&, const Drop&) = default;
};

class Liquid {
public:
    // Moves the drops towards the scene's targets; true when anything changed.
    bool step(const StripScene& scene, double dt);
    struct Shape {
        double x, lit_area, unlit_area;
    };
    Shape shape(std::uint32_t number, const Drop& drop, double cx, double hw, double s, double detune) const;
    void draw(canvas::Picture& band, Box clip, double detune, double s);

    const std::map<std::uint32_t, Drop>& drops() const noexcept { return drops_; }
    double phase() const noexcept { return phase_; }

private:
    std::map<std::uint32_t, Drop> drops_;
    double phase_ = 0;
    std::vector<float> lit_, unlit_, row_;
};

// The built-in pictures the band draws with.
struct Pictures {
    canvas::Picture cap;   // key cap, 256 x 255
    canvas::Picture glass; // display glass, 900 x 507
    // The cap's lit and unlit looks (made from `cap` by the renderer when
    // none is given; shared, never changed: each renderer copies them).
    std::shared_ptr<const kelmer_materials::Lighting> caps;
    // The two decoded from the program's built-in files, with their caps;
    // one that does not decode stops with "a built-in picture decodes".
    // Made once per process: every call copies the same pictures.
    static Pictures built_in();
    // The lit and unlit caps of a cap picture.
    static kelmer_materials::Lighting light(const canvas::Picture& cap);
};

// Centres (panel units) of the lit voice-row buttons: mode, stereo,
// placement, ON.
std::vector<std::pair<double, double>> lit_tabs(const StripScene& scene);

class StripRenderer {
public:
    // With the built-in pictures (the keyboard's materials decoded on its
    // first worn draw).
    explicit StripRenderer(double s);
    StripRenderer(double s, Pictures pictures, keyboard::MaterialsSource keyboard_materials);
    void rescale(double s);
    // Builds the layers the first draw needs (nothing when built): a renderer
    // made on another thread then draws its first frame in a fraction of the
    // time. Once `stop` is set it stops at its next step, the layers left to
    // the first draw.
    void prepare(const std::atomic<bool>* stop = nullptr) {
        if (!unlit_layer_) build_layers(stop);
        if (!stop_asked(stop)) ready_memory();
    }
    // Brings the band up to date; true when it changed (see damage()).
    bool render_at(const StripScene& scene, const canvas::Picture& panel, std::optional<Box> panel_damage,
                   double now);
    void make_base(const canvas::Picture& panel, Box rect);
    void paint(const StripScene& scene, Box clip);
    static std::optional<Box> hover_part(double s, const std::optional<StripTarget>& hover);
    static Box signs_part(double s, const StripScene& scene);

    const canvas::Picture& frame() const noexcept { return frame_; }
    std::optional<Box> damage() const noexcept { return damage_; }
    double scale() const noexcept { return scale_; }
    const Liquid& liquid() const noexcept { return liquid_; }
    const keyboard::Renderer& keyboard() const noexcept { return keyboard_; }
    // Takes a keyboard drawn elsewhere (see keyboard::Renderer::prepare);
    // false, and nothing changed, when it was drawn at another scale.
    bool adopt_keyboard(keyboard::Renderer drawn);

private:
    // Builds both layers; none when `stop` is set before they are done.
    void build_layers(const std::atomic<bool>* stop = nullptr);
    void name_line(const PresetLine& preset);

    // The finished pixels of an element drawn straight over the base (a lit
    // tab's glow and cap, the name line): while the base under its box is
    // unchanged, repainting it whole is a copy.
    struct Block {
        Box box;
        canvas::Picture pixels;
    };
    // What the name line is drawn from.
    struct NameKey {
        std::string name;
        bool known, modified, favorite, drawer_open, hovered;
        friend bool operator==(const NameKey&, const NameKey&) = default;
    };
    std::optional<Block> keep(Box box);
    void put_back(const Block& block);
    // Maps the frame's memory and makes the base's picture ahead of the
    // first draw (on the thread that prepares): mapping a new picture's
    // memory costs, on some machines, as much as the draw itself.
    void ready_memory();
    void forget(Box rect);

    fonts::Fonts fonts_;
    std::optional<StripScene> last_;
    keyboard::Renderer keyboard_;
    canvas::Picture frame_;
    kelmer_materials::Lighting caps_;
    canvas::Picture glass_, cap_;
    std::vector<std::tuple<double, double, kelmer_materials::Glow>> glows_;
    std::vector<std::optional<Reading>> readings_;
    Liquid liquid_;
    std::optional<Sparse> unlit_layer_, label_layer_;
    std::optional<canvas::Picture> base_, lit_cap_;
    // A transparent picture the base is made in (see `ready_memory`).
    std::optional<canvas::Picture> spare_base_;
    std::optional<double> stamp_;
    double scale_;
    std::optional<Box> damage_;
    std::vector<std::tuple<double, double, Block>> tab_blocks_;
    std::optional<std::pair<NameKey, Block>> name_block_;
    // The drop field as last drawn: the drops, phase and detune it shows.
    struct FieldBlock {
        std::map<std::uint32_t, Drop> drops;
        double phase, detune;
        Block block;
    };
    std::optional<FieldBlock> field_block_;
};

// A glass pane: its rectangle and corner radius, panel units.
struct Pane {
    float x, y, w, h, radius;
};
// Draws kelmer_materials::glass of `pane` for each one, the same pixels as
// drawing them in turn; panes whose boxes are apart are drawn on several
// threads. The calling thread waits for all of them. Once `stop` is set no
// further pane begins.
void glass_panes(canvas::Picture& picture, const canvas::Picture& pane, std::span<const Pane> panes, float scale,
                 const std::atomic<bool>* stop = nullptr);

// Panel-unit rectangle to band pixels, one pixel of margin.
Box element_box(double s, double x0, double y0, double x1, double y1) noexcept;
// The rim shading of the lit cap, in place.
void rim_shade(canvas::Picture& cap);
// The label layer's SVG body (voice-row labels and bar faces).
std::string label_svg();

} // namespace zt41_panel::strip::worn
