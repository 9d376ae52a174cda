#pragma once
// Broken invariants of the solver and the voice: the message goes to standard
// error and the process stops. Never used for conditions a caller can meet
// with ordinary input; those are error values.
#include <string_view>

namespace zt41 {

// Writes "zt41: panic: <message>" to standard error and aborts.
[[noreturn]] void panic(std::string_view message) noexcept;

} // namespace zt41
