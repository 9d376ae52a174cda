/*
 * Checks the logger from choosing a target and colour, through formatting and escaping, to real
 * output and process death. The early tests call pure functions with an environment built from a
 * map, so the real environment is neither read nor changed. The middle ones build a logger from
 * such a map and read back what reached a temporary file or a pipe. The last group runs its
 * statements in death-test child processes, because a panic ends the process and the logger set up
 * there is global.
 */
#include "hostwire/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace hl = hostwire::log;
namespace fs = std::filesystem;

// The map is captured by value, so the returned lookup stays usable after the caller's temporary
// is gone. A name not in the map gives nullopt, which is distinct from a variable set to an empty
// string.
hl::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// Reads in binary so that bytes are compared unchanged. A file that can't be opened reads as an
// empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns a fresh directory and removes it with everything inside. Tests declare it before their
// loggers, so it is destroyed after them.
class TempDir {
public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "hostwire-log-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

TEST(Logger, TargetFromTheEnvironment) {
  // Each pair is the variable's value (nullopt for unset) and the expected file path (nullopt for
  // standard error). Only the whole word "stderr" is special, in any case: "stderr2" is a file
  // name.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"stderr", std::nullopt},
      {"STDERR", std::nullopt},
      {"StdErr", std::nullopt},
      {std::string("/tmp/\xFF.log"), std::nullopt},  // not valid text
      {"/tmp/zt41.log", "/tmp/zt41.log"},
      {"stderr2", "stderr2"},
  };
  for (const auto& [value, path] : cases) {
    std::map<std::string, std::string> vars;
    if (value) vars[hl::LOG_ENV] = *value;
    EXPECT_EQ(hl::log_file_path(env_of(vars)), path) << value.value_or("<unset>");
  }
}

TEST(Logger, ColourFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool terminal;
    bool colour;
  };
  // CLICOLOR_FORCE beats both NO_COLOR and a missing terminal. Values are trimmed before the test
  // for "0", so " 0 " leaves NO_COLOR off. CLICOLOR=1 does not add colour without a terminal.
  const Case cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{{"NO_COLOR", "1"}}, true, false},
      {{{"NO_COLOR", " 0 "}}, true, true},
      {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true, true},
      {{{"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", "0"}}, false, false},
      {{{"CLICOLOR", "0"}}, true, false},
      {{{"CLICOLOR", "1"}}, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hl::choose_colour(env_of(c.vars), c.terminal), c.colour);
}

TEST(Logger, RecordFormat) {
  // The leading space separates the record from the time, which is not part of format_record's
  // result. With colour on, only the level tag is wrapped in escape codes.
  EXPECT_EQ(hl::format_record(hl::Level::Info, "hello", false), " [INFO] hello\n");
  EXPECT_EQ(hl::format_record(hl::Level::Warn, "w", false), " [WARN] w\n");
  EXPECT_EQ(hl::format_record(hl::Level::Error, "e", true), " \x1b[31m[ERROR]\x1b[0m e\n");
  EXPECT_EQ(hl::format_panic("zt41-helper", "boom", "a.cpp", 12, "  0: f"),
            "thread 'zt41-helper' panicked at 'boom': a.cpp:12\n  0: f");
}

// A name printed in a record can neither start a forged line, reorder the
// rest of its line, hide a character nor send a terminal command; text that
// is none of these keeps its bytes.
TEST(Logger, PrintableEscapesControlsAndBrokenUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"bad\nline: forged problem.toml", "bad\\nline: forged problem.toml"},
      {"a\rb\tc\x1b[31md\x7f", "a\\rb\\tc\\x1b[31md\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"c1 \xc2\x85 \xc2\x9b", "c1 \\u{85} \\u{9b}"},
      {"broken \xff \xc3 \xe2\x82", "broken \\xff \\xc3 \\xe2\\x82"},
      // U+2028, U+2029; the overrides U+202A..U+202E; the isolates U+2066..U+2069.
      {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      {"\u202A\u202B\u202C\u202D\u202Elmth.exe", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}lmth.exe"},
      {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      // Zero-width characters and marks: two names that print alike differ.
      {"Felt\u200BBass\u200C\u200D\u200E\u200F", "Felt\\u{200b}Bass\\u{200c}\\u{200d}\\u{200e}\\u{200f}"},
      {"\uFEFFx\u2060y\u061Cz\u180E", "\\u{feff}x\\u{2060}y\\u{61c}z\\u{180e}"},
      // Neighbours of the escaped ranges keep their bytes.
      {"\u200A\u2010\u2027\u202F\u2065\u206A\uFEFE", "\u200A\u2010\u2027\u202F\u2065\u206A\uFEFE"},
      {"\xd0\x96\xd0\xb0\xd1\x80 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x8e\xb9 back\\slash", "\xd0\x96\xd0\xb0\xd1\x80 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x8e\xb9 back\\slash"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(hl::printable(raw), shown);
  // Both formatters escape the message themselves, so callers pass raw text. The trace argument
  // keeps its line breaks, as it spans several lines.
  EXPECT_EQ(hl::format_record(hl::Level::Warn, "x\ny", false), " [WARN] x\\ny\n");
  EXPECT_EQ(hl::format_panic("t\n", "m\n", "a.cpp", 1, "  0: f\n  1: g"),
            "thread 't\\n' panicked at 'm\\n': a.cpp:1\n  0: f\n  1: g");
}

TEST(Logger, FileTargetAppendsInfoAndAboveWithPrivatePermissions) {
  TempDir dir;
  const fs::path file = dir.path() / "zt41.log";
  {
    auto logger = hl::Logger::from_environment(env_of({{hl::LOG_ENV, file.string()}, {"CLICOLOR_FORCE", "1"}}));
    ASSERT_TRUE(logger->writes_file());
    EXPECT_FALSE(logger->colour());  // a file is never coloured
    logger->log(hl::Level::Info, "first");
    logger->log(hl::Level::Debug, "dropped");
    logger->log(hl::Level::Trace, "dropped");
    logger->log(hl::Level::Error, "second");
    // Each record is in the file as soon as log() returns.
    EXPECT_NE(read_file(file).find("second"), std::string::npos);
  }
  {
    // The first logger is gone by now, so this one opens an existing file; "third" must land after
    // the earlier records.
    auto again = hl::Logger::from_environment(env_of({{hl::LOG_ENV, file.string()}}));
    again->log(hl::Level::Warn, "third");
  }
  const std::string text = read_file(file);
  // "HH:MM:SS [LEVEL] message" per line.
  std::vector<std::string> lines;
  // After the last newline the stream is not yet at its end, so one more getline fails; the check
  // keeps that empty line out.
  for (std::istringstream in(text); !in.eof();) {
    std::string line;
    if (std::getline(in, line)) lines.push_back(line);
  }
  const char* expected[] = {" [INFO] first", " [ERROR] second", " [WARN] third"};
  ASSERT_EQ(lines.size(), 3u) << text;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& l = lines[i];
    ASSERT_GE(l.size(), 8u);
    // In "HH:MM:SS" the digits sit at 0, 1, 3, 4, 6 and 7 and the colons at 2 and 5, so the rest
    // starts at 8.
    for (const std::size_t d : {0u, 1u, 3u, 4u, 6u, 7u}) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(l[d]))) << l;
    EXPECT_EQ(l[2], ':');
    EXPECT_EQ(l[5], ':');
    EXPECT_EQ(l.substr(8), expected[i]);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Falls back to standard error (here a pipe) with one warning line.
std::string fallback_output(const fs::path& path, bool& wrote_file) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  {
    // The inner block destroys the logger before its descriptor is closed.
    auto logger = hl::Logger::from_environment(env_of({{hl::LOG_ENV, path.string()}}), fds[1]);
    wrote_file = logger->writes_file();
    logger->log(hl::Level::Info, "after");
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // read returns 0 only once no write end is open, which is why fds[1] is closed first. Nothing
  // drains the pipe during logging, so the output must fit its buffer.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Logger, UnopenablePathFallsBackToStandardError) {
  TempDir dir;
  bool wrote_file = true;
  // The directory "missing" is never created, so opening the file fails.
  const std::string out = fallback_output(dir.path() / "missing" / "zt41.log", wrote_file);
  EXPECT_FALSE(wrote_file);
  const auto first_line = out.substr(0, out.find('\n'));
  EXPECT_NE(first_line.find("missing/zt41.log"), std::string::npos) << out;
  EXPECT_NE(first_line.find("standard error"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] after\n"), std::string::npos) << out;
}

TEST(Logger, SymbolicLinkIsNotFollowed) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  const fs::path link = dir.path() / "zt41.log";
  fs::create_symlink(victim, link);
  bool wrote_file = true;
  const std::string out = fallback_output(link, wrote_file);
  EXPECT_FALSE(wrote_file);
  // Unchanged content shows that the link's target was neither truncated nor appended to.
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_NE(out.find("[INFO] after"), std::string::npos) << out;
}

TEST(LoggerDeathTest, PanicLogsThreadMessageLocationAndAborts) {
  EXPECT_DEATH(
      {
        std::thread t([] {
          pthread_setname_np(pthread_self(), "zt41-helper");
          // Only the message is passed, yet the expected record names this source file: the
          // location is the caller's.
          hl::panic("broken invariant");
        });
        t.join();
      },
      "\\[ERROR\\] thread 'zt41-helper' panicked at 'broken invariant': .*log_test\\.cpp:[0-9]+");
}

TEST(LoggerDeathTest, SetupLoggerLogsAnEscapingExceptionAsAPanic) {
  // An exception leaving a thread's function calls std::terminate, which is how it becomes a panic
  // record.
  EXPECT_DEATH(
      {
        ::setenv(hl::LOG_ENV, "stderr", 1);
        EXPECT_TRUE(hl::setup_logger());
        EXPECT_FALSE(hl::setup_logger());  // the first logger stays
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      "panicked at 'escaped'");
}

// The plug-in is a guest: a terminate handler the host installed earlier still
// runs after the panic record.
TEST(LoggerDeathTest, EscapingExceptionStillReachesTheHostsTerminateHandler) {
  // The host's handler is installed before setup_logger, and the pattern requires the panic text
  // first and the handler's line after it.
  EXPECT_DEATH(
      {
        std::set_terminate([] {
          std::fputs("host handler ran\n", stderr);
          std::abort();
        });
        ::setenv(hl::LOG_ENV, "stderr", 1);
        hl::setup_logger();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      "panicked at 'escaped'.*host handler ran");
}

} // namespace
