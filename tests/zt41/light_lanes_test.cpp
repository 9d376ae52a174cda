#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_probe.hpp"
#include "zt41/light.hpp"
#include "zt41/panel.hpp"
#include "zt41/vcf.hpp"

namespace {

using zt41::light::Light;
using zt41::vcf::LanePath;
using zt41::voice::Panel;
using zt41::voice::Waveform;

// Voice j of a varied set: its own note, gate times, panel and input, so
// that lanes start, sweep, release and solve their input stage differently
// side by side. Voice 2 has FEEDBACK and a loud, driven input (its solve
// takes more iterations than the others'); voice 4 plays the filter's high
// output mode; voice 6 modulates filter and pitch with noise.
struct Fixture {
  Panel panel = zt41::voice::default_panel();
  double drive = 1.0;
  double feedback = 0.0;
  double ext_level = 0.0;
  int on = 0, off = 0;
  std::uint32_t key = 60;

  static Fixture of(int j) {
    Fixture f;
    Panel& p = f.panel;
    p.osc[1].on = j % 2 == 0;
    p.osc[2].on = j % 3 == 0;
    p.osc[1].waveform = j % 4 == 0 ? Waveform::Square : Waveform::Triangle;
    p.osc[2].waveform = Waveform::SharkTooth;
    p.emphasis = 0.1 * (j % 10);
    p.cutoff = 0.2 + 0.06 * j;
    f.key = static_cast<std::uint32_t>(40 + 5 * j);
    f.on = 30 * j;
    f.off = 1500 + 170 * j;
    if (j == 2) {
      p.ext_on = true;
      p.ext_volume = 1.0;
      p.emphasis = 1.0;
      f.ext_level = 1.9;
      f.drive = 40.0;
      f.feedback = 0.8;
    }
    if (j == 4) p.filter_hi = true;
    if (j == 6) {
      p.noise_on = true;
      p.noise_volume = 0.5;
      p.filter_mod = true;
      p.osc_mod = true;
      p.mod_wheel = 0.7;
      p.mod_mix = 0.6;
    }
    return f;
  }

  // The panel at sample i: the cutoff and pitch wheel sweep for a while.
  Panel at(int i) const {
    Panel p = panel;
    const double t = i / 2400.0;
    p.cutoff = std::clamp(panel.cutoff + 0.25 * std::sin(5.0 * t), 0.0, 1.0);
    p.pitch_wheel = 0.6 * std::sin(3.0 * t);
    return p;
  }
  double input(int i) const { return ext_level * std::sin(0.047 * i); }
};

Light voice_of(const Fixture& f) {
  Light v(48000.0);
  v.set_panel(f.panel);
  v.set_drive(f.drive);
  v.feedback = f.feedback;
  return v;
}

// Voices through the lanes against copies through their own tick, bit for
// bit, for several voice counts, on the AVX2 lanes (where the processor has
// them) and on the portable path.
TEST(LightLanes, EveryVoiceKeepsItsOwnTicksBits) {
  for (const LanePath path : {LanePath::Auto, LanePath::Portable}) {
    zt41::vcf::set_lane_path(path);
    for (const std::size_t count : {1u, 3u, 8u, 11u}) {
      SCOPED_TRACE(testing::Message() << "count " << count << " portable " << (path == LanePath::Portable));
      std::vector<Fixture> fix;
      std::vector<Light> lanes, alone;
      for (std::size_t j = 0; j < count; ++j) {
        fix.push_back(Fixture::of(static_cast<int>(j)));
        lanes.push_back(voice_of(fix.back()));
        alone.push_back(lanes.back());
      }
      std::vector<Light*> at;
      for (Light& v : lanes) at.push_back(&v);
      std::vector<double> ext(count), out(count);
      double peak = 0.0;
      int mismatches = 0;
      for (int i = 0; i < 4800 && mismatches == 0; ++i) {
        for (std::size_t j = 0; j < count; ++j) {
          const Fixture& f = fix[j];
          const auto both = [&](auto&& act) {
            act(lanes[j]);
            act(alone[j]);
          };
          if (i == f.on) both([&](Light& v) { v.note(f.key, true); });
          if (i == f.off) both([&](Light& v) { v.note(f.key, false); });
          if (i % 16 == 0 && i < 3600) both([&](Light& v) { v.set_panel(f.at(i)); });
          const double drift = 3.0 * std::sin(0.001 * i + static_cast<double>(j));
          both([&](Light& v) {
            v.drift_cents = {drift, -drift, 0.5 * drift};
            v.cutoff_offset = 0.01 * drift;
          });
          ext[j] = f.input(i);
        }
        Light::tick_lanes(at.data(), ext.data(), out.data(), count);
        for (std::size_t j = 0; j < count; ++j) {
          const double want = alone[j].tick(ext[j]);
          peak = std::max(peak, std::abs(want));
          if (std::bit_cast<std::uint64_t>(out[j]) != std::bit_cast<std::uint64_t>(want)) {
            ADD_FAILURE() << "voice " << j << " sample " << i << ": " << out[j] << " against " << want;
            ++mismatches;
          }
        }
      }
      EXPECT_GT(peak, 0.01); // the fixture makes sound
    }
  }
  zt41::vcf::set_lane_path(LanePath::Auto);
}

TEST(LightLanes, EightLanesAllocateNothing) {
  std::vector<Light> v;
  for (int j = 0; j < 8; ++j) {
    v.push_back(voice_of(Fixture::of(j)));
    v.back().note(50u + static_cast<std::uint32_t>(j), true);
  }
  Light* at[8];
  for (int j = 0; j < 8; ++j) at[j] = &v[static_cast<std::size_t>(j)];
  double ext[8] = {}, out[8];
  zt41_test::AllocProbe probe;
  for (int i = 0; i < 200; ++i) Light::tick_lanes(at, ext, out, 8);
  EXPECT_EQ(probe.count(), 0u);
}

} // namespace
