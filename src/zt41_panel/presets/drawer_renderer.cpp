/*
 * Keeps one picture of the drawer up to date with the scene. The background, called the still, is
 * made on a `Loader` thread begun in the constructor and collected by the first `render`, which
 * waits for it. After that, `render` compares the scene with the last one, each screen's items
 * with those last painted and the key states with the last ones, and redraws only what differs.
 * Every redraw starts from the still's pixels, so old dots and overlays vanish without being
 * erased. Changing the scale drops all of this remembered state, and the next `render` rebuilds
 * it.
 */
#include "zt41_panel/presets/drawer_renderer.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "kelmer_materials/discs.hpp"
#include "kelmer_materials/utf8.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/stop.hpp"

namespace zt41_panel::presets::drawer {

namespace {

// NaN must not get through: it is unequal to itself, so `rescale` would discard everything on each
// call.
double usable_scale(double s) noexcept { return std::isfinite(s) && s > 0 ? s : 1.0; }

// floor(v) clamped into lo..hi; v is finite.
int floor_in(double v, int lo, int hi) noexcept {
    // Clamping comes before the cast because converting an out-of-range double to int is
    // undefined.
    const double f = std::floor(v);
    if (!(f > lo)) return lo;
    return f >= hi ? hi : static_cast<int>(f);
}

// Copies rows y0..y1, columns x0..x1 of source into target (same size).
void restore(canvas::Picture& target, const canvas::Picture& source, int x0, int y0, int x1, int y1) {
    if (x0 >= x1 || y0 >= y1) return;
    // Both pictures are flushed before their rows are touched directly, and the target is marked
    // dirty afterwards; `paint_span` keeps the same order.
    source.flush();
    target.flush();
    for (int y = y0; y < y1; ++y) std::copy(source.row(y) + x0, source.row(y) + x1, target.row(y) + x0);
    target.mark_dirty();
}

std::uint32_t colour_of(Ink ink) noexcept { return ink == Ink::Pale ? PALE_DOT : AMBER_DOT; }

} // namespace

std::uint8_t step(float level) noexcept {
    // Brightness in fortieths, rounded down: 1.0 gives 40 and 0.475 gives 19. Anything below 1/40,
    // and NaN, gives 0, which `paint_span` treats as unlit.
    const float v = level * 40.0f;
    if (!(v > 0.0f)) return 0;
    return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}

// The signs listed here take precedence over the font. Each value is one dot row from the top,
// with 0x10 as the leftmost of five columns, as `lit_dots` reads it.
kelmer_materials::font::Glyph sign(char32_t c) noexcept {
    switch (c) {
    case U'\u2581': return {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1f};
    case U'\u258f': return {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
    case U'\u25b2': return {0x00, 0x04, 0x0e, 0x0e, 0x1f, 0x1f, 0x00, 0x00, 0x00};
    case U'\u25bc': return {0x00, 0x1f, 0x1f, 0x0e, 0x0e, 0x04, 0x00, 0x00, 0x00};
    case U'\u25b6': return {0x10, 0x18, 0x1c, 0x1f, 0x1c, 0x18, 0x10, 0x00, 0x00};
    case U'\u2605': return {0x04, 0x04, 0x1f, 0x0e, 0x0e, 0x1b, 0x11, 0x00, 0x00};
    case U'\u2606': return {0x04, 0x04, 0x1b, 0x0a, 0x0a, 0x15, 0x11, 0x00, 0x00};
    default: return kelmer_materials::font::glyph(c);
    }
}

KeysShown keys_state(const DrawerScene& scene) {
    KeysShown k;
    // The MIDI list outranks a prompt, as in the hit test, so at most one key is lit.
    if (scene.midi) {
        k.lit = {PresetKey::MidiLearn};
    } else if (scene.prompt) {
        switch (scene.prompt->kind) {
        case Prompt::Kind::Rename: k.lit = {PresetKey::Rename}; break;
        case Prompt::Kind::Tags: k.lit = {PresetKey::Tags}; break;
        case Prompt::Kind::Delete: k.lit = {PresetKey::Delete}; break;
        case Prompt::Kind::SaveAs: k.lit = {PresetKey::SaveAs}; break;
        }
    }
    k.unavailable = keys_shown(scene);
    // The byte is checked before the cast because `key()` indexes the table without a bounds
    // check.
    if (scene.hover && scene.hover->kind == DrawerTarget::Kind::Button && scene.hover->byte < key_count)
        k.hovered = static_cast<PresetKey>(scene.hover->byte);
    return k;
}

std::vector<std::pair<double, double>> dirty_spans(const std::vector<Item>& before, const std::vector<Item>& after) {
    // The maps hold pointers into the two arguments, grouped by first dot row. Items within a row
    // are compared in order, so swapping two of them marks the row as changed.
    std::map<std::size_t, std::vector<const Item*>> old_rows, new_rows;
    for (const Item& i : before) old_rows[i.y].push_back(&i);
    for (const Item& i : after) new_rows[i.y].push_back(&i);
    const auto same = [](const std::vector<const Item*>& a, const std::vector<const Item*>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Item* x, const Item* y) { return *x == *y; });
    };
    std::vector<std::size_t> dirty;
    for (const auto& [y, group] : old_rows) {
        const auto it = new_rows.find(y);
        if (it == new_rows.end() || !same(group, it->second)) dirty.push_back(y);
    }
    for (const auto& [y, group] : new_rows)
        if (!old_rows.contains(y)) dirty.push_back(y);
    // Rows found only in the new items were appended last, and the merging below looks at the
    // latest span alone, so it needs ascending order.
    std::sort(dirty.begin(), dirty.end());
    dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
    std::vector<std::pair<double, double>> spans;
    for (const std::size_t y : dirty) {
        // An item covers rows y .. y + 8; the extra 1.5 on each side takes in its glow. Neighbours
        // merge: rows 11 and 20 give 9.5..20.5 and 18.5..29.5, hence one span 9.5..29.5.
        const double a = static_cast<double>(y) - 1.5, b = static_cast<double>(y) + 9.5;
        if (!spans.empty() && a <= spans.back().second)
            spans.back().second = std::max(spans.back().second, b);
        else
            spans.push_back({a, b});
    }
    return spans;
}

std::vector<std::pair<float, Ink>> lit_dots(const Screen& sc, const std::vector<Item>& items) {
    const auto un = static_cast<std::size_t>(sc.n()), um = static_cast<std::size_t>(sc.m());
    // Row by row, n dots to a row; `paint_span` indexes it the same way.
    std::vector<std::pair<float, Ink>> grid(un * um, {0.0f, Ink::Amber});
    for (const Item& item : items) {
        if (item.y >= um || item.x >= un) continue;
        std::size_t k = 0;
        kelmer_materials::utf8::for_each(item.text, [&](char32_t c) {
            // k advances even for characters past the right edge; those are skipped, while one
            // that straddles the edge is cut dot by dot.
            const std::size_t left = item.x + 6 * k++;
            if (left >= un) return;
            const auto glyph = sign(c);
            for (std::size_t r = 0; r < glyph.size() && item.y + r < um; ++r)
                for (std::size_t col = 0; col < 5 && left + col < un; ++col) {
                    if (!(glyph[r] & (0x10 >> col))) continue;
                    auto& dot = grid[(item.y + r) * un + left + col];
                    // Where texts overlap the brighter dot wins, and at equal level Pale wins, so
                    // the result does not depend on the order of the items.
                    if (item.level > dot.first)
                        dot = {item.level, item.ink};
                    else if (item.level == dot.first && item.ink == Ink::Pale)
                        dot.second = Ink::Pale;
                }
        });
    }
    return grid;
}

// ---- Loader ------------------------------------------------------------------

std::optional<Loader> Loader::start(double scale) {
    Loader loader;
    loader.result_ = std::make_shared<std::optional<Loaded>>();
    try {
        // The thread holds its own reference to the result and a copy of the scale, so it can
        // finish after the Loader is gone. Exceptions have to be caught inside it, since one
        // leaving a thread function ends the process.
        loader.thread_ = std::thread([result = loader.result_, scale] {
            pthread_setname_np(pthread_self(), "zt41-drawer");
            try {
                auto pictures = std::make_shared<const Pictures>(Pictures::load());
                Still still = shared_still(*pictures, scale);
                *result = Loaded{std::move(pictures), scale, std::move(still)};
            } catch (...) {
                // No result: the window thread does the work again.
            }
        });
    } catch (...) {
        // No thread could be started; `take_still` then does the work itself.
        return std::nullopt;
    }
    return loader;
}

Loader& Loader::operator=(Loader&& other) noexcept {
    // Assigning to a std::thread that is still joinable, or destroying one, terminates the
    // program, so the old thread is let go first.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    result_ = std::move(other.result_);
    return *this;
}

Loader::~Loader() {
    // Detached rather than joined, so that closing the window does not wait for the pictures.
    if (thread_.joinable()) thread_.detach();
}

std::optional<Loaded> Loader::join() {
    if (!thread_.joinable()) return std::nullopt;
    thread_.join();
    // Read only after the join, which is what makes the thread's write visible without a lock.
    // Empty when the thread threw.
    return std::move(*result_);
}

// ---- Renderer ----------------------------------------------------------------

DrawerRenderer::DrawerRenderer(double scale) : scale_(usable_scale(scale)) {
    // A one-pixel placeholder, so that `frame_` is a valid picture until the first `render`
    // replaces it.
    auto first = canvas::Picture::make(1, 1);
    if (!first) stop("a pixel");
    frame_ = std::move(*first);
    loader_ = Loader::start(scale_);
}

void DrawerRenderer::rescale(double scale) {
    scale = usable_scale(scale);
    if (scale == scale_) return;
    scale_ = scale;
    still_.reset();
    // Without this, `render` would return early for an unchanged scene and keep the old size. The
    // loaded pictures do not depend on the scale and are kept.
    last_.reset();
    for (auto& band : bands_) band.reset();
    keys_.reset();
}

void DrawerRenderer::take_still() {
    if (loader_) {
        // Moved out and cleared first, so the thread is joined only once.
        Loader loader = std::move(*loader_);
        loader_.reset();
        if (auto loaded = loader.join()) {
            pictures_ = std::move(loaded->pictures);
            // After a `rescale` during loading the still has the wrong size and is dropped, but
            // its pictures spare a second load.
            if (loaded->scale == scale_) still_ = std::move(loaded->still);
        }
    }
    if (!still_) {
        if (!pictures_) pictures_ = std::make_shared<const Pictures>(Pictures::load());
        still_ = shared_still(*pictures_, scale_);
    }
}

bool DrawerRenderer::render(const DrawerScene& scene) {
    if (last_ && *last_ == scene) return false;
    last_ = scene;
    bool changed = false;
    if (!still_) {
        take_still();
        frame_ = *still_;
        // The new frame has no dots or key overlays on it, so every screen and the keys must be
        // painted in full.
        for (auto& band : bands_) band.reset();
        keys_.reset();
        changed = true;
    }
    auto items = screen_items(scene);
    for (std::size_t w = 0; w < screen_count; ++w)
        changed = repaint(static_cast<Window>(w), std::move(items[w])) || changed;
    changed = repaint_keys(scene) || changed;
    return changed;
}

bool DrawerRenderer::repaint(Window window, std::vector<Item> items) {
    auto& band = bands_[static_cast<std::size_t>(window)];
    const Screen& sc = screen(window);
    const int m = sc.m();
    std::vector<std::pair<double, double>> spans;
    // Nothing painted yet: the span covers rows 0 .. m - 1 with the same margin of 1.5.
    if (!band)
        spans.push_back({-1.5, m + 0.5});
    else if (*band == items)
        return false;
    else
        spans = dirty_spans(*band, items);
    // The grid is built from all items, not just the changed ones, because a span also needs the
    // dots and glow of unchanged rows beside it.
    const auto grid = lit_dots(sc, items);
    for (const auto& [a, b] : spans) paint_span(sc, grid, a, b);
    band = std::move(items);
    return true;
}

void DrawerRenderer::paint_span(const Screen& sc, const std::vector<std::pair<float, Ink>>& grid, double a,
                                double b) {
    const double s = scale_;
    const int W = frame_.width(), H = frame_.height();
    const int n = sc.n(), m = sc.m();
    const double ox = sc.ox(), oy = sc.oy(), p = sc.pitch;
    const int x0 = floor_in(s * (sc.x - 4), 0, W), x1 = floor_in(s * (sc.x + sc.w + 4), 0, W);
    const int y0 = floor_in(s * std::max(oy + p * a, sc.y - 4), 0, H);
    const int y1 = floor_in(s * std::min(oy + p * b, sc.y + sc.h + 4), 0, H);
    if (x0 >= x1 || y0 >= y1) return;
    const float r = static_cast<float>(p * 0.45 * s);
    // Reach of a glow in pixels plus 2 spare: pitch 4 at scale 1 gives r = 1.8, a glow of 3.78 and
    // e = 6. The work picture is taller than the span by this much on each side, so glows that
    // cross its edge are drawn whole.
    const int e = static_cast<int>(std::ceil(2.1f * r)) + 2;
    const int wy0 = std::max(0, y0 - e), wy1 = std::min(H, y1 + e);
    auto work = canvas::Picture::make(x1 - x0, wy1 - wy0);
    if (!work) return;
    still_->flush();
    for (int y = wy0; y < wy1; ++y) std::copy(still_->row(y) + x0, still_->row(y) + x1, work->row(y - wy0));
    work->mark_dirty();

    // Rows a - 1 .. b + 1 inclusive: the glow of the row just past the span
    // reaches into it.
    const int j0 = floor_in(a - 1, 0, m), j1 = floor_in(b + 1, -1, m - 1);
    // Dots of the same ink and step are collected so that each group is drawn with one colour and
    // one opacity per call.
    std::map<std::pair<Ink, std::uint8_t>, std::vector<kelmer_materials::Dot>> groups;
    for (int j = j0; j <= j1; ++j)
        for (int i = 0; i < n; ++i) {
            const auto& [level, ink] = grid[static_cast<std::size_t>(j) * n + i];
            const std::uint8_t L = step(level);
            if (L == 0) continue;
            // Centres are relative to the work picture, whose corner is at frame pixel (x0, wy0).
            groups[{ink, L}].push_back({static_cast<float>(s * (ox + i * p) - x0),
                                        static_cast<float>(s * (oy + j * p) - wy0), r});
        }
    if (!groups.empty()) {
        std::vector<std::uint8_t> coverage(static_cast<std::size_t>(work->width()) * work->height(), 0);
        std::vector<kelmer_materials::Dot> halo;
        // All glows go down before any dot, so that no glow tints a neighbouring dot. A glow has 8
        // percent of its dot's opacity: step 40 gives 0.08 against 1.0.
        for (const auto& [key, dots] : groups) {
            halo.assign(dots.begin(), dots.end());
            for (auto& d : halo) d.r = 2.1f * r;
            kelmer_materials::discs(*work, coverage, halo, GLOW, key.second * 0.08f / 40.0f);
        }
        for (const auto& [key, dots] : groups)
            kelmer_materials::discs(*work, coverage, dots, colour_of(key.first), key.second / 40.0f);
    }
    work->flush();
    frame_.flush();
    // Only the span itself goes back. The extra rows of the work picture may lack the glow of dots
    // that were not collected.
    for (int y = y0; y < y1; ++y) std::copy(work->row(y - wy0), work->row(y - wy0) + (x1 - x0), frame_.row(y) + x0);
    frame_.mark_dirty();
}

bool DrawerRenderer::repaint_keys(const DrawerScene& scene) {
    KeysShown k = keys_state(scene);
    if (keys_ && *keys_ == k) return false;
    const double s = scale_;
    const int W = frame_.width(), H = frame_.height();
    // The overlays are translucent and would grow darker if laid over earlier ones, so the whole
    // block is reset. It ends at 237, above the status window's painted area, which begins at 240,
    // so no dots are lost.
    restore(frame_, *still_, floor_in(s * KEYS_X0, 0, W), 0, floor_in(s * KEYS_X1, 0, W), floor_in(s * KEYS_Y1, 0, H));
    std::string svg;
    // Overlays are written in drawer units and scaled by `svg_over`'s first argument. They add up:
    // a key that is both lit and unavailable is darkened twice, and hovering lightens it on top.
    for (const PresetKey lit : k.lit) {
        const Key& c = key(lit);
        const double x = c.cx - c.w / 2, y = c.cy - c.h / 2;
        art::write(svg,
                   "<rect x='{}' y='{}' width='{}' height='{}' rx='8' fill='#000' fill-opacity='0.34'/><rect x='{}' "
                   "y='{}' width='{}' height='5' rx='2.5' fill='#000' fill-opacity='0.3'/>",
                   x + 2, y + 2, c.w - 4, c.h - 4, x + 6, y + 3, c.w - 12);
    }
    for (const PresetKey off : k.unavailable) {
        const Key& c = key(off);
        art::write(svg, "<rect x='{}' y='{}' width='{}' height='{}' rx='8' fill='#000' fill-opacity='0.32'/>",
                   c.cx - c.w / 2, c.cy - c.h / 2, c.w, c.h);
    }
    if (k.hovered) {
        const Key& c = key(*k.hovered);
        art::write(svg, "<rect x='{}' y='{}' width='{}' height='{}' rx='8' fill='#fff' fill-opacity='0.07'/>",
                   c.cx - c.w / 2 + 2, c.cy - c.h / 2 + 2, c.w - 4, c.h - 4);
    }
    if (!svg.empty()) svg_over(s, frame_, svg, options_);
    keys_ = std::move(k);
    return true;
}

} // namespace zt41_panel::presets::drawer
