#include "zt41_rt/cores.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace zt41_rt;
namespace fs = std::filesystem;

TEST(CpuList, ParsesNumbersAndRangesInOrder) {
  struct Case {
    const char* text;
    std::vector<unsigned> cpus;
  };
  const Case cases[] = {
      {"0-3,8,10-11", {0, 1, 2, 3, 8, 10, 11}},
      {" 5 ", {5}},
      {"3-1", {}},
      {"x,2", {2}},
      {"+4", {4}},
      {"1,1,0-1", {1, 1, 0, 1}},
      {"2,,3\n", {2, 3}},
      {" 6 - 7 ", {6, 7}},
      {"-1,1-", {}},
      {"0-4294967295", {}}, // not a CPU list: skipped instead of filling memory
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_list(c.text), c.cpus) << '"' << c.text << '"';
}

// A fake /proc and /sys tree under a temporary folder.
class FakeMachine : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zt41_rt_cores_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    roots_.proc = root_ / "proc";
    roots_.sys = root_ / "sys";
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path cpu(unsigned c) { return roots_.sys / "devices/system/cpu" / ("cpu" + std::to_string(c)); }
  // CPUs 0..n-1 with SMT pairs (2k, 2k+1) and the given capacities.
  void machine(unsigned n, const std::vector<unsigned>& capacity, bool core_cpus_list = true) {
    for (unsigned c = 0; c < n; ++c) {
      const unsigned first = c & ~1u;
      const std::string pair = std::to_string(first) + "-" + std::to_string(first + 1);
      write(cpu(c) / "topology" / (core_cpus_list ? "core_cpus_list" : "thread_siblings_list"), pair + "\n");
      if (c < capacity.size()) write(cpu(c) / "cpu_capacity", std::to_string(capacity[c]) + "\n");
    }
  }
  static std::vector<unsigned> range(unsigned n) {
    std::vector<unsigned> v(n);
    for (unsigned i = 0; i < n; ++i) v[i] = i;
    return v;
  }

  fs::path root_;
  Roots roots_;
};

TEST_F(FakeMachine, FastCoresAreThePhysicalCoresOfTheLargestCapacity) {
  machine(8, {1024, 1024, 1024, 1024, 446, 446, 446, 446});
  EXPECT_EQ(cores_from(roots_, range(8)), (Cores{8, 2}));
}

TEST_F(FakeMachine, EqualOrMissingCapacitiesCountEveryCpu) {
  machine(8, {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024});
  EXPECT_EQ(cores_from(roots_, range(8)), (Cores{8, 8}));
  // A hybrid list outside the affinity mask is ignored.
  write(roots_.sys / "devices/cpu_core/cpus", "8-11\n");
  EXPECT_EQ(cores_from(roots_, range(8)), (Cores{8, 8}));
  // One CPU without a capacity: no fast-core count.
  fs::remove(cpu(7) / "cpu_capacity");
  write(cpu(0) / "cpu_capacity", "2048\n");
  EXPECT_EQ(cores_from(roots_, range(8)), (Cores{8, 8}));
}

TEST_F(FakeMachine, HybridListWithinTheMaskCountsItsPhysicalCores) {
  machine(12, {}, /*core_cpus_list=*/false); // only the older sibling files
  write(roots_.sys / "devices/cpu_core/cpus", "0-7\n");
  EXPECT_EQ(cores_from(roots_, range(12)), (Cores{12, 4}));
  // Only part of the list is allowed: 2, 3 and 4 are cores 2 and 4.
  EXPECT_EQ(cores_from(roots_, std::vector<unsigned>{2, 3, 4, 9, 10}), (Cores{5, 2}));
}

TEST_F(FakeMachine, UnknownAffinityGivesOneCore) {
  machine(4, {});
  EXPECT_EQ(cores_from(roots_, std::nullopt), (Cores{1, 1}));
  EXPECT_EQ(cores_from(roots_, std::vector<unsigned>{}), (Cores{1, 1}));
}

TEST_F(FakeMachine, CgroupQuotaLowersTheCountAndFastStaysWithinIt) {
  machine(8, {1024, 1024, 1024, 1024, 446, 446, 446, 446});
  write(roots_.proc / "self/cgroup", "1:cpu:/\n0::/app/job\n");
  write(roots_.sys / "fs/cgroup/app/job/cpu.max", "max 100000\n");
  write(roots_.sys / "fs/cgroup/app/cpu.max", "150000 100000\n"); // a parent's 1.5 CPUs: 2
  EXPECT_EQ(cores_from(roots_, range(8)), (Cores{2, 2}));
  write(roots_.sys / "fs/cgroup/app/job/cpu.max", "20000 100000\n"); // 0.2 CPU: at least 1
  EXPECT_EQ(cores_from(roots_, range(8)), (Cores{1, 1}));
  // A path that climbs out of the hierarchy reads nothing above it.
  write(roots_.proc / "self/cgroup", "0::/../../etc\n");
  EXPECT_EQ(cores_from(roots_, range(8)), (Cores{8, 2}));
}

TEST(Cores, ThisMachineIsConsistent) {
  const Cores c = cores();
  EXPECT_GE(c.count, 1u);
  EXPECT_GE(c.fast, 1u);
  EXPECT_LE(c.fast, c.count);
  EXPECT_EQ(cores(), c);
}

} // namespace
