#include "zt41_plugin/library/later.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "hostwire/log.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::library {

Later::Ticket::Ticket(Ticket&& other) noexcept
    : later_(std::exchange(other.later_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Later::Ticket& Later::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (later_ != nullptr) later_->drop(id_);
    later_ = std::exchange(other.later_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Later::Ticket::~Ticket() {
  if (later_ != nullptr) later_->drop(id_);
}

Later& Later::process() {
  // Never destroyed: a window thread may finish its work while the process
  // exits. Registered with the exit from its first use on, so that it runs
  // before whatever the module built earlier is destroyed.
  static Later* const later = [] {
    auto* made = new Later;
    std::atexit(+[] {
      try {
        process().end();
      } catch (...) {
        hostwire::log::warn("zt41_plugin::library: the work waiting for a file lock could not be finished at the exit");
      }
    });
    return made;
  }();
  return *later;
}

Later::Ticket Later::expect(std::string what, Instant until) {
  const std::lock_guard lock(mutex_);
  const Id id = next_++;
  pieces_.push_back(Piece{id, Work{std::move(what), {}, until, {}}, true, false});
  return Ticket(this, id);
}

void Later::hold_until(const Ticket& ticket, Instant until) {
  if (ticket.later_ != this) return;
  const std::lock_guard lock(mutex_);
  const auto at = std::find_if(pieces_.begin(), pieces_.end(), [&](const Piece& p) { return p.id == ticket.id_; });
  if (at != pieces_.end() && at->held) at->work.until = until;
}

Later::Id Later::add(Work work) {
  // Dropped, when it is dropped, outside the lock.
  Ticket ticket = std::move(work.ticket);
  if (!work.attempt) return 0;
  Id id = 0;
  {
    const std::lock_guard lock(mutex_);
    if (ticket.later_ == this) {
      id = ticket.id_;
      ticket.later_ = nullptr;
      const auto at = std::find_if(pieces_.begin(), pieces_.end(), [id](const Piece& p) { return p.id == id; });
      // The end gave the claim up already (and logged it).
      if (at == pieces_.end() || !at->held) return 0;
      // The bound claimed stands: a hand-over late after the close (a busy
      // window thread) does not begin a fresh one.
      work.until = std::min(work.until, at->work.until);
      at->work = std::move(work);
      at->held = false;
    } else {
      id = next_++;
      pieces_.push_back(Piece{id, std::move(work), false, false});
    }
  }
  changed_.notify_all();
  return id;
}

bool Later::empty() const {
  const std::lock_guard lock(mutex_);
  return pieces_.empty();
}

void Later::drop(Id id) noexcept {
  std::list<Piece> gone;
  {
    const std::lock_guard lock(mutex_);
    const auto at = std::find_if(pieces_.begin(), pieces_.end(), [id](const Piece& p) { return p.id == id; });
    if (at == pieces_.end() || !at->held) return;
    gone.splice(gone.end(), pieces_, at);
  }
  changed_.notify_all();
}

bool Later::any_of(const std::vector<Id>& ids) const {
  const std::lock_guard lock(mutex_);
  return std::any_of(pieces_.begin(), pieces_.end(),
                     [&](const Piece& p) { return std::find(ids.begin(), ids.end(), p.id) != ids.end(); });
}

void Later::round(const std::vector<Id>* ids, Instant now, Instant last) {
  std::vector<std::list<Piece>::iterator> taken;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = pieces_.begin(); it != pieces_.end(); ++it) {
      if (it->held || it->busy) continue;
      if (ids != nullptr && std::find(ids->begin(), ids->end(), it->id) == ids->end()) continue;
      it->busy = true;
      taken.push_back(it);
    }
  }
  // Tried outside the lock: a piece taken here is this thread's alone, and
  // nobody removes it meanwhile.
  for (const auto it : taken) {
    std::optional<std::string> why;
    bool failed = false;
    try {
      why = it->work.attempt();
    } catch (const std::exception& e) {
      why = e.what();
      failed = true;
    }
    // Written while the piece is still listed: an end waits for the list to
    // empty before it returns, and the host may exit as soon as it does.
    const bool done = !why || failed || now >= std::min(it->work.until, last);
    if (why && done) hostwire::log::warn(it->work.what + " was not made: " + *why);
    std::list<Piece> gone;
    {
      const std::lock_guard lock(mutex_);
      if (done) gone.splice(gone.end(), pieces_, it);
      else it->busy = false;
    }
    changed_.notify_all();
  }
}

void Later::finish(const std::vector<Id>& ids) {
  for (;;) {
    round(&ids, std::chrono::steady_clock::now(), Instant::max());
    if (!any_of(ids)) return;
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

void Later::end() {
  // The host waits no longer than this, whatever the pieces' bounds say (an
  // editor still open renews its claim) and whenever they are handed over.
  const Instant last = std::chrono::steady_clock::now() + END_WAIT;
  for (;;) {
    const Instant now = std::chrono::steady_clock::now();
    round(nullptr, now, last);
    std::vector<std::string> lines;
    std::list<Piece> gone;
    {
      zt41_rt::held::Lock lock(mutex_);
      for (auto it = pieces_.begin(); it != pieces_.end();) {
        const auto next = std::next(it);
        if (it->held && now >= std::min(it->work.until, last)) {
          lines.push_back(it->work.what + " was not made: its editor still held it when the module ended");
          gone.splice(gone.end(), pieces_, it);
        }
        it = next;
      }
      if (pieces_.empty()) {
        lock.unlock();
        for (const auto& line : lines) hostwire::log::warn(line);
        return;
      }
      // Woken early by a handover, a drop or another thread's try; at
      // `last` for the last round (past it, only a piece another thread is
      // trying is left: its try ends in a moment).
      const Instant next = now + RETRY_PAUSE;
      if (lines.empty()) changed_.wait_until(lock.native(), now < last ? std::min(next, last) : next);
    }
    for (const auto& line : lines) hostwire::log::warn(line);
  }
}

} // namespace zt41_plugin::library
