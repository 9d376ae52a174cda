#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "zt41/light.hpp"
#include "zt41/panel.hpp"

namespace {

// A LO render over a note sequence with pitch-wheel and cutoff sweeps (set
// through the panel, so the control-rate laws run again every 16 samples),
// with the external input sounding too, fingerprinted bit for bit. The
// reference is the fingerprint of the code before its resampling and
// oscillator work was restructured: a faster path must compute exactly the
// same samples.
TEST(Light, RenderOverSweepsKeepsItsBits) {
  zt41::light::Light v(48000.0);
  zt41::voice::Panel p = zt41::voice::default_panel();
  p.osc[1].on = true;
  p.osc[2].on = true;
  p.osc[1].waveform = zt41::voice::Waveform::Square;
  p.osc[2].waveform = zt41::voice::Waveform::SharkTooth;
  p.emphasis = 0.6;
  p.ext_on = true;
  p.ext_volume = 0.3;
  std::uint64_t hash = 14695981039346656037ull;
  double peak = 0.0;
  constexpr int NOTES[] = {45, 57, 64, 52};
  for (int i = 0; i < 9600; ++i) {
    if (i % 2400 == 0) v.note(NOTES[i / 2400], true);
    if (i % 2400 == 1800) v.note(NOTES[i / 2400], false);
    if (i < 6000 && i % 16 == 0) {
      const double t = static_cast<double>(i) / 6000.0;
      p.cutoff = 0.35 + 0.3 * std::sin(6.0 * t);
      p.pitch_wheel = 0.8 * std::sin(4.0 * t);
      v.set_panel(p);
    }
    const double ext = 0.2 * std::sin(2.0 * 3.141592653589793 * 330.0 * i / 48000.0);
    const double y = v.tick(ext);
    peak = std::max(peak, std::abs(y));
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(y);
    for (int b = 0; b < 64; b += 8) hash = (hash ^ ((bits >> b) & 0xffu)) * 1099511628211ull;
  }
  EXPECT_GT(peak, 0.01); // the fixture makes sound
  EXPECT_EQ(hash, 0xf2681e07b0e121e9ull) << std::hex << hash;
}

} // namespace
