/*
 * Plays the lanes of one chunk on the calling thread and a pool's workers together. `play` writes
 * the chunk data to the board and posts a job word; workers and caller then claim positions from
 * it with `take_some`, and a worker reports each finished lane in `done`. The caller only
 * try-locks lanes and stops waiting at its deadline, if it has one, whereas workers may block on a
 * lane. Closing the job ends further claims, and `readers` keeps the board's data from being
 * rewritten while a worker copies it.
 */
#include "zt41_plugin/pool/pool.hpp"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "zt41/threaded.hpp"
#include "zt41_rt/realtime.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::pool {
namespace {

// A job word has the generation in its upper 32 bits, the posted count in bits 8 to 15 and the
// claimed count in bits 0 to 7: 6 posted and 4 claimed give 0x604 in the low bits.
std::uint32_t generation_of(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
std::size_t claimed_of(std::uint64_t word) noexcept { return word & 0xff; }
std::size_t posted_of(std::uint64_t word) noexcept { return (word >> 8) & 0xff; }

// Waits with the backoff policy until no worker is copying the chunk data;
// false when `limit_ns` (monotonic) passes first.
bool readers_gone(const Board& b, std::uint64_t limit_ns) noexcept {
  zt41::threaded::Backoff backoff;
  for (std::uint32_t i = 1;; ++i) {
    if (b.readers.load(std::memory_order_seq_cst) == 0) return true;
    if (i % zt41::threaded::Backoff::CLOCK_EVERY == 0 && zt41_rt::now_ns() >= limit_ns) return false;
    backoff.snooze();
  }
}

bool job_live(const Board& b, std::uint32_t g) noexcept {
  const std::uint64_t w = b.job.load(std::memory_order_acquire);
  return generation_of(w) == g && !(w & CLOSED);
}

} // namespace

Board::Board(std::vector<std::shared_ptr<Lane>> list)
    : lanes(std::move(list)), done(std::make_unique<std::atomic<std::uint64_t>[]>(lanes.size())) {
  for (std::size_t i = 0; i < lanes.size(); ++i) done[i].store(0, std::memory_order_relaxed);
}

double lane_coefficient(double rate) noexcept { return engine::glide_coefficient(rate); }

Claim take_some(Board& b, std::uint32_t g, std::size_t group) noexcept {
  std::uint64_t w = b.job.load(std::memory_order_acquire);
  for (;;) {
    const std::size_t k = claimed_of(w), count = posted_of(w);
    if (generation_of(w) != g || (w & CLOSED) || k >= count) return {};
    const std::size_t take = std::clamp<std::size_t>(std::min(group, count - k), 1, Playing::GROUP);
    // The exchange covers the whole word, so it fails if the job was closed or replaced since the
    // load, and the tests above run again. With 5 posted, 4 claimed and a group of 2, `take` is 1,
    // so the claimed count cannot pass the posted one.
    if (b.job.compare_exchange_weak(w, w + take, std::memory_order_acq_rel, std::memory_order_acquire)) {
      Claim c;
      c.count = take;
      for (std::size_t j = 0; j < take; ++j) {
        c.position[j] = k + j;
        c.lane[j] = b.entries[k + j].load(std::memory_order_relaxed);
      }
      return c;
    }
  }
}

// Rounds up, so that one claim per thread covers all lanes unless GROUP cuts the size: 3 lanes on
// 4 threads give 1. No lanes also give 1, which keeps the divisor in `play` from being zero.
std::size_t group_size(std::size_t n, std::size_t threads) noexcept {
  const std::size_t t = std::max<std::size_t>(threads, 1);
  return std::clamp<std::size_t>((n + t - 1) / t, 1, Playing::GROUP);
}

namespace {

// Try-locks every lane of a claim; the lanes whose locks were free go into
// `ready` (their count is returned), `locks` keeps each lane's lock.
using ClaimLocks = std::array<std::unique_lock<zt41_rt::held::Mutex>, Playing::GROUP>;
std::size_t lock_free_lanes(Board& b, const Claim& claim, ClaimLocks& locks,
                            std::array<Playing*, Playing::GROUP>& ready) noexcept {
  std::size_t k = 0;
  for (std::size_t j = 0; j < claim.count; ++j) {
    Lane& l = *b.lanes[claim.lane[j]];
    locks[j] = std::unique_lock(l.lock, std::try_to_lock);
    if (locks[j]) ready[k++] = &l.playing;
  }
  return k;
}

} // namespace

void work(const std::shared_ptr<Board>& board, std::optional<std::uint64_t> period_ns) noexcept {
  Board& b = *board;
  zt41_rt::park_timeout(0);
  if (period_ns) (void)zt41_rt::promote();
  zt41_rt::Denormals applied = zt41_rt::denormals();
  std::uint32_t last = 0;
  std::uint64_t wait_start = zt41_rt::now_ns();
  Playing::Buffer input{};
  for (;;) {
    std::uint64_t w = 0;
    for (std::uint64_t spins = 0;; ++spins) {
      if (b.stop.load(std::memory_order_acquire)) return;
      w = b.job.load(std::memory_order_acquire);
      if (generation_of(w) != last) break;
      zt41_rt::spin_hint();
      if ((spins & 63) == 63 && zt41_rt::now_ns() - wait_start >= WAIT_BEFORE_PARK_NS) zt41_rt::park();
    }
    const std::uint32_t g = generation_of(w);
    last = g;
    // Announcing itself before looking at the job again pairs with `play`, which closes the job
    // and then reads `readers`. As both sides are sequentially consistent, either this worker sees
    // the job closed or `play` sees the reader and waits.
    b.readers.fetch_add(1, std::memory_order_seq_cst);
    const std::uint64_t now = b.job.load(std::memory_order_seq_cst);
    if (generation_of(now) != g || (now & CLOSED)) {
      b.readers.fetch_sub(1, std::memory_order_release);
      continue; // closed or replaced before this worker could read it
    }
    const std::size_t n = std::min(b.length, engine::CHUNK);
    const double rate = b.rate;
    // Local copies, because once `readers` drops the next job may overwrite the board while this
    // worker still plays.
    const LaneSettings settings = b.settings;
    std::copy_n(b.input.begin(), n, input.begin());
    const std::size_t group = b.group;
    const zt41_rt::Denormals wanted = b.denormals;
    b.readers.fetch_sub(1, std::memory_order_release);
    if (wanted != applied) {
      zt41_rt::set_denormals(wanted);
      applied = wanted;
    }
    const double c = lane_coefficient(rate);

    bool abandoned = false;
    // One entry with its lock held (waiting when needed); false when the
    // job was closed or replaced meanwhile.
    auto single = [&](std::size_t lane, std::unique_lock<zt41_rt::held::Mutex>& lock) {
      Lane& l = *b.lanes[lane];
      if (!lock) lock = std::unique_lock(l.lock);
      // Checked after the wait for the lock: the job may have ended meanwhile, and the lane must
      // not be played for an old chunk.
      if (!job_live(b, g)) return false;
      Playing::play_from(l.playing, input, n, settings, rate, c);
      // Unlocked before `done` is stored: the caller may move on to the next chunk once it sees
      // the store, and its try-lock would skip a lane still held.
      lock.unlock();
      b.done[lane].store(g, std::memory_order_release);
      return true;
    };
    while (!abandoned) {
      const Claim claim = take_some(b, g, group);
      if (claim.count == 0) break;
      if (claim.count == 1) {
        std::unique_lock<zt41_rt::held::Mutex> lock;
        abandoned = !single(claim.lane[0], lock);
        continue;
      }
      // The lanes free now play together; a lane held elsewhere (late on
      // another worker) is waited for afterwards and plays alone.
      ClaimLocks locks;
      std::array<Playing*, Playing::GROUP> ready{};
      const std::size_t k = lock_free_lanes(b, claim, locks, ready);
      if (k > 0) {
        if (!job_live(b, g)) break;
        Playing::play_group(ready.data(), k, n, input, settings, rate);
      }
      // Each entry is noted before its unlock, since a lock given up would look the same as one
      // never obtained.
      std::array<bool, Playing::GROUP> waited{};
      for (std::size_t j = 0; j < claim.count; ++j) {
        waited[j] = !locks[j];
        if (waited[j]) continue;
        locks[j].unlock();
        b.done[claim.lane[j]].store(g, std::memory_order_release);
      }
      for (std::size_t j = 0; j < claim.count && !abandoned; ++j) {
        if (waited[j]) abandoned = !single(claim.lane[j], locks[j]);
      }
    }
    wait_start = zt41_rt::now_ns();
  }
}

Pool::Pool(std::shared_ptr<Board> b, std::size_t lane_count) : board(std::move(b)) {
  // `recall` pushes only while there is capacity, so the room reserved here keeps it from
  // allocating.
  held.reserve(2 * lane_count);
}

Pool::~Pool() {
  // The flag goes up before the wake, so a worker roused from its park finds it and returns. The
  // reservation goes back after the joins, when the threads no longer run. The joins block, so a
  // pool must not be destroyed on the audio thread.
  if (board) board->stop.store(true, std::memory_order_release);
  for (auto& w : workers) {
    w.thread().unpark();
    w.join();
  }
  if (budget) budget->in_use.fetch_sub(reserved, std::memory_order_acq_rel);
}

Pool::Played Pool::inline_play(std::span<const std::size_t> lanes, std::size_t n, std::size_t length,
                               const Playing::Buffer& input, const LaneSettings& settings, double rate) noexcept {
  Played played{};
  const double c = lane_coefficient(rate);
  for (std::size_t q = 0; q < n; ++q) {
    Lane& l = *board->lanes[lanes[q]];
    std::unique_lock lock(l.lock, std::try_to_lock);
    if (!lock) continue;
    Playing::play_from(l.playing, input, length, settings, rate, c);
    played[q] = true;
  }
  return played;
}

Pool::Played Pool::play(std::span<const std::size_t> lanes, std::size_t length, const Playing::Buffer& input,
                        const LaneSettings& settings, std::optional<std::uint64_t> deadline,
                        double rate) noexcept {
  if (length > engine::CHUNK) std::abort();
  const std::size_t n = std::min(lanes.size(), MAX_ENTRIES);
  const std::size_t w = workers.size();
  if (w == 0 || (deadline && zt41_rt::now_ns() >= *deadline)) {
    return inline_play(lanes, n, length, input, settings, rate);
  }
  Board& b = *board;
  // Post.
  const std::size_t group = group_size(n, w + 1);
  // A late worker of the last job may still be copying its chunk data: wait
  // for it, boundedly. A worker stalled in that short copy (preempted) must
  // not hold the block up; the closed job then stays as it is and this chunk
  // plays in-line, which gives the same samples.
  b.job.fetch_or(CLOSED, std::memory_order_seq_cst);
  const std::uint64_t limit = zt41_rt::now_ns() + READERS_WAIT_NS;
  if (!readers_gone(b, deadline ? std::min(*deadline, limit) : limit)) {
    return inline_play(lanes, n, length, input, settings, rate);
  }
  b.group = group;
  generation = next_generation(generation);
  const std::uint32_t g = generation;
  for (std::size_t q = 0; q < n; ++q) b.entries[q].store(static_cast<std::uint8_t>(lanes[q]), std::memory_order_relaxed);
  b.length = length;
  b.rate = rate;
  b.settings = settings;
  std::copy_n(input.begin(), length, b.input.begin());
  b.denormals = zt41_rt::denormals();
  // This store comes last: its release order publishes the fields written above to whoever loads
  // the word with acquire. Replacing the whole word also clears CLOSED and the claimed count.
  b.job.store(std::uint64_t{g} << 32 | std::uint64_t{n} << 8, std::memory_order_release);

  // Wake.
  const std::size_t units = (n + group - 1) / group;
  // The caller takes a group itself, so one worker fewer than there are groups is woken: 3 lanes
  // with 3 workers make 3 groups of 1 and 2 wakes.
  const std::size_t wake = units > 0 ? std::min(w, units - 1) : 0;
  for (std::size_t i = 0; i < wake; ++i) workers[i].thread().unpark();

  // Claim and play, only try-locking.
  Played played{};
  std::array<bool, MAX_ENTRIES> mine{};
  for (;;) {
    const Claim claim = take_some(b, g, group);
    if (claim.count == 0) break;
    ClaimLocks locks;
    std::array<Playing*, Playing::GROUP> ready{};
    const std::size_t k = lock_free_lanes(b, claim, locks, ready);
    Playing::play_group(ready.data(), k, length, input, settings, rate);
    for (std::size_t j = 0; j < claim.count; ++j) {
      // Marked even when the lane's lock was not free, or the loop below would wait for a `done`
      // that no worker of this job will write.
      mine[claim.position[j]] = true;
      played[claim.position[j]] = static_cast<bool>(locks[j]);
    }
  }

  // Wait for the positions the workers took.
  bool late = false;
  for (std::size_t q = 0; q < n; ++q) {
    if (mine[q]) continue;
    zt41::threaded::Backoff backoff;
    for (;;) {
      const std::uint64_t d = b.done[lanes[q]].load(std::memory_order_acquire);
      if ((d & ~NOT_PLAYED) == g) {
        played[q] = !(d & NOT_PLAYED);
        break;
      }
      // After the deadline each remaining position still gets one look, so lanes already finished
      // are counted.
      if (late) break;
      if (deadline && zt41_rt::now_ns() >= *deadline) {
        late = true;
        break;
      }
      backoff.snooze();
    }
  }
  // A worker that has claimed a lane but not begun it finds the job closed in `job_live` and
  // leaves the lane alone.
  b.job.fetch_or(CLOSED, std::memory_order_acq_rel);
  return played;
}

void Pool::recall() noexcept {
  for (const auto& lane : board->lanes) {
    std::unique_lock lock(lane->lock, std::try_to_lock);
    if (!lock) continue;
    Playing& p = lane->playing;
    // The lane's threads move into the pool instead of being dropped here, so they go when the
    // pool is destroyed. A lane locked elsewhere is passed over and keeps its own.
    if (p.part_threads && held.size() < held.capacity()) held.push_back(std::move(p.part_threads));
    p.split = false;
  }
}

} // namespace zt41_plugin::pool
