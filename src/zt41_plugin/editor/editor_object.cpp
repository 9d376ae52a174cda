#include "zt41_plugin/editor/editor_object.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "hostwire/log.hpp"
#include "xshell/connect.hpp"
#include "zt41_plugin/editor/screen.hpp"
#include "zt41_plugin/library/library.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::editor {

namespace {

// Nearest integer, halves away from zero, as u32 (negative and NaN give 0).
std::uint32_t round_u32(double v) noexcept {
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  return r >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(r);
}

bool given(float f) noexcept { return std::isfinite(f) && f > 0; }

// Logs `line` the first time it comes in the process: a host that keeps
// asking for a window that cannot be made fills no log.
void tell_once(const std::string& line) {
  static zt41_rt::held::Mutex mutex{"the editor's told lines"};
  static std::set<std::string>* const told = new std::set<std::string>;
  {
    const std::lock_guard lock(mutex);
    if (!told->insert(line).second) return;
  }
  hostwire::log::warn(line);
}

} // namespace

std::uint32_t height_for(std::uint32_t width, bool tall) noexcept {
  return round_u32((tall ? TALL_UNITS : COMPACT_UNITS) * width / FACE_UNITS);
}

std::uint32_t width_for_screen(double width, double height) noexcept {
  const std::uint32_t w = round_u32(std::min(0.8 * width, 0.8 * height * FACE_UNITS / TALL_UNITS));
  return std::clamp(w, MIN_WIDTH, MAX_WIDTH);
}

namespace window {

Handle::Handle(std::unique_ptr<xshell::WindowHandle> window, Closing closing)
    : window_(std::move(window)), closing_(std::move(closing)) {}

Handle::~Handle() {
  const auto start = std::chrono::steady_clock::now();
  // Everything of the window that reaches the host or the sound ends here.
  if (closing_.link) closing_.link->cut();
  // Gone from the screen when this returns (a busy server: as soon as it
  // serves the request); the thread ends its frame and frees what it holds
  // on its own, and is not waited for.
  if (window_) window_->close(start + CLOSE_BUDGET);
  window_.reset();
  closing_.open->store(false, std::memory_order_release);
  closing_.default_width->store(0);
  closing_.resizing->close();
}

} // namespace window

std::expected<void, std::string> set_identity_and_map(xcb_connection_t* connection, xcb_window_t window,
                                                      std::string_view title) {
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  xcb_map_window(connection, window);
  if (xcb_flush(connection) <= 0 || xcb_connection_has_error(connection) != 0) {
    return std::unexpected(std::string("the X connection failed while naming the editor window"));
  }
  return {};
}

std::unique_ptr<Zt41Editor> Zt41Editor::with_notes(std::shared_ptr<params::Zt41Params> params,
                                                   std::shared_ptr<Meters> meters,
                                                   std::shared_ptr<local_notes::LocalNotes> notes) {
  return std::make_unique<Zt41Editor>(std::move(params), std::move(meters), std::move(notes),
                                      ScreenFn(&screen::usable));
}

Zt41Editor::Zt41Editor(std::shared_ptr<params::Zt41Params> params, std::shared_ptr<Meters> meters,
                       std::shared_ptr<local_notes::LocalNotes> notes, ScreenFn screen)
    : params_(std::move(params)), meters_(std::move(meters)), notes_(std::move(notes)), screen_(std::move(screen)),
      host_dirty_(params_->mark_dirty) {
  // Made with the instance, before any other thread holds its parameters.
  // Code an editor window runs tells the host through that window's link,
  // which refuses once the window is closed: a window thread never calls the
  // host, nor holds the instance.
  const auto route = [dirty = host_dirty_] {
    if (const std::shared_ptr<Link> link = Link::of_this_thread()) link->mark_dirty();
    else if (dirty) dirty();
  };
  params_->mark_dirty = route;
  params_->midi_map->on_change(route);
}

std::optional<float> Zt41Editor::scale_factor() const noexcept {
  const float f = std::bit_cast<float>(scale_factor_.load());
  if (!given(f)) return std::nullopt;
  return f;
}

std::uint32_t window_width(std::uint32_t chosen, std::atomic<std::uint32_t>* remembered, const ScreenFn& screen,
                           std::optional<double> scale) {
  if (chosen != 0) return std::clamp(chosen, MIN_WIDTH, MAX_WIDTH);
  if (remembered != nullptr)
    if (const std::uint32_t w = remembered->load(); w != 0) return w;
  const auto usable = screen ? screen(scale) : std::nullopt;
  const std::uint32_t w = usable ? width_for_screen(usable->first, usable->second) : FALLBACK_WIDTH;
  if (remembered != nullptr) remembered->store(w);
  return w;
}

std::uint32_t Zt41Editor::width() const {
  std::optional<double> scale;
  if (const auto f = scale_factor()) scale = *f;
  return window_width(params_->editor_width->load(), default_width_.get(), screen_, scale);
}

std::pair<std::uint32_t, std::uint32_t> Zt41Editor::size() const {
  const std::uint32_t w = width();
  const bool wanted = params_->editor_panel->load();
  bool tall = wanted;
  if (is_open()) {
    tall = wanted != params_->panel_applied->load() ? wanted || params_->drawer_open->load()
                                                    : params_->panel_shown->load();
  }
  return {w, height_for(w, tall)};
}

hostwire::editor::ResizeRequest Zt41Editor::resize_request() {
  if (const auto pending = params_->resizing->requested()) {
    return {pending->first, pending->second.width, pending->second.height};
  }
  const auto [w, h] = size();
  return {0, w, h};
}

void Zt41Editor::resize_result(std::uint64_t token, bool applied) {
  if (is_open()) params_->resizing->answer(token, applied);
}

bool Zt41Editor::set_scale_factor(float factor) {
  if (is_open()) return false;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(factor);
  if (scale_factor_.exchange(bits) != bits) default_width_->store(0);
  return true;
}

bool Zt41Editor::on_host_key(const hostwire::editor::HostKeyEvent& event) { return host_keys_->offer(event); }

std::unique_ptr<hostwire::editor::SpawnHandle> Zt41Editor::spawn(
    hostwire::editor::ParentWindow parent, std::shared_ptr<hostwire::context::gui::GuiContext> context) {
  library::Library library = library::Library::shared();
  const bool panel = params_->editor_panel->load();
  params_->drawer_open->store(false);
  params_->panel_applied->store(panel);
  params_->panel_shown->store(panel);
  const auto [width, height] = size();
  const double scale = scale_factor().value_or(1.0f);

  window::Closing closing{open_, default_width_, params_->resizing, nullptr};
  const auto refused = [&](const std::string& why) {
    tell_once("zt41_plugin::editor: no editor window: " + why);
    return std::make_unique<window::Handle>(nullptr, std::move(closing));
  };
  // Only X11 parents can hold an X11 child; the wrappers offer no other kind.
  const std::uint32_t id = parent.kind == hostwire::editor::ParentWindow::Kind::X11 ? parent.x11_window : 0;
  if (id == 0) return refused("the host gave no X11 parent window");
  // Every resize, gesture and preset of the window goes through the host's
  // context: without one the window could do nothing it shows.
  if (!context) return refused("no host context was given");
  {
    // The display probe: no window without a reachable server.
    xcb_connection_t* probe = xshell::open_connection();
    const bool reachable = xcb_connection_has_error(probe) == 0;
    xcb_disconnect(probe);
    if (!reachable) return refused("the X display cannot be opened");
  }

  // The window reaches the host and the sound only through its link, which
  // its close cuts.
  auto link = Link::make({std::move(context), notes_, host_keys_, params_->resizing, params_->midi_map, host_dirty_});
  OpenArgs args{link, std::move(library), params_, meters_, host_keys_, notes_, width, scale, screen_, keep_,
                default_width_};
  xshell::Options options;
  options.parent = id;
  options.title = std::string(TITLE);
  options.logical_width = width;
  options.logical_height = height;
  options.scale = scale;
  options.identify = &set_identity_and_map;
  auto shared_args = std::make_shared<OpenArgs>(std::move(args));
  auto opened = xshell::WindowHandle::open_child(
      std::move(options),
      [shared_args](xshell::Window& window) { return build_panel_window(window, std::move(*shared_args)); });
  if (!opened) {
    link->cut();
    return refused(opened.error());
  }
  closing.link = std::move(link);
  open_->store(true, std::memory_order_release);
  return std::make_unique<window::Handle>(std::move(*opened), std::move(closing));
}

} // namespace zt41_plugin::editor
