// Block processing: events, learned-controller glides, the AUTO GAIN make-up,
// chunked rendering, meters and the helper wake-up. Audio thread only: no
// allocation, no blocking lock, no thread start.
#include <algorithm>
#include <cmath>

#include "zt41/modulation.hpp"
#include "zt41_plugin/learn_target.hpp"
#include "zt41_plugin/saturate.hpp"
#include "zt41_plugin/zt41.hpp"
#include "zt41_rt/thread.hpp"

namespace zt41_plugin {
namespace {

// A meter value as published: positive finite floats (subnormals included)
// as they are, anything else 0.
float meter_value(float v) noexcept { return std::isfinite(v) && v > 0.0f ? v : 0.0f; }

} // namespace

void Zt41::expire_glides() noexcept {
  if (glide_count == 0) return;
  for (std::size_t j = 0; j < glides.size(); ++j) {
    snapshot::CcGlide& g = glides[j];
    if (!g.active) continue;
    const hostwire::params::FloatParam* p = learn::knob_param(*params_, j);
    // The parameter is read as the snapshot reads it (host modulation
    // included), as `to` was: a modulated parameter does not end its glide.
    if (p == nullptr || g.elapsed >= g.length || snapshot::plain_value(*p) != g.to) {
      g = snapshot::CcGlide{};
      --glide_count;
    }
  }
}

void Zt41::take_snapshot() noexcept {
  engine.set(snapshot::controls_with(*params_, snapshot::GlideReader{glides, glide_count}));
}

void Zt41::follow_curve() noexcept {
  const auto reading = params_->drive_curve.read(curve_generation);
  if (!reading) return;
  curve_generation = reading->generation;
  engine.auto_gain_points = reading->db;
  const double m = engine::makeup(engine.controls.auto_gain, engine.controls.drive, reading->db);
  if (m != engine.makeup_target) {
    engine.makeup_target = m;
    // A curve the helper thread just measured moves slowly; a loaded one fast.
    engine.makeup_coefficient = reading->matched ? engine.makeup_slow : engine.makeup_fast;
  }
}

hostwire::plugin::ProcessResult Zt41::process(hostwire::buffer::Buffer& buffer, hostwire::plugin::AuxBuffers aux,
                                              hostwire::context::process::ProcessContext& context) noexcept {
  if (!prepared() && play_unprepared(buffer, aux, context)) return hostwire::plugin::ProcessResult::keep_alive();
  if (reset_waiting_) reset_engine();
  const std::size_t n = buffer.samples();

  expire_glides();
  follow_curve();
  take_snapshot();
  // The first block after a preparation: keys still held start now, with
  // the parameters set meanwhile already in the snapshot.
  if (!kept_.empty()) kept_.deliver(engine);
  local_events();

  if (context.render_mode() == hostwire::audio_setup::RenderMode::Offline) {
    engine.deadline.reset();
  } else {
    const double seconds = 0.75 * static_cast<double>(n) / sample_rate;
    if (std::isfinite(seconds) && seconds >= 0.0) {
      engine.deadline = zt41_rt::now_ns() + saturate<std::uint64_t>(seconds * 1e9);
    } else {
      engine.deadline.reset();
    }
  }

  engine.follow_crew();

  const hostwire::buffer::Buffer* input = nullptr;
  if (!aux.inputs.empty() && aux.inputs[0].channels() > 0) input = &aux.inputs[0];
  const std::size_t outputs = buffer.channels();

  std::optional<hostwire::midi::NoteEvent> next = context.pop_event();
  bool glided = false;
  std::size_t i = 0;
  while (i < n) {
    bool learned = false;
    while (next && next->timing() <= i) {
      learned = midi(*next, context) || learned;
      next = context.pop_event();
    }
    if (glide_count > 0 || glided || learned) {
      expire_glides();
      take_snapshot();
    }
    std::size_t e = std::min(n, i + CHUNK);
    if (next) e = std::min<std::size_t>(e, next->timing());
    if (glide_count > 0) e = std::min(e, i + GLIDE_CHUNK);
    const std::size_t len = e - i;

    std::span<const float> in;
    if (input != nullptr) {
      const std::size_t channels = input->channels();
      const auto count = static_cast<float>(channels);
      for (std::size_t s = 0; s < len; ++s) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
          const std::span<float> ch = input->channel(c);
          const float v = i + s < ch.size() ? ch[i + s] : 0.0f;
          if (std::isfinite(v)) sum += v;
        }
        input_[s] = sum / count;
      }
      in = std::span<const float>(input_.data(), len);
    }

    if (outputs >= 2 && buffer.channel(0).size() >= e && buffer.channel(1).size() >= e) {
      engine.render(in, buffer.channel(0).subspan(i, len), buffer.channel(1).subspan(i, len));
    } else {
      engine.render(in, std::span<float>(left_.data(), len), std::span<float>(right_.data(), len));
      if (outputs >= 1 && buffer.channel(0).size() >= e) {
        const std::span<float> out = buffer.channel(0).subspan(i, len);
        for (std::size_t s = 0; s < len; ++s) out[s] = (left_[s] + right_[s]) * 0.5f;
      }
    }

    if (glide_count > 0) {
      glided = true;
      for (snapshot::CcGlide& g : glides) {
        if (!g.active) continue;
        g.elapsed = saturate<std::uint32_t>(static_cast<double>(g.elapsed) + static_cast<double>(len));
      }
      expire_glides();
    } else {
      glided = false;
    }
    i = e;
  }
  while (next) {
    midi(*next, context);
    next = context.pop_event();
  }

  notes_->publish_held(sources.merged());
  const float overload = engine.end_block(n);
  publish_meters(buffer, n, overload);

  const std::uint32_t flags =
      (engine.spares_wanted ? helper::MEND : 0u) | (engine.crew_wanted ? helper::SERVE : 0u);
  engine.spares_wanted = false;
  engine.crew_wanted = false;
  if (helper && flags != 0) helper->wake(flags);
  return hostwire::plugin::ProcessResult::keep_alive();
}

bool Zt41::play_unprepared(hostwire::buffer::Buffer& buffer, hostwire::plugin::AuxBuffers aux,
                           hostwire::context::process::ProcessContext& context) noexcept {
  // An offline render never starts without the full voice: it has no
  // deadline, so the block waits for the preparing thread.
  if (context.render_mode() == hostwire::audio_setup::RenderMode::Offline) {
    await_prepared();
    return false;
  }
  // Marks the silence for the preparing thread to report once it is done;
  // the preparation may have ended just now.
  int stage = PREPARING;
  if (!stage_.compare_exchange_strong(stage, SILENCED, std::memory_order_acq_rel, std::memory_order_acquire) &&
      stage == READY)
    return false;
  for (std::size_t c = 0; c < buffer.channels(); ++c) std::ranges::fill(buffer.channel(c), 0.0f);
  for (hostwire::buffer::Buffer& out : aux.outputs)
    for (std::size_t c = 0; c < out.channels(); ++c) std::ranges::fill(out.channel(c), 0.0f);
  // The events are taken as usual, but what they say for the engine is kept
  // (which keys are held, bend, wheel, resets) and handed to it by the first
  // block after the preparation; parameter changes and learned controllers
  // reach the parameters as usual.
  keeping_ = true;
  local_events();
  while (const auto e = context.pop_event()) midi(*e, context);
  keeping_ = false;
  // Learned-controller glides run their time as if played.
  const std::size_t n = buffer.samples();
  for (snapshot::CcGlide& g : glides) {
    if (g.active) g.elapsed = saturate<std::uint32_t>(static_cast<double>(g.elapsed) + static_cast<double>(n));
  }
  expire_glides();
  notes_->publish_held(sources.merged());
  return true;
}

void Zt41::publish_meters(const hostwire::buffer::Buffer& buffer, std::size_t n, float overload) noexcept {
  editor::Meters& m = *meters_;
  editor::Meters::store(m.overload, overload);

  double f = engine.controls.bend_range / 8.07;
  f = std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
  editor::Meters::store(m.pitch, static_cast<float>(0.5 + 0.5 * static_cast<double>(engine.bend) * f));
  editor::Meters::store(m.modulation,
                        static_cast<float>(zt41::modulation::midi_wheel(static_cast<double>(engine.wheel))));

  std::uint32_t lamps = 0;
  if (engine.poly() || engine.unison()) {
    for (std::size_t l = 0; l < engine.lanes.size() && l < 32; ++l) {
      if (engine.lanes[l].sounding) lamps |= std::uint32_t{1} << l;
    }
  } else if (!engine.held_keys.empty()) {
    const std::uint64_t at = engine.controls.detune <= 0.0 ? std::min<std::uint64_t>(engine.lamp, 9) : 0;
    lamps = std::uint32_t{1} << at;
  }
  m.lamps.store(lamps, std::memory_order_relaxed);

  if (m.watchers.load(std::memory_order_relaxed) == 0) return;
  float peak = 0.0f;
  for (std::size_t c = 0; c < buffer.channels(); ++c) {
    const std::span<float> ch = buffer.channel(c);
    const std::size_t len = std::min(ch.size(), n);
    for (std::size_t s = 0; s < len; ++s) {
      const float a = std::fabs(ch[s]);
      if (a > peak) peak = a; // NaN compares false and is skipped
    }
  }
  for (std::size_t l = 0; l < editor::METER_LANES && l < engine.meters.size(); ++l) {
    editor::Meters::raise(m.lanes[l], meter_value(engine.meters[l]));
  }
  editor::Meters::raise(m.output, meter_value(peak));
}

} // namespace zt41_plugin
