#pragma once
// The preset browser: the controller behind the preset drawer and the preset
// bar. It lists the library, filters it by view, search text and tags, chooses
// presets (host gestures for the changed parameters, the AUTO GAIN curve),
// steps through them, tells whether the panel still matches the chosen preset,
// and runs the drawer's editing actions. It keeps the drawer's snapshot and
// the bar's record current for the renderers.
//
// One browser per open editor, used on the editor's window thread only. Time
// comes from the injected monotonic clock.
//
// The window thread never waits on another instance: a change of the preset
// folder (save, rename, tags, delete, favourite, revert, restore) asked for
// while another instance or program holds the folder's lock waits as a
// pending change, tried again at each `tick` (every frame) and refused after
// `library::LOCK_WAIT` with the reason; the editor keeps drawing and taking
// input meanwhile, and what the user does meanwhile is kept. A change still
// waiting when the editor closes is never dropped: `leave` hands over the
// change itself (files only) to be made once the lock frees, within the
// same bound from the user's request; a browser dropped with a change still
// waiting makes it (or gives it up) before it goes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostwire/context/gui.hpp"
#include "zt41_panel/presets.hpp"
#include "zt41_plugin/library/later.hpp"
#include "zt41_plugin/library/library.hpp"
#include "zt41_plugin/params.hpp"
#include "zt41_plugin/presets.hpp"
#include "zt41_plugin/presses.hpp"

namespace zt41_plugin::presets {

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

// A key of the keyboard as the editor passes it on.
struct KeyEvent {
  enum class Named : std::uint8_t {
    None,  // a typed text
    Enter, Tab, ArrowDown, ArrowUp, ArrowLeft, ArrowRight, End, Home, Backspace, Delete, Escape, Other,
    PageDown, PageUp
  };
  Named named = Named::None;
  std::string text;  // the typed text when `named` is None
  bool control = false;
  bool meta = false;
  bool release = false;
};

// Edit modes of the drawer.
enum class EditMode : std::uint8_t {
  ConfirmDelete = 0, ConfirmRemove = 1, Rename = 2, Tags = 3, SaveAs = 5, None = 255
};

inline constexpr std::size_t VISIBLE_ROWS = 17;
inline constexpr std::size_t TAG_LINES = 16;

// Status texts of a change that waits for the preset folder's lock: while it
// waits, when another change is asked for meanwhile, and when the wait ran
// out and the change was not made. Each fits two lines of the drawer's
// status screen.
inline constexpr std::string_view WAITING = "Waiting: another ZT-41 is changing presets.";
inline constexpr std::string_view STILL_WAITING = "An earlier change is still waiting.";
inline constexpr std::string_view NOT_DONE = "Not done: another ZT-41 kept the presets busy.";

class Browser {
public:
  // `preset` is the persisted current preset name (the parameter set's).
  // The library's operations are made never to wait for the folder's lock.
  Browser(library::Library library, std::shared_ptr<hostwire::params::persist::SharedText> preset,
          Clock clock = [] { return std::chrono::steady_clock::now(); });
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  // A change still waiting that nobody took (`leave`) is made once the lock
  // frees, waiting here up to its bound, or given up with the reason logged.
  ~Browser();

  void show(bool open, const params::Zt41Params& params);
  double reveal() const;
  void tick(const params::Zt41Params& params);
  void scroll(std::ptrdiff_t rows);
  void scroll_tags(std::ptrdiff_t lines);
  // A left press on the drawer; `made`: the X server's time of the press,
  // when it has one (see presses.hpp).
  void drawer_press(const zt41_panel::presets::DrawerTarget& target, double x, const params::Zt41Params& params,
                    hostwire::context::gui::GuiContext& gui, std::optional<std::uint32_t> made = std::nullopt);
  void bar_press(std::uint8_t target, const params::Zt41Params& params, hostwire::context::gui::GuiContext& gui);
  bool key(const KeyEvent& event, const params::Zt41Params& params, hostwire::context::gui::GuiContext& gui);
  void reread();

  void choose(const library::Entry& entry, const params::Zt41Params& params, hostwire::context::gui::GuiContext& gui);
  void step(int n, const params::Zt41Params& params, hostwire::context::gui::GuiContext& gui);
  void refilter();
  void rows();
  std::string current() const;
  // A new name tells the host the saved state changed (through `on_change`).
  void set_current(const std::string& name);
  // Called after the current preset name changed. Set once, editor thread.
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }
  void end_edit();

  // Editing.
  void press_key(zt41_panel::presets::PresetKey key, const params::Zt41Params& params,
                 hostwire::context::gui::GuiContext& gui);
  void begin_save();
  void save(const params::Zt41Params& params);
  void saving_says();
  void commit_edit(const params::Zt41Params& params);
  std::optional<library::Entry> edited_now();
  void confirm_delete(const params::Zt41Params& params);
  // A change of the preset folder waits for another instance's lock.
  bool waiting() const { return waiting_.has_value(); }
  // The change still waiting, if any, as work that needs no browser: the
  // folder's change alone (what the drawer would have shown of it is not
  // shown), made once the lock frees until `library::LOCK_WAIT` after the
  // user asked for it, then given up with the reason in the log. Nothing
  // waits in the browser afterwards. For the editor's close.
  std::optional<library::Later::Work> leave();

  const zt41_panel::presets::DrawerScene& scene() const { return scene_; }
  zt41_panel::presets::DrawerScene& scene() { return scene_; }
  const zt41_panel::presets::PresetBar& bar() const { return bar_; }
  zt41_panel::presets::PresetBar& bar() { return bar_; }
  const std::vector<library::Entry>& shown() const { return shown_; }
  const std::vector<library::Entry>& entries() const { return entries_; }
  bool is_open() const { return open_; }
  EditMode edit_mode() const { return mode_; }
  const library::Library& library() const { return library_; }

private:
  // A change of the folder: `files` makes it (files only, run under the
  // folder's lock) and keeps its outcome, answering its error text when it
  // failed; `tell` shows that outcome in the drawer, run right after
  // `files` while the browser lives.
  struct Change {
    std::function<std::optional<std::string>()> files;
    std::function<void(const params::Zt41Params&)> tell;
  };
  // A change made by `op` (a library operation answering std::expected<R,
  // std::string>) and told by `tell` (called with that answer).
  template <typename R, typename Op, typename Tell> static Change change_by(Op op, Tell tell);
  struct Waiting {
    Change change;
    Instant since;
    // Its claim with the module's end, let go once it is made or given up.
    library::Later::Ticket ticket;
  };
  // Makes `change` under the folder's lock, or keeps it waiting while another
  // holds the lock; refused while another change waits.
  void change(Change change, const params::Zt41Params& params);
  // Tries the waiting change again; refuses it once it waited LOCK_WAIT.
  void retry(const params::Zt41Params& params, Instant now);

  std::function<void()> changed_;
  struct Target {
    std::string name;
    std::uint8_t kind;
  };
  void set_mode(EditMode mode);
  void set_focus(std::optional<std::uint8_t> focus) { scene_.focus = focus; }
  void close();
  void hide_drawer();
  void keep_visible(const std::string& name);
  const library::Entry* current_entry() const;
  zt41_panel::presets::Field* field(std::uint8_t n);
  void init(const params::Zt41Params& params, hostwire::context::gui::GuiContext& gui);

  library::Library library_;
  Clock clock_;
  std::shared_ptr<hostwire::params::persist::SharedText> preset_;
  zt41_panel::presets::PresetBar bar_;
  zt41_panel::presets::DrawerScene scene_;
  std::vector<library::Entry> shown_;
  std::vector<library::Entry> entries_;
  std::optional<std::pair<std::string, Targets>> snapshot_;
  std::optional<Target> target_;
  std::optional<Instant> slide_start_;
  bool slide_opening_ = false;
  std::optional<Instant> read_at_;
  std::optional<std::pair<presses::PressTime, std::size_t>> last_click_;
  bool open_ = false;
  EditMode mode_ = EditMode::None;
  std::optional<Waiting> waiting_;
};

// Loads a preset's AUTO GAIN curve into the parameter set's calibration store
// with sound identity 0.
void load_curve(const params::Zt41Params& params, const library::DriveCurve& curve);

// The curve a preset gives at the current QUALITY: `drive_curve` at HI and
// ULTRA, `drive_curve_lo` at LO, the other one when that is absent.
std::optional<library::DriveCurve> curve_for(const library::Sound& sound, params::QualityMode quality);

} // namespace zt41_plugin::presets
