/*
 * Splits a machine-wide number of pool threads among the plug-in instances taking part. `sit`,
 * `leave` and `refresh` read the mask of seats held by others, and `reshare` turns it and the
 * local entries into a participant count and one share per entry. The results go out through
 * atomics, so a reader needs no lock, while these three methods change the entry list and use the
 * seat files under `lock_`.
 */
#include "zt41_plugin/pool/budget.hpp"

#include <algorithm>
#include <bit>

#include "zt41_rt/thread.hpp"

namespace zt41_plugin::pool {

unsigned reserve(const zt41_rt::Cores& c) noexcept {
  if (c.count < 3) return 0;
  if (c.count <= 4) return 1;
  return std::min((c.count - 2) / 3, 4u);
}

// Two cores are left aside besides one per participant, but the total never falls below `reserve`.
// With 8 cores, one participant gives 8 - 3 = 5 threads; five would give 1, so the reserve of (8 -
// 2) / 3 = 2 applies.
unsigned budget_workers(unsigned n, const zt41_rt::Cores& c) noexcept {
  const unsigned used = n + 2;
  return std::max(reserve(c), c.count > used ? c.count - used : 0u);
}
unsigned budget_workers(unsigned n) { return budget_workers(n, zt41_rt::cores()); }

unsigned instance_cap(const zt41_rt::Cores& c) noexcept {
  return std::max(reserve(c), c.fast > 2 ? c.fast - 2 : 0u);
}
unsigned instance_cap() { return instance_cap(zt41_rt::cores()); }

// The remainder of total / participants goes to the lowest ranks. A seat's rank is the number of
// occupied seats below it, and entries without a seat rank after all seats. With others 0b101, own
// seat 1 and a total of 7 there are 3 participants; 7 % 3 = 1 and the own rank is 1, so the share
// is 2. Seat numbers must stay below 64, the width of the mask.
Reshare reshare(std::uint64_t others, std::span<const std::optional<unsigned>> seats,
                const std::function<unsigned(unsigned)>& total) {
  std::uint64_t a = others;
  unsigned unseated = 0;
  for (const auto& s : seats) {
    if (s) a |= std::uint64_t{1} << *s;
    else ++unseated;
  }
  Reshare r;
  const unsigned occupied = static_cast<unsigned>(std::popcount(a));
  r.participants = occupied + unseated;
  if (r.participants == 0) return r;
  const unsigned t = total(r.participants);
  const unsigned p = r.participants;
  unsigned before = 0;
  for (const auto& s : seats) {
    unsigned g;
    if (s) {
      g = static_cast<unsigned>(std::popcount(a & ((std::uint64_t{1} << *s) - 1)));
    } else {
      g = occupied + before++;
    }
    r.shares.push_back(t / p + (g < t % p ? 1 : 0));
  }
  return r;
}

Budget::Functions Budget::defaults() {
  Functions f;
  f.total = [](unsigned n) { return budget_workers(n); };
  f.cap = [] { return instance_cap(); };
  f.dir = [] { return seats::user_dir(); };
  f.now = [] { return zt41_rt::now_ns(); };
  return f;
}

Budget& BUDGET = *new Budget(Budget::defaults());

seats::SeatFiles* Budget::seat_files() {
  if (!opened_) {
    // Set before the attempt, so a failed open is not repeated on later calls.
    opened_ = true;
    if (const auto dir = f_.dir()) {
      if (auto opened = seats::SeatFiles::open(*dir)) files_.emplace(std::move(*opened));
    }
  }
  return files_ ? &*files_ : nullptr;
}

Seat::~Seat() {
  if (budget_) budget_->leave(share_);
}

Seat Budget::sit() {
  auto share = std::make_shared<std::atomic<unsigned>>(0);
  std::lock_guard guard(lock_);
  std::optional<unsigned> seat;
  if (auto* files = seat_files()) seat = files->take();
  // The entry goes in before the reshare, so its counter already holds its share when `sit`
  // returns.
  entries_.push_back({seat, share});
  look_and_reshare();
  return Seat(this, share);
}

void Budget::leave(const ShareCounter& share) {
  std::lock_guard guard(lock_);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const SeatEntry& e) { return e.share == share; });
  if (it != entries_.end()) {
    if (it->seat && files_) files_->give_back(*it->seat);
    entries_.erase(it);
  }
  look_and_reshare();
}

void Budget::look_and_reshare() {
  std::uint64_t mask = 0;
  if (auto* files = seat_files()) {
    mask = files->others();
    probes.fetch_add(1, std::memory_order_relaxed);
  }
  others.store(mask, std::memory_order_release);
  {
    std::lock_guard t(probe_lock_);
    last_probe_ = f_.now();
  }
  apply_shares();
}

void Budget::apply_shares() {
  std::vector<std::optional<unsigned>> seats;
  seats.reserve(entries_.size());
  for (const auto& e : entries_) seats.push_back(e.seat);
  const Reshare r = reshare(others.load(std::memory_order_acquire), seats, f_.total);
  participants.store(r.participants, std::memory_order_release);
  for (std::size_t i = 0; i < r.shares.size(); ++i) entries_[i].share->store(r.shares[i], std::memory_order_release);
}

void Budget::refresh() {
  std::lock_guard guard(lock_);
  if (entries_.empty()) return;
  auto* files = seat_files();
  if (!files) return;
  const std::uint64_t now = f_.now();
  {
    std::lock_guard t(probe_lock_);
    if (last_probe_ && now - *last_probe_ < 500'000'000) return;
  }
  const std::uint64_t mask = files->others();
  probes.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard t(probe_lock_);
    last_probe_ = now;
  }
  // Local joins and leaves reshare at once, so only a changed mask needs work here.
  if (mask != others.load(std::memory_order_acquire)) {
    others.store(mask, std::memory_order_release);
    apply_shares();
  }
}

} // namespace zt41_plugin::pool
