// The CLAP instance around the mock plug-in, driven by an in-process host.
#include "fake_clap_host.hpp"
#include "mock_plugin.hpp"

#include "support/alloc_probe.hpp"
#include "support/no_hang.hpp"
#include "hostwire/wrapper/clap/entry.hpp"
#include "hostwire/wrapper/clap/wrapper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <map>

namespace {

namespace clap = hostwire::wrapper::clap;
using hostwire::param_id_hash;
using Wrapper = clap::Wrapper<mock::MockPlugin>;

const std::uint32_t kGain = param_id_hash("gain");
const std::uint32_t kVoices = param_id_hash("voices");

template <class T>
const T* ext(const clap_plugin_t* p, const char* id) {
  return static_cast<const T*>(p->get_extension(p, id));
}

// One instance of the mock under a fake host, initialised; destroyed at the end.
class ClapInstance : public ::testing::Test {
protected:
  void SetUp() override { make(); }
  void TearDown() override { destroy(); }

  void make() {
    wrapper_ = Wrapper::create(&host_.host);
    plugin_ = wrapper_->clap_plugin();
    weak_ = wrapper_;
    wrapper_.reset();
    ASSERT_TRUE(plugin_->init(plugin_));
  }
  void destroy() {
    if (plugin_ == nullptr) return;
    plugin_->destroy(plugin_);
    plugin_ = nullptr;
    EXPECT_TRUE(weak_.expired());
  }
  Wrapper& w() { return *Wrapper::from(plugin_); }
  mock::MockPlugin& mock() { return w().plugin_for_testing(); }
  mock::MockParams& mp() { return *mock().params_; }
  void set_preset(std::string text) { mp().preset->text = std::move(text); }
  const std::string& preset() { return mp().preset->text; }

  bool activate(double rate = 48000.0, std::uint32_t min = 1, std::uint32_t max = 512) {
    return plugin_->activate(plugin_, rate, min, max);
  }
  void start() {
    ASSERT_TRUE(activate());
    ASSERT_TRUE(plugin_->start_processing(plugin_));
  }

  // Processes `frames` samples with `in` and `out` lists (either may be null).
  clap_process_status process(std::uint32_t frames, const fake::InputEvents* in = nullptr,
                               fake::OutputEvents* out = nullptr, const clap_event_transport_t* transport = nullptr) {
    left_.assign(frames, 0.0f);
    right_.assign(frames, 0.0f);
    ext_l_.assign(frames, 0.0f);
    ext_r_.assign(frames, 0.0f);
    outs_[0] = left_.data();
    outs_[1] = right_.data();
    ins_[0] = ext_l_.data();
    ins_[1] = ext_r_.data();
    clap_audio_buffer_t output{outs_, nullptr, 2, 0, 0};
    clap_audio_buffer_t input{ins_, nullptr, 2, 0, 0};
    clap_process_t p{};
    p.steady_time = -1;
    p.frames_count = frames;
    p.transport = transport;
    p.audio_inputs = &input;
    p.audio_inputs_count = 1;
    p.audio_outputs = &output;
    p.audio_outputs_count = 1;
    p.in_events = in ? in->list() : nullptr;
    p.out_events = out ? out->list() : nullptr;
    return plugin_->process(plugin_, &p);
  }

  fake::Host host_;
  const clap_plugin_t* plugin_ = nullptr;
  std::shared_ptr<Wrapper> wrapper_;
  std::weak_ptr<Wrapper> weak_;
  std::vector<float> left_, right_, ext_l_, ext_r_;
  float* outs_[2] = {};
  float* ins_[2] = {};
};

// --- Entry points -----------------------------------------------------------

TEST(ClapEntry, FactoryIdsAndDescriptorAreExact) {
  using E = clap::Entry<mock::MockPlugin>;
  const auto& entry = E::entry;
  EXPECT_EQ(entry.clap_version.major, 1u);
  EXPECT_EQ(entry.clap_version.minor, 2u);
  EXPECT_EQ(entry.clap_version.revision, 2u);
  EXPECT_TRUE(entry.init("/nowhere.clap"));
  EXPECT_TRUE(entry.init("/again.clap"));  // may come again
  EXPECT_EQ(entry.get_factory(nullptr), nullptr);
  EXPECT_EQ(entry.get_factory("clap.plugin-factor"), nullptr);
  EXPECT_EQ(entry.get_factory("clap.plugin-factoryx"), nullptr);
  const auto* f = static_cast<const clap_plugin_factory_t*>(entry.get_factory("clap.plugin-factory"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->get_plugin_count(f), 1u);
  EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
  const auto* d = f->get_plugin_descriptor(f, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->id, "invalid.example.mock");
  EXPECT_STREQ(d->name, "Mock");
  EXPECT_STREQ(d->features[0], "instrument");
  EXPECT_STREQ(d->features[1], "stereo");
  EXPECT_EQ(d->features[2], nullptr);

  fake::Host host;
  EXPECT_EQ(f->create_plugin(f, &host.host, nullptr), nullptr);
  EXPECT_EQ(f->create_plugin(f, &host.host, "invalid.example.mockx"), nullptr);
  EXPECT_EQ(f->create_plugin(f, &host.host, "invalid.example.moc"), nullptr);
  const clap_plugin_t* p = f->create_plugin(f, &host.host, "invalid.example.mock");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->desc->id, "invalid.example.mock");
  EXPECT_TRUE(host.queried.empty());  // creation never calls the host
  p->destroy(p);
}

// --- Creation, init, activation ----------------------------------------------

TEST_F(ClapInstance, InitAsksForTheHostExtensionsInOrder) {
  const std::vector<std::string> expected{"invalid.example.native-window-occlusion-unreliable/1",
                                          "clap.gui",
                                          "clap.latency",
                                          "clap.params",
                                          "clap.voice-info",
                                          "clap.thread-check",
                                          "clap.state",
                                          "clap.timer-support"};
  EXPECT_EQ(host_.queried, expected);
  ASSERT_NE(mock().editor_log, nullptr);
  // Occlusion is reliable unless the host offers the maker's extension.
  destroy();
  host_.offer_occlusion = true;
  make();
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  clap_window_t window{"x11", {}};
  window.x11 = 0x1234;
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  EXPECT_FALSE(mock().editor_log->context->native_window_occlusion_reliable());
  EXPECT_FALSE(mock().editor_log->context->resize_response_will_follow());
}

TEST_F(ClapInstance, ActivateRefusesSetupsItCannotPrepareFor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double rate;
    std::uint32_t min, max;
  };
  for (const Case c : {Case{nan, 1, 512}, Case{inf, 1, 512}, Case{0.0, 1, 512}, Case{-48000.0, 1, 512},
                       Case{1e300, 1, 512}, Case{48000.0, 1, 0}, Case{48000.0, 64, 32}}) {
    EXPECT_FALSE(activate(c.rate, c.min, c.max)) << c.rate << " " << c.min << " " << c.max;
  }
  EXPECT_EQ(mock().initializes, 0);
  EXPECT_EQ(host_.latency_changed, 0);
  // A good setup reports the plug-in's latency inside activate.
  EXPECT_TRUE(activate(44100.0, 32, 32));
  EXPECT_EQ(mock().sample_rate, 44100.0f);
  EXPECT_EQ(host_.latency_changed, 1);
  EXPECT_EQ(host_.restarts, 0);
  EXPECT_EQ(ext<clap_plugin_latency_t>(plugin_, "clap.latency")->get(plugin_), 16u);
}

TEST_F(ClapInstance, SelectedLayoutIsUsedByTheNextActivation) {
  const auto* config = ext<clap_plugin_audio_ports_config_t>(plugin_, "clap.audio-ports-config");
  ASSERT_EQ(config->count(plugin_), 2u);
  clap_audio_ports_config_t c{};
  ASSERT_TRUE(config->get(plugin_, 1, &c));
  EXPECT_STREQ(c.name, "Mono");
  EXPECT_EQ(c.input_port_count, 1u);
  EXPECT_EQ(c.output_port_count, 1u);
  EXPECT_FALSE(c.has_main_input);
  EXPECT_EQ(c.main_input_port_type, nullptr);
  EXPECT_TRUE(c.has_main_output);
  EXPECT_EQ(c.main_output_channel_count, 1u);
  EXPECT_STREQ(c.main_output_port_type, "mono");
  EXPECT_FALSE(config->get(plugin_, 2, &c));
  EXPECT_FALSE(config->select(plugin_, 2));
  EXPECT_TRUE(config->select(plugin_, 1));
  ASSERT_TRUE(activate());
  EXPECT_EQ(mock().layout_channels, 1u);

  const auto* ports = ext<clap_plugin_audio_ports_t>(plugin_, "clap.audio-ports");
  ASSERT_EQ(ports->count(plugin_, true), 1u);
  ASSERT_EQ(ports->count(plugin_, false), 1u);
  clap_audio_port_info_t in{}, out{};
  ASSERT_TRUE(ports->get(plugin_, 0, true, &in));
  ASSERT_TRUE(ports->get(plugin_, 0, false, &out));
  EXPECT_FALSE(ports->get(plugin_, 1, false, &out));
  EXPECT_EQ(in.id, 0u);
  EXPECT_STREQ(in.name, "External Input");
  EXPECT_EQ(in.flags, 0u);
  EXPECT_EQ(in.in_place_pair, clap::INVALID_ID);
  EXPECT_EQ(out.id, 1u);
  EXPECT_STREQ(out.name, "Output");
  EXPECT_EQ(out.flags, clap::AUDIO_PORT_IS_MAIN);
  EXPECT_STREQ(out.port_type, "mono");
  EXPECT_EQ(out.in_place_pair, clap::INVALID_ID);

  const auto* notes = ext<clap_plugin_note_ports_t>(plugin_, "clap.note-ports");
  EXPECT_EQ(notes->count(plugin_, true), 1u);
  EXPECT_EQ(notes->count(plugin_, false), 0u);
  clap_note_port_info_t n{};
  ASSERT_TRUE(notes->get(plugin_, 0, true, &n));
  EXPECT_EQ(n.supported_dialects, clap::NOTE_DIALECT_CLAP | clap::NOTE_DIALECT_MIDI);
  EXPECT_EQ(n.preferred_dialect, clap::NOTE_DIALECT_CLAP);
  EXPECT_STREQ(n.name, "Note Input");
}

TEST_F(ClapInstance, ExtensionsOnOfferAndNullArguments) {
  for (const char* id : {"clap.audio-ports", "clap.audio-ports-config", "clap.gui", "clap.latency", "clap.note-ports",
                         "clap.params", "clap.remote-controls/2", "clap.render", "clap.state", "clap.tail"})
    EXPECT_NE(plugin_->get_extension(plugin_, id), nullptr) << id;
  for (const char* id : {"clap.voice-info", "clap.remote-controls.draft/2", "clap.gui2", ""})
    EXPECT_EQ(plugin_->get_extension(plugin_, id), nullptr) << id;
  EXPECT_EQ(plugin_->get_extension(plugin_, nullptr), nullptr);
  EXPECT_EQ(plugin_->get_extension(nullptr, "clap.params"), nullptr);
  clap_plugin_t orphan = *plugin_;
  orphan.plugin_data = nullptr;
  EXPECT_FALSE(plugin_->init(&orphan));
  EXPECT_FALSE(plugin_->activate(&orphan, 48000.0, 1, 512));
  EXPECT_EQ(plugin_->process(&orphan, nullptr), clap::PROCESS_ERROR);
  EXPECT_EQ(plugin_->process(plugin_, nullptr), clap::PROCESS_ERROR);
  const auto* params = ext<clap_plugin_params_t>(plugin_, "clap.params");
  EXPECT_EQ(params->count(&orphan), 0u);
  EXPECT_FALSE(params->get_info(plugin_, 0, nullptr));
  EXPECT_FALSE(params->get_value(plugin_, kGain, nullptr));
  const auto* render = ext<clap_plugin_render_t>(plugin_, "clap.render");
  EXPECT_FALSE(render->has_hard_realtime_requirement(plugin_));
  const auto* remote = ext<clap_plugin_remote_controls_t>(plugin_, "clap.remote-controls/2");
  EXPECT_EQ(remote->count(plugin_), 0u);
}

// A mock without an editor object.
class NoEditorPlugin : public mock::MockPlugin {
public:
  std::unique_ptr<hostwire::editor::Editor> editor(hostwire::plugin::AsyncExecutor) { return nullptr; }
};

TEST(ClapInstanceNoEditor, OffersNoGui) {
  fake::Host host;
  auto w = clap::Wrapper<NoEditorPlugin>::create(&host.host);
  const clap_plugin_t* p = w->clap_plugin();
  w.reset();
  ASSERT_TRUE(p->init(p));
  EXPECT_EQ(p->get_extension(p, "clap.gui"), nullptr);
  p->destroy(p);
}

// --- Parameters -------------------------------------------------------------

// Parameters with the flag combinations the host sees.
namespace hp = hostwire::params;
struct FlagParams final : hp::Params {
  hp::FloatParam hidden = hp::FloatParam("Hidden", 0.0f, hp::range::FloatRange::linear(0.0f, 1.0f))
                              .with_flags(hp::HIDDEN | hp::NOT_AUTOMATABLE);
  hp::FloatParam fixed = hp::FloatParam("Fixed", 0.5f, hp::range::FloatRange::linear(0.0f, 1.0f))
                             .with_flags(hp::NOT_AUTOMATABLE);
  hp::IntParam steps = hp::IntParam("Steps", 2, hp::range::IntRange::linear(0, 5));
  hp::BoolParam bypass = hp::BoolParam("Bypass", false).with_flags(hp::IS_BYPASS);
  std::vector<hp::ParamEntry> param_map() override {
    return {{"hidden", &hidden, ""}, {"fixed", &fixed, "A/B"}, {"steps", &steps, ""}, {"bypass", &bypass, ""}};
  }
};
class FlagPlugin : public mock::MockPlugin {
public:
  std::shared_ptr<hostwire::params::Params> params() { return flags; }
  std::shared_ptr<FlagParams> flags = std::make_shared<FlagParams>();
};

TEST(ClapParams, InfoFlagsRangesAndDefaults) {
  fake::Host host;
  auto w = clap::Wrapper<FlagPlugin>::create(&host.host);
  const clap_plugin_t* p = w->clap_plugin();
  w.reset();
  ASSERT_TRUE(p->init(p));
  const auto* params = ext<clap_plugin_params_t>(p, "clap.params");
  ASSERT_EQ(params->count(p), 4u);
  clap_param_info_t info{};
  EXPECT_FALSE(params->get_info(p, 4, &info));  // at the count

  struct Case {
    std::uint32_t index;
    const char* id;
    std::uint32_t flags;
    double max, def;
    const char* module;
  };
  const Case cases[] = {
      {0, "hidden", clap::PARAM_IS_HIDDEN | clap::PARAM_IS_READONLY, 1.0, 0.0, ""},
      {1, "fixed", 0, 1.0, 0.5, "A/B"},
      {2, "steps", clap::PARAM_IS_AUTOMATABLE | clap::PARAM_IS_MODULATABLE | clap::PARAM_IS_STEPPED, 5.0, 2.0, ""},
      {3, "bypass",
       clap::PARAM_IS_AUTOMATABLE | clap::PARAM_IS_MODULATABLE | clap::PARAM_IS_BYPASS | clap::PARAM_IS_STEPPED, 1.0,
       0.0, ""},
  };
  for (const auto& c : cases) {
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_TRUE(params->get_info(p, c.index, &info)) << c.id;
    EXPECT_EQ(info.id, param_id_hash(c.id)) << c.id;
    EXPECT_EQ(info.flags, c.flags) << c.id;
    EXPECT_EQ(info.cookie, nullptr);
    EXPECT_EQ(info.min_value, 0.0);
    EXPECT_EQ(info.max_value, c.max) << c.id;
    EXPECT_NEAR(info.default_value, c.def, 1e-6) << c.id;
    EXPECT_STREQ(info.module, c.module);
    EXPECT_EQ(info.name[sizeof info.name - 1], '\0');  // the record is cleared first
  }
  EXPECT_EQ(cases[0].flags, 12u);
  p->destroy(p);
}

TEST_F(ClapInstance, ValuesAndTextsInPlainUnits) {
  const auto* params = ext<clap_plugin_params_t>(plugin_, "clap.params");
  double v = -1.0;
  ASSERT_TRUE(params->get_value(plugin_, kVoices, &v));
  EXPECT_NEAR(v, 3.0, 1e-6);  // 4 voices in 1..10: 9 steps, plain 3
  EXPECT_FALSE(params->get_value(plugin_, 12345, &v));

  char text[64];
  ASSERT_TRUE(params->value_to_text(plugin_, kVoices, 8.0, text, sizeof text));
  EXPECT_STREQ(text, "9");
  ASSERT_TRUE(params->value_to_text(plugin_, param_id_hash("level"), 0.0, text, sizeof text));
  const std::string level(text);
  EXPECT_TRUE(level.ends_with(" dB")) << level;
  // A 5-byte buffer takes 4 bytes and a NUL.
  std::memset(text, 'Z', sizeof text);
  ASSERT_TRUE(params->value_to_text(plugin_, param_id_hash("level"), 0.0, text, 5));
  EXPECT_EQ(std::string(text), level.substr(0, 4));
  EXPECT_EQ(text[5], 'Z');
  std::memset(text, 'Z', sizeof text);
  EXPECT_FALSE(params->value_to_text(plugin_, 12345, 0.5, text, sizeof text));
  EXPECT_FALSE(params->value_to_text(plugin_, kGain, std::nan(""), text, sizeof text));
  EXPECT_EQ(text[0], 'Z');

  ASSERT_TRUE(params->text_to_value(plugin_, kVoices, "7", &v));
  EXPECT_NEAR(v, 6.0, 1e-5);
  ASSERT_TRUE(params->text_to_value(plugin_, kGain, "0.25", &v));
  EXPECT_NEAR(v, 0.25, 1e-6);
  EXPECT_FALSE(params->text_to_value(plugin_, kGain, "\xFF\xFE", &v));
  EXPECT_FALSE(params->text_to_value(plugin_, 12345, "1", &v));
  EXPECT_FALSE(params->text_to_value(plugin_, kGain, nullptr, &v));
}

TEST_F(ClapInstance, FlushWhileInactiveAppliesValuesAndNotifiesTheOpenEditorAtOnce) {
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  clap_window_t window{"x11", {}};
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  const int asked = host_.callbacks;  // set_parent asks one, to learn whether the host answers
  const auto* params = ext<clap_plugin_params_t>(plugin_, "clap.params");
  fake::InputEvents in;
  in.add(fake::param_value(0, kGain, 0.75)).add(fake::param_value(0, 999, 0.1)).add(fake::note_on(0, 60));
  auto nan_value = fake::param_value(0, kVoices, std::nan(""));
  in.add(nan_value);
  fake::OutputEvents out;
  params->flush(plugin_, in.list(), out.list());
  EXPECT_FLOAT_EQ(mp().gain.value(), 0.75f);
  EXPECT_EQ(mp().voices.value(), 4);  // a NaN counts as absent
  const auto calls = mock().editor_log->snapshot();
  EXPECT_EQ(calls.back(), "param_value_changed gain");
  EXPECT_EQ(host_.callbacks, asked);  // ran in place on the main thread
  EXPECT_TRUE(out.events.empty());
}

// --- State ---------------------------------------------------------------

TEST_F(ClapInstance, SaveWritesTheLengthThenTheJsonThroughShortWrites) {
  const auto* state = ext<clap_plugin_state_t>(plugin_, "clap.state");
  // Pad the preset text so that the JSON is exactly 1000 bytes.
  fake::Stream probe;
  ASSERT_TRUE(state->save(plugin_, &probe.out));
  const std::size_t base = probe.bytes.size() - 8;
  ASSERT_LT(base, 1000u);
  set_preset(std::string(1000 - base, 'p'));

  fake::Stream s;
  s.step = 3;
  ASSERT_TRUE(state->save(plugin_, &s.out));
  ASSERT_EQ(s.bytes.size(), 1008u);
  const std::uint8_t length[8] = {0xE8, 0x03, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(s.bytes.data(), length, 8), 0);
  EXPECT_EQ(s.bytes[8], '{');

  // A stream that refuses to move bytes fails the save.
  fake::Stream stuck;
  stuck.step = 0;
  EXPECT_FALSE(state->save(plugin_, &stuck.out));
}

// The saved bytes of the instance with `body` replaced.
std::vector<std::uint8_t> framed(const std::string& body) {
  // Sized once and copied into: g++ 12 at -O2 warns falsely on a vector
  // insert after a fixed-size start.
  std::vector<std::uint8_t> out(8 + body.size());
  std::uint64_t n = body.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 8);
  return out;
}

TEST_F(ClapInstance, LoadReadsInChunksAndRefusesShortStreamsChangingNothing) {
  const auto* state = ext<clap_plugin_state_t>(plugin_, "clap.state");
  set_preset(std::string(99000, 'q'));
  fake::Stream saved;
  ASSERT_TRUE(state->save(plugin_, &saved.out));
  std::string body(saved.bytes.begin() + 8, saved.bytes.end());
  // Pad the JSON to exactly 100,000 bytes inside the preset text.
  const std::size_t pad = 100000 - body.size();
  body.replace(body.find("qqq"), 3, std::string(3 + pad, 'q'));
  ASSERT_EQ(body.size(), 100000u);

  set_preset("other");
  fake::Stream full;
  full.bytes = framed(body);
  ASSERT_TRUE(state->load(plugin_, &full.in));
  EXPECT_EQ(full.calls, (std::vector<std::uint64_t>{8, 65536, 34464}));
  EXPECT_EQ(preset().size(), 99000u + pad);

  // 1-byte reads load the same; streams ending early change nothing.
  fake::Stream bytewise;
  bytewise.bytes = framed(body);
  bytewise.step = 1;
  set_preset("x");
  ASSERT_TRUE(state->load(plugin_, &bytewise.in));
  EXPECT_EQ(preset().size(), 99000u + pad);

  mp().gain.set_normalized_value(0.125f);
  set_preset("kept");
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{8 + 50000}, full.bytes.size() - 1}) {
    fake::Stream shortened;
    shortened.bytes.assign(full.bytes.begin(), full.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(state->load(plugin_, &shortened.in)) << cut;
    EXPECT_EQ(preset(), "kept") << cut;
  }
  // A length that claims far more than the stream holds reserves nothing first.
  fake::Stream liar;
  liar.bytes = framed("{}");
  liar.bytes[7] = 0x40;
  EXPECT_FALSE(state->load(plugin_, &liar.in));
  fake::Stream junk;
  junk.bytes = framed("{not json");
  EXPECT_FALSE(state->load(plugin_, &junk.in));
  EXPECT_FLOAT_EQ(mp().gain.value(), 0.125f);
}

// A state above 1 MiB is refused from its length alone, before its body is
// read; one at the bound loads.
TEST_F(ClapInstance, LoadRefusesALengthAboveTheBoundWithoutReading) {
  const auto* state = ext<clap_plugin_state_t>(plugin_, "clap.state");
  const std::string doc = R"({"params":{},"fields":{}})";
  fake::Stream at_bound;
  at_bound.bytes = framed(doc + std::string(hostwire::state::MAX_STATE_BYTES - doc.size(), ' '));
  EXPECT_TRUE(state->load(plugin_, &at_bound.in));
  fake::Stream above;
  above.bytes = framed(doc + std::string(hostwire::state::MAX_STATE_BYTES + 1 - doc.size(), ' '));
  EXPECT_FALSE(state->load(plugin_, &above.in));
  EXPECT_EQ(above.calls, (std::vector<std::uint64_t>{8}));
}

TEST_F(ClapInstance, LoadWhileActiveReinitialisesOnTheMainThreadAndTellsTheHost) {
  ASSERT_TRUE(activate());
  const auto* state = ext<clap_plugin_state_t>(plugin_, "clap.state");
  fake::Stream s;
  ASSERT_TRUE(state->save(plugin_, &s.out));
  const int inits = mock().initializes;
  const int resets = mock().resets;
  const int rescans = host_.rescans;
  mock().latency = 32;  // the re-initialisation reports a new latency
  ASSERT_TRUE(state->load(plugin_, &s.in));
  EXPECT_EQ(mock().initializes, inits + 1);
  EXPECT_EQ(mock().resets, resets + 1);
  EXPECT_EQ(host_.rescans, rescans + 1);
  // Outside activate the host is asked to restart instead.
  EXPECT_EQ(host_.latency_changed, 1);
  EXPECT_EQ(host_.restarts, 1);
}

// --- GUI --------------------------------------------------------------------

TEST_F(ClapInstance, GuiSizesScaleAndOneWindowAtATime) {
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  auto& log = *mock().editor_log;
  log.width = 1380;
  log.height = 788;
  EXPECT_TRUE(gui->is_api_supported(plugin_, "x11", false));
  EXPECT_FALSE(gui->is_api_supported(plugin_, "x11", true));
  EXPECT_FALSE(gui->is_api_supported(plugin_, "wayland", false));
  const char* api = nullptr;
  bool floating = true;
  ASSERT_TRUE(gui->get_preferred_api(plugin_, &api, &floating));
  EXPECT_STREQ(api, "x11");
  EXPECT_FALSE(floating);
  EXPECT_TRUE(gui->set_scale(plugin_, 1.5));
  std::uint32_t width = 0, height = 0;
  ASSERT_TRUE(gui->get_size(plugin_, &width, &height));
  EXPECT_EQ(width, 2070u);
  EXPECT_EQ(height, 1182u);
  EXPECT_TRUE(gui->set_size(plugin_, 2070, 1182));
  EXPECT_FALSE(gui->set_size(plugin_, 2071, 1182));
  // A refused scale leaves the wrapper's scale unchanged.
  log.refuse_scale = true;
  EXPECT_FALSE(gui->set_scale(plugin_, 2.0));
  ASSERT_TRUE(gui->get_size(plugin_, &width, &height));
  EXPECT_EQ(width, 2070u);

  EXPECT_TRUE(gui->create(plugin_, "x11", false));
  clap_window_t unknown{"wayland", {}};
  EXPECT_FALSE(gui->set_parent(plugin_, &unknown));
  clap_window_t window{"x11", {}};
  window.x11 = 0x1'0000'0042ul;
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  EXPECT_FALSE(gui->set_parent(plugin_, &window));
  EXPECT_FALSE(gui->create(plugin_, "x11", false));
  EXPECT_FALSE(gui->can_resize(plugin_));
  EXPECT_FALSE(gui->show(plugin_));
  // The editor's resize request goes to the host scaled.
  ASSERT_TRUE(log.context->request_resize());
  EXPECT_EQ(host_.resizes.back(), (std::pair<std::uint32_t, std::uint32_t>{2070, 1182}));
  gui->destroy(plugin_);
  EXPECT_EQ(log.snapshot().back(), "close");
  EXPECT_TRUE(gui->set_parent(plugin_, &window));
  // resize_result is never called under CLAP.
  for (const auto& call : log.snapshot()) EXPECT_NE(call, "resize_result");
}

TEST_F(ClapInstance, DestroyClosesAWindowTheHostLeftOpen) {
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  clap_window_t window{"x11", {}};
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  auto log = mock().editor_log;
  destroy();  // checks that the instance is freed although the GUI context held it
  EXPECT_EQ(log->snapshot().back(), "close");
}

// The kinds of the parameter events in a list, as B (begin), V (value) and
// E (end), with the values of V.
std::string gesture_text(const fake::OutputEvents& out) {
  std::string text;
  for (const auto& e : out.events) {
    if (e.header.type == clap::EVENT_PARAM_GESTURE_BEGIN) text += "B ";
    if (e.header.type == clap::EVENT_PARAM_GESTURE_END) text += "E ";
    if (e.header.type == clap::EVENT_PARAM_VALUE) text += "V" + std::to_string(e.as<clap_event_param_value_t>().value).substr(0, 4) + " ";
  }
  return text;
}

TEST_F(ClapInstance, EditorGesturesWhileProcessingReachTheHostAndTheParametersInOrder) {
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  clap_window_t window{"x11", {}};
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  auto context = mock().editor_log->context;
  start();
  // A gesture longer than the queue from the editor's thread, with no block
  // between: the host hears its begin, values up to the newest and its end.
  std::thread editor([&] {
    context->raw_begin_set_parameter(&mp().voices);
    for (int i = 0; i < 3046; ++i) context->raw_set_parameter_normalized(&mp().voices, (i % 10) / 9.0f);
    context->raw_end_set_parameter(&mp().voices);
    hostwire::params::FloatParam stranger("Stranger", 0.0f, hostwire::params::range::FloatRange::linear(0, 1));
    context->raw_set_parameter_normalized(&stranger, 0.5f);  // unknown: ignored
  });
  editor.join();
  EXPECT_EQ(host_.flushes, 3048) << "each gesture asks for a flush";
  // While processing, the next block sets the value.
  EXPECT_EQ(mp().voices.value(), 4);
  fake::OutputEvents out;
  EXPECT_EQ(process(64, nullptr, &out), clap::PROCESS_CONTINUE);
  ASSERT_GE(out.events.size(), 3u);
  ASSERT_LE(out.events.size(), w().gesture_capacity());
  const std::string heard = gesture_text(out);
  EXPECT_TRUE(heard.starts_with("B V")) << heard.substr(0, 40);
  EXPECT_TRUE(heard.ends_with("V5.00 E ")) << "the newest value, then the end";
  EXPECT_EQ(std::count(heard.begin(), heard.end(), 'B'), 1);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), 'E'), 1);
  const auto& set = out.events[1].as<clap_event_param_value_t>();
  EXPECT_EQ(set.header.size, 56u);
  EXPECT_EQ(set.header.flags, clap::EVENT_IS_LIVE);
  EXPECT_EQ(set.note_id, -1);
  EXPECT_EQ(set.key, -1);
  EXPECT_EQ(set.param_id, kVoices);
  // The last value set (i = 2045: 5/9 of 9 steps) is the parameter's.
  EXPECT_EQ(mp().voices.value(), 6);
}

// A host that never answers the callback request (nor calls on_main_thread)
// and one that flushes late: every value is the parameter's as the editor
// makes it, each step reaches a host that flushes when asked, a gesture
// never loses its begin or end, and what waits for the main thread is served
// by the host's timer or the next main-thread call.
TEST_F(ClapInstance, TheEditorsEditsReachTheSoundAndAHostThatNeverAnswersTheCallbackRequest) {
  destroy();
  host_.offer_timer = true;
  make();
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  const auto* params = ext<clap_plugin_params_t>(plugin_, "clap.params");
  const auto* timer = ext<clap_plugin_timer_support_t>(plugin_, "clap.timer-support");
  ASSERT_NE(timer, nullptr);
  clap_window_t window{"x11", {}};
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  ASSERT_EQ(host_.timers, std::vector<std::uint32_t>{clap::TIMER_PERIOD_MS});
  auto context = mock().editor_log->context;
  // The context takes every slot on the editor's own thread.
  struct NoWork final : hostwire::context::gui::HostThreadWork {
    void run() override {}
  };
  EXPECT_FALSE(context->run_on_host_thread(std::make_shared<NoWork>()));

  // A drag of twelve steps, the host flushing when asked between them: each
  // value is the parameter's before the host flushes, and reaches the host.
  fake::OutputEvents out;
  for (int step = 0; step <= 13; ++step) {
    std::thread editor([&] {
      if (step == 0) context->raw_begin_set_parameter(&mp().gain);
      else if (step == 13) context->raw_end_set_parameter(&mp().gain);
      else context->raw_set_parameter_normalized(&mp().gain, static_cast<float>(step) / 16.0f);
    });
    editor.join();
    if (step > 0 && step < 13) {
      EXPECT_FLOAT_EQ(mp().gain.unmodulated_normalized_value(), step / 16.0f);
    }
    params->flush(plugin_, nullptr, out.list());
  }
  EXPECT_EQ(gesture_text(out),
            "B V0.06 V0.12 V0.18 V0.25 V0.31 V0.37 V0.43 V0.50 V0.56 V0.62 V0.68 V0.75 E ");
  EXPECT_FLOAT_EQ(mp().gain.unmodulated_normalized_value(), 0.75f);

  // A host that flushes late: a drag of 5000 steps, then the flush.
  std::thread([&] {
    context->raw_begin_set_parameter(&mp().gain);
    for (int i = 0; i < 5000; ++i) context->raw_set_parameter_normalized(&mp().gain, static_cast<float>(i % 100) / 100.0f);
    context->raw_end_set_parameter(&mp().gain);
  }).join();
  EXPECT_FLOAT_EQ(mp().gain.unmodulated_normalized_value(), 0.99f);
  fake::OutputEvents late;
  params->flush(plugin_, nullptr, late.list());
  const std::string heard = gesture_text(late);
  EXPECT_TRUE(heard.starts_with("B V0.")) << heard.substr(0, 40);
  EXPECT_TRUE(heard.ends_with("V0.99 E ")) << "the newest value, then the end";
  EXPECT_EQ(std::count(heard.begin(), heard.end(), 'E'), 1);
  EXPECT_LE(late.events.size(), w().gesture_capacity());
  // "The saved state changed" from the editor's thread: never on that
  // thread; the host's timer serves it, though the callback request goes
  // unanswered.
  std::thread([&] { w().schedule_gui({clap::Task::Kind::MarkDirty}); }).join();
  EXPECT_EQ(host_.dirty, 0);
  timer->on_timer(plugin_, 0);
  EXPECT_EQ(host_.dirty, 1);
  EXPECT_EQ(host_.dirty_off_main, 0);
  // Without the timer, the next main-thread call serves it.
  std::thread([&] { w().schedule_gui({clap::Task::Kind::MarkDirty}); }).join();
  gui->destroy(plugin_);
  EXPECT_EQ(host_.dirty, 2);
  EXPECT_EQ(host_.timers_gone, std::vector<clap_id>{0});
}

// The host's value and the editor's meet: the one the host heard last is the
// one that plays, in any order of processing, stopping, flushing and host
// values. A call hands the host the editor's waiting values after the host's
// own changes of that call (its output comes after its input), so it leaves
// each parameter at the last value it handed; an older editor value never
// lands after a newer one; a host change in a later call wins in turn.
TEST_F(ClapInstance, TheValueTheHostHeardLastIsTheOneThatPlays) {
  enum class Do { Edit, Click, Start, Stop, Flush, Process, ProcessWithoutOutput };
  struct Step {
    Do what;
    double value = 0.0;  // Edit: gain; Click: bypass
    // Flush, Process...: the host's gain values (sample, value) in the call.
    std::vector<std::pair<std::uint32_t, double>> host = {};
    // Process: controller 7 (sample, value), which the plug-in learned for
    // the gain: its own change, which the host hears after the call's input.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> controller = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string heard;      // what the host heard of the editor, all calls
    double gain = 0.5;      // the parameter after the last step
    bool bypass = false;
    std::uint32_t at = 0;   // the time of the editor's events in the last call
  };
  const std::vector<Case> cases = {
      {"a value made while processing, processing stops, a newer one, a flush",
       {{Do::Start}, {Do::Edit, 0.25}, {Do::Stop}, {Do::Edit, 0.75}, {Do::Flush}},
       "B V0.25 E B V0.75 E ", 0.75},
      {"the same, handed by the next process call instead",
       {{Do::Start}, {Do::Edit, 0.25}, {Do::Stop}, {Do::Edit, 0.75}, {Do::Start}, {Do::Process}},
       "B V0.25 E B V0.75 E ", 0.75},
      {"two clicks on bypass across a stop",
       {{Do::Start}, {Do::Click, 1.0}, {Do::Stop}, {Do::Click, 0.0}, {Do::Flush}},
       "B V1.00 E B V0.00 E ", 0.5, false},
      {"the host's value in the flush that hands the editor's",
       {{Do::Edit, 0.25}, {Do::Flush, 0.0, {{0, 0.9}}}}, "B V0.25 E ", 0.25},
      {"the host's value in the process call that hands the editor's, at later samples",
       {{Do::Start}, {Do::Edit, 0.25}, {Do::Process, 0.0, {{0, 0.9}, {32, 0.8}}}}, "B V0.25 E ", 0.25, false, 32},
      {"the host's value in a later call wins",
       {{Do::Edit, 0.25}, {Do::Flush}, {Do::Flush, 0.0, {{0, 0.9}}}}, "B V0.25 E ", 0.9},
      {"a host value between the edit and the flush that hands it (none handed meanwhile)",
       {{Do::Edit, 0.25}, {Do::Start}, {Do::ProcessWithoutOutput, 0.0, {{0, 0.9}}}, {Do::Stop}, {Do::Flush}},
       "B V0.25 E ", 0.25},
      {"the plug-in's own change in the sub-block that hands the editor's, at a later sample",
       {{Do::Start}, {Do::Edit, 0.25}, {Do::Process, 0.0, {}, {{32, 102}}}}, "B V0.25 E V0.80 ", 102.0 / 127.0},
      {"the plug-in's own change in an earlier sub-block than the one that hands the editor's",
       {{Do::Start}, {Do::Edit, 0.25}, {Do::Process, 0.0, {{48, 0.9}}, {{16, 102}}}}, "V0.80 B V0.25 E ", 0.25,
       false, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destroy();
    make();
    const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
    const auto* params = ext<clap_plugin_params_t>(plugin_, "clap.params");
    clap_window_t window{"x11", {}};
    ASSERT_TRUE(gui->set_parent(plugin_, &window));
    auto context = mock().editor_log->context;
    std::string heard;
    std::uint32_t at = 0;
    bool active = false;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const auto host_in = [&](fake::InputEvents& in) {
        // In time order, a controller before a value at the same sample.
        std::vector<std::pair<std::uint32_t, std::function<void()>>> events;
        for (const auto& [time, value] : step.host)
          events.emplace_back(time, [&in, time, value] { in.add(fake::param_value(time, kGain, value)); });
        for (const auto& [time, value] : step.controller)
          events.emplace_back(time, [&in, time, value] { in.add(fake::midi(time, 0xB0, 7, value)); });
        std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& e : events) e.second();
      };
      const auto take = [&](const fake::OutputEvents& out) {
        heard += gesture_text(out);
        // The editor's events are live; the plug-in's own are not recorded.
        for (const auto& e : out.events)
          if ((e.header.flags & clap::EVENT_IS_LIVE) != 0) at = e.header.time;
      };
      switch (step.what) {
      case Do::Edit:
      case Do::Click: {
        const hostwire::params::internals::ParamPtr param =
            step.what == Do::Edit ? hostwire::params::internals::ParamPtr(&mp().gain)
                                  : hostwire::params::internals::ParamPtr(&mp().bypass);
        std::thread([&] {
          context->raw_begin_set_parameter(param);
          context->raw_set_parameter_normalized(param, static_cast<float>(step.value));
          context->raw_end_set_parameter(param);
        }).join();
        break;
      }
      case Do::Start:
        if (!active) {
          ASSERT_TRUE(activate());
        }
        active = true;
        ASSERT_TRUE(plugin_->start_processing(plugin_));
        break;
      case Do::Stop: plugin_->stop_processing(plugin_); break;
      case Do::Flush: {
        fake::InputEvents in;
        host_in(in);
        fake::OutputEvents out;
        params->flush(plugin_, in.list(), out.list());
        take(out);
        break;
      }
      case Do::Process: {
        fake::InputEvents in;
        host_in(in);
        fake::OutputEvents out;
        process(64, &in, &out);
        take(out);
        break;
      }
      case Do::ProcessWithoutOutput: {
        fake::InputEvents in;
        host_in(in);
        process(64, &in, nullptr);
        break;
      }
      }
    }
    EXPECT_EQ(heard, c.heard);
    EXPECT_FLOAT_EQ(mp().gain.unmodulated_normalized_value(), static_cast<float>(c.gain));
    EXPECT_EQ(mp().bypass.value(), c.bypass);
    EXPECT_EQ(at, c.at) << "the editor's values go out no earlier than the host's changes of the call";
    context.reset();
    gui->destroy(plugin_);
  }
}

// A host that answers no callback request and offers no timer: what waits
// for the main thread ("the saved state changed", asked on the editor's
// thread) is served at its next main-thread call into the instance, a
// params flush, a state save or a state load among them; a flush on another
// thread serves nothing.
TEST_F(ClapInstance, WhatWaitsForTheMainThreadIsServedAtTheHostsNextMainThreadCall) {
  const auto* params = ext<clap_plugin_params_t>(plugin_, "clap.params");
  const auto* state = ext<clap_plugin_state_t>(plugin_, "clap.state");
  const auto dirty_elsewhere = [&] { std::thread([&] { w().schedule_gui({clap::Task::Kind::MarkDirty}); }).join(); };
  const int flushes = host_.flushes;
  dirty_elsewhere();
  EXPECT_EQ(host_.flushes, flushes + 1) << "such a host is asked for a flush";
  std::thread([&] { params->flush(plugin_, nullptr, nullptr); }).join();
  EXPECT_EQ(host_.dirty, 0);
  params->flush(plugin_, nullptr, nullptr);
  EXPECT_EQ(host_.dirty, 1);
  dirty_elsewhere();
  fake::Stream saved;
  ASSERT_TRUE(state->save(plugin_, &saved.out));
  EXPECT_EQ(host_.dirty, 2);
  dirty_elsewhere();
  saved.pos = 0;
  ASSERT_TRUE(state->load(plugin_, &saved.in));
  EXPECT_EQ(host_.dirty, 3);
  EXPECT_EQ(host_.dirty_off_main, 0);
}

// The editor's resize requests come from its window thread. Where the host
// gives a way onto its main thread while the editor is open (its timer, or
// it answers callback requests), the request is made there and its answer
// reaches the editor through resize_result: a host may resize its own window
// in the thread that asks. Where it gives none, the host is asked at once.
TEST_F(ClapInstance, ResizeRequestsAreMadeOnTheMainThreadWhereTheHostGivesAWay) {
  enum class Way { Timer, Callback, None };
  struct Case {
    const char* name;
    Way way;
    bool main_everywhere = false;  // the host's thread check says main on every thread
    bool host_answer = true;
    bool closed_first = false;     // the window closes before the main thread comes round
  };
  const Case cases[] = {
      {"the host's timer", Way::Timer},
      {"the host answers callback requests", Way::Callback},
      {"no way onto the main thread", Way::None},
      {"the host refuses, through its timer", Way::Timer, false, false},
      {"a host saying main on every thread, with its timer", Way::Timer, true},
      {"the window closes first", Way::Callback, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destroy();
    host_.offer_timer = c.way == Way::Timer;
    host_.offer_thread_check = c.main_everywhere;
    host_.main_everywhere = c.main_everywhere;
    host_.resize_answer = c.host_answer;
    {
      std::lock_guard lock(host_.mutex);
      host_.resizes.clear();
      host_.resize_threads.clear();
    }
    make();
    const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
    const auto* timer = ext<clap_plugin_timer_support_t>(plugin_, "clap.timer-support");
    clap_window_t window{"x11", {}};
    ASSERT_TRUE(gui->set_parent(plugin_, &window));
    auto& log = *mock().editor_log;
    log.width = 800;
    log.height = 500;
    log.token = 7;
    // The host answers the callback set_parent asked for.
    if (c.way == Way::Callback) plugin_->on_main_thread(plugin_);
    bool accepted = false, follows = true;
    std::thread editor_thread([&] {
      accepted = log.context->request_resize();
      follows = log.context->resize_response_will_follow();
    });
    const auto editor_id = editor_thread.get_id();
    editor_thread.join();
    const auto resizes = [&] {
      std::lock_guard lock(host_.mutex);
      return host_.resizes.size();
    };
    if (c.way == Way::None) {
      EXPECT_EQ(accepted, c.host_answer);
      EXPECT_FALSE(follows);
      ASSERT_EQ(resizes(), 1u);
      EXPECT_EQ(host_.resize_threads.back(), editor_id);
    } else {
      EXPECT_TRUE(accepted);
      EXPECT_TRUE(follows);
      EXPECT_EQ(resizes(), 0u) << "asked on the editor's thread";
      if (c.closed_first) {
        gui->destroy(plugin_);
        plugin_->on_main_thread(plugin_);
        EXPECT_EQ(resizes(), 0u) << "asked for a closed window";
        continue;
      }
      if (c.way == Way::Timer) timer->on_timer(plugin_, 0);
      else plugin_->on_main_thread(plugin_);
      ASSERT_EQ(resizes(), 1u);
      EXPECT_EQ(host_.resizes.back(), (std::pair<std::uint32_t, std::uint32_t>{800, 500}));
      EXPECT_EQ(host_.resize_threads.back(), std::this_thread::get_id());
      EXPECT_EQ(log.answered_token, 7u);
      EXPECT_EQ(log.answer, c.host_answer ? 1 : 0);
    }
    gui->destroy(plugin_);
  }
  host_.offer_thread_check = false;
  host_.main_everywhere = false;
  host_.resize_answer = true;
}

// The queue of gestures when the host takes nothing for a long time: values
// merge within a gesture; once full, a parameter's gestures that follow one
// another join, and no begin or end is lost or left unmatched. Nested
// gestures of one parameter reach the host as one.
TEST(ClapGestureQueue, MergesValuesAndNeverLosesABeginOrAnEnd) {
  using K = clap::OutputParamEvent::Kind;
  struct Case {
    const char* name;
    std::vector<clap::OutputParamEvent> pushed;
    std::string heard;  // empty: only the checks of every case
    std::vector<std::uint32_t> ids = {1, 2};
    std::size_t capacity = 12;  // asked for, and what the queue has
    std::size_t take_at = 0;    // the host also takes after this many pushes (0: only at the end)
  };
  const auto gestures = [](std::uint32_t id, int n, int first) {
    std::vector<clap::OutputParamEvent> v;
    for (int i = 0; i < n; ++i) {
      v.push_back({K::BeginGesture, id, 0.0});
      v.push_back({K::SetValue, id, static_cast<double>(first + i)});
      v.push_back({K::EndGesture, id, 0.0});
    }
    return v;
  };
  std::vector<Case> cases;
  cases.push_back({"every step waits while there is room", {{K::BeginGesture, 1, 0}, {K::SetValue, 1, 1},
                   {K::SetValue, 1, 2}, {K::SetValue, 1, 3}, {K::EndGesture, 1, 0}}, "B1 V1=1 V1=2 V1=3 E1 "});
  std::vector<clap::OutputParamEvent> long_drag{{K::BeginGesture, 1, 0}};
  for (int i = 1; i <= 15; ++i) long_drag.push_back({K::SetValue, 1, static_cast<double>(i)});
  long_drag.push_back({K::EndGesture, 1, 0});
  cases.push_back({"a full queue merges a gesture's values", long_drag, "B1 V1=11 V1=12 V1=13 V1=14 V1=15 E1 "});
  cases.push_back({"values of two gestures stay apart while there is room", gestures(1, 2, 5), "B1 V1=5 E1 B1 V1=6 E1 "});
  cases.push_back({"another parameter's value between", {{K::BeginGesture, 1, 0}, {K::SetValue, 1, 1},
                   {K::BeginGesture, 2, 0}, {K::SetValue, 2, 7}, {K::SetValue, 1, 2}, {K::EndGesture, 2, 0},
                   {K::EndGesture, 1, 0}}, "B1 V1=1 B2 V2=7 V1=2 E2 E1 "});
  // Capacity 12 (for two parameters): 40 clicks of each, interleaved.
  auto clicks = gestures(1, 40, 100);
  const auto other = gestures(2, 40, 200);
  std::vector<clap::OutputParamEvent> interleaved;
  for (std::size_t i = 0; i < clicks.size(); i += 3) {
    interleaved.insert(interleaved.end(), clicks.begin() + static_cast<std::ptrdiff_t>(i), clicks.begin() + static_cast<std::ptrdiff_t>(i + 3));
    interleaved.insert(interleaved.end(), other.begin() + static_cast<std::ptrdiff_t>(i), other.begin() + static_cast<std::ptrdiff_t>(i + 3));
  }
  cases.push_back({"a full queue joins gestures", interleaved, ""});
  // An open gesture when the queue fills keeps its begin, and its end comes.
  auto open = gestures(1, 30, 0);
  open.push_back({K::BeginGesture, 2, 0});
  for (int i = 0; i < 500; ++i) open.push_back({K::SetValue, 2, static_cast<double>(i)});
  open.push_back({K::EndGesture, 2, 0});
  cases.push_back({"a long gesture keeps its end", open, ""});
  // A knob drag while a preset load sets the same parameter: 5 nested
  // begins, each followed by `values` values, then 5 ends.
  const auto nested = [](int values) {
    std::vector<clap::OutputParamEvent> v;
    for (int i = 0; i < 5 * values; ++i) {
      if (i % values == 0) v.push_back({K::BeginGesture, 1, 0});
      v.push_back({K::SetValue, 1, static_cast<double>(i + 1)});
    }
    v.insert(v.end(), 5, {K::EndGesture, 1, 0});
    return v;
  };
  cases.push_back({"nested gestures are one", nested(1), "B1 V1=1 V1=2 V1=3 V1=4 V1=5 E1 ", {1}, 8});
  cases.push_back({"nested gestures in a full queue", nested(3), "B1 V1=13 V1=14 V1=15 E1 ", {1}, 8});
  // Two parameters' nested gestures interleaved, in a queue of 12 that fills
  // and then keeps full (nested clicks with nothing to merge join).
  std::vector<clap::OutputParamEvent> two_nested;
  for (int k = 1; k <= 4; ++k)
    two_nested.insert(two_nested.end(), {{K::BeginGesture, 1, 0}, {K::SetValue, 1, 10.0 + k},
                                         {K::BeginGesture, 2, 0}, {K::SetValue, 2, 20.0 + k}});
  for (int k = 0; k < 4; ++k) two_nested.insert(two_nested.end(), {{K::EndGesture, 1, 0}, {K::EndGesture, 2, 0}});
  for (int k = 0; k < 20; ++k)
    for (std::uint32_t id : {2u, 1u})
      two_nested.insert(two_nested.end(), {{K::BeginGesture, id, 0}, {K::BeginGesture, id, 0},
                                           {K::SetValue, id, 100.0 * id + k}, {K::EndGesture, id, 0},
                                           {K::EndGesture, id, 0}});
  cases.push_back({"nested gestures of two parameters", two_nested,
                   "B1 B2 V2=218 E2 V1=118 E1 B2 V2=219 E2 B1 V1=119 E1 "});
  cases.push_back({"an end of no open gesture, and an unknown parameter's events, are dropped",
                   {{K::EndGesture, 1, 0}, {K::BeginGesture, 1, 0}, {K::SetValue, 1, 1}, {K::EndGesture, 1, 0},
                    {K::EndGesture, 1, 0}, {K::EndGesture, 2, 0}, {K::BeginGesture, 3, 0}, {K::SetValue, 3, 3},
                    {K::BeginGesture, 2, 0}, {K::EndGesture, 3, 0}, {K::EndGesture, 2, 0}, {K::EndGesture, 2, 0}},
                   "B1 V1=1 E1 B2 E2 "});
  // A gesture the host heard begin in one take ends in the next, after the
  // queue filled with other gestures and its own later ones joined.
  std::vector<clap::OutputParamEvent> across{{K::BeginGesture, 1, 0}, {K::SetValue, 1, 1}};
  for (int k = 0; k < 40; ++k)
    across.insert(across.end(), {{K::SetValue, 1, 100.0 + k}, {K::BeginGesture, 2, 0},
                                 {K::SetValue, 2, 200.0 + k}, {K::EndGesture, 2, 0}});
  across.push_back({K::EndGesture, 1, 0});
  const auto later = gestures(1, 10, 300);
  across.insert(across.end(), later.begin(), later.end());
  cases.push_back({"a gesture open across a take ends once", across, "", {1, 2}, 12, 2});
  // Many parameters' one-step gestures keep the queue full with nothing to
  // merge: every compaction joins.
  std::vector<clap::OutputParamEvent> many;
  std::vector<std::uint32_t> many_ids;
  for (std::uint32_t id = 1; id <= 16; ++id) many_ids.push_back(id * 7919);
  for (int round = 0; round < 300; ++round)
    for (std::uint32_t id : many_ids) {
      const auto one = gestures(id, 1, round);
      many.insert(many.end(), one.begin(), one.end());
    }
  cases.push_back({"a queue kept full with nothing to merge", many, "", many_ids, 4 * 16 + 4});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clap::GestureQueue queue(c.capacity, c.ids);
    ASSERT_EQ(queue.capacity(), c.capacity);
    std::vector<clap::OutputParamEvent> taken, all_taken;
    taken.reserve(queue.capacity());
    // Nothing allocates after construction.
    std::size_t allocations = 0;
    const auto push_and_take = [&](std::size_t from, std::size_t to) {
      {
        zt41_test::AllocProbe probe;
        for (std::size_t i = from; i < to; ++i) queue.push(c.pushed[i]);
        EXPECT_TRUE(queue.try_take(taken));
        allocations += probe.count();
      }
      all_taken.insert(all_taken.end(), taken.begin(), taken.end());
    };
    if (c.take_at > 0) push_and_take(0, c.take_at);
    push_and_take(c.take_at, c.pushed.size());
    EXPECT_EQ(allocations, 0u);
    std::string heard;
    std::map<std::uint32_t, int> open_now;
    std::map<std::uint32_t, double> last;
    for (const auto& e : all_taken) {
      const std::string id = std::to_string(e.host_id);
      if (e.kind == K::BeginGesture) {
        heard += "B" + id + " ";
        EXPECT_EQ(open_now[e.host_id]++, 0) << "a begin inside an open gesture";
      } else if (e.kind == K::EndGesture) {
        heard += "E" + id + " ";
        EXPECT_EQ(open_now[e.host_id]--, 1) << "an end of no open gesture";
      } else {
        heard += "V" + id + "=" + std::to_string(static_cast<int>(e.plain)) + " ";
        EXPECT_EQ(open_now[e.host_id], 1) << "a value outside a gesture";
        last[e.host_id] = e.plain;
      }
    }
    for (const auto& [id, n] : open_now) EXPECT_EQ(n, 0) << "gesture of " << id << " left open";
    if (!c.heard.empty()) {
      EXPECT_EQ(heard, c.heard);
    }
    // The last value pushed for each parameter is the one heard last.
    std::map<std::uint32_t, double> pushed_last;
    for (const auto& e : c.pushed)
      if (e.kind == K::SetValue && std::ranges::find(c.ids, e.host_id) != c.ids.end()) pushed_last[e.host_id] = e.plain;
    EXPECT_EQ(last, pushed_last);
    EXPECT_TRUE(queue.try_take(taken));
    EXPECT_TRUE(taken.empty());
  }
}

TEST_F(ClapInstance, SetParentIsRefusedWhenTheEditorMadeNoWindow) {
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  clap_window_t window{"x11", {}};
  mock().editor_log->no_window = true;
  EXPECT_FALSE(gui->set_parent(plugin_, &window));
  EXPECT_TRUE(gui->create(plugin_, "x11", false)) << "no window is open";
  mock().editor_log->no_window = false;
  EXPECT_TRUE(gui->set_parent(plugin_, &window));
}

// --- Processing -----------------------------------------------------------

TEST_F(ClapInstance, BlocksSplitAtLaterParameterEvents) {
  start();
  mock().recording = true;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, bool>> events;  // (time, is parameter)
    std::uint32_t frames;
    std::vector<std::size_t> blocks;
  };
  const Case cases[] = {
      {"only a parameter at 100: applied from 0", {{100, true}}, 256, {256}},
      {"note and parameter at 40", {{10, false}, {40, false}, {40, true}}, 256, {40, 216}},
      {"parameter then note at 0", {{0, true}, {0, false}}, 256, {256}},
      {"two later parameters", {{0, false}, {64, true}, {128, true}}, 256, {64, 64, 128}},
      {"a parameter past the block end splits at its last sample", {{10, false}, {300, true}}, 256, {255, 1}},
      {"a note past the end stays in one block", {{10, false}, {900, false}}, 256, {256}},
  };
  for (const auto& c : cases) {
    mock().record.clear();
    fake::InputEvents in;
    float value = 0.1f;
    for (const auto& [time, is_param] : c.events) {
      if (is_param) in.add(fake::param_value(time, kGain, value += 0.1f));
      else in.add(fake::note_on(time, 60));
    }
    EXPECT_EQ(process(c.frames, &in), clap::PROCESS_CONTINUE) << c.name;
    std::vector<std::size_t> blocks;
    for (const auto& r : mock().record) blocks.push_back(r.samples);
    EXPECT_EQ(blocks, c.blocks) << c.name;
    std::size_t sum = 0;
    for (auto b : blocks) sum += b;
    EXPECT_EQ(sum, c.frames) << c.name;
    for (const auto& r : mock().record)
      for (const auto& e : r.events) EXPECT_LT(e.timing(), c.frames) << c.name;
  }
  // Note and parameter at 40: the second block sees the new gain and the note.
  mock().record.clear();
  fake::InputEvents in;
  in.add(fake::note_on(10, 60)).add(fake::note_on(40, 62)).add(fake::param_value(40, kGain, 0.9));
  process(256, &in);
  ASSERT_EQ(mock().record.size(), 2u);
  EXPECT_FLOAT_EQ(mock().record[1].gain, 0.9f);
  ASSERT_EQ(mock().record[1].events.size(), 1u);
  EXPECT_EQ(mock().record[1].events[0].timing(), 0u);
  EXPECT_EQ(mock().record[0].events[0].timing(), 10u);
}

TEST_F(ClapInstance, EventTimingsAndInconsistentEvents) {
  start();
  mock().recording = true;
  fake::InputEvents in;
  in.add(fake::note_on(100, 60));
  in.add(fake::note_on(20, 61));  // earlier than the one before: unsorted
  auto foreign = fake::note_on(30, 62);
  foreign.header.space_id = 7;
  in.add(foreign);
  auto wild = fake::note_on(40, -1);
  wild.channel = -1;
  wild.velocity = std::numeric_limits<double>::infinity();
  in.add(wild);
  clap_event_midi_sysex_t sysex{};
  sysex.header = fake::header(clap::EVENT_MIDI_SYSEX, sizeof sysex, 50);
  sysex.buffer = nullptr;
  sysex.size = 12;
  in.add(sysex);  // skipped, the refusal logged once
  auto truncated = fake::note_on(60, 64);
  truncated.header.size = 20;  // too small for a note record
  in.add(truncated);
  in.add(fake::midi(70, 0xB0, 7, 127));
  EXPECT_EQ(process(128, &in), clap::PROCESS_CONTINUE);
  ASSERT_EQ(mock().record.size(), 1u);
  const auto& events = mock().record[0].events;
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].timing(), 100u);
  EXPECT_EQ(events[1].timing(), 20u);
  const auto* on = events[2].get_if<hostwire::midi::NoteOn>();
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->note, 255);
  EXPECT_EQ(on->channel, 255);
  EXPECT_TRUE(std::isfinite(on->velocity));
  EXPECT_NE(events[3].get_if<hostwire::midi::ControlChange>(), nullptr);

  // An event earlier than a later sub-block's start gets the last sample.
  mock().record.clear();
  fake::InputEvents late;
  late.add(fake::note_on(10, 60)).add(fake::param_value(64, kGain, 0.2)).add(fake::note_on(5, 61));
  process(128, &late);
  ASSERT_EQ(mock().record.size(), 2u);
  ASSERT_EQ(mock().record[1].events.size(), 1u);
  EXPECT_EQ(mock().record[1].events[0].timing(), 127u);
}

TEST_F(ClapInstance, ZeroFramesAppliesValuesAndWritesEventsButSkipsThePlugin) {
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  clap_window_t window{"x11", {}};
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  auto context = mock().editor_log->context;
  start();
  const int blocks = mock().blocks;
  context->raw_begin_set_parameter(&mp().voices);
  fake::InputEvents in;
  in.add(fake::param_value(0, kGain, 0.3)).add(fake::note_on(0, 60));
  fake::OutputEvents out;
  EXPECT_EQ(process(0, &in, &out), clap::PROCESS_CONTINUE_IF_NOT_QUIET);
  EXPECT_EQ(mock().blocks, blocks);
  EXPECT_FLOAT_EQ(mp().gain.value(), 0.3f);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].header.type, clap::EVENT_PARAM_GESTURE_BEGIN);
  EXPECT_EQ(out.events[0].header.time, 0u);
}

TEST_F(ClapInstance, ErrorInTheSecondSubBlockStopsTheCall) {
  start();
  mock().error_on_block = mock().blocks + 2;
  fake::InputEvents in;
  in.add(fake::note_on(0, 60)).add(fake::param_value(32, kGain, 0.2)).add(fake::param_value(64, kGain, 0.4));
  EXPECT_EQ(process(128, &in), clap::PROCESS_ERROR);
  EXPECT_EQ(mock().blocks, mock().error_on_block);
  EXPECT_FLOAT_EQ(mp().gain.value(), 0.2f);  // the third sub-block's change never applied
}

TEST_F(ClapInstance, OwnChangesReachTheHostUpTo1024PerSubBlock) {
  start();
  fake::InputEvents in;
  for (int i = 0; i < 1025; ++i) in.add(fake::midi(static_cast<std::uint32_t>(i % 100), 0xB0, 7, static_cast<std::uint8_t>(i % 128)));
  fake::OutputEvents out;
  EXPECT_EQ(process(128, &in, &out), clap::PROCESS_CONTINUE);
  ASSERT_EQ(out.events.size(), 1024u);
  const auto& v = out.events[5].as<clap_event_param_value_t>();
  EXPECT_EQ(v.header.flags, clap::EVENT_DONT_RECORD);
  EXPECT_EQ(v.param_id, kGain);
  EXPECT_EQ(v.header.time, 5u);
  EXPECT_NEAR(v.value, 5.0 / 127.0, 1e-6);
  // The 1025th change still set the value.
  EXPECT_NEAR(mp().gain.value(), (1024 % 128) / 127.0f, 1e-6);
  // Without an output list the value is set and nothing is kept for later.
  fake::InputEvents one;
  one.add(fake::midi(0, 0xB0, 7, 64));
  process(128, &one);
  EXPECT_NEAR(mp().gain.value(), 64 / 127.0f, 1e-6);
  fake::OutputEvents later;
  process(16, nullptr, &later);
  EXPECT_TRUE(later.events.empty());
}

TEST_F(ClapInstance, TailAfterKeepAliveIsInfinite) {
  const auto* tail = ext<clap_plugin_tail_t>(plugin_, "clap.tail");
  EXPECT_EQ(tail->get(plugin_), 0u);
  start();
  process(32);
  EXPECT_EQ(tail->get(plugin_), 4294967295u);
}

TEST_F(ClapInstance, ProcessAndResetRunWithFlushToZero) {
  ASSERT_TRUE(activate());
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved & ~hostwire::wrapper::kFtzBits);
  ASSERT_TRUE(plugin_->start_processing(plugin_));  // resets
  EXPECT_TRUE(mock().reset_ftz_seen);
  process(32);
  EXPECT_TRUE(mock().ftz_seen);
  EXPECT_FALSE(hostwire::wrapper::flush_to_zero_on());
  _mm_setcsr(saved);
}

TEST_F(ClapInstance, ProcessingAllocatesNothing) {
  start();
  fake::InputEvents in;
  in.add(fake::note_on(0, 60)).add(fake::param_value(16, kGain, 0.4)).add(fake::midi(20, 0xB0, 7, 3));
  in.add(fake::param_value(40, kVoices, 5.0));
  // An output list that only counts, so the host side allocates nothing either.
  int pushed = 0;
  const clap_output_events_t out{&pushed, [](const clap_output_events_t* l, const clap_event_header_t*) {
                                   ++*static_cast<int*>(l->ctx);
                                   return true;
                                 }};
  const auto run = [&] {
    float* outs[2] = {left_.data(), right_.data()};
    float* ins[2] = {ext_l_.data(), ext_r_.data()};
    clap_audio_buffer_t output{outs, nullptr, 2, 0, 0};
    clap_audio_buffer_t input{ins, nullptr, 2, 0, 0};
    clap_process_t p{-1, 128, nullptr, &input, &output, 1, 1, in.list(), &out};
    return plugin_->process(plugin_, &p);
  };
  left_.assign(128, 0.0f);
  right_.assign(128, 0.0f);
  ext_l_.assign(128, 0.0f);
  ext_r_.assign(128, 0.0f);
  run();  // warm-up
  zt41_test::AllocProbe probe;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run(), clap::PROCESS_CONTINUE);
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_EQ(pushed, 5);  // one own change per call
}

TEST_F(ClapInstance, TransportPositionsOfLaterSubBlocks) {
  start();
  clap_event_transport_t t{};
  t.header = fake::header(clap::EVENT_TRANSPORT, sizeof t, 0);
  t.flags = clap::TRANSPORT_HAS_TEMPO | clap::TRANSPORT_HAS_BEATS_TIMELINE | clap::TRANSPORT_HAS_SECONDS_TIMELINE |
            clap::TRANSPORT_IS_PLAYING;
  t.tempo = 120.0;
  t.song_pos_beats = 8ll << 31;
  t.song_pos_seconds = 4ll << 31;
  const auto transport = [&](std::uint32_t start) {
    auto& wrapper = w();
    return wrapper.make_transport_for_testing(&t, 48000.0f, start);
  };
  const auto at480 = transport(480);
  EXPECT_TRUE(at480.playing);
  EXPECT_NEAR(*at480.pos_beats, 8.02, 1e-9);
  EXPECT_NEAR(*at480.pos_seconds, 4.01, 1e-9);
  // Seconds advance without a tempo; beats do not.
  t.flags &= ~clap::TRANSPORT_HAS_TEMPO;
  const auto no_tempo = transport(480);
  EXPECT_NEAR(*no_tempo.pos_seconds, 4.01, 1e-9);
  EXPECT_NEAR(*no_tempo.pos_beats, 8.0, 1e-9);
  const auto none = w().make_transport_for_testing(nullptr, 48000.0f, 0);
  EXPECT_FALSE(none.playing);
  EXPECT_FALSE(none.preroll_active);
}

// --- Tasks and threads ---------------------------------------------------------

TEST_F(ClapInstance, AudioThreadChangesReachTheOpenEditorOnTheNextMainThreadCallback) {
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  clap_window_t window{"x11", {}};
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  const int asked = host_.callbacks;  // set_parent asks one, to learn whether the host answers
  start();
  fake::InputEvents in;
  in.add(fake::param_value(0, kGain, 0.6));
  std::thread audio([&] { process(64, &in); });
  audio.join();
  EXPECT_EQ(host_.callbacks, asked + 1);
  EXPECT_NE(mock().editor_log->snapshot().back(), "param_value_changed gain");
  plugin_->on_main_thread(plugin_);
  EXPECT_EQ(mock().editor_log->snapshot().back(), "param_value_changed gain");
}

TEST_F(ClapInstance, AFullTaskQueueDropsTasksWithoutAskingForCallbacks) {
  start();
  std::thread other([&] {
    for (int i = 0; i < 4097; ++i) w().schedule_gui({clap::Task::Kind::RescanValues});
  });
  other.join();
  EXPECT_EQ(host_.callbacks, 4096);
  plugin_->on_main_thread(plugin_);
  EXPECT_EQ(host_.rescans, 4096);
}

TEST_F(ClapInstance, HostThreadCheckDecidesWhatRunsInPlace) {
  destroy();
  host_.offer_thread_check = true;
  make();
  // The host says another thread is its main thread: tasks are queued here.
  host_.main_thread = std::thread::id();
  w().schedule_gui({clap::Task::Kind::RescanValues});
  EXPECT_EQ(host_.rescans, 0);
  EXPECT_EQ(host_.callbacks, 1);
  host_.main_thread = std::this_thread::get_id();
  plugin_->on_main_thread(plugin_);
  EXPECT_EQ(host_.rescans, 1);
}

// A host whose thread check answers "main" on every thread: work for the
// main thread asked on another (the editor's window thread) still waits for
// the host's main thread.
TEST_F(ClapInstance, AHostSayingMainOnEveryThreadStillGetsMainThreadWorkOnItsOwn) {
  destroy();
  host_.offer_thread_check = true;
  host_.main_everywhere = true;
  make();
  std::thread([&] {
    w().schedule_gui({clap::Task::Kind::MarkDirty});
    w().schedule_gui({clap::Task::Kind::RescanValues});
  }).join();
  EXPECT_EQ(host_.dirty, 0);
  EXPECT_EQ(host_.rescans, 0);
  plugin_->on_main_thread(plugin_);
  EXPECT_EQ(host_.dirty, 1);
  EXPECT_EQ(host_.rescans, 1);
  EXPECT_EQ(host_.dirty_off_main, 0);
}

TEST_F(ClapInstance, EditorStateLoadWhileProcessingIsAppliedByTheAudioThread) {
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  clap_window_t window{"x11", {}};
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  auto context = mock().editor_log->context;
  start();
  auto state = context->get_state();
  state.params["gain"] = 0.875f;
  const int inits = mock().initializes;
  const std::size_t resizes = host_.resizes.size();

  std::atomic<bool> done{false};
  std::thread editor([&] {
    context->set_state(state);
    done = true;
  });
  std::thread audio([&] {
    while (!done) process(32);
  });
  editor.join();
  audio.join();
  EXPECT_FLOAT_EQ(mp().gain.value(), 0.875f);
  // Re-initialisation waits for the main thread; the audio thread asked for no resize.
  EXPECT_EQ(mock().initializes, inits);
  EXPECT_EQ(host_.resizes.size(), resizes);
  plugin_->on_main_thread(plugin_);
  EXPECT_EQ(mock().initializes, inits + 1);
  EXPECT_GE(host_.rescans, 2);
}

TEST_F(ClapInstance, EditorStateLoadWhileStoppedAppliesAtOnce) {
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  clap_window_t window{"x11", {}};
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  auto context = mock().editor_log->context;
  auto state = context->get_state();
  state.params["voices"] = 9;
  context->set_state(state);  // main thread, no setup: applied in place
  EXPECT_EQ(mp().voices.value(), 9);
  EXPECT_EQ(host_.rescans, 2);
}

} // namespace

// --- Host mistakes are refused, never fatal -----------------------------------

namespace mistakes {

using hostwire::wrapper::Refusal;

bool silent(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float s) { return s == 0.0f; });
}

} // namespace mistakes

TEST_F(ClapInstance, CallsOutOfOrderAreRefusedAndTheInstanceStaysUsable) {
  using mistakes::silent;
  // Process before activate: an error status and silence, the plug-in not called.
  const auto process_garbage = [&] {
    left_.assign(64, 9.0f);
    clap_audio_buffer_t output{outs_, nullptr, 2, 0, 0};
    outs_[0] = left_.data();
    right_.assign(64, 9.0f);
    outs_[1] = right_.data();
    clap_process_t p{};
    p.frames_count = 64;
    p.audio_outputs = &output;
    p.audio_outputs_count = 1;
    return plugin_->process(plugin_, &p);
  };
  EXPECT_EQ(process_garbage(), clap::PROCESS_ERROR);
  EXPECT_TRUE(silent(left_) && silent(right_));
  EXPECT_EQ(mock().blocks, 0);
  EXPECT_TRUE(w().refusals().seen(mistakes::Refusal::ProcessInactive));
  EXPECT_FALSE(plugin_->start_processing(plugin_));
  // Activate twice: the second is refused, the first stands.
  ASSERT_TRUE(activate(48000.0, 1, 512));
  EXPECT_FALSE(activate(44100.0, 1, 256));
  EXPECT_FLOAT_EQ(mock().sample_rate, 48000.0f);
  ASSERT_TRUE(plugin_->start_processing(plugin_));
  EXPECT_EQ(process(64), clap::PROCESS_CONTINUE);
  EXPECT_EQ(mock().blocks, 1);
  // Process after deactivate: refused again; a new activation plays.
  plugin_->stop_processing(plugin_);
  plugin_->deactivate(plugin_);
  plugin_->deactivate(plugin_);  // a second deactivate does nothing
  EXPECT_EQ(process_garbage(), clap::PROCESS_ERROR);
  EXPECT_TRUE(silent(left_));
  EXPECT_EQ(mock().blocks, 1);
  start();
  EXPECT_EQ(process(64), clap::PROCESS_CONTINUE);
  EXPECT_EQ(mock().blocks, 2);
  // Destroy while processing (no stop, no deactivate) is a clean teardown.
  destroy();
}

TEST_F(ClapInstance, AFlushOverlappingAProcessCallIsRefused) {
  start();
  const auto* params = ext<clap_plugin_params_t>(plugin_, "clap.params");
  fake::InputEvents in;
  in.add(fake::param_value(0, kGain, 0.9));
  fake::OutputEvents out;
  int flushed = 0;
  // The host flushes from another thread while the block runs; the call
  // lands while the audio thread is inside the plug-in.
  mock().during_process = [&] {
    std::thread host_main([&] { params->flush(plugin_, in.list(), out.list()); });
    host_main.join();
    ++flushed;
  };
  EXPECT_EQ(process(64), clap::PROCESS_CONTINUE);
  EXPECT_EQ(flushed, 1);
  EXPECT_NE(mp().gain.value(), 0.9f);  // the refused flush changed nothing
  EXPECT_TRUE(w().refusals().seen(mistakes::Refusal::Overlap));
  // Once the block is over, the same flush goes through.
  mock().during_process = nullptr;
  plugin_->stop_processing(plugin_);
  plugin_->deactivate(plugin_);
  params->flush(plugin_, in.list(), out.list());
  EXPECT_FLOAT_EQ(mp().gain.value(), 0.9f);
  start();
  EXPECT_EQ(process(64), clap::PROCESS_CONTINUE);
}

TEST_F(ClapInstance, HostRecordsWithNullFunctionsAreSkipped) {
  // A host whose every function is null: init, tasks, events and streams
  // still work or are refused.
  destroy();
  host_.host.get_extension = nullptr;
  host_.host.request_callback = nullptr;
  host_.host.request_restart = nullptr;
  make();
  start();
  fake::InputEvents in;
  in.add(fake::note_on(0, 60));
  clap_input_events_t no_size = *in.list();
  no_size.size = nullptr;
  clap_output_events_t no_push{nullptr, nullptr};
  left_.assign(32, 0.0f);
  right_.assign(32, 0.0f);
  outs_[0] = left_.data();
  outs_[1] = right_.data();
  clap_audio_buffer_t output{outs_, nullptr, 2, 0, 0};
  clap_process_t p{};
  p.frames_count = 32;
  p.audio_outputs = &output;
  p.audio_outputs_count = 1;
  p.in_events = &no_size;
  p.out_events = &no_push;
  EXPECT_EQ(plugin_->process(plugin_, &p), clap::PROCESS_CONTINUE);
  w().schedule_gui({clap::Task::Kind::RescanValues});
  std::thread other([&] { w().schedule_gui({clap::Task::Kind::LatencyChanged}); });
  other.join();
  plugin_->on_main_thread(plugin_);
  const auto* state = ext<clap_plugin_state_t>(plugin_, "clap.state");
  clap_ostream_t no_write{nullptr, nullptr};
  clap_istream_t no_read{nullptr, nullptr};
  EXPECT_FALSE(state->save(plugin_, &no_write));
  EXPECT_FALSE(state->load(plugin_, &no_read));
  EXPECT_TRUE(w().refusals().seen(mistakes::Refusal::NullHostFunction));
  plugin_->destroy(nullptr);  // refused, not fatal
}

// How many times `line` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST_F(ClapInstance, HostMistakesOnTheAudioThreadAreLoggedByAnotherThread) {
  // Two mistakes made on an audio thread: a process call before activate, and
  // a system-exclusive event without its bytes. The audio thread allocates
  // nothing for them (a log line would); the lines come from another thread,
  // at the latest by the host's next main-thread call, once each.
  left_.assign(64, 0.0f);
  right_.assign(64, 0.0f);
  ext_l_.assign(64, 0.0f);
  ext_r_.assign(64, 0.0f);
  float* outs[2] = {left_.data(), right_.data()};
  float* ins[2] = {ext_l_.data(), ext_r_.data()};
  clap_audio_buffer_t output{outs, nullptr, 2, 0, 0};
  clap_audio_buffer_t input{ins, nullptr, 2, 0, 0};
  fake::InputEvents plain, with_sysex;
  plain.add(fake::note_on(0, 60));
  clap_event_midi_sysex_t sysex{};
  sysex.header = fake::header(clap::EVENT_MIDI_SYSEX, sizeof sysex, 5);
  sysex.size = 12;
  with_sysex.add(sysex);
  const auto block = [&](const fake::InputEvents& in) {
    clap_process_t p{-1, 64, nullptr, &input, &output, 1, 1, in.list(), nullptr};
    return plugin_->process(plugin_, &p);
  };
  const std::string inactive = "process called while not active; refused with silence";
  const std::string no_bytes = "CLAP system-exclusive event without a buffer skipped";

  testing::internal::CaptureStderr();
  std::size_t allocations = 0;
  std::thread([&] {
    zt41_test::AllocProbe probe;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(block(plain), clap::PROCESS_ERROR);
    allocations = probe.count();
  }).join();
  start();
  std::thread([&] {
    EXPECT_EQ(block(plain), clap::PROCESS_CONTINUE);  // warm-up
    zt41_test::AllocProbe probe;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(block(with_sysex), clap::PROCESS_CONTINUE);
    allocations += probe.count();
  }).join();
  plugin_->on_main_thread(plugin_);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(w().refusals().seen(mistakes::Refusal::ProcessInactive));
  EXPECT_TRUE(w().refusals().seen(mistakes::Refusal::SysexWithoutBuffer));
  EXPECT_EQ(occurrences(said, inactive), 1u) << said;
  EXPECT_EQ(occurrences(said, no_bytes), 1u) << said;
  EXPECT_FALSE(w().refusals().pending());
}

TEST_F(ClapInstance, SavedStateChangesReachTheHostOnItsMainThread) {
  start();
  mock().mark_dirty_in_process = true;
  std::thread audio([&] { process(32); });
  audio.join();
  EXPECT_EQ(host_.dirty, 0);  // not from the audio thread
  plugin_->on_main_thread(plugin_);
  EXPECT_EQ(host_.dirty, 1);
  EXPECT_EQ(host_.dirty_off_main, 0);
  // A host without the extension is fine.
  destroy();
  host_.offer_state = false;
  make();
  start();
  mock().mark_dirty_in_process = true;
  process(32);
  plugin_->on_main_thread(plugin_);
  EXPECT_EQ(host_.dirty, 1);
}

// A host that answers inside the call, on the thread it asked from, never
// hangs the instance: each call into the host is made with no lock held that
// a call from the host takes. Each case drives what musicians do (opening
// the editor while automation plays, a click, a state load, a resize) with
// such a host; a case that hangs ends the test process, naming it.
TEST_F(ClapInstance, AHostAnsweringInsideEachCallNeverHangs) {
  struct Case {
    const char* name;
    bool timer = false;
    std::function<void()> drive;
  };
  const auto open = [&] {
    const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
    clap_window_t window{"x11", {}};
    return gui->set_parent(plugin_, &window);
  };
  // The stream holds its own address: filled in place.
  const auto save_into = [&](fake::Stream& saved) {
    EXPECT_TRUE(ext<clap_plugin_state_t>(plugin_, "clap.state")->save(plugin_, &saved.out));
    saved.pos = 0;
  };
  const std::vector<Case> cases = {
      {"the editor opens while automation plays: the callback runs inside its request",
       false,
       [&] {
         host_.plugin_active = true;
         start();
         // A host value reaches the audio thread while the window opens.
         mock().editor_log->on_spawn = [&] {
           std::thread([&] {
             fake::InputEvents in;
             in.add(fake::param_value(0, kGain, 0.3));
             process(32, &in);
           }).join();
         };
         EXPECT_TRUE(open());
         EXPECT_EQ(mock().editor_log->snapshot().back(), "param_value_changed gain")
             << "served inside the callback asked as the window opened";
       }},
      {"a gesture made on the main thread while inactive: flushed inside its request",
       false,
       [&] {
         EXPECT_TRUE(open());
         auto context = mock().editor_log->context;
         context->raw_begin_set_parameter(&mp().gain);
         context->raw_set_parameter_normalized(&mp().gain, 0.7f);
         context->raw_end_set_parameter(&mp().gain);
         EXPECT_EQ(host_.flushed_out, 3) << "begin, value and end, each flushed as asked";
         EXPECT_FLOAT_EQ(mp().gain.unmodulated_normalized_value(), 0.7f);
       }},
      {"a state load with the editor open: rescan and resize answered inside",
       false,
       [&] {
         EXPECT_TRUE(open());
         fake::Stream saved;
         save_into(saved);
         EXPECT_TRUE(ext<clap_plugin_state_t>(plugin_, "clap.state")->load(plugin_, &saved.in));
         EXPECT_GT(host_.rescans, 0);
         // The open editor asks for the size the state carries.
         EXPECT_TRUE(mock().editor_log->context->request_resize());
         std::lock_guard lock(host_.mutex);
         EXPECT_FALSE(host_.resizes.empty());
       }},
      {"an activation that reports a new latency: the latency read inside its change",
       false, [&] { EXPECT_TRUE(activate()); EXPECT_EQ(host_.latency_changed, 1); }},
      {"the editor's resize request served by the host's timer",
       true,
       [&] {
         EXPECT_TRUE(open());
         auto context = mock().editor_log->context;
         std::thread([&] { EXPECT_TRUE(context->request_resize()); }).join();
         ext<clap_plugin_timer_support_t>(plugin_, "clap.timer-support")->on_timer(plugin_, 0);
         EXPECT_EQ(mock().editor_log->answer, 1);
       }},
      {"the saved state changed: the host saves it inside mark_dirty",
       false,
       [&] {
         EXPECT_TRUE(open());
         std::thread([&] { w().schedule_gui({clap::Task::Kind::MarkDirty}); }).join();
         plugin_->on_main_thread(plugin_);
         EXPECT_EQ(host_.dirty, 1);
       }},
      {"a learned controller moves a value while the host's main thread loads a state, its callback request "
       "waiting for that thread",
       false,
       [&] {
         host_.plugin_active = true;
         start();
         fake::Stream saved;
         save_into(saved);
         std::promise<void> asked;
         std::atomic<bool> once{false};
         std::promise<void> loaded;
         std::shared_future<void> load_done = loaded.get_future().share();
         host_.on_callback_request_off_main = [&] {
           if (!once.exchange(true)) asked.set_value();
           load_done.wait();
         };
         std::thread audio([&] {
           fake::InputEvents in;
           in.add(fake::midi(0, 0xB0, 7, 100));
           process(32, &in);
         });
         asked.get_future().wait();
         EXPECT_TRUE(ext<clap_plugin_state_t>(plugin_, "clap.state")->load(plugin_, &saved.in));
         loaded.set_value();
         audio.join();
         host_.on_callback_request_off_main = nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destroy();
    host_.offer_timer = c.timer;
    host_.answer_inside = true;
    host_.plugin_active = false;
    host_.rescans = 0;
    host_.latency_changed = 0;
    host_.dirty = 0;
    host_.flushed_out = 0;
    {
      std::lock_guard lock(host_.mutex);
      host_.resizes.clear();
    }
    make();
    host_.plugin = plugin_;
    const int answered = host_.answered_inside;
    zt41_test::returns_within(c.name, std::chrono::seconds(60), [&] { c.drive(); });
    EXPECT_GT(host_.answered_inside, answered) << "the host answered inside a call";
    zt41_test::returns_within(c.name, std::chrono::seconds(60), [&] {
      if (const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui")) gui->destroy(plugin_);
      destroy();
    });
    host_.plugin = nullptr;
  }
  host_.answer_inside = false;
  host_.offer_timer = false;
}

// The editor makes rising values while the host's main thread flushes as
// fast as it can, the instance not processing: no flush ever leaves the
// parameter below the value it held when that flush began (an older editor
// value never lands after a newer one, not even until the next flush).
TEST_F(ClapInstance, FlushesRacingTheEditorsValuesNeverSetAnOlderOne) {
  const auto* gui = ext<clap_plugin_gui_t>(plugin_, "clap.gui");
  const auto* params = ext<clap_plugin_params_t>(plugin_, "clap.params");
  clap_window_t window{"x11", {}};
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  auto context = mock().editor_log->context;
  constexpr int kValues = 200000;
  std::atomic<bool> done{false};
  std::thread editor([&] {
    context->raw_begin_set_parameter(&mp().gain);
    // From the default (0.5) up to 1.
    for (int i = 1; i <= kValues; ++i)
      context->raw_set_parameter_normalized(&mp().gain, 0.5f + 0.5f * static_cast<float>(i) / static_cast<float>(kValues));
    context->raw_end_set_parameter(&mp().gain);
    done.store(true, std::memory_order_release);
  });
  const clap_output_events_t sink{nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
  int flushes = 0, older = 0;
  float worst = 0.0f;
  while (!done.load(std::memory_order_acquire)) {
    const float before = mp().gain.unmodulated_normalized_value();
    params->flush(plugin_, nullptr, &sink);
    const float after = mp().gain.unmodulated_normalized_value();
    ++flushes;
    if (after < before) {
      ++older;
      worst = std::max(worst, before - after);
    }
  }
  editor.join();
  params->flush(plugin_, nullptr, &sink);
  EXPECT_EQ(older, 0) << "of " << flushes << " flushes left an older value; the furthest back by " << worst;
  EXPECT_GT(flushes, 0);
  EXPECT_FLOAT_EQ(mp().gain.unmodulated_normalized_value(), 1.0f);
  context.reset();
  gui->destroy(plugin_);
}

// The test build checks every call into the host: one made while the calling
// thread holds a lock of the plug-in (which a host answering inside the call
// may need) stops the process, naming the lock; the same call with no lock
// held is made. Checked on the wrapper's own calls, as they run.
TEST_F(ClapInstance, ACallIntoTheHostWithAPlugInLockHeldStopsTheTestBuild) {
  static_assert(zt41_rt::held::CHECKED, "the test build checks the locks held at each call into the host");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  w().schedule_gui({clap::Task::Kind::RescanValues});
  EXPECT_EQ(host_.rescans, 1);
  EXPECT_DEATH(
      {
        std::lock_guard lock(w().plugin_mutex());
        w().schedule_gui({clap::Task::Kind::RescanValues});
      },
      "a call into the host while this thread holds the plug-in mutex");
  EXPECT_DEATH(
      {
        std::lock_guard lock(w().plugin_mutex());
        w().queue_parameter_event({clap::OutputParamEvent::Kind::BeginGesture, kGain, 0.0});
      },
      "a call into the host while this thread holds the plug-in mutex");
  w().queue_parameter_event({clap::OutputParamEvent::Kind::BeginGesture, kGain, 0.0});
  EXPECT_GE(host_.flushes, 1);
}
