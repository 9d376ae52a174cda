/*
 * Turns a TOML text into a list of sounds and keeps the list built from the embedded text for the
 * life of the process. Parsing is all or nothing: the first preset that fails discards the ones
 * already read, and its error is returned.
 */
#include "zt41_plugin/library/factory.hpp"


#include "zt41_plugin/toml_text.hpp"

extern "C" const char zt41_plugin_factory_presets[];
extern "C" const unsigned long zt41_plugin_factory_presets_size;

#include "zt41_plugin/library/text.hpp"

namespace zt41_plugin::library {

std::expected<std::vector<Sound>, std::string> parse_factory(std::string_view text) {
  auto doc = toml_text::parse(text);
  if (!doc) return std::unexpected(doc.error());

  // Null both for a missing key and for a value that is no integer, so a format of "1" in quotes
  // is reported as "none".
  const auto* format = doc->get_as<std::int64_t>("format");
  if (format == nullptr || format->get() != 1)
    return std::unexpected(fill("presets of format {}, not {}",
                                       format != nullptr ? std::to_string(format->get()) : "none", 1));

  std::vector<Sound> out;
  const toml::node* presets = doc->get("preset");
  if (presets == nullptr) return out;
  const toml::array* list = presets->as_array();
  if (list == nullptr) return std::unexpected("`preset` is a list");
  const toml::node* version = doc->get("version");
  for (const auto& element : *list) {
    const toml::table* t = element.as_table();
    if (t == nullptr) return std::unexpected("a preset is a table");
    // The inherited version is inserted into a copy, because the document is only read through
    // const pointers here.
    toml::table copy = *t;
    if (version != nullptr && !copy.contains("version")) copy.insert("version", *version);
    auto sound = sound_of(copy);
    if (!sound) return std::unexpected(sound.error());
    out.push_back(std::move(*sound));
  }
  return out;
}

std::string_view factory_text() {
  return {zt41_plugin_factory_presets, zt41_plugin_factory_presets_size};
}

const std::vector<Sound>& factory() {
  // Never destroyed: editors on other threads may still list at exit.
  static const std::vector<Sound>* const FACTORY = [] {
    auto parsed = parse_factory(factory_text());
    return new std::vector<Sound>(parsed ? std::move(*parsed) : std::vector<Sound>{});
  }();
  return *FACTORY;
}

} // namespace zt41_plugin::library
