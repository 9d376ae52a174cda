// zt41-host: loads a CLAP module or a VST3 bundle and drives it like a host.
// `zt41-host --help` prints every command and option.
//
//   zt41-host info MODULE | BUNDLE.vst3
//   zt41-host render MODULE | BUNDLE.vst3 --out FILE.wav [--rate HZ] [--block N] [--seconds S]
//                    [--note KEY@START:LENGTH]... [--param ID=VALUE@SAMPLE]...
//   zt41-host roundtrip MODULE | BUNDLE.vst3
//   zt41-host validate MODULE [--known-failure TEXT]...
//     (a failed check whose text begins with TEXT is reported, not counted)
//   zt41-host validate BUNDLE.vst3
//   zt41-host gui MODULE [--width W] [--scale F] [--resize accept|refuse|later|follow|late-once[:MS]]
//                 [--audio OUT.wav] [--state-out FILE] [--state-param NAME=NUMBER]... [ACTION]...
//     (--state-param sets a number, a whole number or, as 0 or 1, a switch)
//     ACTION: --click X,Y  --right-click X,Y  --drag X1,Y1:X2,Y2  --hold X,Y:MS
//             --key NAME  --type TEXT  --cc CH,CC,VAL  --wait MS  --wait-keys MS  --wait-no-keys MS
//             --screenshot OUT.png
//             --host-size W,H  (the editor sized by the host, as when its window is resized)
//             --resize-drag N:DX,DY:MS  (the resize corner dragged in N steps, MS apart)
//             --host-drag N:DX,DY:MS  (the host sizes the window, then tells the editor, N steps)
//             (both capture the window every 20 ms and report the frames that are not a whole
//             panel, the threads and memory; --capture-dir DIR writes the captures as PNG files)
//             --press X,Y  (the left button stays down)  --move X,Y  (the pointer moves, buttons kept)
//             --close MS  (last: the editor is closed and
//             the host, audio included, runs MS more; then held buttons are let go)
//     (positions and sizes in the window's logical pixels; 300 ms pass after each action)
//
// Notes are MIDI keys with start and length in seconds; a parameter is named by
// its numeric id or its name, its value is the CLAP plain value or a text the
// parameter shows.
#include "commands.hpp"
#include "host.hpp"
#include "wav.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>

namespace zt41_host {
namespace {

namespace ext = hostwire::wrapper::clap;

// Joins the names of the set bits with commas, in the table's order: a parameter both stepped and
// automatable gives "stepped,automatable". A bit the table does not list leaves no trace in the
// text, and a value with none of the listed bits gives "-", so the column is not left blank.
std::string flag_names(std::uint32_t f) {
  std::string out;
  const std::pair<std::uint32_t, const char*> names[] = {
      {ext::PARAM_IS_STEPPED, "stepped"},     {ext::PARAM_IS_HIDDEN, "hidden"},
      {ext::PARAM_IS_READONLY, "readonly"},   {ext::PARAM_IS_BYPASS, "bypass"},
      {ext::PARAM_IS_AUTOMATABLE, "automatable"}, {ext::PARAM_IS_MODULATABLE, "modulatable"}};
  for (const auto& [bit, name] : names)
    if (f & bit) {
      if (!out.empty()) out += ',';
      out += name;
    }
  return out.empty() ? "-" : out;
}

// The descriptor comes from the module, so its fields are already printed when creating the
// instance fails with status 1. Audio ports and layouts are optional: a null extension pointer
// leaves that section out without a message.
int info(const std::string& path) {
  auto module = Module::open(path);
  if (!module) {
    std::cerr << module.error() << "\n";
    return 1;
  }
  const auto& d = (*module)->descriptor();
  const auto text = [](const char* s) { return s ? s : "(null)"; };
  std::cout << "id:          " << text(d.id) << "\nname:        " << text(d.name) << "\nvendor:      "
            << text(d.vendor) << "\nversion:     " << text(d.version) << "\nurl:         " << text(d.url)
            << "\ndescription: " << text(d.description) << "\nfeatures:   ";
  // The feature list is an array ended by a null pointer, and the array itself may be null, so
  // both are tested before a string is read.
  for (auto f = d.features; f && *f; ++f) std::cout << " " << *f;
  std::cout << "\n";
  // Declared before the instance and so destroyed after it: the instance refers to this host until
  // its own end.
  Host host;
  {
    Instance instance(**module, host);
    if (instance.plugin() == nullptr) {
      std::cerr << path << ": the instance could not be created\n";
      return 1;
    }
    if (const auto* ports = instance.ports()) {
      for (int dir = 0; dir < 2; ++dir) {
        const bool in = dir == 0;
        for (std::uint32_t i = 0; i < ports->count(instance.plugin(), in); ++i) {
          clap_audio_port_info_t p{};
          if (!ports->get(instance.plugin(), i, in, &p)) continue;
          std::cout << (in ? "audio in  " : "audio out ") << p.id << " \"" << p.name << "\" " << p.channel_count
                    << " ch" << ((p.flags & ext::AUDIO_PORT_IS_MAIN) ? " main" : "") << "\n";
        }
      }
    }
    if (const auto* configs = instance.configs())
      for (std::uint32_t i = 0; i < configs->count(instance.plugin()); ++i) {
        clap_audio_ports_config_t c{};
        if (configs->get(instance.plugin(), i, &c)) std::cout << "layout    " << c.id << " \"" << c.name << "\"\n";
      }
    for (const auto& p : instance.param_infos()) {
      // Starts empty because the plug-in may refuse either call below; the line is then still
      // printed, with the range and default but no text for the current value.
      char value_text[256] = "";
      double value = 0.0;
      if (instance.params()->get_value(instance.plugin(), p.id, &value))
        instance.params()->value_to_text(instance.plugin(), p.id, value, value_text, sizeof value_text);
      std::cout << "param     " << p.id << " \"" << p.name << "\" [" << p.min_value << ", " << p.max_value
                << "] default " << p.default_value << " = \"" << value_text << "\" " << flag_names(p.flags)
                << (p.module[0] ? std::string(" in ") + p.module : std::string()) << "\n";
    }
  }
  return 0;
}

// Accepts a text only when all of it is one finite number. from_chars stops at the first character
// that does not fit and still reports success, so the end is compared too: "48k" reads 48, stops
// at the k and gives nullopt. It also reads "inf" and "nan", hence isfinite. It ignores the
// locale, so the decimal point is a dot.
std::optional<double> number(std::string_view s) {
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

const char* const RENDER_USAGE =
    "usage: zt41-host render MODULE | BUNDLE.vst3 --out FILE.wav [--rate HZ] [--block N] [--seconds S]\n"
    "                        [--note KEY@START:LENGTH]... [--param ID=VALUE@SAMPLE]...\n";

// Returns the first error as text, or nullopt; after an error `o` may be half filled. Options here
// take one value each, so the value is fetched before the name is looked at, and an unknown name
// at the very end is reported as lacking its value. A repeated --out, --rate, --block or --seconds
// overwrites the earlier one, while --note and --param add to their lists.
std::optional<std::string> parse_render(const std::vector<std::string_view>& args, RenderOptions& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (i + 1 >= args.size()) return "option '" + std::string(a) + "' needs a value";
    const std::string_view v = args[++i];
    if (a == "--out") {
      o.out = v;
    } else if (a == "--rate") {
      const auto x = number(v);
      if (!x || *x < 8000.0 || *x > 768000.0) return "--rate: '" + std::string(v) + "' is not in 8000..768000";
      o.rate = *x;
    } else if (a == "--block") {
      const auto x = number(v);
      if (!x || *x < 1.0 || *x > 65536.0 || *x != std::floor(*x)) return "--block: '" + std::string(v) + "' is not in 1..65536";
      o.block = static_cast<std::uint32_t>(*x);
    } else if (a == "--seconds") {
      const auto x = number(v);
      if (!x || *x <= 0.0 || *x > 3600.0) return "--seconds: '" + std::string(v) + "' is not in (0, 3600]";
      o.seconds = *x;
    } else if (a == "--note") {
      const auto at = v.find('@'), colon = v.find(':');
      if (at == std::string_view::npos || colon == std::string_view::npos || colon < at)
        return "--note '" + std::string(v) + "': expected KEY@START:LENGTH";
      const auto key = number(v.substr(0, at));
      const auto start = number(v.substr(at + 1, colon - at - 1));
      const auto length = number(v.substr(colon + 1));
      if (!key || *key < 0 || *key > 127 || *key != std::floor(*key) || !start || *start < 0 || !length ||
          *length <= 0)
        return "--note '" + std::string(v) + "': key 0..127, start >= 0, length > 0";
      o.notes.push_back({static_cast<int>(*key), *start, *length});
    } else if (a == "--param") {
      // The first equals sign ends the ID and the last at sign begins the sample, so the value
      // between them may hold either character, while an ID cannot hold an equals sign.
      // Mode=HI@4800 has them at 4 and 7, which gives "Mode", "HI" and 4800.
      const auto eq = v.find('='), at = v.rfind('@');
      const std::string given = "--param '" + std::string(v) + "'";
      if (eq == std::string_view::npos || at == std::string_view::npos || at < eq)
        return given + ": expected ID=VALUE@SAMPLE";
      const std::string_view id = v.substr(0, eq), text = v.substr(eq + 1, at - eq - 1), when = v.substr(at + 1);
      if (id.empty()) return given + ": the parameter ID is empty";
      if (text.empty()) return given + ": the VALUE is empty";
      const auto sample = number(when);
      // The upper bound stays below 2^53, where a double still holds each whole number exactly, so
      // the later cast to 64 bits keeps the sample that was given.
      if (!sample || *sample < 0 || *sample != std::floor(*sample) || *sample > 1e15)
        return given + ": SAMPLE '" + std::string(when) + "' is not a whole number of samples from 0";
      // A number is the plain value; any other text is read as the parameter
      // shows its values, once the parameter is known.
      o.params.push_back({std::string(id), std::string(text), number(text), static_cast<std::uint64_t>(*sample),
                          given});
    } else {
      return "unknown option '" + std::string(a) + "'";
    }
  }
  if (o.out.empty()) return std::string("--out FILE.wav is required");
  return std::nullopt;
}

} // namespace

std::string param_text_refusal(const RenderOptions::Param& p, const std::string& name) {
  return p.given + ": VALUE '" + p.text + "' is neither a number nor a value the parameter " + name +
         " shows (as info lists them)";
}

// Returns nullopt when the render fits, else the text of the refusal. `channels` must be above 0,
// as the refusal divides by it; render turns down an instance without output channels before it
// calls this.
std::optional<std::string> wav_length_refusal(std::uint64_t frames, std::uint16_t channels, double rate) {
  // The RIFF size counts the data and 50 bytes of chunks before it; the fact
  // chunk holds the frame count.
  constexpr std::uint64_t kLimit = 0xFFFFFFFFull - 50;
  // Computed in 64 bits, so the product can pass 4 GiB without wrapping: 3600 s at 768000 Hz in 8
  // channels come to 88473600000 bytes.
  const std::uint64_t bytes = frames * 4u * channels;
  if (frames <= 0xFFFFFFFFull && bytes <= kLimit) return std::nullopt;
  // The whole frames that fit, turned into seconds and then rounded down to a tenth, so that the
  // length suggested does not exceed the limit itself. Two channels take 8 bytes a frame:
  // 4294967245 / 8 leaves 536870905 frames, at 48000 Hz about 11184.81 seconds, shown as 11184.8.
  const double longest = static_cast<double>(kLimit / (4u * channels)) / rate;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::floor(longest * 10.0) / 10.0);
  return std::to_string(frames) + " frames of " + std::to_string(channels) + " channels need " +
         std::to_string(bytes) + " bytes of samples, more than a WAV file can hold (4 GiB); at " +
         std::to_string(static_cast<long long>(rate)) + " Hz at most " + seconds + " seconds";
}

// Takes over `f` and closes it whatever the outcome, so the caller must not use it afterwards. A
// processing failure is reported ahead of a failed close, and the file written so far is not
// removed in either case.
int finish_render(std::FILE* f, const std::string& module, const RenderOptions& o, bool ok, std::string_view refused,
                  std::uint64_t total, std::uint16_t channels) {
  // fclose writes out what stdio still buffers, so a full disk may show only here, and the result
  // counts towards the render's success. errno is copied at once, before the output below can
  // change it.
  const bool closed = std::fclose(f) == 0;
  const int close_error = errno;
  if (!ok) {
    std::cerr << module << ": " << refused << "\n";
    return 1;
  }
  if (!closed) {
    std::cerr << o.out << ": " << std::strerror(close_error) << "\n";
    return 1;
  }
  std::cout << "wrote " << o.out << ": " << total << " frames, " << channels << " channels at " << o.rate << " Hz\n";
  return 0;
}

namespace {

// Status 2 stands for a wrong invocation, including an unknown parameter or a length no WAV file
// holds, and 1 for a plug-in or file that failed. The output file is opened only after the
// options, parameters, activation, channel count and length have passed, because opening it for
// writing empties an existing file.
int render(const std::string& path, const std::vector<std::string_view>& args) {
  RenderOptions o;
  if (const auto error = parse_render(args, o)) {
    std::cerr << "zt41-host render: " << *error << "\n" << RENDER_USAGE;
    return 2;
  }
  if (is_vst3_bundle(path)) return render_vst3(path, o);
  auto module = Module::open(path);
  if (!module) {
    std::cerr << module.error() << "\n";
    return 1;
  }
  Host host;
  Instance instance(**module, host);
  if (instance.plugin() == nullptr) {
    std::cerr << path << ": the instance could not be created\n";
    return 1;
  }
  // Parameters by numeric id or by name.
  std::map<std::string, clap_id> ids;
  // Ids and names share one map, so the command line may use either. Where two keys are equal, the
  // parameter listed later takes the entry.
  for (const auto& p : instance.param_infos()) {
    ids[std::to_string(p.id)] = p.id;
    ids[p.name] = p.id;
  }
  struct Timed {
    std::uint64_t at;
    int order;  // releases before presses before parameters at one sample
    Event event;
  };
  std::vector<Timed> timeline;
  for (const auto& p : o.params) {
    const auto found = ids.find(p.id);
    if (found == ids.end()) {
      std::cerr << "zt41-host render: unknown parameter '" << p.id << "'\n";
      return 2;
    }
    // A number from the command line is used as it is; otherwise the plug-in itself turns the text
    // into a value. The test for a missing extension must come first, and a result that is not
    // finite counts as a refusal.
    double value = p.value.value_or(0.0);
    if (!p.value && (instance.params() == nullptr ||
                     !instance.params()->text_to_value(instance.plugin(), found->second, p.text.c_str(), &value) ||
                     !std::isfinite(value))) {
      std::cerr << "zt41-host render: " << param_text_refusal(p, p.id) << "\n";
      return 2;
    }
    // The event's own time stays 0 here; the render loop sets it once it knows which block the
    // event falls in.
    timeline.push_back({p.at, 0, Event::of(param_event(0, found->second, value))});
  }
  for (const auto& n : o.notes) {
    // The end is rounded from start plus length: 0.5 s plus 0.5 s at 48000 Hz gives 48000, the
    // very sample at which a note starting at 1 s is pressed. The release is kept at least one
    // sample after the press. A length of 0.000001 s would otherwise round to the press's own
    // sample, where the sort puts the release first and the note would be left held.
    const auto on = static_cast<std::uint64_t>(std::llround(n.start * o.rate));
    const auto off = std::max(on + 1, static_cast<std::uint64_t>(std::llround((n.start + n.length) * o.rate)));
    timeline.push_back({on, 2, Event::of(note_event(ext::EVENT_NOTE_ON, 0, 0, static_cast<std::int16_t>(n.key), 0.8))});
    timeline.push_back({off, 1, Event::of(note_event(ext::EVENT_NOTE_OFF, 0, 0, static_cast<std::int16_t>(n.key), 0.0))});
  }
  // At one sample parameters (0) go out first, then releases (1), then presses (2), so a note
  // starts after the changes set for its first sample, and a key repeated without a gap is let go
  // before it is pressed again. The sort is stable: two settings of one parameter at the same
  // sample keep the order of the command line.
  std::stable_sort(timeline.begin(), timeline.end(),
                   [](const Timed& a, const Timed& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });

  // A render to a file is a bounce: offline, so the plug-in takes the time it
  // needs (it has the full voice from the first sample).
  instance.offline();
  if (!instance.activate(o.rate, 1, o.block)) {
    std::cerr << path << ": activation failed\n";
    return 1;
  }
  const auto total = static_cast<std::uint64_t>(std::llround(o.seconds * o.rate));
  // The file takes the channel count of the first output port, at most 8. With no output port the
  // count is 0, which ends the run below.
  const std::uint16_t channels = static_cast<std::uint16_t>(
      instance.out_channels.empty() ? 0 : std::min<std::uint32_t>(instance.out_channels[0], 8));
  if (channels == 0) {
    std::cerr << path << ": no audio output\n";
    return 1;
  }
  if (const auto refusal = wav_length_refusal(total, channels, o.rate)) {
    std::cerr << "zt41-host render: " << *refusal << "\n";
    return 2;
  }
  std::FILE* f = std::fopen(o.out.c_str(), "wb");
  if (f == nullptr) {
    std::cerr << o.out << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  zt41_render::put_header(f, static_cast<std::uint32_t>(o.rate), static_cast<std::uint32_t>(total), channels);
  bool ok = true;
  // The lambda works on `f`, `ok` and the timeline by reference, and finish_render closes `f`
  // right after, so this relies on the call returning only when the lambda has run to its end.
  host.on_audio_thread(instance.plugin(), [&] {
    std::size_t next = 0;
    std::vector<float> interleaved;
    // Steps by whole blocks and shortens the last: 96000 frames in blocks of 512 make 187 full
    // blocks and one of 256. The block for which the plug-in reports an error is still written,
    // then `ok` ends the loop.
    for (std::uint64_t pos = 0; pos < total && ok; pos += o.block) {
      const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(o.block, total - pos));
      std::vector<Event> events;
      // Takes the events that fall before this block's end; as the timeline is sorted, `next` only
      // moves forward, and events at or past `total` are not sent. The header wants the offset
      // within the block: sample 1000 with blocks of 512 goes into the block at 512 with time 488.
      // `next` is raised first, hence next - 1 for the same entry.
      while (next < timeline.size() && timeline[next].at < pos + frames) {
        Event e = timeline[next++].event;
        e.header().time = static_cast<std::uint32_t>(timeline[next - 1].at >= pos ? timeline[next - 1].at - pos : 0);
        events.push_back(std::move(e));
      }
      const auto r = process_block(instance, frames, events);
      if (r.status == ext::PROCESS_ERROR) ok = false;
      // Refilled with zeros for each block, so a channel the plug-in did not deliver comes out as
      // silence. Samples lie frame by frame: with 2 channels, frame 3 lands at 6 and 7.
      interleaved.assign(static_cast<std::size_t>(frames) * channels, 0.0f);
      for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels && c < r.out.size(); ++c)
          interleaved[static_cast<std::size_t>(i) * channels + c] = r.out[c][i];
      zt41_render::put_samples(f, interleaved);
    }
  });
  return finish_render(f, path, o, ok, "the plug-in reported a processing error", total, channels);
}

// Plays the same notes into an instance; returns its output (first port).
std::vector<float> play(Instance& instance, int blocks) {
  // Key 48 is pressed in block 0 at sample 3 and released in block 2 at sample 7, after 516
  // samples; key 52 follows in blocks 4 and 6, and so on. The output is appended channel after
  // channel within each block, not interleaved, which is enough for comparing two runs. The
  // instance must be active and allow blocks of 256.
  std::vector<float> out;
  instance.host().on_audio_thread(instance.plugin(), [&] {
    for (int b = 0; b < blocks; ++b) {
      std::vector<Event> events;
      if (b % 4 == 0) events.push_back(Event::of(note_event(ext::EVENT_NOTE_ON, 3, 0, static_cast<std::int16_t>(48 + b), 0.7)));
      if (b % 4 == 2) events.push_back(Event::of(note_event(ext::EVENT_NOTE_OFF, 7, 0, static_cast<std::int16_t>(48 + b - 2), 0.0)));
      const auto r = process_block(instance, 256, events);
      for (const auto& ch : r.out) out.insert(out.end(), ch.begin(), ch.end());
    }
  });
  return out;
}

// The first instance plays and saves, the second loads and saves again, and then the second plays
// against a third. The second takes the state while active and the third before its activation, so
// both moments of loading must lead to the same sound.
int roundtrip(const std::string& path) {
  auto module = Module::open(path);
  if (!module) {
    std::cerr << module.error() << "\n";
    return 1;
  }
  Host host_a, host_b;
  Instance a(**module, host_a), b(**module, host_b);
  // Equal states must play alike in a bounce; in real time a plug-in may drop
  // work that misses its deadline on a busy machine.
  a.offline();
  b.offline();
  if (a.plugin() == nullptr || b.plugin() == nullptr || !a.activate(48000.0, 1, 256) || !b.activate(48000.0, 1, 256)) {
    std::cerr << path << ": instances could not be created and activated\n";
    return 1;
  }
  play(a, 8);
  const auto saved = a.save();
  if (!saved) {
    std::cerr << path << ": " << saved.error() << "\n";
    return 1;
  }
  if (!b.load(*saved)) {
    std::cerr << path << ": the second instance refused the state\n";
    return 1;
  }
  const auto again = b.save();
  if (!again || *again != *saved) {
    std::cerr << path << ": the state saved again differs (" << saved->size() << " and "
              << (again ? again->size() : 0) << " bytes)\n";
    return 1;
  }
  // Equal input from equal states, on two instances that have not played yet
  // (a restarted instance may keep sounding tails from before its restart).
  Host host_c;
  Instance c(**module, host_c);
  c.offline();
  if (c.plugin() == nullptr || !c.load(*saved) || !c.activate(48000.0, 1, 256)) {
    std::cerr << path << ": a third instance could not take the state\n";
    return 1;
  }
  // Compared sample by sample without a tolerance. A NaN in the output fails as well, since it is
  // unequal even to itself.
  if (play(b, 16) != play(c, 16)) {
    std::cerr << path << ": equal states play differently\n";
    return 1;
  }
  std::cout << "roundtrip ok: " << saved->size() << " bytes of state\n";
  return 0;
}

// The synopsis of every command, for a wrong invocation (standard error).
void usage() {
  std::cerr << "usage: zt41-host info MODULE | BUNDLE.vst3\n"
               "       zt41-host render MODULE | BUNDLE.vst3 --out FILE.wav [OPTION]...\n"
               "       zt41-host roundtrip MODULE | BUNDLE.vst3\n"
               "       zt41-host validate MODULE [--known-failure TEXT]... | BUNDLE.vst3\n"
               "       zt41-host gui MODULE | BUNDLE.vst3 [OPTION]... [ACTION]...\n"
               "       zt41-host [COMMAND] --help\n";
}

// The full usage, command by command (standard output on --help).
struct CommandHelp {
  // Matched against the first argument in main, so `zt41-host NAME --help` works only for a name
  // listed in HELP. A new command needs an entry there besides its branch in main; without one its
  // --help would be taken for a module path.
  std::string_view name;
  std::string_view text;
};
constexpr CommandHelp HELP[] = {
    {"info",
     "  info MODULE | BUNDLE.vst3\n"
     "      print the plug-in's description, audio ports and every parameter\n"},
    {"render",
     "  render MODULE | BUNDLE.vst3 --out FILE.wav [OPTION]...\n"
     "      play notes through one instance offline, as a host's bounce does, into a 32-bit\n"
     "      float WAV file (through the CLAP module, or the VST3 bundle's VST3 face)\n"
     "      --out FILE.wav            the file to write (required)\n"
     "      --rate HZ                 sample rate, 8000..768000 (default 48000)\n"
     "      --block N                 samples per process call, 1..65536 (default 512)\n"
     "      --seconds S               length of the file, up to 3600 (default 2) and at most\n"
     "                                4 GiB of samples, the most a WAV file holds\n"
     "      --note KEY@START:LENGTH   press MIDI key KEY at START s for LENGTH s; repeatable\n"
     "      --param ID=VALUE@SAMPLE   set a parameter (numeric id or name; the plain value as a\n"
     "                                number, or a text the parameter shows, as HI) at SAMPLE;\n"
     "                                repeatable\n"},
    {"roundtrip",
     "  roundtrip MODULE | BUNDLE.vst3\n"
     "      save a played instance's state, load it into a second and save again: the bytes\n"
     "      must be equal, and equal states must play alike\n"},
    {"validate",
     "  validate MODULE | BUNDLE.vst3\n"
     "      check the module against the format's rules: entry points, parameters, states\n"
     "      (bad ones are given on purpose: their refusals are printed as expected), processing,\n"
     "      threads, calling order and load cycles; exits 1 when a check fails\n"
     "      --known-failure TEXT      (CLAP) report a failed check whose text begins with TEXT\n"
     "                                without counting it; repeatable\n"},
    {"gui",
     "  gui MODULE | BUNDLE.vst3 [OPTION]... [ACTION]...\n"
     "      open the plug-in's editor in a window of its own and drive it, with audio running\n"
     "      --width W                 open the editor W pixels wide (set in the state loaded first)\n"
     "      --scale F                 the scale factor the host gives the editor, up to 8\n"
     "      --resize accept|refuse|later|follow|late-once[:MS]   how the host answers the editor's\n"
     "                                resize requests (later: 200 ms late; follow: it sizes its window\n"
     "                                only once the editor's has changed, as a container following\n"
     "                                its child; late-once: the first MS (1100) ms late, the others\n"
     "                                at once)\n"
     "      --audio OUT.wav           write what the instance plays meanwhile\n"
     "      --state-out FILE          write the instance's saved state at the end\n"
     "      --state-param NAME=NUMBER set a parameter in the state loaded before the editor opens\n"
     "                                (a number, a whole number, or 0 or 1 for a switch); repeatable\n"
     "      --host-keys on|off        the host's window takes key presses and has the keyboard focus,\n"
     "                                as a window manager gives it; prints 'host-key KEYCODE KEYSYM'\n"
     "                                for each press it gets (default off)\n"
     "      --closed-key NAME         press and release a key once the editor is closed; repeatable\n"
     "    ACTION (positions and sizes in the window's logical pixels; 300 ms pass after each):\n"
     "      --click X,Y               click the left button\n"
     "      --right-click X,Y         click the right button\n"
     "      --drag X1,Y1:X2,Y2        drag with the left button\n"
     "      --hold X,Y:MS             hold the left button down for MS milliseconds\n"
     "      --press X,Y               press the left button and keep it down\n"
     "      --move X,Y                move the pointer, the buttons kept as they are\n"
     "      --key NAME                press and release a key (an X keysym name)\n"
     "      --type TEXT               type a text\n"
     "      --type-remapped TEXT      type a text as a typing program does: each character the\n"
     "                                keymap lacks is given to a spare key for its press\n"
     "      --cc CH,CC,VAL            send a MIDI control change\n"
     "      --wait MS                 wait MS milliseconds\n"
     "      --wait-keys MS            wait until the editor's window takes keys (something in it\n"
     "                                wants them), at most MS milliseconds\n"
     "      --wait-no-keys MS         wait until the editor's window no longer takes keys, at most\n"
     "                                MS milliseconds\n"
     "      --screenshot OUT.png      write the window's picture\n"
     "      --host-size W,H           size the editor as the host does when its window is resized\n"
     "      --resize-drag N:DX,DY:MS  drag the resize corner N steps of DX,DY pixels, MS apart, with\n"
     "                                the window captured every 20 ms; reports the captures that\n"
     "                                are not a whole panel, threads and resident memory; the\n"
     "                                captures (of the host's window) and the windows' sizes are\n"
     "                                taken by a separate process; each step lasts MS and three\n"
     "                                captures at least; prints 'follow ms MIN MEDIAN MAX' (how\n"
     "                                long the host's and the editor's windows differed in size)\n"
     "                                and 'steps followed K of N ms MIN MEDIAN MAX' (and the same\n"
     "                                for the steps after the first), 'bad by step B1 .. BN' and\n"
     "                                'editor first K of N steps I ...' (the steps whose size the\n"
     "                                editor's window took before the host's)\n"
     "      --host-drag N:DX,DY:MS    the same steps made by the host, as a window manager does:\n"
     "                                the window sized first, the editor told after\n"
     "      --capture-dir DIR         write a size drag's captures as PNG files in DIR\n"
     "      --close MS                (last) close the editor and run MS more, audio included;\n"
     "                                then held buttons are let go\n"},
};

void help(std::string_view command) {
  std::cout << "usage: zt41-host COMMAND MODULE [OPTION]...\n"
               "A plug-in host harness: loads a CLAP module (MODULE, a .clap file) or a VST3 bundle\n"
               "(BUNDLE.vst3) and drives it as a host does.\n"
               "Commands:\n";
  for (const auto& c : HELP)
    if (command.empty() || c.name == command) std::cout << c.text;
  std::cout << "Options:\n"
               "  -h, --help                    print this help (after a command: that command's) and exit\n"
               "Exit status: 0 on success, 1 when the command failed, 2 for a wrong invocation.\n";
}

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

} // namespace
} // namespace zt41_host

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // "--help" alone, or right after a command, whatever follows.
  if (!args.empty() && zt41_host::is_help(args[0])) {
    zt41_host::help("");
    return 0;
  }
  // An unknown command followed by --help matches no entry and runs on to the usage text and
  // status 2.
  if (args.size() >= 2 && zt41_host::is_help(args[1])) {
    for (const auto& c : zt41_host::HELP)
      if (c.name == args[0]) {
        zt41_host::help(c.name);
        return 0;
      }
  }
  if (args.size() < 2) {
    zt41_host::usage();
    return 2;
  }
  const std::string_view command = args[0];
  const std::string module(args[1]);
  std::vector<std::string_view> rest(args.begin() + 2, args.end());
  // Commands without options demand an empty `rest`; with anything extra no branch matches, and
  // the run ends at the usage text with status 2. The bundle test must stand before the plain
  // branch of the same command, which would accept a bundle's path too.
  if (command == "info" && rest.empty() && zt41_host::is_vst3_bundle(module)) return zt41_host::info_vst3(module);
  if (command == "info" && rest.empty()) return zt41_host::info(module);
  if (command == "render") return zt41_host::render(module, rest);
  if (command == "roundtrip" && rest.empty() && zt41_host::is_vst3_bundle(module)) return zt41_host::roundtrip_vst3(module);
  if (command == "roundtrip" && rest.empty()) return zt41_host::roundtrip(module);
  if (command == "validate" && rest.empty() && zt41_host::is_vst3_bundle(module))
    return zt41_host::validate_vst3(module);
  if (command == "validate" && rest.empty()) return zt41_host::validate(module);
  // An even count guarantees a text behind each flag, so rest[i + 1] exists. A pair that does not
  // start with the flag stops the loop and leaves fewer texts than pairs: four arguments with one
  // valid pair give 1 * 2 against 4, and the usage is printed.
  if (command == "validate" && rest.size() % 2 == 0) {
    std::vector<std::string> known;
    for (std::size_t i = 0; i < rest.size(); i += 2) {
      if (rest[i] != "--known-failure") break;
      known.emplace_back(rest[i + 1]);
    }
    if (known.size() * 2 == rest.size()) return zt41_host::validate(module, known);
  }
  if (command == "gui") return zt41_host::gui(module, rest);
  zt41_host::usage();
  return 2;
}
