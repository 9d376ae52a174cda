#pragma once
// The interface of a whole parameter set.
#include "hostwire/params/internals.hpp"

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace hostwire::params {

// One parameter of a set: its permanent text id, its handle and its group path
// (empty outside any group).
struct ParamEntry {
  std::string id;
  internals::ParamPtr ptr;
  std::string group;
};

// Persisted field key -> the field's JSON text.
using FieldMap = std::map<std::string, std::string>;

class Params {
public:
  virtual ~Params() = default;

  // Every parameter in host order; text ids are unique and permanent.
  virtual std::vector<ParamEntry> param_map() = 0;
  // The persisted non-parameter fields as JSON texts.
  virtual FieldMap serialize_fields() const { return {}; }
  // Restores the fields whose keys it knows from their JSON texts.
  virtual void deserialize_fields(const FieldMap&) {}
  // Nothing, or an error naming the first field whose text does not read.
  virtual std::expected<void, std::string> validate_fields(const FieldMap&) const { return {}; }
};

} // namespace hostwire::params
