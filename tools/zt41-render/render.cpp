/*
 * Parses the command line and renders the notes of one voice into a mono file, or hands over to
 * run_engine when a mode is given. parse_args settles all option values and their combinations
 * first, so the rendering code can rely on the ranges. A Renderer is then asked for block after
 * block until it returns 0; the base class keeps the clock and the event list, and the derived
 * classes supply the sound. note_events fixes the order of presses and releases for the plain,
 * split and engine paths alike.
 */
#include "render.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "engine_render.hpp"
#include "hostwire/log.hpp"
#include "panel_fields.hpp"
#include "split.hpp"
#include "wav.hpp"
#include "zt41/light.hpp"
#include "zt41/voice.hpp"

namespace zt41_render {
namespace {

// The error message and the help text repeat these bounds as plain text, so they must change
// together.
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 768000;
// The WAV data chunk's size is a 32-bit byte count.
constexpr double kMaxSamples = (4294967295.0 - 64.0) / 4.0;

std::expected<double, std::string> number(std::string_view what, std::string_view v) {
  if (const auto x = finite_number(v)) return *x;
  return std::unexpected(std::string(what) + ": '" + std::string(v) + "' is not a finite number");
}

// Refuses signs, fractions, trailing text and anything above 4294967295, all with the same
// message.
std::expected<std::uint32_t, std::string> integer(std::string_view what, std::string_view v) {
  std::uint32_t x = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (v.empty() || ec != std::errc{} || end != v.data() + v.size()) {
    return std::unexpected(std::string(what) + ": '" + std::string(v) + "' is not a whole number");
  }
  return x;
}

} // namespace


// Reads errno, so it has to run before another library call can change it.
std::string file_error(const std::string& path) { return path + ": " + std::strerror(errno); }

bool close_file(std::FILE* f, const std::string& path) {
  // Read before fclose, after which f may no longer be used.
  const bool failed = std::ferror(f) != 0;
  // fclose stands first so that it runs in either case. Buffered data may only reach the disk
  // here, so a full disk can show up as late as this.
  if (std::fclose(f) != 0 || failed) {
    std::fprintf(stderr, "zt41-render: %s\n", hostwire::log::printable(file_error(path)).c_str());
    // Removed after the message is printed, because remove can overwrite errno. A partial file is
    // not left behind.
    std::remove(path.c_str());
    return false;
  }
  return true;
}

// 96000 samples at 48000 Hz are 2 s of audio, so 0.5 s of work prints as 4.0 times real time. The
// floor of 1e-9 avoids a division by zero when the clock did not advance.
void report_speed(std::uint64_t samples, std::chrono::steady_clock::duration spent, std::uint32_t rate) {
  const double seconds = std::chrono::duration<double>(spent).count();
  const double audio = static_cast<double>(samples) / static_cast<double>(rate);
  std::printf("rendered %llu samples in %.3f s (%.1f times real time)\n", static_cast<unsigned long long>(samples),
              seconds, audio / std::max(seconds, 1e-9));
}

// Makes a press and a release for each note, in samples from the start of the file, sorted for
// players that only move forward.
std::vector<Event> note_events(const Options& o) {
  std::vector<Event> events;
  const double rate = static_cast<double>(o.rate);
  for (const NoteSpan& n : o.notes) {
    const auto on = static_cast<std::uint64_t>(std::llround(n.start * rate));
    // The end is rounded as a whole, and a release comes at least one sample after its press. A
    // note of 0.00001 s at 48000 Hz would round to 0 samples and becomes 1.
    const auto off = std::max(static_cast<std::uint64_t>(std::llround((n.start + n.length) * rate)), on + 1);
    events.push_back({on, n.key, true});
    events.push_back({off, n.key, false});
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    // At the same sample releases go before presses. With 60@0:1 and 60@1:1 the first note's
    // release and the second's press both fall on 48000, and the other order would release the key
    // just pressed. The stable sort keeps the given order among equals.
    return a.at != b.at ? a.at < b.at : (!a.on && b.on);
  });
  return events;
}

namespace {

// The reduced voice.
struct LoVoice {
  // Has the same constructor, note and tick as CircuitVoice, which is all VoiceRenderer asks of a
  // voice.
  explicit LoVoice(const Options& o) : voice(static_cast<double>(o.rate)) { voice.set_panel(o.panel); }
  void note(std::uint32_t key, bool on) { voice.note(key, on); }
  double tick() { return voice.tick(0.0); }
  zt41::light::Light voice;
};

// The circuit-level voice, copied from the prototype of the rate.
struct CircuitVoice {
  explicit CircuitVoice(const Options& o) : voice(zt41::voice::Voice::prototype(static_cast<double>(o.rate))) {
    voice.panel = o.panel;
    // Must follow the panel copy, or a quality set with --set would replace the one --quality
    // chose.
    voice.panel.quality =
        o.voice == Voice::Ultra ? zt41::voice::Quality::NoCompromises : zt41::voice::Quality::Potato;
  }
  void note(std::uint32_t key, bool on) { voice.note(key, on); }
  double tick() { return voice.tick_jacks(zt41::voice::Jacks{}).output; }
  zt41::voice::Voice voice;
};

// Renders the options' notes block by block.
class Renderer {
public:
  // Renderers are destroyed through a pointer to this base, which needs a virtual destructor.
  virtual ~Renderer() = default;
  std::uint64_t total() const { return total_; }

  // Renders the next samples into `out`; returns how many (0 at the end).
  virtual std::size_t next(std::span<float> out) {
    std::size_t n = 0;
    // Fewer samples than asked for come back only when the end of the file is reached.
    for (; n < out.size() && now_ < total_; ++n, ++now_) {
      // Equality is enough because the list is sorted and the clock moves one sample at a time. An
      // event that was ever passed over would block all later ones. Events at or beyond total_ are
      // not sent.
      while (next_event_ < events_.size() && events_[next_event_].at == now_) {
        note(events_[next_event_].key, events_[next_event_].on);
        ++next_event_;
      }
      out[n] = static_cast<float>(tick());
    }
    return n;
  }

protected:
  // The length is rounded the same way as the event times, so both lie on one sample grid.
  explicit Renderer(const Options& o)
      : events_(note_events(o)),
        total_(static_cast<std::uint64_t>(std::llround(o.seconds * static_cast<double>(o.rate)))) {}
  // Called before the tick of the sample the event falls on, so the event already shapes that
  // sample.
  virtual void note(std::uint32_t key, bool on) = 0;
  virtual double tick() = 0;

private:
  std::vector<Event> events_;
  // Index of the first event not yet sent.
  std::size_t next_event_ = 0;
  std::uint64_t total_;
  // Samples rendered so far, which is also the position of the next one.
  std::uint64_t now_ = 0;
};

// Joins the base class's clock to a voice held by value; V is built from the same options as the
// event list.
template <class V>
class VoiceRenderer final : public Renderer {
public:
  explicit VoiceRenderer(const Options& o) : Renderer(o), voice_(o) {}

private:
  void note(std::uint32_t key, bool on) override { voice_.note(key, on); }
  double tick() override { return voice_.tick(); }
  V voice_;
};

// The circuit-level voice played through its part threads.
class SplitRenderer final : public Renderer {
public:
  explicit SplitRenderer(const Options& o, std::unique_ptr<SplitPlayer> player)
      : Renderer(o), player_(std::move(player)) {}
  // Replaces the base loop completely: the player was given the events when it was made, and done_
  // keeps the position instead of now_. At the end n is 0 and the player is asked for an empty
  // span.
  std::size_t next(std::span<float> out) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total() - done_));
    player_->next(out.first(n));
    done_ += n;
    return n;
  }

private:
  // Needed only because the base declares them pure; the override of next calls neither.
  void note(std::uint32_t, bool) override {}
  double tick() override { return 0.0; }
  std::unique_ptr<SplitPlayer> player_;
  std::uint64_t done_ = 0;
};

// Copies the events into the player's own type and takes the voice from a CircuitVoice, so the
// split voice starts with the same panel and quality as the unsplit one.
std::expected<std::unique_ptr<Renderer>, std::string> make_split_renderer(const Options& o) {
  std::vector<zt41::threaded::Event> events;
  for (const Event& e : note_events(o)) events.push_back({e.at, e.key, e.on});
  auto player = SplitPlayer::make(CircuitVoice(o).voice, std::move(events));
  if (!player) return std::unexpected(player.error());
  return std::make_unique<SplitRenderer>(o, std::move(*player));
}

// Hi and Ultra share one class, which tells them apart in its constructor.
std::unique_ptr<Renderer> make_renderer(const Options& o) {
  if (o.voice == Voice::Lo) return std::make_unique<VoiceRenderer<LoVoice>>(o);
  return std::make_unique<VoiceRenderer<CircuitVoice>>(o);
}

} // namespace

const char* const SHORT_USAGE =
    "usage: zt41-render [OPTION]... --out FILE.wav | --cores | calibrate [OPTION]...\n"
    "       zt41-render --help\n";

std::string usage() {
  std::string u =
      "usage: zt41-render [--quality lo|hi|ultra] [--split] [--rate HZ] [--seconds S]\n"
      "                   [--note MIDI@START:LENGTH]... [--set FIELD=VALUE]... --out FILE.wav\n"
      "       zt41-render --cores\n"
      "       zt41-render calibrate [--quality lo|hi|ultra] [--rate HZ] [--set FIELD=VALUE]...\n"
      "                             [--control FIELD=VALUE]... [--text]\n"
      "Renders notes on one voice into a mono 32-bit float WAV file.\n"
      "  calibrate           measure the AUTO GAIN curve of the sound the panel\n"
      "                      fields and engine settings make (zt41-render calibrate\n"
      "                      --help)\n"
      "  --quality Q         lo: the reduced voice (default); hi: the circuit-level\n"
      "                      voice at reduced cost; ultra: the circuit-level voice\n"
      "                      in full (hi and ultra override the panel's quality)\n"
      "  --split             with ultra: play the voice on its part threads in\n"
      "                      128-sample chunks (the same samples)\n"
      "  --cores             print the CPUs this process may use and its fast\n"
      "                      cores as 'count N fast F', then stop\n"
      "  --rate HZ           sample rate, 8000..768000 (default 48000)\n"
      "  --seconds S         length of the file (default 2)\n"
      "  --note K@START:LEN  press MIDI key K at START s, release it LEN s later\n"
      "                      (repeatable; default 57@0:1)\n"
      "  --set FIELD=VALUE   one panel field: knobs as numbers, flags true/false,\n"
      "                      enumerations by variant name (repeatable)\n"
      "  --mode M            play through the voice engine (mono, unison or poly)\n"
      "                      into a stereo file; then also:\n"
      "  --voices N          VOICES, 1..16 (default 4)\n"
      "  --block N           host block in samples, 1..8192 (default 128), split\n"
      "                      at note offsets\n"
      "  --control F=V       an engine setting: volume, entropy, width, inner,\n"
      "                      detune, drive, level, feedback (numbers) or center,\n"
      "                      lock, auto_gain, main_output (true/false)\n"
      "  --seed S            the lanes' noise seed (default 0)\n"
      "  --workers N         start the engine's worker pool with at most N\n"
      "                      workers, 0..64 (POLY and UNISON lanes play on it)\n"
      "  --split             with --mode mono --quality ultra: lane 0 plays on\n"
      "                      part threads through the engine (needs 6 fast cores)\n"
      "  --out FILE.wav      output file\n"
      "  -h, --help          print this help and exit\n"
      "Panel fields:";
  // Field names come from the panel table, so this part of the help follows it without an edit.
  for (const std::string_view f : panel_field_names()) {
    u += ' ';
    u += f;
  }
  u += '\n';
  return u;
}

std::expected<NoteSpan, std::string> parse_note(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected("--note '" + std::string(text) + "': " + std::string(why));
  };
  const auto at = text.find('@');
  const auto colon = text.find(':', at == std::string_view::npos ? 0 : at);
  if (at == std::string_view::npos || colon == std::string_view::npos) return bad("expected MIDI@START:LENGTH");
  NoteSpan n;
  auto key = integer("key", text.substr(0, at));
  if (!key) return bad(key.error());
  if (*key > 127) return bad("the key must be 0..127");
  auto start = number("start", text.substr(at + 1, colon - at - 1));
  if (!start) return bad(start.error());
  auto length = number("length", text.substr(colon + 1));
  if (!length) return bad(length.error());
  if (*start < 0.0) return bad("the start must not be negative");
  if (*length <= 0.0) return bad("the length must be positive");
  // Keeps the later conversion to samples in range: 10000000 s at 768000 Hz is 7.68e12, far below
  // the 64-bit limit.
  if (*start + *length > 1e7) return bad("the note must end within 10000000 s");
  n.key = *key;
  n.start = *start;
  n.length = *length;
  return n;
}

// Reads the options from left to right, checking each value on its own, and tests combinations
// only at the end so that the order of options does not matter. For a repeated option the last
// value wins, while notes and controls add up.
std::expected<Options, std::string> parse_args(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=' only, so "--set=cutoff=1" becomes the option --set with the value
    // "cutoff=1".
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      // Parsing goes on after this, so a bad option later in the line is still reported.
      o.help = true;
      continue;
    }
    if (name == "--split" || name == "--cores") {
      (name == "--split" ? o.split : o.cores) = true;
      continue;
    }
    // Every name here needs its own branch below. The closing else takes whatever is left as the
    // output path, and a new name without a branch would end up there.
    static constexpr std::array<std::string_view, 12> with_value{
        "--quality", "--rate",    "--seconds", "--note", "--set",     "--out",
        "--mode",    "--voices",  "--block",   "--control", "--seed", "--workers"};
    if (std::find(with_value.begin(), with_value.end(), name) == with_value.end()) {
      return std::unexpected("unknown option '" + std::string(args[i]) + "'");
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return std::unexpected(std::string(name) + ": missing value");
      // Moving i on keeps the loop from reading the value as an option.
      value = args[++i];
    }
    if (name == "--quality") {
      if (value == "lo") o.voice = Voice::Lo;
      else if (value == "hi") o.voice = Voice::Hi;
      else if (value == "ultra") o.voice = Voice::Ultra;
      else return std::unexpected("--quality '" + std::string(value) + "': expected lo, hi or ultra");
    } else if (name == "--rate") {
      auto r = integer("--rate", value);
      if (!r) return std::unexpected(r.error());
      if (*r < kMinRate || *r > kMaxRate) {
        return std::unexpected("--rate " + std::string(value) + ": must be 8000..768000 Hz");
      }
      o.rate = *r;
    } else if (name == "--seconds") {
      auto s = number("--seconds", value);
      if (!s) return std::unexpected(s.error());
      if (*s <= 0.0) return std::unexpected("--seconds " + std::string(value) + ": must be positive");
      o.seconds = *s;
    } else if (name == "--note") {
      auto n = parse_note(value);
      if (!n) return std::unexpected(n.error());
      o.notes.push_back(*n);
    } else if (name == "--set") {
      const auto eq = value.find('=');
      if (eq == std::string_view::npos) {
        return std::unexpected("--set '" + std::string(value) + "': expected FIELD=VALUE");
      }
      // Written into the panel at once, so a later --set of the same field replaces an earlier
      // one.
      if (auto r = set_panel_field(o.panel, value.substr(0, eq), value.substr(eq + 1)); !r) {
        return std::unexpected(r.error());
      }
    } else if (name == "--mode") {
      if (value == "mono") o.mode = Mode::Mono;
      else if (value == "unison") o.mode = Mode::Unison;
      else if (value == "poly") o.mode = Mode::Poly;
      else return std::unexpected("--mode '" + std::string(value) + "': expected mono, unison or poly");
    } else if (name == "--voices" || name == "--block") {
      auto v = integer(name, value);
      if (!v) return std::unexpected(v.error());
      const std::uint32_t top = name == "--voices" ? 16 : 8192;
      if (*v < 1 || *v > top) {
        return std::unexpected(std::string(name) + " " + std::string(value) + ": must be 1.." + std::to_string(top));
      }
      if (name == "--voices") o.voices = *v;
      else o.block = *v;
    } else if (name == "--control") {
      const auto eq = value.find('=');
      if (eq == std::string_view::npos) {
        return std::unexpected("--control '" + std::string(value) + "': expected FIELD=VALUE");
      }
      // Only checked here, so that a mistake is reported with the other usage errors. The text
      // itself is kept, and engine_controls applies it once the snapshot exists.
      if (auto r = check_control_field(value.substr(0, eq), value.substr(eq + 1)); !r) {
        return std::unexpected(r.error());
      }
      o.controls.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (name == "--workers") {
      auto v = integer(name, value);
      if (!v) return std::unexpected(v.error());
      if (*v > 64) return std::unexpected("--workers " + std::string(value) + ": must be 0..64");
      // Kept as an optional because 0 is not the same as absent: --workers 0 still makes
      // run_engine call start_workers and print the pool.
      o.workers = *v;
    } else if (name == "--seed") {
      std::uint64_t seed = 0;
      // Parsed directly because integer stops at 32 bits and the seed has 64.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
        return std::unexpected("--seed: '" + std::string(value) + "' is not a whole number");
      }
      o.seed = seed;
    } else {
      o.out = std::string(value);
    }
  }
  // Neither needs an output file, so they leave before the checks that demand one.
  if (o.help || o.cores) return o;
  if (o.split && o.voice != Voice::Ultra) return std::unexpected(std::string("--split needs --quality ultra"));
  if (o.split && o.mode && *o.mode != Mode::Mono) {
    return std::unexpected(std::string("--split with --mode needs --mode mono"));
  }
  if (o.workers && !o.mode) return std::unexpected(std::string("--workers needs --mode"));
  if (o.out.empty()) return std::unexpected(std::string("--out FILE.wav is required"));
  // Compared in double before any conversion to 32 bits. The limit is about 1073741807 samples,
  // which at 48000 Hz is roughly 22369 s.
  if (o.seconds * static_cast<double>(o.rate) > kMaxSamples) {
    return std::unexpected(std::string("--seconds: too long for one WAV file"));
  }
  // Two channels double the count, so a stereo file can last half as long.
  if (o.mode && 2.0 * o.seconds * static_cast<double>(o.rate) > kMaxSamples) {
    return std::unexpected(std::string("--seconds: too long for one stereo WAV file"));
  }
  // The default note is added only when none was given; otherwise it would sound along with the
  // caller's own.
  if (o.notes.empty()) o.notes.push_back(NoteSpan{});
  return o;
}

// Returns 2 for usage errors, 1 when the part threads or the file fail, and 0 otherwise.
int run(std::span<const std::string_view> args) {
  auto parsed = parse_args(args);
  if (!parsed) {
    std::fprintf(stderr, "zt41-render: %s\n%s", hostwire::log::printable(parsed.error()).c_str(), SHORT_USAGE);
    return 2;
  }
  const Options& o = *parsed;
  if (o.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (o.cores) {
    std::printf("%s\n", cores_line().c_str());
    return 0;
  }
  if (o.mode) return run_engine(o);

  std::unique_ptr<Renderer> renderer;
  if (o.split) {
    // Made before the file is opened, so a failure here leaves an existing output file as it was.
    auto r = make_split_renderer(o);
    if (!r) {
      std::fprintf(stderr, "zt41-render: %s\n", hostwire::log::printable(r.error()).c_str());
      return 1;
    }
    renderer = std::move(*r);
  } else {
    renderer = make_renderer(o);
  }
  Renderer& render = *renderer;
  std::FILE* f = std::fopen(o.out.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "zt41-render: %s\n", hostwire::log::printable(file_error(o.out)).c_str());
    return 1;
  }
  // parse_args has already bounded the length, so the cast loses nothing, and the loop below
  // delivers exactly this many samples.
  put_header(f, o.rate, static_cast<std::uint32_t>(render.total()));
  std::vector<float> block(65536);
  std::chrono::steady_clock::duration spent{};
  while (true) {
    const auto t0 = std::chrono::steady_clock::now();
    // The default 2 s at 48000 Hz arrive as 65536 samples, then 30464, then 0, which ends the
    // loop.
    const std::size_t n = render.next(block);
    spent += std::chrono::steady_clock::now() - t0;
    if (n == 0) break;
    put_samples(f, std::span<const float>(block).first(n));
  }
  // close_file has printed the reason by now, and no speed is reported for a file that was not
  // written in full.
  if (!close_file(f, o.out)) return 1;
  report_speed(render.total(), spent, o.rate);
  return 0;
}

} // namespace zt41_render
