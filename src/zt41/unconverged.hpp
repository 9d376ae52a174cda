#pragma once
// Per-thread counters of bounded solves that stopped at their iteration cap.
// Such solves return their last iterate and count the miss here; nothing in
// the program reads the counters, they exist for inspection and tests.
#include <array>
#include <cstddef>
#include <cstdint>

namespace zt41::unconverged {

inline constexpr std::size_t SLOTS = 11;

// Slot of each solver site.
inline constexpr std::size_t CONTOUR_BRACKETED = 0;   // contour trigger, bus, release and output solves
inline constexpr std::size_t CONTOUR_GROUNDED_NPN = 1; // contour grounded-NPN solve
inline constexpr std::size_t CONTOUR_DECAY = 2;       // decay-phase Newton past its first 100 iterations
inline constexpr std::size_t CONTOUR_COUPLING = 3;    // bus/generator coupling loop at 40 passes
inline constexpr std::size_t SERIES_JUNCTION = 4;     // devices::series_junction_from
inline constexpr std::size_t DEGENERATED_PAIR = 5;    // devices::degenerated_warm_to
inline constexpr std::size_t JUNCTIONS = 6;           // solve_junctions_limited, solve_tail_pair
inline constexpr std::size_t VCA_BIAS = 7;            // VCA bias solve
inline constexpr std::size_t EXPO_CURRENT = 8;        // ExpoCircuit::solve_current
inline constexpr std::size_t FILTER_EXPO = 9;         // filter exponential-converter solve
inline constexpr std::size_t LADDER = 10;             // ladder filter and LO voice solves

// Zero on every new thread. Initial-exec thread-local model: the counters sit
// in the static TLS block every thread gets at its start, so a count on a new
// host audio thread neither allocates nor calls __tls_get_addr, also when the
// plug-in module was loaded with dlopen (88 bytes of the static TLS reserve).
extern constinit thread_local std::array<std::uint64_t, SLOTS> COUNTS __attribute__((tls_model("initial-exec")));

// Counts one capped solve in `slot` (< SLOTS) on this thread.
inline void count(std::size_t slot) noexcept { ++COUNTS[slot]; }

} // namespace zt41::unconverged
