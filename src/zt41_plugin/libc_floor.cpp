#include "zt41_plugin/libc_floor.hpp"

#include <link.h>
#include <sys/random.h>

#include <algorithm>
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
  *search.result = {};
  search.result->dlfo_map_start = reinterpret_cast<void*>(low);
  search.result->dlfo_map_end = reinterpret_cast<void*>(high);
  search.result->dlfo_eh_frame = frames;
  // The link map of the same object; the unwinder itself only reads the
  // frame table.
  Dl_info symbol{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(search.address), &symbol, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0)
    search.result->dlfo_link_map = map;
  search.found = true;
  return 1;
}

} // namespace

int find_object(void* address, dl_find_object* result) noexcept {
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
