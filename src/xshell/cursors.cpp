#include "xshell/cursors.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace xshell {

namespace {

const CursorLibrary* open_library() noexcept {
  // RTLD_LOCAL: its symbols stay out of the host's namespace. The handle is
  // never closed: cursors it made may outlive any one window.
  void* handle = ::dlopen("libxcb-cursor.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  static CursorLibrary library;
  library.context_new = reinterpret_cast<decltype(library.context_new)>(::dlsym(handle, "xcb_cursor_context_new"));
  library.load_cursor = reinterpret_cast<decltype(library.load_cursor)>(::dlsym(handle, "xcb_cursor_load_cursor"));
  library.context_free =
      reinterpret_cast<decltype(library.context_free)>(::dlsym(handle, "xcb_cursor_context_free"));
  if (!library.context_new || !library.load_cursor || !library.context_free) return nullptr;
  return &library;
}

struct Glyph {
  std::string_view name;
  std::uint16_t glyph;  // even index of the shape in the core "cursor" font; the mask is glyph + 1
};

// The core font has no diagonal double arrow; the resize corner sits at the
// panel's bottom right, so its corner shape stands in.
constexpr std::array<Glyph, 6> GLYPHS{{
    {"bd_double_arrow", 14},      // bottom_right_corner
    {"bottom_right_corner", 14},
    {"left_ptr", 68},
    {"sb_h_double_arrow", 108},
    {"sb_v_double_arrow", 116},
    {"xterm", 152},
}};

} // namespace

const CursorLibrary* system_cursor_library() noexcept {
  static const CursorLibrary* library = open_library();
  return library;
}

std::optional<std::uint16_t> core_cursor_glyph(std::string_view name) noexcept {
  const auto* g = std::find_if(GLYPHS.begin(), GLYPHS.end(), [&](const Glyph& x) { return x.name == name; });
  if (g == GLYPHS.end()) return std::nullopt;
  return g->glyph;
}

Cursors::Cursors(xcb_connection_t* connection, xcb_screen_t* screen, const CursorLibrary* library)
    : connection_(connection), library_(library) {
  if (library_ && library_->context_new(connection_, screen, &context_) < 0) context_ = nullptr;
}

Cursors::~Cursors() {
  for (const auto& [name, cursor] : cache_)
    if (cursor != XCB_NONE) xcb_free_cursor(connection_, cursor);
  if (font_ != XCB_NONE) xcb_close_font(connection_, font_);
  if (context_) library_->context_free(context_);
}

xcb_cursor_t Cursors::get(std::string_view name) {
  if (name.empty()) return XCB_NONE;
  auto found = cache_.find(name);
  if (found == cache_.end()) {
    const std::string key(name);
    const xcb_cursor_t cursor = context_ ? library_->load_cursor(context_, key.c_str()) : core(name);
    found = cache_.emplace(key, cursor).first;
  }
  return found->second;
}

xcb_cursor_t Cursors::core(std::string_view name) {
  using Error = std::unique_ptr<xcb_generic_error_t, decltype(&std::free)>;
  const auto glyph = core_cursor_glyph(name);
  if (!glyph) return XCB_NONE;
  // A round trip per request, once per name: a server without the font
  // refuses, and the parent's cursor is then the one shown.
  if (!font_tried_) {
    font_tried_ = true;
    constexpr std::string_view font_name = "cursor";
    const xcb_font_t font = xcb_generate_id(connection_);
    const Error error{xcb_request_check(connection_,
                                        xcb_open_font_checked(connection_, font,
                                                              static_cast<std::uint16_t>(font_name.size()),
                                                              font_name.data())),
                      &std::free};
    if (!error) font_ = font;
  }
  if (font_ == XCB_NONE) return XCB_NONE;
  // Black on white, as the server's own default cursor.
  const xcb_cursor_t cursor = xcb_generate_id(connection_);
  const Error error{xcb_request_check(connection_, xcb_create_glyph_cursor_checked(
                                                       connection_, cursor, font_, font_, *glyph,
                                                       static_cast<std::uint16_t>(*glyph + 1), 0, 0, 0,
                                                       0xFFFF, 0xFFFF, 0xFFFF)),
                    &std::free};
  return error ? XCB_NONE : cursor;
}

} // namespace xshell
