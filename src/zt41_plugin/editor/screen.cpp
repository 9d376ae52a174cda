/*
 * Works out how large a window may be by asking the X server for its monitors, the pointer and the
 * work area, and reducing them to one size. usable_on opens the connection, finds the root window
 * of the display's screen, runs the three queries on it and passes their results to choose, which
 * does arithmetic only and needs no server. A query that fails yields an empty list or none
 * instead of an error, so choose falls back step by step, in the end to the whole screen. Only a
 * connection in error or a missing screen leaves the caller without a size.
 */
#include "zt41_plugin/editor/screen.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "xshell/connect.hpp"

namespace zt41_plugin::editor::screen {

namespace {

// XCB hands out replies as malloc'd memory that the caller owns, so they must go back through
// free, not delete.
struct Free {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

std::vector<Box> monitors(xcb_connection_t* c, xcb_window_t root) {
  std::vector<Box> found;
  // This data is cached by the connection and belongs to it, so it is not wrapped in Reply and
  // must not be freed.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || !ext->present) return found;
  // RandR expects a client to announce its version before other requests; the monitor list belongs
  // to 1.5. With a null error pointer, a refused request simply shows up as a null reply.
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (!version) return found;
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!reply) return found;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    found.push_back({it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
  }
  return found;
}

std::optional<std::pair<std::int64_t, std::int64_t>> pointer(xcb_connection_t* c, xcb_window_t root) {
  Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
  if (!reply) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>{reply->root_x, reply->root_y};
}

std::optional<Box> work_area(xcb_connection_t* c, xcb_window_t root) {
  static constexpr char name[] = "_NET_WORKAREA";
  // The 1 asks only for an existing atom: if nobody has interned the name, the answer is
  // XCB_ATOM_NONE and nothing is created on the server.
  Reply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
  Reply<xcb_get_property_reply_t> prop(xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_CARDINAL, 0, 4), nullptr));
  // Four 32-bit values make 16 bytes. A shorter property or another format is refused before the
  // values are read.
  if (!prop || prop->format != 32 || xcb_get_property_value_length(prop.get()) != 16) return std::nullopt;
  const auto* v = static_cast<const std::int32_t*>(xcb_get_property_value(prop.get()));
  if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0) return std::nullopt;
  return Box{v[0], v[1], v[2], v[3], false};
}

} // namespace

std::optional<std::pair<double, double>> usable_on(const std::string& display, std::optional<double> scale) {
  int number = 0;
  xcb_connection_t* c = xshell::open_connection(display, &number);
  // Owns the connection before the error check, so that the early returns below disconnect it too.
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(c, xcb_disconnect);
  if (xcb_connection_has_error(c) != 0) return std::nullopt;
  // The screen the display name chose (":0.1" is the second), not the first.
  const xcb_screen_t* screen = nullptr;
  int index = 0;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it), ++index) {
    if (index == number) {
      screen = it.data;
      break;
    }
  }
  if (screen == nullptr) return std::nullopt;
  const xcb_window_t root = screen->root;

  // Asked in this order: the monitors, the pointer, the work area.
  const std::vector<Box> found = monitors(c, root);
  const auto at = pointer(c, root);
  const auto area = work_area(c, root);
  const auto [width, height] = choose(found, at, area, Box{0, 0, screen->width_in_pixels, screen->height_in_pixels, false});
  // A missing, infinite, NaN, zero or negative scale counts as 1, which keeps the divisions sound.
  // At scale 2, 2560 x 1400 physical pixels become 1280 x 700.
  const double f = scale && std::isfinite(*scale) && *scale > 0 ? *scale : 1.0;
  return std::pair<double, double>{static_cast<double>(width) / f, static_cast<double>(height) / f};
}

std::pair<std::int64_t, std::int64_t> choose(const std::vector<Box>& monitors,
                                             std::optional<std::pair<std::int64_t, std::int64_t>> pointer,
                                             std::optional<Box> work_area, Box whole) {
  const Box* pick = nullptr;
  if (pointer) {
    for (const Box& m : monitors) {
      // The right and bottom edges are exclusive: with monitors at x 0 and 1920, each 1920 wide, a
      // pointer at 1920 is on the second only.
      if (m.x <= pointer->first && pointer->first < m.x + m.width && m.y <= pointer->second &&
          pointer->second < m.y + m.height) {
        pick = &m;
        break;
      }
    }
  }
  if (pick == nullptr) {
    for (const Box& m : monitors) {
      if (m.primary) {
        pick = &m;
        break;
      }
    }
  }
  if (pick == nullptr && !monitors.empty()) pick = &monitors.front();
  Box chosen = pick != nullptr ? *pick : whole;
  if (work_area) {
    const std::int64_t left = std::max(work_area->x, chosen.x);
    const std::int64_t top = std::max(work_area->y, chosen.y);
    const std::int64_t right = std::min(work_area->x + work_area->width, chosen.x + chosen.width);
    const std::int64_t bottom = std::min(work_area->y + work_area->height, chosen.y + chosen.height);
    // For a monitor 2560 x 1440 at (1920, 0) and a work area 4480 x 1400 at (0, 0), the overlap
    // runs from 1920 to 4480 and 0 to 1400, giving 2560 x 1400. Without an overlap the monitor
    // keeps its full size.
    if (right - left > 0 && bottom - top > 0) {
      chosen.width = right - left;
      chosen.height = bottom - top;
    }
  }
  return {chosen.width, chosen.height};
}

std::optional<std::pair<double, double>> usable(std::optional<double> scale) { return usable_on({}, scale); }

} // namespace zt41_plugin::editor::screen
