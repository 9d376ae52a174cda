#pragma once
// Small helpers over nlohmann-json for values read from outside: parsing that
// reports syntax errors as a value, and typed member look-ups that keep
// unsigned integers apart from signed ones and from floats (1, -1 and 1.0 are
// three different things in a saved document).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zt41_plugin::json_value {

// The parsed document, or none on a syntax error (never throws for bad input).
std::optional<nlohmann::json> parse(std::string_view text);

// `parse` for texts from saved states and files: none also when arrays and
// objects nest deeper than a saved state may (checked before anything is built).
std::optional<nlohmann::json> parse_bounded(std::string_view text);

// `object[key]` when `object` is an object holding an unsigned integer there.
std::optional<std::uint64_t> unsigned_at(const nlohmann::json& object, std::string_view key);

// `object[key]` when `object` is an object holding a text there.
const std::string* text_at(const nlohmann::json& object, std::string_view key);

} // namespace zt41_plugin::json_value
