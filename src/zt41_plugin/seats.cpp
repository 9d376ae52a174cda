/*
 * Finds the per-user seat directory, opens its seat files and uses flock on them to claim seats
 * and to see which ones others hold. SeatFiles::open hands out an object only when every
 * descriptor is open, so the later methods index files_ without checking. take and give_back keep
 * ours_ in step with the locks, and pass relies on ours_ to leave this object's own seats alone.
 */
#include "zt41_plugin/seats.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "zt41_rt/thread.hpp"

namespace zt41_plugin::seats {
namespace {

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Resetting to -1 lets a second call pass over descriptors already closed, as happens when open
// fails and the destructor then runs.
void close_all(std::array<int, SEATS>& files) {
  for (int& fd : files) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

} // namespace

std::optional<std::filesystem::path> user_dir() {
  if (const char* d = non_empty_env("ZT41_SEATS_DIR")) return std::filesystem::path(d);
  if (const char* d = non_empty_env("XDG_RUNTIME_DIR")) return std::filesystem::path(d) / "zt41-seats";
  // The temporary folder is shared between users, so the name needs the id to keep them apart;
  // without an id there is no directory.
  const auto id = uid();
  if (!id) return std::nullopt;
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("zt41-seats-" + std::to_string(*id));
}

std::optional<std::uint32_t> uid_from(std::string_view status) {
  while (!status.empty()) {
    const std::size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    status = end == std::string_view::npos ? std::string_view{} : status.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= 3 || !line.starts_with("Uid:")) continue;
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    if (pieces.size() < 3) return std::nullopt;
    // Piece 0 is "Uid:" and piece 2 the effective id: "Uid: 1000 1001 1000 1000" gives 1001.
    std::string_view n = pieces[2];
    if (n.starts_with('+')) n.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [p, err] = std::from_chars(n.data(), n.data() + n.size(), value);
    if (n.empty() || err != std::errc{} || p != n.data() + n.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> uid() {
  std::ifstream in("/proc/self/status", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return uid_from(text);
}

std::optional<SeatFiles> SeatFiles::open(const std::filesystem::path& dir) {
  const auto id = uid();
  if (!id) return std::nullopt;
  // Missing parents and the directory itself are created private; existing
  // ones keep their permissions (the checks below refuse a bad one).
  std::filesystem::path prefix;
  for (const auto& piece : dir) {
    prefix /= piece;
    ::mkdir(prefix.c_str(), 0700);
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(dfd, &st) != 0 || st.st_uid != *id || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(dfd);
    return std::nullopt;
  }
  SeatFiles files;
  // Zero is a valid descriptor, so unopened slots must hold -1 before an early exit closes the
  // array.
  files.files_.fill(-1);
  bool ok = true;
  for (unsigned n = 0; n < SEATS && ok; ++n) {
    const std::string name = "seat-" + std::to_string(n);
    const int fd = ::openat(dfd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat fs{};
    if (fd < 0 || ::fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode)) {
      if (fd >= 0) ::close(fd);
      ok = false;
      break;
    }
    files.files_[n] = fd;
  }
  ::close(dfd);
  if (!ok) {
    close_all(files.files_);
    return std::nullopt;
  }
  return std::optional<SeatFiles>(std::move(files));
}

// lock_ is not moved; the new object has its own. Emptying other keeps its destructor from closing
// the descriptors now owned here.
SeatFiles::SeatFiles(SeatFiles&& other) noexcept : files_(other.files_), ours_(other.ours_) {
  other.files_.fill(-1);
  other.ours_ = 0;
}

SeatFiles::~SeatFiles() { close_all(files_); }

std::optional<unsigned> SeatFiles::take() {
  std::lock_guard guard(lock_);
  for (unsigned n = 0; n < SEATS; ++n) {
    // flock succeeds on a descriptor that already holds the lock, so without this test an own seat
    // would be handed out again.
    if (ours_ >> n & 1) continue;
    if (try_lock(files_[n])) {
      ours_ |= std::uint64_t{1} << n;
      return n;
    }
  }
  return std::nullopt;
}

std::uint64_t SeatFiles::pass() {
  std::uint64_t busy = 0;
  for (unsigned n = 0; n < SEATS; ++n) {
    // Probing an own seat would succeed, and the unlock would then give it up.
    if (ours_ >> n & 1) continue;
    if (try_lock(files_[n])) ::flock(files_[n], LOCK_UN);
    else busy |= std::uint64_t{1} << n;
  }
  return busy;
}

std::uint64_t SeatFiles::others() {
  return others([] { zt41_rt::sleep_ns(500'000); });
}

std::uint64_t SeatFiles::others(const std::function<void()>& between) {
  std::lock_guard guard(lock_);
  const std::uint64_t a = pass();
  if (a == 0) return 0;
  between();
  // Another instance's pass locks free seats for a moment, so a single busy reading may be a mere
  // probe. Only bits set in both passes count: 0b0110 then 0b0010 gives 0b0010.
  return a & pass();
}

void SeatFiles::give_back(unsigned seat) {
  std::lock_guard guard(lock_);
  // The range test comes first because shifting a 64-bit value by 64 or more is undefined.
  if (seat >= SEATS || !(ours_ >> seat & 1)) return;
  ::flock(files_[seat], LOCK_UN);
  ours_ &= ~(std::uint64_t{1} << seat);
}

std::uint64_t SeatFiles::ours() {
  std::lock_guard guard(lock_);
  return ours_;
}

} // namespace zt41_plugin::seats
