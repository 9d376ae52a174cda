#pragma once
// Frame presentation: the composed frame (premultiplied ARGB32 pictures of
// the rasteriser) copied into the window's framebuffer presenter and shown
// whole or inside damaged rectangles. Used on the window thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <xcb/xcb.h>

#include "canvas/picture.hpp"
#include "xshell/presenter.hpp"
#include "xshell/shell.hpp"

namespace zt41_plugin::editor {

// (x0, y0, x1, y1) in physical pixels, far edges excluded.
struct Damage {
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Damage&) const = default;
};

// The colour of pixels no source covers (opaque, 0xFFRRGGBB).
inline constexpr std::uint32_t FRAME_FILL = 0xFF3B2213;

// Copies `source` into `destination` with the source's top-left corner at
// (0, a), inside `clip`; no blending.
void paste(canvas::Picture& destination, const canvas::Picture& source, std::int32_t a, Damage clip) noexcept;

namespace window {

class Surface {
public:
  // A surface for the shell's window at (width, height) physical pixels;
  // absent (every operation does nothing) when the presenter cannot be made.
  Surface(xshell::Window& window, std::uint32_t width, std::uint32_t height);
  // The same on a bare connection and window (tests, tools); with
  // `watching`, the window's size is watched (see
  // `xshell::Presenter::Watching`; the shell's window is watched).
  Surface(xcb_connection_t* connection, xcb_window_t window, std::uint32_t width, std::uint32_t height,
          xshell::Presenter::Choice choice = xshell::Presenter::Choice::Auto,
          std::optional<xshell::Presenter::Watching> watching = std::nullopt);
  Surface(Surface&&) noexcept = default;
  Surface& operator=(Surface&&) noexcept = default;

  bool absent() const noexcept { return presenter_ == nullptr; }
  // True when the last present succeeded at the current size.
  bool presented() const noexcept { return presented_; }

  void resize(std::uint32_t width, std::uint32_t height);
  // Maps the presenter's buffer here and in the server (see
  // `xshell::Presenter::prefault`), for the frames after the first.
  void prefault() noexcept;
  // Whether `prefault` has been done since the last resize.
  bool mapped() const noexcept { return mapped_; }
  // Presents `sources` stacked top to bottom into a (width × height) frame;
  // only inside `damage` when given and the buffer still holds the last
  // presented frame. A frame of another size than the buffer is skipped.
  void present(std::uint32_t width, std::uint32_t height, std::span<const canvas::Picture* const> sources,
               std::optional<std::span<const Damage>> damage);

  // Writes `sources` stacked top to bottom into the whole buffer without
  // showing them (see `show`), so that the window can take its new size
  // first; false when the buffer is of another size.
  bool write(std::uint32_t width, std::uint32_t height, std::span<const canvas::Picture* const> sources);

  // Presents `source` scaled into a whole (width × height) frame, drawn
  // straight into the buffer (as `zt41_panel::render::scaled` draws it); a
  // frame of another size than the buffer is skipped. Only while the window
  // has shown nothing yet (a cold opening) is it drawn and shown in bands of
  // BAND_BYTES through a buffer not yet mapped: with an earlier picture on
  // screen, the old one stays until the new one is shown whole.
  void present_scaled(std::uint32_t width, std::uint32_t height, const canvas::Picture& source);
  // The same in two steps, so that the window can take its new size between
  // them: `draw_scaled` draws the whole frame into the buffer (false when the
  // buffer is of another size), `show` presents the whole buffer.
  bool draw_scaled(std::uint32_t width, std::uint32_t height, const canvas::Picture& source);
  void show();
  // Shows the whole buffer as the window takes a new size: `resize_window`
  // asks for the size on the window's connection, and no other client sees
  // the window at the new size without this picture (see
  // `xshell::Presenter::present_resizing`). `resize_window` is called on
  // every path.
  void show_resizing(const std::function<void()>& resize_window);
  // Sends the buffer to the server ahead of `show_resizing` (see
  // `xshell::Presenter::stage`).
  void stage() {
    if (presenter_ != nullptr) presenter_->stage();
  }
  // Stages the frame on screen scaled to the buffer's size, made in the
  // server (see `xshell::Presenter::stage_scaled`): nothing drawn or sent
  // here. False where that cannot be done (`draw_scaled` and `stage` then).
  bool stage_scaled() { return presenter_ != nullptr && presenter_->stage_scaled(); }
  // Shows the frame last shown again from the server's copy of it (see
  // `xshell::Presenter::reshow`); false where it cannot (`present` then).
  bool reshow() { return presenter_ != nullptr && presenter_->reshow(); }
  // How long after this window's size report of `size` the host's window
  // reported the same size, as the server delivered them (see
  // `xshell::Presenter::parent_lag`); none where that was not seen.
  std::optional<std::chrono::steady_clock::duration> parent_lag(std::pair<std::uint32_t, std::uint32_t> size) const {
    if (presenter_ == nullptr) return std::nullopt;
    return presenter_->parent_lag(size);
  }
  // The staged picture shown, with its size, the moment `parent` reports
  // `parent_size`, from the presenter's watch (see
  // `xshell::Presenter::take_when`); false where that cannot be done.
  bool take_when(xcb_window_t parent, std::pair<std::uint32_t, std::uint32_t> parent_size) {
    return presenter_ != nullptr && presenter_->take_when(parent, parent_size);
  }
  // Whether that take was made; disarms it either way.
  bool taken() noexcept {
    if (presenter_ == nullptr || !presenter_->taken()) return false;
    presented_ = true;
    shown_any_ = true;
    return true;
  }
  // The sizes (physical) the presenter's watch gave the window since the
  // last call, oldest first (see `xshell::Presenter::given_sizes`).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> given_sizes() {
    if (presenter_ == nullptr) return {};
    return presenter_->given_sizes();
  }
  // The window is sized by this editor next, its frame for the new size
  // shown with it (see `xshell::Presenter::sizing_window`).
  void sizing_window() noexcept {
    if (presenter_ != nullptr) presenter_->sizing_window();
  }
  // Whether a picture has been shown in the window (by any present).
  bool shown_any() const noexcept { return shown_any_; }

  static constexpr std::size_t BAND_BYTES = std::size_t{1} << 20;

private:
  // Whether the window was closed: it is gone from the server, so nothing is
  // presented any more (a frame sent would only keep the server busy).
  bool gone() const { return closing_ && closing_(); }

  std::unique_ptr<xshell::Presenter> presenter_;
  // Whether the window is closing: long work gives up then (none: never).
  std::function<bool()> closing_;
  bool presented_ = false;
  bool mapped_ = false;  // `prefault` done at this size
  bool shown_any_ = false;
};

// Whether `window` is viewable (mapped, with every ancestor mapped), asked on
// a connection of its own; false when the connection or request fails.
bool release_notes_visible(xcb_window_t window);

// The frame loop's way of asking `release_notes_visible`: at most once every
// 250 ms (a window in a hidden host tab is asked every frame otherwise, each
// time over a new X connection), true once it has answered true.
class Viewability {
public:
  static constexpr std::chrono::milliseconds interval{250};
  bool visible(xcb_window_t window, std::chrono::steady_clock::time_point now);
  // Forgets the last answer, so the next call asks at once.
  void reset() noexcept;

private:
  std::optional<std::chrono::steady_clock::time_point> asked_;
  bool visible_ = false;
};

} // namespace window
} // namespace zt41_plugin::editor
