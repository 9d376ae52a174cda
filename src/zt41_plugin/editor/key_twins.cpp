#include "zt41_plugin/editor/key_twins.hpp"

#include <algorithm>

namespace zt41_plugin::editor {

namespace {

void drop_stale(KeyTwins::Queue& queue, Instant now) {
  // Entries are appended in arrival order, so the stale ones lead; a clock
  // that went backwards keeps the entry (it is not older than the window).
  while (!queue.empty() && now - queue.front().at >= KeyTwins::WINDOW) queue.pop_front();
}

} // namespace

bool KeyTwins::new_one(Queue& search, Queue& record, const xshell::KeyEvent& event, Instant now) {
  drop_stale(host, now);
  drop_stale(window, now);
  const auto twin = std::find_if(search.begin(), search.end(), [&](const Entry& e) {
    return e.key == event.key && e.down == event.down;
  });
  if (twin != search.end()) {
    search.erase(twin);
    return false;
  }
  record.push_back({now, event.key, event.down});
  return true;
}

} // namespace zt41_plugin::editor
