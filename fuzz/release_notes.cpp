// Fuzzes the release-notes reader: any text must give a catalog or an error
// without a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zt41_plugin/whats_new.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto catalog = zt41_plugin::whats_new::parse_catalog(text);
  if (!catalog && catalog.error().empty()) std::abort();  // a refusal always says why
  return 0;
}
