#pragma once
// The editor object a format wrapper drives. Every slot is called with the
// instance's editor mutex held; `size` from any thread, the others on the
// host's main thread.
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace hostwire::context::gui {
class GuiContext;
}

namespace hostwire::editor {

// The host window the editor opens in. Both wrappers offer only X11.
struct ParentWindow {
  enum class Kind : std::uint8_t { X11, AppKit, Win32 };
  Kind kind = Kind::X11;
  std::uint32_t x11_window = 0;  // Kind::X11
  void* handle = nullptr;        // Kind::AppKit (NSView*) or Kind::Win32 (HWND)

  static ParentWindow x11(std::uint32_t window) noexcept { return {Kind::X11, window, nullptr}; }
};

// A key event from the host's view (VST3 only).
struct HostKeyEvent {
  std::int32_t character;  // UTF-16 code unit widened; -1 for 0 or a surrogate half
  std::int16_t key_code;   // the host's virtual key code
  std::int16_t modifiers;
  bool down;               // false for a release
};

struct ResizeRequest {
  std::uint64_t token;  // 0: no numbered request pending, the size is the current one
  std::uint32_t width;
  std::uint32_t height;
};

// The open window; dropping the handle closes it.
class SpawnHandle {
public:
  virtual ~SpawnHandle() = default;
  // Whether a window was made (false: the parent does not exist, no display;
  // the editor has said why in the log).
  virtual bool opened() const noexcept { return true; }
};

class Editor {
public:
  virtual ~Editor() = default;

  // 1. Opens the window as a child of `parent`; it stays open while the handle lives.
  virtual std::unique_ptr<SpawnHandle> spawn(ParentWindow parent,
                                             std::shared_ptr<context::gui::GuiContext> context) = 0;
  // 2. The window's size in logical pixels (width, height). Any thread. A
  // state loaded while the window is open may change it: the open editor
  // then asks for it itself (GuiContext::request_resize), as for a size of
  // its own, and its window follows the host's answer.
  virtual std::pair<std::uint32_t, std::uint32_t> size() const = 0;
  // 3. The size the editor wants now.
  virtual ResizeRequest resize_request() = 0;
  // 4. The host's answer to the request with `token`.
  virtual void resize_result(std::uint64_t token, bool applied) = 0;
  // 5. False when the editor refuses the scale factor.
  virtual bool set_scale_factor(float factor) = 0;
  // 6.-8. Notifications, only while a window is open.
  virtual void param_value_changed(std::string_view id, float normalized) = 0;
  virtual void param_modulation_changed(std::string_view id, float offset) = 0;
  virtual void param_values_changed() = 0;
  // 9. True when the editor takes the key.
  virtual bool on_host_key(const HostKeyEvent& event) = 0;
};

} // namespace hostwire::editor
