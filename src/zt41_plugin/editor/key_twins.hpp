#pragma once
// Keys that reach the open editor by two roads: the window's own keyboard
// events and the keys a VST3 host forwards through its view. A press that
// arrives by both roads within 150 ms is handled once, by whichever came first.
#include <chrono>
#include <deque>

#include "xshell/events.hpp"

namespace zt41_plugin::editor {

// The editor's instants.
using Instant = std::chrono::steady_clock::time_point;

class KeyTwins {
public:
  struct Entry {
    Instant at;
    xshell::Key key;
    bool down = true;
  };
  using Queue = std::deque<Entry>;

  // How long a key waits for its twin: entries this old or older are dropped.
  static constexpr std::chrono::milliseconds WINDOW{150};

  // Whether `event` is new: drops every stale entry of both queues, then, when
  // `search` holds an entry with the same key and state, removes the oldest
  // such entry and answers false (the second arrival of a key already
  // handled); else records the event in `record` and answers true.
  bool new_one(Queue& search, Queue& record, const xshell::KeyEvent& event, Instant now);

  // The two roads: a host key searches the window's queue and is recorded in
  // the host's, a window key the other way round.
  bool from_host(const xshell::KeyEvent& event, Instant now) { return new_one(window, host, event, now); }
  bool from_window(const xshell::KeyEvent& event, Instant now) { return new_one(host, window, event, now); }

  Queue host;    // keys recently taken from the host
  Queue window;  // keys recently taken from the window
};

} // namespace zt41_plugin::editor
