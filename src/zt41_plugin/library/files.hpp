#pragma once
// The per-user shared data folder and the atomic write of the user's files.
//
// Every file the instrument keeps for the user outside the host's project (the
// settings file, user presets, the factory-preset overlay) lives under the
// shared data folder and is written whole to a fresh temporary file in the same
// folder, flushed to disk and renamed over the target, so that a reader, and a
// machine that loses power, sees either the whole old text or the whole new one.
//
// Any thread. `write` takes no lock: two writers of one target write distinct
// temporaries and the last rename wins; a read-change-write caller holds its
// own lock around the sequence.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>
#include <string>

#include <toml++/toml.h>

namespace zt41_plugin::library {

// Temporary names taken by this process so far; only keeps them distinct.
inline std::atomic<std::uint64_t> WRITES{0};

// The shared data folder, from the environment on every call (never created):
// NIMBEL_WORKS_SHARED when set (even empty or relative); else "Nimbel Works"
// under a non-empty XDG_DATA_HOME; else ".local/share/Nimbel Works" under HOME;
// else the relative "nimbel-works-shared".
std::filesystem::path shared_dir();

// Writes `table` as TOML text to `path` (a ".toml" file) atomically: creates
// the missing parent folders, writes the temporary ".writing.toml.<pid>-<n>.tmp"
// beside it (never following or reusing an existing file), flushes it and
// renames it over `path`, holding a lock on the temporary from before its
// first byte to the rename. The replaced file's permission bits are kept. When
// `path` is a symbolic link the file it leads to is replaced the same way in
// its own folder and the link stays (refused when that folder belongs to
// another user). The temporary is removed on every failure, and the leftovers
// of writers no longer running are removed from the folder first
// (`remove_leftovers`).
// A text the reader would refuse is not written: one nested too deep (the
// writer's refusal, without a path) or larger than the reader takes ("path:
// reason"), and the file stays as it was. Other errors read "path: reason",
// naming the folder, the temporary or the target.
std::expected<void, std::string> write(const std::filesystem::path& path, const toml::table& table);

// Writes `table` as `write` does, to `to` in place of the file `from` in the
// same folder, all or nothing: the folder ends with either `from` as it was,
// or `to` holding the new text and `from` gone. When a file named `to` has
// appeared since the caller looked (ignoring letter case: the same file), the
// new text replaces `from` and the file keeps its name. A missing `from` is
// simply written as `to`. The path the text is in, or the error.
std::expected<std::filesystem::path, std::string> write_moving(const std::filesystem::path& from,
                                                               const std::filesystem::path& to,
                                                               const toml::table& table);

// Moves `from` to `to` unless `to` exists, in one step: a file another writer
// created there is never replaced. 0 or the errno (EEXIST when `to` exists).
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `text` the same way (the step after the TOML writer).
std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                            std::string_view text);

// The pid in a temporary's name "<anything>.toml.<pid>-<n>.tmp" (this
// writer's, or an earlier one's "<name>.toml.<pid>-<n>.tmp"); none for any
// other name.
std::optional<pid_t> temporary_owner(std::string_view name);

// Removes from `folder` the temporaries that writers no longer running left
// there (a writer killed between writing its temporary and renaming it),
// each only once it is a minute old (unchanged for a minute): a
// ".writing.toml.<pid>-<n>.tmp" of this user's whose lock no process holds
// (the kernel drops a dead writer's lock, whatever pid namespace it ran in;
// the age keeps the temporary of a live writer on another machine, where a
// folder shared without shared locks shows it unlocked, and of a writer
// between creating and locking it); and one of the older name, whose
// writers did not lock, when its pid runs no more here. Never fails; what it
// cannot look at stays. Called by every write before it creates its
// temporary; a caller that changes the folder otherwise (a removal) calls it
// after the change.
void remove_leftovers(const std::filesystem::path& folder);

} // namespace zt41_plugin::library
