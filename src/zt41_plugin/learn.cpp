/*
 * Ties MIDI controllers to the learnable controls and keeps that map both in atomic cells and as
 * JSON. A learn passes through `arm`, `incoming` and `collect`: the editor arms a knob, the audio
 * thread disarms it and posts a packed result, and the editor takes that result and lets `assign`
 * write the cell. A sequence number carried in the words ties a result to its learn, so a result
 * of a superseded learn is dropped. Writers hold `writer_`, while the audio side reads a single
 * cell without it. `Saved` carries the same map as plain pairs to and from text.
 */
#include "zt41_plugin/learn.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "zt41_plugin/json_value.hpp"

namespace zt41_plugin::learn {

// The cells, the handshake words and the order of saved pairs all use an entry's position, but the
// saved text uses its `id`. Reordering entries therefore leaves saved maps readable, while
// renaming an id makes `from_json` drop the assignments stored under the old one.
const std::array<Learnable, KNOBS> LEARNABLE = {{
    {"tune", "TUNE", Kind::Knob},
    {"osc_mod", "OSCILLATOR MODULATION", Kind::Switch},
    {"glide", "GLIDE", Kind::Knob},
    {"mod_mix", "MODULATION MIX", Kind::Knob},
    {"osc1_range", "OSCILLATOR-1 RANGE", Kind::Stepped},
    {"osc2_range", "OSCILLATOR-2 RANGE", Kind::Stepped},
    {"osc3_range", "OSCILLATOR-3 RANGE", Kind::Stepped},
    {"osc2_frequency", "OSCILLATOR-2 FREQUENCY", Kind::Knob},
    {"osc3_frequency", "OSCILLATOR-3 FREQUENCY", Kind::Knob},
    {"osc1_waveform", "OSCILLATOR-1 WAVEFORM", Kind::Stepped},
    {"osc2_waveform", "OSCILLATOR-2 WAVEFORM", Kind::Stepped},
    {"osc3_waveform", "OSCILLATOR-3 WAVEFORM", Kind::Stepped},
    {"osc3_control", "OSC. 3 CONTROL", Kind::Switch},
    {"osc1_volume", "OSCILLATOR-1 VOLUME", Kind::Knob},
    {"osc1_on", "OSCILLATOR-1 ON", Kind::Switch},
    {"ext_volume", "EXTERNAL INPUT VOLUME", Kind::Knob},
    {"ext_on", "EXTERNAL INPUT ON", Kind::Switch},
    {"osc2_volume", "OSCILLATOR-2 VOLUME", Kind::Knob},
    {"osc2_on", "OSCILLATOR-2 ON", Kind::Switch},
    {"noise_volume", "NOISE VOLUME", Kind::Knob},
    {"noise_on", "NOISE ON", Kind::Switch},
    {"osc3_volume", "OSCILLATOR-3 VOLUME", Kind::Knob},
    {"osc3_on", "OSCILLATOR-3 ON", Kind::Switch},
    {"noise_type", "NOISE (WHITE or PINK)", Kind::Switch},
    {"filter_mode", "FILTER MODE (LO or HI)", Kind::Switch},
    {"filter_mod", "FILTER MODULATION", Kind::Switch},
    {"keyboard_control_1", "KEYBOARD CONTROL 1", Kind::Switch},
    {"keyboard_control_2", "KEYBOARD CONTROL 2", Kind::Switch},
    {"cutoff", "CUTOFF FREQUENCY", Kind::Knob},
    {"emphasis", "EMPHASIS", Kind::Knob},
    {"contour_amount", "AMOUNT OF CONTOUR", Kind::Knob},
    {"filter_attack", "FILTER CONTOUR ATTACK TIME", Kind::Knob},
    {"filter_decay", "FILTER CONTOUR DECAY TIME", Kind::Knob},
    {"filter_sustain", "FILTER CONTOUR SUSTAIN LEVEL", Kind::Knob},
    {"loudness_attack", "LOUDNESS CONTOUR ATTACK TIME", Kind::Knob},
    {"loudness_decay", "LOUDNESS CONTOUR DECAY TIME", Kind::Knob},
    {"loudness_sustain", "LOUDNESS CONTOUR SUSTAIN LEVEL", Kind::Knob},
    {"volume", "MAIN OUTPUT VOLUME", Kind::Knob},
    {"main_output", "MAIN OUTPUT", Kind::Switch},
    {"a440", "A-440", Kind::Switch},
    {"feedback", "FEEDBACK", Kind::Knob},
    {"glide_on", "GLIDE (switch)", Kind::Switch},
    {"decay_on", "DECAY (switch)", Kind::Switch},
    {"note_priority", "NOTE PRIORITY", Kind::Stepped},
    {"retrigger", "RETRIGGER", Kind::Switch},
    {"poly", "POLY", Kind::Switch},
    {"unison", "UNISON", Kind::Switch},
    {"voices", "VOICES", Kind::Stepped},
    {"entropy", "ENTROPY", Kind::Knob},
    {"spread", "WIDTH", Kind::Knob},
    {"inner", "INNER", Kind::Knob},
    {"placement", "SCATTER PLACEMENT", Kind::Switch},
    {"doubled", "DOUBLE", Kind::Switch},
    {"double", "DETUNE (DOUBLE)", Kind::Knob},
    {"drive", "DRIVE", Kind::Knob},
    {"level", "LEVEL", Kind::Knob},
    {"auto_gain", "AUTO GAIN", Kind::Switch},
    {"lock", "LOCK (oscillators identical)", Kind::Switch},
}};

std::optional<std::uint8_t> knob_of(std::string_view id) noexcept {
  for (std::size_t k = 0; k < KNOBS; ++k)
    if (LEARNABLE[k].id == id) return static_cast<std::uint8_t>(k);
  return std::nullopt;
}

std::string_view Cc::reason(unsigned number) noexcept {
  // Tested first so that the check for 124 and above further down only has to cover numbers up to
  // 127.
  if (number > 127) return "not a control change";
  switch (number) {
    case 0:
    case 32: return "bank select";
    case 1: return "the modulation wheel";
    case 6:
    case 38: return "data entry";
    case 96:
    case 97: return "data increment and decrement";
    case 98:
    case 99:
    case 100:
    case 101: return "an RPN or NRPN number";
    case 120: return "all sound off";
    case 121: return "reset all controllers";
    case 122: return "local control";
    case 123: return "all notes off";
    default: break;
  }
  // 120 to 123 have returned their own texts by now, so this covers 124 to 127.
  if (number >= 124) return "a channel mode message";
  // An empty text is what `learnable` tests for, so a number given a reason above is refused
  // everywhere at once.
  return {};
}

bool Cc::learnable(unsigned channel, unsigned number) noexcept {
  // This is also the bounds check for the cell array: the largest accepted pair gives at most 15 *
  // 128 + 127 = 2047, the last of 2048 cells.
  return channel <= 15 && reason(number).empty();
}

// Bit 63 keeps a result whose fields are all 0 distinct from the empty word 0. Sequence 1, knob 0,
// channel 2 and number 74 give 0x800000000100024A. The mask stops a sequence wider than 24 bits
// from running into the bits above its field.
std::uint64_t result_word(const LearnResult& r) noexcept {
  return (std::uint64_t{1} << 63) | (std::uint64_t{r.sequence & 0xffffffu} << 24) |
         (std::uint64_t{r.knob} << 16) | (std::uint64_t{r.channel} << 8) | r.number;
}

std::optional<LearnResult> decode_result(std::uint64_t word) noexcept {
  if ((word >> 63) == 0) return std::nullopt;
  // The casts to 8 bits cut off the higher fields, so only the sequence needs a mask.
  return LearnResult{static_cast<std::uint32_t>((word >> 24) & 0xffffffu),
                     static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                     static_cast<std::uint8_t>(word)};
}

// ---- Saved -----------------------------------------------------------------

Saved Saved::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  // A missing version also compares unequal to 1 and gives the empty map.
  if (json_value::unsigned_at(value, "version") != 1u) return {};
  const auto list = value.find("assignments");
  if (list == value.end() || !list->is_array()) return {};
  std::vector<Pair> pairs;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    const std::string* param = json_value::text_at(e, "param");
    if (param == nullptr) continue;
    const auto knob = knob_of(*param);
    const auto channel = json_value::unsigned_at(e, "channel");
    const auto cc = json_value::unsigned_at(e, "cc");
    // The range test has to come before the narrowing below: channel 257 would otherwise become
    // 256, be cut to 0 and pass as the first channel.
    if (!knob || !channel || !cc || *channel < 1 || *channel > 16 || *cc > 127) continue;
    const Cc address{static_cast<std::uint8_t>(*channel - 1), static_cast<std::uint8_t>(*cc)};
    if (!Cc::learnable(address.channel, address.number)) continue;
    // The first entry wins. A later one is dropped whole if either its knob or its controller is
    // already used, which keeps the map one to one.
    const bool taken = std::any_of(pairs.begin(), pairs.end(), [&](const Pair& p) {
      return p.first == *knob || p.second == address;
    });
    if (!taken) pairs.emplace_back(*knob, address);
  }
  // Knobs are unique here, so the order of the entries in the text no longer shows, and maps with
  // the same pairs compare equal.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.first < b.first; });
  return Saved(std::move(pairs));
}

// None means the text could not be parsed. Text that parses but has the wrong shape gives an empty
// map instead, so a caller can tell the two apart.
std::optional<Saved> Saved::read(std::string_view text) {
  const auto value = json_value::parse_bounded(text);
  if (!value) return std::nullopt;
  return from_json(*value);
}

Saved Saved::from_text(std::string_view text) { return read(text).value_or(Saved{}); }

std::string Saved::write() const {
  // The ordered JSON type keeps keys in insertion order, so equal maps produce identical text.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [knob, cc] : pairs_) {
    nlohmann::ordered_json e;
    // The public constructor accepts unchecked pairs, so the index is tested before the table is
    // read.
    e["param"] = knob < KNOBS ? LEARNABLE[knob].id : std::string_view{};
    // Channels are 0..15 in memory and 1..16 in the text; `from_json` subtracts the 1 again.
    e["channel"] = static_cast<unsigned>(cc.channel) + 1;
    e["cc"] = static_cast<unsigned>(cc.number);
    list.push_back(std::move(e));
  }
  nlohmann::ordered_json doc;
  doc["version"] = 1u;
  doc["assignments"] = std::move(list);
  return doc.dump();
}

// ---- MidiMap ---------------------------------------------------------------

MidiMap::MidiMap() noexcept {
  // Relaxed order is enough because no other thread can reach the map during construction.
  for (auto& c : cells_) c.store(0, std::memory_order_relaxed);
}

Incoming MidiMap::incoming(unsigned channel, unsigned number) noexcept {
  // Must stay ahead of the cell lookup, which indexes with these two numbers unchecked.
  if (!Cc::learnable(channel, number)) return {};
  // The exchange fails if the editor writes `armed` between the load and the swap. One retry sees
  // the new word; after a second failure the message is handled as an ordinary controller, which
  // bounds the work on the audio thread.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint32_t a = armed.load(std::memory_order_acquire);
    if ((a & 0xffu) == 0) break;
    // Only the knob byte is cleared. The sequence must survive, because `collect` compares it with
    // the one in the result.
    const std::uint32_t disarmed = a & ~0xffu;
    // Swapping rather than storing means a cancel or a new arm that got in first is not
    // overwritten. With `armed` at 0x305 the word becomes 0x300, and the result carries sequence 3
    // and knob 4.
    if (armed.compare_exchange_strong(a, disarmed, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      learn_result.store(result_word({a >> 8, static_cast<std::uint8_t>((a & 0xffu) - 1),
                                      static_cast<std::uint8_t>(channel),
                                      static_cast<std::uint8_t>(number)}),
                         std::memory_order_release);
      // The cell is not written here; the controller starts to act on its knob once `collect` has
      // assigned it.
      return {Incoming::Action::Learned, 0};
    }
  }
  // Channel 2, number 74 reads cell 2 * 128 + 74 = 330. The cell holds knob + 1, so that 0 can
  // mean free.
  const std::uint8_t v = cells_[channel * 128 + number].load(std::memory_order_acquire);
  if (v == 0) return {};
  return {Incoming::Action::Mapped, static_cast<std::uint8_t>(v - 1)};
}

void MidiMap::refuse(unsigned number) noexcept {
  const std::uint32_t a = armed.load(std::memory_order_acquire);
  if ((a & 0xffu) == 0) return;
  // Keeping the sequence bits lets the editor ignore a refusal from an earlier learn. With `armed`
  // at 0x305, controller 1 is recorded as 0x302.
  rejected.store((a & ~0xffu) | (std::min(number, 127u) + 1), std::memory_order_release);
}

std::uint32_t MidiMap::arm(std::uint8_t knob) noexcept {
  const std::uint32_t a = armed.load(std::memory_order_acquire);
  // Adding 256 steps the sequence: arming knob 7 over 0x305 gives 0x408. If the audio thread
  // completes the old learn between the load and the store, its result carries sequence 3 and
  // `collect` drops it. The sequence wraps to 0 after 24 bits.
  const std::uint32_t next = (a & ~0xffu) + 256 + knob + 1;
  armed.store(next, std::memory_order_release);
  return next;
}

std::optional<AssignReport> MidiMap::collect() {
  // Exchanging with 0 hands out each result once, even if it is then dropped as outdated.
  const auto r = decode_result(learn_result.exchange(0, std::memory_order_acq_rel));
  if (!r) return std::nullopt;
  // Only the sequences are compared, since `incoming` has already cleared the knob byte by the
  // time a result is posted.
  if (r->sequence != ((armed.load(std::memory_order_acquire) >> 8) & 0xffffffu))
    return std::nullopt;
  return assign(r->knob, r->channel, r->number);
}

std::optional<std::uint8_t> MidiMap::learning() const noexcept {
  const std::uint32_t low = armed.load(std::memory_order_acquire) & 0xffu;
  if (low == 0) return std::nullopt;
  return static_cast<std::uint8_t>(low - 1);
}

// The caller must hold `writer_`; cells change only under it, so relaxed loads suffice. `value` is
// knob + 1, as 0 would find a free cell.
std::optional<std::size_t> MidiMap::cell_of_locked(std::uint8_t value) const noexcept {
  for (std::size_t i = 0; i < CELLS; ++i)
    if (cells_[i].load(std::memory_order_relaxed) == value) return i;
  return std::nullopt;
}

// Inverts the cells in one pass: cell 330 holding 5 becomes knob 4 on channel 2, number 74. No
// lock is taken, so during a concurrent `assign` a knob can look unassigned for a moment.
std::array<Assignment, KNOBS> MidiMap::assignments() const noexcept {
  std::array<Assignment, KNOBS> out{};
  for (std::size_t i = 0; i < CELLS; ++i) {
    const std::uint8_t v = cells_[i].load(std::memory_order_acquire);
    if (v >= 1 && v <= KNOBS)
      out[v - 1] = {true, static_cast<std::uint8_t>(i / 128), static_cast<std::uint8_t>(i % 128)};
  }
  return out;
}

Saved MidiMap::saved() const {
  std::array<Assignment, KNOBS> all;
  {
    // The lock keeps a half-done `assign` out of the saved state. The pairs are built after it is
    // released, in index order, which gives the sorting `Saved` expects.
    std::lock_guard lock(writer_);
    all = assignments();
  }
  std::vector<Saved::Pair> pairs;
  for (std::size_t k = 0; k < KNOBS; ++k)
    if (all[k].assigned)
      pairs.emplace_back(static_cast<std::uint8_t>(k), Cc{all[k].channel, all[k].number});
  return Saved(std::move(pairs));
}

void MidiMap::load(const Saved& saved) {
  std::lock_guard lock(writer_);
  // The map is replaced cell by cell, so the audio thread may briefly find a controller unmapped
  // and ignore it. `changed_` is not called for a load.
  for (auto& c : cells_) c.store(0, std::memory_order_release);
  for (const auto& [knob, cc] : saved.pairs()) {
    if (knob >= KNOBS || !Cc::learnable(cc.channel, cc.number)) continue;
    cells_[cc.channel * 128u + cc.number].store(static_cast<std::uint8_t>(knob + 1),
                                                std::memory_order_release);
  }
}

std::optional<AssignReport> MidiMap::assign(unsigned knob, unsigned channel, unsigned number) {
  if (knob >= KNOBS || !Cc::learnable(channel, number)) return std::nullopt;
  const auto value = static_cast<std::uint8_t>(knob + 1);
  const std::size_t target = channel * 128 + number;
  AssignReport report{static_cast<std::uint8_t>(knob), static_cast<std::uint8_t>(channel),
                      static_cast<std::uint8_t>(number), std::nullopt, std::nullopt};
  bool changed = false;
  {
    std::lock_guard lock(writer_);
    // Clearing the old cell before filling the target keeps the knob from owning two cells.
    // Example: knob 4 is on cell 330 and knob 9 on 331. Assigning knob 4 to channel 2, number 75
    // clears 330, reports it as `previous`, swaps 5 into 331 and gets 10 back, so `stolen_from` is
    // 9.
    const auto old = cell_of_locked(value);
    if (old) {
      cells_[*old].store(0, std::memory_order_release);
      if (*old != target)
        report.previous = Cc{static_cast<std::uint8_t>(*old / 128), static_cast<std::uint8_t>(*old % 128)};
    }
    // One exchange both takes the controller and tells who had it. Overwriting the cell is all it
    // takes to free the other knob.
    const std::uint8_t out = cells_[target].exchange(value, std::memory_order_acq_rel);
    if (out != 0 && out != value) report.stolen_from = static_cast<std::uint8_t>(out - 1);
    // The same assignment again changes nothing saved.
    changed = !(old && *old == target);
  }
  // Told with the writer let go: the note may reach the host at once, and a
  // host may save inside it, which reads the map.
  if (changed && changed_) changed_();
  return report;
}

std::optional<std::uint8_t> MidiMap::remove(unsigned knob) {
  if (knob >= KNOBS) return std::nullopt;
  std::optional<std::size_t> old;
  {
    std::lock_guard lock(writer_);
    old = cell_of_locked(static_cast<std::uint8_t>(knob + 1));
    // Leaving here skips the change callback, as nothing was removed.
    if (!old) return std::nullopt;
    cells_[*old].store(0, std::memory_order_release);
  }
  // With the writer let go, as in `assign`.
  if (changed_) changed_();
  return static_cast<std::uint8_t>(*old / 128);
}

void filter_state(std::map<std::string, std::string>& fields) {
  const auto it = fields.find("midi_map");
  const Saved saved = it == fields.end() ? Saved{} : Saved::from_text(it->second);
  std::string text;
  // If writing throws, the field falls back to the text an empty map would produce, so it is still
  // set.
  try {
    text = saved.write();
  } catch (...) {
    text = R"({"version":1,"assignments":[]})";
  }
  fields.insert_or_assign("midi_map", std::move(text));
}

std::vector<zt41_panel::presets::MidiRow> rows(const MidiMap& map) {
  const auto all = map.assignments();
  const auto armed = map.learning();
  std::vector<zt41_panel::presets::MidiRow> out;
  out.reserve(KNOBS);
  for (std::size_t k = 0; k < KNOBS; ++k) {
    zt41_panel::presets::MidiRow row;
    row.label = LEARNABLE[k].label;
    // Channels are shown from 1: channel 2, number 74 reads as CH 3 and CC 74.
    if (all[k].assigned)
      row.assignment = "CH " + std::to_string(all[k].channel + 1) + " \u00b7 CC " +
                       std::to_string(all[k].number);
    // An empty optional equals no index, so no row is marked while nothing is armed.
    row.learning = armed == k;
    out.push_back(std::move(row));
  }
  return out;
}

} // namespace zt41_plugin::learn
