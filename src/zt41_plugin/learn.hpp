#pragma once
// MIDI learn: the 58 learnable controls, which controllers may be learned, the
// controller map shared by the audio thread and the editor, the rows of the
// editor's MIDI-learn list, and the map's saved form.
//
// Threads: `MidiMap::incoming` and `MidiMap::refuse` run on the audio thread and
// never lock or allocate. Every other `MidiMap` operation runs on the editor
// thread or the host's main thread and serialises on the map's writer mutex.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zt41_panel/midi_row.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_plugin::learn {

enum class Kind : std::uint8_t { Knob = 0, Stepped = 1, Switch = 2 };

// One learnable control: the parameter's text id, the label the editor shows,
// and whether it is continuous, stepped or a switch.
struct Learnable {
  std::string_view id;
  std::string_view label;
  Kind kind;
};

inline constexpr std::size_t KNOBS = 58;

// The learnable controls; a control's index here is its knob index.
extern const std::array<Learnable, KNOBS> LEARNABLE;

// The knob index of a parameter text id, or none when it is not learnable.
std::optional<std::uint8_t> knob_of(std::string_view id) noexcept;

// A controller address: channel 0..15 and controller number.
struct Cc {
  std::uint8_t channel = 0;
  std::uint8_t number = 0;

  // Channel at most 15 and a number that is no reserved controller (bank
  // select, modulation wheel, data entry and increment, RPN and NRPN numbers,
  // channel mode messages) and not above 127.
  static bool learnable(unsigned channel, unsigned number) noexcept;

  // Why a controller number cannot be learned ("bank select", ...), empty when
  // it can.
  static std::string_view reason(unsigned number) noexcept;

  bool operator==(const Cc&) const = default;
};

// One knob's controller as the editor lists it.
struct Assignment {
  bool assigned = false;
  std::uint8_t channel = 0;
  std::uint8_t number = 0;

  bool operator==(const Assignment&) const = default;
};

// What `MidiMap::assign` did.
struct AssignReport {
  std::uint8_t knob = 0;
  std::uint8_t channel = 0;
  std::uint8_t number = 0;
  std::optional<std::uint8_t> stolen_from;  // the knob that lost this controller
  std::optional<Cc> previous;               // the knob's former, different controller

  bool operator==(const AssignReport&) const = default;
};

// What the audio thread does with an incoming controller.
struct Incoming {
  enum class Action : std::uint8_t { Ignore, Learned, Mapped };
  Action action = Action::Ignore;
  std::uint8_t knob = 0;  // for Mapped

  bool operator==(const Incoming&) const = default;
};

// A learn result word, decoded.
struct LearnResult {
  std::uint32_t sequence = 0;  // 24 bits
  std::uint8_t knob = 0;
  std::uint8_t channel = 0;
  std::uint8_t number = 0;

  bool operator==(const LearnResult&) const = default;
};

// The learn result word: bit 63 present, bits 24..47 sequence, 16..23 knob,
// 8..15 channel, 0..7 controller number.
std::uint64_t result_word(const LearnResult& r) noexcept;
std::optional<LearnResult> decode_result(std::uint64_t word) noexcept;

// The saved MIDI map: (knob, controller) pairs sorted by knob, at most one per
// knob and per controller, every controller learnable.
class Saved {
public:
  using Pair = std::pair<std::uint8_t, Cc>;

  Saved() = default;
  // Takes the pairs as they are; `from_json` is the checked way in.
  explicit Saved(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

  // Any JSON value to a valid map: a wrong version or shape gives the empty
  // map, and each bad or duplicate entry is dropped on its own.
  static Saved from_json(const nlohmann::json& value);
  // A text that is not JSON gives the empty map.
  static Saved from_text(std::string_view text);
  // Fails only on JSON syntax (or nesting deeper than a saved state allows);
  // the parsed value then goes through `from_json`.
  static std::optional<Saved> read(std::string_view text);

  // Compact JSON: {"version":1,"assignments":[{"param":..,"channel":1..16,"cc":..}]}.
  std::string write() const;

  const std::vector<Pair>& pairs() const noexcept { return pairs_; }
  bool operator==(const Saved&) const = default;

private:
  std::vector<Pair> pairs_;
};

class MidiMap {
public:
  MidiMap() noexcept;
  MidiMap(const MidiMap&) = delete;
  MidiMap& operator=(const MidiMap&) = delete;

  // Audio thread; never locks. An unusable controller is ignored; an armed
  // learn takes the first learnable one; otherwise the knob it is tied to.
  Incoming incoming(unsigned channel, unsigned number) noexcept;

  // Audio thread: a refused controller arrived; while a learn is armed, records
  // it in `rejected` for the editor to explain. The learn stays armed.
  void refuse(unsigned number) noexcept;

  // Editor thread: arms a learn for `knob` (below 58) and returns the new armed word.
  std::uint32_t arm(std::uint8_t knob) noexcept;

  // Editor thread, each frame: takes the learn result word and, when it belongs
  // to the armed learn's sequence, assigns it; a result of an older learn is
  // dropped. None when nothing was assigned.
  std::optional<AssignReport> collect();

  // The knob an armed learn waits for, if any.
  std::optional<std::uint8_t> learning() const noexcept;

  // The 58 knobs' controllers.
  std::array<Assignment, KNOBS> assignments() const noexcept;
  // The assigned knobs in knob order.
  Saved saved() const;
  // Replaces every assignment; entries that break the rules are skipped and a
  // later entry for the same controller wins.
  void load(const Saved& saved);
  // Ties (channel, number) to `knob`, freeing the knob's former controller and
  // taking this one from any other knob. None when refused (knob above 57 or a
  // controller that cannot be learned).
  std::optional<AssignReport> assign(unsigned knob, unsigned channel, unsigned number);
  // Frees the knob's controller; the channel it had, or none.
  std::optional<std::uint8_t> remove(unsigned knob);

  // Called after `assign` or `remove` changed the map (the host is told the
  // saved state changed), with no lock of the map held. Set once before the
  // editor uses the map.
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }

  // Handshake words (see the header comment of each).
  // Bits 8..31 learn sequence, bits 0..7 knob + 1 (0: no learn armed).
  std::atomic<std::uint32_t> armed{0};
  // 0, or a learn result word.
  std::atomic<std::uint64_t> learn_result{0};
  // The armed word with its low byte replaced by min(number, 127) + 1 of a
  // controller refused during that learn.
  std::atomic<std::uint32_t> rejected{0};

private:
  static constexpr std::size_t CELLS = 16 * 128;
  // cell[channel * 128 + number] = knob + 1, 0 when free.
  std::array<std::atomic<std::uint8_t>, CELLS> cells_;
  mutable zt41_rt::held::Mutex writer_{"the MIDI map's writer"};
  std::function<void()> changed_;

  std::optional<std::size_t> cell_of_locked(std::uint8_t value) const noexcept;
};

// Normalises the `midi_map` field of a saved state's fields: a missing or
// unreadable text becomes the empty map, every other text is rewritten in the
// map's own form (bad entries dropped). Afterwards the field is always present.
void filter_state(std::map<std::string, std::string>& fields);

// The editor's MIDI-learn list: one row per learnable control in table order.
std::vector<zt41_panel::presets::MidiRow> rows(const MidiMap& map);

} // namespace zt41_plugin::learn
