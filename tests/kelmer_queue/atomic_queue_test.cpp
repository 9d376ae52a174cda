/*
 * Drives a bounded queue of 64-bit words mostly through its return values: try_push gives false
 * for a refused word, try_pop gives nullopt when it has none. The early tests stay on one thread,
 * where each outcome is exact; the last sets producers against consumers and checks the collected
 * words after the threads have ended.
 */
#include "kelmer_queue/atomic_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/alloc_probe.hpp"

namespace kelmer_queue {

// Holds the producer flag as a second producer inside try_push would.
struct AtomicQueueProbe {
  static void hold_pushing(AtomicQueue& q, bool held) { q.pushing_.store(held ? 1 : 0); }
};

namespace {

TEST(AtomicQueueDeathTest, CapacityMustBeANonzeroPowerOfTwo) {
  for (const std::uint64_t bad : {0ull, 3ull, 6ull, (1ull << 63) + 1})
    EXPECT_DEATH(AtomicQueue{bad}, "AtomicQueue capacity must be a nonzero power of two") << bad;
}

TEST(AtomicQueue, CapacityOneHoldsOneWord) {
  AtomicQueue q(1);
  EXPECT_EQ(q.try_pop(), std::nullopt);
  EXPECT_TRUE(q.try_push(7));
  EXPECT_FALSE(q.try_push(8));
  EXPECT_EQ(q.try_pop(), 7u);
  EXPECT_EQ(q.try_pop(), std::nullopt);
  EXPECT_TRUE(q.try_push(9));  // the slot is reused after the wrap
  EXPECT_EQ(q.try_pop(), 9u);
}

TEST(AtomicQueue, FullQueueRefusesAndKeepsOrderAcrossWraps) {
  AtomicQueue q(256);
  // The fills bring next_in to 256, 384 and 512 and the half drains bring next_out to 128, 256 and
  // 384, so 128 words remain for the final loop.
  std::uint64_t next_in = 0, next_out = 0;
  // Three rounds of fill-to-full then drain-half walk the ring past its end.
  for (int round = 0; round < 3; ++round) {
    while (q.try_push(next_in)) ++next_in;
    EXPECT_EQ(next_in - next_out, 256u) << "the 257th word must be refused";
    for (int i = 0; i < 128; ++i) EXPECT_EQ(q.try_pop(), next_out++);
  }
  while (auto w = q.try_pop()) EXPECT_EQ(*w, next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST(AtomicQueue, HeldProducerFlagFailsAPushWithRoom) {
  AtomicQueue q(4);
  AtomicQueueProbe::hold_pushing(q, true);
  EXPECT_FALSE(q.try_push(1));
  // The refused word must leave no trace behind.
  EXPECT_EQ(q.try_pop(), std::nullopt);
  AtomicQueueProbe::hold_pushing(q, false);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_EQ(q.try_pop(), 1u);
}

TEST(AtomicQueue, PushAndPopAllocateNothing) {
  AtomicQueue q(8);
  // Made after the queue, so its constructor's allocations are not counted. The 20 words then wrap
  // the 8 slots twice.
  zt41_test::AllocProbe probe;
  for (std::uint64_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(q.try_push(i));
    ASSERT_EQ(q.try_pop(), i);
  }
  EXPECT_EQ(probe.count(), 0u);
}

// Two producers (each numbering its own words) and two consumers: every word
// arrives exactly once, and each producer's words arrive in the order pushed
// as seen by each consumer.
TEST(AtomicQueue, ConcurrentRunLosesAndReordersNothing) {
  constexpr std::uint64_t per_producer = 100000;
  AtomicQueue q(16);
  std::atomic<std::uint64_t> popped{0};
  std::vector<std::vector<std::uint64_t>> seen(2);

  auto produce = [&](std::uint64_t who) {
    for (std::uint64_t i = 0; i < per_producer;) {
      // The producer number sits above bit 31 and the index below it: word 5 of producer 1 is
      // 4294967301. The index advances only on success, so a refused word is retried.
      if (q.try_push(who << 32 | i)) ++i;
      else std::this_thread::yield();
    }
  };
  auto consume = [&](std::vector<std::uint64_t>& out) {
    // The shared total ends the loop, since an empty queue may only mean that the producers are
    // behind.
    while (popped.load() < 2 * per_producer) {
      if (auto w = q.try_pop()) {
        out.push_back(*w);
        popped.fetch_add(1);
      } else {
        std::this_thread::yield();
      }
    }
  };
  {
    std::jthread c0(consume, std::ref(seen[0])), c1(consume, std::ref(seen[1]));
    std::jthread p0(produce, 0), p1(produce, 1);
  }
  std::vector<std::vector<bool>> arrived(2, std::vector<bool>(per_producer, false));
  for (const auto& out : seen) {
    // Starting at -1 lets index 0 pass the strict comparison. The marks restart for each consumer
    // because order holds only within one consumer's words.
    std::int64_t last[2] = {-1, -1};
    for (const std::uint64_t w : out) {
      const std::uint64_t who = w >> 32, i = w & 0xffffffffu;
      ASSERT_LT(who, 2u);
      ASSERT_GT(static_cast<std::int64_t>(i), last[who]) << "reordered";
      last[who] = static_cast<std::int64_t>(i);
      ASSERT_FALSE(arrived[who][i]) << "word delivered twice";
      arrived[who][i] = true;
    }
  }
  for (const auto& a : arrived)
    for (std::uint64_t i = 0; i < per_producer; ++i) ASSERT_TRUE(a[i]) << "word lost: " << i;
}

} // namespace
} // namespace kelmer_queue
