#pragma once
// The one door of every call into the host, in both formats.
//
// A host may answer a call at once, inside it, and call back into the
// plug-in there (a save inside "the state changed", a value set inside a
// gesture, the editor closed inside a callback request). So the calling
// thread must hold no lock of the plug-in that a call from the host may
// take. In the test configuration each call checks that the thread holds
// none of the plug-in's locks (zt41_rt/held.hpp) and stops the process with
// the lock's name when it does; elsewhere the check compiles to nothing.
//
// CLAP: the host's functions are reached through `HostFn` (the wrappers'
// `host_fn`), which checks as it calls. VST3: every call on an object the
// host gave goes through `host(p)->...`, but taking and dropping a reference
// (addRef, release): a wrapper takes its reference to a host object under the
// lock that guards the pointer, and no host answers a reference count by
// calling back. Threads: any.
#include <cstddef>
#include <string>
#include <utility>

#include "hostwire/log.hpp"
#include "zt41_rt/held.hpp"

namespace hostwire::wrapper {

// Before a call into the host: a broken invariant when this thread holds a
// lock of the plug-in (checked builds only).
inline void entering_host() noexcept {
  if constexpr (zt41_rt::held::CHECKED) {
    if (const char* lock = zt41_rt::held::latest())
      log::panic(std::string("a call into the host while this thread holds ") + lock);
  }
}

// A host's function pointer that checks the calling thread on each call.
template <class F>
class HostFn {
public:
  constexpr HostFn(F f) noexcept : f_(f) {}
  explicit operator bool() const noexcept { return f_ != nullptr; }
  friend bool operator==(const HostFn& f, std::nullptr_t) noexcept { return f.f_ == nullptr; }

  template <class... A>
  decltype(auto) operator()(A&&... args) const {
    entering_host();
    return f_(std::forward<A>(args)...);
  }

private:
  F f_;
};

// An object the host gave (VST3), for one call on it.
template <class T>
T* host(T* object) noexcept {
  entering_host();
  return object;
}

} // namespace hostwire::wrapper
