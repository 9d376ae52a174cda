#pragma once
// The host mistakes an instance refuses (a call out of order, on a thread the
// format forbids, concurrently with a call it must not overlap, or with a null
// function in a host record). Each kind is logged once per instance, so a host
// that repeats the mistake every block does not flood the log.
//
// Most of them happen on the audio thread, which must not write a log line
// (the line allocates, the logger takes a lock and makes a system call). A
// refusal is therefore only recorded, in fixed atomic fields; its line is
// written later by a thread that may block: the instance asks for it (CLAP:
// its main-thread callback; VST3: the background thread), and its
// main-thread calls write what is still pending.
#include "hostwire/log.hpp"
#include "zt41_rt/held.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace hostwire::wrapper {

enum class Refusal : std::uint8_t {
  ProcessInactive,     // process before activate or after deactivate
  StartInactive,       // start_processing while not active
  ActivateActive,      // activate while already active
  Overlap,             // a second user of the audio thread's queues (flush during process)
  NullHostFunction,    // a host record with a null function the format requires
  NullPlugin,          // a call with a null plug-in or instance record
  SysexWithoutBuffer,  // a system-exclusive event without its bytes
  Count_,
};

// A message with static storage (a literal or a constant), so that recording
// it copies nothing.
struct StaticText {
  consteval StaticText(const char* t) noexcept : text(t) {}
  const char* text;
};

class Refusals {
public:
  // Records the refusal. Any thread, the audio thread included: lock-free, no
  // allocation, no system call. True when it is the first of its kind: its
  // line is pending then, until `write_pending`.
  bool refuse(Refusal kind, StaticText message) noexcept {
    const std::uint32_t bit = bit_of(kind);
    if ((seen_.fetch_or(bit, std::memory_order_relaxed) & bit) != 0) return false;
    messages_[static_cast<std::size_t>(kind)].store(message.text, std::memory_order_relaxed);
    pending_.fetch_or(bit, std::memory_order_release);
    return true;
  }
  // Writes the line of every refusal recorded and not yet written, each once.
  // Any thread but the audio thread; returns when a line another thread took
  // is written too.
  void write_pending() noexcept {
    std::lock_guard lock(writing_);
    const std::uint32_t bits = pending_.exchange(0, std::memory_order_acquire);
    for (std::size_t k = 0; k < messages_.size(); ++k)
      if ((bits & (std::uint32_t{1} << k)) != 0) log::warn(messages_[k].load(std::memory_order_relaxed));
  }
  // Whether a refusal of this kind has happened (for tests and tools).
  bool seen(Refusal kind) const noexcept { return (seen_.load(std::memory_order_relaxed) & bit_of(kind)) != 0; }
  // Whether a line waits to be written.
  bool pending() const noexcept { return pending_.load(std::memory_order_relaxed) != 0; }

private:
  static std::uint32_t bit_of(Refusal kind) noexcept { return std::uint32_t{1} << static_cast<unsigned>(kind); }

  std::atomic<std::uint32_t> seen_{0};
  std::atomic<std::uint32_t> pending_{0};
  std::array<std::atomic<const char*>, static_cast<std::size_t>(Refusal::Count_)> messages_{};
  zt41_rt::held::Mutex writing_{"the refusals writer"};
};

} // namespace hostwire::wrapper
