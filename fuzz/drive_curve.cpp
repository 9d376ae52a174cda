// Fuzzes the saved AUTO GAIN curve: any text must be read or refused without a
// crash or a sanitizer report; a curve that reads holds finite values and
// writes and reads back to the same curve.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zt41_plugin/drive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto curve = zt41_plugin::drive::Saved::read(text);
  if (!curve) {
    if (curve.error().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  for (const float v : curve->db)
    if (!std::isfinite(v)) std::abort();
  const auto again = zt41_plugin::drive::Saved::read(curve->write());
  if (!again || !(*again == *curve)) std::abort();
  return 0;
}
