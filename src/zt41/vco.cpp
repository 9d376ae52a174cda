#include "zt41/vco.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "zt41/maths.hpp"
#include "zt41/shared.hpp"
#include "zt41/ulp.hpp"

namespace zt41::vco {

#include "zt41/vco_shape.inc"

namespace {

inline std::uint64_t bits(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }

// t limited to [0, r]; NaN gives 0.
inline double within(double t, double r) noexcept { return t > 0.0 ? (t < r ? t : r) : 0.0; }

std::array<resample::Decimator, 3> decimators(unsigned factor) {
  return {resample::Decimator(factor), resample::Decimator(factor), resample::Decimator(factor)};
}

} // namespace

unsigned Vco::factor_for(unsigned requested) noexcept {
  if (requested <= 1) return 1;
  if (requested <= 3) return 2;
  if (requested <= 7) return 4;
  return 8;
}

Vco::Vco(unsigned requested_factor, double rate)
    : factor_(factor_for(requested_factor)), spare_factor_(factor_),
      h_(1.0 / (rate * static_cast<double>(factor_))), decimators_(decimators(factor_)),
      spare_(decimators(factor_)) {
  x = reset_level;
}

void Vco::prepare(unsigned factor) {
  spare_ = decimators(factor);
  spare_factor_ = factor;
  // Process-wide converter tables, one per (circuit, temperature); never
  // destroyed, since a thread building a voice may use them while the process
  // exits.
  static auto& TABLES = *new shared::Shared<expo::ExpoCircuit, expo::ConverterTable>;
  table_ = TABLES.get(circuit, circuit_temp, [](const expo::ExpoCircuit& c, double t) {
    return expo::ConverterTable(c, t);
  });
}

void Vco::set_oversample(unsigned factor) noexcept {
  if (factor == factor_ || factor != spare_factor_) return;
  std::swap(decimators_, spare_);
  h_ *= static_cast<double>(factor_) / static_cast<double>(factor);
  std::swap(factor_, spare_factor_);
  for (resample::Decimator& d : decimators_) d.reset();
  sub_step = 0;
  clear_outputs();
}

void Vco::start_at(double phase) noexcept {
  const double p = std::fmin(std::fmax(phase, 0.0), 0.98); // NaN -> 0
  x = reset_level + p * (trigger_level - reset_level);
  reset = {};
  pulse_off = {};
  pulse_on = {};
  pulse = false;
  warm_ = false;
  warm_current_ = 0.0;
  hold = 0.0;
  clear_outputs();
  for (resample::Decimator& d : decimators_) d.reset();
  sub_step = 0;
  sample_count_ = 0;
  reset_count_ = 0;
  resets_before_tick_ = 0;
  last_reset_ = 0.0;
}

void Vco::clear_outputs() noexcept {
  next = {};
  carry = {};
  out_ = {};
}

double Vco::table_input(double input) const noexcept {
  const expo::ExpoCircuit& c = circuit;
  const double t =
      c.v_offset + (c.v_base / c.r_node + c.v_aux * c.g_aux - c.i_bias) / (1.0 / c.r_node + c.g_aux);
  const double i_scale = c.with_scale ? (c.v_supply - t) / (c.r_scale + c.r_b) : 0.0;
  const double r = c.r_tc * ((circuit_temp - 25.0) * c.tc + 1.0);
  const double k = c.r_emitter / c.r_sum;
  const double e = r / c.r_sum * ((c.v_supply + t * k) / (k + 1.0) - t);
  return t - r * (input + i_scale - c.i_bias) - e;
}

std::optional<std::pair<double, double>> Vco::table_lookup(double u) noexcept {
  // The lookup reads the table, u, the scale resistor, the trim position and
  // the temperature: the same bits give the same answer.
  TableMemo& m = table_memo_;
  const std::uint64_t u_bits = bits(u), scale_bits = bits(circuit.r_scale), trim_bits = bits(circuit.trim_pos),
                      temp_bits = bits(circuit_temp);
  if (m.valid && m.table == table_.get() && m.u_bits == u_bits && m.scale_bits == scale_bits &&
      m.trim_bits == trim_bits && m.temp_bits == temp_bits) {
    return m.found;
  }
  m = TableMemo{true, table_.get(), u_bits, scale_bits, trim_bits, temp_bits,
                table_->lookup(circuit, circuit_temp, u)};
  return m.found;
}

std::pair<double, double> Vco::currents(double input) noexcept {
  if (table_mode && table_) {
    if (const auto found = table_lookup(table_input(input))) return *found;
  }
  return solved_currents(input);
}

std::pair<double, double> Vco::solved_currents(double input) noexcept {
  const std::uint64_t input_bits = bits(input);
  const std::uint64_t temp_bits = bits(circuit_temp);
  for (const Memo& m : memo_) {
    if (m.valid && m.warm == warm_ && (!warm_ || bits(m.warm_current) == bits(warm_current_)) &&
        m.input_bits == input_bits && m.temp_bits == temp_bits && m.circuit == circuit) {
      return {m.l0, m.l4};
    }
  }
  const double l0 = circuit.solve_current(warm_, input, 0.0, circuit_temp, warm_current_).ic;
  const double l4 = circuit.solve_current(warm_, input, -4.0, circuit_temp, l0).ic;
  memo_[1] = memo_[0];
  memo_[0] = Memo{true, warm_, warm_current_, input_bits, temp_bits, circuit, l0, l4};
  return {l0, l4};
}

std::pair<double, double> Vco::converter_currents(double input) noexcept { return currents(input); }

void Vco::converter_currents(std::span<Vco* const> oscs, std::span<const double> inputs,
                             std::span<std::pair<double, double>> out) noexcept {
  constexpr std::size_t MAX = 8;
  const std::size_t n = std::min({oscs.size(), inputs.size(), out.size(), MAX});
  // First every table input (independent divides), then every lookup.
  std::array<double, MAX> u{};
  for (std::size_t i = 0; i < n; ++i) {
    if (oscs[i]->table_mode && oscs[i]->table_) u[i] = oscs[i]->table_input(inputs[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    Vco& o = *oscs[i];
    std::optional<std::pair<double, double>> found;
    if (o.table_mode && o.table_) found = o.table_lookup(u[i]);
    out[i] = found ? *found : o.solved_currents(inputs[i]);
  }
}

Outputs Vco::tick(double input, double width) noexcept { return tick_with(currents(input), width); }

Outputs Vco::tick_with(std::pair<double, double> currents, double width) noexcept {
  auto [l0, l4] = currents;
  if (!std::isfinite(l0) || l0 > LIMIT_L0 || !std::isfinite(l4)) {
    l0 = LIMIT_L0;
    l4 = LIMIT_L4;
  }
  warm_ = true;
  warm_current_ = l0;
  return tick_current(l0, (l0 - l4) / 4.0, width);
}

double Vco::reset_delay(double slope) const noexcept {
  const double j = maths::log(slope);
  if (!(j > delay_knees[0])) return delay_times[0];
  if (j > delay_knees[7]) return delay_times[7];
  std::size_t i = 0;
  while (i < 6 && j > delay_knees[i + 1]) ++i;
  const double t = (j - delay_knees[i]) / (delay_knees[i + 1] - delay_knees[i]);
  return delay_times[i] + t * (delay_times[i + 1] - delay_times[i]);
}

void Vco::add_step(std::size_t k, double d, double f, double g) noexcept {
  const double before = 1.0 - f;
  next[k] += f * f * d / 2.0 + f * g;
  carry[k] += -before * before * d / 2.0 + before * g;
}

Outputs Vco::tick_current(double l0, double conductance, double width) noexcept {
  resets_before_tick_ = reset_count_;
  const double cap = timing_cap + stray_cap;
  const double b = conductance > MIN_CONDUCTANCE ? conductance : MIN_CONDUCTANCE; // NaN too
  const double i0 = l0 - leak_current;
  const double a = i0 / b;        // the capacitor's asymptote is -a
  const double tau = cap / b;     // time constant, s
  const double rate_k = -b / cap; // exponent per second
  // Pulse comparator threshold in capacitor volts and the ramp node level
  // above which a reset turns the pulse off.
  const double xp =
      (pulse_offset + width * pulse_width_gain - out_offset) / out_gain - pulse_bias;
  const double lp = pulse_reset_level + width * pulse_width_gain;
  const double inv_h = 1.0 / h_;

  for (unsigned k = 0; k < factor_; ++k) {
    sub_step = k;
    double e = 0.0; // time elapsed in this sub-step
    for (;;) {
      const double r = h_ - e;
      Event kind = Event::SubStepEnd;
      double d = r;
      const bool holding = hold > 0.0;
      if (holding && hold < d) {
        kind = Event::HoldEnd;
        d = hold;
      }
      if (reset.armed && reset.left < d) {
        kind = Event::Reset;
        d = reset.left;
      }
      if (pulse_off.armed && pulse_off.left < d) {
        kind = Event::PulseOff;
        d = pulse_off.left;
      }
      if (pulse_on.armed && pulse_on.left < d) {
        kind = Event::PulseOn;
        d = pulse_on.left;
      }
      double x_end = x;
      if (!holding) {
        x_end = (x + a) * ulp::exp(rate_k * r) - a;
        if (!reset.armed && x_end <= trigger_level && trigger_level < x) {
          const double t = within(tau * maths::log((a + x) / (a + trigger_level)), r);
          if (t < d) {
            kind = Event::ResetCrossing;
            d = t;
          }
        }
        if (!pulse && !pulse_on.armed && x_end <= xp && xp < x) {
          const double t = within(tau * maths::log((a + x) / (a + xp)), r);
          if (t < d) {
            kind = Event::PulseCrossing;
            d = t;
          }
        }
      }

      // Advance to the end of the piece.
      if (!holding) x = kind == Event::SubStepEnd ? x_end : (x + a) * ulp::exp(rate_k * d) - a;
      hold = hold > d ? hold - d : 0.0;
      if (reset.armed) reset.left -= d;
      if (pulse_off.armed) pulse_off.left -= d;
      if (pulse_on.armed) pulse_on.left -= d;
      e += d;
      const double q = std::min(std::max(e * inv_h, 1e-9), 1.0);
      const double f = 1.0 - q; // part of the sub-step after the event

      if (kind == Event::SubStepEnd) break;
      switch (kind) {
      case Event::SubStepEnd:
      case Event::HoldEnd:
        break;
      case Event::Reset: {
        reset.armed = false;
        const double v_old = out_offset + out_gain * x;
        x = reset_level - reset_lag * (i0 + b * x) / cap;
        const double v_new = out_offset + out_gain * x;
        add_step(0, ramp_gain * (v_new - v_old), f, ramp_gain * ramp_glitch * inv_h);
        add_step(1, shape(v_new) - shape(v_old), f, shape_glitch * inv_h);
        if (v_new >= lp && pulse) pulse_off = {true, pulse_off_delay};
        pulse_on.armed = false;
        ++reset_count_;
        last_reset_ = (static_cast<double>(k) + q - 1.0) / static_cast<double>(factor_) +
                      static_cast<double>(sample_count_);
        hold = reset_pulse;
        break;
      }
      case Event::PulseOff:
        pulse_off.armed = false;
        if (pulse) {
          pulse = false;
          add_step(2, pulse_off_level - pulse_on_level, f, 0.0);
        }
        break;
      case Event::PulseOn:
        pulse_on.armed = false;
        if (!pulse) {
          pulse = true;
          add_step(2, pulse_on_level - pulse_off_level, f, 0.0);
        }
        break;
      case Event::ResetCrossing: {
        x = trigger_level;
        const double s = (i0 + b * trigger_level) / cap;
        reset = {true, reset_delay(s > 1e-9 ? s : 1e-9)}; // NaN floors too
        break;
      }
      case Event::PulseCrossing:
        x = xp;
        pulse_on = {true, pulse_on_delay};
        break;
      }
    }

    // End of the sub-step: push what was due, then form the next values.
    for (std::size_t j = 0; j < 3; ++j) {
      if (const auto y = decimators_[j].push(next[j])) out_[j] = *y;
    }
    const double v = out_offset + out_gain * x;
    next[0] = ramp_gain * v + carry[0];
    next[1] = shape(v) + carry[1];
    next[2] = (pulse ? pulse_on_level : pulse_off_level) + carry[2];
    carry = {};
  }
  ++sample_count_;
  return {out_[0], out_[1], out_[2]};
}

} // namespace zt41::vco
