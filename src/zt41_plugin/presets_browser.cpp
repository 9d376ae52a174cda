/*
 * Runs the preset drawer and bar: presses and keys become preset choices, edits and folder
 * changes, and the results land in `scene_` and `bar_`. Listings flow from `reread` through
 * `refilter` to `rows`. Folder changes go through `change`, which makes them at once or parks one
 * in `waiting_` for `tick` to retry. `mode_`, `scene_.prompt` and `target_` describe the open
 * edit, and `end_edit` clears them. `tick` must be called regularly, as it also ends slides,
 * refreshes the open list and works out whether the panel differs from the chosen preset.
 */
#include "zt41_plugin/presets_browser.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "hostwire/log.hpp"
#include "zt41_plugin/library/names.hpp"
#include "zt41_plugin/library/text.hpp"

namespace zt41_plugin::presets {

namespace pz = zt41_panel::presets;
using library::Entry;
using library::fill;

namespace {

// The slide's length, 140 ms. `reveal` divides by the same length in seconds, so the two must
// change together.
constexpr auto SLIDE = std::chrono::nanoseconds(140'000'000);
// How old a listing may grow while the drawer is open before `tick` reads the folder again.
constexpr auto REREAD = std::chrono::seconds(2);
// The log's name for a change of the preset folder.
constexpr std::string_view WHAT = "zt41_plugin::presets: a preset change";
constexpr library::DriveCurve BUILT_IN_CURVE{-4.74f, -8.43f, -10.95f, -12.42f};

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// The label beside a preset's name. Kinds other than edited and yours get none.
std::optional<std::string_view> marker(std::uint8_t kind) {
  if (kind == library::EDITED_KIND) return "EDITED";
  if (kind == library::YOURS_KIND) return "YOURS";
  return std::nullopt;
}

// The first match wins, so the order of the list decides between presets that share a name. The
// pointer goes into `list` and dangles once that list is replaced, as `reread` does with
// `entries_`.
const Entry* first_named(const std::vector<Entry>& list, std::string_view name) {
  for (const auto& e : list)
    if (same(e.sound.name, name)) return &e;
  return nullptr;
}

// Tags stand two to a line, so 9 tags need 5 lines. The result is the furthest line the list can
// scroll to, and 0 when everything fits.
std::size_t tag_limit(std::size_t tags) {
  const std::size_t lines = (tags + 1) / 2;
  return lines > TAG_LINES ? lines - TAG_LINES : 0;
}

// Tested before subtracting, because an unsigned difference would wrap to a huge limit for a short
// list.
std::size_t row_limit(std::size_t rows) { return rows > VISIBLE_ROWS ? rows - VISIBLE_ROWS : 0; }

std::size_t scrolled(std::size_t at, std::ptrdiff_t by, std::size_t limit) {
  // Signed arithmetic lets the sum drop below zero: from 2, a move of -5 gives -3 and lands on 0.
  // From 3, a move of 10 with a limit of 7 lands on 7.
  const auto v = static_cast<std::ptrdiff_t>(at) + by;
  if (v < 0) return 0;
  return std::min(static_cast<std::size_t>(v), limit);
}

} // namespace

// Prefers the curve stored for the quality in use and falls back to the other one. Nothing is
// returned only when the sound has neither.
std::optional<library::DriveCurve> curve_for(const library::Sound& sound, params::QualityMode quality) {
  const bool lo = quality == params::QualityMode::Lo;
  const auto& first = lo ? sound.drive_curve_lo : sound.drive_curve;
  const auto& other = lo ? sound.drive_curve : sound.drive_curve_lo;
  return first ? first : other;
}

// The one place the browser touches the calibration store.
void load_curve(const params::Zt41Params& params, const library::DriveCurve& curve) {
  params.drive_curve.store->load(drive::Saved{0, curve});
}

Browser::Browser(library::Library library, std::shared_ptr<hostwire::params::persist::SharedText> preset,
                 Clock clock)
    : library_(std::move(library)), clock_(std::move(clock)), preset_(std::move(preset)) {
  // A busy folder is then reported at once and does not hold up the editor's thread. `change` and
  // `retry` spread the waiting over ticks instead.
  library_.set_lock_wait(std::chrono::milliseconds::zero());
}

// A change still waiting is handed to the process-wide `Later`, so closing the editor does not
// drop what the user asked for.
Browser::~Browser() {
  if (auto work = leave()) {
    library::Later& later = library::Later::process();
    later.finish({later.add(std::move(*work))});
  }
}

// Splits a change in two. `files` does the folder work and keeps its result in `out`; `tell` reads
// that result, so it must run after `files`. The operations passed as `op` capture a copy of the
// library and their data but not the browser, because `leave` may let `files` outlive it. `tell`
// may use the browser, since it runs only from `change` and `retry`.
template <typename R, typename Op, typename Tell> Browser::Change Browser::change_by(Op op, Tell tell) {
  auto out = std::make_shared<std::optional<std::expected<R, std::string>>>();
  Change c;
  c.files = [op = std::move(op), out]() -> std::optional<std::string> {
    *out = op();
    // The outer optional is filled by now; the inner test asks whether the operation succeeded.
    if (**out) return std::nullopt;
    return (*out)->error();
  };
  c.tell = [tell = std::move(tell), out](const params::Zt41Params& p) { tell(**out, p); };
  return c;
}

// Makes the change now if the folder can be held, otherwise parks it. There is one waiting slot: a
// second request is refused with a message, not queued, so the first is never overwritten.
void Browser::change(Change change, const params::Zt41Params& params) {
  if (waiting_) {
    scene_.message = STILL_WAITING;
    return;
  }
  // The hold lives to the end of the method, so both the file work and the reread done by `tell`
  // happen under it.
  const auto hold = library_.try_hold();
  if (!hold && hold.error().busy) {
    // Known to the module's end from now on: a host that quits meanwhile
    // waits for it.
    waiting_ = Waiting{std::move(change), clock_(),
                       library::Later::process().expect(std::string(WHAT),
                                                        std::chrono::steady_clock::now() + library::LOCK_WAIT)};
    scene_.message = WAITING;
    return;
  }
  // Held, or not to be had for another reason, which the operation itself
  // then reports.
  change.files();
  change.tell(params);
}

void Browser::retry(const params::Zt41Params& params, Instant now) {
  if (!waiting_) return;
  // Tried before the time limit is checked, so a tick that comes late still makes the change if
  // the folder is free by then.
  const auto hold = library_.try_hold();
  if (hold || !hold.error().busy) {
    // Its claim is let go once it is made: the module's end waits for it
    // until then.
    const Waiting w = std::move(*waiting_);
    waiting_.reset();
    // The change tells its own outcome, as when made at once (a rename
    // that succeeds tells nothing).
    scene_.message.clear();
    w.change.files();
    w.change.tell(params);
    return;
  }
  if (now - waiting_->since < library::LOCK_WAIT) {
    // Choosing a preset empties the status: the wait is told again.
    if (scene_.message.empty()) scene_.message = WAITING;
    return;
  }
  // The limit has passed with the folder still busy, so the change is dropped and both the log and
  // the drawer say so.
  hostwire::log::warn(std::string(WHAT) + " was not made: " + hold.error().text);
  waiting_.reset();
  scene_.message = NOT_DONE;
}

// Turns a waiting change into work that no longer needs the browser. Only `files` is carried over;
// `tell`, which captures the browser, is dropped with `w`.
std::optional<library::Later::Work> Browser::leave() {
  if (!waiting_) return std::nullopt;
  Waiting w = std::move(*waiting_);
  waiting_.reset();
  // The bound runs from the user's request, on the browser's clock; the
  // work is timed on the steady clock.
  const auto waited = std::chrono::duration_cast<std::chrono::steady_clock::duration>(clock_() - w.since);
  // Only the rest of the wait is granted. If the request has already waited its full time, the
  // remainder would be negative and is raised to zero, which puts the deadline at the present
  // moment.
  const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(library::LOCK_WAIT) - waited);
  library::Later::Work work;
  work.what = WHAT;
  work.until = std::chrono::steady_clock::now() + left;
  work.ticket = std::move(w.ticket);
  work.attempt = [library = library_, files = std::move(w.change.files)]() -> std::optional<std::string> {
    // The lock's text is returned while the folder is busy. Once the change has been run nothing
    // is returned, even if it failed; the failure is logged because no drawer is there to show it.
    const auto hold = library.try_hold();
    if (!hold && hold.error().busy) return hold.error().text;
    if (const auto failed = files())
      hostwire::log::warn("zt41_plugin::presets: a preset change made after the editor closed failed: " + *failed);
    return std::nullopt;
  };
  return work;
}

// Returns a copy made under the shared lock, so the caller can use the name after the lock is
// released.
std::string Browser::current() const {
  std::shared_lock lock(preset_->lock);
  return preset_->text;
}

// Setting the same text again does nothing and notifies nobody. The comparison is exact, so a
// change of letter case alone still counts.
void Browser::set_current(const std::string& name) {
  {
    std::unique_lock lock(preset_->lock);
    if (preset_->text == name) return;
    preset_->text = name;
  }
  // Called after the inner block has released the lock, so a callback that reads the name through
  // `current` does not deadlock.
  if (changed_) changed_();
}

// Keeps `mode_` and the drawn prompt in step, so the mode should not be assigned directly. It
// leaves `target_` alone: callers set or clear that themselves.
void Browser::set_mode(EditMode mode) {
  mode_ = mode;
  using K = pz::Prompt::Kind;
  switch (mode) {
  case EditMode::ConfirmDelete: scene_.prompt = pz::Prompt{K::Delete, false}; break;
  case EditMode::ConfirmRemove: scene_.prompt = pz::Prompt{K::Delete, true}; break;
  case EditMode::Rename: scene_.prompt = pz::Prompt{K::Rename, false}; break;
  case EditMode::Tags: scene_.prompt = pz::Prompt{K::Tags, false}; break;
  case EditMode::SaveAs: scene_.prompt = pz::Prompt{K::SaveAs, false}; break;
  case EditMode::None: scene_.prompt.reset(); break;
  }
}

void Browser::end_edit() {
  // Focus 1 to 3 means a field of the edit being ended, which is about to vanish, so typing goes
  // back to the search. Callers that open a new edit must therefore set the focus after calling
  // this.
  if (scene_.focus && *scene_.focus >= 1 && *scene_.focus <= 3) scene_.focus = pz::SEARCH_FIELD;
  set_mode(EditMode::None);
  target_.reset();
}

// A repeated request returns early, so it neither restarts the slide nor rereads the folder.
// Opening reads the folder at once; the search text and filters from the last time are kept.
void Browser::show(bool open, const params::Zt41Params&) {
  if (open == open_) return;
  open_ = open;
  slide_start_ = clock_();
  slide_opening_ = open;
  if (open) {
    reread();
    scene_.focus = pz::SEARCH_FIELD;
  } else {
    set_mode(EditMode::None);
    target_.reset();
    scene_.focus.reset();
    scene_.hover.reset();
  }
}

void Browser::hide_drawer() {
  if (!open_) return;
  open_ = false;
  slide_start_ = clock_();
  slide_opening_ = false;
  set_mode(EditMode::None);
  target_.reset();
  scene_.focus.reset();
  scene_.hover.reset();
}

// The edit is ended first because `hide_drawer` does nothing when the drawer is already closed.
void Browser::close() {
  end_edit();
  hide_drawer();
}

// How much of the drawer is visible, from 0 to 1. Both directions start fast and slow down: after
// 70 ms t is 0.5, which gives 0.75 while opening and 0.25 while closing.
double Browser::reveal() const {
  // Without a running slide the drawer is fully open or fully closed. `tick` clears the start time
  // when the slide is over.
  if (!slide_start_) return open_ ? 1.0 : 0.0;
  const double s = std::chrono::duration<double>(clock_() - *slide_start_).count();
  const double t = std::min(s / 0.14, 1.0);
  const double x = 1.0 - t;
  return slide_opening_ ? 1.0 - x * x : x * x;
}

void Browser::reread() {
  read_at_ = clock_();
  entries_ = library_.entries().first;
  refilter();
}

// Rebuilds the shown list and the tag list from `entries_`. The chosen tags are collected first
// because `scene_.tags`, which holds the on and off states, is replaced further down.
void Browser::refilter() {
  std::vector<std::string> chosen;
  for (const auto& [tag, on] : scene_.tags)
    if (on) chosen.push_back(tag);
  shown_ = library::matching(entries_, scene_.search.text, chosen, scene_.favorites_only, scene_.yours_only);

  std::vector<std::pair<std::string, bool>> tags;
  for (auto& tag : library::tags_of(entries_)) {
    const bool on = std::any_of(chosen.begin(), chosen.end(), [&](const auto& c) { return same(c, tag); });
    tags.emplace_back(std::move(tag), on);
  }
  const std::size_t library_tags = tags.size();
  // A chosen tag that no preset carries any more is added at the end, still on. Without this it
  // would vanish from the drawer while the user still expects it to filter, with no way to see or
  // switch it off.
  for (const auto& c : chosen) {
    const bool known = std::any_of(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(library_tags),
                                   [&](const auto& t) { return same(t.first, c); });
    if (!known) tags.emplace_back(c, true);
  }
  scene_.tags = std::move(tags);
  scene_.tag_scroll = std::min(scene_.tag_scroll, tag_limit(scene_.tags.size()));

  // The edit ends when its preset has left the folder. The kind is compared too, since a user
  // preset and a factory preset may share a name.
  if (target_) {
    const bool there = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.kind == target_->kind && same(e.sound.name, target_->name);
    });
    if (!there) end_edit();
  }
  // Comes last, as it draws from the new `shown_` and limits the scroll position to the new row
  // count.
  rows();
}

// Rebuilds the drawn rows and the current preset's line. The current preset is sought in all
// entries, not just the shown ones, so a filter that hides it does not clear that line.
void Browser::rows() {
  const std::string cur = current();
  scene_.rows.clear();
  scene_.rows.reserve(shown_.size());
  for (const auto& e : shown_)
    scene_.rows.push_back(
        {e.sound.name, joined(e.sound.tags, " "), marker(e.kind), e.favorite, same(e.sound.name, cur)});
  scene_.total = entries_.size();
  if (const Entry* e = first_named(entries_, cur))
    scene_.current = pz::Current{e->sound.name, joined(e->sound.tags, " "), marker(e->kind), e->favorite};
  else
    scene_.current.reset();
  scene_.list_scroll = std::min(scene_.list_scroll, row_limit(scene_.rows.size()));
}

void Browser::scroll(std::ptrdiff_t n) {
  scene_.list_scroll = scrolled(scene_.list_scroll, n, row_limit(scene_.rows.size()));
}

void Browser::scroll_tags(std::ptrdiff_t n) {
  scene_.tag_scroll = scrolled(scene_.tag_scroll, n, tag_limit(scene_.tags.size()));
}

// Loads a preset into the panel. The targets are worked out once, sent to the host and then kept
// in `snapshot_`, against which `tick` later judges whether the user has changed anything.
void Browser::choose(const Entry& entry, const params::Zt41Params& params, hostwire::context::gui::GuiContext& gui) {
  end_edit();
  scene_.message.clear();
  auto goal = targets(params, entry.sound);
  apply(params, goal, gui);
  // A preset without any curve leaves the loaded calibration as it is.
  if (const auto curve = curve_for(entry.sound, params.quality.unmodulated_value())) load_curve(params, *curve);
  set_current(entry.sound.name);
  snapshot_.emplace(entry.sound.name, std::move(goal));
  // Marks the new current row. The filters have not changed, so `refilter` is not needed.
  rows();
}

// Scrolls by the least amount that shows the preset: a row above the view becomes the top row, one
// below it the bottom row. A preset the filter hides moves nothing.
void Browser::keep_visible(const std::string& name) {
  for (std::size_t j = 0; j < shown_.size(); ++j) {
    if (!same(shown_[j].sound.name, name)) continue;
    if (j < scene_.list_scroll) scene_.list_scroll = j;
    else if (j >= scene_.list_scroll + VISIBLE_ROWS) scene_.list_scroll = j - (VISIBLE_ROWS - 1);
    return;
  }
}

// Moves through the shown list, so the filters decide what the previous and next presets are.
void Browser::step(int n, const params::Zt41Params& params, hostwire::context::gui::GuiContext& gui) {
  if (shown_.empty()) return;
  const std::string cur = current();
  const auto count = static_cast<std::ptrdiff_t>(shown_.size());
  std::ptrdiff_t index = -1;
  for (std::ptrdiff_t i = 0; i < count; ++i)
    if (same(shown_[static_cast<std::size_t>(i)].sound.name, cur)) {
      index = i;
      break;
    }
  std::ptrdiff_t next;
  // If the current preset is not shown, a step forward starts at the first row and a step back at
  // the last.
  if (index < 0) next = n <= 0 ? count - 1 : 0;
  else next = ((index + n) % count + count) % count;
  const Entry entry = shown_[static_cast<std::size_t>(next)];
  choose(entry, params, gui);
  keep_visible(entry.sound.name);
}

void Browser::tick(const params::Zt41Params& params) {
  const Instant now = clock_();
  // Runs before the listing is examined, so a change made now already shows in this tick's bar.
  retry(params, now);
  if (open_ && (!read_at_ || now - *read_at_ > REREAD)) reread();
  if (slide_start_ && now - *slide_start_ >= SLIDE) slide_start_.reset();
  const std::string cur = current();
  // The drawer may never have been opened, but the bar still needs the entries to find the current
  // preset. This happens once; later reads go through `reread`.
  if (!read_at_) {
    entries_ = library_.entries().first;
    shown_ = entries_;
    read_at_ = now;
  }
  // An edit belongs to the preset that was current when it began, so it ends when the current name
  // moves on.
  if (target_ && !same(target_->name, cur)) end_edit();
  if (open_ && (!scene_.current || scene_.current->name != cur) && first_named(entries_, cur)) rows();
  // Looked up only now because the steps above may replace `entries_`, which would leave an
  // earlier pointer dangling.
  const Entry* p = first_named(entries_, cur);
  // The current name can change without `choose`, for example by a rename. The goals are then
  // taken from the listed preset, or dropped when no preset has that name.
  if (!snapshot_ || !same(snapshot_->first, cur)) {
    if (p) snapshot_.emplace(cur, targets(params, p->sound));
    else snapshot_.reset();
  }
  bool edited = false;
  if (snapshot_ && p) {
    const auto table = sound_params(params);
    for (const auto& [key, goal] : snapshot_->second) {
      const auto it = std::find_if(table.begin(), table.end(), [&](const KeyedParam& k) { return k.key == key; });
      // The tolerance is wider than the 1e-6 that `apply` uses, so a value `apply` left alone as
      // close enough does not count as edited.
      if (it != table.end() && std::fabs(it->param.normalized() - goal) > 1e-4f) {
        edited = true;
        break;
      }
    }
  }
  // Falls back to the bare name when the folder has no such preset; `found` tells the two cases
  // apart.
  bar_.name = p ? p->sound.name : cur;
  bar_.found = p != nullptr;
  bar_.edited = edited;
  bar_.favorite = p && p->favorite;
  bar_.open = open_;
  bar_.shown = true;
}

// Gives null for a number that is no field, and callers test for it.
pz::Field* Browser::field(std::uint8_t n) {
  switch (n) {
  case pz::SEARCH_FIELD: return &scene_.search;
  case pz::EDIT_FIELD: return &scene_.edit;
  case pz::SAVE_NAME_FIELD: return &scene_.save_name;
  case pz::SAVE_TAGS_FIELD: return &scene_.save_tags;
  default: return nullptr;
  }
}

void Browser::drawer_press(const pz::DrawerTarget& target, double x, const params::Zt41Params& params,
                           hostwire::context::gui::GuiContext& gui, std::optional<std::uint32_t> made) {
  using Kind = pz::DrawerTarget::Kind;
  switch (target.kind) {
  case Kind::Field:
    if (auto* f = field(target.byte)) {
      f->caret = pz::caret_at(scene_, target.byte, x);
      f->selected = false;
      scene_.focus = target.byte;
    }
    break;
  case Kind::Column:
    // The two columns exclude each other, and any other number turns both filters off.
    scene_.favorites_only = target.byte == 1;
    scene_.yours_only = target.byte == 2;
    scene_.list_scroll = 0;
    refilter();
    break;
  case Kind::Tag:
    // Indices come from what was drawn, and the list may have shrunk since, so they are checked
    // before use.
    if (target.index < scene_.tags.size()) {
      scene_.tags[target.index].second = !scene_.tags[target.index].second;
      scene_.list_scroll = 0;
      refilter();
    }
    break;
  case Kind::Row: {
    if (target.index >= shown_.size()) break;
    end_edit();
    const Entry entry = shown_[target.index];
    choose(entry, params, gui);
    const presses::PressTime now{clock_(), made};
    // A second click counts as double only on the same row index. It is then forgotten, so a third
    // quick click starts a new pair and does not count as another double.
    if (last_click_ && last_click_->second == target.index && presses::is_double(last_click_->first, now)) {
      last_click_.reset();
      if (open_) close();
    } else {
      last_click_.emplace(now, target.index);
    }
    break;
  }
  case Kind::RowMark: {
    if (target.index >= shown_.size()) break;
    // The pressed row's own entry: a user preset may share its name with a
    // factory preset listed beside it, and a look-up by name would find the
    // other one.
    change(change_by<void>([library = library_, entry = shown_[target.index]] {
                             return library.mark(entry, std::nullopt, !entry.favorite);
                           },
                           [this](const std::expected<void, std::string>& done, const params::Zt41Params&) {
                             scene_.message = done ? std::string() : done.error();
                             reread();
                           }),
           params);
    break;
  }
  case Kind::Button: press_key(static_cast<pz::PresetKey>(target.byte), params, gui); break;
  default: break;
  }
}

void Browser::bar_press(std::uint8_t target, const params::Zt41Params& params, hostwire::context::gui::GuiContext& gui) {
  switch (target) {
  case 1: {
    const auto cur = current();
    const Entry* e = first_named(entries_, cur);
    if (!e) break;
    // Name and wanted state are copied into the operation, because `e` points into `entries_`,
    // which the reread in the second function replaces.
    change(change_by<void>([library = library_, name = e->sound.name, on = !e->favorite] {
                             return library.favorite(name, on);
                           },
                           [this](const std::expected<void, std::string>& done, const params::Zt41Params&) {
                             scene_.message = done ? std::string() : done.error();
                             reread();
                           }),
           params);
    break;
  }
  case 2: step(-1, params, gui); break;
  case 3: show(!open_, params); break;
  case 4: step(1, params, gui); break;
  case 5:
    // Opening first matters: `show` puts the focus on the search and rereads the entries, then
    // `begin_save` fills the form from them and moves the focus to the name.
    show(true, params);
    begin_save();
    break;
  default: break;
  }
}

const Entry* Browser::current_entry() const { return first_named(entries_, current()); }

void Browser::init(const params::Zt41Params& params, hostwire::context::gui::GuiContext& gui) {
  end_edit();
  for (const auto& [key, param] : sound_params(params)) {
    // The bend range keeps the player's setting, as `values_now` does not store it either.
    if (key == "midi_bend_range") continue;
    const float d = param.default_normalized();
    if (param.normalized() != d) param.set_once(gui, d);
  }
  load_curve(params, BUILT_IN_CURVE);
  set_current("");
  snapshot_.reset();
  scene_.focus = pz::SEARCH_FIELD;
  last_click_.reset();
  scene_.message = "Initial sound restored. SAVE AS keeps your new patch.";
  rows();
  // Brings the bar up to date at once, without waiting for the next regular tick.
  tick(params);
}

void Browser::press_key(pz::PresetKey key, const params::Zt41Params& params, hostwire::context::gui::GuiContext& gui) {
  using K = pz::PresetKey;
  // Points into `entries_`, so it must not be used after anything that rereads the folder.
  const Entry* cur = current_entry();
  const bool needs_current = key == K::Rename || key == K::Tags || key == K::Delete || key == K::Revert;
  // These four keys act on the current preset. Without one, any open edit ends too, so its prompt
  // does not stay up beside the message.
  if (needs_current && !cur) {
    end_edit();
    scene_.message = "Choose a preset first.";
    return;
  }
  switch (key) {
  case K::Rename:
  case K::Tags:
    set_mode(key == K::Rename ? EditMode::Rename : EditMode::Tags);
    scene_.message.clear();
    target_ = Target{cur->sound.name, cur->kind};
    scene_.edit = pz::Field(key == K::Rename ? cur->sound.name : joined(cur->sound.tags, ", "));
    scene_.focus = pz::EDIT_FIELD;
    break;
  case K::Delete:
    // The first press asks, and a second press while the question is open confirms.
    if (mode_ == EditMode::ConfirmDelete || mode_ == EditMode::ConfirmRemove) {
      confirm_delete(params);
      break;
    }
    scene_.message.clear();
    // Only a preset of the user's own kind gets the delete question; the other kinds get the
    // remove one.
    set_mode(cur->kind == library::YOURS_KIND ? EditMode::ConfirmDelete : EditMode::ConfirmRemove);
    target_ = Target{cur->sound.name, cur->kind};
    scene_.focus = pz::SEARCH_FIELD;
    break;
  case K::Revert: {
    end_edit();
    // Only an edited factory preset has something to go back to. For the others the folder is left
    // alone and the message explains why.
    if (cur->kind == library::EDITED_KIND) {
      change(change_by<std::string>([library = library_, name = cur->sound.name] { return library.revert(name); },
                                    [this](const std::expected<std::string, std::string>& done,
                                           const params::Zt41Params&) {
                                      scene_.message =
                                          done ? fill("{} is the factory's again.", *done) : done.error();
                                      reread();
                                    }),
             params);
    } else {
      scene_.message = "Only a factory preset you changed can be reverted.";
      reread();
    }
    break;
  }
  case K::SaveAs:
    // The same key opens the form and, once the form is open, stores it.
    if (mode_ == EditMode::SaveAs) save(params);
    else begin_save();
    break;
  case K::Restore: {
    end_edit();
    change(change_by<std::vector<std::string>>(
               [library = library_] { return library.restore(); },
               [this](const std::expected<std::vector<std::string>, std::string>& done, const params::Zt41Params&) {
                 if (!done) scene_.message = done.error();
                 else if (done->empty()) scene_.message = "No factory preset was deleted.";
                 else scene_.message = fill("Restored {}.", joined(*done, ", "));
                 reread();
               }),
           params);
    break;
  }
  case K::MidiLearn: break;
  case K::Close:
    if (open_) close();
    break;
  case K::Init: init(params, gui); break;
  }
}

// Looks the edit's preset up again in a fresh listing, since another program instance may have
// changed the folder. Name and kind are copied beforehand because `reread` can end the edit and
// clear `target_`.
std::optional<Entry> Browser::edited_now() {
  const std::optional<std::string> name = target_ ? std::optional(target_->name) : std::nullopt;
  // Read with the name: the kind only matters while there is a target.
  const std::uint8_t kind = target_ ? target_->kind : std::uint8_t{0};
  reread();
  if (!name) return std::nullopt;
  for (const auto& e : entries_)
    if (e.kind == kind && same(e.sound.name, *name)) return e;
  // Set after the reread, and only when there was a target that could not be found.
  scene_.message = fill("{} is no longer there.", *name);
  return std::nullopt;
}

void Browser::commit_edit(const params::Zt41Params& params) {
  if (mode_ != EditMode::Rename && mode_ != EditMode::Tags) return;
  const EditMode mode = mode_;
  // The listing inside `edited_now` may end the edit when the target went;
  // the remembered target still names it for the message.
  const auto entry = edited_now();
  if (!entry) return;
  const std::string text = scene_.edit.text;
  std::optional<std::vector<std::string>> tags;
  if (mode == EditMode::Tags) {
    auto parsed = library::parse_tags(text);
    if (!parsed) {
      // A tag list that cannot be read leaves the edit open with its text, so the user can correct
      // it.
      scene_.message = parsed.error();
      reread();
      keep_visible(entry->sound.name);
      return;
    }
    tags = std::move(*parsed);
  }
  // What the drawer shows once the change is made. The edit ends as it
  // succeeds only while it is still open as it was asked: an edit begun or
  // typed into while the change waited is kept.
  const auto told = [this, mode, name = entry->sound.name, text](const std::optional<std::string>& failed,
                                                                   const std::optional<std::string>& renamed) {
    // Settled before anything below can change the mode, the text or the target.
    const bool as_asked = mode_ == mode && scene_.edit.text == text && target_ && same(target_->name, name);
    // The current name follows a rename only if the renamed preset is still current. If the user
    // chose another while the change waited, that choice stays.
    if (renamed && same(current(), name)) set_current(*renamed);
    if (failed) {
      scene_.message = *failed;
    } else if (as_asked) {
      end_edit();
      scene_.focus = pz::SEARCH_FIELD;
    }
    reread();
    // Comes after the reread, as it searches the new `shown_` and a new name can sort elsewhere.
    keep_visible(renamed.value_or(name));
  };
  if (mode == EditMode::Rename) {
    change(change_by<Entry>([library = library_, name = entry->sound.name, text] { return library.rename(name, text); },
                            [told](const std::expected<Entry, std::string>& done, const params::Zt41Params&) {
                              if (done) told(std::nullopt, done->sound.name);
                              else told(done.error(), std::nullopt);
                            }),
           params);
  } else {
    change(change_by<void>([library = library_, name = entry->sound.name, tags = *tags] {
                             return library.tag(name, tags);
                           },
                           [told](const std::expected<void, std::string>& done, const params::Zt41Params&) {
                             told(done ? std::nullopt : std::optional<std::string>(done.error()), std::nullopt);
                           }),
           params);
  }
}

void Browser::confirm_delete(const params::Zt41Params& params) {
  if (mode_ == EditMode::ConfirmDelete || mode_ == EditMode::ConfirmRemove) {
    if (const auto entry = edited_now()) {
      change(change_by<void>([library = library_, name = entry->sound.name] { return library.remove(name); },
                             [this, name = entry->sound.name](const std::expected<void, std::string>& done,
                                                              const params::Zt41Params&) {
                               scene_.message = done ? fill("Deleted {}.", name) : done.error();
                               reread();
                             }),
             params);
    }
  }
  // The question closes in either case, even when the removal has to wait. The message set by
  // `change` stays, since `end_edit` does not touch it.
  end_edit();
  reread();
}

// Fills the form from the current preset, or leaves it empty without one. `end_edit` runs first
// because it would otherwise undo the focus and mode set here.
void Browser::begin_save() {
  end_edit();
  const Entry* cur = current_entry();
  // The name is offered selected: typing replaces it, a caret move keeps it.
  scene_.save_name = pz::Field::selected_whole(cur ? std::string_view(cur->sound.name) : std::string_view());
  scene_.save_tags = pz::Field(cur ? joined(cur->sound.tags, ", ") : std::string());
  scene_.focus = pz::SAVE_NAME_FIELD;
  set_mode(EditMode::SaveAs);
  saving_says();
}

void Browser::saving_says() {
  // Trimmed exactly as in `save`, so the warning concerns the name that would be stored.
  const auto name = library::trim(scene_.save_name.text);
  const Entry* e = name.empty() ? nullptr : first_named(entries_, name);
  if (!e) {
    scene_.replaces = false;
    // Also removes the warning for an earlier name, as this runs again after each key in the name
    // field.
    scene_.message.clear();
    return;
  }
  scene_.replaces = true;
  scene_.message = e->kind == library::FACTORY_KIND ? std::string("Takes the factory's place (REVERT brings it back).")
                                                      : fill("Replaces your {}.", e->sound.name);
}

void Browser::save(const params::Zt41Params& params) {
  const std::string name(library::trim(scene_.save_name.text));
  if (name.empty()) {
    // Nothing is stored without a name. The focus moves to the field that needs one.
    scene_.focus = pz::SAVE_NAME_FIELD;
    return;
  }
  const auto tags = library::parse_tags(scene_.save_tags.text);
  if (!tags) {
    scene_.message = tags.error();
    return;
  }
  const auto curve = params.drive_curve.store->saved().db;
  // The live curve is labelled with the quality in use, so `curve_for` can later tell which
  // quality it was set for.
  const auto stored = params.quality.unmodulated_value() == params::QualityMode::Lo ? library::Curve::lo(curve)
                                                                                    : library::Curve::hi(curve);
  // The sound as it is now and what the user typed: a save that waits stores
  // this, and what the user does meanwhile (choosing another preset, typing
  // on in the form) is kept.
  change(change_by<Entry>(
             [library = library_, name, tags = *tags, values = values_now(params), stored] {
               return library.save_with_curve(name, values, tags, stored);
             },
             [this, was_current = current(), typed_name = scene_.save_name.text,
              typed_tags = scene_.save_tags.text](const std::expected<Entry, std::string>& done,
                                                  const params::Zt41Params& p) {
               if (!done) {
                 scene_.message = done.error();
                 reread();
                 return;
               }
               // The saved preset becomes current only if the user has not moved to another one
               // meanwhile. The goals come from the stored sound, so a knob turned during the wait
               // shows as an edit.
               if (current() == was_current) {
                 set_current(done->sound.name);
                 snapshot_.emplace(done->sound.name, targets(p, done->sound));
               }
               scene_.message = fill("Saved {}.", done->sound.name);
               // The form is cleared only if it still holds what was saved.
               if (mode_ == EditMode::SaveAs && scene_.save_name.text == typed_name &&
                   scene_.save_tags.text == typed_tags) {
                 scene_.save_name = pz::Field();
                 scene_.save_tags = pz::Field();
                 scene_.replaces = false;
                 end_edit();
               }
               reread();
               keep_visible(done->sound.name);
             }),
         params);
}

// Returns whether the drawer used the key; false leaves it to the caller.
bool Browser::key(const KeyEvent& event, const params::Zt41Params& params, hostwire::context::gui::GuiContext& gui) {
  using N = KeyEvent::Named;
  if (!open_) return false;
  // Releases are swallowed while the drawer is open, so the caller does not see a release whose
  // press was used here.
  if (event.release) return true;
  if (event.control || event.meta) return false;
  const bool in_edit_field = scene_.focus && *scene_.focus >= 1 && *scene_.focus <= 3;
  const bool editing = mode_ != EditMode::None;
  switch (event.named) {
  case N::ArrowDown:
  case N::ArrowUp:
    // In an edit or save field the arrows must not step, because choosing another preset would end
    // the edit.
    if (in_edit_field) return false;
    step(event.named == N::ArrowDown ? 1 : -1, params, gui);
    return true;
  case N::Escape:
    // Escape works in two stages: it first ends an open edit, and only without one closes the
    // drawer.
    if (!editing) close();
    else {
      end_edit();
      scene_.focus = pz::SEARCH_FIELD;
    }
    return true;
  case N::Enter:
    // An open delete question is tested before the focus, as the focus is then on the search
    // field, where Enter would otherwise close the drawer.
    if (mode_ == EditMode::ConfirmDelete || mode_ == EditMode::ConfirmRemove) confirm_delete(params);
    else if (scene_.focus == pz::EDIT_FIELD) commit_edit(params);
    else if (scene_.focus == pz::SAVE_NAME_FIELD || scene_.focus == pz::SAVE_TAGS_FIELD) save(params);
    else close();
    return true;
  case N::Tab: {
    // With the save form open, Tab goes from name to tags to search and back to name. In a rename
    // or tag edit it swaps between the edit field and the search; otherwise it stays on the
    // search.
    const std::uint8_t f = scene_.focus.value_or(pz::SEARCH_FIELD);
    if (mode_ == EditMode::SaveAs)
      scene_.focus = f == pz::SAVE_NAME_FIELD ? pz::SAVE_TAGS_FIELD
                     : f == pz::SAVE_TAGS_FIELD ? pz::SEARCH_FIELD : pz::SAVE_NAME_FIELD;
    else if (mode_ == EditMode::Rename || mode_ == EditMode::Tags)
      scene_.focus = f == pz::EDIT_FIELD ? pz::SEARCH_FIELD : pz::EDIT_FIELD;
    else
      scene_.focus = pz::SEARCH_FIELD;
    return true;
  }
  default: break;
  }
  // Without a focus, typing goes to the search field, which then takes the focus below.
  const std::uint8_t which = scene_.focus.value_or(pz::SEARCH_FIELD);
  pz::Field* f = field(which);
  if (!f) return false;
  switch (event.named) {
  case N::None: f->insert(event.text); break;
  case N::ArrowLeft: f->left(); break;
  case N::ArrowRight: f->right(); break;
  case N::End: f->end(); break;
  case N::Home: f->home(); break;
  case N::Backspace: f->backspace(); break;
  case N::Delete: f->delete_(); break;
  default: return false;
  }
  scene_.focus = which;
  if (which == pz::SAVE_NAME_FIELD) saving_says();
  if (which == pz::SEARCH_FIELD) {
    // A new search text gives a different list, so it is shown from the top.
    scene_.list_scroll = 0;
    refilter();
  }
  return true;
}

} // namespace zt41_plugin::presets
