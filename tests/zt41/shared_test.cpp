#include "zt41/shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zt41/devices.hpp"
#include "zt41/expo.hpp"

namespace {

using zt41::shared::Shared;

struct Key {
  double gain;
  zt41::devices::Bjt bjt;
  bool operator==(const Key&) const = default;
};

Key key(double gain) {
  return {gain, {1e-14, 200, 2e-14, 1.5, 80, 0.3, 4, 10, 0.3, 0.5, 1.5e-11, 0.75, 0.33, 8e-12,
                 0.75, 0.33, 6e-10, 3, 1.5, 1.11, 25}};
}

TEST(Shared, EqualKeysShareOneValue) {
  Shared<Key, double> cache;
  int builds = 0;
  auto build = [&](const Key& k, double t) {
    ++builds;
    return k.gain * t;
  };
  const auto a = cache.get(key(2.0), 25.0, build);
  const auto b = cache.get(key(2.0), 25.0, build);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(*a, 50.0);
  EXPECT_EQ(builds, 1);
  // A nested record field and the temperature's last bit both count.
  Key other = key(2.0);
  other.bjt.tnom = 27;
  EXPECT_NE(cache.get(other, 25.0, build).get(), a.get());
  EXPECT_NE(cache.get(key(2.0), 25.000000000000004, build).get(), a.get());
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(cache.size(), 3u);
  // -0.0 finds the entry stored with 0.0.
  const auto zero = cache.get(key(0.0), 25.0, build);
  EXPECT_EQ(cache.get(key(-0.0), 25.0, build).get(), zero.get());
  EXPECT_EQ(builds, 4);
}

// A key holding a NaN can never match itself: its value is built and handed
// out each time but not stored, so the cache does not grow with every call.
TEST(Shared, NanKeyIsBuiltButNotStored) {
  Shared<Key, double> cache;
  int builds = 0;
  auto build = [&](const Key&, double) { return static_cast<double>(++builds); };
  Key bad = key(1.0);
  bad.bjt.vaf = NAN;
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(*cache.get(bad, 25.0, build), i);
  EXPECT_EQ(cache.size(), 0u);
  cache.get(key(1.0), 25.0, build);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(Shared, EightThreadsGetOneConverterTable) {
  Shared<zt41::expo::ExpoCircuit, zt41::expo::ConverterTable> cache;
  std::atomic<int> builds = 0;
  std::atomic<int> ready = 0;
  std::vector<std::shared_ptr<const zt41::expo::ConverterTable>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      got[i] = cache.get(zt41::expo::ExpoCircuit{}, 25.0,
                         [&](const zt41::expo::ExpoCircuit& c, double t) {
                           ++builds;
                           return zt41::expo::ConverterTable(c, t);
                         });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto& p : got) {
    ASSERT_TRUE(p);
    EXPECT_EQ(p.get(), got[0].get());
  }
  EXPECT_EQ(got[0]->ln_ic.size(), zt41::expo::ConverterTable::SIZE);
  EXPECT_EQ(cache.size(), 1u);
}

// A build part that throws (out of memory, say) reaches the caller as an
// exception, whichever thread ran it, once every worker is joined.
TEST(ForEachIndex, AnExceptionReachesTheCallerAfterTheWorkersAreJoined) {
  for (std::size_t failing : {std::size_t{0}, std::size_t{3}, std::size_t{63}}) {
    std::atomic<int> running = 0;
    EXPECT_THROW(zt41::shared::for_each_index(64, 4,
                                              [&](std::size_t i) {
                                                ++running;
                                                std::this_thread::yield();
                                                --running;
                                                if (i == failing) throw std::runtime_error("no memory");
                                              }),
                 std::runtime_error)
        << failing;
    EXPECT_EQ(running.load(), 0) << failing;
  }
}

} // namespace
