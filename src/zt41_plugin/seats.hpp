#pragma once
// Seat files: instances of one user in different processes count each other
// through 64 empty files in a per-user directory. An instance that takes part
// in the CPU budget holds a non-blocking exclusive flock(2) lock on one of them
// (its seat); anyone sees which seats are held by trying to lock them. The
// locks are the only state, and they go with the open file descriptions when a
// process ends, however it ends.
//
// Safety: the directory is opened without following a link and must be owned
// by the user and writable by nobody else; every seat file is opened without
// following a link, must be a regular file, and is close-on-exec, so a child
// process never inherits (and keeps) a seat.
//
// Threads: helper or main thread only (never the audio thread); every
// operation serialises on the object's mutex.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "zt41_rt/held.hpp"

namespace zt41_plugin::seats {

inline constexpr unsigned SEATS = 64;

// The seat directory: $ZT41_SEATS_DIR, else $XDG_RUNTIME_DIR/zt41-seats, else
// <temp>/zt41-seats-<uid>; none when nothing applies.
std::optional<std::filesystem::path> user_dir();
// The effective user id from the "Uid:" line of /proc/self/status.
std::optional<std::uint32_t> uid();
// The effective user id from the text of a status file.
std::optional<std::uint32_t> uid_from(std::string_view status);

class SeatFiles {
public:
  // Opens (creating when missing) the directory and its 64 seat files; none
  // on any failure or refusal.
  static std::optional<SeatFiles> open(const std::filesystem::path& dir);

  SeatFiles(SeatFiles&& other) noexcept;
  SeatFiles& operator=(SeatFiles&&) = delete;
  SeatFiles(const SeatFiles&) = delete;
  ~SeatFiles();

  // Locks the lowest free seat; none when all are held.
  std::optional<unsigned> take();
  // Seats held by others (bit n = seat n): busy in two passes 0.5 ms apart.
  std::uint64_t others();
  // The same with `between` run between the two passes in place of the pause
  // (a test holds or drops a lock there).
  std::uint64_t others(const std::function<void()>& between);
  // Releases a seat this object holds; anything else does nothing.
  void give_back(unsigned seat);
  // Seats this object holds.
  std::uint64_t ours();

private:
  SeatFiles() = default;
  std::uint64_t pass();

  std::array<int, SEATS> files_{};
  zt41_rt::held::Mutex lock_{"the seat files"};
  std::uint64_t ours_ = 0;
};

} // namespace zt41_plugin::seats
