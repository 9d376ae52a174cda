#include "canvas/picture.hpp"

#include "canvas/blocks.hpp"

#include <cairo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace canvas {

namespace {

std::uint8_t unit_to_byte(double v) noexcept {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 1) return 255;
  return static_cast<std::uint8_t>(std::lround(v * 255.0));
}

// A broken promise of this library (a copy that could not get memory): the
// message goes to standard error and the process stops.
[[noreturn]] void panic(const std::string& message) noexcept {
  std::fprintf(stderr, "canvas: panic: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Largest side accepted: cairo's own limit for image surfaces.
constexpr int max_side = 32767;

// "<what> size W x H is out of range" for a side below 1 or above max_side.
std::optional<std::string> size_error(const char* what, int width, int height) {
  if (width >= 1 && height >= 1 && width <= max_side && height <= max_side) return std::nullopt;
  return std::string(what) + " size " + std::to_string(width) + " x " + std::to_string(height) +
         " is out of range";
}

}  // namespace

std::uint32_t premultiply(const Color& c) noexcept {
  const double a = std::clamp(std::isnan(c.a) ? 0.0 : c.a, 0.0, 1.0);
  const std::uint32_t A = unit_to_byte(a);
  const std::uint32_t R = unit_to_byte(c.r * a);
  const std::uint32_t G = unit_to_byte(c.g * a);
  const std::uint32_t B = unit_to_byte(c.b * a);
  return (A << 24) | (std::min(R, A) << 16) | (std::min(G, A) << 8) | std::min(B, A);
}

void Picture::populate() noexcept {
  if (empty()) return;
  flush();
  canvas::populate(row(0), static_cast<std::size_t>(stride()) * static_cast<std::size_t>(height()));
}

void populate(void* data, std::size_t bytes) noexcept {
  const long page = sysconf(_SC_PAGESIZE);
  if (data == nullptr || page <= 0) return;
  const auto p = static_cast<std::uintptr_t>(page);
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + p - 1) & ~(p - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(p - 1);
  if (end <= first) return;
#ifdef MADV_POPULATE_WRITE
  (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
  // A read of each page: a hypervisor that shadows page tables fills its own
  // entry at a page's first use, here rather than in the first draw.
  std::uint8_t sum = 0;
  for (std::uintptr_t at = first; at < end; at += p) sum ^= *reinterpret_cast<const volatile std::uint8_t*>(at);
  static std::atomic<std::uint8_t> sink{0};
  sink.store(sum, std::memory_order_relaxed);
}

Color unpremultiply(std::uint32_t w) noexcept {
  const double a = alpha_of(w) / 255.0;
  if (a == 0) return {0, 0, 0, 0};
  return {std::min(red_of(w) / 255.0 / a, 1.0), std::min(green_of(w) / 255.0 / a, 1.0),
          std::min(blue_of(w) / 255.0 / a, 1.0), a};
}

// ---- detail::Surface ----

namespace detail {

namespace {

// A surface made over a block of the shared cache holds the block under this
// key; the block goes back to the cache when the surface is destroyed.
const cairo_user_data_key_t block_key{};

void give_block(void* held) {
  auto* block = static_cast<BlockCache::Block*>(held);
  BlockCache::shared().give(*block);
  delete block;
}

}  // namespace

std::expected<Surface, std::string> Surface::make(Format format, int width, int height) {
  const cairo_format_t f = format == Format::A8 ? CAIRO_FORMAT_A8 : CAIRO_FORMAT_ARGB32;
  const int stride = width >= 1 && height >= 1 ? cairo_format_stride_for_width(f, width) : -1;
  const std::size_t bytes = stride > 0 ? static_cast<std::size_t>(stride) * static_cast<std::size_t>(height) : 0;
  if (bytes < BlockCache::MAP_BYTES) return adopt(cairo_image_surface_create(f, width, height), width, height);

  // A large buffer in a mapping of its own (see BlockCache), handed to cairo
  // as memory it does not own.
  const std::string no_memory = cairo_status_to_string(CAIRO_STATUS_NO_MEMORY);
  BlockCache& cache = BlockCache::shared();
  const std::optional<BlockCache::Block> block = cache.take(bytes, true);
  if (!block) return std::unexpected(no_memory);
  auto* held = new (std::nothrow) BlockCache::Block(*block);
  if (held == nullptr) {
    cache.give(*block);
    return std::unexpected(no_memory);
  }
  cairo_surface_t* s = cairo_image_surface_create_for_data(static_cast<unsigned char*>(block->data), f, width,
                                                           height, stride);
  cairo_status_t status = cairo_surface_status(s);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_set_user_data(s, &block_key, held, give_block);
  if (status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    cache.give(*block);
    delete held;
    return std::unexpected(cairo_status_to_string(status));
  }
  return Surface(s, width, height, stride, block->bytes);
}

std::expected<Surface, std::string> Surface::wrap(std::uint32_t* pixels, int width, int height,
                                                  int stride) {
  return adopt(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels),
                                                   CAIRO_FORMAT_ARGB32, width, height, stride),
               width, height);
}

std::expected<Surface, std::string> Surface::adopt(cairo_surface_t* s, int width, int height) {
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    std::string msg = cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return std::unexpected(std::move(msg));
  }
  const int stride = cairo_image_surface_get_stride(s);
  return Surface(s, width, height, stride, static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
}

namespace {

// A reshaped surface holds the surface that owns the storage under this key.
const cairo_user_data_key_t owner_key{};

void release_owner(void* owner) { cairo_surface_destroy(static_cast<cairo_surface_t*>(owner)); }

}  // namespace

std::optional<Surface> Surface::reshape(Surface& spare, int width, int height) noexcept {
  if (spare.empty() || width < 1 || height < 1 || width > max_side || height > max_side) return std::nullopt;
  if (cairo_image_surface_get_format(spare.surface_) != CAIRO_FORMAT_ARGB32) return std::nullopt;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  if (stride <= 0 || static_cast<std::size_t>(stride) * static_cast<std::size_t>(height) > spare.capacity_)
    return std::nullopt;
  spare.flush();
  unsigned char* data = cairo_image_surface_get_data(spare.surface_);
  // The owner of the storage: the spare itself, or the one it was shaped from
  // (so that a chain of reshapes holds one owner, not every shape before).
  cairo_surface_t* owner = static_cast<cairo_surface_t*>(cairo_surface_get_user_data(spare.surface_, &owner_key));
  if (owner != nullptr) cairo_surface_reference(owner);
  else owner = cairo_surface_reference(spare.surface_);
  cairo_surface_t* s = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, width, height, stride);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_set_user_data(s, &owner_key, owner, release_owner) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    cairo_surface_destroy(owner);
    return std::nullopt;
  }
  const std::size_t capacity = spare.capacity_;
  spare = Surface();
  return Surface(s, width, height, stride, capacity);
}

Surface::~Surface() {
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
}

Surface::Surface(const Surface& other) {
  if (other.empty()) return;
  const bool a8 = cairo_image_surface_get_format(other.surface_) == CAIRO_FORMAT_A8;
  auto copy = make(a8 ? Format::A8 : Format::Argb32, other.width_, other.height_);
  // A copy constructor has no way to report failure, and an empty picture in
  // place of the copy would be drawn as nothing without a word.
  if (!copy) panic("picture copy of " + std::to_string(other.width_) + " x " + std::to_string(other.height_) + ": " +
                   copy.error());
  other.flush();
  const std::size_t row_bytes = static_cast<std::size_t>(other.width_) * (a8 ? 1 : 4);
  for (int y = 0; y < other.height_; ++y) std::memcpy(copy->row(y), other.row(y), row_bytes);
  copy->mark_dirty();
  *this = std::move(*copy);
}

Surface& Surface::operator=(const Surface& other) {
  if (this != &other) {
    Surface tmp(other);
    *this = std::move(tmp);
  }
  return *this;
}

Surface::Surface(Surface&& o) noexcept
    : surface_(std::exchange(o.surface_, nullptr)),
      width_(std::exchange(o.width_, 0)),
      height_(std::exchange(o.height_, 0)),
      stride_(std::exchange(o.stride_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

Surface& Surface::operator=(Surface&& o) noexcept {
  if (this != &o) {
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    surface_ = std::exchange(o.surface_, nullptr);
    width_ = std::exchange(o.width_, 0);
    height_ = std::exchange(o.height_, 0);
    stride_ = std::exchange(o.stride_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

unsigned char* Surface::row(int y) const noexcept {
  return cairo_image_surface_get_data(surface_) + static_cast<std::ptrdiff_t>(y) * stride_;
}

void Surface::mark_dirty() noexcept {
  if (surface_ != nullptr) cairo_surface_mark_dirty(surface_);
}

void Surface::flush() const noexcept {
  if (surface_ != nullptr) cairo_surface_flush(surface_);
}

}  // namespace detail

// ---- Picture ----

std::expected<Picture, std::string> Picture::make(int width, int height) {
  if (auto e = size_error("picture", width, height)) return std::unexpected(std::move(*e));
  auto s = detail::Surface::make(detail::Surface::Format::Argb32, width, height);
  if (!s)
    return std::unexpected("picture of " + std::to_string(width) + " x " + std::to_string(height) +
                           ": " + s.error());
  return Picture(std::move(*s));
}

std::expected<Picture, std::string> Picture::wrap(std::uint32_t* pixels, int width, int height,
                                                  int stride) {
  if (pixels == nullptr) return std::unexpected("picture memory is null");
  if (auto e = size_error("picture", width, height)) return std::unexpected(std::move(*e));
  if (stride % 4 != 0 || stride < 4 * width)
    return std::unexpected("picture stride " + std::to_string(stride) + " does not fit width " +
                           std::to_string(width));
  auto s = detail::Surface::wrap(pixels, width, height, stride);
  if (!s) return std::unexpected("wrapped picture: " + s.error());
  return Picture(std::move(*s));
}

std::expected<Picture, std::string> Picture::reuse(Picture& spare, int width, int height) {
  if (auto s = detail::Surface::reshape(spare.s_, width, height)) return Picture(std::move(*s));
  return make(width, height);
}

bool Picture::fits(int width, int height) const noexcept {
  if (empty() || width < 1 || height < 1 || width > max_side || height > max_side) return false;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  return stride > 0 && static_cast<std::size_t>(stride) * static_cast<std::size_t>(height) <= s_.capacity() &&
         cairo_image_surface_get_format(surface()) == CAIRO_FORMAT_ARGB32;
}

std::uint32_t* Picture::row(int y) noexcept { return reinterpret_cast<std::uint32_t*>(s_.row(y)); }

const std::uint32_t* Picture::row(int y) const noexcept {
  return reinterpret_cast<const std::uint32_t*>(s_.row(y));
}

std::span<std::uint32_t> Picture::words() noexcept {
  if (empty()) return {};
  return {row(0), static_cast<std::size_t>(stride() / 4) * static_cast<std::size_t>(height())};
}

std::span<const std::uint32_t> Picture::words() const noexcept {
  if (empty()) return {};
  return {row(0), static_cast<std::size_t>(stride() / 4) * static_cast<std::size_t>(height())};
}

std::uint32_t Picture::pixel(int x, int y) const noexcept {
  if (empty() || x < 0 || y < 0 || x >= width() || y >= height()) return 0;
  flush();
  return row(y)[x];
}

void Picture::clear() noexcept { fill_rect(0, 0, width(), height(), Color{0, 0, 0, 0}); }

void Picture::fill(const Color& c) noexcept { fill_rect(0, 0, width(), height(), c); }

void Picture::fill_rect(int x0, int y0, int x1, int y1, const Color& c) noexcept {
  if (empty()) return;
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, width());
  y1 = std::min(y1, height());
  if (x0 >= x1 || y0 >= y1) return;
  flush();
  const std::uint32_t w = premultiply(c);
  for (int y = y0; y < y1; ++y) std::fill(row(y) + x0, row(y) + x1, w);
  mark_dirty();
}

// ---- Mask ----

std::expected<Mask, std::string> Mask::make(int width, int height) {
  if (auto e = size_error("mask", width, height)) return std::unexpected(std::move(*e));
  auto s = detail::Surface::make(detail::Surface::Format::A8, width, height);
  if (!s) return std::unexpected("mask: " + s.error());
  return Mask(std::move(*s));
}

std::uint8_t* Mask::row(int y) noexcept { return s_.row(y); }

const std::uint8_t* Mask::row(int y) const noexcept { return s_.row(y); }

std::uint8_t Mask::value(int x, int y) const noexcept {
  if (empty() || x < 0 || y < 0 || x >= width() || y >= height()) return 0;
  flush();
  return row(y)[x];
}

void Mask::clear() noexcept {
  if (empty()) return;
  flush();
  for (int y = 0; y < height(); ++y) std::memset(row(y), 0, static_cast<std::size_t>(width()));
  mark_dirty();
}

}  // namespace canvas
