#include "zt41_plugin/editor/surface.hpp"

#include "xshell/connect.hpp"
#include "zt41_panel/render_build.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zt41_plugin::editor {

namespace {

// Row y of the stacked sources: the source covering it and the row inside
// it, or none below every source.
struct Covered {
  const canvas::Picture* source = nullptr;
  int row = 0;
};

Covered covering(std::span<const canvas::Picture* const> sources, std::uint32_t y) noexcept {
  std::int64_t top = 0;
  for (const canvas::Picture* s : sources) {
    if (s == nullptr || s->empty()) continue;
    if (y < top + s->height()) return {s, static_cast<int>(y - top)};
    top += s->height();
  }
  return {};
}

// Columns x0..x1 of frame row y into `out` (the presenter's row): source
// pixels made opaque, the rest filled.
void convert_row(std::uint32_t* out, const Covered& c, std::uint32_t x0, std::uint32_t x1) noexcept {
  std::uint32_t x = x0;
  if (c.source != nullptr) {
    const std::uint32_t* in = c.source->row(c.row);
    const std::uint32_t end = std::min<std::uint32_t>(x1, static_cast<std::uint32_t>(c.source->width()));
    for (; x < end; ++x) out[x] = in[x] | 0xFF000000u;
  }
  std::fill(out + x, out + x1, FRAME_FILL);
}

// Frame rows y0..y1 of `source` scaled to a frame `width` wide, drawn into
// `rows` (y1 - y0 rows of that width, opaque 0xFFRRGGBB words: the
// presenter's pixels are premultiplied ARGB32 as the rasteriser's are).
bool scale_into(std::span<std::uint32_t> rows, std::uint32_t width, std::uint32_t y0, std::uint32_t y1,
                const canvas::Picture& source) {
  auto target = canvas::Picture::wrap(rows.data(), static_cast<int>(width), static_cast<int>(y1 - y0),
                                      static_cast<int>(width * 4));
  if (!target) return false;
  zt41_panel::render::draw_scaled(*target, source, static_cast<int>(y0));
  target->flush();
  return true;
}

} // namespace

void paste(canvas::Picture& destination, const canvas::Picture& source, std::int32_t a, Damage clip) noexcept {
  if (destination.empty() || source.empty()) return;
  const std::int64_t x0 = std::max<std::int64_t>(clip.x0, 0);
  const std::int64_t x1 = std::min<std::int64_t>({clip.x1, destination.width(), source.width()});
  const std::int64_t y0 = std::max<std::int64_t>({clip.y0, a, 0});
  const std::int64_t y1 =
      std::min<std::int64_t>({std::int64_t{a} + source.height(), clip.y1, destination.height()});
  if (x0 >= x1 || y0 >= y1) return;
  for (std::int64_t y = y0; y < y1; ++y) {
    std::memcpy(destination.row(static_cast<int>(y)) + x0, source.row(static_cast<int>(y - a)) + x0,
                static_cast<std::size_t>(x1 - x0) * 4);
  }
  destination.mark_dirty();
}

namespace window {

namespace {

// A host may size the editor's window itself: the server then shows the last
// frame scaled the moment it does (see `xshell::Presenter::Watching`).
std::optional<xshell::Presenter::Watching> watching_of(const xshell::Window& window) {
  std::optional<std::string> display = window.display_name();
  if (!display) return std::nullopt;
  return xshell::Presenter::Watching{std::move(*display), FRAME_FILL};
}

} // namespace

Surface::Surface(xshell::Window& window, std::uint32_t width, std::uint32_t height)
    : Surface(window.connection(), window.id(), width, height, xshell::Presenter::Choice::Auto,
              watching_of(window)) {
  // The window outlives the surface (its handler's).
  closing_ = [&window] { return window.closing(); };
}

Surface::Surface(xcb_connection_t* connection, xcb_window_t window, std::uint32_t width, std::uint32_t height,
                 xshell::Presenter::Choice choice, std::optional<xshell::Presenter::Watching> watching) {
  auto made = xshell::Presenter::make(connection, window, choice, std::move(watching));
  if (made) presenter_ = std::move(*made);
  resize(width, height);
}

void Surface::resize(std::uint32_t width, std::uint32_t height) {
  presented_ = false;
  mapped_ = false;
  if (presenter_ == nullptr || width == 0 || height == 0) return;
  // The presenter fails only when the platform does (a segment or image it
  // cannot make); nothing is shown for the rest of this opening then.
  if (!presenter_->resize(width, height)) presenter_.reset();
}

void Surface::prefault() noexcept {
  if (presenter_ == nullptr) return;
  presenter_->prefault(closing_);
  mapped_ = true;
}

void Surface::present(std::uint32_t width, std::uint32_t height, std::span<const canvas::Picture* const> sources,
                      std::optional<std::span<const Damage>> damage) {
  if (presenter_ == nullptr || gone()) return;
  const bool use_damage = damage.has_value() && !damage->empty() && presented_;
  const xshell::Presenter::Buffer buffer = presenter_->buffer();
  if (buffer.width != width || buffer.height != height ||
      buffer.pixels.size() < std::size_t{width} * height) {
    presented_ = false;
    return;
  }
  for (const canvas::Picture* s : sources) {
    if (s != nullptr) s->flush();
  }
  std::uint32_t* const pixels = buffer.pixels.data();
  if (use_damage && buffer.age == 1) {
    std::vector<xshell::Rect> rects;
    rects.reserve(damage->size());
    for (const Damage& d : *damage) {
      const std::int64_t x0 = std::clamp<std::int64_t>(d.x0, 0, width);
      const std::int64_t x1 = std::clamp<std::int64_t>(d.x1, 0, width);
      const std::int64_t y0 = std::clamp<std::int64_t>(d.y0, 0, height);
      const std::int64_t y1 = std::clamp<std::int64_t>(d.y1, 0, height);
      if (x0 >= x1 || y0 >= y1) continue;
      for (std::int64_t y = y0; y < y1; ++y) {
        convert_row(pixels + y * width, covering(sources, static_cast<std::uint32_t>(y)),
                    static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(x1));
      }
      rects.push_back({static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                       static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)});
    }
    // Nothing left to show: the screen already holds this frame.
    if (rects.empty()) return;
    presented_ = presenter_->present(rects).has_value();
    shown_any_ = shown_any_ || presented_;
    return;
  }
  if (write(width, height, sources)) show();
}

bool Surface::write(std::uint32_t width, std::uint32_t height, std::span<const canvas::Picture* const> sources) {
  presented_ = false;
  if (presenter_ == nullptr) return false;
  const xshell::Presenter::Buffer buffer = presenter_->buffer();
  if (buffer.width != width || buffer.height != height || buffer.pixels.size() < std::size_t{width} * height)
    return false;
  for (const canvas::Picture* s : sources) {
    if (s != nullptr) s->flush();
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    convert_row(buffer.pixels.data() + std::size_t{y} * width, covering(sources, y), 0, width);
  }
  return true;
}

void Surface::present_scaled(std::uint32_t width, std::uint32_t height, const canvas::Picture& source) {
  if (presenter_ == nullptr || gone()) return;
  if (shown_any_ || mapped_) {
    if (draw_scaled(width, height, source)) show();
    return;
  }
  const xshell::Presenter::Buffer buffer = presenter_->buffer();
  presented_ = false;
  if (buffer.width != width || buffer.height != height || buffer.pixels.size() < std::size_t{width} * height) return;
  source.flush();
  // Nothing on screen yet (a cold opening), and the buffer not yet mapped
  // (see `prefault`): in bands through its first rows, so neither side pays
  // for the rest of it before the picture shows.
  const auto draw = [&](std::span<std::uint32_t> rows, std::uint32_t y0, std::uint32_t y1) {
    (void)scale_into(rows, width, y0, y1, source);
  };
  const std::uint32_t band = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(BAND_BYTES / (width * 4u)));
  presented_ = presenter_->present_banded(draw, band, closing_).has_value();
  shown_any_ = shown_any_ || presented_;
}

bool Surface::draw_scaled(std::uint32_t width, std::uint32_t height, const canvas::Picture& source) {
  presented_ = false;
  if (presenter_ == nullptr) return false;
  const xshell::Presenter::Buffer buffer = presenter_->buffer();
  if (buffer.width != width || buffer.height != height || buffer.pixels.size() < std::size_t{width} * height)
    return false;
  source.flush();
  return scale_into(buffer.pixels, width, 0, height, source);
}

void Surface::show() {
  if (presenter_ == nullptr || gone()) return;
  presented_ = presenter_->present().has_value();
  shown_any_ = shown_any_ || presented_;
}

void Surface::show_resizing(const std::function<void()>& resize_window) {
  if (presenter_ == nullptr) {
    resize_window();
    return;
  }
  presented_ = presenter_->present_resizing(resize_window).has_value();
  shown_any_ = shown_any_ || presented_;
}

bool release_notes_visible(xcb_window_t window) {
  xcb_connection_t* c = xshell::open_connection();
  bool viewable = false;
  if (xcb_connection_has_error(c) == 0) {
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    viewable = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
  }
  xcb_disconnect(c);
  return viewable;
}

bool Viewability::visible(xcb_window_t window, std::chrono::steady_clock::time_point now) {
  if (visible_) return true;
  if (asked_ && now - *asked_ < interval) return false;
  asked_ = now;
  visible_ = release_notes_visible(window);
  return visible_;
}

void Viewability::reset() noexcept {
  asked_.reset();
  visible_ = false;
}

} // namespace window
} // namespace zt41_plugin::editor
