#pragma once
// A small but complete CLAP host for one module: it loads the module, offers
// the six host extensions the instance may ask for (recording every call, the
// calls made away from the host's main thread, and every call made on the
// wrong thread or at the wrong time), serves the instance's callback requests
// on the main thread while audio calls run on another thread, and tears
// everything down to dlclose.
#include "hostwire/wrapper/clap/abi.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zt41_host {

// The loaded module: entry initialised, factory found.
class Module {
public:
  static std::expected<std::unique_ptr<Module>, std::string> open(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const clap_plugin_entry_t& entry() const { return *entry_; }
  const clap_plugin_factory_t& factory() const { return *factory_; }
  const clap_plugin_descriptor_t& descriptor() const { return *descriptor_; }
  const std::string& path() const { return path_; }

private:
  Module() = default;
  std::string path_;
  void* handle_ = nullptr;
  const clap_plugin_entry_t* entry_ = nullptr;
  const clap_plugin_factory_t* factory_ = nullptr;
  const clap_plugin_descriptor_t* descriptor_ = nullptr;
};

// The host side of one instance.
class Host {
public:
  Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const clap_host_t* record() const { return &host_; }
  // Calls the instance's on_main_thread when it asked for a callback. Main thread.
  void serve(const clap_plugin_t* plugin);
  // Runs `job` on a separate audio thread, serving callbacks meanwhile.
  void on_audio_thread(const clap_plugin_t* plugin, const std::function<void()>& job);

  void set_activating(bool on) { activating_ = on; }
  // Marks the calling thread as the audio thread (or none with a default id).
  void set_audio_thread(std::thread::id id) { audio_ = id; }
  // The answer to the instance's gui.request_resize (width, height); true
  // when unset. Any thread.
  std::function<bool(std::uint32_t, std::uint32_t)> on_request_resize;
  // Set by params.request_flush; the gui command flushes when it is set.
  std::atomic<bool> flush_requested{false};
  // Calls the host received, by name, and calls it should not have received.
  std::vector<std::string> calls() const;
  std::vector<std::string> violations() const;
  int count(const std::string& name) const;
  // The calls made away from the host's main thread (the format allows some
  // anywhere: the callback, flush and resize requests).
  std::vector<std::string> away_from_main() const;

private:
  void note(const char* name, bool main_only = false, bool not_audio = false, bool only_activating = false);
  static Host& of(const clap_host_t* h) { return *static_cast<Host*>(h->host_data); }

  clap_host_t host_{};
  clap_host_gui_t gui_{};
  clap_host_latency_t latency_{};
  clap_host_params_t params_{};
  clap_host_voice_info_t voice_info_{};
  clap_host_thread_check_t thread_check_{};
  clap_host_state_t state_{};
  std::thread::id main_;
  std::atomic<std::thread::id> audio_{};
  std::atomic<bool> callback_{false};
  std::atomic<bool> activating_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> violations_;
  std::vector<std::string> away_;
};

// One plug-in instance with its extensions, created and initialised.
class Instance {
public:
  Instance(Module& module, Host& host);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const clap_plugin_t* plugin() const { return plugin_; }
  Host& host() { return host_; }
  const clap_plugin_params_t* params() const { return params_; }
  const clap_plugin_state_t* state() const { return state_; }
  const clap_plugin_audio_ports_t* ports() const { return ports_; }
  const clap_plugin_audio_ports_config_t* configs() const { return configs_; }
  const clap_plugin_note_ports_t* note_ports() const { return note_ports_; }

  // Activates (main thread) and starts processing (audio thread).
  bool activate(double rate, std::uint32_t min_block, std::uint32_t max_block);
  // Stops processing (audio thread) and deactivates (main thread).
  void deactivate();
  bool active() const { return active_; }
  // Tells the plug-in it renders offline (a bounce), where it may take all the time it
  // needs; false when it has no render extension or refuses. Main thread, before activate.
  bool offline() const;
  std::uint32_t max_block() const { return max_block_; }

  // Every parameter's info in host order.
  std::vector<clap_param_info_t> param_infos() const;
  // The saved state, written through writes of at most `step` bytes (0: any).
  std::expected<std::vector<std::uint8_t>, std::string> save(std::uint64_t step = 0) const;
  // Loads a state through reads of at most `step` bytes (0: any); `random` varies the steps.
  bool load(const std::vector<std::uint8_t>& bytes, std::uint64_t step = 0, std::uint32_t seed = 0) const;

private:
  Host& host_;
  const clap_plugin_t* plugin_ = nullptr;
  const clap_plugin_params_t* params_ = nullptr;
  const clap_plugin_state_t* state_ = nullptr;
  const clap_plugin_audio_ports_t* ports_ = nullptr;
  const clap_plugin_audio_ports_config_t* configs_ = nullptr;
  const clap_plugin_note_ports_t* note_ports_ = nullptr;
  const clap_plugin_render_t* render_ = nullptr;
  bool active_ = false;
  std::uint32_t max_block_ = 0;

public:
  // Channel counts of the audio ports, read at activation (main thread).
  std::vector<std::uint32_t> in_channels, out_channels;
};

// One host event of any kind, stored whole.
struct Event {
  std::vector<std::uint64_t> bytes;
  template <class E>
  static Event of(const E& e) {
    Event out{std::vector<std::uint64_t>((sizeof(E) + 7) / 8)};
    std::memcpy(out.bytes.data(), &e, sizeof(E));
    return out;
  }
  const clap_event_header_t& header() const { return *reinterpret_cast<const clap_event_header_t*>(bytes.data()); }
  clap_event_header_t& header() { return *reinterpret_cast<clap_event_header_t*>(bytes.data()); }
};

clap_event_note_t note_event(std::uint16_t type, std::uint32_t time, std::int16_t channel, std::int16_t key,
                             double velocity);
clap_event_param_value_t param_event(std::uint32_t time, clap_id id, double value);

// The audio of one block, out of place: stereo output, the auxiliary input
// filled with silence. Channel counts follow the instance's ports.
struct BlockResult {
  clap_process_status status;
  std::vector<std::vector<float>> out;  // one vector per output channel
  std::vector<Event> out_events;
};

// Processes one block of `frames` samples with `events` (on the calling thread).
BlockResult process_block(const Instance& instance, std::uint32_t frames, const std::vector<Event>& events);

// Names of this process's threads.
std::vector<std::string> thread_names();

} // namespace zt41_host
