// The mock plug-in driven the way a format wrapper drives it.
#include "mock_plugin.hpp"

#include "hostwire/buffer_manager.hpp"
#include "hostwire/state_object.hpp"

#include <gtest/gtest.h>

namespace {

using hostwire::audio_setup::BlockSetup;
using hostwire::params::ParamMaps;

// A process context like a wrapper's: a queue of events, a bounded record of
// own changes, and no output list when `has_output_list` is false.
class TestContext final : public hostwire::context::process::ProcessContext {
public:
  std::vector<hostwire::midi::NoteEvent> events;
  // Index of the next event to hand out; events before it have been consumed but stay in the
  // vector.
  std::size_t next = 0;
  bool has_output_list = true;
  std::vector<hostwire::plugin::OwnParamChange> changes;
  // Not owned. It must point to live maps before the plug-in sets a parameter, because
  // set_parameter_normalized reads it without a check.
  const ParamMaps* maps = nullptr;
  hostwire::transport::Transport transport;

  std::optional<hostwire::midi::NoteEvent> pop_event() noexcept override {
    if (next >= events.size()) return std::nullopt;
    return events[next++];
  }
  hostwire::audio_setup::RenderMode render_mode() const noexcept override {
    return hostwire::audio_setup::RenderMode::Realtime;
  }
  // Returns whether the change was recorded for output, not whether the parameter moved. An
  // unknown parameter is left untouched, but a known one is set even when there is no output list
  // or the list is full.
  bool set_parameter_normalized(hostwire::params::internals::ParamPtr param, std::uint32_t timing,
                                float normalized) noexcept override {
      const auto found = maps->hash_by_ptr.find(param);
    if (found == maps->hash_by_ptr.end()) return false;
    param.set_normalized_value(normalized);
    if (!has_output_list || changes.size() >= hostwire::context::process::MAX_OWN_PARAM_CHANGES)
      return false;
    // Records the value read back after the set, so clamping or snapping by the parameter shows up
    // in the output, and leaves modulation out of it.
    changes.push_back({found->second, timing, param.unmodulated_normalized_value()});
    return true;
  }
  const hostwire::transport::Transport& host_transport() const noexcept override { return transport; }
  void emit_event(const hostwire::midi::NoteEvent&) noexcept override {}
};

TEST(ParamIdHash, ReferenceValues) {
  // Values from an independent implementation of h = h * 31 + byte, top bit cleared.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"bypass", 0x2E186CE8u},
      {"", 0u},
      {"a", 0x61u},
      {"osc1_frequency", 0x3094026Fu},
      {"a_very_long_parameter_text_id_that_wraps", 0x1EFEBAF1u},
      {"\xC3\xA9", 0x1846u},  // bytes count as unsigned
  };
  // The two-byte case shows the arithmetic: 0xC3 is 195, 195 * 31 + 169 = 6214, which is 0x1846.
  // Sign-extended bytes would give another result.
  for (const auto& [id, hash] : cases) EXPECT_EQ(hostwire::param_id_hash(id), hash) << id;
  // Also requires the hash to be usable in constant expressions.
  static_assert(hostwire::param_id_hash("bypass") == 0x2E186CE8u);
}

TEST(MockPlugin, LivesThroughActivationProcessingAndAStateLoad) {
  mock::MockPlugin plugin;
  auto params = plugin.params();
  // The maps key on the addresses of these parameters, so they belong to this instance only and
  // the parameters have to stay alive while the maps are in use.
  const ParamMaps maps = ParamMaps::from(*params);
  ASSERT_EQ(maps.order.size(), 6u);
  EXPECT_EQ(maps.order[0], hostwire::param_id_hash("bypass"));

  int background = 0;
  // The first callback merely counts. It is reached through the plug-in's own executor two lines
  // below, which shows that the editor was wired to it.
  auto editor = plugin.editor({[&] { ++background; }, [] {}, {}});
  ASSERT_NE(editor, nullptr);
  plugin.executor_.execute_background();
  EXPECT_EQ(background, 1);
  {
    // The window lives only in this block: its destruction at the closing brace is what puts
    // "close" in the log checked next.
    auto window = editor->spawn(hostwire::editor::ParentWindow::x11(0x400001), nullptr);
    EXPECT_EQ(editor->size(), (std::pair<std::uint32_t, std::uint32_t>{640, 400}));
  }
  EXPECT_EQ(plugin.editor_log->calls, (std::vector<std::string>{"spawn", "close"}));
  plugin.task_executor()();
  EXPECT_EQ(plugin.tasks_run, 1);

  const auto& layout = mock::MockPlugin::AUDIO_IO_LAYOUTS[0];
  EXPECT_EQ(layout.name(), "Stereo");
  hostwire::context::init::InitContext init;
  const BlockSetup setup{48000.0f, 32u, 64u, hostwire::audio_setup::RenderMode::Realtime};
  // Initialization comes before reset and process, as in a real activation, and reports its
  // latency through the context rather than the return value.
  ASSERT_TRUE(plugin.initialize(layout, setup, init));
  EXPECT_EQ(init.reported_latency(), 16u);
  plugin.reset();

  auto manager = hostwire::buffer::BufferManager::for_audio_io_layout(setup.max_buffer_size, layout);
  // Starts the output at -1, a value the test does not expect, so a sample that process leaves
  // alone is noticed.
  std::vector<float> left(64, -1.0f), right(64, -1.0f);
  float* outs[2] = {left.data(), right.data()};
  TestContext context;
  context.maps = &maps;
  // A note-on for key 60 at sample 3, then controller 7 with its top value 127 at sample 5. The
  // first should only raise the note count, the second should set the gain to 127 / 127 = 1.
  context.events = {hostwire::midi::NoteEvent::from_midi(3, std::array<std::uint8_t, 3>{0x90, 60, 100}).value(),
                    hostwire::midi::NoteEvent::from_midi(5, std::array<std::uint8_t, 3>{0xB0, 7, 127}).value()};
  // The callback tells the manager where the host's channels are; here there is one main output
  // with two channels and nothing else.
  auto buffers = manager.create_buffers(0, 64, [&](hostwire::buffer::HostPorts& ports) {
    ports.main_out = {outs, 2};
  });
  const auto result = plugin.process(buffers.main, {buffers.aux_in, buffers.aux_out}, context);

  EXPECT_EQ(result, hostwire::plugin::ProcessResult::keep_alive());
  EXPECT_EQ(plugin.notes, 1);
  EXPECT_EQ(plugin.params_->gain.value(), 1.0f);
  // Just the controller event leads to a parameter change, and it keeps that event's timing of 5.
  ASSERT_EQ(context.changes.size(), 1u);
  EXPECT_EQ(context.changes[0].param_hash, hostwire::param_id_hash("gain"));
  EXPECT_EQ(context.changes[0].timing, 5u);
  // Looks at the last sample of one channel and the first of the other. Sample 0 already reads 1
  // although the controller event is timed at 5.
  EXPECT_EQ(left[63], 1.0f);
  EXPECT_EQ(right[0], 1.0f);

  // A state saved now and loaded into a fresh instance restores every kind.
  plugin.params_->level.set_plain_value(-3.5f);
  // Voices, wave and bypass are moved off their defaults, so the second instance can match only if
  // the load really restores them.
  plugin.params_->voices.set_plain_value(9);
  plugin.params_->wave.set_plain_value(mock::Wave::Triangle);
  plugin.params_->slot.set_plain_value(mock::Slot::C);
  plugin.params_->bypass.set_plain_value(true);
  plugin.params_->seed->store(1234567890123ull);
  plugin.params_->preset->text = "Warm \"pad\"";
  const auto json = hostwire::state::serialize_json(*params, maps, mock::MockPlugin::VERSION);
  ASSERT_TRUE(json.has_value()) << json.error();
  // The enum with ids is saved by id, the one without by index, and the seed as a string of
  // digits. The preset text is JSON inside a JSON string, which is why its quotes are escaped
  // twice. Keys must come out in sorted order.
  EXPECT_EQ(*json,
            R"({"version":"1.0.0","params":{"bypass":{"bool":true},"gain":{"f32":1},"level":{"f32":-3.5},)"
            R"("slot":{"i32":2},"voices":{"i32":9},"wave":{"string":"tri"}},)"
            R"("fields":{"preset":"\"Warm \\\"pad\\\"\"","seed":"1234567890123"}})");

  mock::MockPlugin other;
  auto other_params = other.params();
  // The second instance needs maps of its own, since those of the first lead to the first one's
  // parameters.
  const ParamMaps other_maps = ParamMaps::from(*other_params);
  auto loaded = hostwire::state::deserialize_json(*json);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(hostwire::state::deserialize_object<mock::MockPlugin>(*loaded, *other_params, other_maps, setup));
  EXPECT_EQ(other.params_->gain.value(), 1.0f);
  EXPECT_EQ(other.params_->level.value(), -3.5f);
  EXPECT_EQ(other.params_->voices.value(), 9);
  EXPECT_EQ(other.params_->wave.value(), mock::Wave::Triangle);
  EXPECT_EQ(other.params_->slot.value(), mock::Slot::C);
  EXPECT_TRUE(other.params_->bypass.value());
  EXPECT_EQ(other.params_->seed->load(), 1234567890123ull);
  EXPECT_EQ(other.params_->preset->text, "Warm \"pad\"");
  // Saving again must give the identical text, which catches any loss that the single checks above
  // miss.
  EXPECT_EQ(hostwire::state::serialize_json(*other_params, other_maps, "1.0.0"), json);
}

TEST(MockPlugin, StateLoadRunsTheMigrationFirst) {
  mock::MockPlugin plugin;
  auto params = plugin.params();
  const ParamMaps maps = ParamMaps::from(*params);
  // Holds a gain of 25 on the older scale and leaves out the version and the other parameters.
  auto state = hostwire::state::deserialize_json(R"({"params":{"gain":{"f32":25}},"fields":{}})");
  ASSERT_TRUE(state.has_value());
  // Passing no block setup covers a load into a plug-in that has not been activated.
  hostwire::state::deserialize_object<mock::MockPlugin>(*state, *params, maps, std::nullopt);
  // A float parameter keeps an out-of-range plain value as given, so without the migration this
  // would read 25 instead of 0.25.
  EXPECT_FLOAT_EQ(plugin.params_->gain.value(), 0.25f);
  EXPECT_EQ(plugin.params_->voices.value(), 4);  // not in the state: unchanged
}

} // namespace
