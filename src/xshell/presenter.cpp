#include "xshell/presenter.hpp"

#include "canvas/picture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace xshell {
namespace {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// The bits per pixel of ZPixmap images of `depth`, or 0.
std::uint8_t bits_per_pixel(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  return 0;
}

// Waits until the server has handled every request sent so far.
bool sync(xcb_connection_t* c) {
  Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return reply != nullptr;
}

} // namespace

std::expected<std::unique_ptr<Presenter>, std::string> Presenter::make(xcb_connection_t* connection,
                                                                        xcb_window_t window,
                                                                        Choice choice) {
  if (!connection || xcb_connection_has_error(connection))
    return std::unexpected("no X connection");
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
  if (!geometry) return std::unexpected("the window does not exist");
  const xcb_setup_t* setup = xcb_get_setup(connection);
  if ((geometry->depth != 24 && geometry->depth != 32) || bits_per_pixel(setup, geometry->depth) != 32 ||
      setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return std::unexpected("the window's pixel format is not 32-bit little-endian");

  std::unique_ptr<Presenter> p(new Presenter);
  p->connection_ = connection;
  p->window_ = window;
  p->depth_ = geometry->depth;
  p->gc_ = xcb_generate_id(connection);
  const std::uint32_t no_exposures = 0;
  xcb_create_gc(connection, p->gc_, window, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
  p->max_request_bytes_ = std::size_t(xcb_get_maximum_request_length(connection)) * 4;

  // A request of an extension the server lacks would close the connection,
  // so MIT-SHM is asked for only when the server lists it.
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
  if (choice == Choice::Auto && shm && shm->present) {
    Reply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
    if (version) p->backend_ = Backend::SharedMemory;
  }
  return p;
}

Presenter::~Presenter() {
  release_memory();
  if (gc_) xcb_free_gc(connection_, gc_);
  xcb_flush(connection_);
}

void Presenter::release_memory() noexcept {
  wait_touching();
  if (shm_id_ >= 0) {
    xcb_shm_detach(connection_, shm_seg_);
    sync(connection_);  // the server lets go of the segment before it is unmapped
    shmdt(pixels_);
    shm_id_ = -1;
  }
  own_.reset();
  pixels_ = nullptr;
}

// Makes a shared segment of `bytes` and lets the server attach it. The
// segment is marked for removal at once, so it vanishes with the last user
// even if this process dies.
bool Presenter::attach_shared(std::size_t bytes) {
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* memory = shmat(id, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  const std::uint32_t seg = xcb_generate_id(connection_);
  Reply<xcb_generic_error_t> error(
      xcb_request_check(connection_, xcb_shm_attach_checked(connection_, seg, id, 0)));
  shmctl(id, IPC_RMID, nullptr);
  if (error) {  // a server on another machine, or one that may not see our memory
    shmdt(memory);
    return false;
  }
  shm_id_ = id;
  shm_seg_ = seg;
  pixels_ = static_cast<std::uint32_t*>(memory);
  return true;
}

std::expected<void, std::string> Presenter::resize(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || height < 1 || width > 32767 || height > 32767)
    return std::unexpected("presenter size out of range");
  age_ = 0;
  if (width == width_ && height == height_ && pixels_) return {};
  release_memory();
  width_ = height_ = 0;
  const std::size_t count = std::size_t(width) * height;
  if (backend_ == Backend::SharedMemory && !attach_shared(count * 4))
    backend_ = Backend::PutImage;  // shared memory refused: plain requests from now on
  if (backend_ == Backend::PutImage) {
    own_ = std::make_unique_for_overwrite<std::uint32_t[]>(count);
    pixels_ = own_.get();
  }
  if (xcb_connection_has_error(connection_)) return std::unexpected("the X connection failed");
  width_ = width;
  height_ = height;
  return {};
}

void Presenter::prefault() noexcept {
  if (!pixels_) return;
  if (backend_ == Backend::SharedMemory && !touching_) {
    // The window's pixels as they are (refused while it cannot be seen,
    // which is harmless): the frame written next replaces them. Asked first,
    // so the server maps its side while this one maps its own; a reply
    // waited for on this connection meanwhile waits for the copy too.
    touching_ = xcb_shm_get_image(connection_, window_, 0, 0, std::uint16_t(width_), std::uint16_t(height_), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, 0);
    xcb_flush(connection_);
  }
  canvas::populate(pixels_, std::size_t(width_) * height_ * 4);
}

void Presenter::wait_touching() noexcept {
  if (!touching_) return;
  xcb_generic_error_t* error = nullptr;
  std::free(xcb_shm_get_image_reply(connection_, *touching_, &error));
  std::free(error);
  touching_.reset();
}

Presenter::Buffer Presenter::buffer() noexcept {
  wait_touching();
  return {std::span(pixels_, std::size_t(width_) * height_), width_, height_, age_};
}

std::expected<void, std::string> Presenter::present() {
  const Rect whole{0, 0, std::int32_t(width_), std::int32_t(height_)};
  return present(std::span(&whole, 1));
}

std::expected<void, std::string> Presenter::present_banded(
    const std::function<void(std::span<std::uint32_t>, std::uint32_t, std::uint32_t)>& draw, std::uint32_t band_rows) {
  if (!pixels_) return std::unexpected("the presenter has no buffer");
  wait_touching();
  if (backend_ != Backend::SharedMemory) {
    draw(std::span(pixels_, std::size_t(width_) * height_), 0, height_);
    return present();
  }
  const std::uint32_t band = std::clamp<std::uint32_t>(band_rows, 1, height_);
  for (std::uint32_t y0 = 0; y0 < height_; y0 += band) {
    const std::uint32_t y1 = std::min(y0 + band, height_);
    draw(std::span(pixels_, std::size_t(y1 - y0) * width_), y0, y1);
    xcb_shm_put_image(connection_, window_, gc_, std::uint16_t(width_), std::uint16_t(height_), 0, 0,
                      std::uint16_t(width_), std::uint16_t(y1 - y0), 0, std::int16_t(y0), depth_,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 0, shm_seg_, 0);
    // The next band is written where this one is: the server takes it first.
    if (!sync(connection_)) {
      age_ = 0;
      return std::unexpected("the X connection failed");
    }
  }
  age_ = 0;
  return {};
}

std::expected<void, std::string> Presenter::present(std::span<const Rect> damage) {
  if (!pixels_) return std::unexpected("the presenter has no buffer");
  for (const Rect& r : damage) {
    // Clip to the buffer in 64 bits, so no sum can overflow.
    const std::int64_t x0 = std::max<std::int64_t>(r.x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(r.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(r.x) + r.width, width_);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(r.y) + r.height, height_);
    if (x0 >= x1 || y0 >= y1) continue;
    const auto w = std::uint16_t(x1 - x0);
    if (backend_ == Backend::SharedMemory) {
      xcb_shm_put_image(connection_, window_, gc_, std::uint16_t(width_), std::uint16_t(height_),
                        std::uint16_t(x0), std::uint16_t(y0), w, std::uint16_t(y1 - y0),
                        std::int16_t(x0), std::int16_t(y0), depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                        shm_seg_, 0);
      continue;
    }
    // Plain requests carry the rows themselves: bands of rows that fit in
    // one request, copied out of the buffer only when the rectangle is
    // narrower than it.
    const std::size_t row_bytes = std::size_t(w) * 4;
    const std::size_t rows_per_band =
        std::max<std::size_t>(1, (max_request_bytes_ - 64) / row_bytes);
    std::vector<std::uint32_t> band;
    for (std::int64_t y = y0; y < y1;) {
      const auto rows = std::size_t(std::min<std::int64_t>(y1 - y, std::int64_t(rows_per_band)));
      const std::uint32_t* data = pixels_ + std::size_t(y) * width_ + x0;
      if (w != width_) {
        band.resize(rows * w);
        for (std::size_t i = 0; i < rows; ++i)
          std::copy_n(pixels_ + (std::size_t(y) + i) * width_ + x0, w, band.data() + i * w);
        data = band.data();
      }
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, w, std::uint16_t(rows),
                    std::int16_t(x0), std::int16_t(y), 0, depth_,
                    static_cast<std::uint32_t>(rows * row_bytes),
                    reinterpret_cast<const std::uint8_t*>(data));
      y += std::int64_t(rows);
    }
  }
  if (!sync(connection_)) {
    age_ = 0;
    return std::unexpected("the X connection failed");
  }
  age_ = 1;
  return {};
}

} // namespace xshell
