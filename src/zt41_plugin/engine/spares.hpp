#pragma once
// Lane seeds and voice building, and the store of spare voices from which a
// lane is reset without building a voice on the audio thread.
//
// Every random choice of a lane derives from one 64-bit seed (the plug-in's
// persisted noise seed), in wrapping 64-bit arithmetic: lane i has the seed
// R(0) = seed, R(i) = seed XOR ((i + 1) << 48); the twin of lane i uses index
// i + 10.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "zt41/voice.hpp"
#include "zt41_plugin/engine/playing.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::engine {

inline constexpr std::size_t LANES = 10;

// The XOR term of index i: 0 for index 0, (i + 1) << 48 otherwise.
constexpr std::uint64_t lane_term(std::uint64_t index) noexcept { return index == 0 ? 0 : (index + 1) << 48; }
// R(i).
constexpr std::uint64_t lane_seed(std::uint64_t seed, std::uint64_t index) noexcept { return seed ^ lane_term(index); }
// The 32-bit noise seed of a LO voice (never 0).
constexpr std::uint32_t lo_noise_seed(std::uint64_t r) noexcept {
  const auto s = static_cast<std::uint32_t>((r >> 32) ^ (r & 0xffffffffu));
  return s == 0 ? 0x5461726eu : s;
}
// The oscillators' start phase in [0, 1).
constexpr double start_phase(std::uint64_t r) noexcept {
  const std::uint64_t h = r * 0x9e3779b97f4a7c15u + 0xdaa66d2c7ddf743fu;
  return static_cast<double>((h >> 11) ^ (h >> 40)) * 0x1p-53;
}

// A circuit voice for lane `index` at `rate` Hz: the prototype with its noise
// and hiss generators from R(index) and, for index >= 1, its oscillators
// started at the phase from R(index). Off the audio thread.
zt41::voice::Voice made_voice(std::uint64_t seed, std::uint64_t index, double rate);
// A LO voice seeded the same way.
zt41::light::Light made_light(std::uint64_t seed, std::uint64_t index, double rate);
// The twin of lane i (index i + 10), gate off. Off the audio thread.
std::unique_ptr<Twin> made_twin(std::uint64_t seed, std::uint64_t i, double rate);

// Lane i built from the seed at `rate`: its voice, LO voice, drift and twin,
// gate off, panel generation "none". Off the audio thread.
Playing made_playing(std::uint64_t seed, std::uint64_t i, double rate);

// Ten slots of fresh voices, one per lane index, shared with the helper
// thread. A slot cycles: ready -> taken by a lane's restore (holds the used
// voices) -> mended (fresh, ready).
class Spares {
public:
  struct Slot {
    zt41_rt::held::Mutex lock{"a spare voice"};
    std::optional<zt41::voice::Voice> voice;
    std::unique_ptr<zt41::voice::Voice> twin;
    bool ready = false;
  };

  // Fills every slot with fresh voices at `rate` (replacing voices of another
  // rate). Main thread; builds without holding a slot's lock.
  void make(double rate);
  // Replaces the used voices lanes handed back with fresh ones at their rate;
  // returns early once `stop` reads set. Helper thread.
  void mend_until(const std::atomic<bool>& stop);

  std::array<Slot, LANES> slots;
};

} // namespace zt41_plugin::engine
