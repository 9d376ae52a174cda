#include "xshell/presenter.hpp"

#include "canvas/picture.hpp"
#include "xshell/connect.hpp"
#include "zt41_rt/held.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define XSHELL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define XSHELL_THREAD_SANITIZER 1
#endif
#endif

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

// The RENDER formats of 0xFFRRGGBB words at `depth` (x8r8g8b8 at 24,
// a8r8g8b8 at 32) and of the window's visual; none where the server lacks
// RENDER 0.6 (transforms and filters) or either format.
std::optional<std::pair<xcb_render_pictformat_t, xcb_render_pictformat_t>> render_formats(
    xcb_connection_t* c, xcb_window_t window, std::uint8_t depth) {
  // A request of an extension the server lacks would close the connection.
  const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
  if (render == nullptr || !render->present) return std::nullopt;
  Reply<xcb_render_query_version_reply_t> version(xcb_render_query_version_reply(
      c, xcb_render_query_version(c, XCB_RENDER_MAJOR_VERSION, XCB_RENDER_MINOR_VERSION), nullptr));
  if (!version || (version->major_version == 0 && version->minor_version < 6)) return std::nullopt;
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  Reply<xcb_render_query_pict_formats_reply_t> formats(
      xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
  if (!attributes || !formats) return std::nullopt;
  xcb_render_pictformat_t words = 0, window_format = 0;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem;
       xcb_render_pictforminfo_next(&it)) {
    const xcb_render_pictforminfo_t& f = *it.data;
    const xcb_render_directformat_t& d = f.direct;
    if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == depth && d.red_shift == 16 && d.red_mask == 0xff &&
        d.green_shift == 8 && d.green_mask == 0xff && d.blue_shift == 0 && d.blue_mask == 0xff &&
        (depth == 24 ? d.alpha_mask == 0 : d.alpha_shift == 24 && d.alpha_mask == 0xff))
      words = f.id;
  }
  for (auto screens = xcb_render_query_pict_formats_screens_iterator(formats.get()); screens.rem;
       xcb_render_pictscreen_next(&screens)) {
    for (auto depths = xcb_render_pictscreen_depths_iterator(screens.data); depths.rem;
         xcb_render_pictdepth_next(&depths)) {
      for (auto visuals = xcb_render_pictdepth_visuals_iterator(depths.data); visuals.rem;
           xcb_render_pictvisual_next(&visuals))
        if (visuals.data->visual == attributes->visual) window_format = visuals.data->format;
    }
  }
  if (words == 0 || window_format == 0) return std::nullopt;
  return std::pair{words, window_format};
}

// Rows of a band `width` pixels wide: BAND_PIXELS at most, one at least.
std::uint32_t band_rows(std::uint32_t width) noexcept {
  return std::max<std::uint32_t>(1, Presenter::BAND_PIXELS / std::max<std::uint32_t>(width, 1));
}

// Copies (0, 0)..(w, h) of `from` to the same place of `to` in bands (for a
// pixmap nobody sees: the window takes a picture in one copy).
void copy_banded(xcb_connection_t* c, xcb_drawable_t from, xcb_drawable_t to, xcb_gcontext_t gc, std::uint32_t w,
                 std::uint32_t h) {
  const std::uint32_t band = band_rows(w);
  for (std::uint32_t y = 0; y < h; y += band)
    xcb_copy_area(c, from, to, gc, 0, std::int16_t(y), 0, std::int16_t(y), std::uint16_t(w),
                  std::uint16_t(std::min(band, h - y)));
}

// Draws `source` (sw × sh, the top left of its pixmap) scaled into
// (0, 0)..(w, h) of `target`, by the ratio of the widths (bilinear, as
// `source`'s filter says); rows below it filled with `fill` (0xFFRRGGBB).
// Sent, not flushed; one request, unlike the presenter's writes (see
// `Presenter::BAND_PIXELS`): it reads and writes only memory the server has
// used already (a copy of the frame shown, the window), 2 ms at 1513 × 864
// and 11 ms at 3840 × 2160 in Xvfb, and in bands another client could read
// the window half scaled. Every target pixel centre maps within the source's
// outermost pixel centres, so no sample falls outside sw × sh: a source
// without repeat blends nothing transparent into the edges (the server's
// fast path: one with padding repeat costs ten times as much), and a
// pixmap larger than the frame it holds shows nothing beyond it.
void scale_into(xcb_connection_t* c, xcb_render_picture_t source, std::uint32_t sw, std::uint32_t sh,
                xcb_render_picture_t target, std::uint32_t w, std::uint32_t h, std::uint32_t fill) {
  const double k = static_cast<double>(w) / sw;
  const std::uint32_t rows =
      std::max<std::uint32_t>(1, std::min<std::uint32_t>(h, static_cast<std::uint32_t>(std::lround(sh * k))));
  // The transform maps target pixels to the source's pixels: target centre
  // x + 1/2 to source centre 1/2 + (x + 1/2)(sw - 1)/w, and likewise down.
  const auto fixed = [](double v) { return static_cast<xcb_render_fixed_t>(std::lround(v * 65536.0)); };
  const double ax = sw > 1 ? (sw - 1.0) / w : 1.0 / k, ay = sh > 1 ? (sh - 1.0) / rows : 1.0 / k;
  const xcb_render_transform_t t{fixed(ax), 0, fixed(sw > 1 ? 0.5 : 0), 0, fixed(ay), fixed(sh > 1 ? 0.5 : 0),
                                 0,         0, fixed(1)};
  xcb_render_set_picture_transform(c, source, t);
  xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, source, XCB_RENDER_PICTURE_NONE, target, 0, 0, 0, 0, 0, 0,
                       std::uint16_t(w), std::uint16_t(rows));
  if (rows < h) {
    const auto channel = [fill](int shift) { return static_cast<std::uint16_t>(((fill >> shift) & 0xff) * 0x101); };
    const xcb_render_color_t colour{channel(16), channel(8), channel(0), 0xffff};
    const xcb_rectangle_t below{0, std::int16_t(rows), std::uint16_t(w), std::uint16_t(h - rows)};
    xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, target, colour, 1, &below);
  }
}

// Holds every other client of the server off while it lives (the server
// serves this connection's requests only); let go on every path, also when
// what runs under it throws.
class ServerGrab {
public:
  explicit ServerGrab(xcb_connection_t* c) noexcept : c_(c) { xcb_grab_server(c_); }
  ~ServerGrab() {
    xcb_ungrab_server(c_);
    xcb_flush(c_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

private:
  xcb_connection_t* c_;
};

} // namespace

// The watch of `Watching`: a connection of its own, on which the window's
// size reports arrive and the scaling is asked, and the thread that waits
// for them.
struct Presenter::Watch {
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = 0;
  xcb_render_pictformat_t buffer_format = 0, window_format = 0;
  xcb_render_picture_t window_picture = 0;  // made on the watch's connection
  std::uint32_t fill = 0xFF000000u;
  int stop = -1;  // eventfd that ends the thread
  // eventfd the window thread writes after it waited for a reply on this
  // connection: xcb may have read this thread's events meanwhile, which
  // then wait in its queue with nothing left on the socket to wake a poll.
  int wake = -1;
  std::thread thread;

  // The copy of the frame on screen the window thread keeps, and its size;
  // 0 while there is none, or while the window thread sizes the window
  // itself (it shows its own frame for the new size).
  zt41_rt::held::Mutex mutex{"the presenter's watch"};
  xcb_render_picture_t shown = 0;
  std::uint32_t width = 0, height = 0;

  // A take armed by the window thread (see `Presenter::take_when`): when
  // the parent reports `parent_size`, the window takes `size` and the
  // staged picture from here: the pixmap `stage` filled, or the frame on
  // screen scaled from `source` (`source_size`) as `stage_scaled` staged
  // it. `taken` says it did; the window thread disarms it before it
  // touches either again.
  struct Armed {
    std::pair<std::uint32_t, std::uint32_t> parent_size{0, 0}, size{0, 0};
    xcb_pixmap_t pixmap = 0;
    xcb_render_picture_t source = 0;
    std::pair<std::uint32_t, std::uint32_t> source_size{0, 0};
  };
  std::optional<Armed> armed;
  bool taken = false;
  // The sizes the takes gave the window, not yet handed to the window
  // thread (see `Presenter::given_sizes`).
  static constexpr std::size_t GIVEN_KEPT = 16;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> given;
  xcb_window_t parent = 0;  // whose size reports are selected here
  xcb_gcontext_t gc = 0;    // made on this connection when first needed

  // The last size reports of the window and of the parent, each with the
  // moment it reached this thread: how the server ordered and spaced them,
  // whatever the window thread was busy with then.
  struct Report {
    std::chrono::steady_clock::time_point at;
    std::pair<std::uint32_t, std::uint32_t> size;
  };
  static constexpr std::size_t REPORTS_KEPT = 8;
  std::vector<Report> own_reports, parent_reports;
  static void keep(std::vector<Report>& reports, Report r) {
    if (reports.size() == REPORTS_KEPT) reports.erase(reports.begin());
    reports.push_back(r);
  }

  ~Watch() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(stop, &one, sizeof one);
      thread.join();
    }
    if (stop >= 0) ::close(stop);
    if (wake >= 0) ::close(wake);
    if (connection != nullptr) xcb_disconnect(connection);
  }

  // Wakes the thread to look at the events xcb holds (window thread, after
  // it used this connection: a reply waited for, or a flush that waited for
  // the socket, reads what the server sent meanwhile).
  void poke() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
  }
  // Waits until the server has handled every request sent on this
  // connection (window thread); false when the connection failed.
  bool wait_served() noexcept {
    const bool served = sync(connection);
    poke();
    return served;
  }

  void run() {
    while (!xcb_connection_has_error(connection)) {
      // Events read already (while a reply was waited for, here or on the
      // window thread) are handled before waiting for more.
      if (handle_events(xcb_poll_for_queued_event)) continue;
      pollfd fds[] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {stop, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[2].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake, &count, sizeof count);
      }
      handle_events(xcb_poll_for_event);
    }
  }

  // Handles the events `next` gives (until none); whether there were any.
  bool handle_events(xcb_generic_event_t* (*next)(xcb_connection_t*)) {
    bool any = false;
    // Only the newest size reported matters.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size, parent_size;
    while (xcb_generic_event_t* e = next(connection)) {
      any = true;
      if ((e->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
        const auto* c = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
        const std::pair<std::uint32_t, std::uint32_t> reported{c->width, c->height};
        const Report report{std::chrono::steady_clock::now(), reported};
        if (c->window == window) {
          size = reported;
          const std::lock_guard lock(mutex);
          keep(own_reports, report);
        } else if (c->window == parent) {
          parent_size = reported;
          const std::lock_guard lock(mutex);
          keep(parent_reports, report);
        }
      }
      std::free(e);
    }
    if (parent_size) take(*parent_size);
    if (size) scale_to(size->first, size->second);
    return any;
  }

  // The armed take, when the parent has reached its size: the window's
  // size and picture under a short grab, waited for before the pixmap is
  // handed back.
  void take(std::pair<std::uint32_t, std::uint32_t> parent_size) {
    const std::lock_guard lock(mutex);
    if (!armed || armed->parent_size != parent_size) return;
    if (gc == 0) {
      gc = xcb_generate_id(connection);
      const std::uint32_t no_exposures = 0;
      xcb_create_gc(connection, gc, window, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    }
    const auto [w, h] = armed->size;
    {
      const ServerGrab grab(connection);
      const std::uint32_t values[] = {w, h};
      xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
      if (armed->source != 0)
        scale_into(connection, armed->source, armed->source_size.first, armed->source_size.second, window_picture, w,
                   h, fill);
      else
        xcb_copy_area(connection, armed->pixmap, window, gc, 0, 0, 0, 0, std::uint16_t(w), std::uint16_t(h));
    }
    // The window shows its own frame for this size: nothing older is scaled
    // over it.
    shown = 0;
    taken = sync(connection);
    if (given.size() == GIVEN_KEPT) given.erase(given.begin());
    given.push_back(armed->size);
    armed.reset();
  }

  // Shows the frame on screen scaled to a window of w × h. Sent, not waited
  // for: the copy it reads is kept by the window thread until the size after
  // next, so a request in flight never reads a freed one.
  void scale_to(std::uint32_t w, std::uint32_t h) {
    const std::lock_guard lock(mutex);
    // The window thread showed it scaled to this size itself.
    if (std::pair{w, h} == scaled_by_owner) return;
    scale_locked(w, h);
  }
  // The same with `mutex` held (from either thread: the connection may be
  // used from both).
  void scale_locked(std::uint32_t w, std::uint32_t h) {
    if (shown == 0 || (w == width && h == height) || w < 1 || h < 1 || width == 0 || height == 0) return;
    scale_into(connection, shown, width, height, window_picture, w, h, fill);
    xcb_flush(connection);
    scaled_by_owner = {0, 0};
  }
  // The size the window thread last showed `shown` scaled to.
  std::pair<std::uint32_t, std::uint32_t> scaled_by_owner{0, 0};
};

std::unique_ptr<Presenter::Watch> Presenter::start_watch(xcb_connection_t* c, xcb_window_t window, std::uint8_t depth,
                                                        const Watching& watching) {
  const auto formats = render_formats(c, window, depth);
  if (!formats) return nullptr;
  auto w = std::make_unique<Presenter::Watch>();
  w->connection = open_connection(watching.display);
  if (xcb_connection_has_error(w->connection)) return nullptr;
  w->window = window;
  w->buffer_format = formats->first;
  w->window_format = formats->second;
  w->fill = watching.fill;
  // The window's size reports (a mask any number of clients may select),
  // and a picture of it, both in place before the watch begins.
  const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(w->connection, window, XCB_CW_EVENT_MASK, &events);
  w->window_picture = xcb_generate_id(w->connection);
  xcb_render_create_picture(w->connection, w->window_picture, window, formats->second, 0, nullptr);
  if (!sync(w->connection)) return nullptr;
  w->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  w->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stop < 0 || w->wake < 0) return nullptr;
  try {
    w->thread = std::thread([raw = w.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return w;
}

std::expected<std::unique_ptr<Presenter>, std::string> Presenter::make(xcb_connection_t* connection,
                                                                        xcb_window_t window,
                                                                        Choice choice,
                                                                        std::optional<Watching> watching) {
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
  // Without a watch nothing is lost but the scaled frame before the window
  // thread's own.
  if (watching && p->backend_ == Backend::SharedMemory) p->watch_ = start_watch(connection, window, p->depth_, *watching);
  return p;
}

Presenter::~Presenter() {
  watch_.reset();
  free_staged();
  free_copy(shown_);
  free_copy(old_);
  free_copy(spare_);
  release_memory();
  if (window_picture_ != 0) xcb_render_free_picture(connection_, window_picture_);
  if (gc_) xcb_free_gc(connection_, gc_);
  xcb_flush(connection_);
}

void Presenter::publish() noexcept {
  if (!watch_ || shown_.picture == 0) return;
  shown_whole_ = true;
  const std::lock_guard lock(watch_->mutex);
  watch_->shown = shown_.picture;
  watch_->width = width_;
  watch_->height = height_;
  watch_->scaled_by_owner = {0, 0};
}

void Presenter::sizing_window() noexcept {
  copy_on_screen_ = false;
  scaled_on_screen_ = false;
  if (!watch_) return;
  const std::lock_guard lock(watch_->mutex);
  watch_->shown = 0;
  watch_->scaled_by_owner = {0, 0};
}

void Presenter::free_copy(Copy& copy) noexcept {
  if (copy.picture != 0) xcb_render_free_picture(connection_, copy.picture);
  if (copy.pixmap != 0) xcb_free_pixmap(connection_, copy.pixmap);
  copy = Copy{};
}

void Presenter::retire_copy(Copy& copy) noexcept {
  if (copy.pixmap != 0 && copy.area() > spare_.area()) {
    free_copy(spare_);
    spare_ = std::exchange(copy, Copy{});
  }
  free_copy(copy);
}

void Presenter::new_copy(std::uint32_t old_width, std::uint32_t old_height) noexcept {
  if (!watch_) return;
  // The copy of the size before stays (the watch shows it until a frame of
  // this size is presented), the one before it goes; where nothing was
  // shown at the size before (a size asked and left before it was taken),
  // the copy before it is still the frame on screen.
  Copy& going = shown_whole_ ? old_ : shown_;
  {
    const std::lock_guard lock(watch_->mutex);
    if (watch_->shown == going.picture) watch_->shown = 0;
  }
  retire_copy(going);
  if (shown_whole_) {
    old_ = std::exchange(shown_, Copy{});
    old_width_ = old_width;
    old_height_ = old_height;
  }
  shown_whole_ = false;
  // A copy let go earlier that holds this size, and is not more than twice
  // as large, is used again: the server has its pages already, where a new
  // one costs it a page fault per page on the first frame of each size (on
  // a drag, every client waits meanwhile). New ones are an eighth larger
  // each way for that.
  if (spare_.pixmap != 0 && spare_.capacity.first >= width_ && spare_.capacity.second >= height_ &&
      spare_.area() <= 2 * std::uint64_t(width_) * height_) {
    {
      // Every scaling the watch asked of it is done before it is written.
      const std::lock_guard lock(watch_->mutex);
      (void)watch_->wait_served();
    }
    shown_ = std::exchange(spare_, Copy{});
    return;
  }
  shown_.capacity = {std::min<std::uint32_t>(32767, width_ + width_ / 8),
                     std::min<std::uint32_t>(32767, height_ + height_ / 8)};
  shown_.pixmap = xcb_generate_id(connection_);
  xcb_create_pixmap(connection_, depth_, shown_.pixmap, window_, std::uint16_t(shown_.capacity.first),
                    std::uint16_t(shown_.capacity.second));
  shown_.picture = xcb_generate_id(connection_);
  // Scaled by `scale_into`, which samples inside the frame only (the copy
  // may be larger than the frame it holds).
  xcb_render_create_picture(connection_, shown_.picture, shown_.pixmap, watch_->buffer_format, 0, nullptr);
  static constexpr char bilinear[] = "bilinear";
  xcb_render_set_picture_filter(connection_, shown_.picture, sizeof bilinear - 1, bilinear, 0, nullptr);
}

void Presenter::free_staged() noexcept {
  disarm();
  if (staged_ != 0) xcb_free_pixmap(connection_, staged_);
  staged_ = 0;
  if (scaled_source_ != 0) xcb_render_free_picture(connection_, scaled_source_);
  scaled_source_ = 0;
  staged_current_ = false;
  staged_scaled_ = false;
}

void Presenter::release_memory() noexcept {
  wait_touching();
  free_staged();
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
#ifdef XSHELL_THREAD_SANITIZER
  // ThreadSanitizer follows mmap but not shmat: accesses it recorded at these
  // addresses before, in memory the C library unmapped where it could not
  // follow (a finished thread's stack), would be taken for this buffer's.
  // The range is mapped first, which starts its history with this thread,
  // and the segment put in its place.
  void* const place = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* memory = shmat(id, place == MAP_FAILED ? nullptr : place, place == MAP_FAILED ? 0 : SHM_REMAP);
  if (memory == reinterpret_cast<void*>(-1) && place != MAP_FAILED) munmap(place, bytes);
#else
  void* memory = shmat(id, nullptr, 0);
#endif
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
  shm_bytes_ = bytes;
  pixels_ = static_cast<std::uint32_t*>(memory);
  return true;
}

std::expected<void, std::string> Presenter::resize(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || height < 1 || width > 32767 || height > 32767)
    return std::unexpected("presenter size out of range");
  age_ = 0;
  staged_current_ = false;
  if (width == width_ && height == height_ && pixels_) return {};
  copy_on_screen_ = false;
  scaled_on_screen_ = false;
  const std::size_t count = std::size_t(width) * height;
  // A segment that holds the new size and is not more than twice as large
  // is kept: both sides have its pages mapped already, and on this
  // connection nothing reads it any more once the server has answered.
  // Mapping a new one costs each side a page fault per page, which on a
  // drag would be paid at every step, the server holding every client
  // meanwhile. A new one is made a quarter larger than asked, so that a
  // growing drag keeps it for a few steps.
  const bool keep = backend_ == Backend::SharedMemory && shm_id_ >= 0 && count * 4 <= shm_bytes_ &&
                    count * 4 * 2 >= shm_bytes_;
  if (keep) {
    wait_touching();
    free_staged();
    if (!sync(connection_)) return std::unexpected("the X connection failed");
  } else {
    release_memory();
  }
  const std::uint32_t kept_width = std::exchange(width_, 0), kept_height = std::exchange(height_, 0);
  if (!keep && backend_ == Backend::SharedMemory && !attach_shared(count * 4 + count)) {
    backend_ = Backend::PutImage;  // shared memory refused: plain requests from now on
    // The watch's copy is fed by shared-memory presents only.
    watch_.reset();
    free_copy(shown_);
    free_copy(old_);
    free_copy(spare_);
  }
  if (backend_ == Backend::PutImage) {
    own_ = std::make_unique_for_overwrite<std::uint32_t[]>(count);
    pixels_ = own_.get();
  }
  if (xcb_connection_has_error(connection_)) return std::unexpected("the X connection failed");
  width_ = width;
  height_ = height;
  new_copy(kept_width, kept_height);
  return {};
}

void Presenter::prefault(const std::function<bool()>& give_up) noexcept {
  if (!pixels_) return;
  if (backend_ == Backend::SharedMemory && touching_.empty()) {
    // The window's pixels as they are (refused while it cannot be seen,
    // which is harmless): the frame written next replaces them. Asked first,
    // so the server maps its side while this one maps its own; a reply
    // waited for on this connection meanwhile waits for the copy too. In
    // bands: the server's first touch of the segment costs it a page fault
    // a page, which for a whole large frame in one request would hold every
    // other client for a hundred milliseconds and more.
    const std::uint32_t band = band_rows(width_);
    for (std::uint32_t y = 0; y < height_; y += band) {
      touching_.push_back(xcb_shm_get_image(connection_, window_, 0, std::int16_t(y), std::uint16_t(width_),
                                            std::uint16_t(std::min(band, height_ - y)), ~0u,
                                            XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, std::size_t(y) * width_ * 4));
    }
    // The copy the frames of this size go to is mapped by the server now
    // too, not while it holds a present (it holds no frame yet), in bands
    // as well.
    if (shown_.pixmap != 0 && !shown_whole_) {
      for (std::uint32_t y = 0; y < height_; y += band) {
        const xcb_rectangle_t rows{0, std::int16_t(y), std::uint16_t(width_), std::uint16_t(std::min(band, height_ - y))};
        xcb_poly_fill_rectangle(connection_, shown_.pixmap, gc_, 1, &rows);
      }
    }
    xcb_flush(connection_);
  }
  // In steps, so that a window closing does not wait for all of it.
  constexpr std::size_t step = std::size_t{1} << 20;
  auto* const bytes = reinterpret_cast<std::uint8_t*>(pixels_);
  const std::size_t total = std::size_t(width_) * height_ * 4;
  for (std::size_t at = 0; at < total && !(give_up && give_up()); at += step)
    canvas::populate(bytes + at, std::min(step, total - at));
}

void Presenter::wait_touching() noexcept {
  for (const xcb_shm_get_image_cookie_t cookie : touching_) {
    xcb_generic_error_t* error = nullptr;
    std::free(xcb_shm_get_image_reply(connection_, cookie, &error));
    std::free(error);
  }
  touching_.clear();
}

Presenter::Buffer Presenter::buffer() noexcept {
  wait_touching();
  // The caller may write it: a staged copy is no longer the buffer (one
  // sent with shared memory might not be whole), so none is taken.
  if (staged_current_) disarm();
  staged_current_ = false;
  return {std::span(pixels_, std::size_t(width_) * height_), width_, height_, age_};
}

void Presenter::put(xcb_drawable_t to, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  put_rows(to, x0, x1, y0, y0, y1 - y0);
}

void Presenter::put_rows(xcb_drawable_t to, std::int64_t x0, std::int64_t x1, std::int64_t from_y, std::int64_t to_y,
                         std::int64_t rows) {
  const auto w = std::uint16_t(x1 - x0);
  // At most BAND_PIXELS a request.
  const auto band = std::int64_t(band_rows(w));
  if (backend_ == Backend::SharedMemory) {
    for (std::int64_t y = 0; y < rows; y += band) {
      xcb_shm_put_image(connection_, to, gc_, std::uint16_t(width_), std::uint16_t(height_), std::uint16_t(x0),
                        std::uint16_t(from_y + y), w, std::uint16_t(std::min(band, rows - y)), std::int16_t(x0),
                        std::int16_t(to_y + y), depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, shm_seg_, 0);
    }
    return;
  }
  // Plain requests carry the rows themselves: bands of rows that fit in
  // one request, copied out of the buffer only when the rectangle is
  // narrower than it.
  const std::size_t row_bytes = std::size_t(w) * 4;
  const std::size_t rows_per_band =
      std::clamp<std::size_t>((max_request_bytes_ - 64) / row_bytes, 1, std::size_t(band));
  std::vector<std::uint32_t> rows_out;
  for (std::int64_t y = 0; y < rows;) {
    const auto n = std::size_t(std::min<std::int64_t>(rows - y, std::int64_t(rows_per_band)));
    const std::uint32_t* data = pixels_ + std::size_t(from_y + y) * width_ + x0;
    if (w != width_) {
      rows_out.resize(n * w);
      for (std::size_t i = 0; i < n; ++i)
        std::copy_n(pixels_ + (std::size_t(from_y + y) + i) * width_ + x0, w, rows_out.data() + i * w);
      data = rows_out.data();
    }
    xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, to, gc_, w, std::uint16_t(n), std::int16_t(x0),
                  std::int16_t(to_y + y), 0, depth_, static_cast<std::uint32_t>(n * row_bytes),
                  reinterpret_cast<const std::uint8_t*>(data));
    y += std::int64_t(n);
  }
}

std::expected<void, std::string> Presenter::present() {
  const Rect whole{0, 0, std::int32_t(width_), std::int32_t(height_)};
  return present(std::span(&whole, 1));
}

std::expected<void, std::string> Presenter::present_banded(
    const std::function<void(std::span<std::uint32_t>, std::uint32_t, std::uint32_t)>& draw, std::uint32_t band_rows,
    const std::function<bool()>& give_up) {
  if (!pixels_) return std::unexpected("the presenter has no buffer");
  wait_touching();
  scaled_on_screen_ = false;
  if (backend_ != Backend::SharedMemory) {
    draw(std::span(pixels_, std::size_t(width_) * height_), 0, height_);
    return present();
  }
  const std::uint32_t band = std::clamp<std::uint32_t>(band_rows, 1, height_);
  for (std::uint32_t y0 = 0; y0 < height_; y0 += band) {
    if (give_up && give_up()) {
      age_ = 0;
      return std::unexpected("given up");
    }
    const std::uint32_t y1 = std::min(y0 + band, height_);
    draw(std::span(pixels_, std::size_t(y1 - y0) * width_), y0, y1);
    for (const xcb_drawable_t to : {xcb_drawable_t{window_}, xcb_drawable_t{shown_.pixmap}}) {
      if (to != 0) put_rows(to, 0, width_, 0, y0, y1 - y0);
    }
    // The next band is written where this one is: the server takes it first.
    if (!sync(connection_)) {
      age_ = 0;
      return std::unexpected("the X connection failed");
    }
  }
  age_ = 0;
  publish();
  copy_on_screen_ = true;
  return {};
}

std::expected<void, std::string> Presenter::present(std::span<const Rect> damage) {
  if (!pixels_) return std::unexpected("the presenter has no buffer");
  scaled_on_screen_ = false;
  // Whether the copy of the window gets the whole frame (else it had one of
  // this size and gets its damage).
  bool whole = false;
  // A window sized by someone else since this frame's size was chosen (the
  // report not handled yet) gets the frame scaled to its size, not cut or
  // beside the scaling the watch showed: the frame goes to the copy only.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resized;
  if (watch_) {
    Reply<xcb_get_geometry_reply_t> now(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr));
    if (now && (now->width != width_ || now->height != height_))
      resized = std::pair<std::uint32_t, std::uint32_t>{now->width, now->height};
  }
  for (const Rect& r : damage) {
    // Clip to the buffer in 64 bits, so no sum can overflow.
    const std::int64_t x0 = std::max<std::int64_t>(r.x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(r.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(r.x) + r.width, width_);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(r.y) + r.height, height_);
    if (x0 >= x1 || y0 >= y1) continue;
    // The window, and the copy of it the watch scales (fed by shared
    // memory only).
    if (!resized) put(window_, x0, y0, x1, y1);
    if (backend_ == Backend::SharedMemory) {
      if (shown_.pixmap != 0) put(shown_.pixmap, x0, y0, x1, y1);
      whole = whole || (x0 == 0 && y0 == 0 && x1 == width_ && y1 == height_);
    }
  }
  if (!sync(connection_)) {
    age_ = 0;
    return std::unexpected("the X connection failed");
  }
  age_ = 1;
  bool copied = whole;
  if (watch_ && !copied) {
    const std::lock_guard lock(watch_->mutex);
    copied = watch_->shown == shown_.picture;
  }
  if (copied) publish();
  // The window shows the copy where it got the whole frame, or its damage
  // over a copy it showed already.
  copy_on_screen_ = !resized && (whole || copy_on_screen_);
  if (resized) {
    const std::lock_guard lock(watch_->mutex);
    if (watch_->shown == shown_.picture) {
      watch_->scale_locked(resized->first, resized->second);
      watch_->poke();
    }
  }
  return {};
}

bool Presenter::take_when(xcb_window_t parent, std::pair<std::uint32_t, std::uint32_t> parent_size) {
  if (!watch_ || !staged_current_ || (staged_scaled_ ? scaled_source_ == 0 : staged_ == 0) || parent == 0) return false;
  // The watch copies the pixmap from a connection of its own, and the
  // server orders no two clients' requests: the ones that filled it are
  // done before the take is armed (else a host answering at once may see
  // the window take a pixmap not yet drawn).
  if (!sync(connection_)) return false;
  const std::lock_guard lock(watch_->mutex);
  if (watch_->parent != parent) {
    const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(watch_->connection, parent, XCB_CW_EVENT_MASK, &events);
    // Selected before the parent's next change, which this arming awaits.
    if (!watch_->wait_served()) return false;
    watch_->parent = parent;
  }
  watch_->armed = staged_scaled_ ? Watch::Armed{parent_size, {width_, height_}, 0, scaled_source_, {scaled_width_, scaled_height_}}
                                 : Watch::Armed{parent_size, {width_, height_}, staged_, 0, {0, 0}};
  watch_->taken = false;
  return true;
}

bool Presenter::taken() noexcept {
  if (!watch_) return false;
  bool taken = false;
  {
    const std::lock_guard lock(watch_->mutex);
    watch_->armed.reset();
    taken = std::exchange(watch_->taken, false);
  }
  if (taken) {
    // The window shows the staged picture: the buffer, unless it was
    // handed out since or the picture was scaled in the server. The
    // watch's copy of the window is made whole again before it is scaled.
    const bool whole = staged_current_;
    if (whole && staged_scaled_) {
      // The window shows the watch's copy scaled, as the watch scales it.
      show_scaled();
      free_staged();
      age_ = 0;
      return true;
    }
    scaled_on_screen_ = false;
    if (whole && shown_.pixmap != 0) put(shown_.pixmap, 0, 0, width_, height_);
    free_staged();
    age_ = whole ? 1 : 0;
    if (whole && shown_.pixmap != 0 && sync(connection_)) {
      publish();
      copy_on_screen_ = true;
    }
  }
  return taken;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Presenter::given_sizes() {
  if (!watch_) return {};
  const std::lock_guard lock(watch_->mutex);
  return std::exchange(watch_->given, {});
}

void Presenter::disarm() noexcept {
  if (!watch_) return;
  const std::lock_guard lock(watch_->mutex);
  watch_->armed.reset();
  // A take made before is of a picture no longer staged (the sizes it gave
  // stay in `given`).
  watch_->taken = false;
}

void Presenter::stage() {
  if (!pixels_) return;
  wait_touching();
  disarm();
  if (scaled_source_ != 0) xcb_render_free_picture(connection_, scaled_source_);
  scaled_source_ = 0;
  if (staged_ == 0) {
    staged_ = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, depth_, staged_, window_, std::uint16_t(width_), std::uint16_t(height_));
  }
  put(staged_, 0, 0, width_, height_);
  xcb_flush(connection_);
  staged_current_ = true;
  staged_scaled_ = false;
}

bool Presenter::stage_scaled() {
  if (!pixels_ || !watch_) return false;
  // The frame on screen, as the server keeps it: the copy at this size once
  // a frame of it was shown, else the one of the size before.
  const bool here = shown_whole_;
  const xcb_pixmap_t from = here ? shown_.pixmap : old_.pixmap;
  const xcb_render_picture_t copy = here ? shown_.picture : old_.picture;
  const std::uint32_t from_width = here ? width_ : old_width_, from_height = here ? height_ : old_height_;
  if (from == 0 || copy == 0 || from_width == 0 || from_height == 0) return false;
  free_staged();
  // Nothing is drawn yet: the copy is scaled straight into the window when
  // the window takes the size, so the server fills no pixmap of the new
  // size for a picture shown for a frame or two (on a drag, one each step).
  // A picture of this connection's own, so no transform the watch sets on
  // the copy's picture meets this one.
  scaled_source_ = xcb_generate_id(connection_);
  xcb_render_create_picture(connection_, scaled_source_, from, watch_->buffer_format, 0, nullptr);
  static constexpr char bilinear[] = "bilinear";
  xcb_render_set_picture_filter(connection_, scaled_source_, sizeof bilinear - 1, bilinear, 0, nullptr);
  scaled_copy_ = copy;
  scaled_width_ = from_width;
  scaled_height_ = from_height;
  xcb_flush(connection_);
  staged_current_ = true;
  staged_scaled_ = true;
  return true;
}

void Presenter::show_scaled() noexcept {
  copy_on_screen_ = false;
  scaled_on_screen_ = true;
  const std::lock_guard lock(watch_->mutex);
  watch_->shown = scaled_copy_;
  watch_->width = scaled_width_;
  watch_->height = scaled_height_;
  watch_->scaled_by_owner = {width_, height_};
}

std::expected<void, std::string> Presenter::present_resizing(const std::function<void()>& resize_window) {
  if (!pixels_) {
    resize_window();
    return std::unexpected("the presenter has no buffer");
  }
  disarm();
  if (staged_current_ && staged_scaled_) {
    if (window_picture_ == 0) {
      window_picture_ = xcb_generate_id(connection_);
      xcb_render_create_picture(connection_, window_picture_, window_, watch_->window_format, 0, nullptr);
    }
    {
      // The size and the scaling of a frame the server holds, nothing sent.
      const ServerGrab grab(connection_);
      resize_window();
      scale_into(connection_, scaled_source_, scaled_width_, scaled_height_, window_picture_, width_, height_,
                 watch_->fill);
    }
    show_scaled();
    free_staged();
    age_ = 0;
    if (!sync(connection_)) return std::unexpected("the X connection failed");
    return {};
  }
  scaled_on_screen_ = false;
  // The picture goes to the server first (unless `stage` sent it already),
  // into a pixmap of its own, in bands, while every other client is served
  // as usual (plain requests carry megabytes; a new pixmap's memory costs
  // the server a page fault a page).
  if (!staged_current_) stage();
  const xcb_pixmap_t staged = std::exchange(staged_, 0);
  staged_current_ = false;
  {
    // Only the size and one copy inside the server are served with every
    // other client held off.
    const ServerGrab grab(connection_);
    resize_window();
    xcb_copy_area(connection_, staged, window_, gc_, 0, 0, 0, 0, std::uint16_t(width_), std::uint16_t(height_));
  }
  // The copy of the window is not seen: in bands.
  if (shown_.pixmap != 0) copy_banded(connection_, staged, shown_.pixmap, gc_, width_, height_);
  xcb_free_pixmap(connection_, staged);
  if (!sync(connection_)) {
    age_ = 0;
    return std::unexpected("the X connection failed");
  }
  age_ = 1;
  publish();
  copy_on_screen_ = true;
  return {};
}

bool Presenter::reshow() {
  if (!pixels_ || !watch_) return false;
  // Sized by another client since, the report not yet handled here. Asked
  // of the server: the watch may not have seen this thread's own last size
  // yet either.
  Reply<xcb_get_geometry_reply_t> now(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr));
  if (!now || now->width != width_ || now->height != height_) return false;
  const std::lock_guard lock(watch_->mutex);
  if (scaled_on_screen_) {
    // The window shows the watch's copy scaled: scaled again.
    if (watch_->shown == 0 || watch_->shown != scaled_copy_) return false;
    watch_->scale_locked(width_, height_);
    watch_->poke();
    return true;
  }
  if (!shown_whole_ || !copy_on_screen_ || shown_.pixmap == 0) return false;
  xcb_copy_area(connection_, shown_.pixmap, window_, gc_, 0, 0, 0, 0, std::uint16_t(width_), std::uint16_t(height_));
  xcb_flush(connection_);
  return true;
}

std::optional<std::chrono::steady_clock::duration> Presenter::parent_lag(
    std::pair<std::uint32_t, std::uint32_t> size) const {
  if (!watch_) return std::nullopt;
  const std::lock_guard lock(watch_->mutex);
  // The parent's latest report of the size, and the window's latest report
  // of it before that one.
  const auto parent = std::find_if(watch_->parent_reports.rbegin(), watch_->parent_reports.rend(),
                                   [&](const Watch::Report& r) { return r.size == size; });
  if (parent == watch_->parent_reports.rend()) return std::nullopt;
  const auto own = std::find_if(watch_->own_reports.rbegin(), watch_->own_reports.rend(), [&](const Watch::Report& r) {
    return r.size == size && r.at <= parent->at;
  });
  if (own == watch_->own_reports.rend()) return std::nullopt;
  return parent->at - own->at;
}

} // namespace xshell
