// Lane preparation and spare voices: the engine's construction, the lanes
// built for a sample rate from the seed, the spare-voice store and the reset
// of one lane after all sound off.
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

#include "zt41_plugin/engine/engine.hpp"
#include "zt41_rt/cores.hpp"

namespace zt41_plugin::engine {
namespace {

using zt41::light::Light;
using zt41::voice::Voice;

// Rounds up, so a fraction of a sample lengthens the gap: 44100 Hz gives 573.3 and so 574 samples.
std::uint32_t gap_for(double rate) noexcept { return static_cast<std::uint32_t>(std::ceil(0.013 * rate)); }

// A one-pole coefficient for a time constant (s) at a rate (Hz).
double one_pole(double seconds, double rate) noexcept {
  // A rate that is not above 0 gives 1, which makes a glide land on its target in one step. For 10
  // ms at 48000 Hz the result is 1 - exp(-1/480), about 0.00208 per sample.
  return rate > 0.0 ? 1.0 - std::exp(-1.0 / (seconds * rate)) : 1.0;
}

// Whether a spare slot must be (re)filled for `rate`.
bool needs_fill(const Spares::Slot& s, double rate) noexcept {
  // A spent slot still holds a voice at the right rate, so `ready` has to be tested as well.
  return !(s.ready && s.voice && s.voice->rate() == rate);
}

} // namespace

Cores machine_cores() noexcept {
  const zt41_rt::Cores c = zt41_rt::cores();
  return {c.count, c.fast};
}

// Picks the smallest of 1, 2, 4 and 8 that lifts the rate to 8000 Hz: 3000 Hz gives 6000 at 2 and
// 12000 at 4, so 4. Rates below 1000 Hz also get 8 and stay under 8000 Hz. The negated test sends
// NaN to 1.
unsigned oversampling(double rate) noexcept {
  if (!(rate < 8000.0)) return 1;
  return 2.0 * rate >= 8000.0 ? 2 : 4.0 * rate >= 8000.0 ? 4 : 8;
}

Voice made_voice(std::uint64_t seed, std::uint64_t index, double rate) {
  Voice v = Voice::prototype(rate);
  const std::uint64_t r = lane_seed(seed, index);
  v.seed_generators(r);
  // Index 0 keeps the prototype's own phases; later indices start from a phase derived from their
  // lane seed. `restore` repeats this rule, so the two must change together.
  if (index >= 1) v.start_oscillators_at(start_phase(r));
  return v;
}

Light made_light(std::uint64_t seed, std::uint64_t index, double rate) {
  Light l(rate);
  const std::uint64_t r = lane_seed(seed, index);
  l.noise_state = lo_noise_seed(r);
  if (index >= 1) l.start_oscillators_at(start_phase(r));
  return l;
}

std::unique_ptr<Twin> made_twin(std::uint64_t seed, std::uint64_t i, double rate) {
  // Twins take the indices after the lanes, so lane i and its twin draw different seeds, and twin
  // 0 does not fall under the index 0 exception for start phases.
  const std::uint64_t index = i + LANES;
  Gate gate;
  gate.gap_length = gap_for(rate);
  gate.gap_count = gate.gap_length;
  return std::make_unique<Twin>(Twin{gate, made_light(seed, index, rate),
                                     character::Character(seed, lane_term(index), index), 0,
                                     made_voice(seed, index, rate), std::nullopt, false});
}

// Builds each pair of voices outside the slot's lock, because `restore` only try-locks the slot
// and gives up when it is taken. The first check avoids building for slots that are already good.
void Spares::make(double rate) {
  for (Slot& s : slots) {
    {
      std::lock_guard lock(s.lock);
      if (!needs_fill(s, rate)) continue;
    }
    std::optional<Voice> voice = Voice::prototype(rate);
    auto twin = std::make_unique<Voice>(Voice::prototype(rate));
    std::unique_lock lock(s.lock);
    // Checked again because the slot may have been filled while the lock was free; the pair just
    // built is then dropped.
    if (needs_fill(s, rate)) {
      std::swap(s.voice, voice);
      std::swap(s.twin, twin);
      s.ready = true;
    }
    lock.unlock();
    // The replaced voices are released here, after unlocking.
  }
}

// Refills the slots that `restore` has spent, at the rate of the voice left in them. A slot
// without a voice gives no rate and is skipped. `stop` is read once per slot, so a stop request
// waits for a build already under way.
void Spares::mend_until(const std::atomic<bool>& stop) {
  for (Slot& s : slots) {
    if (stop.load(std::memory_order_acquire)) return;
    double rate = 0.0;
    {
      std::lock_guard lock(s.lock);
      if (s.ready || !s.voice) continue;
      rate = s.voice->rate();
    }
    std::optional<Voice> voice = Voice::prototype(rate);
    auto twin = std::make_unique<Voice>(Voice::prototype(rate));
    std::unique_lock lock(s.lock);
    // `make` may have refilled the slot at a new rate meanwhile; a pair built for the old rate
    // must not replace that one.
    if (!s.ready && s.voice && s.voice->rate() == rate) {
      std::swap(s.voice, voice);
      std::swap(s.twin, twin);
      s.ready = true;
    }
    lock.unlock();
  }
}

Engine::Engine(Cores cores_) : gain(output_gain(Controls{})), gain_now(gain), spares(std::make_shared<Spares>()), cores(cores_),
      crew(std::make_shared<pool::Crew>(pool::BUDGET, cores_.fast)) {}

Playing made_playing(std::uint64_t seed, std::uint64_t i, double rate) {
  return Playing(made_voice(seed, i, rate), made_light(seed, i, rate), character::Character(seed, lane_term(i), i),
                 made_twin(seed, i, rate), rate);
}

Slot Engine::build_lane(std::size_t i, double at_rate) const {
  Slot s;
  s.lane = std::make_shared<Lane>(made_playing(seed, i, at_rate));
  return s;
}

// With an unchanged rate the existing lanes stay and their parts are reseeded or replaced under
// each lane's lock. Otherwise all that depends on the rate is worked out again and a whole new set
// of lanes is built.
void Engine::prepare(std::uint64_t new_seed, double new_rate) {
  // Written as a negated range so that NaN is refused too; a refused rate leaves the engine as it
  // was.
  if (!(new_rate >= 1.0 && new_rate <= 1e7)) return;
  plan_empty();
  clear_silence();
  window = static_cast<std::uint64_t>(std::ceil(0.05 * new_rate));
  const std::uint64_t old_seed = seed;
  seed = new_seed;

  if (new_rate == rate && !lanes.empty()) {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      std::lock_guard lock(lanes[i].lane->lock);
      Playing& p = lanes[i].lane->playing;
      const std::uint64_t r = lane_seed(seed, i);
      // The same seed only restarts the noise, leaving the voices' other state alone. A new seed
      // replaces every seeded part, and the panel generation is voided because the new voices have
      // had no panel set.
      if (seed == old_seed) {
        p.voice.seed_generators(r);
        p.light.noise_state = lo_noise_seed(r);
      } else {
        p.voice = made_voice(seed, i, voice_rate);
        p.light = made_light(seed, i, voice_rate);
        p.character = character::Character(seed, lane_term(i), i);
        p.twin = made_twin(seed, i, voice_rate);
        p.panel_generation = NO_GENERATION;
      }
    }
    if (seed != old_seed) {
      apply();
      press_held();
    }
    // Both gains jump to their targets, so the first samples after preparing do not glide.
    makeup = makeup_target;
    gain_now = gain;
    spares->make(voice_rate);
    return;
  }

  // A new rate: no pool or crew is held yet, so nothing is planned here.
  reset_pending = false;
  rate = new_rate;
  // Linear fade steps per host sample: at 48000 Hz a bypass takes about 480 samples and a reset
  // about 240. The cap at 1 matters below 100 Hz and 200 Hz.
  bypass_step = std::min(1.0 / (0.01 * rate), 1.0);
  reset_step = std::min(1.0 / (0.005 * rate), 1.0);
  const unsigned factor = oversampling(rate);
  if (factor == 1) over_.reset();
  else over_.emplace(Oversampler{zt41::resample::Interpolator(factor), zt41::resample::Decimator(factor),
                                 zt41::resample::Decimator(factor), factor});
  voice_rate = rate * factor;
  // The lane glides run at the voice rate, while the makeup glides below use the host rate because
  // `output_stage` runs once per host sample.
  lane_slow = one_pole(0.01, voice_rate);
  lane_fast = one_pole(0.00156, voice_rate);
  makeup = makeup_target;
  gain_now = gain;
  makeup_fast = one_pole(0.01, rate);
  makeup_slow = one_pole(0.3, rate);
  makeup_coefficient = makeup_fast;
  if (calibration) calibration->store->set_rate(voice_rate);

  // The new set is complete before the swap, and the old slots go afterwards. A lane still shared
  // elsewhere lives on through its reference count.
  std::vector<Slot> fresh;
  fresh.reserve(LANES);
  for (std::size_t i = 0; i < LANES; ++i) fresh.push_back(build_lane(i, voice_rate));
  lanes.swap(fresh);
  fresh.clear();

  spares->make(voice_rate);
  apply();
  press_held();
}

void Engine::calibrate_with(drive::Calibration link) {
  // Before the first `prepare` there is no rate to pass on; `prepare` then sets it on the store
  // itself.
  if (rate > 0.0) link.store->set_rate(voice_rate);
  calibration = std::move(link);
}

// Brings a lane back to its seeded starting state. Each failure returns before the lane is
// altered, so `needs_restore` stays set and the call can be repeated.
bool Engine::restore(std::size_t i, Playing& lane) noexcept {
  const std::uint64_t r = lane_seed(seed, i);
  const std::uint64_t rt = lane_seed(seed, i + LANES);
  Twin& twin = *lane.twin;
  if (lane.lo) {
    lane.light.rest();
    twin.light.rest();
    lane.light.noise_state = lo_noise_seed(r);
    if (i >= 1) lane.light.start_oscillators_at(start_phase(r));
    twin.light.noise_state = lo_noise_seed(rt);
    twin.light.start_oscillators_at(start_phase(rt));
  } else {
    spares_wanted = true;
    if (i >= LANES) return false;
    Spares::Slot& spare = spares->slots[i];
    std::unique_lock lock(spare.lock, std::try_to_lock);
    if (!lock || !spare.ready || !spare.voice || spare.voice->rate() != lane.voice.rate()) return false;
    // The swap parks the used voice in the slot instead of destroying it here; `mend_until` reads
    // its rate and replaces it.
    std::swap(lane.voice, *spare.voice);
    if (spare.twin && spare.twin->rate() == twin.voice.rate()) std::swap(twin.voice, *spare.twin);
    spare.ready = false;
    lock.unlock();
    lane.voice.seed_generators(r);
    if (i >= 1) lane.voice.start_oscillators_at(start_phase(r));
    twin.voice.seed_generators(rt);
    twin.voice.start_oscillators_at(start_phase(rt));
  }
  lane.gate.on = false;
  lane.gate.gap_count = lane.gate.gap_length;
  twin.gate.on = false;
  twin.gate.gap_count = twin.gate.gap_length;
  twin.active = false;
  twin.silence = 0;
  twin.gains.reset();
  lane.retrigger = false;
  lane.needs_restore = false;
  Slot& s = lanes[i];
  s.release_later = false;
  s.pending_count = 0;
  s.lost_ups = {};
  s.was_held = false;
  voice_panel(lane, lane_panel());
  // Lanes that follow all held keys get them back here, in ascending key order, after the panel is
  // set. POLY lanes take their key from the slot in `run` instead.
  const bool keyed = (mono() && i == 0) || (unison() && i < unison_count());
  if (keyed) {
    for (unsigned k = 0; k < 128; ++k) {
      if (held_keys.has(k)) lane.note(k, true);
    }
  }
  return true;
}

} // namespace zt41_plugin::engine
