// The plug-in object's life: construction, activation, reset and deactivation.
#include "zt41_plugin/zt41.hpp"

#include "zt41_plugin/editor/editor_object.hpp"

#include <cmath>
#include <limits>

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

bool Zt41::initialize(const hostwire::audio_setup::AudioIOLayout&, const hostwire::audio_setup::BlockSetup& setup,
                      hostwire::context::init::InitContext&) {
  const settings::Settings s = settings::Settings::read(settings::file());
  params_->hardware_dials->store(s.frequency_dials == settings::FrequencyDials::Hardware,
                                 std::memory_order_relaxed);

  engine.set(snapshot::controls(*params_));
  const double rate = static_cast<double>(setup.sample_rate);
  engine.prepare(params_->noise_seed->load(std::memory_order_relaxed), rate);
  sample_rate = rate;
  samples_per_10ms = samples_in_10ms(rate);
  clear_glides();

  engine.calibrate_with(params_->drive_curve);
  if (!helper) {
    auto started = helper::Helper::start(engine.spares, helper::crew_of(engine.crew), params_->drive_curve);
    if (started) helper.emplace(std::move(*started));
  }

  // The block period bounds how long workers may take; a rate that gives no
  // finite positive period plans without one.
  const double period = static_cast<double>(setup.max_buffer_size < 1 ? 1 : setup.max_buffer_size) / rate;
  std::optional<std::uint64_t> period_ns;
  if (std::isfinite(period) && period > 0.0) period_ns = saturate<std::uint64_t>(period * 1e9);
  engine.start_workers(std::numeric_limits<unsigned>::max(), period_ns);
  return true;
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
  engine.set(snapshot::controls(*params_));
  engine.event(local_notes::plain_event(local_notes::EventKind::AllNotesOff));
  engine.event(local_notes::plain_event(local_notes::EventKind::ResetControllers));
}

void Zt41::deactivate() { engine.plan_empty(); }

} // namespace zt41_plugin
