#pragma once
// The machine's core counts as this process sees them: how many CPUs it may
// run on, and how many physical fast cores lie among them (on hybrid and
// mixed-capacity machines the big cores; elsewhere every core).
//
// Threads: `cores()` reads the affinity mask and files under /proc and /sys
// on its first call and keeps the result for the life of the process; that
// first call must come from a main or helper thread (the engine makes it while
// it is built), after which any thread, the audio thread included, may call it.
// The other functions read files and allocate: never on the audio thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zt41_rt {

struct Cores {
  unsigned count = 1; // CPUs this process may run on
  unsigned fast = 1;  // physical fast cores, 1 <= fast <= count
  friend bool operator==(const Cores&, const Cores&) = default;
};

// Where the kernel's files are read from; tests point these at a fake tree.
struct Roots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
};

// The process's core counts, computed once.
Cores cores();

// Core counts from explicit roots and an affinity set (ascending CPU numbers;
// empty when the mask could not be read).
Cores cores_from(const Roots& roots, const std::optional<std::vector<unsigned>>& allowed);

// The CPUs of the calling thread's affinity mask (first 1024 CPUs), ascending;
// empty when the mask cannot be read.
std::optional<std::vector<unsigned>> affinity();

// The CPUs the process may use: the affinity set lowered by a cgroup v2
// `cpu.max` quota (ceil(quota / period), at least 1) of the process's cgroup
// or any of its parents; empty when the affinity set is unknown or empty.
std::optional<unsigned> available_parallelism(const Roots& roots,
                                              const std::optional<std::vector<unsigned>>& allowed);

// The smallest CPU quota (whole CPUs, at least 1) of the cgroup v2 group the
// process is in and its parents; empty when none is set or none can be read.
std::optional<unsigned> cgroup_cpu_limit(const Roots& roots);

// Physical fast cores among `allowed`: the hybrid machine's big-core list, or
// the cores of the largest capacity when capacities differ; empty otherwise.
std::optional<unsigned> fast_cores(const Roots& roots, const std::vector<unsigned>& allowed);

// Distinct physical cores among the CPUs of a list (each CPU stands for the
// first CPU of its core's sibling list; CPUs with no readable list drop out).
unsigned physical_cores(const Roots& roots, const std::vector<unsigned>& cpus);

// A kernel CPU list such as "0-3,8,10-11": numbers and inclusive ranges in
// the order written, duplicates kept. Pieces that do not parse and ranges that
// run backwards are skipped.
std::vector<unsigned> cpu_list(std::string_view text);

// A trimmed unsigned decimal with an optional leading '+'.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

} // namespace zt41_rt
