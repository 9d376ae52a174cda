/*
 * Times input-focus requests to an X server on a thread of its own and keeps the results until
 * they are collected. Meter::start connects, checks that the server's CPU time can be read if
 * asked for, and launches State::run, which alone fills `trips` and `error` while it lives. There
 * is no lock: the owner may read them only after stop() has joined the thread. An eventfd carries
 * the request to end, and longest() then searches the collected trips.
 */
#include "meter.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

namespace zt41_stall {
namespace {

// The first two fields of a schedstat file: nanoseconds on a core, and
// nanoseconds waiting on a run queue for one.
std::optional<std::pair<std::uint64_t, std::uint64_t>> schedstat(const char* path) {
  std::ifstream in(path);
  std::uint64_t running = 0, waiting = 0;
  if (!(in >> running >> waiting)) return std::nullopt;
  return std::pair{running, waiting};
}

} // namespace

struct Meter::State {
  xcb_connection_t* connection = nullptr;
  std::chrono::microseconds every{2000};
  std::string server_stat;  // the server's schedstat path, empty: not read
  int stop = -1;            // eventfd that ends the thread
  std::thread thread;
  std::vector<RoundTrip> trips;
  std::optional<std::string> error;
  bool stopped = false;

  // The thread uses both the eventfd and the connection, so it is joined before either is
  // released. Early returns from start() come through here too, with the thread not yet started.
  ~State() {
    end();
    if (stop >= 0) ::close(stop);
    if (connection != nullptr) xcb_disconnect(connection);
  }

  // May be called repeatedly: once joined, or if never started, the thread is not joinable. The
  // eventfd is never read, so a write made during a round trip is still seen at the next ppoll.
  void end() {
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop, &one, sizeof one);
    thread.join();
  }

  void run() {
    // Room for 65536 trips, about 131 s at 2 ms, before the vector has to grow between
    // measurements.
    trips.reserve(1 << 16);
    Clock::time_point next = Clock::now();
    while (true) {
      // Waits for the next moment (or the stop), sleeping.
      const auto wait = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count());
      const timespec timeout{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
      pollfd stop_fd{stop, POLLIN, 0};
      // Takes nanoseconds, which periods below a millisecond need. Only a positive result means
      // stop; a timeout goes on to the next trip.
      if (::ppoll(&stop_fd, 1, &timeout, nullptr) > 0) return;
      const auto server0 = server_stat.empty() ? std::nullopt : schedstat(server_stat.c_str());
      const auto own0 = schedstat("/proc/thread-self/schedstat");
      const Clock::time_point sent = Clock::now();
      // Sends the request and blocks until its reply arrives; null here ends the timing.
      xcb_get_input_focus_reply_t* reply =
          xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
      const Clock::time_point answered = Clock::now();
      const auto server1 = server_stat.empty() ? std::nullopt : schedstat(server_stat.c_str());
      const auto own1 = schedstat("/proc/thread-self/schedstat");
      if (reply == nullptr) {
        error = "the X connection failed";
        return;
      }
      std::free(reply);
      RoundTrip trip{sent, answered - sent, answered - sent};
      // The CPU readings lie just outside the two clock readings, so the difference can exceed the
      // wall time and is capped. Busy 30 ms, waited 5 ms and wall 28 ms give 25 ms; busy 3 and
      // waited 5 give 0. If a reading fails, held stays at the wall time.
      if (server0 && server1 && own0 && own1) {
        const auto busy = static_cast<std::int64_t>(server1->first - server0->first);
        const auto waited = static_cast<std::int64_t>(own1->second - own0->second);
        trip.held = std::min<Clock::duration>(
            trip.wall, std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::max<std::int64_t>(busy - waited, 0))));
      }
      trips.push_back(trip);
      next += every;
      // Drops missed moments: at a 2 ms pace, a trip taking 50 ms is followed by one at once, not
      // by a burst of overdue ones.
      if (next < answered) next = answered;
    }
  }
};

Meter::Meter(std::unique_ptr<State> state) : state_(std::move(state)) {}

Meter::~Meter() = default;

std::expected<std::unique_ptr<Meter>, std::string> Meter::start(const std::string& display,
                                                                std::chrono::microseconds every,
                                                                std::optional<pid_t> server) {
  auto state = std::make_unique<State>();
  state->connection = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (xcb_connection_has_error(state->connection))
    return std::unexpected((display.empty() ? std::string("$DISPLAY") : display) + ": cannot connect");
  state->every = std::max(every, std::chrono::microseconds(100));
  if (server) {
    state->server_stat = "/proc/" + std::to_string(*server) + "/schedstat";
    // A trial read, so a wrong process id fails at the start.
    if (!schedstat(state->server_stat.c_str())) return std::unexpected(state->server_stat + ": cannot be read");
  }
  state->stop = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  try {
    // The raw pointer stays valid when `state` moves into the Meter, since only the owning pointer
    // moves.
    state->thread = std::thread([raw = state.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("thread: ") + e.what());
  }
  return std::unique_ptr<Meter>(new Meter(std::move(state)));
}

std::vector<RoundTrip> Meter::stop() {
  state_->end();
  // The first call moves the trips out; later ones return an empty list.
  if (std::exchange(state_->stopped, true)) return {};
  return std::move(state_->trips);
}

bool Meter::reads_server() const noexcept { return !state_->server_stat.empty(); }

const std::optional<std::string>& Meter::error() const noexcept { return state_->error; }

std::optional<RoundTrip> longest(std::span<const RoundTrip> trips, bool by_held, Clock::time_point from,
                                 Clock::time_point to) {
  std::optional<RoundTrip> worst;
  for (const RoundTrip& t : trips) {
    // The end is exclusive, so a trip sent exactly when the next run starts belongs to that run
    // alone. On ties the earliest trip is kept.
    if (t.sent < from || t.sent >= to) continue;
    if (!worst || (by_held ? t.held > worst->held : t.wall > worst->wall)) worst = t;
  }
  return worst;
}

} // namespace zt41_stall
