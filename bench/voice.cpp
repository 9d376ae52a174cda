// Cost of the LO voice per output sample: a sustained note with all three
// oscillators sounding and the filter half open.
#include <benchmark/benchmark.h>

#include "zt41/light.hpp"
#include "zt41/panel.hpp"

namespace {

void BM_LightTick(benchmark::State& state) {
  zt41::voice::Panel p = zt41::voice::default_panel();
  p.osc[1].on = true;
  p.osc[2].on = true;
  p.osc[1].waveform = zt41::voice::Waveform::Square;
  p.osc[2].waveform = zt41::voice::Waveform::Triangle;
  p.cutoff = 0.5;
  zt41::light::Light voice(48000.0);
  voice.set_panel(p);
  voice.note(57, true);
  for (int i = 0; i < 48000; ++i) voice.tick(0.0); // past the attack, into the sustain
  for (auto _ : state) {
    benchmark::DoNotOptimize(voice.tick(0.0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LightTick);

} // namespace
