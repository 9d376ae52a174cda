#pragma once
// zt41-presets choose NAME, and render NAME [--quality lo|hi|ultra]
// [--note MIDI@START:LENGTH]... --out FILE: a preset chosen through the preset
// browser on a plug-in object at 48 kHz, printed as its gestures or rendered
// offline into a stereo WAV file.
#include <string>
#include <vector>

namespace zt41_presets {

// Prints the gestures of choosing `name` (and of choosing it again, none).
// Returns the exit status.
int choose(const std::string& name);
// `args` after "render". Returns the exit status; 2 for bad usage.
int render(const std::vector<std::string>& args);

} // namespace zt41_presets
