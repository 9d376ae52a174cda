// A MIDI learn completed by the editor's close, in both formats, as a host
// met it: learn armed on GLIDE in the open editor, one block carrying
// controller 21 on channel 1, the editor closed at once. The controller is
// assigned as if the editor had stayed open: the host hears "the saved state
// changed" (VST3 setDirty, CLAP state.mark_dirty) and the saved state holds
// glide <- CC 21, also the state the host saves inside that very call (a
// host may answer at once: the save must neither hang nor miss it).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../hostwire/fake_clap_host.hpp"
#include "hostwire/wrapper/clap/wrapper.hpp"
#include "hostwire/wrapper/vst3/controller_data.hpp"
#include "hostwire/wrapper/vst3/wrapper.hpp"
#include "support/no_hang.hpp"
#include "temp_dir.hpp"
#include "vst3_host.hpp"
#include "xshell/shell.hpp"
#include "xshell/xvfb.hpp"
#include "zt41_plugin/learn.hpp"
#include "zt41_plugin/zt41.hpp"

namespace {

namespace abi = hostwire::wrapper::vst3::abi;
namespace clap = hostwire::wrapper::clap;
namespace vst3 = hostwire::wrapper::vst3;
namespace host = zt41_host::vst3;

// Runs one learn-and-close story against the plug-in's CLAP and VST3 wrappers and compares what
// each host ends up holding. A per-format helper plays the host: it starts processing, embeds the
// editor in an X11 window, arms the learn, processes a single block and closes the editor. Both
// helpers return the same Outcome, so one parameterized test body judges both formats. The
// assignment is read back from the saved JSON, never from the live parameters, so it has to
// survive the whole path from audio block to saved state.
enum class Format { Clap, Vst3 };

// The `midi_map` field of a saved state's JSON text ("" when it has none).
std::string saved_map(const std::string& state) {
  // Parsing runs with exceptions off, so an empty or broken state gives a discarded document and
  // then "", and the test fails on a comparison instead of a throw.
  const auto doc = nlohmann::json::parse(state, nullptr, false);
  if (doc.is_discarded() || !doc.contains("fields") || !doc["fields"].contains("midi_map")) return "";
  return doc["fields"]["midi_map"].get<std::string>();
}

// Compared as text with the whole midi_map string, so key order and spacing count as well as the
// values.
const std::string kLearned = R"({"version":1,"assignments":[{"param":"glide","channel":1,"cc":21}]})";

// A VST3 component handler that saves the state inside setDirty, as a host
// answering at once does.
class SavingHandler final : public host::HostObject<abi::IComponentHandler, abi::IComponentHandler_iid> {
public:
  // The component is borrowed without a reference; it has to stay alive for as long as setDirty
  // can be called.
  explicit SavingHandler(abi::IComponent* component) : component_(component) {}
  abi::tresult queryInterface(const abi::TUID iid, void** obj) override {
    if (obj != nullptr && abi::iid_equal(iid, abi::IComponentHandler2_iid)) {
      // The second interface is a member that forwards its reference counting here, so the
      // reference is counted on the handler, whichever of the two pointers is released later.
      addRef();
      *obj = static_cast<abi::IComponentHandler2*>(&second_);
      return abi::kResultOk;
    }
    return HostObject::queryInterface(iid, obj);
  }
  abi::tresult beginEdit(abi::ParamID) override { return abi::kResultOk; }
  abi::tresult performEdit(abi::ParamID, abi::ParamValue) override { return abi::kResultOk; }
  abi::tresult endEdit(abi::ParamID) override { return abi::kResultOk; }
  abi::tresult restartComponent(abi::int32) override { return abi::kResultOk; }

  int dirty = 0;
  std::string saved_inside;

private:
  struct Second final : abi::IComponentHandler2 {
    explicit Second(SavingHandler& h) : owner(h) {}
    abi::tresult queryInterface(const abi::TUID iid, void** obj) override { return owner.queryInterface(iid, obj); }
    abi::uint32 addRef() override { return owner.addRef(); }
    abi::uint32 release() override { return owner.release(); }
    abi::tresult setDirty(abi::TBool) override {
      // Counted before the save, so a call whose getState fails still shows in dirty while
      // saved_inside keeps its earlier content. With several calls, saved_inside holds the last
      // successful save.
      ++owner.dirty;
      host::MemoryStream stream;
      if (owner.component_->getState(&stream) == abi::kResultOk)
        owner.saved_inside.assign(stream.bytes.begin(), stream.bytes.end());
      return abi::kResultOk;
    }
    abi::tresult requestOpenEditor(abi::FIDString) override { return abi::kResultFalse; }
    abi::tresult startGroupEdit() override { return abi::kResultFalse; }
    abi::tresult finishGroupEdit() override { return abi::kResultFalse; }
    SavingHandler& owner;
  };
  abi::IComponent* component_;
  Second second_{*this};
};

// Answers a borrowed interface pointer: the reference that query added is given back at once, so
// the pointer is good only while the caller keeps its own reference to w. Answers null when the
// interface is not offered.
template <class I>
I* face(vst3::Wrapper<zt41_plugin::Zt41>* w, const abi::Iid& iid) {
  void* obj = nullptr;
  if (w->query(host::iid_of(iid), &obj) != abi::kResultOk) return nullptr;
  w->release();
  return static_cast<I*>(obj);
}

class EditorLearnClose : public xshell_test::XFixture, public ::testing::WithParamInterface<Format> {
protected:
  void TearDown() override {
    // The closed window's thread ends before the next test (it is not
    // waited for by the close).
    EXPECT_TRUE(eventually([] { return xshell::WindowHandle::ending() == 0; }));
    XFixture::TearDown();
  }
  // Declared before shared_, which reads its path while being constructed; the reverse order of
  // destruction also ends shared_ before the folder object.
  zt41_plugin_test::TempDir dir_;
  zt41_plugin_test::ScopedEnv shared_{"NIMBEL_WORKS_SHARED", dir_.path().string()};
};

struct Outcome {
  int dirty = 0;
  std::string saved_inside;  // the state the host saved inside its dirty call
  std::string saved_after;   // the state the host saves afterwards
};

Outcome learn_then_close_clap(xcb_window_t parent) {
  fake::Host h;
  h.answer_inside = true;
  auto w = clap::Wrapper<zt41_plugin::Zt41>::create(&h.host);
  const clap_plugin_t* p = w->clap_plugin();
  EXPECT_TRUE(p->init(p));
  h.plugin = p;
  // Taken while w is still at hand. After the reset the plug-in is reached through p alone, and
  // this reference is good until p->destroy.
  auto& params = *w->plugin_for_testing().zt41_params();
  w.reset();
  EXPECT_TRUE(p->activate(p, 48000.0, 1, 256));
  h.plugin_active = true;
  EXPECT_TRUE(p->start_processing(p));
  const auto* gui = static_cast<const clap_plugin_gui_t*>(p->get_extension(p, "clap.gui"));
  const auto* state = static_cast<const clap_plugin_state_t*>(p->get_extension(p, "clap.state"));
  EXPECT_TRUE(gui->create(p, "x11", false));
  clap_window_t window{"x11", {}};
  window.x11 = parent;
  EXPECT_TRUE(gui->set_parent(p, &window));
  (void)params.midi_map->arm(*zt41_plugin::learn::knob_of("glide"));
  // One block with controller 21 on channel 1, then the close at once.
  std::vector<float> left(256), right(256);
  float* channels[2]{left.data(), right.data()};
  clap_audio_buffer_t bus{channels, nullptr, 2, 0, 0};
  fake::InputEvents in;
  // Status 0xB0 is a control change whose low four bits, 0, mean the first channel, saved as
  // channel 1. The value 64 does not appear in the expected assignment.
  in.add(fake::midi(0, 0xB0, 21, 64));
  fake::OutputEvents out;
  clap_process_t proc{};
  proc.frames_count = 256;
  proc.audio_outputs = &bus;
  proc.audio_outputs_count = 1;
  proc.in_events = in.list();
  proc.out_events = out.list();
  EXPECT_NE(p->process(p, &proc), clap::PROCESS_ERROR);
  Outcome o;
  // The time bound is there because the host's save re-enters the plug-in during the close, where
  // a lock held across the dirty call would block for good.
  zt41_test::returns_within("the editor's close", std::chrono::seconds(30), [&] { gui->destroy(p); });
  o.dirty = h.dirty.load();
  {
    std::lock_guard lock(h.mutex);
    // The CLAP state carries 8 bytes ahead of its JSON text, which are cut off here; the VST3
    // state is used whole. A state of 8 bytes or fewer leaves the text empty.
    if (h.saved_inside.size() > 8) o.saved_inside.assign(h.saved_inside.begin() + 8, h.saved_inside.end());
  }
  std::vector<std::uint8_t> bytes;
  clap_ostream_t stream{&bytes, [](const clap_ostream_t* s, const void* b, std::uint64_t n) -> std::int64_t {
                          auto* v = static_cast<std::vector<std::uint8_t>*>(s->ctx);
                          v->insert(v->end(), static_cast<const std::uint8_t*>(b),
                                    static_cast<const std::uint8_t*>(b) + n);
                          // Answering n tells the plug-in that the whole chunk was taken; a
                          // smaller number would mean a partial write.
                          return static_cast<std::int64_t>(n);
                        }};
  EXPECT_TRUE(state->save(p, &stream));
  if (bytes.size() > 8) o.saved_after.assign(bytes.begin() + 8, bytes.end());
  p->stop_processing(p);
  h.plugin_active = false;
  p->deactivate(p);
  // Cleared before destroy, so the fake host is not left pointing at a plug-in that is gone.
  h.plugin = nullptr;
  p->destroy(p);
  return o;
}

Outcome learn_then_close_vst3(xcb_window_t parent) {
  using W = vst3::Wrapper<zt41_plugin::Zt41>;
  W* w = W::make();
  auto* component = face<abi::IComponent>(w, abi::IComponent_iid);
  auto* processor = face<abi::IAudioProcessor>(w, abi::IAudioProcessor_iid);
  auto* controller = face<abi::IEditController>(w, abi::IEditController_iid);
  auto& params = *w->inner_for_testing().plugin_for_testing().zt41_params();
  SavingHandler handler(component);
  EXPECT_EQ(controller->setComponentHandler(&handler), abi::kResultOk);
  abi::ProcessSetup setup{abi::kRealtime, abi::kSample32, 256, 48000.0};
  EXPECT_EQ(processor->setupProcessing(setup), abi::kResultOk);
  EXPECT_EQ(component->setActive(true), abi::kResultOk);
  EXPECT_EQ(processor->setProcessing(true), abi::kResultOk);
  abi::IPlugView* view = controller->createView("editor");
  host::HostFrame frame;
  EXPECT_EQ(view->setFrame(&frame), abi::kResultOk);
  // On X11 the window id itself travels in the pointer argument, not the address of a variable
  // holding it.
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent)), "X11EmbedWindowID"),
            abi::kResultOk);
  (void)params.midi_map->arm(*zt41_plugin::learn::knob_of("glide"));
  // One block with controller 21 on channel 1, then the close at once.
  std::vector<float> left(256), right(256);
  float* channels[2]{left.data(), right.data()};
  abi::AudioBusBuffers bus{};
  bus.numChannels = 2;
  bus.channelBuffers32 = channels;
  host::ParamChanges changes;
  // VST3 delivers controllers as parameter changes, so controller 21 on channel 1 is the parameter
  // 21 past kMidiCcStart. Its value is normalized: 64 / 127 is about 0.504, at sample offset 0.
  changes.add(vst3::kMidiCcStart + 21).points.push_back({0, 64.0 / 127.0});
  abi::ProcessData d{};
  d.processMode = abi::kRealtime;
  d.symbolicSampleSize = abi::kSample32;
  d.numSamples = 256;
  d.numOutputs = 1;
  d.outputs = &bus;
  d.inputParameterChanges = &changes;
  EXPECT_EQ(processor->process(d), abi::kResultOk);
  Outcome o;
  zt41_test::returns_within("the editor's close", std::chrono::seconds(30), [&] {
    view->removed();
    view->setFrame(nullptr);
    view->release();
  });
  o.dirty = handler.dirty;
  o.saved_inside = handler.saved_inside;
  host::MemoryStream stream;
  EXPECT_EQ(component->getState(&stream), abi::kResultOk);
  o.saved_after.assign(stream.bytes.begin(), stream.bytes.end());
  processor->setProcessing(false);
  component->setActive(false);
  // The handler lives on this stack frame, so the controller has to let go of it before the
  // function returns.
  controller->setComponentHandler(nullptr);
  w->release();
  return o;
}

TEST_P(EditorLearnClose, AControllerLearnedJustBeforeTheCloseIsAssignedToldAndSaved) {
  const xcb_window_t parent = top_level(1000, 600);
  const Outcome o = GetParam() == Format::Clap ? learn_then_close_clap(parent) : learn_then_close_vst3(parent);
  // At least one call is asked for, not exactly one, since a repeated notice does no harm.
  EXPECT_GE(o.dirty, 1) << "the host hears that the saved state changed";
  EXPECT_EQ(saved_map(o.saved_inside), kLearned) << "the state saved inside that call holds the assignment";
  EXPECT_EQ(saved_map(o.saved_after), kLearned) << "the next saved state holds the assignment";
}

INSTANTIATE_TEST_SUITE_P(Formats, EditorLearnClose, ::testing::Values(Format::Clap, Format::Vst3),
                         [](const ::testing::TestParamInfo<Format>& i) {
                           // These become the test name's suffix, in place of the default index 0
                           // or 1.
                           return i.param == Format::Clap ? std::string("Clap") : std::string("Vst3");
                         });

} // namespace
