#pragma once
// The command-line renderer: plays notes on one voice and writes the result
// as a mono 32-bit float WAV file.
//
//   zt41-render [--quality lo|hi|ultra] [--split] [--rate HZ] [--seconds S]
//               [--note MIDI@START:LENGTH]... [--set FIELD=VALUE]... --out FILE.wav
//   zt41-render --cores
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zt41/panel.hpp"

namespace zt41_render {

// One key press: MIDI key, press time and held length in seconds.
struct NoteSpan {
  std::uint32_t key = 57;
  double start = 0.0;
  double length = 1.0;
};

// Which voice plays: the reduced voice (LO), or the circuit-level voice at
// its reduced cost (HI, Potato) or in full (ULTRA, NoCompromises).
enum class Voice : std::uint8_t { Lo, Hi, Ultra };

struct Options {
  Voice voice = Voice::Lo;
  std::uint32_t rate = 48000; // Hz
  double seconds = 2.0;
  std::vector<NoteSpan> notes;   // one note 57@0:1 when none is given
  zt41::voice::Panel panel = zt41::voice::default_panel();
  std::string out;
  bool help = false;
  bool split = false; // ULTRA through the part threads in 128-sample chunks
  bool cores = false; // print the core counts instead of rendering
};

// Parses the arguments after the program name. Errors name the option or
// field and the value at fault.
std::expected<Options, std::string> parse_args(std::span<const std::string_view> args);

// Parses "MIDI@START:LENGTH", e.g. "57@0.1:1.0".
std::expected<NoteSpan, std::string> parse_note(std::string_view text);

// The whole tool: parse, render, write, report. Returns the exit status;
// nothing is written when the arguments do not parse.
int run(std::span<const std::string_view> args);

// The usage text.
std::string usage();

} // namespace zt41_render
