#include "xshell/xkb.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <mutex>
// The protocol header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <string>

#include "xshell/connect.hpp"
#include "xshell/keys.hpp"
#include "zt41_rt/held.hpp"

namespace xshell::xkb {

namespace {

// The library's functions this shell calls, looked up once per process. The
// libraries stay loaded for the life of the process (never dlclose'd): a
// keymap may outlive any one window.
struct Api {
  decltype(&xkb_context_new) context_new = nullptr;
  decltype(&xkb_context_unref) context_unref = nullptr;
  decltype(&xkb_keymap_new_from_names) keymap_new_from_names = nullptr;
  decltype(&xkb_keymap_unref) keymap_unref = nullptr;
  decltype(&xkb_state_new) state_new = nullptr;
  decltype(&xkb_state_unref) state_unref = nullptr;
  decltype(&xkb_state_update_mask) state_update_mask = nullptr;
  decltype(&xkb_state_key_get_one_sym) state_key_get_one_sym = nullptr;
  decltype(&xkb_keysym_to_utf32) keysym_to_utf32 = nullptr;
  decltype(&xkb_x11_setup_xkb_extension) x11_setup_xkb_extension = nullptr;
  decltype(&xkb_x11_get_core_keyboard_device_id) x11_get_core_keyboard_device_id = nullptr;
  decltype(&xkb_x11_keymap_new_from_device) x11_keymap_new_from_device = nullptr;
  // From the X protocol library's XKB part, which the library above loads.
  decltype(&xcb_xkb_select_events_aux) select_events = nullptr;
  bool core = false;  // the first nine functions
  bool x11 = false;   // and the last four
};

template <typename F>
bool find(void* library, const char* name, F& into) noexcept {
  into = library ? reinterpret_cast<F>(::dlsym(library, name)) : nullptr;
  return into != nullptr;
}

const Api& api() noexcept {
  static const Api loaded = [] {
    Api a;
    void* core = ::dlopen("libxkbcommon.so.0", RTLD_NOW | RTLD_LOCAL);
    a.core = find(core, "xkb_context_new", a.context_new) & find(core, "xkb_context_unref", a.context_unref) &
             find(core, "xkb_keymap_new_from_names", a.keymap_new_from_names) &
             find(core, "xkb_keymap_unref", a.keymap_unref) & find(core, "xkb_state_new", a.state_new) &
             find(core, "xkb_state_unref", a.state_unref) &
             find(core, "xkb_state_update_mask", a.state_update_mask) &
             find(core, "xkb_state_key_get_one_sym", a.state_key_get_one_sym) &
             find(core, "xkb_keysym_to_utf32", a.keysym_to_utf32);
    void* x11 = a.core ? ::dlopen("libxkbcommon-x11.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
    a.x11 = a.core && find(x11, "xkb_x11_setup_xkb_extension", a.x11_setup_xkb_extension) &
                          find(x11, "xkb_x11_get_core_keyboard_device_id", a.x11_get_core_keyboard_device_id) &
                          find(x11, "xkb_x11_keymap_new_from_device", a.x11_keymap_new_from_device);
    void* xcb_xkb = a.x11 ? ::dlopen("libxcb-xkb.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
    a.x11 = a.x11 && find(xcb_xkb, "xcb_xkb_select_events_aux", a.select_events);
    return a;
  }();
  return loaded;
}

// Asks for every report of a new keyboard `device` and of any part of its
// map changing.
void ask_map_reports(xcb_connection_t* connection, std::int32_t device) {
  constexpr std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  constexpr std::uint16_t parts = 0xff;  // every XCB_XKB_MAP_PART_*
  const xcb_xkb_select_events_details_t none{};
  api().select_events(connection, static_cast<xcb_xkb_device_spec_t>(device), events, 0, events, parts, parts, &none);
}

} // namespace

struct Layouts::Impl {
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  // Read from a server: its keyboard device and the extension's first event code.
  bool served = false;
  std::int32_t device = -1;
  std::uint8_t event_base = 0;
  ~Impl() {
    const Api& a = api();
    if (state) a.state_unref(state);
    if (keymap) a.keymap_unref(keymap);
    if (context) a.context_unref(context);
  }
  // Takes the keymap; whether a state could be made for it.
  bool adopt(xkb_keymap* map) noexcept {
    if (map == nullptr) return false;
    xkb_state* made = api().state_new(map);
    if (made == nullptr) {
      api().keymap_unref(map);
      return false;
    }
    if (state) api().state_unref(state);
    if (keymap) api().keymap_unref(keymap);
    keymap = map;
    state = made;
    return true;
  }
};

Layouts::Layouts() noexcept = default;
Layouts::~Layouts() = default;
Layouts::Layouts(Layouts&&) noexcept = default;
Layouts& Layouts::operator=(Layouts&&) noexcept = default;

Layouts Layouts::from_server(xcb_connection_t* connection) {
  Layouts layouts;
  const Api& a = api();
  if (!a.x11 || connection == nullptr) return layouts;
  std::uint8_t event_base = 0;
  if (!a.x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                 XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &event_base, nullptr))
    return layouts;
  const std::int32_t device = a.x11_get_core_keyboard_device_id(connection);
  if (device < 0) return layouts;
  ask_map_reports(connection, device);
  auto impl = std::make_unique<Impl>();
  impl->served = true;
  impl->device = device;
  impl->event_base = event_base;
  impl->context = a.context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (impl->context == nullptr) return layouts;
  if (!impl->adopt(a.x11_keymap_new_from_device(impl->context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS)))
    return layouts;
  layouts.impl_ = std::move(impl);
  return layouts;
}

Layouts Layouts::from_names(std::string_view rules, std::string_view model, std::string_view layout) {
  Layouts layouts;
  const Api& a = api();
  if (!a.core) return layouts;
  auto impl = std::make_unique<Impl>();
  impl->context = a.context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (impl->context == nullptr) return layouts;
  const std::string r(rules), m(model), l(layout);
  const xkb_rule_names names{r.c_str(), m.c_str(), l.c_str(), "", ""};
  if (!impl->adopt(a.keymap_new_from_names(impl->context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS))) return layouts;
  layouts.impl_ = std::move(impl);
  return layouts;
}

bool Layouts::ready() const noexcept { return impl_ != nullptr; }

bool Layouts::reload(xcb_connection_t* connection) {
  if (!impl_ || !impl_->served || connection == nullptr) return false;
  return impl_->adopt(
      api().x11_keymap_new_from_device(impl_->context, connection, impl_->device, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

std::optional<MapChange> Layouts::change(const xcb_generic_event_t* event) const noexcept {
  if (!impl_ || !impl_->served) return std::nullopt;
  return map_change(event, impl_->event_base, impl_->device);
}

std::optional<MapChange> map_change(const xcb_generic_event_t* event, std::uint8_t event_base,
                                    std::int32_t device) noexcept {
  if (event == nullptr || (event->response_type & 0x7f) != event_base) return std::nullopt;
  // The extension's events share one code; the second byte tells them apart.
  const std::uint8_t kind = reinterpret_cast<const std::uint8_t*>(event)[1];
  if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY) {
    const auto* e = reinterpret_cast<const xcb_xkb_new_keyboard_notify_event_t*>(event);
    if (e->deviceID != device) return std::nullopt;
    return MapChange{KeyRange{}};
  }
  if (kind != XCB_XKB_MAP_NOTIFY) return std::nullopt;
  const auto* e = reinterpret_cast<const xcb_xkb_map_notify_event_t*>(event);
  if (e->deviceID != device) return std::nullopt;
  // Key types and virtual modifiers may change what any key types; the other
  // parts name the keys they changed (a key event carries the modifier state
  // itself, so a key's modifier map changes only that key).
  constexpr std::uint16_t every_key = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_VIRTUAL_MODS;
  if (e->changed & every_key) return MapChange{KeyRange{}};
  std::optional<KeyRange> range;
  const auto add = [&](std::uint16_t part, std::uint8_t first, std::uint8_t count) {
    if (!(e->changed & part) || count == 0) return;
    const std::uint8_t last = static_cast<std::uint8_t>(std::min(255, first + count - 1));
    if (!range) range = KeyRange{first, last};
    range->first = std::min(range->first, first);
    range->last = std::max(range->last, last);
  };
  add(XCB_XKB_MAP_PART_KEY_SYMS, e->firstKeySym, e->nKeySyms);
  add(XCB_XKB_MAP_PART_KEY_ACTIONS, e->firstKeyAct, e->nKeyActs);
  add(XCB_XKB_MAP_PART_KEY_BEHAVIORS, e->firstKeyBehavior, e->nKeyBehavior);
  add(XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS, e->firstKeyExplicit, e->nKeyExplicit);
  add(XCB_XKB_MAP_PART_MODIFIER_MAP, e->firstModMapKey, e->nModMapKeys);
  add(XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP, e->firstVModMapKey, e->nVModMapKeys);
  // A report that names no key still says the map changed.
  return MapChange{range.value_or(KeyRange{})};
}

std::uint32_t Layouts::keysym(std::uint8_t code, std::uint16_t state) const noexcept {
  if (!impl_) return 0;
  const Api& a = api();
  // The event's state is the whole effective state: its eight real modifiers
  // (the keymap's first eight modifier indices) and the effective group.
  a.state_update_mask(impl_->state, state & 0xffu, 0, 0, 0, 0, (state >> 13) & 3u);
  return a.state_key_get_one_sym(impl_->state, code);
}

Key Layouts::key(std::uint8_t code, std::uint16_t state) const { return key_of_keysym(keysym(code, state)); }

Key key_of_keysym(std::uint32_t sym) {
  Key key = keys::key_from_keysym(sym);
  if (key.named || !key.text.empty() || sym == 0 || !api().core) return key;
  // A legacy keysym of another script (Cyrillic, Greek, ...): its character,
  // as the same Unicode keysym, so control characters still type nothing.
  const std::uint32_t c = api().keysym_to_utf32(sym);
  if (c >= 0x100 && c <= 0x10ffff) return keys::key_from_keysym(0x01000000u + c);
  return key;
}

namespace {

// What a key meant at one point of the history's order.
struct Meaning {
  bool known = false;
  std::array<std::uint32_t, 2> syms{};
};

} // namespace

struct KeyHistory::Shared {
  xcb_connection_t* connection = nullptr;  // the history thread's own
  xcb_window_t window = 0;
  xcb_atom_t mark = XCB_ATOM_NONE;
  std::uint8_t event_base = 0;
  std::int32_t device = -1;
  std::uint8_t min_code = 8, max_code = 255;
  // The history thread's alone: each key's meaning at the point of the order
  // the thread has reached, and the meaning a read found for the keys whose
  // last change before that read's reply is still to be taken (`after`: that
  // change's event, waiting).
  std::array<Meaning, 256> now{};
  std::array<Meaning, 256> found{};
  std::array<const xcb_generic_event_t*, 256> after{};
  mutable zt41_rt::held::Mutex mutex{"the keyboard layouts"};
  // Written under the mutex by the history thread (which reads them without
  // it): whether the mark has come, the changes taken since, and for each key
  // what it meant after its last `per_key` changes (oldest first; the mark
  // itself is change 0 of every key).
  struct Meant {
    std::uint64_t change;
    Meaning meaning;
  };
  bool marked = false;
  std::uint64_t changes = 0;
  std::array<std::deque<Meant>, 256> meant;
  bool ended = false;  // the thread reads no more
  ~Shared() {
    if (connection) xcb_disconnect(connection);
  }
};

namespace {

using Waiting = std::deque<xcb_generic_event_t*>;

// Reads keys `range` of the core map into `shared.now`, at the point of the
// order the thread has reached (a change of those keys was reported just
// before). Events that came before the reply join `waiting`. A key that one
// of them changes again is unknown until the last such change, as the map
// read is not the one it had in between; from that change on it means what
// the read found (kept in `found` until the thread takes that change). False
// when the connection failed.
bool read_keys(KeyHistory::Shared& shared, KeyRange range, Waiting& waiting) {
  xcb_connection_t* c = shared.connection;
  const std::uint8_t first = std::max(range.first, shared.min_code);
  const std::uint8_t last = std::min(range.last, shared.max_code);
  if (first > last) return true;
  const auto count = static_cast<std::uint8_t>(last - first + 1);
  const xcb_get_keyboard_mapping_cookie_t asked = xcb_get_keyboard_mapping(c, first, count);
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
      xcb_get_keyboard_mapping_reply(c, asked, nullptr), &std::free);
  if (xcb_connection_has_error(c)) return false;
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c)) waiting.push_back(e);
  const int per = reply ? reply->keysyms_per_keycode : 0;
  const bool whole = per > 0 && std::size_t(xcb_get_keyboard_mapping_keysyms_length(reply.get())) >=
                                    std::size_t(count) * per;
  const xcb_keysym_t* syms = whole ? xcb_get_keyboard_mapping_keysyms(reply.get()) : nullptr;
  for (unsigned k = 0; k < count; ++k) {
    Meaning& m = shared.now[first + k];
    m.known = whole;
    m.syms = whole ? std::array<std::uint32_t, 2>{syms[k * per], per > 1 ? syms[k * per + 1] : 0u}
                   : std::array<std::uint32_t, 2>{};
    shared.after[first + k] = nullptr;
  }
  for (const xcb_generic_event_t* later : waiting) {
    if (static_cast<std::int32_t>(later->full_sequence - asked.sequence) >= 0) continue;
    const auto again = map_change(later, shared.event_base, shared.device);
    if (!again) continue;
    for (unsigned code = std::max(again->keys.first, first); code <= std::min(again->keys.last, last); ++code) {
      if (shared.after[code] == nullptr) shared.found[code] = shared.now[code];
      shared.now[code] = Meaning{};
      shared.after[code] = later;
    }
  }
  return true;
}

// Takes the change `e` of keys `range`: what a read before found for them
// where it holds from this change on, else a read now.
bool take_change(KeyHistory::Shared& shared, const xcb_generic_event_t* e, KeyRange range, Waiting& waiting) {
  bool all_found = true;
  for (unsigned code = std::max(range.first, shared.min_code); code <= std::min(range.last, shared.max_code); ++code)
    all_found = all_found && shared.after[code] == e;
  if (!all_found) return read_keys(shared, range, waiting);
  for (unsigned code = std::max(range.first, shared.min_code); code <= std::min(range.last, shared.max_code); ++code) {
    shared.now[code] = shared.found[code];
    shared.after[code] = nullptr;
  }
  return true;
}

// Notes what keys `range` mean after the change just taken (counted from the
// mark; the mark itself notes every key as change 0).
void note_meant(KeyHistory::Shared& shared, KeyRange range, bool mark) {
  std::lock_guard lock(shared.mutex);
  if (mark) shared.marked = true;
  else ++shared.changes;
  for (unsigned code = std::max(range.first, shared.min_code); code <= std::min(range.last, shared.max_code); ++code) {
    auto& meant = shared.meant[code];
    if (meant.size() == KeyHistory::per_key) meant.pop_front();
    meant.push_back({shared.changes, shared.now[code]});
  }
}

// Whether `e` is the report of the history's mark on its window.
bool is_mark(const KeyHistory::Shared& shared, const xcb_generic_event_t* e) noexcept {
  if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
  const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
  return p->window == shared.window && p->atom == shared.mark;
}

// Takes the events in the server's order: a change is read at once and what
// its keys mean then noted, from the mark on. Ends when the connection fails
// (the owner shuts its socket down to stop it).
void keep_history(const std::shared_ptr<KeyHistory::Shared>& shared, Waiting waiting) {
  xcb_connection_t* c = shared->connection;
  bool failed = false;
  while (!failed) {
    while (!waiting.empty() && !failed) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> e(waiting.front(), &std::free);
      waiting.pop_front();
      if (const auto change = map_change(e.get(), shared->event_base, shared->device)) {
        failed = !take_change(*shared, e.get(), change->keys, waiting);
        if (!failed && shared->marked) note_meant(*shared, change->keys, false);
      } else if (!shared->marked && is_mark(*shared, e.get())) {
        note_meant(*shared, KeyRange{}, true);
      }
    }
    if (failed) break;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) waiting.push_back(e);
    if (xcb_connection_has_error(c)) break;
  }
  for (xcb_generic_event_t* e : waiting) std::free(e);
  std::lock_guard lock(shared->mutex);
  shared->ended = true;
}

} // namespace

std::unique_ptr<KeyHistory> KeyHistory::start(const std::string& display, xcb_window_t window) {
  const Api& a = api();
  if (!a.x11 || window == 0) return nullptr;
  auto shared = std::make_shared<Shared>();
  shared->window = window;
  shared->connection = open_connection(display);
  xcb_connection_t* c = shared->connection;
  if (xcb_connection_has_error(c)) return nullptr;
  // Ready before the window reads keys: the extension set up and its change
  // reports asked for on this connection, the window's key events selected
  // and the whole map read before the thread starts.
  if (!a.x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                 XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &shared->event_base,
                                 nullptr))
    return nullptr;
  shared->device = a.x11_get_core_keyboard_device_id(c);
  if (shared->device < 0) return nullptr;
  ask_map_reports(c, shared->device);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, KeyHistory::MARK.size(), KeyHistory::MARK.data()), nullptr),
      &std::free);
  if (!atom) return nullptr;
  shared->mark = atom->atom;
  // Only the window's property reports, for the mark: its key events are
  // left to the window.
  const std::uint32_t properties = XCB_EVENT_MASK_PROPERTY_CHANGE;
  if (std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> refused(
          xcb_request_check(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &properties)),
          &std::free);
      refused)
    return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(c);
  shared->min_code = setup->min_keycode;
  shared->max_code = setup->max_keycode;
  // Events that came before the whole map's reply are the thread's first:
  // a change among them is read again in its place in the order.
  Waiting before;
  const bool read = read_keys(*shared, KeyRange{}, before);
  // The mark, after both connections have asked for the change reports (the
  // window's asked before the history started); made before the window can
  // be mapped.
  const std::uint8_t nothing = 0;
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> unmarked(
      read ? xcb_request_check(c, xcb_change_property_checked(c, XCB_PROP_MODE_APPEND, window, shared->mark,
                                                              XCB_ATOM_INTEGER, 8, 0, &nothing))
           : nullptr,
      &std::free);
  if (!read || unmarked || xcb_connection_has_error(c)) {
    for (xcb_generic_event_t* e : before) std::free(e);
    return nullptr;
  }
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c)) before.push_back(e);
  std::unique_ptr<KeyHistory> history(new KeyHistory);
  history->shared_ = shared;
  history->thread_ = std::thread([shared, first = std::move(before)]() mutable { keep_history(shared, std::move(first)); });
  return history;
}

KeyHistory::~KeyHistory() {
  if (!thread_.joinable()) return;
  // The thread may wait in poll or for a reply the server holds back (another
  // client's grab): with its socket shut down, either returns at once and the
  // connection fails. The socket stays open until the connection is freed.
  ::shutdown(xcb_get_file_descriptor(shared_->connection), SHUT_RDWR);
  // Not waited for: the thread holds what it reads, and the last of the two
  // to let it go frees the connection. A window closing does not wait for a
  // thread that may not be given a processor for a while on a busy machine.
  thread_.detach();
}

xcb_atom_t KeyHistory::mark() const noexcept { return shared_->mark; }

bool KeyHistory::reached(std::uint64_t change) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ended || (shared_->marked && shared_->changes >= change);
}

std::optional<std::array<std::uint32_t, 2>> KeyHistory::symbols(std::uint64_t change, std::uint8_t code) const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->marked || shared_->changes < change) return std::nullopt;
  // The key's last change at or before `change`; none when that one is no
  // longer kept.
  const auto& meant = shared_->meant[code];
  for (auto it = meant.rbegin(); it != meant.rend(); ++it)
    if (it->change <= change) return it->meaning.known ? std::optional(it->meaning.syms) : std::nullopt;
  return std::nullopt;
}

} // namespace xshell::xkb
