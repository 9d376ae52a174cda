// zt41-update: the editor's update check from the command line, with the real
// `curl` and `xdg-open` found on PATH.
//   check --endpoint URL --releases-page URL [--press]... [--seconds S]
// Presses the update button once and ticks every 15 ms until the check is over
// (or S seconds, 40 by default); then presses once more per further --press,
// ticking for 1 s after each. Prints each new update line as
// "scene STATUS | ACTION | TONE" and at the end "state NAME [VERSION URL]".
// Exits 1 unless the check ended up to date or with a release found.
#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "zt41_plugin/update.hpp"

namespace {

using namespace zt41_plugin::update;

int usage() {
  std::cerr << "usage: zt41-update check --endpoint URL --releases-page URL [--press]... [--seconds S]\n"
               "       zt41-update --help\n";
  return 2;
}

constexpr const char* HELP =
    "usage: zt41-update check --endpoint URL --releases-page URL [--press]... [--seconds S]\n"
    "The editor's update check from the command line, with the real curl and xdg-open.\n"
    "Commands:\n"
    "  check                   press the update button once and follow the check to its end,\n"
    "                          printing each new update line as \"scene STATUS | ACTION | TONE\"\n"
    "                          and at the end \"state NAME [VERSION URL]\"\n"
    "Options:\n"
    "  --endpoint URL          where the latest release is asked for (required)\n"
    "  --releases-page URL     the releases page; only pages below it are opened (required)\n"
    "  --press                 press the button once more after the check, then wait 1 s (repeatable)\n"
    "  --seconds S             the longest wait for the check, 0..3600 (default 40)\n"
    "  -h, --help              print this help and exit\n"
    "Exit status: 0 when the check ended up to date or found a release, 1 when it failed or\n"
    "did not end in time, 2 for a wrong invocation.\n";

struct Printer {
  zt41_panel::presets::UpdateScene last;
  bool any = false;
  void operator()(const Update& u) {
    const auto s = u.scene();
    if (any && s == last) return;
    std::cout << "scene " << s.status << " | " << s.action << " | " << static_cast<unsigned>(s.tone) << "\n"
              << std::flush;
    last = s;
    any = true;
  }
};

void run_for(Update& u, Printer& print, std::chrono::milliseconds span, bool until_checked) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    u.tick();
    print(u);
    if (until_checked && !std::holds_alternative<Checking>(u.state)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << HELP;
    return 0;
  }
  if (argc < 2 || std::string_view(argv[1]) != "check") return usage();
  std::string endpoint, page;
  int presses = 0;
  double seconds = 40;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--endpoint" && has_value) endpoint = argv[++i];
    else if (a == "--releases-page" && has_value) page = argv[++i];
    else if (a == "--press") ++presses;
    else if (a == "--seconds" && has_value) {
      const std::string_view v = argv[++i];
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (ec != std::errc{} || end != v.data() + v.size() || !std::isfinite(seconds) || seconds < 0 ||
          seconds > 3600)
        return usage();
    } else return usage();
  }
  if (endpoint.empty() || page.empty() || page.ends_with('/')) return usage();

  Update u([&](int out) { return curl(out, endpoint); }, [&](std::string_view a) { return browse(a, page); },
           [] { return std::chrono::steady_clock::now(); }, page);
  Printer print;
  print(u);
  u.press();
  print(u);
  run_for(u, print, std::chrono::milliseconds(static_cast<long>(seconds * 1000)), true);
  for (int i = 0; i < presses; ++i) {
    u.press();
    print(u);
    run_for(u, print, std::chrono::seconds(1), false);
  }
  const auto name = std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Unchecked>) return "Unchecked";
        else if constexpr (std::is_same_v<S, Checking>) return "Checking";
        else if constexpr (std::is_same_v<S, UpToDate>) return "UpToDate";
        else if constexpr (std::is_same_v<S, Out>) return "Out " + s.release.version + " " + s.release.url;
        else return "Failed";
      },
      u.state);
  std::cout << "state " << name << "\n";
  // A check that failed, or was still running when the wait ran out, is a
  // failure to a caller.
  const bool done = std::holds_alternative<UpToDate>(u.state) || std::holds_alternative<Out>(u.state);
  return done ? 0 : 1;
}
