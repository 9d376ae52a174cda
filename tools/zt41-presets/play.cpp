// zt41-presets choose and render: a preset chosen through the preset browser
// on a plug-in object at 48 kHz, as the drawer chooses it, with a GUI context
// that applies every gesture to the parameter set the way a host would.
#include "play.hpp"

#include "hostwire/log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <vector>

#include "hostwire/context/gui.hpp"
#include "hostwire/wrapper/ftz.hpp"
#include "render.hpp"
#include "wav.hpp"
#include "zt41_plugin/presets_browser.hpp"
#include "zt41_plugin/zt41.hpp"

namespace zt41_presets {
namespace {

using hostwire::params::internals::ParamPtr;
using zt41_plugin::Zt41;

// Exactly representable as a float, so the casts to a 32-bit integer for the file header and the
// speed report lose nothing.
constexpr float RATE = 48000.0f;
// The largest block handed to the plug-in. `render` sizes its channel buffers by it and passes the
// same number to `initialize`, so the three must change together.
constexpr std::uint32_t BLOCK = 256;

// Applies each gesture at once and prints or counts the completed ones.
class ApplyingGui final : public hostwire::context::gui::GuiContext {
public:
  ApplyingGui(const zt41_plugin::params::Zt41Params& params, bool print) : print_(print) {
    // Keeps pointer and id pairs so that `name_of` can label a gesture. The pointers belong to the
    // parameter set, which must outlive this object.
    for (auto& e : const_cast<zt41_plugin::params::Zt41Params&>(params).param_map()) names_.push_back({e.ptr, e.id});
  }
  // Counts gesture ends, not begins or value changes, and counts them whether or not printing is
  // on.
  std::size_t gestures = 0;

  hostwire::context::gui::HostApi plugin_api() const override { return hostwire::context::gui::HostApi::Clap; }
  bool native_window_occlusion_reliable() const override { return true; }
  bool request_resize() override { return false; }
  bool resize_response_will_follow() const override { return false; }
  void raw_begin_set_parameter(ParamPtr) override {}
  // The value is stored before the call returns, so whatever is read later in the same choice
  // already sees it. It is also kept in `last_`, because the end of a gesture carries no value of
  // its own: the printed text is right only when gestures do not interleave.
  void raw_set_parameter_normalized(ParamPtr p, float normalized) override {
    p.set_normalized_value(normalized);
    last_ = normalized;
  }
  void raw_end_set_parameter(ParamPtr p) override {
    ++gestures;
    if (!print_) return;
    std::cout << name_of(p) << " = " << p.normalized_value_to_string(last_, true) << " (normalized " << last_
              << ")\n";
  }
  hostwire::state::PluginState get_state() override { return {}; }
  void set_state(hostwire::state::PluginState) override {}

private:
  std::string name_of(ParamPtr p) const {
    for (const auto& [ptr, id] : names_)
      if (ptr == p) return id;
    return "?";
  }
  bool print_;
  float last_ = 0.0f;
  std::vector<std::pair<ParamPtr, std::string>> names_;
};

// A process context for offline rendering: the block's note events in order.
class OfflineContext final : public hostwire::context::process::ProcessContext {
public:
  std::vector<hostwire::midi::NoteEvent> events;
  std::size_t next = 0;

  // Hands out events by advancing `next` without erasing them, so whoever refills `events` must
  // also set `next` back to 0 or the first new events are skipped.
  std::optional<hostwire::midi::NoteEvent> pop_event() noexcept override {
    if (next >= events.size()) return std::nullopt;
    return events[next++];
  }
  hostwire::audio_setup::RenderMode render_mode() const noexcept override {
    return hostwire::audio_setup::RenderMode::Offline;
  }
  bool set_parameter_normalized(ParamPtr p, std::uint32_t, float normalized) noexcept override {
    p.set_normalized_value(normalized);
    return false;
  }
  const hostwire::transport::Transport& host_transport() const noexcept override { return transport_; }
  void emit_event(const hostwire::midi::NoteEvent&) noexcept override {}

private:
  hostwire::transport::Transport transport_{};
};

// Chooses `name` through a browser on `z`'s parameter set; the gesture count,
// or an error text.
std::expected<std::size_t, std::string> choose_on(Zt41& z, const std::string& name, bool print,
                                                  const std::optional<std::string>& quality) {
  const auto& params = *z.zt41_params();
  // Set straight on the parameter, before the preset is chosen, so it is not one of the counted
  // gestures. A missing parameter and an unreadable text end in the same error.
  if (quality) {
    const auto p = params.find("quality");
    const auto v = p ? p->string_to_normalized_value(*quality) : std::nullopt;
    if (!v) return std::unexpected("Unknown quality " + *quality);
    p->set_normalized_value(*v);
  }
  zt41_plugin::presets::Browser browser(zt41_plugin::library::Library::shared(), params.preset);
  const auto entry = browser.library().find(name);
  if (!entry) return std::unexpected("No preset " + name);
  ApplyingGui gui(params, print);
  browser.choose(*entry, params, gui);
  return gui.gestures;
}

} // namespace

int choose(const std::string& name) {
  Zt41 z;
  const auto n = choose_on(z, name, true, std::nullopt);
  if (!n) {
    std::cerr << hostwire::log::printable(n.error()) << "\n";
    return 1;
  }
  // Choosing it again on the same parameter set changes nothing.
  const auto again = choose_on(z, name, true, std::nullopt);
  std::cout << *n << " gestures; chosen again: " << (again ? *again : 0) << "\n";
  return 0;
}

// Returns 2 for a wrong invocation, which the caller answers with the usage text, and 1 for a
// failure while working. All arguments are checked before the plug-in object is built. A repeated
// `--quality` or `--out` keeps the last one, while `--note` accumulates.
int render(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const std::string& name = args[0];
  std::optional<std::string> quality;
  std::optional<std::string> out;
  std::vector<zt41_render::NoteSpan> notes;
  for (std::size_t k = 1; k < args.size(); ++k) {
    // An option given last, without its value, fails the `k + 1` test and falls through to the
    // final `return 2`.
    if (args[k] == "--quality" && k + 1 < args.size()) {
      const std::string& q = args[++k];
      if (q != "lo" && q != "hi" && q != "ultra") return 2;
      quality = q == "lo" ? "LO" : q == "hi" ? "HI" : "ULTRA";
    } else if (args[k] == "--note" && k + 1 < args.size()) {
      const auto n = zt41_render::parse_note(args[++k]);
      if (!n) {
        std::cerr << hostwire::log::printable(n.error()) << "\n";
        return 2;
      }
      notes.push_back(*n);
    } else if (args[k] == "--out" && k + 1 < args.size()) {
      out = args[++k];
    } else {
      return 2;
    }
  }
  if (!out) return 2;

  Zt41 z;
  const auto gestures = choose_on(z, name, false, quality);
  if (!gestures) {
    std::cerr << hostwire::log::printable(gestures.error()) << "\n";
    return 1;
  }
  hostwire::context::init::InitContext init;
  // Comes after the choice, so the plug-in is initialized with the preset's values and the
  // requested quality already in its parameters.
  z.initialize(Zt41::AUDIO_IO_LAYOUTS[0], {RATE, 1u, BLOCK, hostwire::audio_setup::RenderMode::Offline}, init);
  z.reset();

  // Note events at sample indices; the file runs one second past the last end.
  struct At {
    std::uint64_t at;
    std::uint8_t key;
    bool on;
  };
  std::vector<At> events;
  double end = 0.0;
  for (const auto& n : notes) {
    const auto on = static_cast<std::uint64_t>(std::llround(n.start * RATE));
    // Keeps the off at least one sample after its on. A note at 1.0 s lasting 0.00001 s has both
    // ends rounding to sample 48000; the sort below would put the off first and the key would
    // never be released. Here the off moves to 48001.
    const auto off = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround((n.start + n.length) * RATE)), on + 1);
    events.push_back({on, static_cast<std::uint8_t>(n.key), true});
    events.push_back({off, static_cast<std::uint8_t>(n.key), false});
    end = std::max(end, n.start + n.length);
  }
  // At an equal sample, offs go before ons. With one key held 0 to 1 s and again from 1 s, both
  // events fall on sample 48000, and the other order would have the new note followed at once by
  // the old note's off.
  std::stable_sort(events.begin(), events.end(), [](const At& a, const At& b) {
    return a.at < b.at || (a.at == b.at && !a.on && b.on);
  });
  // A note at 0.1 s for 1.0 s gives 2.1 s, or 100800 frames. Without notes the file is one second
  // long. The extra second also keeps every note-off inside the rendered range.
  const auto total = static_cast<std::uint64_t>(std::llround((end + 1.0) * RATE));

  std::FILE* f = std::fopen(out->c_str(), "wb");
  if (f == nullptr) {
    std::cerr << hostwire::log::printable(zt41_render::file_error(*out)) << "\n";
    return 1;
  }
  // The frame count is written before any sample, so the loop below has to write exactly `total`
  // frames.
  zt41_render::put_header(f, static_cast<std::uint32_t>(RATE), static_cast<std::uint32_t>(total), 2);
  std::vector<float> left(BLOCK), right(BLOCK), frames(2 * BLOCK);
  OfflineContext ctx;
  std::size_t next = 0;
  // Rendering runs with denormals flushed, as under a host.
  const hostwire::wrapper::FtzGuard ftz;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t pos = 0; pos < total; pos += BLOCK) {
    // Shortens the last block: 100800 frames are 393 full blocks and one of 192.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, total - pos));
    ctx.events.clear();
    ctx.next = 0;
    // `next` runs on across blocks, while `ctx.next` restarts in each. An event at exactly `pos +
    // n` waits for the following block, so `t` stays below `n`: an on at sample 4800 falls in the
    // block starting at 4608, with `t` 192.
    for (; next < events.size() && events[next].at < pos + n; ++next) {
      const auto t = static_cast<std::uint32_t>(events[next].at - pos);
      if (events[next].on) ctx.events.push_back(hostwire::midi::NoteOn{t, std::nullopt, 0, events[next].key, 1.0f});
      else ctx.events.push_back(hostwire::midi::NoteOff{t, std::nullopt, 0, events[next].key, 0.0f});
    }
    hostwire::buffer::Buffer buffer(2);
    buffer.set_samples(n);
    buffer.set_channel(0, std::span<float>(left.data(), n));
    buffer.set_channel(1, std::span<float>(right.data(), n));
    z.process(buffer, {}, ctx);
    // The file takes interleaved frames, left sample first.
    for (std::size_t s = 0; s < n; ++s) {
      frames[2 * s] = left[s];
      frames[2 * s + 1] = right[s];
    }
    zt41_render::put_samples(f, std::span<const float>(frames.data(), 2 * n));
  }
  // Covers processing and writing the samples, but not choosing the preset or initializing.
  const auto spent = std::chrono::steady_clock::now() - started;
  // The file is closed before anything is reported, so a failed close ends with status 1 and no
  // gesture count or speed.
  if (!zt41_render::close_file(f, *out)) return 1;
  std::cout << *gestures << " gestures\n";
  zt41_render::report_speed(total, spent, static_cast<std::uint32_t>(RATE));
  return 0;
}

} // namespace zt41_presets
