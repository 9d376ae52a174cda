#pragma once
// zt41-render --mode: the notes played through the voice engine into a
// stereo file, in host blocks split at note offsets, with the engine's
// settings from --control.
#include <expected>
#include <string>
#include <string_view>

#include "render.hpp"
#include "zt41_plugin/engine/controls.hpp"

namespace zt41_render {

// Sets one engine setting by name: numbers for volume, entropy, width, inner,
// detune, drive, level and feedback; true/false for center, lock, auto_gain
// and main_output. An unknown field or a bad value is an error naming it.
std::expected<void, std::string> set_control_field(zt41_plugin::engine::Controls& c, std::string_view field,
                                                   std::string_view value);
// The same check without a snapshot to change.
std::expected<void, std::string> check_control_field(std::string_view field, std::string_view value);

// The engine snapshot the options describe.
std::expected<zt41_plugin::engine::Controls, std::string> engine_controls(const Options& o);

// Renders the options through the engine, writes the stereo file and reports
// each channel's peak and RMS. Returns the exit status.
int run_engine(const Options& o);

} // namespace zt41_render
