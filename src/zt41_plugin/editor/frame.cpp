// The frame composition of the open editor: the per-frame snapshots of the
// main panel, the lower band and the drawer, the three renderers, and the one
// frame they are pasted into, with its damage list.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <bit>
#include <cstdio>

#include "hostwire/log.hpp"
#include "kelmer_stereo/place.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_plugin/snapshot.hpp"
#include "zt41_plugin/editor/panel_window.hpp"

namespace zt41_plugin::editor {

// Halves go up, so 2.5 gives 3. Zero, negatives and NaN give 0, and the cap comes before the cast
// because converting a double outside the range of the integer type is undefined in C++.
std::uint32_t round_u32(double v) noexcept {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::floor(v + 0.5));
}

// The height follows from the width alone, as the face's height scaled by width / FACE_WIDTH, so a
// window keeps the face's proportions to within one rounding.
std::uint32_t logical_height(std::uint32_t width, bool tall) noexcept {
  return round_u32((tall ? TALL_HEIGHT : COMPACT_HEIGHT) * width / FACE_WIDTH);
}

// Short text for a narrow readout: -4.74 gives "-4.7" and -12.42 gives "-12". Magnitudes under
// 0.05 give a plain "0.0", which also keeps "-0.0" from showing.
std::string decibel_text(double db) {
  if (!std::isfinite(db) || std::abs(db) < 0.05) return "0.0";
  char text[32];
  // The limit is 9.95 and not 10 because 9.96 would round to "10.0" with a decimal; here it takes
  // the whole-number branch and reads "10".
  if (std::abs(db) < 9.95) {
    std::snprintf(text, sizeof text, "%.1f", std::round(db * 10) / 10);
  } else if (std::abs(db) < 1e9) {
    std::snprintf(text, sizeof text, "%.0f", std::round(db));
  } else {
    std::snprintf(text, sizeof text, "%s", db < 0 ? "-999999999" : "999999999");
  }
  return text;
}

std::string detune_text(double detune) {
  if (!std::isfinite(detune)) detune = 0;
  detune = std::clamp(detune, -1e6, 1e6);
  // Hundredths with one decimal at most: 0.123 becomes 123, then 12.3, and prints "12.3"; 0.12
  // becomes 12 and prints "12" without the decimal.
  const double d = std::round(detune * 1000) / 10;
  char text[32];
  if (d == std::floor(d)) {
    std::snprintf(text, sizeof text, "%.0f", d);
  } else {
    std::snprintf(text, sizeof text, "%.1f", d);
  }
  return text;
}

// Linear interpolation through 0 dB at no drive and the four saved corrections at 6, 12, 18 and 24
// dB. With the built-in curve a drive of 9 gives x = 1.5, halfway between -4.74 and -8.43, so
// -6.585.
double auto_gain_correction(double drive_db, const std::array<float, 4>& saved) noexcept {
  if (!std::isfinite(drive_db)) return 0;
  const double x = std::max(std::min(drive_db, 24.0), 0.0) / 6;
  const std::array<double, 5> points{0, saved[0], saved[1], saved[2], saved[3]};
  // The cap at 3 keeps points[i + 1] inside the array: at 24 dB x is 4, i stays 3 and the fraction
  // is 1, which gives the last correction exactly.
  const auto i = static_cast<std::size_t>(std::min(std::floor(x), 3.0));
  const double a = std::isfinite(points[i]) ? points[i] : 0;
  const double b = std::isfinite(points[i + 1]) ? points[i + 1] : 0;
  return a + (b - a) * (x - static_cast<double>(i));
}

double meter_position(float peak) noexcept {
  if (!std::isfinite(peak) || peak <= 0) return 0;
  // The scale covers 42 dB: a peak of 1.0 gives 1, a peak of 0.1 (-20 dB) gives 22/42, about 0.52,
  // and anything at or below -42 dB gives 0. The check above keeps zero and negatives away from
  // the logarithm.
  return std::clamp((20 * std::log10(static_cast<double>(peak)) + 42) / 42, 0.0, 1.0);
}

// The row numbers index the panel's control table, so reordering that table means changing them
// here. The row's flag must be 1 as well. A value of 0.47 then snaps, one of 0.55 does not.
bool snaps_to_centre(std::size_t control, double value) noexcept {
  if (control != 44 && control != 45) return false;
  if (zt41_panel::controls::table[control].flag != 1) return false;
  return std::abs(value - 0.5) <= 0.04;
}

std::vector<learning::SizeEntry> size_entries(std::optional<std::pair<std::uint32_t, std::uint32_t>> usable,
                                              bool tall) {
  static constexpr std::array<std::pair<const char*, double>, 5> table{
      {{"75%", 0.75}, {"100%", 1.0}, {"125%", 1.25}, {"150%", 1.5}, {"200%", 2.0}}};
  std::vector<learning::SizeEntry> entries;
  for (const auto& [label, factor] : table) {
    const std::uint32_t width = std::clamp(round_u32(factor * 1380), 860u, 3108u);
    // An entry that is too large stays in the list with its flag false. Without a known screen
    // size every entry counts as fitting.
    const bool fits =
        !usable || (usable->first >= width && usable->second >= logical_height(width, tall));
    entries.push_back({label, width, fits});
  }
  std::uint32_t fit = 1380;
  if (usable) {
    const double w = 0.8 * usable->first;
    // The width whose tall face fills 80% of the screen's height. The tall face is used whatever
    // `tall` says, so the fitted window still has room when it grows; the smaller of the two
    // limits wins.
    const double v = 0.8 * usable->second * FACE_WIDTH / TALL_HEIGHT;
    fit = std::clamp(round_u32(std::min(w, v)), 860u, 3108u);
  }
  entries.push_back({"FIT TO SCREEN", fit, true});
  return entries;
}

// ---- Editing::draw -------------------------------------------------------------------

namespace {

using zt41_panel::controls::Kind;
using zt41_panel::strip::Readout;

// Each string becomes one line of the note, so the line breaks are set here and nothing wraps them
// later.
constexpr std::array<std::string_view, 5> ULTRA_NOTE_SPREAD{
    "ON THIS COMPUTER ONE VOICE IS SPREAD OVER SIX THREADS AND",
    "CAN BE PLAYED LIVE. WITH MULTIPLE VOICES OR TOO SMALL OF A BUFFER,",
    "IT MAY DROP OUT.",
    "IT IS MEANT FOR OFFLINE RENDERS (EXPORT, BOUNCE, FREEZE) AND SMALL",
    "PROJECTS ON POWERFUL COMPUTERS."};
constexpr std::array<std::string_view, 3> ULTRA_NOTE_CORE{
    "ONE VOICE TAKES UP TO A WHOLE CORE OF A FAST COMPUTER.",
    "IT IS MEANT FOR OFFLINE RENDERS (EXPORT, BOUNCE, FREEZE) AND SMALL",
    "PROJECTS ON POWERFUL COMPUTERS. PLAYED LIVE, IT MAY DROP OUT."};

double finite_or_zero(double v) noexcept { return std::isfinite(v) ? v : 0.0; }

// Nearest multiple of `step`: 0.637 in steps of 1/40 is 25.48 steps, so 25 steps, 0.625. Values
// that differ by less than what shows then become equal.
double rounded_to(double v, double step) noexcept { return std::round(v / step) * step; }

// "OFF" stands for zero, negatives and NaN only: 0.004 is still on and prints "0". The cap keeps
// the cast to an integer in range.
std::string percent_or_off(double v) {
  if (!(v > 0)) return "OFF";
  return std::to_string(static_cast<long long>(std::round(std::min(v, 1e6) * 100)));
}

double seconds(std::chrono::nanoseconds d) noexcept { return std::chrono::duration<double>(d).count(); }

} // namespace

// Gives true only when a new frame was composed; false means the face is not ready, nothing
// changed, or no picture could be made. The order matters: the scene is filled first, the panel is
// rendered before the band that takes its frame and damage, and pasting comes last.
bool Editing::draw() {
  learn::MidiMap& map = *params->midi_map;

  // 1. Window height.
  reconcile_resize();
  // The user's choice and the height last applied differ only until this block has run. If the
  // height cannot be set, the choice goes back to the applied one, so that the request is not
  // repeated on each frame.
  if (editor_panel() != panel_applied()) {
    if (!set_panel_height(editor_panel() || browser.is_open())) params->editor_panel->store(panel_applied());
    params->panel_applied->store(editor_panel());
    params->resizing->finish(view());
  }
  // An open drawer needs the tall window even when the panel choice is off, and closing it lets
  // the window shrink again.
  if (editor_panel() || browser.is_open()) {
    if (!window_tall()) set_panel_height(true);
  } else if (window_tall()) {
    set_panel_height(false);
  }
  // Read again after the changes above, because a height change can fail: the rest of the frame
  // follows the window as it is, not as it was asked to be.
  const bool tall = window_tall();
  const double H = tall ? TALL_HEIGHT : COMPACT_HEIGHT;
  const double s = physical_width / FACE_WIDTH;
  // Letter size in face units. Dividing by s cancels the window's size: at scale 1 and s = 0.5 the
  // 12 becomes 24 units, which is 12 pixels on screen again.
  const double t = (renderer.lettering() ? 15.0 : 12.0) * scale / s;
  const std::uint32_t w = physical_width;
  const std::uint32_t h = physical_height();

  // 2. End of a wheel gesture.
  const Instant now = clock();
  // A wheel sends no release, so a pause longer than WHEEL_REST is what ends its gesture.
  if (scroll && now - scroll->last_notch > WHEEL_REST) end_scroll();

  // 3. Held notes lose the focus.
  if (playing.generation() != playing.stamp) {
    // Taking the new stamp along with the clearing makes this branch run once for each change of
    // generation.
    playing.clear();
    playing.stamp = playing.generation();
  } else {
    const bool holds =
        playing.pointer_down || std::any_of(playing.counts.begin(), playing.counts.end(), [](auto c) { return c > 0; });
    const bool armed = (map.armed.load(std::memory_order_acquire) & 0xffu) != 0;
    // The drawer, a typed value, a menu and an armed MIDI learn each take over the input, so notes
    // held here are released; otherwise their end might never reach the keyboard.
    if (holds && (browser.is_open() || typed || learning.menu || armed)) playing.release();
  }

  // 4. Control values.
  for (std::size_t i = 0; i < zt41_panel::controls::count; ++i) {
    const Kind kind = zt41_panel::controls::table[i].kind;
    double v = 0;
    // What the hand is doing wins over the parameter: first the drag, then the wheel, then the
    // stored value. Rockers and levers skip the drag's value and show their parameter even while
    // pressed.
    if (gesture && gesture->control == i && kind != Kind::Rocker && kind != Kind::Lever) {
      v = gesture->value;
    } else if (scroll && scroll->control == i) {
      v = scroll->value;
    } else if (const auto op = operated(i)) {
      v = op->value();
    }
    scene.values[i] = finite_or_zero(v);
  }

  // 5. Panel flags.
  const engine::Controls c = snapshot::controls(*params);
  const bool doubled = params->doubled.value();
  // The voice count matters in mono only through a width above 0 without doubling: mono with width
  // 0.3 is active, while width 0 or doubling makes it inactive.
  const bool voices_inactive = !(c.poly || c.unison) && (doubled || c.width <= 0);
  scene.power = !params->bypass.value();
  scene.double_inactive = !doubled;
  scene.voices_inactive = voices_inactive;
  scene.overload = finite_or_zero(Meters::value(meters->overload));

  // 6. Meter clock.
  bool tick = false;
  if (!next_meter_tick) {
    next_meter_tick = now + METER_PERIOD;
    tick = true;
  } else if (now >= *next_meter_tick) {
    // A late frame does not catch up on missed ticks. If the tick was due at T and the frame comes
    // three periods later, the next one is due at once and not at T plus one period, so the
    // backlog is one tick at most.
    next_meter_tick = std::max(*next_meter_tick + METER_PERIOD, now);
    tick = true;
  }
  // A frame before the first period has passed still takes its first sample.
  if (tick) {
    // The first tick has no earlier one to measure from and moves nothing. The upper limit keeps
    // the motion from jumping after the window stood still.
    const double dt = meter_tick ? std::min(seconds(now - *meter_tick), METER_DT_MAX) : 0.0;
    for (std::size_t i = 0; i < METER_LANES; ++i) {
      // Reading also resets the peak to 0, so it is done only on a tick: peaks from the frames
      // between ticks gather in the atomic until then.
      lane_meters[i] =
          meter_position(std::bit_cast<float>(meters->lanes[i].exchange(0, std::memory_order_relaxed)));
    }
    // Must come before the motion below, which uses this tick's output level.
    output_meter = meter_position(std::bit_cast<float>(meters->output.exchange(0, std::memory_order_relaxed)));

    // 7. The QUALITY window's motion.
    const std::uint8_t quality = c.ultra ? 2 : (c.lo ? 0 : 1);
    // With the shutter off there is no animation: the state is set straight to its end position,
    // so switching the shutter on later starts from the right picture.
    if (settings.ultra_shutter) {
      motion.step(quality, dt, output_meter);
    } else {
      motion = {};
      motion.lo = quality == 0 ? 1 : 0;
      motion.hi = quality == 1 ? 1 : 0;
      motion.ultra = quality == 2 ? 1 : 0;
      motion.level = output_meter;
      // 1.7 is where the sleep curve below reaches its full value, so a quiet output counts as
      // fully asleep at once.
      motion.sleep_time = output_meter < 0.05 ? 1.7 : 0;
    }
    meter_tick = now;

    // 8. The ULTRA note.
    if (quality == 2) {
      // The exact comparison with 1 holds the note back until the switch to ULTRA has finished
      // moving.
      if (motion.ultra == 1 && !settings.ultra_note_read && !ultra_note) {
        if (!settings_path) {
          ultra_note = true;
        } else if (settings::Settings::read(*settings_path).ultra_note_read) {
          // The file says the note was read although this window's copy did not. Keeping that here
          // stops the file from being read again on the next tick.
          settings.ultra_note_read = true;
        } else {
          ultra_note = true;
        }
      }
    } else {
      ultra_note = false;
    }

    // 9. The window's look, quantised to what shows.
    auto& o = scene.opening;
    o.lo = motion.lo;
    o.hi = motion.hi;
    o.ultra = motion.ultra;
    o.hidden = !settings.ultra_shutter;
    o.level = rounded_to(motion.level, 1.0 / 100);
    o.run = rounded_to(motion.run, 1.0 / 50);
    // Eight pictures in a loop, 0.075 of run_time each: 0.2 gives picture 2, and 0.65 gives 8,
    // which wraps to 0.
    o.frame = static_cast<std::uint8_t>(static_cast<std::uint64_t>(std::floor(std::max(motion.run_time, 0.0) / 0.075)) % 8);
    const double cs = std::clamp((motion.sleep_time - 1) / 0.7, 0.0, 1.0);
    // A smooth ramp from 0 at a sleep_time of 1, through 0.5 at 1.35, to 1 at 1.7. It applies only
    // once LO is fully in place.
    o.sleep = motion.lo >= 1 ? cs * cs * (3 - 2 * cs) : 0;
    o.wheel_angle = rounded_to(motion.wheel_angle, 0.25);
    o.ultra_time = rounded_to(motion.ultra_time, 1.0 / 30);
  }

  // 10. Wheels.
  scene.wheels = {finite_or_zero(Meters::value(meters->pitch)), finite_or_zero(Meters::value(meters->modulation))};

  // 11. Tip.
  scene.tip.reset();
  std::optional<std::size_t> tip_control;
  if (gesture) {
    tip_control = gesture->control;
  } else if (scroll) {
    tip_control = scroll->control;
  } else if (hovered) {
    using K = zt41_panel::interact::PanelHit::Kind;
    if (hovered->kind == K::Control || hovered->kind == K::Legend) {
      tip_control = hovered->row;
    } else if (hovered->kind == K::PowerSwitch) {
      scene.tip = zt41_panel::render::Tip{
          std::string("POWER: ") + (scene.power ? "On" : "Off (bypassed)"), 3023, 646};
    } else {
      // The text is measured so that its box, with 0.4 t of padding on each side, ends at x =
      // 3100: a width of 400 at t = 24 puts the centre at 2890.4.
      const double a = renderer.fonts().advance("DRAG TO RESIZE", false, t, 0).width;
      const double y = tall ? 1715.0 : h / s - 44;
      scene.tip = zt41_panel::render::Tip{"DRAG TO RESIZE", 3100 - (a + 0.8 * t) / 2, y};
    }
  }
  if (tip_control && *tip_control < zt41_panel::controls::count) {
    if (const auto op = operated(*tip_control)) {
      const auto& control = zt41_panel::controls::table[*tip_control];
      std::string label(control.label);
      // Looks at this frame's scene values, so they must be filled in before the tip is chosen.
      if (control.id == "feedback" && zt41_panel::controls::feedback_silent(scene.values)) {
        label = "FEEDBACK (silent: switch EXTERNAL INPUT on in the MIXER and turn its VOLUME up)";
      }
      const auto point = zt41_panel::learn::above(control);
      scene.tip = zt41_panel::render::Tip{
          label + ": " + op->text(static_cast<float>(scene.values[*tip_control])), point.x, point.y};
    }
  }

  // Every tip is kept inside the window, at every size.
  if (scene.tip) {
    const auto kept = zt41_panel::learn::tip_inside(renderer.fonts(), scene.tip->text, scene.tip->x, scene.tip->y, t);
    scene.tip->x = kept.x;
    scene.tip->y = kept.y;
  }

  // 12. The lower band's snapshot.
  {
    auto hover = strip_scene.hover;
    auto band = zt41_panel::strip::StripScene::default_();
    band.hover = hover;
    // The upper limit equals METER_LANES, which keeps the lane index below in range; it also keeps
    // the lamp shifts well within 32 bits.
    const std::uint64_t n = std::clamp<std::uint64_t>(c.voices, 2, 10);
    const bool mono = !c.poly && !c.unison;
    band.mode_lit = c.unison ? 2 : (c.poly ? 1 : 0);
    band.stereo_lit = doubled ? 1 : 0;
    if (mono && doubled) {
      // One doubled mono voice has no placement to choose, so neither button is lit.
      band.placement_lit.reset();
    } else {
      band.placement_lit = c.center ? 1 : 0;
    }
    band.auto_gain_lit = c.auto_gain;
    band.doubled = doubled;
    band.detune = doubled ? finite_or_zero(c.detune) * 100 : 0;

    const double drive = c.drive;
    // The curve comes back as a copy made under the store's mutex, so the four corrections belong
    // together even if a new curve is loaded meanwhile.
    const double correction = auto_gain_correction(drive, params->drive_curve.store->saved().db);
    auto set = [&](Readout r, std::string text, bool lit) {
      band.readouts[static_cast<std::size_t>(r)] = {std::move(text), lit};
    };
    set(Readout::Voices, std::to_string(n), !voices_inactive);
    set(Readout::Entropy, percent_or_off(c.entropy), c.entropy > 0);
    set(Readout::Width, percent_or_off(c.width), c.width > 0);
    set(Readout::Detune, doubled ? detune_text(c.detune) : "OFF", doubled);
    set(Readout::AutoGain, c.auto_gain && drive > 0 ? decibel_text(correction) : "", c.auto_gain && drive > 0);
    set(Readout::Drive, decibel_text(drive), drive > 0);
    set(Readout::Level, decibel_text(c.level), true);
    set(Readout::Inner, percent_or_off(c.inner), c.inner > 0 && c.width > 0);

    // The default scene's lone centre dot is no voice: dot i is voice i,
    // matched with lane i's level by the drops.
    band.dots.clear();
    // Loaded once, so that all dots of the frame show the lamps of the same moment.
    const std::uint32_t lamps = meters->lamps.load(std::memory_order_relaxed);
    if (mono && doubled) {
      band.dots.push_back({c.width, (lamps & 1u) != 0});
    } else {
      for (std::uint64_t i = 0; i < n; ++i) {
        double position;
        if (doubled) {
          const double p = kelmer_stereo::place::Placement::pair(c.center, i, n);
          // Maps p from 0..1 onto the span between the inner share of the width and the full
          // width: with width 0.5 and inner 0.2, p = 0 gives 0.1 and p = 1 gives 0.5.
          position = c.width * (c.inner + (1 - c.inner) * p);
        } else {
          position = kelmer_stereo::place::voice_at(c.center, i, n, c.width, c.inner);
        }
        band.dots.push_back({finite_or_zero(position), ((lamps >> i) & 1u) != 0});
      }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      // Mono has no separate lanes to show, so each level takes the output's. The coarse steps
      // keep tiny changes from redrawing the band.
      band.levels.push_back(rounded_to(mono ? output_meter : lane_meters[i], 1.0 / 40));
    }
    {
      zt41_panel::keyboard::KeyboardScene keys;
      for (std::size_t note = 0; note < 128; ++note) {
        // The audio side's held notes are bits in 64-bit words: note 70 is bit 6 of word 1. A key
        // shows as held when either this window or that bit says so.
        const bool audio = (playing.notes ? playing.notes->held[note / 64].load(std::memory_order_relaxed) >> (note % 64)
                                          : 0) & 1u;
        keys.held[note] = playing.counts[note] > 0 || audio;
      }
      // Only the octave buttons show as pressed: the one held down, while
      // the pointer is on it.
      if (playing.button_down && playing.hovered_key == playing.button_down) keys.pressed = playing.button_down;
      keys.lowest = playing.lowest;
      keys.worn = renderer.look() == 1;
      // The keyboard is drawn behind, chosen or not, so that its first
      // appearance costs the window no frame; until then the band shows the
      // controls.
      if (keyboard_ready(keys) && keyboard_view) band.keyboard = keys;
    }
    if (typed && typed_target && *typed_target < band.readouts.size()) {
      // The underscore shows that more digits can come; the point does not count. "1.5" has two
      // digits and shows "1.5_", while "12.5" has three and shows as it is.
      const auto shown = std::count_if(typed->begin(), typed->end(), [](char ch) { return ch != '.'; });
      band.readouts[*typed_target] = {shown >= 3 ? *typed : *typed + "_", true};
    }
    // The band is rebuilt from its defaults on each frame, so whatever must outlive a frame has to
    // be carried over by hand, as the hover was above.
    band.preset = strip_scene.preset;
    band.ring = strip_scene.ring;
    strip_scene = std::move(band);
  }

  // 13. Drawer upkeep.
  browser.tick(*params);
  update.tick();
  browser.scene().update = update.scene();

  // 14. MIDI learn and menus.
  // A closed window's learn ended with the close; one collected here is
  // done before the close goes on.
  (void)link->while_linked([&] { (void)learning.poll(map); });
  learning.fit_menu(renderer.fonts(), {0, 0, FACE_WIDTH, H});
  const learning::LearnScene learned = learning.scene(map, t);
  scene.ringed = learned.ringed;
  scene.menu = learned.menu;
  scene.note = learned.note;
  // The ring marks a control of the band, and the keyboard covers those controls while it shows.
  strip_scene.ring = strip_scene.keyboard ? std::nullopt : learned.band_ring;

  // 15. The ULTRA note.
  if (!learned.note && ultra_note) {
    using zt41_panel::learn::Tone;
    zt41_panel::learn::Note note;
    note.size = t;
    note.lines.emplace_back("ULTRA \u00b7 NO COMPROMISES", Tone::Accent);
    note.lines.emplace_back("THE CIRCUIT'S MODEL EXACTLY, AT ABOUT SIX TIMES THE WORK OF HI.", Tone::Plain);
    if (spread_ultra && spread_ultra()) {
      for (const auto line : ULTRA_NOTE_SPREAD) note.lines.emplace_back(std::string(line), Tone::Plain);
    } else {
      for (const auto line : ULTRA_NOTE_CORE) note.lines.emplace_back(std::string(line), Tone::Plain);
    }
    note.lines.emplace_back("RIGHT-CLICK QUALITY'S SWITCH TO HIDE ITS INDICATOR, OR SHOW IT.", Tone::Muted);
    note.lines.emplace_back("CLICK TO CLOSE", Tone::Muted);
    // Measured after the last line is added, because both coordinates below depend on the finished
    // size.
    const auto extent = note.extent(renderer.fonts());
    note.x = 2940 - extent.width / 2;
    note.y = 170 + extent.height + 0.4 * t;
    scene.note = std::move(note);
  }
  if (scene.note || scene.menu) scene.tip.reset();

  // 16. The MIDI assignment list.
  const double r = std::clamp(finite_or_zero(browser.reveal()), 0.0, 1.0);
  // The list stays until the drawer has slid fully shut, so its content does not change while
  // still in view.
  if (!browser.is_open() && r <= 0) learning.list_shown = false;
  if (learning.list_shown) {
    browser.scene().midi = learning.list_scene(map);
  } else {
    browser.scene().midi.reset();
  }

  // 17. The release-notes dialog.
  if (notes_view) notes_view->fit(renderer.fonts(), renderer.lettering(), h / s);

  // 18. The panel (nothing is composed while its face is being built).
  if (!face_ready() && !take_face()) return false;
  shown.band_keys(strip_scene.keyboard.has_value());
  // The panel goes first: the band's rendering takes this frame and the damage it leaves.
  const bool panel_changed = renderer.render(scene);
  {
    const auto& bar = browser.bar();
    auto& line = strip_scene.preset;
    line.name = bar.name;
    line.known = bar.found;
    line.modified = bar.edited;
    line.favorite = bar.favorite;
    line.drawer_open = bar.open;
    line.drawer_flag = bar.open;
    line.tall = tall;
    line.keyboard_shown = keyboard_view;
    line.bar_hover = bar.hover ? std::optional(static_cast<zt41_panel::strip::BarTarget>(*bar.hover)) : std::nullopt;
  }

  // 19. The lower band, with the panel's damage that reaches below the panel.
  const std::int32_t band_top = static_cast<std::int32_t>(std::round(BAND_TOP * s));
  // One box around all panel damage that reaches below the band's top: (10,500)-(20,600) and
  // (300,550)-(320,700) join to (10,500)-(320,700), which may cover unchanged pixels between them.
  std::optional<zt41_panel::strip::worn::Box> reach;
  for (const auto& d : renderer.damage()) {
    if (d.y1 <= band_top) continue;
    if (!reach) {
      reach = zt41_panel::strip::worn::Box{d.x0, d.y0, d.x1, d.y1};
    } else {
      reach->x0 = std::min(reach->x0, d.x0);
      reach->y0 = std::min(reach->y0, d.y0);
      reach->x1 = std::max(reach->x1, d.x1);
      reach->y1 = std::max(reach->y1, d.y1);
    }
  }
  // The band's time moves only with the meter tick, so frames between two ticks do not differ by
  // time alone.
  const double band_time = seconds((meter_tick ? *meter_tick : now).time_since_epoch());
  const bool band_changed = lower_band().render_at(strip_scene, renderer.frame(), reach, band_time);

  // 20. The drawer.
  bool drawer_changed = false;
  if (r > 0) {
    const bool redrawn = drawer_renderer.render(browser.scene());
    // While the drawer slides, r is below 1 and each frame counts as changed, even if its content
    // is the same.
    drawer_changed = r != last_reveal || redrawn || r < 1;
  }

  // 21. Whether to compose at all.
  const bool vanished = r <= 0 && r != last_reveal;
  // `vanished` forces one more composition after the drawer has closed, or its last pixels would
  // stay. An absent picture also forces one.
  if (composed && !panel_changed && !band_changed && !drawer_changed && !vanished) return false;
  last_reveal = r;

  // 22. The damage list.
  const bool floating = renderer.slot_count() > zt41_panel::render::fixed_slots;
  const bool same_size = composed && composed->width() == static_cast<int>(w) && composed->height() == static_cast<int>(h);
  // An empty `damage` means the whole window is to be pasted; a list is made only when the old
  // picture can be kept outside its rectangles.
  damage.reset();
  // Floating layers and the dialog are drawn straight onto the composed picture, so while they
  // show, fresh pixels must be pasted under them everywhere.
  if (same_size && !drawer_changed && !vanished && !floating && !notes_view) {
    std::vector<Damage> rects;
    for (const auto& d : renderer.damage()) rects.push_back({d.x0, d.y0, d.x1, d.y1});
    // The band reports damage in its own coordinates; adding band_top turns it into window
    // coordinates.
    if (const auto d = lower_band().damage()) rects.push_back({d->x0, d->y0 + band_top, d->x1, d->y1 + band_top});
    if (!tall) {
      // The compact window's grip is drawn again on each composed frame, so its corner belongs in
      // the list even when nothing beneath it changed.
      const auto g = static_cast<std::int32_t>(std::ceil(30 * s));
      rects.push_back({static_cast<std::int32_t>(w) - g, static_cast<std::int32_t>(h) - g,
                       static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)});
    }
    damage = std::move(rects);
  }

  // 23. Composite.
  if (!same_size) {
    // The spare made ahead is as new (transparent).
    std::optional<canvas::Picture> spare = shown.take_spare();
    auto made = spare && spare->fits(static_cast<int>(w), static_cast<int>(h))
                    ? canvas::Picture::reuse(*spare, static_cast<int>(w), static_cast<int>(h))
                    : canvas::Picture::make(static_cast<int>(w), static_cast<int>(h));
    if (!made) {
      // No memory for a frame of the window's size: nothing is shown this
      // time, and the next frame tries again.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) hostwire::log::error("The editor's frame could not be made: " + made.error());
      // With no picture kept, the next call cannot leave early as unchanged and tries to make one
      // again.
      composed.reset();
      return false;
    }
    composed = std::move(*made);
  }
  const std::vector<Damage> whole{
      {0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)}};
  // The drawer slides down from behind the face: at r = 1 its top is at COMPACT_HEIGHT, at r =
  // 0.25 it is three quarters of DRAWER_HEIGHT higher.
  const std::int32_t drawer_top = static_cast<std::int32_t>(std::round((COMPACT_HEIGHT - DRAWER_HEIGHT * (1 - r)) * s));
  const std::int32_t drawer_floor = static_cast<std::int32_t>(std::round(COMPACT_HEIGHT * s));
  for (const auto& d : damage ? *damage : whole) {
    paste(*composed, renderer.frame(), 0, d);
    paste(*composed, lower_band().frame(), band_top, d);
    if (r > 0) {
      // Cuts off the part of the sliding drawer that is still above the compact face's lower edge,
      // so it never covers the panel.
      const Damage clip{d.x0, std::max(d.y0, drawer_floor), d.x1, d.y1};
      paste(*composed, drawer_renderer.frame(), drawer_top, clip);
    }
  }

  // 24. Below the panel buffer, or the compact window's grip.
  if (tall) {
    const int ph = std::min(renderer.frame().height(), composed->height());
    // Rows below the panel's frame repeat the last composed row above them, so no row of a taller
    // window is left unpainted.
    for (int y = std::max(ph, 1); y < composed->height(); ++y) {
      std::copy_n(composed->row(ph - 1), composed->width(), composed->row(y));
    }
  } else {
    const auto g = static_cast<std::int32_t>(std::ceil(44 * s));
    const Damage corner{static_cast<std::int32_t>(w) - g, static_cast<std::int32_t>(h) - g,
                                           static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    // The corner is pasted afresh before the grip, or the grip would be drawn over its own earlier
    // copy on each frame.
    paste(*composed, renderer.frame(), 0, corner);
    paste(*composed, lower_band().frame(), band_top, corner);
    zt41_panel::render::compact_grip(*composed, s);
  }

  // 25. Floating layers and the release-notes dialog.
  if (!damage && floating) renderer.draw_floating(*composed);
  // Drawn last, so the dialog lies over the panel, the drawer and the floating layers.
  if (notes_view) notes_view->draw(*composed, renderer.fonts(), s);
  return true;
}

} // namespace zt41_plugin::editor
