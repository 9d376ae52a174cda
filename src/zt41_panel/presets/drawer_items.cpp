/*
 * Turns the drawer's snapshot into text items for its four screens: search, tags, list and status.
 * screen_items calls one builder per screen; the builders cut or wrap texts to the cells they have
 * and pass them to put, which filters and appends them. Positions are in dots, 6 to a character,
 * and an underline or caret is a second item at the place of the text. Hover, focus and scroll
 * come from the scene, and nothing is kept between calls. An open MIDI list takes over the tags,
 * list and status screens and hides any prompt.
 */
#include "zt41_panel/presets/drawer_items.hpp"

#include <limits>

#include "kelmer_materials/utf8.hpp"

namespace zt41_panel::presets::drawer {

namespace {

namespace utf8 = kelmer_materials::utf8;

constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();
// Stops at the largest value instead of wrapping around, so that a huge scroll plus a row number
// stays beyond the end of the list and does not come out as a small, valid index.
std::size_t add(std::size_t a, std::size_t b) noexcept { return a > size_max - b ? size_max : a + b; }

// Unicode white space (the White_Space property): where texts are wrapped.
bool white_space(char32_t c) noexcept {
    // The no-break spaces U+00A0 and U+202F count as breaks here too.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Characters first .. first + n of a filtered text.
std::string chars(std::string_view text, std::size_t first, std::size_t n) {
    // Walks whole characters, as their byte lengths differ. Both loops stop at the end of the
    // text, so a first beyond it gives an empty string.
    std::size_t pos = 0;
    for (std::size_t k = 0; k < first && pos < text.size(); ++k) utf8::next(text, pos);
    const std::size_t start = pos;
    for (std::size_t k = 0; k < n && pos < text.size(); ++k) utf8::next(text, pos);
    return std::string(text.substr(start, pos - start));
}

std::string padded(std::string text, std::size_t n) {
    // Counts characters, not bytes, so accented names keep the columns straight. A longer text
    // comes back as it is, which is why names are cut before they are padded.
    for (std::size_t k = utf8::count(text); k < n; ++k) text += ' ';
    return text;
}

// Appends an item; an empty text shows nothing and is left out.
void put(std::vector<Item>& items, std::string_view text, std::size_t x, std::size_t y, float level,
         Ink ink = Ink::Amber) {
    // Emptiness is tested after the filter, so a text of nothing but control characters is left
    // out too. Spaces are kept.
    std::string clean = drawer_text_filter(text);
    if (clean.empty()) return;
    items.push_back({std::move(clean), x, y, level, ink});
}

bool hovered(const DrawerScene& scene, const DrawerTarget& target) { return scene.hover && *scene.hover == target; }

// One low bar is the caret; a run of them underlines the chosen column or a selected text.
constexpr std::string_view CARET = "\u2581";
constexpr std::string_view MARK = "\u258f";
constexpr std::string_view UP = "\u25b2";
constexpr std::string_view DOWN = "\u25bc";
constexpr std::string_view LOADED = "\u25b6";
constexpr std::string_view STAR = "\u2605";
constexpr std::string_view HOLLOW = "\u2606";

constexpr std::size_t status_row(std::size_t line) { return 10 * line + 2; }

void update_lines(std::vector<Item>& items, const DrawerScene& scene) {
    const auto lines = wrap(scene.update.status, 27);
    const float level = scene.update.tone != 0 ? FULL : DIM;
    if (lines.size() >= 2) {
        status_items(items, 8, lines[lines.size() - 2], level);
        status_items(items, 9, lines.back(), level);
    } else if (lines.size() == 1) {
        status_items(items, 9, lines.front(), level);
    }
    if (!scene.update.action.empty())
        status_items(items, 10, "[ " + scene.update.action + " ]",
                     hovered(scene, DrawerTarget::update_link()) ? FULL : ROW);
}

void midi_rows(std::vector<Item>& items, const DrawerScene& scene, const MidiList& midi) {
    for (std::size_t k = 0; k < visible_rows; ++k) {
        const std::size_t index = add(midi.scroll, k);
        if (index >= midi.rows.size()) break;
        const MidiRow& row = midi.rows[index];
        const std::size_t y = 11 + 9 * k;
        bool active = index == midi.selected || hovered(scene, DrawerTarget::midi_row(index));
        // Pointing at one of the row's actions lights the row as well. Kind and index are compared
        // instead of the whole target, since it makes no difference which action it is.
        if (scene.hover && scene.hover->kind == DrawerTarget::Kind::MidiAction && scene.hover->index == index)
            active = true;
        const float level = active ? FULL : ROW;
        put(items, std::string(index == midi.selected ? ">" : " ") + " " + cut(row.label, 24), 2, y, level);
        std::vector<Span> spans;
        if (active || row.learning) spans = midi_spans(!row.assignment.empty(), row.learning);
        // The assignment starts at dot 170 = 2 + 6 * 28, so in cell 28, and 31 cells fill the row
        // up to 59. With actions, the last span sets the limit and two cells stay free before it:
        // a span at cell 50 leaves 20, cells 28 to 47. This needs the last span to be the leftmost
        // one and to start at cell 30 or later.
        const std::size_t room = spans.empty() ? 31 : static_cast<std::size_t>(spans.back().first - 30);
        if (row.learning)
            put(items, cut("MOVE A CONTROLLER NOW", room), 170, y, FULL);
        else if (row.assignment.empty())
            put(items, cut("-", room), 170, y, active ? LABEL : DIM);
        else
            put(items, cut(row.assignment, room), 170, y, level);
        for (const Span& span : spans) {
            // A learning row that is neither selected nor hovered still shows its actions, at the
            // plain row level.
            const float l = hovered(scene, DrawerTarget::midi_action(span.action, index)) ? FULL
                            : active                                                      ? HOVERED
                                                                                          : ROW;
            put(items, span.label, 2 + 6 * static_cast<std::size_t>(span.first), y, l);
        }
    }
    more(items, midi.scroll, midi.rows.size());
}

void preset_rows(std::vector<Item>& items, const DrawerScene& scene) {
    static constexpr std::array<std::pair<std::string_view, std::size_t>, 3> words{
        {{"ALL", 2}, {"FAVORITES", 38}, {"MINE", 110}}};
    // MINE wins when both flags are set. The number is the place in words and also the column
    // number the hover target carries, so the words can't be reordered alone.
    const std::uint8_t view = scene.yours_only ? 2 : scene.favorites_only ? 1 : 0;
    for (std::uint8_t c = 0; c < words.size(); ++c) {
        const auto [word, x] = words[c];
        if (c == view) {
            put(items, word, x, 1, FULL);
            std::string line;
            // Counting bytes is enough here, as the words are plain ASCII.
            for (std::size_t k = 0; k < word.size(); ++k) line += CARET;
            put(items, line, x, 1, FULL);
        } else {
            put(items, word, x, 1, hovered(scene, DrawerTarget::column(c)) ? HOVERED : FAINT);
        }
    }
    if (scene.rows.empty()) put(items, "NO PRESET MATCHES", 26, 11, DIM);
    for (std::size_t k = 0; k < visible_rows; ++k) {
        const std::size_t index = add(scene.list_scroll, k);
        if (index >= scene.rows.size()) break;
        const Row& row = scene.rows[index];
        const std::size_t y = 11 + 9 * k;
        const bool on_mark = hovered(scene, DrawerTarget::row_mark(index));
        const bool over = on_mark || hovered(scene, DrawerTarget::row(index));
        std::string_view marker = " ";
        float level = ROW;
        Ink ink = Ink::Amber;
        if (over) {
            level = FULL;
            ink = row.current ? Ink::Pale : Ink::Amber;
            marker = row.current ? LOADED : ">";
        } else if (row.current) {
            level = FULL;
            ink = Ink::Pale;
            marker = LOADED;
        }
        const std::string_view star = row.favorite ? STAR : HOLLOW;
        // Fixed cells keep the columns aligned: marker in 0, star in 2, name in 4 to 24, origin in
        // 26 to 31, tags from 33. The cut at 59 therefore leaves 26 cells for the tags.
        std::string text(marker);
        text += ' ';
        text += star;
        text += ' ';
        text += padded(cut(row.name, 21), 21);
        text += ' ';
        text += padded(std::string(row.origin.value_or("")), 6);
        text += ' ';
        text += row.tags;
        put(items, cut(text, 59), 2, y, level, ink);
        // Dot 14 is 2 + 6 * 2, the star's own cell in the row text, and has to move with it.
        if (on_mark) put(items, star, 14, y, FULL, ink);
    }
    more(items, scene.list_scroll, scene.rows.size());
}

} // namespace

// The ellipsis is part of n: six letters cut to 4 keep three letters and the ellipsis. A length of
// 0 is handled before n - 1, which would wrap around.
std::string cut(std::string_view text, std::size_t n) {
    std::string clean = drawer_text_filter(text);
    if (utf8::count(clean) <= n) return clean;
    if (n == 0) return {};
    return chars(clean, 0, n - 1) + "\u2026";
}

std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    // With a width of 0 the splitting loop below would advance by nothing and never end.
    if (width == 0) return lines;
    const std::string clean = drawer_text_filter(text);
    std::string line;
    std::size_t line_chars = 0;
    const auto close = [&] {
        // A moved-from string has an unspecified value, so the clear that follows is needed before
        // the line is used again.
        if (line_chars > 0) lines.push_back(std::move(line));
        line.clear();
        line_chars = 0;
    };
    const auto word = [&](const std::string& w, std::size_t n) {
        // Each space of a run after the first arrives as an empty word and is dropped here, so
        // runs shrink to one space.
        if (n == 0) return;
        // The 1 is the joining space: at width 10 a line of 4 takes a word of 5 but not one of 6.
        if (line_chars > 0 && line_chars + 1 + n <= width) {
            line += ' ';
            line += w;
            line_chars += 1 + n;
            return;
        }
        close();
        std::size_t first = 0;
        // Splits a word longer than a line. Twelve characters at width 5 store two pieces of 5 and
        // leave 2 as the open line, which the next word may still join. The strict comparison
        // keeps that rest from being empty: ten characters store one piece and leave 5.
        for (; n - first > width; first += width) lines.push_back(chars(w, first, width));
        line = chars(w, first, n - first);
        line_chars = n - first;
    };
    std::string w;
    std::size_t n = 0;
    utf8::for_each(clean, [&](char32_t c) {
        if (white_space(c)) {
            word(w, n);
            w.clear();
            n = 0;
        } else {
            utf8::append(w, c);
            ++n;
        }
    });
    // A text that does not end in a space still has its last word pending here.
    word(w, n);
    close();
    return lines;
}

void more(std::vector<Item>& items, std::size_t first, std::size_t count) {
    // Dot 362 is cell 60, past the 59 cells of a preset row, so the arrows do not cover its text.
    if (first != 0) put(items, UP, 362, 11, DIM);
    if (add(first, visible_rows) < count) put(items, DOWN, 362, 155, DIM);
}

std::vector<Item> field_items(const DrawerScene& scene, std::uint8_t field, std::string_view placeholder) {
    std::vector<Item> items;
    // The prompt decides which fields are open, by the same conditions as in caret_at. A closed
    // field yields no items.
    const bool prompt_open = !scene.midi && scene.prompt;
    const bool editing =
        prompt_open && (scene.prompt->kind == Prompt::Kind::Rename || scene.prompt->kind == Prompt::Kind::Tags);
    const bool saving = prompt_open && scene.prompt->kind == Prompt::Kind::SaveAs;
    const Field* f = nullptr;
    std::size_t n = 0, x = 0, y = 0;
    // These numbers are tied to caret_at: n is one more than field_window gives (25, 27 and 22
    // against 24, 26 and 21), and x is the start used there. If they drift apart, a press puts the
    // caret beside the character pressed.
    switch (field) {
    case SEARCH_FIELD: f = &scene.search, n = 25, x = 2, y = 1; break;
    case EDIT_FIELD:
        if (!editing) return items;
        f = &scene.edit, n = 27, x = 3, y = status_row(2);
        break;
    case SAVE_NAME_FIELD:
    case SAVE_TAGS_FIELD:
        if (!saving) return items;
        f = field == SAVE_NAME_FIELD ? &scene.save_name : &scene.save_tags;
        n = 22, x = 33, y = status_row(field == SAVE_NAME_FIELD ? 2 : 3);
        break;
    default: return items;
    }
    const std::size_t window = n - 1;
    // Scrolls just far enough to hold the caret in the last cell. In the edit field a caret at 30
    // gives first = 30 - 26 = 4, and the caret is drawn in cell 26, at dot 3 + 156 = 159.
    const std::size_t first = f->caret >= window ? f->caret - window : 0;
    const bool focused = scene.focus == field;
    if (!f->text.empty())
        put(items, chars(drawer_text_filter(f->text), first, n), x, y, FULL);
    else
        put(items, placeholder, x, y, focused || hovered(scene, DrawerTarget::field(field)) ? FOCUSED : FAINT);
    // The underline runs up to the caret, so it covers the whole text only while a selected field
    // has its caret at the end, as Field::selected_whole leaves it.
    if (focused && !scene.midi && f->selected && f->caret > first) {
        // A selected text is underlined whole, as the chosen list column is.
        std::string line;
        for (std::size_t k = first; k < f->caret && k - first < n; ++k) line += CARET;
        put(items, line, x, y, FULL);
    } else if (focused && !scene.midi) {
        const std::size_t cell = f->caret - first;
        const std::size_t at = cell > size_max / 6 ? size_max : add(x, 6 * cell);
        put(items, CARET, at, y, FULL);
    }
    return items;
}

void status_items(std::vector<Item>& items, std::size_t line, std::string_view text, float level) {
    put(items, cut(text, 27), 3, status_row(line), level);
}

// A slash at the start or after a blank opens a path, which is taken to run to the next colon, or
// to the end of the text when there is none, so folder names with spaces are covered. What lies
// before its last slash becomes an ellipsis: "NO /a/b c/d.txt: FULL" turns into "NO …/d.txt:
// FULL".
std::string without_folders(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const bool path = text[i] == '/' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t');
        const std::size_t colon = path ? text.find(':', i) : std::string_view::npos;
        // Searching backwards finds at least the slash at i, so last is never npos. For a path
        // with a single slash it equals i, and the path stays as it is.
        const std::size_t last = path ? text.rfind('/', colon == std::string_view::npos ? colon : colon - 1) : i;
        if (last > i) {
            out += "\u2026";
            i = last;
        }
        out += text[i++];
    }
    return out;
}

// Gives up detail in steps: first the text as it is, then with its folders shortened, and only
// when that is still too long are the lines beyond count dropped.
std::vector<std::string> fitted(std::string_view text, std::size_t width, std::size_t count) {
    auto lines = wrap(text, width);
    if (lines.size() <= count) return lines;
    lines = wrap(without_folders(text), width);
    if (lines.size() <= count) return lines;
    lines.resize(count);
    // With a count of 0 no line is left, and back() on an empty vector is undefined.
    if (count > 0) {
        std::string& last = lines.back();
        last = utf8::count(last) < width ? last + "\u2026" : cut(last, width);
    }
    return lines;
}

void status_items(std::vector<Item>& items, std::size_t line, std::size_t count, std::string_view text,
                  float level) {
    const auto lines = fitted(text, 27, count);
    for (std::size_t k = 0; k < lines.size(); ++k) status_items(items, line + k, lines[k], level);
}

std::vector<Item> search_screen(const DrawerScene& scene) { return field_items(scene, SEARCH_FIELD, "SEARCH"); }

std::vector<Item> tags_screen(const DrawerScene& scene) {
    std::vector<Item> items;
    if (scene.midi) {
        std::vector<std::string_view> pieces;
        std::string_view hint = scene.midi->hint;
        constexpr std::string_view dot = " \u00b7 ";
        for (std::size_t at; (at = hint.find(dot)) != std::string_view::npos; hint.remove_prefix(at + dot.size()))
            pieces.push_back(hint.substr(0, at));
        // What follows the last dot is a piece too, and a hint without dots is a single one.
        pieces.push_back(hint);
        for (std::size_t k = 0; k < pieces.size(); ++k) put(items, cut(pieces[k], 28), 3, 1 + 9 * k, DIM);
        const auto rule = wrap(scene.midi->rule, 28);
        for (std::size_t j = 0; j < rule.size() && pieces.size() + j + 1 <= 15; ++j)
            put(items, rule[j], 3, 9 * pieces.size() + 10 + 9 * j, FAINT);
        return items;
    }
    const std::size_t count = scene.tags.size();
    // The scroll counts lines of two tags, so a scroll of 2 starts at tag 4. As i begins at twice
    // the scroll, i / 2 - tag_scroll below can't drop under 0.
    const std::size_t from = add(scene.tag_scroll, scene.tag_scroll);
    for (std::size_t i = from; i < count && i / 2 < add(scene.tag_scroll, tag_lines); ++i) {
        const auto& [name, chosen] = scene.tags[i];
        const std::size_t y = 9 * (i / 2 - scene.tag_scroll) + 1;
        const std::size_t x = i % 2 == 0 ? 3 : 87;
        // Thirteen characters of 6 dots from dot 3 end at 81, short of the second column's mark at
        // 84 and its text at 87.
        put(items, cut(name, 13), x, y, chosen || hovered(scene, DrawerTarget::tag(i)) ? FULL : DIM);
        if (chosen) put(items, MARK, x - 3, y, FULL);
    }
    if (scene.tag_scroll != 0) put(items, UP, 165, 1, DIM);
    // Halves rounding up, as a last single tag takes a line of its own: 7 tags make 3 + 1 = 4
    // lines.
    if (add(scene.tag_scroll, tag_lines) < count / 2 + count % 2) put(items, DOWN, 165, 136, DIM);
    return items;
}

std::vector<Item> list_screen(const DrawerScene& scene) {
    std::vector<Item> items;
    if (scene.midi) {
        put(items, "MIDI LEARN", 2, 1, FULL);
        put(items, "A CONTROLLER FOR EACH CONTROL", 80, 1, DIM);
        midi_rows(items, scene, *scene.midi);
    } else {
        preset_rows(items, scene);
    }
    return items;
}

std::vector<Item> status_screen(const DrawerScene& scene) {
    std::vector<Item> items;
    const auto append = [&](std::vector<Item> more_items) {
        for (Item& i : more_items) items.push_back(std::move(i));
    };
    if (scene.midi) {
        status_items(items, 0, "MIDI LEARN", FULL);
        status_items(items, 2, 6, scene.midi->status, scene.midi->tone != 0 ? FULL : DIM);
        update_lines(items, scene);
        return items;
    }
    if (!scene.prompt) {
        if (const auto& c = scene.current) {
            status_items(items, 0, c->name, FULL);
            // No origin, or one other than these two, reads as a factory preset. The comparison is
            // by text, not by pointer.
            const std::string origin = c->origin == std::optional<std::string_view>("EDITED") ? "YOUR EDIT OF THE FACTORY'S"
                                       : c->origin == std::optional<std::string_view>("YOURS") ? "YOUR PRESET"
                                                                                               : "FACTORY PRESET";
            status_items(items, 1, c->favorite ? std::string(STAR) + " " + origin : origin, DIM);
            status_items(items, 2, c->tags, DIM);
        } else {
            status_items(items, 0, "NO PRESET", DIM);
        }
        status_items(items, 4, 3, scene.message, ROW);
        const std::string shown = scene.rows.size() == scene.total
                                      ? std::to_string(scene.total) + " PRESETS"
                                      : std::to_string(scene.rows.size()) + " OF " + std::to_string(scene.total) +
                                            " PRESETS SHOWN";
        status_items(items, 7, shown, FAINT);
        update_lines(items, scene);
        return items;
    }
    switch (scene.prompt->kind) {
    case Prompt::Kind::Rename:
    case Prompt::Kind::Tags: {
        const bool rename = scene.prompt->kind == Prompt::Kind::Rename;
        status_items(items, 0, rename ? "RENAME IT" : "ITS TAGS, COMMAS BETWEEN", FULL);
        append(field_items(scene, EDIT_FIELD, ""));
        status_items(items, 4, 2, scene.message, ROW);
        status_items(items, 8, rename ? "ENTER: RENAME  ESC: KEEP" : "ENTER: SET  ESC: KEEP", DIM);
        break;
    }
    case Prompt::Kind::Delete:
        // Cutting the name to 19 keeps the question mark on the line: 7 cells for the word and its
        // space, 19 for the name and 1 for the mark make 27.
        status_items(items, 0, "DELETE " + (scene.current ? cut(scene.current->name, 19) : std::string()) + "?", FULL);
        if (scene.prompt->restorable) status_items(items, 2, "RESTORE BRINGS IT BACK", DIM);
        status_items(items, 4, 2, scene.message, ROW);
        status_items(items, 8, "ENTER: DELETE  ESC: KEEP", DIM);
        break;
    case Prompt::Kind::SaveAs: {
        status_items(items, 0, "SAVE THE SOUND AS", FULL);
        const auto label = [&](std::uint8_t field) {
            return scene.focus == field || hovered(scene, DrawerTarget::field(field)) ? LABEL : DIM;
        };
        // Four letters from dot 3 end at 27, which leaves one cell free before the fields at 33.
        status_items(items, 2, "NAME", label(SAVE_NAME_FIELD));
        status_items(items, 3, "TAGS", label(SAVE_TAGS_FIELD));
        append(field_items(scene, SAVE_NAME_FIELD, ""));
        append(field_items(scene, SAVE_TAGS_FIELD, "bass, dark"));
        status_items(items, 5, 2, scene.message, ROW);
        status_items(items, 8, "ENTER: SAVE  ESC: CANCEL", DIM);
        break;
    }
    }
    return items;
}

// The order in the array is what tells the four screens apart, as put notes no screen in an item.
std::array<std::vector<Item>, screen_count> screen_items(const DrawerScene& scene) {
    return {search_screen(scene), tags_screen(scene), list_screen(scene), status_screen(scene)};
}

} // namespace zt41_panel::presets::drawer
