#pragma once
// The TOML layer of the user's files: reading with toml++ (key-ordered tables,
// integers and floats kept apart, deep equality) and writing with our own
// emitter over the same table type.
//
// The emitter writes plain keys first in byte order of the keys, then each
// nested table as a `[section]` and each array of tables as `[[sections]]`,
// also in key order; arrays of plain values stay on one line. Floats are the
// shortest text that reads back to the same double (2.57, -5.0644574, 1e+06),
// with ".0" on whole values and nan / inf for the non-finite ones. A text or a
// key that is not valid UTF-8 is refused.
//
// Any thread; no shared state.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace zt41_plugin::toml_text {

// The document text of `table`, or the writer's error text. What `parse`
// would refuse (a table nested too deep) is not written.
std::expected<std::string, std::string> emit(const toml::table& table);

// The key table of a TOML document, or the reader's error text (with the line
// and column where it failed). Text that is not well-formed UTF-8 is refused,
// and so is structure nested deeper than 64 levels (tables, arrays of tables,
// arrays, inline tables and dotted key segments, counted together), before
// the TOML library sees the text. A key spelled twice, once with escapes and
// once without, is refused as defined twice.
std::expected<toml::table, std::string> parse(std::string_view text);

// The TOML text of one float.
std::string float_text(double value);

} // namespace zt41_plugin::toml_text
