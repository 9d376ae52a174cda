#pragma once
// A small plug-in that exercises the whole contract: a parameter of every kind
// (with a reversed range and an enumeration with and without stable ids), two
// persisted fields, note input and a parameter set from the audio thread. The
// format wrappers' tests drive it too.
#include "hostwire/params/formatters.hpp"
#include "hostwire/params/persist.hpp"
#include "hostwire/plugin.hpp"

#include <array>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <xmmintrin.h>

namespace mock {

enum class Wave { Sine, Triangle, Sawtooth };
enum class Slot { A, B, C };  // no stable ids: saved as its index

} // namespace mock

template <>
struct hostwire::params::EnumVariants<mock::Wave> {
  static constexpr std::array<std::string_view, 3> names{"Sine", "Triangle", "Sawtooth"};
  static constexpr std::array<std::string_view, 3> ids{"sine", "tri", "saw"};
};
template <>
struct hostwire::params::EnumVariants<mock::Slot> {
  static constexpr std::array<std::string_view, 3> names{"A", "B", "C"};
  static constexpr std::array<std::string_view, 0> ids{};
};

namespace mock {

namespace hp = hostwire::params;

inline constexpr hp::range::FloatRange kLevelRange = hp::range::FloatRange::linear(-12.0f, 12.0f);
inline constexpr hp::range::IntRange kVoicesRange = hp::range::IntRange::linear(1, 10);

struct MockParams final : hp::Params {
  hp::BoolParam bypass = hp::BoolParam("Bypass", false).with_flags(hp::IS_BYPASS);
  hp::FloatParam gain = hp::FloatParam("Gain", 0.5f, hp::range::FloatRange::linear(0.0f, 1.0f))
                            .with_value_to_string(hp::formatters::v2s_f32_rounded(2));
  hp::FloatParam level = hp::FloatParam("Level", 0.0f, hp::range::FloatRange::reversed(kLevelRange))
                             .with_unit(" dB")
                             .with_step_size(0.5f);
  hp::IntParam voices = hp::IntParam("Voices", 4, kVoicesRange);
  hp::EnumParam<Wave> wave{"Wave", Wave::Sawtooth};
  hp::EnumParam<Slot> slot{"Slot", Slot::A};

  std::shared_ptr<std::atomic<std::uint64_t>> seed = std::make_shared<std::atomic<std::uint64_t>>(7);
  std::shared_ptr<hp::persist::SharedText> preset = std::make_shared<hp::persist::SharedText>();

  std::vector<hp::ParamEntry> param_map() override {
    return {{"bypass", &bypass, ""},  {"gain", &gain, ""},   {"level", &level, "Out"},
            {"voices", &voices, ""},  {"wave", &wave, ""},   {"slot", &slot, ""}};
  }

  hp::FieldMap serialize_fields() const override {
    hp::FieldMap out;
    if (auto j = hp::persist::to_json(hp::persist::AtomicField<std::uint64_t>(seed))) out["seed"] = *j;
    if (auto j = hp::persist::to_json(hp::persist::TextField(preset))) out["preset"] = *j;
    return out;
  }
  void deserialize_fields(const hp::FieldMap& fields) override {
    if (auto it = fields.find("seed"); it != fields.end()) {
      hp::persist::AtomicField<std::uint64_t> f(seed);
      hp::persist::from_json(f, it->second);
    }
    if (auto it = fields.find("preset"); it != fields.end()) {
      hp::persist::TextField f(preset);
      hp::persist::from_json(f, it->second);
    }
  }
};

// Records every editor slot call by name, so a wrapper's test can check which
// slots it called and in which order.
struct EditorLog {
  std::vector<std::string> calls;
  bool refuse_scale = false;
  // `spawn` makes no window (as for a parent that does not exist).
  bool no_window = false;
  // Run inside `spawn` (what happens elsewhere while a window opens).
  std::function<void()> on_spawn;
  // The character of the last host key (VST3 views forward keys).
  std::atomic<std::int32_t> last_key_character{0};
  float scale = 1.0f;
  std::shared_ptr<hostwire::context::gui::GuiContext> context;
  // The window's logical size and the pending request's token.
  std::atomic<std::uint32_t> width{640};
  std::atomic<std::uint32_t> height{400};
  std::atomic<std::uint64_t> token{0};
  // The last resize answer given to the editor (token, and 1 applied / 0
  // refused; -1 before any).
  std::atomic<std::uint64_t> answered_token{0};
  std::atomic<int> answer{-1};
  // Editor slots may be called from the main thread and from "bg-worker";
  // `record` and `snapshot` may be used from any thread.
  std::mutex mutex;
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class MockEditor final : public hostwire::editor::Editor {
public:
  explicit MockEditor(std::shared_ptr<EditorLog> log) : log_(std::move(log)) {}

  std::unique_ptr<hostwire::editor::SpawnHandle> spawn(
      hostwire::editor::ParentWindow, std::shared_ptr<hostwire::context::gui::GuiContext> context) override {
    log_->record("spawn");
    log_->context = std::move(context);
    if (log_->on_spawn) log_->on_spawn();
    // Like a real window, the context is released when the window closes.
    struct Handle final : hostwire::editor::SpawnHandle {
      std::shared_ptr<EditorLog> log;
      bool made = true;
      ~Handle() override {
        log->record("close");
        log->context.reset();
      }
      bool opened() const noexcept override { return made; }
    };
    auto h = std::make_unique<Handle>();
    h->log = log_;
    h->made = !log_->no_window;
    return h;
  }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {log_->width.load(), log_->height.load()}; }
  hostwire::editor::ResizeRequest resize_request() override {
    log_->record("resize_request");
    return {log_->token.load(), log_->width.load(), log_->height.load()};
  }
  void resize_result(std::uint64_t token, bool applied) override {
    log_->answered_token.store(token);
    log_->answer.store(applied ? 1 : 0);
    log_->record("resize_result");
  }
  bool set_scale_factor(float factor) override {
    log_->record("set_scale_factor");
    if (log_->refuse_scale) return false;
    log_->scale = factor;
    return true;
  }
  void param_value_changed(std::string_view id, float) override {
    log_->record("param_value_changed " + std::string(id));
  }
  void param_modulation_changed(std::string_view id, float) override {
    log_->record("param_modulation_changed " + std::string(id));
  }
  void param_values_changed() override { log_->record("param_values_changed"); }
  bool on_host_key(const hostwire::editor::HostKeyEvent& event) override {
    log_->record("on_host_key");
    log_->last_key_character = event.character;
    return false;
  }

private:
  std::shared_ptr<EditorLog> log_;
};

inline constexpr std::array<std::uint32_t, 1> kStereoAux{2};
inline constexpr std::array<std::uint32_t, 1> kMonoAux{1};
inline constexpr std::array<std::string_view, 1> kAuxNames{"External Input"};

class MockPlugin {
public:
  static constexpr std::string_view NAME = "Mock";
  static constexpr std::string_view VENDOR = "Test Works";
  static constexpr std::string_view URL = "https://example.invalid";
  static constexpr std::string_view VERSION = "1.0.0";
  static constexpr std::string_view CLAP_ID = "invalid.example.mock";
  static constexpr std::string_view CLAP_DESCRIPTION = "A mock plug-in";
  static constexpr std::string_view CLAP_MANUAL_URL = URL;
  static constexpr std::string_view CLAP_SUPPORT_URL = URL;
  static constexpr std::array<std::string_view, 2> CLAP_FEATURES{"instrument", "stereo"};
  static constexpr std::array<char, 16> VST3_CLASS_ID{'I', 'n', 'v', 'a', 'l', 'i', 'd', 'M',
                                                      'o', 'c', 'k', 'Z', 'T', '4', '1', '!'};
  static constexpr std::array<std::string_view, 2> VST3_SUBCATEGORIES{"Instrument", "Synth"};
  static constexpr std::string_view EMAIL = "";
  static constexpr std::array<hostwire::audio_setup::AudioIOLayout, 2> AUDIO_IO_LAYOUTS{{
      {std::nullopt, 2u, kStereoAux, {}, {"Stereo", std::nullopt, "Output", kAuxNames, {}}},
      {std::nullopt, 1u, kMonoAux, {}, {"Mono", std::nullopt, "Output", kAuxNames, {}}},
  }};
  static constexpr hostwire::plugin::MidiConfig MIDI_INPUT = hostwire::plugin::MidiConfig::MidiCCs;
  static constexpr hostwire::plugin::MidiConfig MIDI_OUTPUT = hostwire::plugin::MidiConfig::None;
  static constexpr bool SAMPLE_ACCURATE_AUTOMATION = true;
  static constexpr bool HARD_REALTIME_ONLY = false;

  std::shared_ptr<hostwire::params::Params> params() { return params_; }
  std::unique_ptr<hostwire::editor::Editor> editor(hostwire::plugin::AsyncExecutor executor) {
    executor_ = std::move(executor);
    return std::make_unique<MockEditor>(editor_log);
  }
  std::function<void()> task_executor() { return [this] { ++tasks_run; }; }

  // Migration: states without a version had the gain saved in percent.
  static void filter_state(hostwire::state::PluginState& state) {
    if (!state.version.empty()) return;
    if (auto it = state.params.find("gain"); it != state.params.end())
      if (auto* v = std::get_if<float>(&it->second)) *v /= 100.0f;
  }

  static std::uint32_t layout_main_out(const hostwire::audio_setup::AudioIOLayout& layout) {
    return layout.main_out.value_or(0);
  }

  bool initialize(const hostwire::audio_setup::AudioIOLayout& layout, const hostwire::audio_setup::BlockSetup& setup,
                  hostwire::context::init::InitContext& init) {
    if (setup.sample_rate <= 0.0f) return false;
    sample_rate = setup.sample_rate;
    init.report_latency(latency);
    ++initializes;
    layout_channels = layout_main_out(layout);
    return true;
  }
  void reset() {
    ++resets;
    reset_ftz_seen = (_mm_getcsr() & 0x8000u) != 0;
  }

  // Writes the gain to every output sample and a held note's velocity where the
  // note starts; a control change 7 sets the gain through the context.
  hostwire::plugin::ProcessResult process(hostwire::buffer::Buffer& buffer, hostwire::plugin::AuxBuffers,
                                          hostwire::context::process::ProcessContext& context) {
    ++blocks;
    ftz_seen = (_mm_getcsr() & 0x8000u) != 0;
    last_mode = context.render_mode();
    if (during_process) during_process();
    if (mark_dirty_in_process && executor_.mark_dirty) executor_.mark_dirty();
    if (error_on_block == blocks) return hostwire::plugin::ProcessResult::error("mock error");
    if (recording) {
      BlockRecord r{buffer.samples(), params_->gain.value(), {}};
      for (std::size_t i = 0; i < 64; ++i) {
        auto event = context.pop_event();
        if (!event) break;
        r.events.push_back(*event);
        if (const auto* cc = event->get_if<hostwire::midi::ControlChange>(); cc && cc->cc == 7)
          context.set_parameter_normalized(&params_->gain, cc->timing, cc->value);
        if (event->get_if<hostwire::midi::NoteOn>()) ++notes;
      }
      record.push_back(std::move(r));
    }
    while (auto event = context.pop_event()) {
      if (const auto* cc = event->get_if<hostwire::midi::ControlChange>(); cc && cc->cc == 7)
        context.set_parameter_normalized(&params_->gain, cc->timing, cc->value);
      if (event->get_if<hostwire::midi::NoteOn>()) ++notes;
    }
    const float g = params_->gain.value();
    for (auto channel : buffer.as_slice())
      for (float& s : channel) s = g;
    return hostwire::plugin::ProcessResult::keep_alive();
  }
  void deactivate() { sample_rate = 0.0f; }

  std::shared_ptr<MockParams> params_ = std::make_shared<MockParams>();
  std::shared_ptr<EditorLog> editor_log = std::make_shared<EditorLog>();
  hostwire::plugin::AsyncExecutor executor_;
  float sample_rate = 0.0f;
  int resets = 0;
  int blocks = 0;
  int notes = 0;
  int tasks_run = 0;

  // Wrapper tests: the latency `initialize` reports, how often it ran, the
  // main output's channel count of the last layout, and whether the last
  // process call ran with flush-to-zero on.
  std::uint32_t latency = 16;
  int initializes = 0;
  std::uint32_t layout_channels = 0;
  bool ftz_seen = false;
  bool reset_ftz_seen = false;
  // Process returns Error on this call (counted from 1), never when 0 or less.
  int error_on_block = 0;
  // While `recording`, each call's sample count, gain and events are kept.
  struct BlockRecord {
    std::size_t samples;
    float gain;
    std::vector<hostwire::midi::NoteEvent> events;
  };
  bool recording = false;
  std::vector<BlockRecord> record;
  // The render mode the last process call saw.
  hostwire::audio_setup::RenderMode last_mode = hostwire::audio_setup::RenderMode::Realtime;
  // Run inside every process call (a host calling in while the block runs).
  std::function<void()> during_process;
  // Each process call reports a saved-state change no parameter shows.
  bool mark_dirty_in_process = false;
};

static_assert(hostwire::plugin::Plugin<MockPlugin>);

} // namespace mock
