#include "hostwire/params/bool_param.hpp"

#include "hostwire/params/text.hpp"

#include <cmath>

namespace hostwire::params {

BoolParam::BoolParam(std::string name, bool default_) noexcept
    : s_(std::move(name), default_, default_ ? 1.0f : 0.0f) {}

BoolParam BoolParam::with_flags(std::uint32_t flags) && {
  s_.flags = flags;
  return std::move(*this);
}
BoolParam BoolParam::with_poly_modulation_id(std::uint32_t id) && {
  s_.poly_modulation_id = id;
  return std::move(*this);
}
BoolParam BoolParam::with_callback(std::function<void(bool)> callback) && {
  s_.value_changed = std::make_shared<const std::function<void(bool)>>(std::move(callback));
  return std::move(*this);
}
BoolParam BoolParam::with_value_to_string(BoolFormatter formatter) && {
  formatter_ = std::move(formatter);
  return std::move(*this);
}
BoolParam BoolParam::with_string_to_value(BoolParser parser) && {
  parser_ = std::move(parser);
  return std::move(*this);
}

detail::Derived<bool> BoolParam::derive(bool plain, float offset) const noexcept {
  const float u = plain ? 1.0f : 0.0f;
  if (offset == 0.0f) return {plain, u, u};
  const float normalized = detail::clamp_unit(u + offset);
  return {normalized > 0.5f, normalized, u};
}

bool BoolParam::set_plain_value(bool plain) noexcept { return s_.set(plain, [this](auto u, float o) noexcept { return derive(u, o); }); }

bool BoolParam::set_normalized_value(float normalized) noexcept {
  if (!std::isfinite(normalized)) return false;
  return s_.set(normalized > 0.5f, [this](auto u, float o) noexcept { return derive(u, o); });
}

bool BoolParam::modulate_value(float offset) noexcept {
  if (!std::isfinite(offset)) return false;
  return s_.modulate(offset, [this](auto u, float o) noexcept { return derive(u, o); });
}

std::string BoolParam::normalized_value_to_string(float normalized, bool) const {
  const bool on = normalized > 0.5f;
  if (formatter_) return (*formatter_)(on);
  return on ? "On" : "Off";
}

std::optional<float> BoolParam::string_to_normalized_value(std::string_view input) const {
  const std::string_view trimmed = text::trim(input);
  if (parser_) {
    const std::optional<bool> on = (*parser_)(trimmed);
    if (!on) return std::nullopt;
    return *on ? 1.0f : 0.0f;
  }
  return text::iequals(trimmed, "on") || text::iequals(trimmed, "true") ? 1.0f : 0.0f;
}

} // namespace hostwire::params
