#include "kelmer_queue/atomic_queue.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelmer_queue {

namespace {

[[noreturn]] void stop(const char* message) noexcept {
  std::fprintf(stderr, "kelmer_queue: panic: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

std::uint64_t checked(std::uint64_t capacity) noexcept {
  // 0 wraps to all ones and fails too; a power of two c has c - 1 below c ^ (c - 1).
  if (capacity - 1 >= (capacity ^ (capacity - 1)))
    stop("AtomicQueue capacity must be a nonzero power of two");
  return capacity;
}

} // namespace

AtomicQueue::AtomicQueue(std::uint64_t capacity)
    : capacity_(checked(capacity)), mask_(capacity - 1) {
  slots_ = std::make_unique<std::atomic<std::uint64_t>[]>(capacity_);
  for (std::uint64_t i = 0; i < capacity_; ++i) slots_[i].store(0, std::memory_order_relaxed);
}

bool AtomicQueue::try_push(std::uint64_t word) noexcept {
  std::uint8_t expected = 0;
  if (!pushing_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
    return false;
  // Only the holder of `pushing_` writes the tail.
  const std::uint64_t t = tail_.load(std::memory_order_relaxed);
  const std::uint64_t h = head_.load(std::memory_order_acquire);
  const bool stored = t - h < capacity_;
  if (stored) {
    slots_[t & mask_].store(word, std::memory_order_relaxed);
    tail_.store(t + 1, std::memory_order_release);
  }
  pushing_.store(0, std::memory_order_release);
  return stored;
}

std::optional<std::uint64_t> AtomicQueue::try_pop() noexcept {
  std::uint64_t h = head_.load(std::memory_order_acquire);
  const std::uint64_t t = tail_.load(std::memory_order_acquire);
  if (h == t) return std::nullopt;
  // Read before claiming: the slot at the head stays occupied until the head
  // has moved past it, so a producer cannot be writing it while the claim can
  // still succeed.
  const std::uint64_t word = slots_[h & mask_].load(std::memory_order_relaxed);
  if (!head_.compare_exchange_strong(h, h + 1, std::memory_order_acq_rel,
                                     std::memory_order_relaxed))
    return std::nullopt;
  return word;
}

} // namespace kelmer_queue
