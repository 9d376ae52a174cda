#pragma once
// The AUTO GAIN loudness probe: how loud a sound is at a given DRIVE. Three
// lanes built like the engine's own (from a fixed seed, so every measurement
// of the same settings renders the same noise) play one phrase: keys 36, 55
// and 72 struck together, held for 0.3 s and left to decay for 0.15 s. The
// result is the K-weighted energy of the lanes' summed left outputs.
//
// Threads: built and played on the helper thread only (seconds of work at
// full circuit quality); never on the audio thread.
#include <array>
#include <cstddef>
#include <cstdint>

#include "zt41_plugin/engine/controls.hpp"
#include "zt41_plugin/engine/playing.hpp"

namespace zt41_plugin::engine {

class Probe {
public:
  using Controls = engine::Controls;

  // The seed every probe lane derives from. Stored curves were measured with
  // it: never change it.
  static constexpr std::uint64_t SEED = 0x7a7434316761696eu;
  static constexpr std::array<std::uint32_t, 3> KEYS{36, 55, 72};

  // Three lanes for the requested snapshot at `rate` (the voice rate, Hz).
  // The snapshot is measured with WIDTH 0, no DOUBLE, POLY on, UNISON off.
  Probe(const Controls& request, double rate);

  // The K-weighted energy of one rendering at DRIVE `drive_db` (clamped to
  // 24 dB; 0 or below: unity gain). Plays copies: the probe never changes.
  double energy(double drive_db) const;

  const Controls& controls() const noexcept { return controls_; }
  double rate() const noexcept { return rate_; }

  // The phrase's length and key release (samples) at `rate`.
  static std::size_t length(double rate) noexcept;
  static std::size_t hold(double rate) noexcept;
  // The length of the chunk starting at `position`: at most 128 samples,
  // ending exactly at the release.
  static std::size_t chunk(std::size_t position, std::size_t hold, std::size_t length) noexcept;

private:
  Controls controls_;
  double rate_ = 0.0;
  std::array<Playing, 3> lanes_;
};

} // namespace zt41_plugin::engine
