#pragma once
// The per-user settings file: "settings.toml" in the folder "ZT-41" of the
// shared data folder, shared by every instance of the same user, and its lock
// file "settings.toml.lock" beside it (empty, never removed).
//
// Reading takes no lock (the file is replaced atomically, so a reader sees the
// old or the new text). Each change is kept one key at a time under an
// exclusive lock held from before the read to after the rename, so changes by
// any number of instances, in one process or many, are applied in turn and
// none is lost. A file that cannot be read or parsed is never overwritten.
//
// Threads: `Settings::read` on the host's main thread and the editor's window
// thread. `Settings::keep` and `claim_release_notes` wait up to the lock
// time-out and serve the command-line tools; the editor's window thread
// waits on no lock and uses `Settings::try_keep` and
// `try_claim_release_notes`, which never wait, and tries again later while
// another process holds the lock. Never the audio thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <toml++/toml.h>

#include "zt41_plugin/whats_new.hpp"

namespace zt41_plugin::settings {

enum class Skin : std::uint8_t { Classic = 0, Realistic = 1 };
enum class Lettering : std::uint8_t { Standard = 0, Large = 1 };
enum class FrequencyDials : std::uint8_t { Semitones = 0, Hardware = 1 };
enum class KeyboardView : std::uint8_t { Controls = 0, Keyboard = 1 };

// How long `lock` waits for another holder before it gives up.
inline constexpr std::chrono::milliseconds LOCK_WAIT{5000};

// The settings file's path: shared data folder / "ZT-41" / "settings.toml".
std::filesystem::path file();

// The open lock file; the lock lasts as long as this object.
class Lock {
public:
  explicit Lock(int fd) noexcept : fd_(fd) {}
  Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Lock& operator=(Lock&&) = delete;
  Lock(const Lock&) = delete;
  ~Lock();

private:
  int fd_;
};

// Why the lock was not had, or a change not kept: the reason "path: reason",
// and whether it is only that another process holds the lock (so the same
// step may succeed later).
struct Refusal {
  std::string text;
  bool busy = false;
};

// Takes the exclusive lock of the settings file at `path`, creating its folder
// and lock file when missing. Gives up after `wait` with
// "<lock file>: held by another process".
std::expected<Lock, std::string> lock(const std::filesystem::path& path,
                                      std::chrono::milliseconds wait = LOCK_WAIT);
// The same, never waiting: busy at once while another process holds it.
std::expected<Lock, Refusal> try_lock(const std::filesystem::path& path);

// The TOML key table of the file at `path`; none when there is no file; an
// error "path: reason" when it cannot be read (not a regular file, larger than
// 1 MiB, no permission, not UTF-8) or parsed.
std::expected<std::optional<toml::table>, std::string> table(const std::filesystem::path& path);

// One change for `Settings::keep`.
struct UltraShutter {
  bool value = true;
};
struct UltraNoteRead {};
struct KeyboardRoot {
  std::uint8_t value = 41;
};
struct TypingRoot {
  std::uint8_t value = 48;
};
using Change = std::variant<UltraShutter, UltraNoteRead, Skin, Lettering, FrequencyDials,
                            KeyboardView, KeyboardRoot, TypingRoot>;

struct Settings {
  bool ultra_shutter = true;     // animate the ULTRA indicator
  bool ultra_note_read = false;  // the ULTRA note has been read
  Skin skin = Skin::Realistic;
  Lettering lettering = Lettering::Standard;
  FrequencyDials frequency_dials = FrequencyDials::Semitones;
  std::optional<KeyboardView> keyboard_view;  // none until the user chose
  std::uint8_t keyboard_root = 41;            // lowest key of the drawn keyboard, 0..84
  std::uint8_t typing_root = 48;              // a multiple of 12, 0..120

  // Never fails: a missing, unreadable or damaged file gives the defaults, and
  // each key is read on its own.
  static Settings read(const std::filesystem::path& path);
  // The same, with the reason "path: reason" when the file exists but cannot
  // be read or parsed (the settings are then the defaults).
  static std::pair<Settings, std::optional<std::string>> load(const std::filesystem::path& path);
  // Stores one change under the lock; every other key of the file survives.
  static std::expected<void, std::string> keep(const std::filesystem::path& path,
                                               const Change& change,
                                               std::chrono::milliseconds wait = LOCK_WAIT);
  // The same, never waiting for the lock: refused as busy at once while
  // another process holds it (nothing is written then).
  static std::expected<void, Refusal> try_keep(const std::filesystem::path& path, const Change& change);

  bool operator==(const Settings&) const = default;
};

// The release notes this user has not seen yet, claimed once per user: takes
// the lock, reads last_version_shown, and when there is something to show
// records `running` as shown before returning the notes. None: nothing to show.
std::expected<std::optional<whats_new::Notes>, std::string> claim_release_notes(
    const std::filesystem::path& path, std::string_view running,
    std::chrono::milliseconds wait = LOCK_WAIT);
// The same, never waiting for the lock: refused as busy at once while another
// process holds it (nothing is read or written then, and nothing is claimed).
std::expected<std::optional<whats_new::Notes>, Refusal> try_claim_release_notes(
    const std::filesystem::path& path, std::string_view running);

} // namespace zt41_plugin::settings
