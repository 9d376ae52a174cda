#pragma once
// The pieces of zt41-preset-measure: a preset put on a parameter set the way
// choosing it does, its AUTO GAIN curve measured by the calibration job the
// helper thread runs, the preset played through the voice engine, and the
// small signal measurements used to check a voicing.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zt41_plugin/drive.hpp"
#include "zt41_plugin/engine/controls.hpp"
#include "zt41_plugin/library/sound.hpp"
#include "zt41_plugin/params.hpp"

namespace zt41_preset_measure {

// Every parameter a preset decides set as choosing the preset sets it (its
// values, `doubled` from `double`, the defaults for the rest).
void put(zt41_plugin::params::Zt41Params& params, const zt41_plugin::library::Sound& sound);

// One parameter's plain value, as a preset stores it. An unknown id is an
// error naming it.
std::expected<void, std::string> put_value(zt41_plugin::params::Zt41Params& params, std::string_view id,
                                           double plain);

// The engine snapshot of the parameters at QUALITY LO, HI or ULTRA (0, 1, 2).
zt41_plugin::engine::Controls controls_at(zt41_plugin::params::Zt41Params& params, std::int32_t quality);

// The calibration job's curve for a snapshot at `rate` (Hz), as the helper
// thread measures it; none when the job did not finish.
struct Measured {
  std::optional<zt41_plugin::drive::Curve> db;
  double seconds = 0.0;
};
Measured measure_curve(const zt41_plugin::engine::Controls& controls, double rate);

// A key held from `start` for `length` seconds.
struct Note {
  std::uint32_t key = 60;
  double start = 0.0;
  double length = 1.0;
};
// "KEY@START:LENGTH" (seconds, ending within the hour), for example
// "57@0.1:1.0".
std::expected<Note, std::string> note_of(std::string_view text);

// The engine's stereo output, and the most lanes sounding in one block.
struct Played {
  std::vector<float> left;
  std::vector<float> right;
  std::size_t lanes = 0;
};
// Plays the notes through a voice engine in 128-sample blocks, with AUTO
// GAIN's curve in force as choosing the preset puts it.
Played play(const zt41_plugin::engine::Controls& controls, const zt41_plugin::drive::Curve& curve,
            std::span<const Note> notes, double seconds, double rate, std::uint64_t seed);

// Signal measurements on one channel (or a sum).
double rms_db(std::span<const float> x);  // dBFS; -inf for silence
double peak_db(std::span<const float> x); // dBFS
// The fundamental between fmin and fmax (Hz) from the normalized
// autocorrelation; none without a clear period.
std::optional<double> fundamental(std::span<const float> x, double rate, double fmin, double fmax);
// The level (dB, Hann window) at frequency f.
double level_at(std::span<const float> x, double rate, double f);
// The strongest frequency between fmin and fmax, searched at `step` Hz and
// refined to 0.1 Hz.
double strongest(std::span<const float> x, double rate, double fmin, double fmax, double step);

// "[a, b, c, d]" of a curve, each value the shortest text that reads back as
// the same 32-bit float.
std::string curve_text(const zt41_plugin::drive::Curve& c);

// The factory text with the named preset's `drive_curve` (or
// `drive_curve_lo`) line replaced; an error when the preset or the line is
// not found.
std::expected<std::string, std::string> with_curve(std::string_view text, std::string_view name,
                                                   std::string_view key, const zt41_plugin::drive::Curve& c);

} // namespace zt41_preset_measure
