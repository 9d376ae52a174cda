// Controllers a track plays reach the instrument through the VST3 process
// call every time: a loop that resets the controllers and then sets the
// modulation wheel, played twice, is modulated on both passes, and a bend
// played again after a reset bends again. The sound is judged on the
// instrument's own output (pitch per window) and on the wheel and bend the
// engine holds (its meters).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hostwire/wrapper/vst3/wrapper.hpp"
#include "vst3_host.hpp"
#include "zt41/modulation.hpp"
#include "zt41_plugin/zt41.hpp"

namespace {

namespace abi = hostwire::wrapper::vst3::abi;
namespace vst3 = hostwire::wrapper::vst3;
namespace host = zt41_host::vst3;
using W = vst3::Wrapper<zt41_plugin::Zt41>;

constexpr double kRate = 48000.0;
constexpr abi::int32 kBlock = 256;
constexpr std::uint32_t kModWheel = vst3::kMidiCcStart + 1;
constexpr std::uint32_t kReset = vst3::kMidiCcStart + 121;
constexpr std::uint32_t kBend = vst3::kMidiCcStart + 129;

template <class I>
I* face(W* w, const abi::Iid& iid) {
  void* obj = nullptr;
  if (w->query(host::iid_of(iid), &obj) != abi::kResultOk) return nullptr;
  w->release();
  return static_cast<I*>(obj);
}

// One LO instance rendering offline (equal input, equal bits), its third
// oscillator a slow modulation source routed to the two others, so that the
// modulation wheel is heard as vibrato.
class Synth {
 public:
  Synth() {
    auto& p = *plugin().zt41_params();
    p.quality.set_plain_value(zt41_plugin::params::QualityMode::Lo);
    p.osc_mod.set_plain_value(true);
    p.mod_mix.set_plain_value(0.0f);
    p.osc3_control.set_plain_value(false);
    p.osc3_range.set_plain_value(zt41_plugin::params::Footage::Lo);
    p.noise_seed->store(7);
    abi::ProcessSetup setup{abi::kOffline, abi::kSample32, kBlock, kRate};
    EXPECT_EQ(processor_->setupProcessing(setup), abi::kResultOk);
    EXPECT_EQ(component_->setActive(true), abi::kResultOk);
    EXPECT_EQ(processor_->setProcessing(true), abi::kResultOk);
  }
  ~Synth() {
    processor_->setProcessing(false);
    component_->setActive(false);
    w_->release();
  }
  Synth(const Synth&) = delete;
  Synth& operator=(const Synth&) = delete;

  zt41_plugin::Zt41& plugin() { return w_->inner_for_testing().plugin_for_testing(); }
  float wheel() { return zt41_plugin::editor::Meters::value(plugin().meters()->modulation); }
  float bend() { return zt41_plugin::editor::Meters::value(plugin().meters()->pitch); }

  // Hidden controller values (id, offset, value) and notes (offset, key, on).
  using Controllers = std::vector<std::tuple<std::uint32_t, abi::int32, double>>;
  using Notes = std::vector<std::tuple<abi::int32, abi::int16, bool>>;

  // One block; its left output is appended to `out`.
  void block(const Controllers& controllers, const Notes& notes, std::vector<float>& out) {
    host::ParamChanges changes;
    for (const auto& [id, offset, value] : controllers) changes.add(id).points.push_back({offset, value});
    host::EventList events;
    for (const auto& [offset, key, on] : notes) {
      abi::Event e = host::EventList::note_on(offset, key, key, 0.8f);
      if (!on) {
        e.type = abi::kNoteOffEvent;
        e.noteOff = abi::NoteOffEvent{0, key, 0.0f, key, 0.0f};
      }
      events.events.push_back(e);
    }
    abi::ProcessData d{};
    d.processMode = abi::kOffline;
    d.symbolicSampleSize = abi::kSample32;
    d.numSamples = kBlock;
    d.numOutputs = 1;
    d.outputs = &bus_;
    d.inputParameterChanges = &changes;
    d.inputEvents = &events;
    EXPECT_EQ(processor_->process(d), abi::kResultOk);
    out.insert(out.end(), left_.begin(), left_.end());
  }

 private:
  W* w_ = W::make();
  abi::IComponent* component_ = face<abi::IComponent>(w_, abi::IComponent_iid);
  abi::IAudioProcessor* processor_ = face<abi::IAudioProcessor>(w_, abi::IAudioProcessor_iid);
  std::vector<float> left_ = std::vector<float>(kBlock), right_ = std::vector<float>(kBlock);
  float* channels_[2]{left_.data(), right_.data()};
  abi::AudioBusBuffers bus_ = [this] {
    abi::AudioBusBuffers b{};
    b.numChannels = 2;
    b.channelBuffers32 = channels_;
    return b;
  }();
};

// The pitch of `x` in Hz: the lag of the highest normalised autocorrelation
// between 80 and 1000 Hz; 0 for silence.
double pitch(const float* x, std::size_t n) {
  const auto lo = static_cast<std::size_t>(kRate / 1000.0), hi = static_cast<std::size_t>(kRate / 80.0);
  if (n < 2 * hi) return 0.0;
  const std::size_t len = n - hi;
  double best = 0.0;
  std::size_t at = 0;
  for (std::size_t lag = lo; lag <= hi; ++lag) {
    double c = 0.0, e0 = 0.0, e1 = 0.0;
    for (std::size_t i = 0; i < len; ++i) {
      c += double{x[i]} * x[i + lag];
      e0 += double{x[i]} * x[i];
      e1 += double{x[i + lag]} * x[i + lag];
    }
    const double r = e0 > 0.0 && e1 > 0.0 ? c / std::sqrt(e0 * e1) : 0.0;
    if (r > best + 1e-3) {
      best = r;
      at = lag;
    }
  }
  return at == 0 ? 0.0 : kRate / static_cast<double>(at);
}

// The lowest and highest pitch of the 4096-sample windows of `x` from
// `from` to `to` (samples).
std::pair<double, double> pitch_range(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double low = 1e9, high = 0.0;
  for (std::size_t at = from; at + 4096 <= to; at += 2048) {
    const double p = pitch(x.data() + at, 4096);
    low = std::min(low, p);
    high = std::max(high, p);
  }
  return {low, high};
}

TEST(Vst3Controllers, ALoopThatResetsTheControllersAndSetsTheWheelIsModulatedEachPass) {
  // Each pass: CC 121 (reset all controllers), CC 1 = 64, a note held for
  // the pass and released at its end. The second pass plays the wheel value
  // the first one played: it is the track's, and it is heard again.
  constexpr int kPassBlocks = 96;  // 0.512 s
  const double wheel64 = 64.0 / 127.0;
  const auto expected_wheel = static_cast<float>(zt41::modulation::midi_wheel(static_cast<double>(static_cast<float>(wheel64))));
  ASSERT_GT(expected_wheel, 0.0f);
  // The same loop without the wheel, for the pitch the note has unmodulated.
  for (const bool wheel : {true, false}) {
    SCOPED_TRACE(wheel ? "CC 1 = 64" : "CC 1 = 0");
    Synth synth;
    std::vector<float> out;
    std::vector<std::pair<double, double>> ranges;
    for (int pass = 0; pass < 2; ++pass) {
      const std::size_t start = out.size();
      for (int b = 0; b < kPassBlocks; ++b) {
        if (b == 0)
          synth.block({{kReset, 0, 0.0}, {kModWheel, 1, wheel ? wheel64 : 0.0}}, {{2, 57, true}}, out);
        else if (b == kPassBlocks - 1)
          synth.block({}, {{kBlock - 1, 57, false}}, out);
        else
          synth.block({}, {}, out);
        if (b == 0) {
          EXPECT_EQ(synth.wheel(), wheel ? expected_wheel : 0.0f) << "pass " << pass + 1;
        }
      }
      EXPECT_EQ(synth.wheel(), wheel ? expected_wheel : 0.0f) << "pass " << pass + 1 << ", at its end";
      // The note's pitch from 0.1 s into the pass (after its attack).
      ranges.push_back(pitch_range(out, start + 4800, out.size()));
    }
    for (int pass = 0; pass < 2; ++pass) {
      const auto [low, high] = ranges[static_cast<std::size_t>(pass)];
      ASSERT_GT(low, 100.0) << "pass " << pass + 1 << " sounds";
      // Vibrato: the pitch moves by more than a quarter tone within the pass;
      // unmodulated it holds within the measure's step.
      if (wheel) {
        EXPECT_GT(high / low, std::pow(2.0, 0.5 / 12.0)) << "pass " << pass + 1 << ": " << low << " to " << high << " Hz";
      } else {
        EXPECT_LT(high / low, std::pow(2.0, 0.15 / 12.0)) << "pass " << pass + 1 << ": " << low << " to " << high << " Hz";
      }
    }
  }
}

TEST(Vst3Controllers, ABendPlayedAgainAfterTheControllersWereResetBends) {
  // A held note, bend up, CC 121, the same bend up: the engine holds the bend
  // again and the note sounds a whole tone up (bend range 2 semitones).
  Synth synth;
  std::vector<float> out;
  const double up = 1.0;  // E0 7F 7F
  const auto segment = [&](int blocks, const Synth::Controllers& first, const Synth::Notes& notes) {
    const std::size_t start = out.size();
    for (int b = 0; b < blocks; ++b) synth.block(b == 0 ? first : Synth::Controllers{}, b == 0 ? notes : Synth::Notes{}, out);
    return pitch_range(out, start + 4800, out.size());
  };
  constexpr int kSegment = 64;  // 0.34 s
  const auto plain = segment(kSegment, {}, {{0, 57, true}});
  const auto bent = segment(kSegment, {{kBend, 0, up}}, {});
  const float bent_meter = synth.bend();
  const auto reset = segment(kSegment, {{kReset, 0, 0.0}}, {});
  EXPECT_EQ(synth.bend(), 0.5f) << "the reset puts the bend at its centre";
  const auto again = segment(kSegment, {{kBend, 0, up}}, {});
  EXPECT_EQ(synth.bend(), bent_meter) << "the bend played again";
  const double tone = std::pow(2.0, 2.0 / 12.0);
  EXPECT_NEAR(bent.first / plain.first, tone, 0.01);
  EXPECT_NEAR(reset.first / plain.first, 1.0, 0.01);
  EXPECT_NEAR(again.first / plain.first, tone, 0.01) << plain.first << " Hz, bent " << bent.first << ", reset "
                                                     << reset.first << ", bent again " << again.first;
}

} // namespace
