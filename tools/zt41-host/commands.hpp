#pragma once
// The harness's commands; each returns the process exit status and writes its
// report to standard output (errors to standard error).
#include "host.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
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
// in seconds) and parameter changes (by numeric id or name, at a sample; the
// value a plain number, or a text the parameter shows such as "HI") over
// `seconds`, processed in blocks of `block` at `rate`.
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
    std::string text;             // the value as given
    std::optional<double> value;  // the plain value when the text is a number
    std::uint64_t at;
    std::string given;            // the whole option value, for messages
  };
  std::vector<Param> params;
};
// Why a parameter value given as text cannot be used: the message for
// `zt41-host render` (the parameter named `name` does not take `p.text`).
std::string param_text_refusal(const RenderOptions::Param& p, const std::string& name);
// Why a render of `frames` frames of `channels` 32-bit channels cannot be
// written as a WAV file (its sizes are 32-bit: at most 4 GiB of data), or
// none.
std::optional<std::string> wav_length_refusal(std::uint64_t frames, std::uint16_t channels, double rate);

// Renders through a VST3 bundle as a host's bounce does (offline processing);
// 0 on success, 2 for an unknown parameter, a value it does not take or a
// length a WAV file cannot hold, 1 for any other failure.
int render_vst3(const std::string& bundle, const RenderOptions& options);
// Closes a render's WAV file and reports: "wrote …" and 0, or the error and
// 1 (`refused` is the module's failure to process, told after its path).
int finish_render(std::FILE* f, const std::string& module, const RenderOptions& o, bool ok, std::string_view refused,
                  std::uint64_t total, std::uint16_t channels);

// Opens the module's editor in a window of its own and drives it (see main.cpp).
int gui(const std::string& module_path, const std::vector<std::string_view>& args);

} // namespace zt41_host
