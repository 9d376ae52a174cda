/*
 * Solves an amplifier chain at DC, linearises it around that point and steps the linear system
 * with Gaussian random input. make prepares two such models, one active and one spare, which share
 * a single random generator. tick first applies pending load changes to both, then advances the
 * active one, decimating when it runs at four steps per sample. set_quality swaps the pair and
 * carries node states across. Amplitude is zero after make, so the output stays silent until the
 * owner or a quality change sets it.
 */
#include "zt41/noise.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "zt41/maths.hpp"

namespace zt41::noise {

namespace {

constexpr double TEMPERATURE = 25.0; // degrees C

constexpr devices::Bjt TRANSISTOR{5e-15, 212,  1e-14,   1.5,  100,  0.1,   4, 10,  0.5,  1, 4.5e-12,
                                  0.75,  0.33, 3.5e-12, 0.75, 0.33, 4e-10, 3, 1.5, 1.11, 25};

// Stand-in for a missing load (ohms) and its conductance (S).
constexpr double NO_LOAD = 1e12;
constexpr double NO_LOAD_G = 1e-12;

// Two steps of the generator's congruence in one (seeding).
constexpr std::uint64_t LCG2_MUL = 0x685f98a2018fade9;
constexpr std::uint64_t LCG2_ADD = 0x1a08ee1184ba6d32;

// Samples between applied load changes.
constexpr std::uint64_t LOAD_SPAN = 64;
constexpr std::uint64_t LOAD_SPAN_REDUCED = 512;

// load_r and load_g must describe the same missing load: the netlist is built with the first, and
// tick later subtracts the second to remove it.
double load_r(double r) noexcept { return std::isfinite(r) ? r : NO_LOAD; }
double load_g(double r) noexcept { return std::isfinite(r) ? 1.0 / r : NO_LOAD_G; }


} // namespace

devices::Bjt oversampled_transistor() noexcept { return TRANSISTOR; }

devices::Bjt base_rate_transistor() noexcept {
  devices::Bjt b = TRANSISTOR;
  b.rb = 0;
  b.re = 0;
  b.rc = 0;
  return b;
}

// Builds the netlist, guesses the node voltages and solves for DC. The junction is one of the four
// held nodes, fixed at -2.5 V for the default 7.5, and later serves as the small-signal input.
std::expected<mna::Circuit, mna::NoConvergence> circuit_with(const NoiseCircuit& record,
                                                             const Loads& loads,
                                                             const devices::Bjt& model) {
  mna::Circuit c(NODES, 4);
  c.v[1] = 10.0;
  c.v[2] = -10.0;
  c.v[JUNCTION] = record.junction_v - 10.0;
  const std::pair<std::size_t, double> start[] = {
      {4, 8.3},   {5, -2.5},  {6, -9.3},  {7, -8.6},  {8, -9.99}, {9, 9.9},   {10, -9.3},
      {12, -9.3}, {13, -10},  {14, -9.3}, {15, -8.0}, {16, -2.0}, {17, -9.9}, {19, -2.0},
      {20, -9.3}, {21, -8.0}, {22, -2.0}, {23, -9.9}, {25, -10}};
  for (const auto& [node, volts] : start) c.v[node] = volts;
  // Keeps the total emitter resistance the same for either transistor: with re = 0, the 3300 Ω
  // resistor becomes 3300.5.
  const double e = 0.5 - model.re; // emitter resistors carry the missing series part
  using mna::Part;
  c.add(Part::resistor(1, 4, 75000));
  c.add(Part::capacitor(4, 2, 1e-05));
  c.add(Part::resistor(4, 5, 470000));
  c.add(Part::resistor(JUNCTION, 5, record.junction_r));
  c.add(Part::capacitor(5, 6, 5.6e-06));
  c.add(Part::resistor(6, 7, 4700000));
  c.add(Part::resistor(1, 7, 100000));
  c.add(Part::capacitor(7, 2, 1e-10));
  c.add_bjt(7, 6, 8, model, false, TEMPERATURE);
  c.add(Part::resistor(8, 2, std::max(record.emitter_r, 0.001) + e));
  c.add_bjt(9, 7, 10, model, false, TEMPERATURE);
  c.add(Part::resistor(1, 9, 470));
  c.add(Part::resistor(10, 2, 3300 + e));
  c.add(Part::capacitor(7, 10, 1e-10));
  c.add(Part::capacitor(10, 11, 1.5e-07));
  c.add(Part::resistor(11, 0, load_r(loads[0])));
  c.add(Part::resistor(10, 12, 10000));
  c.add(Part::capacitor(12, 25, 1.2e-07));
  c.add(Part::resistor(25, 2, 3300));
  c.add(Part::capacitor(12, 13, 3.3e-08));
  c.add(Part::resistor(13, 2, 220));
  c.add(Part::capacitor(12, 14, 2.5e-06));
  c.add(Part::resistor(14, 15, 560000));
  c.add(Part::resistor(15, 16, 560000));
  c.add(Part::capacitor(15, 2, 2.5e-06));
  c.add_bjt(16, 14, 17, model, false, TEMPERATURE);
  c.add(Part::resistor(1, 16, 3300));
  c.add(Part::resistor(17, 2, 120 + e));
  c.add(Part::capacitor(16, 18, 2.5e-06));
  c.add(Part::resistor(18, 0, load_r(loads[1])));
  c.add(Part::resistor(16, 19, 10000));
  c.add(Part::capacitor(19, 2, 1.5e-07));
  c.add(Part::capacitor(19, 20, 2.5e-06));
  c.add(Part::resistor(20, 21, 2200000));
  c.add(Part::resistor(21, 22, 2200000));
  c.add(Part::capacitor(21, 2, 1e-07));
  c.add_bjt(22, 20, 23, model, false, TEMPERATURE);
  c.add(Part::resistor(1, 22, 10000));
  c.add(Part::resistor(23, 2, 3900 + e));
  c.add(Part::capacitor(22, 2, 1.5e-07));
  c.add(Part::capacitor(22, 24, 1e-05));
  c.add(Part::resistor(24, 0, 100000));
  c.add(Part::resistor(24, 0, load_r(loads[2])));
  c.v_saved = c.v;
  if (auto r = c.newton(mna::DC, 200, 0.0); !r) {
    c.v = c.v_saved;
    return std::unexpected(r.error());
  }
  c.accept(mna::DC, 0.0);
  return c;
}

std::expected<Model, mna::NoConvergence> Noise::model_with(const NoiseCircuit& record,
                                                           const Loads& loads,
                                                           const devices::Bjt& transistor) {
  auto c = circuit_with(record, loads, transistor);
  if (!c) return std::unexpected(c.error());
  Model m;
  m.small = c->small_signal(JUNCTION);
  // Held nodes have no unknown and stay empty; with four held, output nodes 11, 18 and 24 become
  // unknowns 7, 14 and 20.
  for (std::size_t k = c->held; k < NODES; ++k) m.table[k] = k - c->held;
  for (std::size_t i = 0; i < 3; ++i) m.outputs[i] = *m.table[OUTPUT_NODES[i]];
  return m;
}

std::expected<Noise, mna::NoConvergence> Noise::make(const NoiseCircuit& record, const Loads& loads,
                                                     std::uint64_t seed, double rate) {
  auto fine = model_with(record, loads, oversampled_transistor());
  if (!fine) return std::unexpected(fine.error());
  auto coarse = model_with(record, loads, base_rate_transistor());
  if (!coarse) return std::unexpected(coarse.error());

  Noise n;
  for (std::size_t k = 0; k < NODES; ++k) {
    if (fine->table[k] && coarse->table[k]) n.common_.emplace_back(*fine->table[k], *coarse->table[k]);
  }
  // The step is a quarter sample for the fine model and a whole one for the coarse: 1/192000 s and
  // 1/48000 s at 48 kHz.
  n.discrete_ = fine->small.discrete(1.0 / (4.0 * rate));
  n.spare_discrete_ = coarse->small.discrete(1.0 / rate);
  // Moved only now, since the node pairing and both discretisations above read these models.
  n.model_ = std::move(*fine);
  n.spare_model_ = std::move(*coarse);
  for (int i = 0; i < 3; ++i) n.decimators_.emplace_back(4);
  n.seed(seed);
  n.record_ = record;
  n.loads_ = loads;
  n.rate_ = rate;
  return n;
}

void Noise::seed(std::uint64_t seed) noexcept {
  state_ = seed * LCG2_MUL + LCG2_ADD;
  // A leftover value would belong to the old sequence and make equal seeds start differently.
  has_spare_ = false;
  spare_ = 0;
}

// Box-Muller: two uniform draws give two independent normals; the cosine one is returned and the
// sine one kept for the next call.
double Noise::gaussian() noexcept {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  const std::uint32_t u1 = next_random(state_);
  const std::uint32_t u2 = next_random(state_);
  constexpr double scale = 1.0 / 4294967296.0; // 2^-32
  // Adding 1 maps the draw to (0, 1], so the logarithm never sees zero. The smallest value, 2^-32,
  // limits the result to about 6.66.
  const double r = maths::sqrt(-2.0 * maths::log((static_cast<double>(u1) + 1.0) * scale));
  const double a = (static_cast<double>(u2) + 1.0) * scale * 6.283185307179586;
  spare_ = r * maths::sin(a);
  has_spare_ = true;
  return r * maths::cos(a);
}

std::array<double, 3> Noise::tick() noexcept {
  // Saturates instead of wrapping, which would hold back a pending change.
  if (load_counter_ != UINT64_MAX) ++load_counter_;
  const std::uint64_t span = factor_ == 1 ? LOAD_SPAN_REDUCED : LOAD_SPAN;
  // Too early a change stays flagged, and later writes to new_loads replace it, so the latest
  // values are applied when the span has passed.
  if (load_counter_ >= span && loads_changed) {
    loads_changed = false;
    for (Model* m : {&model_, &spare_model_}) {
      const std::size_t n = m->small.n;
      for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t k = m->outputs[i];
        // A load to ground touches only the output's diagonal term, so the difference of
        // conductances is enough. Going from no load to 10 kΩ adds about 1e-4 S.
        m->small.g[k * n + k] += load_g(new_loads[i]) - load_g(loads_[i]);
      }
    }
    // Only the active model is rediscretised; set_quality rebuilds the spare when it comes into
    // use.
    discrete_.rebuild(model_.small, discrete_.h);
    loads_ = new_loads;
    load_counter_ = 0;
  }
  const auto& out = model_.outputs;
  if (factor_ == 1) {
    discrete_.step(amplitude * gaussian());
    return {discrete_.state[out[0]], discrete_.state[out[1]], discrete_.state[out[2]]};
  }
  std::array<double, 3> result{};
  for (unsigned s = 0; s < factor_; ++s) {
    discrete_.step(amplitude * gaussian());
    for (std::size_t i = 0; i < 3; ++i) {
      // Every substep must be pushed to keep the filter history complete, even when no output
      // comes back.
      if (auto y = decimators_[i].push(discrete_.state[out[i]])) result[i] = *y;
    }
  }
  return result;
}

void Noise::set_quality(voice::Quality q) noexcept {
  const bool reduced = q == voice::Quality::Potato;
  // Asking for the current mode changes nothing, so amplitude is not recomputed here after a new
  // density.
  if (reduced == reduced_) return;
  reduced_ = reduced;
  std::swap(model_, spare_model_);
  std::swap(discrete_, spare_discrete_);
  factor_ = reduced ? 1 : 4;
  // Needed after the swap, because loads may have changed while this model was the spare.
  discrete_.rebuild(model_.small, 1.0 / (rate_ * factor_));
  // States without a counterpart in the other model start from zero, not from values left over
  // from its last use.
  std::fill(discrete_.state.begin(), discrete_.state.end(), 0.0);
  discrete_.last_input = 0.0;
  // The model just left is now the spare.
  for (const auto& [fine, coarse] : common_) {
    if (reduced) discrete_.state[coarse] = spare_discrete_.state[fine];
    else discrete_.state[fine] = spare_discrete_.state[coarse];
  }
  // White noise fills the band up to half the step rate, so the amplitude follows its square root.
  // A density of 1e-6 at 48 kHz gives about 3.1e-4 V with four steps and 1.55e-4 V with one.
  amplitude = density * maths::sqrt(rate_ * factor_ * 0.5);
  // Clears filter history from an earlier run at the higher rate, which would otherwise leak into
  // the first outputs.
  for (auto& d : decimators_) d.reset();
}

} // namespace zt41::noise
