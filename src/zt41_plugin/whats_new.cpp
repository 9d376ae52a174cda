/*
 * Reads the bundled release notes into a catalog and selects from it the releases a user has not
 * seen yet. The text goes through parse_catalog, which rejects the whole document at the first
 * problem, and the result is kept in one shared catalog. assemble filters that catalog by version,
 * sorts what is left and merges the items into three sections; current is the same path without a
 * last-shown version.
 */
#include "zt41_plugin/whats_new.hpp"

#include <algorithm>

#include "hostwire/log.hpp"
#include "zt41_plugin/semver.hpp"
#include "zt41_plugin/toml_text.hpp"

// The built-in text, assembled into read-only data by the build.
extern "C" const char zt41_plugin_release_notes[];
// built_in_text takes the length from this symbol and does not look for a terminating null.
extern "C" const unsigned long zt41_plugin_release_notes_size;

namespace zt41_plugin::whats_new {

namespace {

// The order matters: parse_catalog pairs KEYS[i + 1] with the i-th list of a Release, with the
// version key in front.
constexpr std::string_view KEYS[] = {"version", "features", "performance_improvements",
                                     "bug_fixes"};

std::expected<std::vector<std::string>, std::string> texts(const toml::node& node,
                                                           std::string_view key) {
  const toml::array* list = node.as_array();
  if (list == nullptr) return std::unexpected(std::string(key) + " is not an array");
  std::vector<std::string> out;
  for (const auto& item : *list) {
    const auto* s = item.as_string();
    if (s == nullptr) return std::unexpected(std::string(key) + " holds a value that is not text");
    out.push_back(s->get());
  }
  return out;
}

} // namespace

std::string_view built_in_text() noexcept {
  return {zt41_plugin_release_notes, zt41_plugin_release_notes_size};
}

// An empty document gives an empty catalog. Version texts are not checked for syntax here;
// assemble skips those that do not parse.
std::expected<Catalog, std::string> parse_catalog(std::string_view text) {
  auto doc = toml_text::parse(text);
  if (!doc) return std::unexpected(doc.error());
  Catalog catalog;
  for (const auto& [key, value] : *doc) {
    if (key.str() != "release") return std::unexpected("unknown key " + std::string(key.str()));
    const toml::array* list = value.as_array();
    if (list == nullptr) return std::unexpected("release is not an array of tables");
    for (const auto& entry : *list) {
      const toml::table* t = entry.as_table();
      if (t == nullptr) return std::unexpected("release is not an array of tables");
      // Refusing unknown keys here and missing ones below leaves exactly the four keys, so a
      // misspelled key is an error instead of a silently lost list.
      for (const auto& [k, v] : *t)
        if (std::find(std::begin(KEYS), std::end(KEYS), k.str()) == std::end(KEYS))
          return std::unexpected("unknown release key " + std::string(k.str()));
      Release r;
      // Null both for a missing key and for a value of another type.
      const auto* version = t->get_as<std::string>("version");
      if (version == nullptr) return std::unexpected("a release has no version text");
      r.version = version->get();
      std::vector<std::string>* lists[] = {&r.features, &r.performance_improvements, &r.bug_fixes};
      for (int i = 0; i < 3; ++i) {
        const toml::node* node = t->get(KEYS[i + 1]);
        if (node == nullptr)
          return std::unexpected("release " + r.version + " has no " + std::string(KEYS[i + 1]));
        auto items = texts(*node, KEYS[i + 1]);
        if (!items) return std::unexpected("release " + r.version + ": " + items.error());
        *lists[i] = std::move(*items);
      }
      catalog.release.push_back(std::move(r));
    }
  }
  return catalog;
}

const Catalog& catalog() {
  // Parsed once; never destroyed, so a thread still reading it at exit is safe.
  static const Catalog* const shared = [] {
    auto parsed = parse_catalog(built_in_text());
    if (!parsed) hostwire::log::panic("the bundled release notes parse (checked by the release tests)");
    return new Catalog(std::move(*parsed));
  }();
  return *shared;
}

std::optional<Notes> assemble(std::optional<std::string_view> last_shown, std::string_view running,
                              const Catalog& from) {
  const auto r = semver::parse(running);
  if (!r) return std::nullopt;
  std::optional<semver::Version> l;
  if (last_shown) {
    l = semver::parse(*last_shown);
    // Equal versions end here too: someone who last saw 0.2.8 gets nothing from a running 0.2.8.
    if (l && semver::compare(*l, *r) >= 0) return std::nullopt;
  }

  struct Kept {
    const Release* release;
    semver::Version version;
  };
  // Holds pointers into `from`, which therefore must stay unchanged until the notes are built.
  std::vector<Kept> kept;
  for (const Release& release : from.release) {
    auto v = semver::parse(release.version);
    if (!v) continue;
    // With 0.2.6 last shown and 0.2.8 running, 0.2.7 and 0.2.8 are kept and 0.2.6 is not. Without
    // a valid last version only 0.2.8 is.
    const bool keep = l ? semver::compare(*l, *v) < 0 && semver::compare(*v, *r) <= 0
                        : semver::compare(*v, *r) == 0;
    if (keep) kept.push_back({&release, std::move(*v)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return semver::compare(a.version, b.version) < 0;
  });
  // Older releases alone are not shown: without an entry for the running version there are no
  // notes.
  if (std::none_of(kept.begin(), kept.end(),
                   [&](const Kept& k) { return semver::compare(k.version, *r) == 0; }))
    return std::nullopt;

  Notes notes;
  notes.version = std::string(running);
  if (l) notes.since = std::string(*last_shown);
  // Same order as `lists` below, since both are indexed by `i`.
  notes.sections = {Section{"Features", {}}, Section{"Performance improvements", {}},
                    Section{"Bug fixes", {}}};
  // Items name their release only when several are merged; with a single one the tag would add
  // nothing.
  const bool tagged = kept.size() > 1;
  for (const Kept& k : kept) {
    notes.releases.push_back(k.release->version);
    const std::vector<std::string>* lists[] = {&k.release->features,
                                               &k.release->performance_improvements,
                                               &k.release->bug_fixes};
    for (int i = 0; i < 3; ++i)
      for (const std::string& item : *lists[i])
        notes.sections[i].items.push_back(
            {item, tagged ? std::optional<std::string>(k.release->version) : std::nullopt});
  }
  return notes;
}

// Raising RUNNING needs a release entry with an equal version in the bundled text, or the program
// stops here.
Notes current() {
  auto notes = assemble(std::nullopt, RUNNING);
  if (!notes) hostwire::log::panic("this build has bundled release notes");
  return std::move(*notes);
}

} // namespace zt41_plugin::whats_new
