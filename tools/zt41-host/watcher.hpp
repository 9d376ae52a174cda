#pragma once
// The watcher of `zt41-host gui`'s size drags: a process of its own with X
// connections of its own, as a user's screen watches the host. It captures
// the host's window (the host's picture with the editor's window in it)
// every 20 ms and follows the geometry of both windows from the server's
// ConfigureNotify events. When a drag ends it judges each capture whole or
// not against the settled picture and reports, as lines for the host to
// print:
//   drag STEPS captures N bad B threads MAX rss-mb MAX final-face-ms MS whole-difference D
//   bad capture I at MS WxH difference D
//   bad by step B1 .. BN           (the captures not whole from each step to the next)
//   follow ms MIN MEDIAN MAX      (each time the two windows' sizes parted: how long until they met)
//   steps followed K of N ms MIN MEDIAN MAX   (from each step to both windows at its new size)
//   steps after the first ms MIN MEDIAN MAX   (the same without the first step)
//   editor first K of N steps I ...  (the steps whose size the editor's window took before the
//                                     host's, in the server's order: N steps seen at both windows)
//   apart at the end: host WxH editor WxH     (the windows' sizes differ when the watch ends)
//
// The host's side (this class) runs on the host's main thread only. The
// watcher is forked by `start` while the host process has one thread, so
// nothing of a plug-in's is in it.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zt41_host {

class Watcher {
public:
  // Forks the watcher; none when the process could not be made. Call it
  // before any thread or X connection exists. `capture_dir`: where the
  // captures are written as PNG files, when given.
  static std::optional<Watcher> start(const std::optional<std::string>& capture_dir);
  Watcher(Watcher&& other) noexcept;
  Watcher& operator=(Watcher&&) = delete;
  Watcher(const Watcher&) = delete;
  ~Watcher();

  // Starts watching: `host` captured, `host` and `editor` followed. False
  // when the watcher is gone.
  bool watch(xcb_window_t host, xcb_window_t editor);
  // Step `index` (1-based) of the drag is being made now.
  bool step(int index);
  // Both windows have reached `width` x `height` in step `index`, as the
  // host sees them (the watcher times it from the server's reports).
  bool followed(int index, std::uint32_t width, std::uint32_t height);
  // Reads what the watcher has said so far, without waiting.
  void poll();
  // Captures taken since the step last marked (0 before the first).
  int captures_of_step() const { return captures_of_step_; }
  // Captures taken since the watch began.
  int captures() const { return captures_; }
  // Ends the watch and returns the report's lines; none when the watcher
  // is gone.
  std::optional<std::vector<std::string>> stop(int steps);

private:
  Watcher(pid_t pid, int to, int from) : pid_(pid), to_(to), from_(from) {}
  bool send(const std::string& line);
  std::optional<std::string> line(bool wait);
  void heard(const std::string& line);

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string partial_;
  int step_ = 0;
  int captures_of_step_ = 0;
  int captures_ = 0;
};

} // namespace zt41_host
