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
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

} // namespace zt41::shared
