/*
 * Turns outside text into JSON values and reads typed members from them, reporting bad input as an
 * empty result. parse_bounded scans the nesting first and then hands the text to parse.
 */
#include "zt41_plugin/json_value.hpp"

#include "hostwire/state.hpp"

namespace zt41_plugin::json_value {

std::optional<nlohmann::json> parse(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> parse_bounded(std::string_view text) {
  // Count open containers outside strings; a malformed text is left for the
  // parser to refuse.
  std::size_t depth = 0;
  // Brackets inside strings must not count, and an escaped quote must not end the string.
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > hostwire::state::MAX_DEPTH) return std::nullopt;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned counter.
      --depth;
    }
  }
  return parse(text);
}

std::optional<std::uint64_t> unsigned_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

const std::string* text_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // Points into object itself, so it is valid only while that member exists unchanged.
  return &it->get_ref<const std::string&>();
}

} // namespace zt41_plugin::json_value
