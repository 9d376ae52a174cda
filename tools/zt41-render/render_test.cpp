/*
 * Checks the command-line renderer at three levels: setting one panel field, parsing an argument
 * list, and running the whole tool. The parsing tests look at the returned options or at a piece
 * of the error text. The render tests pass the fixture's output path to run, read the file back
 * with read_wav or read_stereo, and then judge sample counts, pitch, channel balance or equality
 * with a second render. Threaded renders are compared sample for sample with in-line ones, and
 * such comparisons come with a check that the sound is not silence.
 */
#include "render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine_render.hpp"
#include "zt41_plugin/engine/engine.hpp"
#include "panel_fields.hpp"
#include "split.hpp"
#include "support/pitch.hpp"

namespace {

using zt41::voice::Panel;
using zt41_render::set_panel_field;

// One setting given as text, with the same change made directly in expect. The test compares whole
// panels, so a setter that also disturbs another field fails.
struct FieldCase {
  const char* field;
  const char* value;
  std::function<void(Panel&)> expect;
};

TEST(RenderPanelFields, EveryKindOfFieldIsSet) {
  // Field names count oscillators from 1 while the array counts from 0, so osc3.freq must land in
  // osc[2]. The value 1e-1 shows that exponent notation is read, and to the same double as 0.1.
  const std::vector<FieldCase> cases{
      {"cutoff", "0.4", [](Panel& p) { p.cutoff = 0.4; }},
      {"emphasis", "-0.25", [](Panel& p) { p.emphasis = -0.25; }},
      {"glide_on", "true", [](Panel& p) { p.glide_on = true; }},
      {"decay", "false", [](Panel& p) { p.decay = false; }},
      {"priority", "Last", [](Panel& p) { p.priority = zt41::voice::Priority::Last; }},
      {"quality", "Potato", [](Panel& p) { p.quality = zt41::voice::Quality::Potato; }},
      {"osc1.range", "R4", [](Panel& p) { p.osc[0].range = zt41::tuning::Range::R4; }},
      {"osc2.on", "true", [](Panel& p) { p.osc[1].on = true; }},
      {"osc3.waveform", "Square", [](Panel& p) { p.osc[2].waveform = zt41::voice::Waveform::Square; }},
      {"osc3.freq", "1e-1", [](Panel& p) { p.osc[2].freq = 0.1; }},
      {"loudness_contour.attack", "0.2", [](Panel& p) { p.loudness_contour.attack = 0.2; }},
      {"filter_contour.sustain", "1", [](Panel& p) { p.filter_contour.sustain = 1.0; }},
      {"retrigger", "true", [](Panel& p) { p.retrigger = true; }},
  };
  for (const auto& c : cases) {
    Panel got = zt41::voice::default_panel();
    Panel want = got;
    c.expect(want);
    ASSERT_TRUE(set_panel_field(got, c.field, c.value).has_value()) << c.field;
    EXPECT_EQ(got, want) << c.field;
  }
}

TEST(RenderPanelFields, ErrorsNameTheFieldAndValueAndChangeNothing) {
  // The third column is a fragment of the expected message, not the whole of it. The rows cover a
  // misspelt name, an oscillator past the third, a group named without its member, trailing
  // characters after a number, an empty value, and enum names, which are case-sensitive.
  const std::vector<std::array<const char*, 3>> cases{
      {"cutof", "0.4", "unknown panel field 'cutof'"},
      {"osc4.on", "true", "unknown panel field 'osc4.on'"},
      {"osc1", "R4", "unknown panel field 'osc1'"},
      {"cutoff", "abc", "panel field 'cutoff': value 'abc'"},
      {"cutoff", "0.4x", "value '0.4x'"},
      {"cutoff", "nan", "value 'nan'"},
      {"cutoff", "", "value ''"},
      {"glide_on", "yes", "true or false"},
      {"osc1.range", "R3", "one of Lo, R32, R16, R8, R4, R2"},
      {"priority", "last", "one of Low, Last, High"},
  };
  for (const auto& [field, value, message] : cases) {
    Panel p = zt41::voice::default_panel();
    const auto r = set_panel_field(p, field, value);
    ASSERT_FALSE(r.has_value()) << field << "=" << value;
    EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
    // A refused value must leave the panel as it was, so a caller can report the error and still
    // hold a usable panel.
    EXPECT_EQ(p, zt41::voice::default_panel());
  }
}

// Gives a braced argument list a vector to live in while parse_args looks at it through a span.
std::expected<zt41_render::Options, std::string> parse(std::vector<std::string_view> args) {
  return zt41_render::parse_args(args);
}

TEST(RenderArgs, DefaultsAndErrors) {
  // With --out alone the parse succeeds, and the note list is already filled with the single
  // default note rather than left empty.
  const auto o = parse({"--out", "x.wav"});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->rate, 48000u);
  EXPECT_EQ(o->seconds, 2.0);
  ASSERT_EQ(o->notes.size(), 1u);
  EXPECT_EQ(o->notes[0].key, 57u);
  EXPECT_EQ(o->notes[0].start, 0.0);
  EXPECT_EQ(o->notes[0].length, 1.0);
  EXPECT_EQ(o->panel, zt41::voice::default_panel());
  EXPECT_EQ(o->voice, zt41_render::Voice::Lo);
  for (const auto& [text, voice] : {std::pair{"lo", zt41_render::Voice::Lo}, std::pair{"hi", zt41_render::Voice::Hi},
                                    std::pair{"ultra", zt41_render::Voice::Ultra}}) {
    const auto q = parse({"--quality", text, "--out", "x.wav"});
    ASSERT_TRUE(q.has_value()) << text;
    EXPECT_EQ(q->voice, voice) << text;
  }

  // Both spellings, --name=value and --name value, are mixed here on purpose. The count of two
  // notes also shows that given notes replace the default one instead of being added to it.
  const auto n = parse({"--note=60@0.1:1.5", "--note", "64@0.2:0.5", "--rate=44100", "--out=y.wav"});
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(n->notes.size(), 2u);
  EXPECT_EQ(n->notes[0].key, 60u);
  EXPECT_EQ(n->notes[0].start, 0.1);
  EXPECT_EQ(n->notes[0].length, 1.5);
  EXPECT_EQ(n->rate, 44100u);

  // Most rows carry a valid --out so that the option under test is what fails, not the missing
  // output. The messages are matched as fragments, and range errors must quote their limits, such
  // as 8000..768000 for a rate of 100.
  const std::vector<std::pair<std::vector<std::string_view>, const char*>> errors{
      {{}, "--out"},
      {{"--out", "x.wav", "--bogus"}, "unknown option '--bogus'"},
      {{"--out", "x.wav", "--quality", "medium"}, "--quality 'medium'"},
      {{"--out", "x.wav", "--rate", "44.1k"}, "--rate"},
      {{"--out", "x.wav", "--rate", "100"}, "8000..768000"},
      {{"--out", "x.wav", "--seconds", "-1"}, "--seconds"},
      {{"--out", "x.wav", "--note", "57"}, "--note '57'"},
      {{"--out", "x.wav", "--note", "128@0:1"}, "0..127"},
      {{"--out", "x.wav", "--note", "57@0:0"}, "positive"},
      {{"--out", "x.wav", "--note", "57@1e300:1"}, "within"},
      {{"--out", "x.wav", "--set", "cutoff"}, "FIELD=VALUE"},
      {{"--out", "x.wav", "--set", "cutoff=high"}, "'cutoff'"},
      {{"--out"}, "missing value"},
      {{"--out", "x.wav", "--split"}, "--split needs --quality ultra"},
      {{"--out", "x.wav", "--split", "--quality", "hi"}, "--split needs --quality ultra"},
      {{"--out", "x.wav", "--mode", "stereo"}, "--mode 'stereo': expected mono, unison or poly"},
      {{"--out", "x.wav", "--control", "width"}, "--control 'width': expected FIELD=VALUE"},
      {{"--out", "x.wav", "--control", "colour=1"}, "unknown engine control 'colour'"},
      {{"--out", "x.wav", "--control", "drive=nan"}, "--control drive: 'nan' is not a finite number"},
      {{"--out", "x.wav", "--control", "lock=1"}, "--control lock: '1' is not true or false"},
      {{"--out", "x.wav", "--voices", "0"}, "--voices 0: must be 1..16"},
      {{"--out", "x.wav", "--block", "9000"}, "--block 9000: must be 1..8192"},
      {{"--out", "x.wav", "--seed", "-1"}, "--seed"},
      {{"--out", "x.wav", "--workers", "2"}, "--workers needs --mode"},
      {{"--out", "x.wav", "--mode", "poly", "--workers", "65"}, "--workers 65: must be 0..64"},
      {{"--out", "x.wav", "--mode", "poly", "--quality", "ultra", "--split"}, "--split with --mode needs --mode mono"},
  };
  for (const auto& [args, message] : errors) {
    const auto r = parse(args);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
  }
}

// Reads a mono float WAV file as written by the tool; checks its header.
std::vector<float> read_wav(const std::string& path, std::uint32_t rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Builds numbers from single bytes, low byte first, so the result does not depend on the host's
  // byte order. At offset 24 the bytes 80 BB 00 00 give 0xBB80, which is 48000.
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8); };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_GE(b.size(), 58u);
  // The header takes 58 bytes: 12 for RIFF and WAVE, 26 for the format chunk, 12 for fact and 8
  // for the data chunk's head. EXPECT_GE does not end the function, so this return keeps the reads
  // below inside the buffer.
  if (b.size() < 58) return {};
  EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
  EXPECT_EQ(u32(4), b.size() - 8);
  EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u16(20), 3u); // IEEE float
  EXPECT_EQ(u16(22), 1u); // mono
  EXPECT_EQ(u32(24), rate);
  EXPECT_EQ(u16(34), 32u);
  EXPECT_EQ(std::memcmp(b.data() + 38, "fact", 4), 0);
  EXPECT_EQ(std::memcmp(b.data() + 50, "data", 4), 0);
  // In mono a frame is one 4-byte sample, so the data size divided by 4 must equal the frame count
  // held in the fact chunk.
  const std::uint32_t count = u32(54) / 4;
  EXPECT_EQ(u32(46), count);
  EXPECT_EQ(b.size(), 58u + 4u * count);
  std::vector<float> out(count);
  std::memcpy(out.data(), b.data() + 58, 4u * count);
  return out;
}

// Frequency of the rendered tone between two times (seconds).
double frequency(const std::vector<float>& x, double rate, double from, double to) {
  // Clamps both ends to the samples present, so a window reaching past the file is shortened
  // instead of read out of range. At 48000 Hz a start of 0.2 s is sample 9600.
  const auto a = std::min(static_cast<std::size_t>(from * rate), x.size());
  const auto b = std::min(static_cast<std::size_t>(to * rate), x.size());
  const std::vector<double> part(x.begin() + static_cast<std::ptrdiff_t>(a),
                                 x.begin() + static_cast<std::ptrdiff_t>(b));
  return zt41_test::crossing_hz(part, rate);
}

// Gives each render test an output path and removes that file before and after. The tests that
// expect no file depend on the removal beforehand.
class RenderRun : public testing::Test {
protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's output.
    path_ = (std::filesystem::temp_directory_path() /
             ("zt41-render-test-" + std::to_string(::getpid()) + ".wav"))
                .string();
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
};

TEST_F(RenderRun, Key57OnTheDefaultPanelIsA220HzTone) {
  const std::vector<std::string_view> args{"--quality", "lo", "--seconds", "1", "--out", path_};
  ASSERT_EQ(zt41_render::run(args), 0);
  const auto x = read_wav(path_, 48000);
  ASSERT_EQ(x.size(), 48000u);
  // The default note is held from 0 to 1 s, so this window leaves out the onset and ends just
  // before the release. Key 57 is twelve semitones below 69 at 440 Hz, hence 220 Hz.
  EXPECT_NEAR(frequency(x, 48000.0, 0.2, 0.99), 220.0, 0.2);
}

TEST_F(RenderRun, CircuitVoicePlaysKey57At220HzAtHiAndUltra) {
  for (const char* quality : {"hi", "ultra"}) {
    // The render stops at 0.5 s while the default note lasts 1 s, so the key is still down at the
    // end and the measured window holds a steady tone.
    const std::vector<std::string_view> args{"--quality", quality, "--seconds", "0.5", "--out", path_};
    ASSERT_EQ(zt41_render::run(args), 0) << quality;
    const auto x = read_wav(path_, 48000);
    ASSERT_EQ(x.size(), 24000u);
    EXPECT_NEAR(frequency(x, 48000.0, 0.1, 0.49), 220.0, 0.3) << quality;
  }
}

TEST_F(RenderRun, OverlappingNotesFollowThePriority) {
  // Key 57 is held from 0 to 1.2 s and key 69 from 0.3 to 0.8 s. With High priority the upper key
  // sounds while both are down, and the lower one must return once it is released. The three
  // windows below sit before, during and after the overlap.
  const std::vector<std::string_view> args{"--rate",  "44100",       "--seconds", "1.5",
                                           "--note",  "57@0:1.2",    "--note",    "69@0.3:0.5",
                                           "--set",   "priority=High", "--out",   path_};
  ASSERT_EQ(zt41_render::run(args), 0);
  const auto x = read_wav(path_, 44100);
  ASSERT_EQ(x.size(), 66150u);
  EXPECT_NEAR(frequency(x, 44100.0, 0.1, 0.29), 220.0, 0.5);
  EXPECT_NEAR(frequency(x, 44100.0, 0.4, 0.79), 440.0, 0.5);
  EXPECT_NEAR(frequency(x, 44100.0, 0.9, 1.19), 220.0, 0.5);
}

TEST_F(RenderRun, SplitUltraWritesTheSameBytesAsInLineUltra) {
  // Notes start and end inside 128-sample chunks; two share a sample.
  const std::vector<std::string_view> common{"--quality", "ultra",       "--seconds", "0.05",
                                             "--note",    "57@0.001:0.02", "--note",  "64@0.001:0.03",
                                             "--set",     "noise_on=true", "--set",   "priority=High"};
  std::vector<std::string_view> inline_args = common, split_args = common;
  // Needs a named string: the argument list holds only views, which would dangle if they pointed
  // at a temporary.
  const std::string split_path = path_ + ".split.wav";
  inline_args.insert(inline_args.end(), {"--out", path_});
  split_args.insert(split_args.end(), {"--split", "--out", split_path});
  ASSERT_EQ(zt41_render::run(inline_args), 0);
  ASSERT_EQ(zt41_render::run(split_args), 0);
  const auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto a = read(path_);
  const auto b = read(split_path);
  // TearDown removes path_ alone, so the second file is deleted here, once its bytes are in
  // memory.
  std::filesystem::remove(split_path);
  ASSERT_EQ(a.size(), 58u + 4u * 2400u);
  EXPECT_TRUE(a == b);
  // Two silent files would also compare equal, so the equality above proves little without this.
  EXPECT_NE(read_wav(path_, 48000), std::vector<float>(2400, 0.0f)) << "the render is not silent";
}

TEST(RenderCores, CoresNeedsNoOutputAndPrintsBothCounts) {
  const auto o = parse({"--cores"});
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->cores);
  const std::string line = zt41_render::cores_line();
  unsigned count = 0, fast = 0;
  // sscanf returns 2 only if both numbers were read, which ties cores_line to this exact wording.
  // The fast cores are a subset of the count, and at least one must be reported.
  ASSERT_EQ(std::sscanf(line.c_str(), "count %u fast %u", &count, &fast), 2) << line;
  EXPECT_GE(count, fast);
  EXPECT_GE(fast, 1u);
}

// Reads a stereo float WAV file: (left, right).
std::pair<std::vector<float>, std::vector<float>> read_stereo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8); };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (b.size() < 58) return {};
  EXPECT_EQ(u16(22), 2u);
  // Block align: two channels of 4 bytes make 8 bytes a frame. The fact chunk counts frames, not
  // single samples, so the data size must be 8 times that count.
  EXPECT_EQ(u16(32), 8u);
  const std::uint32_t frames = u32(46);
  EXPECT_EQ(u32(54), frames * 8u);
  EXPECT_EQ(b.size(), 58u + 8u * frames);
  std::vector<float> l(frames), r(frames);
  // The frame count comes from the file, and the failed expectations above do not stop the
  // function. The second condition therefore ends the loop at the last whole frame present. Left
  // is at 58 + 8i and right 4 bytes later.
  for (std::uint32_t i = 0; i < frames && 58u + 8u * i + 8u <= b.size(); ++i) {
    std::memcpy(&l[i], b.data() + 58 + 8 * i, 4);
    std::memcpy(&r[i], b.data() + 62 + 8 * i, 4);
  }
  return {l, r};
}

TEST(RenderArgs, EngineOptions) {
  const std::vector<std::string_view> args{"--mode",    "unison",    "--voices",  "6",    "--block", "64",
                                           "--control", "width=0.7", "--control", "lock=true", "--seed",
                                           "42",        "--out",     "x.wav"};
  const auto o = zt41_render::parse_args(args);
  ASSERT_TRUE(o.has_value()) << o.error();
  ASSERT_TRUE(o->mode.has_value());
  // Parsing keeps the --control pairs as text; engine_controls turns them, together with the mode,
  // voice count and quality, into the engine's own values.
  const auto c = zt41_render::engine_controls(*o);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->unison);
  EXPECT_EQ(c->voices, 6u);
  EXPECT_EQ(c->width, 0.7);
  EXPECT_TRUE(c->lock);
  // No --quality was given, so the default reduced voice has to show up here as lo.
  EXPECT_TRUE(c->lo);
  EXPECT_EQ(o->block, 64u);
  EXPECT_EQ(o->seed, 42u);
}

TEST_F(RenderRun, EngineModesWriteStereoFiles) {
  // MONO without WIDTH: both channels equal.
  {
    const std::vector<std::string_view> args{"--mode", "mono", "--seconds", "0.5", "--block", "100", "--out", path_};
    ASSERT_EQ(zt41_render::run(args), 0);
    const auto [l, r] = read_stereo(path_);
    ASSERT_EQ(l.size(), 24000u);
    EXPECT_EQ(l, r);
    EXPECT_NEAR(frequency(l, 48000.0, 0.2, 0.49), 220.0, 0.5);
  }
  // POLY with WIDTH: two notes on two lanes, spread apart.
  {
    // The second note begins at sample 480 while the first is still held, so both lanes sound
    // together. Its end at 0.31 s lies beyond the 14400 samples rendered.
    const std::vector<std::string_view> args{"--mode",    "poly",      "--voices",    "2",        "--seconds",
                                             "0.3",       "--note",    "57@0:0.3",    "--note",   "64@0.01:0.3",
                                             "--control", "width=1",   "--out",       path_};
    ASSERT_EQ(zt41_render::run(args), 0);
    const auto [l, r] = read_stereo(path_);
    ASSERT_EQ(l.size(), 14400u);
    EXPECT_NE(l, r);
    // Channels can differ even when they are almost silent, so the level is checked as well.
    float peak = 0.0f;
    for (float x : l) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.05f);
  }
}

// Through the engine's worker pool, and MONO ULTRA on part threads: the same
// samples as the lanes played on the rendering thread.
TEST_F(RenderRun, PoolAndSplitRendersEqualInLineRenders) {
  const std::string in_line_path = path_ + ".in-line.wav";
  // Each case is rendered twice, and extra is the one option that differs between the runs. In the
  // second case key 57 is released and key 59 pressed on the same sample, 1440, so the order of
  // events at one sample matters to the result.
  const struct {
    std::vector<std::string_view> args;
    std::string_view extra;
  } cases[] = {
      {{"--mode", "poly", "--quality", "ultra", "--seconds", "0.06", "--note", "57@0:0.06", "--note", "60@0:0.06",
        "--note", "64@0.01:0.05", "--control", "width=1"},
       "--workers=2"},
      {{"--mode", "mono", "--quality", "ultra", "--seconds", "0.06", "--note", "57@0:0.03", "--note", "59@0.03:0.03",
        "--control", "detune=0.3"},
       "--split"},
  };
  // Asked only whether this machine can split a voice, which decides what the --split case should
  // expect.
  zt41_plugin::engine::Engine probe;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.extra));
    std::vector<std::string_view> plain = c.args, pooled = c.args;
    plain.insert(plain.end(), {"--out", in_line_path});
    pooled.insert(pooled.end(), {c.extra, "--out", path_});
    // The case before wrote this file: a refused render must not leave one.
    std::filesystem::remove(path_);
    if (c.extra == "--split" && !probe.split_possible()) {
      // A split that cannot be done ends with status 1, unlike the 2 for bad arguments, and there
      // are then no samples to compare.
      EXPECT_EQ(zt41_render::run(pooled), 1) << "says split is not possible";
      EXPECT_FALSE(std::filesystem::exists(path_));
      continue;
    }
    ASSERT_EQ(zt41_render::run(plain), 0);
    ASSERT_EQ(zt41_render::run(pooled), 0);
    const auto a = read_stereo(in_line_path);
    const auto b = read_stereo(path_);
    // 0.06 s at 48000 Hz is 2880 frames. The size is fixed first because two empty results would
    // pass the comparisons below.
    ASSERT_EQ(a.first.size(), 2880u);
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
    float peak = 0.0f;
    for (float x : a.first) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 1e-4f);
  }
  std::filesystem::remove(in_line_path);
}

TEST_F(RenderRun, BadArgumentsWriteNothing) {
  // The field exists but R3 is not one of its values, so parsing fails with status 2 before an
  // output file is created.
  const std::vector<std::string_view> args{"--set", "osc1.range=R3", "--out", path_};
  EXPECT_EQ(zt41_render::run(args), 2);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

} // namespace
