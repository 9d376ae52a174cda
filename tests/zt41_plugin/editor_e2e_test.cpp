// End to end: the plug-in module loaded by `zt41-host gui` as a host loads
// it, its editor opened in a window of the host's and driven through XTest,
// on a private X server with a HOME and shared folder of the test's own.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xshell/xvfb.hpp"

extern char** environ;

namespace {

using xshell_test::Reply;

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
  std::string errors;
};

class EditorEndToEnd : public xshell_test::XFixture {
protected:
  // Room for the widest window (3108 × 1775).
  static void SetUpTestSuite() { server_ = new xshell_test::Xvfb({"-screen", "0", "3200x1800x24"}); }

  void SetUp() override {
    XFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = std::filesystem::temp_directory_path() /
            ("zt41-e2e-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "shared");
  }
  void TearDown() override {
    std::filesystem::remove_all(home_);
    XFixture::TearDown();
  }

  // Runs the tool; `on_line` sees each line of its output as it comes.
  Outcome run(const std::vector<std::string>& args, const std::function<void(const std::string&)>& on_line = {}) {
    Outcome out;
    int pipe_out[2], pipe_err[2];
    if (::pipe2(pipe_out, O_CLOEXEC) != 0 || ::pipe2(pipe_err, O_CLOEXEC) != 0) return out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_err[1], 2);
    std::vector<std::string> argv_text = {ZT41_HOST_TOOL, "gui"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"HOME=" + home_.string(), "NIMBEL_WORKS_SHARED=" + (home_ / "shared").string(),
                                         "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                         "XDG_DATA_HOME=" + (home_ / "data").string(),
                                         "DISPLAY=" + server_->display()};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, ZT41_HOST_TOOL, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_out[1]);
    ::close(pipe_err[1]);
    if (spawned != 0) {
      ::close(pipe_out[0]);
      ::close(pipe_err[0]);
      return out;
    }
    std::string partial;
    pollfd fds[2] = {{pipe_out[0], POLLIN, 0}, {pipe_err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, 60000) > 0) {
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
    for (pollfd& p : fds)
      if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
  }

  std::optional<std::string> text_property(xcb_window_t w, xcb_atom_t name) {
    Reply<xcb_get_property_reply_t> p(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr));
    if (!p || p->type == XCB_ATOM_NONE) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(p.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(p.get())));
  }

  std::filesystem::path home_;
};

const char* const formats[] = {ZT41_CLAP_MODULE, ZT41_VST3_MODULE};

TEST_F(EditorEndToEnd, AChildWindowNamedZt41WithoutClassInBothFormats) {
  for (const char* module : formats) {
    SCOPED_TRACE(module);
    std::optional<std::string> name, klass;
    std::uint32_t width = 0, height = 0;
    const Outcome out = run({module, "--width", "1380", "--scale", "1.5", "--wait", "200"}, [&](const std::string& line) {
      unsigned id = 0;
      if (std::sscanf(line.c_str(), "window 0x%x %u %u", &id, &width, &height) == 3) {
        name = text_property(id, XCB_ATOM_WM_NAME);
        klass = text_property(id, XCB_ATOM_WM_CLASS);
      }
    });
    ASSERT_EQ(out.status, 0) << out.errors;
    EXPECT_EQ(name, "ZT-41");
    EXPECT_EQ(klass, std::nullopt);
    EXPECT_EQ(width, 2070u);   // 1380 × 1.5
    EXPECT_TRUE(height == 693u || height == 1182u) << height;  // compact 462 or tall 788, × 1.5
    int params = 0;
    for (const std::string& line : out.lines) {
      unsigned id = 0;
      int used = 0;
      if (std::sscanf(line.c_str(), "param %u \"%*[^\"]\" %n", &id, &used) < 1 || used == 0) continue;
      const double v = std::strtod(line.c_str() + used, nullptr);
      params += v >= 0 && v <= 1;
    }
    EXPECT_EQ(params, 63) << "every parameter reported, normalized";
  }
}

} // namespace
