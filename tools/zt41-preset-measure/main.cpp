// zt41-preset-measure: measures the factory presets through the instrument's
// own code: the preset put on a parameter set as choosing it does, the
// control snapshot the engine gets, the AUTO GAIN calibration job and the
// voice engine.
//
//   curves [--file FILE] [--name NAME]... [--skip NAME]... [--quality hi|lo]...
//          [--rate HZ] [--write]
//       Each preset's AUTO GAIN curves at 48 kHz (or HZ), printed as the
//       factory text's lines; --write puts them into FILE.
//   play NAME [--file FILE] [--quality lo|hi|ultra] [--note KEY@START:LENGTH]...
//        [--seconds S] [--set ID=VALUE]... [--window START:LENGTH]
//        [--range FMIN:FMAX] [--rate HZ] [--seed S] [--step S]
//       Plays the preset through the voice engine and prints the lanes that
//       sounded, the level over time (every S seconds, 0.25 by default), and in the window the level, the
//       fundamental, the strongest partial in the range and the harmonics.
//
// FILE is a factory text (default: the one built in).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hostwire/log.hpp"
#include "measure.hpp"
#include "zt41_plugin/library/factory.hpp"

namespace {

using namespace zt41_preset_measure;
using zt41_plugin::library::Sound;

// Prints the synopsis to stderr and returns 2, so a caller can end with "return usage()". It
// serves malformed arguments; errors that can name their cause go through fail(), which gives 1.
int usage() {
  std::fputs("usage:\n"
             "  zt41-preset-measure curves [--file FILE] [--name NAME]... [--skip NAME]...\n"
             "                             [--quality hi|lo]... [--rate HZ] [--write]\n"
             "  zt41-preset-measure play NAME [--file FILE] [--quality lo|hi|ultra]\n"
             "                             [--note KEY@START:LENGTH]... [--seconds S] [--set ID=VALUE]...\n"
             "                             [--window START:LENGTH] [--range FMIN:FMAX] [--rate HZ] [--seed S]\n"
             "                             [--step S]\n"
             "  zt41-preset-measure --help\n",
             stderr);
  return 2;
}

// Printed to stdout by main() on --help. The limits and defaults in it are written by hand, so a
// change in run_curves() or run_play() has to be repeated here, in the short usage text and in the
// comment at the top.
constexpr const char* HELP =
    "usage: zt41-preset-measure COMMAND [ARGUMENT] [OPTION]...\n"
    "Measures factory presets through the instrument's own code (parameters, control snapshot,\n"
    "AUTO GAIN calibration job, voice engine).\n"
    "Commands:\n"
    "  curves                    print each preset's AUTO GAIN curves as the factory text's lines\n"
    "  play NAME                 play preset NAME through the voice engine and print the lanes that\n"
    "                            sounded, the level over time and, in the window, the level, the\n"
    "                            fundamental, the strongest partial in the range and the harmonics\n"
    "Options:\n"
    "  --file FILE               the factory text to read (default: the built-in one)\n"
    "  --name NAME               (curves) measure only NAME; repeatable\n"
    "  --skip NAME               (curves) leave NAME out; repeatable\n"
    "  --quality hi|lo           (curves) the QUALITY to measure at; repeatable (default both)\n"
    "  --write                   (curves) write the curves into FILE\n"
    "  --quality lo|hi|ultra     (play) the QUALITY to play at (default lo)\n"
    "  --note KEY@START:LENGTH   (play) a MIDI key pressed at START s for LENGTH s; repeatable\n"
    "                            (default 60@0:1)\n"
    "  --seconds S               (play) length played, up to 600 s (default 2)\n"
    "  --set ID=VALUE            (play) set a parameter by id to a number after the preset\n"
    "  --window START:LENGTH     (play) the span analysed, in seconds\n"
    "  --range FMIN:FMAX         (play) where the strongest partial is looked for, in Hz\n"
    "  --rate HZ                 the sample rate (default 48000)\n"
    "  --seed S                  (play) the lanes' noise seed (default 1)\n"
    "  --step S                  (play) the level is printed every S seconds (default 0.25)\n"
    "  -h, --help                print this help and exit\n";

// Returns the exit code 1, so callers write "return fail(...)".
int fail(const std::string& message) {
  // Preset names come from the factory text, which may be a file of anyone's.
  std::fprintf(stderr, "zt41-preset-measure: %s\n", hostwire::log::printable(message).c_str());
  return 1;
}

// The whole string has to be a number: "48k", "1 " and the empty string give nothing. from_chars
// does not depend on the locale, so the decimal sign is the point everywhere. It also accepts
// "inf" and "nan", which the isfinite test turns away, so callers only have ranges left to check.
std::optional<double> number(std::string_view s) {
  double v = 0.0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// "A:B" as two numbers.
std::optional<std::pair<double, double>> pair_of(std::string_view s) {
  // The first colon splits the text. "1:2:3" is refused, since "2:3" is not wholly a number.
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto a = number(s.substr(0, colon));
  const auto b = number(s.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// The index is the plain value that controls_at() sets on the quality parameter. run_curves() and
// run_play() also compare against these numbers when they pick a curve, so they must stay in step.
std::optional<std::int32_t> quality_of(std::string_view s) {
  if (s == "lo") return 0;
  if (s == "hi") return 1;
  if (s == "ultra") return 2;
  return std::nullopt;
}

// Binary mode keeps the bytes as they are. With --write the same text goes back to the file, and
// with_curve() looks for bare newlines in it.
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot be opened");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The presets of FILE, or the built-in ones.
std::expected<std::vector<Sound>, std::string> presets(const std::string& file, std::string& text) {
  // The raw text is handed out through the second parameter beside the parsed list, because
  // run_curves() edits the text itself and does not rebuild it from the parsed presets. An empty
  // file name selects the built-in text.
  if (file.empty()) {
    text = std::string(zt41_plugin::library::factory_text());
  } else {
    auto read = read_file(file);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  }
  return zt41_plugin::library::parse_factory(text);
}

// The pointer goes into the caller's list and is valid only while that list lives unchanged. With
// duplicate names the first one wins; nullptr means no match.
const Sound* named(const std::vector<Sound>& list, std::string_view name) {
  for (const Sound& s : list)
    if (s.name == name) return &s;
  return nullptr;
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& s : list)
    if (s == name) return true;
  return false;
}

// Arguments and names are checked first, then each chosen preset is measured at each quality and
// its line printed at once. With --write the new lines collect in the text in memory, and FILE is
// opened for writing only after the last measurement. An error on the way therefore returns with
// FILE as it was.
int run_curves(const std::vector<std::string_view>& args) {
  std::string file;
  std::vector<std::string> names, skips;
  std::vector<std::int32_t> qualities;
  double rate = 48000.0;
  bool write = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // An option that needs a value but stands last matches none of the branches below and ends in
    // usage().
    const bool more = i + 1 < args.size();
    if (a == "--write") write = true;
    else if (a == "--file" && more) file = args[++i];
    else if (a == "--name" && more) names.emplace_back(args[++i]);
    else if (a == "--skip" && more) skips.emplace_back(args[++i]);
    else if (a == "--quality" && more) {
      const auto q = quality_of(args[++i]);
      // The factory text has two curve keys, one for lo and one for hi, so there is no line that a
      // measurement at ultra could fill.
      if (!q || *q == 2) return usage();
      qualities.push_back(*q);
    } else if (a == "--rate" && more) {
      const auto r = number(args[++i]);
      if (!r || !(*r >= 8000.0)) return usage();
      rate = *r;
    } else return usage();
  }
  // Checked before any measurement, because the built-in text has no file to go back to.
  if (write && file.empty()) return fail("--write needs --file");
  // High before low, so drive_curve is printed ahead of drive_curve_lo.
  if (qualities.empty()) qualities = {1, 0};
  std::string text;
  const auto list = presets(file, text);
  if (!list) return fail(list.error());
  // A mistyped --name stops the run here, before time is spent on measuring. The names given to
  // --skip are not checked; an unknown one has no effect.
  for (const auto& n : names)
    if (!named(*list, n)) return fail("no preset named '" + n + "'");

  double total = 0.0;
  for (const Sound& sound : *list) {
    // Without --name every preset is chosen. --skip wins when a preset is named in both.
    if ((!names.empty() && !listed(names, sound.name)) || listed(skips, sound.name)) continue;
    std::printf("name = \"%s\"\n", sound.name.c_str());
    for (const std::int32_t q : qualities) {
      // A new parameter set for each measurement, so nothing from the preset or quality before it
      // can carry over.
      zt41_plugin::params::Zt41Params params;
      put(params, sound);
      const Measured m = measure_curve(controls_at(params, q), rate);
      total += m.seconds;
      const char* key = q == 0 ? "drive_curve_lo" : "drive_curve";
      if (!m.db) return fail(sound.name + ": the measurement did not finish");
      std::printf("%s = %s  # %.1f s\n", key, curve_text(*m.db).c_str(), m.seconds);
      // A measurement can take a while; without the flush the lines would sit in the buffer when
      // stdout is a pipe or a file.
      std::fflush(stdout);
      if (write) {
        // Each change builds on the text left by the one before, so both curves of a preset and
        // those of earlier presets are kept.
        auto changed = with_curve(text, sound.name, key, *m.db);
        if (!changed) return fail(changed.error());
        text = std::move(*changed);
      }
    }
  }
  std::printf("# measured in %.1f s\n", total);
  if (write) {
    // The whole text is written in one go; a failed write leaves a message.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the test, so that an error in writing the buffered bytes shows in the
    // stream's state and not only in the destructor, where it would be lost.
    out.flush();
    if (!out) return fail(file + ": cannot be written");
  }
  return 0;
}

// Reads the options, builds the parameter set in the order preset, --set values, quality, renders
// the whole length into memory and then analyses the result. All level and pitch figures are taken
// from the finished buffers, so the window and the step have no influence on the sound.
int run_play(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage();
  // The name is positional and comes first; an option put before it would be taken as the name.
  const std::string name(args[0]);
  std::string file;
  std::int32_t quality = 0;
  std::vector<Note> notes;
  std::vector<std::pair<std::string, double>> sets;
  double seconds = 2.0, rate = 48000.0, step = 0.25;
  std::uint64_t seed = 1;
  std::optional<std::pair<double, double>> window, range;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Every option of play takes a value, so the loop goes through the arguments in pairs and an
    // option left alone at the end is an error.
    if (i + 1 >= args.size()) return usage();
    const std::string_view v = args[++i];
    if (a == "--file") file = v;
    else if (a == "--quality") {
      const auto q = quality_of(v);
      if (!q) return usage();
      quality = *q;
    } else if (a == "--note") {
      const auto n = note_of(v);
      if (!n) return fail(n.error());
      notes.push_back(*n);
    } else if (a == "--seconds") {
      const auto s = number(v);
      // The whole sound is held in memory: 600 s at 48000 Hz are 28.8 million samples for each
      // channel.
      if (!s || !(*s > 0.0) || *s > 600.0) return usage();
      seconds = *s;
    } else if (a == "--set") {
      const std::size_t eq = v.find('=');
      // Splits at the first equals sign. Only the form and the number are checked here; the id is
      // looked up by put_value() once the preset is loaded.
      const auto x = eq == std::string_view::npos ? std::nullopt : number(v.substr(eq + 1));
      if (!x) return fail("--set " + std::string(v) + ": not ID=NUMBER");
      sets.emplace_back(std::string(v.substr(0, eq)), *x);
    } else if (a == "--window") {
      window = pair_of(v);
      if (!window || !(window->first >= 0.0) || !(window->second > 0.0)) return usage();
    } else if (a == "--range") {
      range = pair_of(v);
      // Both limits have to be above zero and in rising order, since fundamental() divides the
      // rate by each to get its lags.
      if (!range || !(range->first > 0.0) || !(range->second > range->first)) return usage();
    } else if (a == "--rate") {
      const auto r = number(v);
      if (!r || !(*r >= 8000.0) || *r > 384000.0) return usage();
      rate = *r;
    } else if (a == "--step") {
      const auto s = number(v);
      if (!s || !(*s >= 0.001) || *s > 10.0) return usage();
      step = *s;
    } else if (a == "--seed") {
      const auto s = number(v);
      // The bound lies just under 2^64, about 1.845e19, so the cast below stays within 64 bits.
      // The seed passes through a double: a fraction is dropped, and above 2^53 neighbouring
      // integers can give the same seed.
      if (!s || *s < 0.0 || *s >= 1.8e19) return usage();
      seed = static_cast<std::uint64_t>(*s);
    } else return usage();
  }
  // With the default length of 2 s this leaves a second after the key is released.
  if (notes.empty()) notes.push_back({60, 0.0, 1.0});

  std::string text;
  const auto list = presets(file, text);
  if (!list) return fail(list.error());
  const Sound* sound = named(*list, name);
  if (!sound) return fail("no preset named '" + name + "'");
  zt41_plugin::params::Zt41Params params;
  put(params, *sound);
  // Applied after the preset so that they override it, and in the order given, so the last one
  // counts when an id is repeated.
  for (const auto& [id, value] : sets)
    if (auto r = put_value(params, id, value); !r) return fail(r.error());
  const auto controls = controls_at(params, quality);
  // The curve stored for the chosen quality, else the one for the other quality, else the built-in
  // curve. Ultra shares the hi curve. Nothing is measured here, so values changed by --set still
  // play with the preset's stored curve.
  const auto& curve = quality == 0 ? (sound->drive_curve_lo ? sound->drive_curve_lo : sound->drive_curve)
                                   : (sound->drive_curve ? sound->drive_curve : sound->drive_curve_lo);
  const Played p = play(controls, curve.value_or(zt41_plugin::drive::BUILT_IN), notes, seconds, rate, seed);

  // The mean of both channels feeds the level over time and the window analysis. Content in
  // opposite phase cancels in it, whereas the peak and rms line below reads each channel by
  // itself.
  std::vector<float> mono(p.left.size());
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (p.left[i] + p.right[i]);
  std::printf("%s: lanes sounding at most %zu; peak L %.1f R %.1f dBFS; rms L %.1f R %.1f dBFS\n", name.c_str(),
              p.lanes, peak_db(p.left), peak_db(p.right), rms_db(p.left), rms_db(p.right));
  std::printf("rms per %g s (dBFS):", step);
  // Samples in each printed step, 12000 for 0.25 s at 48000 Hz. A remainder shorter than a step is
  // not printed: 2.1 s give 8 values, and the last 0.1 s is left out.
  const auto piece = std::max<std::size_t>(static_cast<std::size_t>(step * rate), 1);
  for (std::size_t at = 0; at + piece <= mono.size(); at += piece)
    std::printf(" %.1f", rms_db(std::span<const float>(mono).subspan(at, piece)));
  std::printf("\n");

  if (window) {
    // The window is cut to what was rendered: with 2 s played, 1.5:1 analyses only the last 0.5 s.
    // A start past the end leaves an empty span, for which the levels read -inf and no fundamental
    // is found.
    const auto from = std::min(static_cast<std::size_t>(window->first * rate), mono.size());
    const auto count = std::min(static_cast<std::size_t>(window->second * rate), mono.size() - from);
    const std::span<const float> w = std::span<const float>(mono).subspan(from, count);
    // The one range bounds both the fundamental and the strongest partial. The defaults of 20 and
    // 2000 Hz mean lags of 2400 and 24 samples at 48000 Hz.
    const double fmin = range ? range->first : 20.0;
    const double fmax = range ? range->second : 2000.0;
    std::printf("window %.3f s +%.3f s: rms %.1f dBFS", window->first, window->second, rms_db(w));
    const auto f0 = fundamental(w, rate, fmin, fmax);
    if (f0) std::printf("; fundamental %.2f Hz", *f0);
    else std::printf("; no clear fundamental");
    // Steps of 1 Hz, each a full pass over the window, so the time grows with the range times the
    // window length.
    const double top = strongest(w, rate, fmin, fmax, 1.0);
    std::printf("; strongest %.1f Hz (%.1f dB)\n", top, level_at(w, rate, top));
    if (f0) {
      std::printf("harmonics (dB re the fundamental):");
      const double base = level_at(w, rate, *f0);
      // For a fundamental of 100 Hz the third harmonic is looked for from 297 to 303 Hz in steps
      // of 0.5 Hz. Subtracting the fundamental's level makes the figures independent of how loud
      // the preset plays.
      for (int k = 2; k <= 6; ++k) {
        // The partial's peak within 1 % of k times the fundamental: a partial
        // a little off the estimate is not read as a dip.
        const double f = strongest(w, rate, 0.99 * k * *f0, 1.01 * k * *f0, 0.5);
        std::printf(" %d:%+.1f", k, level_at(w, rate, f) - base);
      }
      std::printf("\n");
    }
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  // Help is recognised only as the sole argument; after a command, --help is treated like any
  // unknown or incomplete option.
  if (argc == 2 && (command == "--help" || command == "-h")) {
    std::fputs(HELP, stdout);
    return 0;
  }
  // With no more than a command the list is empty: curves then measures every preset at both
  // qualities, while play asks for a name.
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  if (command == "curves") return run_curves(args);
  if (command == "play") return run_play(args);
  return usage();
}
