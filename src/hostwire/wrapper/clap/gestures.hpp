#pragma once
// The editor's gestures waiting for the host: begins, values and ends in the
// order the editor made them, handed to the host as output events of the
// next process call or params flush.
//
// Bounded, and nothing of a gesture is dropped: while there is room every
// step waits (a host flushing late still hears each one); once the queue is
// full, the values a parameter took one after another within a gesture
// merge into the newest (a long drag waits as begin, newest value, end),
// and a parameter's gesture that ended and began again while waiting is
// joined into one (begin, newest value, end). Begins and ends are never
// dropped: every gesture the host hears is begun and ended once, in order,
// and the value it ends on is the editor's last. The capacity holds four
// events per parameter at least, which room after merging always leaves.
//
// Threads: any thread but the audio thread pushes, under a mutex held for a
// short scan; the audio thread (process) or the main thread (flush) takes
// with a try-lock, so a push under way only leaves its events for the next
// call. Nothing allocates after construction.
#include "hostwire/wrapper/clap/task.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace hostwire::wrapper::clap {

class GestureQueue {
public:
  // Room for `capacity` events, and for at least four per parameter of
  // `params` parameters.
  GestureQueue(std::size_t capacity, std::size_t params)
      : capacity_(std::max<std::size_t>({capacity, 4 * params + 4, 8})) {
    events_.reserve(capacity_);
  }
  GestureQueue(const GestureQueue&) = delete;
  GestureQueue& operator=(const GestureQueue&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // Any thread but the audio thread.
  void push(const OutputParamEvent& event) noexcept {
    const std::lock_guard lock(mutex_);
    if (events_.size() == capacity_) compact();
    // After compacting at most four events of each parameter wait, fewer
    // than the capacity: there is room (a value merges all the same should
    // there be none).
    if (events_.size() < capacity_) events_.push_back(event);
    else if (event.kind == OutputParamEvent::Kind::SetValue) (void)merge_value(event);
  }

  // Moves every waiting event into `out` (cleared first; reserve it to
  // `capacity()` so this never allocates). False, leaving `out` empty, while
  // a push holds the queue. Audio or main thread, one at a time.
  bool try_take(std::vector<OutputParamEvent>& out) noexcept {
    out.clear();
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    for (const OutputParamEvent& e : events_)
      if (out.size() < out.capacity()) out.push_back(e);
    events_.clear();
    return true;
  }

private:
  // A value for a parameter whose newest waiting event is a value replaces
  // it (same gesture: nothing of that parameter between).
  bool merge_value(const OutputParamEvent& event) noexcept {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->host_id != event.host_id) continue;
      if (it->kind != OutputParamEvent::Kind::SetValue) return false;
      it->plain = event.plain;
      it->applied = event.applied;
      return true;
    }
    return false;
  }

  // Keeps only the newest of the values a parameter took one after another
  // within a gesture; only when that leaves no room, joins each parameter's
  // end followed by its own next begin (nothing of that parameter between)
  // and merges the values that then follow one another.
  void compact() noexcept {
    merge_values();
    if (events_.size() < capacity_) return;
    for (std::size_t i = 0; i < events_.size();) {
      const std::size_t next = next_of(i);
      if (events_[i].kind == OutputParamEvent::Kind::EndGesture && next < events_.size() &&
          events_[next].kind == OutputParamEvent::Kind::BeginGesture) {
        erase(next);
        erase(i);
      } else {
        ++i;
      }
    }
    merge_values();
  }
  void merge_values() noexcept {
    using K = OutputParamEvent::Kind;
    for (std::size_t i = 0; i < events_.size();) {
      const std::size_t next = next_of(i);
      if (events_[i].kind == K::SetValue && next < events_.size() && events_[next].kind == K::SetValue) erase(i);
      else ++i;
    }
  }
  void erase(std::size_t at) noexcept { events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(at)); }

  // The index of the next event of the same parameter as event i, or the
  // size when none follows.
  std::size_t next_of(std::size_t i) const noexcept {
    for (std::size_t j = i + 1; j < events_.size(); ++j)
      if (events_[j].host_id == events_[i].host_id) return j;
    return events_.size();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<OutputParamEvent> events_;
};

} // namespace hostwire::wrapper::clap
