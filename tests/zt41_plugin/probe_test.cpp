#include "zt41_plugin/engine/probe.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace zt41_plugin::engine {
namespace {

TEST(Probe, ThePhraseIsChunkedToEndAtTheRelease) {
  const double rate = 48000.0;
  const std::size_t n = Probe::length(rate), hold = Probe::hold(rate);
  EXPECT_EQ(n, 21600u);
  EXPECT_EQ(hold, 14400u);
  EXPECT_EQ(Probe::length(44100.7), 19845u); // truncated
  EXPECT_EQ(Probe::hold(44100.7), 13230u);
  std::vector<std::size_t> sizes;
  for (std::size_t p = 0; p < n;) {
    const std::size_t m = Probe::chunk(p, hold, n);
    ASSERT_GT(m, 0u);
    sizes.push_back(m);
    p += m;
    if (p < hold) {
      EXPECT_EQ(m, 128u);
    }
    ASSERT_LE(p, n);
  }
  // 112 full chunks, 64 to the release, 56 full chunks, 32 to the end.
  ASSERT_EQ(sizes.size(), 112u + 1 + 56 + 1);
  EXPECT_EQ(sizes[112], 64u);
  EXPECT_EQ(sizes[113], 128u);
  EXPECT_EQ(sizes.back(), 32u);
}

// At LO (cheap) and at HI, where the probe plays the full circuit.
TEST(Probe, EnergiesRepeatAndClampTheDrive) {
  for (const bool lo : {true, false}) {
    SCOPED_TRACE(lo ? "LO" : "HI");
    Controls c;
    c.lo = lo;
    c.width = 1.0; // measured with WIDTH 0, DOUBLE off, POLY
    c.detune = 0.5;
    c.unison = true;
    const Probe probe(c, 48000.0);
    EXPECT_EQ(probe.controls().width, 0.0);
    EXPECT_EQ(probe.controls().detune, 0.0);
    EXPECT_TRUE(probe.controls().poly);
    EXPECT_FALSE(probe.controls().unison);
    const double e0 = probe.energy(0.0);
    EXPECT_GT(e0, 0.0);
    EXPECT_EQ(probe.energy(0.0), e0);   // the probe's lanes never change
    EXPECT_EQ(probe.energy(-6.0), e0);  // unity gain at or below 0
    if (lo) {
      const double e24 = probe.energy(24.0);
      EXPECT_GT(e24, e0);
      EXPECT_EQ(probe.energy(30.0), e24); // clamped to 24
    }
  }
}

} // namespace
} // namespace zt41_plugin::engine
