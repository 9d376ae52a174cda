#include "zt41/keys.hpp"

#include <algorithm>
#include <cmath>

namespace zt41::voice {

namespace {

// Samples in `seconds` at `rate`, rounded half away from zero; a rate that is
// not a positive finite number gives 0 (no float-to-int conversion of NaN).
std::uint64_t samples(double rate, double seconds) noexcept {
  const double n = std::round(rate * seconds);
  if (!(n > 0.0)) return 0;
  if (n >= 1e18) return 1'000'000'000'000'000'000ULL;
  return static_cast<std::uint64_t>(n);
}

bool contains(const std::int32_t* list, std::size_t n, std::int32_t k) noexcept {
  return std::find(list, list + n, k) != list + n;
}

// Removes every occurrence of k, keeping the order of the rest; returns
// whether one was found.
bool erase(std::int32_t* list, std::size_t& n, std::int32_t k) noexcept {
  std::int32_t* end = std::remove(list, list + n, k);
  const bool found = end != list + n;
  n = static_cast<std::size_t>(end - list);
  return found;
}

} // namespace

Keys::Keys(double sample_rate) noexcept
    : sample_rate_(sample_rate), gap_(samples(sample_rate, 0.013)),
      release_window_(samples(sample_rate, 0.002)) {}

void Keys::note(std::uint32_t midi_key, bool on, bool retrigger) noexcept {
  if (midi_key > 127) return;
  const auto k = static_cast<std::int32_t>(midi_key) - OFFSET;
  if (on) {
    // Each key is at most once in down ∪ waiting, so neither list can
    // outgrow its 128 entries; the size checks only guard that invariant.
    if (!contains(down_.data(), down_n_, k) && !contains(waiting_.data(), waiting_n_, k)) {
      if (retrigger) {
        if (waiting_n_ < CAPACITY) waiting_[waiting_n_++] = k;
      } else {
        if (down_n_ < CAPACITY) down_[down_n_++] = k;
      }
      ++presses_;
      stamps_[midi_key] = presses_;
    }
    Release* end = std::remove_if(releases_.data(), releases_.data() + releases_n_,
                                  [k](const Release& r) { return r.key == k; });
    releases_n_ = static_cast<std::size_t>(end - releases_.data());
    return;
  }
  if (erase(waiting_.data(), waiting_n_, k)) return;
  // A key leaves `releases` whenever it is pressed again, so it is there at
  // most once and the list holds at most 128 entries.
  if (erase(down_.data(), down_n_, k) && releases_n_ < CAPACITY)
    releases_[releases_n_++] = {k, now_ + release_window_};
}

KeyStep Keys::step(Priority priority) noexcept {
  // 1. Ended release windows.
  {
    const std::uint64_t now = now_;
    Release* end = std::remove_if(releases_.data(), releases_.data() + releases_n_,
                                  [now](const Release& r) { return r.due <= now; });
    releases_n_ = static_cast<std::size_t>(end - releases_.data());
  }

  // 2. Admit the waiting keys once the gate has been low for the gap.
  if (waiting_n_ != 0 && !previous_gate_ && (!gate_fall_ || now_ - *gate_fall_ >= gap_)) {
    for (std::size_t i = 0; i < waiting_n_ && down_n_ < CAPACITY; ++i) down_[down_n_++] = waiting_[i];
    waiting_n_ = 0;
  }

  // 3. Gate.
  KeyStep out;
  out.gate = down_n_ != 0 && waiting_n_ == 0;
  if (!out.gate && previous_gate_) gate_fall_ = now_;
  previous_gate_ = out.gate;

  // 4. Choice among the held keys followed by the releasing ones.
  const std::size_t n = down_n_ + releases_n_;
  auto candidate = [this](std::size_t i) noexcept {
    return i < down_n_ ? down_[i] : releases_[i - down_n_].key;
  };
  if (n == 0) {
    out.chosen = false;
    out.overflow = last_overflow_;
  } else {
    out.chosen = true;
    if (priority == Priority::Low) {
      std::int32_t lo = candidate(0);
      std::int32_t in_lo = 0, in_hi = 0;
      bool in_range = false;
      for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t k = candidate(i);
        lo = std::min(lo, k);
        if (k >= 0 && k <= TOP) {
          in_lo = in_range ? std::min(in_lo, k) : k;
          in_hi = in_range ? std::max(in_hi, k) : k;
          in_range = true;
        }
      }
      if (lo < 0) {
        // A key below the range plays the bottom key; the upper key is the
        // bottom key too, even when keys in range are held.
        out.key = 0;
        out.upper_key = 0;
        out.overflow = lo;
      } else if (in_range) {
        out.key = in_lo;
        out.upper_key = in_hi;
        out.overflow = 0;
      } else {
        out.key = TOP;
        out.upper_key = TOP;
        out.overflow = lo - static_cast<std::int32_t>(TOP);
      }
    } else {
      std::int32_t choice = candidate(0);
      if (priority == Priority::Last) {
        std::uint64_t best = stamps_[static_cast<std::size_t>(choice + OFFSET)];
        for (std::size_t i = 1; i < n; ++i) {
          const std::int32_t k = candidate(i);
          const std::uint64_t s = stamps_[static_cast<std::size_t>(k + OFFSET)];
          if (s >= best) {
            best = s;
            choice = k;
          }
        }
      } else {
        for (std::size_t i = 1; i < n; ++i) choice = std::max(choice, candidate(i));
      }
      out.key = std::clamp<std::int64_t>(choice, 0, TOP);
      out.upper_key = out.key;
      out.overflow = static_cast<std::int32_t>(choice - out.key);
    }
  }

  // 5.
  last_overflow_ = out.overflow;
  ++now_;
  return out;
}

} // namespace zt41::voice
