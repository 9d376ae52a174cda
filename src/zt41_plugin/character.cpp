/*
 * Generates repeatable random drift from a seeded xorshift state. The constructor draws the
 * starting values, then each offsets call advances the state and mixes fixed, slow and jitter
 * parts, so equal seeds and equal call sequences give equal results.
 */
#include "zt41_plugin/character.hpp"

#include <bit>
#include <cmath>

namespace zt41_plugin::character {

// A zero state would stay zero for ever. Clearing the seed's bit 0 under an odd constant keeps the
// state odd, provided lane_term is even.
Character::Character(std::uint64_t seed, std::uint64_t lane_term, std::uint64_t index_) noexcept
    : state((seed & ~std::uint64_t{1}) ^ 0x5eed0fa1a1060001u ^ lane_term), index(index_) {
  for (double& v : fixed) v = normal();
  for (double& v : tolerance) v = normal();
  for (double& v : slow) v = normal();
}

std::uint64_t Character::step() noexcept {
  std::uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  return x * 0x2545F4914F6CDD1Du;
}

double Character::centred() noexcept { return static_cast<double>(step() >> 11) * 0x1p-53 - 0.5; }

double Character::normal() noexcept {
  double u1 = centred() + 0.5;
  if (u1 < 1e-300) u1 = 1e-300;
  const double u2 = centred() + 0.5;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

std::array<double, 4> Character::offsets(double amount, double rate_) noexcept {
  if (std::bit_cast<std::uint64_t>(rate_) != std::bit_cast<std::uint64_t>(rate)) {
    rate = rate_;
    a_ = std::exp(-64.0 / (4.0 * rate_));
    // Keeps the walk at unit variance: four uniforms of variance 1/12, scaled by the root of 3,
    // sum to variance 1.
    b_ = std::sqrt(1.0 - a_ * a_);
    c_ = std::exp(-188.49555921538757 / rate_);
    // Scales the noise so that the filtered jitter settles at a standard deviation of 0.4.
    d_ = 0.4 * std::sqrt(12.0 * (c_ + 1.0) / (1.0 - c_));
  }
  if (countdown == 0) {
    // The bound includes slot `count`, which drives the filter value below.
    for (std::uint64_t i = 0; i <= count && i < slow.size(); ++i) {
      double sum = centred();
      sum += centred();
      sum += centred();
      sum += centred();
      slow[i] = a_ * slow[i] + b_ * (1.7320508075688772 * sum);
    }
    countdown = 63;
  } else {
    --countdown;
  }
  for (std::uint64_t k = 0; k < count && k < jitter.size(); ++k) {
    jitter[k] = c_ * jitter[k] + (1.0 - c_) * (d_ * centred());
  }
  std::array<double, 4> out{};
  for (std::uint64_t k = 0; k < count && k < 3; ++k) {
    out[k] = amount * (4.0 * fixed[k] + 3.0 * slow[k] + jitter[k]);
  }
  out[3] = amount * (0.015 * slow[count < 3 ? count : 3] + 0.04 * fixed[3]);
  return out;
}

} // namespace zt41_plugin::character
