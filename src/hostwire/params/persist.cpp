#include "hostwire/params/persist.hpp"

#include "hostwire/state.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>

namespace hostwire::params::persist {
namespace detail {
namespace {

using json = nlohmann::json;

// Accepts exactly one scalar; any array or object is refused at once, so no
// nesting is ever built.
struct ScalarReader {
  enum class Kind { None, Bool, Int, Unsigned, String } kind = Kind::None;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string s;

  bool null() { return false; }
  bool boolean(bool v) { kind = Kind::Bool; b = v; return true; }
  bool number_integer(json::number_integer_t v) { kind = Kind::Int; i = v; return true; }
  bool number_unsigned(json::number_unsigned_t v) { kind = Kind::Unsigned; u = v; return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return false; }
  bool string(json::string_t& v) { kind = Kind::String; s = std::move(v); return true; }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return false; }
  bool key(json::string_t&) { return false; }
  bool end_object() { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

std::optional<ScalarReader> read(std::string_view text) noexcept {
  try {
    ScalarReader r;
    if (!json::sax_parse(text.begin(), text.end(), &r)) return std::nullopt;
    return r;
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace

template <class T>
std::optional<T> read_scalar(std::string_view text) noexcept {
  const auto r = read(text);
  if (!r) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (r->kind == ScalarReader::Kind::Bool) return r->b;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (r->kind == ScalarReader::Kind::String) {
      try {
        return r->s;
      } catch (...) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  } else {
    using L = std::numeric_limits<T>;
    if (r->kind == ScalarReader::Kind::Int) {
      if constexpr (std::is_signed_v<T>) {
        if (r->i >= static_cast<std::int64_t>(L::min()) && r->i <= static_cast<std::int64_t>(L::max()))
          return static_cast<T>(r->i);
      } else {
        if (r->i >= 0 && static_cast<std::uint64_t>(r->i) <= static_cast<std::uint64_t>(L::max()))
          return static_cast<T>(r->i);
      }
    } else if (r->kind == ScalarReader::Kind::Unsigned) {
      if (r->u <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(r->u);
    }
    return std::nullopt;
  }
}

template <class T>
std::optional<std::string> write_scalar(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::string(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string out;
    if (!state::write_json_string(out, value)) return std::nullopt;
    return out;
  } else {
    return std::to_string(value);
  }
}

template std::optional<bool> read_scalar<bool>(std::string_view) noexcept;
template std::optional<std::int32_t> read_scalar<std::int32_t>(std::string_view) noexcept;
template std::optional<std::int64_t> read_scalar<std::int64_t>(std::string_view) noexcept;
template std::optional<std::uint32_t> read_scalar<std::uint32_t>(std::string_view) noexcept;
template std::optional<std::uint64_t> read_scalar<std::uint64_t>(std::string_view) noexcept;
template std::optional<std::string> read_scalar<std::string>(std::string_view) noexcept;
template std::optional<std::string> write_scalar<bool>(const bool&);
template std::optional<std::string> write_scalar<std::int32_t>(const std::int32_t&);
template std::optional<std::string> write_scalar<std::int64_t>(const std::int64_t&);
template std::optional<std::string> write_scalar<std::uint32_t>(const std::uint32_t&);
template std::optional<std::string> write_scalar<std::uint64_t>(const std::uint64_t&);
template std::optional<std::string> write_scalar<std::string>(const std::string&);

} // namespace detail

void TextField::set(std::string value) {
  std::unique_lock guard(value_->lock);
  value_->text = std::move(value);
}

void TextField::with_value(const std::function<void(const std::string&)>& f) const {
  std::shared_lock guard(value_->lock);
  f(value_->text);
}

std::expected<void, std::string> TextField::validate(std::string_view json) const {
  if (detail::read_scalar<std::string>(json)) return {};
  return std::unexpected(std::string("not a JSON string: ") + std::string(json));
}

} // namespace hostwire::params::persist
