/*
 * Converts between a preset's TOML table and a `Sound`. Reading is strict about the name, tags and
 * values, where a wrong type fails the preset, and lenient about the description and curves, which
 * are simply left out. Values from older versions are translated on the way in; writing stamps the
 * current version, so a rewritten preset is not meant to be translated twice.
 */
#include "zt41_plugin/library/sound.hpp"

#include <charconv>
#include <cmath>

#include "zt41_plugin/compat.hpp"

#include "zt41_plugin/library/text.hpp"

namespace zt41_plugin::library {

std::expected<Sound, std::string> sound_of(const toml::table& table) {
  Sound sound;
  const auto* name = table.get_as<std::string>("name");
  if (name == nullptr) return std::unexpected("a preset has no `name`");
  sound.name = name->get();
  if (const auto* d = table.get_as<std::string>("description")) sound.description = d->get();

  if (const toml::node* tags = table.get("tags")) {
    const toml::array* list = tags->as_array();
    if (list == nullptr) return std::unexpected(fill("{}: `tags` is a list", sound.name));
    for (const auto& t : *list) {
      const auto* s = t.as_string();
      if (s == nullptr) return std::unexpected(fill("{}: `tags` holds text only", sound.name));
      sound.tags.push_back(s->get());
    }
  }

  if (const toml::node* values = table.get("values")) {
    const toml::table* t = values->as_table();
    if (t == nullptr) return std::unexpected(fill("{}: `values` is a table", sound.name));
    for (const auto& [key, v] : *t) {
      // Integers, floats and booleans all become doubles, so the whole numbers `user_table` writes
      // as integers read back the same.
      double x = 0.0;
      if (const auto* i = v.as_integer()) x = static_cast<double>(i->get());
      else if (const auto* f = v.as_floating_point()) x = f->get();
      else if (const auto* b = v.as_boolean()) x = b->get() ? 1.0 : 0.0;
      else return std::unexpected(fill("{}: `{}` is not a number", sound.name, key.str()));
      sound.values.emplace_back(std::string(key.str()), x);
    }
  }

  // Must follow the loop above, since the translation changes the collected values in place. A
  // missing version, or one that is not text, is passed on as an empty one.
  const auto* version = table.get_as<std::string>("version");
  if (compat::before_entropy_floor(version != nullptr ? std::string_view(version->get()) : ""))
    compat::translate_entropy_preset(sound.values);

  sound.drive_curve = curve_of(table.get("drive_curve"));
  sound.drive_curve_lo = curve_of(table.get("drive_curve_lo"));
  return sound;
}

// All or nothing: a curve needs exactly four finite numbers, and one bad element discards it
// without an error.
std::optional<DriveCurve> curve_of(const toml::node* value) {
  const toml::array* list = value != nullptr ? value->as_array() : nullptr;
  if (list == nullptr || list->size() != 4) return std::nullopt;
  DriveCurve curve{};
  for (std::size_t k = 0; k < 4; ++k) {
    const toml::node& e = *list->get(k);
    if (const auto* i = e.as_integer()) curve[k] = static_cast<float>(i->get());
    else if (const auto* f = e.as_floating_point()) curve[k] = static_cast<float>(f->get());
    else return std::nullopt;
    // Tested after the narrowing to float, so a number that became infinite there is refused too.
    if (!std::isfinite(curve[k])) return std::nullopt;
  }
  return curve;
}

toml::array curve_value(const DriveCurve& curve) {
  toml::array out;
  for (const float v : curve) {
    char buf[32];
    // Goes through the shortest decimal text of the float: 0.1f is stored as 0.1, where a direct
    // widening would write 0.10000000149011612.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    double wide = static_cast<double>(v);
    std::from_chars(buf, r.ptr, wide);
    out.push_back(wide);
  }
  return out;
}

toml::array strings(const std::vector<std::string>& list) {
  toml::array out;
  for (const auto& s : list) out.push_back(s);
  return out;
}

toml::table user_table(const Sound& sound, bool favorite, const std::optional<std::string>& replaces) {
  toml::table t;
  t.insert("format", 1);
  t.insert("version", std::string(WRITTEN_VERSION));
  t.insert("name", sound.name);
  if (!sound.description.empty()) t.insert("description", sound.description);
  t.insert("tags", strings(sound.tags));
  t.insert("favorite", favorite);
  if (replaces) t.insert("replaces", *replaces);
  toml::table values;
  for (const auto& [id, v] : sound.values) {
    // Whole numbers below a million in size are written as integers, 3.0 as 3, while 0.5 stays a
    // float. The bound also keeps the cast in range; infinity and NaN fail the first test, as
    // their difference is NaN.
    if (v - std::trunc(v) == 0.0 && std::abs(v) < 1e6)
      values.insert_or_assign(id, static_cast<std::int64_t>(v));
    else
      values.insert_or_assign(id, v);
  }
  t.insert("values", std::move(values));
  if (sound.drive_curve) t.insert("drive_curve", curve_value(*sound.drive_curve));
  if (sound.drive_curve_lo) t.insert("drive_curve_lo", curve_value(*sound.drive_curve_lo));
  return t;
}

} // namespace zt41_plugin::library
