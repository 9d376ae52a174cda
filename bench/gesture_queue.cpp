// The editor's window thread pushing gestures into a CLAP gesture queue the
// host never empties: a queue of 2048 for the instrument's 63 parameters,
// kept full, in the patterns that give compaction the least to do.
//
// Time per iteration is the mean cost of one push (the compactions included,
// spread over the pushes between them). After the timed loop, each of
// WORST_PUSHES further pushes (several compactions) is timed alone: the
// counter `worst_us` is the slowest of them in microseconds, by the wall
// clock (~20 ns of it the clock's own; on a busy machine a preemption shows
// here too, so take the least of several runs).
#include <benchmark/benchmark.h>

#include "hostwire/wrapper/clap/gestures.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using hostwire::wrapper::clap::GestureQueue;
using hostwire::wrapper::clap::OutputParamEvent;
using K = OutputParamEvent::Kind;

constexpr std::size_t CAPACITY = 2048;
constexpr std::uint32_t PARAMS = 63;
constexpr std::size_t WORST_PUSHES = 4 * CAPACITY;

// The parameters' host ids: spread like hashes, not 0..62.
std::vector<std::uint32_t> host_ids() {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < PARAMS; ++i) ids.push_back(0x9E3779B1u * (i + 1));
  return ids;
}

// An endless stream of the editor's events, one pattern. `next` gives the
// event after the one before.
enum class Pattern {
  Alternating,  // one-step gestures (begin, value, end) of each parameter in turn: no values to merge
  Drag,         // one parameter's gesture with a value on every push
  Nested,       // each parameter in turn, one event at a time: 5 nested begins each with a value, then 5 ends
};

class Stream {
public:
  Stream(Pattern pattern, const std::vector<std::uint32_t>& ids) : pattern_(pattern), ids_(ids) {}

  OutputParamEvent next() noexcept {
    const std::uint64_t n = n_++;
    value_ += 1.0;
    switch (pattern_) {
    case Pattern::Alternating: {
      const std::uint32_t id = ids_[(n / 3) % ids_.size()];
      static constexpr K steps[] = {K::BeginGesture, K::SetValue, K::EndGesture};
      return {steps[n % 3], id, value_};
    }
    case Pattern::Drag:
      return {n == 0 ? K::BeginGesture : K::SetValue, ids_[0], value_};
    case Pattern::Nested: {
      // Step s of every parameter, then step s + 1 of every parameter.
      const std::uint32_t id = ids_[n % ids_.size()];
      const std::uint64_t step = (n / ids_.size()) % 15;
      const K kind = step >= 10 ? K::EndGesture : step % 2 == 0 ? K::BeginGesture : K::SetValue;
      return {kind, id, value_};
    }
    }
    return {};
  }

private:
  Pattern pattern_;
  const std::vector<std::uint32_t>& ids_;
  std::uint64_t n_ = 0;
  double value_ = 0.0;
};

void BM_GesturePushFull(benchmark::State& state, Pattern pattern) {
  const std::vector<std::uint32_t> ids = host_ids();
  GestureQueue queue(CAPACITY, ids);
  Stream stream(pattern, ids);
  // Filled, and past the first compactions.
  for (std::size_t i = 0; i < 4 * CAPACITY; ++i) queue.push(stream.next());

  for (auto _ : state) queue.push(stream.next());

  double worst = 0.0;
  for (std::size_t i = 0; i < WORST_PUSHES; ++i) {
    const OutputParamEvent e = stream.next();
    const auto t0 = std::chrono::steady_clock::now();
    queue.push(e);
    const auto t1 = std::chrono::steady_clock::now();
    worst = std::max(worst, std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.counters["worst_us"] = worst;
}
BENCHMARK_CAPTURE(BM_GesturePushFull, alternating, Pattern::Alternating);
BENCHMARK_CAPTURE(BM_GesturePushFull, drag, Pattern::Drag);
BENCHMARK_CAPTURE(BM_GesturePushFull, nested, Pattern::Nested);

} // namespace
