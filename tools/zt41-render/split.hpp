#pragma once
// zt41-render's --split and --cores: a circuit-level voice played through its
// part threads in 128-sample chunks, and the machine's core counts.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zt41/threaded.hpp"
#include "zt41/voice.hpp"

namespace zt41_render {

// Plays a voice through `zt41::threaded::Helpers::play`, chunk by chunk,
// with empty jacks (no FEEDBACK), the events applied before the sample they
// fall on: the same samples as stepping the voice in-line.
class SplitPlayer {
public:
  static constexpr std::size_t CHUNK = 128;

  // Starts the part threads; the error when they cannot be started.
  // `events` are in time order, their offsets counted from the first sample.
  static std::expected<std::unique_ptr<SplitPlayer>, std::string> make(zt41::voice::Voice voice,
                                                                       std::vector<zt41::threaded::Event> events);

  // Renders the next out.size() samples (the caller stops at its total).
  void next(std::span<float> out);
  // Part-thread failures so far.
  std::uint64_t failures() const noexcept { return failures_; }

private:
  SplitPlayer(zt41::voice::Voice voice, zt41::threaded::Helpers helpers, std::vector<zt41::threaded::Event> events)
      : voice_(std::move(voice)), helpers_(std::move(helpers)), events_(std::move(events)) {
    chunk_events_.reserve(events_.size());
  }

  zt41::voice::Voice voice_;
  zt41::threaded::Helpers helpers_;
  std::vector<zt41::threaded::Event> events_;
  std::vector<zt41::threaded::Event> chunk_events_; // one chunk's, room for all
  std::size_t next_event_ = 0;
  std::uint64_t now_ = 0;
  std::uint64_t failures_ = 0;
};

// "count N fast F" for this machine.
std::string cores_line();

} // namespace zt41_render
