#pragma once
// Ready-made value-to-text closures for parameters.
#include "hostwire/params/float_param.hpp"

#include <cstddef>

namespace hostwire::params::formatters {

// A float formatter with exactly `decimals` digits after the decimal point that
// never shows a negative zero: a value that rounds to zero at that precision is
// written as zero.
FloatFormatter v2s_f32_rounded(std::size_t decimals);

} // namespace hostwire::params::formatters
