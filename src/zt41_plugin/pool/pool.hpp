#pragma once
// One engine's real-time worker threads and the job board they share. For
// each chunk the audio thread posts the busy lanes, wakes as many workers as
// can help, plays lanes itself like a worker and waits for the rest up to an
// optional deadline. A pool may also carry the part-thread sets of voices that
// play split at QUALITY ULTRA.
//
// Threads: `play` and `recall` run on the audio thread (no allocation, lane
// locks only try-locked, no thread started, joined or freed); building and
// dropping a pool happen on the helper or main thread (the crew).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zt41_plugin/engine/playing.hpp"
#include "zt41_plugin/engine/spares.hpp"
#include "zt41_plugin/pool/budget.hpp"
#include "zt41_rt/thread.hpp"

namespace zt41_plugin::pool {

using engine::Lane;
using engine::LaneSettings;
using engine::Playing;

inline constexpr std::size_t MAX_ENTRIES = engine::LANES;
inline constexpr std::uint64_t NOT_PLAYED = std::uint64_t{1} << 63;
inline constexpr std::uint64_t CLOSED = std::uint64_t{1} << 16;
inline constexpr std::uint64_t WAIT_BEFORE_PARK_NS = 50'000;
// The longest `Pool::play` waits for a worker still copying the last chunk's
// data before it plays the chunk in-line instead (ns).
inline constexpr std::uint64_t READERS_WAIT_NS = 1'000'000;

// Pool modes, as `Crew::follow` takes them.
inline constexpr std::uint8_t MODE_SPLIT = 0;
inline constexpr std::uint8_t MODE_POOL = 1;
inline constexpr std::uint8_t MODE_NONE = 2;

// The job board shared by the audio thread and the workers.
struct Board {
  explicit Board(std::vector<std::shared_ptr<Lane>> list);

  std::vector<std::shared_ptr<Lane>> lanes;          // fixed for the pool's life
  std::unique_ptr<std::atomic<std::uint64_t>[]> done; // per lane: generation, bit 63 not played
  // Bits 0-7 claim counter, 8-15 entries posted, 16 closed, 32-63 generation.
  std::atomic<std::uint64_t> job{0};
  // Workers copying the chunk data below. A worker counts itself in, then
  // checks that the job is still live; the audio thread closes the job and
  // waits for this to reach 0 before it overwrites the data, so a late worker
  // never reads fields being written (either it sees the closed job and backs
  // off, or the audio thread sees it counted in and waits for its short copy).
  std::atomic<std::uint32_t> readers{0};
  // The posted lanes, read by claimers right after their claim: atomic, since
  // a claimer whose job was just closed may read them while the next job is
  // posted (it then finds the job closed under the lane lock and drops it).
  std::array<std::atomic<std::uint8_t>, MAX_ENTRIES> entries{};
  // Chunk data, written by the audio thread before the job word's release.
  std::size_t length = 0;
  double rate = 0.0;
  LaneSettings settings{};
  Playing::Buffer input{};
  zt41_rt::Denormals denormals{};
  std::size_t group = 1; // entries one claim takes at most (1..Playing::GROUP)
  std::atomic<bool> stop{false};
};

// One claim: no entry, or up to Playing::GROUP consecutive entries
// (position, lane), whose lanes then play as one group.
struct Claim {
  std::size_t count = 0;
  std::array<std::size_t, Playing::GROUP> position{};
  std::array<std::size_t, Playing::GROUP> lane{};
};
Claim take_some(Board& board, std::uint32_t generation, std::size_t group) noexcept;

// The claim size for n posted entries and `threads` players (workers and the
// audio thread): as small as lets every player take one claim, at most
// Playing::GROUP, so spare workers spread the lanes and busy ones group them.
std::size_t group_size(std::size_t n, std::size_t threads) noexcept;

// The body of a worker thread; `period_ns` promotes it when given.
void work(const std::shared_ptr<Board>& board, std::optional<std::uint64_t> period_ns) noexcept;

// The glide coefficient of the placement gains: a 10 ms one-pole.
double lane_coefficient(double rate) noexcept;

// The generation that follows g (0 never occurs).
constexpr std::uint32_t next_generation(std::uint32_t g) noexcept { return g + 1 == 0 ? 1 : g + 1; }

class Pool {
public:
  using Played = std::array<bool, MAX_ENTRIES>;
  explicit Pool(std::shared_ptr<Board> b, std::size_t lane_count);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Stops and joins the workers and returns the reservation. Never on the
  // audio thread.
  ~Pool();

  // Plays the first ten of `lanes` (indices into the board's lanes) for one
  // chunk of `length` <= 128 samples; a deadline (monotonic ns) at or past
  // entry plays in-line, and lanes not done by it are reported not played.
  Played play(std::span<const std::size_t> lanes, std::size_t length, const Playing::Buffer& input,
              const LaneSettings& settings, std::optional<std::uint64_t> deadline, double rate) noexcept;
  // Takes the part-thread sets back from the lanes. Audio thread.
  void recall() noexcept;

  std::size_t worker_count() const noexcept { return workers.size(); }

  std::vector<zt41_rt::JoinHandle> workers;
  std::vector<std::shared_ptr<engine::PartThreads>> sets;
  std::vector<std::shared_ptr<engine::PartThreads>> held; // capacity fixed at twice the lanes
  std::shared_ptr<Board> board;
  Budget* budget = nullptr; // the budget threads were reserved from; none without a period
  unsigned reserved = 0;
  ShareCounter share;       // the crew's share counter; none when the share does not limit
  unsigned share_value = 0;
  std::uint32_t generation = 0;
  std::uint8_t mode = MODE_POOL;
  bool split = false;
  bool short_ = false;
  // Incremented once per processed block by the audio thread (release).
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> blocks_played{0};

private:
  Played inline_play(std::span<const std::size_t> lanes, std::size_t n, std::size_t length,
                     const Playing::Buffer& input, const LaneSettings& settings, double rate) noexcept;
};

} // namespace zt41_plugin::pool
