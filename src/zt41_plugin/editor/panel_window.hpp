#pragma once
// The open editor: `Editing`, the state that drawing and input work on, and
// `PanelWindow`, the window handler the shell calls every 15 ms and for every
// event. Both live on the window thread, from the build function of the
// editor's opening until the shell drops the handler when the window closes.
//
// Sizes: the face is 3108 units wide; a compact window shows its top 1041
// units, a tall one all 1775. The pointer arrives in logical pixels; the
// renderers work in physical ones, s = physical width / 3108 per unit, and the
// host's scale factor f relates the two, so a logical position p is p f / s
// units.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "canvas/picture.hpp"
#include "hostwire/context/gui.hpp"
#include "xshell/events.hpp"
#include "xshell/shell.hpp"
#include "zt41_panel/interact.hpp"
#include "zt41_panel/presets/drawer_renderer.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/render_build.hpp"
#include "zt41_panel/strip_layout.hpp"
#include "zt41_panel/strip_worn.hpp"
#include "zt41_panel/whats_new_view.hpp"
#include "zt41_plugin/editor.hpp"
#include "zt41_plugin/editor/host_keys.hpp"
#include "zt41_plugin/editor/key_twins.hpp"
#include "zt41_plugin/editor/link.hpp"
#include "zt41_plugin/editor/motion.hpp"
#include "zt41_plugin/editor/open.hpp"
#include "zt41_plugin/editor/operated.hpp"
#include "zt41_plugin/editor/playing.hpp"
#include "zt41_plugin/editor/settings_actions.hpp"
#include "zt41_plugin/editor/showing.hpp"
#include "zt41_plugin/editor/surface.hpp"
#include "zt41_plugin/learning.hpp"
#include "zt41_plugin/library/library.hpp"
#include "zt41_plugin/local_notes.hpp"
#include "zt41_plugin/params.hpp"
#include "zt41_plugin/presets_browser.hpp"
#include "zt41_plugin/presses.hpp"
#include "zt41_plugin/resizing.hpp"
#include "zt41_plugin/settings.hpp"
#include "zt41_plugin/update.hpp"
#include "zt41_plugin/whats_new.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::editor {

// The editor's clock (tests inject one).
using TimeSource = std::function<Instant()>;

inline constexpr double FACE_WIDTH = 3108;
inline constexpr double COMPACT_HEIGHT = 1041;
inline constexpr double TALL_HEIGHT = 1775;
// Where the lower band's buffer starts on the face, and the drawer's height.
inline constexpr double BAND_TOP = 925;
inline constexpr double DRAWER_HEIGHT = 734;
// How long the drawer takes to slide.
// The meter clock's period (30 Hz) and the longest step it hands on.
inline constexpr auto METER_PERIOD = std::chrono::nanoseconds(33'333'333);
inline constexpr double METER_DT_MAX = 0.05;
// A wheel gesture ends this long after its last notch.
inline constexpr auto WHEEL_REST = std::chrono::nanoseconds(400'000'000);
// A present is forced this long after the last one.
inline constexpr auto STALE_PRESENT = std::chrono::milliseconds(250);
// The widest sketch a cold opening draws first (a wider one costs more
// than it shows scaled up), in physical pixels.
inline constexpr double SKETCH_WIDTH = 400;
// The longest a cold opening's first frame waits for its sketch.
inline constexpr auto SKETCH_WAIT = std::chrono::milliseconds(100);
// The longest the window keeps its size after the host accepted another,
// waiting for the host's window to take it (a host that never sizes its
// window to the editor's, or one that sizes it only after the editor's).
inline constexpr auto HOST_SIZE_WAIT = std::chrono::milliseconds(1000);
// A host's window that takes a size within this of the editor's window
// taking it unanswered (the wait ran out) follows its child: a container
// sized by the editor's window, not by the editor's requests. Such a host
// is not waited the full HOST_SIZE_WAIT again, so a corner drag follows the
// pointer there. Timed by the server's reports of the two changes where
// they are seen; a container's own loop may take a few of its frames to
// follow on a busy machine. One whose window takes a size later than this
// after the window took it unanswered answers requests, late.
inline constexpr auto HOST_FOLLOWS_WITHIN = std::chrono::milliseconds(250);
// A host that answered one request late (a load spike past HOST_SIZE_WAIT)
// passes for one that follows its child; what it does later decides. A
// host judged to follow its child is still waited for this long for a size
// asked a full HOST_SIZE_WAIT or more after the last one (the first step of
// a drag, a size chosen from the menu; the step after a judgement always
// is one): its window taking the size meanwhile answers a request, and the
// host is waited for again; one that takes it only after the window did
// (within HOST_FOLLOWS_WITHIN) still follows its child, and the steps of
// the drag after it are taken at once.
inline constexpr auto HOST_FOLLOWS_CHECK = std::chrono::milliseconds(250);
// The memory the face at a new size is shown from (the window's buffer and
// the server's copy of it, the frame it is composed into) is mapped once the
// size has held this long: a drag's next step never waits for that work,
// which the server does holding every client.
inline constexpr auto SIZE_HOLDS = std::chrono::milliseconds(50);

// Round to the nearest integer, halves away from zero, into an unsigned
// 32-bit value; a non-finite or negative value gives 0.
std::uint32_t round_u32(double v) noexcept;
// The logical window height for a width: round(H width / 3108).
std::uint32_t logical_height(std::uint32_t width, bool tall) noexcept;

// ---- Values the lower band shows (pure, tested on their own) --------------

// A level in dB as a readout shows it: "0.0" below 0.05 in size, one decimal
// below 9.95, else a whole number. A non-finite value reads "0.0".
std::string decibel_text(double db);
// DOUBLE's detune (fraction, 0.1234 = 12.34 %): one decimal unless whole.
std::string detune_text(double detune);
// The AUTO GAIN correction in dB at DRIVE (dB) from the stored corrections at
// DRIVE 6, 12, 18 and 24 dB: linear through (0, 0), (1, c0) .. (4, c3) at
// x = min(DRIVE, 24) / 6; an infinite or non-finite DRIVE gives 0.
double auto_gain_correction(double drive_db, const std::array<float, 4>& saved) noexcept;
// A peak (linear) as a meter position: 0 at or below 0, else
// clamp((20 log10 p + 42) / 42, 0, 1); non-finite gives 0.
double meter_position(float peak) noexcept;
// Whether a wheel gesture's value snaps to the centre when it ends: a wheel
// row whose table flag is 1, within 0.04 of 0.5.
bool snaps_to_centre(std::size_t control, double value) noexcept;

// The window-size menu's entries for a usable screen of W x V logical pixels
// (none: it could not be measured) and the height mode.
std::vector<learning::SizeEntry> size_entries(std::optional<std::pair<std::uint32_t, std::uint32_t>> usable,
                                              bool tall);

// ---- Pointer state of the open editor -------------------------------------

// A drag on a control of the main panel.
struct Gesture {
  zt41_panel::interact::PanelHit hit;
  std::size_t control = 0;
  double press_x = 0, press_y = 0;  // logical pixels
  double value = 0;                 // the current value, 0..1
  double anchor_value = 0;
  double anchor_x = 0, anchor_y = 0;
  bool fine = false;
  bool moved = false;
};

struct LastPress {
  zt41_panel::interact::PanelHit hit;
  presses::PressTime at{};
};

struct ResizeDrag {
  double start_x = 0;           // logical pixels
  std::uint32_t start_width = 0;
};

// An open mouse-wheel gesture on a control.
struct Scroll {
  std::size_t control = 0;
  double value = 0;
  double pixels = 0;  // accumulated pixel deltas not yet turned into steps
  Instant last_notch{};
};

struct StripPress {
  zt41_panel::strip::StripTarget target;
  presses::PressTime at{};
  double before = 0;
};

// What building the open editor needs (besides the window).
struct Setup {
  // The host's context. The window reaches it, and the sound, only through
  // `link`, made around it when none is given.
  std::shared_ptr<hostwire::context::gui::GuiContext> context;
  std::shared_ptr<Link> link;
  std::shared_ptr<params::Zt41Params> params;
  std::shared_ptr<Meters> meters;
  std::shared_ptr<local_notes::LocalNotes> notes;
  std::uint32_t width = 1380;  // logical pixels
  double scale = 1;            // f
  library::Library library{std::filesystem::path{}};
  // The settings file; none keeps every setting in memory only.
  std::optional<std::filesystem::path> settings_path;
  TimeSource clock = [] { return std::chrono::steady_clock::now(); };
  // The usable screen in logical pixels (none: it cannot be measured).
  ScreenFn screen;
  // The editor object's width for an unchosen width while the window is
  // open (none: measured from `screen` when needed).
  std::shared_ptr<std::atomic<std::uint32_t>> default_width;
  // Whether the machine may spread one ULTRA voice over part threads.
  std::function<bool()> spread_ultra;
  // Where the face of a closed editor is kept for the next opening (none:
  // nothing is kept).
  std::shared_ptr<zt41_panel::render::Keep> keep;
  // Whether a face for a new size is built on threads of its own while the
  // window shows the last frame scaled (the open window); else it is built
  // at once, within `draw` (tools, tests).
  bool build_behind = false;
  // The update check's child processes (tests replace them).
  std::optional<update::Update::Fetch> fetch;
  std::optional<update::Update::OpenPage> open_page;
};

// The face a new editor starts from: the key it is drawn for, and the face the
// last editor closed when that was drawn for the same key.
struct Kept {
  zt41_panel::render::FaceKey key;
  std::optional<zt41_panel::render::Face> face;
};

// The drawn keyboard's worn pictures, decoded on a thread of their own once
// started (nobody waits for the thread: an editor closing meanwhile leaves it
// to end alone); `get` starts the decode if nobody did and waits for it.
class KeyMaterials {
public:
  void start();
  zt41_panel::keyboard::Materials get();

private:
  zt41_rt::held::Mutex mutex_{"the key materials"};
  std::shared_future<zt41_panel::keyboard::Materials> decoded_;
};

// The drawn keyboard's first draw at a scale, done on a thread of its own by
// a keyboard renderer of its own (a pure function of the scale, the band's
// built-in glass, the materials and the scene), so it needs no band: one
// that comes later adopts it. Dropped, it asks the drawing to stop at its
// next step and does not wait: the thread holds all it draws with and ends
// alone.
class KeyboardPrep {
public:
  KeyboardPrep(double s, zt41_panel::keyboard::MaterialsSource materials, zt41_panel::keyboard::KeyboardScene scene);
  KeyboardPrep(const KeyboardPrep&) = delete;
  KeyboardPrep& operator=(const KeyboardPrep&) = delete;
  ~KeyboardPrep();
  // Whether it was started for this scale and look.
  bool for_(double s, bool worn) const noexcept { return s == scale_ && worn == worn_; }
  bool ready() const;
  // Asks the drawing to stop at its next step.
  void cancel() noexcept { stop_->store(true, std::memory_order_relaxed); }
  // The drawn renderer once ready (waits otherwise); none after the first take.
  std::optional<zt41_panel::keyboard::Renderer> take();

private:
  double scale_;
  bool worn_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::future<zt41_panel::keyboard::Renderer> drawn_;
};

// The state of the open editor.
class Editing {
public:
  // Build steps 2 to 9 (the surface of step 1 belongs to the window).
  explicit Editing(Setup setup);
  Editing(const Editing&) = delete;
  Editing& operator=(const Editing&) = delete;
  // Ends an armed MIDI learn (unless the close did), closes an open menu,
  // ends every gesture, stops watching the meters and releases every note
  // the editor played (what reaches the host or the sound goes through the
  // link, which refuses it once the window is closed).
  ~Editing();
  // A closed window's first step: the face is parked for the next opening
  // and every picture is let go, before anything else the window still
  // finishes. Nothing is drawn after it.
  void let_go_pictures();

  // ---- Frame composition ---------------------------------------------------
  // Fills the scenes, lets the renderers redraw and composes the frame; true
  // when `composed` was composed this frame (`damage` says where).
  bool draw();
  // The window-size menu's entries.
  std::vector<learning::SizeEntry> sizes() const;
  // The pixels to present: `composed` when present, else the panel's frame.
  const canvas::Picture& frame() const noexcept;

  // ---- Sizes ---------------------------------------------------------------
  resizing::View view() const;
  void reconcile_resize();
  bool set_panel_height(bool tall);
  void toggle_panel();
  void follow_drawer();
  std::uint32_t physical_height() const noexcept;
  // Rescales the three renderers to the physical width and the scale (the
  // panel's face built behind when `build_behind`, see `face_ready`).
  void rescale();
  // Whether the panel's face at the current size is drawn; while it is not,
  // `draw` composes nothing and `stand_in` is the frame to show.
  bool face_ready() const noexcept { return shown.shows() == Shows::Face; }
  // What the frame to show while the face is built is scaled from: the last
  // frame shown (here, or by the last editor closed in the process), or the
  // face built at a low scale; none before any exists. On a cold opening,
  // with nothing on screen yet, the first call waits a little for the sketch.
  const canvas::Picture* stand_in_source();
  // That frame scaled to w x h (see `zt41_panel::render::scaled`).
  const canvas::Picture* stand_in(std::uint32_t w, std::uint32_t h);
  // The lower band's renderer, made when first needed (a cold opening takes
  // the one its face's build makes).
  zt41_panel::strip::worn::StripRenderer& lower_band();
  // Takes the built face when it is done, or starts building it (once no
  // cancelled build runs); whether the face at the current size is drawn.
  bool take_face();
  // Builds the face for `key` on this thread; whether it was built.
  bool build_at_once(const zt41_panel::render::FaceKey& key);
  // Puts the face built for the current size in place (see `face_taken`);
  // false without one.
  bool put_face(std::optional<zt41_panel::render::Renderer> built);
  // The face for the current size is in place: shows Face.
  void face_taken();
  // While the sketch of a cold opening or a stand-in for a new size shows,
  // makes the frame memory its face's first composition takes (see
  // `Showing::spare`) when there is none of the window's size.
  void ready_frame();
  void show_release_notes(whats_new::Notes notes);
  // Opens or closes the drawer: motion restarted; opening re-reads the
  // library, closing clears the drawer's transient state.
  void set_drawer(bool open);

  // ---- Notes ---------------------------------------------------------------
  // Clears the note player and raises the queue's generation.
  void release_notes();

  // ---- Input (pointer, keys, settings actions) ------------------------------
  std::optional<zt41_panel::interact::PanelHit> hit(double x, double y) const;
  // A left press on the lower band; `made`: the X server's time of the
  // press, when it has one (see presses.hpp).
  void strip_press(const zt41_panel::strip::StripTarget& target, std::optional<std::uint32_t> made = std::nullopt);
  bool operable(std::size_t control) const;
  void set_switch(const hostwire::params::internals::ParamPtr& param, bool on);
  void set_power(bool bypassed);
  void set_once(std::size_t control, double normalized);
  void end_gestures();
  void end_scroll();
  void keep_settings(std::uint8_t key, std::uint32_t value);
  void set_look(bool realistic);
  void set_lettering(bool large);
  void set_frequency_dials(bool hardware);
  void show_midi_list(std::optional<std::size_t> selection);
  // The `Operated` of a control of the table (0..54); none beyond it or for a
  // control without a parameter.
  std::shared_ptr<Operated> operated(std::size_t control) const;

  Instant now() const { return clock(); }

  // ---- Drawing ---------------------------------------------------------------
  // Declared first: the band renderer's keyboard takes its pictures from here.
  std::shared_ptr<KeyMaterials> key_materials = std::make_shared<KeyMaterials>();
  zt41_panel::render::Renderer renderer;
  zt41_panel::render::Scene scene;
  zt41_panel::strip::StripScene strip_scene;
  // Absent until the face's build hands it over on a cold opening (its
  // pictures are decoded there, not on the window thread); see `lower_band`.
  std::optional<zt41_panel::strip::worn::StripRenderer> strip_renderer;
  // The band's keyboard drawn behind for its first appearance (the window
  // only), one drawing at a time.
  Behind<KeyboardPrep> keyboard_prep;
  zt41_panel::presets::drawer::DrawerRenderer drawer_renderer;
  std::optional<canvas::Picture> composed;
  std::optional<std::vector<Damage>> damage;
  std::shared_ptr<zt41_panel::render::Keep> keep;
  bool build_behind = false;
  // What the window shows while it opens and while its size changes (the
  // states, their transitions and the rules are in showing.hpp), and the
  // face's build for the current size (on a cold opening with a sketch of it
  // drawn first), one at a time.
  Showing shown = Showing::kept();
  Behind<zt41_panel::render::Building> building;
  // When the editor opened: an opening that found no face kept waits a
  // little for the one an editor closed just before may park (`take_face`).
  Instant opened_at{};

  // ---- Menus, drawer, notes, update --------------------------------------------
  learning::Learning learning;
  presets::Browser browser;
  update::Update update;
  std::optional<zt41_panel::whats_new::View> notes_view;
  bool notes_claimed = false;
  std::optional<std::filesystem::path> settings_path;
  settings::Settings settings;
  SettingsNotice settings_notice;
  SettingsWrites settings_writes;
  bool ultra_note = false;

  // ---- Host link ------------------------------------------------------------------
  // The window's one way to the host and the sound; `context` is it.
  std::shared_ptr<Link> link;
  std::shared_ptr<hostwire::context::gui::GuiContext> context;
  std::shared_ptr<Watched> watched;
  std::shared_ptr<params::Zt41Params> params;
  std::shared_ptr<Meters> meters;
  FreqKnobs freq_knobs;

  // ---- Notes --------------------------------------------------------------------------
  Playing playing;
  bool keyboard_view = false;  // the lower band shows the drawn keyboard

  // ---- Pointer state ------------------------------------------------------------------
  std::pair<double, double> pointer{0, 0};  // logical pixels
  std::optional<zt41_panel::interact::PanelHit> hovered;
  std::optional<Gesture> gesture;
  std::optional<LastPress> last_press;
  std::optional<ResizeDrag> resize_drag;
  std::optional<Scroll> scroll;
  double wheel_rest = 0;
  std::optional<StripPress> strip_press_;
  std::array<double, 3> saved_readouts{0.5, 0.5, 0.5};  // ENTROPY, WIDTH, INNER
  std::optional<std::string> typed;
  std::optional<std::uint8_t> typed_target;  // a readout (`readout::` numbers)
  std::optional<std::uint32_t> requested_width;
  std::string cursor;

  // ---- Frame composition ------------------------------------------------------------
  std::optional<Instant> meter_tick;
  std::optional<Instant> next_meter_tick;
  std::array<double, METER_LANES> lane_meters{};
  double output_meter = 0;
  opening::Motion motion;
  double last_reveal = 0;

  // ---- Size -------------------------------------------------------------------------
  double scale = 1;                 // f
  std::uint32_t width = 1380;       // logical
  std::uint32_t physical_width = 1380;
  bool follow_pending = false;
  bool drawer_followed = false;
  // The `editor_width` the window last acted on (asked the host for, or went
  // back to): another value there is a state the host loaded since.
  std::uint32_t width_applied = 0;
  // The logical width for an `editor_width` value (0: the measured default).
  std::uint32_t width_for(std::uint32_t editor_width) const;

  TimeSource clock;
  ScreenFn screen;
  std::shared_ptr<std::atomic<std::uint32_t>> default_width;
  std::function<bool()> spread_ultra;
  // Whether the host closed the window (a wait within a frame then gives
  // up: the window is gone, and its thread ends its work alone). None
  // without a window.
  std::function<bool()> closing;
  // The pictures are let go (see `let_go_pictures`).
  bool pictures_gone = false;

  // The shared flags of the parameter set, read and written here.
  bool window_tall() const noexcept;
  void set_window_tall(bool tall) noexcept;
  bool editor_panel() const noexcept;
  bool panel_applied() const noexcept;
  bool drawer_open() const noexcept;
  std::uint32_t editor_width() const noexcept;
  bool resize_follows() const;  // the context's resize_response_will_follow

  // Whether the band shows the drawn keyboard: chosen, and shown by the
  // last face composed (the keyboard drawn at that face's scale and look).
  // Until it is drawn (behind, see `keyboard_ready`), the band keeps
  // showing the controls and they take the pointer; a stand-in scaled from
  // a face that showed the keys takes presses on them.
  bool keyboard_shown() const noexcept;
  // Takes the keyboard drawn behind when it is done, or starts drawing it
  // for this scene; whether the band's keyboard is drawn for its look (or
  // is to be drawn at once: without a window, or when the band showed it
  // the frame before and only the look changed).
  bool keyboard_ready(const zt41_panel::keyboard::KeyboardScene& keys);
  // Whether a face built behind waits for the keyboard drawn beside it:
  // with the keyboard view chosen in a tall window, the face is shown
  // together with its keyboard, never with the controls in its place.
  bool face_waits_for_keyboard() const;

  // Releases the note held with the pointer and forgets the hovered key.
  void forget_pointer_note();

private:
  Editing(Setup& setup, Kept kept);
};

// The window handler.
class PanelWindow final : public xshell::Handler {
public:
  // Build step 1 (the surface at the window's size), then `Editing`.
  PanelWindow(xshell::Window& window, Setup setup, std::shared_ptr<HostKeys> host_keys);
  // Marks the host keys as not wanted, then drops `Editing`.
  ~PanelWindow() override;

  void on_frame(xshell::Window& window) override;
  xshell::Status on_event(xshell::Window& window, const xshell::Event& event) override;

  void follow(xshell::Window& window);
  // Presents the current frame; `whole` ignores the damage list.
  void present(bool whole);

  // Keys (the window's own and the host's) and the key-focus decision.
  bool key(xshell::Window& window, const xshell::KeyEvent& event);
  void keyboard(xshell::Window& window);
  // The pointer cases of `on_event`.
  xshell::Status pointer_event(xshell::Window& window, const xshell::Event& event);

  // Declared first, so dropped last: once every picture of the window is
  // freed, the large buffers cached for its builds go back to the system
  // (a face parked for the next opening keeps its own), after the host's
  // close has returned.
  struct GiveBackBuffers {
    GiveBackBuffers() = default;
    GiveBackBuffers(const GiveBackBuffers&) = delete;
    GiveBackBuffers& operator=(const GiveBackBuffers&) = delete;
    ~GiveBackBuffers();
    xshell::Window* window = nullptr;  // it outlives the handler
  } give_back_buffers;
  Editing editing;
  std::optional<window::Surface> surface;
  KeyTwins key_twins;
  std::optional<Instant> last_present;
  // When a size was last asked of the host or given by it (see SIZE_HOLDS).
  std::optional<Instant> sized_at;
  std::shared_ptr<HostKeys> host_keys;
  std::pair<std::uint32_t, std::uint32_t> surface_size{0, 0};  // physical
  std::pair<std::uint32_t, std::uint32_t> window_size{0, 0};   // logical
  // A logical size the window takes just before the frame composed for it
  // is presented (see `follow`).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> window_due;
  // The logical size the window was last given (asked of it, or reported
  // when the host sized it); `window_size` is the one the editor draws for.
  std::pair<std::uint32_t, std::uint32_t> window_taken{0, 0};
  // A size the host accepted, held back while the host's window does not
  // have it yet: a child taking it at once is cut by the host's window
  // (growing) or shows the host's background beside it (shrinking). Held
  // only where the host's window had the child's size (a host that sizes
  // its window to the editor's); `physical` is the size that ends the hold,
  // `until` the latest the window waits for it.
  struct Held {
    std::pair<std::uint32_t, std::uint32_t> physical{0, 0};
    Instant until{};
    // The host's window had a size of this window's: it is waited for at
    // exactly the new size; else until it holds the new size.
    bool fitted = true;
    // Held to check a host judged to follow its child (HOST_FOLLOWS_CHECK):
    // newer sizes asked meanwhile do not put `until` off.
    bool check = false;
  };
  std::optional<Held> held;
  // Whether the host's window follows the editor's (see HOST_FOLLOWS_WITHIN
  // and HOST_FOLLOWS_CHECK): set and cleared by each size the window took
  // unanswered, cleared by the host's window taking a size the window waits
  // for by itself.
  bool host_follows_child = false;
  // When the window was last given a new size to go to (see HOST_FOLLOWS_CHECK).
  std::optional<Instant> size_asked;
  // A size taken unanswered, before the host's window had it, and when.
  struct Early {
    std::pair<std::uint32_t, std::uint32_t> physical{0, 0};
    Instant at{};
  };
  std::optional<Early> taken_early;
  // Whether the window keeps its size for the host's window now: starts or
  // goes on holding for `window_size`.
  bool hold(xshell::Window& window);
  // Whether a hold is over: the host's window has the size, or the wait ran out.
  bool hold_over(const xshell::Window& window) const;
  // The stand-in for the size held, drawn into the surface and sent to the
  // server as the hold begins, so that the window takes the size with it
  // the moment the host's window has it; the size it was drawn for.
  void stage_stand_in(xshell::Window& window);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> staged_for;
  // The window takes `window_size`, its picture drawn before and shown with it.
  void take_size(xshell::Window& window);
  // The window takes a logical size and shows the picture written into the
  // surface for it, with no other client's request served between the two.
  void resize_and_show(xshell::Window& window, std::uint32_t width, std::uint32_t height);
  // The logical sizes this editor gave the window, from this thread or by
  // the presenter's watch, whose report has not come yet (oldest first, at
  // most 16).
  std::deque<std::pair<std::uint32_t, std::uint32_t>> asked_sizes;
  void note_asked(std::pair<std::uint32_t, std::uint32_t> size);
  // Notes the sizes the presenter's watch gave the window since this thread
  // last looked (a take made while this thread was busy, perhaps armed
  // again for a newer size before it saw the take): asked, and the
  // window's size now. Before each size asked here, so that they keep the
  // order the server served them in.
  void note_given(const xshell::Window& window);
  void resize_window(xshell::Window& window, std::uint32_t width, std::uint32_t height);
  // What the window's report of a size is: of one asked and left since for
  // a later one asked of the window, of the last one asked, or of one never
  // asked (the host sized the window itself). The sizes asked up to it are
  // taken off the list (all of them for one never asked).
  enum class Report : std::uint8_t { Superseded, LastAsked, Given };
  Report report_of(std::pair<std::uint32_t, std::uint32_t> size);
  void resize_surface();
  // Frame step 3: asks the host for width w.
  void request_width(xshell::Window& window, std::uint32_t w);
  // Before it: a state the host loaded while the window is open, carrying
  // another width, is asked for as a width of the user's is (the lower
  // panel it carries with it, in the same request), so that the window, the
  // host's window and the size the host is told end at one size, the
  // state's where the host accepts it.
  void follow_loaded(xshell::Window& window);
  // Asks the host for width w at the height `window_tall` gives, with the
  // buffer laid out for it first (and the picture on screen staged in it,
  // with `stand_in`); accepted: `width` is w and the window follows.
  // Whether the host accepted.
  bool ask_size(xshell::Window& window, std::uint32_t w, bool stand_in);
  // Before the host is asked for width w: the buffer laid out for it, the
  // picture on screen scaled into it and sent to the server, and the
  // presenter's watch armed to show it with the size the moment the host's
  // window has it; `prepared` is the buffer's size then (physical).
  void prepare_size(xshell::Window& window, std::uint32_t w);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> prepared;
  // Frame step 5: claims the release notes and opens them when there are some.
  void claim_notes();
  // Frame step 8: asks the calibration store for the AUTO GAIN curve of a
  // sound whose DRIVE or AUTO GAIN the editor changed.
  void ask_curve();

  // How pointer positions are carried from the frame shown to the panel's
  // layout: by the ratio of the width laid out to the width shown while a
  // size is held, else 1; the carrying last applied; the last pointer
  // position as the window reported it (logical pixels).
  std::pair<double, double> pointer_carrying() const noexcept;
  std::pair<double, double> carried_by{1.0, 1.0};
  std::pair<double, double> raw_pointer{0.0, 0.0};
  // Applies a new carrying to the stored pointer and to a drag under way.
  void recarry(std::pair<double, double> carrying);

  // Whether the window shows the face (not a stand-in), and how many times
  // a face was shown, marked on the window for tools that ask.
  bool face_on_screen = false;
  bool face_counted = false;
  std::uint32_t faces_shown = 0;
  // Marks the window each time a full face is on screen, for tools that time
  // the opening and size changes: the property _ZT41_FACE_SHOWN (CARDINAL,
  // the count of faces shown) on the editor's own window, its atom asked of
  // the server once per window.
  void mark_face_shown(xshell::Window& window);
  std::optional<xcb_atom_t> face_atom;
  // Whether the window can be seen, asked at most every 250 ms.
  window::Viewability viewability;
};

} // namespace zt41_plugin::editor
