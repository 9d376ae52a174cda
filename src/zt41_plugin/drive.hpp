#pragma once
// AUTO GAIN in the plug-in: the identity of a sound (the panel and the few
// settings that change how loud DRIVE makes the instrument), and the
// calibration store with its published check word, kept in the parameter
// set and persisted as the field `drive_curve`.
//
// The identity text is a stored format: every saved curve carries the hash
// of it, so a name, an order or a number text that changed would make every
// stored curve stop matching.
//
// Threads: `sound` and `text` off the audio thread (they build a string);
// `Calibration::step` the helper thread; `Calibration::read` any thread, the
// audio thread included (atomic loads only).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelmer_stereo/auto_gain.hpp"
#include "zt41_plugin/engine/controls.hpp"
#include "zt41_plugin/engine/probe.hpp"

namespace zt41_plugin::drive {

using Store = kelmer_stereo::auto_gain::Calibration<engine::Probe, 4>;
using Saved = kelmer_stereo::auto_gain::Saved<4>;
using Job = kelmer_stereo::auto_gain::Job<engine::Probe, 4>;
using Curve = std::array<float, 4>;

// Corrections (dB) at DRIVE 6, 12, 18 and 24 dB before any measurement.
inline constexpr Curve BUILT_IN{-4.74f, -8.43f, -10.95f, -12.42f};
inline constexpr double TOP = 24.0; // dB, the highest DRIVE measured

// The hashed text of a snapshot: (Panel { ... }, lock, entropy, feedback) and
// , "LO" before the closing bracket at QUALITY LO.
std::string text(const engine::Controls& c);
// FNV-1a 64 of `text`, bit 0 set (never 0, the built-in curve's identity).
std::uint64_t sound(const engine::Controls& c);

// FNV-1a 64 over the four values' bit patterns taken as whole words, bit 0 set.
std::uint64_t check(const Curve& db) noexcept;

// What the audio thread takes from the store: a new stable curve, and
// whether it is the one the helper thread just measured (the core then glides
// slowly to it; a loaded curve is glided to quickly).
struct Reading {
  std::uint64_t generation = 0;
  Curve db{};
  bool matched = false;
};

struct Calibration {
  std::shared_ptr<Store> store;
  std::shared_ptr<std::atomic<std::uint64_t>> check; // published check word, 0 at first

  // The built-in curve with identity 0 and top 24 dB; check word 0.
  static Calibration default_();

  // The store's step; when a job has just ended and changed the stored curve,
  // publishes its check word (release).
  bool step(std::optional<Job>& job) const;

  // The curve of a stable generation other than `seen`; none while a write is
  // in progress, when the read tore, or when nothing changed.
  std::optional<Reading> read(std::uint64_t seen) const noexcept;
};

} // namespace zt41_plugin::drive
