#pragma once
// The rules a preset name and a typed tag list must satisfy. They only check;
// each failure is one line for the drawer's status line.
//
// Any thread; no shared state.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zt41_plugin::library {

inline constexpr std::size_t NAME_CHARS = 64;
// A name's bytes, so that "<name>.toml" fits a file name of 255 bytes.
inline constexpr std::size_t NAME_BYTES = 250;
inline constexpr std::size_t TAG_CHARS = 32;
inline constexpr std::size_t MAX_TAGS = 16;

// A name of 1 to 64 characters and at most 250 bytes that also serves as a file name anywhere: no
// space or dot at either end, none of / \ : * ? " < > |, no control character,
// not the overlay file's stem, not a Windows device name before its first dot.
std::expected<void, std::string> check_name(std::string_view name);

// True when `text`, trailing white space removed and upper-cased, is CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, or COM or LPT followed by one digit 0-9, ¹, ² or ³.
bool device(std::string_view text);

// The tags of a comma-separated typed text, trimmed, empty pieces dropped,
// duplicates (ignoring letter case) dropped in favour of the first; at most 16
// tags of 1 to 32 characters without control characters.
std::expected<std::vector<std::string>, std::string> parse_tags(std::string_view typed);

} // namespace zt41_plugin::library
