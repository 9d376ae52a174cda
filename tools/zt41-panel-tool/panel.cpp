// The `panel` and `quality` commands of zt41-panel-tool: the whole main panel
// through the renderer with timings, change counts, damage and pixel probes,
// and the QUALITY window alone in any state.
#include "panel.hpp"
#include "face.hpp"

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "zt41_panel/controls.hpp"
#include "zt41_panel/learn.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/ultra.hpp"

namespace panel_tool {

namespace {

namespace render = zt41_panel::render;
namespace ultra = zt41_panel::ultra;
namespace controls = zt41_panel::controls;
namespace learn = zt41_panel::learn;

// Separate from the usage text in main.cpp: this one lists only `panel` and `quality`, together
// with the fields of a state file. The keys named here have to be kept in step by hand with
// apply() and apply_state(). It returns 2 so that callers can end with `return usage();`.
int usage() {
    std::cerr << "usage:\n"
                 "  zt41-panel-tool panel --look clean|worn --lettering std|large --scale S [--factor F] "
                 "[--state FILE.json] [--set K=V]... [--then K=V]... [--probe X,Y]... OUT.png\n"
                 "    K: a parameter id, or overload, power, pitch, mod, lo, hi, ultra, hidden, level, run, frame,\n"
                 "       sleep, wheel_angle, ultra_time, double_inactive, voices_inactive, ringed\n"
                 "    FILE.json: an object with any of values ({id: v} or 55 numbers), wheels [pitch, mod],\n"
                 "       overload, power, double_inactive, voices_inactive, ringed (id or row, null for none),\n"
                 "       opening {lo, hi, ultra, hidden, level, run, frame, sleep, wheel_angle, ultra_time},\n"
                 "       tip {text, x, y}, note {x, y, size, lines [[text, plain|accent|muted|gold]]},\n"
                 "       menu {x, y, size, title, items [[text, enabled]], headings [i], checked [i], hovered i}\n"
                 "  zt41-panel-tool quality --look clean|worn --window lo|hi|ultra --x X [--level L] [--time T] "
                 "[--run R] [--sleep S] [--scale S] [--frames N DIR] OUT.png\n";
    return 2;
}

// The result is in milliseconds, as the std::milli period says, and that is what the "ms" labels
// in panel() print. The steady clock is used because it cannot jump when the system time is set.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Opens the window QUALITY's value selects (0 LO, 0.5 HI, 1 ULTRA) to x.
void open_window(ultra::Opening& o, double quality, double x) {
    // All three are cleared first, so at most one window is open afterwards, whatever was open
    // before.
    o.lo = o.hi = o.ultra = 0;
    // Doubling and rounding maps the value to the nearest of three positions: a product of 0.4
    // gives 0 and opens LO, 0.6 gives 1 and opens HI, and 2 opens ULTRA.
    const int p = static_cast<int>(std::round(zt41_panel::art::unit(quality) * 2));
    (p == 0 ? o.lo : p == 1 ? o.hi : o.ultra) = x;
}

// Applies one K=V to the scene; false for an unknown key or a bad number.
bool apply(render::Scene& s, std::string_view kv, const Number& number) {
    // Splits at the first '='. A second one stays in the value and makes number() refuse it. The
    // value is parsed before the key is looked up, so nothing in the scene changes when either the
    // number or the key is bad.
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view k = kv.substr(0, eq);
    double v = 0;
    if (!number(kv.substr(eq + 1), v)) return false;
    // Control ids are tried before the scene keys below, so an id spelled like one of those keys
    // would win. The value is stored without a range check.
    if (const auto row = controls::index(k)) {
        s.values[*row] = v;
        // Setting quality also opens its window fully and closes the others, so the order of
        // changes matters. `quality=1` followed by `ultra=0.4` leaves ULTRA at 0.4, while the
        // reverse order leaves it at 1.
        if (k == "quality") open_window(s.opening, v, 1);
        return true;
    }
    ultra::Opening& o = s.opening;
    // Flags count any nonzero number as true. For `frame` the sign is dropped and the number
    // wrapped below 256 so that it fits the byte: 260 gives 4 and -3 gives 3.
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
        // A negative number removes the ring. Others are capped at a million before the cast, so a
        // huge value cannot overflow the row type, and the fraction is dropped: 12.7 means row 12.
        if (v < 0) s.ringed.reset();
        else s.ringed = static_cast<std::size_t>(std::min(v, 1e6));
    } else return false;
    return true;
}

using json = nlohmann::json;
using Checked = std::expected<void, std::string>;

// A finite number from a JSON value (a state file is outside input: a
// non-number or a number that overflowed to infinity is refused).
std::expected<double, std::string> finite(const json& v, std::string_view what) {
    // Integers and fractions both pass, but true, false, null and numbers in quotes are refused.
    // `what` becomes the start of the message, so callers pass the name the user wrote in the
    // file.
    if (!v.is_number()) return std::unexpected(std::string(what) + ": not a number");
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::unexpected(std::string(what) + ": not a finite number");
    return d;
}

// A text size in panel units: positive and not absurd.
std::expected<double, std::string> text_size(const json& o, double fallback, std::string_view what) {
    // An absent size takes the fallback as it is, without the range check below. A size that is
    // present must be valid: 0, 1000.5 and null are all refused rather than replaced.
    if (!o.contains("size")) return fallback;
    const auto v = finite(o["size"], what);
    if (!v) return v;
    if (!(*v > 0 && *v <= 1000)) return std::unexpected(std::string(what) + ": size must lie in (0, 1000]");
    return *v;
}

// A required field can be fetched with a null default, which fails here. That is how a tip without
// text is refused, while a menu title defaults to an empty string and passes.
std::expected<std::string, std::string> text_of(const json& v, std::string_view what) {
    if (!v.is_string()) return std::unexpected(std::string(what) + ": not a string");
    return v.get<std::string>();
}

// A list of item indices below a count.
std::expected<std::vector<std::size_t>, std::string> indices(const json& v, std::size_t count, std::string_view what) {
    std::vector<std::size_t> out;
    if (!v.is_array()) return std::unexpected(std::string(what) + ": not a list");
    for (const json& i : v) {
        // The JSON library stores whole numbers without a sign as unsigned, so -1 and 2.0 are
        // refused before the comparison. With a count of 3 the indices 0 to 2 pass, and with a
        // count of 0 none do. Order and duplicates are kept as given.
        if (!i.is_number_unsigned() || i.get<std::uint64_t>() >= count)
            return std::unexpected(std::string(what) + ": not an item index");
        out.push_back(static_cast<std::size_t>(i.get<std::uint64_t>()));
    }
    return out;
}

// Sets every Scene field the JSON object names; the others keep their value
// (values by id change only the controls named; opening, tip, note and menu
// are replaced as a whole, null removing the last three).
// Tip, note and menu sizes default to the renderer's tip size (12 device
// pixels, 15 with large lettering).
Checked apply_state(render::Scene& s, const json& j, double default_size) {
    // Fields are applied one after another and the first error stops the work, with earlier fields
    // already written to the scene. A caller must therefore drop the scene on failure, as panel()
    // does by exiting.
    if (!j.is_object()) return std::unexpected("the state is not a JSON object");
    static constexpr std::string_view known[] = {"values", "wheels", "overload", "power", "double_inactive",
                                                 "voices_inactive", "ringed", "opening", "tip", "note", "menu"};
    // Names are checked before any field is applied, so a misspelt one is reported with the scene
    // still untouched. A new field has to be added to `known` as well as handled below.
    for (const auto& [k, v] : j.items())
        if (std::find(std::begin(known), std::end(known), k) == std::end(known))
            return std::unexpected("unknown field " + k);
    // Writes to `out` only after the check has passed, so a refused value leaves the old one in
    // place.
    const auto number_into = [](const json& v, double& out, std::string_view what) -> Checked {
        const auto d = finite(v, what);
        if (!d) return std::unexpected(d.error());
        out = *d;
        return {};
    };
    // Only JSON true and false are accepted. The 0 and 1 that apply() takes for the same flags are
    // errors in a state file.
    const auto flag_into = [](const json& v, bool& out, std::string_view what) -> Checked {
        if (!v.is_boolean()) return std::unexpected(std::string(what) + ": not true or false");
        out = v.get<bool>();
        return {};
    };
    // A note's or menu's point and text size.
    const auto place = [&](const json& o, double& x, double& y, double& size, const std::string& what) -> Checked {
        // The default is itself a json value, so value() hands back whatever the file holds and
        // number_into() can report a wrong type. With a plain number as default the library would
        // convert the field and throw on a string.
        if (auto c = number_into(o.value("x", json(0)), x, what + " x"); !c) return c;
        if (auto c = number_into(o.value("y", json(0)), y, what + " y"); !c) return c;
        const auto sized = text_size(o, default_size, what);
        if (!sized) return std::unexpected(sized.error());
        size = *sized;
        return {};
    };
    if (j.contains("values")) {
        const json& v = j["values"];
        if (v.is_array()) {
            // The list form is positional, one number per row of the controls table, so its length
            // must match exactly. The object form below may name as few controls as it likes.
            if (v.size() != controls::count) return std::unexpected("values: not " + std::to_string(controls::count) + " numbers");
            for (std::size_t i = 0; i < controls::count; ++i)
                if (auto c = number_into(v[i], s.values[i], "values"); !c) return c;
        } else if (v.is_object()) {
            // Only the value is set here, even for quality. The window follows the `opening`
            // field, whereas the same id given to apply() would also call open_window().
            for (const auto& [id, x] : v.items()) {
                const auto row = controls::index(id);
                if (!row) return std::unexpected("values: unknown control " + id);
                if (auto c = number_into(x, s.values[*row], id); !c) return c;
            }
        } else {
            return std::unexpected("values: neither a list nor an object");
        }
    }
    if (j.contains("wheels")) {
        const json& w = j["wheels"];
        if (!w.is_array() || w.size() != 2) return std::unexpected("wheels: not two numbers");
        for (std::size_t i = 0; i < 2; ++i)
            if (auto c = number_into(w[i], s.wheels[i], "wheels"); !c) return c;
    }
    if (j.contains("overload"))
        if (auto c = number_into(j["overload"], s.overload, "overload"); !c) return c;
    if (j.contains("power"))
        if (auto c = flag_into(j["power"], s.power, "power"); !c) return c;
    if (j.contains("double_inactive"))
        if (auto c = flag_into(j["double_inactive"], s.double_inactive, "double_inactive"); !c) return c;
    if (j.contains("voices_inactive"))
        if (auto c = flag_into(j["voices_inactive"], s.voices_inactive, "voices_inactive"); !c) return c;
    if (j.contains("ringed")) {
        const json& r = j["ringed"];
        // Null clears the ring, a string is looked up as a control id, and a whole number is taken
        // as a row. A negative number is refused here, while apply() reads it as "no ring".
        if (r.is_null()) s.ringed.reset();
        else if (r.is_string()) {
            const auto row = controls::index(r.get<std::string>());
            if (!row) return std::unexpected("ringed: unknown control " + r.get<std::string>());
            s.ringed = *row;
        } else if (r.is_number_unsigned()) {
            // Rows of 55 or more are kept: the renderer draws no ring for them.
            s.ringed = static_cast<std::size_t>(std::min<std::uint64_t>(r.get<std::uint64_t>(), 1000000));
        } else {
            return std::unexpected("ringed: neither a control id, a row nor null");
        }
    }
    if (j.contains("opening")) {
        const json& o = j["opening"];
        if (!o.is_object()) return std::unexpected("opening: not an object");
        // The window's state is set as a whole: fields not named are 0.
        s.opening = {};
        ultra::Opening& w = s.opening;
        // Pairs each numeric field's name with its address, so that one loop can fill any of them.
        // The pointers lead into s.opening, which was reset just above and is not replaced
        // afterwards.
        const std::pair<std::string_view, double*> numbers[] = {
            {"lo", &w.lo},       {"hi", &w.hi},       {"ultra", &w.ultra},           {"level", &w.level},
            {"run", &w.run},     {"sleep", &w.sleep}, {"wheel_angle", &w.wheel_angle}, {"ultra_time", &w.ultra_time}};
        for (const auto& [k, v] : o.items()) {
            // The flag carries the match out of the inner loop, where a `continue` would only move
            // on to the next table entry. Without it a known numeric field would go on to the
            // unknown-field error.
            bool done = false;
            for (const auto& [name, field] : numbers)
                if (k == name) {
                    if (auto c = number_into(v, *field, name); !c) return c;
                    done = true;
                }
            if (done) continue;
            if (k == "hidden") {
                if (auto c = flag_into(v, w.hidden, "hidden"); !c) return c;
            } else if (k == "frame") {
                // Stricter than apply(), which wraps any number into a byte: here only whole
                // numbers from 0 to 7 are taken.
                if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 7) return std::unexpected("frame: not 0 to 7");
                w.frame = static_cast<std::uint8_t>(v.get<std::uint64_t>());
            } else {
                return std::unexpected("opening: unknown field " + k);
            }
        }
    }
    if (j.contains("tip")) {
        const json& t = j["tip"];
        if (t.is_null()) s.tip.reset();
        else {
            if (!t.is_object()) return std::unexpected("tip: not an object");
            // Built in a local and moved into the scene once every field has passed, so an error
            // leaves the previous tip in place. The note and the menu below are handled the same
            // way.
            render::Tip tip;
            const auto text = text_of(t.value("text", json()), "tip text");
            if (!text) return std::unexpected(text.error());
            tip.text = *text;
            if (auto c = number_into(t.value("x", json(0)), tip.x, "tip x"); !c) return c;
            if (auto c = number_into(t.value("y", json(0)), tip.y, "tip y"); !c) return c;
            s.tip = std::move(tip);
        }
    }
    if (j.contains("note")) {
        const json& n = j["note"];
        if (n.is_null()) s.note.reset();
        else {
            if (!n.is_object()) return std::unexpected("note: not an object");
            learn::Note note;
            if (auto c = place(n, note.x, note.y, note.size, "note"); !c) return c;
            // A note without `lines` gets an empty list and is still valid.
            const json lines = n.value("lines", json::array());
            if (!lines.is_array()) return std::unexpected("note lines: not a list");
            for (const json& l : lines) {
                // Each line is a list of one or two entries. With one, the tone stays plain; an
                // empty list or a third entry is an error.
                if (!l.is_array() || l.empty() || l.size() > 2) return std::unexpected("note line: not [text, tone]");
                const auto text = text_of(l[0], "note line");
                if (!text) return std::unexpected(text.error());
                learn::Tone tone = learn::Tone::Plain;
                if (l.size() == 2) {
                    // A tone that is not a string becomes an empty string, which matches none of
                    // the names and ends in the same error as an unknown tone.
                    const std::string t = l[1].is_string() ? l[1].get<std::string>() : std::string();
                    if (t == "plain") tone = learn::Tone::Plain;
                    else if (t == "accent") tone = learn::Tone::Accent;
                    else if (t == "muted") tone = learn::Tone::Muted;
                    else if (t == "gold") tone = learn::Tone::Gold;
                    else return std::unexpected("note line: tone is not plain, accent, muted or gold");
                }
                note.lines.emplace_back(*text, tone);
            }
            s.note = std::move(note);
        }
    }
    if (j.contains("menu")) {
        const json& m = j["menu"];
        if (m.is_null()) s.menu.reset();
        else {
            if (!m.is_object()) return std::unexpected("menu: not an object");
            learn::Menu menu;
            if (auto c = place(m, menu.x, menu.y, menu.size, "menu"); !c) return c;
            const auto title = text_of(m.value("title", json("")), "menu title");
            if (!title) return std::unexpected(title.error());
            menu.title = *title;
            const json items = m.value("items", json::array());
            if (!items.is_array()) return std::unexpected("menu items: not a list");
            for (const json& it : items) {
                if (!it.is_array() || it.empty() || it.size() > 2) return std::unexpected("menu item: not [text, enabled]");
                const auto text = text_of(it[0], "menu item");
                if (!text) return std::unexpected(text.error());
                // An item is enabled unless its second entry says otherwise: ["Copy"] can be
                // chosen, ["Copy", false] cannot.
                bool enabled = true;
                if (it.size() == 2)
                    if (auto c = flag_into(it[1], enabled, "menu item enabled"); !c) return c;
                menu.items.emplace_back(*text, enabled);
            }
            // The index fields have to be read after the items, because they are checked against
            // menu.items.size(). With three items, 2 names the last and 3 is refused.
            if (m.contains("headings")) {
                auto h = indices(m["headings"], menu.items.size(), "menu headings");
                if (!h) return std::unexpected(h.error());
                menu.headings = std::move(*h);
            }
            if (m.contains("checked")) {
                auto c = indices(m["checked"], menu.items.size(), "menu checked");
                if (!c) return std::unexpected(c.error());
                menu.checked = std::move(*c);
            }
            if (m.contains("hovered") && !m["hovered"].is_null()) {
                // The single index is wrapped in a one-element list to reuse the checks of
                // indices(). Success therefore means exactly one entry, and front() is valid.
                auto h = indices(json::array({m["hovered"]}), menu.items.size(), "menu hovered");
                if (!h) return std::unexpected(h.error());
                menu.hovered = h->front();
            }
            s.menu = std::move(menu);
        }
    }
    return {};
}

// Reads a state file into the scene; errors as "path: error".
Checked read_state(render::Scene& s, const std::string& path, double default_size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(path + ": cannot be opened");
    std::ostringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off, so bad text, an empty file included, comes back as a
    // discarded value that the next line tests for.
    const json j = json::parse(text.str(), nullptr, false);
    if (j.is_discarded()) return std::unexpected(path + ": not valid JSON");
    if (auto c = apply_state(s, j, default_size); !c) return std::unexpected(path + ": " + c.error());
    return {};
}

// Finishes a line that the caller has begun. With no damaged rectangles only the line break is
// printed.
void print_damage(const render::Renderer& r) {
    for (const render::Damage& d : r.damage()) std::printf(" (%d,%d,%d,%d)", d.x0, d.y0, d.x1, d.y1);
    std::printf("\n");
}

} // namespace

// The scene that panel() starts from before any state file or --set. Pitch is centred both as a
// control value and as a wheel, power is on, and quality 0 opens the LO window fully. The lookup
// is dereferenced unchecked, so the controls table must keep the id "pitch_wheel".
render::Scene start_scene() {
    render::Scene scene;
    scene.values[*controls::index("pitch_wheel")] = 0.5;
    scene.wheels = {0.5, 0};
    scene.power = true;
    open_window(scene.opening, 0, 1);
    return scene;
}

// The scene is built in layers: the starting scene, then the state file, then each --set in order.
// After the first render each --then changes the same scene and renders again, so the probes and
// the PNG show the result of the last change.
int panel(const std::vector<std::string_view>& args, const Number& number) {
    std::optional<std::uint8_t> look;
    std::optional<bool> large;
    double scale = 1, factor = 1;
    std::vector<std::string_view> sets, thens;
    std::vector<std::pair<int, int>> probes;
    std::string out, state;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // An option that lacks its value matches none of the branches and falls to the last ones,
        // where its leading dashes lead to usage(). A second --state ends there as well, since
        // `state` is no longer empty.
        const bool has = i + 1 < args.size();
        if (a == "--look" && has) look = look_of(args[++i]);
        else if (a == "--state" && has && state.empty()) state = args[++i];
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
            // The bound keeps both numbers within the range of int before the casts. Fractions are
            // cut towards zero, so 12.9 probes pixel 12.
            if (comma == std::string_view::npos || !number(p.substr(0, comma), x) || !number(p.substr(comma + 1), y) ||
                std::abs(x) > 1e9 || std::abs(y) > 1e9)
                return usage();
            probes.emplace_back(static_cast<int>(x), static_cast<int>(y));
        } else if (out.empty() && !a.starts_with("--")) out = a;
        else return usage();
    }
    // `look` and `large` are optionals so that a missing option can be told from a chosen one. A
    // look that look_of() does not know is empty too and is caught here.
    if (!look || !large || !(scale >= 0.1 && scale <= 4) || !(factor > 0 && factor <= 8) || out.empty())
        return usage();

    render::Scene scene = start_scene();
    // Text sizes in the file are in panel units, so the default in device pixels is divided by the
    // scale. Standard lettering with factor 1 at scale 2 gives 12 / 2 = 6 units, which are drawn
    // as 12 pixels again.
    if (!state.empty())
        if (const auto read = read_state(scene, state, (*large ? 15.0 : 12.0) * factor / scale); !read) {
            std::cerr << read.error() << "\n";
            return 2;
        }
    // Applied before the renderer is created, so a bad key ends the run before any drawing is
    // done.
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
        // Each change is checked only when its turn comes. A bad one ends the run after the
        // earlier ones have been drawn and reported, and no PNG is written.
        if (!apply(scene, kv, number)) {
            std::cerr << kv << ": unknown key or bad value\n";
            return 2;
        }
        t = std::chrono::steady_clock::now();
        // The result is stored before printing because the order in which function arguments are
        // evaluated is unspecified. With the call inside printf, the time and the layer count
        // could be read before the render had run.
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

// Draws the whole panel with only the window's state varied and cuts out the area around the
// window. The same crop serves OUT.png and the numbered frames, and the figures of the window's
// look are printed in between.
int quality(const std::vector<std::string_view>& args, const Number& number) {
    std::optional<std::uint8_t> look;
    std::optional<int> window;
    // x starts at -1, outside the accepted 0 to 1, so leaving out --x fails the check after the
    // loop. The other numbers start at usable defaults.
    double x = -1, level = 0, time = 0, run = 0, sleep = 0, scale = 2, frames = 0;
    std::string dir, out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool has = i + 1 < args.size();
        bool ok = true;
        if (a == "--look" && has) look = look_of(args[++i]);
        else if (a == "--window" && has) {
            const std::string_view w = args[++i];
            // An unknown name becomes -1 and is refused together with the other range checks
            // below.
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
    // At most 1000 frames are allowed, numbered 000 to 999, so the three digits in the file names
    // suffice and the names sort in order.
    if (!look || !window || *window < 0 || !(x >= 0 && x <= 1) || !(scale >= 0.1 && scale <= 8) ||
        !(frames >= 0 && frames <= 1000) || out.empty())
        return usage();

    render::Scene scene;
    scene.values[*controls::index("pitch_wheel")] = 0.5;
    // Turns the window number back into a control value: 0, 1 and 2 give 0, 0.5 and 1, the
    // positions that open_window() rounds to.
    scene.values[*controls::index("quality")] = *window / 2.0;
    scene.wheels = {0.5, 0};
    scene.power = true;
    // A reference into the scene, so later changes to `o` are what crop() draws next.
    ultra::Opening& o = scene.opening;
    open_window(o, *window / 2.0, x);
    o.level = level;
    o.run = run;
    o.sleep = sleep;
    o.ultra_time = time;
    render::Renderer r = render::Renderer::with_look(*look, false, scale, 1);
    // Captures by reference and renders on each call, so it shows the scene as it stands at that
    // moment.
    const auto crop = [&](const std::string& path) {
        r.render(scene);
        // Half the side of the square cut-out: at scale 2 it is 180 pixels, which makes a picture
        // of 360 by 360.
        const int half = static_cast<int>(std::ceil(90 * scale));
        const int cx = static_cast<int>(std::round(ultra::centre_x * scale)),
                  cy = static_cast<int>(std::round(ultra::centre_y * scale));
        auto piece = canvas::Picture::make(2 * half, 2 * half);
        if (!piece) return false;
        // The offset moves the window's centre to the middle of the piece. If cx were 400 at scale
        // 2, the frame would shift by 180 - 400 = -220 and column 400 would land on 180.
        render::put(*piece, r.frame(), half - cx, half - cy, 1.0f);
        return write_png(*piece, path);
    };
    const ultra::Look l = ultra::look(o.progress());
    std::printf("iris %.6f\npop %.6f\nsettle %.6f\nlamp %.6f\n", l.iris, l.pop, l.settle, l.lamp);
    // Streaks are listed only for the worn look with the ULTRA window. The loop reads the second
    // layer and picks the Streaks out of its drawn parts, passing over the other kinds; `shown`
    // stays 0 when there are none.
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
    // Written before the loop changes the opening, so OUT.png shows the state given on the command
    // line.
    if (!crop(out)) return 1;
    if (frames > 0) {
        std::error_code ec;
        // This form reports through `ec` instead of throwing, and a directory that already exists
        // is no error.
        std::filesystem::create_directories(dir, ec);
        // The count is cut to a whole number, so 2.7 writes two frames.
        for (int n = 0; n < static_cast<int>(frames); ++n) {
            // The time advances by a thirtieth per frame from the given start, so frame 15 lies
            // 0.5 after it.
            o.ultra_time = time + n / 30.0;
            // The angle grows by 6 per frame and wraps at 360, so a turn takes 60 frames and frame
            // 61 is back at 6.
            o.wheel_angle = std::fmod(n * 6.0, 360.0);
            // Cycles through 0 to 7, the same range a state file may set: frame 9 gets 1.
            o.frame = static_cast<std::uint8_t>(n % 8);
            char name[32];
            // The name carries its own leading slash, so it can be appended straight to the
            // directory.
            std::snprintf(name, sizeof name, "/frame-%03d.png", n);
            if (!crop(dir + name)) return 1;
        }
    }
    return 0;
}

} // namespace panel_tool
