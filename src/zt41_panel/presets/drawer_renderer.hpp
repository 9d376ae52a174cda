#pragma once
// The drawer's pixel buffer, kept up to date from the per-frame scene. The
// buffer starts as a copy of the shared still (frames, glass, unlit dots,
// keys); over it go the lit dots of the four screens and the keys' overlays.
// Each scene is compared with the last one drawn and, inside each screen,
// with the items drawn there last: only dot rows whose items changed are
// restored from the still and drawn again.
//
// Threads: the editor's window thread calls everything here. `DrawerRenderer`
// starts the loader thread "zt41-drawer" which decodes the pictures and makes
// the still; the first `render` joins it. A renderer dropped before that
// leaves the thread to finish alone (its result goes with it).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "canvas/picture.hpp"
#include "kelmer_materials/font.hpp"
#include "zt41_panel/presets.hpp"
#include "zt41_panel/presets/drawer_items.hpp"
#include "zt41_panel/presets/drawer_layout.hpp"
#include "zt41_panel/presets/drawer_still.hpp"

namespace zt41_panel::presets::drawer {

// Dot colours, 0xBBGGRR: amber (255, 140, 58), pale (255, 197, 110) and the
// glow around every lit dot (255, 72, 10).
inline constexpr std::uint32_t AMBER_DOT = 0x3a8cff;
inline constexpr std::uint32_t PALE_DOT = 0x6ec5ff;
inline constexpr std::uint32_t GLOW = 0x0a48ff;

// The 8-bit brightness step of a level: min(int(level x 40), 255), in single
// precision (0.7 gives 28, not the 27 of double); 0 for NaN or below.
std::uint8_t step(float level) noexcept;

// The glyph of a character: the renderer's own seven signs (caret bar, tag
// mark, scroll marks, the loaded-preset marker, both stars), else the
// dot-matrix font's.
kelmer_materials::font::Glyph sign(char32_t c) noexcept;

// The dot-row spans (first, last) to repaint when a screen's items change from
// `before` to `after`: 1.5 rows above to 9.5 below every row whose items
// differ, overlapping spans merged.
std::vector<std::pair<double, double>> dirty_spans(const std::vector<Item>& before, const std::vector<Item>& after);

// The screen's n x m dots (row-major) as the items light them: the brighter
// item wins, and pale wins a tie.
std::vector<std::pair<float, Ink>> lit_dots(const Screen& screen, const std::vector<Item>& items);

// The state of the keys as drawn.
struct KeysShown {
    std::vector<PresetKey> lit;          // the key of the open mode
    std::vector<PresetKey> unavailable;  // drawn dimmed
    std::optional<PresetKey> hovered;
    bool operator==(const KeysShown&) const = default;
};

KeysShown keys_state(const DrawerScene& scene);

// What the loader thread hands over.
struct Loaded {
    std::shared_ptr<const Pictures> pictures;
    double scale = 1;
    Still still;
};

// The loader thread: owns its result in shared state, so it can be detached
// when its renderer goes first.
class Loader {
public:
    // Starts the thread; none when it cannot be started.
    static std::optional<Loader> start(double scale);
    Loader(Loader&&) noexcept = default;
    Loader& operator=(Loader&& other) noexcept;
    ~Loader();
    // Waits for the thread; none when its work failed.
    std::optional<Loaded> join();

private:
    Loader() = default;
    std::shared_ptr<std::optional<Loaded>> result_;
    std::thread thread_;
};

class DrawerRenderer {
public:
    // A scale that is not a positive finite number counts as 1.
    explicit DrawerRenderer(double scale);
    DrawerRenderer(const DrawerRenderer&) = delete;
    DrawerRenderer& operator=(const DrawerRenderer&) = delete;

    // Brings the frame up to date with the scene; true when any pixel changed.
    bool render(const DrawerScene& scene);
    // A new scale: the next `render` starts afresh (pictures are kept).
    void rescale(double scale);

    const canvas::Picture& frame() const noexcept { return frame_; }
    double scale() const noexcept { return scale_; }
    // The still in use (none before the first render and after a rescale).
    const Still& still() const noexcept { return still_; }
    // Whether the loader's result has not been taken yet.
    bool loading() const noexcept { return loader_.has_value(); }

private:
    void take_still();
    bool repaint(Window window, std::vector<Item> items);
    void paint_span(const Screen& screen, const std::vector<std::pair<float, Ink>>& grid, double a, double b);
    bool repaint_keys(const DrawerScene& scene);

    SvgOptions options_;
    canvas::Picture frame_;
    std::optional<DrawerScene> last_;
    std::array<std::optional<std::vector<Item>>, screen_count> bands_;
    std::optional<KeysShown> keys_;
    double scale_ = 1;
    std::optional<Loader> loader_;
    std::shared_ptr<const Pictures> pictures_;
    Still still_;
};

} // namespace zt41_panel::presets::drawer
