/*
 * Exercises parking, naming, detaching and the subnormal modes on real threads. Results come back
 * through captured locals, which the test reads after a join or an acquire load.
 */
#include "zt41_rt/thread.hpp"

#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <pthread.h>

namespace {

using namespace zt41_rt;

TEST(Parker, AWakeBeforeTheParkIsKeptAndTokensDoNotAddUp) {
  auto h = spawn("zt41-test-park", [] {
    const Thread me = current();
    me.unpark();
    me.unpark();
    park(); // returns at once: the token was left before
    const std::uint64_t t0 = now_ns();
    park_timeout(5'000'000); // the second unpark left nothing more
    EXPECT_GE(now_ns() - t0, 5'000'000u);
  });
  ASSERT_TRUE(h);
  h->join();
}

TEST(Parker, UnparkWakesAThreadParkedOnAnotherThread) {
  std::atomic<bool> go{false}, woke{false};
  auto h = spawn("zt41-test-wake", [&] {
    while (!go.load(std::memory_order_acquire)) park();
    woke = true;
  });
  ASSERT_TRUE(h);
  const Thread t = h->thread();
  while (t.tid() == 0) yield_now();
  sleep_ns(1'000'000); // let it park
  // The flag goes up before the unpark: in the other order the thread could use up the token,
  // still read false and park again with no wake to come.
  go.store(true, std::memory_order_release);
  t.unpark();
  h->join();
  EXPECT_TRUE(woke);
}

TEST(Spawn, NamesAreCutToWhatLinuxKeepsAndDetachedThreadsRunOn) {
  std::atomic<bool> done{false};
  std::string seen;
  auto h = spawn("zt41-rt-watchdog", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(h);
  // The name given has 16 characters; Linux keeps 15 and a terminating null, so the final g goes.
  EXPECT_EQ(h->thread().name(), "zt41-rt-watchdo");
  h->join();
  EXPECT_EQ(seen, "zt41-rt-watchdo");

  auto d = spawn("zt41-test-detached", [&] { done.store(true, std::memory_order_release); });
  ASSERT_TRUE(d);
  // The detached thread writes to this frame's flag, so the wait below must see it set before the
  // test returns.
  const Thread t = d->detach();
  while (!done.load(std::memory_order_acquire)) yield_now();
  EXPECT_NE(t.tid(), 0u);
}

TEST(ThreadName, NeverCutsInsideACharacter) {
  EXPECT_EQ(thread_name("zt41-keyboard"), "zt41-keyboard");
  EXPECT_EQ(thread_name("zt41-abcdefghi\xC3\xA9xyz"), "zt41-abcdefghi"); // é would straddle byte 15
}

TEST(Denormals, ModesAreSetReadBackAndRestoredByTheScope) {
  const Denormals before = denormals();
  {
    const DenormalsScope on({true, true});
    EXPECT_EQ(denormals(), (Denormals{true, true}));
    // Volatile makes the sum run under the modes set here instead of being folded at compile time.
    volatile double tiny = 1e-310; // subnormal
    volatile double zero = 0.0;
    EXPECT_EQ(tiny + zero, 0.0);   // read as zero
    volatile double small = 1e-300;
    // The product, 1e-310, lies below the smallest normal double, about 2.2e-308.
    EXPECT_EQ(small * 1e-10, 0.0); // result flushed
  }
  EXPECT_EQ(denormals(), before);
  {
    const DenormalsScope off({false, false});
    volatile double tiny = 1e-310;
    volatile double zero = 0.0;
    EXPECT_NE(tiny + zero, 0.0);
  }
  EXPECT_EQ(denormals(), before);
}

} // namespace
