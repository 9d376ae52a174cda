/*
 * Builds the preset list from the built-in factory presets, an overlay file of per-user changes to
 * them, and the user's own preset files in one folder. `entries` compares a fresh folder listing
 * with the one kept beside the last result and runs the full `read` when they differ. `read`
 * merges overlay and user files over the factory list and sorts the outcome; an unreadable file
 * adds a text to the problems and does not stop the rest. `write_user` writes one file and empties
 * the cache. `matching` and `tags_of` work on a list already made and touch no files.
 */
#include "zt41_plugin/library/library.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include <dirent.h>
#include <sys/stat.h>

#include "hostwire/utf8.hpp"
#include "zt41_plugin/bounded_read.hpp"
#include "zt41_plugin/library/factory.hpp"
#include "zt41_plugin/library/files.hpp"
#include "zt41_plugin/library/names.hpp"
#include "zt41_plugin/library/text.hpp"
#include "zt41_plugin/toml_text.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::library {

namespace {

// One folder entry as the listing sees it (symbolic links followed).
struct Listed {
  std::string name;  // raw bytes
  std::uintmax_t size = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> time;  // seconds, nanoseconds
  // Compares name, then size, then time. Sorting needs the order, and the cache check needs the
  // equality.
  auto operator<=>(const Listed&) const = default;
};

// One level of `folder`, in sorted order because `readdir` promises none and two listings of an
// unchanged folder must compare equal. A folder that cannot be opened gives an empty list, the
// same as an empty folder.
std::vector<Listed> listing(const std::filesystem::path& folder) {
  std::vector<Listed> out;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Listed l{std::string(name), 0, std::nullopt};
    struct stat st {};
    // `stat` looks through a symbolic link, so an edit to the linked file changes the listing too.
    // When it fails, as for a dangling link, the entry stays with size 0 and no time, and so
    // differs from the same name once it can be read.
    if (::stat((folder / name).c_str(), &st) == 0) {
      l.size = static_cast<std::uintmax_t>(st.st_size);
      l.time = std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    out.push_back(std::move(l));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::string hex_escape(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  return buf;
}

// The name as a double-quoted text, quotes, backslashes and control
// characters escaped.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (const char32_t c : code_points(name)) {
    if (c == U'"') out += "\\\"";
    else if (c == U'\\') out += "\\\\";
    else if (c == U'\n') out += "\\n";
    else if (c == U'\r') out += "\\r";
    else if (c == U'\t') out += "\\t";
    else if (c < 32 || (c >= 127 && c <= 159)) out += hex_escape(c);
    else out += utf8_of(c);
  }
  return out + "\"";
}

std::string first_line(std::string_view text) {
  // Without a newline `find` gives `npos`, and `substr` then takes the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// The read reason of a bounded-read error "path: reason".
std::string reason_of(const std::filesystem::path& path, const std::string& error) {
  // `overlay_table` puts the path into its own message, so it is cut here to avoid naming it
  // twice. An error without this prefix passes unchanged.
  const std::string prefix = path.string() + ": ";
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

// The first key of `map`'s pairs equal to `name`, else the first equal ignoring case.
const FactoryState* state_for(const std::vector<std::pair<std::string, FactoryState>>& overlay,
                              std::string_view name) {
  // The exact spelling is looked for through the whole overlay first, so a key differing only in
  // case cannot win by standing earlier. The pointer leads into `overlay` and lasts only as long
  // as that vector is unchanged.
  for (const auto& [k, s] : overlay)
    if (k == name) return &s;
  for (const auto& [k, s] : overlay)
    if (same(k, name)) return &s;
  return nullptr;
}

} // namespace

// The last result of `read` with the listing it belongs to. It sits behind a pointer, so the const
// methods can refill and empty it; `mutex` guards `slot`.
struct Library::Cache {
  zt41_rt::held::Mutex mutex{"the preset library cache"};
  struct Slot {
    std::vector<Listed> listing;
    std::vector<Entry> entries;
    Problems problems;
  };
  // Empty before the first read and after `forget`; either way the next `entries` reads the files.
  std::optional<Slot> slot;
};

Library::Library(std::filesystem::path folder)
    : folder_(std::move(folder)), cache_(std::make_shared<Cache>()) {}

// Each call builds a new Library with an empty cache of its own, so only a caller that keeps the
// object gains from the cache. The environment is looked at here, not on later reads.
Library Library::shared() { return Library(shared_dir() / "ZT-41" / "Presets"); }

std::filesystem::path Library::overlay_path() const { return folder_ / fill("{}.toml", "factory"); }

std::pair<std::vector<Entry>, Problems> Library::entries() const {
  // Taken before the files are read. A file changed during the read then leaves an older listing
  // in the cache, and the next call sees the difference and reads again; listing afterwards would
  // hide that change.
  std::vector<Listed> now = listing(folder_);
  {
    std::lock_guard lock(cache_->mutex);
    if (cache_->slot && cache_->slot->listing == now)
      return {cache_->slot->entries, cache_->slot->problems};
  }
  // Read without the lock, so a slow disk does not block other callers. Two threads may both read,
  // and the later one to finish fills the slot.
  auto result = read();
  std::lock_guard lock(cache_->mutex);
  cache_->slot = Cache::Slot{std::move(now), result.first, result.second};
  return result;
}

// Needed after a write because the listing may not show it: a rewrite of the same size within the
// file system's time resolution compares equal.
void Library::forget() const {
  std::lock_guard lock(cache_->mutex);
  cache_->slot.reset();
}

// Every path in the folder, whatever its kind; `read` does the filtering. The sorted order decides
// which of two files with the same preset name is kept.
std::vector<std::filesystem::path> Library::users() const {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder_, ec);
  if (ec) return out;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A missing file gives an empty table, while one that exists but cannot be understood gives an
// error. A caller about to change the overlay can thus tell "start afresh" from "do not
// overwrite".
std::expected<toml::table, std::string> Library::overlay_table() const {
  const std::filesystem::path path = overlay_path();
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(fill("{} cannot be read ({}): left as it is", path.string(),
                                       first_line(reason)));
  };
  const auto text = bounded_read::read(path);
  if (!text) return refuse(reason_of(path, text.error()));
  if (!*text) return toml::table{};
  if (!hostwire::utf8::valid(**text)) return refuse("stream did not contain valid UTF-8");
  auto doc = toml_text::parse(**text);
  if (!doc) return refuse(doc.error());
  // A file without `format` is accepted; a present one must be the integer 1, so the text "1" is
  // refused.
  if (const toml::node* format = doc->get("format")) {
    const auto* i = format->as_integer();
    if (i == nullptr || i->get() != 1) return refuse("a format this does not know");
  }
  if (const toml::node* presets = doc->get("presets"); presets != nullptr && !presets->is_table())
    return refuse("`presets` is not a table");
  return std::move(*doc);
}

std::vector<std::pair<std::string, FactoryState>> read_overlay(const toml::table& presets) {
  std::vector<std::pair<std::string, FactoryState>> out;
  for (const auto& [key, value] : presets) {
    const toml::table* t = value.as_table();
    if (t == nullptr) continue;
    FactoryState s;
    if (const toml::array* tags = t->get_as<toml::array>("tags")) {
      // Set even for an empty array: `tags = []` removes a factory preset's tags, while no `tags`
      // key keeps them.
      s.tags.emplace();
      for (const auto& e : *tags)
        if (const auto* text = e.as_string()) s.tags->push_back(text->get());
    }
    if (const auto* f = t->get_as<bool>("favorite")) s.favorite = f->get();
    if (const auto* h = t->get_as<bool>("hidden")) s.hidden = h->get();
    out.emplace_back(std::string(key.str()), std::move(s));
  }
  return out;
}

// The key under which `name` is already stored, in its stored spelling, so that a change reuses it
// and adds no second key differing only in case. A name not found is returned as given.
std::string entry_key(const toml::table& presets, std::string_view name) {
  if (presets.contains(name)) return std::string(name);
  for (const auto& [key, value] : presets)
    if (same(key.str(), name)) return std::string(key.str());
  return std::string(name);
}

// Three outcomes: the preset, an empty optional when the file does not exist, or an error
// beginning with the path.
std::expected<std::optional<UserFile>, std::string> read_user(const std::filesystem::path& path) {
  const auto text = bounded_read::read(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<UserFile>{};
  if (!hostwire::utf8::valid(**text))
    return std::unexpected(path.string() + ": stream did not contain valid UTF-8");
  auto doc = toml_text::parse(**text);
  if (!doc) return std::unexpected(fill("{}: {}", path.string(), doc.error()));
  if (const auto* format = doc->get_as<std::int64_t>("format"); format != nullptr && format->get() != 1)
    return std::unexpected(fill("{}: format {}", path.string(), format->get()));
  auto sound = sound_of(*doc);
  if (!sound) return std::unexpected(fill("{}: {}", path.string(), sound.error()));
  if (auto ok = check_name(sound->name); !ok)
    return std::unexpected(fill("{}: {}: {}", path.string(), quoted_name(sound->name), ok.error()));
  UserFile u{path, std::move(*sound), false, std::nullopt};
  if (const auto* f = doc->get_as<bool>("favorite")) u.favorite = f->get();
  if (const auto* r = doc->get_as<std::string>("replaces")) u.replaces = r->get();
  return std::optional<UserFile>{std::move(u)};
}

std::pair<std::vector<Entry>, Problems> Library::read() const {
  Problems problems;
  const std::vector<Sound>& factory_list = factory();

  std::vector<std::pair<std::string, FactoryState>> overlay;
  // An unreadable overlay costs only its own changes: the factory presets are then listed with
  // their built-in tags and none hidden.
  if (auto doc = overlay_table(); !doc) {
    problems.push_back(doc.error());
  } else if (const toml::table* presets = doc->get_as<toml::table>("presets")) {
    overlay = read_overlay(*presets);
  }

  std::vector<UserFile> users_kept;
  for (const auto& path : users()) {
    if (path.extension() != ".toml") continue;
    // The overlay shares the folder and is not a preset. Its name is skipped in any letter case,
    // so `Factory.toml` is passed over too.
    if (same(lossy(path.stem().string()), "factory")) continue;
    auto user = read_user(path);
    if (!user) {
      problems.push_back(user.error());
      continue;
    }
    if (!*user) {
      // The file was listed a moment ago but is gone by now, or is a link leading nowhere.
      problems.push_back(bounded_read::error_text(path, ENOENT));
      continue;
    }
    UserFile u = std::move(**user);
    users_kept.push_back(std::move(u));
  }

  std::vector<UserFile> distinct;
  std::vector<std::string> seen;
  for (auto& u : users_kept) {
    // Names count as equal ignoring case. With `a.toml` holding "Warm Pad" and `b.toml` holding
    // "warm pad", the first path is kept and `b.toml` is reported.
    const std::string key = lower(u.sound.name);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      problems.push_back(fill("{}: a second preset {}", u.path.string(), u.sound.name));
      continue;
    }
    seen.push_back(key);
    distinct.push_back(std::move(u));
  }

  const auto factory_named = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& f : factory_list)
      if (same(f.name, name)) return f.name;
    return std::nullopt;
  };
  // Runs parallel to `distinct`, index by index, and holds the factory's own spelling. An explicit
  // `replaces` comes first; when it is absent or names no factory preset, the preset's own name is
  // tried.
  std::vector<std::optional<std::string>> replaced;
  for (const auto& u : distinct) {
    std::optional<std::string> r;
    if (u.replaces) r = factory_named(*u.replaces);
    if (!r) r = factory_named(u.sound.name);
    replaced.push_back(std::move(r));
  }

  std::vector<Entry> list;
  for (const auto& f : factory_list) {
    const FactoryState* state = state_for(overlay, f.name);
    if (state != nullptr && state->hidden) continue;
    // A replaced factory preset leaves the list, and its overlay tags and favorite go with it: the
    // user's file supplies both.
    if (std::any_of(replaced.begin(), replaced.end(),
                    [&](const auto& r) { return r && same(*r, f.name); }))
      continue;
    Entry e{f, std::nullopt, std::nullopt, false, FACTORY_KIND};
    if (state != nullptr) {
      if (state->tags) e.sound.tags = *state->tags;
      e.favorite = state->favorite;
    }
    list.push_back(std::move(e));
  }
  for (std::size_t k = 0; k < distinct.size(); ++k) {
    auto& u = distinct[k];
    const std::uint8_t kind = replaced[k] ? EDITED_KIND : YOURS_KIND;
    list.push_back(Entry{std::move(u.sound), replaced[k], u.path, u.favorite, kind});
  }

  std::vector<std::pair<std::string, Entry>> keyed;
  keyed.reserve(list.size());
  // `lower` has returned before the pair's constructor moves `e`, so the name is still there when
  // the key is made.
  for (auto& e : list) keyed.emplace_back(lower(e.sound.name), std::move(e));
  // The exact name settles names equal but for case. For identical names the stable sort keeps the
  // order of `list`, factory before user.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.sound.name < b.second.sound.name;
  });
  std::vector<Entry> sorted;
  sorted.reserve(keyed.size());
  for (auto& [k, e] : keyed) sorted.push_back(std::move(e));
  return {std::move(sorted), std::move(problems)};
}

std::expected<void, std::string> Library::write_user(const std::filesystem::path& path,
                                                     const Sound& sound, bool favorite,
                                                     const std::optional<std::string>& replaces) const {
  auto result = write(path, user_table(sound, favorite, replaces));
  // Done whether or not the write succeeded; at worst it costs one extra read.
  forget();
  return result;
}

// The entries passing every filter, in their given order. Empty search and tag lists filter
// nothing, as `all_of` holds for no elements.
std::vector<Entry> matching(const std::vector<Entry>& entries, std::string_view search,
                            const std::vector<std::string>& chosen_tags, bool favorites_only,
                            bool yours_only) {
  std::vector<std::string> wanted;
  for (const auto w : words(search)) wanted.push_back(lower(w));
  std::vector<std::string> chosen;
  for (const auto& t : chosen_tags) chosen.push_back(lower(t));

  std::vector<Entry> out;
  for (const auto& e : entries) {
    if (favorites_only && !e.favorite) continue;
    // Edited factory presets count as the user's, so both other kinds pass.
    if (yours_only && e.kind == FACTORY_KIND) continue;
    std::string joined;
    for (const auto& t : e.sound.tags) joined += (joined.empty() ? "" : " ") + t;
    // Search words may match anywhere inside this text, while chosen tags must match a whole tag.
    // "pa" as a search word finds a preset tagged "Pad"; as a chosen tag it does not.
    const std::string text = lower(fill("{} {} {}", e.sound.name, e.sound.description, joined));
    if (!std::all_of(wanted.begin(), wanted.end(),
                     [&](const std::string& w) { return text.find(w) != std::string::npos; }))
      continue;
    std::vector<std::string> own;
    for (const auto& t : e.sound.tags) own.push_back(lower(t));
    if (!std::all_of(chosen.begin(), chosen.end(), [&](const std::string& c) {
          return std::find(own.begin(), own.end(), c) != own.end();
        }))
      continue;
    out.push_back(e);
  }
  return out;
}

// Each tag once, ignoring case, in the spelling met first and ordered by the lower-cased form:
// "Pad", "bass", "pad" gives "bass", "Pad".
std::vector<std::string> tags_of(const std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, std::string>> kept;  // lower-cased, as first met
  for (const auto& e : entries)
    for (const auto& t : e.sound.tags) {
      std::string key = lower(t);
      if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == key; }))
        kept.emplace_back(std::move(key), t);
    }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [k, t] : kept) out.push_back(std::move(t));
  return out;
}

} // namespace zt41_plugin::library
