#pragma once
// The version test and ENTROPY rule that user presets written before 0.2.7
// go through: the ENTROPY scale of 0.2.7 puts the old 0..100 range on 5..100.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zt41_plugin::compat {

// True when `version` is older than 0.2.7 (the empty or blank text counts as
// oldest); a version whose first two parts do not read counts as new.
bool before_entropy_floor(std::string_view version);

// The first `entropy` value e becomes clamp(e, 0, 100) * 0.95 + 5; without
// one, (`entropy`, 5) is appended.
void translate_entropy_preset(std::vector<std::pair<std::string, double>>& values);

} // namespace zt41_plugin::compat
