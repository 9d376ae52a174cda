// zt41-presets: the preset library from the command line, through the same
// code the instrument's preset drawer runs.
//   list [--search TEXT] [--tag TAG]... [--favorites] [--yours]
//   problems                         why files of the folder are not listed
//   tags                             the tags in use
//   show NAME                        one preset as TOML
//   factory                          the built-in presets and their curves
//   save NAME --values FILE [--tags "a, b"] [--lo]
//                                    with the AUTO GAIN curve measured for the
//                                    values at QUALITY HI (LO with --lo)
//   rename OLD NEW | delete NAME | favorite NAME on|off | tag NAME "a, b"
//   remove NAME | revert NAME | restore
//   choose NAME                      the gestures choosing it makes on a new instance
//   render NAME [--quality lo|hi|ultra] [--note MIDI@START:LENGTH]... --out FILE
// The folder is found like the instrument finds it (NIMBEL_WORKS_SHARED,
// XDG_DATA_HOME, HOME). A failure prints the library's message and exits 1.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostwire/log.hpp"
#include "measure.hpp"
#include "play.hpp"
#include "zt41_plugin/bounded_read.hpp"
#include "zt41_plugin/library/factory.hpp"
#include "zt41_plugin/library/library.hpp"
#include "zt41_plugin/library/names.hpp"
#include "zt41_plugin/library/text.hpp"
#include "zt41_plugin/toml_text.hpp"

namespace {

using namespace zt41_plugin::library;
// Every name, tag, path and message is printed through this: a file name can
// carry any byte but a slash, and must not forge a line or drive the terminal.
using hostwire::log::printable;


int usage() {
  std::cerr << "usage: zt41-presets list [--search TEXT] [--tag TAG]... [--favorites] [--yours]\n"
               "       zt41-presets problems | tags | factory | restore\n"
               "       zt41-presets show | delete | remove | revert | choose NAME\n"
               "       zt41-presets save NAME --values FILE [--tags \"a, b\"] [--lo]\n"
               "       zt41-presets rename OLD NEW | favorite NAME on|off | tag NAME \"a, b\"\n"
               "       zt41-presets render NAME [--quality lo|hi|ultra] [--note MIDI@START:LENGTH]... --out FILE\n"
               "       zt41-presets --help\n";
  return 2;
}

constexpr const char* HELP =
    "usage: zt41-presets COMMAND [ARGUMENT]... [OPTION]...\n"
    "The user's preset library, through the code of the instrument's preset drawer.\n"
    "Commands:\n"
    "  list                       list the presets (factory and yours), with EDITED, YOURS, * and tags\n"
    "  problems                   say why files of the preset folder are not listed\n"
    "  tags                       list the tags in use\n"
    "  show NAME                  print one preset as TOML\n"
    "  factory                    list the built-in presets with their AUTO GAIN curves\n"
    "  save NAME --values FILE    save the values of FILE (id = number lines) as preset NAME, with\n"
    "                             the AUTO GAIN curve measured for them (about 15 s); a preset whose\n"
    "                             name differs only in letter case is replaced\n"
    "  rename OLD NEW             rename a preset\n"
    "  delete NAME                delete a preset file of yours\n"
    "  favorite NAME on|off       mark or unmark a favourite\n"
    "  tag NAME \"a, b\"            set a preset's tags\n"
    "  remove NAME                take a preset off the list (a factory one is hidden, a file deleted)\n"
    "  revert NAME                take an edited factory preset back to its built-in form\n"
    "  restore                    bring back every hidden factory preset\n"
    "  choose NAME                print the gestures choosing NAME makes on a new instance\n"
    "  render NAME --out FILE     render the preset into a 32-bit float WAV file\n"
    "Options:\n"
    "  --search TEXT              (list) only presets whose name, description or tags hold every word\n"
    "  --tag TAG                  (list) only presets carrying TAG; repeatable\n"
    "  --favorites                (list) only favourites\n"
    "  --yours                    (list) only your own and edited presets\n"
    "  --tags \"a, b\"              (save) the preset's tags\n"
    "  --lo                       (save) measure the curve at QUALITY LO instead of HI\n"
    "  --quality lo|hi|ultra      (render) the QUALITY to render at\n"
    "  --note MIDI@START:LENGTH   (render) a MIDI key pressed at START s for LENGTH s; repeatable\n"
    "  --out FILE                 (render) the WAV file to write\n"
    "  -h, --help                 print this help and exit\n"
    "The folder is found as the instrument finds it (NIMBEL_WORKS_SHARED, XDG_DATA_HOME, HOME).\n"
    "A failure prints the library's message and exits 1; a wrong invocation exits 2.\n";

int fail(const std::string& message) {
  std::cerr << printable(message) << "\n";
  return 1;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

void print_entry(const Entry& e) {
  std::cout << printable(e.sound.name);
  if (e.kind == EDITED_KIND) std::cout << "  EDITED";
  if (e.kind == YOURS_KIND) std::cout << "  YOURS";
  if (e.favorite) std::cout << "  *";
  if (!e.sound.tags.empty()) std::cout << "  [" << printable(joined(e.sound.tags)) << "]";
  std::cout << "\n";
}

std::string curve_text(const std::optional<DriveCurve>& c) {
  if (!c) return "none";
  std::string out;
  for (const auto& v : curve_value(*c))
    out += (out.empty() ? "" : ", ") + zt41_plugin::toml_text::float_text(*v.value<double>());
  return out;
}

// FILE's `id = number` lines as preset values.
std::expected<Values, std::string> values_file(const std::string& path) {
  const auto text = zt41_plugin::bounded_read::read(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(zt41_plugin::bounded_read::error_text(path, ENOENT));
  auto doc = zt41_plugin::toml_text::parse(**text);
  if (!doc) return std::unexpected(path + ": " + doc.error());
  toml::table preset;
  preset.insert("name", "values");
  preset.insert("version", std::string(WRITTEN_VERSION));
  preset.insert("values", std::move(*doc));
  auto sound = sound_of(preset);
  if (!sound) return std::unexpected(path + ": " + sound.error());
  return sound->values;
}


int run(const std::vector<std::string>& a) {
  if (a.empty()) return usage();
  if (a.size() == 1 && (a[0] == "--help" || a[0] == "-h")) {
    std::cout << HELP;
    return 0;
  }
  const Library lib = Library::shared();
  const std::string& cmd = a[0];
  const auto report = [](const auto& r, std::string_view ok) {
    if (!r) return fail(r.error());
    std::cout << printable(ok) << "\n";
    return 0;
  };

  if (cmd == "choose" && a.size() == 2) return zt41_presets::choose(a[1]);
  if (cmd == "render" && a.size() >= 2) {
    const int status = zt41_presets::render(std::vector<std::string>(a.begin() + 1, a.end()));
    return status == 2 ? usage() : status;
  }
  if (cmd == "list") {
    std::string search;
    std::vector<std::string> tags;
    bool favorites = false, yours = false;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] == "--search" && k + 1 < a.size()) search = a[++k];
      else if (a[k] == "--tag" && k + 1 < a.size()) tags.push_back(a[++k]);
      else if (a[k] == "--favorites") favorites = true;
      else if (a[k] == "--yours") yours = true;
      else return usage();
    }
    for (const auto& e : matching(lib.entries().first, search, tags, favorites, yours)) print_entry(e);
    return 0;
  }
  if (cmd == "problems" && a.size() == 1) {
    for (const auto& p : lib.entries().second) std::cout << printable(p) << "\n";
    return 0;
  }
  if (cmd == "tags" && a.size() == 1) {
    for (const auto& t : tags_of(lib.entries().first)) std::cout << printable(t) << "\n";
    return 0;
  }
  if (cmd == "factory" && a.size() == 1) {
    const auto parsed = parse_factory(factory_text());
    if (!parsed) return fail(parsed.error());
    for (const auto& s : *parsed)
      std::cout << printable(s.name) << "  [" << printable(joined(s.tags)) << "]  HI " << curve_text(s.drive_curve) << "  LO "
                << curve_text(s.drive_curve_lo) << "\n";
    return 0;
  }
  if (cmd == "show" && a.size() == 2) {
    const auto e = lib.find(a[1]);
    if (!e) return fail("No preset " + a[1]);
    const auto text = zt41_plugin::toml_text::emit(user_table(e->sound, e->favorite, e->replaces));
    if (!text) return fail(text.error());
    std::cout << "# " << (e->kind == FACTORY_KIND ? "factory" : e->kind == EDITED_KIND ? "edited" : "yours")
              << (e->file ? ", " + printable(e->file->string()) : std::string{}) << "\n"
              << *text;
    return 0;
  }
  if (cmd == "save" && a.size() >= 4) {
    std::optional<std::string> values_path;
    std::optional<std::vector<std::string>> tags;
    bool lo = false;
    for (std::size_t k = 2; k < a.size(); ++k) {
      if (a[k] == "--values" && k + 1 < a.size()) values_path = a[++k];
      else if (a[k] == "--tags" && k + 1 < a.size()) {
        auto t = parse_tags(a[++k]);
        if (!t) return fail(t.error());
        tags = std::move(*t);
      } else if (a[k] == "--lo") lo = true;
      else return usage();
    }
    if (!values_path) return usage();
    // A name the library refuses is refused before the measurement, which
    // takes seconds.
    const std::string name(trim(a[1]));
    if (auto ok = check_name(name); !ok) return fail(ok.error());
    const auto values = values_file(*values_path);
    if (!values) return fail(values.error());
    // The curve the instrument's calibration job measures for this sound at
    // 48 kHz, at QUALITY LO or HI: the one the save is made at.
    zt41_plugin::params::Zt41Params params;
    zt41_preset_measure::put(params, Sound{std::string(a[1]), {}, {}, *values, {}, {}});
    const auto controls = zt41_preset_measure::controls_at(params, lo ? 0 : 1);
    const auto measured = zt41_preset_measure::measure_curve(controls, 48000.0);
    if (!measured.db) return fail("the AUTO GAIN curve could not be measured");
    // Names compare without letter case: a save may replace a preset whose
    // name is written otherwise, and says so.
    const std::optional<Entry> before = lib.find(name);
    const auto saved =
        lib.save_with_curve(name, *values, tags, lo ? Curve::lo(*measured.db) : Curve::hi(*measured.db));
    if (!saved) return fail(saved.error());
    std::cout << "Saved " << printable(saved->sound.name) << " to "
              << printable(saved->file.value_or("").string());
    if (before && before->sound.name != saved->sound.name)
      std::cout << ", replacing " << printable(before->sound.name);
    std::cout << "\n";
    return 0;
  }
  if (cmd == "rename" && a.size() == 3) {
    const auto r = lib.rename(a[1], a[2]);
    if (!r) return fail(r.error());
    std::cout << "Renamed to " << printable(r->sound.name) << "\n";
    return 0;
  }
  if (cmd == "delete" && a.size() == 2) {
    const auto e = lib.find(a[1]);
    if (!e) return fail("No preset " + a[1]);
    if (!e->file) return fail(e->sound.name + " is a factory preset: use remove");
    return report(lib.delete_(*e->file), "Deleted " + e->file->string());
  }
  if (cmd == "favorite" && a.size() == 3 && (a[2] == "on" || a[2] == "off"))
    return report(lib.favorite(a[1], a[2] == "on"), "Done.");
  if (cmd == "tag" && a.size() == 3) {
    const auto t = parse_tags(a[2]);
    if (!t) return fail(t.error());
    return report(lib.tag(a[1], *t), "Done.");
  }
  if (cmd == "remove" && a.size() == 2) return report(lib.remove(a[1]), "Removed " + a[1]);
  if (cmd == "revert" && a.size() == 2) {
    const auto r = lib.revert(a[1]);
    if (!r) return fail(r.error());
    std::cout << "Back to " << printable(*r) << "\n";
    return 0;
  }
  if (cmd == "restore" && a.size() == 1) {
    const auto r = lib.restore();
    if (!r) return fail(r.error());
    for (const auto& n : *r) std::cout << printable(n) << "\n";
    return 0;
  }
  return usage();
}

} // namespace

int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
