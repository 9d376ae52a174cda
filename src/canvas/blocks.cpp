#include "canvas/blocks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace canvas {

namespace {

std::size_t page_size() noexcept {
  static const std::size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

// Fresh blocks of this size or more start on a huge-page boundary and are
// marked for huge pages: where the system backs them so, their memory comes
// in one fault for every 2 MiB written rather than one for every page. A
// face's build maps some 70 MB afresh at an opening after the cache was
// emptied, and on a virtualised machine a page's fault costs several
// microseconds. Pages are still made only as they are written: a picture
// that is never drawn all over (a decode that fails early) stays small.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// A fresh anonymous mapping of `bytes` (1 or more, far below the top of the
// address space); null when the system refuses it.
void* map_fresh(std::size_t bytes) noexcept {
  const std::size_t page = page_size();
  const std::size_t length = (bytes + page - 1) / page * page;
  if (length < HUGE_PAGE) {
    void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return data == MAP_FAILED ? nullptr : data;
  }
  // Mapped a huge page longer, then cut to the first boundary in it.
  const std::size_t span = length + HUGE_PAGE;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  const std::uintptr_t end = start + span, used_end = aligned + length;
  if (aligned > start) (void)munmap(raw, aligned - start);
  if (end > used_end) (void)munmap(reinterpret_cast<void*>(used_end), end - used_end);
  void* data = reinterpret_cast<void*>(aligned);
  // Refused where the system has no huge pages: small pages then.
  (void)madvise(data, length, MADV_HUGEPAGE);
  return data;
}

void unmap(const BlockCache::Block& b) noexcept {
  if (b.data != nullptr) (void)munmap(b.data, b.bytes);
}

}  // namespace

BlockCache::BlockCache(std::size_t max_blocks, std::size_t max_bytes)
    : max_blocks_(max_blocks), max_bytes_(max_bytes) {
  // `give` keeps at most max_blocks: adding one never reallocates.
  cached_.reserve(max_blocks + 1);
}

BlockCache::~BlockCache() {
  for (const Block& b : cached_) unmap(b);
}

BlockCache& BlockCache::shared() noexcept {
  static BlockCache* const cache = new BlockCache(SHARED_MAX_BLOCKS, SHARED_MAX_BYTES);
  return *cache;
}

std::size_t BlockCache::rounded(std::size_t bytes) noexcept {
  // Sizes near the top of the address space are refused (0), so that no
  // rounding below wraps.
  if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() / 4) return 0;
  const std::size_t page = page_size();
  const std::size_t paged = (bytes + page - 1) / page * page;
  const std::size_t granule = std::max(page, std::bit_floor(paged) / 8);
  return (paged + granule - 1) / granule * granule;
}

bool BlockCache::fits(std::size_t have, std::size_t bytes) noexcept {
  const std::size_t need = rounded(bytes);
  return need != 0 && have >= need && have - need <= need / 4;
}

std::optional<BlockCache::Block> BlockCache::take(std::size_t bytes, bool zeroed) noexcept {
  const std::size_t need = rounded(bytes);
  if (need == 0) return std::nullopt;
  std::optional<Block> reused;
  {
    const std::lock_guard lock(mutex_);
    // The smallest cached block that fits.
    auto best = cached_.end();
    for (auto it = cached_.begin(); it != cached_.end(); ++it)
      if (fits(it->bytes, bytes) && (best == cached_.end() || it->bytes < best->bytes)) best = it;
    if (best != cached_.end()) {
      reused = *best;
      cached_.erase(best);
      cached_bytes_ -= reused->bytes;
    }
  }
  if (reused) {
    if (zeroed) std::memset(reused->data, 0, bytes);
    return reused;
  }
  void* data = map_fresh(need);
  if (data == nullptr) return std::nullopt;
  return Block{data, need};
}

void BlockCache::give(Block block) noexcept {
  if (block.data == nullptr) return;
  if (block.bytes > max_bytes_ || max_blocks_ == 0) {
    unmap(block);
    return;
  }
  std::unique_lock lock(mutex_);
  // Room is made (oldest first, unmapped with the lock let go) and the block
  // added under one holding of the lock, so the list never outgrows its
  // reserved capacity.
  while (!cached_.empty() && (cached_.size() + 1 > max_blocks_ || cached_bytes_ + block.bytes > max_bytes_)) {
    const Block oldest = cached_.front();
    cached_.erase(cached_.begin());
    cached_bytes_ -= oldest.bytes;
    lock.unlock();
    unmap(oldest);
    lock.lock();
  }
  cached_.push_back(block);
  cached_bytes_ += block.bytes;
}

void BlockCache::release() noexcept {
  std::unique_lock lock(mutex_);
  while (!cached_.empty()) {
    const Block b = cached_.back();
    cached_.pop_back();
    cached_bytes_ -= b.bytes;
    lock.unlock();
    unmap(b);
    lock.lock();
  }
}

namespace detail {

void* map_buffer(std::size_t bytes) {
  if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() / 4) throw std::bad_alloc();
  void* p = map_fresh(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void unmap_buffer(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) (void)munmap(p, bytes);
}

}  // namespace detail

std::size_t BlockCache::cached_blocks() const noexcept {
  const std::lock_guard lock(mutex_);
  return cached_.size();
}

std::size_t BlockCache::cached_bytes() const noexcept {
  const std::lock_guard lock(mutex_);
  return cached_bytes_;
}

}  // namespace canvas
