#include "hostwire/wrapper/vst3/controller_data.hpp"

#include "hostwire/wrapper/strings.hpp"
#include "kelmer_materials/utf8.hpp"

#include <cstdio>
#include <set>

namespace hostwire::wrapper::vst3 {

abi::ParameterInfo hidden_midi_param_info(abi::int32 k) noexcept {
  abi::ParameterInfo info{};
  const int channel = k / 130 + 1;
  const int n = k % 130;
  char title[40];
  if (n < 128) std::snprintf(title, sizeof title, "MIDI Ch. %d CC %d", channel, n);
  else if (n == 128) std::snprintf(title, sizeof title, "MIDI Ch. %d Channel Pressure", channel);
  else std::snprintf(title, sizeof title, "MIDI Ch. %d Pitch Bend", channel);
  info.id = kMidiCcStart + static_cast<abi::ParamID>(k);
  u16strlcpy(info.title, std::size(info.title), title);
  u16strlcpy(info.shortTitle, std::size(info.shortTitle), title);
  info.defaultNormalizedValue = hidden_midi_default(k);
  info.unitId = abi::kRootUnitId;
  info.flags = abi::kIsReadOnly | abi::kIsHidden;
  return info;
}

std::optional<std::string> utf16_to_utf8(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; *p != 0; ++p) {
    char32_t c = *p;
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      const char32_t lo = p[1];
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++p;
    }
    kelmer_materials::utf8::append(out, c);
  }
  return out;
}

std::expected<ParamUnits, std::string>
ParamUnits::from_param_groups(const std::vector<std::pair<std::uint32_t, std::string>>& groups) {
  std::set<std::string> paths; // ordered by bytes
  for (const auto& [id, path] : groups) {
    if (path.empty()) continue;
    for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
      paths.insert(path.substr(0, at));
    paths.insert(path);
  }
  ParamUnits out;
  std::map<std::string, abi::UnitID> id_of;
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    out.units.push_back({slash == std::string::npos ? path : path.substr(slash + 1), abi::kRootUnitId});
    id_of.emplace(path, static_cast<abi::UnitID>(out.units.size()));
  }
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    const auto parent = id_of.find(path.substr(0, slash));
    if (parent == id_of.end()) return std::unexpected("Missing parent group");
    out.units[static_cast<std::size_t>(id_of.at(path) - 1)].parent = parent->second;
  }
  for (const auto& [id, path] : groups)
    out.unit_by_host_id[id] = path.empty() ? abi::kRootUnitId : id_of.at(path);
  return out;
}

} // namespace hostwire::wrapper::vst3
