#pragma once
// The window shell: an X11 child window of a host window with a thread of its
// own. The thread connects to the display, creates the window, names it
// before mapping it, builds the handler, then calls the handler's frame
// operation every 15 ms and its event operation for every pointer, wheel,
// key, focus and window event, until the owner closes the window.
//
// Closing waits for nothing of the window thread: the owner's close asks
// the thread to stop and destroys the window from a connection of the
// handle's own, and returns once the server has served that (or after
// CLOSE_WAIT, a busy server). The thread then ends its frame, delivers
// `WillClose`, drops the handler, frees what the handler left to it and the
// connection, and ends on its own; dropping the handle never waits for it.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <optional>
#include <utility>

#include "xshell/events.hpp"

namespace xshell {

inline constexpr std::chrono::milliseconds frame_interval{15};
// The longest a close waits for the server to destroy the window (a round
// trip; tens of milliseconds on a loaded machine).
inline constexpr std::chrono::milliseconds CLOSE_WAIT{30};

class Window;

// The window's owner on its thread.
class Handler {
public:
  virtual ~Handler() = default;
  virtual void on_frame(Window& window) = 0;
  virtual Status on_event(Window& window, const Event& event) = 0;
};

// The window as its handler sees it; used on the window thread only.
class Window {
public:
  virtual ~Window() = default;
  virtual xcb_connection_t* connection() const noexcept = 0;
  virtual xcb_window_t id() const noexcept = 0;
  virtual double scale() const noexcept = 0;
  // Asks for a new logical size; a `Resized` event follows once the server
  // has applied it.
  virtual void resize(double logical_width, double logical_height) = 0;
  // The display the window is on, for a connection of one's own to it
  // (empty: the DISPLAY environment variable decides); none where the window
  // is not a real one.
  virtual std::optional<std::string> display_name() const { return std::nullopt; }
  // The parent window's physical size as last reported (a `ParentResized`
  // event follows each change); none where it is not watched.
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> parent_size() const noexcept { return std::nullopt; }
  // The parent window's id; 0 where it is not a real one.
  virtual xcb_window_t parent_id() const noexcept { return 0; }
  // Shows the X cursor of that name ("bd_double_arrow", "left_ptr", ...);
  // an empty name, or one the cursor theme lacks, gives the parent's cursor.
  virtual void set_cursor(std::string_view name) = 0;
  // Whether the window has been asked to close: the owner's close has
  // returned (or is returning) and the window is gone or going from the
  // server, so a wait within a frame gives up at once. Any thread.
  virtual bool closing() const noexcept { return false; }
  // Work left to the window thread for after the handler is dropped and the
  // window destroyed: freeing large buffers and the presenter before the
  // connection goes. Done in the order given; at once where the window is
  // not a real one.
  virtual void after_close(std::function<void()> work) { work(); }
  // Whether the handler wants the keyboard (the shell's default: not). While
  // it does not, the window takes no key events: a key pressed over it
  // reaches the host's window as if the window were not there. While it
  // does, the window takes the keys pressed over it, and when the want comes
  // of the user's own press or key on the window (the event being handled)
  // the window also takes the keyboard focus, so keys reach it wherever the
  // pointer is; the focus goes back to where it was when the want ends or
  // the window closes. Called after every event and frame; a call that
  // changes nothing costs nothing.
  virtual void want_keys(bool wanted) { (void)wanted; }
};

// The naming step, run on the window thread after the window is created and
// before anything maps it; it maps the window itself. An error ends the
// opening.
using Identify = std::function<std::expected<void, std::string>(xcb_connection_t*, xcb_window_t,
                                                                std::string_view title)>;

// The plain naming step: WM_NAME set to the title (STRING, no terminating
// NUL), no WM_CLASS, then map. Errors of the two requests are not waited for.
std::expected<void, std::string> name_and_map(xcb_connection_t* connection, xcb_window_t window,
                                              std::string_view title);

// Builds the handler on the window thread once the window is mapped.
using Build = std::function<std::unique_ptr<Handler>(Window&)>;

struct Options {
  xcb_window_t parent = 0;
  std::string title;
  double logical_width = 0, logical_height = 0;
  double scale = 1.0;              // physical pixels per logical pixel; non-finite or <= 0 is 1
  std::string display;             // empty: the DISPLAY environment variable decides
  Identify identify = name_and_map;
};

// An open window; dropping it closes the window.
class WindowHandle {
public:
  // Opens the window and waits until its thread has mapped it and built the
  // handler, or failed (the error: no display, bad parent, naming failed).
  static std::expected<std::unique_ptr<WindowHandle>, std::string> open_child(Options options,
                                                                               Build build);
  // Closes the window and lets its thread end on its own (never joined).
  ~WindowHandle();
  WindowHandle(const WindowHandle&) = delete;
  WindowHandle& operator=(const WindowHandle&) = delete;

  // Closes the window: asks the thread to stop (a wait within its frame gives
  // up, see `Window::closing`) and destroys the window from a connection of
  // the handle's own; returns once the server has served the destruction, or
  // at `until` (a busy server). Whether the window is gone from the server on
  // return (else it goes as soon as the server gets to it, or as the thread
  // ends). It waits for nothing the thread does: the thread ends its frame,
  // delivers `WillClose`, drops the handler and frees the rest after the
  // close has returned. Idempotent; any thread but the window's.
  bool close(std::chrono::steady_clock::time_point until);
  bool close() { return close(std::chrono::steady_clock::now() + CLOSE_WAIT); }
  xcb_window_t id() const noexcept { return window_; }

  // Windows of the process asked to close whose threads have not ended yet
  // (an editor opening meanwhile may soon find the face one of them keeps).
  static int ending() noexcept;

  struct Shared;

private:
  WindowHandle() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  xcb_window_t window_ = 0;
};

} // namespace xshell
