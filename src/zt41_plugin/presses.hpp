#pragma once
// When a press was made, and whether two presses make a double press: for
// the editor's panel, its lower band and the preset drawer alike. Pure
// values; used on the editor's window thread.
//
// A press is judged by when the user made it, not by when the editor read
// it: a window thread held up (a long frame, a busy machine, a host stopped
// for a moment) reads two clicks made far apart close together, and a
// double press far apart. The X server stamps every pointer event with its
// own clock in milliseconds, a 32-bit count that wraps about every 49.7
// days; two presses that both carry that stamp are judged by its unsigned
// difference. A press without one (made by a test, or handed over by a host
// rather than the window) is judged by when it was read, as is a pair of
// which only one carries it.
#include <chrono>
#include <cstdint>
#include <optional>

namespace zt41_plugin::presses {

using Instant = std::chrono::steady_clock::time_point;

// Two presses on the same thing less than this apart are a double press.
inline constexpr std::chrono::milliseconds DOUBLE_PRESS{400};

struct PressTime {
  Instant read{};                       // when the editor read the press
  std::optional<std::uint32_t> server{};  // the X server's time of the press (ms), when it has one
};

// A press at `now` after one at `previous` is a double press: less than
// DOUBLE_PRESS after it by the server's stamps when both carry one, else by
// the instants they were read at. A later press stamped before the earlier
// one (a clock that went back) is not.
bool is_double(const std::optional<PressTime>& previous, const PressTime& now) noexcept;

} // namespace zt41_plugin::presses
