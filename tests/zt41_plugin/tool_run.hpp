// Runs `zt41-host gui` for the end-to-end editor tests: as a fresh user whose
// home, shared folder and configuration lie in one folder, on the test's
// private X server, its output read line by line as it comes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zt41_plugin_test {

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
  std::string errors;
};

// Runs `tool gui args…` with `home` as the user's home and `display` as the
// X server; the sanitizers' options and PATH are kept. `on_line` (if any)
// sees each line of the output as it comes; `on_tick` (if any) is called
// every few milliseconds meanwhile and once more after the tool has ended,
// so that what it wrote in its last moments (within a look's milliseconds of
// its end, or after its output closed) is seen too. `silence` without a word
// means the tool hangs: it is killed then (the status says so). `on_spawn`
// (if any) is given the tool's process id once it runs.
inline Outcome run_gui_tool(const char* tool, const std::vector<std::string>& args, const std::filesystem::path& home,
                            const std::string& display, const std::function<void(const std::string&)>& on_line,
                            const std::function<void()>& on_tick, std::chrono::seconds silence,
                            const std::function<void(pid_t)>& on_spawn = {}) {
  using Clock = std::chrono::steady_clock;
  Outcome out;
  int pipe_out[2], pipe_err[2];
  if (::pipe2(pipe_out, O_CLOEXEC) != 0) return out;
  if (::pipe2(pipe_err, O_CLOEXEC) != 0) {
    ::close(pipe_out[0]);
    ::close(pipe_out[1]);
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_err[1], 2);
  std::vector<std::string> argv_text = {tool, "gui"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"HOME=" + home.string(), "NIMBEL_WORKS_SHARED=" + (home / "shared").string(),
                                       "XDG_CONFIG_HOME=" + (home / "config").string(),
                                       "XDG_DATA_HOME=" + (home / "data").string(), "DISPLAY=" + display};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PATH", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, tool, &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_out[1]);
  ::close(pipe_err[1]);
  if (spawned != 0) {
    ::close(pipe_out[0]);
    ::close(pipe_err[0]);
    return out;
  }
  if (on_spawn) on_spawn(pid);
  std::string partial;
  pollfd fds[2] = {{pipe_out[0], POLLIN, 0}, {pipe_err[0], POLLIN, 0}};
  int open = 2;
  auto heard = Clock::now();
  while (open > 0 && Clock::now() - heard < silence) {
    if (on_tick) on_tick();
    if (::poll(fds, 2, on_tick ? 5 : 1000) <= 0) continue;
    heard = Clock::now();
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
        continue;
      }
      if (p.fd == pipe_err[0]) {
        out.errors.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      partial.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        out.lines.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        if (on_line) on_line(out.lines.back());
      }
    }
  }
  if (open > 0) ::kill(pid, SIGKILL);
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (on_tick) on_tick();
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

} // namespace zt41_plugin_test
