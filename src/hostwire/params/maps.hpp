#pragma once
// The two lookup tables a format wrapper keeps for an instance's whole life:
// text id -> host id, and host id -> parameter handle.
#include "hostwire/param_id.hpp"
#include "hostwire/params/params.hpp"

#include <unordered_map>

namespace hostwire::params {

struct ParamMaps {
  std::unordered_map<std::string, std::uint32_t> hash_by_id;
  std::unordered_map<std::uint32_t, internals::ParamPtr> ptr_by_hash;
  std::unordered_map<internals::ParamPtr, std::uint32_t> hash_by_ptr;
  // Host ids in the host's parameter order.
  std::vector<std::uint32_t> order;

  // Reads `params.param_map()` once. When two text ids give the same host id,
  // the later parameter wins, unchecked.
  static ParamMaps from(Params& params) {
    ParamMaps maps;
    for (auto& entry : params.param_map()) {
      const std::uint32_t hash = param_id_hash(entry.id);
      maps.hash_by_id.insert_or_assign(entry.id, hash);
      maps.ptr_by_hash.insert_or_assign(hash, entry.ptr);
      maps.hash_by_ptr.insert_or_assign(entry.ptr, hash);
      maps.order.push_back(hash);
    }
    return maps;
  }
};

} // namespace hostwire::params
