#pragma once
// zt41-render calibrate: measures the AUTO GAIN curve of a sound as the
// helper thread would, and prints the sound's identity, the reference
// energy, the four corrections, the saved-curve JSON and the time taken.
//
//   zt41-render calibrate [--quality lo|hi|ultra] [--rate HZ] [--set F=V]...
//                         [--control F=V]... [--text]
#include <span>
#include <string_view>

namespace zt41_render {

// Returns the exit status; the arguments are those after "calibrate".
int run_calibrate(std::span<const std::string_view> args);

} // namespace zt41_render
