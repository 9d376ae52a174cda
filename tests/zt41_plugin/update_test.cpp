/*
 * Drives an Update through press and tick with shell scripts, short-lived children and an injected
 * clock, so most checks need neither network nor long waits. A press runs the fetch, whose answer
 * goes to a file under TMPDIR; ticks then watch the child and the clock until the state leaves
 * Checking, and the next press opens a page or starts over. The fixture changes PATH and TMPDIR
 * for the whole process and must put them back after each test. One test runs the real curl
 * against a local HTTPS server, and the last ones call the parsing and address rules directly,
 * without a child or a file.
 */
#include "zt41_plugin/update.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <csignal>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace zt41_plugin::update;
namespace fs = std::filesystem;

// A folder of stand-in programs put first on PATH, and a private TMPDIR.
struct Fakes : ::testing::Test {
  fs::path dir;
  // The values to restore; an empty string also stands for a variable that was not set.
  std::string old_path, old_tmp;

  // The folder is chosen before TMPDIR is redirected into it. The process id keeps test programs
  // running at the same time apart, and the first remove_all clears what an aborted run with the
  // same id may have left.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zt41-update-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "tmp");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    // Unset again instead of set to an empty string, which is not the same to programs that read
    // it.
    if (old_tmp.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_tmp.c_str(), 1);
    fs::remove_all(dir);
  }
  // Writes an executable shell script that is found before a system program of the same name,
  // since bin comes first on PATH. The temporary stream is closed at the end of its statement; a
  // script still open for writing could not be executed.
  void program(const std::string& name, const std::string& body) {
    const fs::path p = dir / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Ticks (5 ms apart, at most 10 s) until `done` holds.
  template <class F>
  static bool until(Update& u, F done) {
    for (int i = 0; i < 2000; ++i) {
      // The tick comes before the test of `done`, so even a condition that already holds costs one
      // tick.
      u.tick();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static bool checking(const Update& u) { return std::holds_alternative<Checking>(u.state); }
  // A fetch that writes `answer` itself and hands over an already finished child.
  static Update::Fetch writes(std::string answer) {
    // The answer is written in the test process before any child exists, in a single write. That
    // needs a descriptor that takes over a mebibyte without a reader, as a file does and a pipe
    // would not.
    return [answer = std::move(answer)](int fd) {
      EXPECT_EQ(::write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
      return Child::spawn("true", {});
    };
  }
};

TEST_F(Fakes, CurlIsRunWithTheFixedArgumentsAndTheAnswerIsRead) {
  // Records each argument on its own line in dir/argv, outside tmp, and prints the answer on
  // standard output. The page travels through the environment, so the script needs no quoting for
  // it.
  program("curl", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$TMPDIR/../argv\"\n"
                  "printf '{\"tag_name\": \"v0.3.0\", \"html_url\": \"%s/tag/v0.3.0\"}' \"$ZT41_PAGE\"");
  ::setenv("ZT41_PAGE", std::string(RELEASES_PAGE).c_str(), 1);
  // Nothing connects to this address: the script above answers, and the address only has to come
  // back as the last argument.
  Update u([](int fd) { return curl(fd, "https://127.0.0.1:1/latest"); });
  EXPECT_EQ(u.scene(), (zt41_panel::presets::UpdateScene{"ZT-41 0.2.8", "CHECK FOR UPDATES", 0}));
  u.press();
  ASSERT_TRUE(checking(u));
  EXPECT_EQ(u.scene().action, "CHECKING\u2026");
  // Copied now because the Checking alternative, and the check it holds, is gone once the state
  // changes.
  const std::string path = std::get<Checking>(u.state).check->path;
  u.press();  // pressing while checking changes nothing
  EXPECT_EQ(std::get<Checking>(u.state).check->path, path);
  ASSERT_TRUE(until(u, [&] { return !checking(u); }));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(std::holds_alternative<Out>(u.state));
  EXPECT_EQ(std::get<Out>(u.state).release,
            (Release{"0.3.0", std::string(RELEASES_PAGE) + "/tag/v0.3.0"}));
  EXPECT_EQ(u.scene(), (zt41_panel::presets::UpdateScene{"0.3.0 IS OUT (THIS IS 0.2.8)", "DOWNLOAD", 1}));

  std::ifstream in(dir / "argv");
  std::vector<std::string> argv;
  for (std::string line; std::getline(in, line);) argv.push_back(line);
  // The order counts: curl honours -q, which skips the user's curlrc, only as the first argument.
  // Both protocol options are needed, one for the first request and one for redirects. The 20 s
  // limit lets curl give up by itself before the 30 s after which a tick kills it.
  const std::vector<std::string> want{"-q", "--silent", "--fail", "--location", "--proto", "=https",
                                      "--proto-redir", "=https", "--max-time", "20", "--max-filesize",
                                      "1048576", "--header", "Accept: application/vnd.github+json",
                                      "--user-agent", "ZT-41/0.2.8", "https://127.0.0.1:1/latest"};
  EXPECT_EQ(argv, want);
}

TEST_F(Fakes, FailuresOfTheQuery) {
  // 22 is curl's exit code under --fail when the server answers with an HTTP error.
  program("curl", "exit 22");
  Update failing;
  failing.press();
  ASSERT_TRUE(until(failing, [&] { return !checking(failing); }));
  EXPECT_TRUE(std::holds_alternative<Failed>(failing.state));
  EXPECT_EQ(failing.scene(), (zt41_panel::presets::UpdateScene{"COULD NOT CHECK", "RELEASES PAGE", 2}));

  // Here the spawn itself fails, so the state is Failed straight after the press, without a tick.
  Update missing([](int fd) { return Child::spawn("zt41-no-such-program", {}, fd); });
  missing.press();
  EXPECT_TRUE(std::holds_alternative<Failed>(missing.state));
  // Checked while both objects are still alive: the files go when the check fails, not when the
  // Update is destroyed.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(Fakes, TheAnswerIsCappedAtOneMebibyte) {
  const std::string json = R"({"tag_name":"0.2.8"})";
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    // Trailing spaces are valid after JSON, so the two answers differ in length alone: exactly
    // ANSWER_LIMIT bytes is read, one byte more fails.
    Update u(writes(json + std::string(ANSWER_LIMIT - json.size() + extra, ' ')));
    u.press();
    ASSERT_TRUE(until(u, [&] { return !checking(u); }));
    EXPECT_EQ(std::holds_alternative<UpToDate>(u.state), extra == 0) << extra;
    EXPECT_EQ(std::holds_alternative<Failed>(u.state), extra == 1) << extra;
  }
  // After UpToDate a press starts a new check.
  Update again(writes(json));
  again.press();
  ASSERT_TRUE(until(again, [&] { return !checking(again); }));
  EXPECT_EQ(again.scene().status, "0.2.8 IS UP TO DATE");
  again.press();
  EXPECT_TRUE(checking(again));
}

TEST_F(Fakes, AHangingCheckIsKilledAfterThirtySecondsAndItsFileRemoved) {
  Instant now{};
  // If the spawn failed this would stay 0, and kill(0, 0) succeeds on the caller's own process
  // group, so the last expectation could not pass by accident.
  pid_t pid = 0;
  // With no mask, any group or other permission asked for at creation would show in the stat
  // below. The mask belongs to the whole process, so it is restored right after the press.
  const mode_t old_mask = ::umask(0);
  Update u(
      [&](int fd) {
        auto c = Child::spawn("sleep", {"100"}, fd);
        if (c) pid = c->pid();
        return c;
      },
      {}, [&] { return now; });
  u.press();
  ::umask(old_mask);
  ASSERT_TRUE(checking(u));
  const std::string path = std::get<Checking>(u.state).check->path;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // private even under umask 000
  // 29999 ms is still within the limit and 30000 ms is not: the check ends at exactly 30 s,
  // without any real waiting.
  now += std::chrono::milliseconds(29999);
  u.tick();
  EXPECT_TRUE(checking(u));
  now += std::chrono::milliseconds(1);
  u.tick();
  EXPECT_TRUE(std::holds_alternative<Failed>(u.state));
  EXPECT_FALSE(fs::exists(path));
  // Signal 0 still succeeds on a zombie, so -1 needs the child to be waited for as well as killed.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
}

TEST_F(Fakes, ClosingTheEditorEndsTheCheckAndLeavesBrowsersToLaterTicks) {
  pid_t curl_pid = 0, browser_pid = 0;
  std::string path;
  {
    // The Update goes out of scope with its child still sleeping, so its destructor has to kill
    // and reap the child and remove the file.
    Update u([&](int fd) {
      auto c = Child::spawn("sleep", {"100"}, fd);
      if (c) curl_pid = c->pid();
      return c;
    });
    u.press();
    ASSERT_TRUE(checking(u));
    path = std::get<Checking>(u.state).check->path;
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(::kill(curl_pid, 0), -1);

  {
    // "x" is not JSON, so the check ends in Failed; the second argument takes the place of the
    // browser opener.
    Update u(writes("x"), [&](std::string_view) {
      auto c = Child::spawn("sleep", {"0.2"});
      if (c) browser_pid = c->pid();
      return c;
    });
    u.press();
    ASSERT_TRUE(until(u, [&] { return !checking(u); }));
    u.press();  // Failed: opens the releases page
    ASSERT_EQ(u.children.size(), 1u);
  }  // closed while the browser still runs: not waited for
  EXPECT_EQ(::kill(browser_pid, 0), 0);
  // This object started nothing itself, so reaping an opener left running cannot depend on the
  // Update that started it.
  Update later;
  EXPECT_TRUE(until(later, [&] { return ::kill(browser_pid, 0) == -1; }));  // reaped by a later tick
}

TEST_F(Fakes, OpeningPages) {
  // Appends the argument count and the first argument, so two openings leave two lines to compare.
  program("xdg-open", "printf '%s|%s\\n' \"$#\" \"$1\" >> \"$TMPDIR/../opened\"; exit \"$ZT41_OPEN_EXIT\"");
  ::setenv("ZT41_OPEN_EXIT", "0", 1);
  const std::string page = std::string(RELEASES_PAGE) + "/tag/v0.3.0";
  Update u(writes(R"({"tag_name":"v0.3.0","html_url":")" + page + "\"}"));
  u.press();
  ASSERT_TRUE(until(u, [&] { return !checking(u); }));
  u.press();
  // The advice appears on the press itself, before the opener has exited.
  EXPECT_EQ(u.scene(), (zt41_panel::presets::UpdateScene{"CLOSE THE DAW, THEN INSTALL IT", "DOWNLOAD", 1}));
  ASSERT_TRUE(until(u, [&] { return u.children.empty(); }));
  EXPECT_EQ(u.browser, 1);

  ::setenv("ZT41_OPEN_EXIT", "1", 1);
  // The script reads its exit code from the environment it is started with, so the value 1 applies
  // from this press on. An empty children list only says that the opener ended; the scene tells
  // how.
  u.press();
  ASSERT_TRUE(until(u, [&] { return u.children.empty(); }));
  EXPECT_EQ(u.scene(), (zt41_panel::presets::UpdateScene{"NO BROWSER WOULD OPEN", "DOWNLOAD", 2}));
  std::ifstream in(dir / "opened");
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  // The count of 1 shows that the page arrives as one whole argument with nothing beside it.
  EXPECT_EQ(a, "1|" + page);
  EXPECT_EQ(b, a);

  // Nothing but our own pages is ever handed to the browser.
  for (const std::string& bad : std::vector<std::string>{"https://example.org/x", std::string(RELEASES_PAGE) + "/../x", "-x"})
    EXPECT_FALSE(browse(bad)) << bad;
}

// A free loopback TCP port (bound once and released).
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which makes bind choose a free one; getsockname then reads it back. A
  // result of 0 means that one of the two calls failed.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// True once a listener takes the TCP connection, which is closed at once without a TLS handshake.
bool accepting(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The real curl against a loopback HTTPS server with a certificate of its own.
TEST_F(Fakes, RealCurlAgainstALoopbackServer) {
  // The fixture's bin folder is empty in this test, so PATH leads to the installed programs.
  if (::system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0)
    GTEST_SKIP() << "curl or openssl missing";
  const fs::path www = dir / "www";
  fs::create_directories(www);
  // The address must be in subjectAltName as an IP entry, because the URL names the host by
  // number. The certificate signs itself and so serves as its own CA bundle below.
  const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + (www / "key.pem").string() +
                                "' -out '" + (www / "cert.pem").string() +
                                "' -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 >/dev/null 2>&1";
  ASSERT_EQ(::system(make_cert.c_str()), 0);
  const std::string page = std::string(RELEASES_PAGE) + "/tag/v0.3.0";
  std::ofstream(www / "latest.json") << R"({"tag_name": "v0.3.0", "html_url": ")" << page << R"("})";
  const int port = free_port();
  ASSERT_NE(port, 0);
  const fs::path here = fs::current_path();
  fs::current_path(www);  // the server serves files below its working folder
  auto server = Child::spawn("openssl", {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", "cert.pem", "-key", "key.pem", "-WWW"});
  // The child took the working folder with it when it was spawned; the test process goes back at
  // once, before an assertion can return.
  fs::current_path(here);
  ASSERT_TRUE(server) << server.error();
  // Ends the server on every way out, including the early return of a failed ASSERT. Being
  // declared after `server`, it is destroyed first, while the child it refers to still exists.
  struct Stop {
    Child& c;
    ~Stop() { c.end(); }
  } stop{*server};
  bool up = false;
  for (int i = 0; i < 500 && !(up = accepting(port)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(up);
  ::setenv("CURL_CA_BUNDLE", (www / "cert.pem").c_str(), 1);
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";
  const std::pair<std::string, bool> cases[] = {{"latest.json", true}, {"missing.json", false}};
  for (const auto& [file, found] : cases) {
    Update u([&, url = base + file](int fd) { return curl(fd, url); });
    u.press();
    ASSERT_TRUE(until(u, [&] { return !checking(u); })) << file;
    if (found) EXPECT_EQ(std::get<Out>(u.state).release, (Release{"0.3.0", page}));
    else EXPECT_TRUE(std::holds_alternative<Failed>(u.state));
  }
  ::unsetenv("CURL_CA_BUNDLE");
}

TEST(UpdateAnswer, TagsAndPages) {
  const std::string p = "https://r.example/z/releases";
  const auto judged = [&](const std::string& json) { return judge(json, p); };
  // Gives nullopt for the other states, so a wrong verdict shows as a failed comparison instead of
  // an exception.
  const auto out = [&](const std::string& json) -> std::optional<Release> {
    const State s = judged(json);
    if (const auto* o = std::get_if<Out>(&s)) return o->release;
    return std::nullopt;
  };
  // The leading v is dropped, and without an html_url the release points to the page passed in.
  EXPECT_EQ(out(R"({"tag_name":"v0.3.0"})"), (Release{"0.3.0", p}));
  EXPECT_EQ(out(" {\"tag_name\":\"1.0.0\",\"html_url\":\"" + p + "/tag/1.0.0\"}\r\n\t "),
            (Release{"1.0.0", p + "/tag/1.0.0"}));
  // An address that is not ours does not fail the answer: the release still counts, with the plain
  // page in place of the address.
  for (const std::string& url : std::vector<std::string>{p + "/../x", p + "/a?b", p + "/a%2e", p + "x/y", "https://else.example/"})
    EXPECT_EQ(out(R"({"tag_name":"0.3.0","html_url":")" + url + "\"}"), (Release{"0.3.0", p})) << url;
  // Versions compare number by number: 0.1.99 is older than 0.2.8 because 1 < 2 settles it before
  // 99 is looked at.
  for (const std::string& json : std::vector<std::string>{R"({"tag_name":"0.2.8"})", R"({"tag_name":"v0.2.7"})", R"({"tag_name":"0.1.99"})"})
    EXPECT_TRUE(std::holds_alternative<UpToDate>(judged(json))) << json;
  // One tag holds 2^64, one more than 64 bits can hold. The last answer is nothing but opening
  // brackets up to the size limit, which must fail without using up the stack.
  const std::string failing[] = {
      R"({"tag_name":"0.3"})", R"({"tag_name":"0.3.0-rc"})", R"({"tag_name":"vv0.3.0"})",
      R"({"tag_name":"18446744073709551616.0.0"})", R"({"tag_name":3})", R"({"name":"0.3.0"})",
      R"({"tag_name":"0.3.0"} x)", R"([{"tag_name":"0.3.0"}])", "", std::string(ANSWER_LIMIT, '[')};
  for (const std::string& json : failing)
    EXPECT_TRUE(std::holds_alternative<Failed>(judged(json))) << json.substr(0, 60);
}

TEST(UpdateAnswer, NumbersAndOurs) {
  // 2^64 - 1 is the largest number accepted.
  EXPECT_EQ(numbers("18446744073709551615.0.12"), (Numbers{18446744073709551615u, 0, 12}));
  EXPECT_EQ(numbers("00.1.2"), (Numbers{0, 1, 2}));
  // Signs and trailing spaces are refused, so exactly three runs of digits joined by two dots will
  // do.
  for (const char* bad : {"1.2", "1.2.3.4", "1..3", "1.2.", ".1.2", "1.2.+3", "1.2.-3", "1.2.3 ", "a.b.c"})
    EXPECT_EQ(numbers(bad), std::nullopt) << bad;
  const std::string p = "https://r.example/z/releases";
  // An address is ours if it is the page itself or goes on with a slash: p + "s" shares the text
  // but not the path. Dot-dot segments and percent escapes are refused outright, even %41, which
  // is only the letter A.
  const std::pair<std::string, bool> cases[] = {
      {p, true},           {p + "/tag/v1.0.0", true}, {p + "/a_b~c-d", true}, {p + "/a/../b", false},
      {p + "/..", false},  {p + "/a b", false},       {p + "s", false},       {"https://r.example/z", false},
      {p + "/a#b", false}, {p + "/%41", false}};
  for (const auto& [address, want] : cases) EXPECT_EQ(ours(address, p), want) << address;
}

} // namespace
