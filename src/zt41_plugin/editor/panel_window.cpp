// The open editor: building it, its sizes and their exchange with the host,
// the frame step and the window events, and what closing releases.
#include "zt41_plugin/editor/panel_window.hpp"

#include <algorithm>
#include <cmath>

#include "hostwire/log.hpp"

namespace zt41_plugin::editor {

namespace {

double sane_scale(double f) noexcept { return std::isfinite(f) && f > 0 ? f : 1.0; }

std::uint32_t physical_of(double f, std::uint32_t width) noexcept {
  return std::max(round_u32(f * width), 1u);
}

double units_scale(std::uint32_t physical_width) noexcept { return physical_width / FACE_WIDTH; }

settings::Settings read_settings(const std::optional<std::filesystem::path>& path) {
  return path ? settings::Settings::read(*path) : settings::Settings{};
}

} // namespace

// ---- Building ---------------------------------------------------------------------

Editing::Editing(Setup setup)
    : renderer(zt41_panel::render::Renderer::with_look(
          read_settings(setup.settings_path).skin == settings::Skin::Realistic ? 1 : 0,
          read_settings(setup.settings_path).lettering == settings::Lettering::Large,
          units_scale(physical_of(sane_scale(setup.scale), setup.width)), sane_scale(setup.scale))),
      strip_scene(zt41_panel::strip::StripScene::default_()),
      strip_renderer(units_scale(physical_of(sane_scale(setup.scale), setup.width))),
      drawer_renderer(units_scale(physical_of(sane_scale(setup.scale), setup.width))),
      learning(setup.clock),
      browser(std::move(setup.library), setup.params->preset, setup.clock),
      update(setup.fetch ? std::move(*setup.fetch) : update::Update::Fetch([](int out) { return update::curl(out); }),
             setup.open_page ? std::move(*setup.open_page)
                             : update::Update::OpenPage([](std::string_view a) { return update::browse(a); }),
             setup.clock),
      settings_path(setup.settings_path),
      context(std::move(setup.context)),
      params(std::move(setup.params)),
      meters(std::move(setup.meters)),
      freq_knobs(editor::freq_knobs(*params)),
      scale(sane_scale(setup.scale)),
      width(setup.width),
      physical_width(physical_of(sane_scale(setup.scale), setup.width)),
      clock(std::move(setup.clock)),
      usable_screen(std::move(setup.usable_screen)),
      spread_ultra(std::move(setup.spread_ultra)) {
  // 2. The window opens without the drawer, at the height the panel flag asks.
  const bool panel = editor_panel();
  params->drawer_open->store(false);
  params->panel_applied->store(panel);
  set_window_tall(panel);
  params->resizing->opening(view());
  // 3. The settings, and the frequency dials' law from them.
  settings = read_settings(settings_path);
  params->hardware_dials->store(settings.frequency_dials == settings::FrequencyDials::Hardware);
  // 4. The drawn keyboard is shown only when the user chose it.
  keyboard_view = settings.keyboard_view == settings::KeyboardView::Keyboard;
  playing = Playing(std::move(setup.notes), std::min<std::uint8_t>(settings.keyboard_root, 84), keyboard_view);
  // 5. Every gesture of the editor goes through `watched`.
  watched = std::make_shared<Watched>(*params, context);
  // 8. The audio thread feeds the meters while an editor watches them.
  meters->watchers.fetch_add(1, std::memory_order_relaxed);
  for (auto& lane : meters->lanes) lane.store(0, std::memory_order_relaxed);
  meters->output.store(0, std::memory_order_relaxed);
}

Editing::~Editing() {
  learn::MidiMap& map = *params->midi_map;
  if ((map.armed.load(std::memory_order_acquire) & 0xffu) != 0) {
    learning.poll(map);
    learning.cancel(map);
  }
  learning.close_menu();
  end_gestures();
  meters->watchers.fetch_sub(1, std::memory_order_relaxed);
  release_notes();
}

// ---- Shared flags ------------------------------------------------------------------

bool Editing::window_tall() const noexcept { return params->panel_shown->load(); }
void Editing::set_window_tall(bool tall) noexcept { params->panel_shown->store(tall); }
bool Editing::editor_panel() const noexcept { return params->editor_panel->load(); }
bool Editing::panel_applied() const noexcept { return params->panel_applied->load(); }
bool Editing::drawer_open() const noexcept { return params->drawer_open->load(); }
std::uint32_t Editing::editor_width() const noexcept { return params->editor_width->load(); }
bool Editing::resize_follows() const { return context->resize_response_will_follow(); }

resizing::View Editing::view() const {
  return {width, editor_width(), window_tall(), editor_panel(), panel_applied(), browser.is_open()};
}

void Editing::release_notes() { playing.release(); }

void Editing::forget_pointer_note() {
  playing.pointer(false, 0);
  playing.hovered_key.reset();
}

std::uint32_t Editing::physical_height() const noexcept {
  return std::max(round_u32(scale * logical_height(width, window_tall())), 1u);
}

const canvas::Picture& Editing::frame() const noexcept { return composed ? *composed : renderer.frame(); }

std::vector<learning::SizeEntry> Editing::sizes() const {
  return size_entries(usable_screen ? usable_screen() : std::nullopt, window_tall());
}

void Editing::rescale() {
  const double s = units_scale(physical_width);
  renderer.rescale(s, scale);
  strip_renderer.rescale(s);
  drawer_renderer.rescale(s);
  composed.reset();
}

void Editing::show_release_notes(whats_new::Notes notes_to_show) {
  notes_view = std::move(notes_to_show).view();
  const double s = units_scale(physical_width);
  notes_view->fit(renderer.fonts(), renderer.lettering(), physical_height() / s);
  wheel_rest = 0;
  composed.reset();
}

void Editing::set_drawer(bool open) {
  if (browser.is_open() == open) return;
  browser.show(open, *params);
  if (open) {
    browser.reread();
  } else {
    browser.end_edit();
  }
}

// ---- Sizes -------------------------------------------------------------------------

void Editing::reconcile_resize() {
  resizing::Resizing& resizing = *params->resizing;
  resizing.finish(view());
  const std::optional<resizing::View> restore = resizing.take_restore();
  if (!restore || *restore == view()) return;
  if (!std::isfinite(scale) || restore->window_width != width ||
      physical_of(scale, restore->window_width) != physical_width) {
    width = restore->window_width;
    physical_width = physical_of(scale, width);
    rescale();
  }
  params->editor_width->store(restore->editor_width);
  set_window_tall(restore->panel_shown);
  params->editor_panel->store(restore->editor_panel);
  params->panel_applied->store(restore->panel_applied);
  set_drawer(restore->drawer_open);
  drawer_followed = restore->drawer_open;
  params->drawer_open->store(restore->drawer_open);
  if (!restore->panel_shown) forget_pointer_note();
  typed.reset();
  typed_target.reset();
  strip_scene.hover.reset();
  hovered.reset();
  learning.fit_menu(renderer.fonts(), {0, 0, FACE_WIDTH, restore->panel_shown ? TALL_HEIGHT : COMPACT_HEIGHT});
  composed.reset();
  follow_pending = true;
}

bool Editing::set_panel_height(bool tall) {
  const bool was = window_tall();
  set_window_tall(tall);
  if (was == tall) return true;
  resizing::Resizing& resizing = *params->resizing;
  const std::uint64_t number = resizing.issue(width, logical_height(width, tall));
  if (!context->request_resize()) {
    resizing.answer(number, false);
    set_window_tall(was);
    return false;
  }
  if (!resize_follows()) resizing.answer(number, true);
  if (!tall) forget_pointer_note();
  follow_pending = true;
  composed.reset();
  return true;
}

void Editing::toggle_panel() {
  reconcile_resize();
  const bool tall = !window_tall();
  if (!set_panel_height(tall)) return;
  params->editor_panel->store(tall);
  params->panel_applied->store(tall);
  typed.reset();
  typed_target.reset();
  hovered.reset();
  strip_scene.hover.reset();
  set_drawer(false);
  learning.close_menu();
  follow_drawer();
  params->resizing->finish(view());
}

void Editing::follow_drawer() {
  const bool open = browser.is_open();
  if (open == drawer_followed) return;
  drawer_followed = open;
  params->drawer_open->store(open);
  // The drawer covers the drawn keyboard.
  if (open) release_notes();
  if (!set_panel_height(open || editor_panel())) {
    if (open) {
      set_drawer(false);
      drawer_followed = false;
      params->drawer_open->store(false);
    } else {
      params->editor_panel->store(true);
      params->panel_applied->store(true);
    }
  }
  composed.reset();
  params->resizing->finish(view());
}

// ---- The window ------------------------------------------------------------------

PanelWindow::PanelWindow(xshell::Window& window, Setup setup, std::shared_ptr<HostKeys> keys)
    : editing(std::move(setup)), host_keys(std::move(keys)) {
  const std::uint32_t h = logical_height(editing.width, editing.window_tall());
  window_size = {editing.width, h};
  surface_size = {editing.physical_width, std::max(round_u32(editing.scale * h), 1u)};
  make_surface(window);
}

void PanelWindow::follow(xshell::Window& window) {
  if (!editing.follow_pending) return;
  editing.follow_pending = false;
  const std::uint32_t h = logical_height(editing.width, editing.window_tall());
  if (std::pair{editing.width, h} == window_size) return;
  window.resize(editing.width, h);
  window_size = {editing.width, h};
  const std::pair physical{physical_of(editing.scale, editing.width), physical_of(editing.scale, h)};
  if (physical == surface_size && std::isfinite(editing.scale) && last_present) return;
  surface_size = physical;
  if (!std::isfinite(editing.scale) || physical.first != editing.physical_width) {
    editing.physical_width = physical.first;
    editing.rescale();
  }
  resize_surface();
  last_present.reset();
}

xshell::Status PanelWindow::on_event(xshell::Window& window, const xshell::Event& event) {
  if (const auto* resized = std::get_if<xshell::Resized>(&event)) {
    window_size = {round_u32(resized->logical_width), round_u32(resized->logical_height)};
    const std::pair physical{std::max(resized->physical_width, 1u), std::max(resized->physical_height, 1u)};
    if (physical == surface_size && resized->scale == editing.scale && last_present) return xshell::Status::Captured;
    surface_size = physical;
    if (resized->scale != editing.scale || round_u32(resized->logical_width) != editing.width ||
        physical.first != editing.physical_width) {
      editing.scale = sane_scale(resized->scale);
      editing.width = round_u32(resized->logical_width);
      editing.physical_width = physical.first;
      editing.rescale();
    }
    resize_surface();
    last_present.reset();
    return xshell::Status::Captured;
  }
  if (std::holds_alternative<xshell::FocusGained>(event)) {
    keyboard(window);
    return xshell::Status::Ignored;
  }
  if (std::holds_alternative<xshell::FocusLost>(event) || std::holds_alternative<xshell::WillClose>(event)) {
    editing.release_notes();
    editing.end_gestures();
    editing.learning.close_menu();
    keyboard(window);
    return xshell::Status::Ignored;
  }
  if (std::holds_alternative<xshell::RedrawRequested>(event)) {
    if (last_present) present(true);
    return xshell::Status::Captured;
  }
  if (const auto* key_event = std::get_if<xshell::KeyEvent>(&event)) {
    editing.reconcile_resize();
    const bool taken = key(window, *key_event);
    keyboard(window);
    return taken ? xshell::Status::Captured : xshell::Status::Ignored;
  }
  editing.reconcile_resize();
  const xshell::Status status = pointer_event(window, event);
  keyboard(window);
  return status;
}

} // namespace zt41_plugin::editor
