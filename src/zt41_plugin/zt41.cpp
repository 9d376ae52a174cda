// The plug-in object's life: construction, activation, reset and deactivation.
#include "zt41_plugin/zt41.hpp"

#include "zt41_plugin/editor/editor_object.hpp"
#include "zt41_plugin/library/later.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "hostwire/log.hpp"

#include "zt41_plugin/compat.hpp"
#include "zt41_plugin/saturate.hpp"
#include "zt41_plugin/settings.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin {

namespace {

// The voice rates whose build a preparation thread is running. A thread
// whose rate is being built by another waits for that build instead of
// queueing behind it, and gives up once its preparation is cancelled: an
// instance made and destroyed many times during one build leaves no thread
// behind for each. Never destroyed: threads let go may use it at exit.
struct Builds {
  zt41_rt::held::Mutex lock{"the voice builds"};
  std::condition_variable done; // a build ended, or a preparation was cancelled
  std::vector<double> running;
};
Builds& builds() {
  static Builds& b = *new Builds;
  return b;
}

} // namespace

bool Zt41::build_once(double voice_rate, const std::function<void(double)>& build, const std::atomic<int>& claim) {
  Builds& b = builds();
  {
    zt41_rt::held::Lock lock(b.lock);
    const auto building = [&] { return std::ranges::find(b.running, voice_rate) != b.running.end(); };
    b.done.wait(lock.native(), [&] { return !building() || claim.load(std::memory_order_acquire) == Preparation::CANCELLED; });
    // Cancelled while another thread builds the voice: nothing left to do. A
    // thread with no build to wait for builds, cancelled or not: the voice
    // is the process's, for the next instance at the rate.
    if (building()) return false;
    b.running.push_back(voice_rate);
  }
  // Ends the entry whether or not the build throws.
  struct Ended {
    Builds& b;
    double rate;
    ~Ended() {
      {
        std::lock_guard lock(b.lock);
        b.running.erase(std::ranges::find(b.running, rate));
      }
      b.done.notify_all();
    }
  } ended{b, voice_rate};
  // A voice already built is copied at once.
  build(voice_rate);
  return true;
}

void Zt41::wake_builds() {
  Builds& b = builds();
  // Taken so that a thread between its check and its wait sees the change.
  { std::lock_guard lock(b.lock); }
  b.done.notify_all();
}

std::uint32_t samples_in_10ms(double rate) noexcept {
  // std::round rounds halves away from zero; NaN stays NaN and saturates to 0.
  const std::uint32_t n = saturate<std::uint32_t>(std::round(rate * 0.01));
  return n < 1 ? 1 : n;
}

Zt41::Zt41()
    : params_(std::make_shared<params::Zt41Params>()),
      meters_(std::make_shared<editor::Meters>()),
      notes_(std::make_shared<local_notes::LocalNotes>()) {}

Zt41::~Zt41() {
  end_preparation();
  // The helper serves the engine's crew: it stops before the engine goes.
  helper.reset();
}

std::unique_ptr<hostwire::editor::Editor> Zt41::editor(hostwire::plugin::AsyncExecutor executor) {
  params_->mark_dirty = executor.mark_dirty;
  params_->midi_map->on_change(executor.mark_dirty);
  return editor::Zt41Editor::with_notes(params_, meters_, notes_);
}

std::function<void()> Zt41::task_executor() {
  return [] {};
}

void Zt41::filter_state(hostwire::state::PluginState& state) { compat::filter_state(state); }

void Zt41::module_end() { library::Later::process().end(); }

bool Zt41::initialize(const hostwire::audio_setup::AudioIOLayout&, const hostwire::audio_setup::BlockSetup& setup,
                      hostwire::context::init::InitContext&) {
  end_preparation();
  const settings::Settings s = settings::Settings::read(settings::file());
  params_->hardware_dials->store(s.frequency_dials == settings::FrequencyDials::Hardware,
                                 std::memory_order_relaxed);

  const double rate = static_cast<double>(setup.sample_rate);
  sample_rate = rate;
  samples_per_10ms = samples_in_10ms(rate);
  clear_glides();

  // The block period bounds how long workers may take; a rate that gives no
  // finite positive period plans without one.
  const double period = static_cast<double>(setup.max_buffer_size < 1 ? 1 : setup.max_buffer_size) / rate;
  std::optional<std::uint64_t> period_ns;
  if (std::isfinite(period) && period > 0.0) period_ns = saturate<std::uint64_t>(period * 1e9);
  const std::uint64_t seed = params_->noise_seed->load(std::memory_order_relaxed);

  // The first preparation at a rate in the process builds the voice and the
  // tables it shares: a second or more of CPU; later ones copy it. In real
  // time the host's main thread does not wait for that: the engine is
  // prepared on a thread of its own while blocks play silence. An offline
  // render has no deadline and gets the full voice.
  const bool valid = rate >= 1.0 && rate <= 1e7;
  const double voice_rate = valid ? rate * engine::oversampling(rate) : 0.0;
  const bool built = !valid || zt41::voice::Voice::has_prototype(voice_rate);
  if (built || setup.process_mode == hostwire::audio_setup::RenderMode::Offline) {
    if (!built) {
      char line[128];
      std::snprintf(line, sizeof line, "zt41: the offline activation waits while the voice for %g Hz is built", rate);
      hostwire::log::info(line);
    }
    prepare_engine(seed, rate, period_ns);
    return true;
  }
  auto prep = std::make_shared<Preparation>();
  stage_.store(PREPARING, std::memory_order_relaxed);
  const zt41_rt::Denormals mode = zt41_rt::denormals();
  // The thread holds its claim word and the build function itself; `this`
  // only once it has claimed the engine, which `end_preparation` waits for.
  auto started = zt41_rt::spawn("zt41-prepare", [this, prep, build = build_voice, voice_rate, seed, rate,
                                                 period_ns, mode] {
    const zt41_rt::DenormalsScope same(mode);
    const std::uint64_t t0 = zt41_rt::now_ns();
    try {
      // The voice of the rate first (the long part): process-wide, nothing of
      // this instance is touched, so a deactivation meanwhile need not wait.
      if (!build_once(voice_rate, build, prep->claim)) return;
      int open = Preparation::OPEN;
      if (!prep->claim.compare_exchange_strong(open, Preparation::CLAIMED, std::memory_order_acq_rel)) return;
      prepare_engine(seed, rate, period_ns);
    } catch (const std::exception& e) {
      // Out of memory: the engine keeps what it had (no lanes: silence).
      hostwire::log::error(std::string("zt41: the voice could not be prepared: ") + e.what());
      int open = Preparation::OPEN;
      if (!prep->claim.compare_exchange_strong(open, Preparation::CLAIMED, std::memory_order_acq_rel) &&
          open == Preparation::CANCELLED)
        return;
    }
    const double ms = static_cast<double>(zt41_rt::now_ns() - t0) * 1e-6;
    // The engine goes to the audio thread; an offline block waiting for it wakes.
    const int was = stage_.exchange(READY, std::memory_order_acq_rel);
    stage_.notify_all();
    if (was == SILENCED) {
      char line[192];
      std::snprintf(line, sizeof line,
                    "zt41: realtime blocks played silence while the voice for %g Hz was built (%.0f ms); "
                    "notes held meanwhile start now",
                    rate, ms);
      hostwire::log::info(line);
    }
  });
  if (started) {
    preparing_thread_.emplace(std::move(*started));
    preparing_ = std::move(prep);
  } else {
    // No thread to be had: prepare here.
    stage_.store(READY, std::memory_order_relaxed);
    prepare_engine(seed, rate, period_ns);
  }
  return true;
}

void Zt41::prepare_engine(std::uint64_t seed, double rate, std::optional<std::uint64_t> period_ns) {
  engine.set(snapshot::controls(*params_));
  engine.prepare(seed, rate);
  engine.calibrate_with(params_->drive_curve);
  if (!helper) {
    auto started = helper::Helper::start(engine.spares, helper::crew_of(engine.crew), params_->drive_curve);
    if (started) helper.emplace(std::move(*started));
  }
  engine.start_workers(std::numeric_limits<unsigned>::max(), period_ns);
}

void Zt41::end_preparation() {
  if (!preparing_) return;
  int open = Preparation::OPEN;
  if (preparing_->claim.compare_exchange_strong(open, Preparation::CANCELLED, std::memory_order_acq_rel)) {
    // Still building the voice: the thread finishes that alone (the voice
    // stays built for the process) and leaves the instance as it is; its
    // handle is let go, so nothing here ever waits for it.
    preparing_thread_.reset();
    preparing_.reset();
    wake_builds();
    stage_.store(READY, std::memory_order_release);
    stage_.notify_all();
    return;
  }
  // The thread has the engine (copies of a built voice: milliseconds).
  preparing_thread_->join();
  preparing_thread_.reset();
  preparing_.reset();
}

void Zt41::await_prepared() const noexcept {
  for (int s; (s = stage_.load(std::memory_order_acquire)) != READY;) stage_.wait(s, std::memory_order_acquire);
}

void Zt41::new_generation() noexcept {
  const std::uint64_t g = notes_->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  stamp = local_notes::stamp_of(g);
  sources.clear();
  notes_->publish_held({0, 0});
}

void Zt41::clear_glides() noexcept {
  glides.fill(snapshot::CcGlide{});
  glide_count = 0;
}

void Zt41::reset() noexcept {
  // What events said before the reset is over with it.
  kept_.clear();
  new_generation();
  clear_glides();
  // The engine is the preparing thread's until it is done: the first block
  // after applies the reset.
  if (!prepared()) {
    reset_waiting_ = true;
    return;
  }
  reset_engine();
}

void Zt41::reset_engine() noexcept {
  reset_waiting_ = false;
  engine.set(snapshot::controls(*params_));
  engine.event(local_notes::plain_event(local_notes::EventKind::AllNotesOff));
  engine.event(local_notes::plain_event(local_notes::EventKind::ResetControllers));
}

void Zt41::deactivate() {
  end_preparation();
  engine.plan_empty();
}

} // namespace zt41_plugin
