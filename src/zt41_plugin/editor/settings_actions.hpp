#pragma once
// The editor's per-user settings as the open editor changes them: the copy it
// keeps and the change written back, and where the settings menu opens.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "zt41_plugin/settings.hpp"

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

// Writes a change when the settings file is known; the error "path: reason"
// when it could not be written (the copy keeps the new value all the same,
// and the change is lost at the next opening).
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

class Editing;
// Logs a settings problem and puts it on the drawer's status line, once (see
// `SettingsNotice`). Window thread.
void tell_settings(Editing& e, const std::optional<std::string>& problem);

// Where the settings and window-size menus open (their right edge and top),
// in panel units: 43 right of and 37 below the settings button's centre.
std::pair<double, double> settings_menu_corner() noexcept;

} // namespace zt41_plugin::editor
