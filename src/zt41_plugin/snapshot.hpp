#pragma once
// The control snapshot: the voice engine's `Controls` record derived from the
// parameter set in one pass. Knob values become the voice model's fractions,
// choices its enumerations, and the engine's own settings (voicing, spread,
// gain staging, QUALITY) their units.
//
// Every float parameter goes through a reader the caller supplies, so block
// processing can substitute the interpolated value of a learned controller's
// glide; switches, integers and choices are read directly. Each parameter is
// read with one atomic load: a snapshot taken while another thread writes may
// mix old and new values of different parameters, never a torn one.
//
// Any thread (audio, main, editor). No allocation, no lock, no system call.
#include <cstdint>
#include <span>
#include <type_traits>

#include "hostwire/params/float_param.hpp"
#include "zt41/panel.hpp"
#include "zt41/tuning.hpp"
#include "zt41_plugin/engine/controls.hpp"
#include "zt41_plugin/params.hpp"

namespace zt41_plugin::snapshot {

using hostwire::params::FloatParam;

// A non-owning view of a callable `float(const FloatParam&)`: the value a
// snapshot takes for a float parameter. The callable must outlive the view
// (pass it straight into `controls_with`).
class Reader {
public:
  template <class F>
    requires std::is_class_v<F>
  Reader(const F& f) noexcept // NOLINT: implicit on purpose, takes any callable
      : context_(&f), call_([](const void* c, const FloatParam& p) noexcept -> float {
          return (*static_cast<const F*>(c))(p);
        }) {}

  float operator()(const FloatParam& p) const noexcept { return call_(context_, p); }

private:
  const void* context_;
  float (*call_)(const void*, const FloatParam&) noexcept;
};

// The plain reader: the parameter's current value, host modulation included.
inline constexpr auto plain_value = [](const FloatParam& p) noexcept { return p.value(); };

// One learned-controller glide of a float parameter: it moves from `from` to
// `to` (plain values) over `length` samples of rendering.
struct CcGlide {
  bool active = false;
  const FloatParam* param = nullptr;
  float from = 0.0f;
  float to = 0.0f;
  std::uint32_t elapsed = 0; // samples rendered so far, saturating
  std::uint32_t length = 1;  // at least 1
};

// The gliding reader of block processing: while an active slot glides `p`,
// its value at `elapsed` (linear in single precision, `to` once the glide has
// run its length); otherwise the current value. `count` is the number of
// active slots; 0 skips the search.
struct GlideReader {
  std::span<const CcGlide> glides;
  std::uint64_t count = 0;

  float operator()(const FloatParam& p) const noexcept;
};

// The engine's record from the parameter set, every float parameter read once
// through `read` (DOUBLE's detune only while DOUBLE is on).
engine::Controls controls_with(const params::Zt41Params& params, Reader read) noexcept;

// `controls_with` with the plain reader.
engine::Controls controls(const params::Zt41Params& params) noexcept;

// The choice maps from a parameter's variant index to the voice model's
// enumerations; an index outside the choices gives the first variant.
zt41::tuning::Range range_of(std::int32_t footage) noexcept;
zt41::voice::Waveform waveform_of(std::int32_t wave) noexcept;   // oscillators 1 and 2
zt41::voice::Waveform waveform3_of(std::int32_t wave3) noexcept; // oscillator 3

} // namespace zt41_plugin::snapshot
