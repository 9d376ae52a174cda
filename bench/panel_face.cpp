// The panel's static face and compositing: the background of both looks at
// four scales (drawn once each, reported), the SVG text of the background and
// of the fixed layers, and the blit of a 120 x 120 sprite.
#include <benchmark/benchmark.h>

#include <string>

#include "zt41_panel/art.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/render.hpp"

namespace {

namespace art = zt41_panel::art;

const zt41_panel::fonts::Fonts& fonts() {
    static const zt41_panel::fonts::Fonts f;
    return f;
}

const art::Layout& layout() {
    static const art::Layout l = art::Layout::measure_in(fonts(), false);
    return l;
}

// Look 0 clean, 1 worn (without the built-in pictures, which another module
// decodes); scale in hundredths.
void Background(benchmark::State& state) {
    const auto look = static_cast<std::uint8_t>(state.range(0));
    const double scale = static_cast<double>(state.range(1)) / 100.0;
    for (auto _ : state) {
        canvas::Picture bg = zt41_panel::render::background(look, layout(), scale, fonts(), nullptr);
        benchmark::DoNotOptimize(bg.width());
    }
}
BENCHMARK(Background)
    ->ArgsProduct({{0, 1}, {50, 100, 150, 200}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BackgroundText(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = state.range(0) == 0 ? art::background(layout())
                                                : art::worn_overlay() + art::printed(layout());
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BackgroundText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The 55 control layers with the power switch, lamps and nameplate.
void FixedLayers(benchmark::State& state) {
    const bool worn = state.range(0) == 1;
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& c : zt41_panel::controls::table) {
            const art::Layer l = worn ? art::control_worn(c, 0.37, 0.5) : art::control(c, 0.37, 0.5);
            bytes += l.svg.size() + l.top.size();
        }
        const art::Layer fixed[] = {worn ? art::power_worn(true) : art::power(true),
                                    worn ? art::lamp_worn(true) : art::lamp(true),
                                    worn ? art::overload_worn(0.5) : art::overload(0.5),
                                    worn ? art::plate_worn() : art::plate()};
        for (const art::Layer& l : fixed) bytes += l.svg.size() + l.top.size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(FixedLayers)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Opacity in percent.
void Put(benchmark::State& state) {
    canvas::Picture target = *canvas::Picture::make(400, 300);
    target.fill(canvas::Color{0.1, 0.1, 0.1, 1});
    canvas::Picture sprite = *canvas::Picture::make(120, 120);
    sprite.fill(canvas::Color{0.8, 0.5, 0.2, 0.6});
    const float opacity = static_cast<float>(state.range(0)) / 100.0f;
    for (auto _ : state) {
        zt41_panel::render::put(target, sprite, 17, 23, opacity);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Put)->Arg(100)->Arg(50);

} // namespace
