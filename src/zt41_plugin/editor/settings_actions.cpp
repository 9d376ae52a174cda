#include "zt41_plugin/editor/settings_actions.hpp"

#include <algorithm>

#include "canvas/blocks.hpp"
#include "hostwire/log.hpp"
#include "xshell/shell.hpp"
#include "zt41_panel/strip_layout.hpp"
#include "zt41_plugin/editor/panel_window.hpp"

namespace zt41_plugin::editor {

namespace {

// The log's name for the settings changes left waiting.
constexpr std::string_view WHAT = "zt41_plugin::editor: a settings change";

} // namespace

std::optional<settings::Change> keep_in(settings::Settings& copy, std::uint8_t key, std::uint32_t value) noexcept {
  const bool bit = (value & 1u) != 0;
  switch (key) {
  case setting::ULTRA_SHUTTER:
    copy.ultra_shutter = bit;
    return settings::UltraShutter{bit};
  case setting::ULTRA_NOTE_READ:
    copy.ultra_note_read = true;
    return settings::UltraNoteRead{};
  case setting::SKIN:
    copy.skin = bit ? settings::Skin::Realistic : settings::Skin::Classic;
    return copy.skin;
  case setting::LETTERING:
    copy.lettering = bit ? settings::Lettering::Large : settings::Lettering::Standard;
    return copy.lettering;
  case setting::FREQUENCY_DIALS:
    copy.frequency_dials = bit ? settings::FrequencyDials::Hardware : settings::FrequencyDials::Semitones;
    return copy.frequency_dials;
  case setting::KEYBOARD_VIEW:
    copy.keyboard_view = bit ? settings::KeyboardView::Keyboard : settings::KeyboardView::Controls;
    return *copy.keyboard_view;
  case setting::KEYBOARD_ROOT:
    copy.keyboard_root = static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 84));
    return settings::KeyboardRoot{copy.keyboard_root};
  default: return std::nullopt;
  }
}

std::expected<void, std::string> write_setting(const std::optional<std::filesystem::path>& path,
                                               const settings::Change& change) {
  if (!path) return {};
  return settings::Settings::keep(*path, change);
}

SettingsWrites::~SettingsWrites() {
  // The editor ends here.
  still_open(std::chrono::steady_clock::now());
  if (auto work = leave()) {
    library::Later& later = library::Later::process();
    later.finish({later.add(std::move(*work))});
  }
}

std::expected<bool, std::string> SettingsWrites::keep(const std::filesystem::path& path,
                                                      const settings::Change& change) {
  if (!waiting_.empty()) {
    waiting_.push_back(change);
    claim();
    return false;
  }
  const auto kept = settings::Settings::try_keep(path, change);
  if (kept) return true;
  if (!kept.error().busy) return std::unexpected(kept.error().text);
  path_ = path;
  waiting_.push_back(change);
  claim();
  return false;
}

void SettingsWrites::claim() {
  // Known to the module's end, up to LOCK_WAIT from the latest change, or
  // from the last frame that saw the editor open (`still_open`).
  until_ = std::chrono::steady_clock::now() + settings::LOCK_WAIT;
  ticket_ = library::Later::process().expect(std::string(WHAT), until_);
}

void SettingsWrites::still_open(library::Later::Instant seen) {
  if (waiting_.empty()) return;
  until_ = std::max(until_, seen + settings::LOCK_WAIT);
  library::Later::process().hold_until(ticket_, until_);
}

std::optional<std::expected<void, std::string>> SettingsWrites::retry() {
  std::optional<std::expected<void, std::string>> last;
  while (!waiting_.empty()) {
    const auto kept = settings::Settings::try_keep(path_, waiting_.front());
    if (!kept && kept.error().busy) break;
    waiting_.pop_front();
    if (kept) last.emplace();
    else last.emplace(std::unexpected(kept.error().text));
  }
  // Written (or dropped): the claim goes once nothing waits.
  if (waiting_.empty()) ticket_ = {};
  return last;
}

std::optional<library::Later::Work> SettingsWrites::leave() {
  if (waiting_.empty()) return std::nullopt;
  library::Later::Work work;
  work.what = WHAT;
  // 5 s after the editor was last known open, not after this hand-over: a
  // busy window thread may come to it seconds after the close.
  work.until = until_;
  work.ticket = std::move(ticket_);
  // One piece of work for them all, so that they are written in order.
  work.attempt = [path = path_, waiting = std::move(waiting_)]() mutable -> std::optional<std::string> {
    while (!waiting.empty()) {
      const auto kept = settings::Settings::try_keep(path, waiting.front());
      if (!kept && kept.error().busy) return kept.error().text;
      if (!kept) hostwire::log::warn("zt41_plugin::editor: Settings not kept: " + kept.error().text);
      waiting.pop_front();
    }
    return std::nullopt;
  };
  waiting_.clear();
  return work;
}

void retry_settings(Editing& e) {
  if (!e.settings_writes.waiting()) return;
  // Read before asking whether the window is closing: a bound renewed here
  // never runs past 5 s after the close.
  const auto now = std::chrono::steady_clock::now();
  const bool open = !(e.closing && e.closing());
  if (const auto last = e.settings_writes.retry())
    tell_settings(e, *last ? std::nullopt : std::optional<std::string>("Settings not kept: " + last->error()));
  if (open) e.settings_writes.still_open(now);
}

void finish_after_close(xshell::Window& window, Editing& e) {
  // A handler dropped while its window was not asked to close (its
  // connection broke): the editor closes now.
  const auto now = std::chrono::steady_clock::now();
  if (!window.closing()) e.settings_writes.still_open(now);
  // Handed over now, so that the module's end can finish them too.
  library::Later& later = library::Later::process();
  std::vector<library::Later::Id> left;
  const auto hand = [&](std::optional<library::Later::Work> work) {
    if (!work) return;
    if (const auto id = later.add(std::move(*work))) left.push_back(id);
  };
  hand(e.browser.leave());
  hand(e.settings_writes.leave());
  if (left.empty()) return;
  window.after_close([left = std::move(left)] {
    // The window's freed buffers go back to the system first: a wait for a
    // lock does not keep them.
    canvas::BlockCache::shared().release();
    library::Later::process().finish(left);
  });
}

std::optional<std::string> SettingsNotice::tell(const std::optional<std::string>& problem) {
  if (!problem) {
    told_.reset();
    return std::nullopt;
  }
  if (told_ == problem) return std::nullopt;
  told_ = problem;
  return problem;
}

void tell_settings(Editing& e, const std::optional<std::string>& problem) {
  const auto line = e.settings_notice.tell(problem);
  if (!line) return;
  hostwire::log::warn("zt41_plugin::editor: " + *line);
  e.browser.scene().message = *line;
}

std::pair<double, double> settings_menu_corner() noexcept {
  const auto [cx, cy] = zt41_panel::strip::centre(zt41_panel::strip::StripTarget::bar_(
      zt41_panel::strip::BarTarget::Settings));
  return {cx + 43.0, cy + 37.0};
}

// ---- the open editor's settings actions ------------------------------------------

void Editing::keep_settings(std::uint8_t key, std::uint32_t value) {
  const auto change = keep_in(settings, key, value);
  if (!change || !settings_path) return;
  // Written now, or once another process lets the lock go (`retry_settings`).
  const auto kept = settings_writes.keep(*settings_path, *change);
  if (!kept) tell_settings(*this, "Settings not kept: " + kept.error());
  else if (*kept) tell_settings(*this, std::nullopt);
}

void Editing::set_look(bool realistic) {
  keep_settings(setting::SKIN, realistic ? 1 : 0);
  const std::uint8_t look = realistic ? 1 : 0;
  if (renderer.look() == look) return;
  renderer = zt41_panel::render::Renderer::with_look(look, renderer.lettering(), renderer.scale(), renderer.factor());
  composed.reset();
}

void Editing::set_lettering(bool large) {
  keep_settings(setting::LETTERING, large ? 1 : 0);
  if (renderer.lettering() == large) return;
  renderer = zt41_panel::render::Renderer::with_look(renderer.look(), large, renderer.scale(), renderer.factor());
  composed.reset();
}

void Editing::set_frequency_dials(bool hardware) {
  keep_settings(setting::FREQUENCY_DIALS, hardware ? 1 : 0);
  // The FREQUENCY dials and MIDI learn follow the new law at once.
  params->hardware_dials->store(hardware);
}

void Editing::show_midi_list(std::optional<std::size_t> selection) {
  learning.list_shown = true;
  if (selection) learning.select(*selection);
  if (!browser.is_open()) {
    set_drawer(true);
    browser.scene().hover.reset();
    composed.reset();
  }
  follow_drawer();
}

} // namespace zt41_plugin::editor
