// The open editor: building it, its sizes and their exchange with the host,
// the frame step and the window events, and what closing releases.
#include "zt41_plugin/editor/panel_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <atomic>
#include <vector>

#include "canvas/blocks.hpp"
#include "hostwire/log.hpp"
#include "zt41_plugin/drive.hpp"
#include "zt41_plugin/snapshot.hpp"
#include "zt41_rt/cores.hpp"

namespace zt41_plugin::editor {

namespace {

double sane_scale(double f) noexcept { return std::isfinite(f) && f > 0 ? f : 1.0; }

std::uint32_t physical_of(double f, std::uint32_t width) noexcept {
  return std::max(round_u32(f * width), 1u);
}

double units_scale(std::uint32_t physical_width) noexcept { return physical_width / FACE_WIDTH; }

settings::Settings read_settings(const std::optional<std::filesystem::path>& path) {
  return path ? settings::Settings::read(*path) : settings::Settings{};
}

} // namespace

namespace {

// Whether a tool asked for the window's face marks (ZT41_MARK_FACE_SHOWN set
// and not "0"), read once: without it the window thread makes no round trip.
bool faces_marked() {
  static const bool asked = [] {
    const char* v = std::getenv("ZT41_MARK_FACE_SHOWN");
    return v != nullptr && *v != 0 && std::string_view(v) != "0";
  }();
  return asked;
}

// The atom of the window's face marks (see `PanelWindow::mark_face_shown`);
// none without a connection or when the server cannot make it.
std::optional<xcb_atom_t> face_mark_atom(xcb_connection_t* c) {
  if (c == nullptr) return std::nullopt;
  static constexpr std::string_view name = "_ZT41_FACE_SHOWN";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  if (atom == nullptr) return std::nullopt;
  const xcb_atom_t a = atom->atom;
  std::free(atom);
  return a;
}

} // namespace

// ---- Building ---------------------------------------------------------------------

namespace {

// The face the last editor closed, when it was drawn for this opening's
// look, lettering and size.
Kept take_kept(const Setup& setup) {
  Kept kept;
  const settings::Settings chosen = read_settings(setup.settings_path);
  kept.key = {static_cast<std::uint8_t>(chosen.skin == settings::Skin::Realistic ? 1 : 0),
              chosen.lettering == settings::Lettering::Large,
              units_scale(physical_of(sane_scale(setup.scale), setup.width)), sane_scale(setup.scale)};
  if (setup.keep) kept.face = setup.keep->take(kept.key);
  return kept;
}

zt41_panel::strip::worn::StripRenderer new_band(double s, const std::shared_ptr<KeyMaterials>& materials) {
  return zt41_panel::strip::worn::StripRenderer(s, zt41_panel::strip::worn::Pictures::built_in(),
                                                [materials] { return materials->get(); });
}

// The kept face's band; none when the face's build is to make it (behind the
// window), made at once otherwise.
std::optional<zt41_panel::strip::worn::StripRenderer> kept_band(Kept& kept, bool build_behind,
                                                                const std::shared_ptr<KeyMaterials>& materials) {
  if (kept.face && kept.face->band) return std::move(kept.face->band);
  if (build_behind && !kept.face) return std::nullopt;
  return new_band(kept.key.scale, materials);
}

} // namespace

KeyboardPrep::KeyboardPrep(double s, zt41_panel::keyboard::MaterialsSource materials,
                           zt41_panel::keyboard::KeyboardScene scene)
    : scale_(s), worn_(scene.worn) {
  std::promise<zt41_panel::keyboard::Renderer> promise;
  drawn_ = promise.get_future();
  // Detached: the thread owns the scene's copy, the materials' source and the
  // stop flag, so the editor never waits for it (a promise's future does not
  // wait as it is dropped).
  std::thread([promise = std::move(promise), stop = stop_, s, materials = std::move(materials), scene]() mutable {
    try {
      zt41_panel::keyboard::Renderer drawn(s, zt41_panel::strip::worn::Pictures::built_in().glass, materials);
      drawn.prepare(scene, stop.get());
      promise.set_value(std::move(drawn));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }).detach();
}

KeyboardPrep::~KeyboardPrep() { stop_->store(true, std::memory_order_relaxed); }

bool KeyboardPrep::ready() const {
  return !drawn_.valid() || drawn_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::optional<zt41_panel::keyboard::Renderer> KeyboardPrep::take() {
  if (!drawn_.valid()) return std::nullopt;
  return drawn_.get();
}

void KeyMaterials::start() {
  const std::lock_guard lock(mutex_);
  if (decoded_.valid()) return;
  try {
    // Detached, its result in the promise's state: the last holder of the
    // result does not wait for the decode (an editor closing meanwhile).
    std::promise<zt41_panel::keyboard::Materials> promise;
    std::shared_future<zt41_panel::keyboard::Materials> decoded = promise.get_future().share();
    std::thread([promise = std::move(promise)]() mutable {
      try {
        promise.set_value(zt41_panel::keyboard::Materials::built_in());
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    }).detach();
    decoded_ = std::move(decoded);
  } catch (const std::system_error&) {
    // No thread to decode them behind: the first to ask decodes them.
    decoded_ = std::async(std::launch::deferred, &zt41_panel::keyboard::Materials::built_in).share();
  }
}

zt41_panel::keyboard::Materials KeyMaterials::get() {
  start();
  std::shared_future<zt41_panel::keyboard::Materials> decoded;
  {
    const std::lock_guard lock(mutex_);
    decoded = decoded_;
  }
  return decoded.get();
}

Editing::Editing(Setup setup) : Editing(setup, take_kept(setup)) {}

Editing::Editing(Setup& setup, Kept kept)
    : renderer(kept.face ? std::move(kept.face->panel)
                         : zt41_panel::render::Renderer::blank(kept.key.look, kept.key.lettering, kept.key.scale,
                                                               kept.key.factor)),
      strip_scene(zt41_panel::strip::StripScene::default_()),
      strip_renderer(kept_band(kept, setup.build_behind, key_materials)),
      drawer_renderer(units_scale(physical_of(sane_scale(setup.scale), setup.width))),
      keep(std::move(setup.keep)),
      build_behind(setup.build_behind),
      shown(kept.face ? Showing::kept() : Showing::cold()),
      learning(setup.clock),
      browser(std::move(setup.library), setup.params->preset, setup.clock),
      update(setup.fetch ? std::move(*setup.fetch) : update::Update::Fetch([](int out) { return update::curl(out); }),
             setup.open_page ? std::move(*setup.open_page)
                             : update::Update::OpenPage([](std::string_view a) { return update::browse(a); }),
             setup.clock),
      settings_path(setup.settings_path),
      link(setup.link ? std::move(setup.link)
                      : Link::make({std::move(setup.context), setup.notes, nullptr, setup.params->resizing,
                                    setup.params->midi_map, nullptr})),
      context(link),
      params(std::move(setup.params)),
      meters(std::move(setup.meters)),
      freq_knobs(editor::freq_knobs(*params)),
      scale(sane_scale(setup.scale)),
      width(setup.width),
      physical_width(physical_of(sane_scale(setup.scale), setup.width)),
      clock(std::move(setup.clock)),
      screen(std::move(setup.screen)),
      default_width(std::move(setup.default_width)),
      spread_ultra(std::move(setup.spread_ultra)) {
  // 1. The face: the one the last editor closed when it was drawn for this
  // look, lettering and size, else built by the first `draw` (a sketch of it
  // first, see `Shows`).
  opened_at = now();
  // 2. The window opens without the drawer, at the height the panel flag asks.
  browser.on_change([p = params] { p->report_unsaved_change(); });
  const bool panel = editor_panel();
  params->drawer_open->store(false);
  params->panel_applied->store(panel);
  set_window_tall(panel);
  width_applied = editor_width();
  params->resizing->opening(view());
  // 3. The settings, and the frequency dials' law from them.
  if (settings_path) {
    auto [loaded, problem] = settings::Settings::load(*settings_path);
    settings = loaded;
    if (problem) tell_settings(*this, "Settings not read, defaults in use: " + *problem);
  }
  params->hardware_dials->store(settings.frequency_dials == settings::FrequencyDials::Hardware);
  // 4. The drawn keyboard is shown only when the user chose it.
  keyboard_view = settings.keyboard_view == settings::KeyboardView::Keyboard;
  playing = Playing(std::move(setup.notes), std::min<std::uint8_t>(settings.keyboard_root, 84), keyboard_view);
  playing.gate = link;
  // 5. Every gesture of the editor goes through `watched`.
  watched = std::make_shared<Watched>(*params, context);
  // 8. The audio thread feeds the meters while an editor watches them.
  meters->watchers.fetch_add(1, std::memory_order_relaxed);
  for (auto& lane : meters->lanes) lane.store(0, std::memory_order_relaxed);
  meters->output.store(0, std::memory_order_relaxed);
}

Editing::~Editing() {
  let_go_pictures();
  // A learn armed in this window ends with it; a closed window's ended with
  // the close (a window opened since may have armed one of its own).
  // A controller the audio thread took for it is kept, also when it already
  // disarmed the learn.
  learn::MidiMap& map = *params->midi_map;
  (void)link->while_linked([&] {
    (void)learning.poll(map);
    if ((map.armed.load(std::memory_order_acquire) & 0xffu) != 0) learning.cancel(map);
  });
  learning.close_menu();
  // Through the link: a closed window's reach nothing (its close ended the
  // gestures and released the notes); a window whose server went away ends
  // them here.
  end_gestures();
  meters->watchers.fetch_sub(1, std::memory_order_relaxed);
  release_notes();
}

void Editing::let_go_pictures() {
  if (pictures_gone) return;
  pictures_gone = true;
  // A face still being built is not waited for: it stops at its next step
  // and ends on its own thread, holding nothing of this window's.
  zt41_panel::render::Building::let_go(building.drop());
  keyboard_prep.cancel();
  // The face is kept for the next opening in this process.
  if (keep && face_ready()) keep->park(zt41_panel::render::Face{std::move(renderer), std::move(strip_renderer)});
  strip_renderer.reset();
  composed.reset();
  damage.reset();
  shown = Showing::kept();
}

// ---- Shared flags ------------------------------------------------------------------

bool Editing::window_tall() const noexcept { return params->panel_shown->load(); }
void Editing::set_window_tall(bool tall) noexcept { params->panel_shown->store(tall); }
bool Editing::editor_panel() const noexcept { return params->editor_panel->load(); }
bool Editing::panel_applied() const noexcept { return params->panel_applied->load(); }
bool Editing::drawer_open() const noexcept { return params->drawer_open->load(); }
std::uint32_t Editing::editor_width() const noexcept { return params->editor_width->load(); }
bool Editing::resize_follows() const { return context->resize_response_will_follow(); }

resizing::View Editing::view() const {
  // The width value the window acted on: a state loaded meanwhile is not yet
  // what it shows.
  return {width, width_applied, window_tall(), editor_panel(), panel_applied(), browser.is_open()};
}

std::uint32_t Editing::width_for(std::uint32_t chosen) const {
  return window_width(chosen, default_width.get(), screen, scale);
}

void Editing::release_notes() { playing.release(); }

void Editing::forget_pointer_note() {
  playing.pointer(false, 0);
  playing.hovered_key.reset();
}

std::uint32_t Editing::physical_height() const noexcept {
  return std::max(round_u32(scale * logical_height(width, window_tall())), 1u);
}

const canvas::Picture& Editing::frame() const noexcept { return composed ? *composed : renderer.frame(); }

std::vector<learning::SizeEntry> Editing::sizes() const {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> usable;
  if (screen) {
    if (const auto measured = screen(scale)) usable = std::pair{round_u32(measured->first), round_u32(measured->second)};
  }
  return size_entries(usable, window_tall());
}

void Editing::rescale() {
  const double s = units_scale(physical_width);
  if (build_behind) {
    // The face at the new size is built behind; the last frame, scaled,
    // stands in until it is done.
    shown.size_changed(std::exchange(composed, std::nullopt));
  } else {
    renderer.rescale(s, scale);
  }
  if (strip_renderer) strip_renderer->rescale(s);
  drawer_renderer.rescale(s);
  composed.reset();
}

void Editing::face_taken() {
  shown.face_taken();
  // The drawn keyboard's pictures are decoded behind from now on, so its
  // first appearance does not wait for them.
  key_materials->start();
}

bool Editing::put_face(std::optional<zt41_panel::render::Renderer> built) {
  if (!built) return false;
  renderer = std::move(*built);
  composed.reset();
  face_taken();
  return true;
}

bool Editing::build_at_once(const zt41_panel::render::FaceKey& key) {
  return put_face(zt41_panel::render::Renderer::build(key.look, key.lettering, key.scale, key.factor, scene,
                                                      zt41_panel::render::build_threads()));
}

bool Editing::take_face() {
  using zt41_panel::render::Building;
  // A cancelled build is dropped once it has ended (the window thread never
  // waits for one); the band handed to it comes back.
  if (const std::unique_ptr<Building> ended = building.ended(); ended && !strip_renderer)
    strip_renderer = ended->take_band();
  const zt41_panel::render::FaceKey key{renderer.look(), renderer.lettering(), units_scale(physical_width), scale};
  // A face already drawn at this size (a new look drawn at once, or a size
  // changed back) needs no build.
  if (!renderer.frame().empty() && zt41_panel::render::key_of(renderer) == key) {
    building.cancel();
    face_taken();
    return true;
  }
  if (!build_behind) return build_at_once(key);
  // An opening that found no face kept takes one parked since: an editor
  // closed just before it parks its face once its thread has ended the frame
  // it was in, after the host's close returned. Until then, while editors
  // closed still end their work, no build starts (a face built for nothing
  // takes every core for a while), at most PARK_WAIT; a build begun
  // meanwhile is cancelled.
  static constexpr auto PARK_WAIT = std::chrono::milliseconds(1000);
  const bool opening = shown.shows() == Shows::Nothing || shown.shows() == Shows::Sketch;
  if (opening && keep) {
    if (keep->holds()) {
      if (std::optional<zt41_panel::render::Face> parked = keep->take(key)) {
        building.cancel();
        if (parked->band && !strip_renderer) strip_renderer = std::move(parked->band);
        return put_face(std::move(parked->panel));
      }
    }
    if (!building && xshell::WindowHandle::ending() > 0 && now() - opened_at < PARK_WAIT) return false;
  }
  // A new size cancels the build of the old one.
  if (building && !(building->key() == key)) building.cancel();
  if (!building) {
    // At most one build runs: the one for this size waits until the
    // cancelled one has ended (it stops between layers); nor does one start
    // while the builds of editors closed meanwhile still end theirs, nor
    // while two builds of other editors run (a closed window lets its build
    // go only once its thread has ended the frame it was in, after the
    // host's close returned).
    if (!building.free() || !Building::may_start() || Building::running() >= Building::LET_GO_LIMIT) return false;
    // The lower band is prepared at the face's scale beside the face (its
    // layers cost as much as the face, too long for the window thread): one
    // not yet drawn (a cold opening's) is made there, one drawn (it holds the
    // drops' state) is handed over and comes back with the face, or from a
    // cancelled build.
    const bool sketching = shown.shows() == Shows::Nothing || shown.shows() == Shows::Sketch;
    zt41_panel::render::BandMaker band;
    std::shared_ptr<std::optional<zt41_panel::strip::worn::StripRenderer>> handed;
    if (strip_renderer) {
      handed = std::make_shared<std::optional<zt41_panel::strip::worn::StripRenderer>>(std::move(strip_renderer));
      strip_renderer.reset();
      band = [handed](double at) {
        std::optional<zt41_panel::strip::worn::StripRenderer> b = std::move(*handed);
        handed->reset();
        if (b) b->rescale(at);
        return b;
      };
    } else if (sketching) {
      band = [materials = key_materials](double at) { return std::optional(new_band(at, materials)); };
    }
    // With no picture to scale (a cold opening), a sketch of the face (its
    // background) at a quarter of the scale, at most SKETCH_WIDTH pixels
    // wide, is drawn first, in a small part of the time.
    std::optional<double> sketch;
    if (shown.shows() == Shows::Nothing) sketch = std::min(key.scale / 4, SKETCH_WIDTH / FACE_WIDTH);
    // Keys to be shown with the face are drawn with these pictures.
    if (keyboard_view && window_tall()) key_materials->start();
    try {
      building.start(
          std::make_unique<Building>(key, scene, zt41_panel::render::build_threads(), std::move(band), sketch));
    } catch (const std::system_error& e) {
      // No thread to build behind: the face is built at once, as without a window.
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        hostwire::log::error(std::string("zt41_plugin::editor: The face is built at once: ") + e.what());
      if (handed && *handed) strip_renderer = std::move(*handed);
      return build_at_once(key);
    }
  }
  // A sketch handed out is shown by now (the window says so sooner).
  if (shown.picture()) building->sketch_shown();
  if (!building->ready()) return false;
  // Keys to be shown with the face come with it. Asked here, where the build
  // is known to be done: the build may end at any moment between an earlier
  // look and this one.
  if (face_waits_for_keyboard()) return false;
  const std::unique_ptr<Building> done = building.release();
  if (std::optional<zt41_panel::strip::worn::StripRenderer> band = done->take_band(); band && !strip_renderer)
    strip_renderer = std::move(band);
  return put_face(done->take());
}

bool Editing::keyboard_shown() const noexcept { return keyboard_view && (!build_behind || shown.keys()); }

bool Editing::keyboard_ready(const zt41_panel::keyboard::KeyboardScene& keys) {
  // Without a window (tools, tests) the band draws its keyboard at once.
  if (!build_behind) return true;
  // A cancelled drawing is dropped once it has ended.
  (void)keyboard_prep.ended();
  // On a cold opening the band comes with the face: keys to be shown with
  // the face begin once the first picture is on screen (or the face is done,
  // when nothing shows one), and wait for that band.
  if (!strip_renderer && !face_ready() &&
      !(keyboard_view && window_tall() && (shown.picture() || (building && building->ready()))))
    return false;
  if (!strip_renderer && building && building->ready() && building->key().scale == units_scale(physical_width))
    strip_renderer = building->take_band();
  zt41_panel::strip::worn::StripRenderer* const strip =
      strip_renderer ? &*strip_renderer : face_ready() ? &lower_band() : nullptr;
  const double s = strip ? strip->scale() : units_scale(physical_width);
  if (strip && strip->keyboard().drawn(keys.worn)) {
    keyboard_prep.cancel();
    return true;
  }
  if (keyboard_prep && !keyboard_prep->for_(s, keys.worn)) keyboard_prep.cancel();
  // A new look chosen while the band shows the keys: the face was just drawn
  // at once in it, and the keys are drawn with it rather than replaced by the
  // controls for a while.
  if (keyboard_view && face_ready() && strip_scene.keyboard && strip_scene.keyboard->worn != keys.worn) {
    keyboard_prep.cancel();
    return true;
  }
  if (!keyboard_prep) {
    // Started once the face is in place (the face's build comes first),
    // or beside its build when the band is to show the keys with it.
    if (!face_ready() && !(keyboard_view && window_tall())) return false;
    // One drawing at a time: the next begins once the cancelled one has ended.
    if (!keyboard_prep.free()) return false;
    // Drawn without held keys or pressed buttons: the band redraws only what
    // the scene it shows first differs in.
    zt41_panel::keyboard::KeyboardScene plain = keys;
    plain.held.reset();
    plain.pressed.reset();
    try {
      keyboard_prep.start(
          std::make_unique<KeyboardPrep>(s, [materials = key_materials] { return materials->get(); }, plain));
    } catch (const std::system_error& e) {
      // No thread to draw it behind: it is drawn at once, as without a window.
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        hostwire::log::error(std::string("zt41_plugin::editor: The keyboard is drawn at once: ") + e.what());
      return true;
    }
    return false;
  }
  if (!keyboard_prep->ready() || !strip) return false;
  std::optional<zt41_panel::keyboard::Renderer> drawn = keyboard_prep.release()->take();
  return drawn && strip->adopt_keyboard(std::move(*drawn)) && strip->keyboard().drawn(keys.worn);
}

bool Editing::face_waits_for_keyboard() const {
  // The band of this frame is without the keys while they are drawn behind
  // (they may be done by now: the next frame takes them), or not yet begun
  // (the band they are drawn with came with the face: the next frame begins
  // them).
  return build_behind && keyboard_view && window_tall() && !strip_scene.keyboard &&
         (keyboard_prep || !strip_renderer) && building && building->ready();
}

const canvas::Picture* Editing::stand_in_source() {
  if (const canvas::Picture* shown_now = shown.picture()) return shown_now;
  if (!building) return nullptr;
  // Nothing is on screen yet: the sketch is due in a few tens of
  // milliseconds, and showing it at once beats waiting for the next frame.
  if (shown.wait_for_sketch()) building->wait_sketch(SKETCH_WAIT, closing);
  std::optional<zt41_panel::render::Renderer> sketch = building->take_sketch();
  if (!sketch) return nullptr;
  shown.sketch_drawn(sketch->frame());
  return shown.picture();
}

const canvas::Picture* Editing::stand_in(std::uint32_t w, std::uint32_t h) {
  if (stand_in_source() == nullptr) return nullptr;
  return shown.scaled_to(static_cast<int>(w), static_cast<int>(h));
}

void Editing::ready_frame() {
  // A window closed shows no face: its memory is not made.
  if ((shown.shows() != Shows::Sketch && shown.shows() != Shows::StandIn) || (closing && closing())) return;
  const int w = static_cast<int>(physical_width), h = static_cast<int>(physical_height());
  if (const canvas::Picture* spare = shown.spare(); spare && spare->width() == w && spare->height() == h) return;
  // Made, its memory mapped, while nothing else is drawn on this thread;
  // in bands of rows, so that a window closing does not wait for all of it
  // (the rest is mapped at its first use).
  auto made = canvas::Picture::make(w, h);
  if (!made) return;
  made->flush();
  const int band = std::max(1, static_cast<int>((std::size_t{1} << 20) / static_cast<std::size_t>(made->stride())));
  for (int y = 0; y < h && !(closing && closing()); y += band)
    canvas::populate(made->row(y), static_cast<std::size_t>(made->stride()) * static_cast<std::size_t>(std::min(band, h - y)));
  shown.keep_spare(std::move(*made));
}

zt41_panel::strip::worn::StripRenderer& Editing::lower_band() {
  if (!strip_renderer) strip_renderer = new_band(units_scale(physical_width), key_materials);
  return *strip_renderer;
}

void Editing::show_release_notes(whats_new::Notes notes_to_show) {
  notes_view = std::move(notes_to_show).view();
  const double s = units_scale(physical_width);
  notes_view->fit(renderer.fonts(), renderer.lettering(), physical_height() / s);
  wheel_rest = 0;
  composed.reset();
}

void Editing::set_drawer(bool open) { browser.show(open, *params); }

// ---- Sizes -------------------------------------------------------------------------

void Editing::reconcile_resize() {
  resizing::Resizing& resizing = *params->resizing;
  resizing.finish(view());
  const std::optional<resizing::View> restore = resizing.take_restore();
  if (!restore || *restore == view()) return;
  if (!std::isfinite(scale) || restore->window_width != width ||
      physical_of(scale, restore->window_width) != physical_width) {
    width = restore->window_width;
    physical_width = physical_of(scale, width);
    rescale();
  }
  // What a state loaded since holds stays, for the frame to follow.
  if (editor_width() == width_applied) params->editor_width->store(restore->editor_width);
  width_applied = restore->editor_width;
  set_window_tall(restore->panel_shown);
  if (editor_panel() == panel_applied()) params->editor_panel->store(restore->editor_panel);
  params->panel_applied->store(restore->panel_applied);
  set_drawer(restore->drawer_open);
  drawer_followed = restore->drawer_open;
  params->drawer_open->store(restore->drawer_open);
  if (!restore->panel_shown) forget_pointer_note();
  typed.reset();
  typed_target.reset();
  strip_scene.hover.reset();
  hovered.reset();
  learning.fit_menu(renderer.fonts(), {0, 0, FACE_WIDTH, restore->panel_shown ? TALL_HEIGHT : COMPACT_HEIGHT});
  composed.reset();
  follow_pending = true;
}

bool Editing::set_panel_height(bool tall) {
  const bool was = window_tall();
  set_window_tall(tall);
  if (was == tall) return true;
  resizing::Resizing& resizing = *params->resizing;
  const std::uint64_t number = resizing.issue(width, logical_height(width, tall));
  if (!context->request_resize()) {
    resizing.answer(number, false);
    set_window_tall(was);
    return false;
  }
  if (!resize_follows()) resizing.answer(number, true);
  if (!tall) forget_pointer_note();
  follow_pending = true;
  composed.reset();
  return true;
}

void Editing::toggle_panel() {
  reconcile_resize();
  const bool tall = !window_tall();
  if (!set_panel_height(tall)) return;
  params->editor_panel->store(tall);
  params->report_unsaved_change();
  params->panel_applied->store(tall);
  typed.reset();
  typed_target.reset();
  hovered.reset();
  strip_scene.hover.reset();
  set_drawer(false);
  learning.close_menu();
  follow_drawer();
  params->resizing->finish(view());
}

void Editing::follow_drawer() {
  const bool open = browser.is_open();
  if (open == drawer_followed) return;
  drawer_followed = open;
  params->drawer_open->store(open);
  // The drawer covers the drawn keyboard.
  if (open) release_notes();
  if (!set_panel_height(open || editor_panel())) {
    if (open) {
      set_drawer(false);
      drawer_followed = false;
      params->drawer_open->store(false);
    } else {
      if (!params->editor_panel->exchange(true)) params->report_unsaved_change();
      params->panel_applied->store(true);
    }
  }
  composed.reset();
  params->resizing->finish(view());
}

// ---- The window ------------------------------------------------------------------

namespace {

// The setup with its link: the one given, else one made around the context
// (with the host's keys the window takes).
Setup linked(Setup setup, const std::shared_ptr<HostKeys>& keys) {
  if (!setup.link)
    setup.link = Link::make({std::move(setup.context), setup.notes, keys, setup.params->resizing,
                             setup.params->midi_map, nullptr});
  setup.context = setup.link;
  return setup;
}

} // namespace

PanelWindow::PanelWindow(xshell::Window& window, Setup setup, std::shared_ptr<HostKeys> keys)
    : editing(linked(std::move(setup), keys)), host_keys(std::move(keys)) {
  const std::uint32_t h = logical_height(editing.width, editing.window_tall());
  window_size = {editing.width, h};
  window_taken = window_size;
  surface_size = {editing.physical_width, std::max(round_u32(editing.scale * h), 1u)};
  surface.emplace(window, surface_size.first, surface_size.second);
  // The window outlives its handler.
  editing.closing = [&window] { return window.closing(); };
  give_back_buffers.window = &window;
}

PanelWindow::GiveBackBuffers::~GiveBackBuffers() {
  const auto give_back = [] { canvas::BlockCache::shared().release(); };
  if (window != nullptr) window->after_close(give_back);
  else give_back();
}

PanelWindow::~PanelWindow() {
  // The host's keys are the host's again (after the close the link refuses:
  // the close gave them back, and a window opened since may want them).
  editing.link->want_keys(false);
  // The presenter (its buffer, its watch's thread and connection) is freed
  // once the handler is gone, before the window's connection.
  if (surface && give_back_buffers.window != nullptr) {
    auto left = std::make_shared<std::optional<window::Surface>>(std::move(surface));
    surface.reset();
    give_back_buffers.window->after_close([left] { left->reset(); });
  }
  // What waits for a file lock is finished after the close, once the
  // window's memory is freed.
  if (give_back_buffers.window != nullptr) finish_after_close(*give_back_buffers.window, editing);
}

void PanelWindow::resize_surface() {
  if (surface) surface->resize(surface_size.first, surface_size.second);
}

void PanelWindow::present(bool whole) {
  if (!surface) return;
  if (!editing.face_ready()) {
    // Until the face at this size is drawn, the stand-in, whole, scaled
    // straight into the window's buffer; nothing before there is one (the
    // window keeps what it shows).
    const canvas::Picture* from = editing.stand_in_source();
    if (from == nullptr) return;
    editing.shown.presented();
    surface->present_scaled(surface_size.first, surface_size.second, *from);
    last_present = editing.now();
    face_on_screen = false;
    // The face's build takes every core from now on.
    if (editing.building) editing.building->sketch_shown();
    return;
  }
  const canvas::Picture* sources[1] = {&editing.frame()};
  std::optional<std::span<const Damage>> rects;
  if (!whole && editing.damage) rects = std::span<const Damage>(*editing.damage);
  surface->present(surface_size.first, surface_size.second, sources, rects);
  last_present = editing.now();
  face_on_screen = true;
}

void PanelWindow::on_frame(xshell::Window& window) {
  Editing& e = editing;
  // 0. The sizes the presenter's watch gave the window meanwhile.
  note_given(window);
  // 1. Keys lost to a full host-key queue: every note typed is released first.
  if (host_keys && host_keys->overflow.exchange(false)) {
    e.release_notes();
    (void)host_keys->take();
  }
  // 2. The host's keys, without the twins the window delivered too, in the
  // order typed; then the window keys a hole no longer holds.
  KeyTwins::Keys keys;
  if (host_keys)
    for (const xshell::KeyEvent& event : host_keys->take()) key_twins.from_host(event, e.now(), keys);
  key_twins.settle(e.now(), keys);
  for (const xshell::KeyEvent& event : keys) key(window, event);
  // 3. A width asked for by the resize corner or the size menu, or the one
  // a state the host loaded since the last frame carries. The state is the
  // newer of the two: a width read with it (the window's thread held while
  // the user dragged and the host loaded after) gives way; a drag going on
  // asks again with its next step.
  const std::optional<std::uint32_t> asked = std::exchange(e.requested_width, std::nullopt);
  if (e.editor_width() != e.width_applied) {
    follow_loaded(window);
  } else if (asked) {
    e.reconcile_resize();
    request_width(window, *asked);
  }
  // 4. A size held for the host's window is taken once that has it (or the
  // wait ran out); a refusal answered since takes it back (at the frame's
  // settling, step 6).
  follow(window);
  if (held && hold_over(window)) {
    const std::optional<std::pair<std::uint32_t, std::uint32_t>> parent = window.parent_size();
    if (held->fitted && parent && *parent != held->physical) taken_early = Early{held->physical, e.now()};
    take_size(window);
  }
  // 5. The release notes, once the window can be seen; then what waits for
  // the settings file's lock while another process holds it (tried again
  // each frame, never waited for).
  if (!e.notes_claimed && viewability.visible(window.id(), e.now())) claim_notes();
  retry_settings(e);
  // 6.
  const bool changed = e.draw();
  follow(window);
  keyboard(window);
  // 7. Present. A size the face is drawn for already (the height of a
  // window whose width stays) is taken by the window only now, with the
  // frame composed for it shown right after.
  bool shown = false;
  if (const auto due = std::exchange(window_due, std::nullopt)) {
    const canvas::Picture* sources[1] = {&e.frame()};
    if (e.face_ready() && surface && surface->write(surface_size.first, surface_size.second, sources)) {
      resize_and_show(window, due->first, due->second);
      face_on_screen = true;
      shown = true;
    } else {
      resize_window(window, due->first, due->second);
    }
  }
  const Instant now = e.now();
  const bool stale = !last_present || now - *last_present >= STALE_PRESENT;
  const bool size_holds = !sized_at || now - *sized_at >= SIZE_HOLDS;
  if (shown || (held && !last_present)) {
    // The window keeps its size and the picture it shows; the buffer is
    // laid out for the size held.
  } else if (!e.face_ready()) {
    // A new stand-in is shown at once.
    if (!window.closing() && e.stand_in_source() != nullptr && (e.shown.fresh() || stale)) present(true);
    // With the first stand-in on screen and the size held, the frame the
    // first face is composed into.
    if (last_present && size_holds) e.ready_frame();
  } else if (changed && !stale) {
    present(false);
  } else if (stale) {
    present(true);
  }
  // The first frame of this size is shown (drawn in bands, see
  // `window::Surface::present_scaled`): the buffer is mapped for the next
  // ones while the face is built, once the size holds.
  if (last_present && surface && !surface->mapped() && size_holds) surface->prefault();
  if (face_on_screen && !face_counted) {
    face_counted = true;
    ++faces_shown;
    if (faces_marked()) mark_face_shown(window);
  }
  if (!face_on_screen) face_counted = false;
  // 8. The AUTO GAIN curve of a sound changed through the editor.
  ask_curve();
  // 9. Requests for the host's thread whose wake could not be asked.
  if (e.link) e.link->poll();
}

void PanelWindow::mark_face_shown(xshell::Window& window) {
  xcb_connection_t* const c = window.connection();
  if (c == nullptr || window.id() == 0) return;
  if (!face_atom) face_atom = face_mark_atom(c);
  if (!face_atom) return;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window.id(), *face_atom, XCB_ATOM_CARDINAL, 32, 1, &faces_shown);
  xcb_flush(c);
}

void PanelWindow::request_width(xshell::Window& window, std::uint32_t w) {
  Editing& e = editing;
  if (w == e.width) return;
  const std::uint32_t old = e.params->editor_width->exchange(w);
  if (ask_size(window, w, true)) {
    e.width_applied = w;
    if (old != w) e.params->report_unsaved_change();
  } else {
    e.params->editor_width->store(old);
  }
  e.params->resizing->finish(e.view());
}

void PanelWindow::follow_loaded(xshell::Window& window) {
  Editing& e = editing;
  if (e.editor_width() == e.width_applied) return;
  // The host's answers to what the window asked before are settled first
  // (a restore keeps the loaded values).
  e.reconcile_resize();
  const std::uint32_t loaded = e.editor_width();
  const std::uint32_t before = std::exchange(e.width_applied, loaded);
  const std::uint32_t w = e.width_for(loaded);
  // The window has that width: a lower panel the state changed is the
  // frame's to follow (see `Editing::draw`).
  if (w == e.width) {
    e.params->resizing->finish(e.view());
    return;
  }
  const bool panel = e.editor_panel();
  const bool panel_before = e.panel_applied();
  const bool tall_before = e.window_tall();
  const bool tall = panel || e.browser.is_open();
  e.set_window_tall(tall);
  e.params->panel_applied->store(panel);
  // The picture on screen stands in for the new size only at its own shape.
  if (ask_size(window, w, tall == tall_before)) {
    if (tall_before && !tall) e.forget_pointer_note();
  } else {
    // Refused: the window stays as it is, and so does what it tells the host.
    e.width_applied = before;
    e.params->editor_width->store(before);
    e.set_window_tall(tall_before);
    e.params->panel_applied->store(panel_before);
    e.params->editor_panel->store(panel_before);
  }
  e.params->resizing->finish(e.view());
}

bool PanelWindow::ask_size(xshell::Window& window, std::uint32_t w, bool stand_in) {
  Editing& e = editing;
  sized_at = e.now();
  resizing::Resizing& resizing = *e.params->resizing;
  const std::uint64_t number = resizing.issue(w, logical_height(w, e.window_tall()));
  if (stand_in) prepare_size(window, w);
  else prepared.reset();
  if (e.context->request_resize()) {
    if (!e.resize_follows()) resizing.answer(number, true);
    e.width = w;
    e.follow_pending = true;
    return true;
  }
  resizing.answer(number, false);
  // The buffer laid out for the size refused goes back to the window's.
  if (std::exchange(prepared, std::nullopt)) {
    staged_for.reset();
    resize_surface();
    last_present.reset();
  }
  return false;
}

void PanelWindow::prepare_size(xshell::Window& window, std::uint32_t w) {
  prepared.reset();
  staged_for.reset();
  const std::uint32_t h = logical_height(w, editing.window_tall());
  const std::pair physical{physical_of(editing.scale, w), physical_of(editing.scale, h)};
  const std::optional<std::pair<std::uint32_t, std::uint32_t>> parent = window.parent_size();
  // Only for a host whose window has the editor's size (it sizes it to the
  // editor's), and a picture on screen to scale.
  if (!surface || !surface->shown_any() || !std::isfinite(editing.scale) || physical == surface_size || !parent ||
      *parent != std::pair{physical_of(editing.scale, window_taken.first), physical_of(editing.scale, window_taken.second)})
    return;
  const canvas::Picture* from = editing.face_ready() ? &editing.frame() : editing.stand_in_source();
  if (from == nullptr) return;
  surface->resize(physical.first, physical.second);
  prepared = physical;
  // Scaled in the server from its copy of the frame on screen (a full frame
  // scaled and sent from here would hold the request for tens of
  // milliseconds); drawn and sent from here where it cannot be.
  if (!surface->stage_scaled()) {
    if (!surface->draw_scaled(physical.first, physical.second, *from)) return;
    surface->stage();
  }
  staged_for = std::pair{w, h};
  surface->take_when(window.parent_id(), physical);
}

void PanelWindow::claim_notes() {
  Editing& e = editing;
  e.notes_claimed = true;
  if (!e.settings_path) return;
  auto claimed = settings::try_claim_release_notes(*e.settings_path, whats_new::RUNNING);
  if (!claimed && claimed.error().busy) {
    // Another process holds the lock: claimed at a later frame.
    e.notes_claimed = false;
  } else if (!claimed) {
    hostwire::log::info("zt41_plugin::editor: Could not keep What's New history: " + claimed.error().text);
  } else if (*claimed) {
    e.show_release_notes(std::move(**claimed));
  }
}

void PanelWindow::ask_curve() {
  Editing& e = editing;
  if (e.gesture || e.resize_drag || e.playing.pointer_note || e.scroll) return;
  // A closed window asks nothing of the sound.
  if (!e.link->linked()) return;
  if (!e.watched->dirty.exchange(false)) return;
  const params::Zt41Params& p = *e.params;
  const float drive_normalized = e.watched->drive.load(std::memory_order_acquire);
  const float auto_gain_normalized = e.watched->auto_gain.load(std::memory_order_acquire);
  const double drive = std::isfinite(drive_normalized)
                           ? p.drive.preview_plain(drive_normalized)
                           : p.drive.value();
  const bool auto_gain = std::isfinite(auto_gain_normalized) ? auto_gain_normalized >= 0.5f : p.auto_gain.value();
  if (!auto_gain || !(drive > 0)) return;
  const float drive_plain = static_cast<float>(drive);
  const auto reader = [&](const hostwire::params::FloatParam& param) noexcept {
    return &param == &p.drive ? drive_plain : param.value();
  };
  engine::Controls controls = snapshot::controls_with(p, reader);
  controls.auto_gain = true;
  p.drive_curve.store->ask(drive::sound(controls), controls);
}

void PanelWindow::follow(xshell::Window& window) {
  if (!editing.follow_pending) return;
  editing.follow_pending = false;
  const std::uint32_t h = logical_height(editing.width, editing.window_tall());
  if (std::pair{editing.width, h} == window_size) return;
  window_size = {editing.width, h};
  const std::pair physical{physical_of(editing.scale, editing.width), physical_of(editing.scale, h)};
  window_due.reset();
  // The picture is laid out for the new size at once (the face for it built
  // behind); the window takes the size now, or once the host's window has it.
  if (physical != surface_size || !std::isfinite(editing.scale) || !last_present) {
    surface_size = physical;
    if (!std::isfinite(editing.scale) || physical.first != editing.physical_width) {
      editing.physical_width = physical.first;
      editing.rescale();
    }
    // A buffer laid out (and its picture staged) before the host was asked
    // is kept.
    if (std::exchange(prepared, std::nullopt) != physical) {
      staged_for.reset();
      resize_surface();
    }
    last_present.reset();
    // The face at the new size, once shown, is a new face on screen.
    face_on_screen = false;
  }
  if (hold(window)) {
    if (staged_for != window_size) stage_stand_in(window);
    return;
  }
  take_size(window);
}

void PanelWindow::stage_stand_in(xshell::Window& window) {
  staged_for.reset();
  if (editing.face_ready() || !surface || !surface->shown_any()) return;
  const canvas::Picture* from = editing.stand_in_source();
  if (from == nullptr || !surface->draw_scaled(surface_size.first, surface_size.second, *from)) return;
  surface->stage();
  staged_for = window_size;
  // Shown the moment the host's window has the size, by the presenter's
  // watch, also while this thread is busy with other work.
  if (held && held->fitted) surface->take_when(window.parent_id(), held->physical);
}

namespace {

bool contains(std::pair<std::uint32_t, std::uint32_t> outer, std::pair<std::uint32_t, std::uint32_t> inner) {
  return outer.first >= inner.first && outer.second >= inner.second;
}

} // namespace

bool PanelWindow::hold(xshell::Window& window) {
  const auto physical = [&](std::pair<std::uint32_t, std::uint32_t> logical) {
    return std::pair{physical_of(editing.scale, logical.first), physical_of(editing.scale, logical.second)};
  };
  const std::pair target = physical(window_size);
  const std::optional<std::pair<std::uint32_t, std::uint32_t>> parent = window.parent_size();
  const Instant now = editing.now();
  // How long the sizes rested before this one (none: the first).
  std::optional<std::chrono::steady_clock::duration> rested;
  if (window_size != window_taken) {
    if (size_asked) rested = now - *size_asked;
    size_asked = now;
  }
  // Back at the size the window has, or the host's window at the size
  // already: nothing to wait for.
  if (!parent || window_size == window_taken || *parent == target) {
    held.reset();
    return false;
  }
  // A newer size asked while a host judged to follow its child is checked:
  // only the newest is waited for, until the check ends.
  if (held && held->check) {
    held->physical = target;
    return true;
  }
  // A host's window that follows this one: a step of a drag is taken at
  // once; the first size after a rest is waited for a moment, in case the
  // host answers after all.
  const bool check = host_follows_child;
  if (check && rested && *rested < HOST_SIZE_WAIT) {
    held.reset();
    return false;
  }
  if (held) {
    // A newer size asked during the hold: only the newest is waited for.
    held->physical = target;
    held->until = now + HOST_SIZE_WAIT;
    return true;
  }
  const Instant until = now + (check ? HOST_FOLLOWS_CHECK : HOST_SIZE_WAIT);
  // The host's window has a size this window has or was given (the host
  // sizes its window to the editor's, perhaps a step behind during a drag):
  // the window waits for that size to become the new one. A host's window
  // too small for the new size would cut the window: it waits until it
  // holds it. A larger one (a container with more in it) is not waited for.
  bool fitted = *parent == physical(window_taken) || (window_due && *parent == physical(*window_due));
  for (const auto& asked : asked_sizes) fitted = fitted || *parent == physical(asked);
  if (!fitted && contains(*parent, target)) return false;
  held = Held{target, until, fitted, check};
  return true;
}

bool PanelWindow::hold_over(const xshell::Window& window) const {
  if (!held) return true;
  const std::optional<std::pair<std::uint32_t, std::uint32_t>> parent = window.parent_size();
  return !parent || *parent == held->physical || editing.now() >= held->until ||
         (!held->fitted && contains(*parent, held->physical));
}

void PanelWindow::take_size(xshell::Window& window) {
  held.reset();
  // Back at the size the window has (perhaps given by the presenter's
  // watch, see `note_given`): the next frame presents in full.
  if (window_size == window_taken) return;
  const auto [w, h] = window_size;
  // The buffer holds the frame for this size already (the same physical size).
  if (last_present) {
    resize_window(window, w, h);
    return;
  }
  // With the face drawn for the new size already, the window takes it once
  // the frame is composed (see `on_frame`).
  if (editing.face_ready() && surface && surface->shown_any()) {
    window_due = window_size;
    return;
  }
  // Else the picture of the new size is drawn before the window takes that
  // size and shown right after it (the two requests go out together), so
  // the window never shows the old frame cut or background beside it.
  // The stand-in drawn and sent when the hold began is shown as it is; the
  // presenter's watch may have shown it already, with the size.
  const bool staged = std::exchange(staged_for, std::nullopt) == window_size;
  if (staged && surface && surface->taken()) {
    note_given(window);
    if (asked_sizes.empty() || asked_sizes.back() != window_size) note_asked(window_size);
    window_taken = window_size;
    last_present = editing.now();
    editing.shown.presented();
    face_on_screen = false;
    if (editing.building) editing.building->sketch_shown();
    return;
  }
  bool drawn = staged && !editing.face_ready();
  if (!drawn) {
    const canvas::Picture* from = nullptr;
    if (!editing.face_ready() && surface && surface->shown_any()) from = editing.stand_in_source();
    drawn = from != nullptr && surface->draw_scaled(surface_size.first, surface_size.second, *from);
  }
  if (!drawn) {
    resize_window(window, w, h);
    return;
  }
  resize_and_show(window, w, h);
  editing.shown.presented();
  face_on_screen = false;
  if (editing.building) editing.building->sketch_shown();
}

void PanelWindow::resize_and_show(xshell::Window& window, std::uint32_t width, std::uint32_t height) {
  // The server takes the two with no other client's request between them
  // (one that reads the window would see the old frame at the new size);
  // the picture travels to the server before that.
  surface->show_resizing([&] { resize_window(window, width, height); });
  last_present = editing.now();
}

void PanelWindow::resize_window(xshell::Window& window, std::uint32_t width, std::uint32_t height) {
  note_given(window);
  window_taken = {width, height};
  // Its own frame for the new size is shown with it: the server is not to
  // show the last one scaled.
  if (surface) surface->sizing_window();
  note_asked({width, height});
  window.resize(width, height);
}

void PanelWindow::note_asked(std::pair<std::uint32_t, std::uint32_t> size) {
  asked_sizes.push_back(size);
  if (asked_sizes.size() > 16) asked_sizes.pop_front();
}

void PanelWindow::note_given(const xshell::Window& window) {
  if (!surface) return;
  const double s = window.scale();
  for (const auto& [w, h] : surface->given_sizes()) {
    // As the window reports it.
    const std::pair logical{round_u32(w / s), round_u32(h / s)};
    if (asked_sizes.empty() || asked_sizes.back() != logical) note_asked(logical);
    window_taken = logical;
  }
}

PanelWindow::Report PanelWindow::report_of(std::pair<std::uint32_t, std::uint32_t> size) {
  const auto it = std::find(asked_sizes.begin(), asked_sizes.end(), size);
  if (it == asked_sizes.end()) {
    // A size the host gave: every one asked before is past.
    asked_sizes.clear();
    return Report::Given;
  }
  const bool later = std::next(it) != asked_sizes.end();
  asked_sizes.erase(asked_sizes.begin(), std::next(it));
  return later ? Report::Superseded : Report::LastAsked;
}

xshell::Status PanelWindow::on_event(xshell::Window& window, const xshell::Event& event) {
  if (const auto* resized = std::get_if<xshell::Resized>(&event)) {
    note_given(window);
    const std::pair reported{round_u32(resized->logical_width), round_u32(resized->logical_height)};
    const Report report = report_of(reported);
    // The window's report of a size this editor asked for and has since
    // asked to leave again: the window has (or soon has) the later one.
    if (report == Report::Superseded) return xshell::Status::Captured;
    // Its report of the size asked last, come after a newer size was laid
    // out and held for the host's window or due (a host that answers later,
    // from its own thread; a busy machine or server): the window has the
    // size it asked, and takes the newer one as the hold ends.
    if (report == Report::LastAsked && reported != window_size && (held || window_due)) {
      window_taken = reported;
      return xshell::Status::Captured;
    }
    if (reported != window_size) sized_at = editing.now();
    window_size = reported;
    window_taken = window_size;
    window_due.reset();
    // The host sized the window itself: a size held for it is past.
    held.reset();
    const std::pair physical{std::max(resized->physical_width, 1u), std::max(resized->physical_height, 1u)};
    if (physical == surface_size && resized->scale == editing.scale && last_present) return xshell::Status::Captured;
    surface_size = physical;
    if (resized->scale != editing.scale || round_u32(resized->logical_width) != editing.width ||
        physical.first != editing.physical_width) {
      editing.scale = sane_scale(resized->scale);
      editing.width = round_u32(resized->logical_width);
      editing.physical_width = physical.first;
      editing.rescale();
    }
    resize_surface();
    last_present.reset();
    // The window has its new size already (the host sized it): its picture
    // at that size is shown at once, whole, not at the next frame.
    if (!editing.face_ready()) present(true);
    return xshell::Status::Captured;
  }
  if (const auto* parent = std::get_if<xshell::ParentResized>(&event)) {
    note_given(window);
    const std::pair size{parent->physical_width, parent->physical_height};
    // The host's window took the size the window waits for, or, while a
    // host judged to follow its child is checked, a size the window does
    // not have (a container following it takes none but the window's): the
    // host sizes its window itself, and is waited for again.
    const std::pair taken{physical_of(editing.scale, window_taken.first),
                          physical_of(editing.scale, window_taken.second)};
    if (held && (size == held->physical || (held->check && size != taken))) {
      host_follows_child = false;
      // A check under way becomes the full wait.
      if (std::exchange(held->check, false)) held->until = editing.now() + HOST_SIZE_WAIT;
    }
    // One whose window takes a size the window took unanswered follows the
    // window when it does so at once, and answers requests (late) when not.
    if (taken_early && size == taken_early->physical) {
      // Judged by when the server reported the two windows' changes, where
      // the presenter's watch saw both: this thread may have been busy
      // between them (the take itself, a face's build beside it).
      const std::optional<std::chrono::steady_clock::duration> lag =
          surface ? surface->parent_lag(size) : std::nullopt;
      host_follows_child = (lag ? *lag : editing.now() - taken_early->at) <= HOST_FOLLOWS_WITHIN;
      taken_early.reset();
    }
    if (held && hold_over(window)) take_size(window);
    return xshell::Status::Ignored;
  }
  if (std::holds_alternative<xshell::FocusGained>(event)) {
    keyboard(window);
    return xshell::Status::Ignored;
  }
  if (std::holds_alternative<xshell::WillClose>(event)) {
    // The window's last event. After the host's close the link refuses what
    // follows (the close ended the gestures, released the notes and took the
    // host's keys back); a window whose server went away ends them here.
    // Then the pictures go first.
    editing.end_gestures();
    editing.release_notes();
    editing.learning.close_menu();
    editing.let_go_pictures();
    return xshell::Status::Ignored;
  }
  if (std::holds_alternative<xshell::FocusLost>(event)) {
    editing.release_notes();
    editing.end_gestures();
    editing.learning.close_menu();
    keyboard(window);
    return xshell::Status::Ignored;
  }
  if (std::holds_alternative<xshell::RedrawRequested>(event)) {
    // The server holds the frame shown: it is copied back, with nothing
    // drawn here (a stand-in is scaled again in tens of milliseconds, the
    // exposed part black meanwhile: a host's window growing over a window
    // that took its size first).
    if (last_present && !(surface && surface->reshow())) present(true);
    return xshell::Status::Captured;
  }
  if (const auto* key_event = std::get_if<xshell::KeyEvent>(&event)) {
    // A key the host already handed over through its view is not taken
    // twice; one held behind an unreadable key is taken, and handed on later.
    KeyTwins::Keys keys;
    key_twins.from_window(*key_event, editing.now(), host_keys ? host_keys->offers.load() : 0, keys);
    bool handled = keys.empty();
    for (const xshell::KeyEvent& k : keys) handled = key(window, k) || handled;
    return handled ? xshell::Status::Captured : xshell::Status::Ignored;
  }
  editing.reconcile_resize();
  // While a size is held for the host's window, the window shows the frame
  // of the size it has while the panel is laid out for the new one: a point
  // on that frame is carried to the new layout. A press and the moves after
  // it use the same carrying, so a control dragged does not jump; a drag of
  // the resize corner goes on in the window's own pixels (the window's edge
  // follows the pointer there).
  const std::pair<double, double> carrying = pointer_carrying();
  if (carrying != carried_by) recarry(carrying);
  if (const auto* moved = std::get_if<xshell::PointerMoved>(&event)) {
    raw_pointer = {moved->x, moved->y};
    if (!editing.resize_drag) {
      xshell::PointerMoved carried = *moved;
      carried.x *= carrying.first;
      carried.y *= carrying.second;
      const xshell::Status status = pointer_event(window, xshell::Event{carried});
      keyboard(window);
      return status;
    }
  }
  const bool dragging_corner = editing.resize_drag.has_value();
  const xshell::Status status = pointer_event(window, event);
  // A corner drag pressed on the carried frame starts from the window's own
  // pixel, as its moves come.
  if (editing.resize_drag && !dragging_corner) editing.resize_drag->start_x = raw_pointer.first;
  keyboard(window);
  return status;
}

std::pair<double, double> PanelWindow::pointer_carrying() const noexcept {
  if (!held || window_taken.first == 0) return {1.0, 1.0};
  // The face is scaled by the width alone: a change of the height (the
  // lower panel shown or hidden) leaves every point where it is, and a new
  // width moves it alike across and down.
  const double by = static_cast<double>(window_size.first) / window_taken.first;
  return {by, by};
}

void PanelWindow::recarry(std::pair<double, double> carrying) {
  const std::pair<double, double> before = std::exchange(carried_by, carrying);
  if (editing.resize_drag) return;  // in the window's own pixels throughout
  editing.pointer = {raw_pointer.first * carrying.first, raw_pointer.second * carrying.second};
  if (!editing.gesture) return;
  // A drag under way goes on from where it is: its value anchored at the
  // pointer as now carried (as a change of fine mode re-anchors it).
  Gesture& g = *editing.gesture;
  g.press_x = g.press_x / before.first * carrying.first;
  g.press_y = g.press_y / before.second * carrying.second;
  if (g.moved) {
    g.anchor_x = editing.pointer.first;
    g.anchor_y = editing.pointer.second;
    g.anchor_value = g.value;
  } else {
    g.anchor_x = g.press_x;
    g.anchor_y = g.press_y;
  }
}

} // namespace zt41_plugin::editor

namespace zt41_plugin::editor {

std::unique_ptr<xshell::Handler> build_panel_window(xshell::Window& window, OpenArgs args) {
  // Code this thread runs tells the host through the window's link.
  Link::bind_to_this_thread(args.link);
  Setup setup;
  setup.context = args.link;
  setup.link = std::move(args.link);
  setup.params = std::move(args.params);
  setup.meters = std::move(args.meters);
  setup.notes = std::move(args.notes);
  setup.width = args.width;
  setup.scale = args.scale;
  setup.library = std::move(args.library);
  setup.settings_path = settings::file();
  setup.screen = std::move(args.screen);
  setup.spread_ultra = [] { return zt41_rt::cores().fast >= 6; };
  setup.keep = std::move(args.keep);
  setup.default_width = std::move(args.default_width);
  setup.build_behind = true;
  // The note player is linked to the shared queue as it is built (Editing
  // takes the queue's generation as its stamp).
  return std::make_unique<PanelWindow>(window, std::move(setup), std::move(args.host_keys));
}

} // namespace zt41_plugin::editor
