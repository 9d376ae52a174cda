#pragma once
// Keys that the host's view hands to the editor (VST3 hosts deliver keys to
// their own view first): a short queue between the host's GUI thread, which
// offers them, and the window thread, which takes them once per frame.
//
// The editor asks for the host's keys only while something in it wants keys
// (a menu, an armed learn, the drawer, a typed value, the release notes);
// otherwise `offer` answers false at once so the host's shortcuts keep
// working.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "hostwire/editor.hpp"
#include "xshell/events.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::editor {

inline constexpr std::size_t HOST_KEYS_CAPACITY = 64;

// A host key event as a key event of the window shell: VST3 virtual key codes
// become named keys, other keys their character; none for a key that has
// neither.
std::optional<xshell::KeyEvent> host_key_event(const hostwire::editor::HostKeyEvent& event);

class HostKeys {
public:
  // Host's GUI thread: true when the editor took the key (queued, or
  // swallowed because it does not translate or the queue is full).
  bool offer(const hostwire::editor::HostKeyEvent& event);
  // Window thread: every queued key, oldest first; the queue is left empty.
  std::vector<xshell::KeyEvent> take();

  std::atomic<bool> wanted{false};   // the editor takes keys from the host
  std::atomic<bool> overflow{false}; // a key was dropped because the queue was full
  // Every key the host has offered, wanted or not: that the host forwards
  // keys at all (a window key that could not be read then waits briefly
  // for the host's copy).
  std::atomic<std::uint64_t> offers{0};

private:
  zt41_rt::held::Mutex mutex_{"the host keys"};
  std::vector<xshell::KeyEvent> keys_;
};

} // namespace zt41_plugin::editor
