#include "hostwire/log.hpp"

#include "hostwire/params/text.hpp"
#include "hostwire/utf8.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace hostwire::log {
namespace {

using params::text::iequals;
using params::text::trim;

void write_all(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Tags with the blank before and after; colours are ANSI SGR codes.
std::string_view tag(Level level) {
  switch (level) {
  case Level::Error: return " [ERROR] ";
  case Level::Warn: return " [WARN] ";
  case Level::Info: return " [INFO] ";
  case Level::Debug: return " [DEBUG] ";
  case Level::Trace: return " [TRACE] ";
  }
  return " [INFO] ";
}

std::string_view colour_code(Level level) {
  switch (level) {
  case Level::Error: return "\x1b[31m";
  case Level::Warn: return "\x1b[33m";
  case Level::Info: return "\x1b[34m";
  case Level::Debug: return "\x1b[36m";
  case Level::Trace: return "";
  }
  return "";
}

std::optional<std::string> real_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[16] = "00:00:00";
  if (localtime_r(&now, &local) != nullptr)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                  local.tm_sec);
  return text;
}

std::string backtrace_text() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = symbols != nullptr ? symbols[i] : "?";
    // "module(mangled+0x12) [0x...]": demangle the symbol part when possible.
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && readable != nullptr)
        line = line.substr(0, open + 1) + readable + line.substr(plus);
      std::free(readable);
    }
    out += "  ";
    out += std::to_string(i);
    out += ": ";
    out += line;
    if (i + 1 < count) out += '\n';
  }
  std::free(symbols);
  return out;
}

std::string thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
    return "unnamed";
  return name;
}

std::atomic<Logger*> installed{nullptr};
std::once_flag install_once;
// The terminate handler that was in place before ours (the host's, or the
// runtime's default); it still runs after the panic record.
std::atomic<std::terminate_handler> previous_terminate{nullptr};

// The panic record at level Error; never throws.
void write_panic(std::string_view message, std::source_location where) noexcept {
  try {
    const std::string record =
        format_panic(thread_name(), message, where.file_name(), where.line(), backtrace_text());
    if (Logger* l = logger()) {
      l->log_panic(record);
    } else {
      const std::string line = time_stamp() + format_record(Level::Error, "", false);
      write_all(2, line.data(), line.size() - 1);
      write_all(2, record.data(), record.size());
      write_all(2, "\n", 1);
    }
  } catch (...) {
    write_all(2, message.data(), message.size());
  }
}

[[noreturn]] void on_terminate() noexcept {
  std::string message = "uncaught exception of a type that is not std::exception";
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  } else {
    message = "std::terminate called without an active exception";
  }
  write_panic(message, std::source_location::current());
  // The plug-in is a guest in the host's process: a handler the host installed
  // (a crash reporter) is chained, not discarded.
  const std::terminate_handler previous = previous_terminate.load();
  if (previous != nullptr && previous != on_terminate) previous();
  std::abort();
}

} // namespace

std::optional<std::string> log_file_path(const EnvLookup& env) {
  const auto value = env(LOG_ENV);
  if (!value || value->empty() || !utf8::valid(*value) || iequals(*value, "stderr"))
    return std::nullopt;
  return value;
}

bool choose_colour(const EnvLookup& env, bool stderr_is_terminal) {
  if (const auto v = env("CLICOLOR_FORCE"); v && trim(*v) != "0") return true;
  if (const auto v = env("NO_COLOR"); v && trim(*v) != "0") return false;
  if (const auto v = env("CLICOLOR"); v && trim(*v) == "0") return false;
  return stderr_is_terminal;
}

namespace {
// Characters that print as nothing yet change the line around them: the line
// and paragraph separators (a new line to some terminals and editors), the
// bidirectional embeddings, overrides, isolates and marks (they reorder what
// follows, so a name can show another name or a forged suffix), and the
// zero-width characters (two names that look alike).
bool invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) ||  // zero-width space, non-joiner, joiner; LRM, RLM
         c == 0x2028 || c == 0x2029 ||    // line and paragraph separators
         (c >= 0x202A && c <= 0x202E) ||  // embeddings and overrides
         (c >= 0x2060 && c <= 0x2064) ||  // word joiner and the invisible operators
         (c >= 0x2066 && c <= 0x2069) ||  // isolates
         c == 0x061C || c == 0x180E ||    // Arabic letter mark, Mongolian vowel separator
         c == 0xFEFF;                     // zero-width no-break space (byte-order mark)
}
} // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&](const char* form, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, form, value);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7f) hex("\\x%02x", c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The longest well-formed sequence starting here, of 2 to 4 bytes.
    std::size_t len = 0;
    for (std::size_t n = 2; n <= 4 && len == 0 && i + n <= text.size(); ++n)
      if (utf8::valid(text.substr(i, n))) len = n;
    if (len == 0) {
      hex("\\x%02x", c);
      ++i;
      continue;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const char32_t code = len == 2 ? char32_t(c & 0x1F) << 6 | (second & 0x3F)
                          : len == 3
                              ? char32_t(c & 0x0F) << 12 | char32_t(second & 0x3F) << 6 |
                                    (static_cast<unsigned char>(text[i + 2]) & 0x3F)
                              : 0;  // nothing above U+FFFF is escaped
    if (code >= 0x80 && code < 0xA0) hex("\\u{%x}", static_cast<unsigned>(code));  // C1 controls
    else if (invisible(code)) hex("\\u{%x}", static_cast<unsigned>(code));
    else out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string format_record(Level level, std::string_view message, bool colour) {
  std::string out;
  out.reserve(message.size() + 24);
  const std::string_view t = tag(level);
  const std::string_view code = colour ? colour_code(level) : std::string_view{};
  if (!code.empty()) {
    out += ' ';
    out += code;
    out += t.substr(1, t.size() - 2);
    out += "\x1b[0m ";
  } else {
    out += t;
  }
  out += printable(message);
  out += '\n';
  return out;
}

std::string format_panic(std::string_view thread, std::string_view message,
                         std::string_view file, std::uint32_t line,
                         std::string_view backtrace) {
  std::string out = "thread '";
  out += printable(thread);
  out += "' panicked at '";
  out += printable(message);
  out += "': ";
  out += file;
  out += ':';
  out += std::to_string(line);
  out += '\n';
  out += backtrace;
  return out;
}

Logger::Logger(int fd, bool owns_fd, bool colour) noexcept
    : fd_(fd), owns_fd_(owns_fd), colour_(colour) {}

Logger::~Logger() {
  std::lock_guard lock(mutex_);
  flush_locked();
  if (owns_fd_) ::close(fd_);
}

std::unique_ptr<Logger> Logger::from_environment(const EnvLookup& env, int stderr_fd) {
  if (const auto path = log_file_path(env)) {
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd >= 0) return std::unique_ptr<Logger>(new Logger(fd, true, false));
    const std::string warning = "ZT-41: cannot open the log file " + *path + ": " +
                                std::strerror(errno) + "; logging to standard error instead\n";
    write_all(stderr_fd, warning.data(), warning.size());
  }
  const bool colour = choose_colour(env, ::isatty(stderr_fd) == 1);
  return std::unique_ptr<Logger>(new Logger(stderr_fd, false, colour));
}

void Logger::flush_locked() noexcept {
  write_all(fd_, buffer_, used_);
  used_ = 0;
}

void Logger::log(Level level, std::string_view message) noexcept {
  if (!enabled(level)) return;
  try {
    write_line(time_stamp() + format_record(level, message, colour_));
  } catch (...) {
    // Out of memory while logging: the record is dropped.
  }
}

void Logger::log_panic(std::string_view record) noexcept {
  try {
    std::string line = time_stamp() + format_record(Level::Error, "", colour_);
    line.pop_back();
    line += record;
    line += '\n';
    write_line(line);
  } catch (...) {
  }
}

void Logger::write_line(const std::string& line) noexcept {
  std::lock_guard lock(mutex_);
  // Each record leaves the buffer before the call returns, so a record is
  // never lost to a crash that follows it.
  if (line.size() > sizeof buffer_ - used_) flush_locked();
  if (line.size() > sizeof buffer_) {
    write_all(fd_, line.data(), line.size());
  } else {
    std::memcpy(buffer_ + used_, line.data(), line.size());
    used_ += line.size();
    flush_locked();
  }
}

bool setup_logger() {
  bool did = false;
  std::call_once(install_once, [&] {
    // Kept for the rest of the process, past static destruction, so that a
    // thread that logs while the process exits never finds it freed.
    installed.store(Logger::from_environment(real_env).release(), std::memory_order_release);
    previous_terminate.store(std::set_terminate(on_terminate));
    did = true;
  });
  return did;
}

Logger* logger() noexcept { return installed.load(std::memory_order_acquire); }

void write(Level level, std::string_view message) noexcept {
  if (Logger* l = logger()) {
    l->log(level, message);
    return;
  }
  if (!Logger::enabled(level)) return;
  try {
    const std::string line = time_stamp() + format_record(level, message, false);
    write_all(2, line.data(), line.size());
  } catch (...) {
  }
}

void panic(std::string_view message, std::source_location where) noexcept {
  write_panic(message, where);
  std::abort();
}

} // namespace hostwire::log
