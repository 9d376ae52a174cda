// The module's stand-ins for C library calls newer than glibc 2.34 give what
// the C library's own give (compared with it where it has them), and the
// object lookup the unwinder makes on every throw never waits for a thread
// that loads or unloads a library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "zt41_plugin/libc_floor.hpp"

#ifndef LIBC_FLOOR_PROBE
#error "LIBC_FLOOR_PROBE must name the probe module"
#endif

namespace {

using namespace zt41_plugin::libc_floor;
using Find = int (*)(void*, dl_find_object*);

int in_this_program() { return 41; }

TEST(LibcFloor, FindObjectAgreesWithTheCLibrary) {
  const auto glibc = reinterpret_cast<Find>(::dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
  const auto heap = std::make_unique<int>(0);
  struct Case {
    const char* what;
    void* address;
    bool found;
  };
  const Case cases[] = {
      {"this program's code", reinterpret_cast<void*>(&in_this_program), true},
      // A return address into the C library, as the unwinder meets one.
      {"the C library's code", ::dlsym(RTLD_DEFAULT, "getpid"), true},
      {"the heap", heap.get(), false},
      {"address zero", nullptr, false},
  };
  const struct {
    const char* name;
    Find find;
  } lookups[] = {{"find_object", &find_object}, {"find_object_by_walk", &find_object_by_walk}};
  for (const auto& lookup : lookups) {
    for (const Case& c : cases) {
      const std::string what = std::string(lookup.name) + ", " + c.what;
      dl_find_object ours{};
      ASSERT_EQ(lookup.find(c.address, &ours), c.found ? 0 : -1) << what;
      if (!c.found) continue;
      EXPECT_NE(ours.dlfo_eh_frame, nullptr) << what;
      EXPECT_LE(ours.dlfo_map_start, c.address) << what;
      EXPECT_GT(ours.dlfo_map_end, c.address) << what;
      if (!glibc) {  // a C library before 2.35: the walk answers
        EXPECT_EQ(ours.dlfo_link_map, nullptr) << what;
        continue;
      }
      dl_find_object theirs{};
      ASSERT_EQ(glibc(c.address, &theirs), 0) << what;
      EXPECT_EQ(ours.dlfo_eh_frame, theirs.dlfo_eh_frame) << what;
      EXPECT_EQ(ours.dlfo_map_start, theirs.dlfo_map_start) << what;
      EXPECT_EQ(ours.dlfo_map_end, theirs.dlfo_map_end) << what;
      // The walk leaves the link map out; the C library's lookup gives it.
      EXPECT_EQ(ours.dlfo_link_map, lookup.find == &find_object ? theirs.dlfo_link_map : nullptr) << what;
    }
  }
}

// Runs `work` on one thread against a thread that loads and unloads
// libz.so.1, for `seconds`; returns normally when both kept going, and ends
// the process with exit code 1 as soon as either has made no progress for
// half a second (threads stuck on the loader's locks cannot be joined, and
// the process could not even exit normally). The half second is counted only
// while this watching thread itself runs on time, so a machine too loaded to
// schedule anyone is not taken for a hang.
void race_against_loading(void (*work)(), double seconds) {
  using Clock = std::chrono::steady_clock;
  static std::atomic<long> loads{0}, works{0};
  static std::atomic<bool> stop{false};
  static void (*job)() = nullptr;
  job = work;
  stop = false;
  std::thread loader([] {
    while (!stop.load(std::memory_order_relaxed)) {
      void* z = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
      if (z == nullptr) {
        std::fprintf(stderr, "libz.so.1 cannot be loaded: %s\n", ::dlerror());
        std::_Exit(2);
      }
      ::dlclose(z);
      loads.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::thread worker([] {
    while (!stop.load(std::memory_order_relaxed)) {
      job();
      works.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const auto start = Clock::now();
  auto last_poll = start;
  long seen_loads = -1, seen_works = -1;
  Clock::duration loads_still{}, works_still{};
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = Clock::now();
    const auto gap = now - last_poll;
    last_poll = now;
    const bool on_time = gap < std::chrono::milliseconds(100);
    const long l = loads.load(std::memory_order_relaxed), w = works.load(std::memory_order_relaxed);
    loads_still = l != seen_loads ? Clock::duration{} : loads_still + (on_time ? gap : Clock::duration{});
    works_still = w != seen_works ? Clock::duration{} : works_still + (on_time ? gap : Clock::duration{});
    seen_loads = l, seen_works = w;
    if (loads_still > std::chrono::milliseconds(500) || works_still > std::chrono::milliseconds(500)) {
      std::fprintf(stderr, "no progress for half a second: %ld loads, %ld lookups\n", l, w);
      std::_Exit(1);
    }
  }
  stop = true;
  loader.join();
  worker.join();
  std::fprintf(stderr, "%ld loads and unloads, %ld lookups\n", loads.load(), works.load());
}

void look_up() {
  dl_find_object found{};
  (void)find_object(reinterpret_cast<void*>(&in_this_program), &found);
}

void look_up_by_walk() {
  dl_find_object found{};
  (void)find_object_by_walk(reinterpret_cast<void*>(&in_this_program), &found);
}

// The module's own exceptions: thrown and caught inside the probe module,
// whose unwinder asks the stand-in.
int (*throw_and_catch)(int) = nullptr;

void throw_and_catch_ten() {
  if (throw_and_catch(10) != 10) {
    std::fprintf(stderr, "an exception was not caught\n");
    std::_Exit(3);
  }
}

// Each race runs in a process of its own: a hang is reported by its exit
// code instead of leaving this process stuck on the loader's locks.
class LibcFloorRace : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (void* z = ::dlopen("libz.so.1", RTLD_NOW | RTLD_NOLOAD)) {
      ::dlclose(z);
      GTEST_SKIP() << "libz.so.1 is loaded already: loading it takes no loader lock";
    }
  }
};

TEST_F(LibcFloorRace, LookupsNeverWaitForALibraryBeingLoaded) {
  EXPECT_EXIT(
      {
        race_against_loading(look_up, 2.5);
        race_against_loading(look_up_by_walk, 2.5);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(LibcFloorRace, TheModuleThrowsAndCatchesWhileLibrariesLoad) {
  EXPECT_EXIT(
      {
        void* probe = ::dlopen(LIBC_FLOOR_PROBE, RTLD_NOW | RTLD_LOCAL);
        if (probe == nullptr) {
          std::fprintf(stderr, "%s\n", ::dlerror());
          std::_Exit(4);
        }
        throw_and_catch = reinterpret_cast<int (*)(int)>(::dlsym(probe, "libc_floor_probe_throw_and_catch"));
        if (throw_and_catch == nullptr) std::_Exit(4);
        race_against_loading(throw_and_catch_ten, 3.0);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LibcFloor, RandomWordsVary) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(random_word());
  EXPECT_GT(seen.size(), 1u);
}

} // namespace
