#pragma once
// The instrument plug-in object: one per host instance, created and driven by
// the CLAP and VST3 wrappers. It owns the voice engine, the held-note record
// of every note source and the learned-controller glides, and shares the
// parameter set, the meters and the on-screen note record with the editor.
//
// Threads: construction, `initialize`, `reset`, `editor` and `deactivate` on
// the host's main thread; `process` (and `reset` when processing starts) on
// its audio thread. The wrapper's plug-in mutex is held around each call.
// `initialize` reads the settings file and re-prepares the engine, so it never
// runs on the audio thread. `process`, `midi`, `local_events` and
// `local_reset` allocate nothing and take no blocking lock. While a
// background preparation runs ("zt41-prepare"), that thread owns the engine
// and the helper; `process` and `reset` leave them alone until it is done and
// keep what the events say meanwhile (`Kept`).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "hostwire/plugin.hpp"
#include "zt41/voice.hpp"
#include "zt41_plugin/editor.hpp"
#include "zt41_plugin/engine/engine.hpp"
#include "zt41_plugin/helper.hpp"
#include "zt41_plugin/learn.hpp"
#include "zt41_plugin/local_notes.hpp"
#include "zt41_plugin/params.hpp"
#include "zt41_plugin/snapshot.hpp"
#include "zt41_rt/thread.hpp"

namespace zt41_plugin {

inline constexpr std::array<std::uint32_t, 1> STEREO_AUX{2};
inline constexpr std::array<std::uint32_t, 1> MONO_AUX{1};
inline constexpr std::array<std::string_view, 1> AUX_NAMES{"External Input"};

// One learned knob's glide per learnable knob; slot index = knob index.
inline constexpr std::size_t GLIDE_SLOTS = learn::KNOBS;
// Samples rendered per chunk, and per chunk while a glide runs.
inline constexpr std::size_t CHUNK = 128;
inline constexpr std::size_t GLIDE_CHUNK = 32;

// Samples in 10 ms at `rate` Hz: round(rate / 100), halves away from zero, at
// least 1; a rate of 0, NaN or one too large for u32 saturates.
std::uint32_t samples_in_10ms(double rate) noexcept;

// The AUTO GAIN make-up factor: one formula, the engine's.
using engine::makeup;

// What the events said while the engine was being prepared, as engine event
// words: the keys held (oldest press first), keys released that the engine
// may still hold from before, the last bend and wheel, a controller reset
// and the last all-notes-off or all-sound-off. Fixed size: a press and
// release within the preparation leave nothing behind. Audio thread (or
// under the wrapper's mutex).
class Kept {
public:
  void take(std::uint64_t word) noexcept;
  // Hands it all to the engine as events of one moment (ends, resets, bend
  // and wheel, then the presses in order) and forgets it.
  void deliver(engine::Engine& engine) noexcept;
  void clear() noexcept { *this = Kept{}; }
  bool empty() const noexcept {
    return count_ == 0 && released_[0] == 0 && released_[1] == 0 && !bend_ && !wheel_ && !reset_ && ends_ == 0;
  }

private:
  std::array<std::uint8_t, 128> keys_{};
  std::size_t count_ = 0;
  std::array<std::uint64_t, 2> released_{};
  std::optional<std::uint64_t> bend_;
  std::optional<std::uint64_t> wheel_;
  bool reset_ = false;
  std::uint64_t ends_ = 0; // an all-notes-off or all-sound-off word, or 0
};

class Zt41 {
public:
  static constexpr std::string_view NAME = "ZT-41";
  static constexpr std::string_view VENDOR = "Nimbel Works";
  static constexpr std::string_view URL = "https://nimbel.works/zt-41";
  static constexpr std::string_view VERSION = "0.2.8";
  static constexpr std::string_view CLAP_ID = "works.nimbel.zt-41";
  static constexpr std::string_view CLAP_DESCRIPTION = "A synthesizer modelled from its circuit, one voice or up to ten";
  static constexpr std::string_view CLAP_MANUAL_URL = URL;
  static constexpr std::string_view CLAP_SUPPORT_URL = URL;
  static constexpr std::array<std::string_view, 4> CLAP_FEATURES{"instrument", "synthesizer", "mono", "stereo"};
  static constexpr std::array<char, 16> VST3_CLASS_ID{'N', 'i', 'm', 'b', 'e', 'l', 'W', 'o',
                                                      'r', 'k', 's', 'Z', 'T', '4', '1', '!'};
  static constexpr std::array<std::string_view, 2> VST3_SUBCATEGORIES{"Instrument", "Synth"};
  static constexpr std::string_view EMAIL = "";
  static constexpr std::array<hostwire::audio_setup::AudioIOLayout, 2> AUDIO_IO_LAYOUTS{{
      {std::nullopt, 2u, STEREO_AUX, {}, {"Stereo", std::nullopt, "Output", AUX_NAMES, {}}},
      {std::nullopt, 1u, MONO_AUX, {}, {"Mono", std::nullopt, "Output", AUX_NAMES, {}}},
  }};
  static constexpr hostwire::plugin::MidiConfig MIDI_INPUT = hostwire::plugin::MidiConfig::MidiCCs;
  static constexpr hostwire::plugin::MidiConfig MIDI_OUTPUT = hostwire::plugin::MidiConfig::None;
  static constexpr bool SAMPLE_ACCURATE_AUTOMATION = true;
  static constexpr bool HARD_REALTIME_ONLY = false;

  // A new parameter set (with a fresh noise seed), engine and shared records.
  Zt41();
  Zt41(const Zt41&) = delete;
  Zt41& operator=(const Zt41&) = delete;
  // Stops the helper thread, then the engine's workers.
  ~Zt41();

  std::shared_ptr<hostwire::params::Params> params() const { return params_; }
  const std::shared_ptr<params::Zt41Params>& zt41_params() const noexcept { return params_; }
  const std::shared_ptr<editor::Meters>& meters() const noexcept { return meters_; }
  const std::shared_ptr<local_notes::LocalNotes>& notes() const noexcept { return notes_; }

  // The editor object (no window until the host asks for one).
  std::unique_ptr<hostwire::editor::Editor> editor(hostwire::plugin::AsyncExecutor executor);
  // The plug-in's tasks carry nothing and do nothing.
  std::function<void()> task_executor();
  // Rewrites a state saved by an older version (the migration rules).
  static void filter_state(hostwire::state::PluginState& state);
  // The module's end (the host's last call into it): the changes of the
  // user's files that wait for another's lock are made once it frees, each
  // within its bound, or given up with the reason in the log; blocks as long
  // as one waits (see `library::Later::end`). Main thread.
  static void module_end();

  // Main thread: settings, snapshot, engine preparation for the rate, glide
  // length, AUTO GAIN link, the helper thread (first call only) and the
  // worker plan. Always true. A realtime activation at a rate whose voice is
  // not built yet in the process leaves the engine's preparation to a thread
  // and returns at once: until it is done, blocks play silence (said once in
  // the log) and keep what their events say, which the first block after
  // applies (keys still held start then); an offline block waits for it. An
  // offline activation at such a rate builds the voice here (said in the
  // log). A preparation still building the voice is cancelled first (see
  // `deactivate`).
  bool initialize(const hostwire::audio_setup::AudioIOLayout& layout, const hostwire::audio_setup::BlockSetup& setup,
                  hostwire::context::init::InitContext& init);
  // Ends every note of every source and every glide; bend back to 0.
  void reset() noexcept;
  // One (sub-)block; always KeepAlive.
  hostwire::plugin::ProcessResult process(hostwire::buffer::Buffer& buffer, hostwire::plugin::AuxBuffers aux,
                                          hostwire::context::process::ProcessContext& context) noexcept;
  // Drops the worker pool and plans the crew empty; the helper keeps running.
  // A background preparation still building the voice is cancelled and let
  // go: its thread finishes the process-wide voice alone (the next instance
  // at the rate copies it) and touches nothing of this instance. One already
  // preparing the engine (copies of a built voice) is waited for.
  void deactivate();

  // Whether the engine is prepared for the last activation. Any thread.
  bool prepared() const noexcept { return stage_.load(std::memory_order_acquire) == READY; }
  // Waits until the engine is prepared for the last activation. Not on the
  // audio thread of a realtime render.
  void await_prepared() const noexcept;

  // Builds the process-wide voice of a voice rate: the background
  // preparation's first step, on its own thread, which may outlive the
  // instance (so the function is copied to it). Set before `initialize`;
  // a test holds the build back with its own.
  std::function<void(double)> build_voice = [](double voice_rate) {
    (void)zt41::voice::Voice::prototype(voice_rate);
  };

  // One host event; true when a learned controller changed a parameter.
  bool midi(const hostwire::midi::NoteEvent& event, hostwire::context::process::ProcessContext& context) noexcept;
  // Applies the editor's panic and a generation change, if any, then up to
  // 256 on-screen note words. Once a block, whether or not a word waits.
  void local_events() noexcept;
  // Applies the editor's panic and a generation change, if any.
  void local_reset() noexcept;

  // ---- state open to block processing and its tests ----
  std::array<snapshot::CcGlide, GLIDE_SLOTS> glides{};
  std::uint64_t glide_count = 0;
  std::uint32_t samples_per_10ms = 1; // glide length of a learned controller
  engine::Engine engine;
  local_notes::Sources sources;
  std::uint64_t stamp = 0;      // low 55 bits of the generation last adopted
  std::uint64_t seen_reset = 0; // last panic request acted on
  double sample_rate = 48000.0;
  std::optional<helper::Helper> helper;
  // The calibration generation last adopted; all ones so the first block
  // always reads the store.
  std::uint64_t curve_generation = ~std::uint64_t{0};

private:
  // Clears every glide whose knob has no float parameter, whose glide has run
  // its length, or whose parameter something else moved.
  void expire_glides() noexcept;
  void clear_glides() noexcept;
  // A new snapshot through the gliding reader, handed to the engine.
  void take_snapshot() noexcept;
  // Picks up a new AUTO GAIN curve and retargets the make-up gain.
  void follow_curve() noexcept;
  // Every source forgets its notes under a new generation (CC 120, 123, reset).
  void new_generation() noexcept;
  void publish_meters(const hostwire::buffer::Buffer& buffer, std::size_t n, float overload) noexcept;

  // The engine's preparation for a rate: snapshot, lanes, AUTO GAIN link,
  // helper thread and worker plan. Main thread, or the preparing thread
  // while `stage_` is not READY (the audio thread then leaves the engine alone).
  void prepare_engine(std::uint64_t seed, double rate, std::optional<std::uint64_t> period_ns);
  // Audio thread, before the engine is prepared: silence, and the events
  // kept in `kept_`; an offline block waits for the preparation instead and
  // returns false.
  bool play_unprepared(hostwire::buffer::Buffer& buffer, hostwire::plugin::AuxBuffers aux,
                       hostwire::context::process::ProcessContext& context) noexcept;
  // The engine part of `reset`.
  void reset_engine() noexcept;

  // Who owns the engine: the preparing thread (PREPARING, or SILENCED once a
  // block played silence meanwhile) or the audio thread and main thread as usual (READY).
  static constexpr int READY = 0;
  static constexpr int PREPARING = 1;
  static constexpr int SILENCED = 2;
  std::atomic<int> stage_{READY};
  // One background preparation's claim word, shared with its thread: the
  // thread builds the voice of the rate, then claims the engine unless a
  // deactivation cancelled it first (after which the thread touches nothing
  // of the instance).
  struct Preparation {
    static constexpr int OPEN = 0;
    static constexpr int CLAIMED = 1;
    static constexpr int CANCELLED = 2;
    std::atomic<int> claim{OPEN};
  };
  // Main thread: cancels the running preparation while it is still building
  // the voice (its thread is let go), else waits for it to finish.
  void end_preparation();
  // A preparation thread's build of the voice, after any other thread's
  // build of the same voice rate ends; false (nothing built) when `claim`
  // reads cancelled while that other build still runs.
  static bool build_once(double voice_rate, const std::function<void(double)>& build, const std::atomic<int>& claim);
  // Wakes the threads waiting in `build_once` to look at their claims.
  static void wake_builds();
  std::shared_ptr<Preparation> preparing_;
  std::optional<zt41_rt::JoinHandle> preparing_thread_;
  // A reset that arrived while the engine was being prepared, applied by
  // the first block after (main or audio thread, under the wrapper's mutex).
  bool reset_waiting_ = false;
  // Engine event words of a block played before the engine was prepared go
  // to `kept_` instead of the engine.
  Kept kept_;
  bool keeping_ = false;
  // An engine event word: to the engine, or to `kept_` while keeping.
  void send(std::uint64_t word) noexcept;

  std::shared_ptr<params::Zt41Params> params_;
  std::shared_ptr<editor::Meters> meters_;
  std::shared_ptr<local_notes::LocalNotes> notes_;
  // Scratch of one chunk: the external-input mix, and left and right when
  // the output is not stereo.
  std::array<float, CHUNK> input_{};
  std::array<float, CHUNK> left_{};
  std::array<float, CHUNK> right_{};
};

static_assert(hostwire::plugin::Plugin<Zt41>);

} // namespace zt41_plugin
