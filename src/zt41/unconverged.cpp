/*
 * Gives each thread its zeroed storage for the capped-solve counters.
 */
#include "zt41/unconverged.hpp"

namespace zt41::unconverged {

// Constant initialisation means an access needs no first-use guard.
constinit thread_local std::array<std::uint64_t, SLOTS> COUNTS __attribute__((tls_model("initial-exec"))){};

} // namespace zt41::unconverged
