#pragma once
// How many starts of the module are open: the CLAP entry's init and VST3
// ModuleEntry start it, the CLAP entry's deinit and VST3 ModuleExit end it.
// A host may start a module more than once in a process (it rescans in
// process, or a plug-in it hosts loads the same module); its starts and ends
// come in pairs, and only the end that closes the last open start is the
// module's end.
//
// Both formats count on one count: what the module's end finishes (the work
// waiting for a file lock, say) is one per module, whichever face started
// it, so a module started through both faces ends when its last start of
// either face ends. An end with no start open (a host that ends without
// starting, or ends once too often) is stray: it ends nothing and leaves the
// count at none, so that a later start is counted as the only one.
//
// Threads: any. The formats never start or end the module concurrently with
// any other call into it, but the count is atomic all the same.
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace hostwire {

class ModuleStarts {
public:
  // What one end of the module is.
  enum class End : std::uint8_t {
    Last,   // it closed the last open start: the module's end
    Inner,  // other starts are still open: nothing ends
    Stray,  // no start was open: nothing ends
  };

  constexpr ModuleStarts() noexcept = default;
  ModuleStarts(const ModuleStarts&) = delete;
  ModuleStarts& operator=(const ModuleStarts&) = delete;

  void start() noexcept { open_.fetch_add(1, std::memory_order_acq_rel); }
  End end() noexcept {
    std::uint64_t open = open_.load(std::memory_order_acquire);
    do {
      if (open == 0) return End::Stray;
    } while (!open_.compare_exchange_weak(open, open - 1, std::memory_order_acq_rel, std::memory_order_acquire));
    return open == 1 ? End::Last : End::Inner;
  }

  // The module's own count, shared by both formats' entry points; never
  // destroyed (a host may end the module while the process exits).
  static ModuleStarts& module() noexcept {
    constinit static ModuleStarts starts;
    return starts;
  }

private:
  std::atomic<std::uint64_t> open_{0};
};
static_assert(std::is_trivially_destructible_v<ModuleStarts>);

} // namespace hostwire
