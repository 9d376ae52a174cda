#pragma once
// One preset's content and one row of the merged preset list, and the
// conversions between a preset table (a user file, or one factory preset) and
// the record.
//
// Any thread; no shared state.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace zt41_plugin::library {

// AUTO GAIN's corrections in dB at DRIVE 6, 12, 18 and 24 dB.
using DriveCurve = std::array<float, 4>;

// (parameter text id, plain value) pairs.
using Values = std::vector<std::pair<std::string, double>>;

// The version the program writes into user preset files.
inline constexpr std::string_view WRITTEN_VERSION = "0.2.8";

struct Sound {
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  Values values;                              // in byte order of the ids as read
  std::optional<DriveCurve> drive_curve;     // QUALITY HI (and ULTRA)
  std::optional<DriveCurve> drive_curve_lo;  // QUALITY LO
  bool operator==(const Sound&) const = default;
};

// Kinds of entry.
inline constexpr std::uint8_t FACTORY_KIND = 0;
inline constexpr std::uint8_t EDITED_KIND = 1;
inline constexpr std::uint8_t YOURS_KIND = 2;

struct Entry {
  Sound sound;
  std::optional<std::string> replaces;       // the factory preset an edited copy stands in for
  std::optional<std::filesystem::path> file;  // none for a factory preset
  bool favorite = false;
  std::uint8_t kind = FACTORY_KIND;
  bool operator==(const Entry&) const = default;
};

// The Sound of a preset table, or the first failure's message. Files older
// than 0.2.7 (or without a version) get the ENTROPY rule.
std::expected<Sound, std::string> sound_of(const toml::table& table);

// Four finite numbers narrowed to 32 bits; none for anything else.
std::optional<DriveCurve> curve_of(const toml::node* value);

// Four floats, each the shortest text that reads back as the same 32-bit
// value, read as 64-bit floats.
toml::array curve_value(const DriveCurve& curve);

// The texts as a TOML array, in order.
toml::array strings(const std::vector<std::string>& list);

// The table of a user preset file for `sound` (what write_user writes).
toml::table user_table(const Sound& sound, bool favorite, const std::optional<std::string>& replaces);

} // namespace zt41_plugin::library
