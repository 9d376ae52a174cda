/*
 * Drives MIDI learn from the editor: key presses and list clicks become arm, cancel and remove
 * calls on the `MidiMap`, and the outcome becomes text for the list and a note beside the control.
 * `poll` must keep running, because it is what collects a learned controller and has it assigned.
 * Its report fills both `status`, which `list_scene` shows, and `note`, which `scene` shows until
 * it expires. Refusals are read straight from the handshake words when a scene is built.
 */
#include "zt41_plugin/learning.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include "zt41_plugin/library/text.hpp"

#include "zt41_panel/controls.hpp"
#include "zt41_panel/strip_layout.hpp"

namespace zt41_plugin::learning {

Place place(std::size_t learnable) noexcept {
  if (learnable >= ROWS) return {};
  const std::string_view id = learn::LEARNABLE[learnable].id;
  // The strip's ids are searched first, so an id found there never reaches the panel lookup.
  for (std::size_t k = 0; k < BAND_IDS.size(); ++k)
    if (BAND_IDS[k] == id) return {Place::Kind::Band, k};
  if (const auto row = zt41_panel::controls::index(id)) return {Place::Kind::Panel, *row};
  return {};
}

std::string_view label(std::size_t learnable) noexcept {
  return learnable < ROWS ? learn::LEARNABLE[learnable].label : std::string_view{};
}

std::string assignment_text(std::uint8_t channel, std::uint8_t number) {
  return library::fill("CH {} \u00b7 CC {}", channel + 1, number);
}

// For 1 the text is "CC 1 IS THE MODULATION WHEEL: NOT LEARNED. MOVE ANOTHER CONTROLLER."
std::string refusal_text(unsigned n) {
  constexpr std::string_view tail = ": NOT LEARNED. MOVE ANOTHER CONTROLLER.";
  // A message that is not a control change has no controller number to name.
  if (n > 127) return library::fill("NOT A CONTROL CHANGE{}", tail);
  std::string reason(learn::Cc::reason(n));
  if (reason.empty()) reason = "reserved";
  // `toupper` is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : reason) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return library::fill("CC {} IS {}{}", n, reason, tail);
}

Learning::Learning(Clock clock) : clock_(std::move(clock)) {}

void Learning::learn(learn::MidiMap& map, std::size_t index) {
  if (index < ROWS) map.arm(static_cast<std::uint8_t>(index));
  // An older note would otherwise reappear in `scene` if this learn were cancelled within the
  // note's lifetime.
  note.reset();
  selected = index;
  status = library::fill("{}: MOVE A CONTROLLER ON YOUR MIDI DEVICE.", label(index));
  status_tone = 1;
}

void Learning::cancel(learn::MidiMap& map) {
  const std::uint32_t word = map.armed.load(std::memory_order_acquire);
  if (const std::uint32_t k = word & 0xffu; k != 0) {
    status = library::fill("{}: MIDI LEARN CANCELLED.", label(k - 1));
    status_tone = 0;
  }
  // The sequence is stepped even when nothing is armed, so a result already posted but not yet
  // polled no longer matches and is dropped. 0x305 becomes 0x400.
  map.armed.store((word & ~0xffu) + 256, std::memory_order_release);
}

void Learning::remove(learn::MidiMap& map, std::size_t index) {
  if (index >= ROWS) return;
  // Read before the removal, which clears the cell and returns only the channel.
  const learn::Assignment before = map.assignments()[index];
  if (!map.remove(static_cast<unsigned>(index)) || !before.assigned) return;
  std::string t = library::fill("{}: {} REMOVED", label(index), assignment_text(before.channel, before.number));
  // Has to precede the move of `t` into the note.
  status = t + ".";
  status_tone = 0;
  note = std::vector<std::pair<std::string, Tone>>{{std::move(t), Tone::Plain}};
  note_target = index;
  note_time = clock_();
}

// Returns none without touching the texts when nothing was assigned. Otherwise it builds one to
// three lines: the new controller, the knob that lost it, and the controller it replaces.
std::optional<learn::AssignReport> Learning::poll(learn::MidiMap& map) {
  const auto report = map.collect();
  if (!report) return std::nullopt;
  std::vector<std::pair<std::string, Tone>> lines;
  lines.emplace_back(library::fill("{}: {}", label(report->knob), assignment_text(report->channel, report->number)),
                     Tone::Accent);
  if (report->stolen_from)
    lines.emplace_back(library::fill("TAKEN FROM {}, WHICH HAS NONE NOW", label(*report->stolen_from)), Tone::Plain);
  if (report->previous)
    lines.emplace_back(
        library::fill("IN PLACE OF {}", assignment_text(report->previous->channel, report->previous->number)),
        Tone::Muted);
  status.clear();
  // The note keeps separate lines, while the status joins them with commas and a closing full
  // stop.
  for (std::size_t i = 0; i < lines.size(); ++i) status += (i ? ", " : "") + lines[i].first;
  status += ".";
  status_tone = 1;
  note = std::move(lines);
  note_target = report->knob;
  note_time = clock_();
  return report;
}

std::optional<std::string> Learning::refusal(const learn::MidiMap& map) const {
  const std::uint32_t armed = map.armed.load(std::memory_order_acquire);
  const std::uint32_t refused = map.rejected.load(std::memory_order_acquire);
  const std::uint32_t g = refused & 0xffu;
  // `refuse` leaves its word in place, so the sequence test is what retires an old refusal. With
  // `rejected` at 0x302 and `armed` at 0x305 both sequences are 3, and controller 1 is explained.
  if (g == 0 || (refused >> 8) != (armed >> 8)) return std::nullopt;
  return refusal_text(g - 1);
}

zt41_panel::presets::MidiList Learning::list_scene(const learn::MidiMap& map) {
  zt41_panel::presets::MidiList list;
  list.rows = learn::rows(map);
  // Keeps the index handed to the list within its rows.
  selected = std::min(selected, ROWS - 1);
  // A refusal is explained only while its request is still armed.
  const bool armed = map.learning().has_value();
  if (const auto refused = armed ? refusal(map) : std::nullopt) {
    list.status = *refused;
    list.tone = 2;
  } else {
    list.status = status;
    list.tone = status_tone;
  }
  list.hint = KEY_HELP;
  list.rule = RULE;
  list.selected = selected;
  list.scroll = scroll;
  return list;
}

// Scrolls by the least amount that shows the row: it ends up at the top edge when it was above the
// view and at the bottom edge when it was below.
void Learning::select(std::size_t row) noexcept {
  selected = std::min(row, ROWS - 1);
  if (selected < scroll) scroll = selected;
  if (selected >= scroll + VISIBLE) scroll = selected - (VISIBLE - 1);
}

void Learning::list_press(learn::MidiMap& map, std::size_t row, std::uint8_t action) {
  // `select` clamps the row, so the actions use `selected`. Cancel stops whichever learn is armed,
  // not just one on this row.
  select(row);
  switch (action) {
    case 0: learn(map, selected); break;
    case 1: cancel(map); break;
    case 2: remove(map, selected); break;
    default: break;
  }
}

// The result tells whether the key was consumed. Releases are consumed without effect, and control
// or meta combinations are left to the caller.
bool Learning::list_key(learn::MidiMap& map, const presets::KeyEvent& key, bool& show_presets) {
  using Named = presets::KeyEvent::Named;
  if (key.release) return true;
  if (key.control || key.meta) return false;
  // Signed arithmetic lets a step up from row 0 clamp to 0 instead of wrapping to a huge index.
  const auto step = [&](std::ptrdiff_t by) {
    const auto next = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(selected) + by, 0,
                                                 static_cast<std::ptrdiff_t>(ROWS - 1));
    select(static_cast<std::size_t>(next));
  };
  switch (key.named) {
    case Named::None: {
      if (key.text.empty()) return false;
      std::string typed = key.text;
      for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The search starts below the selection and wraps, reaching the selected row last, so
      // repeating a letter cycles through the labels that begin with it.
      for (std::size_t i = 1; i <= ROWS; ++i) {
        const std::size_t row = (selected + i) % ROWS;
        if (label(row).starts_with(typed)) {
          select(row);
          break;
        }
      }
      return true;
    }
    case Named::Enter:
      // Enter cancels only when this very row is waiting; with another row armed it moves the
      // learn here.
      if (map.learning() == selected) cancel(map);
      else learn(map, selected);
      return true;
    case Named::ArrowDown: step(1); return true;
    case Named::ArrowUp: step(-1); return true;
    case Named::PageDown: step(static_cast<std::ptrdiff_t>(VISIBLE)); return true;
    case Named::PageUp: step(-static_cast<std::ptrdiff_t>(VISIBLE)); return true;
    case Named::Home:
      selected = 0;
      scroll = 0;
      return true;
    case Named::End:
      selected = ROWS - 1;
      if (scroll > ROWS - 1) scroll = ROWS - 1;
      else if (scroll <= ROWS - 1 - VISIBLE) scroll = ROWS - VISIBLE;
      return true;
    case Named::Backspace:
    case Named::Delete: remove(map, selected); return true;
    case Named::Escape:
      // The first Escape ends an armed learn; with none armed it leads back to the presets.
      if (map.learning()) cancel(map);
      else show_presets = true;
      return true;
    default: return false;
  }
}

LearnScene Learning::scene(const learn::MidiMap& map, double s) {
  LearnScene out;
  if (note && clock_() - note_time > NOTE_LIFE) note.reset();
  // Sets `out.note` only when a position is found; a strip index without a span leaves the scene
  // without a note.
  const auto anchor = [&](const Place& at, std::vector<std::pair<std::string, Tone>> lines) {
    zt41_panel::learn::Note n;
    n.size = s;
    n.lines = std::move(lines);
    if (at.kind == Place::Kind::Panel) {
      const auto p = zt41_panel::learn::above(zt41_panel::controls::table[at.index]);
      n.x = p.x;
      n.y = p.y;
    } else {
      const auto span = zt41_panel::strip::span(static_cast<std::uint8_t>(at.index));
      if (!span) return;
      n.x = (span->x0 + span->x1) / 2;
      n.y = span->y0;
    }
    out.note = std::move(n);
  };
  // An armed learn takes precedence over the note of an earlier result.
  if (const auto armed = map.learning()) {
    const Place at = place(*armed);
    if (at.kind != Place::Kind::Nowhere) {
      if (at.kind == Place::Kind::Panel) out.ringed = at.index;
      else out.band_ring = static_cast<std::uint8_t>(at.index);
      std::vector<std::pair<std::string, Tone>> lines{
          {library::fill("MIDI LEARN: {}", label(*armed)), Tone::Accent},
          {"MOVE A CONTROLLER ON YOUR MIDI DEVICE \u00b7 ESC OR CANCEL STOPS", Tone::Plain}};
      // A refusal takes the place of the general rule line until the learn ends or a new one is
      // armed.
      if (const auto refused = refusal(map)) lines.emplace_back(*refused, Tone::Gold);
      else lines.emplace_back(std::string(RULE), Tone::Muted);
      anchor(at, std::move(lines));
    }
  } else if (note) {
    const Place at = place(note_target);
    // Passes a copy, as the stored note is needed again for later frames.
    if (at.kind != Place::Kind::Nowhere) anchor(at, *note);
  }
  if (menu) out.menu = menu->menu;
  return out;
}

} // namespace zt41_plugin::learning
