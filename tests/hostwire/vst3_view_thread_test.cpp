// The editor's calls of a VST3 host are made on the thread that attached the
// view: the editor's work runs there, through the host's run loop, or,
// without one, at the host's next call into the view on that thread (never
// on the background thread); and a view whose editor made no window is
// refused to the host.
#include "hostwire/wrapper/vst3/factory.hpp"
#include "hostwire/wrapper/vst3/wrapper.hpp"
#include "mock_plugin.hpp"
#include "vst3_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace abi = hostwire::wrapper::vst3::abi;
namespace vst3 = hostwire::wrapper::vst3;
namespace host = zt41_host::vst3;
using host::iid_of;

using W = vst3::Wrapper<mock::MockPlugin>;

template <class I>
I* face(W* w, const abi::Iid& iid) {
  void* obj = nullptr;
  if (w->query(iid_of(iid), &obj) != abi::kResultOk) return nullptr;
  w->release();
  return static_cast<I*>(obj);
}

struct Instance {
  W* w = W::make();
  abi::IComponent* component = face<abi::IComponent>(w, abi::IComponent_iid);
  abi::IEditController* controller = face<abi::IEditController>(w, abi::IEditController_iid);
  host::RecordingHandler handler;
  Instance() { controller->setComponentHandler(&handler); }
  ~Instance() {
    controller->setComponentHandler(nullptr);
    w->release();
  }
  mock::MockPlugin& plugin() { return w->inner_for_testing().plugin_for_testing(); }
  hostwire::params::internals::ParamPtr gain() { return &plugin().params_->gain; }
};

// The editor's work: the threads it ran on; it calls the host's handler
// through the context as the editor's link does.
class Work final : public hostwire::context::gui::HostThreadWork {
public:
  Work(std::shared_ptr<hostwire::context::gui::GuiContext> context, hostwire::params::internals::ParamPtr param)
      : context_(std::move(context)), param_(param) {}
  void run() override {
    {
      std::lock_guard lock(mutex_);
      ran_on_.push_back(std::this_thread::get_id());
    }
    context_->raw_begin_set_parameter(param_);
    context_->raw_end_set_parameter(param_);
  }
  std::vector<std::thread::id> ran_on() {
    std::lock_guard lock(mutex_);
    return ran_on_;
  }
private:
  std::shared_ptr<hostwire::context::gui::GuiContext> context_;
  hostwire::params::internals::ParamPtr param_;
  std::mutex mutex_;
  std::vector<std::thread::id> ran_on_;
};

TEST(Vst3EditorThread, TheEditorsWorkRunsOnTheAttachingThreadThroughTheRunLoop) {
  Instance t;
  auto log = t.plugin().editor_log;
  auto* view = t.controller->createView("editor");
  host::HostFrame frame;
  ASSERT_EQ(view->setFrame(&frame), abi::kResultOk);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);
  ASSERT_NE(log->context, nullptr);
  auto work = std::make_shared<Work>(log->context, t.gain());
  ASSERT_TRUE(log->context->run_on_host_thread(work));
  std::thread([&] { EXPECT_TRUE(log->context->wake_host_thread()); }).join();
  EXPECT_TRUE(work->ran_on().empty()) << "run before the host's loop came round";
  ASSERT_TRUE(frame.pump(1000));
  const auto ran = work->ran_on();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], std::this_thread::get_id());
  for (const auto& on : t.handler.call_threads()) EXPECT_EQ(on, std::this_thread::get_id());
  view->removed();
  view->setFrame(nullptr);
  view->release();
}

// Without a run loop (not offered, or refused), the work waits for the
// host's next call into the view on the thread that attached it; the
// background thread never runs it.
TEST(Vst3EditorThread, WithoutARunLoopTheWorkWaitsForTheHostsNextCallOnItsThread) {
  for (const bool refuse : {false, true}) {
    Instance t;
    auto log = t.plugin().editor_log;
    auto* view = t.controller->createView("editor");
    host::HostFrame frame;
    frame.offers_run_loop = refuse;
    frame.refuse_registration = refuse;
    ASSERT_EQ(view->setFrame(&frame), abi::kResultOk);
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);
    auto work = std::make_shared<Work>(log->context, t.gain());
    ASSERT_TRUE(log->context->run_on_host_thread(work));
    std::thread([&] { EXPECT_TRUE(log->context->wake_host_thread()); }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(work->ran_on().empty()) << "the work ran away from the host's thread";
    abi::ViewRect r{};
    EXPECT_EQ(view->getSize(&r), abi::kResultOk);
    const auto ran = work->ran_on();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], std::this_thread::get_id());
    EXPECT_EQ(t.handler.calls().size(), 2u);
    for (const auto& on : t.handler.call_threads()) EXPECT_EQ(on, std::this_thread::get_id());
    // Once run, a later call runs nothing more.
    EXPECT_EQ(view->getSize(&r), abi::kResultOk);
    EXPECT_EQ(work->ran_on().size(), 1u);
    view->removed();
    view->setFrame(nullptr);
    view->release();
  }
}

TEST(Vst3EditorThread, AViewWhoseEditorMadeNoWindowIsRefused) {
  Instance t;
  auto log = t.plugin().editor_log;
  log->no_window = true;
  auto* view = t.controller->createView("editor");
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultFalse);
  EXPECT_EQ(view->removed(), abi::kResultFalse) << "nothing was attached";
  log->no_window = false;
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);
  EXPECT_EQ(view->removed(), abi::kResultOk);
  view->release();
}

} // namespace
