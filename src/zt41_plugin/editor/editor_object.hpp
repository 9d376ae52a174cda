#pragma once
// The instrument's editor object: created with the plug-in instance, driven
// by the format wrappers on the host's GUI thread. It reports the window's
// size, opens the X11 child window with a thread of its own (`spawn`), and
// answers the host while the window is open or after it closed. An opening
// that makes no window (no parent, no display, a parent that does not exist)
// is logged, once for each reason, and its handle says so (`opened`).
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <xcb/xcb.h>

#include "hostwire/editor.hpp"
#include "xshell/shell.hpp"
#include "zt41_plugin/editor.hpp"
#include "zt41_plugin/editor/host_keys.hpp"
#include "zt41_plugin/editor/link.hpp"
#include "zt41_plugin/editor/open.hpp"
#include "zt41_plugin/editor/operated.hpp"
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

// The most the host's close waits: for the server to destroy the window (a
// round trip; see xshell::CLOSE_WAIT). Nothing of the window thread is
// waited for.
inline constexpr std::chrono::milliseconds CLOSE_BUDGET = xshell::CLOSE_WAIT;

// What closing a window resets, whether or not a window was opened.
struct Closing {
  std::shared_ptr<std::atomic<bool>> open;
  std::shared_ptr<std::atomic<std::uint32_t>> default_width;
  std::shared_ptr<resizing::Resizing> resizing;
  // The window's one way to the host and the sound (none without a window).
  std::shared_ptr<Link> link;
};

// The handle `spawn` gives the host. Dropping it is the close, on the host's
// thread: the window's link is cut (see Link: what the window asked is
// delivered, its gestures ended, its notes released, the host's keys given
// back, the host's context let go), the window is destroyed (waiting at most
// CLOSE_BUDGET for the server), and the editor object's open state reset. The
// window thread ends its frame, frees its memory and ends on its own.
class Handle final : public hostwire::editor::SpawnHandle {
public:
  Handle(std::unique_ptr<xshell::WindowHandle> window, Closing closing);
  ~Handle() override;
  bool opened() const noexcept override { return window_ != nullptr; }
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
  ScreenFn screen_;
  std::shared_ptr<HostKeys> host_keys_ = std::make_shared<HostKeys>();
  std::atomic<std::uint32_t> scale_factor_{0};  // the bits of an f32; 0 = none
  // The face the last closed editor drew, kept while any instance lives.
  std::shared_ptr<zt41_panel::render::Keep> keep_ = zt41_panel::render::Keep::shared();
  // The plug-in's way to tell the host its saved state changed (any thread).
  // The parameters' `mark_dirty` and the MIDI map's note of a change are
  // routed by the editor object: on an editor window's thread through that
  // window's link (to the host's thread, never after the close), elsewhere
  // to this.
  std::function<void()> host_dirty_;
};

} // namespace zt41_plugin::editor
