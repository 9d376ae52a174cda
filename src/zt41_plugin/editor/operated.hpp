#pragma once
// What a panel control moves. The editor changes host parameters only in
// complete host gestures (begin, any number of sets, end), always through
// `Watched`, and treats every control alike through `Operated`.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostwire/context/gui.hpp"
#include "hostwire/params/internals.hpp"
#include "zt41_plugin/params.hpp"

namespace zt41_plugin::editor {

using hostwire::context::gui::GuiContext;
using hostwire::params::internals::ParamPtr;

// The interface of a control's target. Values are normalized 0..1.
class Operated {
public:
  virtual ~Operated() = default;
  // The value the control shows.
  virtual float value() const = 0;
  virtual float default_() const = 0;
  // The text for a shown value.
  virtual std::string text(float normalized) const = 0;
  virtual void begin(GuiContext& context) const = 0;
  virtual void set(GuiContext& context, float normalized) const = 0;
  virtual void end(GuiContext& context) const = 0;
};

// A parameter of any of the four kinds (float, integer, boolean, enumeration).
class ParamOperated final : public Operated {
public:
  explicit ParamOperated(ParamPtr param) noexcept : param_(param) {}

  // The unmodulated normalized value: what the host set, so a drag never
  // starts from a value the host's modulation moved.
  float value() const override;
  // The default plain value normalized through the range; booleans 1 or 0;
  // an enumeration's default index outside its choices counts as 0.
  float default_() const override;
  // With the unit; booleans On/Off (or their own formatter), enumerations the
  // choice's name.
  std::string text(float normalized) const override;
  void begin(GuiContext& context) const override;
  void set(GuiContext& context, float normalized) const override;
  void end(GuiContext& context) const override;

  ParamPtr param() const noexcept { return param_; }

private:
  ParamPtr param_;
};

// The OSCILLATOR-2 or OSCILLATOR-3 FREQUENCY dial: moves in dial positions
// under the frequency-dial law (the parameter set's shared flag, true =
// hardware dials), not in the parameter's own scale.
class FreqKnob final : public Operated {
public:
  // oscillator: 0 = OSCILLATOR-2, 1 = OSCILLATOR-3. The parameter set
  // outlives the knob.
  FreqKnob(const params::Zt41Params& params, std::uint8_t oscillator) noexcept;

  float value() const override;
  float default_() const override;
  std::string text(float position) const override;
  void begin(GuiContext& context) const override;
  void set(GuiContext& context, float position) const override;
  void end(GuiContext& context) const override;

  // The dial law in force.
  bool hardware() const noexcept;
  ParamPtr param() const noexcept { return param_; }

private:
  const params::Zt41Params* params_;
  std::uint8_t oscillator_;
  ParamPtr param_;
};

// The two knobs of the open editor, OSCILLATOR-2 then OSCILLATOR-3.
using FreqKnobs = std::array<std::shared_ptr<FreqKnob>, 2>;
FreqKnobs freq_knobs(const params::Zt41Params& params);

// The `Operated` of control `index` of the control table: the matching
// frequency knob for "osc2_frequency" / "osc3_frequency", else the parameter
// whose id equals the control's id; none (null) beyond the table or for an id
// without a parameter.
std::shared_ptr<Operated> operated(const params::Zt41Params& params, const FreqKnobs& knobs, std::size_t index);

// The GUI context the editor hands to every gesture: forwards everything to
// the host's context and notes when DRIVE or AUTO GAIN were set, so the frame
// loop can ask for the AUTO GAIN curve of the new sound.
class Watched final : public GuiContext {
public:
  Watched(ParamPtr drive_param, ParamPtr auto_gain_param, std::shared_ptr<GuiContext> host);
  // DRIVE and AUTO GAIN of the given set.
  Watched(const params::Zt41Params& params, std::shared_ptr<GuiContext> host);

  hostwire::context::gui::HostApi plugin_api() const override;
  bool native_window_occlusion_reliable() const override;
  bool request_resize() override;
  bool resize_response_will_follow() const override;
  void raw_begin_set_parameter(ParamPtr param) override;
  void raw_set_parameter_normalized(ParamPtr param, float normalized) override;
  void raw_end_set_parameter(ParamPtr param) override;
  hostwire::state::PluginState get_state() override;
  void set_state(hostwire::state::PluginState state) override;

  const std::shared_ptr<GuiContext>& host() const noexcept { return host_; }

  // The last normalized values set through this context; NaN until one is
  // set (then the parameter's own value counts).
  std::atomic<float> drive;
  std::atomic<float> auto_gain;
  // DRIVE or AUTO GAIN was set; the frame loop swaps it to false.
  std::atomic<bool> dirty{false};

private:
  ParamPtr drive_param_;
  ParamPtr auto_gain_param_;
  std::shared_ptr<GuiContext> host_;
};

// One complete gesture: begin, set, end.
void set_once(const Operated& target, GuiContext& context, float normalized);

} // namespace zt41_plugin::editor
