#pragma once
// The static background of the face in both looks and the small pixel routines
// every compositing step of the panel uses: the blit with opacity, a rectangle
// filled with a picture, print darkened by the surface under it and the
// compact window's resize grip. A renderer is used on one thread at a time
// (the window thread, or the thread building it); the background spreads its
// passes over threads it starts and waits for (see parts.hpp).
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/geometry.hpp"
#include "canvas/picture.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/learn.hpp"
#include "zt41_panel/skin.hpp"
#include "zt41_panel/ultra.hpp"

namespace zt41_panel::render {

// Runs work(y0, y1) over the rows [0, rows) cut into bands, each row in
// exactly one band, on the caller's thread and up to threads - 1 more it
// starts and waits for (a thread the system refuses leaves its bands to the
// others). work touches only its own rows, so the result is the one a single
// thread gives.
void in_bands(int rows, unsigned threads, const std::function<void(int y0, int y1)>& work);

// Runs `work` on the caller's thread and on up to `threads` - 1 more, all
// ended before returning; `work` shares its tasks out itself (a shared
// counter). A thread the system refuses leaves its share to the others.
void on_threads(unsigned threads, const std::function<void()>& work);

// Source-over of source onto target with its top-left at (x, y):
// a = round(clamp(opacity, 0, 1) * 255) (NaN reads as 0; nothing for a = 0),
// exact rounding of every product by 255, a straight copy-over for a = 255.
void put(canvas::Picture& target, const canvas::Picture& source, std::int32_t x, std::int32_t y,
         float opacity) noexcept;

// Fills the rectangle (x, y, w, h) of target pixels, anti-aliased and
// source-over, with the picture as a pattern: transform maps picture pixels to
// target pixels, bicubic filtering, mirrored at the picture's edges. A
// rectangle of no area or with a non-finite number draws nothing.
void fill(canvas::Picture& target, const canvas::Picture& picture, double x, double y, double w, double h,
          const canvas::Transform& transform);

// `fill` of an opaque picture under a transform of scale and translation only
// into a rectangle inside the target: its whole pixels computed directly in
// two passes (rows, then columns) with the same kernel, differing from `fill`
// by rounding only (a level at most), its partly covered edges through `fill`.
// False, with the target untouched, for any other case.
// Its whole pixels' rows are spread over `threads` threads (the caller's and
// threads - 1 it starts and waits for), with the same result as on one.
bool fill_resampled(canvas::Picture& target, const canvas::Picture& picture, double x, double y, double w, double h,
                    const canvas::Transform& transform, unsigned threads = 1);

// Darkens the target's colour where the wear picture (pixel for pixel) is
// darker than its mean luma: k = clamp((L/mean - 1) * 0.22 + 0.9, 0.74, 1).
// Transparent target pixels are left alone. Rows are spread over `threads`
// threads where both have one width (the same result as on one).
void worn_into(canvas::Picture& target, const canvas::Picture& wear, unsigned threads = 1) noexcept;

// The compact window's resize grip: four strokes in the bottom-right corner.
void compact_grip(canvas::Picture& target, double s);

// The worn face's light falloff: R, G and B scaled by 0.84 + 0.42 gx gy (bright
// near the top a fifth of the way across); alpha unchanged. Rows are spread
// over `threads` threads (the same result as on one).
void falloff(canvas::Picture& target, double s, unsigned threads = 1) noexcept;

// Renders an SVG body as a whole-face document over target: view box
// (0, 0, W/s, H/s), pixel size W x H. Text that does not parse draws nothing;
// returns whether it parsed.
bool whole_face(canvas::Picture& target, std::string_view body, const fonts::Fonts& fonts, double s);

// The worn print: the printed art of `layout` drawn into `print` (a buffer of
// the background's size, cleared where `clear`), darkened by the surface under
// it and laid over `background` at opacity 0.94. A print buffer that could not
// be made skips the print, leaving the background as it is; returns whether
// the print was drawn. The buffer is handed back in `print` for reuse.
bool worn_print(canvas::Picture& background, std::expected<canvas::Picture, std::string>& print, bool clear,
                const art::Layout& layout, const fonts::Fonts& fonts, double s);

// The built-in pictures the worn background draws: walnut, face grain, and the
// screw and jack resampled to a pixel size.
struct Materials {
    const canvas::Picture* walnut = nullptr;
    const canvas::Picture* face = nullptr;
    std::function<const canvas::Picture&(skin::Kind kind, std::uint32_t w, std::uint32_t h)> part;
};

// The materials drawn from the built-in pictures (which must outlive them).
Materials materials(skin::Pictures& pictures);

// The background's pixel size at scale s: ceil(3108 s) x ceil(1775 s), each at
// least 1 (a non-finite or non-positive scale counts as 1).
struct Size {
    int width, height;
};
Size background_size(double s) noexcept;

// The static background for look 0 (clean) or 1 (worn) at scale s. The worn
// look draws its wood, grain, screws and jacks from the materials; without
// them (a preview) only the panel colour, overlay, print and falloff. A
// background buffer that cannot be made is a broken invariant ("a frame of at
// least a pixel"); a print buffer that cannot be made skips the print.
//
// `spares`, where given, holds buffers of an earlier background whose storage
// the drawing takes over where it holds this one's size, sparing the cost of
// fresh pages: `into` becomes the result, `scratch` holds the worn print layer
// and is handed back with unspecified pixels. Spares too small are left as
// they are.
//
// With `threads` above 1 the worn look's wood and grain are drawn on a thread
// of its own while the caller's draws the print, and the per-pixel passes are
// spread over that many threads (all started and waited for here): the pixels
// are the same as with one.
struct Spares {
    canvas::Picture into, scratch;
};
canvas::Picture background(std::uint8_t look, const art::Layout& layout, double s, const fonts::Fonts& fonts,
                           const Materials* materials, Spares* spares = nullptr, unsigned threads = 1);
// The worn background with its materials asked for only when the wood is
// drawn (after the print when threads > 1, and then on another thread): a
// caller still decoding the pictures waits there. `materials` returns none
// for a preview's background. Once `stop` is true the passes not yet begun
// are skipped (the picture is then unfinished).
canvas::Picture worn_background(const art::Layout& layout, double s, const fonts::Fonts& fonts,
                                const std::function<const Materials*()>& materials, Spares* spares,
                                unsigned threads, const std::atomic<bool>* stop = nullptr);

// ---- The main panel renderer ------------------------------------------------

// The hover tip: its text and the point it stands above, panel units.
struct Tip {
    std::string text;
    double x = 0, y = 0;
    friend bool operator==(const Tip&, const Tip&) = default;
};

// One frame's snapshot of what the main panel shows; a plain value the window
// thread fills and the renderer compares as a whole.
struct Scene {
    std::optional<std::size_t> ringed; // control row the learn ring surrounds
    std::optional<learn::Menu> menu;
    std::optional<Tip> tip;
    std::optional<learn::Note> note;
    ultra::Opening opening;
    controls::Values values{};
    std::array<double, 2> wheels{0, 0}; // pitch wheel, modulation wheel
    double overload = 0;
    bool power = false;
    bool double_inactive = false;
    bool voices_inactive = false;

    friend bool operator==(const Scene&, const Scene&) = default;
};

// One cached element of the frame: the layer last rasterised into it, its
// pixels' top-left corner in the frame and the pixels (absent when the layer
// failed to rasterise).
struct Slot {
    std::optional<art::Layer> layer;
    std::int32_t x = 0, y = 0;
    std::optional<canvas::Picture> pixels;
};

// A pixel rectangle (x1, y1 exclusive).
struct Damage {
    std::int32_t x0, y0, x1, y1;
    friend bool operator==(const Damage&, const Damage&) = default;
};

// A rasterised layer: its buffer and the buffer's position in the frame.
struct Raster {
    std::int32_t x, y;
    canvas::Picture pixels;
};

// The fixed slots: 55 controls, power switch, pilot lamp, overload lamp, the
// QUALITY window's two layers and the name plate; floating ones follow.
inline constexpr std::size_t fixed_slots = 61;

// Draws the main panel: turns a Scene into layers, rasterises only the layers
// that differ from the slot's last one and recomposes only the changed
// rectangles over the static background. Used on the window thread only.
class Renderer {
public:
    // A renderer for look 0 (clean) or 1 (worn) and the lettering choice, with
    // the background drawn and copied into the frame.
    static Renderer with_look(std::uint8_t look, bool lettering, double scale, double factor);
    // A renderer with fonts and layout but nothing drawn (an empty frame), to
    // stand until a built one replaces it.
    static Renderer blank(std::uint8_t look, bool lettering, double scale, double factor);
    // A renderer with its first frame drawn for the scene: the same frame,
    // slots and damage as `with_look` followed by `render(scene)`, with the
    // background and the layers spread over `threads` threads (the caller's
    // and threads - 1 it starts and waits for; 1 or less draws everything on the
    // caller's). When `stop` becomes true the layers not yet begun are left
    // out and none is returned. Any thread; the result belongs to the caller.
    static std::optional<Renderer> build(std::uint8_t look, bool lettering, double scale, double factor,
                                         const Scene& scene, unsigned threads,
                                         const std::atomic<bool>* stop = nullptr);

    // A renderer with its background drawn and copied into the frame, the
    // worn look without its pictures (the panel colour, overlay, print and
    // falloff), and no layers: a sketch of the face drawn in a small part of
    // the time, to stand in until the face is built. Any thread.
    static Renderer sketch(std::uint8_t look, bool lettering, double scale, double factor, unsigned threads);

    // A new scale or window factor: every cache is dropped and the background
    // drawn again; nothing happens when both are unchanged.
    void rescale(double scale, double factor);
    // Draws the frame for the scene; true when any pixel may have changed.
    bool render(const Scene& scene);
    // Draws the floating elements (ring, tip, note, menu) onto target.
    void draw_floating(canvas::Picture& target) const;
    // Draws the static background at the current scale and copies it into the
    // frame, spread over `threads` threads (see `background`).
    void draw_background(unsigned threads = 1);

    // Rasterises one layer through the renderer's caches (no slot changes).
    std::optional<Raster> rasterise(const art::Layer& layer);
    // The layers the scene shows, in slot order; a fixed slot marked in reuse
    // is left as an empty layer (its inputs did not change).
    std::vector<art::Layer> layers(const Scene& scene, const std::vector<bool>* reuse = nullptr) const;

    const canvas::Picture& frame() const noexcept { return frame_; }
    const canvas::Picture& background() const noexcept { return background_; }
    const std::vector<Damage>& damage() const noexcept { return damage_; }
    std::size_t slot_count() const noexcept { return slots_.size(); }
    const std::vector<Slot>& slots() const noexcept { return slots_; }
    double scale() const noexcept { return scale_; }
    double factor() const noexcept { return factor_; }
    bool lettering() const noexcept { return layout_.lettering; }
    std::uint8_t look() const noexcept { return look_; }
    const art::Layout& layout() const noexcept { return layout_; }
    const fonts::Fonts& fonts() const noexcept { return *fonts_; }
    std::uint64_t clock() const noexcept { return clock_; }
    // Layers rasterised by the last render (a measure for tools and tests).
    std::size_t rasterised() const noexcept { return rasterised_; }

    // The transformed-picture cache: its byte bound, entries and bytes held.
    static constexpr std::size_t placed_bound = 32u << 20;
    std::size_t placed_count() const noexcept { return placed_.size(); }
    std::size_t placed_bytes() const noexcept;
    // Empties the transformed-picture and kept-layer caches (a face put aside).
    void trim() noexcept;
    // Lowers the byte bound (tests of eviction use small pictures).
    void bound_placed(std::size_t bytes) noexcept { placed_limit_ = bytes; }

    // Rasterised layers of the slots whose art takes only a few forms
    // (switches, lamps, the plate), kept by layer: rasterising depends on
    // nothing but the layer and the scale, so a kept copy is exactly what
    // rasterising again gives, and a preset load finds its switches here.
    // Its byte bound, entries and bytes held.
    static constexpr std::size_t snapshot_bound = 16u << 20;
    std::size_t snapshot_count() const noexcept { return snapshots_.size(); }
    std::size_t snapshot_bytes() const noexcept;

private:
    struct Placed {
        float angle, scale;
        skin::Part part;
        std::uint32_t pw, ph;
        double dx, dy;
        bool flip_x, flip_y;
        std::int32_t x, y;
        canvas::Picture pixels;
        std::uint64_t stamp;
    };
    struct Cached {
        std::string key; // glow svg or overlay text
        std::int32_t x, y, w, h;
        canvas::Picture pixels;
    };
    struct Snapshot {
        art::Layer layer;
        Raster raster;
        std::uint64_t stamp;
    };

    Renderer(std::uint8_t look, bool lettering, double scale, double factor);
    // A renderer that only rasterises layers for `base` on another thread:
    // fonts of its own, base's layout, and base's decoded pictures shared.
    struct Helper {};
    Renderer(Helper, const Renderer& base);
    const Placed* placement(const art::Sprite& sprite, std::uint32_t pw, std::uint32_t ph, double dx,
                                     double dy);
    const canvas::Picture* piece(std::vector<Cached>& cache, const std::string& text, const art::Layer& layer,
                                 std::int32_t px0, std::int32_t py0, std::int32_t w, std::int32_t h);
    bool draw_svg(canvas::Picture& target, const std::string& text, const art::Layer& layer, std::int32_t px0,
                  std::int32_t py0) const;
    std::optional<Raster> kept(const art::Layer& layer, canvas::Picture* spare);
    skin::Pictures& pictures();
    // `draw_background`, the worn look's pictures taken once `decoded` has
    // returned (another thread decoding them meanwhile), where given; the
    // worn look's passes not yet begun once `stop` is true are skipped.
    void paint_background(unsigned threads, const std::function<void()>& decoded,
                          const std::atomic<bool>* stop = nullptr);
    void recompose(const Damage& rect);

    std::unique_ptr<fonts::Fonts> fonts_;
    art::Layout layout_;
    std::optional<Scene> last_;
    canvas::Picture background_;
    canvas::Picture frame_;
    std::vector<Slot> slots_;
    std::vector<Damage> damage_;
    std::vector<Cached> glow_cache_;
    std::vector<Cached> overlay_cache_;
    std::vector<Placed> placed_;
    std::vector<Snapshot> snapshots_;
    std::optional<skin::Pictures> pictures_;
    double scale_ = 1, factor_ = 1;
    std::uint64_t clock_ = 0;
    std::uint8_t look_ = 0;
    std::size_t placed_limit_ = placed_bound;
    std::size_t rasterised_ = 0;
};

// The per-pixel shading of the worn wheels and rocker caps, on a slot buffer
// with the anchor at pixel (cx, cy) and s pixels per unit.
// round(255·x^(1/2.2)) for x in [0, 1], as the wheel shading encodes its
// light, through a table of where each level starts.
std::uint32_t encoded(double x) noexcept;
void shade_wheel(canvas::Picture& target, double cx, double cy, double s, double rot, bool marked) noexcept;
void shade_rocker(canvas::Picture& target, double cx, double cy, double s, const art::RockerShade& rocker) noexcept;

// The part of the shared definitions block a layer's SVG body needs: every
// definition it refers to (url(#id), href='#id'), and the ones those refer to,
// in their order; empty when it refers to none.
std::string definitions_for(std::string_view body);

// Merges damage rectangles: pairs less than 8 pixels apart become their
// union; more than 8 left become one bounding rectangle.
void merge(std::vector<Damage>& rects);

} // namespace zt41_panel::render
