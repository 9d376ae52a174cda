// The `panel` and `quality` commands of zt41-panel-tool: the whole main panel
// through the renderer with timings, change counts, damage and pixel probes,
// and the QUALITY window alone in any state.
#include "panel.hpp"
#include "face.hpp"

#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "zt41_panel/controls.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/ultra.hpp"

namespace panel_tool {

namespace {

namespace render = zt41_panel::render;
namespace ultra = zt41_panel::ultra;
namespace controls = zt41_panel::controls;

int usage() {
    std::cerr << "usage:\n"
                 "  zt41-panel-tool panel --look clean|worn --lettering std|large --scale S [--factor F] [--set K=V]... "
                 "[--then K=V]... [--probe X,Y]... OUT.png\n"
                 "    K: a parameter id, or overload, power, pitch, mod, lo, hi, ultra, hidden, level, run, frame,\n"
                 "       sleep, wheel_angle, ultra_time, double_inactive, voices_inactive, ringed\n"
                 "  zt41-panel-tool quality --look clean|worn --window lo|hi|ultra --x X [--level L] [--time T] "
                 "[--run R] [--sleep S] [--scale S] [--frames N DIR] OUT.png\n";
    return 2;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Opens the window QUALITY's value selects (0 LO, 0.5 HI, 1 ULTRA) to x.
void open_window(ultra::Opening& o, double quality, double x) {
    o.lo = o.hi = o.ultra = 0;
    const int p = static_cast<int>(std::round(zt41_panel::art::unit(quality) * 2));
    (p == 0 ? o.lo : p == 1 ? o.hi : o.ultra) = x;
}

// Applies one K=V to the scene; false for an unknown key or a bad number.
bool apply(render::Scene& s, std::string_view kv, const Number& number) {
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view k = kv.substr(0, eq);
    double v = 0;
    if (!number(kv.substr(eq + 1), v)) return false;
    if (const auto row = controls::index(k)) {
        s.values[*row] = v;
        if (k == "quality") open_window(s.opening, v, 1);
        return true;
    }
    ultra::Opening& o = s.opening;
    if (k == "overload") s.overload = v;
    else if (k == "power") s.power = v != 0;
    else if (k == "pitch") s.wheels[0] = v;
    else if (k == "mod") s.wheels[1] = v;
    else if (k == "lo") o.lo = v;
    else if (k == "hi") o.hi = v;
    else if (k == "ultra") o.ultra = v;
    else if (k == "hidden") o.hidden = v != 0;
    else if (k == "level") o.level = v;
    else if (k == "run") o.run = v;
    else if (k == "frame") o.frame = static_cast<std::uint8_t>(std::fmod(std::abs(v), 256));
    else if (k == "sleep") o.sleep = v;
    else if (k == "wheel_angle") o.wheel_angle = v;
    else if (k == "ultra_time") o.ultra_time = v;
    else if (k == "double_inactive") s.double_inactive = v != 0;
    else if (k == "voices_inactive") s.voices_inactive = v != 0;
    else if (k == "ringed") {
        if (v < 0) s.ringed.reset();
        else s.ringed = static_cast<std::size_t>(std::min(v, 1e6));
    } else return false;
    return true;
}

void print_damage(const render::Renderer& r) {
    for (const render::Damage& d : r.damage()) std::printf(" (%d,%d,%d,%d)", d.x0, d.y0, d.x1, d.y1);
    std::printf("\n");
}

} // namespace

render::Scene start_scene() {
    render::Scene scene;
    scene.values[*controls::index("pitch_wheel")] = 0.5;
    scene.wheels = {0.5, 0};
    scene.power = true;
    open_window(scene.opening, 0, 1);
    return scene;
}

int panel(const std::vector<std::string_view>& args, const Number& number) {
    std::optional<std::uint8_t> look;
    std::optional<bool> large;
    double scale = 1, factor = 1;
    std::vector<std::string_view> sets, thens;
    std::vector<std::pair<int, int>> probes;
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool has = i + 1 < args.size();
        if (a == "--look" && has) look = look_of(args[++i]);
        else if (a == "--lettering" && has) {
            const std::string_view l = args[++i];
            if (l == "std") large = false;
            else if (l == "large") large = true;
            else return usage();
        } else if (a == "--scale" && has) {
            if (!number(args[++i], scale)) return usage();
        } else if (a == "--factor" && has) {
            if (!number(args[++i], factor)) return usage();
        } else if (a == "--set" && has) sets.push_back(args[++i]);
        else if (a == "--then" && has) thens.push_back(args[++i]);
        else if (a == "--probe" && has) {
            const std::string_view p = args[++i];
            const auto comma = p.find(',');
            double x = 0, y = 0;
            if (comma == std::string_view::npos || !number(p.substr(0, comma), x) || !number(p.substr(comma + 1), y) ||
                std::abs(x) > 1e9 || std::abs(y) > 1e9)
                return usage();
            probes.emplace_back(static_cast<int>(x), static_cast<int>(y));
        } else if (out.empty() && !a.starts_with("--")) out = a;
        else return usage();
    }
    if (!look || !large || !(scale >= 0.1 && scale <= 4) || !(factor > 0 && factor <= 8) || out.empty())
        return usage();

    render::Scene scene = start_scene();
    for (const std::string_view kv : sets)
        if (!apply(scene, kv, number)) {
            std::cerr << kv << ": unknown key or bad value\n";
            return 2;
        }
    auto t = std::chrono::steady_clock::now();
    render::Renderer r = render::Renderer::with_look(*look, *large, scale, factor);
    std::printf("frame %d x %d\nwith_look ms %.1f\n", r.frame().width(), r.frame().height(), seconds_since(t));
    t = std::chrono::steady_clock::now();
    r.render(scene);
    std::printf("first render ms %.1f (layers %zu)\n", seconds_since(t), r.rasterised());
    for (const std::string_view kv : thens) {
        if (!apply(scene, kv, number)) {
            std::cerr << kv << ": unknown key or bad value\n";
            return 2;
        }
        t = std::chrono::steady_clock::now();
        const bool changed = r.render(scene);
        std::printf("then %.*s: ms %.3f, layers %zu, changed %s, damage", static_cast<int>(kv.size()), kv.data(),
                    seconds_since(t), r.rasterised(), changed ? "yes" : "no");
        print_damage(r);
    }
    const canvas::Picture& f = r.frame();
    f.flush();
    for (const auto& [x, y] : probes) {
        const std::uint32_t w = f.pixel(x, y);
        std::printf("probe %d %d: %u %u %u %u\n", x, y, canvas::red_of(w), canvas::green_of(w), canvas::blue_of(w),
                    canvas::alpha_of(w));
    }
    return write_png(f, out) ? 0 : 1;
}

int quality(const std::vector<std::string_view>& args, const Number& number) {
    std::optional<std::uint8_t> look;
    std::optional<int> window;
    double x = -1, level = 0, time = 0, run = 0, sleep = 0, scale = 2, frames = 0;
    std::string dir, out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool has = i + 1 < args.size();
        bool ok = true;
        if (a == "--look" && has) look = look_of(args[++i]);
        else if (a == "--window" && has) {
            const std::string_view w = args[++i];
            window = w == "lo" ? 0 : w == "hi" ? 1 : w == "ultra" ? 2 : -1;
        } else if (a == "--x" && has) ok = number(args[++i], x);
        else if (a == "--level" && has) ok = number(args[++i], level);
        else if (a == "--time" && has) ok = number(args[++i], time);
        else if (a == "--run" && has) ok = number(args[++i], run);
        else if (a == "--sleep" && has) ok = number(args[++i], sleep);
        else if (a == "--scale" && has) ok = number(args[++i], scale);
        else if (a == "--frames" && i + 2 < args.size()) {
            ok = number(args[++i], frames);
            dir = args[++i];
        } else if (out.empty() && !a.starts_with("--")) out = a;
        else return usage();
        if (!ok) return usage();
    }
    if (!look || !window || *window < 0 || !(x >= 0 && x <= 1) || !(scale >= 0.1 && scale <= 8) ||
        !(frames >= 0 && frames <= 1000) || out.empty())
        return usage();

    render::Scene scene;
    scene.values[*controls::index("pitch_wheel")] = 0.5;
    scene.values[*controls::index("quality")] = *window / 2.0;
    scene.wheels = {0.5, 0};
    scene.power = true;
    ultra::Opening& o = scene.opening;
    open_window(o, *window / 2.0, x);
    o.level = level;
    o.run = run;
    o.sleep = sleep;
    o.ultra_time = time;
    render::Renderer r = render::Renderer::with_look(*look, false, scale, 1);
    const auto crop = [&](const std::string& path) {
        r.render(scene);
        const int half = static_cast<int>(std::ceil(90 * scale));
        const int cx = static_cast<int>(std::round(ultra::centre_x * scale)),
                  cy = static_cast<int>(std::round(ultra::centre_y * scale));
        auto piece = canvas::Picture::make(2 * half, 2 * half);
        if (!piece) return false;
        render::put(*piece, r.frame(), half - cx, half - cy, 1.0f);
        return write_png(*piece, path);
    };
    const ultra::Look l = ultra::look(o.progress());
    std::printf("iris %.6f\npop %.6f\nsettle %.6f\nlamp %.6f\n", l.iris, l.pop, l.settle, l.lamp);
    if (*look == 1 && *window == 2) {
        const auto layers = ultra::ultra_worn(o);
        std::size_t shown = 0;
        for (const ultra::Drawn& d : layers[1].drawn)
            if (const auto* s = std::get_if<ultra::Streaks>(&d)) {
                shown = s->streaks.size();
                for (const ultra::Streak& st : s->streaks)
                    std::printf("streak: %zu points, %zu branches, intensity %.4f\n", st.main.size(),
                                st.branches.size(), st.intensity);
            }
        std::printf("streaks shown %zu\n", shown);
    }
    if (!crop(out)) return 1;
    if (frames > 0) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        for (int n = 0; n < static_cast<int>(frames); ++n) {
            o.ultra_time = time + n / 30.0;
            o.wheel_angle = std::fmod(n * 6.0, 360.0);
            o.frame = static_cast<std::uint8_t>(n % 8);
            char name[32];
            std::snprintf(name, sizeof name, "/frame-%03d.png", n);
            if (!crop(dir + name)) return 1;
        }
    }
    return 0;
}

} // namespace panel_tool
