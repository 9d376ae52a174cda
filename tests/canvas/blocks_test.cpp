// Storage of large pixel buffers: which freed block a request reuses, the
// cache's bounds, zeroing, giving blocks back to the system, and pictures
// made over the shared cache.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "canvas/blocks.hpp"
#include "canvas/picture.hpp"

namespace {

using canvas::BlockCache;
using Block = BlockCache::Block;

constexpr std::size_t mib = std::size_t{1} << 20;

// Whether the page at p is still mapped in this process.
bool mapped(const void* p) {
  unsigned char v = 0;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  return mincore(start, page, &v) == 0 || errno != ENOMEM;
}

Block take(BlockCache& c, std::size_t bytes, bool zeroed = false) {
  const auto b = c.take(bytes, zeroed);
  EXPECT_TRUE(b.has_value()) << bytes;
  return b.value_or(Block{});
}

TEST(BlockCache, ReusesAFreedBlockOnlyWhereItFitsWithLittleWaste) {
  struct Case {
    std::size_t cached, asked;
    bool reused;
  };
  // A block serves requests it holds that would waste at most a quarter of it;
  // requests a little apart share a rounded size.
  const Case cases[] = {
      {2 * mib, 2 * mib, true},
      {2 * mib, 2 * mib - 100'000, true},
      {2 * mib + 1, 2 * mib + 100'000, true},
      {2 * mib, 2 * mib + 1, false},    // too small
      {2 * mib, 2 * mib - mib / 4, true},  // a seventh more than needed
      {2 * mib, mib + mib / 2, false},     // a third more
      {4 * mib, 2 * mib, false},        // twice the need
  };
  for (const Case& k : cases) {
    BlockCache c(4, 64 * mib);
    const Block b = take(c, k.cached);
    ASSERT_GE(b.bytes, k.cached);
    c.give(b);
    const Block again = take(c, k.asked);
    EXPECT_GE(again.bytes, k.asked);
    EXPECT_EQ(again.data == b.data, k.reused) << k.cached << " for " << k.asked;
    EXPECT_EQ(c.cached_blocks(), k.reused ? 0u : 1u);
    c.give(again);
  }
}

TEST(BlockCache, PicksTheSmallestFittingBlock) {
  BlockCache c(4, 64 * mib);
  const Block big = take(c, 3 * mib), small = take(c, 2 * mib + mib / 2);
  c.give(big);
  c.give(small);
  EXPECT_EQ(take(c, 2 * mib + mib / 2).data, small.data);
}

TEST(BlockCache, ZeroesAReusedBlockWhenAsked) {
  BlockCache c(4, 64 * mib);
  const Block b = take(c, 2 * mib);
  std::memset(b.data, 0xab, b.bytes);
  c.give(b);
  const Block again = take(c, 2 * mib - 4096, true);
  ASSERT_EQ(again.data, b.data);
  const auto* bytes = static_cast<const unsigned char*>(again.data);
  std::size_t nonzero = 0;
  for (std::size_t i = 0; i < 2 * mib - 4096; ++i) nonzero += bytes[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  c.give(again);
}

TEST(BlockCache, KeepsWithinItsBoundsAndUnmapsTheOldestBeyond) {
  // Three blocks of 2 MiB given back to a cache bounded to two blocks, and to
  // one bounded to 5 MiB: the oldest goes, the two newest stay.
  struct Case {
    const char* bound;
    std::size_t blocks, bytes;
  };
  for (const Case& k : {Case{"count", 2, 64 * mib}, Case{"bytes", 8, 5 * mib}}) {
    SCOPED_TRACE(k.bound);
    BlockCache c(k.blocks, k.bytes);
    const Block a = take(c, 2 * mib), b = take(c, 2 * mib), d = take(c, 2 * mib);
    c.give(a);
    c.give(b);
    c.give(d);
    EXPECT_EQ(c.cached_blocks(), 2u);
    EXPECT_LE(c.cached_bytes(), k.bytes);
    EXPECT_FALSE(mapped(a.data));
    EXPECT_TRUE(mapped(b.data));
    EXPECT_TRUE(mapped(d.data));
  }

  // A block larger than the whole bound is never cached.
  BlockCache by_bytes(8, 5 * mib);
  const Block huge = take(by_bytes, 6 * mib);
  by_bytes.give(huge);
  EXPECT_FALSE(mapped(huge.data));
  EXPECT_EQ(by_bytes.cached_blocks(), 0u);
}

TEST(BlockCache, ReleaseUnmapsEveryCachedBlock) {
  BlockCache c(4, 64 * mib);
  const Block a = take(c, 2 * mib), b = take(c, 8 * mib);
  std::memset(a.data, 1, a.bytes);
  c.give(a);
  c.give(b);
  c.release();
  EXPECT_EQ(c.cached_blocks(), 0u);
  EXPECT_EQ(c.cached_bytes(), 0u);
  EXPECT_FALSE(mapped(a.data));
  EXPECT_FALSE(mapped(b.data));
}

TEST(BlockCache, RefusesWhatCannotBeMapped) {
  BlockCache c(4, 64 * mib);
  EXPECT_FALSE(c.take(0, true).has_value());
  EXPECT_FALSE(c.take(std::size_t{1} << 60, true).has_value());  // beyond the address space
  EXPECT_FALSE(c.take(~std::size_t{0}, true).has_value());
}

// A large fresh block starts on a huge-page boundary (the system may back it
// with huge pages) with nothing of the longer mapping cut to it left behind;
// all of it goes back.
TEST(BlockCache, ALargeFreshBlockStartsOnAHugePageBoundaryAndAllOfItGoesBack) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  BlockCache c(4, 64 * mib);
  const Block b = take(c, 6 * mib + 3 * page);
  ASSERT_NE(b.data, nullptr);
  const auto* at = static_cast<const unsigned char*>(b.data);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % (2 * mib), 0u);
  EXPECT_FALSE(mapped(at + b.bytes)) << "the rest of the longer mapping stayed";
  c.give(b);
  c.release();
  EXPECT_FALSE(mapped(at));
  EXPECT_FALSE(mapped(at + b.bytes - 1));

  // A render's large scratch vector likewise.
  const float* scratch = nullptr;
  {
    canvas::BlockVector<float> v(3 * mib / sizeof(float) + 5, 1.0f);
    scratch = v.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(scratch) % (2 * mib), 0u);
  }
  EXPECT_FALSE(mapped(scratch));
  EXPECT_FALSE(mapped(scratch + 3 * mib / sizeof(float)));
}

// Threads taking and giving at once: a block is never handed to two of them.
TEST(BlockCache, HandsEachBlockToOneTakerAtATime) {
  BlockCache c(4, 16 * mib);
  std::vector<std::thread> threads;
  std::vector<int> clashes(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&c, &clashes, t] {
      for (int i = 0; i < 100; ++i) {
        const auto b = c.take(mib + static_cast<std::size_t>(i % 3) * (mib / 8), false);
        if (!b) continue;
        auto* words = static_cast<volatile std::uint32_t*>(b->data);
        const std::size_t n = b->bytes / 4;
        for (std::size_t k = 0; k < n; k += 1024) words[k] = static_cast<std::uint32_t>(t);
        for (std::size_t k = 0; k < n; k += 1024) clashes[t] += words[k] != static_cast<std::uint32_t>(t);
        c.give(*b);
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(clashes[t], 0) << "thread " << t;
  EXPECT_LE(c.cached_blocks(), 4u);
  EXPECT_LE(c.cached_bytes(), 16 * mib);
}

// Large pictures and masks live in the shared cache's blocks: a new one is
// transparent whatever the block held, a reshaped one returns its block once,
// and a release gives the memory back.
TEST(BlockCache, BacksLargePicturesAndGivesTheirMemoryBack) {
  BlockCache& shared = BlockCache::shared();
  shared.release();
  const std::uint32_t* first = nullptr;
  {
    auto p = canvas::Picture::make(1024, 512);
    ASSERT_TRUE(p.has_value());
    first = p->row(0);
    p->fill(canvas::Color::rgb(0xff0000));
    // Small pictures stay with the allocator.
    auto small = canvas::Picture::make(64, 64);
    ASSERT_TRUE(small.has_value());
  }
  EXPECT_EQ(shared.cached_blocks(), 1u);
  {
    auto again = canvas::Picture::make(1000, 500);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->row(0), first);
    EXPECT_EQ(again->pixel(0, 0), 0u);
    EXPECT_EQ(again->pixel(999, 499), 0u);
    again->fill(canvas::Color::rgb(0x00ff00));
    auto reshaped = canvas::Picture::reuse(*again, 1020, 510);
    ASSERT_TRUE(reshaped.has_value());
    EXPECT_EQ(reshaped->row(0), first);
    EXPECT_EQ(shared.cached_blocks(), 0u);
  }
  EXPECT_EQ(shared.cached_blocks(), 1u);
  {
    auto mask = canvas::Mask::make(2048, 1024);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(mask->value(0, 0), 0);
    EXPECT_EQ(mask->value(2047, 1023), 0);
  }
  shared.release();
  EXPECT_EQ(shared.cached_blocks(), 0u);
  EXPECT_FALSE(mapped(first));
}

// Pictures and masks of BlockCache::MAP_BYTES or more live in the shared
// cache's blocks, unmapped once it is released, and a render's scratch
// vectors of BlockAllocator's MAP_BYTES or more in mappings unmapped as they
// go. From the C
// library's allocator they would stay in the heap of the thread that freed
// them once a larger block freed had raised its threshold for mapping
// blocks apart (as the first case's does), and an editor's window threads,
// each with a heap of its own, kept a host hundreds of megabytes larger.
TEST(BlockCache, BuffersFromTheThresholdUpGoBackToTheSystem) {
  enum class Kind { Picture, Mask, Vector };
  struct Case {
    const char* what;
    Kind kind;
    int width, height;  // pixels; for a vector, floats and 1
  };
  constexpr int at_threshold = static_cast<int>(BlockCache::MAP_BYTES / 4);
  constexpr int scratch_threshold = static_cast<int>(canvas::BlockAllocator<float>::MAP_BYTES / 4);
  const Case cases[] = {
      {"picture just below a mebibyte", Kind::Picture, 499, 500},
      {"picture at the threshold", Kind::Picture, 256, at_threshold / 256},
      {"picture with a row of odd length", Kind::Picture, 301, 301},
      {"mask", Kind::Mask, 1024, 200},
      {"scratch vector at its threshold", Kind::Vector, scratch_threshold, 1},
      {"scratch vector", Kind::Vector, 3 * scratch_threshold + 1, 1},
  };
  BlockCache& shared = BlockCache::shared();
  shared.release();
  for (const Case& c : cases) {
    const void* storage = nullptr;
    if (c.kind == Kind::Picture) {
      auto p = canvas::Picture::make(c.width, c.height);
      ASSERT_TRUE(p.has_value()) << c.what;
      p->fill(canvas::Color::rgb(0x336699));
      EXPECT_EQ(p->pixel(c.width - 1, c.height - 1), 0xff336699u) << c.what;
      storage = p->row(0);
    } else if (c.kind == Kind::Mask) {
      auto m = canvas::Mask::make(c.width, c.height);
      ASSERT_TRUE(m.has_value()) << c.what;
      EXPECT_EQ(m->value(c.width - 1, c.height - 1), 0) << c.what;
      m->row(0)[0] = 255;
      storage = m->row(0);
    } else {
      canvas::BlockVector<float> v(static_cast<std::size_t>(c.width), 1.0f);
      storage = v.data();
      EXPECT_TRUE(mapped(storage)) << c.what;
    }
    EXPECT_EQ(shared.cached_blocks(), c.kind == Kind::Vector ? 0u : 1u) << c.what;
    shared.release();
    EXPECT_FALSE(mapped(storage)) << c.what << ": its memory stayed with the allocator";
  }
}

}  // namespace
