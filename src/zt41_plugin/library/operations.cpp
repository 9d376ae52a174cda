// The library's file operations (find, place, save, rename, delete) and the
// overlay edits (mark, tag, favorite, remove, revert, restore).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "zt41_plugin/bounded_read.hpp"
#include "zt41_plugin/library/factory.hpp"
#include "zt41_plugin/library/files.hpp"
#include "zt41_plugin/library/library.hpp"
#include "zt41_plugin/library/names.hpp"
#include "zt41_plugin/library/text.hpp"

namespace zt41_plugin::library {

namespace {

std::filesystem::path preset_file(const std::filesystem::path& folder, std::string_view name) {
  return folder / fill("{}.toml", name);
}

// How often a waiting operation tries the folder's lock again.
constexpr auto LOCK_POLL = std::chrono::milliseconds(5);

// The folder a lock is held on by this thread, if any: an operation made of
// others (remove, revert, a save), or called under a hold of the caller's,
// takes the lock once.
thread_local const std::filesystem::path* HELD = nullptr;

} // namespace

// Only a hold that owns a descriptor records itself in HELD. The record is a pointer to this
// object's own `folder_`, so it has to follow the object whenever it moves.
FolderHold::FolderHold(int fd, std::filesystem::path folder) noexcept : fd_(fd), folder_(std::move(folder)) {
  if (fd_ >= 0) HELD = &folder_;
}

// Taking the descriptor leaves -1 behind, so the moved-from hold's destructor neither closes the
// lock nor clears the record, which now points at this object's path.
FolderHold::FolderHold(FolderHold&& o) noexcept : fd_(std::exchange(o.fd_, -1)), folder_(std::move(o.folder_)) {
  if (fd_ >= 0) HELD = &folder_;
}

// A nested hold has -1 and lets go of nothing; the outer one stays in force. Closing the
// descriptor is what releases the lock.
FolderHold::~FolderHold() {
  if (fd_ < 0) return;
  HELD = nullptr;
  ::close(fd_);
}

// The lock of the preset folder, held around each operation's checks and
// writes: between instances, in this process or others, one operation's
// check (is the name free?) and act (write, move, delete) are never split by
// another's. An advisory lock on the hidden file ".lock" in the folder, made
// with the folder when missing; never removed. It is waited for `wait` at
// most (an instance stopped while holding it does not freeze the others), by
// polling with a non-blocking lock, never inside the kernel.
std::expected<FolderHold, Unheld> Library::hold(std::chrono::milliseconds wait) const {
  // A nested call gets an empty hold instead of a second lock. A second open of the file would
  // conflict with the first even on this thread, and the operation would wait on itself until it
  // timed out.
  if (HELD != nullptr && *HELD == folder_) return FolderHold(-1, {});
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::create_directories(folder_, ec);
  if (ec) return std::unexpected(Unheld{false, folder_.string() + ": " + ec.message()});
  const std::filesystem::path path = folder_ / ".lock";
  int fd;
  do {
    // O_CLOEXEC keeps a child program started meanwhile from inheriting the descriptor and with it
    // the lock. O_NOFOLLOW makes the open fail when ".lock" is a symbolic link.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Unheld{false, bounded_read::error_text(path, errno)});
  // The steady clock keeps the deadline right when the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because the `close` below may overwrite errno before the message is made.
    const int error = errno;
    if (error == EINTR) continue;
    // The lock is tried before the time is looked at, so a zero wait still gets one attempt. An
    // error other than EWOULDBLOCK ends the wait at once, since trying again is only of use while
    // someone else holds the lock.
    if (error != EWOULDBLOCK || wait <= std::chrono::milliseconds::zero() ||
        std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      if (error == EWOULDBLOCK)
        return std::unexpected(Unheld{true, path.string() + ": another instance is still changing the presets"});
      return std::unexpected(Unheld{false, bounded_read::error_text(path, error)});
    }
    std::this_thread::sleep_for(LOCK_POLL);
  }
  return FolderHold(fd, folder_);
}

std::expected<FolderHold, Unheld> Library::try_hold() const { return hold(std::chrono::milliseconds::zero()); }

namespace {

// Asks the built-in list itself, not the merged listing, and returns the name in its built-in
// spelling, which is what goes into `replaces`.
std::optional<std::string> factory_named(std::string_view name) {
  for (const auto& f : factory())
    if (same(f.name, name)) return f.name;
  return std::nullopt;
}

// The entry table of factory preset `name` in `presets`, taken out for an
// edit (an empty table when absent or not a table), and its key.
std::pair<std::string, toml::table> take_entry(toml::table& presets, std::string_view name) {
  // Uses the key already in the file when one matches, so that an edit does not add a second entry
  // for the same preset under another spelling.
  std::string key = entry_key(presets, name);
  toml::table entry;
  if (toml::table* t = presets.get_as<toml::table>(key)) entry = std::move(*t);
  // The entry leaves `presets` here, so the caller must insert the table again under the returned
  // key, or the preset's whole state is lost.
  presets.erase(key);
  return {std::move(key), std::move(entry)};
}

} // namespace

// The first match in listing order wins. The list is this call's own copy, so the entry can be
// moved out of it without touching the cache.
std::optional<Entry> Library::find(std::string_view name) const {
  auto [list, problems] = entries();
  for (auto& e : list)
    if (same(e.sound.name, name)) return std::move(e);
  return std::nullopt;
}

// Compares with `same` rather than asking the file system for the exact path, so a name that
// differs only in a way `same` overlooks counts as taken. `except` is the preset's own file, which
// must not stand in its own way.
bool Library::free(const std::filesystem::path& folder, const std::filesystem::path& target,
                   const std::optional<std::filesystem::path>& except) {
  const std::string name = lossy(target.filename().string());
  if (name.empty()) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be listed, such as a missing one, shows no clash and counts as free.
  if (ec) return true;
  const std::string excepted = except ? except->filename().string() : std::string{};
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    // The exception is matched byte for byte and by file name alone; a second file that is merely
    // `same` as it still blocks the name.
    if (except && entry == excepted) continue;
    if (same(lossy(entry), name)) return false;
  }
  return true;
}

// Decides on a path without reserving it, so the caller must hold the lock from here until the
// write. Only a preset without a file can be refused; one that has a file can always fall back on
// it.
std::expected<std::filesystem::path, std::string> Library::place(
    std::string_view name, const std::optional<std::filesystem::path>& current) const {
  const std::filesystem::path target = preset_file(folder_, name);
  if (!current) {
    if (free(folder_, target, std::nullopt)) return target;
    return std::unexpected(fill("There is already a file {}", target.string()));
  }
  if (*current == target) return target;
  // Example: a preset in "a.toml" takes the name "b". If "b.toml" belongs to another preset, the
  // file stays "a.toml" and only the name inside it changes.
  if (!free(folder_, target, current)) return *current;
  return target;
}

std::expected<void, std::string> Library::write_placed(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& current,
    const Sound& sound, bool favorite, const std::optional<std::string>& replaces) const {
  // With no old file, or the same one, this is a plain write, and `write_user` empties the cache
  // itself. The moving branch below has to call `forget` on its own, before it looks at the
  // result.
  if (!current || *current == path) return write_user(path, sound, favorite, replaces);
  auto written = write_moving(*current, path, user_table(sound, favorite, replaces));
  forget();
  if (!written) return std::unexpected(written.error());
  return {};
}

// Saves over whatever has the name. Description, favorite mark and, unless given, tags come from
// the existing entry; values and curve come from the caller. The curve of an earlier save is not
// carried over, as it belongs to the values it was made with.
std::expected<Entry, std::string> Library::save_with_curve(
    std::string_view name, const Values& values, const std::optional<std::vector<std::string>>& tags,
    const Curve& curve) const {
  const std::string trimmed(trim(name));
  if (auto ok = check_name(trimmed); !ok) return std::unexpected(ok.error());
  // Taken before `find`, so that the entry looked up, the path chosen and the file written all
  // belong to the same state of the folder.
  const auto lock = hold(lock_wait_);
  if (!lock) return std::unexpected(lock.error().text);
  const std::optional<Entry> existing = find(trimmed);
  const std::optional<std::string> factory_name = factory_named(trimmed);

  Sound sound;
  sound.name = trimmed;
  sound.values = values;
  if (existing) {
    sound.description = existing->sound.description;
    sound.tags = existing->sound.tags;
  }
  if (tags) sound.tags = *tags;
  if (curve.quality == Curve::Quality::Hi) sound.drive_curve = curve.values;
  if (curve.quality == Curve::Quality::Lo) sound.drive_curve_lo = curve.values;

  const bool favorite = existing && existing->favorite;
  // An existing link is kept, so an edited preset that was renamed still points at its factory
  // preset. Otherwise a name that matches a factory preset makes the link, even when `find`
  // returned no entry.
  const std::optional<std::string> replaces =
      existing && existing->replaces ? existing->replaces : factory_name;

  // A factory preset without a file gives no current path, so its first save needs a free file
  // name and creates the file.
  const std::optional<std::filesystem::path> current = existing ? existing->file : std::nullopt;
  const auto path = place(trimmed, current);
  if (!path) return std::unexpected(path.error());
  if (auto ok = write_placed(*path, current, sound, favorite, replaces); !ok)
    return std::unexpected(ok.error());
  // Returns the entry as the listing now reads it back, not the `Sound` built above; a file the
  // listing does not show under this name is reported as not saved.
  if (auto saved = find(trimmed)) return std::move(*saved);
  return std::unexpected(fill("{} was not saved", trimmed));
}

// Writes the whole sound under the new name, moving the file when the new file name is free. A
// factory preset has no file to move, so renaming it creates a user file linked to it.
std::expected<Entry, std::string> Library::rename(std::string_view old_name,
                                                  std::string_view new_name) const {
  const std::string fresh(trim(new_name));
  if (auto ok = check_name(fresh); !ok) return std::unexpected(ok.error());
  const auto lock = hold(lock_wait_);
  if (!lock) return std::unexpected(lock.error().text);
  const std::optional<Entry> entry = find(old_name);
  if (!entry) return std::unexpected(fill("No preset {}", old_name));
  // Entries under the old name are left out of the clash check, so a new name that `same` holds
  // equal to the old one, such as a respelling, is not blocked by the preset itself.
  for (const auto& e : entries().first)
    if (same(e.sound.name, fresh) && !same(e.sound.name, old_name))
      return std::unexpected(fill("There is already a preset {}", fresh));

  // The link to the factory preset survives the rename; without it `revert` would refuse the
  // renamed preset.
  std::optional<std::string> replaces = entry->replaces;
  if (!replaces && entry->kind == FACTORY_KIND) replaces = entry->sound.name;
  Sound sound = entry->sound;
  sound.name = fresh;

  const auto path = place(fresh, entry->file);
  if (!path) return std::unexpected(path.error());
  if (auto ok = write_placed(*path, entry->file, sound, entry->favorite, replaces); !ok)
    return std::unexpected(ok.error());
  if (auto saved = find(fresh)) return std::move(*saved);
  return std::unexpected(fill("{} was not saved", fresh));
}

std::expected<void, std::string> Library::delete_(const std::filesystem::path& path) const {
  const auto lock = hold(lock_wait_);
  if (!lock) {
    // Even without the lock the cache is emptied, so the next listing looks at the folder afresh.
    forget();
    return std::unexpected(lock.error().text);
  }
  const int result = ::unlink(path.c_str());
  // Kept before the clean-up calls, which may change errno. They run whether or not the file could
  // be deleted.
  const int error = errno;
  remove_leftovers(folder_);
  forget();
  if (result != 0) return std::unexpected(bounded_read::error_text(path, error));
  return {};
}

// Reads the overlay, lets `edit` change its `presets` table in memory, and writes the document
// back only if something differs. An overlay that cannot be read ends the call before the edit, so
// a damaged file is never replaced by a fresh one.
std::expected<void, std::string> Library::change_overlay(
    const std::function<void(toml::table& presets)>& edit) const {
  const auto lock = hold(lock_wait_);
  if (!lock) return std::unexpected(lock.error().text);
  auto doc = overlay_table();
  if (!doc) return std::unexpected(doc.error());
  toml::table presets;
  // The table is lifted out and put back later, so the other top-level keys of the document pass
  // through unchanged.
  if (toml::table* p = doc->get_as<toml::table>("presets")) presets = std::move(*p);
  doc->erase("presets");
  const toml::table before = presets;

  edit(presets);
  // Drops entries the edit left empty, which carry no state. `erase` returns the next position, so
  // the loop must not advance again after it. Entries that are not tables are kept.
  for (auto it = presets.begin(); it != presets.end();) {
    const toml::table* t = it->second.as_table();
    it = t != nullptr && t->empty() ? presets.erase(it) : std::next(it);
  }
  // Compared after the pruning: clearing the favorite of a preset without an entry inserts an
  // empty table, which is pruned again, so nothing is written and the cache stays.
  if (presets == before) return {};

  if (!doc->contains("format")) doc->insert("format", 1);
  doc->insert("presets", std::move(presets));
  auto result = write(overlay_path(), *doc);
  forget();
  return result;
}

// A preset with a file is marked in that file, one without in the overlay. A missing `tags` or
// `favorite` means that part stays as it is.
std::expected<void, std::string> Library::mark(const Entry& entry,
                                               const std::optional<std::vector<std::string>>& tags,
                                               std::optional<bool> favorite) const {
  const auto lock = hold(lock_wait_);
  if (!lock) return std::unexpected(lock.error().text);
  if (entry.file) {
    // The caller's entry may be seconds old: another instance may have saved
    // over the file, renamed or deleted it since. The mark goes onto what the
    // file holds now, and a file that is gone is not brought back.
    auto now = read_user(*entry.file);
    if (!now) return std::unexpected(now.error());
    if (!*now) {
      forget();
      return {};
    }
    UserFile& user = **now;
    if (tags) user.sound.tags = *tags;
    return write_user(user.path, user.sound, favorite.value_or(user.favorite), user.replaces);
  }
  return change_overlay([&](toml::table& presets) {
    auto [key, state] = take_entry(presets, entry.sound.name);
    // An empty list is stored too: it replaces the built-in tags with none, which differs from
    // having no `tags` key.
    if (tags) state.insert_or_assign("tags", strings(*tags));
    // Three cases: true sets the key, false removes it, so that an entry without other state
    // disappears, and no value matches neither line.
    if (favorite == true) state.insert_or_assign("favorite", true);
    if (favorite == false) state.erase("favorite");
    presets.insert_or_assign(key, std::move(state));
  });
}

std::expected<void, std::string> Library::tag(std::string_view name,
                                              const std::vector<std::string>& tags) const {
  // Held across both `find` and `mark`, whose own `hold` then nests under this one. The same goes
  // for `favorite` below.
  const auto lock = hold(lock_wait_);
  if (!lock) return std::unexpected(lock.error().text);
  const auto entry = find(name);
  if (!entry) return std::unexpected(fill("No preset {}", name));
  return mark(*entry, tags, std::nullopt);
}

std::expected<void, std::string> Library::favorite(std::string_view name, bool on) const {
  const auto lock = hold(lock_wait_);
  if (!lock) return std::unexpected(lock.error().text);
  const auto entry = find(name);
  if (!entry) return std::unexpected(fill("No preset {}", name));
  return mark(*entry, std::nullopt, on);
}

// What happens depends on the kind: a plain factory preset is hidden in the overlay, an edited one
// is hidden and its file deleted, and any other preset only loses its file.
std::expected<void, std::string> Library::remove(std::string_view name) const {
  const auto lock = hold(lock_wait_);
  if (!lock) return std::unexpected(lock.error().text);
  const auto entry = find(name);
  if (!entry) return std::unexpected(fill("No preset {}", name));
  std::optional<std::string> factory_name;
  if (entry->kind == FACTORY_KIND) factory_name = entry->sound.name;
  else if (entry->kind == EDITED_KIND) factory_name = entry->replaces;
  // Hiding comes before deleting. Removing only the file of an edited preset would uncover the
  // factory preset it stood in for, and if the overlay cannot be written the user's file is still
  // there.
  if (factory_name) {
    auto ok = change_overlay([&](toml::table& presets) {
      auto [key, state] = take_entry(presets, *factory_name);
      state.insert_or_assign("hidden", true);
      presets.insert_or_assign(key, std::move(state));
    });
    if (!ok) return ok;
  }
  if (entry->file) return delete_(*entry->file);
  return {};
}

// Gives the factory preset back by deleting the file that stands in for it. The returned name is
// the factory one, which differs from `name` when the edited preset had been renamed.
std::expected<std::string, std::string> Library::revert(std::string_view name) const {
  const auto lock = hold(lock_wait_);
  if (!lock) return std::unexpected(lock.error().text);
  const auto entry = find(name);
  if (!entry) return std::unexpected(fill("No preset {}", name));
  if (entry->kind != EDITED_KIND || !entry->file || !entry->replaces)
    return std::unexpected(fill("{} is not a factory preset edited", name));
  // The hidden mark is cleared first, so the factory preset is not left out of sight once the file
  // is gone. Tags and favorite kept in the overlay entry stay. An overlay failure leaves the
  // user's file alone.
  auto ok = change_overlay([&](toml::table& presets) {
    auto [key, state] = take_entry(presets, *entry->replaces);
    state.erase("hidden");
    presets.insert_or_assign(key, std::move(state));
  });
  if (!ok) return std::unexpected(ok.error());
  if (auto gone = delete_(*entry->file); !gone) return std::unexpected(gone.error());
  return *entry->replaces;
}

// Unhides every hidden factory preset in one overlay write and returns their keys in the table's
// order. With none hidden the list is empty and the file is not written.
std::expected<std::vector<std::string>, std::string> Library::restore() const {
  const auto lock = hold(lock_wait_);
  if (!lock) return std::unexpected(lock.error().text);
  std::vector<std::string> shown;
  auto ok = change_overlay([&](toml::table& presets) {
    for (auto& [key, value] : presets) {
      toml::table* t = value.as_table();
      if (t == nullptr) continue;
      if (const auto* h = t->get_as<bool>("hidden"); h != nullptr && h->get()) {
        // Erases inside the entry only, so the loop over `presets` stays valid. An entry that held
        // nothing else is dropped afterwards by `change_overlay`.
        t->erase("hidden");
        shown.emplace_back(key.str());
      }
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return shown;
}

} // namespace zt41_plugin::library
