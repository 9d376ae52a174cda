#pragma once
// The preset library: the user's preset folder merged with the factory presets
// and their overlay file, the listing cache, search and tags, and the
// operations that turn the user's preset actions into files.
//
// One Library per open editor window, used on that window's thread. Every
// operation that changes the folder ends with `forget`, on failure too. Files
// are read through the bounded reader: a FIFO, device or oversize file is a
// problem line, never a hang.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "zt41_plugin/library/sound.hpp"

namespace zt41_plugin::library {

// What the user did to one factory preset, as the overlay records it.
struct FactoryState {
  std::optional<std::vector<std::string>> tags;  // replaces the built-in tags when present
  bool favorite = false;
  bool hidden = false;
  bool operator==(const FactoryState&) const = default;
};

// The curve a save stores: the one of the QUALITY it was made at.
struct Curve {
  enum class Quality : std::uint8_t { None, Hi, Lo };
  Quality quality = Quality::None;
  DriveCurve values{};
  static Curve none() { return {}; }
  static Curve hi(const DriveCurve& c) { return {Quality::Hi, c}; }
  static Curve lo(const DriveCurve& c) { return {Quality::Lo, c}; }
};

using Problems = std::vector<std::string>;

// How long an operation waits at most for the preset folder's lock while
// another instance or program holds it (unless the library is told
// otherwise, see `Library::set_lock_wait`).
inline constexpr std::chrono::milliseconds LOCK_WAIT{5000};

// The preset folder's lock (the hidden file ".lock" in the folder), held by
// the thread that took it for as long as this value lives: the library's
// operations on that folder called meanwhile on the same thread run under it
// and do not take it again. Move-only; let go when destroyed.
class FolderHold {
public:
  FolderHold(FolderHold&& o) noexcept;
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  FolderHold& operator=(FolderHold&&) = delete;
  ~FolderHold();

private:
  friend class Library;
  FolderHold(int fd, std::filesystem::path folder) noexcept;
  int fd_;                        // -1: held already by an outer hold of this thread
  std::filesystem::path folder_;  // the folder held (the thread's record points here)
};

// Why the folder's lock was not had.
struct Unheld {
  bool busy = false;  // another instance or program holds it
  std::string text;   // "path: reason" (for a log or the command-line tools)
};

class Library {
public:
  // The library on "<shared folder>/ZT-41/Presets", with an empty cache.
  static Library shared();
  // The library on `folder` (the preset folder itself).
  explicit Library(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  // The merged, sorted list and the problems. Reads nothing but the folder's
  // listing when the folder is unchanged since the last read.
  std::pair<std::vector<Entry>, Problems> entries() const;
  // Empties the listing cache.
  void forget() const;
  // The uncached read.
  std::pair<std::vector<Entry>, Problems> read() const;
  // Every entry of the folder, sorted by path; none when it cannot be listed.
  std::vector<std::filesystem::path> users() const;

  // The overlay file's path.
  std::filesystem::path overlay_path() const;
  // The whole overlay document (empty when the file is missing), or the
  // "cannot be read" message for an unreadable, damaged or foreign file.
  std::expected<toml::table, std::string> overlay_table() const;

  // Writes a user preset file and empties the cache.
  std::expected<void, std::string> write_user(const std::filesystem::path& path, const Sound& sound,
                                              bool favorite,
                                              const std::optional<std::string>& replaces) const;

  // The folder's lock taken at once, never waiting: the hold, or why not
  // (busy while another instance or program holds it).
  std::expected<FolderHold, Unheld> try_hold() const;
  // How long the operations below wait at most for the folder's lock when
  // they are not called under a hold (LOCK_WAIT unless set; zero: they are
  // refused at once while another holds it). The editor's preset browser
  // sets zero: the window thread never waits on another instance.
  void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ = wait; }

  // File operations. Those that change the folder hold its lock (".lock" in
  // the folder) from their checks to their last write, so that instances in
  // other windows and processes never split one's check from its act.
  // `place` only decides: the file of the name when it is free (a preset that
  // has another file moves there when it is written), else the current file.
  std::optional<Entry> find(std::string_view name) const;
  std::expected<std::filesystem::path, std::string> place(
      std::string_view name, const std::optional<std::filesystem::path>& current) const;
  static bool free(const std::filesystem::path& folder, const std::filesystem::path& target,
                   const std::optional<std::filesystem::path>& except);
  // Writes the preset to `path` (from `place`), moving it from `current` when
  // that is another file: all or nothing, and a failure leaves the folder as
  // it was.
  std::expected<void, std::string> write_placed(const std::filesystem::path& path,
                                                const std::optional<std::filesystem::path>& current,
                                                const Sound& sound, bool favorite,
                                                const std::optional<std::string>& replaces) const;
  std::expected<Entry, std::string> save_with_curve(std::string_view name, const Values& values,
                                                    const std::optional<std::vector<std::string>>& tags,
                                                    const Curve& curve) const;
  std::expected<Entry, std::string> rename(std::string_view old_name, std::string_view new_name) const;
  std::expected<void, std::string> delete_(const std::filesystem::path& path) const;

  // Overlay edits (a factory preset's state) or, for a preset with a file of
  // its own, rewrites of that file.
  std::expected<void, std::string> change_overlay(
      const std::function<void(toml::table& presets)>& edit) const;
  std::expected<void, std::string> mark(const Entry& entry,
                                        const std::optional<std::vector<std::string>>& tags,
                                        std::optional<bool> favorite) const;
  std::expected<void, std::string> tag(std::string_view name, const std::vector<std::string>& tags) const;
  std::expected<void, std::string> favorite(std::string_view name, bool on) const;
  std::expected<void, std::string> remove(std::string_view name) const;
  std::expected<std::string, std::string> revert(std::string_view name) const;
  std::expected<std::vector<std::string>, std::string> restore() const;

private:
  // The folder's lock, waited for at most `wait` while another holds it.
  std::expected<FolderHold, Unheld> hold(std::chrono::milliseconds wait) const;

  struct Cache;
  std::filesystem::path folder_;
  std::shared_ptr<Cache> cache_;
  std::chrono::milliseconds lock_wait_ = LOCK_WAIT;
};

// One user preset file as the listing reads it.
struct UserFile {
  std::filesystem::path path;
  Sound sound;
  bool favorite = false;
  std::optional<std::string> replaces;  // the factory preset it stands in for, as written
};

// The user preset file at `path`; none when no file is there; else the
// listing's problem line "path: reason" (unreadable, damaged, badly named).
std::expected<std::optional<UserFile>, std::string> read_user(const std::filesystem::path& path);

// The (factory preset name, state) pairs of an overlay's `presets` table, in
// key order, one per entry that is a table.
std::vector<std::pair<std::string, FactoryState>> read_overlay(const toml::table& presets);

// The key an edit of factory preset `name` uses: an existing key equal byte
// for byte, else the first existing key equal ignoring case, else `name`.
std::string entry_key(const toml::table& presets, std::string_view name);

// The entries whose name, description and tags hold every word of `search`
// (ignoring case), that carry every chosen tag, and that pass the two views.
std::vector<Entry> matching(const std::vector<Entry>& entries, std::string_view search,
                            const std::vector<std::string>& chosen_tags, bool favorites_only,
                            bool yours_only);

// The distinct tags (ignoring case, as first met), sorted by lower-cased text.
std::vector<std::string> tags_of(const std::vector<Entry>& entries);

} // namespace zt41_plugin::library
