#include "zt41_plugin/library/files.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zt41_plugin/bounded_read.hpp"
#include "zt41_plugin/toml_text.hpp"

namespace zt41_plugin::library {

namespace {

using bounded_read::error_text;

// Temporary names tried before giving up when every one is taken.
constexpr int NAME_ATTEMPTS = 100;

// How a temporary's name begins. Hidden, and never a preset's file name (a
// name begins with no dot).
constexpr std::string_view TEMPORARY_PREFIX = ".writing.toml.";

// How old a temporary must be before it is taken for a leftover, in seconds,
// whatever else says its writer is gone: a lock tells only of writers on
// this machine (a folder shared over the network without shared locks shows
// another machine's live writer's temporary unlocked), an empty one may be
// a writer's between its creation and its lock, and one of the older name
// was never locked. A live writer renames its temporary within moments.
constexpr std::int64_t STALE_AFTER_SECONDS = 60;

// Tries of a writer's lock on its new temporary that a cleaner holds for the
// moment it looks at it, and the pause between them.
constexpr int LOCK_ATTEMPTS = 50;
constexpr auto LOCK_PAUSE = std::chrono::milliseconds(1);

// The temporary beside `path`: a name of its own that does not grow with the
// target's, so that every name that fits the folder has room for its
// temporary.
std::filesystem::path temporary_for(const std::filesystem::path& path, std::uint64_t n) {
  return path.parent_path() / (std::string(TEMPORARY_PREFIX) + std::to_string(::getpid()) + "-" +
                               std::to_string(n) + ".tmp");
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Where a write of `path` lands: the path itself, or, when it is a symbolic
// link (as dotfile managers make), the file the links lead to, so that the
// link stays and its target is replaced in the target's own folder. And the
// permission bits of the file being replaced (none for a new file).
struct Target {
  std::filesystem::path path;
  std::optional<mode_t> mode;
};

// Links followed before giving up, as the kernel does for a path.
constexpr int LINK_HOPS = 40;

std::expected<Target, std::string> replaced_file(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int hop = 0;; ++hop) {
    struct stat st {};
    // Nothing to look at (no file, or a parent that is missing or no folder):
    // a new file, and the steps that follow report what is wrong.
    if (::lstat(at.c_str(), &st) != 0) return Target{at, std::nullopt};
    if (!S_ISLNK(st.st_mode)) {
      return Target{at, S_ISREG(st.st_mode) ? std::optional<mode_t>(st.st_mode & 07777)
                                              : std::nullopt};
    }
    if (hop == LINK_HOPS) return std::unexpected(error_text(path, ELOOP));
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return std::unexpected(at.string() + ": " + ec.message());
    at = next.is_absolute() ? next : at.parent_path() / next;
    // The link's target is written beside itself: that folder must be this
    // user's, or the link is left alone.
    const std::filesystem::path folder = at.parent_path().empty() ? "." : at.parent_path();
    struct stat fs {};
    if (::stat(folder.c_str(), &fs) != 0) return std::unexpected(error_text(folder, errno));
    if (fs.st_uid != ::geteuid())
      return std::unexpected(path.string() + ": a link into " + folder.string() +
                             ", a folder of another user; not replaced");
  }
}

} // namespace

// The pid in a temporary's name "<name>.toml.<pid>-<n>.tmp"; none for any
// other name.
std::optional<pid_t> temporary_owner(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  const auto dash = name.rfind('-');
  const auto dot = name.rfind(".toml.", dash);
  if (dash == std::string_view::npos || dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view pid_text = name.substr(dot + 6, dash - dot - 6);
  const std::string_view n_text = name.substr(dash + 1);
  const auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 20 &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid_text) || !digits(n_text)) return std::nullopt;
  pid_t pid = 0;
  const auto r = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (r.ec != std::errc{} || pid <= 0) return std::nullopt;
  return pid;
}

void remove_leftovers(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  const int at = ::dirfd(dir);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    const std::optional<pid_t> pid = temporary_owner(name);
    if (!pid) continue;
    const bool locking = name.starts_with(TEMPORARY_PREFIX);
    // A writer of the older name locked nothing: gone only when its pid runs
    // no more here, and old enough that no writer in another pid namespace (a
    // sandboxed host) can still be at it.
    if (!locking && (*pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH)) continue;
    struct stat seen {};
    if (::fstatat(at, e->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid()) continue;
    if (now - static_cast<std::int64_t>(seen.st_mtim.tv_sec) < STALE_AFTER_SECONDS) continue;
    // Opened for writing where it can be: a file system that lends its
    // byte-range locks to `flock` (NFS) locks only a file open for writing.
    int fd = ::openat(at, e->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fd = ::openat(at, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // Free only when its writer holds it no more: the kernel drops a dead
    // writer's lock, in whichever pid namespace it ran. Held by us, the name
    // cannot move (a writer renames only under its lock): removed when it
    // still names the file that is locked (not a file renamed into place).
    struct stat held {}, named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::fstatat(at, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
      ::unlinkat(at, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

std::filesystem::path shared_dir() {
  if (const char* v = std::getenv("NIMBEL_WORKS_SHARED")) return std::filesystem::path(v);
  if (const char* v = std::getenv("XDG_DATA_HOME"); v != nullptr && *v != '\0')
    return std::filesystem::path(v) / "Nimbel Works";
  if (const char* v = std::getenv("HOME"))
    return std::filesystem::path(v) / ".local/share/Nimbel Works";
  return "nimbel-works-shared";
}

namespace {

// The text refused when the reader would refuse it for its size.
std::expected<void, std::string> fits(const std::filesystem::path& path, std::string_view text) {
  if (text.size() <= bounded_read::LIMIT) return {};
  return std::unexpected(path.string() + ": the text to write is " + std::to_string(text.size()) +
                         " bytes, larger than " + std::to_string(bounded_read::LIMIT) +
                         " bytes, the most a file is read with; left as it was");
}

// A temporary written whole and still locked: open until it is renamed or
// removed, so that no cleaner takes it for a leftover meanwhile. Closed (and
// the lock dropped) with the object.
class Temporary {
 public:
  Temporary(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  Temporary(Temporary&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  Temporary& operator=(Temporary&&) = delete;
  ~Temporary() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::filesystem::path& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }

 private:
  std::filesystem::path path_;
  int fd_;
};

// Takes the lock that tells cleaners the temporary `tmp`, open as `fd`, is
// being written, and checks that `tmp` still names that file: a cleaner may
// have removed an empty temporary between its creation and this lock. False:
// start again with a new name. Where the file system has no locks the write
// goes on unlocked (its cleaners, unable to lock either, keep every temporary).
bool lock_temporary(int fd, const std::filesystem::path& tmp) {
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;
    if (attempt == LOCK_ATTEMPTS) return false;
    std::this_thread::sleep_for(LOCK_PAUSE);
  }
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(tmp.c_str(), &named) == 0 && same_file(held, named);
}

// The whole of `text` in a fresh temporary beside `real` (its parent folders
// made first), with the permission bits `mode` when given, locked until the
// caller renames it; or the error. Nothing is left behind on failure.
std::expected<Temporary, std::string> temporary_with(const std::filesystem::path& real,
                                                     std::string_view text,
                                                     std::optional<mode_t> mode) {
  const std::filesystem::path parent = real.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(parent.string() + ": " + ec.message());
  }
  remove_leftovers(parent);

  // A fresh file only: an existing name (a leftover, or a link planted in its
  // place) is skipped for the next counter value, never followed or truncated.
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < NAME_ATTEMPTS && fd < 0; ++attempt) {
    tmp = temporary_for(real, WRITES.fetch_add(1, std::memory_order_relaxed));
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return std::unexpected(error_text(tmp, errno));
    if (fd >= 0 && !lock_temporary(fd, tmp)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return std::unexpected(error_text(tmp, EEXIST));
  Temporary held(tmp, fd);

  // The replaced file's permissions carry over (a file the user made
  // read-only stays so). Flushed before the rename: after a power cut the
  // renamed file must not come back empty (the flush reports what a close
  // would; the file is closed after the rename, which needs its lock).
  if ((!mode || ::fchmod(fd, *mode) == 0) && write_all(fd, text) && ::fsync(fd) == 0) return held;
  const int error = errno;
  ::unlink(tmp.c_str());
  return std::unexpected(error_text(tmp, error));
}

// True when both paths name one file (a folder that ignores letter case).
bool one_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

} // namespace

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // A file system without the flag: a hard link also refuses an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                            std::string_view text) {
  if (auto ok = fits(path, text); !ok) return ok;
  auto target = replaced_file(path);
  if (!target) return std::unexpected(target.error());
  const std::filesystem::path& real = target->path;
  const auto tmp = temporary_with(real, text, target->mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), real.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp->c_str());
    return std::unexpected(error_text(real, error));
  }
  return {};
}

std::expected<void, std::string> write(const std::filesystem::path& path, const toml::table& table) {
  const auto text = toml_text::emit(table);
  if (!text) return std::unexpected(text.error());
  return write_text(path, *text);
}

std::expected<std::filesystem::path, std::string> write_moving(const std::filesystem::path& from,
                                                               const std::filesystem::path& to,
                                                               const toml::table& table) {
  const auto text = toml_text::emit(table);
  if (!text) return std::unexpected(text.error());
  if (auto ok = fits(to, *text); !ok) return std::unexpected(ok.error());

  struct stat st {};
  const bool present = ::lstat(from.c_str(), &st) == 0;
  if (present && !S_ISREG(st.st_mode)) {
    // A link (or anything else) keeps what it is: its text is replaced where
    // it leads, then the link moves when the name is still free. Either way
    // the preset is whole.
    if (auto ok = write_text(from, *text); !ok) return std::unexpected(ok.error());
    return move_no_replace(from, to) == 0 ? to : from;
  }

  const auto tmp = temporary_with(to, *text, present ? std::optional<mode_t>(st.st_mode & 07777)
                                                     : std::nullopt);
  if (!tmp) return std::unexpected(tmp.error());
  const auto keep_in_place = [&]() -> std::expected<std::filesystem::path, std::string> {
    if (::rename(tmp->c_str(), from.c_str()) != 0) {
      const int error = errno;
      ::unlink(tmp->c_str());
      return std::unexpected(error_text(from, error));
    }
    return from;
  };
  const int moved = move_no_replace(tmp->path(), to);
  if (moved == EEXIST && present && one_file(from, to)) {
    // A folder that ignores letter case: the new text replaces the file, which
    // then takes the new spelling (the preset is whole whether it does or not).
    auto kept = keep_in_place();
    if (!kept) return kept;
    return ::rename(from.c_str(), to.c_str()) == 0 ? to : from;
  }
  // Someone made a file of that name since the caller looked: the preset
  // keeps its file and only its text changes.
  if (moved == EEXIST && present) return keep_in_place();
  if (moved != 0) {
    ::unlink(tmp->c_str());
    return std::unexpected(error_text(to, moved));
  }
  if (present && ::unlink(from.c_str()) != 0 && errno != ENOENT) {
    // The old file stays: take the new one back, so that the folder is as it was.
    const int error = errno;
    ::unlink(to.c_str());
    return std::unexpected(error_text(from, error));
  }
  return to;
}

} // namespace zt41_plugin::library
