/*
 * Turns typed text into a yes or one error line. Names are measured twice, in code points against
 * the length rule and in bytes against the file name limit, then held against reserved names; a
 * typed tag list is cut, checked and stripped of duplicates in one pass.
 */
#include "zt41_plugin/library/names.hpp"

#include <algorithm>

#include "zt41_plugin/library/text.hpp"

namespace zt41_plugin::library {

namespace {

constexpr std::u32string_view FORBIDDEN = U"/\\:*?\"<>|";

// Covers the range below space, and DEL with the block up to 159 that follows it.
bool control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

} // namespace

std::expected<void, std::string> check_name(std::string_view name) {
  const std::u32string chars = code_points(name);
  const bool fits =
      !chars.empty() && chars.size() <= NAME_CHARS && chars.front() != U' ' &&
      chars.front() != U'.' && chars.back() != U' ' && chars.back() != U'.' &&
      std::none_of(chars.begin(), chars.end(), [](char32_t c) {
        return control(c) || FORBIDDEN.find(c) != std::u32string_view::npos;
      });
  if (!fits) return std::unexpected("A name is 1 to 64 characters, without / \\ : * ? \" < > |");
  // The name with ".toml" is a file name, which most file systems hold to 255
  // bytes: 64 characters of most scripts fit, 64 four-byte ones do not.
  if (name.size() > NAME_BYTES)
    return std::unexpected(fill("A name is at most {} bytes as UTF-8; this one is {}", NAME_BYTES,
                                name.size()));
  if (same(name, "factory")) return std::unexpected(fill("{} is the library's own file", name));
  // Only the part before the first dot counts: "con.lead" is refused for its "con". Without a dot,
  // `find` gives npos and the whole name is tested.
  if (device(name.substr(0, name.find('.'))))
    return std::unexpected(fill("{} is a name Windows keeps for a device", name));
  return {};
}

bool device(std::string_view text) {
  const std::u32string u = code_points(upper(trim_end(text)));
  if (u == U"CON" || u == U"PRN" || u == U"AUX" || u == U"NUL" || u == U"CONIN$" ||
      u == U"CONOUT$")
    return true;
  // The size is in code points, so "COM¹" counts 4 although its last character takes two bytes.
  if (u.size() != 4 || !(u.starts_with(U"COM") || u.starts_with(U"LPT"))) return false;
  const char32_t last = u[3];
  return (last >= U'0' && last <= U'9') || last == U'¹' || last == U'²' || last == U'³';
}

std::expected<std::vector<std::string>, std::string> parse_tags(std::string_view typed) {
  std::vector<std::string> tags;
  std::vector<std::string> lowered;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = typed.find(',', start);
    const std::string_view piece =
        trim(typed.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                 : comma - start));
    if (!piece.empty()) {
      if (char_count(piece) > TAG_CHARS || has_control(piece))
        return std::unexpected(fill("A tag is 1 to {} characters: {}", TAG_CHARS, piece));
      std::string key = lower(piece);
      // Compares lower-cased keys but keeps the text as typed: "Bass, bass,,Lead" gives Bass and
      // Lead.
      if (std::find(lowered.begin(), lowered.end(), key) == lowered.end()) {
        lowered.push_back(std::move(key));
        tags.emplace_back(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Counted after duplicates are dropped, so repeats do not use up the limit. Blank text passes
  // with no tags.
  if (tags.size() > MAX_TAGS) return std::unexpected(fill("At most {} tags", MAX_TAGS));
  return tags;
}

} // namespace zt41_plugin::library
