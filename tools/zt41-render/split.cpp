/*
 * Plays a circuit-level voice in chunks of at most 128 samples through its helper threads. Each
 * chunk receives its own events, and the position carries over between calls, so the sizes a
 * caller asks for may vary.
 */
#include "split.hpp"

#include <algorithm>
#include <array>

#include "zt41_rt/cores.hpp"

namespace zt41_render {

std::expected<std::unique_ptr<SplitPlayer>, std::string> SplitPlayer::make(zt41::voice::Voice voice,
                                                                           std::vector<zt41::threaded::Event> events) {
  // The helpers are made from the voice first, because the voice is moved into the player below.
  auto helpers = zt41::threaded::Helpers::make(voice);
  if (!helpers) return std::unexpected(std::string("cannot start the part threads"));
  return std::unique_ptr<SplitPlayer>(new SplitPlayer(std::move(voice), std::move(*helpers), std::move(events)));
}

void SplitPlayer::next(std::span<float> out) {
  static const std::array<zt41::voice::Jacks, CHUNK> jacks{};
  std::array<double, CHUNK> samples{};
  std::array<std::uint8_t, CHUNK> gates{};
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(CHUNK, out.size() - done);
    // Events of this chunk, counted from its start.
    chunk_events_.clear();
    // With now_ at 128 and a full chunk, an event at 200 is passed on as 72, while one at 256
    // waits for the next chunk.
    while (next_event_ < events_.size() && events_[next_event_].offset < now_ + n) {
      const zt41::threaded::Event& e = events_[next_event_++];
      chunk_events_.push_back({e.offset - now_, e.key, e.on});
    }
    failures_ += helpers_.play(voice_, chunk_events_, std::span(jacks).first(n),
                               std::span(samples).first(n), std::span(gates).first(n));
    for (std::size_t i = 0; i < n; ++i) out[done + i] = static_cast<float>(samples[i]);
    done += n;
    now_ += n;
  }
}

std::string cores_line() {
  const zt41_rt::Cores c = zt41_rt::cores();
  return "count " + std::to_string(c.count) + " fast " + std::to_string(c.fast);
}

} // namespace zt41_render
