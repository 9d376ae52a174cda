// zt41-host gui: opens a module's editor in a top-level X11 window of its
// own, drives it through XTest as a user would, and reports what the host
// hears: the window, resize requests, parameter gestures and, at the end,
// every parameter's normalized value.
#include "commands.hpp"
#include "host.hpp"
#include "wav.hpp"
#include "vst3_instance.hpp"
#include "watcher.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <cairo.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas/picture.hpp"

namespace zt41_host {
namespace {

namespace ext = hostwire::wrapper::clap;
using Clock = std::chrono::steady_clock;

struct Action {
  enum class Kind { Click, RightClick, Drag, Hold, Press, Move, Key, Type, Cc, Wait, WaitKeys, Screenshot, HostSize, Close, SizeDrag } kind;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int ms = 0;
  // SizeDrag: the steps, and whether the host drags (else the resize corner).
  int steps = 0;
  bool by_host = false;
  std::string text;
  int channel = 0, cc = 0, value = 0;
  bool remapped = false;  // Type: as `xdotool type` does (see type_remapped)
  bool keys = true;       // WaitKeys: until the editor's window takes keys, or no longer does
};

struct Options {
  std::optional<std::uint32_t> width;
  std::optional<double> scale;
  // How the host answers the editor's size requests: at once, never, 200 ms
  // late, by following the editor's window (it sizes its own only once the
  // editor's has changed, as a container that follows its child), or the
  // first request `late_once` late (a load spike) and every later one at once.
  enum class Resize { Accept, Refuse, Later, Follow, LateOnce } resize = Resize::Accept;
  // By default after the editor's wait for the host's window has run out
  // (1 s), close enough after it to pass for a container following its child.
  std::chrono::milliseconds late_once{1100};
  std::optional<std::string> audio, state_out;
  // Number parameters set in the state loaded before the editor opens.
  std::vector<std::pair<std::string, double>> params;
  std::vector<Action> actions;
  // Where the frames captured during a size drag are written as PNG files.
  std::optional<std::string> capture_dir;
  // The host's window takes key presses and has the keyboard focus (as a
  // window manager gives it); each press it gets is reported.
  bool host_keys = false;
  // Keys pressed once the editor is closed (after --close).
  std::vector<std::string> closed_keys;
};

bool milliseconds(std::string_view text, int& ms);
std::optional<std::uint32_t> keysym_of(std::string_view name);

// How late the host of `--resize later` answers every request.
constexpr auto LATER = std::chrono::milliseconds(200);

// The host's answer to a size request, as the report names it.
const char* answer_word(Options::Resize r) {
  switch (r) {
    case Options::Resize::Accept: return "accepted";
    case Options::Resize::Refuse: return "refused";
    case Options::Resize::Later: return "later";
    case Options::Resize::Follow: return "follow";
    case Options::Resize::LateOnce: return "late-once";
  }
  return "accepted";
}
bool numbers(std::string_view text, char sep, double& a, double& b);

// "N:DX,DY:MS": N steps (1..200) of DX, DY logical pixels, MS (1..10000) apart.
bool size_drag(std::string_view v, Action& act) {
  const auto a = v.find(':');
  const auto b = a == std::string_view::npos ? a : v.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  int n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + a, n);
  if (ec != std::errc{} || end != v.data() + a || n < 1 || n > 200) return false;
  act.steps = n;
  return numbers(v.substr(a + 1, b - a - 1), ',', act.x1, act.y1) && std::fabs(act.x1) <= 1000 &&
         std::fabs(act.y1) <= 1000 && milliseconds(v.substr(b + 1), act.ms) && act.ms >= 1 && act.ms <= 10000;
}

// Two window coordinates "A<sep>B"; each finite and within ±100000 logical
// pixels, so scaled pixel positions always fit an int.
bool numbers(std::string_view text, char sep, double& a, double& b) {
  const auto at = text.find(sep);
  if (at == std::string_view::npos) return false;
  const std::string first(text.substr(0, at)), second(text.substr(at + 1));
  char* end = nullptr;
  a = std::strtod(first.c_str(), &end);
  if (end == first.c_str() || *end != 0 || !std::isfinite(a) || std::fabs(a) > 1e5) return false;
  b = std::strtod(second.c_str(), &end);
  return end != second.c_str() && *end == 0 && std::isfinite(b) && std::fabs(b) <= 1e5;
}

// A wait in milliseconds: digits only, at most ten minutes.
bool milliseconds(std::string_view text, int& ms) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  return ec == std::errc{} && end == text.data() + text.size() && ms >= 0 && ms <= 600000;
}

std::optional<Options> parse(const std::vector<std::string_view>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (i + 1 >= args.size()) {
      std::cerr << "gui: " << a << " needs a value\n";
      return std::nullopt;
    }
    const std::string_view v = args[++i];
    const std::string value(v);
    Action act{};
    bool ok = true;
    if (a == "--width") {
      const long w = std::strtol(value.c_str(), nullptr, 10);
      ok = w > 0 && w < 100000;
      o.width = static_cast<std::uint32_t>(w);
    } else if (a == "--scale") {
      const double f = std::strtod(value.c_str(), nullptr);
      ok = std::isfinite(f) && f > 0 && f <= 8;
      o.scale = f;
    } else if (a == "--resize") {
      if (v == "accept") o.resize = Options::Resize::Accept;
      else if (v == "refuse") o.resize = Options::Resize::Refuse;
      else if (v == "later") o.resize = Options::Resize::Later;
      else if (v == "follow") o.resize = Options::Resize::Follow;
      else if (v == "late-once") o.resize = Options::Resize::LateOnce;
      else if (v.starts_with("late-once:")) {
        // How late the first request is answered: 1..10000 ms.
        int ms = 0;
        ok = milliseconds(v.substr(10), ms) && ms >= 1 && ms <= 10000;
        o.resize = Options::Resize::LateOnce;
        o.late_once = std::chrono::milliseconds(ms);
      }
      else ok = false;
    } else if (a == "--audio") {
      o.audio = value;
    } else if (a == "--state-out") {
      o.state_out = value;
    } else if (a == "--state-param") {
      const auto eq = value.find('=');
      char* end = nullptr;
      const double x = eq == std::string::npos ? 0.0 : std::strtod(value.c_str() + eq + 1, &end);
      ok = eq != std::string::npos && eq > 0 && end != value.c_str() + eq + 1 && *end == 0 && std::isfinite(x);
      if (ok) o.params.emplace_back(value.substr(0, eq), x);
    } else if (a == "--click" || a == "--right-click") {
      act.kind = a == "--click" ? Action::Kind::Click : Action::Kind::RightClick;
      ok = numbers(v, ',', act.x1, act.y1);
      o.actions.push_back(act);
    } else if (a == "--drag") {
      act.kind = Action::Kind::Drag;
      const auto colon = v.find(':');
      ok = colon != std::string_view::npos && numbers(v.substr(0, colon), ',', act.x1, act.y1) &&
           numbers(v.substr(colon + 1), ',', act.x2, act.y2);
      o.actions.push_back(act);
    } else if (a == "--hold") {
      act.kind = Action::Kind::Hold;
      const auto colon = v.find(':');
      ok = colon != std::string_view::npos && numbers(v.substr(0, colon), ',', act.x1, act.y1);
      if (ok) {
        ok = milliseconds(v.substr(colon + 1), act.ms);
      }
      o.actions.push_back(act);
    } else if (a == "--press") {
      act.kind = Action::Kind::Press;
      ok = numbers(v, ',', act.x1, act.y1);
      o.actions.push_back(act);
    } else if (a == "--move") {
      act.kind = Action::Kind::Move;
      ok = numbers(v, ',', act.x1, act.y1);
      o.actions.push_back(act);
    } else if (a == "--close") {
      act.kind = Action::Kind::Close;
      ok = milliseconds(value, act.ms);
      o.actions.push_back(act);
    } else if (a == "--key" || a == "--type") {
      act.kind = a == "--key" ? Action::Kind::Key : Action::Kind::Type;
      act.text = value;
      o.actions.push_back(act);
    } else if (a == "--type-remapped") {
      act.kind = Action::Kind::Type;
      act.remapped = true;
      act.text = value;
      o.actions.push_back(act);
    } else if (a == "--cc") {
      act.kind = Action::Kind::Cc;
      ok = std::sscanf(value.c_str(), "%d,%d,%d", &act.channel, &act.cc, &act.value) == 3 && act.channel >= 1 &&
           act.channel <= 16 && act.cc >= 0 && act.cc <= 127 && act.value >= 0 && act.value <= 127;
      o.actions.push_back(act);
    } else if (a == "--wait" || a == "--wait-keys" || a == "--wait-no-keys") {
      act.kind = a == "--wait" ? Action::Kind::Wait : Action::Kind::WaitKeys;
      act.keys = a == "--wait-keys";
      ok = milliseconds(value, act.ms);
      o.actions.push_back(act);
    } else if (a == "--host-size") {
      act.kind = Action::Kind::HostSize;
      ok = numbers(v, ',', act.x1, act.y1) && act.x1 >= 1 && act.y1 >= 1 && act.x1 < 100000 && act.y1 < 100000;
      o.actions.push_back(act);
    } else if (a == "--resize-drag" || a == "--host-drag") {
      act.kind = Action::Kind::SizeDrag;
      act.by_host = a == "--host-drag";
      ok = size_drag(v, act);
      o.actions.push_back(act);
    } else if (a == "--capture-dir") {
      o.capture_dir = value;
    } else if (a == "--host-keys") {
      ok = value == "on" || value == "off";
      o.host_keys = value == "on";
    } else if (a == "--closed-key") {
      ok = keysym_of(value).has_value();
      o.closed_keys.push_back(value);
    } else if (a == "--screenshot") {
      act.kind = Action::Kind::Screenshot;
      act.text = value;
      o.actions.push_back(act);
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "gui: bad argument " << a << " " << v << "\n";
      return std::nullopt;
    }
  }
  for (std::size_t i = 0; i + 1 < o.actions.size(); ++i) {
    if (o.actions[i].kind == Action::Kind::Close) {
      std::cerr << "gui: --close ends the actions\n";
      return std::nullopt;
    }
  }
  return o;
}

// The keysym of a key name (X names and the shell's: "Enter", "Escape", ...)
// or of one Latin-1 character.
std::optional<std::uint32_t> keysym_of(std::string_view name) {
  static const std::map<std::string_view, std::uint32_t> named{
      {"Enter", 0xff0d},     {"Return", 0xff0d},   {"Escape", 0xff1b},   {"BackSpace", 0xff08},
      {"Backspace", 0xff08}, {"Tab", 0xff09},      {"Left", 0xff51},     {"Up", 0xff52},
      {"Right", 0xff53},     {"Down", 0xff54},     {"Home", 0xff50},     {"End", 0xff57},
      {"Page_Up", 0xff55},   {"PageUp", 0xff55},   {"Page_Down", 0xff56}, {"PageDown", 0xff56},
      {"Delete", 0xffff},    {"space", 0x20},      {"minus", 0x2d},      {"period", 0x2e}};
  if (const auto it = named.find(name); it != named.end()) return it->second;
  if (name.size() == 1 && static_cast<unsigned char>(name[0]) >= 0x20) return static_cast<unsigned char>(name[0]);
  return std::nullopt;
}

class Display {
public:
  bool open() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return false;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c_, &xcb_test_id);
    return screen_ != nullptr && xtest != nullptr && xtest->present;
  }
  ~Display() {
    if (c_) xcb_disconnect(c_);
  }
  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return screen_->root; }

  // A mapped top-level window at (0, 0) that no window manager moves. With
  // `keys` it takes key presses and has the keyboard focus, as a window
  // manager gives it (see `host_keys`).
  xcb_window_t top_level(std::uint32_t w, std::uint32_t h, bool keys = false) {
    const xcb_window_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen_->black_pixel, 1, keys ? std::uint32_t{XCB_EVENT_MASK_KEY_PRESS} : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, 0, 0, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, id);
    sync();
    if (keys) {
      xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, id, XCB_CURRENT_TIME);
      sync();
    }
    return id;
  }
  // Reports each key press the host's window `top` was sent since the last
  // call: "host-key KEYCODE KEYSYM" (the key's unshifted keysym as the map
  // has it now; 0 for none).
  void host_keys(xcb_window_t top, const std::function<void(const std::string&)>& say) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS && k->event == top) {
        std::uint32_t sym = 0;
        if (auto* map = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, k->detail, 1), nullptr)) {
          if (xcb_get_keyboard_mapping_keysyms_length(map) > 0) sym = xcb_get_keyboard_mapping_keysyms(map)[0];
          std::free(map);
        }
        say("host-key " + std::to_string(k->detail) + " " + std::to_string(sym));
      }
      std::free(e);
    }
  }
  void resize(xcb_window_t w, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t values[] = {width, height};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  std::vector<xcb_window_t> children(xcb_window_t parent) {
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, parent), nullptr);
    if (tree == nullptr) return {};
    const xcb_window_t* w = xcb_query_tree_children(tree);
    std::vector<xcb_window_t> out(w, w + xcb_query_tree_children_length(tree));
    std::free(tree);
    return out;
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size(xcb_window_t w) {
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    if (g == nullptr) return std::nullopt;
    std::pair<std::uint32_t, std::uint32_t> out{g->width, g->height};
    std::free(g);
    return out;
  }

  void move(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    sync();
  }
  void button(std::uint8_t b, bool down) {
    xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
  }
  // Presses and releases the key of `keysym` (with Shift when the keysym
  // sits in the shifted column); false when no key types it.
  bool key(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const std::uint8_t first = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
    auto* map = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, first, count), nullptr);
    if (map == nullptr) return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    std::optional<std::uint8_t> code;
    bool shifted = false;
    std::optional<std::uint8_t> shift_code;
    for (int k = 0; k < count; ++k) {
      for (int col = 0; col < std::min(per, 2); ++col) {
        const xcb_keysym_t s = syms[k * per + col];
        if (s == 0xffe1 && !shift_code) shift_code = static_cast<std::uint8_t>(first + k);
        if (!code && s == keysym) {
          code = static_cast<std::uint8_t>(first + k);
          shifted = col == 1;
        }
      }
    }
    std::free(map);
    if (!code) return false;
    if (shifted && shift_code) xcb_test_fake_input(c_, XCB_KEY_PRESS, *shift_code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_PRESS, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (shifted && shift_code) xcb_test_fake_input(c_, XCB_KEY_RELEASE, *shift_code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
    return true;
  }

  // A keycode the keyboard map gives no symbols; 0 when there is none.
  std::uint8_t spare_keycode() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const std::uint8_t first = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
    auto* map = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, first, count), nullptr);
    if (map == nullptr) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    std::uint8_t spare = 0;
    for (int k = count - 1; k >= 0 && spare == 0; --k) {
      bool empty = true;
      for (int col = 0; col < per; ++col) empty = empty && syms[k * per + col] == 0;
      if (empty) spare = static_cast<std::uint8_t>(first + k);
    }
    std::free(map);
    return spare;
  }
  // Gives `code` the keysym `sym` on both shift levels (0: no symbol).
  void map_key(std::uint8_t code, std::uint32_t sym) {
    const xcb_keysym_t syms[] = {sym, sym};
    xcb_change_keyboard_mapping(c_, 1, code, 2, syms);
    sync();
  }
  void press_release(std::uint8_t code) {
    xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
  }

  // Whether the window shows anything yet: the first frame of a large
  // editor can take seconds in a debug build, and input sent before it is
  // handled only once the frame is done (a press and its release together).
  bool drawn(xcb_window_t w) {
    auto* image = xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, 16, 16, ~0u), nullptr);
    if (image == nullptr) return false;
    bool any = false;
    const int n = xcb_get_image_data_length(image) / 4;
    const auto* words = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
    for (int i = 0; i < n && !any; ++i) any = (words[i] & 0xFFFFFF) != 0;
    std::free(image);
    return any;
  }

  // Whether the editor has marked its window as showing its full face.
  bool face_shown(xcb_window_t w) {
    auto* p = face_mark(w);
    if (p == nullptr) return false;
    const bool shown = xcb_get_property_value_length(p) >= 4;
    std::free(p);
    return shown;
  }
  // Whether any client selects the key presses of window `w`: the editor's
  // window does while something in it wants keys.
  bool takes_keys(xcb_window_t w) {
    auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    if (a == nullptr) return false;
    const bool keys = (a->all_event_masks & XCB_EVENT_MASK_KEY_PRESS) != 0;
    std::free(a);
    return keys;
  }
  // The count of faces the editor has shown in its window (its mark), 0 without one.
  std::uint32_t faces_shown(xcb_window_t w) {
    auto* p = face_mark(w);
    if (p == nullptr) return 0;
    std::uint32_t n = 0;
    if (xcb_get_property_value_length(p) >= 4) n = *static_cast<const std::uint32_t*>(xcb_get_property_value(p));
    std::free(p);
    return n;
  }

  // The window's pixels as a PNG file.
  bool screenshot(xcb_window_t w, const std::string& path) {
    const auto s = size(w);
    if (!s) return false;
    auto* image = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, static_cast<std::uint16_t>(s->first),
                          static_cast<std::uint16_t>(s->second), ~0u),
        nullptr);
    if (image == nullptr) return false;
    auto picture = canvas::Picture::make(static_cast<int>(s->first), static_cast<int>(s->second));
    bool ok = picture.has_value() && xcb_get_image_data_length(image) >= static_cast<int>(s->first * s->second * 4);
    if (ok) {
      const auto* words = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
      for (std::uint32_t y = 0; y < s->second; ++y)
        for (std::uint32_t x = 0; x < s->first; ++x)
          picture->row(static_cast<int>(y))[x] = 0xFF000000u | (words[y * s->first + x] & 0xFFFFFF);
      picture->mark_dirty();
      ok = cairo_surface_write_to_png(picture->surface(), path.c_str()) == CAIRO_STATUS_SUCCESS;
    }
    std::free(image);
    return ok;
  }

private:
  // The editor's mark on its window (the _ZT41_FACE_SHOWN property), to be freed; none without one.
  xcb_get_property_reply_t* face_mark(xcb_window_t w) {
    static constexpr std::string_view name = "_ZT41_FACE_SHOWN";
    auto* atom = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    if (atom == nullptr) return nullptr;
    const xcb_atom_t a = atom->atom;
    std::free(atom);
    if (a == XCB_ATOM_NONE) return nullptr;
    return xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, a, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// Waits (at most a minute each) until the editor's window shows its first
// frame and then its full face (the editor marks its window then), and says
// how long each took from `asked`: the moment the host gave the editor its
// parent window, which the editor's window is made and mapped in.
void time_opening(Display& display, xcb_window_t w, Clock::time_point asked,
                  const std::function<void(std::chrono::milliseconds)>& pump,
                  const std::function<void(const std::string&)>& say) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!display.drawn(w) && Clock::now() < until) pump(std::chrono::milliseconds(2));
  const auto first = Clock::now();
  while (!display.face_shown(w) && Clock::now() - first < std::chrono::seconds(60)) pump(std::chrono::milliseconds(2));
  const auto full = Clock::now();
  const auto ms = [asked](Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - asked).count());
  };
  say("opening first frame ms " + ms(first) + " full face ms " + ms(full));
}

// A number from /proc/self/status ("Threads", "VmRSS" in kB).
long status_number(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

// What the process holds once the editor is closed (the face kept for the
// next opening among it): "closed rss-mb N".
void say_closed_memory(const std::function<void(const std::string&)>& say) {
  say("closed rss-mb " + std::to_string(status_number("VmRSS") / 1024));
}

// ---- Size drags watched from outside ------------------------------------------
//
// A size drag (`--resize-drag`: the editor's resize corner dragged with the
// pointer; `--host-drag`: the host sizing its window and the editor's, then
// telling the editor, as a window manager drives a host) is watched by the
// watcher process (watcher.hpp), which captures the host's window every 20 ms
// and follows both windows' sizes. The drag is paced by what the watcher
// took, not by the clock alone: the next step is made only once this one has
// lasted its time, the watcher has captured it CAPTURES_A_STEP times and both
// windows have its size (or FOLLOW_LIMIT passed: a step not followed is the
// editor's fault, which the report shows). A machine too busy to capture a
// step within CAPTURE_LIMIT is reported as such ("drag N not captured: ..."),
// not as a drag with few captures.

constexpr int CAPTURES_A_STEP = 3;
constexpr auto FOLLOW_LIMIT = std::chrono::seconds(10);
constexpr auto CAPTURE_LIMIT = std::chrono::seconds(30);
// The face at the last size is built well within this after the last step
// on an idle machine; the drag settles no sooner.
constexpr auto SETTLE_AT_LEAST = std::chrono::milliseconds(1500);
constexpr auto SETTLE_LIMIT = std::chrono::seconds(60);

// What watches a drag: the watcher process and the host's window it captures.
struct DragWatch {
  Watcher* watcher = nullptr;
  xcb_window_t host = 0;
};

// Drags the window's size in `a.steps` steps, watched, then waits for the
// drag to settle and prints the watcher's report. `step(i)` makes step i
// (1-based) of the drag.
bool drag_with_captures(const Action& a, Display& display, xcb_window_t child, const DragWatch& watch,
                        const std::function<void(std::chrono::milliseconds)>& pump, const std::function<void(int)>& step,
                        const std::function<void(const std::string&)>& say) {
  if (watch.watcher == nullptr || !watch.watcher->watch(watch.host, child)) {
    std::cerr << "gui: the drag's watcher is not running\n";
    return false;
  }
  Watcher& w = *watch.watcher;
  pump(std::chrono::milliseconds(60));
  std::optional<std::string> not_captured;
  const auto wait = [&](const std::function<bool(Clock::duration)>& done, Clock::duration limit) {
    const auto from = Clock::now();
    while (!done(Clock::now() - from)) {
      if (Clock::now() - from >= limit) return false;
      pump(std::chrono::milliseconds(2));
      w.poll();
    }
    return true;
  };
  std::uint32_t faces_before_last = 0;
  for (int i = 1; i <= a.steps && !not_captured; ++i) {
    const auto before = display.size(watch.host);
    faces_before_last = display.faces_shown(child);
    w.step(i);
    step(i);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> reached;
    const auto followed = [&] {
      const auto host = display.size(watch.host);
      if (host && host != before && host == display.size(child)) reached = host;
      return reached.has_value();
    };
    bool given_up = false;
    const bool paced = wait(
        [&](Clock::duration t) {
          if (t < std::chrono::milliseconds(a.ms) || w.captures_of_step() < CAPTURES_A_STEP) return false;
          given_up = given_up || t >= FOLLOW_LIMIT;
          return followed() || given_up;
        },
        CAPTURE_LIMIT);
    if (reached) w.followed(i, reached->first, reached->second);
    if (!paced)
      not_captured = "step " + std::to_string(i) + " gave " + std::to_string(w.captures_of_step()) + " captures in " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(CAPTURE_LIMIT).count()) + " s";
  }
  if (!not_captured) {
    // Settled: the face shown after the last step, captured.
    std::optional<int> at_face;
    const bool settled = wait(
        [&](Clock::duration t) {
          if (!at_face && display.faces_shown(child) != faces_before_last) at_face = w.captures();
          return t >= SETTLE_AT_LEAST && at_face && w.captures() - *at_face >= CAPTURES_A_STEP;
        },
        SETTLE_LIMIT);
    // No face shown after the last step is the editor's fault, shown by the
    // report (final-face-ms -1); too few captures after one is the machine's.
    if (!settled && at_face)
      not_captured = "the settled face gave " + std::to_string(w.captures() - *at_face) + " captures";
  }
  const auto report = w.stop(a.steps);
  if (!report) {
    std::cerr << "gui: the drag's watcher ended\n";
    return false;
  }
  if (not_captured) {
    say("drag " + std::to_string(a.steps) + " not captured: " + *not_captured);
    return true;
  }
  for (const std::string& line : *report) say(line);
  return true;
}

// Hands the keysym of each key a user types to the host's view as well.
using ViewKey = std::function<void(std::uint32_t keysym)>;
// Sizes the editor as a host does, in physical pixels.
using HostSize = std::function<void(std::uint32_t width, std::uint32_t height)>;

// The code points of UTF-8 text; none when it is not UTF-8.
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return std::nullopt;
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    for (int k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t >> 6) != 2) return std::nullopt;
      c = (c << 6) | (t & 0x3f);
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

// Types `text` as `xdotool type` does: a character the keyboard map lacks is
// given to a spare key, the key is pressed and released, and the symbol is
// taken away again 6 ms later (xdotool's default pace), so the map changes
// in the middle of typing, often before the editor has read the key.
bool type_remapped(Display& x, std::string_view text, const std::function<void(std::chrono::milliseconds)>& pump,
                   const std::function<void(std::uint32_t)>& view_key) {
  const auto chars = code_points(text);
  if (!chars) {
    std::cerr << "gui: --type-remapped needs UTF-8 text\n";
    return false;
  }
  const std::uint8_t spare = x.spare_keycode();
  for (const char32_t c : *chars) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff) {
      std::cerr << "gui: --type-remapped types no control characters\n";
      return false;
    }
    if (!(c < 0x80 && x.key(c))) {
      if (spare == 0) {
        std::cerr << "gui: no spare key to type " << text << " with\n";
        return false;
      }
      x.map_key(spare, c < 0x100 ? c : 0x01000000u + c);
      x.press_release(spare);
      pump(std::chrono::milliseconds(6));
      x.map_key(spare, 0);
    }
    if (view_key) view_key(c);
    pump(std::chrono::milliseconds(6));
  }
  return true;
}

// The physical pixels of a logical length at `scale`, at least 1.
std::uint32_t physical(double logical, double scale) {
  const double p = std::round(logical * scale);
  return p >= 1 && p < 1e6 ? static_cast<std::uint32_t>(p) : 1u;
}

// One action on the editor's window at `scale`; `pump` keeps the host
// running while time passes.
bool perform(const Action& a, Display& display, double scale, xcb_window_t child,
           const std::function<void(std::chrono::milliseconds)>& pump,
           const std::function<void(int, int, int)>& cc, const ViewKey& view_key, const HostSize& host_size,
           const DragWatch& watch) {
  Display& x = display;
  const auto at = [&](double px, double py) {
    x.move(static_cast<int>(std::lround(px * scale)), static_cast<int>(std::lround(py * scale)));
  };
  switch (a.kind) {
    case Action::Kind::Click:
    case Action::Kind::RightClick: {
      const std::uint8_t b = a.kind == Action::Kind::Click ? 1 : 3;
      at(a.x1, a.y1);
      pump(std::chrono::milliseconds(30));
      x.button(b, true);
      pump(std::chrono::milliseconds(30));
      x.button(b, false);
      return true;
    }
    case Action::Kind::Drag: {
      at(a.x1, a.y1);
      pump(std::chrono::milliseconds(30));
      x.button(1, true);
      pump(std::chrono::milliseconds(30));
      constexpr int steps = 12;
      for (int i = 1; i <= steps; ++i) {
        at(a.x1 + (a.x2 - a.x1) * i / steps, a.y1 + (a.y2 - a.y1) * i / steps);
        pump(std::chrono::milliseconds(20));
      }
      x.button(1, false);
      return true;
    }
    case Action::Kind::Hold:
      at(a.x1, a.y1);
      pump(std::chrono::milliseconds(30));
      x.button(1, true);
      pump(std::chrono::milliseconds(a.ms));
      x.button(1, false);
      return true;
    case Action::Kind::Press:
      // The button stays down: --close lets it go after the editor is gone.
      at(a.x1, a.y1);
      pump(std::chrono::milliseconds(30));
      x.button(1, true);
      return true;
    case Action::Kind::Move:
      // The pointer moves with the buttons as they are (after --press: a
      // drag the close may interrupt).
      at(a.x1, a.y1);
      pump(std::chrono::milliseconds(30));
      return true;
    case Action::Kind::Close:
      // The caller closes the editor.
      return true;
    case Action::Kind::Key: {
      const auto sym = keysym_of(a.text);
      if (!sym || !x.key(*sym)) {
        std::cerr << "gui: no key types " << a.text << "\n";
        return false;
      }
      if (view_key) view_key(*sym);
      return true;
    }
    case Action::Kind::Type:
      if (a.remapped) return type_remapped(x, a.text, pump, view_key);
      for (const char ch : a.text) {
        if (!x.key(static_cast<unsigned char>(ch))) {
          std::cerr << "gui: no key types " << ch << "\n";
          return false;
        }
        if (view_key) view_key(static_cast<unsigned char>(ch));
        pump(std::chrono::milliseconds(10));
      }
      return true;
    case Action::Kind::Cc:
      if (!cc) {
        std::cerr << "gui: --cc needs --audio\n";
        return false;
      }
      cc(a.channel - 1, a.cc, a.value);
      return true;
    case Action::Kind::Wait:
      pump(std::chrono::milliseconds(a.ms));
      return true;
    case Action::Kind::WaitKeys: {
      // As a user waits to see the field they type into (or the drawer
      // gone): until the editor's window takes keys (or no longer does),
      // whatever the machine's pace.
      const auto start = Clock::now();
      while (x.takes_keys(child) != a.keys) {
        if (Clock::now() - start >= std::chrono::milliseconds(a.ms)) {
          std::cout << (a.keys ? "keys not wanted in " : "keys still wanted after ") << a.ms << " ms\n"
                    << std::flush;
          return true;
        }
        pump(std::chrono::milliseconds(10));
      }
      return true;
    }
    case Action::Kind::HostSize:
      host_size(physical(a.x1, scale), physical(a.y1, scale));
      return true;
    case Action::Kind::SizeDrag: {
      const auto size = x.size(child);
      if (!size) return false;
      const double w0 = size->first / scale, h0 = size->second / scale;
      // The corner's grip, a few pixels inside the window.
      const double gx = w0 - 6, gy = h0 - 6;
      if (!a.by_host) {
        at(gx, gy);
        pump(std::chrono::milliseconds(30));
        x.button(1, true);
        pump(std::chrono::milliseconds(30));
      }
      const std::function<void(int)> step = [&](int i) {
        if (a.by_host) {
          host_size(physical(w0 + a.x1 * i, scale), physical(h0 + a.y1 * i, scale));
        } else {
          at(gx + a.x1 * i, gy + a.y1 * i);
        }
      };
      const bool ok = drag_with_captures(a, x, child, watch, pump, step,
                                         [](const std::string& line) { std::cout << line << "\n" << std::flush; });
      if (!a.by_host) x.button(1, false);
      return ok;
    }
    case Action::Kind::Screenshot:
      if (!x.screenshot(child, a.text)) {
        std::cerr << a.text << ": the window could not be captured\n";
        return false;
      }
      return true;
  }
  return false;
}


// Presses the keys of --closed-key, the editor closed, 100 ms apart.
bool press_closed_keys(Display& x, const Options& o, const std::function<void(std::chrono::milliseconds)>& pump) {
  for (const std::string& name : o.closed_keys) {
    const auto sym = keysym_of(name);
    if (!sym || !x.key(*sym)) {
      std::cerr << "gui: no key types " << name << "\n";
      return false;
    }
    pump(std::chrono::milliseconds(100));
  }
  return true;
}

// The parameters as the host knows them: id -> (name, min, max).
struct ParamInfo {
  std::string name;
  double min = 0, max = 1;
  double normalize(double v) const { return max > min ? (v - min) / (max - min) : 0.0; }
};

class GuiRun {
public:
  GuiRun(Instance& instance, Host& host, Display& display, const Options& options, Watcher* watcher)
      : in_(instance), host_(host), x_(display), o_(options), watcher_(watcher) {
    for (const auto& info : instance.param_infos()) params_[info.id] = {info.name, info.min_value, info.max_value};
  }

  int run() {
    const auto* gui = static_cast<const clap_plugin_gui_t*>(in_.plugin()->get_extension(in_.plugin(), ext::EXT_GUI.data()));
    if (gui == nullptr || !gui->is_api_supported(in_.plugin(), "x11", false) || !gui->create(in_.plugin(), "x11", false)) {
      std::cerr << "gui: the module offers no X11 editor\n";
      return 1;
    }
    gui_ = gui;
    const double scale = o_.scale.value_or(1.0);
    if (o_.scale) gui->set_scale(in_.plugin(), scale);
    std::uint32_t w = 0, h = 0;
    if (!gui->get_size(in_.plugin(), &w, &h) || w == 0 || h == 0) {
      std::cerr << "gui: the editor has no size\n";
      gui->destroy(in_.plugin());
      return 1;
    }
    top_ = x_.top_level(w, h, o_.host_keys);
    clap_window_t parent{};
    parent.api = "x11";
    parent.x11 = top_;
    const auto asked = Clock::now();
    if (!gui->set_parent(in_.plugin(), &parent)) {
      std::cerr << "gui: set_parent refused\n";
      gui->destroy(in_.plugin());
      return 1;
    }
    gui->show(in_.plugin());
    std::vector<xcb_window_t> kids;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while ((kids = x_.children(top_)).empty() && Clock::now() < until) pump(std::chrono::milliseconds(5));
    if (kids.empty()) {
      std::cerr << "gui: the editor opened no window\n";
      gui->destroy(in_.plugin());
      return 1;
    }
    child_ = kids.front();
    const auto size = x_.size(child_).value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
    say("window 0x" + hex(child_) + " " + std::to_string(size.first) + " " + std::to_string(size.second));
    time_opening(x_, child_, asked, [this](std::chrono::milliseconds t) { pump(t); },
                 [this](const std::string& line) { say(line); });
    pump(std::chrono::milliseconds(300));

    bool ok = true;
    int after_close = 0;
    for (const Action& a : o_.actions) {
      if (a.kind == Action::Kind::Close) {
        after_close = a.ms;
        break;
      }
      ok = perform(
               a, x_, scale, child_, [this](std::chrono::milliseconds t) { pump(t); }, cc, {},
               [this](std::uint32_t w, std::uint32_t h) { host_size(w, h); }, DragWatch{watcher_, top_}) &&
           ok;
      pump(std::chrono::milliseconds(300));
    }
    gui->destroy(in_.plugin());
    child_ = 0;
    pump(std::chrono::milliseconds(20));
    if (!press_closed_keys(x_, o_, [this](std::chrono::milliseconds t) { pump(t); })) ok = false;
    // The host goes on (audio too) with the editor closed; a button held
    // with --press is let go only now.
    pump(std::chrono::milliseconds(after_close));
    say_closed_memory([this](const std::string& line) { say(line); });
    for (std::uint8_t b = 1; b <= 3; ++b) x_.button(b, false);
    return ok ? 0 : 1;
  }

  void finish() {
    if (o_.state_out) {
      const auto saved = in_.save();
      std::ofstream out(*o_.state_out, std::ios::binary);
      if (!saved || !out.write(reinterpret_cast<const char*>(saved->data()), static_cast<std::streamsize>(saved->size())))
        std::cerr << *o_.state_out << ": the state could not be written\n";
    }
    for (const auto& info : in_.param_infos()) {
      double v = 0;
      if (!in_.params()->get_value(in_.plugin(), info.id, &v)) continue;
      say("param " + std::to_string(info.id) + " \"" + info.name + "\" " + number(params_[info.id].normalize(v)));
    }
  }

private:
  static std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
  }
  static std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
  }
  void say(const std::string& line) {
    std::lock_guard lock(out_mutex_);
    std::cout << line << "\n" << std::flush;
  }

  // Serves the instance's main-thread requests, flushes parameter gestures
  // and settles resize requests for `time`. While the audio thread processes,
  // the format forbids a flush: the process calls carry the gestures then.
  void pump(std::chrono::milliseconds time) {
    const auto end = Clock::now() + time;
    do {
      host_.serve(in_.plugin());
      if (!processing.load() && host_.flush_requested.exchange(false)) flush();
      settle_resizes();
      if (o_.host_keys) x_.host_keys(top_, [this](const std::string& line) { say(line); });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (Clock::now() < end);
  }

  void flush() {
    const clap_input_events_t none{nullptr, [](const clap_input_events_t*) -> std::uint32_t { return 0; },
                                   [](const clap_input_events_t*, std::uint32_t) -> const clap_event_header_t* {
                                     return nullptr;
                                   }};
    const clap_output_events_t out{this, [](const clap_output_events_t* l, const clap_event_header_t* e) {
                                     static_cast<GuiRun*>(l->ctx)->heard(e);
                                     return true;
                                   }};
    in_.params()->flush(in_.plugin(), &none, &out);
  }

  void heard(const clap_event_header_t* e) {
    if (e->space_id != ext::CORE_EVENT_SPACE_ID) return;
    if (e->type == ext::EVENT_PARAM_GESTURE_BEGIN || e->type == ext::EVENT_PARAM_GESTURE_END) {
      const auto* g = reinterpret_cast<const clap_event_param_gesture_t*>(e);
      say(std::string(e->type == ext::EVENT_PARAM_GESTURE_BEGIN ? "begin " : "end ") + std::to_string(g->param_id) +
          " \"" + params_[g->param_id].name + "\"");
    } else if (e->type == ext::EVENT_PARAM_VALUE) {
      const auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
      say("set " + std::to_string(v->param_id) + " \"" + params_[v->param_id].name + "\" " +
          number(params_[v->param_id].normalize(v->value)));
    }
  }

 public:
  // The instance asks for a size (any thread): answered by the --resize choice.
  bool request(std::uint32_t w, std::uint32_t h) {
    const char* word = answer_word(o_.resize);
    say("resize " + std::to_string(w) + " " + std::to_string(h) + " " + word);
    if (o_.resize == Options::Resize::Refuse) return false;
    if (o_.resize == Options::Resize::Follow) return true;  // settle_resizes follows the editor's window
    std::lock_guard lock(resize_mutex_);
    const Clock::duration late = o_.resize == Options::Resize::Later                          ? Clock::duration(LATER)
                                 : o_.resize == Options::Resize::LateOnce && !answered_late_ ? Clock::duration(o_.late_once)
                                                                                              : Clock::duration::zero();
    answered_late_ = answered_late_ || o_.resize == Options::Resize::LateOnce;
    pending_ = Pending{w, h, Clock::now() + late};
    return true;
  }

 private:
  void settle_resizes() {
    if (o_.resize == Options::Resize::Follow) {
      follow_child();
      return;
    }
    std::optional<Pending> due;
    {
      std::lock_guard lock(resize_mutex_);
      if (pending_ && pending_->at <= Clock::now()) due = std::exchange(pending_, std::nullopt);
    }
    if (!due || gui_ == nullptr) return;
    x_.resize(top_, due->w, due->h);
    gui_->set_size(in_.plugin(), due->w, due->h);
  }

  // A host that follows its child: once the editor's window has a size of
  // its own, the host's window takes it and the editor is told, as after
  // any change of the host's window.
  void follow_child() {
    if (child_ == 0 || gui_ == nullptr) return;
    const auto child = x_.size(child_);
    if (!child || child == x_.size(top_)) return;
    x_.resize(top_, child->first, child->second);
    gui_->set_size(in_.plugin(), child->first, child->second);
  }

  // Sizes the editor as a host does: the size the editor takes if it can
  // resize, the host's window and the embedded one (hosts size both), then
  // the editor told through set_size.
  void host_size(std::uint32_t w, std::uint32_t h) {
    if (gui_->can_resize(in_.plugin())) gui_->adjust_size(in_.plugin(), &w, &h);
    x_.resize(top_, w, h);
    x_.resize(child_, w, h);
    gui_->set_size(in_.plugin(), w, h);
  }

  struct Pending {
    std::uint32_t w, h;
    Clock::time_point at;
  };

  Instance& in_;
  Host& host_;
  Display& x_;
  const Options& o_;
  Watcher* watcher_;
  const clap_plugin_gui_t* gui_ = nullptr;
  xcb_window_t top_ = 0, child_ = 0;
  std::map<clap_id, ParamInfo> params_;
  std::mutex out_mutex_, resize_mutex_;
  std::optional<Pending> pending_;
  bool answered_late_ = false;  // --resize late-once: the late answer is given

 public:
  // True while the audio thread runs process calls (main thread flushes wait).
  std::atomic<bool> processing{false};
  // Queues a MIDI controller for the audio thread (set while audio runs).
  std::function<void(int, int, int)> cc;
  // Gesture events the audio thread took out of a block.
  void heard_from_audio(const clap_event_header_t* e) { heard(e); }
};

// The saved state with the options' editor width and parameters replaced,
// for the host to load as it would load a project. The CLAP state carries a
// little-endian 64-bit length before the JSON document (`length_prefix`); a
// VST3 state has it unless it starts with the document.
std::optional<std::vector<std::uint8_t>> edited_state(const std::vector<std::uint8_t>* saved, bool length_prefix,
                                                      const Options& o) {
  if (saved == nullptr || saved->empty()) return std::nullopt;
  const std::size_t skip = length_prefix || (*saved)[0] != '{' ? 8 : 0;
  if (saved->size() <= skip) return std::nullopt;
  auto doc = nlohmann::json::parse(saved->begin() + static_cast<std::ptrdiff_t>(skip), saved->end(), nullptr, false);
  if (doc.is_discarded() || !doc.contains("fields") || !doc["fields"].is_object()) return std::nullopt;
  if (o.width) doc["fields"]["editor_width"] = std::to_string(*o.width);
  for (const auto& [name, value] : o.params) {
    if (!doc.contains("params") || !doc["params"].contains(name)) {
      std::cerr << "gui: no number parameter " << name << "\n";
      return std::nullopt;
    }
    auto& p = doc["params"][name];
    if (p.contains("f32")) {
      p["f32"] = value;
    } else if (p.contains("i32") && value == std::round(value) && std::fabs(value) <= 2147483647.0) {
      p["i32"] = static_cast<std::int32_t>(value);  // a whole number within range
    } else if (p.contains("bool") && (value == 0 || value == 1)) {
      p["bool"] = value == 1;
    } else {
      std::cerr << "gui: no number parameter " << name << " takes " << value << "\n";
      return std::nullopt;
    }
  }
  const std::string text = doc.dump();
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < skip; ++i) bytes.push_back(static_cast<std::uint8_t>(std::uint64_t{text.size()} >> (8 * i)));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}



// The VST3 virtual key code of a keysym (0: a character key).
std::int16_t vst3_code(std::uint32_t keysym) {
  switch (keysym) {
    case 0xff08: return 1;
    case 0xff09: return 2;
    case 0xff0d: return 19;
    case 0xff1b: return 6;
    case 0xff57: return 9;
    case 0xff50: return 10;
    case 0xff51: return 11;
    case 0xff52: return 12;
    case 0xff53: return 13;
    case 0xff54: return 14;
    case 0xff55: return 15;
    case 0xff56: return 16;
    case 0xffff: return 22;
    default: return 0;
  }
}

std::string utf8_of(const vst3_instance::abi::String128& title) {
  std::string out;
  for (const auto c : title) {
    if (c == 0) break;
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

// The recorded audio as a stereo 32-bit float WAV file; false when it could
// not be written.
bool write_wav(const std::string& path, const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> frames;
  frames.reserve(left.size() * 2);
  for (std::size_t i = 0; i < left.size(); ++i) {
    frames.push_back(left[i]);
    frames.push_back(i < right.size() ? right[i] : left[i]);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    zt41_render::put_header(f, 48000, static_cast<std::uint32_t>(left.size()), 2);
    zt41_render::put_samples(f, frames);
  }
  return f != nullptr && std::fclose(f) == 0;
}

int gui_vst3(const std::string& path, const Options& o, Display& display, Watcher* watcher) {
  namespace abi = vst3_instance::abi;
  vst3_instance::Bundle bundle = vst3_instance::Bundle::open(path);
  if (bundle.handle == nullptr) return 1;
  if (!bundle.entry(bundle.handle)) {
    std::cerr << path << ": ModuleEntry refused\n";
    return 1;
  }
  abi::IPluginFactory* factory = bundle.get_factory();
  int status = 0;
  {
    vst3_instance::Instance in = vst3_instance::create(factory);
    if (!in.complete()) {
      std::cerr << path << ": the instance could not be created\n";
      return 1;
    }
    if (o.width || !o.params.empty()) {
      const auto saved = vst3_instance::state_of(in);
      const auto bytes = edited_state(saved ? &*saved : nullptr, false, o);
      if (!bytes || !vst3_instance::load(in, *bytes)) {
        std::cerr << path << ": the edited state could not be loaded\n";
        vst3_instance::destroy(in);
        return 1;
      }
    }
    std::map<abi::ParamID, std::string> names;
    for (abi::int32 i = 0; i < in.controller->getParameterCount(); ++i) {
      abi::ParameterInfo info{};
      if (in.controller->getParameterInfo(i, info) == abi::kResultOk && !(info.flags & abi::kIsHidden))
        names[info.id] = utf8_of(info.title);
    }
    std::mutex out_mutex;
    const auto say = [&](const std::string& line) {
      std::lock_guard lock(out_mutex);
      std::cout << line << "\n" << std::flush;
    };
    vst3::RecordingHandler handler;
    in.controller->setComponentHandler(&handler);
    vst3::HostFrame frame;
    frame.resize_answer = o.resize == Options::Resize::Refuse ? abi::kResultFalse : abi::kResultOk;
    // Audio: a real-time-paced thread of 256-frame blocks at 48 kHz, as for
    // CLAP modules (no MIDI controllers: --cc is served for CLAP only).
    std::atomic<bool> stop{false};
    std::thread audio;
    std::vector<float> left, right;
    const auto stop_audio = [&] {
      if (!audio.joinable()) return true;
      stop = true;
      audio.join();
      const bool stopped = in.processor->setProcessing(false) == abi::kResultOk;
      return in.component->setActive(false) == abi::kResultOk && stopped;
    };
    if (o.audio) {
      // As for CLAP modules: an offline activation of a second instance first.
      {
        vst3_instance::Instance warm = vst3_instance::create(factory);
        if (warm.complete()) {
          abi::ProcessSetup offline{abi::kOffline, abi::kSample32, 256, 48000.0};
          if (warm.processor->setupProcessing(offline) == abi::kResultOk &&
              warm.component->setActive(true) == abi::kResultOk)
            warm.component->setActive(false);
          vst3_instance::destroy(warm);
        }
      }
      abi::ProcessSetup setup{abi::kRealtime, abi::kSample32, 256, 48000.0};
      if (in.processor->setupProcessing(setup) != abi::kResultOk || in.component->setActive(true) != abi::kResultOk ||
          in.processor->setProcessing(true) != abi::kResultOk) {
        std::cerr << path << ": activation refused\n";
        vst3_instance::destroy(in);
        return 1;
      }
      audio = std::thread([&] {
        vst3_instance::Buses buses(in, 256);
        auto next = Clock::now();
        while (!stop.load()) {
          vst3_instance::host::ParamChanges changes, out_changes;
          vst3_instance::host::EventList events;
          abi::ProcessData data = buses.data(abi::kRealtime, 256, changes, out_changes, events);
          if (in.processor->process(data) == abi::kResultOk && !buses.out_mem.empty() && !buses.out_mem[0].empty()) {
            const auto& l = buses.out_mem[0][0];
            const auto& r = buses.out_mem[0].size() > 1 ? buses.out_mem[0][1] : l;
            left.insert(left.end(), l.begin(), l.end());
            right.insert(right.end(), r.begin(), r.end());
          }
          next += std::chrono::microseconds(256 * 1000000 / 48000);
          std::this_thread::sleep_until(next);
        }
      });
    }
    abi::IPlugView* view = in.controller->createView("editor");
    if (view == nullptr) {
      stop_audio();
      std::cerr << path << ": the module offers no editor view\n";
      in.controller->setComponentHandler(nullptr);
      vst3_instance::destroy(in);
      return 1;
    }
    view->setFrame(&frame);
    const double scale = o.scale.value_or(1.0);
    if (o.scale) {
      if (auto* s = vst3_instance::ask<abi::IPlugViewContentScaleSupport>(view, abi::IPlugViewContentScaleSupport_iid)) {
        s->setContentScaleFactor(static_cast<float>(scale));
        s->release();
      }
    }
    abi::ViewRect rect{};
    view->getSize(&rect);
    const xcb_window_t top = display.top_level(static_cast<std::uint32_t>(std::max(rect.right - rect.left, 1)),
                                               static_cast<std::uint32_t>(std::max(rect.bottom - rect.top, 1)),
                                               o.host_keys);
    std::size_t calls_seen = 0, resizes_seen = 0;
    struct Later {
      abi::ViewRect rect;
      Clock::time_point at;
    };
    std::optional<Later> later;
    bool answered_late = false;  // --resize late-once: the late answer is given
    xcb_window_t followed = 0;  // the editor's window, once it is open
    const auto apply = [&](abi::ViewRect r) {
      display.resize(top, static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top));
      view->onSize(&r);
    };
    const auto pump = [&](std::chrono::milliseconds time) {
      const auto end = Clock::now() + time;
      do {
        frame.pump(2);
        if (o.host_keys) display.host_keys(top, say);
        const auto calls = handler.calls();
        for (; calls_seen < calls.size(); ++calls_seen) {
          char verb[16] = {};
          unsigned id = 0;
          double value = 0;
          const int got = std::sscanf(calls[calls_seen].c_str(), "%15s %u %lf", verb, &id, &value);
          if (got < 2) continue;
          const std::string v = verb;
          const std::string name = "\"" + names[id] + "\"";
          if (v == "begin") say("begin " + std::to_string(id) + " " + name);
          else if (v == "end") say("end " + std::to_string(id) + " " + name);
          else if (v == "perform" && got == 3) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.6g", value);
            say("set " + std::to_string(id) + " " + name + " " + buf);
          }
        }
        for (; resizes_seen < frame.resizes.size(); ++resizes_seen) {
          const abi::ViewRect r = frame.resizes[resizes_seen];
          const char* word = answer_word(o.resize);
          say("resize " + std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top) + " " + word);
          if (o.resize == Options::Resize::Accept || (o.resize == Options::Resize::LateOnce && answered_late)) {
            later.reset();  // a newer size answered at once replaces one answered late
            apply(r);
          } else if (o.resize == Options::Resize::Later) {
            later = Later{r, Clock::now() + LATER};
          } else if (o.resize == Options::Resize::LateOnce) {
            later = Later{r, Clock::now() + o.late_once};
            answered_late = true;
          }
        }
        if (later && later->at <= Clock::now()) {
          apply(later->rect);
          later.reset();
        }
        // A host that follows its child (see GuiRun::follow_child).
        if (o.resize == Options::Resize::Follow && followed != 0) {
          const auto child = display.size(followed);
          if (child && child != display.size(top))
            apply(abi::ViewRect{0, 0, static_cast<abi::int32>(child->first), static_cast<abi::int32>(child->second)});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } while (Clock::now() < end);
    };
    int after_close = 0;  // --close: the host goes on this long without the editor
    const auto asked = Clock::now();
    if (view->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(top)), "X11EmbedWindowID") != abi::kResultOk) {
      std::cerr << path << ": the view refused the window\n";
      status = 1;
    } else {
      std::vector<xcb_window_t> kids;
      const auto until = Clock::now() + std::chrono::seconds(10);
      while ((kids = display.children(top)).empty() && Clock::now() < until) pump(std::chrono::milliseconds(5));
      if (kids.empty()) {
        std::cerr << "gui: the editor opened no window\n";
        status = 1;
      } else {
        const xcb_window_t child = kids.front();
        followed = child;
        const auto size = display.size(child).value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
        char id[16];
        std::snprintf(id, sizeof id, "%x", child);
        say(std::string("window 0x") + id + " " + std::to_string(size.first) + " " + std::to_string(size.second));
        time_opening(display, child, asked, pump, say);
        pump(std::chrono::milliseconds(300));
        const ViewKey view_key = [&](std::uint32_t keysym) {
          const std::int16_t code = vst3_code(keysym);
          const abi::char16 ch = code != 0 ? 0 : static_cast<abi::char16>(keysym);
          view->onKeyDown(ch, code, 0);
          view->onKeyUp(ch, code, 0);
        };
        for (const Action& a : o.actions) {
          if (a.kind == Action::Kind::Close) {
            after_close = a.ms;
            break;
          }
          if (a.kind == Action::Kind::Cc) {
            std::cerr << "gui: --cc is served for CLAP modules only\n";
            status = 1;
            continue;
          }
          const HostSize host_size = [&](std::uint32_t w, std::uint32_t h) {
            abi::ViewRect r{0, 0, static_cast<abi::int32>(w), static_cast<abi::int32>(h)};
            view->checkSizeConstraint(&r);
            if (r.right - r.left < 1 || r.bottom - r.top < 1) r = abi::ViewRect{0, 0, static_cast<abi::int32>(w), static_cast<abi::int32>(h)};
            // The host's window first (a window manager sized it), then the
            // editor's, then the editor is told: as the CLAP host does.
            const auto rw = static_cast<std::uint32_t>(r.right - r.left), rh = static_cast<std::uint32_t>(r.bottom - r.top);
            display.resize(top, rw, rh);
            display.resize(child, rw, rh);
            view->onSize(&r);
          };
          if (!perform(a, display, scale, child, pump, {}, view_key, host_size, DragWatch{watcher, top})) status = 1;
          pump(std::chrono::milliseconds(300));
        }
      }
      followed = 0;
      view->removed();
    }
    view->setFrame(nullptr);
    view->release();
    pump(std::chrono::milliseconds(20));
    if (!press_closed_keys(display, o, pump)) status = 1;
    pump(std::chrono::milliseconds(after_close));
    say_closed_memory(say);
    for (std::uint8_t b = 1; b <= 3; ++b) display.button(b, false);
    if (!stop_audio()) status = 1;
    if (o.audio && !write_wav(*o.audio, left, right)) {
      std::cerr << *o.audio << ": could not be written\n";
      status = 1;
    }
    if (o.state_out) {
      const auto saved = vst3_instance::state_of(in);
      std::ofstream out(*o.state_out, std::ios::binary);
      if (!saved || !out.write(reinterpret_cast<const char*>(saved->data()), static_cast<std::streamsize>(saved->size()))) {
        std::cerr << *o.state_out << ": the state could not be written\n";
        status = 1;
      }
    }
    for (const auto& [id, name] : names) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.6g", in.controller->getParamNormalized(id));
      say("param " + std::to_string(id) + " \"" + name + "\" " + buf);
    }
    // The format has the component handler called on the host's UI thread
    // (here the main thread): how many of its calls were.
    {
      const auto threads = handler.call_threads();
      const auto main = std::this_thread::get_id();
      const auto on_main = std::count(threads.begin(), threads.end(), main);
      say("handler calls " + std::to_string(threads.size()) + ", on the host's main thread " +
          std::to_string(on_main));
    }
    in.controller->setComponentHandler(nullptr);
    vst3_instance::destroy(in);
  }
  factory->release();
  bundle.exit();
  dlclose(bundle.handle);
  return status;
}

} // namespace

int gui(const std::string& path, const std::vector<std::string_view>& args) {
  const auto options = parse(args);
  if (!options) return 2;
  // The editor marks its window each time it shows a full face only when a
  // tool asks (the opening's and the drags' timings read the mark).
  ::setenv("ZT41_MARK_FACE_SHOWN", "1", 1);
  // The size drags' watcher, made while this process is still alone.
  const bool drags =
      std::ranges::any_of(options->actions, [](const Action& a) { return a.kind == Action::Kind::SizeDrag; });
  std::optional<Watcher> watcher = drags ? Watcher::start(options->capture_dir) : std::nullopt;
  if (drags && !watcher) {
    std::cerr << "gui: the drag's watcher could not be started\n";
    return 1;
  }
  Watcher* watching = watcher ? &*watcher : nullptr;
  Display display;
  if (!display.open()) {
    std::cerr << "gui: no X display with the XTest extension\n";
    return 1;
  }
  if (is_vst3_bundle(path)) return gui_vst3(path, *options, display, watching);
  auto module = Module::open(path);
  if (!module) {
    std::cerr << module.error() << "\n";
    return 1;
  }
  int status = 0;
  {
    Host host;
    Instance instance(**module, host);
    if (instance.plugin() == nullptr) {
      std::cerr << path << ": the instance could not be created\n";
      return 1;
    }
    if (options->width || !options->params.empty()) {
      const auto saved = instance.save();
      const auto bytes = edited_state(saved ? &*saved : nullptr, true, *options);
      if (!bytes || !instance.load(*bytes)) {
        std::cerr << path << ": the edited state could not be loaded\n";
        return 1;
      }
    }
    GuiRun run(instance, host, display, *options, watching);
    host.on_request_resize = [&run](std::uint32_t w, std::uint32_t h) { return run.request(w, h); };

    // Audio: a real-time-paced thread of 256-frame blocks at 48 kHz.
    std::atomic<bool> stop{false};
    std::thread audio;
    std::vector<float> left, right;
    std::mutex cc_mutex;
    std::vector<Event> cc_events;
    if (options->audio) {
      // The script plays at once, but a plug-in may play silence in real time
      // until the first activation's work in the process is done: an offline
      // activation of a second instance does that work first.
      {
        Host warm_host;
        Instance warm(**module, warm_host);
        if (warm.offline()) warm.activate(48000.0, 256, 256);
      }
      if (!instance.activate(48000.0, 256, 256)) {
        std::cerr << path << ": activation refused\n";
        return 1;
      }
      run.cc = [&](int channel, int cc, int value) {
        clap_event_midi_t m{};
        m.header = clap_event_header_t{sizeof m, 0, ext::CORE_EVENT_SPACE_ID, ext::EVENT_MIDI, 0};
        m.port_index = 0;
        m.data[0] = static_cast<std::uint8_t>(0xB0 | channel);
        m.data[1] = static_cast<std::uint8_t>(cc);
        m.data[2] = static_cast<std::uint8_t>(value);
        std::lock_guard lock(cc_mutex);
        cc_events.push_back(Event::of(m));
      };
      run.processing = true;
      audio = std::thread([&] {
        host.set_audio_thread(std::this_thread::get_id());
        auto next = Clock::now();
        while (!stop.load()) {
          std::vector<Event> events;
          {
            std::lock_guard lock(cc_mutex);
            events.swap(cc_events);
          }
          const BlockResult r = process_block(instance, 256, events);
          for (const Event& e : r.out_events) run.heard_from_audio(&e.header());
          if (!r.out.empty()) {
            left.insert(left.end(), r.out[0].begin(), r.out[0].end());
            const auto& second = r.out.size() > 1 ? r.out[1] : r.out[0];
            right.insert(right.end(), second.begin(), second.end());
          }
          next += std::chrono::microseconds(256 * 1000000 / 48000);
          std::this_thread::sleep_until(next);
        }
        host.set_audio_thread({});
      });
    }
    status = run.run();
    if (audio.joinable()) {
      stop = true;
      audio.join();
      run.processing = false;
      instance.deactivate();
      if (!write_wav(*options->audio, left, right)) {
        std::cerr << *options->audio << ": could not be written\n";
        status = 1;
      }
    }
    run.finish();
    // Which host calls came from away from the host's main thread (the format
    // allows the callback, flush and resize requests anywhere), and any call
    // made where the format does not allow it.
    const auto away = host.away_from_main();
    std::map<std::string, int> by_name;
    for (const auto& name : away) ++by_name[name];
    std::string line = "host calls " + std::to_string(host.calls().size()) + ", on the host's main thread " +
                       std::to_string(host.calls().size() - away.size());
    for (const auto& [name, n] : by_name) line += ", " + name + " away " + std::to_string(n);
    std::cout << line << "\n";
    for (const auto& v : host.violations()) std::cout << "host violation: " << v << "\n";
    std::cout << std::flush;
  }
  return status;
}

} // namespace zt41_host
