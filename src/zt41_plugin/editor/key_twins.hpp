#pragma once
// Keys that reach the open editor by two roads: the window's own keyboard
// events and the keys a VST3 host forwards through its view. Each press is
// handled once and in the order it was typed, whichever road brought it
// first. Window thread only.
//
// Twins pair by order: a key from one road pairs with the oldest key of the
// other road still waiting for its twin that is the same key in the same
// state (down or up); the waiting keys before it are given up, as that road
// skipped them (a host that forwards only some keys), so a later genuine
// press is not taken for the twin of a key the other road passed over. A key
// waits for its twin at most `TWIN_LIFE`.
//
// A window key whose meaning could not be read (`KeyEvent::unreadable`: the
// keyboard map changed under it) is a hole its host twin can fill. While the
// host forwards keys, the window keys behind a hole are held until the host's
// copy fills it (that copy is handed on in the hole's place, then the held
// keys) or the wait ends (`HOLE_WAIT`, or more than `HOLD_MAX` keys held):
// then the hole is handed on as it is, to be ignored visibly, and the held
// keys follow in order. A host key that matches a key the window holds is
// that key's twin rather than the filling of a hole before it: the host
// skipped the hole's key. A hole given up still takes a late copy of its key
// as its twin, so that key is not typed out of order. A host that does not
// forward keys sees no wait at all.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "xshell/events.hpp"

namespace zt41_plugin::editor {

// The editor's instants.
using Instant = std::chrono::steady_clock::time_point;

class KeyTwins {
public:
  // How long a key handed on waits for its twin from the other road. The
  // host's keys are taken once per frame, so its copy lags the window's by a
  // frame and its drawing; a loaded machine drawing a large panel in a
  // checked build has been seen to take more than 150 ms for that. Order
  // pairing, not this bound, keeps a later genuine press from being eaten
  // while the other road goes on delivering keys.
  static constexpr std::chrono::milliseconds TWIN_LIFE{1000};
  // How long window keys behind a hole wait for the host's copy that fills
  // it: the copy is offered when the key is typed and taken at the next
  // frame, so a few frames on a loaded machine, with room to spare; short
  // enough that typing in a host that never fills the hole stays usable.
  static constexpr std::chrono::milliseconds HOLE_WAIT{300};
  // At most this many window keys (presses and releases) wait behind holes:
  // more than a typing program sends in the wait at its usual pace of one
  // character per 12 ms, which a loaded window thread reads in bursts.
  static constexpr std::size_t HOLD_MAX = 32;
  // The host counts as forwarding keys while it offered one this recently
  // (its offers seen at a window key, or its keys taken at a frame); only
  // then does a hole make window keys wait.
  static constexpr std::chrono::milliseconds ROAD_ACTIVE{2000};

  using Keys = std::vector<xshell::KeyEvent>;

  // A key from the window. `host_offers`: how many keys the host has offered
  // so far (`HostKeys::offers`; 0 where no host forwards keys). Appends to
  // `out` the keys to hand on now, in order: none for a twin or a key held
  // behind a hole.
  void from_window(const xshell::KeyEvent& event, Instant now, std::uint64_t host_offers, Keys& out);
  // A key from the host, taken at a frame: appends the keys to hand on now.
  void from_host(const xshell::KeyEvent& event, Instant now, Keys& out);
  // Time passes: a hole whose wait ended lets the keys behind it go; keys
  // waiting for a twin longer than `TWIN_LIFE` stop waiting.
  void settle(Instant now, Keys& out);

private:
  enum class Kind {
    Handled,  // handed on; waits for its twin from the other road
    Hole,     // an unreadable window key no host key has filled
    Held,     // a window key not handed on yet: it is behind an open hole
  };
  struct Entry {
    Instant at;
    xshell::KeyEvent event;
    Kind kind = Kind::Handled;
    bool open = false;  // a hole that makes the keys behind it wait
  };

  // The window keys held behind holes.
  std::size_t held() const noexcept;
  // Drops the keys that waited for their twin longer than `TWIN_LIFE`.
  void expire(Instant now);
  // Hands on what an open hole at the front of the window's keys held, up to
  // the next open hole.
  void release(Keys& out);
  // Gives up the hole at `index`: it is handed on as it is.
  void give_up(std::size_t index, Keys& out);

  std::uint64_t offers_seen_ = 0;  // the host's offer count last seen
  std::optional<Instant> offered_at_;  // when the host was last seen forwarding a key
  std::deque<Entry> host_;    // host keys handed on, waiting for their window twins
  std::deque<Entry> window_;  // window keys handed on, holes and held keys, in arrival order
};

} // namespace zt41_plugin::editor
