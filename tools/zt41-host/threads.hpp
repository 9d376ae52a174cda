// The threads of this process, as the validator's module cycles and the
// editor-close tests count them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace zt41_host::threads {

// The ids of this process's threads.
inline std::set<std::string> ids() {
  std::set<std::string> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
    found.insert(task.path().filename().string());
  return found;
}

// ThreadSanitizer starts a thread of its own at the process's first thread
// creation, named as the process, which never ends and is none of the ones
// counted. Its id, found at the first call (make it before anything is
// counted) by making a thread and taking the other one that appears with it;
// empty outside ThreadSanitizer, or when its thread was there already (then
// it is in every count alike).
inline const std::string& sanitizer_thread() {
#if defined(__SANITIZE_THREAD__)
  static const std::string id = [] {
    const std::set<std::string> before = ids();
    std::string made;
    std::thread([&made] { made = std::to_string(::gettid()); }).join();
    std::string found;
    for (const std::string& t : ids())
      if (!before.contains(t) && t != made) found = t;
    // The thread made here may stay listed a moment after its join.
    for (int i = 0; i < 1000 && ids().contains(made); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return found;
  }();
#else
  static const std::string id;
#endif
  return id;
}

} // namespace zt41_host::threads
