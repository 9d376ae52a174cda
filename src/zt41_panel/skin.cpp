/*
 * Turns compiled-in PNG bytes into the pictures a panel is drawn from, and hands out copies
 * resampled to the size asked for. `load` runs a list of decoding tasks into one `Sources`, which
 * is constant afterwards and shared by the handles that hold it; each handle keeps its own cache.
 * `part` asks `find` for a cached copy first and resamples from `source` on a miss. Pixel words
 * are premultiplied, so colour changes go through straight values and back. Data that cannot be
 * used ends in `stop`, not in an error for the caller.
 */
#include "zt41_panel/skin.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/stop.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "canvas/draw.hpp"
#include "canvas/png.hpp"
#include "kelmer_materials/paint.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_panel::skin {

namespace data {
// An array of unknown bound carries no length, so `file_total` travels beside it and `file_bytes`
// compares the two counts.
extern const std::span<const std::uint8_t> files[];
extern const std::size_t file_total;
} // namespace data

namespace {

// One pixel's straight channels and alpha.
struct Straight {
    std::uint32_t r, g, b, a;
};

// Un-premultiplies a word: as stored at alpha 255, else c / (alpha / 255)
// + 0.5 truncated, at most 255. Alpha 0 gives black.
Straight straight(std::uint32_t w) {
    const std::uint32_t a = canvas::alpha_of(w);
    std::uint32_t r = canvas::red_of(w), g = canvas::green_of(w), b = canvas::blue_of(w);
    // Both ends skip the division: at 255 it would change nothing, at 0 it would divide by zero.
    if (a != 255 && a != 0) {
        const float k = static_cast<float>(a) / 255.0f;
        const auto un = [k](std::uint32_t c) {
            // With alpha 200, a stored 50 gives 63.75 + 0.5, so 64. A stored value above its alpha
            // would pass 255, hence the limit.
            return std::min(static_cast<std::uint32_t>(static_cast<float>(c) / k + 0.5f), 255U);
        };
        r = un(r), g = un(g), b = un(b);
    } else if (a == 0) {
        r = g = b = 0;
    }
    return {r, g, b, a};
}

// round(c * a / 255), exactly.
std::uint32_t times_alpha(std::uint32_t c, std::uint32_t a) {
    // For c = 255 and a = 200: t = 51128, t >> 8 = 199, and (51128 + 199) >> 8 = 200, with no
    // division.
    const std::uint32_t t = c * a + 128;
    return (t + (t >> 8)) >> 8;
}

// The way back from `straight`. Channels must be at most 255, since a larger one would spill into
// its neighbour's bits.
std::uint32_t premultiplied(const Straight& s) {
    if (s.a == 255) return 0xff000000U | (s.r << 16) | (s.g << 8) | s.b;
    return (s.a << 24) | (times_alpha(s.r, s.a) << 16) | (times_alpha(s.g, s.a) << 8) | times_alpha(s.b, s.a);
}

// Applies f to the straight value of every pixel with alpha > 0.
template <typename F>
void recolour(canvas::Picture& picture, F f) {
    picture.flush();
    for (int y = 0; y < picture.height(); ++y) {
        std::uint32_t* row = picture.row(y);
        for (int x = 0; x < picture.width(); ++x) {
            if (canvas::alpha_of(row[x]) == 0) continue;
            Straight s = straight(row[x]);
            f(s);
            row[x] = premultiplied(s);
        }
    }
    picture.mark_dirty();
}

// Rounds and limits before the cast, because converting a negative double to an unsigned type is
// undefined. 247.2 gives 247, 257.5 gives 255.
std::uint32_t channel(double v) {
    const double r = std::round(v);
    return r <= 0 ? 0U : r >= 255 ? 255U : static_cast<std::uint32_t>(r);
}

canvas::Picture decode(File f) {
    auto p = canvas::decode_png(file_bytes(f));
    if (!p) stop("a built-in picture decodes");
    return std::move(*p);
}

// Indexed by the kind's value, so the order must follow `Kind` exactly; a swapped pair would
// compile and print wrong names.
constexpr std::array<std::string_view, kind_count> kind_names{
    "FlutedKnob", "LargeKnob",  "PointerKnob", "BlueRocker",  "OrangeRocker", "CreamRocker",
    "WheelFace",  "RedJewel",   "DarkJewel",   "Jack",        "Screw",        "FlutedCap",
    "LargeCap",   "PointerCap", "ToggleUp",    "ToggleMiddle", "ToggleDown",  "AmberUnlit",
    "AmberLit",   "Bezel1",     "Bezel2",      "CircuitDisc", "BlueUnlit",    "BlueLit",
    "Bezel3",     "Bezel4",     "WireWheel",   "Hamster",     "SleepingHamster", "BlackBar",
};

// Index of the hamster frames, the wire wheel, the sleeping hamster and the
// black bar in Pictures::Sources::others.
constexpr std::size_t wire_wheel_at = 8, sleeping_at = 9, black_bar_at = 10;

} // namespace

std::span<const std::uint8_t> file_bytes(File f) noexcept {
    const auto i = static_cast<std::size_t>(f);
    // A table whose length differs from the `File` list stops the program here, before an index
    // could pick the wrong picture.
    if (data::file_total != file_count || i >= file_count) stop("a built-in picture decodes");
    return data::files[i];
}

// A value outside the list gives an empty name, where `file_bytes` would stop.
std::string_view kind_name(Kind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < kind_count ? kind_names[i] : std::string_view{};
}

// Green is left alone: a grey of 128 becomes 132, 128, 120.
canvas::Picture face_picture() {
    canvas::Picture face = decode(File::FaceGrain);
    recolour(face, [](Straight& s) {
        s.r = std::min(channel(s.r * 1.03), 255U);
        s.b = std::min(channel(s.b * 0.94), 255U);
    });
    return face;
}

canvas::Picture capped(const canvas::Picture& picture, double fraction) {
    canvas::Picture out = picture;
    if (out.empty()) return out;
    out.flush();
    const int a = out.width();
    // The centre is measured between pixel indexes: a width of 4 gives 1.5, midway between the two
    // middle columns, so the disc is symmetric.
    const double cx = (a - 1) / 2.0, cy = (out.height() - 1) / 2.0;
    const double radius = fraction * a / 2.0;
    for (int y = 0; y < out.height(); ++y) {
        std::uint32_t* row = out.row(y);
        for (int x = 0; x < a; ++x) {
            // The share of alpha kept: 1 up to 1.5 pixels inside the radius, falling to 0 at the
            // radius. A 512 pixel side with fraction 0.578 has radius 147.97, so the fade starts
            // at 146.47.
            const double e = std::clamp((radius - std::hypot(x - cx, y - cy)) / 1.5, 0.0, 1.0);
            // Pixels wholly inside the disc, or already transparent, keep their word untouched.
            if (e >= 1.0 || canvas::alpha_of(row[x]) == 0) continue;
            Straight s = straight(row[x]);
            s.a = channel(e * s.a);
            row[x] = s.a == 0 ? 0U : premultiplied(s);
        }
    }
    out.mark_dirty();
    return out;
}

canvas::Picture cream(const canvas::Picture& rocker) {
    canvas::Picture out = rocker;
    recolour(out, [](Straight& s) {
        // Brightness relative to 0.42 of full: a weighted grey of 107.1 gives t = 1 and exactly
        // 224, 215, 190. The limit of 1.22 is reached near grey 131; anything brighter becomes the
        // same 255, 255, 232.
        const double t = std::min((0.3 * s.r + 0.59 * s.g + 0.11 * s.b) / 255.0 / 0.42, 1.22);
        s.r = channel(224 * t), s.g = channel(215 * t), s.b = channel(190 * t);
    });
    return out;
}

canvas::Picture darkened(const canvas::Picture& jewel) {
    canvas::Picture out = jewel;
    recolour(out, [](Straight& s) {
        // Red must be well above green: 200 against 60 passes and turns into 84, 60, 40, while 200
        // against 190 is left as it is.
        if (s.r > 40 && s.r > 1.5 * s.g) {
            // The old red is saved first, since all three new channels are computed from it.
            const double r = s.r;
            s.r = channel(0.42 * r), s.g = channel(0.3 * r), s.b = channel(0.2 * r);
        }
    });
    return out;
}

namespace {

// Runs every task once, spread over the machine's cores (the caller's thread
// and up to n - 1 more, ended before returning).
void run_all(std::span<const std::function<void()>> tasks) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The counter hands each index to one thread only. Relaxed order is enough for that, as it
        // passes no other data between them.
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tasks.size();) tasks[i]();
    };
    // `hardware_concurrency` may answer 0, which counts as 1; more threads than tasks would find
    // nothing to do.
    const std::size_t n = std::min<std::size_t>(std::max(std::thread::hardware_concurrency(), 1u), tasks.size());
    render::on_threads(static_cast<unsigned>(n), work);
}

} // namespace

Pictures Pictures::load() {
    // One decoding serves every renderer of the process while any of them
    // holds it; a second renderer asking meanwhile waits for it rather than
    // decoding the same files again beside it.
    // Never destroyed: a face still being built on its own thread may ask
    // while the process exits.
    static zt41_rt::held::Mutex& mutex = *new zt41_rt::held::Mutex{"the built-in pictures"};
    // A weak pointer, so the decoded pictures are freed with their last holder and the next `load`
    // decodes afresh.
    static std::weak_ptr<const Sources>& current = *new std::weak_ptr<const Sources>;
    // Held through the whole decoding, so no task below may call `load` itself.
    const std::lock_guard lock(mutex);
    if (std::shared_ptr<const Sources> held = current.lock()) {
        Pictures pictures;
        pictures.sources_ = std::move(held);
        return pictures;
    }
    auto made = std::make_shared<Sources>();
    Sources& p = *made;
    // Reaches `parts` only, so it takes kinds 0 to 25; the later kinds are written to `others` by
    // index.
    const auto kind = [&p](Kind k) -> canvas::Picture& { return p.parts[static_cast<std::size_t>(k)]; };
    // Each picture (with the variants derived from it) is decoded on its own:
    // the work of one task touches only its own pictures.
    std::vector<std::function<void()>> tasks;
    tasks.emplace_back([&] { p.face = face_picture(); });
    tasks.emplace_back([&] { p.walnut = decode(File::Walnut); });
    tasks.emplace_back([&] {
        kind(Kind::BlueRocker) = decode(File::BlueRocker);
        // Derived in the same task because it reads the picture decoded just before; as a task of
        // its own it could run too early.
        kind(Kind::CreamRocker) = cream(kind(Kind::BlueRocker));
    });
    tasks.emplace_back([&] {
        kind(Kind::RedJewel) = decode(File::RedJewel);
        kind(Kind::DarkJewel) = darkened(kind(Kind::RedJewel));
    });
    constexpr std::array<std::tuple<Kind, File, Kind, double>, 3> knobs{{
        {Kind::FlutedKnob, File::FlutedKnob, Kind::FlutedCap, 0.578},
        {Kind::LargeKnob, File::LargeKnob, Kind::LargeCap, 0.653},
        {Kind::PointerKnob, File::PointerKnob, Kind::PointerCap, 0.43},
    }};
    // The bindings end with each turn of the loop while the tasks run later, so they are captured
    // by value; the rest outlives `run_all`.
    for (const auto& [k, f, cap, fraction] : knobs)
        tasks.emplace_back([&, k, f, cap, fraction] {
            kind(k) = decode(f);
            kind(cap) = capped(kind(k), fraction);
        });
    constexpr std::pair<Kind, File> plain[] = {
        {Kind::OrangeRocker, File::OrangeRocker}, {Kind::WheelFace, File::WheelFace},
        {Kind::Jack, File::Jack},                 {Kind::Screw, File::Screw},
        {Kind::ToggleUp, File::ToggleUp},         {Kind::ToggleMiddle, File::ToggleMiddle},
        {Kind::ToggleDown, File::ToggleDown},     {Kind::AmberUnlit, File::AmberUnlit},
        {Kind::AmberLit, File::AmberLit},         {Kind::Bezel1, File::Bezel1},
        {Kind::Bezel2, File::Bezel2},             {Kind::CircuitDisc, File::CircuitDisc},
        {Kind::BlueUnlit, File::BlueUnlit},       {Kind::BlueLit, File::BlueLit},
        {Kind::Bezel3, File::Bezel3},             {Kind::Bezel4, File::Bezel4},
    };
    for (const auto& [k, f] : plain) tasks.emplace_back([&, k, f] { kind(k) = decode(f); });

    // The running sheet cut into its eight frames.
    tasks.emplace_back([&] {
        const canvas::Picture sheet = decode(File::HamsterSheet);
        // A sheet 1840 wide gives frames of 230 columns; a remainder of the division would be left
        // out.
        const int fw = sheet.width() / static_cast<int>(hamster_frames), fh = sheet.height();
        for (std::size_t i = 0; i < hamster_frames; ++i) {
            auto frame = canvas::Picture::make(fw, fh);
            if (fw < 1 || fh < 1 || !frame) stop("a frame of at least a pixel");
            // The sheet is shifted left under the frame: for frame 3 it starts at -690, so columns
            // 690 to 919 land in the picture.
            canvas::put(*frame, sheet, -static_cast<int>(i) * fw, 0, 1.0);
            p.others[i] = std::move(*frame);
        }
    });
    tasks.emplace_back([&] { p.others[wire_wheel_at] = decode(File::WireWheel); });
    tasks.emplace_back([&] { p.others[sleeping_at] = decode(File::SleepingHamster); });
    tasks.emplace_back([&] { p.others[black_bar_at] = decode(File::BlackBar); });
    run_all(tasks);
    Pictures pictures;
    pictures.sources_ = std::move(made);
    // Published only after every task has ended and while the lock is held, so another `load`
    // cannot get half-filled pictures.
    current = pictures.sources_;
    return pictures;
}

const canvas::Picture& Pictures::source(Part part) const noexcept {
    const auto k = static_cast<std::size_t>(part.kind);
    const Sources& s = *sources_;
    if (k < s.parts.size()) return s.parts[k];
    switch (part.kind) {
    case Kind::WireWheel: return s.others[wire_wheel_at];
    // The frame wraps here, so frame 9 shows the same picture as frame 1.
    case Kind::Hamster: return s.others[part.frame % hamster_frames];
    case Kind::SleepingHamster: return s.others[sleeping_at];
    case Kind::BlackBar: return s.others[black_bar_at];
    default: stop("a known picture kind");
    }
}

const Pictures::Entry* Pictures::find(Part part, std::uint32_t width, std::uint32_t height) const noexcept {
    // The same raising of 0 to 1 as in `part`, so a request for size 0 finds the entry stored
    // under 1.
    width = std::max(width, 1U), height = std::max(height, 1U);
    for (const Entry& e : cache_) {
        if (e.part.kind != part.kind || e.width != width || e.height != height) continue;
        // For other kinds the frame is ignored, matching the 0 that `part` stores for them.
        if (part.kind == Kind::Hamster && e.part.frame != part.frame) continue;
        return &e;
    }
    return nullptr;
}

bool Pictures::holds(Part part, std::uint32_t width, std::uint32_t height) const noexcept {
    return find(part, width, height) != nullptr;
}

const canvas::Picture& Pictures::part(Part part, std::uint32_t width, std::uint32_t height) {
    if (const Entry* hit = find(part, width, height)) return hit->picture;
    width = std::max(width, 1U), height = std::max(height, 1U);
    canvas::Picture sized = kelmer_materials::resample(source(part), width, height);
    if (part.kind != Kind::Hamster) part.frame = 0;
    // A hit does not renew an entry's age, so even a picture in constant use leaves after 72 newer
    // ones and is resampled when next asked for. Removing an entry is what ends the life of a
    // reference handed out earlier.
    if (cache_.size() >= cache_limit) cache_.pop_front();
    cache_.push_back(Entry{part, width, height, std::move(sized)});
    return cache_.back().picture;
}

} // namespace zt41_panel::skin
