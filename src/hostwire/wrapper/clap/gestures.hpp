#pragma once
// The editor's gestures waiting for the host: begins, values and ends in the
// order the editor made them, handed to the host as output events of the
// next process call or params flush.
//
// One gesture per parameter at a time. The editor may open gestures of one
// parameter that overlap (a knob drag while a preset load sets the same
// parameter); a host expects a parameter's gestures not to, so they reach it
// as one: the begin goes out when the first of them opens and the end when
// the last of them closes (an open depth per parameter, counted at push
// time). An end with no gesture open has nothing to end and is dropped.
// Whatever waits therefore alternates begin and end per parameter, and what
// the host hears is begun and ended once, in order, however full the queue.
//
// Bounded, and no begin or end of a gesture is lost. While there is room
// every step waits (a host flushing late still hears each one). A push into
// a full queue compacts it first:
//   1. A parameter's values that follow one another (no other event of that
//      parameter between) merge into the newest: a long drag shrinks to its
//      begin and newest value.
//   2. Only when that leaves less than a quarter of the capacity free, each
//      parameter's waiting gestures join into one: an end followed by the
//      parameter's own next begin both go (a value waiting between them
//      joins the gesture), and the values merge again. What stays of a
//      parameter is its first waiting event if that is a begin, its last
//      if that is an end, and its newest value: at most 3 events.
// The value a parameter's events end on is the editor's last (merging keeps
// the newest). For P parameters the capacity C is at least 4P + 4, so after
// the second stage at most 3P <= 3(C - 4)/4 events wait and at least C/4 + 3
// places are free: either stage leaves at least a quarter of the queue
// free, and a push never finds it full after compacting. A push is
// therefore O(log P) for finding its parameter, plus a compaction at most
// once every C/4 pushes: amortised O(1), and at worst one compaction,
// O(C + P) (four linear passes over preallocated arrays).
//
// Threads: any thread but the audio thread pushes, under a mutex; the audio
// thread (process) or the main thread (flush) takes with a try-lock, so a
// push under way only leaves its events for the next call. What a pusher
// does with the value it pushes (the editor's value made the parameter's)
// runs under the same lock, and the taker keeps the lock while it sets what
// it took: a value the editor made and a call taking an older one never
// cross, so an older value never lands after a newer one. Nothing
// allocates after construction.
#include "hostwire/wrapper/clap/task.hpp"
#include "zt41_rt/held.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace hostwire::wrapper::clap {

class GestureQueue {
public:
  // Room for `capacity` events, and for at least 4 per parameter + 4, for the
  // parameters with these host ids (events of other ids are ignored).
  GestureQueue(std::size_t capacity, std::span<const std::uint32_t> host_ids)
      : ids_(sorted_unique(host_ids)), capacity_(std::max<std::size_t>({capacity, 4 * ids_.size() + 4, 8})),
        depth_(ids_.size(), 0), first_mark_(ids_.size(), NONE), last_mark_(ids_.size(), NONE),
        newest_value_(ids_.size(), NONE) {
    waiting_.reserve(capacity_);
  }
  GestureQueue(const GestureQueue&) = delete;
  GestureQueue& operator=(const GestureQueue&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // Any thread but the audio thread.
  void push(const OutputParamEvent& event) noexcept {
    push(event, [] {});
  }
  // Pushes `event` and runs `with` under the queue's lock first (nothing
  // that calls the host: a taker may hold the lock on the host's thread).
  template <class F>
  void push(const OutputParamEvent& event, F&& with) noexcept {
    using K = OutputParamEvent::Kind;
    const std::lock_guard lock(mutex_);
    with();
    const auto slot = slot_of(event.host_id);
    if (!slot) return;
    std::size_t& depth = depth_[*slot];
    if (event.kind == K::BeginGesture) {
      // Nested: the host's gesture of this parameter is open already.
      if (depth++ > 0) return;
    } else if (event.kind == K::EndGesture) {
      // None open, or an outer one stays open.
      if (depth == 0 || --depth > 0) return;
    }
    if (waiting_.size() == capacity_) compact();
    waiting_.push_back({event, *slot, false});
  }

  // Moves every waiting event into `out` (cleared first; reserve it to
  // `capacity()` so this never allocates) and returns the queue's lock,
  // held: the caller sets what it took before a newer push can land, then
  // lets go (before it calls the host). A lock not held, leaving `out`
  // empty, while a push holds the queue. Audio or main thread, one at a time.
  [[nodiscard]] std::unique_lock<zt41_rt::held::Mutex> try_take(std::vector<OutputParamEvent>& out) noexcept {
    out.clear();
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return lock;
    for (const Waiting& w : waiting_)
      if (out.size() < out.capacity()) out.push_back(w.event);
    waiting_.clear();
    return lock;
  }

private:
  // A waiting event with its parameter's slot (its index in `ids_`).
  struct Waiting {
    OutputParamEvent event;
    std::size_t slot = 0;
    bool dropped = false;  // marked by a compaction pass, then erased
  };
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

  static std::vector<std::uint32_t> sorted_unique(std::span<const std::uint32_t> host_ids) {
    std::vector<std::uint32_t> ids(host_ids.begin(), host_ids.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  std::optional<std::size_t> slot_of(std::uint32_t host_id) const noexcept {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), host_id);
    if (it == ids_.end() || *it != host_id) return std::nullopt;
    return static_cast<std::size_t>(it - ids_.begin());
  }

  // Called with the queue full; leaves at least a quarter of it free.
  void compact() noexcept {
    merge_values();
    if (4 * (capacity_ - waiting_.size()) >= capacity_) return;
    join_gestures();
  }

  // Of a parameter's values that follow one another, keeps the newest.
  void merge_values() noexcept {
    using K = OutputParamEvent::Kind;
    // Each parameter's latest event so far.
    std::fill(last_mark_.begin(), last_mark_.end(), NONE);
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      std::size_t& previous = last_mark_[waiting_[i].slot];
      if (waiting_[i].event.kind == K::SetValue && previous != NONE && waiting_[previous].event.kind == K::SetValue)
        waiting_[previous].dropped = true;
      previous = i;
    }
    std::erase_if(waiting_, [](const Waiting& w) { return w.dropped; });
  }

  // Joins each parameter's waiting gestures into one. Begins and ends of a
  // parameter alternate, so keeping its first if a begin and its last if an
  // end leaves what the host's gesture needs: opened if none was, closed if
  // the editor's is. Its newest value stays.
  void join_gestures() noexcept {
    using K = OutputParamEvent::Kind;
    std::fill(first_mark_.begin(), first_mark_.end(), NONE);
    std::fill(last_mark_.begin(), last_mark_.end(), NONE);
    std::fill(newest_value_.begin(), newest_value_.end(), NONE);
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      const std::size_t s = waiting_[i].slot;
      if (waiting_[i].event.kind == K::SetValue) {
        newest_value_[s] = i;
      } else {
        if (first_mark_[s] == NONE) first_mark_[s] = i;
        last_mark_[s] = i;
      }
    }
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      Waiting& w = waiting_[i];
      const bool keep = w.event.kind == K::SetValue      ? i == newest_value_[w.slot]
                        : w.event.kind == K::BeginGesture ? i == first_mark_[w.slot]
                                                          : i == last_mark_[w.slot];
      w.dropped = !keep;
    }
    std::erase_if(waiting_, [](const Waiting& w) { return w.dropped; });
  }

  const std::vector<std::uint32_t> ids_;  // the parameters' host ids, sorted
  const std::size_t capacity_;
  mutable zt41_rt::held::Mutex mutex_{"the gesture queue"};
  std::vector<Waiting> waiting_;
  // Per parameter slot: the editor's open gestures, and the compaction
  // passes' indices into `waiting_` (NONE for none).
  std::vector<std::size_t> depth_;
  std::vector<std::size_t> first_mark_;
  std::vector<std::size_t> last_mark_;
  std::vector<std::size_t> newest_value_;
};

} // namespace hostwire::wrapper::clap
