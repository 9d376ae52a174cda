/*
 * Works out the AUTO GAIN corrections of one sound on the calling thread and prints them. The
 * arguments pass through the renderer's parser and become an engine snapshot, whose identity is
 * the key under which the calibration store is asked and later read back. The measuring itself is
 * a loop of small steps that runs until no work is left. The exit status is 2 for bad arguments, 1
 * when the store holds no curve for this sound, and 0 otherwise.
 */
#include "calibrate.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine_render.hpp"
#include "hostwire/log.hpp"
#include "render.hpp"
#include "zt41_plugin/drive.hpp"

namespace zt41_render {
namespace {
const char* const CALIBRATE_USAGE =
    "usage: zt41-render calibrate [--quality lo|hi|ultra] [--rate HZ] [--set FIELD=VALUE]...\n"
    "                             [--control FIELD=VALUE]... [--text]\n";
} // namespace

int run_calibrate(std::span<const std::string_view> args) {
  bool show_text = false;
  std::vector<std::string_view> rest;
  for (const std::string_view a : args) {
    // Taken out here because parse_args would refuse --text as an unknown option.
    if (a == "--text") show_text = true;
    else rest.push_back(a);
  }
  // The renderer's own options, without a file to write.
  rest.push_back("--out");
  rest.push_back("-");
  // parse_args insists on a non-empty --out, so the "-" only satisfies that check; this command
  // opens no file.
  const auto parsed = parse_args(rest);
  if (!parsed) {
    std::fprintf(stderr, "zt41-render calibrate: %s\n%s", hostwire::log::printable(parsed.error()).c_str(),
                 CALIBRATE_USAGE);
    return 2;
  }
  if (parsed->help) {
    std::fputs(CALIBRATE_USAGE, stdout);
    std::fputs("Measures the AUTO GAIN curve of one sound as the instrument's calibration job does and\n"
               "prints the sound's identity, the reference energy and the corrections at DRIVE 6, 12,\n"
               "18 and 24 dB.\n"
               "  --quality Q         lo, hi or ultra: the QUALITY the sound is measured at\n"
               "  --rate HZ           sample rate, 8000..768000 (default 48000)\n"
               "  --set FIELD=VALUE   one panel field, as for zt41-render (repeatable)\n"
               "  --control F=V       an engine setting, as for zt41-render (repeatable)\n"
               "  --text              also print the text the sound's identity is made from\n"
               "  -h, --help          print this help and exit\n",
               stdout);
    return 0;
  }
  const auto controls = engine_controls(*parsed);
  if (!controls) {
    std::fprintf(stderr, "zt41-render calibrate: %s\n", hostwire::log::printable(controls.error()).c_str());
    return 2;
  }
  const std::uint64_t identity = zt41_plugin::drive::sound(*controls);
  if (show_text) std::printf("text: %s\n", zt41_plugin::drive::text(*controls).c_str());
  // Padded to 16 hex digits, so an identity of 255 prints as 00000000000000ff.
  std::printf("sound: %016" PRIx64 "\n", identity);

  const auto calibration = zt41_plugin::drive::Calibration::default_();
  calibration.store->set_rate(static_cast<double>(parsed->rate));
  calibration.store->ask(identity, *controls);
  // Declared outside the loop because the job carries over from one step to the next.
  std::optional<zt41_plugin::drive::Job> job;
  std::optional<double> reference;
  const auto start = std::chrono::steady_clock::now();
  while (calibration.step(job)) {
    // The job can be empty once the loop ends, so the reference is copied on the first pass that
    // shows it measuring.
    if (job && job->measuring && !reference) reference = job->reference;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto saved = calibration.store->saved();
  // A curve saved under another identity does not count as a result for this sound.
  if (saved.sound != identity) {
    std::fprintf(stderr, "zt41-render calibrate: the measurement did not finish\n");
    return 1;
  }
  std::printf("reference energy: %.9g\n", reference.value_or(0.0));
  std::printf("corrections (dB) at DRIVE 6, 12, 18, 24:");
  for (const float v : saved.db) std::printf(" %.3f", static_cast<double>(v));
  std::printf("\nbuilt-in:");
  for (const float v : zt41_plugin::drive::BUILT_IN) std::printf(" %.3f", static_cast<double>(v));
  std::printf("\nsaved: %s\n", saved.write().c_str());
  std::printf("took %.3f s\n", seconds);
  return 0;
}

} // namespace zt41_render
