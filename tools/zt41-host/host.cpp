/*
 * Drives one CLAP plug-in library through its life: loading, instance creation, activation, audio
 * blocks, state and teardown. Module holds the library, Host supplies the function pointers the
 * plug-in calls back into, and Instance joins the two, so both must outlive it. Requests and
 * notifications reaching Host are logged under one mutex and checked against the main thread's id,
 * the current audio thread's id and the activating flag. Instance sets that flag around activate
 * and starts and stops processing on a short-lived audio thread, while the waiting main thread
 * keeps serving callbacks.
 */
#include "host.hpp"

#include <chrono>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <random>

namespace zt41_host {

namespace ext = hostwire::wrapper::clap;

std::expected<std::unique_ptr<Module>, std::string> Module::open(const std::string& path) {
  // The constructor is private, so make_unique cannot reach it. Because m owns the module from
  // here on, an early return also closes the library handle.
  std::unique_ptr<Module> m(new Module());
  m->path_ = path;
  // RTLD_NOW resolves the library's functions at load, so a missing symbol fails here and not in
  // the middle of a later call.
  m->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m->handle_ == nullptr) {
    const char* e = dlerror();
    return std::unexpected(path + ": " + (e ? e : "cannot be loaded"));
  }
  m->entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(m->handle_, "clap_entry"));
  if (m->entry_ == nullptr) return std::unexpected(path + ": no clap_entry");
  if (m->entry_->clap_version.major < 1) return std::unexpected(path + ": CLAP version below 1");
  if (m->entry_->init == nullptr || m->entry_->deinit == nullptr || m->entry_->get_factory == nullptr)
    return std::unexpected(path + ": clap_entry has a null function");
  if (!m->entry_->init(path.c_str())) {
    // Clearing entry_ keeps the destructor from calling deinit after an init that failed.
    m->entry_ = nullptr;
    return std::unexpected(path + ": entry init failed");
  }
  m->factory_ = static_cast<const clap_plugin_factory_t*>(m->entry_->get_factory("clap.plugin-factory"));
  if (m->factory_ == nullptr) return std::unexpected(path + ": no plug-in factory");
  if (m->factory_->get_plugin_count(m->factory_) < 1) return std::unexpected(path + ": no plug-in in the factory");
  // Index 0 is the plug-in this host uses; further ones in the same factory are ignored. Its id is
  // what Instance later passes to create_plugin.
  m->descriptor_ = m->factory_->get_plugin_descriptor(m->factory_, 0);
  if (m->descriptor_ == nullptr || m->descriptor_->id == nullptr || m->descriptor_->name == nullptr)
    return std::unexpected(path + ": no usable descriptor");
  return m;
}

Module::~Module() {
  // deinit is code inside the library, so it has to run before dlclose unmaps it. Instances must
  // be gone by then for the same reason.
  if (entry_ != nullptr) entry_->deinit();
  if (handle_ != nullptr) dlclose(handle_);
}

// The constructing thread becomes the main thread for every later check, so build the Host on the
// thread that will activate and serve the instance.
Host::Host() : main_(std::this_thread::get_id()) {
  // The callbacks are plain C function pointers and capture nothing; they find their Host again
  // through the this pointer stored as host_data. That pointer and the extension addresses handed
  // out below stay valid only while the Host stays in place.
  host_ = clap_host_t{ext::VERSION, this, "zt41-host", "ZT-41 tools", "", "0.2.8",
                      [](const clap_host_t* h, const char* id) -> const void* {
                        Host& self = of(h);
                        // A string_view cannot be built from a null pointer, so a null id is
                        // replaced first.
                        const std::string_view s(id ? id : "");
                        if (s == ext::EXT_GUI) return &self.gui_;
                        if (s == ext::EXT_LATENCY) return &self.latency_;
                        if (s == ext::EXT_PARAMS) return &self.params_;
                        if (s == ext::EXT_VOICE_INFO) return &self.voice_info_;
                        if (s == ext::EXT_THREAD_CHECK) return &self.thread_check_;
                        if (s == ext::EXT_STATE) return &self.state_;
                        return nullptr;
                      },
                      [](const clap_host_t* h) { of(h).note("request_restart"); },
                      [](const clap_host_t* h) { of(h).note("request_process"); },
                      [](const clap_host_t* h) {
                        of(h).note("request_callback");
                        // Only a flag is raised here, since the request may come from any thread;
                        // serve makes the actual call later on the main thread.
                        of(h).callback_ = true;
                      }};
  gui_ = clap_host_gui_t{[](const clap_host_t* h) { of(h).note("gui.resize_hints_changed"); },
                         [](const clap_host_t* h, std::uint32_t w, std::uint32_t hh) {
                           of(h).note("gui.request_resize");
                           // note has released the mutex by now, so the handler may itself read
                           // calls() or violations().
                           return of(h).on_request_resize ? of(h).on_request_resize(w, hh) : true;
                         },
                         [](const clap_host_t* h) {
                           of(h).note("gui.request_show");
                           return false;
                         },
                         [](const clap_host_t* h) {
                           of(h).note("gui.request_hide");
                           return false;
                         },
                         [](const clap_host_t* h, bool) { of(h).note("gui.closed"); }};
  // The strictest check of all: main thread, not the audio thread, and only inside activate. One
  // call from the audio thread outside activate therefore adds three violations, but one entry
  // each to calls_ and away_.
  latency_ = clap_host_latency_t{[](const clap_host_t* h) { of(h).note("latency.changed", true, true, true); }};
  params_ = clap_host_params_t{
      [](const clap_host_t* h, std::uint32_t) { of(h).note("params.rescan", true); },
      [](const clap_host_t* h, clap_id, std::uint32_t) { of(h).note("params.clear", true); },
      [](const clap_host_t* h) {
        // Allowed from any thread except the audio thread, so a call from a worker thread lands in
        // away_ without counting as a violation.
        of(h).note("params.request_flush", false, true);
        of(h).flush_requested = true;
      }};
  voice_info_ = clap_host_voice_info_t{[](const clap_host_t* h) { of(h).note("voice_info.changed", true); }};
  state_ = clap_host_state_t{[](const clap_host_t* h) { of(h).note("state.mark_dirty", true); }};
  thread_check_ = clap_host_thread_check_t{
      [](const clap_host_t* h) { return std::this_thread::get_id() == of(h).main_; },
      [](const clap_host_t* h) { return std::this_thread::get_id() == of(h).audio_.load(); }};
}

void Host::note(const char* name, bool main_only, bool not_audio, bool only_activating) {
  const auto self = std::this_thread::get_id();
  // The plug-in may call from several threads at once, and the three lists must stay consistent
  // with each other.
  std::lock_guard lock(mutex_);
  calls_.emplace_back(name);
  if (self != main_) away_.emplace_back(name);
  if (main_only && self != main_) violations_.push_back(std::string(name) + " away from the main thread");
  if (not_audio && self == audio_.load()) violations_.push_back(std::string(name) + " on the audio thread");
  if (only_activating && !activating_) violations_.push_back(std::string(name) + " outside activate");
}

std::vector<std::string> Host::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::string> Host::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}
std::vector<std::string> Host::away_from_main() const {
  std::lock_guard lock(mutex_);
  return away_;
}
int Host::count(const std::string& name) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& c : calls_) n += c == name;
  return n;
}

void Host::serve(const clap_plugin_t* plugin) {
  // The flag is cleared before the call, so a request made from within on_main_thread is kept for
  // the next serve instead of being lost.
  if (callback_.exchange(false)) plugin->on_main_thread(plugin);
}

// Starts a new thread for each job and returns only once it has ended, so a job may safely capture
// the caller's locals by reference.
void Host::on_audio_thread(const clap_plugin_t* plugin, const std::function<void()>& job) {
  std::atomic<bool> done{false};
  std::thread audio([&] {
    // Marked from inside the thread, before the job, so the thread checks already hold for the
    // plug-in's first call.
    audio_ = std::this_thread::get_id();
    job();
    // Unmarked before done is set, because the system may give the same id to a later thread.
    audio_ = std::thread::id();
    done = true;
  });
  while (!done) {
    // Serving while waiting matters when the job itself waits for work the plug-in does in
    // on_main_thread; a plain join would then never return.
    serve(plugin);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  audio.join();
  // Catches a request raised between the last serve in the loop and the end of the job.
  serve(plugin);
}

// On failure plugin_ stays null, which is how a caller recognises an instance that could not be
// created or initialised.
Instance::Instance(Module& module, Host& host) : host_(host) {
  const auto& f = module.factory();
  plugin_ = f.create_plugin(&f, host.record(), module.descriptor().id);
  if (plugin_ == nullptr) return;
  if (!plugin_->init(plugin_)) {
    plugin_->destroy(plugin_);
    plugin_ = nullptr;
    return;
  }
  // Extensions are queried only after init succeeded, as CLAP requires. The id goes over as a bare
  // pointer, so it must be null-terminated; an extension the plug-in lacks leaves its pointer
  // null.
  const auto get = [&](std::string_view id) { return plugin_->get_extension(plugin_, id.data()); };
  params_ = static_cast<const clap_plugin_params_t*>(get(ext::EXT_PARAMS));
  state_ = static_cast<const clap_plugin_state_t*>(get(ext::EXT_STATE));
  ports_ = static_cast<const clap_plugin_audio_ports_t*>(get(ext::EXT_AUDIO_PORTS));
  configs_ = static_cast<const clap_plugin_audio_ports_config_t*>(get(ext::EXT_AUDIO_PORTS_CONFIG));
  note_ports_ = static_cast<const clap_plugin_note_ports_t*>(get(ext::EXT_NOTE_PORTS));
  render_ = static_cast<const clap_plugin_render_t*>(get(ext::EXT_RENDER));
}

bool Instance::offline() const {
  return plugin_ != nullptr && render_ != nullptr && render_->set != nullptr &&
         render_->set(plugin_, ext::RENDER_OFFLINE);
}

Instance::~Instance() {
  if (plugin_ == nullptr) return;
  deactivate();
  // Serves a last pending request while the plug-in still exists; after destroy the call would
  // reach freed memory.
  host_.serve(plugin_);
  plugin_->destroy(plugin_);
}

bool Instance::activate(double rate, std::uint32_t min_block, std::uint32_t max_block) {
  if (plugin_ == nullptr) return false;
  // Activating an active instance is a restart: it is stopped first, since CLAP forbids activate
  // on an active plug-in. On an inactive one this does nothing.
  deactivate();
  host_.set_activating(true);
  const bool ok = plugin_->activate(plugin_, rate, min_block, max_block);
  // Cleared before processing starts, so latency.changed from start_processing is recorded as a
  // violation.
  host_.set_activating(false);
  if (!ok) return false;
  active_ = true;
  max_block_ = max_block;
  // The port layout may change between activations, so the counts are read afresh. After a refused
  // activate this point is not reached and the old counts remain.
  in_channels.clear();
  out_channels.clear();
  if (ports_ != nullptr) {
    for (int dir = 0; dir < 2; ++dir) {
      const bool is_input = dir == 0;
      const std::uint32_t n = ports_->count(plugin_, is_input);
      for (std::uint32_t i = 0; i < n; ++i) {
        clap_audio_port_info_t info{};
        if (ports_->get(plugin_, i, is_input, &info)) (is_input ? in_channels : out_channels).push_back(info.channel_count);
      }
    }
  }
  bool started = false;
  host_.on_audio_thread(plugin_, [&] { started = plugin_->start_processing(plugin_); });
  return started;
}

void Instance::deactivate() {
  if (!active_) return;
  // Processing has to stop on the audio thread before deactivate runs on the main thread.
  host_.on_audio_thread(plugin_, [&] { plugin_->stop_processing(plugin_); });
  plugin_->deactivate(plugin_);
  active_ = false;
}

std::vector<clap_param_info_t> Instance::param_infos() const {
  std::vector<clap_param_info_t> out;
  if (params_ == nullptr) return out;
  const std::uint32_t n = params_->count(plugin_);
  for (std::uint32_t i = 0; i < n; ++i) {
    clap_param_info_t info{};
    // A parameter whose info cannot be read is left out, so positions in the result can differ
    // from the plug-in's own indices.
    if (params_->get_info(plugin_, i, &info)) out.push_back(info);
  }
  return out;
}

namespace {

// Shared by save and load as the stream's context. It can cut transfers short, which makes the
// plug-in prove that it handles partial reads and writes.
struct StreamState {
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;
  std::uint64_t step = 0;
  std::mt19937 random;
  bool vary = false;
  // Returns how many of the size bytes one call may move. With size 150 and step 64 that is 64;
  // with vary on, a random limit from 1 to 97 applies as well, so a draw of 20 gives 20. A nonzero
  // size never yields 0, which a reader would take for the end.
  std::uint64_t next(std::uint64_t size) {
    std::uint64_t n = size;
    if (step > 0) n = std::min(n, step);
    if (vary) n = std::min<std::uint64_t>(n, 1 + random() % 97);
    return n;
  }
};

} // namespace

std::expected<std::vector<std::uint8_t>, std::string> Instance::save(std::uint64_t step) const {
  if (state_ == nullptr) return std::unexpected(std::string("no clap.state"));
  StreamState s;
  s.step = step;
  const clap_ostream_t out{&s, [](const clap_ostream_t* o, const void* buffer, std::uint64_t size) -> std::int64_t {
                             auto& st = *static_cast<StreamState*>(o->ctx);
                             const std::uint64_t n = st.next(size);
                             const auto* p = static_cast<const std::uint8_t*>(buffer);
                             st.bytes.insert(st.bytes.end(), p, p + n);
                             // The count tells the plug-in how much was taken, and it must write
                             // the rest itself: 150 bytes at step 64 arrive as 64, 64 and 22.
                             return static_cast<std::int64_t>(n);
                           }};
  if (!state_->save(plugin_, &out)) return std::unexpected(std::string("save failed"));
  return std::move(s.bytes);
}

bool Instance::load(const std::vector<std::uint8_t>& bytes, std::uint64_t step, std::uint32_t seed) const {
  if (state_ == nullptr) return false;
  StreamState s;
  s.bytes = bytes;
  s.step = step;
  // Seed 0 turns the variation off; any other seed gives a sequence of read sizes that can be
  // repeated.
  s.vary = seed != 0;
  s.random.seed(seed);
  const clap_istream_t in{&s, [](const clap_istream_t* i, void* buffer, std::uint64_t size) -> std::int64_t {
                            auto& st = *static_cast<StreamState*>(i->ctx);
                            // Also limited to what is left: with 10 bytes remaining and 64
                            // allowed, 10 are read. The next call returns 0, which means end of
                            // stream.
                            const std::uint64_t n = std::min<std::uint64_t>(st.next(size), st.bytes.size() - st.pos);
                            if (n > 0) std::memcpy(buffer, st.bytes.data() + st.pos, n);
                            st.pos += n;
                            return static_cast<std::int64_t>(n);
                          }};
  return state_->load(plugin_, &in);
}

clap_event_note_t note_event(std::uint16_t type, std::uint32_t time, std::int16_t channel, std::int16_t key,
                             double velocity) {
  clap_event_note_t e{};
  e.header = clap_event_header_t{sizeof e, time, ext::CORE_EVENT_SPACE_ID, type, 0};
  // In CLAP, -1 means no particular note id, so the note is matched by port, channel and key.
  e.note_id = -1;
  e.port_index = 0;
  e.channel = channel;
  e.key = key;
  e.velocity = velocity;
  return e;
}

clap_event_param_value_t param_event(std::uint32_t time, clap_id id, double value) {
  clap_event_param_value_t e{};
  e.header = clap_event_header_t{sizeof e, time, ext::CORE_EVENT_SPACE_ID, ext::EVENT_PARAM_VALUE, 0};
  e.param_id = id;
  e.note_id = -1;
  // With note id, port, channel and key all at -1, the value applies to the whole parameter and
  // not to single voices.
  e.port_index = e.channel = e.key = -1;
  e.value = value;
  return e;
}

BlockResult process_block(const Instance& instance, std::uint32_t frames, const std::vector<Event>& events) {
  BlockResult r;
  // Out of place: inputs and outputs are separate memory.
  std::vector<std::vector<std::vector<float>>> ins, outs;
  std::vector<std::vector<float*>> in_ptrs, out_ptrs;
  std::vector<clap_audio_buffer_t> in_bufs, out_bufs;
  for (auto c : instance.in_channels) ins.emplace_back(c, std::vector<float>(frames, 0.0f));
  for (auto c : instance.out_channels) outs.emplace_back(c, std::vector<float>(frames, 0.0f));
  for (auto& port : ins) {
    in_ptrs.emplace_back();
    for (auto& ch : port) in_ptrs.back().push_back(ch.data());
  }
  for (auto& port : outs) {
    out_ptrs.emplace_back();
    for (auto& ch : port) out_ptrs.back().push_back(ch.data());
  }
  // Taken only once the pointer lists are complete, because growing a list would move the array
  // that data() points to. The null pointer is the 64-bit channel slot, so the plug-in gets 32-bit
  // samples; the final zeros are the latency and the constant mask.
  for (auto& p : in_ptrs) in_bufs.push_back({p.data(), nullptr, static_cast<std::uint32_t>(p.size()), 0, 0});
  for (auto& p : out_ptrs) out_bufs.push_back({p.data(), nullptr, static_cast<std::uint32_t>(p.size()), 0, 0});

  struct In {
    const std::vector<Event>* events;
  } in_ctx{&events};
  // Events are handed over in the vector's order and not sorted here. CLAP expects them ordered by
  // time, so the caller must supply them that way.
  const clap_input_events_t in_list{&in_ctx,
                                    [](const clap_input_events_t* l) {
                                      return static_cast<std::uint32_t>(static_cast<const In*>(l->ctx)->events->size());
                                    },
                                    [](const clap_input_events_t* l, std::uint32_t i) -> const clap_event_header_t* {
                                      const auto& ev = *static_cast<const In*>(l->ctx)->events;
                                      return i < ev.size() ? &ev[i].header() : nullptr;
                                    }};
  const clap_output_events_t out_list{&r.out_events,
                                      [](const clap_output_events_t* l, const clap_event_header_t* e) {
                                        auto& out = *static_cast<std::vector<Event>*>(l->ctx);
                                        // The event belongs to the plug-in and may vanish after
                                        // this call, so all of it is copied, not just the header.
                                        // The size is rounded up to whole 8-byte words, which also
                                        // keep it aligned: 42 bytes take 6 words.
                                        Event copy{std::vector<std::uint64_t>((e->size + 7) / 8)};
                                        std::memcpy(copy.bytes.data(), e, e->size);
                                        out.push_back(std::move(copy));
                                        return true;
                                      }};
  clap_process_t p{};
  // -1 says that no steady sample clock is available. The transport pointer stays null from the
  // initialisation, which means a free-running host.
  p.steady_time = -1;
  p.frames_count = frames;
  p.audio_inputs = in_bufs.data();
  p.audio_inputs_count = static_cast<std::uint32_t>(in_bufs.size());
  p.audio_outputs = out_bufs.data();
  p.audio_outputs_count = static_cast<std::uint32_t>(out_bufs.size());
  p.in_events = &in_list;
  p.out_events = &out_list;
  // Runs on the calling thread, so the thread check reports an audio thread only if the caller
  // used on_audio_thread or set_audio_thread.
  r.status = instance.plugin()->process(instance.plugin(), &p);
  // Only the first output port is returned. Without output ports, out stays empty.
  if (!outs.empty()) r.out = std::move(outs[0]);
  return r;
}

// Relies on Linux's /proc, where each thread of the process has a directory. If it cannot be
// opened, the list is empty.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      // A thread can end between the listing and this read; it is then skipped.
      if (std::getline(comm, line)) names.push_back(line);
    }
    closedir(dir);
  }
  return names;
}

} // namespace zt41_host
