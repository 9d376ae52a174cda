#pragma once
// The command-line renderer: plays notes on one voice and writes the result
// as a mono 32-bit float WAV file; with --mode it plays them through the voice
// engine and writes a stereo file.
//
//   zt41-render [--quality lo|hi|ultra] [--split] [--rate HZ] [--seconds S]
//               [--note MIDI@START:LENGTH]... [--set FIELD=VALUE]...
//               [--mode mono|unison|poly [--voices N] [--block N]
//                [--control FIELD=VALUE]... [--seed S] [--workers N]] --out FILE.wav
//   zt41-render --cores
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wav.hpp"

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

// The engine's voicing (--mode).
enum class Mode : std::uint8_t { Mono, Unison, Poly };

struct Options {
  Voice voice = Voice::Lo;
  std::uint32_t rate = 48000; // Hz
  double seconds = 2.0;
  std::vector<NoteSpan> notes;   // one note 57@0:1 when none is given
  zt41::voice::Panel panel = zt41::voice::default_panel();
  std::string out;
  bool help = false;
  // ULTRA through the part threads in 128-sample chunks; with --mode mono,
  // lane 0 on the part threads of the engine's pool.
  bool split = false;
  bool cores = false; // print the core counts instead of rendering
  // Engine rendering: absent plays one voice as before.
  std::optional<Mode> mode;
  std::uint64_t voices = 4;
  std::uint32_t block = 128; // host block, samples
  std::vector<std::pair<std::string, std::string>> controls; // --control FIELD=VALUE, checked
  std::uint64_t seed = 0;
  std::optional<unsigned> workers; // the engine's worker ceiling (--workers)
};

// A note event at a sample index.
struct Event {
  std::uint64_t at;
  std::uint32_t key;
  bool on;
};

// The note events of the options in time order; at one sample releases go
// before presses, so a note that ends where the next on the same key begins
// is played again.
std::vector<Event> note_events(const Options& o);

// WAV output (put_header, put_samples) comes from wav.hpp; a file error
// reads "path: error".
std::string file_error(const std::string& path);
// Closes a written file; on an error reports it, removes the file and
// returns false.
bool close_file(std::FILE* f, const std::string& path);
// Prints how long rendering `samples` samples at `rate` took.
void report_speed(std::uint64_t samples, std::chrono::steady_clock::duration spent, std::uint32_t rate);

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
