/*
 * Reads one whole file into a string under a byte limit: the kind and size are checked first, then
 * the bytes that really arrive are counted. Both checks use the open descriptor, so they describe
 * the file being read even if the path is replaced meanwhile. A missing file gives an empty
 * optional; other failures give a text that starts with the path.
 */
#include "zt41_plugin/bounded_read.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt41_plugin::bounded_read {

std::string error_text(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::system_category().message(error);
}

std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path,
                                                             std::size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(error_text(path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(error_text(path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(error_text(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path.string() + ": not a regular file");
  const auto too_large = [&] {
    return path.string() + ": larger than " + std::to_string(limit) + " bytes";
  };
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return std::unexpected(too_large());

  // The file may grow between fstat and the reads: read at most limit + 1 bytes.
  std::string out;
  // The extra byte lets an unchanged file end without growing the buffer: once 10 bytes are in an
  // 11-byte buffer, the next read returns 0.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // A full buffer of limit + 1 bytes already proves the file too large.
      if (out.size() > limit) break;
      out.resize(std::min(limit + 1, out.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::unexpected(too_large());
  out.resize(used);
  return std::optional<std::string>{std::move(out)};
}

} // namespace zt41_plugin::bounded_read
