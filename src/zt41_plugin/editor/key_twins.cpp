#include "zt41_plugin/editor/key_twins.hpp"

#include <algorithm>

namespace zt41_plugin::editor {

namespace {

bool same(const xshell::KeyEvent& a, const xshell::KeyEvent& b) noexcept {
  return a.key == b.key && a.down == b.down;
}

} // namespace

std::size_t KeyTwins::held() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(window_.begin(), window_.end(), [](const Entry& e) { return e.kind == Kind::Held; }));
}

void KeyTwins::expire(Instant now) {
  // Keys are appended in arrival order, so the stale ones lead; a clock that
  // went backwards keeps the entry. An open hole and the keys it holds are
  // left to `settle`, which ends their wait long before this bound.
  while (!host_.empty() && now - host_.front().at >= TWIN_LIFE) host_.pop_front();
  while (!window_.empty() && window_.front().kind != Kind::Held && !window_.front().open &&
         now - window_.front().at >= TWIN_LIFE)
    window_.pop_front();
}

void KeyTwins::release(Keys& out) {
  for (Entry& e : window_) {
    if (e.open) return;
    if (e.kind == Kind::Held) {
      e.kind = Kind::Handled;
      out.push_back(e.event);
    }
  }
}

void KeyTwins::give_up(std::size_t index, Keys& out) {
  window_[index].open = false;
  out.push_back(window_[index].event);
  release(out);
}

void KeyTwins::settle(Instant now, Keys& out) {
  for (std::size_t i = 0; i < window_.size(); ++i) {
    if (!window_[i].open) continue;
    if (now - window_[i].at < HOLE_WAIT) break;
    give_up(i, out);
  }
  expire(now);
}

void KeyTwins::from_window(const xshell::KeyEvent& event, Instant now, std::uint64_t host_offers, Keys& out) {
  if (host_offers != offers_seen_) {
    offers_seen_ = host_offers;
    offered_at_ = now;
  }
  expire(now);
  // The twin of a host key already handed on: the oldest of the same key and
  // state (any state-matching key for a hole, which the host's copy filled
  // before it came); the host keys before it are no longer awaited.
  const auto twin = std::find_if(host_.begin(), host_.end(), [&](const Entry& e) {
    return event.unreadable ? e.event.down == event.down : same(e.event, event);
  });
  if (twin != host_.end()) {
    host_.erase(host_.begin(), twin + 1);
    return;
  }
  const auto open = std::find_if(window_.begin(), window_.end(), [](const Entry& e) { return e.open; });
  const bool behind_hole = open != window_.end();
  if (event.unreadable) {
    const bool host_forwards = offered_at_ && now - *offered_at_ < ROAD_ACTIVE;
    window_.push_back({now, event, Kind::Hole, behind_hole || host_forwards});
    if (!window_.back().open) out.push_back(event);
  } else {
    window_.push_back({now, event, behind_hole ? Kind::Held : Kind::Handled, false});
    if (!behind_hole) out.push_back(event);
  }
  // Too many keys held: the holes give way, oldest first, until the keys
  // held are few enough again.
  for (std::size_t i = 0; behind_hole && i < window_.size() && held() > HOLD_MAX; ++i)
    if (window_[i].open) give_up(i, out);
}

void KeyTwins::from_host(const xshell::KeyEvent& event, Instant now, Keys& out) {
  offered_at_ = now;
  expire(now);
  // The window key this one is the twin of: the oldest of the same key and
  // state, else the oldest hole of the same state. A key the window holds is
  // preferred to a hole before it, so a host that skips the hole's key does
  // not fill it with the next one.
  auto twin = std::find_if(window_.begin(), window_.end(), [&](const Entry& e) {
    return e.kind != Kind::Hole && same(e.event, event);
  });
  if (twin == window_.end())
    twin = std::find_if(window_.begin(), window_.end(), [&](const Entry& e) {
      return e.kind == Kind::Hole && e.event.down == event.down;
    });
  if (twin == window_.end()) {
    out.push_back(event);
    host_.push_back({now, event, Kind::Handled, false});
    return;
  }
  // The window keys before the twin are no longer awaited: a hole still open
  // is given up, held keys go on in order.
  for (auto it = window_.begin(); it != twin; ++it)
    if (it->open || it->kind == Kind::Held) out.push_back(it->event);
  if (twin->open) out.push_back(event);  // the host's copy fills the hole
  else if (twin->kind == Kind::Held) out.push_back(twin->event);
  // (a key handed on, or a hole already given up: this is its late twin)
  window_.erase(window_.begin(), twin + 1);
  release(out);
}

} // namespace zt41_plugin::editor
