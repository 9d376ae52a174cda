// Fuzzes the settings reader: any bytes in settings.toml must give settings
// (the defaults for what does not read) without a crash or a sanitizer
// report. The reader takes a path, so each input is written to a file in a
// folder of its own first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "zt41_plugin/settings.hpp"

namespace {

const std::filesystem::path& settings_path() {
  static const std::filesystem::path path = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "zt41-fuzz-settings-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    return std::filesystem::path(folder) / "settings.toml";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = settings_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  const auto s = zt41_plugin::settings::Settings::read(path);
  if (s.keyboard_root > 84 || s.typing_root > 120 || s.typing_root % 12 != 0) std::abort();
  return 0;
}
