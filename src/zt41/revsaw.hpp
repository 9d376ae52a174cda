#pragma once
// The reverse-sawtooth shaper: a one-transistor stage that turns an
// oscillator's falling ramp into a reverse sawtooth. At full quality it is a
// nine-node netlist stepped once per sample by the circuit solver (a failed
// step is retried as 16 steps of a sixteenth); at the cheaper quality it is
// the same circuit with everything linear eliminated by hand, leaving a
// two-unknown Newton solve in the transistor's internal junction voltages.
//
// Units: volts, ohms, farads, amperes, seconds, degrees Celsius.
//
// Threading: a shaper belongs to one voice and runs on one thread.
// Construction allocates (voice build time); `tick` and `set_quality`
// allocate nothing.
#include <array>
#include <cstddef>
#include <expected>
#include <utility>

#include "zt41/devices.hpp"
#include "zt41/mna.hpp"
#include "zt41/panel.hpp"

namespace zt41::revsaw {

// Component values, in the order the netlist is described.
struct Components {
  double rail_res;       // +10 V rail to the collector supply node (5)
  double rail_cap;       // node 5 to ground, F
  double load_res;       // node 5 to the collector (7)
  double feedback_res;   // collector to base (6)
  double base_res;       // input side (4) to base
  double pull_down_res;  // base to the -10 V rail
  double divider_top;    // collector to the output (8)
  double divider_bottom; // output to the -10 V rail
  devices::Bjt bjt;      // NPN: collector 7, base 6, emitter ground
  double source_res;     // input (3) to node 4
};

// The values the voice builds its shaper with.
inline constexpr Components VOICE_COMPONENTS{
    330,
    2.2e-6,
    2200,
    68000,
    33000,
    390000,
    7500,
    18000,
    devices::Bjt{5e-15, 212, 1e-14, 1.5, 100, 0.1, 4, 10, 0.5, 1, 4.5e-12, 0.75, 0.33, 3.5e-12,
                 0.75, 0.33, 4e-10, 3, 1.5, 1.11, 25},
    4700.0 * 4300.0 / 9000.0, // 4.7 kohm in parallel with 4.3 kohm
};

// One sample's results.
struct Outputs {
  double input_node; // node 4, V
  double output;     // node 8: the reverse sawtooth, V
  double out_res;    // output resistance of node 8, ohms (fixed at construction)
};

// A junction's depletion law with its derived series constants.
struct JunctionBlock {
  mna::Depletion law{};
  mna::DepletionConsts consts{};
};

class RevSaw {
public:
  // Builds the netlist, solves its operating point (at most 200 Newton
  // iterations) and measures the output resistance with a 10 kohm load to
  // the -10 V rail. Fails when either operating point does not converge.
  static std::expected<RevSaw, mna::NoConvergence> make(const Components& parts, double rate);

  // Potato selects the reduced model, any other quality the full circuit.
  // Entering the reduced model takes its state from the circuit's present
  // voltages; leaving it resumes the circuit where it was left.
  void set_quality(voice::Quality quality) noexcept;

  // One sample for the input voltage (the oscillator's ramp).
  Outputs tick(double input) noexcept {
    return hi_active ? tick_reduced(input) : tick_full(input);
  }

  // Charge (C) and capacitance (F) of junction 0 (base-emitter, with its
  // diffusion charge) or 1 (base-collector) at voltage v, reusing `cache`
  // while 1 - v/potential moves by less than 2^-8 relative. Any other index
  // is a broken invariant: panics.
  std::pair<double, double> charge(std::size_t junction, mna::DepletionCache& cache,
                                   double v) const noexcept;

  bool reduced() const noexcept { return hi_active; }
  double out_res() const noexcept { return out_res_; }
  const Components& components() const noexcept { return parts_; }

  // The full circuit (driven nodes: 0 ground, 1 +10 V, 2 -10 V, 3 input).
  mna::Circuit circuit;

  // Reduced-model state: internal junction voltages, the junction charges of
  // the last sample and the rail capacitor's voltage.
  bool hi_active = false;
  double vbe = 0.0;
  double vbc = 0.0;
  double qbe = 0.0;
  double qbc = 0.0;
  double vcap = 0.0;
  std::array<mna::DepletionCache, 2> caches{};

private:
  RevSaw(mna::Circuit circuit, const Components& parts, double rate, double out_res);
  Outputs tick_full(double input) noexcept;
  Outputs tick_reduced(double input) noexcept;

  Components parts_;
  double h_;       // s, one sample
  double out_res_; // ohms
  devices::BjtAt at_;
  double vcrit_; // junction limiting threshold, V
  std::array<JunctionBlock, 2> blocks_;
};

} // namespace zt41::revsaw
