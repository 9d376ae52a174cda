#include "zt41_plugin/seats.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.hpp"

namespace zt41_plugin::seats {
namespace {

using zt41_plugin_test::ScopedEnv;
using zt41_plugin_test::TempDir;

TEST(Seats, DirectoryChoice) {
  {
    ScopedEnv seats("ZT41_SEATS_DIR", "/x/seats");
    ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(user_dir(), std::filesystem::path("/x/seats"));
  }
  {
    ScopedEnv seats("ZT41_SEATS_DIR", "");
    ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(user_dir(), std::filesystem::path("/run/user/7/zt41-seats"));
  }
  {
    ScopedEnv seats("ZT41_SEATS_DIR", std::nullopt);
    ScopedEnv xdg("XDG_RUNTIME_DIR", "");
    const auto dir = user_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->filename().string(), "zt41-seats-" + std::to_string(*uid()));
  }
}

TEST(Seats, UidLine) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"Name:\tx\nUid:\t1000\t1001\t1001\t1001\r\nGid:\t5\n", 1001},
      {"Uid: 1 +42 3 4\n", 42},
      {"Uid:\n", std::nullopt},
      {"Uid:\t1000\n", std::nullopt},
      {"Uid:\t1 x1 2\n", std::nullopt},
      {"Uid:\t1 99999999999 2\n", std::nullopt},
      {"Gid:\t1 2 3\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(uid_from(c.text), c.uid) << c.text;
  EXPECT_EQ(uid(), std::optional<std::uint32_t>(::geteuid()));
}

TEST(Seats, TakeLowestFirstAndProbeOthers) {
  TempDir tmp;
  const auto dir = tmp / "a" / "seats";
  auto mine = SeatFiles::open(dir);
  ASSERT_TRUE(mine);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Another open of the same files has its own open file descriptions, as
  // another process would: its locks are others' seats.
  auto theirs = SeatFiles::open(dir);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(mine->others(), 0u);
  EXPECT_EQ(mine->take(), 0u);
  EXPECT_EQ(theirs->take(), 1u);
  EXPECT_EQ(theirs->take(), 2u);
  EXPECT_EQ(mine->take(), 3u);
  EXPECT_EQ(mine->others(), 0b0110u);
  EXPECT_EQ(theirs->others(), 0b1001u);
  theirs->give_back(0); // not held there: nothing happens
  EXPECT_EQ(theirs->others(), 0b1001u);
  EXPECT_EQ(mine->others(), 0b0110u);
  theirs->give_back(1);
  EXPECT_EQ(mine->others(), 0b0100u);
  EXPECT_EQ(mine->take(), 1u);
  theirs.reset(); // closing the files releases their seats
  EXPECT_EQ(mine->others(), 0u);
  EXPECT_EQ(mine->ours(), 0b1011u);
}

// Another process holding one seat file's lock until told to drop it. The
// child opens the file itself (an inherited descriptor would share this
// process's open file description, and with it the lock) and uses only
// async-signal-safe calls.
class OtherProcess {
public:
  explicit OtherProcess(const std::filesystem::path& file) {
    const std::string name = file.string();
    if (::pipe(to_child_) != 0 || ::pipe(from_child_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child_[1]); // so that the parent's close reads as the end
      ::close(from_child_[0]);
      char c = 'E';
      const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) c = 'L';
      (void)!::write(from_child_[1], &c, 1);
      (void)!::read(to_child_[0], &c, 1); // drop the lock when told
      ::flock(fd, LOCK_UN);
      c = 'U';
      (void)!::write(from_child_[1], &c, 1);
      while (::read(to_child_[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(to_child_[0]);
    ::close(from_child_[1]);
    char c = 0;
    locked_ = pid_ > 0 && ::read(from_child_[0], &c, 1) == 1 && c == 'L';
  }
  ~OtherProcess() {
    if (pid_ <= 0) return;
    ::close(to_child_[1]);
    ::close(from_child_[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }
  void unlock() {
    char c = 'D';
    (void)!::write(to_child_[1], &c, 1);
    (void)!::read(from_child_[0], &c, 1);
  }

private:
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST(Seats, AnotherProcessCountsOnlyWhenItHoldsTheSeatThroughBothPasses) {
  TempDir tmp;
  auto mine = SeatFiles::open(tmp / "s");
  ASSERT_TRUE(mine);
  {
    OtherProcess whole(tmp / "s" / "seat-2");
    ASSERT_TRUE(whole.locked());
    EXPECT_EQ(mine->others(), 0b100u);
    EXPECT_EQ(mine->take(), 0u);
    EXPECT_EQ(mine->take(), 1u);
    EXPECT_EQ(mine->take(), 3u) << "a seat held elsewhere is passed over";
    // Held in the first pass only: a moment's probe, not a participant.
    OtherProcess moment(tmp / "s" / "seat-7");
    ASSERT_TRUE(moment.locked());
    EXPECT_EQ(mine->others([&] { moment.unlock(); }), 0b100u);
  }
  EXPECT_EQ(mine->others(), 0u) << "an ended process leaves no seat held";
}

TEST(Seats, DescriptorsAreCloseOnExec) {
  TempDir tmp;
  auto files = SeatFiles::open(tmp / "s");
  ASSERT_TRUE(files);
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.parent_path() != tmp / "s") continue;
    ++seen;
    const int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  EXPECT_EQ(seen, 64);
}

TEST(Seats, UnsafeDirectoryOrFilesAreRefused) {
  TempDir tmp;
  // A planted link is neither followed nor created through.
  const auto planted = tmp / "planted";
  std::filesystem::create_directory(planted, tmp.path());
  ::chmod(planted.c_str(), 0700);
  std::filesystem::create_symlink(tmp / "victim", planted / "seat-5");
  EXPECT_FALSE(SeatFiles::open(planted));
  EXPECT_FALSE(std::filesystem::exists(tmp / "victim"));
  // A device or other non-regular file.
  const auto fifo = tmp / "fifo";
  std::filesystem::create_directory(fifo);
  ::chmod(fifo.c_str(), 0700);
  ASSERT_EQ(::mkfifo((fifo / "seat-0").c_str(), 0600), 0);
  EXPECT_FALSE(SeatFiles::open(fifo));
  // A directory others can write to.
  const auto open_dir = tmp / "open";
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  EXPECT_FALSE(SeatFiles::open(open_dir));
  ::chmod(open_dir.c_str(), 0700);
  EXPECT_TRUE(SeatFiles::open(open_dir));
  // A directory path that is itself a link.
  std::filesystem::create_directory_symlink(open_dir, tmp / "link");
  EXPECT_FALSE(SeatFiles::open(tmp / "link"));
  // A file where the directory should be.
  zt41_plugin_test::spit(tmp / "file", "");
  EXPECT_FALSE(SeatFiles::open(tmp / "file"));
}

} // namespace
} // namespace zt41_plugin::seats
