#pragma once
// The built-in factory presets: a TOML text compiled into the program, parsed
// once per process on first use and never written.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zt41_plugin/library/sound.hpp"

namespace zt41_plugin::library {

// The presets of a factory text in the order of the text, or the first error.
// Each preset without a `version` of its own inherits the document's.
std::expected<std::vector<Sound>, std::string> parse_factory(std::string_view text);

// The built-in factory text.
std::string_view factory_text();

// The process-wide factory list: parsed from the built-in text on the first
// call (any thread; later callers wait for it), empty when that text does not
// parse, never freed.
const std::vector<Sound>& factory();

} // namespace zt41_plugin::library
