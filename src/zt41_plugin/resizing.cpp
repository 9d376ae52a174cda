/*
 * Pairs each size request with two reports that may come in either order, the view the editor drew
 * and the host's answer, and keeps the last agreed view as the one to return to. finish and answer
 * each fill in one half and then run resolve_locked, which settles and removes the requests that
 * have both. All methods share s_ under mutex_.
 */
#include "zt41_plugin/resizing.hpp"

namespace zt41_plugin::resizing {

void Resizing::opening(const View& view) {
  std::lock_guard lock(mutex_);
  ++s_.counter;
  s_.requests.clear();
  s_.confirmed = view;
  s_.restore.reset();
}

std::uint64_t Resizing::issue(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  ++s_.counter;
  s_.requests[s_.counter] = Request{Size{width, height}, std::nullopt, std::nullopt};
  return s_.counter;
}

std::optional<std::pair<std::uint64_t, Size>> Resizing::requested() const {
  std::lock_guard lock(mutex_);
  const auto it = s_.requests.find(s_.counter);
  if (it == s_.requests.end()) return std::nullopt;
  return std::pair{s_.counter, it->second.size};
}

void Resizing::answer(std::uint64_t number, bool applied) {
  std::lock_guard lock(mutex_);
  const auto it = s_.requests.find(number);
  if (it == s_.requests.end()) return;
  it->second.answer = applied;
  // With 5, 6 and 7 pending, an answer to 6 drops 5 and leaves 7 waiting.
  s_.requests.erase(s_.requests.begin(), it);  // superseded
  resolve_locked();
}

void Resizing::finish(const View& view) {
  std::lock_guard lock(mutex_);
  const auto newest = s_.requests.find(s_.counter);
  if (newest != s_.requests.end()) {
    // The first view whose panel fields agree is kept, so later reports cannot alter what an
    // acceptance confirms.
    if (!newest->second.shown && view.editor_panel == view.panel_applied)
      newest->second.shown = view;
  } else if (!s_.restore && view.editor_panel == view.panel_applied && s_.confirmed &&
             s_.confirmed->window_width == view.window_width &&
             s_.confirmed->panel_shown == view.panel_shown) {
    // A change that needs no new size, such as opening the drawer.
    s_.confirmed = view;
  }
  resolve_locked();
}

std::optional<View> Resizing::take_restore() {
  std::lock_guard lock(mutex_);
  return std::exchange(s_.restore, std::nullopt);
}

void Resizing::close() {
  std::lock_guard lock(mutex_);
  s_.requests.clear();
  s_.restore.reset();
}

State Resizing::state() const {
  std::lock_guard lock(mutex_);
  return s_;
}

void Resizing::resolve_locked() {
  for (auto it = s_.requests.begin(); it != s_.requests.end();) {
    if (!it->second.shown || !it->second.answer) {
      ++it;
      continue;
    }
    // Only the newest request may touch restore. A refused older one is dropped without effect,
    // since the answer to the newest is still to come.
    const bool newest = it->first == s_.counter;
    if (*it->second.answer) {
      s_.confirmed = it->second.shown;
      if (newest) s_.restore.reset();
    } else if (newest) {
      s_.restore = s_.confirmed;
    }
    it = s_.requests.erase(it);
  }
}

} // namespace zt41_plugin::resizing
