#pragma once
// The keyboard control-voltage circuit at transistor level: a transistor
// current source feeding a 44-key resistor string, key contacts onto a key
// bus, a gate contact driving a trigger network, a discrete operational
// amplifier whose loop holds the GLIDE resistor, a 1 uF glide capacitor
// behind a JFET sample-and-hold switch, and a JFET source follower at the
// output. Solved by the netlist solver; the circuit evaluates itself sparsely:
// sub-stepped while its voltages move, one step per evaluation otherwise, and
// one step per 64 evaluations while at rest (output held in between).
//
// Units: volts, amperes, ohms, farads, seconds.
// Thread: a Keyboard belongs to one voice part and is stepped by one thread at
// a time. Construction and `static_out` (a copy) allocate;
// `tick`, `apply`, `set_glide` and `set_load` do not.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "zt41/devices.hpp"
#include "zt41/mna.hpp"
#include "zt41/panel.hpp"

namespace zt41::keyboard {

// Component values of the keyboard circuit (ohms, farads, device models).
struct KeyboardCircuit {
  // Current source.
  double source_pnp_emitter = 590;   // PNP emitter resistor from +10 V
  double source_divider_upper = 1000; // +10 V to the NPN base
  double source_divider_lower = 1000; // NPN base to ground
  double source_npn_emitter = 1000;  // NPN emitter resistor to ground
  devices::Bjt source_pnp{};         // model P1
  devices::Bjt source_npn{};         // model N1
  // String and contacts.
  double step = 10;        // resistance per key step
  double contact = 0.1;    // closed key contact
  double bottom = 50;      // string below the lowest key
  double bus_cap = 3.3e-7; // key-bus capacitor
  double bus_pullup = 4.7e6;
  // Amplifier.
  double tail = 43000;
  double collector_1 = 6200;
  double collector_2 = 560;
  double output_up = 3900;   // output to +10 V
  double output_down = 1500; // output to -10 V
  double glide_series = 330;
  devices::Bjt pair{};   // input pair, model N2
  devices::Bjt output{}; // output transistor, model P2
  mna::Jfet jfet{};      // switch and follower, model J
  // Trigger and switch gate.
  double trigger_series = 5100;
  double trigger_cap = 1e-8;
  double trigger_r = 100000;
  double switch_gate = 100000;
  double switch_source = 22e6;
  // Hold and follower.
  double glide_cap = 1e-6;
  double follower_gate = 10000;
  double follower_drain = 330;
  double follower_source = 3900;
  double feedback = 10000;

  bool operator==(const KeyboardCircuit&) const = default;

  // The instrument's values.
  static KeyboardCircuit standard() noexcept;

  // Current (A) the source drives into a load of `load` ohms to ground.
  std::expected<double, mna::NoConvergence> source_current(double load) const;
};

// Optional (lower key, upper key), key indices 0..43 (MIDI key minus 41).
using KeyPair = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

class Keyboard {
public:
  static constexpr std::uint64_t TOP = 43;   // highest key index
  static constexpr double OPEN = 1e12;       // an open contact (ohms)
  static constexpr std::uint64_t REST_SPAN = 64; // evaluations per step at rest
  static constexpr std::uint64_t QUIET_TO_REST = 4;
  static constexpr std::uint64_t SATURATED = UINT64_MAX;

  // The circuit at its operating point with no key and the gate low; `rate`
  // in evaluations per second. A failed operating point keeps the start
  // voltages and is counted as unrecovered.
  Keyboard(const KeyboardCircuit& record, double rate);

  // Applies keys and gate, then evaluates once; returns the output voltage.
  double tick(const KeyPair& keys, bool gate) noexcept;
  // Applies keys and gate to the circuit without stepping it.
  void apply(const KeyPair& keys, bool gate) noexcept;
  // GLIDE resistance in ohms (0 for glide off); the series 330 ohms are added.
  void set_glide(double ohms) noexcept;
  // Thévenin load on the output: resistance (ohms) and source voltage (V).
  void set_load(double ohms, double volts) noexcept;
  // Brings the circuit to rest under the present inputs.
  std::expected<void, mna::NoConvergence> settle() noexcept;
  // Settled output for `key` held with the gate high, on a copy.
  std::expected<double, mna::NoConvergence> static_out(std::uint64_t key) const;
  // Steps the time deferred while at rest (one step), if any.
  void catch_up() noexcept;

  // Owner-written: evaluations per second and the quality that chooses the
  // number of sub-steps while moving.
  double rate = 48000;
  voice::Quality quality = voice::Quality::NoCompromises;

  // Public for the owner's solve settings and for inspection.
  mna::Circuit circuit;

  double current() const noexcept { return current_; } // string current at the top key (A)
  double output() const noexcept { return last_[1]; }
  double glide() const noexcept { return glide_; }
  const KeyboardCircuit& record() const noexcept { return record_; }
  const KeyPair& keys() const noexcept { return keys_; }
  bool gate() const noexcept { return gate_; }
  bool resting() const noexcept { return quiet_ >= QUIET_TO_REST; }
  bool moving() const noexcept { return moving_; }
  std::uint64_t deferred() const noexcept { return deferred_; }
  std::uint64_t failed_steps() const noexcept { return failed_; }
  std::uint64_t unrecovered_steps() const noexcept { return unrecovered_; }
  std::pair<double, double> load() const noexcept { return {load_r_, load_v_}; }
  // Element indices in `circuit`.
  std::size_t glide_element() const noexcept { return glide_r_; }
  std::size_t lower_contact_element() const noexcept { return lower_contact_; }
  std::size_t upper_contact_element() const noexcept { return upper_contact_; }
  std::size_t load_element() const noexcept { return load_r_element_; }

  // Node numbers of the watched voltages.
  static constexpr std::size_t OUT = 22, GLIDE_CAP = 19, TRIGGER = 9, SWITCH_GATE = 11, KEY_BUS = 12;
  static constexpr std::size_t SOURCE = 3, LOAD = 4;

private:
  // One step of dt with the halving retry; failures counted.
  void step_rule(double dt) noexcept;
  // Covers dt by two halves, halving again on failure down to depth 10.
  bool halve(double dt, unsigned depth) noexcept;
  void set_r(std::size_t element, double ohms) noexcept;
  void record_watched() noexcept;
  void changed(bool restart_window) noexcept;

  KeyPair keys_{};
  KeyboardCircuit record_{};
  double current_ = 0;
  std::size_t upper_ = 0, middle_ = 0, lower_ = 0, lower_contact_ = 0, upper_contact_ = 0,
              gate_contact_ = 0, glide_r_ = 0, load_r_element_ = 0;
  double glide_ = 0;
  double load_r_ = 0, load_v_ = 0;
  std::uint64_t quiet_ = 0;
  std::uint64_t deferred_ = 0;
  // glide capacitor, output, trigger node, switch gate.
  double last_[4] = {0, 0, 0, 0};
  std::uint64_t since_change_ = SATURATED;
  std::uint64_t failed_ = 0;
  std::uint64_t unrecovered_ = 0;
  bool gate_ = false;
  bool moving_ = false;
};

} // namespace zt41::keyboard
