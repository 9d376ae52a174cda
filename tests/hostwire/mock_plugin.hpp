#pragma once
// A small plug-in that exercises the whole contract: a parameter of every kind
// (with a reversed range and an enumeration with and without stable ids), two
// persisted fields, note input and a parameter set from the audio thread. The
// format wrappers' tests drive it too.
#include "hostwire/params/formatters.hpp"
#include "hostwire/params/persist.hpp"
#include "hostwire/plugin.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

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
  float scale = 1.0f;
  std::shared_ptr<hostwire::context::gui::GuiContext> context;
};

class MockEditor final : public hostwire::editor::Editor {
public:
  explicit MockEditor(std::shared_ptr<EditorLog> log) : log_(std::move(log)) {}

  std::unique_ptr<hostwire::editor::SpawnHandle> spawn(
      hostwire::editor::ParentWindow, std::shared_ptr<hostwire::context::gui::GuiContext> context) override {
    log_->calls.push_back("spawn");
    log_->context = std::move(context);
    struct Handle final : hostwire::editor::SpawnHandle {
      std::shared_ptr<EditorLog> log;
      ~Handle() override { log->calls.push_back("close"); }
    };
    auto h = std::make_unique<Handle>();
    h->log = log_;
    return h;
  }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {640, 400}; }
  hostwire::editor::ResizeRequest resize_request() override {
    log_->calls.push_back("resize_request");
    return {0, 640, 400};
  }
  void resize_result(std::uint64_t, bool) override { log_->calls.push_back("resize_result"); }
  bool set_scale_factor(float factor) override {
    log_->calls.push_back("set_scale_factor");
    if (log_->refuse_scale) return false;
    log_->scale = factor;
    return true;
  }
  void param_value_changed(std::string_view id, float) override {
    log_->calls.push_back("param_value_changed " + std::string(id));
  }
  void param_modulation_changed(std::string_view id, float) override {
    log_->calls.push_back("param_modulation_changed " + std::string(id));
  }
  void param_values_changed() override { log_->calls.push_back("param_values_changed"); }
  bool on_host_key(const hostwire::editor::HostKeyEvent&) override {
    log_->calls.push_back("on_host_key");
    return false;
  }

private:
  std::shared_ptr<EditorLog> log_;
};

inline constexpr std::array<std::uint32_t, 1> kStereoAux{2};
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
  static constexpr std::array<hostwire::audio_setup::AudioIOLayout, 1> AUDIO_IO_LAYOUTS{{
      {std::nullopt, 2u, kStereoAux, {}, {"Stereo", std::nullopt, "Output", kAuxNames, {}}},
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

  bool initialize(const hostwire::audio_setup::AudioIOLayout&, const hostwire::audio_setup::BlockSetup& setup,
                  hostwire::context::init::InitContext& init) {
    if (setup.sample_rate <= 0.0f) return false;
    sample_rate = setup.sample_rate;
    init.report_latency(16);
    return true;
  }
  void reset() { ++resets; }

  // Writes the gain to every output sample and a held note's velocity where the
  // note starts; a control change 7 sets the gain through the context.
  hostwire::plugin::ProcessResult process(hostwire::buffer::Buffer& buffer, hostwire::plugin::AuxBuffers,
                                          hostwire::context::process::ProcessContext& context) {
    ++blocks;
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
};

static_assert(hostwire::plugin::Plugin<MockPlugin>);

} // namespace mock
