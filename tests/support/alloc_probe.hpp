#pragma once
// Allocation probe for real-time tests. Linking alloc_probe.cpp replaces the
// global operator new/delete of the test executable; while an AllocProbe is
// alive on a thread, every allocation made on that thread is counted.
#include <cstddef>

namespace zt41_test {

// Number of operator new calls on this thread since the probe was armed.
class AllocProbe {
public:
  AllocProbe() noexcept;
  ~AllocProbe();
  AllocProbe(const AllocProbe&) = delete;
  AllocProbe& operator=(const AllocProbe&) = delete;
  std::size_t count() const noexcept;

private:
  std::size_t start_;
  bool was_armed_;
};

} // namespace zt41_test
