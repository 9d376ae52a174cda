#pragma once
// Shared pieces of the engine tests: snapshots for each voicing, a prepared
// engine, block rendering, and a lane held by another thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zt41_plugin/engine/engine.hpp"

namespace zt41_plugin::engine::test {

inline constexpr double RATE = 48000.0;

enum class Voicing { Mono, Unison, Poly };

inline Controls controls_for(Voicing v, std::uint64_t voices = 4, bool lo = true) {
  Controls c;
  c.poly = v == Voicing::Poly;
  c.unison = v == Voicing::Unison;
  c.voices = voices;
  c.lo = lo;
  c.width = 0.5;
  return c;
}

// An engine with its snapshot taken and its lanes prepared.
inline std::unique_ptr<Engine> prepared(const Controls& c, double rate = RATE, std::uint64_t seed = 1) {
  auto e = std::make_unique<Engine>();
  e->set(c);
  e->prepare(seed, rate);
  return e;
}

// Renders n samples (any length) without input; returns (left, right).
struct Stereo {
  std::vector<float> left, right;
};
inline Stereo render(Engine& e, std::size_t n, std::size_t block = 128) {
  Stereo out{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t o = 0; o < n; o += block) {
    const std::size_t c = std::min(block, n - o);
    e.render({}, std::span<float>(out.left).subspan(o, c), std::span<float>(out.right).subspan(o, c));
  }
  return out;
}

// Holds a lane's lock on another thread, as a pool worker would, until
// destroyed.
class HeldLane {
public:
  explicit HeldLane(zt41_rt::held::Mutex& m) : thread_([this, &m] {
      std::lock_guard lock(m);
      locked_.store(true);
      while (!release_.load()) std::this_thread::yield();
    }) {
    while (!locked_.load()) std::this_thread::yield();
  }
  ~HeldLane() {
    release_.store(true);
    thread_.join();
  }

private:
  std::atomic<bool> locked_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

inline Playing& playing(Engine& e, std::size_t i) { return e.lanes[i].lane->playing; }

} // namespace zt41_plugin::engine::test
