#include "zt41_plugin/library/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "zt41_plugin/bounded_read.hpp"
#include "zt41_plugin/toml_text.hpp"

namespace zt41_plugin::library {

namespace {

using bounded_read::error_text;

// Temporary names tried before giving up when every one is taken.
constexpr int NAME_ATTEMPTS = 100;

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

} // namespace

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
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(parent.string() + ": " + ec.message());
  }

  // A fresh file only: an existing name (a leftover, or a link planted in its
  // place) is skipped for the next counter value, never followed or truncated.
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < NAME_ATTEMPTS && fd < 0; ++attempt) {
    tmp = temporary_for(path, WRITES.fetch_add(1, std::memory_order_relaxed));
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return std::unexpected(error_text(tmp, errno));
  }
  if (fd < 0) return std::unexpected(error_text(tmp, EEXIST));

  // Flushed before the rename: after a power cut the renamed file must not
  // come back empty.
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return std::unexpected(error_text(tmp, error));

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(error_text(path, error));
  }
  return {};
}

std::expected<void, std::string> write(const std::filesystem::path& path, const toml::table& table) {
  const auto text = toml_text::emit(table);
  if (!text) return std::unexpected(text.error());
  return write_text(path, *text);
}

} // namespace zt41_plugin::library
