#pragma once
// The oscillator's exponential converter: a matched transistor pair whose
// reference side carries a fixed current and whose output collector current
// grows exponentially with the voltage an amplifier sets between the bases.
// `ExpoCircuit::solve_current` solves the output current exactly;
// `ConverterTable` tabulates ln(collector current) over the input voltage for
// one circuit and temperature so the oscillator can interpolate instead.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "zt41/devices.hpp"

namespace zt41::expo {

// Operating point of the converter.
struct ExpoState {
  double ic;         // output collector current, A
  double ib_out;     // output base current, A
  double i_ref;      // reference current, A
  double ib_ref;     // reference base current, A
  double v_node;     // summing node, V
  double v_amp;      // amplifier output, V
  double v_ref_base; // reference transistor's base, V
  double v_out_base; // output transistor's base, V
  double v_emitter;  // common emitter node, V
};

// Component values (ohm, V, A, S, per degree C) of one converter.
struct ExpoCircuit {
  double r_tc = 1000;     // temperature-compensating feedback resistor at 25 C
  double tc = 0.0035;     // its temperature coefficient, 1/C
  double r_scale = 500;   // scale resistor (tuning calibration)
  double r_b = 11800;
  double r_sum = 160000;
  double trim_lo = 33;
  double trim = 100;      // trim pot track
  double trim_pos = 0.5;  // trim pot position 0..1 (tuning calibration)
  double trim_hi = 1000;
  double r_base = 100;
  double r_ref = 39000;
  double r_emitter = 1000;
  double v_base = -4.99998103;
  double v_ref = -3.86706;
  double v_supply = -10;
  double r_node = 1000;
  double v_aux = 0;       // auxiliary bias into the summing node (tuning calibration)
  double g_aux = 0;       // its conductance, S
  double v_offset = 1.86e-5;
  double i_bias = 8.085333333333333e-8;
  devices::Bjt bjt{9.3e-16, 110, 9.1e-13, 2, 64, std::numeric_limits<double>::infinity(), 1,
                   100, 2, 20, 1e-12, 0.75, 0.33, 1e-12, 0.75, 0.33, 2.8e-10, 3, 1.5, 1.11, 25};
  bool with_scale = true;

  bool operator==(const ExpoCircuit&) const = default;

  // Output collector current for an input current (A) into the summing node,
  // the output collector at `collector` V and the given temperature (C). A
  // fixed-point iteration of at most 16 passes, started from `guess` (A) when
  // `warm`, else from the reference current; a pass limit reached without
  // meeting the 1e-11 relative tolerance is counted in the EXPO_CURRENT slot
  // and the last iterate returned.
  ExpoState solve_current(bool warm, double input, double collector, double temperature,
                          double guess) const noexcept;
};

// ln(ic) on a 4096-point grid of the input voltage, with the output collector
// at 0 V and at -4 V. Built once per circuit and temperature (about 8400
// solves) and shared through a process-wide cache.
struct ConverterTable {
  static constexpr std::size_t SIZE = 4096;

  ConverterTable(const ExpoCircuit& circuit, double temperature);

  // (current with collector at 0 V, at -4 V) in A, or none when the table was
  // built for another scale resistor, trim position or temperature (bit for
  // bit) or x lies outside the interpolating range. No allocation.
  std::optional<std::pair<double, double>> lookup(const ExpoCircuit& circuit, double temperature,
                                                  double x) const noexcept;

  std::vector<double> ln_ic;
  std::vector<double> ln_ic_low;
  double x0 = 0; // input voltage of entry 0, V
  double dx = 0; // grid step, V
  double key_scale = 0;
  double key_trim = 0;
  double temperature = 0;
};

} // namespace zt41::expo
