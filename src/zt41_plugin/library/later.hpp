#pragma once
// Work on the user's files that waits for a file lock another instance or
// program holds (the preset folder's, the settings file's), left by an editor
// that closed meanwhile: made once the lock frees, each piece within its own
// bound, and otherwise given up with the reason in the log. Nothing the user
// asked for is dropped at a close.
//
// The open editor tries such work itself each frame, never waiting for a
// lock; what is left when its window closes is handed here, and the window's
// thread, which nobody waits for once the close has returned, finishes it
// after it has freed the window's memory. The work touches files only:
// nothing of the host, the instance or the sound.
//
// One thread at a time (the window thread that finishes it).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zt41_plugin::library {

// How long a thread finishing such work pauses between tries of a lock.
inline constexpr std::chrono::milliseconds RETRY_PAUSE{10};

class Later {
public:
  using Instant = std::chrono::steady_clock::time_point;

  struct Work {
    // The log's name for it ("zt41_plugin::presets: a preset change").
    std::string what;
    // One try, never waiting for the lock: none when it is done (made, or
    // refused for another reason, which it tells the log itself); else why
    // it still waits ("path: held by another ...").
    std::function<std::optional<std::string>()> attempt;
    // Tried no later than this (steady clock).
    Instant until;
  };

  void add(Work work);
  bool empty() const noexcept { return work_.empty(); }

  // One round: each piece is tried once; those done are dropped, those past
  // their bound given up ("<what> was not made: <why>" in the log). Whether
  // any piece is left.
  bool retry(Instant now);
  // Rounds until nothing is left, pausing RETRY_PAUSE between them: blocks
  // the calling thread up to the latest bound.
  void finish();

private:
  std::vector<Work> work_;
};

} // namespace zt41_plugin::library
