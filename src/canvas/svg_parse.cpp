// The SVG reader: XML (expat) into a small element tree, then into the drawing
// tree of svg_tree.hpp with styles resolved and text laid out.
#include <expat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "canvas/svg.hpp"
#include "canvas/svg_text.hpp"
#include "canvas/svg_tree.hpp"
#include "canvas/svg_values.hpp"

namespace canvas::svg {

namespace {

// ---------------------------------------------------------------- XML

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::unique_ptr<Element>> children;
  std::string text;  // character data directly inside (text content elements)

  // Scans linearly and returns a pointer into attrs, or null when the key is absent. The pointer
  // holds as long as the element's attribute list is left unchanged, which is the case once
  // parsing has ended.
  const std::string* attr(std::string_view key) const {
    for (const auto& [k, v] : attrs)
      if (k == key) return &v;
    return nullptr;
  }
};

// Shared state of the three expat callbacks, which reach it through the user data pointer. root
// owns the whole tree; stack holds the chain of currently open elements, with the innermost at the
// back.
struct XmlState {
  std::unique_ptr<Element> root;
  // Plain pointers into the tree. They survive growth of a children vector because each element
  // sits behind its own unique_ptr.
  std::vector<Element*> stack;
  int depth_limit = 256;
  bool too_deep = false;
};

// Links each new element under the innermost open one and then pushes it, so the tree takes shape
// while expat reads. atts alternates names and values and ends with a null pointer, hence the step
// of two.
void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* st = static_cast<XmlState*>(data);
  auto el = std::make_unique<Element>();
  el->name = name;
  for (int i = 0; atts[i] != nullptr; i += 2) el->attrs.emplace_back(atts[i], atts[i + 1]);
  // The raw pointer is taken before el is moved into root or into the parent, because the stack
  // push below still needs it.
  Element* raw = el.get();
  if (st->stack.empty()) {
    if (!st->root) st->root = std::move(el);
  } else {
    st->stack.back()->children.push_back(std::move(el));
  }
  st->stack.push_back(raw);
  // The root counts as level 1, so 256 nested levels pass and the 257th sets the flag. Parsing
  // carries on regardless; parse_xml turns the flag into an error afterwards. For accepted
  // documents this bounds the recursion of Builder::element and Builder::children.
  if (static_cast<int>(st->stack.size()) > st->depth_limit) st->too_deep = true;
}

void on_end(void* data, const XML_Char*) {
  auto* st = static_cast<XmlState*>(data);
  if (!st->stack.empty()) st->stack.pop_back();
}

void on_text(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<XmlState*>(data);
  if (st->stack.empty()) return;
  // Character data goes to the innermost open element unless the search below finds an enclosing
  // text element, nearest first.
  Element* e = st->stack.back();
  // Text nested inside a text element (tspans) is kept on the text element.
  for (auto it = st->stack.rbegin(); it != st->stack.rend(); ++it)
    if ((*it)->name == "text") {
      e = *it;
      break;
    }
  // Expat may deliver one run of text in several calls and does not null-terminate s, so the
  // pieces are appended by length. For nested spans this also keeps the characters in document
  // order.
  e->text.append(s, static_cast<std::size_t>(len));
}

std::expected<std::unique_ptr<Element>, std::string> parse_xml(std::string_view text) {
  // The XML parser takes its input length as an int.
  constexpr std::size_t max_bytes = static_cast<std::size_t>(std::numeric_limits<int>::max());
  // This check has to come before the parse call, where the size is narrowed to int.
  if (text.size() > max_bytes)
    return std::unexpected("SVG document of " + std::to_string(text.size()) + " bytes is larger than the " +
                           std::to_string(max_bytes) + " bytes the reader handles");
  // This parser does no namespace processing, so names arrive as written, prefix included. That is
  // why a gradient looks up "xlink:href" literally and why a root written as svg:svg does not
  // match "svg" in Document::parse. The explicit encoding takes precedence over the one the XML
  // declaration names.
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (p == nullptr) return std::unexpected("XML parser could not start");
  XmlState st;
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  const auto status = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE);
  std::string err;
  if (status != XML_STATUS_OK) {
    // The message is put together before XML_ParserFree, since the error code and the position are
    // read from the parser.
    err = std::string("SVG is not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(p)) + " at line " +
          std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
          std::to_string(XML_GetCurrentColumnNumber(p));
  }
  XML_ParserFree(p);
  if (!err.empty()) return std::unexpected(err);
  if (st.too_deep) return std::unexpected("SVG nests elements too deeply");
  if (!st.root) return std::unexpected("SVG has no root element");
  return std::move(st.root);
}

// ---------------------------------------------------------------- style

struct Style {
  // Inherited.
  PaintValue fill{PaintValue::Kind::Solid, {0, 0, 0, 1}, {}, false};
  PaintValue stroke;
  double fill_opacity = 1;
  double stroke_opacity = 1;
  FillRule fill_rule = FillRule::NonZero;
  FillRule clip_rule = FillRule::NonZero;
  Stroke stroke_style;
  bool stroke_first = false;
  std::string font_family;
  double font_size = 16;
  int font_weight = 400;
  std::string text_anchor = "start";
  std::string baseline = "auto";
  double letter_spacing = 0;
  bool visible = true;
  Color color{0, 0, 0, 1};
  bool linear_rgb = true;  // color-interpolation-filters
  // Not inherited.
  double opacity = 1;
  Transform transform;
  std::string clip;
  std::string filter;
  bool display = true;
  Color stop_color{0, 0, 0, 1};
  double stop_opacity = 1;
  Color flood_color{0, 0, 0, 1};
  double flood_opacity = 1;
};

// Views into the element's own attribute texts (no copies: this runs for
// every element of every document).
std::vector<std::pair<std::string_view, std::string_view>> declarations(const Element& e) {
  // Later entries win, because child_style applies them in sequence. With fill="red" and
  // style="fill:blue" the list holds red and then blue, and blue stays. The views point into e's
  // strings, so the list must not outlive the element.
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(e.attrs.size());
  for (const auto& [k, v] : e.attrs) out.emplace_back(k, v);
  // The style attribute overrides presentation attributes.
  if (const std::string* style = e.attr("style")) {
    std::string_view s = *style;
    while (!s.empty()) {
      auto semi = s.find(';');
      std::string_view decl = s.substr(0, semi);
      // After the last declaration there is no semicolon, and the empty remainder ends the loop.
      // This line must run before the continue below, or a piece without a colon would be read
      // again forever.
      s = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
      const auto colon = decl.find(':');
      if (colon == std::string_view::npos) continue;
      // The split is at the first colon, so later colons remain part of the value.
      out.emplace_back(trim(decl.substr(0, colon)), trim(decl.substr(colon + 1)));
    }
  }
  return out;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

Style child_style(const Style& parent, const Element& e, const Viewport& vp) {
  // Starts from a full copy, so inheritance is the default, and then resets the fields grouped as
  // not inherited in Style. A field added to that group needs its reset here too. Without the
  // opacity reset, for example, a shape in a group of opacity 0.5 would carry 0.5 itself besides
  // the group's own 0.5 and end up at 0.25.
  Style st = parent;
  st.opacity = 1;
  st.transform = {};
  st.clip.clear();
  st.filter.clear();
  st.display = true;
  st.stop_color = {0, 0, 0, 1};
  st.stop_opacity = 1;
  st.flood_color = {0, 0, 0, 1};
  st.flood_opacity = 1;
  const auto decls = declarations(e);
  // `color` first: currentColor in the same element refers to it.
  for (const auto& [k, v] : decls)
    if (k == "color")
      if (auto c = parse_color(v, parent.color)) st.color = *c;
  // font-size before lengths that use em.
  for (const auto& [k, v] : decls)
    if (k == "font-size") {
      // Percentages and font-relative units are measured against the parent's size, not the one
      // being computed: with a parent size of 20, "150%" gives 30. A value that does not parse
      // leaves the size as it was.
      const std::string_view t = trim(v);
      if (t.ends_with("%")) {
        if (auto p = fraction(t)) st.font_size = *p * parent.font_size;
      } else if (auto f = length(t, Axis::Other, vp, parent.font_size)) {
        st.font_size = *f;
      }
    }
  // By now st.color and st.font_size are final, so the properties below may use them in whatever
  // order they appear. In the branches that parse a number, colour or length, a failed parse keeps
  // the value set so far.
  for (const auto& [k, v] : decls) {
    const std::string_view val = trim(v);
    if (val == "inherit") continue;  // keeps the parent's value for inherited properties
    if (k == "fill") {
      if (auto p = parse_paint(val, st.color)) st.fill = *p;
    } else if (k == "stroke") {
      if (auto p = parse_paint(val, st.color)) st.stroke = *p;
    } else if (k == "fill-opacity") {
      if (auto f = fraction(val)) st.fill_opacity = clamp01(*f);
    } else if (k == "stroke-opacity") {
      if (auto f = fraction(val)) st.stroke_opacity = clamp01(*f);
    } else if (k == "opacity") {
      if (auto f = fraction(val)) st.opacity = clamp01(*f);
    } else if (k == "fill-rule") {
      st.fill_rule = val == "evenodd" ? FillRule::EvenOdd : FillRule::NonZero;
    } else if (k == "clip-rule") {
      st.clip_rule = val == "evenodd" ? FillRule::EvenOdd : FillRule::NonZero;
    } else if (k == "stroke-width") {
      // Negative widths are ignored and the earlier width stays; zero is accepted.
      if (auto l = length(val, Axis::Other, vp, st.font_size); l && *l >= 0) st.stroke_style.width = *l;
    } else if (k == "stroke-linecap") {
      st.stroke_style.cap = val == "round" ? LineCap::Round : val == "square" ? LineCap::Square : LineCap::Butt;
    } else if (k == "stroke-linejoin") {
      st.stroke_style.join = val == "round" ? LineJoin::Round : val == "bevel" ? LineJoin::Bevel : LineJoin::Miter;
    } else if (k == "stroke-miterlimit") {
      // Limits below 1 are ignored, leaving the earlier or inherited limit in force.
      if (auto f = number(val); f && *f >= 1) st.stroke_style.miter_limit = *f;
    } else if (k == "stroke-dasharray") {
      // Clearing first means that "none", an empty list, a list with a negative entry and a list
      // that adds up to zero all end in a solid line, even if the parent had dashes.
      st.stroke_style.dashes.clear();
      if (val != "none") {
        std::vector<double> d = number_list(val);
        bool ok = !d.empty();
        double sum = 0;
        for (double x : d) {
          if (x < 0) ok = false;
          sum += x;
        }
        if (ok && sum > 0) {
          if (d.size() % 2 == 1) d.insert(d.end(), d.begin(), d.end());
          st.stroke_style.dashes = d;
        }
      }
    } else if (k == "stroke-dashoffset") {
      if (auto l = length(val, Axis::Other, vp, st.font_size)) st.stroke_style.dash_offset = *l;
    } else if (k == "paint-order") {
      // Only the order of fill and stroke matters here (no markers).
      const auto f = val.find("fill");
      const auto s = val.find("stroke");
      if (val == "normal") {
        st.stroke_first = false;
      } else if (s != std::string_view::npos) {
        // The stroke goes first when it is named before the fill or when the fill is not named.
        // "stroke fill" finds stroke at 0 and fill at 7 and gives true; "fill stroke" gives false;
        // "stroke" alone gives true.
        st.stroke_first = f == std::string_view::npos || s < f;
      } else {
        st.stroke_first = false;
      }
    } else if (k == "font-family") {
      st.font_family = std::string(val);
    } else if (k == "font-weight") {
      // Keywords map to fixed weights, whatever the parent's weight is. Numbers are clamped, so
      // 1200 becomes 1000.
      if (val == "bold" || val == "bolder") {
        st.font_weight = 700;
      } else if (val == "normal") {
        st.font_weight = 400;
      } else if (val == "lighter") {
        st.font_weight = 300;
      } else if (auto w = number(val)) {
        st.font_weight = static_cast<int>(std::clamp(*w, 1.0, 1000.0));
      }
    } else if (k == "text-anchor") {
      st.text_anchor = std::string(val);
    } else if (k == "dominant-baseline") {
      st.baseline = std::string(val);
    } else if (k == "letter-spacing") {
      if (val == "normal") {
        st.letter_spacing = 0;
      } else if (auto l = length(val, Axis::Other, vp, st.font_size)) {
        st.letter_spacing = *l;
      }
    } else if (k == "visibility") {
      st.visible = val == "visible";
    } else if (k == "display") {
      st.display = val != "none";
    } else if (k == "transform") {
      if (auto t = parse_transform(val)) st.transform = *t;
    } else if (k == "clip-path") {
      st.clip = url_id(val);
    } else if (k == "filter") {
      st.filter = url_id(val);
    } else if (k == "stop-color") {
      if (auto c = parse_color(val, st.color)) st.stop_color = *c;
    } else if (k == "stop-opacity") {
      if (auto f = fraction(val)) st.stop_opacity = clamp01(*f);
    } else if (k == "flood-color") {
      if (auto c = parse_color(val, st.color)) st.flood_color = *c;
    } else if (k == "flood-opacity") {
      if (auto f = fraction(val)) st.flood_opacity = clamp01(*f);
    } else if (k == "color-interpolation-filters") {
      // Any value other than the three named here leaves the inherited setting alone.
      if (val == "sRGB") st.linear_rgb = false;
      if (val == "linearRGB" || val == "auto") st.linear_rgb = true;
    }
  }
  return st;
}

// ---------------------------------------------------------------- building

struct RawGradient {
  bool radial = false;
  // Attributes stay as raw text because their meaning depends on gradientUnits, which may itself
  // come from a gradient further along the href chain. finish_gradients interprets them once the
  // chain is known.
  std::map<std::string, std::string> attrs;
  std::vector<Stop> stops;
  std::string href;
};

// Walks the element tree once, adding drawable nodes to the tree and definitions to tree.defs.
// Gradients are held back in gradients until finish_gradients, because an href may point to one
// defined later. Document::parse fills this struct by position, so the member order matters there.
struct Builder {
  const FontDb& fonts;
  std::string_view default_family;
  Viewport vp;
  Tree& tree;
  // Definitions in document order; the later of two with one id wins.
  std::unordered_map<std::string, RawGradient> gradients;

  // Registers a clip path or a filter. Dropping a gradient of the same id is what lets the later
  // definition win: finish_gradients runs last and would otherwise overwrite this one. An element
  // without an id cannot be referenced, so it is skipped.
  void define(const std::string& id, Definition d) {
    if (id.empty()) return;
    gradients.erase(id);
    tree.defs.insert_or_assign(id, std::move(d));
  }

  // Builds the geometry first and copies the style only if there is something to draw. Returns
  // nothing for unknown tags, missing or degenerate geometry and empty paths. Hidden shapes are
  // still returned, with visible set to false.
  std::optional<Node> shape(const Element& e, const Style& st) {
    Node n;
    n.kind = Node::Kind::Shape;
    // A missing attribute and one that does not parse both give def.
    auto len = [&](const char* name, Axis axis, double def = 0) {
      if (const std::string* v = e.attr(name))
        if (auto l = length(*v, axis, vp, st.font_size)) return *l;
      return def;
    };
    const std::string& tag = e.name;
    if (tag == "rect") {
      const double w = len("width", Axis::X), h = len("height", Axis::Y);
      // Written as a negated comparison so that NaN is rejected together with zero and negative
      // sizes.
      if (!(w > 0) || !(h > 0)) return std::nullopt;
      // A radius counts as given only if it parses and is not negative. If just one counts, the
      // other copies it: rx="5" without ry rounds the corners with 5 by 5. If neither counts, the
      // corners are square.
      const bool has_rx = e.attr("rx") != nullptr && length(*e.attr("rx"), Axis::X, vp) && len("rx", Axis::X) >= 0;
      const bool has_ry = e.attr("ry") != nullptr && length(*e.attr("ry"), Axis::Y, vp) && len("ry", Axis::Y) >= 0;
      double rx = has_rx ? len("rx", Axis::X) : 0;
      double ry = has_ry ? len("ry", Axis::Y) : 0;
      if (has_rx && !has_ry) ry = rx;
      if (has_ry && !has_rx) rx = ry;
      n.path.add_rounded_rect(len("x", Axis::X), len("y", Axis::Y), w, h, rx, ry);
    } else if (tag == "circle") {
      const double r = len("r", Axis::Other);
      if (!(r > 0)) return std::nullopt;
      n.path.add_circle(len("cx", Axis::X), len("cy", Axis::Y), r);
    } else if (tag == "ellipse") {
      // The default of -1 marks a missing radius, which then takes the value of the other. With
      // ry="4" alone both become 4; with neither, both stay -1 and the check below rejects the
      // ellipse. A negative radius is treated like a missing one.
      double rx = len("rx", Axis::X, -1), ry = len("ry", Axis::Y, -1);
      if (rx < 0) rx = ry;
      if (ry < 0) ry = rx;
      if (!(rx > 0) || !(ry > 0)) return std::nullopt;
      n.path.add_ellipse(len("cx", Axis::X), len("cy", Axis::Y), rx, ry);
    } else if (tag == "line") {
      n.path.move_to(len("x1", Axis::X), len("y1", Axis::Y));
      n.path.line_to(len("x2", Axis::X), len("y2", Axis::Y));
    } else if (tag == "polyline" || tag == "polygon") {
      const std::string* pts = e.attr("points");
      if (pts == nullptr) return std::nullopt;
      const std::vector<double> v = number_list(*pts);
      // Two points, that is four numbers, are the minimum. An unpaired number at the end is
      // dropped by the loop condition: with five numbers the loop adds the point at index 2 and
      // stops at index 4.
      if (v.size() < 4) return std::nullopt;
      n.path.move_to(v[0], v[1]);
      for (std::size_t i = 2; i + 1 < v.size(); i += 2) n.path.line_to(v[i], v[i + 1]);
      if (tag == "polygon") n.path.close();
    } else if (tag == "path") {
      const std::string* d = e.attr("d");
      if (d == nullptr) return std::nullopt;
      parse_path_data(*d, n.path);
    } else if (tag == "text") {
      // These are pointers into e's attributes, null where an attribute is absent. They are used
      // during the layout call, while e is alive.
      const TextAttrs attrs{e.attr("x"), e.attr("y"), e.attr("dx"), e.attr("dy"), e.attr("textLength"),
                            e.attr("lengthAdjust")};
      const TextStyle ts{st.font_family, st.font_size, st.font_weight, st.text_anchor, st.baseline, st.letter_spacing};
      n.path = layout_text(e.text, attrs, ts, fonts, default_family, vp);
    } else {
      return std::nullopt;
    }
    if (n.path.empty()) return std::nullopt;
    n.transform = st.transform;
    n.opacity = st.opacity;
    n.clip = st.clip;
    n.filter = st.filter;
    n.visible = st.visible;
    n.fill = st.fill;
    n.stroke = st.stroke;
    n.fill_opacity = st.fill_opacity;
    n.stroke_opacity = st.stroke_opacity;
    n.fill_rule = st.fill_rule;
    n.stroke_style = st.stroke_style;
    n.stroke_first = st.stroke_first;
    return n;
  }

  // Stores the gradient unresolved. Stops get a full style of their own, so stop-color and
  // stop-opacity work both as attributes and inside style.
  void gradient(const Element& e, const Style& st) {
    const std::string* id = e.attr("id");
    if (id == nullptr || id->empty()) return;
    RawGradient g;
    g.radial = e.name == "radialGradient";
    for (const auto& [k, v] : e.attrs) g.attrs[k] = v;
    // References of the form #id are followed. Any other kind leaves href empty, which ends the
    // chain in finish_gradients.
    if (const std::string* h = e.attr("href"); h != nullptr && h->starts_with("#")) g.href = h->substr(1);
    if (const std::string* h = e.attr("xlink:href"); h != nullptr && h->starts_with("#")) g.href = h->substr(1);
    for (const auto& c : e.children) {
      if (c->name != "stop") continue;
      const Style ss = child_style(st, *c, vp);
      double off = 0;
      if (const std::string* o = c->attr("offset"))
        if (auto f = fraction(*o)) off = clamp01(*f);
      // The two alphas multiply: a stop colour with alpha 0.5 and a stop-opacity of 0.5 give 0.25.
      Color col = ss.stop_color;
      col.a *= ss.stop_opacity;
      g.stops.push_back({off, col});
    }
    // Counterpart of define: an earlier clip path or filter with this id gives way to the
    // gradient.
    tree.defs.erase(*id);
    gradients.insert_or_assign(*id, std::move(g));
  }

  // Turns the direct children into clip geometry through shape, so child tags that shape does not
  // know, such as g, contribute nothing. The clip is registered even if no child is left.
  void clip_path(const Element& e, const Style& st) {
    const std::string* id = e.attr("id");
    if (id == nullptr) return;
    ClipPath c;
    if (const std::string* u = e.attr("clipPathUnits")) c.bbox_units = trim(*u) == "objectBoundingBox";
    if (const std::string* t = e.attr("transform"))
      if (auto m = parse_transform(*t)) c.transform = *m;
    for (const auto& ch : e.children) {
      Style cs = child_style(st, *ch, vp);
      if (!cs.display) continue;
      if (auto n = shape(*ch, cs)) {
        // Inside a clip the interior of a shape follows clip-rule, so it takes the place of
        // fill-rule here. The child's filter and opacity are dropped.
        n->fill_rule = cs.clip_rule;
        n->filter.clear();
        n->opacity = 1;
        if (cs.visible) c.children.push_back(std::move(*n));
      }
    }
    define(*id, std::move(c));
  }

  void filter(const Element& e, const Style& st) {
    const std::string* id = e.attr("id");
    if (id == nullptr) return;
    Filter f;
    // Bounding-box units are the default for the region, and just userSpaceOnUse turns them off.
    // The primitive units on the next line work the other way round and need objectBoundingBox to
    // be named.
    if (const std::string* u = e.attr("filterUnits")) f.bbox_units = trim(*u) != "userSpaceOnUse";
    if (const std::string* u = e.attr("primitiveUnits")) f.primitive_bbox_units = trim(*u) == "objectBoundingBox";
    // Overwrites out only when the attribute is present and parses; otherwise the default already
    // in out stands. That is why the user-space defaults are set before the four calls below. For
    // a viewport 200 wide they are x = -20 and width = 240.
    auto region = [&](const char* name, Axis axis, double& out) {
      if (const std::string* v = e.attr(name)) {
        if (f.bbox_units) {
          if (auto fr = fraction(*v)) out = *fr;
        } else if (auto l = length(*v, axis, vp, st.font_size)) {
          out = *l;
        }
      }
    };
    if (!f.bbox_units) {
      // User-space defaults: −10 %/120 % of the viewport.
      f.x = -0.1 * vp.w;
      f.y = -0.1 * vp.h;
      f.w = 1.2 * vp.w;
      f.h = 1.2 * vp.h;
    }
    region("x", Axis::X, f.x);
    region("y", Axis::Y, f.y);
    region("width", Axis::X, f.w);
    region("height", Axis::Y, f.h);
    // The filter element's own style sits between its surroundings and the primitives, so
    // color-interpolation-filters set on the filter reaches each primitive unless that one sets
    // its own.
    const Style fs = child_style(st, e, vp);
    for (const auto& pe : e.children) {
      const Style ps = child_style(fs, *pe, vp);
      Primitive p;
      p.linear_rgb = ps.linear_rgb;
      // Gives trimmed text, or an empty string when the attribute is absent. The branches below
      // replace an empty operator, mode or matrix type with its default.
      auto get = [&](const char* name) -> std::string {
        const std::string* v = pe->attr(name);
        return v ? std::string(trim(*v)) : std::string();
      };
      auto num = [&](const char* name, double def) {
        if (const std::string* v = pe->attr(name))
          if (auto x = number(*v)) return *x;
        return def;
      };
      p.in = get("in");
      p.in2 = get("in2");
      p.result = get("result");
      const std::string& t = pe->name;
      if (t == "feGaussianBlur" || t == "feDropShadow") {
        const std::vector<double> sd = number_list(get("stdDeviation"));
        // One number serves both axes and two set x and y: "3" gives 3 and 3, "3 1" gives 3 and 1.
        // Without numbers a blur gets 0 and a drop shadow 2. If either value is negative, both
        // become 0.
        p.sx = sd.empty() ? (t == "feDropShadow" ? 2 : 0) : sd[0];
        p.sy = sd.size() > 1 ? sd[1] : p.sx;
        if (p.sx < 0 || p.sy < 0) p.sx = p.sy = 0;
        p.type = t == "feGaussianBlur" ? Primitive::Type::Blur : Primitive::Type::DropShadow;
        if (t == "feDropShadow") {
          p.dx = num("dx", 2);
          p.dy = num("dy", 2);
          p.color = ps.flood_color;
          p.color.a *= ps.flood_opacity;
        }
      } else if (t == "feOffset") {
        p.type = Primitive::Type::Offset;
        p.dx = num("dx", 0);
        p.dy = num("dy", 0);
      } else if (t == "feFlood") {
        p.type = Primitive::Type::Flood;
        p.color = ps.flood_color;
        p.color.a *= ps.flood_opacity;
      } else if (t == "feComposite") {
        p.type = Primitive::Type::Composite;
        p.op = get("operator");
        if (p.op.empty()) p.op = "over";
        p.k1 = num("k1", 0);
        p.k2 = num("k2", 0);
        p.k3 = num("k3", 0);
        p.k4 = num("k4", 0);
      } else if (t == "feMerge") {
        p.type = Primitive::Type::Merge;
        for (const auto& m : pe->children)
          if (m->name == "feMergeNode") {
            const std::string* in = m->attr("in");
            // A merge node without an input still adds an empty entry, so the number and order of
            // layers match the document.
            p.merge_inputs.push_back(in ? std::string(trim(*in)) : std::string());
          }
      } else if (t == "feComponentTransfer") {
        p.type = Primitive::Type::ComponentTransfer;
        for (const auto& fn : pe->children) {
          // Maps the function elements to indexes 0 to 3 in the order R, G, B, A. Other children
          // get -1 and are skipped, so funcs is never indexed out of range.
          int ch = fn->name == "feFuncR" ? 0 : fn->name == "feFuncG" ? 1 : fn->name == "feFuncB" ? 2 : fn->name == "feFuncA" ? 3 : -1;
          if (ch < 0) continue;
          Primitive::Func& f2 = p.funcs[ch];
          auto fnum = [&](const char* name, double def) {
            if (const std::string* v = fn->attr(name))
              if (auto x = number(*v)) return *x;
            return def;
          };
          if (const std::string* ty = fn->attr("type")) f2.type = std::string(trim(*ty));
          if (const std::string* tv = fn->attr("tableValues")) f2.table = number_list(*tv);
          f2.slope = fnum("slope", 1);
          f2.intercept = fnum("intercept", 0);
          f2.amplitude = fnum("amplitude", 1);
          f2.exponent = fnum("exponent", 1);
          f2.offset = fnum("offset", 0);
        }
      } else if (t == "feColorMatrix") {
        p.type = Primitive::Type::ColorMatrix;
        p.matrix_type = get("type");
        if (p.matrix_type.empty()) p.matrix_type = "matrix";
        p.values = number_list(get("values"));
      } else if (t == "feBlend") {
        p.type = Primitive::Type::Blend;
        p.op = get("mode");
        if (p.op.empty()) p.op = "normal";
      } else {
        // An unsupported primitive keeps its place in the list, along with its input and result
        // names, instead of vanishing.
        p.type = Primitive::Type::Unknown;
      }
      f.primitives.push_back(std::move(p));
    }
    define(*id, std::move(f));
  }

  // Walks an element's children into node.children.
  void children(const Element& e, const Style& st, Node& node, bool in_defs) {
    for (const auto& c : e.children) element(*c, st, node, in_defs);
  }

  // Sorts an element into one of three paths. Definitions register themselves, groups and shapes
  // append nodes to into, and the rest is walked just for the definitions inside. in_defs is
  // passed down so that no content below defs is drawn.
  void element(const Element& e, const Style& parent, Node& into, bool in_defs) {
    const std::string& tag = e.name;
    if (tag == "linearGradient" || tag == "radialGradient") {
      gradient(e, parent);
      return;
    }
    if (tag == "clipPath") {
      clip_path(e, parent);
      return;
    }
    if (tag == "filter") {
      filter(e, parent);
      return;
    }
    if (tag == "defs") {
      // Collects whatever the walk might append and is then discarded; the registered definitions
      // are the lasting effect.
      Node sink;
      children(e, parent, sink, true);
      return;
    }
    const Style st = child_style(parent, e, vp);
    if (tag == "g") {
      Node g;
      g.transform = st.transform;
      g.opacity = st.opacity;
      g.clip = st.clip;
      g.filter = st.filter;
      // The children are walked even if the group is hidden or inside defs, because definitions in
      // it must still be registered. Whether the group itself is kept is decided afterwards.
      children(e, st, g, in_defs);
      if (!in_defs && st.display && !g.children.empty()) into.children.push_back(std::move(g));
      return;
    }
    if (tag == "text" || tag == "rect" || tag == "circle" || tag == "ellipse" || tag == "line" ||
        tag == "polyline" || tag == "polygon" || tag == "path") {
      if (in_defs || !st.display) return;
      if (auto n = shape(e, st)) into.children.push_back(std::move(*n));
      return;
    }
    // Other elements (title, desc, metadata, image, use, ...) draw nothing, but
    // definitions inside them still count.
    Node sink;
    children(e, st, sink, true);
  }

  // Resolves gradient references (href chains) into the tree's definitions.
  void finish_gradients() {
    // Must run after the whole tree has been walked, since gradients may refer to ones that come
    // later. Each gradient is resolved from the raw entries, so the order of this unordered map
    // does not affect the outcome.
    for (const auto& [id, raw] : gradients) {
      // Attributes and stops, inherited along the href chain.
      std::map<std::string, std::string> attrs;
      std::vector<Stop> stops;
      bool stops_found = false;
      const RawGradient* g = &raw;
      // Follows at most 16 gradients, the first included, so a cycle such as a to b to a comes to
      // an end. An href to an unknown id ends the chain as well.
      for (int depth = 0; g != nullptr && depth < 16; ++depth) {
        for (const auto& [k, v] : g->attrs) attrs.emplace(k, v);  // nearer ones are kept
        // Stops are not merged along the chain: the nearest gradient that has any supplies them
        // all.
        if (!stops_found && !g->stops.empty()) {
          stops = g->stops;
          stops_found = true;
        }
        if (g->href.empty()) break;
        auto it = gradients.find(g->href);
        g = it == gradients.end() ? nullptr : &it->second;
      }
      Gradient out;
      // The type comes from the gradient itself, not from the one it refers to, so a radial
      // gradient can borrow the stops of a linear one.
      out.radial = raw.radial;
      out.stops = std::move(stops);
      auto at = [&](const char* k) -> const std::string* {
        auto it = attrs.find(k);
        return it == attrs.end() ? nullptr : &it->second;
      };
      if (const std::string* u = at("gradientUnits")) out.user_space = trim(*u) == "userSpaceOnUse";
      if (const std::string* t = at("gradientTransform"))
        if (auto m = parse_transform(*t)) out.transform = *m;
      if (const std::string* s = at("spreadMethod")) {
        const std::string_view sv = trim(*s);
        out.spread = sv == "reflect" ? Extend::Reflect : sv == "repeat" ? Extend::Repeat : Extend::Pad;
      }
      // Depends on out.user_space, so gradientUnits must be read first. In user space the default
      // is a share of the viewport: an absent x2 with a viewport 200 wide becomes 200. Otherwise
      // the result is a plain fraction, here 1.
      auto coord = [&](const char* k, Axis axis, double def_fraction) {
        const std::string* v = at(k);
        if (out.user_space) {
          if (v != nullptr)
            if (auto l = length(*v, axis, vp)) return *l;
          return def_fraction * vp.along(axis);
        }
        if (v != nullptr)
          if (auto f = fraction(*v)) return *f;
        return def_fraction;
      };
      if (out.radial) {
        out.cx = coord("cx", Axis::X, 0.5);
        out.cy = coord("cy", Axis::Y, 0.5);
        out.r = coord("r", Axis::Other, 0.5);
        // The focal point falls back to the centre, so cx and cy have to be computed before it.
        out.fx = at("fx") ? coord("fx", Axis::X, 0.5) : out.cx;
        out.fy = at("fy") ? coord("fy", Axis::Y, 0.5) : out.cy;
        out.fr = coord("fr", Axis::Other, 0);
      } else {
        out.x1 = coord("x1", Axis::X, 0);
        out.y1 = coord("y1", Axis::Y, 0);
        out.x2 = coord("x2", Axis::X, 1);
        out.y2 = coord("y2", Axis::Y, 0);
      }
      tree.defs.insert_or_assign(id, std::move(out));
    }
  }
};

// Reads the root's width or height. A percentage has nothing to refer to at this level and counts
// as absent, so the caller derives the size from the viewBox or the default.
std::optional<double> root_length(const Element& e, const char* name) {
  const std::string* v = e.attr(name);
  if (v == nullptr) return std::nullopt;
  if (trim(*v).ends_with("%")) return std::nullopt;
  return length(*v, Axis::Other, Viewport{});
}

}  // namespace

// Settles the size and view first, then builds the drawing tree, then resolves the gradients.
// Errors come back as text: malformed or too deeply nested XML, a root other than svg, or a size
// that is not positive.
std::expected<Document, std::string> Document::parse(std::string_view text, const FontDb& fonts,
                                                     std::string_view default_family) {
  auto xml = parse_xml(text);
  if (!xml) return std::unexpected(xml.error());
  const Element& root = **xml;
  if (root.name != "svg") return std::unexpected("SVG root element is <" + root.name + ">, not <svg>");
  auto tree = std::make_shared<Tree>();
  std::optional<Rect> vb;
  if (const std::string* v = root.attr("viewBox")) {
    const std::vector<double> n = number_list(*v);
    // Rect takes corners, not a size: "10 20 100 50" becomes 10, 20, 110, 70. A viewBox without
    // exactly four numbers, or with a width or height that is not positive, is ignored.
    if (n.size() == 4 && n[2] > 0 && n[3] > 0) vb = Rect{n[0], n[1], n[0] + n[2], n[1] + n[3]};
  }
  const auto w = root_length(root, "width");
  const auto h = root_length(root, "height");
  double width = w.value_or(vb ? vb->width() : 100);
  double height = h.value_or(vb ? vb->height() : 100);
  // If one side is missing, it follows the viewBox proportions: width 200 with a viewBox of 100 by
  // 50 gives height 100. With both sides missing the viewBox size is used, or 100 by 100 without a
  // viewBox.
  if (vb && w && !h) height = width * vb->height() / vb->width();
  if (vb && h && !w) width = height * vb->width() / vb->height();
  if (!(width > 0) || !(height > 0)) return std::unexpected("SVG has no size");
  tree->width = width;
  tree->height = height;
  tree->view_box = vb.value_or(Rect{0, 0, width, height});
  if (vb) {
    // preserveAspectRatio: none, or an alignment with meet (default) or slice.
    std::string par = "xMidYMid meet";
    if (const std::string* p = root.attr("preserveAspectRatio")) par = std::string(trim(*p));
    const double sx = width / vb->width(), sy = height / vb->height();
    if (par.starts_with("none")) {
      tree->view = Transform::scale(sx, sy) * Transform::translate(-vb->x0, -vb->y0);
    } else {
      const bool slice = par.find("slice") != std::string::npos;
      const double s = slice ? std::max(sx, sy) : std::min(sx, sy);
      // Room left over after scaling; it is negative for slice, where the content overflows. A 200
      // by 100 image with a 100 by 100 viewBox has sx 2 and sy 1. Meet scales by 1 and leaves 100
      // across, so xMid shifts by 50; slice scales by 2 and leaves -100 down, so YMid shifts by
      // -50.
      const double extra_x = width - vb->width() * s, extra_y = height - vb->height() * s;
      double ax = 0.5, ay = 0.5;
      if (par.find("xMin") != std::string::npos) ax = 0;
      if (par.find("xMax") != std::string::npos) ax = 1;
      if (par.find("YMin") != std::string::npos) ay = 0;
      if (par.find("YMax") != std::string::npos) ay = 1;
      // The alignment shift is in output units and the viewBox origin in user units, so they
      // belong on opposite sides of the scale.
      tree->view = Transform::translate(extra_x * ax, extra_y * ay) * Transform::scale(s) *
                   Transform::translate(-vb->x0, -vb->y0);
    }
  }
  // Percentages inside the drawing refer to the viewBox size, not to the output width and height.
  Builder b{fonts, default_family, Viewport{tree->view_box.width(), tree->view_box.height()}, *tree, {}};
  Style top;
  top.font_family = std::string(default_family);
  // The root goes through child_style like other elements, so a fill or font set on svg is
  // inherited by the whole drawing.
  const Style st = child_style(top, root, b.vp);
  tree->root.transform = {};  // the root's own transform attribute is not applied (SVG 1.1)
  tree->root.opacity = st.opacity;
  tree->root.clip = st.clip;
  tree->root.filter = st.filter;
  b.children(root, st, tree->root, false);
  b.finish_gradients();
  Document d;
  d.tree_ = std::move(tree);
  return d;
}

// A Document without a tree reports zero sizes, and its render returns an empty report without
// touching the target.
double Document::width() const noexcept { return tree_ ? tree_->width : 0; }
double Document::height() const noexcept { return tree_ ? tree_->height : 0; }
Rect Document::view_box() const noexcept { return tree_ ? tree_->view_box : Rect{}; }

RenderReport Document::render(Picture& target, const Transform& transform) const {
  if (!tree_) return {};
  return render_tree(*tree_, target, transform);
}

}  // namespace canvas::svg
