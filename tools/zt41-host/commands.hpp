#pragma once
// The harness's commands; each returns the process exit status and writes its
// report to standard output (errors to standard error).
#include "host.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zt41_host {

// Runs every check on the module; 0 when all pass but those whose text begins
// with one of `known_failures` (reported, not counted).
int validate(const std::string& module_path, const std::vector<std::string>& known_failures = {});

// Whether a module path names a VST3 bundle ("NAME.vst3").
bool is_vst3_bundle(const std::string& path);
// Checks a VST3 bundle's entry points and factory; 0 when all pass.
int validate_vst3(const std::string& bundle);
// Describes a VST3 bundle's factory, class, buses and parameters; 0 on success.
int info_vst3(const std::string& bundle);
// A played instance's state through a second instance and back; equal states
// play alike. 0 when all hold.
int roundtrip_vst3(const std::string& bundle);

// What `render` plays into a WAV file: notes (MIDI keys with start and length
// in seconds) and parameter changes (by numeric id or name, the plain value,
// at a sample) over `seconds`, processed in blocks of `block` at `rate`.
struct RenderOptions {
  std::string out;
  double rate = 48000.0;
  std::uint32_t block = 512;
  double seconds = 2.0;
  struct Note {
    int key;
    double start, length;
  };
  std::vector<Note> notes;
  struct Param {
    std::string id;
    double value;
    std::uint64_t at;
  };
  std::vector<Param> params;
};
// Renders through a VST3 bundle as a host's bounce does (offline processing);
// 0 on success, 2 for an unknown parameter, 1 for any other failure.
int render_vst3(const std::string& bundle, const RenderOptions& options);
// Closes a render's WAV file and reports: "wrote …" and 0, or the error and
// 1 (`refused` is the module's failure to process, told after its path).
int finish_render(std::FILE* f, const std::string& module, const RenderOptions& o, bool ok, std::string_view refused,
                  std::uint64_t total, std::uint16_t channels);

// Opens the module's editor in a window of its own and drives it (see main.cpp).
int gui(const std::string& module_path, const std::vector<std::string_view>& args);

} // namespace zt41_host
