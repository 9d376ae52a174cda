#pragma once
// The reference counting and interface answers shared by the objects handed
// to a VST3 host (factory, instance tables, view, run-loop handler).
#include "hostwire/wrapper/vst3/abi.hpp"

#include <atomic>
#include <initializer_list>

namespace hostwire::wrapper::vst3 {

// An atomic count that starts at 1 (the creator's reference).
class RefCount {
public:
  abi::uint32 add() noexcept { return count_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // The references left; the caller frees the object at 0.
  abi::uint32 drop() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  abi::uint32 load() const noexcept { return count_.load(std::memory_order_acquire); }

private:
  std::atomic<abi::uint32> count_{1};
};

// queryInterface for `self`: one of `ids` (compared in all 16 bytes) gives
// `self` with one reference added; any other id gives null and kNoInterface.
template <class I>
abi::tresult answer_query(I* self, const abi::TUID iid, void** obj, std::initializer_list<abi::Iid> ids) noexcept {
  if (obj == nullptr) return abi::kInvalidArgument;
  for (const abi::Iid& id : ids)
    if (abi::iid_equal(iid, id)) {
      self->addRef();
      *obj = self;
      return abi::kResultOk;
    }
  *obj = nullptr;
  return abi::kNoInterface;
}

} // namespace hostwire::wrapper::vst3
