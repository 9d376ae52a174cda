#include "canvas/blocks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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
  void* data = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return std::nullopt;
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
  const std::size_t page = page_size();
  if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() - page) throw std::bad_alloc();
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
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
