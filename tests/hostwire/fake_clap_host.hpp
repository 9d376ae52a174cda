#pragma once
// An in-process CLAP host for the wrapper's tests: it offers the five host
// extensions (each can be withheld), records every call the instance makes
// to it, and builds input event lists and streams.
#include "hostwire/wrapper/clap/abi.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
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

  std::atomic<int> callbacks{0}, restarts{0}, latency_changed{0}, rescans{0}, flushes{0}, voice_info_changed{0};
  // mark_dirty calls, and those made on another thread than the main one.
  std::atomic<int> dirty{0}, dirty_off_main{0};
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
                            std::lock_guard lock(s.mutex);
                            s.resizes.emplace_back(w, hh);
                            s.resize_threads.push_back(std::this_thread::get_id());
                            return s.resize_answer;
                          },
                          [](const clap_host_t*) { return false; }, [](const clap_host_t*) { return false; },
                          [](const clap_host_t*, bool) {}};
    latency = clap_host_latency_t{[](const clap_host_t* h) { ++of(h).latency_changed; }};
    params = clap_host_params_t{[](const clap_host_t* h, std::uint32_t flags) {
                                  if (flags == 1) ++of(h).rescans;
                                },
                                [](const clap_host_t*, clap_id, std::uint32_t) {},
                                [](const clap_host_t* h) { ++of(h).flushes; }};
    voice_info = clap_host_voice_info_t{[](const clap_host_t* h) { ++of(h).voice_info_changed; }};
    state = clap_host_state_t{[](const clap_host_t* h) {
      ++of(h).dirty;
      if (std::this_thread::get_id() != of(h).main_thread) ++of(h).dirty_off_main;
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
  static void request_callback(const clap_host_t* h) { ++of(h).callbacks; }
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
