#pragma once
// A bounded queue of 64-bit words that never blocks.
//
// Producers are serialised by a flag: a producer that finds another one inside
// `try_push` gives up at once instead of waiting. Consumers each claim at most
// one word per attempt by a compare-and-swap of the head and never retry. Both
// operations allocate nothing and make no system call, so either side may run
// on a real-time audio thread; the plug-in's editor pushes on-screen notes and
// its audio thread pops them.
//
// Every slot is an atomic word (relaxed accesses): with two consumers, one may
// read a slot early while the head moves on and a producer refills it, and the
// value it then read is discarded by its failed compare-and-swap. Plain slots
// would make that overlap a data race.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace kelmer_queue {

class AtomicQueue {
public:
  // Any thread. Stops the process with "AtomicQueue capacity must be a nonzero
  // power of two" when `capacity` is 0 or not a power of two. All slots start 0.
  explicit AtomicQueue(std::uint64_t capacity);

  AtomicQueue(const AtomicQueue&) = delete;
  AtomicQueue& operator=(const AtomicQueue&) = delete;

  // Any thread, never waits: false when the queue is full or another producer
  // is pushing at this moment; the queue is then unchanged.
  bool try_push(std::uint64_t word) noexcept;

  // Any thread, one attempt: none when the queue is empty or another consumer
  // claimed the oldest word first.
  std::optional<std::uint64_t> try_pop() noexcept;

  std::uint64_t capacity() const noexcept { return capacity_; }

private:
  friend struct AtomicQueueProbe;  // tests hold the producer flag

  std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
  std::uint64_t capacity_;
  std::uint64_t mask_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // words ever popped
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // words ever pushed
  std::atomic<std::uint8_t> pushing_{0};            // 1 while a producer is inside try_push
};

} // namespace kelmer_queue
