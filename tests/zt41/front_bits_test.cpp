#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "zt41/voice.hpp"

namespace {

// A HI render with all three oscillators sounding (oscillator 3 through the
// reverse-sawtooth shaper and on the modulation bus for a stretch), over
// notes with held and swept stretches of the pitch wheel and a drift jack,
// fingerprinted bit for bit. The reference is the fingerprint of the code
// that formed every drive, input current and converter lookup afresh each
// sample: skipping the ones whose inputs did not change, and looking the
// three up together, must give exactly the same samples.
std::uint64_t osc_bank_fingerprint(double* peak) {
  using namespace zt41::voice;
  Voice v = Voice::prototype(48000.0);
  v.panel.quality = Quality::Potato;
  v.panel.osc[1].on = true;
  v.panel.osc[2].on = true;
  v.panel.osc[0].waveform = Waveform::SharkTooth;
  v.panel.osc[1].waveform = Waveform::WideRectangle;
  v.panel.osc[2].waveform = Waveform::ReverseSawtooth;
  v.panel.osc[1].volume = 0.6;
  v.panel.osc[2].volume = 0.5;
  v.panel.osc3_control = true;
  v.panel.mod_wheel = 0.4;
  v.panel.mod_mix = 0.3;
  v.panel.cutoff = 0.5;
  std::uint64_t hash = 14695981039346656037ull;
  *peak = 0.0;
  constexpr int NOTES[] = {45, 57, 64, 52};
  for (int i = 0; i < 4800; ++i) {
    if (i % 1200 == 0) v.note(NOTES[i / 1200], true);
    if (i % 1200 == 900) v.note(NOTES[i / 1200], false);
    // Held stretches (every input bit-equal to the last sample's) between
    // swept ones: the pitch wheel, a drift on oscillator 2, and oscillator
    // modulation from oscillator 3 and the noise, switched on and off.
    const bool sweep = (i / 600) % 2 == 1;
    if (sweep) v.panel.pitch_wheel = 0.6 * std::sin(static_cast<double>(i) / 300.0);
    Jacks j{};
    if (sweep) j.osc_drift[1] = 3.0 * std::cos(static_cast<double>(i) / 200.0);
    v.panel.osc_mod = i >= 2400 && i < 3600;
    const double y = v.tick_jacks(j).output;
    *peak = std::max(*peak, std::abs(y));
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(y);
    for (int b = 0; b < 64; b += 8) hash = (hash ^ ((bits >> b) & 0xffu)) * 1099511628211ull;
  }
  return hash;
}

TEST(Voice, OscillatorBankRenderKeepsItsBits) {
  double peak = 0.0;
  const std::uint64_t hash = osc_bank_fingerprint(&peak);
  EXPECT_GT(peak, 0.01); // the fixture makes sound
  EXPECT_EQ(hash, 0x7fdd57d5d2c41745ull) << std::hex << hash;
}

} // namespace
