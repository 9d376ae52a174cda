#include "hostwire/params/float_param.hpp"

#include "hostwire/params/text.hpp"

#include <cmath>

namespace hostwire::params {

FloatParam::FloatParam(std::string name, float default_, range::FloatRange range) noexcept
    : s_(std::move(name), default_, range.normalize(default_)), range_(range),
      smoothed_(smoothing::SmoothingMode::none(), default_) {}

FloatParam FloatParam::with_unit(std::string unit) && {
  unit_ = std::move(unit);
  return std::move(*this);
}
FloatParam FloatParam::with_step_size(float step) && {
  step_size_ = step;
  return std::move(*this);
}
FloatParam FloatParam::with_smoother(smoothing::SmoothingMode mode) && {
  smoothed_ = smoothing::Smoother<float>(std::move(mode), value());
  return std::move(*this);
}
FloatParam FloatParam::with_flags(std::uint32_t flags) && {
  s_.flags = flags;
  return std::move(*this);
}
FloatParam FloatParam::with_poly_modulation_id(std::uint32_t id) && {
  s_.poly_modulation_id = id;
  return std::move(*this);
}
FloatParam FloatParam::with_callback(std::function<void(float)> callback) && {
  s_.value_changed = std::make_shared<const std::function<void(float)>>(std::move(callback));
  return std::move(*this);
}
FloatParam FloatParam::with_value_to_string(FloatFormatter formatter) && {
  formatter_ = std::move(formatter);
  return std::move(*this);
}
FloatParam FloatParam::with_string_to_value(FloatParser parser) && {
  parser_ = std::move(parser);
  return std::move(*this);
}

float FloatParam::preview_plain(float normalized) const noexcept {
  const float plain = range_.unnormalize(normalized);
  return step_size_ ? range_.snap_to_step(plain, *step_size_) : plain;
}

detail::Derived<float> FloatParam::derive(float plain, float offset) const noexcept {
  const float u = range_.normalize(plain);
  if (offset == 0.0f) return {plain, u, u};
  const float normalized = detail::clamp_unit(u + offset);
  return {preview_plain(normalized), normalized, u};
}

bool FloatParam::set_plain_value(float plain) noexcept {
  if (!std::isfinite(plain)) return false;
  return s_.set(plain, [this](auto u, float o) noexcept { return derive(u, o); });
}

bool FloatParam::set_normalized_value(float normalized) noexcept {
  if (!std::isfinite(normalized)) return false;
  return s_.set(preview_plain(normalized), [this](auto u, float o) noexcept { return derive(u, o); });
}

bool FloatParam::modulate_value(float offset) noexcept {
  if (!std::isfinite(offset)) return false;
  return s_.modulate(offset, [this](auto u, float o) noexcept { return derive(u, o); });
}

void FloatParam::update_smoother(bool reset, float sample_rate) noexcept {
  if (reset) smoothed_.reset(value());
  else smoothed_.set_target(sample_rate, value());
}

std::string FloatParam::normalized_value_to_string(float normalized, bool include_unit) const {
  const float plain = preview_plain(normalized);
  std::string out;
  if (formatter_) out = (*formatter_)(plain);
  else if (step_size_) out = text::f32_fixed(plain, text::step_decimals(*step_size_));
  else out = text::f32_shortest(plain);
  if (include_unit) out += unit_;
  return out;
}

std::optional<float> FloatParam::string_to_normalized_value(std::string_view input) const {
  const std::string_view trimmed = text::trim(input);
  std::optional<float> plain;
  if (parser_) plain = (*parser_)(trimmed);
  else plain = text::parse_f32(text::strip_unit(trimmed, unit_));
  if (!plain || !std::isfinite(*plain)) return std::nullopt;
  return range_.normalize(*plain);
}

} // namespace hostwire::params
