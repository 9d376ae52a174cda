// The mock plug-in as a module with both faces ("zt41-mock.clap", also placed
// as the bundle ZT41Mock.vst3), for the host harness.
//
// Built with ZT41_MOCK_BREAK set, the CLAP face breaks one rule family on
// purpose, so the harness's validator can be shown to catch it:
//   1 calling order: process plays before activate and after deactivate
//   2 states: a state of any bytes is reported as loaded
//   3 texts: value texts ignore the buffer's capacity
//   4 cycles: every instance leaves a thread running after its destroy (on
//     both faces)
// and one breaks the VST3 face instead:
//   5 offline calls: the render mode is read at setup only, so a process call
//     flagged offline after a real-time setup plays the real-time output
#include "mock_plugin.hpp"

#include "hostwire/wrapper/clap/entry.hpp"
#include "hostwire/wrapper/vst3/factory.hpp"

#if !defined(ZT41_MOCK_BREAK) || ZT41_MOCK_BREAK == 5
HOSTWIRE_CLAP_EXPORT(mock::MockPlugin)
#else
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace broken {

namespace clap = hostwire::wrapper::clap;
using Entry = clap::Entry<mock::MockPlugin>;

// The real instance behind a shell record whose functions break the rule;
// the wrapper finds its instance through `plugin_data`, which the shell keeps.
struct Shell {
  clap_plugin_t plugin;
  const clap_plugin_t* real;
};
Shell* shell(const clap_plugin_t* p) { return reinterpret_cast<Shell*>(const_cast<clap_plugin_t*>(p)); }

clap_process_status process(const clap_plugin_t* p, const clap_process_t* process) {
  if constexpr (ZT41_MOCK_BREAK == 1) {
    // Plays whether or not the instance is active.
    for (std::uint32_t i = 0; process->audio_outputs && i < process->audio_outputs_count; ++i)
      for (std::uint32_t c = 0; c < process->audio_outputs[i].channel_count; ++c)
        std::fill_n(process->audio_outputs[i].data32[c], process->frames_count, 0.25f);
    return clap::PROCESS_CONTINUE;
  }
  return shell(p)->real->process(shell(p)->real, process);
}

clap_plugin_state_t state_table{};
bool load_anything(const clap_plugin_t* p, const clap_istream_t* stream) {
  static const auto* real = static_cast<const clap_plugin_state_t*>(
      shell(p)->real->get_extension(shell(p)->real, clap::EXT_STATE.data()));
  real->load(p, stream);
  return true;
}

clap_plugin_params_t params_table{};
bool text_past_capacity(const clap_plugin_t* p, clap_id id, double value, char* buffer, std::uint32_t) {
  static const auto* real = static_cast<const clap_plugin_params_t*>(
      shell(p)->real->get_extension(shell(p)->real, clap::EXT_PARAMS.data()));
  char text[256];
  if (!real->value_to_text(p, id, value, text, sizeof text)) return false;
  std::memcpy(buffer, text, std::strlen(text) + 1);
  return true;
}

const void* get_extension(const clap_plugin_t* p, const char* id) {
  const void* real = shell(p)->real->get_extension(shell(p)->real, id);
  if (real == nullptr || id == nullptr) return real;
  if (ZT41_MOCK_BREAK == 2 && clap::EXT_STATE == id) {
    state_table = *static_cast<const clap_plugin_state_t*>(real);
    state_table.load = &load_anything;
    return &state_table;
  }
  if (ZT41_MOCK_BREAK == 3 && clap::EXT_PARAMS == id) {
    params_table = *static_cast<const clap_plugin_params_t*>(real);
    params_table.value_to_text = &text_past_capacity;
    return &params_table;
  }
  return real;
}

void destroy(const clap_plugin_t* p) {
  Shell* s = shell(p);
  s->real->destroy(s->real);
  delete s;
  if constexpr (ZT41_MOCK_BREAK == 4) std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach();
}

const clap_plugin_t* create_plugin(const clap_plugin_factory_t* f, const clap_host_t* host, const char* id) {
  const clap_plugin_t* real = Entry::factory.create_plugin(f, host, id);
  if (real == nullptr) return nullptr;
  auto* s = new Shell{*real, real};
  s->plugin.process = &process;
  s->plugin.get_extension = &get_extension;
  s->plugin.destroy = &destroy;
  return &s->plugin;
}

constexpr clap_plugin_factory_t factory{Entry::factory.get_plugin_count, Entry::factory.get_plugin_descriptor,
                                        &create_plugin};
const void* get_factory(const char* id) { return Entry::get_factory(id) != nullptr ? &factory : nullptr; }

} // namespace broken

extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry{
    hostwire::wrapper::clap::Entry<mock::MockPlugin>::entry.clap_version,
    hostwire::wrapper::clap::Entry<mock::MockPlugin>::entry.init,
    hostwire::wrapper::clap::Entry<mock::MockPlugin>::entry.deinit, &broken::get_factory};
#endif

#if defined(ZT41_MOCK_BREAK) && ZT41_MOCK_BREAK == 4
namespace broken {

// Leaves a thread running after every instance's end.
class LeakyMock : public mock::MockPlugin {
public:
  ~LeakyMock() { std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach(); }
};

} // namespace broken
HOSTWIRE_VST3_EXPORT(broken::LeakyMock)
#elif defined(ZT41_MOCK_BREAK) && ZT41_MOCK_BREAK == 5
namespace broken {

// Keeps the mode setupProcessing announced and ignores each call's own; in
// real time it plays as a plug-in that dropped work at a deadline would
// (half the level), so the output shows which mode it believed.
class SetupModeMock : public mock::MockPlugin {
public:
  bool initialize(const hostwire::audio_setup::AudioIOLayout& layout, const hostwire::audio_setup::BlockSetup& setup,
                  hostwire::context::init::InitContext& init) {
    setup_mode_ = setup.process_mode;
    return MockPlugin::initialize(layout, setup, init);
  }
  hostwire::plugin::ProcessResult process(hostwire::buffer::Buffer& buffer, hostwire::plugin::AuxBuffers aux,
                                          hostwire::context::process::ProcessContext& context) {
    auto result = MockPlugin::process(buffer, aux, context);
    if (setup_mode_ == hostwire::audio_setup::RenderMode::Realtime)
      for (auto channel : buffer.as_slice())
        for (float& s : channel) s *= 0.5f;
    return result;
  }

private:
  hostwire::audio_setup::RenderMode setup_mode_ = hostwire::audio_setup::RenderMode::Realtime;
};
static_assert(hostwire::plugin::Plugin<SetupModeMock>);

} // namespace broken
HOSTWIRE_VST3_EXPORT(broken::SetupModeMock)
#else
HOSTWIRE_VST3_EXPORT(mock::MockPlugin)
#endif
