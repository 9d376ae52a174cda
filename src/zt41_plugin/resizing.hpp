#pragma once
// The window-size conversation between the editor and the host.
//
// The editor numbers each size it asks the host for (`issue`), reports what it
// actually shows (`finish`), and passes on the host's answers (`answer`). A
// request is resolved once it has both a shown view and an answer: an accepted
// one becomes the confirmed view; a refused newest one asks the editor to go
// back to the last confirmed view (`take_restore`). Answers to unknown or
// superseded numbers are ignored.
//
// Threads: the editor's window thread and the host's GUI thread; never the
// audio thread. Every operation holds the mutex for its whole duration and
// calls out to nothing while holding it.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "zt41_rt/held.hpp"

namespace zt41_plugin::resizing {

// The window state as the editor reports it.
struct View {
  std::uint32_t window_width = 0;  // pixels
  std::uint32_t editor_width = 0;  // the persisted width value
  bool panel_shown = false;
  bool editor_panel = false;
  bool panel_applied = false;
  bool drawer_open = false;

  bool operator==(const View&) const = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Size&) const = default;
};

// One numbered request.
struct Request {
  Size size;                  // what the host was asked for
  std::optional<View> shown;  // what the editor drew once it acted on it
  std::optional<bool> answer; // the host's answer, true = applied
};

struct State {
  std::uint64_t counter = 0;                 // the last number given out
  std::map<std::uint64_t, Request> requests; // unresolved, in number order
  std::optional<View> confirmed;             // the last state the host accepted
  std::optional<View> restore;               // where to go back to after a refusal; taken once
};

class Resizing {
public:
  // The editor window has opened showing `view`.
  void opening(const View& view);
  // A new numbered request for (width, height); returns its number.
  std::uint64_t issue(std::uint32_t width, std::uint32_t height);
  // The newest request while it is still pending.
  std::optional<std::pair<std::uint64_t, Size>> requested() const;
  // The host's answer to request `number`.
  void answer(std::uint64_t number, bool applied);
  // The editor reports the state it now shows.
  void finish(const View& view);
  // The view to go back to after a refused request, once.
  std::optional<View> take_restore();
  // The editor window has closed.
  void close();

  // A copy of the whole state.
  State state() const;

private:
  void resolve_locked();

  mutable zt41_rt::held::Mutex mutex_{"the window-size requests"};
  State s_;
};

} // namespace zt41_plugin::resizing
