/*
 * Measures the loudness of a fixed phrase by playing lanes offline and feeding their sum to a
 * weighting filter. The constructor normalises the controls and builds the lanes once; each
 * `energy` call plays copies, so one result cannot affect the next. The phrase is cut into pieces
 * that break at the key release, which lets one held flag serve a whole piece.
 */
#include "zt41_plugin/engine/probe.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "kelmer_stereo/auto_gain.hpp"
#include "zt41_plugin/engine/engine.hpp"

namespace zt41_plugin::engine {
namespace {

Controls adjusted(Controls c) noexcept {
  c.width = 0.0;
  c.detune = 0.0;
  c.poly = true;
  c.unison = false;
  return c;
}

Playing probe_lane(std::size_t j, const Controls& c, double rate) {
  Playing p = made_playing(Probe::SEED, j, rate);
  p.scratch.reset(); // never split over part threads
  fit_panel(p, c.panel, c);
  return p;
}

// A fresh copy of a lane that has never played.
Playing copy_of(const Playing& p, double rate) {
  // Gates, gains and buffers start anew, which is why the source must be unplayed. Flags outside
  // the constructor's arguments are carried over by hand, so a new one that `fit_panel` sets must
  // be added here.
  Playing c(p.voice, p.light, p.character, std::make_unique<Twin>(*p.twin), rate);
  c.scratch.reset();
  c.lo = p.lo;
  c.double_on = p.double_on;
  c.panel_generation = p.panel_generation;
  return c;
}

} // namespace

Probe::Probe(const Controls& request, double rate)
    : controls_(adjusted(request)), rate_(rate),
      lanes_{probe_lane(0, controls_, rate), probe_lane(1, controls_, rate), probe_lane(2, controls_, rate)} {}

std::size_t Probe::length(double rate) noexcept {
  const double n = rate * 0.45;
  return n > 0.0 && n < 1e12 ? static_cast<std::size_t>(n) : 0;
}

std::size_t Probe::hold(double rate) noexcept {
  const double n = rate * 0.3;
  return n > 0.0 && n < 1e12 ? static_cast<std::size_t>(n) : 0;
}

std::size_t Probe::chunk(std::size_t position, std::size_t hold_at, std::size_t n) noexcept {
  // At 48000 Hz the release is at 14400: the piece starting at 14336 is cut to 64 samples, and the
  // next starts on the release.
  const std::size_t end = position < hold_at ? hold_at : n;
  return end > position ? std::min<std::size_t>(CHUNK, end - position) : 0;
}

double Probe::energy(double drive_db) const {
  Controls c = controls_;
  c.drive = drive_db;
  const LaneSettings settings = lane_settings_for(c, 3, false);
  std::array<Playing, 3> lanes{copy_of(lanes_[0], rate_), copy_of(lanes_[1], rate_), copy_of(lanes_[2], rate_)};
  for (std::size_t j = 0; j < lanes.size(); ++j) lanes[j].key = static_cast<std::uint8_t>(KEYS[j]);

  const std::size_t n = length(rate_);
  const std::size_t held_until = hold(rate_);
  const double glide = rate_ > 0.0 ? 1.0 - std::exp(-1.0 / (0.01 * rate_)) : 1.0;
  const Playing::Buffer silence{};
  kelmer_stereo::auto_gain::KWeighted weighting(rate_);
  for (std::size_t position = 0; position < n;) {
    const std::size_t m = chunk(position, held_until, n);
    if (m == 0) break;
    for (Playing& lane : lanes) {
      lane.held = position < held_until;
      Playing::play_from(lane, silence, m, settings, rate_, glide);
    }
    for (std::size_t i = 0; i < m; ++i) {
      // Negative zero is the neutral start for a sum: lanes that all give -0.0 still sum to -0.0.
      double sum = -0.0;
      for (const Playing& lane : lanes) sum += lane.left[i];
      weighting.push(sum);
    }
    position += m;
  }
  return weighting.energy();
}

} // namespace zt41_plugin::engine
