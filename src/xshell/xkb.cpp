#include "xshell/xkb.hpp"

#include <dlfcn.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <string>

#include "xshell/keys.hpp"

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
  bool core = false;  // the first nine functions
  bool x11 = false;   // and the last three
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
    return a;
  }();
  return loaded;
}

} // namespace

struct Layouts::Impl {
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  ~Impl() {
    const Api& a = api();
    if (state) a.state_unref(state);
    if (keymap) a.keymap_unref(keymap);
    if (context) a.context_unref(context);
  }
  // Takes the keymap; whether a state could be made for it.
  bool adopt(xkb_keymap* map) noexcept {
    if (map == nullptr) return false;
    keymap = map;
    state = api().state_new(keymap);
    return state != nullptr;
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
  if (!a.x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                 XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
    return layouts;
  const std::int32_t device = a.x11_get_core_keyboard_device_id(connection);
  if (device < 0) return layouts;
  auto impl = std::make_unique<Impl>();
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

std::uint32_t Layouts::keysym(std::uint8_t code, std::uint16_t state) const noexcept {
  if (!impl_) return 0;
  const Api& a = api();
  // The event's state is the whole effective state: its eight real modifiers
  // (the keymap's first eight modifier indices) and the effective group.
  a.state_update_mask(impl_->state, state & 0xffu, 0, 0, 0, 0, (state >> 13) & 3u);
  return a.state_key_get_one_sym(impl_->state, code);
}

Key Layouts::key(std::uint8_t code, std::uint16_t state) const {
  const std::uint32_t sym = keysym(code, state);
  Key key = keys::key_from_keysym(sym);
  if (key.named || !key.text.empty() || sym == 0) return key;
  // A legacy keysym of another script (Cyrillic, Greek, ...): its character,
  // as the same Unicode keysym, so control characters still type nothing.
  const std::uint32_t c = api().keysym_to_utf32(sym);
  if (c >= 0x100 && c <= 0x10ffff) return keys::key_from_keysym(0x01000000u + c);
  return key;
}

} // namespace xshell::xkb
