// Pointer, key and settings input of the open editor. Placeholders until the
// input handling lands: every event is ignored and nothing changes.
#include "zt41_plugin/editor/panel_window.hpp"

namespace zt41_plugin::editor {

std::optional<zt41_panel::interact::PanelHit> Editing::hit(double, double) const { return std::nullopt; }
void Editing::strip_press(const zt41_panel::strip::StripTarget&) {}
bool Editing::operable(std::size_t) const { return true; }
void Editing::set_switch(const hostwire::params::internals::ParamPtr&, bool) {}
void Editing::set_power(bool) {}
void Editing::set_once(std::size_t, double) {}
void Editing::end_gestures() {}
void Editing::end_scroll() {}
void Editing::keep_settings(std::uint8_t, std::uint32_t) {}
void Editing::set_look(bool) {}
void Editing::set_lettering(bool) {}
void Editing::set_frequency_dials(bool) {}
void Editing::show_midi_list(std::optional<std::size_t>) {}
std::shared_ptr<Operated> Editing::operated(std::size_t control) const {
  return editor::operated(*params, freq_knobs, control);
}

bool PanelWindow::key(xshell::Window&, const xshell::KeyEvent&) { return false; }
void PanelWindow::keyboard(xshell::Window&) {}
xshell::Status PanelWindow::pointer_event(xshell::Window&, const xshell::Event&) {
  return xshell::Status::Ignored;
}

} // namespace zt41_plugin::editor
