#pragma once
// The "WHAT’S NEW" dialog laid over the whole face: a box with the title, a
// header line, the release-note items under their section headings in a
// scrolling text area, a footer and a close button. Lines are rasterised
// lazily, once each, as they scroll into view. Window thread only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canvas/fonts.hpp"
#include "canvas/picture.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/whats_new_entry.hpp"

namespace zt41_panel::whats_new {

struct Line {
    bool heading = false;
    std::string text;
    std::optional<std::string> prefix; // version and two no-break spaces
    bool first = false;
    friend bool operator==(const Line&, const Line&) = default;
};

struct Layout {
    std::vector<std::string> header;
    std::vector<std::pair<Line, double>> lines;
    double height = 0;
    double k = 1;
    double top = 0, bottom = 0;
    double text_top = 0, text_bottom = 0;
    double indent = 0;
    double view_h() const noexcept { return text_bottom - text_top; }
};

struct Pictures {
    canvas::Picture dialog;
    int dialog_x = 0, dialog_y = 0;
    std::vector<std::pair<int, int>> spans; // per dialog row: opaque run [a, b)
    canvas::Picture lines;
    int lines_x = 0;
    std::vector<int> bands; // line i covers rows [bands[i], bands[i + 1])
    std::vector<bool> rendered;
    double scale = 0;
};

using Section = std::pair<std::string, std::vector<Entry>>;

// The dimming tables: 28 % of the face's colour plus 72 % of (8, 9, 11).
struct Dim {
    std::array<std::uint8_t, 256> r, g, b;
};
const Dim& dim();

// Wraps text in the Book face at size into lines no wider than width (the
// first line: width - indent).
std::vector<std::string> wrap(const fonts::Fonts& fonts, std::string_view text, double size, double width,
                              double indent);

// Parses SVG text and renders it at scale s, shifted by (-dx, -dy) pixels.
// Text that does not parse stops with "the notes' SVG parses".
void render_svg(std::string_view text, const canvas::FontDb& db, canvas::Picture& picture, double dx, double dy,
                double s);

class View {
public:
    View(std::string title, std::string coverage, std::array<Section, 3> sections);

    void fit(const fonts::Fonts& fonts, bool large, double height);
    void draw(canvas::Picture& target, const fonts::Fonts& fonts, double s);
    // True when the click closes the view.
    bool press(double x, double y);
    void scroll(std::int64_t n);
    void page(int dir);
    void end();

    std::string dialog_svg() const;
    std::string lines_svg(const std::vector<std::size_t>& indices) const;

    // The top line of the last full page.
    std::size_t end_index() const noexcept;
    bool scrolling() const noexcept { return end_index() != 0; }
    // The shown range [first, last] (inclusive); none with no lines.
    std::optional<std::pair<std::size_t, std::size_t>> shown() const noexcept;
    struct Thumb {
        double track_top, track_bottom, top, length;
    };
    Thumb thumb() const noexcept;

    const Layout& layout() const noexcept { return layout_; }
    const std::optional<Pictures>& pictures() const noexcept { return pictures_; }
    std::size_t first() const noexcept { return first_; }

private:
    std::size_t visible_from(std::size_t v) const noexcept;
    void make_pictures(const fonts::Fonts& fonts, double s);

    std::string title_, coverage_;
    std::array<Section, 3> sections_;
    Layout layout_;
    std::optional<Pictures> pictures_;
    std::size_t first_ = 0;
};

} // namespace zt41_panel::whats_new
