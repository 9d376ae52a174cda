#pragma once
// SEAM: the AUTO GAIN calibration store as the parameter set, its persisted
// field and the saved-state migration need it, until the real store (the
// helper thread's measurements, the audio thread's generation word and
// correction atomics) lands. Only this file and drive_curve.cpp stand in for
// it; the swap replaces `Store` by the real store and `read`/`write` by its
// saved record's JSON reader and writer, with the same shapes:
//
//   {"sound":<unsigned 64-bit>,"db":[<4 numbers>]}   (keys in this order)
//
// Threads: every operation of `Store` takes its mutex; main thread and editor.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zt41_plugin::drive_curve {

// Four AUTO GAIN corrections (dB) at DRIVE 6, 12, 18 and 24 dB, and the
// identity of the sound they were measured for (0: none in particular).
struct Curve {
  std::array<float, 4> db{};
  std::uint64_t sound = 0;

  bool operator==(const Curve&) const = default;
};

inline constexpr Curve BUILT_IN{{-4.74f, -8.43f, -10.95f, -12.42f}, 0};

// The curve's JSON text; none when a correction is not finite (a curve that
// could only be written with nulls is not stored).
std::optional<std::string> write(const Curve& curve);

// Reads the JSON object above: "sound" an unsigned 64-bit integer, "db" an
// array of exactly four finite numbers; other keys are ignored. Nesting deeper
// than the saved state allows is refused before anything is built.
std::expected<Curve, std::string> read(std::string_view text);

class Store {
public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The stored curve and its sound identity.
  Curve saved() const;
  // Installs a curve (and its identity) as the store's curve.
  void load(const Curve& curve);

  // The hash of the last measured curve, published by the measuring thread;
  // 0 at first; not persisted.
  std::atomic<std::uint64_t> published{0};

private:
  mutable std::mutex mutex_;
  Curve curve_ = BUILT_IN;
};

} // namespace zt41_plugin::drive_curve
