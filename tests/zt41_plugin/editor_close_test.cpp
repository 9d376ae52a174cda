// Closing the editor returns at once, whatever its window thread is doing:
// the built CLAP module and VST3 bundle, opened as hosts open them, open the
// editor in a window of a private X server and close it at the moments a
// user toggling the editor does, each close timed as the host's thread sees
// it (CLAP gui.destroy; VST3 removed, setFrame(null) and release).
//
// - The delay sequence: opened, closed 900 ms later (the face is shown and
//   kept for the next opening), opened again and closed after 0 to 900 ms,
//   all at one scale once a first opening has shown its face, so that the
//   openings find the kept face and present it at once (they start no face
//   build). Idle, every close returns within 50 ms; beside four busy loops
//   within 100 ms.
// - Quick cycles at alternating scales, so that every opening builds its
//   face: a close made while a build runs returns with the build still
//   running, builds let go do not pile up and end alone, and once the
//   instance is destroyed the process has the threads it had before and no
//   window of the editor is left.
// - A knob held and dragged as the editor closes: its gesture ends with the
//   close, and nothing of the closed editor reaches the host after.
// - A close while a preset save waits for the preset folder's lock, which
//   another process holds: the close returns within 50 ms, and closing and
//   destroying the instance take at most a second longer than with the
//   folder free (where the same clicks and keys save the preset).
// After every close the editor's window is gone: at once when the close
// returned before its wait for the server ran out (xshell::CLOSE_WAIT), else
// as soon as the server gets to it.
//
// - A close while the window's thread is held (the X server held by another
//   client for a second): the close returns while it is still held.
// - A host whose beginEdit takes 50 ms, and one that destroys the instance
//   right after the close: every gesture ends once, every host call is made
//   on the host's thread, nothing reaches the host after the close, and the
//   plug-in holds the value the host heard last.
// - Openings while the settings file's lock is held elsewhere (so closed
//   windows keep waiting on it): no opening holds the host longer than one
//   with the lock free.
// - A window that cannot be made (a parent id that does not exist, no
//   server) is refused to the host.
// - States the host loads with the editor open, carrying another width, lower
//   panel or both: the editor's window, the host's window and the size the
//   editor tells the host end at one size, the state's, for a host that sizes
//   only its own window and for one that sizes the editor's too; at the size
//   before it for a host that refuses.
// - Forty openings and closes in one instance: the process ends with the
//   threads and descriptors it had, and its resident size stays near that
//   after the first few.
// The close times are judged in the Release build, on a machine with two
// cores or more that other processes leave free (measured before and after
// the closes are timed): 50 ms, and 100 ms beside the test's own four busy
// loops. Elsewhere they are printed, and the test says why; every other
// check is made in every build under any load, but for these under
// ThreadSanitizer, whose slowness keeps the window's thread from a host's
// pace: the openings finding the kept face, an opening's time under 1 s and
// the saves made (printed with the reason), and the resident size. No test
// skips.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../hostwire/fake_clap_host.hpp"
#include "hostwire/param_id.hpp"
#include "threads.hpp"
#include "vst3_instance.hpp"
#include "xshell/shell.hpp"
#include "xshell/xvfb.hpp"
#include "zt41_panel/render_build.hpp"

// Under the address sanitizer a free goes to a quarantine, which the thread
// whose free overflows it recycles: the editor's freed pixel buffers are
// unmapped then, and on a loaded machine an unmap waits for the process's
// memory map behind threads the scheduler has set aside, holding whichever
// thread recycles (a host's close, at its one free of note) for 100-200 ms.
// Without the quarantine each thread frees its own at once. Late use of freed
// memory on the close paths is still looked for by the plug-in's other tests,
// which open and close editors with the quarantine. Exported (the build hides
// symbols by default) so the sanitizer runtime finds it.
extern "C" [[gnu::visibility("default")]] const char* __asan_default_options() { return "quarantine_size_mb=0"; }

#ifndef ZT41_CLAP_MODULE
#error "ZT41_CLAP_MODULE must name the built module"
#endif
#ifndef ZT41_VST3_MODULE
#error "ZT41_VST3_MODULE must name the built bundle"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace abi = hostwire::wrapper::vst3::abi;
namespace vst3 = zt41_host::vst3_instance;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The figures the close is held to (milliseconds), idle and beside four busy
// loops.
constexpr double CLOSE_IDLE_MS = 50;
constexpr double CLOSE_LOADED_MS = 100;
// Opening delays before each close, in turn (milliseconds).
constexpr int SEQUENCE_MS[] = {900, 0, 900, 15, 900, 30, 900, 60, 900, 120, 0, 15, 30, 60, 120, 250,
                               500, 900, 0,   15, 30,  60, 120, 250};

// ---- The process and the machine -----------------------------------------------

namespace threads = zt41_host::threads;

// The name of each thread of this process (ThreadSanitizer's left out).
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const std::string& id : threads::ids()) {
    if (id == threads::sanitizer_thread()) continue;
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string line;
    if (std::getline(comm, line)) names.insert(line);
  }
  return names;
}

// The ids of this process's threads named `name`.
std::set<std::string> thread_ids_named(const std::string& name) {
  std::set<std::string> ids;
  for (const std::string& id : threads::ids()) {
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ids.insert(id);
  }
  return ids;
}

std::string listed(const std::multiset<std::string>& names) {
  std::string s;
  for (auto it = names.begin(); it != names.end(); it = names.upper_bound(*it))
    s += *it + " x" + std::to_string(names.count(*it)) + "; ";
  return s;
}

// A memory figure of the process from /proc/self/status, in MB ("VmRSS",
// "VmHWM"); -1 when it is not there.
long status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1)) / 1024;
  return -1;
}

int face_builds() { return static_cast<int>(thread_ids_named("zt41-face").size()); }

// Under ThreadSanitizer every step of the editor is many times slower (a face
// or the drawer's first frame takes seconds on a loaded machine): a check that
// needs the window's thread to keep a host's pace is printed there with its
// reason, not judged (the other builds judge it). True where it is judged.
bool judged_at_pace(const std::string& what, const char* why) {
#if defined(__SANITIZE_THREAD__)
  std::printf("%s: not judged under ThreadSanitizer: %s\n", what.c_str(), why);
  return false;
#else
  (void)what;
  (void)why;
  return true;
#endif
}

// The machine's busy time over `span`, in cores: every core's time as the
// kernel counts it, less idle and waiting for input and output.
double busy_cores(std::chrono::milliseconds span) {
  const auto read = [] {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    std::uint64_t busy = 0, total = 0, v = 0;
    for (int i = 0; i < 8 && stat >> v; ++i) {
      total += v;
      if (i != 3 && i != 4) busy += v;  // idle, iowait
    }
    // This process's own time (its threads ending after a close) is not
    // another process's load.
    std::ifstream self("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    std::uint64_t own = 0;
    if (const auto end = text.rfind(')'); end != std::string::npos) {
      std::istringstream fields(text.substr(end + 2));
      std::string field;
      std::uint64_t utime = 0, stime = 0;
      for (int i = 3; i <= 13 && fields >> field; ++i) {
      }
      if (fields >> utime >> stime) own = utime + stime;
    }
    return std::pair{busy > own ? busy - own : 0, total};
  };
  const auto [busy0, total0] = read();
  std::this_thread::sleep_for(span);
  const auto [busy1, total1] = read();
  // The process's own time is counted as its threads' ticks come in, the
  // machine's as its cores' do: on a quiet machine the first may outrun the
  // second over the span (no other load then).
  if (total1 <= total0 || busy1 <= busy0) return 0;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<double>(busy1 - busy0) / static_cast<double>(total1 - total0) * static_cast<double>(cpus);
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// Four shell busy loops (`while :; do :; done`), killed when it goes.
class BusyLoops {
public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = -1;
      const char* argv[] = {"/bin/sh", "-c", "while :; do :; done", nullptr};
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0)
        pids_.push_back(pid);
    }
    // Running before anything is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  std::size_t running() const { return pids_.size(); }

private:
  std::vector<pid_t> pids_;
};

// The exclusive lock of `path` held by another process until this goes.
class HeldLock {
public:
  explicit HeldLock(const std::filesystem::path& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
      (void)!::write(ready[1], &held, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 1;
    ::close(ready[0]);
  }
  ~HeldLock() { release(); }
  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Looks at the process's threads every millisecond while it lives and keeps
// the most face builds seen at once for SUSTAINED or longer. A build's
// threads are named apart from it just after they are made (a thread takes
// its maker's name): a thread counts as a build when it bears the name at
// two looks in a row. A build that has ended stays listed until its thread
// is gone, longer on a loaded or small machine, so a count is kept only
// once it has held that long; builds piling up hold for their whole work.
class BuildWatch {
public:
  static constexpr auto SUSTAINED = std::chrono::milliseconds(20);

  BuildWatch()
      : thread_([this] {
          std::set<std::string> before;
          std::deque<std::pair<Clock::time_point, int>> looks;
          while (!stop_.load()) {
            const std::set<std::string> now = thread_ids_named("zt41-face");
            int both = 0;
            for (const std::string& id : now) both += before.count(id) != 0 ? 1 : 0;
            before = now;
            const Clock::time_point at = Clock::now();
            looks.emplace_back(at, both);
            while (looks.size() > 1 && at - looks[1].first >= SUSTAINED) looks.pop_front();
            if (at - looks.front().first >= SUSTAINED) {
              int held = both;
              for (const auto& look : looks) held = std::min(held, look.second);
              most_.store(std::max(most_.load(), held));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~BuildWatch() {
    stop_.store(true);
    thread_.join();
  }
  int most() const { return most_.load(); }

private:
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// ---- The two hosts ---------------------------------------------------------------

// The saved state with the editor's width replaced (a JSON document, after a
// little-endian 64-bit length where `prefixed`).
std::optional<std::vector<std::uint8_t>> with_width(const std::vector<std::uint8_t>& saved, bool prefixed,
                                                    std::uint32_t width, std::optional<bool> panel = std::nullopt) {
  const std::size_t skip = prefixed ? 8 : 0;
  if (saved.size() <= skip) return std::nullopt;
  std::string edited(saved.begin() + static_cast<std::ptrdiff_t>(skip), saved.end());
  // A field as the state writes it: "editor_width":"<digits>", "editor_panel":"true".
  const auto replace = [&](std::string_view name, const std::string& text) {
    const std::string key = "\"" + std::string(name) + "\":\"";
    const std::size_t at = edited.find(key);
    if (at == std::string::npos) return false;
    const std::size_t from = at + key.size();
    const std::size_t end = edited.find('"', from);
    if (end == std::string::npos) return false;
    edited.replace(from, end - from, text);
    return true;
  };
  if (!replace("editor_width", std::to_string(width))) return std::nullopt;
  if (panel && !replace("editor_panel", *panel ? "true" : "false")) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (prefixed) {
    const std::uint64_t n = edited.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), edited.begin(), edited.end());
  return out;
}

// One instance of the module in one format, driven as its hosts drive it,
// on the test's thread (the host's main thread).
class Instance {
public:
  virtual ~Instance() = default;
  virtual bool ok() const = 0;
  // Readies the editor at the host's scale factor; its size in physical
  // pixels, as the host asks it before it makes the window for it.
  virtual std::pair<std::uint32_t, std::uint32_t> prepare(double scale) = 0;
  // Opens the editor into `parent`.
  virtual bool attach(xcb_window_t parent) = 0;
  // Closes the editor as the format's hosts do.
  virtual void close() = 0;
  // Loads a state with the editor's width set (and its lower panel, when given).
  virtual bool set_width(std::uint32_t width, std::optional<bool> panel = std::nullopt) = 0;
  // The editor's size as the instance tells the host (CLAP get_size, VST3
  // getSize).
  virtual std::pair<std::uint32_t, std::uint32_t> size() = 0;
  // Every size the instance asked of the host so far (CLAP request_resize,
  // VST3 resizeView), in order.
  virtual std::vector<std::pair<std::uint32_t, std::uint32_t>> asked() = 0;
  // The host has given its window a size it accepted and tells the instance
  // (CLAP set_size, VST3 onSize); the instance's answer.
  virtual bool sized(std::uint32_t w, std::uint32_t h) = 0;
  // From now on the host refuses every size asked.
  virtual void refuse_sizes() = 0;
  // The host's thread goes on for `ms`, serving what the instance asks of it.
  virtual void run_for(int ms) = 0;
  // The parameter gestures the host has heard of since the last call, one
  // word each: "begin", "set" or "end".
  std::vector<std::string> heard() {
    std::vector<std::string> words;
    for (const Heard& h : heard_values()) words.push_back(h.word);
    return words;
  }
  // The same with the value of each "set" (normalized).
  struct Heard {
    std::string word;
    double value = 0;
  };
  virtual std::vector<Heard> heard_values() = 0;
  // A parameter's normalized value as the instance answers the host.
  virtual double value(std::uint32_t id) = 0;
  // Every call the instance has made to the host so far, counted.
  virtual std::size_t host_calls() = 0;
  // The calls to the host, among those it must have on its own thread, made
  // on another thread than the test's (the host's).
  virtual std::size_t calls_away() = 0;
  // Destroys the instance, keeping the module. With `keep_handler` a VST3
  // host leaves its component handler set (a call after the destroy would
  // reach it).
  virtual void destroy_instance(bool keep_handler) = 0;
  // Ends the module (the CLAP entry's deinit, VST3 ModuleExit) and unloads
  // it: what waits for a file lock is finished there.
  virtual void end_module() = 0;
  void destroy(bool keep_handler) {
    destroy_instance(keep_handler);
    end_module();
  }
  void destroy() { destroy(false); }
  // From the next opening on, the host's thread serves the editor nothing
  // while it is open: CLAP's callback request goes unanswered (and nothing
  // is flushed until the test asks), a VST3 frame offers no run loop.
  virtual void serve_nothing() = 0;
};

class ClapInstance final : public Instance {
public:
  ClapInstance() {
    module_ = dlopen(ZT41_CLAP_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) return;
    entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(module_, "clap_entry"));
    if (entry_ == nullptr || !entry_->init(ZT41_CLAP_MODULE)) return;
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry_->get_factory("clap.plugin-factory"));
    if (factory == nullptr) return;
    p_ = factory->create_plugin(factory, &host_.host, factory->get_plugin_descriptor(factory, 0)->id);
    if (p_ == nullptr || !p_->init(p_)) return;
    gui_ = static_cast<const clap_plugin_gui_t*>(p_->get_extension(p_, "clap.gui"));
    state_ = static_cast<const clap_plugin_state_t*>(p_->get_extension(p_, "clap.state"));
    params_ = static_cast<const clap_plugin_params_t*>(p_->get_extension(p_, "clap.params"));
  }
  ~ClapInstance() override { destroy(); }
  using Instance::destroy;

  bool ok() const override { return gui_ != nullptr && state_ != nullptr && params_ != nullptr; }
  std::pair<std::uint32_t, std::uint32_t> prepare(double scale) override {
    std::uint32_t w = 0, h = 0;
    if (gui_->create(p_, "x11", false) && gui_->set_scale(p_, scale)) gui_->get_size(p_, &w, &h);
    return {w, h};
  }
  bool attach(xcb_window_t parent) override {
    clap_window_t w{};
    w.api = "x11";
    w.x11 = parent;
    if (!gui_->set_parent(p_, &w)) return false;
    (void)gui_->show(p_);  // an embedded window shows with its parent
    return true;
  }
  void close() override { gui_->destroy(p_); }
  void serve_nothing() override { serves_ = false; }
  std::pair<std::uint32_t, std::uint32_t> size() override {
    std::uint32_t w = 0, h = 0;
    return gui_->get_size(p_, &w, &h) ? std::pair{w, h} : std::pair{0u, 0u};
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked() override {
    std::lock_guard lock(host_.mutex);
    return host_.resizes;
  }
  bool sized(std::uint32_t w, std::uint32_t h) override { return gui_->set_size(p_, w, h); }
  void refuse_sizes() override { host_.resize_answer = false; }
  bool set_width(std::uint32_t width, std::optional<bool> panel = std::nullopt) override {
    std::vector<std::uint8_t> saved;
    const clap_ostream_t out{&saved, [](const clap_ostream_t* s, const void* b, std::uint64_t n) -> std::int64_t {
                               auto* v = static_cast<std::vector<std::uint8_t>*>(s->ctx);
                               v->insert(v->end(), static_cast<const std::uint8_t*>(b),
                                         static_cast<const std::uint8_t*>(b) + n);
                               return static_cast<std::int64_t>(n);
                             }};
    if (!state_->save(p_, &out)) return false;
    auto edited = with_width(saved, true, width, panel);
    if (!edited) return false;
    struct Reading {
      std::vector<std::uint8_t> bytes;
      std::size_t at = 0;
    } reading{std::move(*edited)};
    const clap_istream_t in{&reading, [](const clap_istream_t* s, void* b, std::uint64_t n) -> std::int64_t {
                              auto* r = static_cast<Reading*>(s->ctx);
                              const std::size_t k = std::min<std::size_t>(n, r->bytes.size() - r->at);
                              std::copy_n(r->bytes.data() + r->at, k, static_cast<std::uint8_t*>(b));
                              r->at += k;
                              return static_cast<std::int64_t>(k);
                            }};
    return state_->load(p_, &in);
  }
  void run_for(int ms) override {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    do {
      // The host's main thread runs what the instance asked for.
      if (const int asked = host_.callbacks.exchange(0); asked > 0 && serves_) p_->on_main_thread(p_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (Clock::now() < until);
  }
  std::vector<Heard> heard_values() override {
    // The editor's gestures wait in the instance for the host's next flush.
    fake::OutputEvents out;
    params_->flush(p_, nullptr, out.list());
    std::vector<Heard> words;
    for (const auto& e : out.events) {
      namespace clap = hostwire::wrapper::clap;
      if (e.header.type == clap::EVENT_PARAM_GESTURE_BEGIN) words.push_back({"begin"});
      if (e.header.type == clap::EVENT_PARAM_VALUE)
        words.push_back({"set", e.as<clap_event_param_value_t>().value});
      if (e.header.type == clap::EVENT_PARAM_GESTURE_END) words.push_back({"end"});
    }
    return words;
  }
  double value(std::uint32_t id) override {
    double v = -1;
    return params_ != nullptr && params_->get_value(p_, id, &v) ? v : -1;
  }
  std::size_t host_calls() override {
    std::lock_guard lock(host_.mutex);
    return static_cast<std::size_t>(host_.callbacks + host_.restarts + host_.latency_changed + host_.rescans +
                                    host_.flushes + host_.voice_info_changed + host_.dirty) +
           host_.resizes.size();
  }
  // What CLAP keeps to the main thread (its flush, callback and resize
  // requests are allowed anywhere).
  std::size_t calls_away() override { return static_cast<std::size_t>(host_.dirty_off_main.load()); }
  void destroy_instance(bool) override {
    if (p_ != nullptr) p_->destroy(p_);
    p_ = nullptr;
    gui_ = nullptr;
  }
  void end_module() override {
    if (entry_ != nullptr) entry_->deinit();
    entry_ = nullptr;
    if (module_ != nullptr) dlclose(module_);  // stays mapped: the module is linked not to unload
    module_ = nullptr;
  }

private:
  bool serves_ = true;
  void* module_ = nullptr;
  const clap_plugin_entry_t* entry_ = nullptr;
  fake::Host host_;
  const clap_plugin_t* p_ = nullptr;
  const clap_plugin_gui_t* gui_ = nullptr;
  const clap_plugin_state_t* state_ = nullptr;
  const clap_plugin_params_t* params_ = nullptr;
};

class Vst3Instance final : public Instance {
public:
  Vst3Instance() : bundle_(vst3::Bundle::open(ZT41_VST3_MODULE)) {
    if (bundle_.handle == nullptr || !bundle_.entry(bundle_.handle)) return;
    factory_ = bundle_.get_factory();
    if (factory_ == nullptr) return;
    in_ = vst3::create(factory_);
    if (in_.complete()) in_.controller->setComponentHandler(&handler_);
  }
  ~Vst3Instance() override { destroy(); }
  using Instance::destroy;

  bool ok() const override { return in_.complete(); }
  std::pair<std::uint32_t, std::uint32_t> prepare(double scale) override {
    view_ = in_.controller->createView("editor");
    if (view_ == nullptr) return {0, 0};
    view_->setFrame(&frame_);
    auto* scaling = vst3::ask<abi::IPlugViewContentScaleSupport>(view_, abi::IPlugViewContentScaleSupport_iid);
    if (scaling != nullptr) {
      scaling->setContentScaleFactor(static_cast<float>(scale));
      scaling->release();
    }
    abi::ViewRect r{};
    if (view_->getSize(&r) != abi::kResultOk) return {0, 0};
    return {static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)};
  }
  bool attach(xcb_window_t parent) override {
    return view_ != nullptr &&
           view_->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent)), "X11EmbedWindowID") ==
               abi::kResultOk;
  }
  void close() override {
    if (view_ == nullptr) return;
    view_->removed();
    view_->setFrame(nullptr);
    view_->release();
    view_ = nullptr;
  }
  std::pair<std::uint32_t, std::uint32_t> size() override {
    abi::ViewRect r{};
    if (view_ == nullptr || view_->getSize(&r) != abi::kResultOk) return {0, 0};
    return {static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)};
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked() override {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const abi::ViewRect& r : frame_.resizes)
      sizes.emplace_back(static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top));
    return sizes;
  }
  bool sized(std::uint32_t w, std::uint32_t h) override {
    abi::ViewRect r{0, 0, static_cast<abi::int32>(w), static_cast<abi::int32>(h)};
    return view_ != nullptr && view_->onSize(&r) == abi::kResultOk;
  }
  void refuse_sizes() override { frame_.resize_answer = abi::kResultFalse; }
  bool set_width(std::uint32_t width, std::optional<bool> panel = std::nullopt) override {
    const auto saved = vst3::state_of(in_);
    if (!saved) return false;
    const auto edited = with_width(*saved, (*saved)[0] != '{', width, panel);
    return edited && vst3::load(in_, *edited);
  }
  void run_for(int ms) override {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    do {
      // The host's run loop serves the view's descriptor.
      if (!frame_.pump(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (Clock::now() < until);
  }
  std::vector<Heard> heard_values() override {
    const std::vector<std::string> calls = handler_.calls();
    std::vector<Heard> words;
    for (std::size_t i = seen_; i < calls.size(); ++i) {
      const std::string verb = calls[i].substr(0, calls[i].find(' '));
      if (verb == "begin" || verb == "end") words.push_back({verb});
      if (verb == "perform") words.push_back({"set", std::stod(calls[i].substr(calls[i].rfind(' ') + 1))});
    }
    seen_ = calls.size();
    return words;
  }
  double value(std::uint32_t id) override {
    return in_.controller != nullptr ? in_.controller->getParamNormalized(id) : -1;
  }
  std::size_t host_calls() override { return handler_.calls().size() + frame_.resizes.size(); }
  std::size_t calls_away() override {
    const auto threads = handler_.call_threads();
    const auto main = std::this_thread::get_id();
    return static_cast<std::size_t>(
        std::count_if(threads.begin(), threads.end(), [&](std::thread::id t) { return t != main; }));
  }
  void serve_nothing() override { frame_.offers_run_loop = false; }
  // How long the host's beginEdit takes (a host that hands it to its own
  // loop, or a busy one).
  void slow_begin(std::chrono::milliseconds ms) { handler_.begin_delay = ms; }
  void destroy_instance(bool keep_handler) override {
    close();
    if (in_.controller != nullptr && !keep_handler) in_.controller->setComponentHandler(nullptr);
    if (in_.component != nullptr) vst3::destroy(in_);
    in_ = vst3::Instance{};
    if (factory_ != nullptr) factory_->release();
    factory_ = nullptr;
  }
  void end_module() override {
    if (bundle_.handle != nullptr) {
      bundle_.exit();
      dlclose(bundle_.handle);
    }
    bundle_.handle = nullptr;
  }

private:
  vst3::Bundle bundle_;
  abi::IPluginFactory* factory_ = nullptr;
  vst3::Instance in_;
  zt41_host::vst3::HostFrame frame_;
  zt41_host::vst3::RecordingHandler handler_;
  std::size_t seen_ = 0;
  abi::IPlugView* view_ = nullptr;
};

enum class Format { Clap, Vst3 };

const char* name_of(Format f) { return f == Format::Clap ? "CLAP" : "VST3"; }

std::unique_ptr<Instance> make_instance(Format f) {
  if (f == Format::Clap) return std::make_unique<ClapInstance>();
  return std::make_unique<Vst3Instance>();
}

// ---- The fixture ---------------------------------------------------------------------

class EditorClose : public xshell_test::XFixture, public ::testing::WithParamInterface<Format> {
protected:
  // A screen the widest face fits on; the user's files in a folder of the
  // test's own, the release notes already shown (their dialog would take the
  // clicks).
  static void SetUpTestSuite() {
    // ThreadSanitizer's own thread, found before anything is counted.
#if defined(__SANITIZE_THREAD__)
    std::printf("ThreadSanitizer's own thread: %s\n", threads::sanitizer_thread().empty()
                                                          ? "started before the counts"
                                                          : threads::sanitizer_thread().c_str());
#endif
    shared_ = std::filesystem::temp_directory_path() / ("zt41-close-" + std::to_string(::getpid()));
    std::filesystem::remove_all(shared_);
    std::filesystem::create_directories(shared_ / "ZT-41" / "Presets");
    std::ofstream(shared_ / "ZT-41" / "settings.toml") << "format = 1\nlast_version_shown = \"0.2.8\"\n";
    ::setenv("NIMBEL_WORKS_SHARED", shared_.c_str(), 1);
    // The editor marks its window each time its face is on screen.
    ::setenv("ZT41_MARK_FACE_SHOWN", "1", 1);
    server_ = new xshell_test::Xvfb({"-screen", "0", "3200x1800x24"});
    unnamed_before_ = unnamed_threads();
  }
  static void TearDownTestSuite() {
    // The server stays until the threads the editors let go have ended (at
    // most 60 s): a thread still drawing as it goes would write to a closed
    // connection, and its SIGPIPE would end the test. The window threads
    // carry the process's own name.
    for (int i = 0; i < 3000 && unnamed_threads() > unnamed_before_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    XFixture::TearDownTestSuite();
    std::error_code error;
    std::filesystem::remove_all(shared_, error);
  }

  static std::filesystem::path presets() { return shared_ / "ZT-41" / "Presets"; }

  // How many of the process's threads carry its own name (those not named
  // by the code that started them).
  static std::size_t unnamed_threads() {
    std::ifstream comm("/proc/self/comm");
    std::string own;
    std::getline(comm, own);
    return thread_names().count(own);
  }
  static inline std::size_t unnamed_before_ = 0;

  std::vector<xcb_window_t> children(xcb_window_t w) {
    xshell_test::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
    if (!tree) return {};
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    return {kids, kids + xcb_query_tree_children_length(tree.get())};
  }

  // Why the close times cannot be judged here, if they cannot (see the top).
  static std::optional<std::string> cannot_judge() {
    if (const int cores = usable_cores(); cores < 2)
      return "this process may use " + std::to_string(cores) +
             " core; the close figures (50 ms idle, 100 ms beside four busy loops) are those of two cores or more";
    return std::nullopt;
  }

  // The same, for figures measured while other processes kept the machine
  // busy (`busy`). The figures are judged in the Release build on a machine
  // nothing else keeps busy: there a close's own work is what is measured.
  // Elsewhere they are printed: under the address sanitizer its allocator
  // maps memory for a free too, and on a busy machine a map waits for the
  // process's memory map behind threads the scheduler has set aside (100-200
  // ms seen in a host's close, in no code of ours); and where other
  // processes keep every core busy, a close that waits for nothing still
  // waits for a core (130 ms seen once in the Release build with 12 threads
  // busy on 8 cores). What the close must never do, wait for the window's
  // thread, is judged in every build by the close while that thread is held.
  static std::optional<std::string> cannot_judge(bool busy) {
    if (auto why = cannot_judge()) return why;
#if defined(__SANITIZE_ADDRESS__)
    (void)busy;
    return std::string("the address sanitizer's allocator times its own work (judged in the Release build)");
#elif defined(__SANITIZE_THREAD__)
    (void)busy;
    return std::string("ThreadSanitizer makes every step many times slower (judged in the Release build)");
#else
    if (busy) return std::string("other processes keep the machine busy (judged on a machine they leave free)");
    return std::nullopt;
#endif
  }

  // Whether the close times are judged: else says why in the test's output
  // (every other check of the test is made all the same).
  static bool judged(const char* what, const std::optional<std::string>& why) {
    if (!why) return true;
    std::printf("%s: the close times above are printed, not judged: %s\n", what, why->c_str());
    return false;
  }

  // Whether other processes keep more than a core busy now.
  static bool others_busy() {
    const double busy = busy_cores(std::chrono::milliseconds(500));
    if (busy <= 1.0) return false;
    std::printf("other processes keep %.1f cores busy: the loaded figure applies\n", busy);
    return true;
  }


  // How many times the editor's window in `parent` has shown its face (the
  // mark the editor sets on its window); 0 before, or without a window.
  std::uint32_t faces_shown(xcb_window_t parent) {
    const std::vector<xcb_window_t> kids = children(parent);
    if (kids.empty()) return 0;
    static constexpr std::string_view name = "_ZT41_FACE_SHOWN";
    xshell_test::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!atom) return 0;
    xshell_test::Reply<xcb_get_property_reply_t> mark(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, kids.front(), atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!mark || mark->format != 32 || xcb_get_property_value_length(mark.get()) != 4) return 0;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(mark.get()));
  }

  // Opens the editor into a new parent window of its size; the parent, or 0.
  xcb_window_t open(Instance& in, double scale, std::uint32_t* width = nullptr) {
    const auto [w, h] = in.prepare(scale);
    if (width != nullptr) *width = w;
    if (w == 0 || h == 0) return 0;
    const xcb_window_t parent = top_level(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
    if (!in.attach(parent)) return 0;
    if (!eventually([&] { return !children(parent).empty(); })) return 0;
    return parent;
  }

  // Opens the editor at scale 1 into a new parent and waits, until `until`
  // at the latest, for its face; what the host heard so far is dropped. The
  // parent, or 0 (the failure said).
  xcb_window_t open_shown(Instance& in, Clock::time_point until) {
    const xcb_window_t parent = open(in, 1.0);
    if (parent == 0) {
      ADD_FAILURE() << "the editor did not open";
      return 0;
    }
    while (faces_shown(parent) == 0 && Clock::now() < until) in.run_for(20);
    if (faces_shown(parent) == 0) {
      ADD_FAILURE() << "the face never showed";
      return 0;
    }
    (void)in.heard();
    return parent;
  }

  // Closes the editor; the time the host's thread spent in the close (ms).
  // The editor's window is gone when the close returns, unless the close
  // gave up waiting for the server (a busy one): then soon after.
  double close(Instance& in, xcb_window_t parent, const char* what) {
    const auto t0 = Clock::now();
    in.close();
    const double ms = ms_since(t0);
    if (ms < std::chrono::duration<double, std::milli>(xshell::CLOSE_WAIT).count())
      EXPECT_TRUE(children(parent).empty()) << what << ": the editor's window outlived the close";
    else
      EXPECT_TRUE(eventually([&] { return children(parent).empty(); })) << what << ": the editor's window stays";
    xcb_destroy_window(c_, parent);
    xcb_flush(c_);
    return ms;
  }

  // The delay sequence at one scale; the close times. `builds` gets the face
  // builds started meanwhile (their threads, "zt41-face", looked for every
  // millisecond: a build takes far longer): none where every opening found
  // the face the last editor closed with and showed it at once.
  std::vector<double> sequence(Instance& in, const char* what, std::size_t& builds) {
    std::set<std::string> seen;
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done.load()) {
        for (const auto& id : thread_ids_named("zt41-face")) seen.insert(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<double> times;
    for (const int delay : SEQUENCE_MS) {
      const xcb_window_t parent = open(in, 1.0);
      EXPECT_NE(parent, 0u) << what << ": the editor did not open";
      if (parent == 0) break;
      in.run_for(delay);
      times.push_back(close(in, parent, what));
    }
    done = true;
    watch.join();
    builds = seen.size();
    return times;
  }

  static void report(const char* what, const std::vector<double>& times, const char* which = "closes") {
    const Spread s = spread(times);
    std::printf("%s: %zu %s: min %.1f ms, median %.1f ms, max %.1f ms\n", what, times.size(), which, s.min,
                s.median, s.max);
  }

  // Presses and releases the key of `keysym` (with Shift where the keysym
  // sits in the shifted column of its key); false when no key types it.
  bool type_key(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const std::uint8_t first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
    xshell_test::Reply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, first, count), nullptr));
    if (!map) return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    std::optional<std::uint8_t> code, shift;
    bool shifted = false;
    for (int k = 0; k < count; ++k)
      for (int col = 0; col < std::min(per, 2); ++col) {
        const xcb_keysym_t s = syms[k * per + col];
        if (s == 0xffe1 && !shift) shift = static_cast<std::uint8_t>(first + k);
        if (s == keysym && !code) {
          code = static_cast<std::uint8_t>(first + k);
          shifted = col == 1;
        }
      }
    if (!code || (shifted && !shift)) return false;
    if (shifted) xcb_test_fake_input(c_, XCB_KEY_PRESS, *shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_PRESS, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (shifted) xcb_test_fake_input(c_, XCB_KEY_RELEASE, *shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return true;
  }

public:
  void pointer_to(std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, x, y, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  void button(bool down) {
    xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

protected:

  void click(std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, x, y, 0);
    xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  // The run, as `zt41-host gui ZT-41.vst3 --width 3026 --wait 800
  // --click 2598,951 --type Name --key Return --wait 300` makes it: SAVE in
  // the preset bar, a name, Enter, the host closing 300 ms later, and then
  // destroying the instance, then the module's end, with `before_end` run
  // before it. The close time, and the time from the close to the instance
  // gone (ms).
  std::pair<double, double> save_and_close(Format format, const std::string& name,
                                           const std::function<void()>& before_end = {}) {
    const std::unique_ptr<Instance> in = make_instance(format);
    if (!in->ok() || !in->set_width(3026)) {
      ADD_FAILURE() << name_of(format) << ": no instance, or its width could not be set";
      return {0, 0};
    }
    std::uint32_t width = 0;
    const xcb_window_t parent = open(*in, 1.0, &width);
    if (parent == 0) {
      ADD_FAILURE() << name_of(format) << ": the editor did not open";
      return {0, 0};
    }
    EXPECT_EQ(width, 3026u);
    // As the tool does it: once the face shows (a window still in its first
    // frame as the host closes it, on a loaded machine in the sanitizer
    // build, would take none of the input), 300 ms after each action, 10 ms
    // after each key typed.
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (faces_shown(parent) == 0 && Clock::now() < until) in->run_for(20);
    EXPECT_GT(faces_shown(parent), 0u) << name_of(format) << ": the face never showed";
    in->run_for(800);
    click(2598, 951);
    in->run_for(300);
    for (const char ch : name) {
      EXPECT_TRUE(type_key(static_cast<unsigned char>(ch))) << "no key types " << ch;
      in->run_for(10);
    }
    in->run_for(300);
    EXPECT_TRUE(type_key(0xff0d));  // Return
    in->run_for(300);
    in->run_for(300);
    const auto t0 = Clock::now();
    const double close_ms = close(*in, parent, name_of(format));
    in->destroy_instance(false);
    const double gone_ms = ms_since(t0);
    if (before_end) before_end();
    in->end_module();
    return {close_ms, gone_ms};
  }

  static inline std::filesystem::path shared_;
};

// ---- The delay sequence ---------------------------------------------------------------

TEST_P(EditorClose, EveryCloseOfTheDelaySequenceReturnsAtOnceIdleAndLoaded) {
  const Format format = GetParam();
  const std::unique_ptr<Instance> in = make_instance(format);
  ASSERT_TRUE(in->ok());
  // One opening whose face is built and shown first (however long that
  // takes here): from then on each opening at this scale finds the face the
  // last one closed with.
  const xcb_window_t first = open(*in, 1.0);
  ASSERT_NE(first, 0u);
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (faces_shown(first) == 0 && Clock::now() < until) in->run_for(20);
  ASSERT_GT(faces_shown(first), 0u) << "the first opening never showed its face";
  in->run_for(300);
  close(*in, first, "first");

  const bool busy_before = others_busy();
  const std::string idle_what = std::string(name_of(format)) + " idle";
  std::size_t idle_builds = 0, loaded_builds = 0;
  const std::vector<double> idle = sequence(*in, idle_what.c_str(), idle_builds);
  report(idle_what.c_str(), idle);
  // Read before the test's own loops start.
  const bool busy = busy_before || others_busy();
  std::vector<double> loaded;
  const std::string loaded_what = std::string(name_of(format)) + " beside four busy loops";
  {
    const BusyLoops loops(4);
    ASSERT_EQ(loops.running(), 4u);
    loaded = sequence(*in, loaded_what.c_str(), loaded_builds);
  }
  report(loaded_what.c_str(), loaded);
  std::printf("%s: face build threads started over the %zu openings: %zu idle, %zu beside the loops\n",
              name_of(format), std::size(SEQUENCE_MS), idle_builds, loaded_builds);
  // The case that was slow is what is measured: closes right after openings
  // that found the kept face and show it at once (a few may have begun a
  // build before the editor closed just before parked its face).
  if (judged_at_pace(idle_what, "an editor closed just before parks its face once its thread has ended its frame, "
                                "there later than the 1 s an opening waits for it")) {
    EXPECT_LE(idle_builds, 4u) << "the openings built their faces: they did not find the kept one";
  }
  ASSERT_EQ(idle.size(), std::size(SEQUENCE_MS));
  ASSERT_EQ(loaded.size(), std::size(SEQUENCE_MS));
  if (!judged(name_of(format), cannot_judge(busy))) return;
  const double idle_figure = CLOSE_IDLE_MS;
  for (std::size_t i = 0; i < idle.size(); ++i)
    EXPECT_LE(idle[i], idle_figure) << idle_what << ": close " << i << ", " << SEQUENCE_MS[i] << " ms after opening";
  for (std::size_t i = 0; i < loaded.size(); ++i)
    EXPECT_LE(loaded[i], CLOSE_LOADED_MS) << loaded_what << ": close " << i << ", " << SEQUENCE_MS[i]
                                          << " ms after opening";
}

// ---- Quick cycles while faces are built -------------------------------------------------

// Opens and closes the editor 50 times, each close 0, 15, 60, 250 or 900 ms
// after the opening, into a fresh parent window each time, at scale factors
// 1 and 1.5 in turn, so that no opening finds the face the last one closed
// with (it would show at once): each builds its face.
TEST_P(EditorClose, QuickCyclesNeitherWaitForTheFaceNorLeaveAnythingBehind) {
  constexpr int DELAYS_MS[] = {0, 15, 60, 250, 900};
  constexpr int CYCLES = 50;
  const Format format = GetParam();
  const std::multiset<std::string> before = thread_names();
  const bool busy = others_busy();
  std::unique_ptr<Instance> in = make_instance(format);
  ASSERT_TRUE(in->ok());
  std::vector<double> times;
  int closed_while_building = 0, left_building = 0, most_builds = 0;
  {
    const BuildWatch watch;
    for (int i = 0; i < CYCLES; ++i) {
      const int delay = DELAYS_MS[static_cast<std::size_t>(i) % std::size(DELAYS_MS)];
      const xcb_window_t parent = open(*in, i % 2 == 0 ? 1.0 : 1.5);
      ASSERT_NE(parent, 0u) << "cycle " << i;
      in->run_for(delay);
      const bool building = face_builds() > 0;
      times.push_back(close(*in, parent, name_of(format)));
      const bool still = face_builds() > 0;
      if (building) {
        ++closed_while_building;
        if (still) ++left_building;
      }
    }
    most_builds = watch.most();
  }
  report(name_of(format), times);
  std::printf("%s: %d closed while a face was built, %d returned with it still running; at most %d face builds "
              "at once; resident %ld MB, at most %ld MB\n",
              name_of(format), closed_while_building, left_building, most_builds, status_mb("VmRSS"),
              status_mb("VmHWM"));
  ASSERT_GT(closed_while_building, 0) << "no close met a face being built";
  EXPECT_GT(left_building, 0) << "every close waited for the face being built";
  // However fast the editor is toggled, the builds let go stop at their next
  // step and no new build starts while too many run: the open editor's,
  // those let go, and two that have ended but are still listed (a busy
  // machine keeps an ended thread listed a while).
  EXPECT_LE(most_builds, zt41_panel::render::Building::LET_GO_LIMIT + 3) << "face builds let go pile up";
  const bool busy_around = busy || others_busy();
  if (judged(name_of(format), cannot_judge(busy_around))) {
    const double figure = CLOSE_IDLE_MS;
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_LE(times[i], figure) << "close " << i;
  }

  // What was let go ends alone: once the instance is gone, the process has
  // no thread it did not have before it (a thread that has ended stays
  // listed a moment, longer on a busy machine; one of a test before may end
  // meanwhile), and no window of the editor is left.
  in->destroy();
  in.reset();
  const auto nothing_new = [&](const std::multiset<std::string>& now) {
    for (auto it = now.begin(); it != now.end(); it = now.upper_bound(*it))
      if (now.count(*it) > before.count(*it)) return false;
    return true;
  };
  auto after = thread_names();
  for (int i = 0; i < 3000 && !nothing_new(after); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = thread_names();
  }
  EXPECT_TRUE(nothing_new(after)) << "before: " << listed(before) << "\nafter: " << listed(after);
  EXPECT_TRUE(children(screen_->root).empty()) << "a window is left on the screen";
}

// ---- A knob held as the editor closes --------------------------------------------------

const std::uint32_t GLIDE = hostwire::param_id_hash("glide");

// GLIDE (at 126, 610 on a face 3108 wide), pressed and dragged until the host
// has heard a value of the drag: what it heard.
std::vector<Instance::Heard> drag_glide(EditorClose& t, Instance& in, Clock::time_point until) {
  std::vector<Instance::Heard> heard;
  t.pointer_to(126, 610);
  in.run_for(100);
  t.button(true);
  for (std::int16_t y = 600; y >= 560; y -= 10) {
    in.run_for(40);
    t.pointer_to(126, y);
  }
  const auto sets = [&] {
    return std::count_if(heard.begin(), heard.end(), [](const Instance::Heard& h) { return h.word == "set"; });
  };
  while (sets() == 0 && Clock::now() < until) {
    in.run_for(20);
    for (auto& h : in.heard_values()) heard.push_back(std::move(h));
  }
  return heard;
}

// After a close during a drag: the host heard the gesture begin once and end
// once, the end last; the plug-in holds the value the host heard last; every
// call that must be made on the host's thread was.
void expect_drag_closed_whole(Instance& in, const std::vector<Instance::Heard>& all, const char* what) {
  const auto count = [&](const char* w) {
    return std::count_if(all.begin(), all.end(), [&](const Instance::Heard& h) { return h.word == w; });
  };
  EXPECT_EQ(count("begin"), 1) << what;
  EXPECT_EQ(count("end"), 1) << what << ": the gesture did not end with the close, once";
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().word, "end") << what;
  const auto last_set = std::find_if(all.rbegin(), all.rend(), [](const Instance::Heard& h) { return h.word == "set"; });
  ASSERT_NE(last_set, all.rend()) << what;
  EXPECT_NEAR(in.value(GLIDE), last_set->value, 1e-6) << what << ": the plug-in does not hold the value the host heard";
  EXPECT_EQ(in.calls_away(), 0u) << what << ": a call to the host away from its thread";
}

// GLIDE held and dragged as the host closes the editor: the host hears the
// gesture end by the time the close returns (the close ends it), and nothing
// of the closed editor after, although its thread, which may still be in its
// frame, ends its gestures too.
TEST_P(EditorClose, AGestureHeldAsTheEditorClosesEndsWithTheCloseAndNothingComesAfter) {
  const Format format = GetParam();
  const std::unique_ptr<Instance> in = make_instance(format);
  ASSERT_TRUE(in->ok());
  ASSERT_TRUE(in->set_width(3108));
  const auto until = Clock::now() + std::chrono::seconds(60);
  const xcb_window_t parent = open_shown(*in, until);
  ASSERT_NE(parent, 0u);
  std::vector<Instance::Heard> all = drag_glide(*this, *in, until);
  ASSERT_EQ(std::count_if(all.begin(), all.end(), [](const auto& h) { return h.word == "begin"; }), 1)
      << "the drag began no gesture";
  // The pointer still moves as the host closes the editor.
  pointer_to(126, 540);
  close(*in, parent, name_of(format));
  for (auto& h : in->heard_values()) all.push_back(std::move(h));
  expect_drag_closed_whole(*in, all, name_of(format));
  pointer_to(126, 500);
  button(false);
  in->run_for(1000);
  const std::vector<std::string> after = in->heard();
  EXPECT_TRUE(after.empty()) << "the closed editor reached the host: " << after.size() << " calls, the first "
                             << after.front();
  in->destroy();
}

// A host whose thread serves the editor nothing while it is open (a CLAP
// host that never answers the callback request and flushes only at the
// close, a VST3 host without a run loop making no call into the view): the
// plug-in holds each value as the hand moves, the next drag starts from where
// the last one ended, and by the close the host has heard both gestures
// whole, ending on the value the plug-in holds.
TEST_P(EditorClose, TheSoundFollowsADragWhateverTheHostsThreadDoes) {
  const Format format = GetParam();
  const std::unique_ptr<Instance> in = make_instance(format);
  ASSERT_TRUE(in->ok());
  ASSERT_TRUE(in->set_width(3108));
  in->serve_nothing();
  const auto until = Clock::now() + std::chrono::seconds(60);
  const xcb_window_t parent = open_shown(*in, until);
  ASSERT_NE(parent, 0u);
  const double start = in->value(GLIDE);
  // Drags GLIDE by `dy` panel units in steps, the host's thread idle; the
  // value the plug-in holds before the release.
  const auto drag = [&](std::int16_t dy) {
    pointer_to(126, 610);
    in->run_for(150);
    button(true);
    for (int i = 1; i <= 5; ++i) {
      in->run_for(60);
      pointer_to(126, static_cast<std::int16_t>(610 + dy * i / 5));
    }
    // The window handles the moves in its own time, however loaded the
    // machine.
    double held = in->value(GLIDE);
    for (int i = 0; i < 500 && (dy < 0 ? held <= start : held >= start) && Clock::now() < until; ++i) {
      in->run_for(20);
      held = in->value(GLIDE);
    }
    // Until the last move is handled: the value stands still for a second
    // (a window thread slowed down, as under a sanitizer, takes the moves in
    // bursts hundreds of milliseconds apart).
    for (double was = held - 1.0; held != was && Clock::now() < until;) {
      was = held;
      in->run_for(1000);
      held = in->value(GLIDE);
    }
    button(false);
    in->run_for(300);
    return held;
  };
  const double up = drag(-50);
  EXPECT_GT(up, start + 0.01) << "the plug-in did not follow the drag while the button was held";
  EXPECT_NEAR(in->value(GLIDE), up, 1e-6) << "the release moved the value";
  const double down = drag(20);
  EXPECT_LT(down, up - 0.001) << "the second drag did not move the value down";
  EXPECT_GT(down, start + 0.001) << "the second drag started from where the host last heard, not from the editor's own value";
  close(*in, parent, name_of(format));
  std::vector<Instance::Heard> all = in->heard_values();
  const auto count = [&](const char* w) {
    return std::count_if(all.begin(), all.end(), [&](const Instance::Heard& h) { return h.word == w; });
  };
  EXPECT_EQ(count("begin"), 2);
  EXPECT_EQ(count("end"), 2);
  const auto last_set = std::find_if(all.rbegin(), all.rend(), [](const Instance::Heard& h) { return h.word == "set"; });
  ASSERT_NE(last_set, all.rend());
  EXPECT_NEAR(last_set->value, down, 1e-6) << "the host did not hear the value the plug-in holds";
  EXPECT_EQ(in->calls_away(), 0u) << "a call to the host away from its thread";
  in->destroy();
}

// Ardour closes a plug-in's window by hiding it, the editor still open, and
// shows the same one again. GLIDE dragged and the window hidden with the
// button held, let go while hidden: the gesture ends when the button is let
// go, at the value the host heard last, which the plug-in holds; shown
// again, the pointer passing over GLIDE moves nothing, and the next drag
// continues from that value.
TEST_P(EditorClose, ADragTheHostHidesEndsWhenTheButtonIsLetGoAndTheNextContinuesFromIt) {
  const Format format = GetParam();
  const std::unique_ptr<Instance> in = make_instance(format);
  ASSERT_TRUE(in->ok());
  ASSERT_TRUE(in->set_width(3108));
  const auto until = Clock::now() + std::chrono::seconds(60);
  const xcb_window_t parent = open_shown(*in, until);
  ASSERT_NE(parent, 0u);
  std::vector<Instance::Heard> all = drag_glide(*this, *in, until);

  xcb_unmap_window(c_, parent);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  in->run_for(200);
  pointer_to(126, 300);
  button(false);
  const auto ended = [&] {
    return std::count_if(all.begin(), all.end(), [](const auto& h) { return h.word == "end"; }) > 0;
  };
  while (!ended() && Clock::now() < until) {
    in->run_for(20);
    for (auto& h : in->heard_values()) all.push_back(std::move(h));
  }
  expect_drag_closed_whole(*in, all, name_of(format));
  const double held = in->value(GLIDE);

  xcb_map_window(c_, parent);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  pointer_to(126, 610);
  in->run_for(300);
  pointer_to(126, 590);
  in->run_for(300);
  const std::vector<std::string> passing = in->heard();
  EXPECT_TRUE(passing.empty()) << "the pointer passing over the knob told the host " << passing.size()
                               << " things, the first " << passing.front();
  EXPECT_NEAR(in->value(GLIDE), held, 1e-6);

  const std::vector<Instance::Heard> next = drag_glide(*this, *in, until);
  button(false);
  const auto first_set = std::find_if(next.begin(), next.end(), [](const auto& h) { return h.word == "set"; });
  ASSERT_NE(first_set, next.end()) << "the next drag set nothing";
  EXPECT_GT(first_set->value, held) << "the next drag started below the value the plug-in held";
  in->run_for(200);
  close(*in, parent, name_of(format));
  in->destroy();
}

// A VST3 host whose beginEdit takes 50 ms (it waits for its own loop), the
// editor closed while the drag's first calls are still on their way: the
// gesture ends once, with the close, and nothing follows it.
TEST_P(EditorClose, AHostsSlowBeginEditMeetsTheCloseAndTheGestureStillEndsOnce) {
  if (GetParam() != Format::Vst3) {
    std::printf("beginEdit is VST3's: the CLAP case is the gesture held at the close\n");
    return;
  }
  const auto in = std::make_unique<Vst3Instance>();
  ASSERT_TRUE(in->ok());
  ASSERT_TRUE(in->set_width(3108));
  in->slow_begin(std::chrono::milliseconds(50));
  int ended_once = 0;
  for (int round = 0; round < 5; ++round) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    const xcb_window_t parent = open_shown(*in, until);
    ASSERT_NE(parent, 0u);
    pointer_to(126, 610);
    in->run_for(100);
    button(true);
    // The drag's first move, and the close a moment after: its begin (and
    // perhaps its value) waits, or is in the host, as the host closes.
    pointer_to(126, 590);
    in->run_for(round * 10);
    close(*in, parent, "VST3");
    std::vector<Instance::Heard> all = in->heard_values();
    button(false);
    in->run_for(300);
    EXPECT_TRUE(in->heard().empty()) << "round " << round << ": the closed editor reached the host";
    const auto begins = std::count_if(all.begin(), all.end(), [](const auto& h) { return h.word == "begin"; });
    const auto ends = std::count_if(all.begin(), all.end(), [](const auto& h) { return h.word == "end"; });
    EXPECT_EQ(begins, ends) << "round " << round << ": a gesture begun and not ended, or ended twice";
    EXPECT_LE(ends, 1) << "round " << round;
    ended_once += ends == 1 ? 1 : 0;
    if (!all.empty()) {
      EXPECT_EQ(all.back().word, "end") << "round " << round;
    }
    EXPECT_EQ(in->calls_away(), 0u) << "round " << round << ": a call to the host away from its thread";
  }
  std::printf("VST3, beginEdit of 50 ms: %d of 5 closes met a gesture begun\n", ended_once);
}

// The host destroys the instance right after the close, with the button
// still held and the pointer moving: nothing reaches it after the destroy.
TEST_P(EditorClose, AHostDestroyingTheInstanceRightAfterTheCloseHearsNothingAfter) {
  const Format format = GetParam();
  const std::unique_ptr<Instance> in = make_instance(format);
  ASSERT_TRUE(in->ok());
  ASSERT_TRUE(in->set_width(3108));
  const auto until = Clock::now() + std::chrono::seconds(60);
  const xcb_window_t parent = open_shown(*in, until);
  ASSERT_NE(parent, 0u);
  (void)drag_glide(*this, *in, until);
  pointer_to(126, 540);
  close(*in, parent, name_of(format));
  const std::size_t at_destroy = in->host_calls();
  in->destroy(true);
  for (std::int16_t y = 530; y >= 480; y -= 10) {
    pointer_to(126, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  button(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(in->host_calls(), at_destroy) << name_of(format) << ": the host was called after it destroyed the instance";
}

// ---- States loaded with the editor open ---------------------------------------------------

// A host's preset box or undo loads states with the editor open at another
// width, lower panel, or both, one after the other. The host sizes its own
// window to each size it accepts (and, the second kind, the editor's window
// too) and then tells the instance the size it gave (CLAP set_size, VST3
// onSize), which the instance answers as its own; or it refuses every size.
// After each load the editor's window, the host's and the size the instance
// tells the host are one size, the state's (for the host that refuses, the
// one before), and stay so.
TEST_P(EditorClose, AStateLoadedWithTheEditorOpenLeavesItsWindowTheHostsAndItsSizeAtOne) {
  const Format format = GetParam();
  enum class Host { SizesItsWindow, SizesBothWindows, Refuses };
  const auto height = [](std::uint32_t w, bool panel) {
    return static_cast<std::uint32_t>(std::lround((panel ? 1775.0 : 1041.0) * w / 3108.0));
  };
  const auto geometry = [&](xcb_window_t w) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    xshell_test::Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
    if (!g) return std::nullopt;
    return std::pair<std::uint32_t, std::uint32_t>{g->width, g->height};
  };
  const auto text = [](const std::optional<std::pair<std::uint32_t, std::uint32_t>>& s) {
    return s ? std::to_string(s->first) + "x" + std::to_string(s->second) : std::string("none");
  };
  struct Load {
    const char* what;
    std::uint32_t width;
    bool panel;
  };
  const std::vector<Load> loads{{"wider", 2400, true},     {"narrower", 1748, true}, {"panel off", 1748, false},
                                {"panel on", 1748, true},  {"both", 2200, false},    {"both, the other way", 1900, true}};
  for (const Host host : {Host::SizesItsWindow, Host::SizesBothWindows, Host::Refuses}) {
    SCOPED_TRACE(testing::Message() << name_of(format) << ", host " << static_cast<int>(host));
    const std::unique_ptr<Instance> in = make_instance(format);
    ASSERT_TRUE(in->ok());
    ASSERT_TRUE(in->set_width(2048, true));
    const xcb_window_t parent = open_shown(*in, Clock::now() + std::chrono::seconds(60));
    ASSERT_NE(parent, 0u);
    const std::vector<xcb_window_t> kids = children(parent);
    ASSERT_EQ(kids.size(), 1u);
    const xcb_window_t editor = kids.front();
    if (host == Host::Refuses) in->refuse_sizes();
    std::size_t served = in->asked().size();
    std::vector<std::string> refused_by_instance;
    // The host's thread: what it accepted, applied as it comes.
    const auto host_runs = [&](int ms) {
      in->run_for(ms);
      const auto asked = in->asked();
      for (; served < asked.size(); ++served) {
        if (host == Host::Refuses) continue;
        const auto [w, h] = asked[served];
        const std::uint32_t values[] = {w, h};
        xcb_configure_window(c_, parent, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        if (host == Host::SizesBothWindows)
          xcb_configure_window(c_, editor, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        if (!in->sized(w, h)) refused_by_instance.push_back(std::to_string(w) + "x" + std::to_string(h));
      }
    };
    std::pair<std::uint32_t, std::uint32_t> now{2048, height(2048, true)};
    for (const Load& load : loads) {
      SCOPED_TRACE(load.what);
      ASSERT_TRUE(in->set_width(load.width, load.panel));
      if (host != Host::Refuses) now = {load.width, height(load.width, load.panel)};
      std::optional<std::pair<std::uint32_t, std::uint32_t>> own, host_window, says;
      const auto one_size = [&] {
        own = geometry(editor);
        host_window = geometry(parent);
        says = in->size();
        return own == now && host_window == now && says == now;
      };
      const auto until = Clock::now() + std::chrono::seconds(20);
      bool settled = false;
      while (!settled && Clock::now() < until) {
        host_runs(20);
        settled = one_size();
      }
      // And it stays so (a refusal is not undone later, nor a size taken late).
      host_runs(300);
      EXPECT_TRUE(settled && one_size()) << "the state's size (or, refused, the one before) " << text(now)
                                         << ": the editor's window " << text(own) << ", the host's window "
                                         << text(host_window) << ", the size told the host " << text(says);
    }
    EXPECT_TRUE(refused_by_instance.empty())
        << "the instance refused a size the host gave its window: " << refused_by_instance.front();
    close(*in, parent, name_of(format));
  }
}

// ---- A close while the window's thread is held -------------------------------------------

// The X server held by another client (this test's connection) for a second:
// the window's thread waits in its next round trip, and whatever it was
// doing, the close returns while it is still held (no wait for the window's
// thread, only the bounded one for the server). In every build, under any
// load: a second is far beyond any wait a loaded machine adds.
TEST_P(EditorClose, ACloseReturnsWhileTheWindowsThreadIsHeldForASecond) {
  const Format format = GetParam();
  const std::unique_ptr<Instance> in = make_instance(format);
  ASSERT_TRUE(in->ok());
  const xcb_window_t parent = open(*in, 1.0);
  ASSERT_NE(parent, 0u);
  in->run_for(500);
  const auto held_at = Clock::now();
  xcb_grab_server(c_);
  xcb_flush(c_);
  std::atomic<bool> let_go{false};
  std::thread server_held([&] {
    std::this_thread::sleep_until(held_at + std::chrono::seconds(1));
    let_go = true;
    xcb_ungrab_server(c_);
    xcb_flush(c_);
  });
  // The window's thread meets the held server within a frame or two.
  in->run_for(200);
  const auto t0 = Clock::now();
  in->close();
  const double ms = ms_since(t0);
  const bool returned_while_held = !let_go.load();
  server_held.join();
  std::printf("%s: the close returned in %.1f ms, the window's thread held\n", name_of(format), ms);
  EXPECT_TRUE(returned_while_held) << name_of(format) << ": the close waited until the window's thread was let go ("
                                   << ms << " ms)";
  EXPECT_TRUE(eventually([&] { return children(parent).empty(); })) << "the window stays";
  xcb_destroy_window(c_, parent);
  xcb_flush(c_);
  in->destroy();
}

// ---- Openings while the settings file's lock is held elsewhere --------------------------

// Each opening claims the release notes under the settings file's lock; with
// another process holding it, windows closed meanwhile keep waiting on it.
// Five openings within 5 s hold the host's thread no longer than openings
// with the lock free: no opening waits for windows that are still ending.
TEST_P(EditorClose, OpeningsDoNotWaitForClosedWindowsStillEnding) {
  const Format format = GetParam();
  const bool busy = others_busy();
  const auto openings = [&](const char* what) {
    std::vector<double> times;
    const std::unique_ptr<Instance> in = make_instance(format);
    EXPECT_TRUE(in->ok());
    for (int i = 0; i < 5 && in->ok(); ++i) {
      const auto [w, h] = in->prepare(1.0);
      const xcb_window_t parent = top_level(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
      const auto t0 = Clock::now();
      const bool attached = in->attach(parent);
      times.push_back(ms_since(t0));
      EXPECT_TRUE(attached) << what << ": opening " << i;
      in->run_for(500);
      close(*in, parent, what);
    }
    in->destroy();
    report(what, times, "openings (the host's time)");
    return times;
  };
  const std::string free_what = std::string(name_of(format)) + " openings, settings free";
  const std::string held_what = std::string(name_of(format)) + " openings, settings held elsewhere";
  const std::vector<double> free = openings(free_what.c_str());
  std::vector<double> held;
  {
    HeldLock lock(shared_ / "ZT-41" / "settings.toml.lock");
    ASSERT_TRUE(lock.held());
    held = openings(held_what.c_str());
  }
  ASSERT_EQ(held.size(), 5u);
  // A wait for ending windows (two seconds, once three were ending) holds
  // the host far beyond any opening's own work, on any machine.
  if (judged_at_pace(held_what, "an opening's own work takes seconds there on a loaded machine, as long as the wait "
                                "looked for")) {
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_LT(held[i], 1000.0) << "opening " << i;
  }
  const bool busy_around = busy || others_busy();
  if (!judged(name_of(format), cannot_judge(busy_around))) return;
  const double slowest_free = *std::max_element(free.begin(), free.end());
  for (std::size_t i = 0; i < held.size(); ++i)
    EXPECT_LE(held[i], slowest_free + 50.0) << "opening " << i << " held the host longer than a free one";
}

// ---- A window that cannot be made --------------------------------------------------------

// A parent window id that does not exist on the server, and no server at
// all: the host is told no editor shows (CLAP set_parent false, VST3
// attached kResultFalse).
TEST_P(EditorClose, AWindowThatCannotBeMadeIsRefusedToTheHost) {
  const Format format = GetParam();
  const std::unique_ptr<Instance> in = make_instance(format);
  ASSERT_TRUE(in->ok());
  // A window of this client's, destroyed: its id names no window.
  const xcb_window_t gone = top_level(10, 10);
  xcb_destroy_window(c_, gone);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  (void)in->prepare(1.0);
  EXPECT_FALSE(in->attach(gone)) << name_of(format) << ": a window id that does not exist";
  in->close();
  const char* was = std::getenv("DISPLAY");
  const std::string saved = was != nullptr ? was : "";
  ::setenv("DISPLAY", ":9998", 1);  // no server there
  (void)in->prepare(1.0);
  EXPECT_FALSE(in->attach(screen_->root)) << name_of(format) << ": no server";
  in->close();
  if (was != nullptr) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
  // The instance opens its editor once there is a window to open it in.
  const xcb_window_t parent = open(*in, 1.0);
  EXPECT_NE(parent, 0u);
  if (parent != 0) close(*in, parent, name_of(format));
  in->destroy();
}

// ---- A close while a preset save waits for the folder's lock --------------------------

TEST_P(EditorClose, ACloseWhileAPresetSaveWaitsForTheLockReturnsAtOnce) {
  const Format format = GetParam();
  const bool busy = others_busy();
  const std::string locked_name = format == Format::Clap ? "Name" : "Named";
  const std::string free_name = format == Format::Clap ? "Free" : "Freed";
  std::pair<double, double> locked, free;
  {
    HeldLock lock(presets() / ".lock");
    ASSERT_TRUE(lock.held());
    // Let go as the module ends: the end makes the save that waits.
    locked = save_and_close(format, locked_name, [&] { lock.release(); });
  }
  const bool locked_saved = std::filesystem::exists(presets() / (locked_name + ".toml"));
  free = save_and_close(format, free_name);
  std::printf("%s: the close while the save waits for the lock %.1f ms, with the instance destroyed %.1f ms; "
              "with the folder free %.1f ms and %.1f ms\n",
              name_of(format), locked.first, locked.second, free.first, free.second);
  // The clicks and keys do save a preset, and the save waiting at the close
  // is made at the end.
  if (judged_at_pace(std::string(name_of(format)) + ": the saves",
                     "the host closes 600 ms after Return, and a frame of the drawer takes the window's thread "
                     "seconds there: it may not have taken the keys by then")) {
    EXPECT_TRUE(locked_saved) << "the waiting save was lost at the end";
    EXPECT_TRUE(std::filesystem::exists(presets() / (free_name + ".toml"))) << "the save never ran";
  }
  const bool busy_around = busy || others_busy();
  if (!judged(name_of(format), cannot_judge(busy_around))) return;
  const double figure = CLOSE_IDLE_MS;
  EXPECT_LE(locked.first, figure);
  EXPECT_LE(free.first, figure);
  EXPECT_LE(locked.second, free.second + 1000) << "closing waited for the lock";
}

// ---- Memory over many openings ------------------------------------------------------------

// Opens the editor at scale 1, shows its face and closes it, 40 times in
// one instance, as a user toggling it through a session does. Each window
// draws on threads of its own, and each new thread may get a heap of its
// own from the C library (up to eight per core), which keeps what was freed
// there: the editor's buffers large enough to matter are mapped apart and
// unmapped as they go (the canvas library's tests look at each). Once the
// threads of the closed windows have ended (the process back to the threads
// and descriptors it had before, but for the watch of the face kept for the
// next opening), the resident size after the 40th close is at most 40 MB
// above that after the 5th: a window's frame at this screen's size alone is
// 10 MB or more, so a buffer of each window left behind goes past it. (The
// heaps of the threads fill within the first openings here, and the
// reading moves by some 20 MB with what is kept for the next opening: the
// heaps' part is judged buffer by buffer in the canvas library's tests, and
// measured over hundreds of openings with zt41-editor-cycles.) Under the
// address sanitizer, its allocator (no heap per thread) and its shadow
// memory make the resident size another figure, and so do ThreadSanitizer's:
// printed there, judged in the Release build; the threads and descriptors
// are judged in every build.
TEST_P(EditorClose, OpeningAndClosingTheEditorManyTimesGivesItsMemoryBack) {
  constexpr int WARM = 5, CYCLES = 40;
  constexpr long BOUND_MB = 40;
  const Format format = GetParam();
  const auto descriptors = [] {
    std::error_code error;
    const auto fds = std::filesystem::directory_iterator("/proc/self/fd", error);
    return std::distance(begin(fds), end(fds));
  };
  std::unique_ptr<Instance> in = make_instance(format);
  ASSERT_TRUE(in->ok());
  // Waits (60 s at most) until every thread the closed windows left has
  // ended (one may stay: the watch of the face kept for the next opening)
  // and the process holds the descriptors it held before the first opening.
  const std::size_t threads_before = thread_names().size();
  const long fds_before = descriptors();
  const auto settled = [&] {
    const auto done = [&] { return thread_names().size() <= threads_before + 1 && descriptors() == fds_before; };
    for (int i = 0; i < 3000 && !done(); ++i) in->run_for(20);
    return done();
  };
  const auto left = [&] {
    return "threads " + listed(thread_names()) + "(" + std::to_string(threads_before) + " before); descriptors " +
           std::to_string(descriptors()) + " (" + std::to_string(fds_before) + " before)";
  };
  long warm_mb = 0;
  for (int i = 1; i <= CYCLES; ++i) {
    const xcb_window_t parent = open_shown(*in, Clock::now() + std::chrono::seconds(60));
    ASSERT_NE(parent, 0u) << "cycle " << i;
    in->run_for(100);
    close(*in, parent, name_of(format));
    in->run_for(200);
    if (i == WARM) {
      EXPECT_TRUE(settled()) << "after " << i << " closes: " << left();
      warm_mb = status_mb("VmRSS");
    }
  }
  EXPECT_TRUE(settled()) << "after " << CYCLES << " closes: " << left();
  const long end_mb = status_mb("VmRSS");
  std::printf("%s: resident %ld MB after %d closes, %ld MB after %d (%+ld MB), peak %ld MB\n", name_of(format),
              warm_mb, WARM, end_mb, CYCLES, end_mb - warm_mb, status_mb("VmHWM"));
#if defined(__SANITIZE_ADDRESS__)
  std::printf("%s: the resident sizes above are printed, not judged: the address sanitizer's allocator keeps no "
              "heap per thread and its shadow memory counts in them (the Release build judges them against %ld MB)\n",
              name_of(format), BOUND_MB);
#elif defined(__SANITIZE_THREAD__)
  std::printf("%s: the resident sizes above are printed, not judged: ThreadSanitizer's allocator and its shadow "
              "memory count in them (the Release build judges them against %ld MB)\n",
              name_of(format), BOUND_MB);
#else
  EXPECT_LE(end_mb - warm_mb, BOUND_MB) << "the closed editors' memory stayed with the host";
#endif
  in->destroy();
}

INSTANTIATE_TEST_SUITE_P(Formats, EditorClose, ::testing::Values(Format::Clap, Format::Vst3),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(name_of(info.param)); });

} // namespace
