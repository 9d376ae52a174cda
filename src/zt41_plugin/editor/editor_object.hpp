#pragma once
// The instrument's editor object: created with the plug-in instance, driven
// by the format wrappers on the host's GUI thread. It reports the window's
// size, opens the X11 child window with a thread of its own (`spawn`), and
// answers the host while the window is open or after it closed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "hostwire/editor.hpp"
#include "xshell/shell.hpp"
#include "zt41_plugin/editor.hpp"
#include "zt41_plugin/editor/host_keys.hpp"
#include "zt41_plugin/editor/open.hpp"
#include "zt41_plugin/local_notes.hpp"
#include "zt41_plugin/params.hpp"

namespace zt41_plugin::editor {

// Face heights in panel units (3108 across): compact and tall.
inline constexpr double FACE_UNITS = 3108.0;
inline constexpr double COMPACT_UNITS = 1041.0;
inline constexpr double TALL_UNITS = 1775.0;
inline constexpr std::uint32_t MIN_WIDTH = 860;
inline constexpr std::uint32_t MAX_WIDTH = 3108;
inline constexpr std::uint32_t FALLBACK_WIDTH = 1380;

// The window's logical height for a width: round(units × width / 3108).
std::uint32_t height_for(std::uint32_t width, bool tall) noexcept;
// The first width on a usable screen of (width, height) logical pixels.
std::uint32_t width_for_screen(double width, double height) noexcept;

namespace window {

// Windows closed whose threads may still be freeing what they were left
// (see `xshell::Window::after_close`): joined at the next opening, or when
// the editor object goes, never on the host's close.
class Closed {
public:
  Closed() = default;
  Closed(const Closed&) = delete;
  Closed& operator=(const Closed&) = delete;
  ~Closed() { join(); }
  void add(std::unique_ptr<xshell::WindowHandle> window);
  void join();

private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<xshell::WindowHandle>> windows_;
};

// What closing a window resets, whether or not a window was opened.
struct Closing {
  std::shared_ptr<std::atomic<bool>> open;
  std::shared_ptr<std::atomic<std::uint32_t>> default_width;
  std::shared_ptr<resizing::Resizing> resizing;
  std::shared_ptr<Closed> closed;
};

// The handle `spawn` gives the host: dropping it closes the window (when
// there is one), then resets the editor object's open state.
class Handle final : public hostwire::editor::SpawnHandle {
public:
  Handle(std::unique_ptr<xshell::WindowHandle> window, Closing closing);
  ~Handle() override;
  bool has_window() const noexcept { return window_ != nullptr; }
  xcb_window_t window_id() const noexcept { return window_ ? window_->id() : 0; }

private:
  std::unique_ptr<xshell::WindowHandle> window_;
  Closing closing_;
};

} // namespace window

// The naming step of the window shell: WM_NAME = title (STRING, format 8, no
// NUL), no WM_CLASS, then map. Request errors are discarded; a broken
// connection is an error.
std::expected<void, std::string> set_identity_and_map(xcb_connection_t* connection, xcb_window_t window,
                                                      std::string_view title);

class Zt41Editor final : public hostwire::editor::Editor {
public:
  static constexpr std::string_view TITLE = "ZT-41";

  static std::unique_ptr<Zt41Editor> with_notes(std::shared_ptr<params::Zt41Params> params,
                                                std::shared_ptr<Meters> meters,
                                                std::shared_ptr<local_notes::LocalNotes> notes);
  // The same with another usable-screen function (tests).
  Zt41Editor(std::shared_ptr<params::Zt41Params> params, std::shared_ptr<Meters> meters,
             std::shared_ptr<local_notes::LocalNotes> notes, ScreenFn screen);

  std::unique_ptr<hostwire::editor::SpawnHandle> spawn(
      hostwire::editor::ParentWindow parent, std::shared_ptr<hostwire::context::gui::GuiContext> context) override;
  std::pair<std::uint32_t, std::uint32_t> size() const override;
  hostwire::editor::ResizeRequest resize_request() override;
  void resize_result(std::uint64_t token, bool applied) override;
  bool set_scale_factor(float factor) override;
  void param_value_changed(std::string_view, float) override {}
  void param_modulation_changed(std::string_view, float) override {}
  void param_values_changed() override {}
  bool on_host_key(const hostwire::editor::HostKeyEvent& event) override;

  bool is_open() const noexcept { return open_->load(std::memory_order_acquire); }
  const std::shared_ptr<HostKeys>& host_keys() const noexcept { return host_keys_; }
  // The host's factor when one was given (finite and above 0).
  std::optional<float> scale_factor() const noexcept;

private:
  std::uint32_t width() const;

  std::shared_ptr<params::Zt41Params> params_;
  std::shared_ptr<Meters> meters_;
  std::shared_ptr<local_notes::LocalNotes> notes_;
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> default_width_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<window::Closed> closed_ = std::make_shared<window::Closed>();
  ScreenFn screen_;
  std::shared_ptr<HostKeys> host_keys_ = std::make_shared<HostKeys>();
  std::atomic<std::uint32_t> scale_factor_{0};  // the bits of an f32; 0 = none
  // The face the last closed editor drew, kept while any instance lives.
  std::shared_ptr<zt41_panel::render::Keep> keep_ = zt41_panel::render::Keep::shared();
};

} // namespace zt41_plugin::editor
