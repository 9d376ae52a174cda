#pragma once
// Process-wide memo of tables derived from a circuit record and a temperature.
// Every voice of every plug-in instance in the process would otherwise build
// the same large tables; a Shared cache builds each once and hands out
// reference-counted handles. Entries are never evicted.
//
// Instances are process-wide and must outlive every thread that may use them:
// declare them as references to objects made with `new` and never deleted.
//
// Threading: any thread that builds or prepares a voice (never the audio
// thread): `get` takes a blocking mutex, held while a missing value is built,
// so two threads missing on one key build it once.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cfenv>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zt41/ulp.hpp"
#include "zt41/unconverged.hpp"
#include "zt41_rt/held.hpp"

namespace zt41::shared {

// K: a plain record of doubles (possibly nested) with a field-wise
// `operator==` (IEEE equality: 0.0 equals -0.0, NaN equals nothing).
// V: the table type.
template <class K, class V>
class Shared {
public:
  constexpr Shared() noexcept = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // The value for (key, temperature in degrees C), built with
  // build(key, temperature) -> V on a miss. The temperature matches bit for bit.
  // A key holding a NaN field can never be found again, so its value is built
  // and returned but not stored (storing it would grow the list on every call).
  template <class Build>
  std::shared_ptr<const V> get(const K& key, double temperature, Build&& build) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(temperature);
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.bits == bits && e.key == key) return e.value;
    }
    auto value = std::make_shared<const V>(build(key, temperature));
    if (key == key) entries_.push_back(Entry{key, bits, value});
    return value;
  }

  // Number of stored entries (for inspection).
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

private:
  struct Entry {
    K key;
    std::uint64_t bits;
    std::shared_ptr<const V> value;
  };
  zt41_rt::held::Mutex mutex_{"a shared memo cache"};
  std::vector<Entry> entries_;
};

// Runs work(i) for every i in [0, n) on up to `threads` threads (0: one per
// hardware thread), the caller included, and returns when all are done: every
// worker is joined before the call returns. Each index runs whole on one
// thread, so a table whose rows depend only on their index comes out the same
// whatever the thread count. Workers take the caller's floating-point
// environment (rounding, flush-to-zero) and exponential choice, and their
// unconverged-solve counts are added to the caller's. A worker that cannot be
// started leaves its share to the others. An exception thrown by work stops
// the handing out of further indices and is rethrown to the caller once every
// worker is joined (the first one, when several threads throw). Never on the
// audio thread.
template <class Work>
void for_each_index(std::size_t n, unsigned threads, Work&& work) {
  if (threads == 0) threads = std::max(std::thread::hardware_concurrency(), 1u);
  const std::size_t wanted = std::min<std::size_t>(threads, n);
  std::atomic<std::size_t> next{0};
  zt41_rt::held::Mutex failed_lock{"the failed solves' record"};
  std::exception_ptr failed;
  std::fenv_t env;
  std::fegetenv(&env);
  const bool fast = ulp::FAST;
  auto run = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(i);
    } catch (...) {
      next.store(n, std::memory_order_relaxed);
      std::lock_guard lock(failed_lock);
      if (!failed) failed = std::current_exception();
    }
  };
  auto worker = [&] {
    std::fesetenv(&env);
    const ulp::FastScope same(fast);
    run();
  };
  std::vector<std::array<std::uint64_t, unconverged::SLOTS>> counts(wanted > 1 ? wanted - 1 : 0);
  std::vector<std::thread> pool;
  pool.reserve(counts.size());
  for (std::size_t w = 0; w < counts.size(); ++w) {
    try {
      pool.emplace_back([&, w] {
        worker();
        counts[w] = unconverged::COUNTS;
      });
    } catch (...) {
      // No thread (or no memory for its start): the others take its share.
      break;
    }
  }
  run();
  for (std::thread& t : pool) t.join();
  for (std::size_t w = 0; w < pool.size(); ++w)
    for (std::size_t s = 0; s < unconverged::SLOTS; ++s) unconverged::COUNTS[s] += counts[w][s];
  if (failed) std::rethrow_exception(failed);
}

} // namespace zt41::shared
