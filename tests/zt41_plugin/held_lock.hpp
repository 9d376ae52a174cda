#pragma once
// A file's exclusive lock (`flock`) held by another process, as another
// instance holds the preset folder's or the settings file's lock while it
// changes them, until `let_go` (from any one thread) or the end of scope.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zt41_plugin_test {

class HeldLock {
public:
  explicit HeldLock(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    const std::string name = path.string();  // made before the fork: the child allocates nothing
    int ready[2], release[2];
    // Close-on-exec: a program the test starts meanwhile must not keep the
    // holder from seeing its release.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing else of the test's: another holder's release must reach it.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1] && fd != release[0]) ::close(fd);
      const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0666);
      char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
      (void)!::write(ready[1], &held, 1);
      (void)!::read(release[0], &held, 1);  // the parent's end closed: let go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char held = 0;
    EXPECT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 1) << "the other process holds the lock of " << name;
    ::close(ready[0]);
    release_ = release[1];
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { let_go(); }
  void let_go() {
    if (pid_ <= 0) return;
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int release_ = -1;
};

} // namespace zt41_plugin_test
