#include "hostwire/params/formatters.hpp"

#include "hostwire/params/text.hpp"

#include <cmath>
#include <cstdint>

namespace hostwire::params::formatters {

FloatFormatter v2s_f32_rounded(std::size_t decimals) {
  std::uint64_t power = 1;
  for (std::size_t i = 0; i < decimals && i < 19; ++i) power *= 10;
  const float factor = static_cast<float>(power);
  return std::make_shared<const std::function<std::string(float)>>(
      [decimals, factor](float v) -> std::string {
        if (std::round(v * factor) / factor != 0.0f) return text::f32_fixed(v, decimals);
        return text::f32_fixed(0.0f, decimals);
      });
}

} // namespace hostwire::params::formatters
