#pragma once
// The built-in pictures: the 31 PNG files compiled into the program, the 27 of
// them the main panel draws decoded into `Pictures` with the variants derived
// from them, and copies resampled to the sizes the renderer draws them at,
// handed out from a small first-in-first-out cache.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>

#include "canvas/picture.hpp"

namespace zt41_panel::skin {

// ---- The built-in files ---------------------------------------------------

// The PNG colour type byte of a built-in file (all are 8 bits a channel).
enum class ColourType : std::uint8_t { Grey = 0, Rgb = 2, Rgba = 6 };

// The built-in files, in the order of `files` (and of the assembled data).
enum class File : std::uint8_t {
    Walnut, FaceGrain, FlutedKnob, LargeKnob, PointerKnob, BlueRocker, OrangeRocker, WheelFace,
    RedJewel, Jack, Screw, ToggleUp, ToggleMiddle, ToggleDown, AmberUnlit, AmberLit, BlueUnlit,
    BlueLit, Bezel1, Bezel2, Bezel3, Bezel4, CircuitDisc, WireWheel, HamsterSheet,
    SleepingHamster, BlackBar, DisplayGlass, KeyCap, WhiteKey, BlackKey,
};

struct FileSpec {
    std::string_view name; // the file is assets/pictures/<name>.png
    std::uint32_t width;
    std::uint32_t height;
    ColourType colour;
};

inline constexpr std::size_t file_count = 31;

// Size and colour type of every built-in file; the generator writes exactly
// these and the checks hold the committed files to them.
inline constexpr std::array<FileSpec, file_count> files{{
    {"walnut", 1400, 788, ColourType::Rgb},
    {"face-grain", 1024, 1024, ColourType::Grey},
    {"fluted-knob", 512, 512, ColourType::Rgba},
    {"large-knob", 512, 512, ColourType::Rgba},
    {"pointer-knob", 512, 512, ColourType::Rgba},
    {"blue-rocker", 512, 194, ColourType::Rgba},
    {"orange-rocker", 512, 181, ColourType::Rgba},
    {"wheel-face", 112, 320, ColourType::Rgba},
    {"red-jewel", 256, 252, ColourType::Rgba},
    {"jack", 256, 251, ColourType::Rgba},
    {"screw", 96, 96, ColourType::Rgba},
    {"toggle-up", 180, 291, ColourType::Rgba},
    {"toggle-middle", 180, 291, ColourType::Rgba},
    {"toggle-down", 180, 291, ColourType::Rgba},
    {"amber-unlit", 300, 300, ColourType::Rgba},
    {"amber-lit", 300, 300, ColourType::Rgba},
    {"blue-unlit", 300, 300, ColourType::Rgba},
    {"blue-lit", 300, 300, ColourType::Rgba},
    {"bezel-1", 300, 300, ColourType::Rgba},
    {"bezel-2", 300, 300, ColourType::Rgba},
    {"bezel-3", 300, 300, ColourType::Rgba},
    {"bezel-4", 300, 300, ColourType::Rgba},
    {"circuit-disc", 300, 300, ColourType::Rgba},
    {"wire-wheel", 300, 300, ColourType::Rgba},
    {"hamster-run", 1840, 120, ColourType::Rgba},
    {"hamster-sleep", 300, 289, ColourType::Rgba},
    {"black-bar", 1044, 328, ColourType::Rgba},
    {"display-glass", 900, 507, ColourType::Rgb},
    {"key-cap", 256, 255, ColourType::Rgba},
    {"white-key", 1024, 1536, ColourType::Rgba},
    {"black-key", 1176, 1337, ColourType::Rgba},
}};

constexpr const FileSpec& listing(File f) noexcept { return files[static_cast<std::size_t>(f)]; }

// The bytes of a built-in PNG file as compiled into the program.
std::span<const std::uint8_t> file_bytes(File f) noexcept;

// The four pictures the lower band, the keyboard and the drawer decode
// themselves (they are not in `Pictures`).
inline std::span<const std::uint8_t> display_glass_png() noexcept { return file_bytes(File::DisplayGlass); }
inline std::span<const std::uint8_t> key_cap_png() noexcept { return file_bytes(File::KeyCap); }
inline std::span<const std::uint8_t> white_key_png() noexcept { return file_bytes(File::WhiteKey); }
inline std::span<const std::uint8_t> black_key_png() noexcept { return file_bytes(File::BlackKey); }

// ---- Picture kinds ----------------------------------------------------------

// The picture kinds layers name; the values are the kind bytes.
enum class Kind : std::uint8_t {
    FlutedKnob = 0,
    LargeKnob = 1,
    PointerKnob = 2,
    BlueRocker = 3,
    OrangeRocker = 4,
    CreamRocker = 5,
    WheelFace = 6,
    RedJewel = 7,
    DarkJewel = 8,
    Jack = 9,
    Screw = 10,
    FlutedCap = 11,
    LargeCap = 12,
    PointerCap = 13,
    ToggleUp = 14,
    ToggleMiddle = 15,
    ToggleDown = 16,
    AmberUnlit = 17,
    AmberLit = 18,
    Bezel1 = 19,
    Bezel2 = 20,
    CircuitDisc = 21,
    BlueUnlit = 22,
    BlueLit = 23,
    Bezel3 = 24,
    Bezel4 = 25,
    WireWheel = 26,
    Hamster = 27,
    SleepingHamster = 28,
    BlackBar = 29,
};

inline constexpr std::size_t kind_count = 30;

// The name of a kind as layers and tools print it ("FlutedKnob").
std::string_view kind_name(Kind kind) noexcept;

// Which picture: a kind and a frame byte (only `Hamster` uses the frame, taken
// modulo 8).
struct Part {
    Kind kind = Kind::FlutedKnob;
    std::uint8_t frame = 0;

    constexpr Part() noexcept = default;
    constexpr Part(Kind k, std::uint8_t f = 0) noexcept : kind(k), frame(f) {}
    friend constexpr bool operator==(const Part&, const Part&) = default;
};

// ---- Pictures -----------------------------------------------------------------

// The face grain decoded and tinted slightly warm (red x 1.03, blue x 0.94).
canvas::Picture face_picture();

// A copy of a square picture cut to a centred disc of radius fraction x side/2
// with a soft edge 1.5 pixels wide.
canvas::Picture capped(const canvas::Picture& picture, double fraction);

// The blue rocker recoloured ivory, keeping its shading (straight values).
canvas::Picture cream(const canvas::Picture& rocker);
// The lit red jewel darkened to its unlit twin: only clearly red pixels change
// (straight values), so the chrome bezel is kept.
canvas::Picture darkened(const canvas::Picture& jewel);

// The decoded built-in pictures of the main panel and the cache of resampled
// copies. Belongs to the thread that draws the panel.
class Pictures {
public:
    static constexpr std::size_t cache_limit = 72;
    static constexpr std::size_t hamster_frames = 8;

    // Decodes and derives every picture (spread over the machine's cores, or
    // shared with every other `Pictures` of the process that holds them); the
    // cache starts empty. Any thread. A built-in picture that does not decode
    // is a broken build and stops the program.
    static Pictures load();

    // The picture of a part resampled to width x height pixels (a 0 counts as
    // 1), from the cache. The reference is valid until the next call of `part`
    // or `clear_cache`.
    const canvas::Picture& part(Part part, std::uint32_t width, std::uint32_t height);

    // Another handle on the same decoded pictures with an empty cache of its
    // own, for a thread that draws in parallel (the decoded pictures are never
    // written after `load`, so several threads may read them at once).
    Pictures share() const { Pictures p; p.sources_ = sources_; return p; }

    // Empties the cache of resampled parts (a change of scale).
    void clear_cache() noexcept { cache_.clear(); }
    std::size_t cached() const noexcept { return cache_.size(); }
    // Whether the cache holds the entry `part` would return for this request.
    bool holds(Part part, std::uint32_t width, std::uint32_t height) const noexcept;

    // The pictures at their own size.
    const canvas::Picture& walnut() const noexcept { return sources_->walnut; }
    const canvas::Picture& face() const noexcept { return sources_->face; }
    const canvas::Picture& source(Part part) const noexcept;

private:
    struct Entry {
        Part part;
        std::uint32_t width;
        std::uint32_t height;
        canvas::Picture picture;
    };

    Pictures() = default;
    const Entry* find(Part part, std::uint32_t width, std::uint32_t height) const noexcept;

    struct Sources {
        canvas::Picture walnut;
        canvas::Picture face;
        std::array<canvas::Picture, 26> parts;  // kinds 0 to 25
        std::array<canvas::Picture, 11> others; // eight hamster frames, wire wheel, sleeping hamster, black bar
    };
    std::shared_ptr<const Sources> sources_;
    std::deque<Entry> cache_;                // oldest first
};

} // namespace zt41_panel::skin
