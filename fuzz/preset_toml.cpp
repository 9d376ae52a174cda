// Fuzzes the user preset reader the preset library runs on each file: any
// bytes must be read or refused without a crash or a sanitizer report, and a
// preset that reads must write and read back to the same file text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostwire/utf8.hpp"
#include "zt41_plugin/library/sound.hpp"
#include "zt41_plugin/toml_text.hpp"

namespace library = zt41_plugin::library;
namespace toml_text = zt41_plugin::toml_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The library refuses a file that is not UTF-8 before parsing it.
  if (!hostwire::utf8::valid(text)) return 0;
  const auto doc = toml_text::parse(text);
  if (!doc) return 0;
  const auto sound = library::sound_of(*doc);
  if (!sound) return 0;
  const auto written = toml_text::emit(library::user_table(*sound, false, std::nullopt));
  if (!written) return 0;  // a name or tag that is not UTF-8 cannot be written
  const auto again = toml_text::parse(*written);
  if (!again) std::abort();  // our own file must read
  const auto sound_again = library::sound_of(*again);
  if (!sound_again) std::abort();
  const auto written_again = toml_text::emit(library::user_table(*sound_again, false, std::nullopt));
  if (!written_again || *written_again != *written) std::abort();
  return 0;
}
