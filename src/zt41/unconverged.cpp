#include "zt41/unconverged.hpp"

namespace zt41::unconverged {

constinit thread_local std::array<std::uint64_t, SLOTS> COUNTS{};

} // namespace zt41::unconverged
