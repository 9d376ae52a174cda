/*
 * Plays a lane chunk by chunk: its voice, plus a twin under DOUBLE, with note gates, drift, stereo
 * gains and a check of the output. play_group sorts the lanes of a chunk into groups that share a
 * step and lanes that play alone. Either way a chunk hands over DRIVE, copies the gains into a
 * Chunk, runs gates, voice and lane_out for each sample, and stores gains and peak in lane_end.
 * With lo set the lights play instead of the circuit voices. A sample that is not finite sets
 * needs_restore, and the lane then writes zeros until it is restored.
 */
#include "zt41_plugin/engine/playing.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "kelmer_stereo/place.hpp"
#include "zt41/panic.hpp"

namespace zt41_plugin::engine {
namespace {

using zt41::voice::Quality;
namespace place = kelmer_stereo::place;

// One sample of a gate driven by a held flag: a new note waits until the gate
// has been off for the gap length; a key change while held is legato.
template <class Note>
void gate_step(Gate& g, bool held, std::uint32_t key, Note&& note) noexcept {
  if (held) {
    if (g.on) {
      if (g.key != key) {
        // The new key goes down before the old one goes up, so the voice is never without a key
        // and the change stays legato.
        note(key, true);
        note(g.key, false);
        g.key = key;
      }
    } else if (g.gap_count < g.gap_length) {
      // The key is held but the gap is not over: this sample counts towards it, and the note
      // starts once gap_length samples have passed with the gate off.
      ++g.gap_count;
    } else {
      note(key, true);
      g.on = true;
      g.key = key;
    }
  } else if (g.on) {
    g.on = false;
    note(g.key, false);
    // The sample that closes the gate is itself the first of the gap.
    g.gap_count = 1;
  } else if (g.gap_count != UINT32_MAX) {
    // The count stops at its maximum; wrapping to 0 after a long rest would delay the next note by
    // a whole gap.
    ++g.gap_count;
  }
}

// One-pole step: from 0 towards 1 with coefficient 0.25 the gain goes 0.25, then 0.4375. A
// coefficient of 1 jumps to the target.
void glide(Gains& current, const Gains& target, double coefficient) noexcept {
  current.left += (target.left - current.left) * coefficient;
  current.right += (target.right - current.right) * coefficient;
}

Gains gains_of(std::pair<float, float> g) noexcept { return {g.first, g.second}; }

// The lane buffers are indexed by sample without further checks, so a longer chunk stops here.
void check_count(std::size_t n) noexcept {
  if (n > CHUNK) zt41::panic("a lane chunk longer than 128 samples");
}

// The DRIVE gain into the filters (circuit voices) or the lights (LO).
void hand_drive(Playing& p, double drive) noexcept {
  // The twin gets the gain even when it is not playing, so it is right as soon as DOUBLE starts
  // it.
  if (p.lo) {
    p.light.set_drive(drive);
    p.twin->light.set_drive(drive);
  } else {
    p.voice.audio.back.filter.drive_gain = drive;
    p.twin->voice.audio.back.filter.drive_gain = drive;
  }
}

// A circuit voice the part threads can play: ULTRA, without FEEDBACK (the
// part-thread path does not apply it).
bool splittable(const zt41::voice::Voice& v) noexcept {
  return v.panel.quality == Quality::NoCompromises && v.feedback == 0.0;
}

// Plays the lane's chunk on its part threads: the gate handling and jacks of
// every sample first (notes recorded with their offsets), then the voice's
// chunk and the twin's on the part threads, then the outputs sample by
// sample. False, with nothing touched, when the lane must play in-line.
bool play_split(Playing& p, const Playing::Buffer& input, std::size_t n, const LaneSettings& s, double rate,
                double coefficient) noexcept {
  // Each reason to refuse must be tested before the sample loop: gates_and_jacks moves the gates
  // and uses up retrigger, and after a refusal play_from runs the same chunk again in-line.
  if (p.lo || p.needs_restore || !p.scratch || !splittable(p.voice)) return false;
  Playing::Chunk c = p.lane(s);
  if (c.pair && !splittable(p.twin->voice)) return false;
  // The audio thread must not wait here; a busy set of part threads means in-line play.
  std::unique_lock lock(p.part_threads->lock, std::try_to_lock);
  if (!lock) return false;
  zt41::threaded::Helpers& helpers = p.part_threads->helpers;
  SplitScratch& sc = *p.scratch;
  SplitScratch::PerVoice& v = sc.voices[0];
  SplitScratch::PerVoice& t = sc.voices[1];
  v.event_count = t.event_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Passing the scratch makes the gates record their notes with the sample offset instead of
    // playing them, since the voice has not reached that sample yet.
    p.gates_and_jacks(c, s, rate, input[i], v.jacks[i], t.jacks[i], &sc, static_cast<std::uint32_t>(i));
  }
  const auto play = [&helpers, n](zt41::voice::Voice& voice, SplitScratch::PerVoice& pv) {
    (void)helpers.play(voice, std::span(pv.events).first(pv.event_count), std::span(pv.jacks).first(n),
                       std::span(pv.output).first(n), std::span(pv.gates).first(n));
  };
  play(p.voice, v);
  if (c.pair) play(p.twin->voice, t);
  // The outputs now lie in the lane's own scratch, so the part threads can be given back before
  // the mixing.
  lock.unlock();
  for (std::size_t i = 0; i < n; ++i) {
    // lane_in is not used on this path, so the gains glide here, once per sample and also for
    // muted samples, as lane_in does it.
    glide(c.current, c.target, coefficient);
    if (c.pair) glide(c.twin_current, c.twin_target, coefficient);
    // A non-finite sample silences the rest of the chunk, as in-line.
    if (p.needs_restore) {
      p.left[i] = p.right[i] = 0.0;
      continue;
    }
    // The gate comes from the recorded value of this sample; voice.gate() would already show the
    // state at the end of the chunk.
    p.lane_out_at(c, i, s, v.output[i], c.pair ? t.output[i] : 0.0, v.gates[i] != 0);
  }
  p.lane_end(c, n, s);
  ++p.split_chunks;
  return true;
}

} // namespace

// Covers 1 - 1/e of the distance in 10 ms: at 44100 Hz the coefficient is 1 - exp(-1/441), about
// 0.00227. Without a positive rate it is 1, so gains jump.
double glide_coefficient(double rate) noexcept { return rate > 0.0 ? 1.0 - std::exp(-1.0 / (0.01 * rate)) : 1.0; }

Playing::Playing(zt41::voice::Voice voice_, zt41::light::Light light_, character::Character character_,
                 std::unique_ptr<Twin> twin_, double rate)
    : light(std::move(light_)), voice(std::move(voice_)), twin(std::move(twin_)), character(character_),
      scratch(std::make_unique<SplitScratch>()) {
  // The gap is 13 ms rounded up, 574 samples at 44100 Hz. The count starts full so that the first
  // note need not wait.
  gate.gap_length = static_cast<std::uint32_t>(std::ceil(0.013 * rate));
  gate.gap_count = gate.gap_length;
}

Playing::Chunk Playing::places(const LaneSettings& s) const noexcept {
  Chunk c;
  c.detuned = s.detune > 0.0;
  c.half_detune = 0.5 * s.detune;
  // After DOUBLE is switched off the pair lives on while the twin is still active, so its tail can
  // die away.
  c.pair = c.detuned || twin->active;
  // Bit 0 of the setting picks the placement rule; the lane's own member scatter is something
  // else, the MONO place index.
  const bool golden = (s.scatter & 1u) != 0;
  double distance = 0.0;
  if (c.pair) {
    // MONO and scatter value 2 put the pair at full distance; otherwise the distance depends on
    // the lane's index among the voices.
    distance = (s.scatter == 2 || s.single) ? 1.0 : place::Placement::pair(golden, character.index, s.voice_count);
  }
  const auto pg = place::pair_gains(s.width, s.inner, distance);
  if (c.detuned) {
    c.target = {pg[0], pg[1]};
    c.twin_target = {pg[2], pg[3]};
  } else {
    // MONO moves its single lane from place to place by the scatter index, which is 0 until a
    // first note has set it. Other voicings keep the lane at its fixed index.
    const std::uint64_t index = s.single ? scatter.value_or(0) : character.index;
    c.target = gains_of(place::voice_gains(golden, index, s.voice_count, s.width, s.inner));
    c.twin_target = c.pair ? Gains{pg[2], pg[3]} : Gains{};
  }
  return c;
}

Playing::Chunk Playing::lane(const LaneSettings& s) const noexcept {
  Chunk c = places(s);
  // Empty gains mean the lane has not played yet, or for the twin that it was out of use: it
  // starts at its target instead of gliding in from an old place.
  c.current = gains.value_or(c.target);
  c.twin_current = twin->gains.value_or(c.twin_target);
  return c;
}

// Call once per sample, before the voice. A false result means the lane is muted: gates and jacks
// are left alone and the caller must write zeros. The gains glide even then.
bool Playing::lane_in(Chunk& c, const LaneSettings& s, double rate, double coefficient, double input,
                      zt41::voice::Jacks& voice_jacks, zt41::voice::Jacks& twin_jacks) noexcept {
  glide(c.current, c.target, coefficient);
  if (c.pair) glide(c.twin_current, c.twin_target, coefficient);
  if (needs_restore) return false;
  gates_and_jacks(c, s, rate, input, voice_jacks, twin_jacks);
  return true;
}

void Playing::gates_and_jacks(const Chunk& c, const LaneSettings& s, double rate, double input,
                              zt41::voice::Jacks& voice_jacks, zt41::voice::Jacks& twin_jacks,
                              SplitScratch* record, std::uint32_t offset) noexcept {
  bool h = held;
  // Retrigger shows the gate one sample of key-up. That closes it and starts the gap, so a new key
  // on a sounding lane gets a fresh attack after the gap instead of a legato change.
  if (retrigger) {
    h = false;
    retrigger = false;
  }
  const auto keep = [record, offset](std::size_t v, std::uint32_t k, bool on) {
    SplitScratch::PerVoice& r = record->voices[v];
    if (r.event_count < r.events.size()) r.events[r.event_count++] = {offset, k, on};
  };
  gate_step(gate, h, key, [&](std::uint32_t k, bool on) {
    if (record) keep(0, k, on);
    else if (lo) light.note(k, on);
    else voice.note(k, on);
  });
  if (c.pair) {
    // Without detune the twin's gate sees no held key, so after DOUBLE is switched off its note is
    // released and fades.
    gate_step(twin->gate, h && c.detuned, key, [&](std::uint32_t k, bool on) {
      if (record) keep(1, k, on);
      else if (lo) twin->light.note(k, on);
      else twin->voice.note(k, on);
    });
  }

  voice_jacks = {};
  twin_jacks = {};
  voice_jacks.external = input;
  twin_jacks.external = input;
  const double e = s.entropy_max;
  // The offsets are computed once at entropy_max and scaled for each use: with entropy_max 0.05,
  // entropy_lane 0.05 and entropy_knobs 0.02 the oscillators take factor 1 and the filter 0.4. The
  // test also keeps the division from 0.
  if (e > 0.0) {
    const double osc = s.entropy_lane / e;
    const double filter = s.entropy_knobs / e;
    const auto o = character.offsets(e, rate);
    for (std::size_t k = 0; k < 3; ++k) voice_jacks.osc_drift[k] = o[k] * osc;
    voice_jacks.filter_drift = o[3] * filter;
    if (c.pair) {
      const auto t = twin->character.offsets(e, rate);
      for (std::size_t k = 0; k < 3; ++k) twin_jacks.osc_drift[k] = t[k] * osc;
      twin_jacks.filter_drift = t[3] * filter;
    }
  }
  // Half the detune goes each way, so the pair stays centred on the played pitch: 10 gives -5 for
  // the voice and +5 for the twin, on top of the drift.
  if (c.detuned) {
    for (std::size_t k = 0; k < 3; ++k) {
      voice_jacks.osc_drift[k] -= c.half_detune;
      twin_jacks.osc_drift[k] += c.half_detune;
    }
  }
}

void Playing::lane_out(Chunk& c, std::size_t i, const LaneSettings& s, double out, double twin_out) noexcept {
  // The gate is read after the voice has played this sample, so a note that starts on it already
  // counts.
  lane_out_at(c, i, s, out, twin_out, lo ? light.gate() : voice.gate());
}

void Playing::lane_out_at(Chunk& c, std::size_t i, const LaneSettings& s, double out, double twin_out,
                          bool g) noexcept {
  // Only this sample is zeroed here; the flag mutes the following ones and makes bring_up ask for
  // a restore.
  if (!std::isfinite(out)) {
    out = 0.0;
    needs_restore = true;
  }
  if (!std::isfinite(twin_out)) {
    twin_out = 0.0;
    needs_restore = true;
  }
  // Each rising gate in MONO moves to the next place: with a voice_count of 4 the indices run 0,
  // 1, 2, 3, 0. Only the target changes, so the gain glides there without a jump.
  if (g && s.single && !last_gate) {
    const std::uint64_t count = std::max<std::uint64_t>(s.voice_count, 1);
    scatter = scatter ? (*scatter + 1) % count : 0;
    c.target = gains_of(place::voice_gains((s.scatter & 1u) != 0, *scatter, s.voice_count, s.width, s.inner));
  }
  last_gate = g;
  left[i] = c.current.left * out + c.twin_current.left * twin_out;
  right[i] = c.current.right * out + c.twin_current.right * twin_out;
  // Peaks are taken before the stereo gains, so they do not depend on where the lane is placed.
  c.peak = std::max({c.peak, std::fabs(out), std::fabs(twin_out)});
  c.twin_peak = std::max(c.twin_peak, std::fabs(twin_out));
}

void Playing::lane_end(const Chunk& c, std::size_t n, const LaneSettings& s) noexcept {
  peak = c.peak;
  gains = c.current;
  // While detune is on the twin counts as active. Afterwards it retires once its chunks have
  // stayed below 1e-6 for 256 samples in a row, which is two chunks of 128; a louder chunk starts
  // the count again.
  if (s.detune > 0.0) {
    twin->active = true;
    twin->silence = 0;
  } else if (twin->active) {
    if (c.twin_peak < 1e-6) {
      twin->silence += n;
      if (twin->silence >= 256) {
        twin->active = false;
        twin->silence = 0;
      }
    } else {
      twin->silence = 0;
    }
  }
  // Dropping the gains of an unpaired twin lets its next use start at the target.
  if (c.pair) twin->gains = c.twin_current;
  else twin->gains.reset();
}

void Playing::play_from(Playing& p, const Buffer& input, std::size_t n, const LaneSettings& s, double rate,
                        double coefficient) noexcept {
  check_count(n);
  // This comes before the split attempt because both paths need the gain in the filters.
  hand_drive(p, s.drive);
  if (p.split && p.part_threads && play_split(p, input, n, s, rate, coefficient)) return;
  Chunk c = p.lane(s);
  Twin& t = *p.twin;
  // When voice and twin both have quality Potato, their filter steps are computed together; for
  // any other mix each voice ticks by itself.
  const bool paired = !p.lo && c.pair && p.voice.panel.quality == Quality::Potato &&
                      t.voice.panel.quality == Quality::Potato;
  for (std::size_t i = 0; i < n; ++i) {
    zt41::voice::Jacks vj, tj;
    if (!p.lane_in(c, s, rate, coefficient, input[i], vj, tj)) {
      p.left[i] = p.right[i] = 0.0;
      continue;
    }
    double out = 0.0, twin_out = 0.0;
    if (p.lo) {
      // The lights take drift and cutoff offset from fields, not from jacks, so these must be set
      // before each tick.
      p.light.drift_cents = vj.osc_drift;
      p.light.cutoff_offset = vj.filter_drift;
      out = p.light.tick(input[i]);
      if (c.pair) {
        t.light.drift_cents = tj.osc_drift;
        t.light.cutoff_offset = tj.filter_drift;
        twin_out = t.light.tick(input[i]);
      }
    } else if (paired) {
      const auto fa = p.voice.before_filter(vj);
      const auto fb = t.voice.before_filter(tj);
      const auto [ya, yb] = zt41::voice::Voice::filter_pair(p.voice, fa, t.voice, fb);
      out = p.voice.after_filter(fa, ya).output;
      twin_out = t.voice.after_filter(fb, yb).output;
    } else {
      out = p.voice.tick_jacks(vj).output;
      if (c.pair) twin_out = t.voice.tick_jacks(tj).output;
    }
    p.lane_out(c, i, s, out, twin_out);
  }
  p.lane_end(c, n, s);
}

void Playing::play_pair(Playing& a, Playing& b, std::size_t n, const Buffer& input, const LaneSettings& s,
                        double rate) noexcept {
  Playing* const lanes[2] = {&a, &b};
  play_group(lanes, 2, n, input, s, rate);
}

void Playing::play_group(Playing* const* lanes, std::size_t count, std::size_t n, const Buffer& input,
                         const LaneSettings& s, double rate) noexcept {
  const double coefficient = glide_coefficient(rate);
  // The shared filter loop has no place for a twin's output, so a lane with DOUBLE on, or with a
  // twin still fading, stays out.
  const auto groupable = [&s](const Playing& p) {
    return !p.lo && !p.split && !p.needs_restore && p.voice.panel.quality == Quality::Potato &&
           !(s.detune > 0.0 || p.twin->active);
  };
  // The lanes that can share the filter step and the LO lanes that can
  // share the voice's lanes; the others play alone.
  std::array<Playing*, GROUP> group{};
  std::size_t size = 0;
  std::array<Playing*, LO_GROUP> light{};
  std::size_t lights = 0;
  for (std::size_t q = 0; q < count; ++q) {
    Playing& p = *lanes[q];
    // Lanes beyond a group's size fall through and play alone. The playing order does not matter
    // for the sound, as each lane writes its own buffers.
    if (size < GROUP && groupable(p)) group[size++] = &p;
    else if (lights < LO_GROUP && p.lo && !p.split && !p.needs_restore) light[lights++] = &p;
    else play_from(p, input, n, s, rate, coefficient);
  }
  if (lights == 1) play_from(*light[0], input, n, s, rate, coefficient);
  else if (lights > 1) play_lights(light.data(), lights, n, input, s, rate, coefficient);
  if (size == 1) {
    play_from(*group[0], input, n, s, rate, coefficient);
    return;
  }
  if (size == 0) return;
  check_count(n);
  std::array<Chunk, GROUP> chunks;
  for (std::size_t q = 0; q < size; ++q) {
    hand_drive(*group[q], s.drive);
    chunks[q] = group[q]->lane(s);
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::array<zt41::voice::FilterInputs, GROUP> in;
    std::array<const zt41::voice::FilterInputs*, GROUP> in_at{};
    std::array<zt41::voice::Voice*, GROUP> voices{};
    std::array<std::size_t, GROUP> at{};
    std::array<double, GROUP> filtered{};
    // Muted lanes are left out so the shared step gets a dense list. With four lanes and the
    // second muted, live ends at 3 and at holds 0, 2, 3, which leads each result back to its lane
    // and chunk.
    std::size_t live = 0;
    for (std::size_t q = 0; q < size; ++q) {
      Playing& p = *group[q];
      zt41::voice::Jacks j, unused;
      if (!p.lane_in(chunks[q], s, rate, coefficient, input[i], j, unused)) {
        p.left[i] = p.right[i] = 0.0;
        continue;
      }
      in[live] = p.voice.before_filter(j);
      in_at[live] = &in[live];
      voices[live] = &p.voice;
      at[live++] = q;
    }
    std::array<zt41::voice::AfterFilter, GROUP> after{};
    zt41::voice::Voice::filter_lanes(voices.data(), in_at.data(), filtered.data(), live);
    zt41::voice::Voice::after_filter_lanes(voices.data(), in_at.data(), filtered.data(), after.data(), live);
    for (std::size_t l = 0; l < live; ++l) group[at[l]]->lane_out(chunks[at[l]], i, s, after[l].output, 0.0);
  }
  for (std::size_t q = 0; q < size; ++q) {
    group[q]->lane_end(chunks[q], n, s);
    group[q]->twin->gains.reset();
  }
}

void Playing::play_lights(Playing* const* lanes, std::size_t count, std::size_t n, const Buffer& input,
                          const LaneSettings& s, double rate, double coefficient) noexcept {
  check_count(n);
  std::array<Chunk, LO_GROUP> chunks;
  for (std::size_t q = 0; q < count; ++q) {
    hand_drive(*lanes[q], s.drive);
    chunks[q] = lanes[q]->lane(s);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Each lane's voice, then its twin when the chunk pairs them.
    std::array<zt41::light::Light*, 2 * LO_GROUP> voices{};
    std::array<double, 2 * LO_GROUP> ext{}, out{};
    std::array<std::size_t, LO_GROUP> at{};
    std::array<bool, LO_GROUP> live{};
    std::size_t m = 0;
    // A twin directly follows its voice. If the first lane is paired and the second is not, the
    // list holds three lights and at is 0 and 2, so a twin's output is found at a + 1.
    for (std::size_t q = 0; q < count; ++q) {
      Playing& p = *lanes[q];
      zt41::voice::Jacks vj, tj;
      if (!p.lane_in(chunks[q], s, rate, coefficient, input[i], vj, tj)) {
        p.left[i] = p.right[i] = 0.0;
        continue;
      }
      live[q] = true;
      at[q] = m;
      p.light.drift_cents = vj.osc_drift;
      p.light.cutoff_offset = vj.filter_drift;
      ext[m] = input[i];
      voices[m++] = &p.light;
      if (chunks[q].pair) {
        Twin& t = *p.twin;
        t.light.drift_cents = tj.osc_drift;
        t.light.cutoff_offset = tj.filter_drift;
        ext[m] = input[i];
        voices[m++] = &t.light;
      }
    }
    zt41::light::Light::tick_lanes(voices.data(), ext.data(), out.data(), m);
    for (std::size_t q = 0; q < count; ++q) {
      // Muted lanes have already written their zeros and have no entry in out.
      if (!live[q]) continue;
      const std::size_t a = at[q];
      lanes[q]->lane_out(chunks[q], i, s, out[a], chunks[q].pair ? out[a + 1] : 0.0);
    }
  }
  for (std::size_t q = 0; q < count; ++q) lanes[q]->lane_end(chunks[q], n, s);
}

void Playing::note(std::uint32_t k, bool on) noexcept {
  if (lo) light.note(k, on);
  else voice.note(k, on);
  // Key-ups reach the twin even with DOUBLE off; otherwise a key pressed while it was on would
  // stay down in the twin.
  if (double_on || !on) {
    if (lo) twin->light.note(k, on);
    else twin->voice.note(k, on);
  }
}

// Closes both gates at once, outside gate_step. gap_count is not restarted, so a following note
// does not wait for a new gap.
void Playing::release() noexcept {
  if (gate.on) {
    gate.on = false;
    if (lo) light.note(gate.key, false);
    else voice.note(gate.key, false);
  }
  if (twin->gate.on) {
    twin->gate.on = false;
    if (lo) twin->light.note(twin->gate.key, false);
    else twin->voice.note(twin->gate.key, false);
  }
}

bool Playing::at_rest() const noexcept {
  bool rest = (lo ? light.at_rest() : voice.at_rest()) && !gate.on;
  // The twin has a say only while DOUBLE is on or its tail still plays.
  if (double_on || twin->active) rest = rest && (lo ? twin->light.at_rest() : twin->voice.at_rest()) && !twin->gate.on;
  return rest;
}

// The first three values belong to the voice and the last three to the twin; they stay 0 while the
// twin is out of use. end_block compares them over time to find out whether the lane has settled.
std::array<double, 6> Playing::settle_values() const noexcept {
  std::array<double, 6> v{};
  const auto own = lo ? light.settle_values() : voice.settle_values();
  std::copy(own.begin(), own.end(), v.begin());
  if (double_on || twin->active) {
    const auto t = lo ? twin->light.settle_values() : twin->voice.settle_values();
    std::copy(t.begin(), t.end(), v.begin() + 3);
  }
  return v;
}

// Reading also resets, so each call covers the time since the last one. Voice and twin must both
// be reset, or an old maximum would turn up in a later block.
double Playing::take_overload_max() noexcept {
  double m;
  if (lo) {
    m = std::max(light.overload_max(), twin->light.overload_max());
    light.reset_overload_max();
    twin->light.reset_overload_max();
  } else {
    m = std::max(voice.overload_max(), twin->voice.overload_max());
    voice.reset_overload_max();
    twin->voice.reset_overload_max();
  }
  return m;
}

} // namespace zt41_plugin::engine
