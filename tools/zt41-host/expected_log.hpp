#pragma once
// The plug-in's log lines about input a check gives it on purpose. While an
// ExpectedLog lives, standard error is held in a file; when it ends, each
// logged line that begins with one of the expected texts is printed on
// standard output as part of the check ("     expected: Saved state refused:
// ..."), and every other line goes back to standard error as it was. A
// module that logs to a file (ZT41_LOG) writes there as always.
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace zt41_host {

class ExpectedLog {
public:
  explicit ExpectedLog(std::initializer_list<std::string_view> expected) : expected_(expected) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stderr);
    held_ = std::tmpfile();
    saved_ = held_ == nullptr ? -1 : ::dup(2);
    if (saved_ < 0 || ::dup2(::fileno(held_), 2) < 0) release();
  }
  ~ExpectedLog() {
    if (held_ == nullptr) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    std::rewind(held_);
    std::string line;
    for (int c; (c = std::fgetc(held_)) != EOF;) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      print(line);
      line.clear();
    }
    if (!line.empty()) print(line);
    std::cout.flush();
    release();
  }
  ExpectedLog(const ExpectedLog&) = delete;
  ExpectedLog& operator=(const ExpectedLog&) = delete;

private:
  // The message of a log record "HH:MM:SS [WARN] message" (the level tag
  // maybe coloured); the whole line when it is not one.
  static std::string_view message_of(std::string_view line) {
    for (const std::string_view tag : {std::string_view("[WARN] "), std::string_view("WARN\x1b[0m ")})
      if (const auto at = line.find(tag); at != std::string_view::npos) return line.substr(at + tag.size());
    return line;
  }
  void print(const std::string& line) const {
    const std::string_view message = message_of(line);
    for (const std::string_view e : expected_)
      if (message.starts_with(e)) {
        std::cout << "     expected: " << message << "\n";
        return;
      }
    std::cerr << line << "\n";
  }
  void release() {
    if (saved_ >= 0) ::close(saved_);
    if (held_ != nullptr) std::fclose(held_);
    saved_ = -1;
    held_ = nullptr;
  }

  std::vector<std::string_view> expected_;
  std::FILE* held_ = nullptr;
  int saved_ = -1;
};

} // namespace zt41_host
