#pragma once
// The editor's per-user settings as the open editor changes them: the copy it
// keeps and the change written back, and where the settings menu opens.
//
// The window thread waits on no file lock: a change the user makes while
// another process holds the settings file's lock takes effect in the editor
// at once and is written once the lock frees, in the order made (tried again
// each frame); what still waits for a lock when the window closes (settings
// changes, a preset change) is finished by the window's thread after the
// close, within a bound, and never dropped unsaid. Settings changes are
// given up 5 s after the editor closed: the bound their claim has when the
// window thread last saw the editor open, which a late hand-over keeps.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "zt41_plugin/library/later.hpp"
#include "zt41_plugin/settings.hpp"

namespace xshell {
class Window;
}

namespace zt41_plugin::editor {

// Setting keys, in the file's order.
namespace setting {
inline constexpr std::uint8_t ULTRA_SHUTTER = 0;
inline constexpr std::uint8_t ULTRA_NOTE_READ = 1;
inline constexpr std::uint8_t SKIN = 2;
inline constexpr std::uint8_t LETTERING = 3;
inline constexpr std::uint8_t FREQUENCY_DIALS = 4;
inline constexpr std::uint8_t KEYBOARD_VIEW = 5;
inline constexpr std::uint8_t KEYBOARD_ROOT = 6;
} // namespace setting

// Updates the editor's copy for key 0..6 and answers the change to write:
// keys 0, 2, 3, 4 and 5 take the value's low bit, key 1 is always set (the
// note counts as read whatever the value), key 6 takes min(value, 84). None
// for any other key (the typing root is never written by the editor).
std::optional<settings::Change> keep_in(settings::Settings& copy, std::uint8_t key, std::uint32_t value) noexcept;

// Writes a change when the settings file is known, waiting up to
// settings::LOCK_WAIT for its lock (never on the window thread, which keeps
// its changes through `SettingsWrites`); the error "path: reason" when it
// could not be written.
std::expected<void, std::string> write_setting(const std::optional<std::filesystem::path>& path,
                                               const settings::Change& change);

// Tells the user about a settings file that cannot be read or written, once:
// the same problem again is not repeated until a write has succeeded.
class SettingsNotice {
public:
  // The line to log and show for `problem`, or none when there is no problem
  // (which forgets the last one) or it was told last.
  std::optional<std::string> tell(const std::optional<std::string>& problem);

private:
  std::optional<std::string> told_;
};

// The settings changes the user made while another process held the settings
// file's lock, written once it frees, in the order made. Window thread.
class SettingsWrites {
public:
  SettingsWrites() = default;
  SettingsWrites(const SettingsWrites&) = delete;
  SettingsWrites& operator=(const SettingsWrites&) = delete;
  // Changes still waiting that nobody took (`leave`) are written here,
  // waiting up to settings::LOCK_WAIT from now for the lock, or given up
  // with the reason logged.
  ~SettingsWrites();

  // Writes `change` to the settings file at `path` without waiting for its
  // lock: true when written; false when kept to write later (another process
  // holds the lock, or changes made before still wait); the reason "path:
  // reason" when it cannot be written (the change is dropped then).
  std::expected<bool, std::string> keep(const std::filesystem::path& path, const settings::Change& change);
  // Writes the changes that wait, in order, as far as the lock lets it:
  // the outcome of the last one taken this time (written, or dropped with
  // its reason); none when none was.
  std::optional<std::expected<void, std::string>> retry();
  bool waiting() const noexcept { return !waiting_.empty(); }
  // The editor was still open at `seen` (read before asking whether its
  // window is closing): the changes that wait are given up no sooner than
  // settings::LOCK_WAIT after it. Each frame.
  void still_open(library::Later::Instant seen);
  // The changes still waiting, as work that needs no editor: written in
  // order once the lock frees, until settings::LOCK_WAIT after the editor
  // was last known open (`still_open`, or the latest change), then given up
  // with the reason in the log. Nothing waits here afterwards.
  std::optional<library::Later::Work> leave();

private:
  // Claims the waiting changes with the module's end (see `library::Later`).
  void claim();

  std::filesystem::path path_;
  std::deque<settings::Change> waiting_;
  library::Later::Ticket ticket_;
  library::Later::Instant until_{};  // the claim's bound
};

class Editing;
// Tries the settings changes that wait for the lock again and tells a change
// that could not be written (see `tell_settings`); those still waiting have
// 5 s from now while the window is not closing. Each frame; window thread.
void retry_settings(Editing& e);
// Hands what the closing editor leaves waiting for a file lock (a preset
// change, settings changes) to `window`'s thread, which finishes it after
// the close, once the window's memory is freed (see `library::Later`),
// within the bounds claimed while the editor was open (a handler dropped
// without a close, its window's connection broken, counts as closed now).
// From the window handler's destructor, on the window thread.
void finish_after_close(xshell::Window& window, Editing& e);

// Logs a settings problem and puts it on the drawer's status line, once (see
// `SettingsNotice`). Window thread.
void tell_settings(Editing& e, const std::optional<std::string>& problem);

// Where the settings and window-size menus open (their right edge and top),
// in panel units: 43 right of and 37 below the settings button's centre.
std::pair<double, double> settings_menu_corner() noexcept;

} // namespace zt41_plugin::editor
