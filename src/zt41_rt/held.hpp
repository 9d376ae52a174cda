#pragma once
// The plug-in's own mutexes, which know, in a checked build, which of them
// the calling thread holds.
//
// A host may answer a call at once, inside it: a save inside "the state
// changed", a close of the editor inside a callback request, a value set
// inside a gesture. So no call into the host may be made while the calling
// thread holds a lock that a call from the host into the plug-in may take.
// Every mutex of the code that calls the host or that a host call reaches is
// a `Mutex` or `SharedMutex` of this header, and every call into the host
// asks `latest` first (hostwire's host-call check): in a checked build
// (ZT41_LOCK_CHECK, the test configuration) a lock held there stops the
// process with its name, so the whole test suite proves the rule rather than
// a reading. In other builds the types are plain mutexes with a name beside
// them and `latest` always answers null.
//
// Threads: any. The record is per thread (thread-local), plain counters: the
// audio thread's try-locks stay lock-free and allocate nothing.
#include <cstddef>
#include <mutex>
#include <shared_mutex>

namespace zt41_rt::held {

#if defined(ZT41_LOCK_CHECK)
inline constexpr bool CHECKED = true;
#else
inline constexpr bool CHECKED = false;
#endif

namespace detail {

// The names of the locks this thread holds, in the order taken (beyond
// `NAMES`, only counted).
inline constexpr std::size_t NAMES = 16;
struct Record {
  std::size_t count = 0;
  const char* names[NAMES] = {};
};
inline thread_local Record record;

inline void took(const char* name) noexcept {
  if constexpr (CHECKED) {
    if (record.count < NAMES) record.names[record.count] = name;
    ++record.count;
  }
}

// Locks need not be let go in the order taken: the newest entry of that name
// goes.
inline void let_go(const char* name) noexcept {
  if constexpr (CHECKED) {
    if (record.count == 0) return;
    const std::size_t top = record.count < NAMES ? record.count : NAMES;
    for (std::size_t i = top; i-- > 0;) {
      if (record.names[i] != name) continue;
      for (std::size_t j = i; j + 1 < top; ++j) record.names[j] = record.names[j + 1];
      break;
    }
    --record.count;
  }
}

} // namespace detail

// The name of the lock this thread took last and still holds; null when it
// holds none, and always null in an unchecked build.
inline const char* latest() noexcept {
  if constexpr (CHECKED) {
    const detail::Record& r = detail::record;
    if (r.count == 0) return nullptr;
    return r.count <= detail::NAMES ? r.names[r.count - 1] : "a lock (more than 16 held)";
  }
  return nullptr;
}

// How many locks this thread holds (0 in an unchecked build).
inline std::size_t count() noexcept { return detail::record.count; }

// A mutex of kind M with a name (a string literal, for the check's message)
// whose exclusive holds are recorded.
template <class M>
class Named {
public:
  constexpr explicit Named(const char* name) noexcept : name_(name) {}
  Named(const Named&) = delete;
  Named& operator=(const Named&) = delete;

  void lock() {
    mutex_.lock();
    detail::took(name_);
  }
  bool try_lock() noexcept {
    if (!mutex_.try_lock()) return false;
    detail::took(name_);
    return true;
  }
  void unlock() noexcept {
    detail::let_go(name_);
    mutex_.unlock();
  }
  const char* name() const noexcept { return name_; }

protected:
  M mutex_;
  const char* name_;
};

// A std::mutex with a name.
class Mutex : public Named<std::mutex> {
public:
  using Named::Named;

private:
  friend class Lock;
};

// A std::shared_mutex with a name; a shared hold counts as held too.
class SharedMutex : public Named<std::shared_mutex> {
public:
  using Named::Named;

  void lock_shared() {
    mutex_.lock_shared();
    detail::took(name_);
  }
  bool try_lock_shared() noexcept {
    if (!mutex_.try_lock_shared()) return false;
    detail::took(name_);
    return true;
  }
  void unlock_shared() noexcept {
    detail::let_go(name_);
    mutex_.unlock_shared();
  }
};

// A unique lock over a `Mutex` for std::condition_variable: `native` is what
// the condition variable waits with. While it waits the thread still counts
// the lock as held (it calls nothing meanwhile), and holds it again when the
// wait returns.
class Lock {
public:
  explicit Lock(Mutex& mutex) : mutex_(mutex), lock_(mutex.mutex_) { detail::took(mutex_.name_); }
  ~Lock() {
    if (lock_.owns_lock()) detail::let_go(mutex_.name_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() {
    lock_.lock();
    detail::took(mutex_.name_);
  }
  void unlock() {
    detail::let_go(mutex_.name_);
    lock_.unlock();
  }
  bool owns_lock() const noexcept { return lock_.owns_lock(); }
  std::unique_lock<std::mutex>& native() noexcept { return lock_; }

private:
  Mutex& mutex_;
  std::unique_lock<std::mutex> lock_;
};

} // namespace zt41_rt::held
