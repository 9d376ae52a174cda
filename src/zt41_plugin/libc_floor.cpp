#include "zt41_plugin/libc_floor.hpp"

#include <link.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace zt41_plugin::libc_floor {

namespace {

struct Search {
  std::uintptr_t address;
  dl_find_object* result;
  bool found = false;
};

int visit(dl_phdr_info* info, std::size_t, void* data) noexcept {
  auto& search = *static_cast<Search*>(data);
  std::uintptr_t low = std::numeric_limits<std::uintptr_t>::max(), high = 0;
  void* frames = nullptr;
  bool inside = false;
  for (std::size_t i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      const std::uintptr_t end = start + segment.p_memsz;
      low = std::min(low, start);
      high = std::max(high, end);
      inside = inside || (search.address >= start && search.address < end);
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      frames = reinterpret_cast<void*>(start);
    }
  }
  if (!inside) return 0;
  // Only what the loader handed in is read here: the walk holds the loader's
  // list lock, and any call that takes its other lock (dladdr, dlinfo) would
  // take the two in the order opposite to dlopen and dlclose.
  *search.result = {};
  search.result->dlfo_map_start = reinterpret_cast<void*>(low);
  search.result->dlfo_map_end = reinterpret_cast<void*>(high);
  search.result->dlfo_eh_frame = frames;
  search.found = true;
  return 1;
}

using Find = int (*)(void*, dl_find_object*);

// The C library's own lookup, where it has one. Looked up when the object
// holding this code is loaded (the loader's lock is then held by this thread
// already), never on the way of an exception: dlvsym takes that lock, which
// a thread inside dlopen may hold while it waits for the throwing thread.
std::atomic<Find> c_library_find{nullptr};

[[gnu::constructor(101)]] void look_up_c_library_find() {
  c_library_find.store(reinterpret_cast<Find>(::dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35")),
                       std::memory_order_release);
}

} // namespace

int find_object(void* address, dl_find_object* result) noexcept {
  // Before the look-up has run (an exception in an earlier constructor) the
  // walk answers.
  if (const Find find = c_library_find.load(std::memory_order_acquire)) return find(address, result);
  return find_object_by_walk(address, result);
}

int find_object_by_walk(void* address, dl_find_object* result) noexcept {
  Search search{reinterpret_cast<std::uintptr_t>(address), result};
  ::dl_iterate_phdr(visit, &search);
  return search.found ? 0 : -1;
}

std::uint32_t random_word() noexcept {
  std::uint32_t word = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&word, sizeof word, 0);
    if (n == static_cast<ssize_t>(sizeof word)) return word;
    if (n < 0 && errno != EINTR) std::abort();
  }
}

} // namespace zt41_plugin::libc_floor
