#pragma once
// The process-wide logger of the plug-in module and its panic record.
//
// One logger per module, installed by `setup_logger` when the module is entered.
// The target is standard error unless the environment variable ZT41_LOG names a
// file to append to. Records at Info and above are written; Debug and Trace are
// dropped. Every line reads "HH:MM:SS [LEVEL] message".
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "zt41_rt/held.hpp"

namespace hostwire::log {

// Environment variable naming the log file ("stderr" or unset: standard error).
inline constexpr const char* LOG_ENV = "ZT41_LOG";

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// Reads one environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The file path the environment asks for, or none for standard error (unset,
// not UTF-8, empty, or "stderr" in any letter case).
std::optional<std::string> log_file_path(const EnvLookup& env);

// Whether standard error output is coloured, from CLICOLOR_FORCE, NO_COLOR and
// CLICOLOR (values trimmed of white space) and whether it is a terminal.
bool choose_colour(const EnvLookup& env, bool stderr_is_terminal);

// `text` safe to print on one line of a terminal or a log: control
// characters (C0, DEL, C1) become \n, \r, \t or \xNN / \u{NN}, the line and
// paragraph separators, the bidirectional controls and the zero-width
// characters become \u{NNNN}, and bytes that are not UTF-8 become \xNN, so
// that a file name can neither start a forged line, reorder what is printed
// after it, nor send a terminal command. Everything else is kept as it is.
std::string printable(std::string_view text);

// One line without its time stamp: " [INFO] message\n" (tags coloured when
// asked), the message made `printable`.
std::string format_record(Level level, std::string_view message, bool colour);

// The panic record's message text: the thread name and message made
// `printable`, then the backtrace on lines of its own.
std::string format_panic(std::string_view thread, std::string_view message,
                         std::string_view file, std::uint32_t line,
                         std::string_view backtrace);

class Logger {
public:
  // Builds the logger that `env` asks for. A file is opened for appending
  // without following a symbolic link and created with permissions 0600; when it
  // cannot be opened, one warning line goes to `stderr_fd` and the logger writes
  // there instead. Any thread.
  static std::unique_ptr<Logger> from_environment(const EnvLookup& env, int stderr_fd = 2);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  static constexpr bool enabled(Level level) noexcept { return level <= Level::Info; }
  bool writes_file() const noexcept { return owns_fd_; }
  bool colour() const noexcept { return colour_; }

  // Writes one record (dropped below Info). Any thread; writers are serialised.
  void log(Level level, std::string_view message) noexcept;
  // Writes the panic record of `format_panic`, whose lines are kept.
  void log_panic(std::string_view record) noexcept;

private:
  Logger(int fd, bool owns_fd, bool colour) noexcept;
  void flush_locked() noexcept;
  void write_line(const std::string& line) noexcept;

  int fd_;
  bool owns_fd_;
  bool colour_;
  zt41_rt::held::Mutex mutex_{"the logger"};
  std::size_t used_ = 0;
  char buffer_[8192];
};

// Installs the module's logger from the process environment, and the handler
// that logs an escaping exception as a panic. Only the first call in the
// process does anything; returns whether this call installed the logger.
bool setup_logger();

// The installed logger, or null before `setup_logger`.
Logger* logger() noexcept;

// Logs through the installed logger, or to standard error when none is installed.
void write(Level level, std::string_view message) noexcept;
inline void error(std::string_view m) noexcept { write(Level::Error, m); }
inline void warn(std::string_view m) noexcept { write(Level::Warn, m); }
inline void info(std::string_view m) noexcept { write(Level::Info, m); }

// A broken invariant: writes the panic record (thread name, message, source
// location and backtrace) at level Error and aborts the process.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

} // namespace hostwire::log
