// zt41-stall: how long another X client waits for the server while a command
// runs (an editor opening and closing, say): a round trip timed every few
// milliseconds from a connection of its own (see meter.hpp), the command run
// once, or once per delay of --delays with "{}" in its arguments replaced by
// the delay.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "meter.hpp"

// Passed on unchanged to posix_spawnp, so the command gets this tool's own environment, DISPLAY
// included. --display only picks the server the meter connects to; it does not alter what the
// command sees.
extern char** environ;

namespace {

using zt41_stall::Clock;

constexpr const char* HELP =
    "usage: zt41-stall [OPTION]... -- COMMAND [ARG]...\n"
    "Times round trips to the X server from a client of its own while COMMAND runs: how long\n"
    "every other client (every window of the desktop) waits for the server meanwhile.\n"
    "Options:\n"
    "  --every MS        one round trip every MS milliseconds, 0.1..1000 (default 2)\n"
    "  --display NAME    the X display (default: $DISPLAY)\n"
    "  --server-pid PID  the X server's process: each round trip's figure is then the server's\n"
    "                    CPU time meanwhile, less this client's own wait for a core (so a\n"
    "                    loaded machine does not raise it); the wall time is printed too\n"
    "  --delays LIST     run COMMAND once per delay of LIST (comma-separated whole numbers),\n"
    "                    each \"{}\" in its arguments replaced by the delay; without it, once\n"
    "  --over MS         list every round trip longer than MS (default 20)\n"
    "  --settle MS       time round trips for MS before the first run and after the last\n"
    "                    (default 200)\n"
    "  -h, --help        print this help and exit\n"
    "Prints for each run 'run K delay D worst W ms at T ms' (T from the run's start), each\n"
    "round trip over --over as 'over W ms run K at T ms', and at the end 'round trips N median\n"
    "M ms worst W ms' (and 'held ...' the same by the server's time, with --server-pid).\n"
    "Start an Xvfb to measure with -noreset: without it the server makes its screen anew each\n"
    "time its last client leaves, and whichever client first paints a large window after that\n"
    "waits while the server first touches that memory (120-300 ms for a 3840 x 2160 screen on a\n"
    "virtual machine), a server's restart that no desktop makes.\n"
    "Exit status: 0 when every run of COMMAND exited 0, 1 when one did not or timing failed,\n"
    "2 for a wrong invocation.\n";

// Returns 2 so that main can leave with `return usage(...)`, which keeps a wrong invocation apart
// from the 1 of a failed run.
int usage(const std::string& why) {
  std::cerr << "zt41-stall: " << why << "\nusage: zt41-stall [OPTION]... -- COMMAND [ARG]...  (--help)\n";
  return 2;
}

// The whole text must be a number: from_chars stops at the first character it cannot use, so "2ms"
// ends early and gives none, as do "" and " 2". "1e3" is taken as 1000. from_chars also accepts
// "inf" and "nan", which the isfinite test turns away, so callers need only check ranges.
std::optional<double> number(std::string_view s) {
  double v = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (error != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Rounds for printing only; comparisons use the full value. With --over 20 a trip of 20.04 ms is
// listed, and shows as "over 20.0 ms".
std::string fixed(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Runs `argv` and waits for it; its exit status, or none when it could not
// be started or did not exit normally.
std::optional<int> run(const std::vector<std::string>& args) {
  // The pointers refer into the strings of `args`, which must stay unchanged until the spawn. The
  // list needs its closing null, and argv[0] exists because main refuses an empty command.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  // A signal can interrupt the wait while the child still runs; only EINTR is retried, so the
  // run's end is not taken too early.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// One execution of the command. `from` is taken just before the spawn and is the zero point for
// the "at T ms" figures, as well as the start of the span whose round trips count for this run.
struct Run {
  int delay = 0;
  Clock::time_point from, to;
};

} // namespace

// Parses the options, starts the meter, runs the command once per delay with a pause before and
// after, then stops the meter and reports. Nothing is reported while runs are under way except
// their failures; the round trips are matched to runs afterwards, by send time.
int main(int argc, char** argv) {
  double every_ms = 2, over_ms = 20, settle_ms = 200;
  std::string display;
  std::optional<pid_t> server;
  std::optional<std::vector<int>> delays;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "-h" || a == "--help") {
      std::cout << HELP;
      return 0;
    }
    if (a == "--") {
      // Everything after "--" belongs to the command, even words that look like options of this
      // tool.
      for (++i; i < argc; ++i) command.emplace_back(argv[i]);
      break;
    }
    static constexpr std::string_view OPTIONS[] = {"--every", "--over", "--settle", "--display", "--server-pid",
                                                   "--delays"};
    if (std::find(std::begin(OPTIONS), std::end(OPTIONS), a) == std::end(OPTIONS))
      return usage("unknown option " + std::string(a));
    if (!has_value) return usage(std::string(a) + " needs a value");
    const std::string_view v = argv[++i];
    // Parsed for every option, though --display and --delays ignore the result; none is no error
    // until a numeric option asks for it.
    const std::optional<double> n = number(v);
    if (a == "--every") {
      if (!n || *n < 0.1 || *n > 1000) return usage("--every takes 0.1..1000");
      every_ms = *n;
    } else if (a == "--over") {
      if (!n || *n < 0 || *n > 1e6) return usage("--over takes 0..1000000");
      over_ms = *n;
    } else if (a == "--settle") {
      if (!n || *n < 0 || *n > 60000) return usage("--settle takes 0..60000");
      settle_ms = *n;
    } else if (a == "--display") {
      display = v;
    } else if (a == "--server-pid") {
      // The range is tested before the casts, since converting a double that does not fit the
      // integer type is undefined. The last comparison refuses fractions: 12.5 becomes 12 and
      // differs.
      if (!n || *n < 1 || *n > 4194304 || *n != static_cast<pid_t>(*n)) return usage("--server-pid takes a process id");
      server = static_cast<pid_t>(*n);
    } else if (a == "--delays") {
      std::vector<int> list;
      std::stringstream in{std::string(v)};
      // "0,50,100" gives three runs. An empty item, as in "1,,2", fails in number(), while a
      // trailing comma adds no item; an empty LIST leaves the list empty and is refused below.
      for (std::string item; std::getline(in, item, ',');) {
        const std::optional<double> d = number(item);
        if (!d || *d < 0 || *d > 1e7 || *d != static_cast<int>(*d)) return usage("--delays takes whole numbers");
        list.push_back(static_cast<int>(*d));
      }
      if (list.empty()) return usage("--delays is empty");
      delays = std::move(list);
    }
  }
  if (command.empty()) return usage("no command given");

  // Whole microseconds are passed on: 0.1 ms becomes 100, 2.5 ms becomes 2500.
  auto meter = zt41_stall::Meter::start(display, std::chrono::microseconds(static_cast<long>(every_ms * 1000)), server);
  if (!meter) {
    std::cerr << "zt41-stall: " << meter.error() << "\n";
    return 1;
  }
  const auto settle = std::chrono::microseconds(static_cast<long>(settle_ms * 1000));
  // The meter is already running, so these round trips show the server before the command; they
  // are reported as "before the first run".
  std::this_thread::sleep_for(settle);
  bool failed = false;
  std::vector<Run> runs;
  // Without --delays there is one run, labelled delay 0, and its arguments keep any "{}" as typed.
  for (const int delay : delays.value_or(std::vector<int>{0})) {
    std::vector<std::string> args = command;
    if (delays) {
      // Starts from a fresh copy of the command each time, so the placeholders are still there for
      // the next delay. With delay 50, "{}-{}" becomes "50-50"; digits cannot form a new "{}", so
      // the search ends.
      for (std::string& arg : args)
        for (std::size_t at = arg.find("{}"); at != std::string::npos; at = arg.find("{}", at))
          arg.replace(at, 2, std::to_string(delay));
    }
    Run r{delay, Clock::now(), {}};
    const std::optional<int> status = run(args);
    r.to = Clock::now();
    runs.push_back(r);
    // An empty optional also differs from 0, so a command that could not be started or was killed
    // counts as failed. The remaining delays still run.
    if (status != 0) {
      failed = true;
      std::cerr << "zt41-stall: " << args.front() << " (delay " << delay << ") "
                << (status ? "exited " + std::to_string(*status) : std::string("did not exit normally")) << "\n";
    }
  }
  // Keeps timing after the last run ends, because that run's span has no upper end and takes in
  // these round trips too.
  std::this_thread::sleep_for(settle);
  // Must come before error() is read: stop() joins the meter's thread, after which nothing else
  // writes the error. A lost connection ends the tool here, without printing the trips made so
  // far.
  const std::vector<zt41_stall::RoundTrip> trips = (*meter)->stop();
  if ((*meter)->error()) {
    std::cerr << "zt41-stall: " << *(*meter)->error() << "\n";
    return 1;
  }
  const bool held = (*meter)->reads_server();
  // The run a round trip was sent in (the last one started before it).
  const auto run_of = [&](Clock::time_point t) -> std::optional<std::size_t> {
    // Runs are in order of start, so the last match is the latest run begun by `t`. None means the
    // trip was sent during the first pause.
    std::optional<std::size_t> found;
    for (std::size_t k = 0; k < runs.size(); ++k)
      if (runs[k].from <= t) found = k;
    return found;
  };
  for (std::size_t k = 0; k < runs.size(); ++k) {
    // A run's stalls include the moments just after it (a window still
    // going away).
    const Clock::time_point to = k + 1 < runs.size() ? runs[k + 1].from : Clock::time_point::max();
    const auto worst = zt41_stall::longest(trips, false, runs[k].from, to);
    // A run can be so short that no round trip was sent before the next one began; it then gets no
    // line.
    if (!worst) continue;
    std::cout << "run " << k + 1 << " delay " << runs[k].delay << " worst " << fixed(ms(worst->wall)) << " ms at "
              << fixed(ms(worst->sent - runs[k].from)) << " ms";
    // The largest held time is looked up separately and may come from another trip than the worst
    // wall time. The result can be dereferenced because the same span has just yielded a trip.
    if (held) std::cout << " held " << fixed(ms(zt41_stall::longest(trips, true, runs[k].from, to)->held)) << " ms";
    std::cout << "\n";
  }
  for (const zt41_stall::RoundTrip& t : trips) {
    if (ms(t.wall) <= over_ms) continue;
    std::cout << "over " << fixed(ms(t.wall)) << " ms";
    if (held) std::cout << " (held " << fixed(ms(t.held)) << " ms)";
    if (const auto k = run_of(t.sent))
      std::cout << " run " << *k + 1 << " at " << fixed(ms(t.sent - runs[*k].from)) << " ms";
    else
      std::cout << " before the first run";
    std::cout << "\n";
  }
  // Also guards the summary below, which indexes into the values and calls back() on them.
  if (trips.empty()) {
    std::cout << "round trips 0\n";
    return 1;
  }
  // Sorts a copy of one figure, so the wall and held lines are ranked independently. Of 1000 trips
  // the median is index 500 and p99 index 990; for an even count the median is the upper of the
  // two middle values.
  const auto summary = [&](const char* label, auto figure) {
    std::vector<double> values;
    values.reserve(trips.size());
    for (const zt41_stall::RoundTrip& t : trips) values.push_back(ms(figure(t)));
    std::sort(values.begin(), values.end());
    std::cout << label << " " << trips.size() << " median " << fixed(values[values.size() / 2]) << " ms p99 "
              << fixed(values[values.size() * 99 / 100]) << " ms worst " << fixed(values.back()) << " ms\n";
  };
  summary("round trips", [](const zt41_stall::RoundTrip& t) { return t.wall; });
  if (held) summary("held", [](const zt41_stall::RoundTrip& t) { return t.held; });
  return failed ? 1 : 0;
}
