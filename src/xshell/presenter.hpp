#pragma once
// The framebuffer presenter: a software buffer of 0xFFRRGGBB words for one X
// window, shown through MIT-SHM images when the server offers them (and the
// segment can be shared), else through plain PutImage requests. The buffer
// is kept between presents, so after a present it still holds that frame
// (age 1) and a caller may redraw only what changed and present the damage.
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace xshell {

// (x, y, width, height) in pixels.
struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

class Presenter {
public:
  enum class Backend : std::uint8_t { SharedMemory, PutImage };
  enum class Choice : std::uint8_t { Auto, PutImageOnly };

  // The most pixels one request of the presenter writes, maps or copies
  // into memory the server may not have used yet (the window's pixels from
  // the buffer, a pixmap, the shared segment). The server serves a request
  // whole while every other client waits, and its first touch of memory it
  // has not used yet (a new pixmap, a new shared segment) costs it a page
  // fault a page, 10-60 µs on a virtual machine: a whole frame in one
  // request held every other client for 25 ms at 1513 × 864 and 100-500 ms
  // at 3840 × 2160. Bands of 256 KB keep each request to a few milliseconds
  // at any size, and the server serves others between them. Only what must
  // appear together (a window's new size and its picture) holds the server:
  // one copy or scaling into the window of pixels the server has used
  // already (a pixmap filled in bands before, the copy of the frame on
  // screen), 3-11 ms at 3840 × 2160.
  static constexpr std::uint32_t BAND_PIXELS = 1u << 16;

  // A watch on the window's size from a connection and thread of its own,
  // for a window whose size others change (a host that sizes the editor's
  // window itself): the moment the server reports a new size, it is asked to
  // show the frame on screen scaled to it (bilinear, by the ratio of the
  // widths; rows below it filled with `fill`, 0xFFRRGGBB), before the window
  // thread has done anything for that size. Made only where the server can
  // read the buffer as a pixmap (shared memory) and scale it (RENDER 0.6).
  struct Watching {
    std::string display;  // empty: the DISPLAY environment variable decides
    std::uint32_t fill = 0xFF000000u;
  };

  struct Buffer {
    std::span<std::uint32_t> pixels;  // width × height words, rows top to bottom
    std::uint32_t width = 0, height = 0;
    // 1: holds the last presented frame; 0: contents unknown (new, resized,
    // or the last present failed).
    std::uint8_t age = 0;
  };

  // A presenter for `window` on `connection` (which must outlive it); the
  // window's depth must be 24 or 32 with 32-bit pixels. The buffer starts at
  // 0 × 0: call `resize` first.
  static std::expected<std::unique_ptr<Presenter>, std::string> make(xcb_connection_t* connection,
                                                                     xcb_window_t window,
                                                                     Choice choice = Choice::Auto,
                                                                     std::optional<Watching> watching = std::nullopt);
  ~Presenter();
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  Backend backend() const noexcept { return backend_; }
  // Whether the window's size is watched (see `Watching`).
  bool watching() const noexcept { return watch_ != nullptr; }
  // Tells the watch that this client sizes the window itself next (and
  // presents its own frame for the new size): nothing is scaled for it
  // until a whole frame is presented again.
  void sizing_window() noexcept;

  // Sizes the buffer (both sides at least 1, at most 32767); its contents
  // become unknown. Shared memory is kept where it holds the new size and
  // is at most twice as large (a new segment is made a quarter larger than
  // asked). An error means the platform failed: drop the presenter.
  std::expected<void, std::string> resize(std::uint32_t width, std::uint32_t height);
  Buffer buffer() noexcept;
  // Maps every page of the buffer now, here (see `canvas::populate`) and,
  // for shared memory, in the server, asked to copy the window into it (and
  // to fill the watch's copy for this size, not yet holding a frame); so
  // the first frame written and shown does not pay for them (on a virtual
  // machine the first use of a fresh buffer can cost more than the rest of
  // the first frame). The server's work goes in bands (see BAND_PIXELS). The
  // copy is waited for before the buffer is handed out again; the buffer's
  // content stays unknown. Mapping stops early, its pages left to their
  // first use, once `give_up` answers true.
  void prefault(const std::function<bool()>& give_up = {}) noexcept;
  // Shows the whole buffer, or only the damaged rectangles (clipped to the
  // buffer; empty ones skipped). Returns once the server has taken the
  // pixels, so the buffer may be written again at once.
  std::expected<void, std::string> present();
  std::expected<void, std::string> present(std::span<const Rect> damage);
  // Shows the whole buffer as the window takes a new size: `resize_window`
  // asks the server, on this connection, for the window's new size, and the
  // server serves that size and the picture with no other client's request
  // between them (one that reads the window would otherwise see the old
  // frame at the new size). The pixels reach the server first, into a
  // pixmap, in bands, with every client served as usual; the server holds
  // the others off only for the size and one copy of that pixmap into the
  // window.
  // `resize_window` is called on every path, also when nothing can be shown.
  std::expected<void, std::string> present_resizing(const std::function<void()>& resize_window);
  // Sends the whole buffer to the server now, into a pixmap the next
  // `present_resizing` shows (unless the buffer is handed out again before
  // it): the window can then take a new size with its picture at once, with
  // nothing left to send. Not waited for.
  void stage();
  // The same with the picture made in the server instead: the frame on
  // screen, as the watch's copy of it holds it, scaled to the buffer's size
  // (by the ratio of the widths, rows below it filled, as the watch scales
  // it), so nothing is drawn here or sent. Nor is it drawn in the server
  // yet: the copy is scaled into the window as the window takes the size,
  // so no pixmap of the new size is filled for a picture shown a frame or
  // two. The window then shows the copy scaled, as the watch shows it, and
  // the next stand-in is scaled from the same copy. The buffer stays as it
  // is and does not hold that picture (a take or `present_resizing` of it
  // leaves age 0). False where there is no watch or no frame on screen to
  // scale.
  bool stage_scaled();
  // Shows again, from the server's copy of it, the whole frame last shown,
  // or the copy scaled where the window shows it scaled (a part of the
  // window exposed: a host's window that grew over it), with nothing drawn
  // or sent from here. False where the copy is not what the window showed
  // (no watch; a frame not shown whole since the buffer took its size; the
  // window sized by another client since).
  bool reshow();
  // Arms the watch (see `Watching`) to show the staged picture the moment
  // `parent` reports `parent_size` (physical): from the watch's connection
  // and thread, whatever this thread is doing then, the window takes the
  // buffer's size and the picture under a short grab. False where there is
  // no watch or nothing staged. Staging, resizing or presenting again
  // disarms it.
  bool take_when(xcb_window_t parent, std::pair<std::uint32_t, std::uint32_t> parent_size);
  // Whether the armed take was made (the window has the buffer's size and
  // shows the buffer), and nothing was staged, resized or presented since;
  // disarms it either way.
  bool taken() noexcept;
  // The sizes (physical) the watch's takes gave the window since the last
  // call, oldest first, taken out; at most the last 16. A take armed again
  // before its owner asked `taken` is here too: the window's size reports
  // of these are of sizes its owner asked for.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> given_sizes();
  // How long after the window's own size report of `size` (physical) the
  // parent reported the same size, both as they reached the watch (not as
  // a busy window thread got round to them): the latest such pair; none
  // without a watch, or where either report was not seen (the parent's are
  // seen from the first `take_when` on).
  std::optional<std::chrono::steady_clock::duration> parent_lag(std::pair<std::uint32_t, std::uint32_t> size) const;
  // Writes a whole frame in bands of `band_rows` rows, top to bottom (each
  // sent in bands of BAND_PIXELS at most):
  // `draw(rows, y0, y1)` writes frame rows y0..y1 into `rows` (y1 - y0 rows
  // of the buffer's width). With shared memory each band is written into
  // the buffer's first rows and shown from there, the next waiting until the
  // server has taken it, so the server uses the pages of one band only: for
  // a buffer whose pages it has not used yet (see `prefault`); afterwards
  // the buffer does not hold the frame (age 0). Plain requests: the frame is
  // written whole and presented. Between bands it stops once `give_up`
  // answers true (the window closing), the frame not whole: an error.
  std::expected<void, std::string> present_banded(
      const std::function<void(std::span<std::uint32_t> rows, std::uint32_t y0, std::uint32_t y1)>& draw,
      std::uint32_t band_rows, const std::function<bool()>& give_up = {});

private:
  Presenter() = default;
  void release_memory() noexcept;
  // Sends the buffer's pixels of (x0, y0)..(x1, y1), clipped already, to the
  // same place of `to` (the window or a pixmap of the buffer's size), in
  // bands of BAND_PIXELS at most.
  void put(xcb_drawable_t to, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
  // The same for `rows` rows from buffer row `from_y` to row `to_y` of `to`.
  void put_rows(xcb_drawable_t to, std::int64_t x0, std::int64_t x1, std::int64_t from_y, std::int64_t to_y,
                std::int64_t rows);
  bool attach_shared(std::size_t bytes);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint8_t depth_ = 24;
  Backend backend_ = Backend::PutImage;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint8_t age_ = 0;
  std::uint32_t* pixels_ = nullptr;
  // Shared memory: the segment id, its server-side name and its mapping.
  int shm_id_ = -1;
  std::uint32_t shm_seg_ = 0;
  std::size_t shm_bytes_ = 0;
  // PutImage: the buffer's own memory.
  std::unique_ptr<std::uint32_t[]> own_;
  std::size_t max_request_bytes_ = 0;
  // The pixmap `stage` filled, and whether it still holds the buffer.
  xcb_pixmap_t staged_ = 0;
  bool staged_current_ = false;
  bool staged_scaled_ = false;  // made by `stage_scaled`, not from the buffer
  // What `stage_scaled` staged: a picture of the watch's copy `scaled_copy_`
  // (of that size), scaled into the window (`window_picture_`) when shown.
  xcb_render_picture_t scaled_source_ = 0, scaled_copy_ = 0, window_picture_ = 0;
  std::uint32_t scaled_width_ = 0, scaled_height_ = 0;
  // Whether the window shows that copy scaled (the watch scales it further).
  bool scaled_on_screen_ = false;
  void show_scaled() noexcept;
  void free_staged() noexcept;
  void disarm() noexcept;
  // The server's copies asked by `prefault` (a band each), not yet waited
  // for.
  std::vector<xcb_shm_get_image_cookie_t> touching_;
  void wait_touching() noexcept;
  // The watch (see `Watching`), and the copy of the frame on screen it
  // scales, kept in the server at the buffer's size (each present goes to
  // the window and to the copy) with the copy of the size before, which the
  // watch shows until a frame of the new size is presented.
  struct Watch;
  std::unique_ptr<Watch> watch_;
  // A copy: its pixmap may be larger than the frame it holds (its
  // capacity). One let go is kept spare for a later size it holds.
  struct Copy {
    xcb_pixmap_t pixmap = 0;
    xcb_render_picture_t picture = 0;
    std::pair<std::uint32_t, std::uint32_t> capacity{0, 0};
    std::uint64_t area() const noexcept { return std::uint64_t(capacity.first) * capacity.second; }
  };
  Copy shown_, old_, spare_;
  // Lets a copy go: kept spare where it is larger than the spare, else freed.
  void retire_copy(Copy& copy) noexcept;
  // Whether the copy at the buffer's size holds a whole frame shown (once
  // handed to the watch); the size of the frame the copy before holds.
  bool shown_whole_ = false;
  std::uint32_t old_width_ = 0, old_height_ = 0;
  // Whether the window shows that copy as it is (not scaled by the watch,
  // not sized since without a frame).
  bool copy_on_screen_ = false;
  static std::unique_ptr<Watch> start_watch(xcb_connection_t* connection, xcb_window_t window, std::uint8_t depth,
                                            const Watching& watching);
  // Hands the copy at this size to the watch.
  void publish() noexcept;
  // A copy for the buffer's new size (the size before given).
  void new_copy(std::uint32_t old_width, std::uint32_t old_height) noexcept;
  void free_copy(Copy& copy) noexcept;
};

} // namespace xshell
