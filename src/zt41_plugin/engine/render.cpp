// Block rendering: the per-sample path (MONO at HI and ULTRA, and every
// voicing below 8000 Hz through the oversampling stage), the chunked path,
// the in-line playing of busy lanes, and the output stage.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <tuple>

#include "zt41/laws.hpp"
#include "zt41_plugin/engine/engine.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::engine {
namespace {

double finite_or_zero(double x) noexcept { return std::isfinite(x) ? x : 0.0; }

// An input sample of a render: 0 beyond the input or when not finite.
double input_at(std::span<const float> input, std::size_t i) noexcept {
  return i < input.size() ? finite_or_zero(static_cast<double>(input[i])) : 0.0;
}

// Non-finite values count as quiet because `finite_or_zero` turns them into 0 before they reach a
// voice.
bool quiet(double x) noexcept { return !std::isfinite(x) || std::fabs(x) < 1e-6; }

} // namespace

// Counts the samples until a falling fade reaches 0, at most `cap`. It repeats the subtraction of
// `output_stage` instead of dividing, so both round alike. A level of 0.5 with step 0.2 goes 0.3,
// 0.1, 0 and gives 3.
std::size_t fade_length(double level, double step, std::size_t cap) noexcept {
  if (!(level > 0.0)) return 0;
  std::size_t k = 0;
  while (k < cap) {
    ++k;
    level = std::max(level - step, 0.0);
    if (level == 0.0) break;
  }
  return k;
}

LaneSettings lane_settings_for(const Controls& c, std::uint64_t voice_count, bool mono) noexcept {
  LaneSettings s;
  s.entropy_knobs = 2.0 * zt41::voice::knob_unit((c.entropy - 0.05) / 0.95);
  // LOCK stops the oscillator drifts but leaves the filter drift, so `entropy_max` can still be
  // above 0.
  s.entropy_lane = c.lock ? 0.0 : s.entropy_knobs + 0.75 * zt41::voice::knob_unit(c.entropy / 0.05);
  s.entropy_max = std::max(s.entropy_knobs, s.entropy_lane);
  s.width = c.width;
  s.inner = zt41::voice::knob_unit(c.inner);
  s.voice_count = voice_count;
  // 0.25 becomes 25 cents, and anything from 1 up becomes 100. DRIVE at 6 dB becomes a gain of
  // about 2, with the top near 15.8 at 24 dB. NaN fails both comparisons and gives the neutral
  // value.
  s.detune = c.detune > 0.0 ? std::min(c.detune, 1.0) * 100.0 : 0.0;
  s.drive = c.drive > 0.0 ? std::pow(10.0, std::min(c.drive, 24.0) / 20.0) : 1.0;
  const bool twin = c.detune > 0.0;
  s.scatter = mono && twin ? 2 : (c.center ? 1 : 0);
  s.single = mono && !twin;
  return s;
}

LaneSettings Engine::lane_settings() const noexcept { return lane_settings_for(controls, unison_count(), mono()); }

void Engine::clear_silence() noexcept {
  silent = false;
  output_peak = 0.0;
  quiet_count = 0;
}

void Engine::wake() noexcept { clear_silence(); }

// Silence holds only in MONO, active, fully faded in and with quiet input. Any other state clears
// it, so the caller goes on to render this block. Samples past the end of the input count as
// quiet.
bool Engine::stays_silent(std::span<const float> input, std::size_t n) noexcept {
  if (!silent) return false;
  if (!mono() || !controls.active || reset_pending || fade != 1.0) {
    clear_silence();
    return false;
  }
  const std::size_t m = std::min(n, input.size());
  for (std::size_t i = 0; i < m; ++i) {
    if (!quiet(static_cast<double>(input[i]))) {
      clear_silence();
      return false;
    }
  }
  return true;
}

std::pair<float, float> Engine::output_stage(double a, double b) noexcept {
  // A pending reset fades out even while the engine is active, with its own step. Once the fade is
  // at 0, `reset_clock` counts the samples that pass.
  if (controls.active && !reset_pending) {
    fade = std::min(fade + bypass_step, 1.0);
  } else if (reset_pending) {
    fade = std::max(fade - reset_step, 0.0);
    if (fade == 0.0) ++reset_clock;
  } else {
    fade = std::max(fade - bypass_step, 0.0);
  }
  makeup += (makeup_target - makeup) * makeup_coefficient;
  gain_now += (gain - gain_now) * makeup_fast;
  // A glide from or to a non-finite gain would stay NaN for good: it follows
  // its target at once instead.
  if (!std::isfinite(gain_now)) gain_now = gain;
  const double l = fade * (makeup * (a * gain_now));
  const double r = fade * (makeup * (b * gain_now));
  // Checked in double: a value past the float range would round to infinity.
  if (!(std::fabs(l) <= FLT_MAX) || !(std::fabs(r) <= FLT_MAX)) {
    // The resamplers keep past samples, so a non-finite value could go on spoiling later output;
    // clearing them confines it. The negated comparison above catches NaN as well as values that
    // are too large.
    if (over_) {
      over_->up.reset();
      over_->left.reset();
      over_->right.reset();
    }
    return {0.0f, 0.0f};
  }
  return {static_cast<float>(l), static_cast<float>(r)};
}

void Engine::render(std::span<const float> input, std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  if (stays_silent(input, n)) {
    std::fill_n(left.begin(), n, 0.0f);
    std::fill_n(right.begin(), n, 0.0f);
    return;
  }
  // Split MONO at ULTRA plays in chunks on the part-thread set of its pool.
  const bool split_mono = mono() && controls.ultra && pool && !pool->sets.empty();
  // Oversampling excludes the chunked path, because the resamplers are driven by `tick_stereo` one
  // host sample at a time.
  const bool chunked = !lanes.empty() && !over_ && (poly() || unison() || controls.lo || split_mono);
  if (!chunked) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto [l, r] = tick_stereo(input_at(input, i));
      left[i] = l;
      right[i] = r;
    }
  } else {
    const LaneSettings settings = lane_settings();
    for (std::size_t o = 0; o < n;) {
      settle();
      std::size_t c = std::min(n - o, CHUNK);
      std::size_t m = c;
      // `m` samples are played and `c` samples are written. With 32 samples of fade left in a
      // chunk of 128, a bypass plays 32 and writes zeros for the other 96. A reset ends the chunk
      // at 32, so `settle` runs again right at silence. `c` is cut only while the fade is above 0;
      // otherwise `k` is 0 and `o` would stand still.
      if (!controls.active || reset_pending) {
        const std::size_t k = fade_length(fade, reset_pending ? reset_step : bypass_step, c);
        if (reset_pending && fade > 0.0) c = k;
        m = controls.active ? c : k;
      }
      input_.fill(0.0);
      for (std::size_t j = 0; j < m; ++j) input_[j] = input_at(input, o + j);
      mix_left_.fill(0.0);
      mix_right_.fill(0.0);
      if (m > 0) {
        if (mono()) play_mono(m, settings, rate);
        else run(m, settings, true, rate);
      }
      for (std::size_t j = 0; j < c; ++j) {
        if (j >= m) {
          left[o + j] = right[o + j] = 0.0f;
          continue;
        }
        const auto [l, r] = output_stage(mix_left_[j], mix_right_[j]);
        left[o + j] = l;
        right[o + j] = r;
      }
      o += c;
    }
  }
  if (mono()) {
    for (std::size_t i = 0; i < n; ++i) {
      output_peak = std::max({output_peak, std::fabs(static_cast<double>(left[i])),
                              std::fabs(static_cast<double>(right[i]))});
    }
  }
}

void Engine::play_mono(std::size_t n, const LaneSettings& settings, double at_rate) noexcept {
  Slot& s = lanes[0];
  std::unique_lock lock(s.lane->lock, std::try_to_lock);
  // The mix buffers were zeroed by `render`, so a lane in use elsewhere leaves this chunk silent
  // instead of blocking.
  if (!lock) return;
  Playing& p = s.lane->playing;
  bring_up(0, p);
  hand_set(p, 0, split_allowed(1));
  // Single MONO moves between scatter places with the 1.56 ms glide; otherwise the placement gains
  // take 10 ms.
  Playing::play_from(p, input_, n, settings, at_rate, settings.single ? lane_fast : lane_slow);
  lamp = p.scatter.value_or(0);
  for (std::size_t j = 0; j < n; ++j) {
    mix_left_[j] = p.left[j];
    mix_right_[j] = p.right[j];
  }
}

std::pair<float, float> Engine::tick_stereo(double x) noexcept {
  if (silent) {
    if (!mono() || !controls.active || reset_pending || fade != 1.0) {
      clear_silence();
    } else if (quiet(x)) {
      return {0.0f, 0.0f};
    } else {
      clear_silence();
    }
  }
  // Runs before the bypass return, so `settle` is still called for each sample while the engine is
  // faded out.
  settle();
  if ((!controls.active && fade == 0.0) || lanes.empty()) return {0.0f, 0.0f};
  x = finite_or_zero(x);
  double a = 0.0, b = 0.0;
  if (!over_) {
    std::tie(a, b) = sample(x, rate);
  } else {
    std::array<double, zt41::resample::Interpolator::MAX_FACTOR> up{};
    const unsigned k = over_->factor;
    over_->up.push(x, std::span<double>(up).first(k));
    // The lanes play `k` samples for one host sample, at `k` times the host rate. A decimator push
    // may return nothing, so `a` and `b` take a value only when one comes out.
    for (unsigned j = 0; j < k; ++j) {
      const auto [l, r] = sample(up[j], rate * k);
      if (const auto y = over_->left.push(l)) a = *y;
      if (const auto y = over_->right.push(r)) b = *y;
    }
  }
  const auto out = output_stage(a, b);
  if (mono()) {
    output_peak = std::max({output_peak, std::fabs(static_cast<double>(out.first)),
                            std::fabs(static_cast<double>(out.second))});
  }
  return out;
}

std::pair<double, double> Engine::sample(double x, double at_rate) noexcept {
  const LaneSettings settings = lane_settings();
  input_[0] = x;
  if (!mono()) {
    mix_left_[0] = mix_right_[0] = 0.0;
    run(1, settings, false, at_rate);
    return {mix_left_[0], mix_right_[0]};
  }
  Slot& s = lanes[0];
  std::unique_lock lock(s.lane->lock, std::try_to_lock);
  if (!lock) return {0.0, 0.0};
  Playing& p = s.lane->playing;
  bring_up(0, p);
  // Clears what an earlier chunk may have left set: this path plays one sample at a time and hands
  // out no part threads.
  p.split = false;
  Playing::play_from(p, input_, 1, settings, at_rate, settings.single ? lane_fast : lane_slow);
  lamp = p.scatter.value_or(0);
  return {p.left[0], p.right[0]};
}

// Plays the sounding lanes and adds them to the mix buffers, which the caller must have zeroed.
// Every lock is a try-lock and is released between the stages, so a lane can drop out at any stage
// without holding up the rest.
void Engine::run(std::size_t n, const LaneSettings& settings, bool use_pool, double at_rate) noexcept {
  // 1. Busy lanes, caught up and handed their POLY key state.
  std::array<std::size_t, LANES> list{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < lanes.size() && count < LANES; ++i) {
    Slot& s = lanes[i];
    if (!s.sounding) continue;
    std::unique_lock lock(s.lane->lock, std::try_to_lock);
    if (!lock) {
      // The lane's level is unknown here, so it gets the smallest peak that `quiet` does not call
      // quiet; a busy lane is then not taken for a silent one.
      s.peak = std::max(s.peak, 1e-6);
      continue;
    }
    Playing& p = s.lane->playing;
    bring_up(i, p);
    p.held = s.held;
    p.key = s.key;
    // Combined with the lane's own flag so that a retrigger handed over earlier but not yet played
    // survives; the slot's flag is cleared in step 4.
    p.retrigger = p.retrigger || s.retrigger;
    list[count++] = i;
  }

  // 2. Split choice: each listed lane plays on the pool's part-thread set of
  // its position, when there is one for every lane.
  const bool allowed = use_pool && split_allowed(count);
  for (std::size_t q = 0; q < count; ++q) {
    Lane& l = *lanes[list[q]].lane;
    std::unique_lock lock(l.lock, std::try_to_lock);
    if (lock) hand_set(l.playing, q, allowed);
  }

  // 3. The pool for chunks worth handing out, else in-line in groups of up to
  // four list positions (eight at LO, whose voices share eight lanes).
  std::array<bool, LANES> played{};
  const bool pooled = use_pool && pool && n >= 8 && count >= 2 && !controls.lo;
  if (pooled) played = play_pooled(std::span(list).first(count), n, settings, at_rate);
  constexpr std::size_t WIDEST = std::max(Playing::GROUP, Playing::LO_GROUP);
  const std::size_t step = controls.lo ? Playing::LO_GROUP : Playing::GROUP;
  // Ten listed lanes play as 4, 4 and 2, or at LO as 8 and 2.
  for (std::size_t q = 0; !pooled && q < count; q += step) {
    const std::size_t m = std::min(step, count - q);
    // Declared inside the loop so that the whole group stays locked through `play_group` and is
    // released before the next group.
    std::array<std::unique_lock<zt41_rt::held::Mutex>, WIDEST> locks;
    std::array<Playing*, WIDEST> group{};
    std::size_t size = 0;
    for (std::size_t k = 0; k < m; ++k) {
      Lane& l = *lanes[list[q + k]].lane;
      locks[k] = std::unique_lock(l.lock, std::try_to_lock);
      if (!locks[k]) continue;
      // `group` is packed without holes when a lock fails, while `played` keeps the list position
      // that the mix step looks up.
      group[size++] = &l.playing;
      played[q + k] = true;
    }
    Playing::play_group(group.data(), size, n, input_, settings, at_rate);
  }

  // 4. Mix, peaks and the held history.
  for (std::size_t q = 0; q < count; ++q) {
    Slot& s = lanes[list[q]];
    s.retrigger = false;
    bool mixed = false;
    if (played[q]) {
      s.was_held = s.held;
      std::unique_lock lock(s.lane->lock, std::try_to_lock);
      // A lane marked as played can still be locked by someone else here; its buffers are then
      // left out and its peak gets the floor below.
      if (lock) {
        const Playing& p = s.lane->playing;
        for (std::size_t j = 0; j < n; ++j) {
          mix_left_[j] += p.left[j];
          mix_right_[j] += p.right[j];
        }
        s.peak = std::max(s.peak, p.peak);
        mixed = true;
      }
    } else {
      // A lane that missed its chunk adds this hold to its history instead of overwriting it, so
      // an earlier hold is not lost.
      s.was_held = s.was_held || s.held;
    }
    if (!mixed) s.peak = std::max(s.peak, 1e-6);
  }
}

} // namespace zt41_plugin::engine
