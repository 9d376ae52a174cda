#include "zt41_panel/keyboard.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <charconv>

#include "canvas/draw.hpp"
#include "canvas/png.hpp"
#include "canvas/svg.hpp"
#include "kelmer_materials/paint.hpp"
#include "zt41_panel/amber.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/shortest.hpp"
#include "zt41_panel/skin.hpp"
#include "zt41_panel/stop.hpp"

namespace zt41_panel::keyboard {

namespace {

constexpr double quarter = P / 4;
constexpr double cut = P / 4 + 3;
constexpr double top = 1122, black_bottom = 1521.96, upper_bottom = 1526.96, white_bottom = 1728;

std::string D(double v) { return shortest(v); }

int pixels(double v) noexcept {
    if (!(v >= 1)) return 1;
    return v < 1e6 ? static_cast<int>(std::round(v)) : 1000000;
}

double usable(double s) noexcept { return std::isfinite(s) && s > 0 ? s : 1.0; }

} // namespace

bool is_white(int note) noexcept {
    const int pc = ((note % 12) + 12) % 12;
    return pc == 0 || pc == 2 || pc == 4 || pc == 5 || pc == 7 || pc == 9 || pc == 11;
}

int white_index(int lowest, int note) noexcept {
    int w = 0;
    for (int n = lowest; n < note; ++n) w += is_white(n) ? 1 : 0;
    return w;
}

double anchor(int lowest, int note) noexcept { return 414 + P * white_index(lowest, note); }

KeyBox key_box(int lowest, int i) noexcept {
    KeyBox k{};
    k.note = lowest + i;
    k.black = !is_white(k.note);
    k.x = anchor(lowest, k.note);
    if (k.black) {
        k.left = k.x - quarter;
        k.right = k.x + quarter;
        k.bottom = black_bottom;
        k.upper_left = k.left;
        k.upper_right = k.right;
    } else {
        k.left = k.x;
        k.right = k.x + P - 2;
        k.bottom = white_bottom;
        k.upper_left = (i > 0 && !is_white(k.note - 1)) ? k.x + cut : k.x;
        k.upper_right = (i < keys - 1 && k.note != 127 && !is_white(k.note + 1)) ? k.x + 3 * P / 4 - 3 : k.right;
    }
    return k;
}

bool inside(double x, double y) noexcept { return x >= 370 && x < 3080 && y >= 1041 && y < 1769; }

std::optional<KeyHit> hit(std::uint8_t lowest, double x, double y) noexcept {
    if (!inside(x, y)) return std::nullopt; // NaN fails every comparison
    if (std::fabs(y - 1074) <= 31)
        for (const Button& b : buttons)
            if (std::fabs(x - b.centre) <= b.width / 2) return KeyHit{b.hit, 0};
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < keys; ++i) {
            const int n = lowest + i;
            if (n > 127) break;
            const KeyBox k = key_box(lowest, i);
            if (k.black != (pass == 0)) continue;
            if (k.black) {
                if (y >= top && y < black_bottom && x >= k.left && x < k.right) return KeyHit::key(n);
            } else if (y >= top && y < upper_bottom) {
                if (x >= k.upper_left && x < k.upper_right) return KeyHit::key(n);
            } else if (y >= upper_bottom && y < white_bottom) {
                if (x >= k.left && x < k.right) return KeyHit::key(n);
            }
        }
    }
    return KeyHit::case_();
}

std::uint8_t shifted(std::uint8_t lowest, bool up) noexcept {
    if (up) return static_cast<std::uint8_t>(std::min(lowest + 12, 84));
    return static_cast<std::uint8_t>(lowest < 12 ? 0 : lowest - 12);
}

std::vector<Damage> damage(const std::optional<KeyboardScene>& a, const std::optional<KeyboardScene>& b) {
    if (!a && !b) return {};
    if (!a || !b || a->lowest != b->lowest || a->worn != b->worn || a->pressed != b->pressed) return {area};
    std::vector<Damage> out;
    const std::bitset<128> diff = a->held ^ b->held;
    if (diff.none()) return out;
    for (int n = 0; n < 128; ++n) {
        if (!diff[static_cast<std::size_t>(n)] || n < b->lowest || n >= b->lowest + keys) continue;
        const KeyBox k = key_box(b->lowest, n - b->lowest);
        if (k.black)
            out.push_back({k.left - 8, 1114, k.right + 12, 1533.96});
        else
            out.push_back({k.x - 8, 1114, k.x + P - 2 + 12, 1740});
    }
    return out;
}

canvas::Picture crop(const canvas::Picture& picture, std::uint32_t left, std::uint32_t top_, std::uint32_t right,
                     std::uint32_t bottom) {
    if (right <= left || bottom <= top_) stop("key crop");
    if (picture.empty() || right > static_cast<std::uint32_t>(picture.width()) ||
        bottom > static_cast<std::uint32_t>(picture.height()))
        stop("key crop bounds");
    auto out = canvas::Picture::make(static_cast<int>(right - left), static_cast<int>(bottom - top_));
    if (!out) stop("key crop");
    picture.flush();
    for (std::uint32_t y = top_; y < bottom; ++y)
        std::memcpy(out->row(static_cast<int>(y - top_)), picture.row(static_cast<int>(y)) + left,
                    (right - left) * 4);
    out->mark_dirty();
    return std::move(*out);
}

std::string note_name(int note) {
    static constexpr const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    const int pc = ((note % 12) + 12) % 12;
    const int octave = (note - pc) / 12 - 1;
    return std::string(names[pc]) + std::to_string(octave);
}

std::string range_text(std::uint8_t lowest) {
    return note_name(lowest) + " - " + note_name(std::min(lowest + 43, 127));
}

namespace {

// The three gradient blocks every keyboard drawing starts with.
void defs(std::string& o) {
    o += "<defs><linearGradient id='keyface' x2='0' y2='1'><stop stop-color='#252523'/><stop offset='1' "
         "stop-color='#181918'/></linearGradient><linearGradient id='ivory' x2='.2' y2='1'><stop "
         "stop-color='#ccc8b6'/><stop offset='.2' stop-color='#e1dcc8'/><stop offset='1' stop-color='#c9c2af'/>"
         "</linearGradient><linearGradient id='blackkey' x2='1' y2='1'><stop stop-color='#434441'/><stop "
         "offset='.3' stop-color='#242623'/><stop offset='1' stop-color='#101210'/></linearGradient>"
         "<linearGradient id='keycap' x2='0' y2='1'><stop stop-color='#514e47'/><stop offset='.35' "
         "stop-color='#393833'/><stop offset='1' stop-color='#242522'/></linearGradient></defs>";
    o += "<defs><linearGradient id='ivory-pressed' x2='.2' y2='1'><stop stop-color='#858276'/><stop offset='.2' "
         "stop-color='#928f82'/><stop offset='1' stop-color='#837e72'/></linearGradient><linearGradient "
         "id='blackkey-pressed' x2='1' y2='1'><stop stop-color='#2c2c2a'/><stop offset='.3' "
         "stop-color='#171917'/><stop offset='1' stop-color='#0a0c0a'/></linearGradient></defs>";
    o += "<defs><linearGradient id='keyboard-wood' x2='0' y2='1'><stop stop-color='#604332'/><stop offset='.5' "
         "stop-color='#4a3325'/><stop offset='1' stop-color='#39291f'/></linearGradient></defs>";
}

// The case, buttons, legends and recess (steps before the keys).
void case_and_buttons(std::string& o, const KeyboardScene& scene, const fonts::Fonts& fonts) {
    const bool worn = scene.worn;
    art::write(o, "<rect x='370' y='1041' width='2710' height='728' fill='{}'/>",
                     std::string(worn ? "none" : "url(#keyboard-wood)"));
    o += "<path d='M 371 1041 V 1769' stroke='#c2bdab' stroke-width='2'/>";
    art::write(o, "<text x='673' y='{}' font-size='28' text-anchor='middle' fill='#d9d2c0'>OCTAVE</text>",
                     D(fonts.baseline_for_centre("OCTAVE", false, 28, 1074)));
    for (const Button& b : buttons) {
        const bool pressed = scene.pressed && scene.pressed->kind == b.hit;
        const char* stroke = pressed ? "#858174" : (worn ? "none" : "#1a1917");
        art::write(o, "<rect x='{}' y='1043' width='{}' height='62' rx='7' fill='{}' fill-opacity='{}' "
                         "stroke='{}' stroke-width='5'/>",
                         D(b.centre - b.width / 2), D(b.width), worn ? "none" : "url(#keycap)", worn ? "0.28" : "1",
                         stroke);
        art::write(o, "<text x='{}' y='{}' font-size='20' font-weight='700' text-anchor='middle' "
                         "fill='#d9d2c0'>{}</text>",
                         D(b.centre), D(fonts.baseline_for_centre(b.label, true, 20, 1074)), b.label);
    }
    o += "<rect x='402' y='1110' width='2648' height='632' fill='#0c100e' rx='7' stroke='#241d15' "
         "stroke-width='6'/>";
}

// The clean look's keys.
void key_shapes(std::string& o, const KeyboardScene& scene) {
    if (!scene.worn) {
        for (int pass = 0; pass < 2; ++pass)
            for (int i = 0; i < keys; ++i) {
                const KeyBox k = key_box(scene.lowest, i);
                if (k.black != (pass == 1)) continue;
                const bool held = k.note <= 127 && scene.held[static_cast<std::size_t>(k.note)];
                const char* fill = k.note > 127 ? "#626157"
                                   : k.black    ? (held ? "url(#blackkey-pressed)" : "url(#blackkey)")
                                                : (held ? "url(#ivory-pressed)" : "url(#ivory)");
                if (!k.black) {
                    const double r = k.right, a = k.upper_left, b = k.upper_right, x = k.x;
                    art::write(o, "<path d='M {} 1122 L {} 1122 L {} 1526.96 L {} 1526.96 L {} 1728 L {} 1728 L "
                                     "{} 1526.96 L {} 1526.96 Z' fill='{}' stroke='#827b6d' stroke-width='2'/>",
                                     D(a), D(b), D(b), D(r), D(r), D(x), D(x), D(a), fill);
                    if (k.note % 12 == 0)
                        art::write(o, "<text x='{}' y='1683' font-size='22' text-anchor='middle' "
                                         "fill='#4d493f'>{}</text>",
                                         D(x + (P - 2) / 2), note_name(k.note));
                } else {
                    art::write(o, "<rect x='{}' y='1132' width='{}' height='399.96' rx='4' fill='#060806' "
                                     "opacity='.4'/>",
                                     D(k.left + 5), D(k.right - k.left));
                    art::write(o, "<rect x='{}' y='1122' width='{}' height='399.96' rx='2' fill='{}' "
                                     "stroke='#111310' stroke-width='2'/>",
                                     D(k.left), D(k.right - k.left), fill);
                }
            }
    }
}

constexpr const char* group_open = "<g font-family='URW Gothic'>";

} // namespace

std::string drawing(const KeyboardScene& scene, const fonts::Fonts& fonts) {
    std::string o;
    defs(o);
    o += group_open;
    case_and_buttons(o, scene, fonts);
    key_shapes(o, scene);
    o += "</g>";
    return o;
}

Materials Materials::from_sources(canvas::Picture wood, const canvas::Picture& white_source,
                                  const canvas::Picture& black_source, canvas::Picture cap) {
    return {std::move(wood), crop(white_source, 427, 81, 598, 1466), crop(black_source, 497, 49, 678, 1281),
            std::move(cap)};
}

namespace {

canvas::Picture decoded(skin::File file, const char* what) {
    auto p = canvas::decode_png(skin::file_bytes(file));
    if (!p) stop(what);
    return std::move(*p);
}

} // namespace

Materials Materials::built_in() {
    constexpr const char* what = "built-in keyboard material";
    return from_sources(decoded(skin::File::Walnut, what), decoded(skin::File::WhiteKey, what),
                        decoded(skin::File::BlackKey, what), decoded(skin::File::KeyCap, what));
}

canvas::Picture built_in_glass() { return decoded(skin::File::DisplayGlass, "preset display glass"); }

namespace {

canvas::Picture strip_frame(double s) {
    auto f = canvas::Picture::make(pixels(3108 * s), pixels(850 * s));
    if (!f) stop("a strip frame");
    return std::move(*f);
}

// Red, green and blue times 0.65 (single precision), rounded, alpha kept.
canvas::Picture pressed(const canvas::Picture& p) {
    canvas::Picture out = p;
    out.flush();
    for (int y = 0; y < out.height(); ++y) {
        std::uint32_t* row = out.row(y);
        for (int x = 0; x < out.width(); ++x) {
            const std::uint32_t w = row[x];
            const auto f = [](std::uint32_t c) {
                return std::min<std::uint32_t>(static_cast<std::uint32_t>(std::lround(static_cast<float>(c) * 0.65f)),
                                               255);
            };
            row[x] = (w & 0xff000000u) | f(w >> 16 & 0xff) << 16 | f(w >> 8 & 0xff) << 8 | f(w & 0xff);
        }
    }
    out.mark_dirty();
    return out;
}

} // namespace

Renderer::Renderer(double s) : Renderer(s, built_in_glass(), &Materials::built_in) {}

Renderer::Renderer(double s, canvas::Picture glass, MaterialsSource materials)
    : glass_(std::move(glass)), source_(std::move(materials)), scale_(usable(s)) {
    if (glass_.empty()) stop("preset display glass");
    frame_ = strip_frame(scale_);
}

void Renderer::rescale(double s) {
    s = usable(s);
    if (s == scale_) return;
    scale_ = s;
    frame_ = strip_frame(s);
    last_.reset();
    base_.reset();
    range_extent_.reset();
    range_cache_.reset();
    case_.reset();
    white_key_.reset();
    black_key_.reset();
    white_pressed_.reset();
    black_pressed_.reset();
}

void Renderer::range_display(std::uint8_t lowest) {
    strip::worn::pixel_screen(frame_, fonts_, glass_, 1069, 124, 348, 50, range_text(lowest), scale_);
}

void Renderer::ensure_keys() {
    if (!materials_) {
        if (!source_) stop("built-in keyboard material");
        materials_ = source_();
        if (materials_->wood.empty() || materials_->white.empty() || materials_->black.empty() ||
            materials_->cap.empty())
            stop("built-in keyboard material");
    }
    const double s = scale_;
    white_key_ = kelmer_materials::resample(materials_->white, static_cast<std::uint32_t>(pixels(P * s - 2 * s)),
                                            static_cast<std::uint32_t>(pixels(606 * s)));
    black_key_ = kelmer_materials::resample(materials_->black, static_cast<std::uint32_t>(pixels(2 * quarter * s)),
                                            static_cast<std::uint32_t>(pixels(399.96000000000004 * s)));
    white_pressed_ = pressed(*white_key_);
    black_pressed_ = pressed(*black_key_);
}

canvas::svg::Document Renderer::parsed(std::string_view body, const char* what) const {
    const double s = scale_;
    const std::string text =
        art::document({0, 925, frame_.width() / s, frame_.height() / s}, static_cast<std::uint32_t>(frame_.width()),
                      static_cast<std::uint32_t>(frame_.height()), body);
    auto doc = canvas::svg::Document::parse(text, fonts_.database(), fonts::family);
    if (!doc) stop(what);
    return std::move(*doc);
}

void Renderer::render_svg(const KeyboardScene& scene, const char* what) {
    parsed(drawing(scene, fonts_), what).render(frame_);
}

std::array<int, 4> Renderer::range_extent() {
    if (range_extent_) return *range_extent_;
    // Drawn once onto a transparent frame without the glass (which lies inside
    // the bezel): every pixel the screen can change comes out non-transparent
    // (it is laid on with source-over only).
    auto probe = canvas::Picture::make(frame_.width(), frame_.height());
    if (!probe) stop("a strip frame");
    strip::worn::pixel_screen(*probe, fonts_, canvas::Picture{}, 1069, 124, 348, 50, range_text(0), scale_);
    probe->flush();
    std::array<int, 4> box{probe->width(), probe->height(), 0, 0};
    for (int y = 0; y < probe->height(); ++y) {
        const std::uint32_t* row = probe->row(y);
        for (int x = 0; x < probe->width(); ++x)
            if (row[x] >> 24) {
                box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1), std::max(box[3], y + 1)};
            }
    }
    // The screen's own rectangle with a margin, whatever the probe showed.
    const int rx0 = static_cast<int>(std::floor((1069 - 4) * scale_)), ry0 = static_cast<int>(std::floor((124 - 4) * scale_));
    const int rx1 = static_cast<int>(std::ceil((1069 + 348 + 4) * scale_)), ry1 = static_cast<int>(std::ceil((124 + 50 + 4) * scale_));
    box = {std::max(std::min(box[0], rx0), 0), std::max(std::min(box[1], ry0), 0),
           std::min(std::max(box[2], rx1), probe->width()), std::min(std::max(box[3], ry1), probe->height())};
    range_extent_ = box;
    return box;
}

// The clean look's whole redraw. The range screen is laid over the keys'
// drawing pixel by pixel, so where the drawing under it is what it was the
// last time, the screen's pixels are what they were then and are copied back.
void Renderer::clean_draw(const KeyboardScene& scene) {
    // The drawing is laid on element after element, so the case, buttons and
    // recess, drawn first, are kept for the next redraw with the same buttons.
    if (case_ && case_->pressed == scene.pressed) {
        case_->pixels.flush();
        frame_.flush();
        std::memcpy(frame_.row(0), case_->pixels.row(0),
                    static_cast<std::size_t>(frame_.stride()) * static_cast<std::size_t>(frame_.height()));
        frame_.mark_dirty();
    } else {
        case_.reset();
        frame_.clear();
        std::string body;
        defs(body);
        body += group_open;
        case_and_buttons(body, scene, fonts_);
        body += "</g>";
        parsed(body, "keyboard SVG").render(frame_);
        frame_.flush();
        case_ = CaseCache{scene.pressed, frame_};
    }
    std::string body;
    defs(body);
    body += group_open;
    key_shapes(body, scene);
    body += "</g>";
    parsed(body, "keyboard SVG").render(frame_);
    ++draws_;
    const auto [x0, y0, x1, y1] = range_extent();
    if (x0 >= x1 || y0 >= y1) {
        range_display(scene.lowest);
        return;
    }
    const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * 4;
    const auto same = [&](const canvas::Picture& p) {
        for (int y = y0; y < y1; ++y)
            if (std::memcmp(frame_.row(y) + x0, p.row(y - y0), bytes) != 0) return false;
        return true;
    };
    const auto copy_out = [&](canvas::Picture& p) {
        for (int y = y0; y < y1; ++y) std::memcpy(p.row(y - y0), frame_.row(y) + x0, bytes);
        p.mark_dirty();
    };
    frame_.flush();
    if (range_cache_ && range_cache_->lowest == scene.lowest && same(range_cache_->under)) {
        for (int y = y0; y < y1; ++y) std::memcpy(frame_.row(y) + x0, range_cache_->drawn.row(y - y0), bytes);
        frame_.mark_dirty();
        return;
    }
    range_cache_.reset();
    auto under = canvas::Picture::make(x1 - x0, y1 - y0), drawn = canvas::Picture::make(x1 - x0, y1 - y0);
    if (under) copy_out(*under);
    range_display(scene.lowest);
    if (!under || !drawn) return;
    frame_.flush();
    copy_out(*drawn);
    range_cache_ = RangeCache{scene.lowest, std::move(*under), std::move(*drawn)};
}

void Renderer::worn_keys(const KeyboardScene& scene, const std::vector<Damage>& rects) {
    const double s = scale_;
    if (!base_) stop("keyboard base");
    if (!white_key_ || !black_key_ || !white_pressed_ || !black_pressed_) stop("key material loaded");
    frame_.flush();
    base_->flush();
    const int fw = frame_.width(), fh = frame_.height();
    for (const Damage& d : rects) {
        const double fx0 = std::max(std::floor(d.x0 * s), 0.0), fx1 = std::min(std::ceil(d.x1 * s), double(fw));
        const double fy0 = std::max(std::floor((d.y0 - 925) * s), 0.0),
                     fy1 = std::min(std::ceil((d.y1 - 925) * s), double(fh));
        if (!(fx0 < fx1 && fy0 < fy1)) continue;
        const int px0 = int(fx0), px1 = int(fx1), py0 = int(fy0), py1 = int(fy1);
        auto scratch = canvas::Picture::make(px1 - px0, py1 - py0);
        if (!scratch) stop("key damage");
        for (int y = py0; y < py1; ++y)
            std::memcpy(scratch->row(y - py0), base_->row(y) + px0, static_cast<std::size_t>(px1 - px0) * 4);
        scratch->mark_dirty();
        const int key_top = static_cast<int>(std::round(197 * s));
        if (d.y1 >= 1114) {
            for (int pass = 0; pass < 2; ++pass)
                for (int i = 0; i < keys; ++i) {
                    const KeyBox k = key_box(scene.lowest, i);
                    if (k.black != (pass == 1)) continue;
                    const double right = k.black ? k.right : k.x + P - 2;
                    const double left = k.black ? k.left : k.x;
                    const double bottom = k.black ? 1533.96 : 1740;
                    if (!(d.x0 <= right + 12 && d.x1 >= left - 8 && d.y0 <= bottom)) continue;
                    const bool held = k.note <= 127 && scene.held[static_cast<std::size_t>(k.note)];
                    if (k.black) {
                        const canvas::Picture& pic = held ? *black_pressed_ : *black_key_;
                        render::put(*scratch, pic, static_cast<std::int32_t>(std::round(s * left)) - px0,
                                    key_top - py0, 1.0f);
                        continue;
                    }
                    const canvas::Picture& pic = held ? *white_pressed_ : *white_key_;
                    auto mask = canvas::Mask::make(pic.width(), pic.height());
                    if (!mask) stop("key silhouette");
                    const float a = static_cast<float>(k.upper_left), b = static_cast<float>(k.upper_right),
                                r = static_cast<float>(k.right), x = static_cast<float>(k.x);
                    canvas::Path path;
                    path.move_to(a, 1122.0f);
                    path.line_to(b, 1122.0f);
                    path.line_to(b, 1526.96f);
                    path.line_to(r, 1526.96f);
                    path.line_to(r, 1728.0f);
                    path.line_to(x, 1728.0f);
                    path.line_to(x, 1526.96f);
                    path.line_to(a, 1526.96f);
                    path.close();
                    const double kx = std::round(s * k.x);
                    mask->add_path(path, canvas::Transform::translate(-kx, -925 * s - std::round(197 * s)) *
                                             canvas::Transform::scale(s));
                    mask->flush();
                    canvas::Picture cut = pic;
                    cut.flush();
                    for (int y = 0; y < cut.height(); ++y) {
                        std::uint32_t* row = cut.row(y);
                        const std::uint8_t* m = mask->row(y);
                        for (int xx = 0; xx < cut.width(); ++xx) {
                            const std::uint32_t w = row[xx], c = m[xx];
                            std::uint32_t o = 0;
                            for (int sh = 0; sh < 32; sh += 8) {
                                const std::uint32_t v = (w >> sh & 0xff) * c;
                                o |= ((v + 128 + ((v + 128) >> 8)) >> 8) << sh;
                            }
                            row[xx] = o;
                        }
                    }
                    cut.mark_dirty();
                    render::put(*scratch, cut, static_cast<std::int32_t>(kx) - px0, key_top - py0, 1.0f);
                }
        }
        scratch->flush();
        for (int y = py0; y < py1; ++y)
            std::memcpy(frame_.row(y) + px0, scratch->row(y - py0), static_cast<std::size_t>(px1 - px0) * 4);
    }
    frame_.mark_dirty();
    ++draws_;
}

void Renderer::prepare(const KeyboardScene& scene, const std::atomic<bool>* halt) {
    const auto stopped = [halt] { return halt != nullptr && halt->load(std::memory_order_relaxed); };
    const double s = scale_;
    if (scene.worn && !white_key_) ensure_keys();
    if (stopped()) return;
    if (!(last_ && *last_ == scene)) {
        KeyboardScene empty = scene;
        empty.held.reset();
        const bool usable_base = base_ && base_scene_ == empty;
        std::vector<Damage> rects;
        if (usable_base) {
            rects = damage(last_, scene);
        } else {
            frame_.clear();
            if (scene.worn) {
                if (!materials_) stop("worn materials loaded");
                const double sx = s * 3108 / materials_->wood.width(), sy = sx / 2.2;
                render::fill(frame_, materials_->wood, 370 * s, 116 * s, 2710 * s, 728 * s,
                             canvas::Transform::translate(0, -260 * sy) * canvas::Transform::scale(sx, sy));
                for (const Button& b : buttons) {
                    const canvas::Picture cap = kelmer_materials::widened(materials_->cap, b.width / 62);
                    kelmer_materials::sprite(frame_, cap, static_cast<float>(s), static_cast<float>(b.centre), 149.0f,
                                             static_cast<float>(b.width), 62.0f);
                }
                render_svg(empty, "the keyboard's built-in SVG");
                range_display(scene.lowest);
                frame_.flush();
                base_ = frame_;
                base_scene_ = empty;
                rects = {area};
                ++draws_;
                if (stopped()) {
                    last_.reset();
                    return;
                }
            } else {
                // The clean look redraws from the SVG and never reads the
                // base; only the scene it stands for is kept.
                base_ = canvas::Picture{};
                base_scene_ = empty;
            }
        }
        if (scene.worn)
            worn_keys(scene, rects);
        else
            clean_draw(scene);
        last_ = scene;
    }
}

void Renderer::over(canvas::Picture& target, const KeyboardScene& scene, std::array<int, 4> clip) {
    prepare(scene);
    const double s = scale_;
    // Composite the keyboard area.
    const double ax0 = std::floor(370 * s), ay0 = std::floor(116 * s), ax1 = std::ceil(3080 * s),
                 ay1 = std::ceil(844 * s);
    const int x0 = std::max({static_cast<int>(ax0), clip[0], 0});
    const int y0 = std::max({static_cast<int>(ay0), clip[1], 0});
    const int x1 = std::min({static_cast<int>(std::min(ax1, 1e9)), clip[2], target.width(), frame_.width()});
    const int y1 = std::min({static_cast<int>(std::min(ay1, 1e9)), clip[3], target.height(), frame_.height()});
    if (x0 >= x1 || y0 >= y1 || target.empty()) return;
    frame_.flush();
    target.flush();
    for (int y = y0; y < y1; ++y) {
        const std::uint32_t* f = frame_.row(y);
        std::uint32_t* d = target.row(y);
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t fw = f[x];
            const std::uint32_t inv = 255 - (fw >> 24);
            if (inv == 255) continue;
            if (inv == 0) {
                d[x] = fw;
                continue;
            }
            const std::uint32_t dw = d[x];
            std::uint32_t o = 0;
            for (int sh = 0; sh < 32; sh += 8) {
                const std::uint32_t v = (dw >> sh & 0xff) * inv;
                o |= std::min<std::uint32_t>((fw >> sh & 0xff) + ((v + 128 + ((v + 128) >> 8)) >> 8), 255) << sh;
            }
            d[x] = o;
        }
    }
    target.mark_dirty();
}

} // namespace zt41_panel::keyboard
