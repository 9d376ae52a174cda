// Storage of large pixel buffers: anonymous mappings of their own, with a
// small cache of freed ones for reuse.
//
// The allocator keeps large freed blocks in the heaps of the threads that made
// them once it has raised its own threshold for mapping blocks apart, and
// gives that memory back only past a trim threshold raised with it: the
// pictures of a dropped face stayed resident. A block from here goes back to
// the system when it leaves the cache (beyond the cache's bounds, or on
// `release`). Reusing a cached block saves making the pages of a fresh
// mapping, which costs more than drawing into them; a large fresh one is
// placed for huge pages, which the system may back it with.
//
// Threads: every call may come from any thread except the audio thread
// (mapping and unmapping are system calls, and the cache takes a lock).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "zt41_rt/held.hpp"

namespace canvas {

class BlockCache {
 public:
  // Buffers of this many bytes or more are mapped apart (smaller ones are
  // the allocator's): the C library's own first threshold for that. It
  // raises its threshold past the size of each such block of its own freed,
  // and with it the size a thread's heap keeps at its top when freed there
  // (twice the threshold); with a heap for each thread, the heaps of an
  // editor's window threads kept what every window had drawn there.
  static constexpr std::size_t MAP_BYTES = std::size_t{128} << 10;
  // The shared cache's bounds: it holds at most this many freed blocks of at
  // most this many bytes together; a block freed beyond them is unmapped
  // (the oldest cached first). A face's build frees dozens of pictures of
  // a few hundred kilobytes that the next ones reuse.
  static constexpr std::size_t SHARED_MAX_BLOCKS = 64;
  static constexpr std::size_t SHARED_MAX_BYTES = std::size_t{64} << 20;

  struct Block {
    void* data = nullptr;
    std::size_t bytes = 0;  // mapped length: the bytes asked for, rounded up
  };

  // An empty cache holding at most `max_blocks` blocks of `max_bytes` bytes.
  BlockCache(std::size_t max_blocks, std::size_t max_bytes);
  // Unmaps the cached blocks (blocks taken and not given back stay mapped).
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The process's cache, for every picture's storage. Never destroyed: a
  // thread may free a picture while the process exits.
  static BlockCache& shared() noexcept;

  // A block of at least `bytes` bytes: a cached one that fits (not much
  // larger, see `fits`), else a new mapping. With `zeroed` its first `bytes`
  // bytes are 0 (a new mapping's all are). None when the system refuses the
  // mapping or for 0 bytes.
  std::optional<Block> take(std::size_t bytes, bool zeroed) noexcept;
  // A block from `take` of this cache, to keep for reuse or unmap.
  void give(Block block) noexcept;
  // Unmaps every cached block.
  void release() noexcept;

  std::size_t cached_blocks() const noexcept;
  std::size_t cached_bytes() const noexcept;

  // The mapped length of a block of `bytes` bytes: whole pages, and within
  // 1/8 of a power of two, so that sizes a little apart (one face and the
  // next during a resize) share blocks.
  static std::size_t rounded(std::size_t bytes) noexcept;
  // Whether a cached block of `have` bytes serves a request of `bytes`: it
  // holds them and wastes at most a quarter more.
  static bool fits(std::size_t have, std::size_t bytes) noexcept;

 private:
  const std::size_t max_blocks_;
  const std::size_t max_bytes_;
  mutable zt41_rt::held::Mutex mutex_{"the pixel blocks"};
  std::vector<Block> cached_;  // oldest first; capacity reserved for max_blocks_ + 1
  std::size_t cached_bytes_ = 0;
};

namespace detail {
// A buffer of `bytes` bytes (BlockAllocator's MAP_BYTES or more) in a mapping of
// its own, page-aligned; throws std::bad_alloc when it cannot be mapped.
void* map_buffer(std::size_t bytes);
// Unmaps a buffer of `map_buffer` given the same byte count.
void unmap_buffer(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// An allocator for large scratch buffers of one render (float images,
// coverage masks): those of MAP_BYTES or more get mappings of their own,
// unmapped when freed (the render's own pools reuse them while it runs), so
// they never sit in the heap of the thread that drew; smaller ones come from
// the heap.
template <class T>
struct BlockAllocator {
  using value_type = T;
  // Higher than the pictures' threshold: every render makes its scratch
  // anew, and a mapping faulted in anew for each made a face's build twice
  // as slow as scratch the heap hands back already in memory.
  static constexpr std::size_t MAP_BYTES = std::size_t{1} << 20;

  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) < MAP_BYTES) return std::allocator<T>().allocate(n);
    return static_cast<T*>(detail::map_buffer(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < MAP_BYTES) std::allocator<T>().deallocate(p, n);
    else detail::unmap_buffer(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector whose large storage is mapped apart (see BlockAllocator).
template <class T>
using BlockVector = std::vector<T, BlockAllocator<T>>;

}  // namespace canvas
