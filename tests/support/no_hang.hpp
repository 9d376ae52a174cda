#pragma once
// For tests of calls that must return although the other side calls back
// inside them: a call that hangs holds its locks for good, so the test
// cannot go on. `returns_within` runs `f` on the calling thread (a host's
// main thread stays the main thread) and, should it not return in time,
// names it on standard error and ends the process with a failure.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zt41_test {

template <class F>
void returns_within(const char* what, std::chrono::seconds bound, F&& f) {
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock lock(mutex);
    if (!returned.wait_for(lock, bound, [&] { return done; })) {
      std::fprintf(stderr, "HUNG: %s did not return within %lld s\n", what, static_cast<long long>(bound.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
  });
  f();
  {
    const std::lock_guard lock(mutex);
    done = true;
  }
  returned.notify_all();
  watch.join();
}

} // namespace zt41_test
