#pragma once
// An in-process CLAP host for the wrapper's tests: it offers the five host
// extensions (each can be withheld), records every call the instance makes
// to it, and builds input event lists and streams. With `answer_inside` it
// answers inside the call, on the thread it was asked, as hosts may: see
// `answer_inside`.
#include "hostwire/wrapper/clap/abi.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct Host {
  bool offer_gui = true, offer_latency = true, offer_params = true, offer_voice_info = true;
  bool offer_thread_check = false, offer_occlusion = false, offer_state = true, offer_timer = false;
  // With the thread-check extension: the thread that counts as main (with
  // `main_everywhere`, every thread does, as a careless host answers).
  std::thread::id main_thread = std::this_thread::get_id();
  bool main_everywhere = false;
  bool resize_answer = true;

  // Answers inside the call, on the thread it was asked: on its main thread
  // it runs the callback inside request_callback and flushes inside
  // request_flush (while `plugin_active` is false); anywhere, it reads the
  // parameters inside rescan, asks can_resize and get_size inside
  // request_resize, reads the latency inside latency changed and saves the
  // state inside mark_dirty. One answer of a kind at a time on a thread.
  // `plugin` is the instance answered (set by the test after creating it).
  bool answer_inside = false;
  const clap_plugin_t* plugin = nullptr;
  std::atomic<bool> plugin_active{false};
  // Answers given inside a call, of every kind, and the events the flushes
  // made inside request_flush took.
  std::atomic<int> answered_inside{0}, flushed_out{0};
  // Run inside request_callback when it is asked off the main thread (a
  // host that takes a lock of its own there, say).
  std::function<void()> on_callback_request_off_main;

  std::atomic<int> callbacks{0}, restarts{0}, latency_changed{0}, rescans{0}, flushes{0}, voice_info_changed{0};
  // mark_dirty calls, and those made on another thread than the main one.
  std::atomic<int> dirty{0}, dirty_off_main{0};
  // The state saved by the last answer inside mark_dirty (under `mutex`).
  std::vector<std::uint8_t> saved_inside;
  std::mutex mutex;
  std::vector<std::string> queried;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> resizes;
  std::vector<std::thread::id> resize_threads;
  // Timer support: the periods registered (ids are their indexes) and the
  // ids unregistered.
  std::vector<std::uint32_t> timers;
  std::vector<clap_id> timers_gone;

  clap_host_t host{};
  clap_host_gui_t gui{};
  clap_host_latency_t latency{};
  clap_host_params_t params{};
  clap_host_voice_info_t voice_info{};
  clap_host_thread_check_t thread_check{};
  clap_host_state_t state{};
  clap_host_timer_support_t timer{};
  int occlusion_record = 0;

  Host() {
    host = clap_host_t{{1, 2, 2}, this, "fake", "tests", "", "1.0", &get_extension, &request_restart,
                       &request_process, &request_callback};
    gui = clap_host_gui_t{[](const clap_host_t*) {},
                          [](const clap_host_t* h, std::uint32_t w, std::uint32_t hh) {
                            auto& s = of(h);
                            {
                              std::lock_guard lock(s.mutex);
                              s.resizes.emplace_back(w, hh);
                              s.resize_threads.push_back(std::this_thread::get_id());
                            }
                            s.inside(Inside::Resize, [&](const clap_plugin_t* p) {
                              if (const auto* g = plugin_ext<clap_plugin_gui_t>(p, "clap.gui")) {
                                std::uint32_t width = 0, height = 0;
                                g->can_resize(p);
                                g->get_size(p, &width, &height);
                              }
                            });
                            return s.resize_answer;
                          },
                          [](const clap_host_t*) { return false; }, [](const clap_host_t*) { return false; },
                          [](const clap_host_t*, bool) {}};
    latency = clap_host_latency_t{[](const clap_host_t* h) {
      ++of(h).latency_changed;
      of(h).inside(Inside::Latency, [](const clap_plugin_t* p) {
        if (const auto* l = plugin_ext<clap_plugin_latency_t>(p, "clap.latency")) l->get(p);
      });
    }};
    params = clap_host_params_t{[](const clap_host_t* h, std::uint32_t flags) {
                                  if (flags == 1) ++of(h).rescans;
                                  of(h).inside(Inside::Rescan, [](const clap_plugin_t* p) {
                                    const auto* params = plugin_ext<clap_plugin_params_t>(p, "clap.params");
                                    if (params == nullptr) return;
                                    for (std::uint32_t i = 0, n = params->count(p); i < n; ++i) {
                                      clap_param_info_t info{};
                                      double value = 0.0;
                                      if (params->get_info(p, i, &info)) params->get_value(p, info.id, &value);
                                    }
                                  });
                                },
                                [](const clap_host_t*, clap_id, std::uint32_t) {},
                                [](const clap_host_t* h) {
                                  auto& s = of(h);
                                  ++s.flushes;
                                  if (!s.on_main() || s.plugin_active) return;
                                  s.inside(Inside::Flush, [&s](const clap_plugin_t* p) {
                                    const clap_output_events_t out{&s, [](const clap_output_events_t* l,
                                                                          const clap_event_header_t*) {
                                                                     ++static_cast<Host*>(l->ctx)->flushed_out;
                                                                     return true;
                                                                   }};
                                    if (const auto* params = plugin_ext<clap_plugin_params_t>(p, "clap.params"))
                                      params->flush(p, nullptr, &out);
                                  });
                                }};
    voice_info = clap_host_voice_info_t{[](const clap_host_t* h) { ++of(h).voice_info_changed; }};
    state = clap_host_state_t{[](const clap_host_t* h) {
      ++of(h).dirty;
      if (std::this_thread::get_id() != of(h).main_thread) ++of(h).dirty_off_main;
      of(h).inside(Inside::Dirty, [h](const clap_plugin_t* p) {
        if (const auto* st = plugin_ext<clap_plugin_state_t>(p, "clap.state")) {
          std::vector<std::uint8_t> bytes;
          clap_ostream_t out{&bytes, [](const clap_ostream_t* o, const void* b, std::uint64_t n) -> std::int64_t {
                               auto* v = static_cast<std::vector<std::uint8_t>*>(o->ctx);
                               v->insert(v->end(), static_cast<const std::uint8_t*>(b),
                                         static_cast<const std::uint8_t*>(b) + n);
                               return static_cast<std::int64_t>(n);
                             }};
          st->save(p, &out);
          auto& host = of(h);
          std::lock_guard lock(host.mutex);
          host.saved_inside = std::move(bytes);
        }
      });
    }};
    timer = clap_host_timer_support_t{[](const clap_host_t* h, std::uint32_t period, clap_id* id) {
                                        auto& s = of(h);
                                        std::lock_guard lock(s.mutex);
                                        *id = static_cast<clap_id>(s.timers.size());
                                        s.timers.push_back(period);
                                        return true;
                                      },
                                      [](const clap_host_t* h, clap_id id) {
                                        auto& s = of(h);
                                        std::lock_guard lock(s.mutex);
                                        s.timers_gone.push_back(id);
                                        return true;
                                      }};
    thread_check = clap_host_thread_check_t{
        [](const clap_host_t* h) { return of(h).main_everywhere || std::this_thread::get_id() == of(h).main_thread; },
        [](const clap_host_t* h) { return std::this_thread::get_id() != of(h).main_thread; }};
  }
  Host(const Host&) = delete;

  static Host& of(const clap_host_t* h) { return *static_cast<Host*>(h->host_data); }

  template <class T>
  static const T* plugin_ext(const clap_plugin_t* p, const char* id) {
    return static_cast<const T*>(p->get_extension(p, id));
  }
  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  // The kinds of answers given inside a call.
  enum class Inside : unsigned { Callback = 1, Flush = 2, Rescan = 4, Resize = 8, Latency = 16, Dirty = 32 };
  // Answers `f(plugin)` inside the call under way, when this host does so
  // and no answer of that kind is under way on this thread.
  template <class F>
  void inside(Inside kind, F&& f) {
    static thread_local unsigned answering = 0;
    const auto bit = static_cast<unsigned>(kind);
    if (!answer_inside || plugin == nullptr || (answering & bit) != 0) return;
    answering |= bit;
    ++answered_inside;
    f(plugin);
    answering &= ~bit;
  }

  static const void* get_extension(const clap_host_t* h, const char* id) {
    auto& s = of(h);
    const std::string name(id);
    {
      std::lock_guard lock(s.mutex);
      s.queried.push_back(name);
    }
    if (name == "clap.gui") return s.offer_gui ? &s.gui : nullptr;
    if (name == "clap.latency") return s.offer_latency ? &s.latency : nullptr;
    if (name == "clap.params") return s.offer_params ? &s.params : nullptr;
    if (name == "clap.voice-info") return s.offer_voice_info ? &s.voice_info : nullptr;
    if (name == "clap.thread-check") return s.offer_thread_check ? &s.thread_check : nullptr;
    if (name == "clap.state") return s.offer_state ? &s.state : nullptr;
    if (name == "clap.timer-support") return s.offer_timer ? &s.timer : nullptr;
    if (name.ends_with(".native-window-occlusion-unreliable/1")) return s.offer_occlusion ? &s.occlusion_record : nullptr;
    return nullptr;
  }
  static void request_restart(const clap_host_t* h) { ++of(h).restarts; }
  static void request_process(const clap_host_t*) {}
  static void request_callback(const clap_host_t* h) {
    auto& s = of(h);
    ++s.callbacks;
    if (!s.on_main()) {
      if (s.on_callback_request_off_main) s.on_callback_request_off_main();
      return;
    }
    s.inside(Inside::Callback, [](const clap_plugin_t* p) { p->on_main_thread(p); });
  }
};

// An input event list built from event records (copied whole).
class InputEvents {
public:
  InputEvents() { list_ = clap_input_events_t{this, &size, &get}; }
  InputEvents(const InputEvents&) = delete;

  template <class E>
  InputEvents& add(const E& event) {
    std::vector<std::uint64_t> bytes((sizeof(E) + 7) / 8);
    std::memcpy(bytes.data(), &event, sizeof(E));
    events_.push_back(std::move(bytes));
    return *this;
  }
  const clap_input_events_t* list() const { return &list_; }

private:
  static std::uint32_t size(const clap_input_events_t* l) {
    return static_cast<std::uint32_t>(static_cast<const InputEvents*>(l->ctx)->events_.size());
  }
  static const clap_event_header_t* get(const clap_input_events_t* l, std::uint32_t i) {
    const auto* self = static_cast<const InputEvents*>(l->ctx);
    if (i >= self->events_.size()) return nullptr;
    return reinterpret_cast<const clap_event_header_t*>(self->events_[i].data());
  }
  clap_input_events_t list_;
  std::vector<std::vector<std::uint64_t>> events_;
};

// An output event list that keeps a copy of every pushed event.
class OutputEvents {
public:
  OutputEvents() { list_ = clap_output_events_t{this, &push}; }
  OutputEvents(const OutputEvents&) = delete;
  const clap_output_events_t* list() const { return &list_; }

  struct Pushed {
    clap_event_header_t header;
    std::vector<std::uint64_t> bytes;
    template <class E>
    const E& as() const {
      return *reinterpret_cast<const E*>(bytes.data());
    }
  };
  std::vector<Pushed> events;

private:
  static bool push(const clap_output_events_t* l, const clap_event_header_t* e) {
    auto* self = static_cast<OutputEvents*>(l->ctx);
    Pushed p{*e, std::vector<std::uint64_t>((e->size + 7) / 8)};
    std::memcpy(p.bytes.data(), e, e->size);
    self->events.push_back(std::move(p));
    return true;
  }
  clap_output_events_t list_;
};

inline clap_event_header_t header(std::uint16_t type, std::uint32_t size, std::uint32_t time) {
  return clap_event_header_t{size, time, 0, type, 0};
}
inline clap_event_note_t note_on(std::uint32_t time, std::int16_t key, double velocity = 0.8) {
  clap_event_note_t e{};
  e.header = header(0, sizeof e, time);
  e.note_id = -1;
  e.channel = 0;
  e.key = key;
  e.velocity = velocity;
  return e;
}
inline clap_event_param_value_t param_value(std::uint32_t time, clap_id id, double value) {
  clap_event_param_value_t e{};
  e.header = header(5, sizeof e, time);
  e.param_id = id;
  e.note_id = -1;
  e.port_index = e.channel = e.key = -1;
  e.value = value;
  return e;
}
inline clap_event_midi_t midi(std::uint32_t time, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  clap_event_midi_t e{};
  e.header = header(10, sizeof e, time);
  e.data[0] = a;
  e.data[1] = b;
  e.data[2] = c;
  return e;
}

// A byte stream for state save and load that moves at most `step` bytes per
// call and records the size of every call.
struct Stream {
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;
  std::uint64_t step = ~std::uint64_t{0};
  std::vector<std::uint64_t> calls;
  clap_istream_t in{this, [](const clap_istream_t* s, void* buffer, std::uint64_t size) -> std::int64_t {
                      auto* self = static_cast<Stream*>(s->ctx);
                      self->calls.push_back(size);
                      const std::uint64_t left = self->bytes.size() - self->pos;
                      const std::uint64_t n = std::min({size, left, self->step});
                      if (n > 0) std::memcpy(buffer, self->bytes.data() + self->pos, n);
                      self->pos += n;
                      return static_cast<std::int64_t>(n);
                    }};
  clap_ostream_t out{this, [](const clap_ostream_t* s, const void* buffer, std::uint64_t size) -> std::int64_t {
                       auto* self = static_cast<Stream*>(s->ctx);
                       self->calls.push_back(size);
                       const std::uint64_t n = std::min(size, self->step);
                       const auto* p = static_cast<const std::uint8_t*>(buffer);
                       self->bytes.insert(self->bytes.end(), p, p + n);
                       return static_cast<std::int64_t>(n);
                     }};
};

} // namespace fake
