// zt41-state: saved instrument states from the command line, through the same
// code the instrument runs.
//   migrate FILE   a saved state (bare JSON, or the length-framed form a CLAP
//                  host stores) through the migration, printed as compact JSON
//   fields         a new instance's persisted fields, as the compact JSON map
//                  a saved state carries them in
// A failure prints its error text and exits 1.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "hostwire/state.hpp"
#include "zt41_plugin/bounded_read.hpp"
#include "zt41_plugin/compat.hpp"
#include "zt41_plugin/params.hpp"

namespace {

int usage() {
  std::cerr << "usage:\n"
               "  zt41-state migrate FILE\n"
               "  zt41-state fields\n";
  return 2;
}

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
  const auto bytes = zt41_plugin::bounded_read::read(path);
  if (!bytes) {
    std::cerr << bytes.error() << '\n';
    return 1;
  }
  if (!*bytes) {
    std::cerr << path << ": " << std::strerror(ENOENT) << '\n';
    return 1;
  }
  std::string error;
  auto state = hostwire::state::deserialize_json(json_of(**bytes), &error);
  if (!state) {
    std::cerr << path << ": " << error << '\n';
    return 1;
  }
  zt41_plugin::compat::filter_state(*state);
  const auto json = hostwire::state::write_json(*state);
  if (!json) {
    std::cerr << path << ": a text of the state is not valid UTF-8\n";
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

} // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "migrate" && argc == 3) return migrate(argv[2]);
  if (command == "fields" && argc == 2) return fields();
  return usage();
}
