// zt41-state: saved instrument states from the command line, through the same
// code the instrument runs.
//   migrate FILE   a saved state (bare JSON, or the length-framed form a CLAP
//                  host stores) through the migration, printed as compact JSON;
//                  each entry the instrument would leave out is named on
//                  standard error and left out of the output
//   fields         a new instance's persisted fields, as the compact JSON map
//                  a saved state carries them in
//   snapshot [--set ID=VALUE]...
//                  the voice engine's control record of a new instance, after
//                  setting each parameter by text id to a value typed as in a
//                  host's text field ("2.5", "ULTRA", "On")
// A failure prints its error text and exits 1.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "hostwire/log.hpp"
#include "hostwire/state.hpp"
#include "zt41_plugin/bounded_read.hpp"
#include "zt41_plugin/compat.hpp"
#include "zt41_plugin/params.hpp"
#include "zt41_plugin/snapshot.hpp"

namespace {

// Paths and the reader's messages are printed escaped: they may carry any byte.
using hostwire::log::printable;

int usage() {
  std::cerr << "usage: zt41-state migrate FILE | fields | snapshot [--set ID=VALUE]...\n"
               "       zt41-state --help\n";
  return 2;
}

constexpr const char* HELP =
    "usage: zt41-state COMMAND [OPTION]...\n"
    "Saved instrument states, read and written by the instrument's own code.\n"
    "Commands:\n"
    "  migrate FILE       print a saved state (JSON, or a CLAP host's length-framed copy) after\n"
    "                     migration as compact JSON; entries left out are named on standard error\n"
    "  fields             print a new instance's persisted fields as the JSON map a state holds\n"
    "  snapshot           print the voice engine's control record of a new instance\n"
    "Options:\n"
    "  --set ID=VALUE     (snapshot) set parameter ID first, VALUE typed as in a host's text\n"
    "                     field (\"2.5\", \"ULTRA\", \"On\"); repeatable\n"
    "  -h, --help         print this help and exit\n"
    "A failure prints its reason on standard error and exits 1; a wrong invocation exits 2.\n";

// The JSON of a state file: a CLAP host's copy starts with the JSON's length
// as an unsigned 64-bit little-endian number.
std::string_view json_of(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes[0] != '{' && bytes[0] != '[') {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    if (length == bytes.size() - 8) return bytes.substr(8);
  }
  return bytes;
}

int migrate(const char* path) {
  // A CLAP host's copy is the largest state plus its 8-byte length.
  const auto bytes = zt41_plugin::bounded_read::read(path, hostwire::state::MAX_STATE_BYTES + 8);
  if (!bytes) {
    std::cerr << printable(bytes.error()) << '\n';
    return 1;
  }
  if (!*bytes) {
    std::cerr << printable(path) << ": " << std::strerror(ENOENT) << '\n';
    return 1;
  }
  std::string error;
  std::vector<std::string> skipped;
  auto state = hostwire::state::deserialize_json(json_of(**bytes), &error, &skipped);
  if (!state) {
    std::cerr << printable(path) << ": " << printable(error) << '\n';
    return 1;
  }
  for (const auto& line : skipped) std::cerr << printable(path) << ": left out " << printable(line) << '\n';
  zt41_plugin::compat::filter_state(*state);
  const auto json = hostwire::state::write_json(*state);
  if (!json) {
    std::cerr << printable(path) << ": a text of the state is not valid UTF-8\n";
    return 1;
  }
  std::cout << *json << '\n';
  return 0;
}

int fields() {
  const zt41_plugin::params::Zt41Params params;
  std::string out = "{";
  for (const auto& [key, text] : params.serialize_fields()) {
    if (out.size() > 1) out += ',';
    hostwire::state::write_json_string(out, key);
    out += ':';
    hostwire::state::write_json_string(out, text);
  }
  out += '}';
  std::cout << out << '\n';
  return 0;
}

// The record as one line: "Controls { volume: 1.0, ..., panel: Panel { ... }, ... }".
std::string controls_text(const zt41_plugin::engine::Controls& c) {
  std::string out = "Controls { ";
  const auto number = [&](std::string_view name, double v) {
    out.append(name).append(": ");
    zt41::voice::write_number(out, v);
    out += ", ";
  };
  const auto flag = [&](std::string_view name, bool v) {
    out.append(name).append(": ").append(v ? "true" : "false").append(", ");
  };
  number("volume", c.volume);
  number("bend_range", c.bend_range);
  out.append("voices: ").append(std::to_string(c.voices)).append(", ");
  number("entropy", c.entropy);
  number("width", c.width);
  number("inner", c.inner);
  number("detune", c.detune);
  number("drive", c.drive);
  number("level", c.level);
  number("feedback", c.feedback);
  out += "panel: ";
  zt41::voice::write_text(out, c.panel);
  out += ", ";
  flag("main_output", c.main_output);
  flag("active", c.active);
  flag("poly", c.poly);
  flag("center", c.center);
  flag("unison", c.unison);
  flag("auto_gain", c.auto_gain);
  flag("lock", c.lock);
  flag("lo", c.lo);
  flag("ultra", c.ultra);
  out.resize(out.size() - 2);
  out += " }";
  return out;
}

int snapshot(int argc, char** argv) {
  zt41_plugin::params::Zt41Params params;
  for (int i = 2; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option != "--set" || i + 1 == argc) return usage();
    const std::string_view setting = argv[++i];
    const auto equals = setting.find('=');
    if (equals == std::string_view::npos) {
      std::cerr << "--set " << setting << ": expected ID=VALUE\n";
      return 1;
    }
    const std::string_view id = setting.substr(0, equals);
    const std::string_view text = setting.substr(equals + 1);
    const auto param = params.find(id);
    if (!param) {
      std::cerr << "--set " << setting << ": no parameter '" << id << "'\n";
      return 1;
    }
    const auto normalized = param->string_to_normalized_value(text);
    if (!normalized) {
      std::cerr << "--set " << setting << ": '" << text << "' is not a value of " << id << '\n';
      return 1;
    }
    param->set_normalized_value(*normalized);
  }
  std::cout << controls_text(zt41_plugin::snapshot::controls(params)) << '\n';
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (argc == 2 && (command == "--help" || command == "-h")) {
    std::cout << HELP;
    return 0;
  }
  if (command == "migrate" && argc == 3) return migrate(argv[2]);
  if (command == "fields" && argc == 2) return fields();
  if (command == "snapshot") return snapshot(argc, argv);
  return usage();
}
