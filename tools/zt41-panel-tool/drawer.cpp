// zt41-panel-tool drawer --scene FILE.json [--then FILE.json]... [--scale S]
//   [--hit X,Y]... [--items] [--probe X,Y]... [--verify] OUT.png
//
// A scene file holds the drawer's snapshot by field name; missing fields are
// empty, none, 0 or false.
#include "drawer.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "canvas/picture.hpp"
#include "zt41_panel/presets/drawer_renderer.hpp"

namespace panel_tool {

namespace {

using namespace zt41_panel::presets;
using namespace zt41_panel::presets::drawer;
using json = nlohmann::json;

int usage() {
    std::cerr << "usage: zt41-panel-tool drawer --scene FILE.json [--then FILE.json]... [--scale S] [--hit X,Y]... "
                 "[--items] [--probe X,Y]... [--verify] OUT.png\n";
    // 2 stands for a wrong command line, apart from the 1 that drawer() returns when a scene
    // cannot be read or the PNG cannot be written.
    return 2;
}

// The steady clock never steps back, so a change of the system time cannot make a duration
// negative.
double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A scene file's content is outside input: every value is checked for its
// type; a wrong one is an error naming the field.
struct Reader {
    // Holds the first failure only. The readers below still return a default after a failure, so
    // read_scene can go through the whole file and test this once at the end.
    std::string error;

    // A missing key and a null both give the empty string. The contains test has to come first,
    // because operator[] on a const json object is undefined for a key that is not there. With
    // "message": 5 the comma expression records the failure and still returns an empty string.
    std::string text(const json& j, const char* key) {
        if (!j.contains(key) || j[key].is_null()) return {};
        if (!j[key].is_string()) return fail(key), std::string();
        return j[key].get<std::string>();
    }
    std::size_t index(const json& j, const char* key) {
        if (!j.contains(key) || j[key].is_null()) return 0;
        // The parser stores 3 as unsigned, -1 as signed and 3.0 as floating point, so the last two
        // are refused here rather than converted.
        if (!j[key].is_number_unsigned()) return fail(key), 0;
        return j[key].get<std::size_t>();
    }
    bool flag(const json& j, const char* key) {
        if (!j.contains(key) || j[key].is_null()) return false;
        if (!j[key].is_boolean()) return fail(key), false;
        return j[key].get<bool>();
    }
    // A failure inside the object is reported under the inner key: {"search": {"caret": -1}} names
    // "caret", not "search".
    Field field(const json& j, const char* key) {
        Field f;
        if (!j.contains(key) || j[key].is_null()) return f;
        if (!j[key].is_object()) return fail(key), f;
        f.text = text(j[key], "text");
        f.caret = index(j[key], "caret");
        return f;
    }
    std::optional<std::string_view> origin(const json& j) {
        const std::string o = text(j, "origin");
        if (o.empty()) return std::nullopt;
        // The returned view points at the literal, which lives as long as the program. A view of
        // the local string o would dangle after the return.
        if (o == "EDITED") return "EDITED";
        if (o == "YOURS") return "YOURS";
        fail("origin");
        return std::nullopt;
    }
    void fail(std::string_view key) {
        if (error.empty()) error = "field \"" + std::string(key) + "\" has the wrong type or value";
    }
};

// Reads the form that name_of prints, such as "Row 3" or "MidiAction Learn 2", so a printed hit
// can be used as a scene's "hover". An unknown word, a missing number or one out of range gives
// nullopt.
std::optional<DrawerTarget> target_of(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string kind;
    in >> kind;
    long long a = -1;
    // Takes the next number from the stream on each call. It reads into a signed type so that "-1"
    // can be seen and refused; extraction into an unsigned type would wrap it to a huge index.
    const auto number = [&] { return (in >> a) && a >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(a)) : std::nullopt; };
    if (kind == "UpdateLink") return DrawerTarget::update_link();
    if (kind == "Inert") return DrawerTarget::inert();
    // This kind has a word between its name and its number, so it must be handled before the
    // general number() call below, which would fail on "Learn".
    if (kind == "MidiAction") {
        std::string action;
        in >> action;
        const auto i = number();
        if (!i) return std::nullopt;
        if (action == "Learn") return DrawerTarget::midi_action(MidiAction::Learn, *i);
        if (action == "Cancel") return DrawerTarget::midi_action(MidiAction::Cancel, *i);
        if (action == "Remove") return DrawerTarget::midi_action(MidiAction::Remove, *i);
        return std::nullopt;
    }
    const auto i = number();
    if (!i) return std::nullopt;
    // The limits are tested on the full number before the narrowing cast. Without that, "Field
    // 256" would turn into field 0.
    if (kind == "Field" && *i < 4) return DrawerTarget::field(static_cast<std::uint8_t>(*i));
    if (kind == "Column" && *i < 3) return DrawerTarget::column(static_cast<std::uint8_t>(*i));
    if (kind == "Button" && *i < key_count) return DrawerTarget::button(static_cast<PresetKey>(*i));
    if (kind == "Tag") return DrawerTarget::tag(*i);
    if (kind == "Row") return DrawerTarget::row(*i);
    if (kind == "RowMark") return DrawerTarget::row_mark(*i);
    if (kind == "MidiRow") return DrawerTarget::midi_row(*i);
    return std::nullopt;
}

std::string name_of(const std::optional<DrawerTarget>& t) {
    if (!t) return "none";
    using K = DrawerTarget::Kind;
    // Indexed by the numeric value of MidiAction, so the order here has to follow the order of
    // that enum.
    static constexpr const char* actions[] = {"Learn", "Cancel", "Remove"};
    switch (t->kind) {
    case K::Field: return "Field " + std::to_string(t->byte);
    case K::Column: return "Column " + std::to_string(t->byte);
    case K::Tag: return "Tag " + std::to_string(t->index);
    case K::Row: return "Row " + std::to_string(t->index);
    case K::RowMark: return "RowMark " + std::to_string(t->index);
    case K::Button: return "Button " + std::to_string(t->byte);
    case K::UpdateLink: return "UpdateLink";
    case K::MidiRow: return "MidiRow " + std::to_string(t->index);
    case K::MidiAction:
        return std::string("MidiAction ") + actions[static_cast<int>(t->action)] + " " + std::to_string(t->index);
    case K::Inert: return "Inert";
    }
    return "none";
}

// Builds a scene from one file, or prints one message and returns nullopt. Wrong values do not
// stop the reading at once: the Reader notes the first one, and the scene is thrown away at the
// end.
std::optional<DrawerScene> read_scene(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << path << ": cannot open\n";
        return std::nullopt;
    }
    // The false turns exceptions off: a syntax error comes back as a discarded value, which the
    // next line tests together with a valid document that is not an object.
    const json j = json::parse(file, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        std::cerr << path << ": not a JSON object\n";
        return std::nullopt;
    }
    Reader r;
    DrawerScene s;
    s.search = r.field(j, "search");
    s.edit = r.field(j, "edit");
    s.save_name = r.field(j, "save_name");
    s.save_tags = r.field(j, "save_tags");
    s.message = r.text(j, "message");
    s.tag_scroll = r.index(j, "tag_scroll");
    s.list_scroll = r.index(j, "list_scroll");
    s.total = r.index(j, "total");
    s.favorites_only = r.flag(j, "favorites_only");
    s.yours_only = r.flag(j, "yours_only");
    s.replaces = r.flag(j, "replaces");
    if (j.contains("tags") && !j["tags"].is_null()) {
        if (!j["tags"].is_array()) r.fail("tags");
        else
            for (const json& t : j["tags"]) {
                // Each tag is a pair of name and boolean, such as ["Bass", true]. The size is
                // tested before the elements, so t[0] and t[1] are reached only when both exist.
                if (!t.is_array() || t.size() != 2 || !t[0].is_string() || !t[1].is_boolean()) {
                    r.fail("tags");
                    break;
                }
                s.tags.push_back({t[0].get<std::string>(), t[1].get<bool>()});
            }
    }
    if (j.contains("rows") && !j["rows"].is_null()) {
        if (!j["rows"].is_array()) r.fail("rows");
        else
            for (const json& row : j["rows"]) {
                if (!row.is_object()) {
                    r.fail("rows");
                    break;
                }
                s.rows.push_back(Row{r.text(row, "name"), r.text(row, "tags"), r.origin(row), r.flag(row, "favorite"),
                                     r.flag(row, "current")});
            }
    }
    if (j.contains("update") && !j["update"].is_null()) {
        const json& u = j["update"];
        if (!u.is_object()) r.fail("update");
        else {
            s.update.status = r.text(u, "status");
            s.update.action = r.text(u, "action");
            // Any tone other than 0 is folded to 1, so 5 in the file becomes 1.
            s.update.tone = r.index(u, "tone") != 0 ? 1 : 0;
        }
    }
    // Absent or null leaves s.current unset. An empty object does set it, with empty texts and a
    // false flag, so {} and null are different scenes.
    if (j.contains("current") && j["current"].is_object()) {
        const json& c = j["current"];
        s.current = Current{r.text(c, "name"), r.text(c, "tags"), r.origin(c), r.flag(c, "favorite")};
    } else if (j.contains("current") && !j["current"].is_null()) {
        r.fail("current");
    }
    if (j.contains("midi") && j["midi"].is_object()) {
        const json& m = j["midi"];
        MidiList list;
        if (m.contains("rows") && m["rows"].is_array())
            for (const json& row : m["rows"]) {
                if (!row.is_object()) {
                    r.fail("midi.rows");
                    break;
                }
                list.rows.push_back({r.text(row, "label"), r.text(row, "assignment"), r.flag(row, "learning")});
            }
        list.hint = r.text(m, "hint");
        list.rule = r.text(m, "rule");
        list.status = r.text(m, "status");
        list.scroll = r.index(m, "scroll");
        list.selected = r.index(m, "selected");
        list.tone = r.index(m, "tone") != 0 ? 1 : 0;
        s.midi = std::move(list);
    } else if (j.contains("midi") && !j["midi"].is_null()) {
        r.fail("midi");
    }
    // An empty or missing text means no hover. Any other text has to name a target, and one that
    // target_of refuses makes the whole scene fail.
    if (const std::string hover = r.text(j, "hover"); !hover.empty()) {
        s.hover = target_of(hover);
        if (!s.hover) r.fail("hover");
    }
    // The null test is repeated here because index() returns 0 for a missing value, and 0 is a
    // valid focus. Without it, a scene that names no focus would get field 0.
    if (j.contains("focus") && !j["focus"].is_null()) {
        const std::size_t f = r.index(j, "focus");
        // A value of the wrong type also arrives as 0 and sets the focus, but the error is already
        // recorded and the scene is not returned.
        if (f < 4) s.focus = static_cast<std::uint8_t>(f);
        else r.fail("focus");
    }
    // Names must match exactly. "Delete restorable" is the delete prompt with its flag set; the
    // other names leave the flag false.
    if (const std::string prompt = r.text(j, "prompt"); !prompt.empty()) {
        if (prompt == "Rename") s.prompt = Prompt{Prompt::Kind::Rename, false};
        else if (prompt == "Tags") s.prompt = Prompt{Prompt::Kind::Tags, false};
        else if (prompt == "SaveAs") s.prompt = Prompt{Prompt::Kind::SaveAs, false};
        else if (prompt == "Delete") s.prompt = Prompt{Prompt::Kind::Delete, false};
        else if (prompt == "Delete restorable") s.prompt = Prompt{Prompt::Kind::Delete, true};
        else r.fail("prompt");
    }
    // The one place where the recorded failure takes effect. Every new field has to be read above
    // it, or its errors go unreported.
    if (!r.error.empty()) {
        std::cerr << path << ": " << r.error << "\n";
        return std::nullopt;
    }
    return s;
}

// Splits at the first comma: "12.5,40" gives x = 12.5 and y = 40. On failure x may already have
// been written, so callers must not use the values.
bool point(std::string_view text, const Number& number, double& x, double& y) {
    const auto comma = text.find(',');
    return comma != std::string_view::npos && number(text.substr(0, comma), x) && number(text.substr(comma + 1), y);
}

struct Diff {
    long count = 0;
    int max = 0;
    // The box starts inside out, so the first differing pixel sets all four edges through min and
    // max. x1 and y1 lie one past the last differing pixel. With a count of 0 the box means
    // nothing.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};

Diff compare(const canvas::Picture& a, const canvas::Picture& b) {
    Diff d;
    if (a.width() != b.width() || a.height() != b.height()) {
        // -1 marks pictures of different sizes, which have no pixel by pixel comparison; a real
        // count is never negative.
        d.count = -1;
        return d;
    }
    // Both pictures are flushed before their rows are read directly, so that drawing still pending
    // is in the pixel memory.
    a.flush();
    b.flush();
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const std::uint32_t p = a.row(y)[x], q = b.row(y)[x];
            if (p == q) continue;
            ++d.count;
            // Compares the four bytes of the pixel one at a time and keeps the largest distance.
            // For 0xff102030 and 0xff102234 the distances are 4, 2, 0 and 0, so max becomes 4. The
            // casts to int keep the subtraction signed.
            for (int shift = 0; shift < 32; shift += 8)
                d.max = std::max(d.max, std::abs(static_cast<int>((p >> shift) & 0xff) - static_cast<int>((q >> shift) & 0xff)));
            // A single differing pixel at 5,7 gives the box 5,7,6,8.
            d.x0 = std::min(d.x0, x), d.y0 = std::min(d.y0, y), d.x1 = std::max(d.x1, x + 1), d.y1 = std::max(d.y1, y + 1);
        }
    return d;
}

} // namespace

// Renders the first scene, then each --then scene on the same renderer, and keeps the last one as
// the current scene. Hits, items, probes and the verification all refer to that last scene,
// wherever their options stood on the command line. The PNG is its frame.
int drawer(const std::vector<std::string_view>& args, const Number& number) {
    std::string scene_path, out;
    std::vector<std::string> then;
    std::vector<std::pair<double, double>> hits, probes;
    double scale = 1.0;
    bool items = false, verify = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // An option that needs a value but stands last matches no branch that takes one. It starts
        // with "--", so it cannot pass as the output name either and ends in usage().
        const bool has_value = i + 1 < args.size();
        if (a == "--scene" && has_value) {
            scene_path = args[++i];
        } else if (a == "--then" && has_value) {
            then.emplace_back(args[++i]);
        } else if (a == "--scale" && has_value) {
            // Written as !(scale > 0) so that a NaN is refused too.
            if (!number(args[++i], scale) || !(scale > 0) || scale > 8) return usage();
        } else if ((a == "--hit" || a == "--probe") && has_value) {
            double x = 0, y = 0;
            if (!point(args[++i], number, x, y)) return usage();
            (a == "--hit" ? hits : probes).push_back({x, y});
        } else if (a == "--items") {
            items = true;
        } else if (a == "--verify") {
            verify = true;
        } else if (!a.starts_with("--") && out.empty()) {
            out = a;
        } else {
            return usage();
        }
    }
    if (scene_path.empty() || out.empty()) return usage();
    auto scene = read_scene(scene_path);
    if (!scene) return 1;

    auto t0 = std::chrono::steady_clock::now();
    const Pictures pictures = Pictures::load();
    const double load_ms = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    const canvas::Picture still = make_still(pictures, scale);
    const double still_ms = ms_since(t0);
    // The clock starts before the constructor, so the first render time includes setting up the
    // renderer. The renderer gets only the scale; the pictures and the still above are made for
    // their own timings and size.
    t0 = std::chrono::steady_clock::now();
    DrawerRenderer renderer(scale);
    renderer.render(*scene);
    const double first_ms = ms_since(t0);
    std::printf("still %d x %d\n", still.width(), still.height());
    std::printf("load %.1f ms, still %.1f ms, first render %.1f ms\n", load_ms, still_ms, first_ms);

    for (const std::string& path : then) {
        auto next = read_scene(path);
        if (!next) return 1;
        // Taken before the clock starts, so holding on to the earlier frame is not counted in the
        // render time.
        const canvas::Picture before = renderer.frame();
        t0 = std::chrono::steady_clock::now();
        const bool changed = renderer.render(*next);
        const double ms = ms_since(t0);
        // The pixels are compared whatever render() returned, so the printed line shows its answer
        // next to what really changed.
        const Diff d = compare(before, renderer.frame());
        std::printf("then %s: %.3f ms, changed %s, changed pixels ", path.c_str(), ms, changed ? "true" : "false");
        if (d.count == 0) std::printf("none\n");
        else std::printf("(%d,%d,%d,%d)\n", d.x0, d.y0, d.x1, d.y1);
        // Has to follow each render, because the hit tests, the items and the verification below
        // read this scene and must match the frame.
        scene = std::move(next);
    }
    // Hit points go to drawer_hit without the scale, while the probes further down are pixels of
    // the scaled frame.
    for (const auto& [x, y] : hits) std::printf("hit %g %g: %s\n", x, y, name_of(drawer_hit(*scene, x, y)).c_str());
    if (items) {
        // Indexed by screen number up to screen_count, so it needs one name for each screen, in
        // the order of screen_items.
        static constexpr const char* names[] = {"search", "tags", "list", "status"};
        const auto all = screen_items(*scene);
        for (std::size_t w = 0; w < screen_count; ++w)
            for (const Item& i : all[w])
                std::printf("item %s %zu %zu %g %s |%s|\n", names[w], i.x, i.y, static_cast<double>(i.level),
                            i.ink == Ink::Pale ? "Pale" : "Amber", i.text.c_str());
    }
    const canvas::Picture& frame = renderer.frame();
    for (const auto& [x, y] : probes) {
        // The range is tested on the doubles, so -0.5 counts as outside instead of being cut to
        // pixel 0, while 10.9 reads pixel 10. A point outside the frame prints four zeros.
        const std::uint32_t p = (x >= 0 && y >= 0 && x < frame.width() && y < frame.height())
                                    ? frame.pixel(static_cast<int>(x), static_cast<int>(y))
                                    : 0;
        std::printf("probe %g %g: %u %u %u %u\n", x, y, canvas::red_of(p), canvas::green_of(p), canvas::blue_of(p),
                    canvas::alpha_of(p));
    }
    if (verify) {
        // A new renderer draws the last scene from nothing. Anything that the step by step renders
        // left behind in the frame shows up as a difference.
        DrawerRenderer fresh(scale);
        fresh.render(*scene);
        const Diff d = compare(frame, fresh.frame());
        std::printf("verify: %ld pixels differ, max difference %d\n", d.count, d.max);
    }
    return write_png(frame, out) ? 0 : 1;
}

} // namespace panel_tool
