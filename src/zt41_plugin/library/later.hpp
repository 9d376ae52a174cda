#pragma once
// Work on the user's files that waits for a file lock another instance or
// program holds (the preset folder's, the settings file's), left by an editor
// that closed meanwhile: made once the lock frees, each piece within its own
// bound, and otherwise given up with the reason in the log. Nothing the user
// asked for is dropped at a close, nor at the module's end.
//
// The open editor tries such work itself each frame, never waiting for a
// lock, and holds a `Ticket` for it meanwhile, so that the module's end
// knows it waits. What is left when its window closes is handed here, and
// the window's thread, which nobody waits for once the close has returned,
// finishes it after it has freed the window's memory. The module's end (the
// host's last call into the module, or the process's exit) finishes every
// piece still here, and waits for those an editor still holds until they are
// handed over, made or past their bound, and never longer than END_WAIT
// from its own start: a hand-over keeps the bound its claim had (a window
// thread may hand it over seconds after the close), and an editor still open
// at the end does not hold it. The work touches files only: nothing of the
// host, the instance or the sound.
//
// Threads: any; each piece is tried by one thread at a time, and a piece
// made or given up is gone for all. `process()` is the process's own, never
// destroyed (window threads reach it at the process's exit); another
// `Later` must outlive its tickets.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zt41_rt/held.hpp"

namespace zt41_plugin::library {

// How long a thread finishing such work pauses between tries of a lock.
inline constexpr std::chrono::milliseconds RETRY_PAUSE{10};
// The longest the module's end holds the host, from its start: the bound a
// piece has (a preset change's, 5 s after it was asked; a setting's, 5 s
// after its editor closed), both begun before the end.
inline constexpr std::chrono::milliseconds END_WAIT{5000};

class Later {
public:
  using Instant = std::chrono::steady_clock::time_point;
  // A piece's number here; 0 is none.
  using Id = std::uint64_t;

  // An owner's claim on a piece it holds and tries itself: the module's end
  // waits for it. Dropped (the owner made it or gave it up itself) when
  // destroyed, unless handed over in a `Work`. Move only.
  class Ticket {
  public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    explicit operator bool() const noexcept { return later_ != nullptr; }

  private:
    friend class Later;
    Ticket(Later* later, Id id) noexcept : later_(later), id_(id) {}
    Later* later_ = nullptr;
    Id id_ = 0;
  };

  struct Work {
    // The log's name for it ("zt41_plugin::presets: a preset change").
    std::string what;
    // One try, never waiting for the lock: none when it is done (made, or
    // refused for another reason, which it tells the log itself); else why
    // it still waits ("path: held by another ...").
    std::function<std::optional<std::string>()> attempt;
    // Tried no later than this (steady clock); no later than its ticket's
    // bound when it has one.
    Instant until;
    // The owner's claim, when it held the piece before handing it over.
    Ticket ticket;
  };

  Later() = default;
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

  // The process's own. Its first use has the process's normal exit (a return
  // from main, `exit()`) run `end`.
  static Later& process();

  // A claim for a piece the caller holds and tries itself, named `what`,
  // waited for by `end` no later than `until`.
  Ticket expect(std::string what, Instant until);
  // Moves the bound of a claim its owner still holds to `until` (its editor
  // was still open when it was read); nothing when `end` gave it up.
  void hold_until(const Ticket& ticket, Instant until);
  // Takes `work` over, under its ticket's claim when it has one (tried no
  // later than the claim's bound): tried from now on by `finish` and `end`.
  // Its number; 0 when it has no attempt or `end` gave its claim up already
  // (it was logged as not made then).
  Id add(Work work);
  bool empty() const;

  // Rounds over the pieces `ids` until none of them is left, pausing
  // RETRY_PAUSE between: each round tries each once (a piece another thread
  // is trying is left to it), drops those done and gives up those past their
  // bound ("<what> was not made: <why>" in the log). Blocks up to the latest
  // bound.
  void finish(const std::vector<Id>& ids);
  // The module's end: rounds over every piece until none is left, waiting
  // for those their owners still hold until handed over or dropped; one
  // still held at its bound is given up with the reason in the log. Every
  // piece still here END_WAIT after the start, held or handed over (also
  // after the start), is given up then: the end returns by then. Returns at
  // once when nothing waits.
  void end();

private:
  struct Piece {
    Id id = 0;
    Work work;
    bool held = false;  // its owner holds it (a ticket), nobody here tries it
    bool busy = false;  // a thread is trying it now
  };

  // One round over the pieces handed over (those among `ids` when given);
  // those past their bound or `last` are given up after their try.
  void round(const std::vector<Id>* ids, Instant now, Instant last);
  bool any_of(const std::vector<Id>& ids) const;
  void drop(Id id) noexcept;

  mutable zt41_rt::held::Mutex mutex_{"the waiting file changes"};
  std::condition_variable changed_;  // a piece was handed over, dropped, made or left by a thread
  std::list<Piece> pieces_;
  Id next_ = 1;
};

} // namespace zt41_plugin::library
