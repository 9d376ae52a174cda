#pragma once
// The saved state of a plug-in instance and its JSON form:
//   {"version":"0.2.8","params":{"id":{"f32":1.5},...},"fields":{"key":"<json>",...}}
// written compact, maps in ascending byte order of their keys.
//
// This header and state.cpp stay within C++20 so that the fuzzing build (clang)
// can compile the reader on its own.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hostwire::state {

// One saved parameter value, tagged "f32", "i32", "bool" or "string" (in this
// order of alternatives).
using ParamValue = std::variant<float, std::int32_t, bool, std::string>;

struct PluginState {
  // Version of the plug-in that wrote the state; empty when the state has none.
  std::string version;
  // Parameter text id -> unmodulated plain value (enumerations: stable id, or
  // the variant index when the type has no ids).
  std::map<std::string, ParamValue> params;
  // Persisted field key -> the field's JSON text.
  std::map<std::string, std::string> fields;

  friend bool operator==(const PluginState&, const PluginState&) = default;
};

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t MAX_DEPTH = 128;
// Largest state the reader accepts, in bytes (a state we write is about 2 KB).
inline constexpr std::size_t MAX_STATE_BYTES = std::size_t{1} << 20;
// Longest version text, parameter id, enumeration id or field key, in bytes.
inline constexpr std::size_t MAX_NAME_BYTES = 256;
// Most lines the reader gives about entries it skipped; the last line then
// counts the rest.
inline constexpr std::size_t MAX_SKIP_NOTES = 16;

// The compact JSON text of `state`, or none when a text in it is not valid
// UTF-8. A float that is not finite is written as null.
std::optional<std::string> write_json(const PluginState& state);

// Reads a state; none when the bytes are not a state at all (then `error`,
// when given, receives one line saying why): not one JSON document, larger
// than MAX_STATE_BYTES, no `params` or `fields` object, or a version that is
// not a text of at most MAX_NAME_BYTES bytes.
// Within a state, each entry that cannot be read is left out and the rest is
// kept, as for an id the plug-in does not know: a parameter whose value has
// the wrong type for its tag, an unknown tag, more than one tag, a number
// beyond the 32-bit range of its tag, an id or enumeration id longer than
// MAX_NAME_BYTES; a field whose value is not a text or whose key is too long;
// a repeated `version`, `params` or `fields` (the first is kept). `skipped`,
// when given, receives one line per entry left out (at most MAX_SKIP_NOTES).
// Never throws; the size is checked first, nesting before anything is built
// and without recursion.
std::optional<PluginState> deserialize_json(std::string_view bytes, std::string* error = nullptr,
                                            std::vector<std::string>* skipped = nullptr) noexcept;

// Appends `text` as a JSON string (quotes and escapes); false when `text` is not
// valid UTF-8.
bool write_json_string(std::string& out, std::string_view text);

} // namespace hostwire::state
