/*
 * Stands in for the host side in preset tests. Each parameter call is appended to one log in call
 * order, and a set also changes the parameter, so code that compares against current values sees
 * the result. A test runs the code under it, then folds the log into gestures or counts the sets
 * of one parameter; the log grows until the test clears it. The clock is separate, and its time
 * moves only when the test changes it.
 */
#pragma once
// A GUI context that records every gesture and applies it to the parameter,
// and a clock the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hostwire/context/gui.hpp"
#include "zt41_plugin/presets_browser.hpp"

namespace zt41_plugin_test {

class RecordingGui final : public hostwire::context::gui::GuiContext {
public:
  using ParamPtr = hostwire::params::internals::ParamPtr;
  struct Call {
    char what;  // 'b' begin, 's' set, 'e' end
    ParamPtr param;
    float value;
  };
  std::vector<Call> calls;

  hostwire::context::gui::HostApi plugin_api() const override { return hostwire::context::gui::HostApi::Clap; }
  bool native_window_occlusion_reliable() const override { return true; }
  bool request_resize() override { return true; }
  bool resize_response_will_follow() const override { return false; }
  void raw_begin_set_parameter(ParamPtr p) override { calls.push_back({'b', p, 0}); }
  void raw_set_parameter_normalized(ParamPtr p, float v) override {
    calls.push_back({'s', p, v});
    p.set_normalized_value(v);
  }
  void raw_end_set_parameter(ParamPtr p) override { calls.push_back({'e', p, 0}); }
  hostwire::state::PluginState get_state() override { return {}; }
  void set_state(hostwire::state::PluginState) override {}

  // The parameters set, one per complete begin/set/end gesture; a broken
  // gesture fails the test.
  std::vector<ParamPtr> gestures() const {
    // Calls are read in strides of three, so one stray call misaligns the triples after it and
    // they fail too. The failures do not stop the test: with 4 calls the first triple is still
    // returned and the fourth is dropped.
    std::vector<ParamPtr> out;
    if (calls.size() % 3 != 0) ADD_FAILURE() << "a gesture left open";
    for (std::size_t i = 0; i + 2 < calls.size(); i += 3) {
      const bool whole = calls[i].what == 'b' && calls[i + 1].what == 's' && calls[i + 2].what == 'e' &&
                         calls[i].param == calls[i + 1].param && calls[i].param == calls[i + 2].param;
      if (!whole) ADD_FAILURE() << "broken gesture at call " << i;
      out.push_back(calls[i].param);
    }
    return out;
  }
  std::size_t sets_of(ParamPtr p) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.what == 's' && c.param == p;
    return n;
  }
};

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  zt41_plugin::presets::Clock clock() {
    // The closure holds a pointer to this object, so the FakeClock must stay in place and outlive
    // the clocks it hands out; later advances show through them.
    return [this] { return now; };
  }
  void advance(double seconds) {
    now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }
};

} // namespace zt41_plugin_test
