#pragma once
// A zero-capacity channel: a send completes only when a receiver takes the
// value. The receiving side has a non-blocking `try_receive` (audio thread:
// no lock, no allocation) and a blocking `receive`; the sending side waits,
// optionally with a time-out after which the value is handed back. `close`
// breaks the channel for both sides.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

namespace hostwire::wrapper {

enum class SendResult : std::uint8_t { Sent, TimedOut, Closed };

template <class T>
class Rendezvous {
public:
  Rendezvous() = default;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Offers `value` until a receiver takes it or `timeout` passes. On TimedOut
  // and Closed `value` is still the caller's.
  SendResult send_timeout(T& value, std::chrono::nanoseconds timeout) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Wait for the slot (the other direction may be using it).
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return SendResult::Closed;
      int expected = kEmpty;
      if (state_.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) break;
      if (std::chrono::steady_clock::now() >= deadline) return SendResult::TimedOut;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const std::uint64_t ticket = completed_.load(std::memory_order_acquire);
    offered_ = &value;
    state_.store(kOffered, std::memory_order_release);
    for (;;) {
      if (completed_.load(std::memory_order_acquire) != ticket) return SendResult::Sent;
      const bool closed = closed_.load(std::memory_order_acquire);
      if (closed || std::chrono::steady_clock::now() >= deadline) {
        int expected = kOffered;
        if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acq_rel))
          return closed ? SendResult::Closed : SendResult::TimedOut;
        // A receiver is taking it right now: wait for it to finish.
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  // Offers `value` until a receiver takes it (Sent) or the channel closes.
  SendResult send(T& value) noexcept {
    for (;;) {
      const SendResult r = send_timeout(value, std::chrono::hours(1));
      if (r != SendResult::TimedOut) return r;
    }
  }

  // Takes an offered value, if any, without waiting.
  std::optional<T> try_receive() noexcept {
    int expected = kOffered;
    if (!state_.compare_exchange_strong(expected, kTaking, std::memory_order_acq_rel)) return std::nullopt;
    std::optional<T> out(std::move(*offered_));
    state_.store(kEmpty, std::memory_order_release);
    completed_.fetch_add(1, std::memory_order_acq_rel);
    return out;
  }

  // Waits for a value; none once the channel is closed.
  std::optional<T> receive() noexcept {
    for (;;) {
      if (auto v = try_receive()) return v;
      if (closed_.load(std::memory_order_acquire)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  // Any thread. Pending and later sends and receives fail.
  void close() noexcept { closed_.store(true, std::memory_order_release); }

private:
  static constexpr int kEmpty = 0, kClaimed = 1, kOffered = 2, kTaking = 3;
  std::atomic<int> state_{kEmpty};
  // Counts completed hand-overs; a sender is done when it moves on.
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<bool> closed_{false};
  T* offered_ = nullptr;
};

} // namespace hostwire::wrapper
