#pragma once
// A second X client that times its own round trips: from a connection and a
// thread of its own it asks the server for something trivial (the input
// focus) at a steady pace and records how long each answer took. While the
// server serves one long request, or one client holds it with a grab, no
// other client is served: every window of the desktop waits as long as these
// round trips do.
//
// Where the server is a process of this machine whose id is given, each
// round trip also records the CPU time the server spent meanwhile (from
// /proc/PID/schedstat), less the time this thread itself waited for a core:
// how long the server was busy serving others while this client waited, a
// figure that time the server or this thread spent waiting for a core (a
// loaded machine) does not raise. With no id that figure is the wall time.
//
// Threads: `start` and `stop` on one thread; the meter runs a thread of its
// own in between. Nothing here is for hosts: a measuring aid for tests and
// the zt41-stall tool.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zt41_stall {

using Clock = std::chrono::steady_clock;

struct RoundTrip {
  Clock::time_point sent;   // when the request went out
  Clock::duration wall{};   // until its answer was read
  // The server's CPU time over the round trip less this thread's own wait
  // for a core, at most `wall`; `wall` where the server's time is not read.
  Clock::duration held{};
};

class Meter {
public:
  // Connects to `display` (empty: the DISPLAY environment variable) and
  // starts timing a round trip every `every` (the next one at once where one
  // took longer). `server`: the X server's process id, for `RoundTrip::held`.
  static std::expected<std::unique_ptr<Meter>, std::string> start(const std::string& display,
                                                                  std::chrono::microseconds every,
                                                                  std::optional<pid_t> server = std::nullopt);
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Ends the timing (waiting for a round trip under way) and hands over
  // every round trip made, in order. Only the first call returns them.
  std::vector<RoundTrip> stop();
  // Whether the server's CPU time is read (`RoundTrip::held`).
  bool reads_server() const noexcept;
  // An error met by the meter's thread (the connection lost), if any; read
  // after `stop`.
  const std::optional<std::string>& error() const noexcept;

private:
  struct State;
  explicit Meter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The longest round trip of `trips` by `RoundTrip::wall` (or by `held`,
// where `by_held`) sent within [from, to); none when there is none.
std::optional<RoundTrip> longest(std::span<const RoundTrip> trips, bool by_held,
                                 Clock::time_point from = Clock::time_point::min(),
                                 Clock::time_point to = Clock::time_point::max());

} // namespace zt41_stall
