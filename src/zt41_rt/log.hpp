#pragma once
// Where this library's own lines go (the watchdog's warning and its
// demotion notice).
//
// The library sits below the program's logger and cannot link it, so the
// program hands it a sink when it starts using the library's threads; lines
// written before that, or by a program that sets none, go to standard error
// with the level as their only prefix.
//
// Threads: any thread but the audio thread (a sink may lock and write).
#include <cstdint>
#include <string_view>

namespace zt41_rt::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info };

// Receives one line without its line feed.
using Sink = void (*)(Level level, std::string_view line) noexcept;

// Sends every later line to `sink` (null: standard error again). Any thread;
// a line being written meanwhile goes to either.
void set_sink(Sink sink) noexcept;

// Writes one line through the sink.
void write(Level level, std::string_view line) noexcept;

} // namespace zt41_rt::log
