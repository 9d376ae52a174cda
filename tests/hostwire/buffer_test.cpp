/*
 * Checks how an audio plugin's port layout is named, how host memory is turned into per-sub-block
 * channel slices, and how bar positions are worked out from a transport. The buffer tests build a
 * manager from a maximum block size and a layout, then call create_buffers with a start sample, a
 * length and a callback that enters the host's channel pointers and counts. They compare slice
 * addresses to tell host memory from scratch, and sample values to tell copied, cleared and
 * untouched ranges apart. Scratch belongs to the manager and is reused between calls, so several
 * tests call one manager repeatedly.
 */
#include "hostwire/buffer_manager.hpp"
#include "hostwire/transport.hpp"

#include "support/alloc_probe.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace {

using hostwire::audio_setup::AudioIOLayout;
using hostwire::audio_setup::PortNames;
using hostwire::buffer::BufferManager;
using hostwire::buffer::HostPorts;

constexpr std::array<std::uint32_t, 1> kOneStereoAux{2};
constexpr std::array<std::uint32_t, 2> kTwoAux{2, 2};
constexpr std::array<std::uint32_t, 1> kOneMonoAux{1};
constexpr std::array<std::string_view, 1> kExternal{"External Input"};

// No main input, a stereo main output and one stereo auxiliary input. The main input is left
// unnamed, which lets the naming test see the fallback "Input".
constexpr AudioIOLayout kStereo{std::nullopt, 2u, kOneStereoAux, {}, {"Stereo", std::nullopt, "Output", kExternal, {}}};

// A given name wins over a generated one, and an index past the layout's ports gives no name.
// Generated names carry a number, counted from 1, when there are several ports of that kind: index
// 1 of two gives "Sidechain Input 2", while a lone port is plain "Sidechain Input".
TEST(AudioIOLayout, PortNames) {
  EXPECT_EQ(kStereo.aux_input_name(0), "External Input");
  EXPECT_EQ(kStereo.aux_input_name(1), std::nullopt);
  EXPECT_EQ(kStereo.main_output_name(), "Output");
  EXPECT_EQ(kStereo.main_input_name(), "Input");
  const AudioIOLayout two{std::nullopt, 2u, kTwoAux, kTwoAux, {}};
  EXPECT_EQ(two.aux_input_name(0), "Sidechain Input 1");
  EXPECT_EQ(two.aux_input_name(1), "Sidechain Input 2");
  EXPECT_EQ(two.aux_output_name(1), "Auxiliary Output 2");
  const AudioIOLayout one{std::nullopt, 2u, kOneMonoAux, kOneMonoAux, {}};
  EXPECT_EQ(one.aux_input_name(0), "Sidechain Input");
  EXPECT_EQ(one.aux_output_name(0), "Auxiliary Output");
}

// The multiplier counts ports, the main one included: 4 main channels with two auxiliary outputs
// read "4*3 outputs". Auxiliary widths do not show, as those two ports are stereo. A single
// auxiliary input becomes "with sidechain" when there are no auxiliary outputs.
TEST(AudioIOLayout, NamesFromChannelCounts) {
  const std::pair<AudioIOLayout, const char*> cases[] = {
      {{}, "Empty"},
      {{1u, std::nullopt, {}, {}, {}}, "Mono"},
      {{2u, std::nullopt, {}, {}, {}}, "Stereo"},
      {{std::nullopt, 1u, {}, {}, {}}, "Mono"},
      {{std::nullopt, 1u, kOneMonoAux, {}, {}}, "Mono with sidechain"},
      {{2u, 2u, {}, {}, {}}, "Stereo"},
      {{std::nullopt, 2u, kOneStereoAux, {}, {}}, "Stereo with sidechain"},
      {{4u, 4u, {}, {}, {}}, "4 inputs, 4 outputs"},
      {{4u, 4u, {}, kTwoAux, {}}, "4 inputs, 4*3 outputs"},
      {{4u, 4u, kOneMonoAux, {}, {}}, "4 inputs, 4 outputs, with sidechain"},
      {{4u, 4u, kTwoAux, kOneMonoAux, {}}, "4*3 inputs, 4*2 outputs"},
      {{std::nullopt, std::nullopt, kOneMonoAux, {}, {}}, "0 inputs, 0 outputs, with sidechain"},
      {{3u, std::nullopt, {}, {}, {}}, "3 inputs, 0 outputs"},
  };
  for (const auto& [layout, name] : cases) EXPECT_EQ(layout.name(), name);
}

// Host memory of one port: `channels` channels of 128 samples, channel c
// holding 1000 * (c + 1) + sample index.
struct HostPort {
  std::vector<std::vector<float>> data;
  // Points into data, so a copied HostPort would still refer to the original's samples. Tests null
  // an entry to mimic a channel the host leaves out, while data keeps the samples for later
  // checks.
  std::vector<float*> ptrs;
  explicit HostPort(std::size_t channels) : data(channels, std::vector<float>(128)) {
    for (std::size_t c = 0; c < channels; ++c) {
      std::iota(data[c].begin(), data[c].end(), 1000.0f * static_cast<float>(c + 1));
      ptrs.push_back(data[c].data());
    }
  }
};

TEST(BufferManager, MainOutputPointsAtHostMemoryFromTheSubBlockStart) {
  auto m = BufferManager::for_audio_io_layout(128, kStereo);
  HostPort out(2);
  const auto b = m.create_buffers(64, 32, [&](HostPorts& p) { p.main_out = {out.ptrs.data(), 2}; });
  ASSERT_EQ(b.main.samples(), 32u);
  EXPECT_EQ(b.main.channel(0).data(), out.data[0].data() + 64);
  EXPECT_EQ(b.main.channel(1).data(), out.data[1].data() + 64);
  EXPECT_EQ(b.main.channel(1).size(), 32u);
  // The auxiliary input was not given: it arrives as zeros.
  ASSERT_EQ(b.aux_in.size(), 1u);
  EXPECT_EQ(b.aux_in[0].channel(0).size(), 32u);
  EXPECT_EQ(b.aux_in[0].channel(1)[31], 0.0f);
}

// A null pointer within the host's channel count still yields a full-length writable slice, backed
// by zeroed scratch. A channel beyond that count yields an empty slice, so code using the main
// output must check slice sizes.
TEST(BufferManager, NullRightChannelWritesToScratchAndShortHostGetsEmptySlices) {
  auto m = BufferManager::for_audio_io_layout(128, kStereo);
  HostPort out(2);
  out.ptrs[1] = nullptr;
  {
    const auto b = m.create_buffers(0, 16, [&](HostPorts& p) { p.main_out = {out.ptrs.data(), 2}; });
    ASSERT_EQ(b.main.channel(1).size(), 16u);
    for (const float s : b.main.channel(1)) EXPECT_EQ(s, 0.0f);
    for (float& s : b.main.channel(1)) s = 9.0f;
    EXPECT_EQ(out.data[1][0], 2000.0f);  // the host's memory is untouched
  }
  {
    // The scratch is zeroed again for the next sub-block.
    const auto b = m.create_buffers(0, 16, [&](HostPorts& p) { p.main_out = {out.ptrs.data(), 2}; });
    EXPECT_EQ(b.main.channel(1)[0], 0.0f);
  }
  {
    // The count is 1 here, so channel 1 is absent rather than null and gets no scratch.
    const auto b = m.create_buffers(0, 16, [&](HostPorts& p) { p.main_out = {out.ptrs.data(), 1}; });
    EXPECT_EQ(b.main.channel(0).size(), 16u);
    EXPECT_TRUE(b.main.channel(1).empty());
  }
  {
    const auto b = m.create_buffers(0, 16, [](HostPorts&) {});
    EXPECT_TRUE(b.main.channel(0).empty());
    EXPECT_TRUE(b.main.channel(1).empty());
  }
  {
    // More host channels than the layout declares: the extra ones are ignored.
    HostPort wide(4);
    const auto b = m.create_buffers(0, 16, [&](HostPorts& p) { p.main_out = {wide.ptrs.data(), 4}; });
    EXPECT_EQ(b.main.channels(), 2u);
  }
}

// Sub-block 64 to 71 of channel 0 holds 1000 + 64 = 1064 up to 1071. The slice is writable, and
// writing to it must leave the host's input as it was.
TEST(BufferManager, AuxiliaryInputIsACopyWithNullChannelsAsZeros) {
  auto m = BufferManager::for_audio_io_layout(128, kStereo);
  HostPort out(2), in(2);
  in.ptrs[1] = nullptr;
  const auto b = m.create_buffers(64, 8, [&](HostPorts& p) {
    p.main_out = {out.ptrs.data(), 2};
    p.aux_in[0] = {in.ptrs.data(), 2};
  });
  const auto left = b.aux_in[0].channel(0);
  ASSERT_EQ(left.size(), 8u);
  EXPECT_NE(left.data(), in.data[0].data() + 64);
  EXPECT_EQ(left[0], 1064.0f);
  EXPECT_EQ(left[7], 1071.0f);
  for (const float s : b.aux_in[0].channel(1)) EXPECT_EQ(s, 0.0f);
  left[0] = -1.0f;
  EXPECT_EQ(in.data[0][64], 1064.0f);
}

// Clearing covers just the sub-block: start 4 and length 8 zero samples 4 to 11, so sample 12
// keeps 2000 + 12.
TEST(BufferManager, AuxiliaryOutputsAreZeroedHostMemoryOrScratch) {
  const AudioIOLayout layout{std::nullopt, 2u, {}, kTwoAux, {}};
  auto m = BufferManager::for_audio_io_layout(64, layout);
  HostPort first(2), second(1);
  first.ptrs[0] = nullptr;
  const auto b = m.create_buffers(4, 8, [&](HostPorts& p) {
    p.aux_out[0] = {first.ptrs.data(), 2};
    p.aux_out[1] = {second.ptrs.data(), 1};
  });
  ASSERT_EQ(b.aux_out.size(), 2u);
  EXPECT_EQ(b.aux_out[0].channel(0).size(), 8u);  // scratch
  EXPECT_EQ(b.aux_out[0].channel(1).data(), first.data[1].data() + 4);
  EXPECT_EQ(first.data[1][4], 0.0f);
  EXPECT_EQ(first.data[1][12], 2012.0f);  // past the sub-block: untouched
  EXPECT_EQ(b.aux_out[1].channel(0).data(), second.data[0].data() + 4);
  EXPECT_TRUE(b.aux_out[1].channel(1).empty());
}

// The output is prefilled with the same ramp as the input, so channel 0 alone cannot prove a copy;
// the cleared channel 1 shows that stale output does not pass for input. Its sample 8 lies past
// the 8-sample sub-block and stays 2008.
TEST(BufferManager, MainInputIsCopiedUnlessProcessedInPlace) {
  const AudioIOLayout layout{2u, 2u, {}, {}, {}};
  auto m = BufferManager::for_audio_io_layout(64, layout);
  HostPort out(2), in(1);
  float* shared[2] = {nullptr, nullptr};
  {
    const auto b = m.create_buffers(0, 8, [&](HostPorts& p) {
      p.main_out = {out.ptrs.data(), 2};
      p.main_in = {in.ptrs.data(), 1};
    });
    EXPECT_EQ(b.main.channel(0)[3], 1003.0f);  // copied from the input
    EXPECT_EQ(b.main.channel(1)[3], 0.0f);     // past the host's inputs: zeroed
    EXPECT_EQ(out.data[1][8], 2008.0f);
  }
  HostPort out2(2);
  // Differs from the ramp's 1002, so the check below recognises this very sample. Clearing the
  // channel would lose it, as input and output share the memory.
  out2.data[0][2] = 5.0f;
  shared[0] = out2.ptrs[0];
  {
    const auto b = m.create_buffers(0, 8, [&](HostPorts& p) {
      p.main_out = {out2.ptrs.data(), 2};
      p.main_in = {shared, 2};
    });
    EXPECT_EQ(b.main.channel(0)[2], 5.0f);  // in place: left alone
    EXPECT_EQ(b.main.channel(1)[2], 0.0f);  // null input: zeroed
  }
}

TEST(BufferManager, LayingOutAllocatesNothingWithinTheAnnouncedBlockSize) {
  auto m = BufferManager::for_audio_io_layout(128, kStereo);
  HostPort out(2), in(2);
  out.ptrs[1] = nullptr;
  // Created after the manager and the host ports, whose own allocations must not count. The null
  // right channel makes the loop use scratch too, and the lengths shrink from 128 to 1 and grow
  // back to 64 without a new allocation.
  zt41_test::AllocProbe probe;
  for (std::size_t n : {128u, 1u, 64u}) {
    const auto b = m.create_buffers(0, n, [&](HostPorts& p) {
      p.main_out = {out.ptrs.data(), 2};
      p.aux_in[0] = {in.ptrs.data(), 2};
    });
    ASSERT_EQ(b.main.samples(), n);
  }
  EXPECT_EQ(probe.count(), 0u);
}

// 256 samples against an announced 16: both the null right output and the missing auxiliary input
// need scratch longer than first planned.
TEST(BufferManager, HostExceedingTheBlockSizeGrowsScratch) {
  auto m = BufferManager::for_audio_io_layout(16, kStereo);
  std::vector<float> left(256, 1.0f);
  float* ptrs[2] = {left.data(), nullptr};
  const auto b = m.create_buffers(0, 256, [&](HostPorts& p) { p.main_out = {ptrs, 2}; });
  EXPECT_EQ(b.main.channel(1).size(), 256u);
  EXPECT_EQ(b.aux_in[0].channel(0).size(), 256u);
}

// Beats are quarter notes, so a 6/8 bar lasts 6 / 8 * 4 = 3 beats and beat 9 opens bar 3, counted
// from 0. Without a beat position, seconds and then samples are converted through the tempo: 5 s
// at 120 gives 10 beats, still bar 3, which began at beat 9.
TEST(Transport, BarNumberAndStart) {
  using hostwire::transport::Transport;
  Transport t;
  t.sample_rate = 48000.0f;
  t.time_sig_numerator = 6;
  t.time_sig_denominator = 8;
  t.pos_beats = 9.0;
  EXPECT_EQ(t.bar_number(), 3);
  EXPECT_EQ(t.bar_start_pos_beats(), 9.0);
  t.pos_beats.reset();
  t.tempo = 120.0;
  t.pos_seconds = 5.0;  // 10 beats
  EXPECT_EQ(t.bar_number(), 3);
  EXPECT_EQ(t.bar_start_pos_beats(), 9.0);
  t.pos_seconds.reset();
  t.pos_samples = 48000 * 2;  // 4 beats
  EXPECT_EQ(t.bar_number(), 1);
  // Values reported by the host take precedence over the computed ones, which would be bar 1
  // starting at beat 3.
  t.host_bar_number = 17;
  t.host_bar_start_pos_beats = 51.0;
  EXPECT_EQ(t.bar_number(), 17);
  EXPECT_EQ(t.bar_start_pos_beats(), 51.0);

  Transport bad;
  bad.pos_beats = 1e30;
  bad.time_sig_numerator = 4;
  bad.time_sig_denominator = 0;  // no bars, and no NaN cast
  EXPECT_EQ(bad.bar_number(), std::nullopt);
  // With a valid 4/4 signature the bar would be 1e30 / 4, so the range check must come before the
  // conversion to an integer.
  bad.time_sig_denominator = 4;
  EXPECT_EQ(bad.bar_number(), std::nullopt);  // beyond the 32-bit range
  bad.time_sig_numerator.reset();
  EXPECT_EQ(bad.bar_start_pos_beats(), std::nullopt);
}

} // namespace
