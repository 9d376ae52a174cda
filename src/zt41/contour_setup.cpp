// Set-up of the contour generators: the sustain network, the decay-node bias
// and the attack-end threshold of each generator, computed from the sustain
// knob and the device models and cached with the inputs they came from.
#include <algorithm>
#include <bit>
#include <cmath>

#include "zt41/contour.hpp"
#include "zt41/maths.hpp"
#include "zt41/ulp.hpp"

namespace zt41::contour {

const std::array<OperatingValues, 2>& Contours::setup(const ContourInputs& in) noexcept {
  const std::uint64_t tb = std::bit_cast<std::uint64_t>(temp_);
  if (setup_valid_ && in == setup_in_ && load_ == setup_load_ && tb == setup_temp_) return ops_;
  refresh_devices();
  ops_[0] = setup_one(params_[0], in.filter_sustain);
  ops_[1] = setup_one(params_[1], in.loudness_sustain);
  setup_valid_ = true;
  setup_in_ = in;
  setup_load_ = load_;
  setup_temp_ = tb;
  ++setup_builds_;
  return ops_;
}

OperatingValues Contours::setup_one(const GeneratorParams& gp, double x) noexcept {
  const auto& g = gp.g;
  const auto& q1 = dev_.q1;
  const auto& q2 = dev_.q2;
  OperatingValues op;

  // Sustain pot: 5 kohm between 0 V and the gate high level; its wiper feeds
  // the sustain node through g[11]; g[13] to ground, g[12] to V- (if any).
  x = std::clamp(x, 0.0, 1.0);
  const double gw = 1.0 / (5000.0 * x * (1.0 - x) + g[11]);
  const double gn = std::isinf(g[12]) ? 0.0 : 1.0 / g[12];
  const double gt = 1.0 / g[13] + gw + gn;
  op.sustain_v = (vhigh_ * x * gw + vminus_ * gn) / gt;
  op.sustain_r = set2_.re + (set2_.rb + 1.0 / gt) / (q2.bf + 1.0);

  // Decay-node bias: a short fixed-point iteration between the bias network's
  // output voltage F and the follower's collector current w.
  {
    const double vb = q1.vt * maths::log(5e-4 / q1.is);
    const double t = q1.vt * maths::log(0.0013 * q1.bf / q1.is) + 2.0;
    const double u = g[20] + g[19];
    const double k = u / g[18] + 1.0;
    auto f_of = [&](double w) noexcept {
      const double ib = q1.base_current(w, -1.0, set1_.vaf).ib;
      return (vb * u / g[18] + vplus_ - u * ib) / k - q1.vt * maths::log1p(w / q1.is);
    };
    auto w_of = [&](double f) noexcept {
      return (f - vminus_) / g[22] + std::max((f - t) / g[23], 0.0);
    };
    double w = w_of(7.5);
    for (int i = 0; i < 5; ++i) w = w_of(f_of(w));
    op.decay_bias = f_of(w);
  }

  // Attack-end threshold: the comparator's reference seen at the output.
  {
    const double x0 = q1.vt * maths::log(0.002 / q1.is);
    const double y =
        x0 + g[16] * ((vplus_ - q2.vt * maths::log(0.005 / q2.is) - 0.05) / g[19] / q1.bf);
    const double i = (vplus_ - y) / g[17] - (y - x0) / g[16];
    const double vi = q1.vt * maths::log(i / q1.is);
    const double id = q1.base_current(i, -1.0, set1_.vaf).ib + (vi - 0.05) / g[18];
    const auto rd = ref_.at(temp_);
    auto res = [&](double v) noexcept {
      return rd.is * (ulp::exp(std::min(v / rd.nvt, devices::EXP_CAP)) - 1.0) - id;
    };
    auto fs = [&](double v) noexcept {
      const double h = (std::abs(v) + 1.0) * 1e-7;
      const double r = res(v);
      return std::pair{r, (res(v + h) - r) / h};
    };
    const double v = bracketed(fs, -0.5, 2.0, 0.2, true, tol_a_);
    const double vk = vi + v + id * ref_.rs;
    op.threshold = vk + g[14] * (id + (vk - vminus_) / g[15]);
  }
  return op;
}

} // namespace zt41::contour
