/*
 * Loads the user's settings from a TOML file and writes them back one change at a time under a
 * lock on a neighbouring file. Every write goes through locked_update, which takes the lock with
 * acquire, reads the current table and hands it to an edit function from keep_for or claim_for.
 * The waiting and non-waiting public functions differ only in the wait they pass and in whether
 * as_text strips the busy flag. load takes no lock and checks each key by itself, so what apply
 * writes must stay within what load accepts.
 */
#include "zt41_plugin/settings.hpp"

#include <cerrno>
#include <type_traits>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostwire/utf8.hpp"
#include "zt41_plugin/bounded_read.hpp"
#include "zt41_plugin/library/files.hpp"
#include "zt41_plugin/toml_text.hpp"

namespace zt41_plugin::settings {

namespace {

using bounded_read::error_text;

constexpr std::chrono::milliseconds LOCK_POLL{10};

// A value of another type counts as missing, so a string under an integer key leaves the default
// in place.
std::optional<std::int64_t> integer(const toml::table& t, std::string_view key) {
  if (const auto* v = t.get_as<std::int64_t>(key)) return v->get();
  return std::nullopt;
}

// The pointer leads into t and lasts only as long as that entry does, so copy the string before
// changing the table.
const std::string* text(const toml::table& t, std::string_view key) {
  if (const auto* v = t.get_as<std::string>(key)) return &v->get();
  return nullptr;
}

void apply(toml::table& t, const Change& change) {
  struct Visitor {
    toml::table& t;
    void operator()(UltraShutter c) { t.insert_or_assign("ultra_shutter", c.value); }
    void operator()(UltraNoteRead) { t.insert_or_assign("ultra_note_read", true); }
    void operator()(Skin s) {
      t.insert_or_assign("skin", s == Skin::Classic ? "classic" : "realistic");
    }
    void operator()(Lettering l) {
      t.insert_or_assign("lettering", l == Lettering::Large ? "large" : "standard");
    }
    void operator()(FrequencyDials f) {
      t.insert_or_assign("frequency_dials",
                         f == FrequencyDials::Hardware ? "hardware" : "semitones");
    }
    void operator()(KeyboardView v) {
      t.insert_or_assign("keyboard_view", v == KeyboardView::Keyboard ? "keyboard" : "controls");
    }
    void operator()(KeyboardRoot r) {
      // load rejects anything above 84 and falls back to the default, so larger values are stored
      // as 84.
      t.insert_or_assign("keyboard_root", std::int64_t{std::min<std::uint8_t>(r.value, 84)});
    }
    void operator()(TypingRoot r) {
      // Capping comes before rounding down to a multiple of 12: 130 becomes 120, and 59 becomes 59
      // - 11 = 48.
      const int capped = std::min<int>(r.value, 120);
      t.insert_or_assign("typing_root", std::int64_t{capped - capped % 12});
    }
  };
  std::visit(Visitor{t}, change);
}

// The lock, waited for `wait` at most (zero: tried once).
std::expected<Lock, Refusal> acquire(const std::filesystem::path& path, std::chrono::milliseconds wait);

// Runs `edit` on the settings table under the lock (waited for `wait` at
// most) and returns what it returns; `edit` writes the table when it changed
// it. The lock is released on every path (by the Lock object).
template <typename T, typename Edit>
std::expected<T, Refusal> locked_update(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                        Edit edit) {
  auto held = acquire(path, wait);
  if (!held) return std::unexpected(std::move(held.error()));
  // Read only once the lock is held: a table read earlier could miss another instance's change,
  // and writing it back would undo that change.
  auto current = table(path);
  if (!current) return std::unexpected(Refusal{std::move(current.error())});
  toml::table t = current->value_or(toml::table{});
  std::expected<T, std::string> done = edit(t);
  if (!done) return std::unexpected(Refusal{std::move(done.error())});
  return std::move(*done);
}

// A refusal as the waiting functions report it: its text.
template <typename T>
std::expected<T, std::string> as_text(std::expected<T, Refusal> r) {
  if (!r) return std::unexpected(std::move(r.error().text));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

std::expected<void, Refusal> keep_for(const std::filesystem::path& path, const Change& change,
                                      std::chrono::milliseconds wait) {
  // locked_update moves a value out of the edit's result, which void lacks, so this empty type
  // takes its place.
  struct Done {};
  const auto kept = locked_update<Done>(path, wait, [&](toml::table& t) -> std::expected<Done, std::string> {
    t.insert_or_assign("format", std::int64_t{1});
    apply(t, change);
    if (auto written = library::write(path, t); !written) return std::unexpected(written.error());
    return Done{};
  });
  if (!kept) return std::unexpected(kept.error());
  return {};
}

std::expected<std::optional<whats_new::Notes>, Refusal> claim_for(const std::filesystem::path& path,
                                                                   std::string_view running,
                                                                   std::chrono::milliseconds wait) {
  using Claimed = std::optional<whats_new::Notes>;
  return locked_update<Claimed>(path, wait, [&](toml::table& t) -> std::expected<Claimed, std::string> {
    std::optional<std::string> last;
    if (const auto* v = text(t, "last_version_shown")) last = *v;
    auto notes = whats_new::assemble(last, running);
    // Returns before the write, so with nothing to show the settings file stays as it is.
    if (!notes) return Claimed{};
    t.insert_or_assign("format", std::int64_t{1});
    // Stored before the notes go back to the caller: the next holder of the lock finds this
    // version recorded, and if the write fails the caller gets the error and no notes.
    t.insert_or_assign("last_version_shown", std::string(running));
    if (auto written = library::write(path, t); !written) return std::unexpected(written.error());
    return Claimed{std::move(*notes)};
  });
}

} // namespace

std::filesystem::path file() { return library::shared_dir() / "ZT-41" / "settings.toml"; }

// Closing the descriptor drops the flock lock; a moved-from object holds -1 and leaves the lock to
// its new owner.
Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::expected<Lock, Refusal> acquire(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  std::filesystem::path lock_path = path;
  // The lock sits on its own file because a rename replaces settings.toml: a lock on the old file
  // would not keep out a process that opens the new one.
  lock_path.replace_extension("toml.lock");
  const std::filesystem::path parent = lock_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(Refusal{parent.string() + ": " + ec.message()});
  }
  // Never blocks and never follows a link: a FIFO, a device or a link planted
  // at the lock's name would otherwise hold this thread in `open` before the
  // bounded wait below could start. Close-on-exec: a child the host spawns
  // must not inherit and hold the lock.
  int fd;
  do {
    fd = ::open(lock_path.c_str(),
                O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  const auto not_ours = [&] {
    return std::unexpected(Refusal{lock_path.string() + ": not a regular file of this user"});
  };
  // ELOOP: a symbolic link; ENXIO: a FIFO without a reader or a device.
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) return not_ours();
    return std::unexpected(Refusal{error_text(lock_path, errno)});
  }
  // From here on the descriptor has an owner, so each early return closes it.
  Lock held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Refusal{error_text(lock_path, errno)});
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return not_ours();

  // Bounded wait: a stopped process holding the lock must not freeze the
  // caller for good.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // flock conflicts between separate opens even within one process, so two instances in one host
    // exclude each other. A caller that still holds a Lock for this path must not call keep or
    // claim_release_notes: they would wait for it until the time-out.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(Refusal{error_text(lock_path, errno)});
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(Refusal{lock_path.string() + ": held by another process", true});
    std::this_thread::sleep_for(LOCK_POLL);
  }
}

} // namespace

std::expected<Lock, std::string> lock(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  return as_text(acquire(path, wait));
}

std::expected<Lock, Refusal> try_lock(const std::filesystem::path& path) {
  return acquire(path, std::chrono::milliseconds::zero());
}

std::expected<std::optional<toml::table>, std::string> table(const std::filesystem::path& path) {
  auto bytes = bounded_read::read(path);
  if (!bytes) return std::unexpected(bytes.error());
  // A missing file is an empty optional, not an error: locked_update then starts from an empty
  // table, while an error stops it before any write.
  if (!*bytes) return std::optional<toml::table>{};
  if (!hostwire::utf8::valid(**bytes))
    return std::unexpected(path.string() + ": the file is not valid UTF-8 text");
  auto parsed = toml_text::parse(**bytes);
  if (!parsed) return std::unexpected(path.string() + ": " + parsed.error());
  return std::optional<toml::table>{std::move(*parsed)};
}

Settings Settings::read(const std::filesystem::path& path) { return load(path).first; }

std::pair<Settings, std::optional<std::string>> Settings::load(const std::filesystem::path& path) {
  Settings s;
  const auto loaded = table(path);
  if (!loaded) return {s, loaded.error()};
  if (!*loaded) return {s, std::nullopt};
  const toml::table& t = **loaded;
  if (const auto* v = t.get_as<bool>("ultra_shutter")) s.ultra_shutter = v->get();
  if (const auto* v = t.get_as<bool>("ultra_note_read")) s.ultra_note_read = v->get();
  if (const auto* v = text(t, "skin"); v && *v == "classic") s.skin = Skin::Classic;
  if (const auto* v = text(t, "lettering"); v && *v == "large") s.lettering = Lettering::Large;
  if (const auto* v = text(t, "frequency_dials"); v && *v == "hardware")
    s.frequency_dials = FrequencyDials::Hardware;
  // Both words are tested because this field has no default view; an unknown word leaves it empty.
  if (const auto* v = text(t, "keyboard_view")) {
    if (*v == "keyboard") s.keyboard_view = KeyboardView::Keyboard;
    else if (*v == "controls") s.keyboard_view = KeyboardView::Controls;
  }
  // The range is checked on the 64-bit value, before the cast: 300 would otherwise become 300 -
  // 256 = 44 and look valid.
  if (const auto v = integer(t, "keyboard_root"); v && *v >= 0 && *v <= 84)
    s.keyboard_root = static_cast<std::uint8_t>(*v);
  // Values off the 12-step grid are dropped, not rounded as apply does: 50 leaves the default 48.
  if (const auto v = integer(t, "typing_root"); v && *v >= 0 && *v <= 120 && *v % 12 == 0)
    s.typing_root = static_cast<std::uint8_t>(*v);
  return {s, std::nullopt};
}

std::expected<void, std::string> Settings::keep(const std::filesystem::path& path,
                                                const Change& change,
                                                std::chrono::milliseconds wait) {
  return as_text(keep_for(path, change, wait));
}

// Returns the Refusal whole, so the caller can tell a busy lock, worth another try, from other
// errors.
std::expected<void, Refusal> Settings::try_keep(const std::filesystem::path& path, const Change& change) {
  return keep_for(path, change, std::chrono::milliseconds::zero());
}

std::expected<std::optional<whats_new::Notes>, std::string> claim_release_notes(
    const std::filesystem::path& path, std::string_view running, std::chrono::milliseconds wait) {
  return as_text(claim_for(path, running, wait));
}

std::expected<std::optional<whats_new::Notes>, Refusal> try_claim_release_notes(
    const std::filesystem::path& path, std::string_view running) {
  return claim_for(path, running, std::chrono::milliseconds::zero());
}

} // namespace zt41_plugin::settings
