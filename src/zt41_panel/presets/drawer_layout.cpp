/*
 * Turns a point of the drawer into the thing under it. `drawer_hit` rejects points outside, tries
 * the keys, then finds the window and converts units into dot coordinates, from which `list_hit`,
 * `midi_hit` and `status_hit` work out line and character. An open MIDI list takes over the list
 * window and silences the tags and the prompt's fields. Row and tag indices come from the scene's
 * scroll positions and are checked against its lists, so nothing is remembered between calls.
 */
#include "zt41_panel/presets/drawer_layout.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "kelmer_materials/utf8.hpp"

namespace zt41_panel::presets::drawer {

namespace {

constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();

// Stops at size_max instead of wrapping, so that a huge scroll position fails the caller's bounds
// check rather than landing on an early row.
std::size_t add(std::size_t a, std::size_t b) noexcept { return a > size_max - b ? size_max : a + b; }

// floor(v) for a finite v already known to lie in 0..limit.
std::size_t small_index(double v) noexcept { return static_cast<std::size_t>(std::floor(v)); }

// The line of a window whose lines start at dot row `top` and are `pitch`
// rows apart; none when the point lies above the first line or past `last`.
std::optional<std::size_t> line_of(double d, double top, double pitch, double last) noexcept {
    const double line = std::floor((d - top + 0.5) / pitch);
    // The negated test also turns NaN away, and both limits are settled before the value is
    // converted to an integer.
    if (!(line >= 0.0) || line > last) return std::nullopt;
    return small_index(line);
}

// The character column of dot column d when text starts at dot column
// `start`; none left of the first cell.
std::optional<double> column_of(double d, double start) noexcept {
    // Cells are 6 dots wide and also begin half a dot early. There is no upper limit here, which
    // is why the column stays a double and callers compare it with their own ranges.
    const double q = (d - start + 0.5) / 6;
    if (!(q >= 0.0)) return std::nullopt;
    return std::floor(q);
}

} // namespace

std::vector<Span> midi_spans(bool assigned, bool learning) {
    std::vector<std::pair<MidiAction, std::string_view>> actions;
    if (learning)
        actions = {{MidiAction::Cancel, "CANCEL"}};
    else if (assigned)
        actions = {{MidiAction::Remove, "REMOVE"}, {MidiAction::Learn, "LEARN"}};
    else
        actions = {{MidiAction::Learn, "LEARN"}};
    std::vector<Span> spans;
    // Labels are laid leftwards from column 59 with two free columns between them: REMOVE takes
    // 53..58, then LEARN ends at 51 and takes 46..50. Learning wins over assigned, so such a row
    // offers CANCEL alone.
    int end = 59;
    for (const auto& [action, label] : actions) {
        const int first = end - static_cast<int>(label.size());
        spans.push_back({action, label, first, end});
        end = first - 2;
    }
    return spans;
}

bool in_tags(double x, double y) { return x >= 63 && x < 750 && y >= 110 && y < 707; }

DrawerTarget list_hit(std::size_t count, std::size_t scroll, double dx, double dy) {
    const auto column = column_of(dx, 2);
    // Heading line: 10.5 is exactly where row 0 begins, so no gap is left between the two. The
    // columns between the three headings are inert.
    if (dy < 10.5) {
        if (!column) return DrawerTarget::inert();
        const double c = *column;
        if (c <= 2) return DrawerTarget::column(0);
        if (c >= 6 && c <= 14) return DrawerTarget::column(1);
        if (c >= 18 && c <= 21) return DrawerTarget::column(2);
        return DrawerTarget::inert();
    }
    const auto row = line_of(dy, 11, 9, 16);
    if (!row) return DrawerTarget::inert();
    const std::size_t index = add(scroll, *row);
    if (index >= count) return DrawerTarget::inert();
    if (column && *column >= 1 && *column <= 3) return DrawerTarget::row_mark(index);
    return DrawerTarget::row(index);
}

DrawerTarget midi_hit(const MidiList& midi, double dx, double dy) {
    const auto row = line_of(dy, 11, 9, 16);
    if (!row) return DrawerTarget::inert();
    // A saturated sum is never below the size, so the bounds check also covers overflow.
    const std::size_t index = add(*row, midi.scroll);
    if (index >= midi.rows.size()) return DrawerTarget::inert();
    if (const auto column = column_of(dx, 2)) {
        const MidiRow& r = midi.rows[index];
        for (const Span& span : midi_spans(!r.assignment.empty(), r.learning))
            if (span.first <= *column && *column < span.end) return DrawerTarget::midi_action(span.action, index);
    }
    return DrawerTarget::midi_row(index);
}

DrawerTarget status_hit(const DrawerScene& scene, double dx, double dy) {
    const auto line = line_of(dy, 2, 10, 10);
    if (!line) return DrawerTarget::inert();
    // The link shares the last line with prompts, so it answers only when no prompt is showing; an
    // open MIDI list hides the prompt and brings the link back.
    if (*line == 10 && (!scene.prompt || scene.midi) && !scene.update.action.empty()) {
        const auto column = column_of(dx, 3);
        // The width is counted in characters, not bytes, so that an action with non-ASCII letters
        // gets the right number of columns.
        const std::string link = "[ " + scene.update.action + " ]";
        if (column && *column < static_cast<double>(kelmer_materials::utf8::count(link)))
            return DrawerTarget::update_link();
    }
    if (!scene.midi && scene.prompt) {
        switch (scene.prompt->kind) {
        case Prompt::Kind::SaveAs:
            if (*line == 2) return DrawerTarget::field(SAVE_NAME_FIELD);
            if (*line == 3) return DrawerTarget::field(SAVE_TAGS_FIELD);
            break;
        case Prompt::Kind::Rename:
        case Prompt::Kind::Tags:
            if (*line == 2) return DrawerTarget::field(EDIT_FIELD);
            break;
        case Prompt::Kind::Delete: break;
        }
    }
    return DrawerTarget::inert();
}

std::optional<DrawerTarget> drawer_hit(const DrawerScene& scene, double x, double y) {
    // Written as a negated whole so that NaN coordinates also count as outside.
    if (!(x >= 0 && x < WIDTH && y >= 0 && y < HEIGHT)) return std::nullopt;
    for (const Key& k : keys) {
        // Half the key's size plus a margin of 4 units (164 / 2 + 4 = 86). Enlarged this way the
        // keys still do not overlap, since centres in a row are 181 apart, so the order of the
        // table does not matter.
        const double rx = k.key == PresetKey::Init ? 72 : 86;
        const double ry = k.key == PresetKey::Init ? 26.5 : 34.5;
        if (std::fabs(x - k.cx) <= rx && std::fabs(y - k.cy) <= ry) return DrawerTarget::button(k.key);
    }
    if (x >= 63 && x < 750 && y >= 51 && y < 98) return DrawerTarget::field(SEARCH_FIELD);
    if (in_tags(x, y)) {
        if (scene.midi) return DrawerTarget::inert();
        // 66.5 and 112.5 are the tag screen's `ox()` and `oy()`; the offsets used for the other
        // windows are theirs likewise, and must follow any change to `screens`.
        const auto line = line_of((y - 112.5) / 4, 1, 9, static_cast<double>(tag_lines - 1));
        if (!line) return DrawerTarget::inert();
        const std::size_t pair = add(*line, scene.tag_scroll);
        const std::size_t right = (x - 66.5) / 4 >= 84 ? 1 : 0;
        const std::size_t index = add(add(pair, pair), right);
        if (index < scene.tags.size()) return DrawerTarget::tag(index);
        return DrawerTarget::inert();
    }
    if (x >= 814 && x < 2290 && y >= 51 && y < 707) {
        const double dx = (x - 816) / 4, dy = (y - 53) / 4;
        if (scene.midi) return midi_hit(*scene.midi, dx, dy);
        return list_hit(scene.rows.size(), scene.list_scroll, dx, dy);
    }
    if (x >= 2354 && x < 3032 && y >= 244 && y < 707) return status_hit(scene, (x - 2357) / 4, (y - 247.5) / 4);
    return DrawerTarget::inert();
}

std::vector<PresetKey> keys_shown(const DrawerScene& scene) {
    std::vector<PresetKey> out;
    if (!scene.current) out = {PresetKey::Rename, PresetKey::Tags, PresetKey::Delete};
    // Revert needs an edited current preset; a preset without an origin compares unequal and so
    // counts as unavailable too.
    if (!scene.current || scene.current->origin != std::optional<std::string_view>("EDITED"))
        out.push_back(PresetKey::Revert);
    return out;
}

} // namespace zt41_panel::presets::drawer
