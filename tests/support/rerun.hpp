#pragma once
// Runs one test of the running test binary again in a child process, with
// some environment entries dropped and others added (a mark telling the
// child what it is, a tunable), and returns what the child printed on
// standard output; nothing when the child could not be started. The child's
// standard error stays the parent's.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace support {

inline std::optional<std::string> rerun_test(std::string_view test, const std::vector<std::string_view>& drop_prefixes,
                                             const std::vector<std::string>& add) {
  int fd[2];
  if (pipe(fd) != 0) return std::nullopt;
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool dropped = false;
    for (const auto prefix : drop_prefixes) dropped = dropped || entry.starts_with(prefix);
    if (!dropped) env_store.emplace_back(entry);
  }
  for (const auto& a : add) env_store.push_back(a);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + std::string(test);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fd[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fd[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fd[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

} // namespace support
