// The plug-in object's life: construction, activation, reset and deactivation.
#include "zt41_plugin/zt41.hpp"

#include "zt41_plugin/editor/editor_object.hpp"

#include <algorithm>
#include <cmath>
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

namespace zt41_plugin {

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
  for (const auto& r : retired_) r->thread->join();
  // The helper serves the engine's crew: it stops before the engine goes.
  helper.reset();
}

namespace {

// Off by default so that a program driving the object directly gets a
// prepared engine from `initialize`; the module entry turns it on.
std::atomic<bool> BACKGROUND{false};

// Host rates (Hz) at which an engine has been prepared in the process: a
// preparation at one of them copies voices already built (milliseconds), at
// any other it builds them (seconds). Never destroyed: a preparing thread
// may use it while the process exits.
struct Warm {
  std::mutex lock;
  std::vector<double> rates;
};
Warm& warm() {
  static Warm& w = *new Warm;
  return w;
}

bool is_warm(double rate) {
  Warm& w = warm();
  std::lock_guard guard(w.lock);
  return std::ranges::find(w.rates, rate) != w.rates.end();
}

void mark_warm(double rate) {
  Warm& w = warm();
  std::lock_guard guard(w.lock);
  if (std::ranges::find(w.rates, rate) == w.rates.end()) w.rates.push_back(rate);
}

} // namespace

void Zt41::prepare_in_background(bool on) noexcept { BACKGROUND.store(on, std::memory_order_relaxed); }

std::unique_ptr<hostwire::editor::Editor> Zt41::editor(hostwire::plugin::AsyncExecutor executor) {
  params_->mark_dirty = executor.mark_dirty;
  params_->midi_map->on_change(executor.mark_dirty);
  return editor::Zt41Editor::with_notes(params_, meters_, notes_);
}

std::function<void()> Zt41::task_executor() {
  return [] {};
}

void Zt41::filter_state(hostwire::state::PluginState& state) { compat::filter_state(state); }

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

  // The first preparation at a rate in the process builds the voices and the
  // tables they share: seconds of CPU; later ones copy them. In real time the
  // host's main thread does not wait for that: the engine is prepared on a
  // thread of its own while blocks play silence. An offline render has no
  // deadline and gets the full voice.
  const bool later = BACKGROUND.load(std::memory_order_relaxed) &&
                     setup.process_mode != hostwire::audio_setup::RenderMode::Offline && rate >= 1.0 &&
                     rate <= 1e7 && !is_warm(rate);
  if (!later) {
    prepare_engine(seed, rate, period_ns);
    return true;
  }
  auto prep = std::make_unique<Preparation>();
  Preparation* const at = prep.get();
  stage_.store(PREPARING, std::memory_order_relaxed);
  const zt41_rt::Denormals mode = zt41_rt::denormals();
  auto started = zt41_rt::spawn("zt41-prepare", [this, at, seed, rate, period_ns, mode] {
    const zt41_rt::DenormalsScope same(mode);
    const std::uint64_t t0 = zt41_rt::now_ns();
    try {
      // The voice of the rate first (seconds): process-wide, nothing of this
      // instance is touched, so a deactivation meanwhile need not wait.
      (void)zt41::voice::Voice::prototype(rate * engine::oversampling(rate));
      int open = Preparation::OPEN;
      if (!at->claim.compare_exchange_strong(open, Preparation::CLAIMED, std::memory_order_acq_rel)) return;
      prepare_engine(seed, rate, period_ns);
    } catch (const std::exception& e) {
      // Out of memory: the engine keeps what it had (no lanes: silence).
      hostwire::log::error(std::string("zt41: the voice could not be prepared: ") + e.what());
      int open = Preparation::OPEN;
      if (!at->claim.compare_exchange_strong(open, Preparation::CLAIMED, std::memory_order_acq_rel) &&
          open == Preparation::CANCELLED)
        return;
    }
    const double ms = static_cast<double>(zt41_rt::now_ns() - t0) * 1e-6;
    // The engine goes to the audio thread; an offline block waiting for it wakes.
    const int was = stage_.exchange(READY, std::memory_order_acq_rel);
    stage_.notify_all();
    if (was == SILENCED) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "zt41: realtime blocks played silence while the voice for %g Hz was built (%.0f ms)", rate, ms);
      hostwire::log::info(line);
    }
  });
  if (started) {
    prep->thread.emplace(std::move(*started));
    preparing_ = std::move(prep);
  } else {
    // No thread to be had: prepare here, as without background preparation.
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
  if (engine.rate == rate && !engine.lanes.empty()) mark_warm(rate);
}

void Zt41::end_preparation() {
  if (!preparing_) return;
  int open = Preparation::OPEN;
  if (preparing_->claim.compare_exchange_strong(open, Preparation::CANCELLED, std::memory_order_acq_rel)) {
    // Still building the voice: the thread finishes that alone and leaves
    // the engine as it is; it is joined with the instance.
    retired_.push_back(std::move(preparing_));
    stage_.store(READY, std::memory_order_release);
    return;
  }
  // The thread has the engine (copies of a built voice: milliseconds).
  preparing_->thread->join();
  preparing_.reset();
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
