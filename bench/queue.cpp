// The audio thread's per-event costs of the editor hand-overs: one on-screen
// note through the lock-free queue, and one controller through the MIDI map.
#include <benchmark/benchmark.h>

#include "kelmer_queue/atomic_queue.hpp"
#include "zt41_plugin/learn.hpp"

namespace {

// One push and one pop of a word on one thread (no contention).
void BM_QueuePushPop(benchmark::State& state) {
  kelmer_queue::AtomicQueue q(256);
  std::uint64_t word = 0;
  for (auto _ : state) {
    q.try_push(++word);
    benchmark::DoNotOptimize(q.try_pop());
  }
}
BENCHMARK(BM_QueuePushPop);

// Draining an empty queue: what the audio thread pays every block.
void BM_QueuePopEmpty(benchmark::State& state) {
  kelmer_queue::AtomicQueue q(256);
  for (auto _ : state) benchmark::DoNotOptimize(q.try_pop());
}
BENCHMARK(BM_QueuePopEmpty);

// A mapped controller looked up with no learn armed.
void BM_MidiMapIncoming(benchmark::State& state) {
  zt41_plugin::learn::MidiMap map;
  map.assign(28, 0, 74);
  for (auto _ : state) benchmark::DoNotOptimize(map.incoming(0, 74));
}
BENCHMARK(BM_MidiMapIncoming);

} // namespace
