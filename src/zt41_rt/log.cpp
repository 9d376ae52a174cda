/*
 * Passes each line to one process-wide sink, or to standard error while none is set.
 */
#include "zt41_rt/log.hpp"

#include <atomic>
#include <cstdio>

namespace zt41_rt::log {

namespace {

std::atomic<Sink> SINK{nullptr};

const char* tag(Level level) noexcept {
  switch (level) {
  case Level::Error: return "[ERROR] ";
  case Level::Warn: return "[WARN] ";
  case Level::Info: return "[INFO] ";
  }
  return "";
}

} // namespace

void set_sink(Sink sink) noexcept { SINK.store(sink, std::memory_order_release); }

void write(Level level, std::string_view line) noexcept {
  // Loaded once into a local, so a concurrent set_sink(nullptr) cannot turn the pointer null
  // between test and call.
  if (const Sink sink = SINK.load(std::memory_order_acquire)) {
    sink(level, line);
    return;
  }
  std::fprintf(stderr, "%s%.*s\n", tag(level), static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

} // namespace zt41_rt::log
