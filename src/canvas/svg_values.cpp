// Parsing of SVG attribute values.
#include "canvas/svg_values.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <numbers>

namespace canvas::svg {

// A fixed set that ignores the locale. Form feed counts as space, vertical tab does not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The result is a view into the caller's text, so that text must outlive it. Input made up of
// spaces alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<double> take_number(std::string_view& s, bool comma) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  if (comma && i < s.size() && s[i] == ',') {
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
  }
  // Scan the longest number text: sign, digits, one dot, exponent.
  std::size_t j = i;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  // Digits on either side of the dot are enough: ".5" and "5." pass, a lone "." or "-" does not.
  bool digits = false;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, digits = true;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, digits = true;
  }
  if (!digits) return std::nullopt;
  // The exponent is taken only when a digit follows the e and its optional sign. In "2em" the e
  // stays in s, which is how length still finds its unit.
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
      while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
      j = k;
    }
  }
  std::string_view num = s.substr(i, j - i);
  // std::from_chars does not accept a leading plus. Only num is shortened; j still counts the
  // sign, so s moves past it below.
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  // A value too large for a double, such as "1e999", is refused here and s stays where it was.
  if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  s.remove_prefix(j);
  return v;
}

// No leading comma is allowed, and anything but spaces after the number fails the whole value: " 5
// " is 5, "5px" is nothing.
std::optional<double> number(std::string_view s) {
  s = trim(s);
  auto v = take_number(s, false);
  if (!v || !trim(s).empty()) return std::nullopt;
  return v;
}

std::vector<double> number_list(std::string_view s) {
  std::vector<double> out;
  bool first = true;
  while (true) {
    // Only numbers after the first may have a comma before them, and just one: ",1" gives an empty
    // list and "1,,2" gives 1 alone.
    auto v = take_number(s, !first);
    if (!v) break;
    out.push_back(*v);
    first = false;
  }
  return out;
}

// Axis::Other, for lengths with no direction, uses the root mean square of both sides: a box of 30
// by 40 gives sqrt((900 + 1600) / 2), about 35.4.
double Viewport::along(Axis a) const {
  if (a == Axis::X) return w;
  if (a == Axis::Y) return h;
  return std::sqrt((w * w + h * h) / 2);
}

// Units are matched by exact case, and spaces before the unit are accepted. An unknown unit fails
// the value instead of being read as pixels.
std::optional<double> length(std::string_view s, Axis axis, const Viewport& vp, double font_size) {
  s = trim(s);
  std::string_view rest = s;
  auto v = take_number(rest, false);
  if (!v) return std::nullopt;
  rest = trim(rest);
  if (rest.empty() || rest == "px") return *v;
  // With a viewport 200 wide, "50%" along X is 50 / 100 * 200 = 100.
  if (rest == "%") return *v / 100 * vp.along(axis);
  if (rest == "em") return *v * font_size;
  // The x-height is taken as half the font size; the face's own metrics are not consulted.
  if (rest == "ex") return *v * font_size / 2;
  // The absolute units from here on all rest on 96 pixels to the inch: 12pt, 1pc and a sixth of an
  // inch each come to 16.
  if (rest == "pt") return *v * 4.0 / 3.0;
  if (rest == "pc") return *v * 16;
  if (rest == "in") return *v * 96;
  if (rest == "cm") return *v * 96 / 2.54;
  if (rest == "mm") return *v * 96 / 25.4;
  return std::nullopt;
}

// The result is not clamped: "150%" gives 1.5, so a caller that needs 0 to 1 must limit it.
std::optional<double> fraction(std::string_view s) {
  s = trim(s);
  std::string_view rest = s;
  auto v = take_number(rest, false);
  if (!v) return std::nullopt;
  rest = trim(rest);
  if (rest == "%") return *v / 100;
  if (!rest.empty()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------- colours

namespace {

struct NamedColor {
  const char* name;
  std::uint32_t rgb;
};
// The names must be in lower case, because parse_color lowers its input before comparing. Spelling
// variants such as gray and grey need an entry each.
constexpr NamedColor named_colors[] = {
    {"black", 0x000000},  {"white", 0xffffff},   {"red", 0xff0000},     {"green", 0x008000},
    {"blue", 0x0000ff},   {"yellow", 0xffff00},  {"cyan", 0x00ffff},    {"aqua", 0x00ffff},
    {"magenta", 0xff00ff}, {"fuchsia", 0xff00ff}, {"gray", 0x808080},   {"grey", 0x808080},
    {"silver", 0xc0c0c0}, {"maroon", 0x800000},  {"olive", 0x808000},   {"lime", 0x00ff00},
    {"navy", 0x000080},   {"purple", 0x800080},  {"teal", 0x008080},    {"orange", 0xffa500},
    {"darkgray", 0xa9a9a9}, {"darkgrey", 0xa9a9a9}, {"lightgray", 0xd3d3d3}, {"lightgrey", 0xd3d3d3},
    {"dimgray", 0x696969}, {"dimgrey", 0x696969}, {"gold", 0xffd700},   {"brown", 0xa52a2a},
    {"pink", 0xffc0cb},   {"ivory", 0xfffff0},   {"beige", 0xf5f5dc},   {"tan", 0xd2b48c},
};

// The -1 must be tested before the result is used as a value; parse_color does so for the whole
// string first.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Hex forms are tried first, then the functions, then the names. Text that fits none of them gives
// nothing, which parse_paint relies on to reject a paint or drop a fallback.
std::optional<Color> parse_color(std::string_view s, const Color& current) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  if (s.front() == '#') {
    std::string_view h = s.substr(1);
    for (char c : h)
      if (hex_digit(c) < 0) return std::nullopt;
    auto d = [&](std::size_t i) { return hex_digit(h[i]); };
    if (h.size() == 3 || h.size() == 4) {
      // A short digit stands for itself doubled, which is a factor of 17: 8 becomes 0x88 = 136,
      // and f becomes 255.
      Color c{d(0) * 17 / 255.0, d(1) * 17 / 255.0, d(2) * 17 / 255.0, 1};
      if (h.size() == 4) c.a = d(3) * 17 / 255.0;
      return c;
    }
    if (h.size() == 6 || h.size() == 8) {
      Color c{(d(0) * 16 + d(1)) / 255.0, (d(2) * 16 + d(3)) / 255.0, (d(4) * 16 + d(5)) / 255.0, 1};
      if (h.size() == 8) c.a = (d(6) * 16 + d(7)) / 255.0;
      return c;
    }
    return std::nullopt;
  }
  // Functions and names ignore case. The views taken below point into this copy, so it has to live
  // until the numbers are read.
  std::string low(s);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low.starts_with("rgb(") || low.starts_with("rgba(")) {
    std::string_view body = std::string_view(low).substr(low.find('(') + 1);
    const auto close = body.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    body = body.substr(0, close);
    double ch[4] = {0, 0, 0, 1};
    int n = 0;
    while (n < 4) {
      auto v = take_number(body, n > 0);
      if (!v) break;
      double x = *v;
      body = trim(body);
      if (!body.empty() && body.front() == '%') {
        body.remove_prefix(1);
        // Colour channels are kept on a 0 to 255 scale and alpha on 0 to 1, so "50%" becomes 127.5
        // for red but 0.5 for alpha.
        x = n < 3 ? x * 2.55 : x / 100;
      }
      ch[n++] = x;
    }
    // Alpha may be left out and then keeps its initial 1; the three colour channels may not.
    if (n < 3) return std::nullopt;
    // Out-of-range input is limited, not refused: a red of 300 gives 1 and a green of -5 gives 0.
    return Color{std::clamp(ch[0] / 255, 0.0, 1.0), std::clamp(ch[1] / 255, 0.0, 1.0),
                 std::clamp(ch[2] / 255, 0.0, 1.0), std::clamp(ch[3], 0.0, 1.0)};
  }
  if (low == "transparent") return Color{0, 0, 0, 0};
  if (low == "currentcolor") return current;
  for (const auto& nc : named_colors)
    if (low == nc.name) return Color::rgb(nc.rgb);
  return std::nullopt;
}

std::optional<PaintValue> parse_paint(std::string_view s, const Color& current) {
  s = trim(s);
  PaintValue p;
  if (s == "none") return p;
  if (s.starts_with("url(")) {
    const auto close = s.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view ref = trim(s.substr(4, close - 4));
    // The size test matters for a lone quote character, where size - 2 would wrap around.
    if (ref.size() >= 2 && (ref.front() == '\'' || ref.front() == '"')) ref = ref.substr(1, ref.size() - 2);
    if (!ref.starts_with("#")) return std::nullopt;
    p.kind = PaintValue::Kind::Ref;
    p.ref = std::string(ref.substr(1));
    // The fallback is optional. If it is empty or unreadable, has_fallback stays false and the
    // reference itself still stands.
    std::string_view rest = trim(s.substr(close + 1));
    if (rest == "none") {
      p.has_fallback = true;
      // An explicit none becomes a fully transparent fallback, which has_fallback keeps distinct
      // from having no fallback.
      p.color.a = 0;
    } else if (auto c = parse_color(rest, current)) {
      p.has_fallback = true;
      p.color = *c;
    }
    return p;
  }
  auto c = parse_color(s, current);
  if (!c) return std::nullopt;
  p.kind = PaintValue::Kind::Solid;
  p.color = *c;
  return p;
}

// Reads the reference as parse_paint does, but ignores whatever follows the closing parenthesis.
std::string url_id(std::string_view s) {
  s = trim(s);
  if (!s.starts_with("url(")) return {};
  const auto close = s.find(')');
  if (close == std::string_view::npos) return {};
  std::string_view ref = trim(s.substr(4, close - 4));
  if (ref.size() >= 2 && (ref.front() == '\'' || ref.front() == '"')) ref = ref.substr(1, ref.size() - 2);
  if (!ref.starts_with("#")) return {};
  return std::string(ref.substr(1));
}

// ---------------------------------------------------------------- transforms

std::optional<Transform> parse_transform(std::string_view s) {
  Transform t;
  s = trim(s);
  // Each pass consumes one "name(numbers)" entry with the separators before it. An empty attribute
  // never enters the loop and gives the identity.
  while (!s.empty()) {
    while (!s.empty() && (is_space(s.front()) || s.front() == ',')) s.remove_prefix(1);
    if (s.empty()) break;
    const auto open = s.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(s.substr(0, open));
    const auto close = s.find(')', open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::vector<double> a = number_list(s.substr(open + 1, close - open - 1));
    s.remove_prefix(close + 1);
    Transform m;
    // The count of numbers is part of each match, so a known name with the wrong count ends in the
    // failing branch and discards the whole list.
    if (name == "matrix" && a.size() == 6) {
      m = {a[0], a[1], a[2], a[3], a[4], a[5]};
    } else if (name == "translate" && (a.size() == 1 || a.size() == 2)) {
      m = Transform::translate(a[0], a.size() == 2 ? a[1] : 0);
    } else if (name == "scale" && (a.size() == 1 || a.size() == 2)) {
      m = Transform::scale(a[0], a.size() == 2 ? a[1] : a[0]);
    } else if (name == "rotate" && (a.size() == 1 || a.size() == 3)) {
      m = Transform::rotate(a[0]);
      // The rightmost factor acts first: move the centre to the origin, rotate, move back.
      if (a.size() == 3) m = Transform::translate(a[1], a[2]) * m * Transform::translate(-a[1], -a[2]);
    } else if (name == "skewX" && a.size() == 1) {
      // The tangent sits in the third slot, the share of y added to x: skewX(45) takes (0, 1) to
      // (1, 1).
      m = {1, 0, std::tan(a[0] * std::numbers::pi / 180), 1, 0, 0};
    } else if (name == "skewY" && a.size() == 1) {
      m = {1, std::tan(a[0] * std::numbers::pi / 180), 0, 1, 0, 0};
    } else {
      return std::nullopt;
    }
    // Appending on the right makes the last entry act first on a point: "translate(10) scale(2)"
    // takes x = 1 to 2, then to 12.
    t = t * m;
  }
  return t;
}

// ---------------------------------------------------------------- path data

void parse_path_data(std::string_view s, Path& p) {
  // cmd outlives its segment so that further numbers repeat it. Zero means no command has been
  // read, and data that opens with a number stops at once.
  char cmd = 0;
  Point cur{}, start{}, last_ctrl{};
  char prev = 0;
  // Arc flags are single characters that need no separator, so take_number would misread them: in
  // "0110 10" the flags are 0 and 1, followed by x = 10 and y = 10.
  auto flag = [&](std::string_view& t) -> std::optional<bool> {
    std::size_t i = 0;
    while (i < t.size() && (is_space(t[i]) || t[i] == ',')) ++i;
    if (i < t.size() && (t[i] == '0' || t[i] == '1')) {
      const bool f = t[i] == '1';
      t.remove_prefix(i + 1);
      return f;
    }
    return std::nullopt;
  };
  while (true) {
    std::size_t i = 0;
    while (i < s.size() && (is_space(s[i]) || s[i] == ',')) ++i;
    s.remove_prefix(i);
    if (s.empty()) return;
    if (std::isalpha(static_cast<unsigned char>(s.front()))) {
      cmd = s.front();
      s.remove_prefix(1);
      if (cmd == 'Z' || cmd == 'z') {
        p.close();
        // Closing returns the current point to the start of the subpath, so a relative command
        // that follows counts from there.
        cur = start;
        prev = 'Z';
        continue;
      }
    } else if (cmd == 0) {
      return;
    }
    const bool rel = std::islower(static_cast<unsigned char>(cmd)) != 0;
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
    auto num = [&]() { return take_number(s, true); };
    switch (up) {
      case 'M': {
        // Declarators in one declaration are evaluated left to right, so x is read before y.
        // Passing the num() calls as arguments of one function call would lose that order.
        auto x = num(), y = num();
        // Here and in the other cases the numbers are checked before the path is touched, so a
        // cut-off segment adds nothing.
        if (!x || !y) return;
        cur = rel ? Point{cur.x + *x, cur.y + *y} : Point{*x, *y};
        p.move_to(cur.x, cur.y);
        start = cur;
        cmd = rel ? 'l' : 'L';  // further pairs are lines
        break;
      }
      case 'L': {
        auto x = num(), y = num();
        if (!x || !y) return;
        cur = rel ? Point{cur.x + *x, cur.y + *y} : Point{*x, *y};
        p.line_to(cur.x, cur.y);
        break;
      }
      case 'H': {
        auto x = num();
        if (!x) return;
        cur.x = rel ? cur.x + *x : *x;
        p.line_to(cur.x, cur.y);
        break;
      }
      case 'V': {
        auto y = num();
        if (!y) return;
        cur.y = rel ? cur.y + *y : *y;
        p.line_to(cur.x, cur.y);
        break;
      }
      case 'C':
      case 'S': {
        Point c1;
        if (up == 'C') {
          auto x1 = num(), y1 = num();
          if (!x1 || !y1) return;
          c1 = rel ? Point{cur.x + *x1, cur.y + *y1} : Point{*x1, *y1};
        } else {
          // The first control point mirrors the previous cubic's second one about the current
          // point: control (10, 10) and current (20, 10) give (30, 10). After any other command it
          // is the current point.
          c1 = (prev == 'C' || prev == 'S') ? Point{2 * cur.x - last_ctrl.x, 2 * cur.y - last_ctrl.y} : cur;
        }
        auto x2 = num(), y2 = num(), x = num(), y = num();
        if (!x2 || !y2 || !x || !y) return;
        const Point c2 = rel ? Point{cur.x + *x2, cur.y + *y2} : Point{*x2, *y2};
        const Point e = rel ? Point{cur.x + *x, cur.y + *y} : Point{*x, *y};
        p.cubic_to(c1.x, c1.y, c2.x, c2.y, e.x, e.y);
        last_ctrl = c2;
        // Updated last, because every relative point of the segment counts from where the segment
        // began.
        cur = e;
        break;
      }
      case 'Q':
      case 'T': {
        Point c;
        if (up == 'Q') {
          auto x1 = num(), y1 = num();
          if (!x1 || !y1) return;
          c = rel ? Point{cur.x + *x1, cur.y + *y1} : Point{*x1, *y1};
        } else {
          c = (prev == 'Q' || prev == 'T') ? Point{2 * cur.x - last_ctrl.x, 2 * cur.y - last_ctrl.y} : cur;
        }
        auto x = num(), y = num();
        if (!x || !y) return;
        const Point e = rel ? Point{cur.x + *x, cur.y + *y} : Point{*x, *y};
        p.quad_to(c.x, c.y, e.x, e.y);
        // For T this stores the mirrored point, so a run of T segments keeps reflecting from one
        // to the next.
        last_ctrl = c;
        cur = e;
        break;
      }
      case 'A': {
        auto rx = num(), ry = num(), rot = num();
        if (!rx || !ry || !rot) return;
        auto large = flag(s), sweep = flag(s);
        if (!large || !sweep) return;
        auto x = num(), y = num();
        if (!x || !y) return;
        const Point e = rel ? Point{cur.x + *x, cur.y + *y} : Point{*x, *y};
        p.arc_to(*rx, *ry, *rot, *large, *sweep, e.x, e.y);
        cur = e;
        break;
      }
      default:
        // Unknown letters end here, and so do numbers straight after Z, since cmd still holds the
        // Z.
        return;
    }
    // last_ctrl is shared by cubics and quadratics; prev is what keeps S from using a quadratic's
    // control point and T a cubic's.
    prev = up;
  }
}

}  // namespace canvas::svg
