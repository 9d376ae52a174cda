#include "zt41_plugin/library/files.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zt41_plugin/bounded_read.hpp"
#include "zt41_plugin/toml_text.hpp"

namespace zt41_plugin::library {

namespace {

using bounded_read::error_text;

// Temporary names tried before giving up when every one is taken.
constexpr int NAME_ATTEMPTS = 100;

// How old a dead writer's temporary must be before it is removed, in seconds.
constexpr std::int64_t STALE_AFTER_SECONDS = 60;

std::filesystem::path temporary_for(const std::filesystem::path& path, std::uint64_t n) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("toml." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
  return tmp;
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

// Removes the temporaries a writer that is gone left in `folder` (a writer
// killed mid-save): "<name>.toml.<pid>-<n>.tmp" files whose process no longer
// runs. A temporary younger than a minute is kept whatever its pid says: the
// writer may run in another pid namespace (a sandboxed host) and still be
// writing it.
void remove_stale_temporaries(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  while (const dirent* e = ::readdir(dir)) {
    const std::optional<pid_t> pid = temporary_owner(e->d_name);
    if (!pid || *pid == ::getpid()) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (now - static_cast<std::int64_t>(st.st_mtim.tv_sec) < STALE_AFTER_SECONDS) continue;
    ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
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

std::filesystem::path shared_dir() {
  if (const char* v = std::getenv("NIMBEL_WORKS_SHARED")) return std::filesystem::path(v);
  if (const char* v = std::getenv("XDG_DATA_HOME"); v != nullptr && *v != '\0')
    return std::filesystem::path(v) / "Nimbel Works";
  if (const char* v = std::getenv("HOME"))
    return std::filesystem::path(v) / ".local/share/Nimbel Works";
  return "nimbel-works-shared";
}

std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                            std::string_view text) {
  auto target = replaced_file(path);
  if (!target) return std::unexpected(target.error());
  const std::filesystem::path& real = target->path;
  const std::filesystem::path parent = real.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(parent.string() + ": " + ec.message());
  }
  remove_stale_temporaries(parent);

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
  }
  if (fd < 0) return std::unexpected(error_text(tmp, EEXIST));

  // The replaced file's permissions carry over (a file the user made
  // read-only stays so). Flushed before the rename: after a power cut the
  // renamed file must not come back empty.
  bool ok = (!target->mode || ::fchmod(fd, *target->mode) == 0) && write_all(fd, text) &&
            ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(error_text(tmp, error));
  }

  if (::rename(tmp.c_str(), real.c_str()) != 0) {
    error = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(error_text(real, error));
  }
  return {};
}

std::expected<void, std::string> write(const std::filesystem::path& path, const toml::table& table) {
  const auto text = toml_text::emit(table);
  if (!text) return std::unexpected(text.error());
  return write_text(path, *text);
}

} // namespace zt41_plugin::library
