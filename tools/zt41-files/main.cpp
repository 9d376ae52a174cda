// zt41-files: the user's settings file and the release-notes claim, from the
// command line, through the same code the instrument runs.
//   settings show               the settings file's path and what it reads as
//   settings keep KEY VALUE     store one change (under the settings lock)
//   notes current               the running release's notes
//   notes claim VERSION         claim the notes not yet shown, as an editor does
// Files are found like the instrument finds them (NIMBEL_WORKS_SHARED,
// XDG_DATA_HOME, HOME). A failure prints its error text and exits 1 (a
// settings file that cannot be read as well: `settings show` then shows the
// defaults the instrument uses in its place).
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostwire/log.hpp"
#include "zt41_plugin/settings.hpp"
#include "zt41_plugin/whats_new.hpp"

namespace {

using namespace zt41_plugin;
using settings::Change;

int usage() {
  std::cerr << "usage: zt41-files settings show | settings keep KEY VALUE | notes current | notes claim VERSION\n"
               "       zt41-files --help\n";
  return 2;
}

constexpr const char* HELP =
    "usage: zt41-files COMMAND\n"
    "The per-user settings file and release-notes record, through the instrument's own code.\n"
    "Commands:\n"
    "  settings show             print the settings file's path and the settings it reads as\n"
    "                            (the defaults in use, and exit 1, when it cannot be read)\n"
    "  settings keep KEY VALUE   store one setting, as the editor does (under the settings lock)\n"
    "  notes current             print the running release's notes\n"
    "  notes claim VERSION       claim the notes not yet shown to VERSION, as an editor does\n"
    "Options:\n"
    "  -h, --help                print this help and exit\n"
    "Keys and values:\n"
    "  ultra_shutter true|false, ultra_note_read true, skin classic|realistic,\n"
    "  lettering standard|large, frequency_dials semitones|hardware,\n"
    "  keyboard_view controls|keyboard, keyboard_root 0..255, typing_root 0..255\n"
    "Files are found as the instrument finds them (NIMBEL_WORKS_SHARED, XDG_DATA_HOME, HOME).\n";

std::optional<std::uint8_t> byte(std::string_view s) {
  unsigned v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size() || v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

std::optional<Change> change_of(std::string_view key, std::string_view value) {
  if (key == "ultra_shutter" && (value == "true" || value == "false"))
    return settings::UltraShutter{value == "true"};
  if (key == "ultra_note_read" && value == "true") return settings::UltraNoteRead{};
  if (key == "skin" && value == "classic") return settings::Skin::Classic;
  if (key == "skin" && value == "realistic") return settings::Skin::Realistic;
  if (key == "lettering" && value == "standard") return settings::Lettering::Standard;
  if (key == "lettering" && value == "large") return settings::Lettering::Large;
  if (key == "frequency_dials" && value == "semitones") return settings::FrequencyDials::Semitones;
  if (key == "frequency_dials" && value == "hardware") return settings::FrequencyDials::Hardware;
  if (key == "keyboard_view" && value == "controls") return settings::KeyboardView::Controls;
  if (key == "keyboard_view" && value == "keyboard") return settings::KeyboardView::Keyboard;
  if (key == "keyboard_root")
    if (const auto v = byte(value)) return settings::KeyboardRoot{*v};
  if (key == "typing_root")
    if (const auto v = byte(value)) return settings::TypingRoot{*v};
  return std::nullopt;
}

void show(const settings::Settings& s) {
  const auto yes = [](bool b) { return b ? "true" : "false"; };
  std::cout << "ultra_shutter = " << yes(s.ultra_shutter) << "\n"
            << "ultra_note_read = " << yes(s.ultra_note_read) << "\n"
            << "skin = " << (s.skin == settings::Skin::Classic ? "classic" : "realistic") << "\n"
            << "lettering = " << (s.lettering == settings::Lettering::Large ? "large" : "standard")
            << "\n"
            << "frequency_dials = "
            << (s.frequency_dials == settings::FrequencyDials::Hardware ? "hardware" : "semitones")
            << "\n"
            << "keyboard_view = "
            << (!s.keyboard_view ? "(none)"
                : *s.keyboard_view == settings::KeyboardView::Keyboard ? "keyboard"
                                                                       : "controls")
            << "\n"
            << "keyboard_root = " << unsigned{s.keyboard_root} << "\n"
            << "typing_root = " << unsigned{s.typing_root} << "\n";
}

void show(const whats_new::Notes& notes) {
  std::cout << "version " << notes.version << "\n";
  if (notes.since) std::cout << "since " << *notes.since << "\n";
  std::cout << "releases";
  for (const auto& r : notes.releases) std::cout << " " << r;
  std::cout << "\n";
  for (const auto& section : notes.sections) {
    std::cout << "\n" << section.heading << ":\n";
    for (const auto& item : section.items) {
      std::cout << "  - ";
      if (item.version) std::cout << "[" << *item.version << "] ";
      std::cout << item.text << "\n";
    }
  }
}

int fail(const std::string& error) {
  std::cerr << "zt41-files: " << hostwire::log::printable(error) << "\n";
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << HELP;
    return 0;
  }
  if (args.size() == 2 && args[0] == "settings" && args[1] == "show") {
    const auto path = settings::file();
    std::cout << "path = " << hostwire::log::printable(path.string()) << "\n";
    // What the instrument reads, defaults included, and then why the file
    // could not be read: the user's settings are not what is shown.
    const auto [loaded, problem] = settings::Settings::load(path);
    show(loaded);
    if (problem) return fail(*problem);
    return 0;
  }
  if (args.size() == 4 && args[0] == "settings" && args[1] == "keep") {
    const auto change = change_of(args[2], args[3]);
    if (!change) return fail("not a setting and value: " + std::string(args[2]) + " " +
                             std::string(args[3]));
    if (const auto kept = settings::Settings::keep(settings::file(), *change); !kept)
      return fail(kept.error());
    return 0;
  }
  if (args.size() == 2 && args[0] == "notes" && args[1] == "current") {
    show(whats_new::current());
    return 0;
  }
  if (args.size() == 3 && args[0] == "notes" && args[1] == "claim") {
    const auto claimed = settings::claim_release_notes(settings::file(), args[2]);
    if (!claimed) return fail(claimed.error());
    if (!*claimed) {
      std::cout << "nothing to show\n";
      return 0;
    }
    show(**claimed);
    return 0;
  }
  return usage();
}
