// The plug-in's named mutexes: the thread's record of the locks it holds
// follows every way of taking and letting go a lock, so the check made at
// each call into a host sees exactly what the thread holds.
#include "zt41_rt/held.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

using namespace zt41_rt::held;

static_assert(CHECKED, "the test configuration checks the locks held at each call into a host");

const char* name_or_none() {
  const char* n = latest();
  return n ? n : "none";
}

TEST(HeldLocks, TheRecordFollowsEveryWayALockIsTakenAndLetGo) {
  Mutex a{"lock a"}, b{"lock b"};
  SharedMutex s{"lock s"};
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(latest(), nullptr);
  {
    std::lock_guard la(a);
    EXPECT_STREQ(name_or_none(), "lock a");
    {
      std::unique_lock lb(b, std::try_to_lock);
      ASSERT_TRUE(lb.owns_lock());
      EXPECT_STREQ(name_or_none(), "lock b");
      std::shared_lock ls(s);
      EXPECT_EQ(count(), 3u);
      EXPECT_STREQ(name_or_none(), "lock s");
    }
    EXPECT_STREQ(name_or_none(), "lock a");
    // A lock another thread holds is not this thread's, and a failed
    // try-lock records nothing.
    std::thread([&] {
      EXPECT_EQ(count(), 0u);
      EXPECT_FALSE(a.try_lock());
      EXPECT_EQ(count(), 0u);
    }).join();
  }
  EXPECT_EQ(count(), 0u);
  // Let go out of the order taken: the other stays recorded.
  a.lock();
  b.lock();
  a.unlock();
  EXPECT_STREQ(name_or_none(), "lock b");
  b.unlock();
  EXPECT_EQ(latest(), nullptr);
}

// A condition variable's wait lets the lock go and takes it back inside the
// wait: the thread counts it held before and after, and holds nothing once
// the lock is let go, however the wait ended.
TEST(HeldLocks, ALockAConditionVariableWaitsWithIsHeldAroundTheWait) {
  Mutex m{"waited lock"};
  std::condition_variable cv;
  bool ready = false;
  std::thread other([&] {
    std::lock_guard lock(m);
    ready = true;
    cv.notify_all();
  });
  {
    Lock lock(m);
    cv.wait(lock.native(), [&] { return ready; });
    EXPECT_EQ(count(), 1u);
    EXPECT_STREQ(name_or_none(), "waited lock");
    lock.unlock();
    EXPECT_EQ(count(), 0u);
    lock.lock();
    EXPECT_EQ(count(), 1u);
  }
  other.join();
  EXPECT_EQ(count(), 0u);
}

} // namespace
