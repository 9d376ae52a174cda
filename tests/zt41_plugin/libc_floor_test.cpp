// The module's stand-ins for C library calls newer than glibc 2.34 give what
// the C library's own give (compared with it where it has them).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <set>

#include "zt41_plugin/libc_floor.hpp"

namespace {

using namespace zt41_plugin::libc_floor;

int in_this_program() { return 41; }

TEST(LibcFloor, FindObjectAgreesWithTheCLibrary) {
  using Find = int (*)(void*, dl_find_object*);
  const auto glibc = reinterpret_cast<Find>(::dlsym(RTLD_DEFAULT, "_dl_find_object"));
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
  for (const Case& c : cases) {
    dl_find_object ours{};
    ASSERT_EQ(find_object(c.address, &ours), c.found ? 0 : -1) << c.what;
    if (!c.found) continue;
    EXPECT_NE(ours.dlfo_eh_frame, nullptr) << c.what;
    EXPECT_NE(ours.dlfo_link_map, nullptr) << c.what;
    EXPECT_LE(ours.dlfo_map_start, c.address) << c.what;
    EXPECT_GT(ours.dlfo_map_end, c.address) << c.what;
    if (!glibc) continue;  // a C library before 2.35
    dl_find_object theirs{};
    ASSERT_EQ(glibc(c.address, &theirs), 0) << c.what;
    EXPECT_EQ(ours.dlfo_eh_frame, theirs.dlfo_eh_frame) << c.what;
    EXPECT_EQ(ours.dlfo_link_map, theirs.dlfo_link_map) << c.what;
  }
}

TEST(LibcFloor, RandomWordsVary) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(random_word());
  EXPECT_GT(seen.size(), 1u);
}

} // namespace
