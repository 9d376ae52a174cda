// keyboard [--lowest N] [--hit X,Y]... [--shift up|down]
// drops [--set K=V]... --dt T --steps N [--then K=V... --steps N]...
//   K: dots=P:L,...  levels=V,...  doubled=0|1  detune=CENTS
// lower-band --look clean|worn --scale S [--set K=V]... [--then K=V...]... [--hit X,Y]...
//            [--probe X,Y]... [--verify] OUT.png
// notes --height H --lettering std|large --scale S [--entries N] [--scroll N]
//       [--page +1|-1] [--end] [--press X,Y]... [--probe X,Y]... OUT.png
#include "band.hpp"
#include "panel.hpp"

#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "zt41_panel/art.hpp"
#include "zt41_panel/keyboard.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/strip_layout.hpp"
#include "zt41_panel/strip_worn.hpp"
#include "zt41_panel/whats_new_view.hpp"
#include "zt41_plugin/whats_new.hpp"

namespace panel_tool {

namespace {

namespace kb = zt41_panel::keyboard;
namespace st = zt41_panel::strip;
namespace wn = zt41_panel::whats_new;

// Returns 2 so that a command can end with `return fail(usage)`. Exit code 2 stands for bad
// arguments in all four commands, while 1 is kept for an output picture that could not be written.
int fail(const char* usage) {
    std::cerr << "usage: zt41-panel-tool " << usage << "\n";
    return 2;
}

// Cuts at the first comma and leaves both halves to `number`: "12,34" gives a = 12 and b = 34, and
// in "1,2,3" the second half is "2,3". `a` may already have been written when the second half is
// refused, so use the pair only when this returns true.
bool pair_of(std::string_view text, const Number& number, double& a, double& b) {
    const auto comma = text.find(',');
    return comma != std::string_view::npos && number(text.substr(0, comma), a) && number(text.substr(comma + 1), b);
}

// Keeps empty items: "a,,b" gives three parts and an empty text gives one empty part, not none.
// Callers for which an empty list is valid must therefore test for it before splitting. The parts
// are views into `text`, so its characters must outlive them.
std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    while (true) {
        const auto p = text.find(by);
        // With no separator left, `p` is npos and this takes the whole rest, which is why the last
        // item is pushed before the loop is left.
        out.push_back(text.substr(0, p));
        if (p == std::string_view::npos) break;
        text.remove_prefix(p + 1);
    }
    return out;
}

std::string show(const std::optional<kb::KeyHit>& h) {
    if (!h) return "none";
    switch (h->kind) {
    case kb::KeyHit::Kind::Key: return "Key " + std::to_string(h->note);
    case kb::KeyHit::Kind::OctaveDown: return "OctaveDown";
    case kb::KeyHit::Kind::OctaveUp: return "OctaveUp";
    case kb::KeyHit::Kind::Case: return "Case";
    }
    // Reached only when `kind` holds none of the values above. With no default case, a compiler
    // can warn when an enumerator has no case here.
    return "none";
}

// Applies one K=V of the drops' scene; false for an unknown key or value.
bool set_drops(st::StripScene& scene, std::string_view kv, const Number& number) {
    // The first '=' divides key from value, so a later '=' stays part of the value.
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view k = kv.substr(0, eq), v = kv.substr(eq + 1);
    double d = 0;
    if (k == "dots") {
        // The list is replaced, not added to. It is cleared before the items are read, so a bad
        // item leaves the scene half changed; the commands give up on false and never draw or step
        // such a scene.
        scene.dots.clear();
        // "dots=" is the way to ask for no dots. Without this test `split` would yield one empty
        // item, which has no colon and would be refused.
        if (v.empty()) return true;
        for (std::string_view item : split(v, ',')) {
            const auto colon = item.find(':');
            double p = 0, l = 0;
            if (colon == std::string_view::npos || !number(item.substr(0, colon), p) ||
                !number(item.substr(colon + 1), l))
                return false;
            // Any nonzero L counts as true: "dots=1:1,3.5:0" gives {1, true} and {3.5, false}.
            scene.dots.push_back({p, l != 0});
        }
        return true;
    }
    if (k == "levels") {
        scene.levels.clear();
        if (v.empty()) return true;
        for (std::string_view item : split(v, ',')) {
            if (!number(item, d)) return false;
            scene.levels.push_back(d);
        }
        return true;
    }
    // When `number` refuses the value, this test and the next one fail and control reaches the
    // final `return false`, so a bad value and an unknown key look the same to the caller.
    if (k == "doubled" && number(v, d)) {
        scene.doubled = d != 0;
        return true;
    }
    if (k == "detune" && number(v, d)) {
        scene.detune = d;
        return true;
    }
    return false;
}


// The match is exact, capitals included. These are the same spellings that `bar_name` prints, so a
// target shown by a hit can be given back as `hover=bar:NAME` or `preset.bar_hover=NAME`.
std::optional<st::BarTarget> bar_named(std::string_view v) {
    static constexpr std::pair<const char*, st::BarTarget> names[] = {
        {"Panel", st::BarTarget::Panel}, {"Favorite", st::BarTarget::Favorite}, {"Previous", st::BarTarget::Previous},
        {"Name", st::BarTarget::Name},   {"Next", st::BarTarget::Next},         {"Save", st::BarTarget::Save},
        {"Settings", st::BarTarget::Settings}, {"Keyboard", st::BarTarget::Keyboard}};
    for (const auto& [n, b] : names)
        if (v == n) return b;
    return std::nullopt;
}

// Indexed by the enumerator's value, so the order of the names must follow the declaration of
// BarTarget, and a new enumerator needs its name here. `bar_named` pairs names with values and
// does not depend on the order.
const char* bar_name(st::BarTarget b) {
    static constexpr const char* names[] = {"Panel", "Favorite", "Previous", "Name", "Next", "Save", "Settings", "Keyboard"};
    return names[static_cast<std::size_t>(b)];
}

// The index found is used in two ways by `set_band`: as a place in `scene.readouts` and, cast, as
// an st::Readout. The names, the scene's array and the enumeration must therefore keep one common
// order.
std::optional<std::size_t> readout_named(std::string_view v) {
    for (std::size_t r = 0; r < st::readout_names.size(); ++r)
        if (v == st::readout_names[r]) return r;
    return std::nullopt;
}

// `kind` decides which of the other fields is read. A voice button prints its group and then its
// index, the same order that `hover=voice:G:I` takes.
std::string show(const std::optional<st::StripTarget>& t) {
    if (!t) return "none";
    switch (t->kind) {
    case st::StripTarget::Kind::VoiceButton:
        return "VoiceButton " + std::to_string(t->group) + " " + std::to_string(t->index);
    case st::StripTarget::Kind::SwitchReadout:
        return std::string("SwitchReadout ") + st::readout_names[static_cast<std::size_t>(t->readout)];
    case st::StripTarget::Kind::PlainReadout:
        return std::string("PlainReadout ") + st::readout_names[static_cast<std::size_t>(t->readout)];
    case st::StripTarget::Kind::Placement: return "Placement";
    case st::StripTarget::Kind::Bar: return std::string("Bar ") + bar_name(t->bar);
    }
    return "none";
}

// What one run of the band holds besides the scene.
struct BandRun {
    // Carries over from one `--then` step to the next until another `time=` replaces it.
    double time = 0;
    // Holds for a single render: `lower_band` clears it before each `--then` step, so a step
    // without `damage=` passes none.
    std::optional<zt41_panel::strip::worn::Box> damage;
};

// Applies one K=V of the band's scene; false for an unknown key or value.
bool set_band(st::StripScene& scene, BandRun& run, bool worn, std::string_view kv, const Number& number) {
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view k = kv.substr(0, eq), v = kv.substr(eq + 1);
    double d = 0;
    // Leaves the field as it was when the value is not a number; any nonzero number sets it.
    const auto flag = [&](bool& f) {
        if (!number(v, d)) return false;
        f = d != 0;
        return true;
    };
    // "none" clears the field. Otherwise the value is cut to a whole index, so "2.7" gives 2. The
    // range is tested before the cast because a negative or oversized double has no defined
    // conversion to size_t.
    const auto index = [&](std::optional<std::size_t>& o) {
        if (v == "none") {
            o.reset();
            return true;
        }
        if (!number(v, d) || d < 0 || d > 1e6) return false;
        o = static_cast<std::size_t>(d);
        return true;
    };
    if (k == "mode_lit") return index(scene.mode_lit);
    if (k == "stereo_lit") return index(scene.stereo_lit);
    if (k == "placement_lit") return index(scene.placement_lit);
    if (k == "auto_gain_lit") return flag(scene.auto_gain_lit);
    // `set_drops` splits the pair itself, so it gets the whole `kv`. A key added there stays out
    // of reach of this command until it is named here too.
    if (k == "dots" || k == "levels" || k == "doubled" || k == "detune") return set_drops(scene, kv, number);
    if (k == "time") return number(v, run.time);
    if (k == "damage") {
        const auto parts = split(v, ',');
        double c[4];
        // Exactly four numbers are wanted. The limit of 1e9 on each keeps it inside a 32-bit int
        // for the casts below, which cut fractions towards zero.
        if (parts.size() != 4) return false;
        for (std::size_t i = 0; i < 4; ++i)
            if (!number(parts[i], c[i]) || std::fabs(c[i]) > 1e9) return false;
        run.damage = zt41_panel::strip::worn::Box{int(c[0]), int(c[1]), int(c[2]), int(c[3])};
        return true;
    }
    if (k.starts_with("readout.")) {
        // 8 is the length of "readout.". What remains is a readout's name, with ".lit" (4
        // characters) after it when the flag is meant: "readout.Width.lit=1" sets the flag of
        // Width and "readout.Width=40" sets its text. The suffix has to go before the lookup,
        // which knows bare names only.
        std::string_view name = k.substr(8);
        const bool lit = name.ends_with(".lit");
        if (lit) name.remove_suffix(4);
        const auto r = readout_named(name);
        if (!r) return false;
        if (lit) return flag(scene.readouts[*r].lit);
        scene.readouts[*r].text = std::string(v);
        return true;
    }
    if (k == "preset.name") {
        scene.preset.name = std::string(v);
        return true;
    }
    if (k == "preset.bar_hover") {
        if (v == "none") {
            scene.preset.bar_hover.reset();
            return true;
        }
        scene.preset.bar_hover = bar_named(v);
        // An unknown name has just emptied the hover and is reported as an error here; "none" is
        // the accepted way to clear it.
        return scene.preset.bar_hover.has_value();
    }
    // Takes the yes-or-no fields only. `preset.name` and `preset.bar_hover` must be tested before
    // this branch, since it would refuse them as unknown flags.
    if (k.starts_with("preset.")) {
        const std::string_view f = k.substr(7);
        st::PresetLine& p = scene.preset;
        bool* b = f == "known" ? &p.known : f == "modified" ? &p.modified : f == "favorite" ? &p.favorite
                  : f == "drawer_open" ? &p.drawer_open : f == "drawer_flag" ? &p.drawer_flag
                  : f == "tall" ? &p.tall : f == "keyboard_shown" ? &p.keyboard_shown : nullptr;
        // `b` is null for an unknown field, and the && keeps it from being dereferenced.
        return b != nullptr && flag(*b);
    }
    // Accepts `none`, `placement`, `voice:G:I`, `bar:NAME` and `readout:NAME`. The number of parts
    // is checked before any part is read, so a short value such as "voice:1" falls to the last
    // else and is refused.
    if (k == "hover") {
        const auto parts = split(v, ':');
        if (v == "none") scene.hover.reset();
        else if (v == "placement") scene.hover = st::StripTarget::placement();
        else if (parts.size() == 3 && parts[0] == "voice") {
            double g = 0, i = 0;
            // Groups run from 0 to 3 and the buttons in a group from 0 to 2. The check comes
            // before the casts to unsigned types.
            if (!number(parts[1], g) || !number(parts[2], i) || g < 0 || g > 3 || i < 0 || i > 2) return false;
            scene.hover = st::StripTarget::voice(static_cast<std::uint8_t>(g), static_cast<std::size_t>(i));
        } else if (parts.size() == 2 && parts[0] == "bar" && bar_named(parts[1])) {
            scene.hover = st::StripTarget::bar_(*bar_named(parts[1]));
        } else if (parts.size() == 2 && parts[0] == "readout" && readout_named(parts[1])) {
            const auto r = static_cast<st::Readout>(*readout_named(parts[1]));
            // A readout's target is made by one of two functions, so the kind must be chosen here:
            // Entropy, Width and Inner become switch readouts and the others plain ones.
            const bool sw = r == st::Readout::Entropy || r == st::Readout::Width || r == st::Readout::Inner;
            scene.hover = sw ? st::StripTarget::switch_readout(r) : st::StripTarget::plain_readout(r);
        } else return false;
        return true;
    }
    if (k == "ring") {
        if (v == "none") scene.ring.reset();
        else if (number(v, d) && d >= 0 && d <= 255) scene.ring = static_cast<std::uint8_t>(d);
        else return false;
        return true;
    }
    if (k == "keyboard") {
        if (v == "on") {
            // A keyboard that is already there keeps its state: after `keyboard.held=60`,
            // `keyboard=on` leaves note 60 held. `keyboard=off` drops that state, and a later `on`
            // starts from a new scene.
            if (!scene.keyboard) scene.keyboard = kb::KeyboardScene{};
            scene.keyboard->worn = worn;
        } else if (v == "off") scene.keyboard.reset();
        else return false;
        return true;
    }
    if (k.starts_with("keyboard.")) {
        // Any `keyboard.` key brings the keyboard in by itself, so `keyboard=on` need not come
        // first. The look is set here as well, since a new KeyboardScene is not told of it
        // otherwise.
        if (!scene.keyboard) {
            scene.keyboard = kb::KeyboardScene{};
            scene.keyboard->worn = worn;
        }
        kb::KeyboardScene& ks = *scene.keyboard;
        const std::string_view f = k.substr(9);
        // A value outside 0 to 255 fails this test, matches none of the names below and ends in
        // the last else, so it is refused and not wrapped by the cast.
        if (f == "lowest" && number(v, d) && d >= 0 && d <= 255) ks.lowest = static_cast<std::uint8_t>(d);
        else if (f == "held") {
            // Each `held` replaces the former set, and "keyboard.held=" releases all notes. A note
            // given twice just sets the same bit again.
            ks.held.reset();
            if (!v.empty())
                for (std::string_view n : split(v, ',')) {
                    if (!number(n, d) || d < 0 || d > 127) return false;
                    ks.held.set(static_cast<std::size_t>(d));
                }
        } else if (f == "pressed") {
            if (v == "up") ks.pressed = kb::KeyHit::octave_up();
            else if (v == "down") ks.pressed = kb::KeyHit::octave_down();
            else if (v == "none") ks.pressed.reset();
            else return false;
        } else return false;
        return true;
    }
    return false;
}

std::string box_text(const std::optional<zt41_panel::strip::worn::Box>& b) {
    if (!b) return "none";
    // Four ints of at most 11 characters each, five signs and the ending zero make 50, so 64 is
    // enough for any box.
    char text[64];
    std::snprintf(text, sizeof text, "(%d,%d,%d,%d)", b->x0, b->y0, b->x1, b->y1);
    return text;
}

// The steady clock does not jump when the system's time is set, so the result cannot be negative.
double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

// Reads all arguments before it computes anything, so `--lowest` applies to each `--hit` and to
// `--shift` wherever it stands on the line. The output order is fixed: the range, the hits in the
// order given, then the shift. Of several `--lowest` or `--shift` options the last one counts.
int keyboard(const std::vector<std::string_view>& args, const Number& number) {
    const char* usage = "keyboard [--lowest N] [--hit X,Y]... [--shift up|down]";
    double lowest = 41;
    std::vector<std::pair<double, double>> hits;
    std::optional<bool> shift;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Each option here takes a value, so a last word without a partner is an error.
        if (i + 1 >= args.size()) return fail(usage);
        // Steps on to the value; from here on the option's name is `args[i - 1]`.
        const std::string_view v = args[++i];
        if (args[i - 1] == "--lowest") {
            // Only whole numbers from 0 to 255 pass, so the cast to uint8_t below changes nothing.
            // A NaN is refused too, as it differs from its own floor.
            if (!number(v, lowest) || lowest < 0 || lowest > 255 || lowest != std::floor(lowest)) return fail(usage);
        } else if (args[i - 1] == "--hit") {
            double x = 0, y = 0;
            if (!pair_of(v, number, x, y)) return fail(usage);
            hits.emplace_back(x, y);
        } else if (args[i - 1] == "--shift" && (v == "up" || v == "down")) {
            shift = v == "up";
        } else {
            return fail(usage);
        }
    }
    const auto low = static_cast<std::uint8_t>(lowest);
    std::printf("range: %s\n", kb::range_text(low).c_str());
    for (const auto& [x, y] : hits) std::printf("hit %g %g: %s\n", x, y, show(kb::hit(low, x, y)).c_str());
    if (shift) std::printf("shifted %s: %d\n", *shift ? "up" : "down", kb::shifted(low, *shift));
    return 0;
}

// Works through the arguments in order, unlike the other commands: `--steps` runs at once with the
// scene and dt as they stand, and later options affect later steps only. `liquid` lives through
// the whole run, so each group of steps goes on from the state the last one left.
int drops(const std::vector<std::string_view>& args, const Number& number) {
    const char* usage = "drops [--set K=V]... --dt T --steps N [--then K=V... --steps N]...";
    st::StripScene scene = st::StripScene::default_();
    zt41_panel::strip::worn::Liquid liquid;
    double dt = 1.0 / 30, t = 0;
    int k = 0;
    bool started = false;
    // Prints one line for the step and then one for each drop. `k` and `t` are captured by
    // reference, so they must be advanced before the call.
    const auto report = [&](bool changed) {
        std::printf("step %d %g: changed %d phase %.6f\n", k, t, changed ? 1 : 0, liquid.phase());
        for (const auto& [n, d] : liquid.drops())
            std::printf("drop %u %.6f %.6f %.6f %.6f\n", n, d.x, d.size, d.lit, d.level);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--then") {
            // Takes each word up to the next one that starts with "--", where `--set` takes just
            // one. Both change the scene in the same way and show nothing until the next
            // `--steps`.
            while (i + 1 < args.size() && !args[i + 1].starts_with("--"))
                if (!set_drops(scene, args[++i], number)) return fail(usage);
            continue;
        }
        if (i + 1 >= args.size()) return fail(usage);
        const std::string_view v = args[++i];
        double d = 0;
        if (a == "--set") {
            if (!set_drops(scene, v, number)) return fail(usage);
        } else if (a == "--dt") {
            // Written as a negated >= so that a NaN is refused too; `dt < 0` would let it pass.
            if (!number(v, dt) || !(dt >= 0)) return fail(usage);
        } else if (a == "--steps") {
            if (!number(v, d) || d < 0 || d > 1e6) return fail(usage);
            if (!started) {
                started = true;
                // Happens once per run, so the first `--steps N` prints N + 1 reports: `--steps 3`
                // gives steps 0 to 3, and a following `--steps 2` gives 4 and 5.
                report(liquid.step(scene, 0)); // the first step, before any time stamp
            }
            for (int n = 0; n < static_cast<int>(d); ++n) {
                ++k;
                t += dt;
                // The liquid moves on by at most 0.1 per step while `t` grows by the full dt: with
                // `--dt 0.25` the printed times are 0.25, 0.5 and so on, but each step passes 0.1.
                report(liquid.step(scene, std::min(dt, 0.1)));
            }
        } else {
            return fail(usage);
        }
    }
    return 0;
}

// Collects the arguments first and then works in a fixed order: all `--set` pairs, the first
// render, one render for each `--then`, the hits, the probes, the check and the PNG. A `--set`
// written after a `--then` therefore still belongs to the first render. One renderer draws all the
// steps, so each builds on the frame before it.
int lower_band(const std::vector<std::string_view>& args, const Number& number) {
    const char* usage = "lower-band --look clean|worn --scale S [--set K=V]... [--then K=V...]... [--hit X,Y]... "
                        "[--probe X,Y]... [--verify] OUT.png";
    std::optional<std::uint8_t> look;
    double scale = 1;
    bool verify = false;
    std::vector<std::string_view> sets;
    std::vector<std::vector<std::string_view>> thens;
    std::vector<std::pair<double, double>> hits, probes;
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--verify") {
            verify = true;
            continue;
        }
        if (a == "--then") {
            thens.emplace_back();
            while (i + 1 < args.size() && !args[i + 1].starts_with("--")) thens.back().push_back(args[++i]);
            // The output file is the last argument, never a K=V.
            if (!thens.back().empty() && thens.back().back().find('=') == std::string_view::npos) {
                // In `--then ring=1 OUT.png` the loop above has taken both words; the last has no
                // '=', so it is moved to `out`. With `--then OUT.png` nothing is left after that,
                // and the step is refused as empty.
                out = std::string(thens.back().back());
                thens.back().pop_back();
            }
            if (thens.back().empty()) return fail(usage);
            continue;
        }
        if (!a.starts_with("--")) {
            out = std::string(a);
            continue;
        }
        if (i + 1 >= args.size()) return fail(usage);
        const std::string_view v = args[++i];
        double x = 0, y = 0;
        if (a == "--look") look = look_of(v);
        else if (a == "--scale" && number(v, scale) && scale >= 0.1 && scale <= 4) {
        } else if (a == "--set") sets.push_back(v);
        else if (a == "--hit" && pair_of(v, number, x, y)) hits.emplace_back(x, y);
        else if (a == "--probe" && pair_of(v, number, x, y)) probes.emplace_back(x, y);
        else return fail(usage);
    }
    // Can be tested only now, since `--look` and the output file may stand anywhere on the line.
    if (!look || out.empty()) return fail(usage);
    // `set_band` puts this into each keyboard scene it makes, so that the keyboard has the look of
    // the panel around it.
    const bool worn = *look == 1;
    st::StripScene scene = st::StripScene::default_();
    BandRun run;
    for (const std::string_view kv : sets)
        if (!set_band(scene, run, worn, kv, number)) {
            std::cerr << kv << ": unknown key or bad value\n";
            return 2;
        }

    // The panel is drawn once. Its frame is what each `render_at` below is given, the one of
    // `--verify` included, so differences between steps come from the scene, the damage and the
    // time alone.
    auto panel = zt41_panel::render::Renderer::with_look(*look, false, scale, 1);
    panel.render(start_scene());
    const canvas::Picture& face = panel.frame();
    // Started before the band's renderer is made, so the first time printed includes its
    // construction. The times of the `--then` steps cover `render_at` only.
    auto t = std::chrono::steady_clock::now();
    zt41_panel::strip::worn::StripRenderer band(scale);
    std::printf("panel %d x %d, band %d x %d\n", face.width(), face.height(), band.frame().width(),
                band.frame().height());
    bool changed = band.render_at(scene, face, run.damage, run.time);
    std::printf("first render_at: %.3f ms, changed %d, damage %s\n", ms_since(t), changed ? 1 : 0,
                box_text(band.damage()).c_str());
    for (const auto& step : thens) {
        // Only the damage is dropped between steps. Scene and time are kept, so a step needs to
        // name just what changes.
        run.damage.reset();
        std::string what;
        for (const std::string_view kv : step) {
            if (!set_band(scene, run, worn, kv, number)) {
                std::cerr << kv << ": unknown key or bad value\n";
                return 2;
            }
            if (!what.empty()) what += ' ';
            what.append(kv);
        }
        t = std::chrono::steady_clock::now();
        changed = band.render_at(scene, face, run.damage, run.time);
        std::printf("then %s: %.3f ms, changed %d, damage %s\n", what.c_str(), ms_since(t), changed ? 1 : 0,
                    box_text(band.damage()).c_str());
    }
    // The hit test takes the coordinates alone, so these lines do not depend on the scene or the
    // scale.
    for (const auto& [x, y] : hits) std::printf("hit %g %g: %s\n", x, y, show(st::hit(x, y)).c_str());

    // The tall face with the band pasted at round(925 s).
    canvas::Picture whole = face;
    // std::round takes halves away from zero: at scale 0.5 the band starts at row 463, from 462.5.
    const int top = static_cast<int>(std::round(925 * scale));
    // Both pictures are flushed because the copy goes straight to their pixel memory, where
    // cairo's pending drawing must have arrived first.
    whole.flush();
    band.frame().flush();
    // Stops at the bottom of the face and copies the narrower of the two widths, 4 bytes to a
    // pixel, so the copy stays inside both pictures when rounding makes their sizes differ.
    for (int y = 0; y < band.frame().height() && y + top < whole.height(); ++y)
        std::memcpy(whole.row(y + top), band.frame().row(y),
                    static_cast<std::size_t>(std::min(whole.width(), band.frame().width())) * 4);
    // Tells cairo that the pixels were changed behind its back, so that it does not go on using
    // anything it has cached of them.
    whole.mark_dirty();
    // Probes are given in unscaled units and read from the picture with the band in it. At scale
    // 1.5, `--probe 10,3` reads pixel (15, 4), since 4.5 is floored.
    for (const auto& [x, y] : probes) {
        const std::uint32_t w =
            whole.pixel(static_cast<int>(std::floor(x * scale)), static_cast<int>(std::floor(y * scale)));
        std::printf("probe %g %g: %u %u %u %u\n", x, y, canvas::red_of(w), canvas::green_of(w), canvas::blue_of(w),
                    canvas::alpha_of(w));
    }
    // Draws the last scene at the last time with a new renderer and compares the frames pixel by
    // pixel. `band` came to this scene through all the steps and their damage, so a difference
    // points to something an earlier step left behind or a partial redraw missed.
    if (verify) {
        zt41_panel::strip::worn::StripRenderer fresh(scale);
        fresh.render_at(scene, face, std::nullopt, run.time);
        fresh.frame().flush();
        long differ = 0;
        int most = 0;
        for (int y = 0; y < band.frame().height(); ++y)
            for (int x = 0; x < band.frame().width(); ++x) {
                const std::uint32_t p = band.frame().pixel(x, y), q = fresh.frame().pixel(x, y);
                if (p == q) continue;
                ++differ;
                // Compares the four 8-bit channels one at a time, so `most` is the largest
                // difference within a single channel: 0x20 against 0x1c counts as 4.
                for (int sh = 0; sh < 32; sh += 8)
                    most = std::max(most, std::abs(int(p >> sh & 0xff) - int(q >> sh & 0xff)));
            }
        std::printf("verify: %ld pixels differ, max difference %d\n", differ, most);
    }
    return write_png(whole, out) ? 0 : 1;
}

// Lays out and draws the dialog over a plain panel background and prints its measures. The moves
// are made in a fixed order, scroll, page, end, whatever their order on the command line.
int notes(const std::vector<std::string_view>& args, const Number& number) {
    const char* usage = "notes --height H --lettering std|large --scale S [--entries N] [--scroll N] [--page +1|-1] "
                        "[--end] [--press X,Y]... [--probe X,Y]... OUT.png";
    double height = 1775, scale = 1, entries = 0, scroll = 0, page = 0;
    bool large = false, end = false;
    std::vector<std::pair<double, double>> presses, probes;
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--end") {
            end = true;
            continue;
        }
        if (!a.starts_with("--")) {
            out = std::string(a);
            continue;
        }
        if (i + 1 >= args.size()) return fail(usage);
        const std::string_view v = args[++i];
        double x = 0, y = 0;
        // The branches with an empty body store their value in the condition itself: `number`
        // writes it, and the range test then decides whether the chain runs on to the usage error.
        if (a == "--height" && number(v, height) && height >= 100 && height <= 1775) {
        } else if (a == "--lettering" && (v == "std" || v == "large")) {
            large = v == "large";
        } else if (a == "--scale" && number(v, scale) && scale > 0 && scale <= 4) {
        } else if (a == "--entries" && number(v, entries) && entries >= 0 && entries <= 10000) {
        } else if (a == "--scroll" && number(v, scroll) && std::fabs(scroll) < 1e15) {
        } else if (a == "--page" && number(v, page) && (page == 1 || page == -1)) {
        } else if (a == "--press" && pair_of(v, number, x, y)) {
            presses.emplace_back(x, y);
        } else if (a == "--probe" && pair_of(v, number, x, y)) {
            probes.emplace_back(x, y);
        } else {
            return fail(usage);
        }
    }
    if (out.empty()) return fail(usage);
    const zt41_panel::fonts::Fonts fonts;
    const auto installed = zt41_plugin::whats_new::current();
    std::array<wn::Section, 3> sections;
    for (std::size_t i = 0; i < 3; ++i)
        sections[i] = {installed.sections[i].heading, installed.sections[i].items};
    // Deals the made-up entries out to the three sections in turn: `--entries 4` adds numbers 1
    // and 4 to the first section, 2 to the second and 3 to the third. Every fourth entry, from the
    // first on, carries a version, which is 0.2.0 or 0.2.4 by turns.
    for (int n = 0; n < static_cast<int>(entries); ++n)
        sections[static_cast<std::size_t>(n % 3)].second.push_back(
            {"Made-up entry " + std::to_string(n + 1) + ": a longer line of text so that some of the entries wrap "
             "onto a second line of the dialog and show how continuation lines line up with the first one.",
             n % 4 == 0 ? std::optional<std::string>("0.2." + std::to_string(n % 8)) : std::nullopt});
    wn::View view(installed.version, "this release", std::move(sections));
    view.fit(fonts, large, height);
    // The argument check keeps the amount below 1e15 either way, well inside int64_t.
    if (scroll != 0) view.scroll(static_cast<std::int64_t>(scroll));
    if (page != 0) view.page(static_cast<int>(page));
    if (end) view.end();
    const auto layout = zt41_panel::art::Layout::measure_in(fonts, large);
    canvas::Picture face = zt41_panel::render::background(0, layout, scale, fonts, nullptr);
    // At least one row is kept: height 100 at scale 0.001 would round to 0.
    const auto rows = static_cast<std::uint32_t>(std::max(1.0, std::round(height * scale)));
    // Cuts the background to the wanted height, but never asks for more rows than it has.
    face = kb::crop(face, 0, 0, static_cast<std::uint32_t>(face.width()),
                    std::min(rows, static_cast<std::uint32_t>(face.height())));
    const auto t0 = std::chrono::steady_clock::now();
    view.draw(face, fonts, scale);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const auto& L = view.layout();
    std::size_t headings = 0;
    for (const auto& l : L.lines) headings += l.first.heading ? 1 : 0;
    std::printf("top %g bottom %g text %g %g\n", L.top, L.bottom, L.text_top, L.text_bottom);
    std::printf("lines %zu headings %zu header %zu\n", L.lines.size(), headings, L.header.size());
    std::printf("end %zu first %zu\n", view.end_index(), view.first());
    if (const auto s = view.shown()) std::printf("shown %zu %zu\n", s->first, s->second);
    if (view.scrolling()) {
        const auto th = view.thumb();
        std::printf("thumb %.3f %.3f track %.3f %.3f\n", th.top, th.length, th.track_top, th.track_bottom);
    }
    std::printf("draw ms %.1f\n", ms);
    // The probes read the pixels directly, so the drawing must have reached memory.
    face.flush();
    for (const auto& [x, y] : probes) {
        const std::uint32_t w = face.pixel(static_cast<int>(std::floor(x * scale)), static_cast<int>(std::floor(y * scale)));
        std::printf("probe %g %g: %u %u %u %u\n", x, y, canvas::red_of(w), canvas::green_of(w), canvas::blue_of(w),
                    canvas::alpha_of(w));
    }
    // The presses work on the view after the face was drawn, so the PNG shows the dialog as it was
    // before them. Each press starts from where the one before left the view.
    for (const auto& [x, y] : presses) {
        const std::size_t before = view.first();
        const bool close = view.press(x, y);
        // `press` reports only whether to close, so paging is read from the movement of the first
        // line. A press that neither closes nor moves the view prints "nothing".
        const char* what = close ? "close" : view.first() < before ? "page up" : view.first() > before ? "page down" : "nothing";
        std::printf("press %g %g: %s\n", x, y, what);
    }
    if (cairo_surface_write_to_png(face.surface(), out.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::cerr << out << ": cannot write\n";
        return 1;
    }
    return 0;
}

} // namespace panel_tool
