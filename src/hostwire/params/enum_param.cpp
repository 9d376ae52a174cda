#include "hostwire/params/enum_param.hpp"

#include "hostwire/log.hpp"
#include "hostwire/params/text.hpp"

namespace hostwire::params {
namespace {
range::IntRange index_range(std::span<const std::string_view> names) noexcept {
  if (names.empty()) log::panic("EnumParamInner: an enumeration needs at least one variant");
  if (names.size() > 0x7FFFFFFF) log::panic("EnumParamInner: too many variants");
  return range::IntRange::linear(0, static_cast<std::int32_t>(names.size() - 1));
}
} // namespace

EnumParamInner::EnumParamInner(std::string name, std::int32_t default_index,
                               std::span<const std::string_view> names,
                               std::span<const std::string_view> ids) noexcept
    : inner_(std::move(name), index_range(names).clamp(default_index), index_range(names)),
      names_(names), ids_(ids) {
  if (!ids_.empty() && ids_.size() != names_.size())
    log::panic("EnumParamInner: the id table must have one id per variant");
}

EnumParamInner EnumParamInner::with_flags(std::uint32_t flags) && {
  return EnumParamInner(std::move(inner_).with_flags(flags), names_, ids_);
}

EnumParamInner EnumParamInner::with_callback(std::function<void(std::int32_t)> callback) && {
  return EnumParamInner(std::move(inner_).with_callback(std::move(callback)), names_, ids_);
}

std::string EnumParamInner::normalized_value_to_string(float normalized, bool) const {
  const std::int32_t i = inner_.range().unnormalize(normalized);
  return std::string(names_[static_cast<std::size_t>(i)]);
}

std::optional<float> EnumParamInner::string_to_normalized_value(std::string_view input) const {
  const std::string_view trimmed = text::trim(input);
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == trimmed) return inner_.range().normalize(static_cast<std::int32_t>(i));
  return std::nullopt;
}

bool EnumParamInner::set_from_id(std::string_view id) noexcept {
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] == id) {
      set_plain_value(static_cast<std::int32_t>(i));
      return true;
    }
  }
  return false;
}

std::optional<std::string_view> EnumParamInner::unmodulated_plain_id() const noexcept {
  if (ids_.empty()) return std::nullopt;
  return ids_[static_cast<std::size_t>(unmodulated_value())];
}

} // namespace hostwire::params
