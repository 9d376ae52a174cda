#pragma once
// Named pointer cursors. The themed cursors come from the X cursor library
// (libxcb-cursor), loaded at run time when the system has it, so that the
// module opens on desktops without it; there, and when the library cannot be
// set up, the names we use are drawn from the X server's core cursor font.
//
// Window thread only (one `Cursors` per window connection).
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace xshell {

// The entry points of the X cursor library that we call.
struct CursorLibrary {
  int (*context_new)(xcb_connection_t*, xcb_screen_t*, void** context) = nullptr;
  xcb_cursor_t (*load_cursor)(void* context, const char* name) = nullptr;
  void (*context_free)(void* context) = nullptr;
};

// The library of the system ("libxcb-cursor.so.0"), opened once per process
// and kept; null when it is missing or lacks one of the entry points.
const CursorLibrary* system_cursor_library() noexcept;

// The glyph of the core cursor font that stands for a cursor name, if any.
std::optional<std::uint16_t> core_cursor_glyph(std::string_view name) noexcept;

class Cursors {
public:
  // `library` null: core cursors only.
  Cursors(xcb_connection_t* connection, xcb_screen_t* screen, const CursorLibrary* library);
  ~Cursors();
  Cursors(const Cursors&) = delete;
  Cursors& operator=(const Cursors&) = delete;

  // The cursor of that name, created on first use and kept until the
  // `Cursors` ends; XCB_NONE (the parent's cursor) for an empty name or one
  // that neither the theme nor the core font has.
  xcb_cursor_t get(std::string_view name);

  // True when the themed library is in use.
  bool themed() const noexcept { return context_ != nullptr; }

private:
  xcb_cursor_t core(std::string_view name);

  xcb_connection_t* connection_;
  const CursorLibrary* library_;
  void* context_ = nullptr;
  xcb_font_t font_ = XCB_NONE;  // the core cursor font, opened on first use
  bool font_tried_ = false;
  std::map<std::string, xcb_cursor_t, std::less<>> cache_;
};

} // namespace xshell
