#pragma once
// An on/off parameter. On when its normalized value is above 0.5.
#include "hostwire/params/param_base.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace hostwire::params {

using BoolFormatter = std::shared_ptr<const std::function<std::string(bool)>>;
using BoolParser = std::shared_ptr<const std::function<std::optional<bool>(std::string_view)>>;

class BoolParam {
public:
  BoolParam(std::string name, bool default_) noexcept;
  BoolParam(BoolParam&&) noexcept = default;
  BoolParam& operator=(BoolParam&&) = delete;

  BoolParam with_flags(std::uint32_t flags) &&;
  BoolParam with_poly_modulation_id(std::uint32_t id) &&;
  BoolParam with_callback(std::function<void(bool)> callback) &&;
  BoolParam with_value_to_string(BoolFormatter formatter) &&;
  BoolParam with_string_to_value(BoolParser parser) &&;

  const std::string& name() const noexcept { return s_.name; }
  // Booleans have no unit.
  std::string_view unit() const noexcept { return {}; }
  std::uint32_t flags() const noexcept { return s_.flags; }
  std::optional<std::uint32_t> poly_modulation_id() const noexcept { return s_.poly_modulation_id; }
  bool value() const noexcept { return s_.values.value(); }
  bool unmodulated_value() const noexcept { return s_.values.unmodulated(); }
  bool default_plain_value() const noexcept { return s_.default_value; }
  float modulation_offset() const noexcept { return s_.offset(); }
  float modulated_normalized_value() const noexcept { return s_.normalized(); }
  float unmodulated_normalized_value() const noexcept { return s_.unmodulated_normalized(); }
  float default_normalized_value() const noexcept { return s_.default_value ? 1.0f : 0.0f; }
  std::optional<std::uint32_t> step_count() const noexcept { return 1; }
  float preview_plain(float normalized) const noexcept { return normalized; }
  float preview_normalized(float plain) const noexcept { return plain; }
  std::string normalized_value_to_string(float normalized, bool include_unit) const;
  // Without a parser: 1 for "on" or "true" in any letter case, else 0; never none.
  std::optional<float> string_to_normalized_value(std::string_view text) const;

  bool set_plain_value(bool plain) noexcept;
  // On when normalized > 0.5; a value that is not finite is refused (false).
  bool set_normalized_value(float normalized) noexcept;
  bool modulate_value(float offset) noexcept;
  void update_smoother(bool, float) noexcept {}

private:
  detail::Derived<bool> derive(bool unmodulated, float offset) const noexcept;

  detail::ParamState<bool> s_;
  BoolFormatter formatter_;
  BoolParser parser_;
};

} // namespace hostwire::params
