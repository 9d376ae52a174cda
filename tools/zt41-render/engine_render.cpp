/*
 * Plays the notes of an Options through the voice engine and writes them as interleaved stereo.
 * Settings given as text are matched against two name tables, and engine_controls lays them over a
 * snapshot built from the panel and the other options. run_engine hands that snapshot to the
 * engine, starts threads if asked, then walks the file block by block, cutting each block where a
 * note event falls. The command-line parser uses the same tables through check_control_field, so
 * both accept exactly the same settings.
 */
#include "engine_render.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "hostwire/log.hpp"
#include "panel_fields.hpp"
#include "zt41_plugin/engine/engine.hpp"

namespace zt41_render {
namespace {

using zt41_plugin::engine::Controls;

// Pairs a setting's name with a pointer to its member, so one loop can write whichever setting is
// named.
struct NumberField {
  std::string_view name;
  double Controls::*field;
};
// The same pairing for bool settings, kept apart because a member pointer fixes the member's type.
struct FlagField {
  std::string_view name;
  bool Controls::*field;
};

// A row added here is accepted by set_control_field and by the parser's check at once, but the
// help text in render.cpp lists the names by hand.
constexpr NumberField NUMBERS[] = {
    {"volume", &Controls::volume}, {"entropy", &Controls::entropy}, {"width", &Controls::width},
    {"inner", &Controls::inner},   {"detune", &Controls::detune},   {"drive", &Controls::drive},
    {"level", &Controls::level},   {"feedback", &Controls::feedback},
};
constexpr FlagField FLAGS[] = {
    {"center", &Controls::center},
    {"lock", &Controls::lock},
    {"auto_gain", &Controls::auto_gain},
    {"main_output", &Controls::main_output},
};

// Running peak and RMS of one channel.
struct Level {
  double peak = 0.0;
  double squares = 0.0;
  // Sums in double and leaves the division to the caller. Samples 0.5 and -1 give peak 1 and
  // squares 1.25, so the RMS over two samples is sqrt(0.625), about 0.79.
  void add(float x) {
    const double v = static_cast<double>(x);
    peak = std::max(peak, std::fabs(v));
    squares += v * v;
  }
};

// The pool's workers and part-thread sets, by the names of their threads.
void report_pool(const zt41_plugin::engine::Engine& engine) {
  if (!engine.pool) {
    std::printf("pool: none (lanes play on this thread)\n");
    return;
  }
  const zt41_plugin::pool::Pool& p = *engine.pool;
  const std::size_t w = p.worker_count();
  std::printf("pool: %zu worker%s", w, w == 1 ? "" : "s");
  // Threads are numbered from 0, so 3 workers print as 0 .. 2. The test also keeps the unsigned w
  // - 1 from wrapping around when there are none.
  if (w > 0) std::printf(" (zt41-voices-0 .. zt41-voices-%zu)", w - 1);
  const std::size_t sets = p.sets.size();
  std::printf(", %zu part-thread set%s", sets, sets == 1 ? "" : "s");
  if (sets > 0) std::printf(" (each zt41-vca-bias, zt41-keyboard, zt41-contours, zt41-preamp, zt41-filter)");
  std::printf("\n");
}

} // namespace

// The value is parsed before anything is written, so c stays as it was on an error.
std::expected<void, std::string> set_control_field(Controls& c, std::string_view field, std::string_view value) {
  for (const NumberField& f : NUMBERS) {
    if (f.name != field) continue;
    const auto x = finite_number(value);
    if (!x) return std::unexpected("--control " + std::string(field) + ": '" + std::string(value) + "' is not a finite number");
    c.*f.field = *x;
    return {};
  }
  for (const FlagField& f : FLAGS) {
    if (f.name != field) continue;
    if (value != "true" && value != "false") {
      return std::unexpected("--control " + std::string(field) + ": '" + std::string(value) + "' is not true or false");
    }
    c.*f.field = value == "true";
    return {};
  }
  return std::unexpected("unknown engine control '" + std::string(field) + "'");
}

// Runs the real setter on a throwaway snapshot, so the check cannot drift from what
// engine_controls later does.
std::expected<void, std::string> check_control_field(std::string_view field, std::string_view value) {
  Controls scratch;
  return set_control_field(scratch, field, value);
}

std::expected<Controls, std::string> engine_controls(const Options& o) {
  Controls c;
  c.panel = o.panel;
  // The panel's own quality is reset, so --set quality has no effect on this snapshot; lo and
  // ultra below carry the choice, and both false means hi.
  c.panel.quality = {};
  c.lo = o.voice == Voice::Lo;
  c.ultra = o.voice == Voice::Ultra;
  // Both flags stay false for mono and also when no mode was given, as with calibrate.
  c.poly = o.mode == Mode::Poly;
  c.unison = o.mode == Mode::Unison;
  c.voices = o.voices;
  // Applied in command-line order, so the last of several values for one field wins.
  for (const auto& [field, value] : o.controls) {
    if (auto r = set_control_field(c, field, value); !r) return std::unexpected(r.error());
  }
  return c;
}

// Returns 2 for bad settings and 1 when the split or the file fails. Both split checks come before
// the file is opened, since opening with "wb" empties an existing file.
int run_engine(const Options& o) {
  const auto controls = engine_controls(o);
  if (!controls) {
    std::fprintf(stderr, "zt41-render: %s\n", hostwire::log::printable(controls.error()).c_str());
    return 2;
  }
  const double rate = static_cast<double>(o.rate);
  zt41_plugin::engine::Engine engine;
  engine.set(*controls);
  engine.prepare(o.seed, rate);
  if (o.split && !engine.split_possible()) {
    std::fprintf(stderr, "zt41-render: split is not possible: %u fast cores, 6 needed\n", engine.cores.fast);
    return 1;
  }
  // No block period: nothing is promoted or reserved and no deadline is set.
  if (o.workers || o.split) engine.start_workers(o.workers.value_or(0), std::nullopt);
  // Thread start can still fail after split_possible agreed, so the sets that really exist are
  // checked.
  if (o.split && (!engine.pool || engine.pool->sets.empty())) {
    std::fprintf(stderr, "zt41-render: split is not possible: the part threads could not be started\n");
    return 1;
  }

  const std::vector<Event> events = note_events(o);
  const auto total = static_cast<std::uint64_t>(std::llround(o.seconds * rate));
  std::FILE* f = std::fopen(o.out.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "zt41-render: %s\n", hostwire::log::printable(file_error(o.out)).c_str());
    return 1;
  }
  // The length goes out before any sample, which holds because the loop below writes exactly total
  // frames. The cast fits because parse_args bounds the stereo sample count.
  put_header(f, o.rate, static_cast<std::uint32_t>(total), 2);

  std::vector<float> left(o.block), right(o.block), frames(2 * o.block);
  Level level_left, level_right;
  std::size_t next = 0;
  std::chrono::steady_clock::duration spent{};
  for (std::uint64_t now = 0; now < total;) {
    // The last block may be short: 300 samples in blocks of 128 run as 128, 128 and 44.
    const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(o.block, total - now));
    const auto t0 = std::chrono::steady_clock::now();
    // One host block: events at their offsets, the stretches between them
    // rendered in chunks of at most 128 samples.
    for (std::size_t offset = 0; offset < block;) {
      // Sends every event due by this position, so the next one left lies strictly ahead and the
      // stretch below is at least one sample long.
      while (next < events.size() && events[next].at <= now + offset) {
        engine.event(zt41_plugin::engine::key_event(events[next].key, events[next].on));
        ++next;
      }
      std::size_t stretch = std::min(block - offset, zt41_plugin::engine::CHUNK);
      // Ends the stretch at the next event. With an event at 200 in a 512-sample block, the
      // stretches from 0 are 128 and then 72, and the event is sent at offset 200.
      if (next < events.size()) stretch = std::min<std::size_t>(stretch, events[next].at - (now + offset));
      engine.render({}, std::span<float>(left).subspan(offset, stretch), std::span<float>(right).subspan(offset, stretch));
      offset += stretch;
    }
    engine.end_block(block);
    // Only the engine's work is timed; interleaving and file writing stay outside.
    spent += std::chrono::steady_clock::now() - t0;
    for (std::size_t i = 0; i < block; ++i) {
      frames[2 * i] = left[i];
      frames[2 * i + 1] = right[i];
      level_left.add(left[i]);
      level_right.add(right[i]);
    }
    // Just the part filled this time is written, as a short last block leaves old samples behind
    // it.
    put_samples(f, std::span<const float>(frames).first(2 * block));
    now += block;
  }
  if (!close_file(f, o.out)) return 1;
  report_speed(total, spent, o.rate);
  if (o.workers || o.split) {
    report_pool(engine);
    std::uint64_t split_chunks = 0;
    for (const auto& slot : engine.lanes) {
      // The engine and its threads still exist here, so each lane's counter is read under that
      // lane's lock.
      std::lock_guard lock(slot.lane->lock);
      split_chunks += slot.lane->playing.split_chunks;
    }
    if (o.split) std::printf("split chunks %llu\n", static_cast<unsigned long long>(split_chunks));
  }
  // With no samples this divides by 1 and prints 0 instead of NaN.
  const double n = std::max(static_cast<double>(total), 1.0);
  std::printf("left peak %.6f rms %.6f\n", level_left.peak, std::sqrt(level_left.squares / n));
  std::printf("right peak %.6f rms %.6f\n", level_right.peak, std::sqrt(level_right.squares / n));
  return 0;
}

} // namespace zt41_render
