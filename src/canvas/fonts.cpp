/*
 * Turns font bytes into HarfBuzz faces, shapes text with them, extracts glyph outlines as paths,
 * and picks a face for a font-family list. FontDb::add builds the blob, face and font chain and
 * moves it into a Face, which afterwards only reads it; the one thing a Face changes later is its
 * outline cache, behind a mutex. The glyph ids that shape returns are the keys for outline and
 * ink_box on the same face. Copies of a FontDb share one State, so a face added through one copy
 * is seen by the others.
 */
#include "canvas/fonts.hpp"
#include "zt41_rt/held.hpp"

#include <hb.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace canvas {

struct Face::Impl {
  hb_blob_t* blob = nullptr;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;
  mutable zt41_rt::held::Mutex mutex{"the outline cache"};  // guards the outline cache
  // Entries are filled once and not erased, and each Path has its own allocation, so references
  // handed out by outline survive a rehash of the map.
  mutable std::unordered_map<std::uint32_t, std::unique_ptr<Path>> outlines;

  // Each call drops one HarfBuzz reference, in reverse order of creation. The null checks matter
  // when FontDb::add gives up before the font exists.
  ~Impl() {
    if (font != nullptr) hb_font_destroy(font);
    if (face != nullptr) hb_face_destroy(face);
    if (blob != nullptr) hb_blob_destroy(blob);
  }
};

Face::Face(std::unique_ptr<Impl> impl, std::string family, int weight, int upem, int ascender, int descender)
    : impl_(std::move(impl)),
      family_(std::move(family)),
      weight_(weight),
      upem_(upem),
      ascender_(ascender),
      descender_(descender) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Face::~Face() = default;

std::vector<Face::Glyph> Face::shape(std::string_view utf8) const {
  std::vector<Glyph> out;
  if (utf8.empty()) return out;
  // HarfBuzz takes int lengths: never let a length wrap.
  const int length = static_cast<int>(std::min<std::size_t>(utf8.size(), std::numeric_limits<int>::max()));
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf8(buf, utf8.data(), length, 0, length);
  hb_buffer_guess_segment_properties(buf);
  // No language: the guess above takes the process locale's, which would make
  // the panel's lettering depend on the user's locale, and HarfBuzz frees that
  // language at exit while a loader thread may still be shaping.
  hb_buffer_set_language(buf, HB_LANGUAGE_INVALID);
  hb_shape(impl_->font, buf, nullptr, 0);
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
  out.reserve(n);
  // After hb_shape the codepoint field holds a glyph id, no longer a character. Positions come out
  // in font units because add sets the scale to the units per em.
  for (unsigned i = 0; i < n; ++i)
    out.push_back({info[i].codepoint, info[i].cluster, static_cast<double>(pos[i].x_advance),
                   static_cast<double>(pos[i].x_offset), static_cast<double>(pos[i].y_offset)});
  hb_buffer_destroy(buf);
  return out;
}

// Looks in the character map only, without shaping, so ligatures and other substitutions do not
// show up here.
std::uint32_t Face::glyph_for(char32_t c) const noexcept {
  hb_codepoint_t g = 0;
  if (!hb_font_get_nominal_glyph(impl_->font, static_cast<hb_codepoint_t>(c), &g)) return 0;
  return g;
}

std::optional<Rect> Face::ink_box(std::uint32_t glyph) const noexcept {
  hb_glyph_extents_t g{};
  if (!hb_font_get_glyph_extents(impl_->font, glyph, &g)) return std::nullopt;
  if (g.width == 0 && g.height == 0) return std::nullopt;
  // The bearings give the top left corner; height is negative downwards.
  const double left = g.x_bearing, right = left + g.width;
  // For example, y_bearing 700 with height -700 gives top 700 and bottom 0, and the min/max below
  // turn that into y0 = 0 and y1 = 700.
  const double top = g.y_bearing, bottom = top + g.height;
  return Rect{std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
}

namespace {

// These callbacks replay a HarfBuzz outline into the Path that outline passes as draw data, which
// arrives here as p.
void draw_move(hb_draw_funcs_t*, void* p, hb_draw_state_t*, float x, float y, void*) {
  static_cast<Path*>(p)->move_to(x, y);
}
void draw_line(hb_draw_funcs_t*, void* p, hb_draw_state_t*, float x, float y, void*) {
  static_cast<Path*>(p)->line_to(x, y);
}
void draw_quad(hb_draw_funcs_t*, void* p, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
  static_cast<Path*>(p)->quad_to(cx, cy, x, y);
}
void draw_cubic(hb_draw_funcs_t*, void* p, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y,
                float x, float y, void*) {
  static_cast<Path*>(p)->cubic_to(c1x, c1y, c2x, c2y, x, y);
}
void draw_close(hb_draw_funcs_t*, void* p, hb_draw_state_t*, void*) { static_cast<Path*>(p)->close(); }

// Builds the callback table on first use and shares it between all faces. Initialising a
// function-local static is thread-safe, and the table is made immutable before anyone else can see
// it.
hb_draw_funcs_t* draw_funcs() {
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, draw_move, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, draw_line, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, draw_quad, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, draw_cubic, nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(f, draw_close, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

}  // namespace

const Path& Face::outline(std::uint32_t glyph) const {
  // The lock is held while the outline is drawn, so two threads asking for the same glyph cannot
  // both fill the slot. Callers read the path after the lock is gone, which works because a filled
  // path is not changed again.
  std::lock_guard lock(impl_->mutex);
  auto& slot = impl_->outlines[glyph];
  // A glyph without an outline gets an empty Path stored, so it is not drawn again on the next
  // request.
  if (!slot) {
    slot = std::make_unique<Path>();
    hb_font_get_glyph_shape(impl_->font, glyph, draw_funcs(), slot.get());
  }
  return *slot;
}

struct FontDb::State {
  std::vector<std::unique_ptr<Face>> faces;
  std::string sans_serif;
};

FontDb::FontDb() : state_(std::make_shared<State>()) {}

std::expected<void, std::string> FontDb::add(std::span<const std::uint8_t> bytes, std::string family, int weight) {
  if (bytes.empty()) return std::unexpected("font " + family + ": no data");
  auto impl = std::make_unique<Face::Impl>();
  impl->blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                              HB_MEMORY_MODE_DUPLICATE, nullptr, nullptr);
  impl->face = hb_face_create(impl->blob, 0);
  const unsigned upem = hb_face_get_upem(impl->face);
  // HarfBuzz hands back an empty face rather than null for data it cannot parse, so the glyph
  // count is what reveals a bad file. On this return the destructor of impl releases the blob and
  // the face.
  if (hb_face_get_glyph_count(impl->face) == 0 || upem == 0)
    return std::unexpected("font " + family + ": not an OpenType face");
  impl->font = hb_font_create(impl->face);
  hb_font_set_scale(impl->font, static_cast<int>(upem), static_cast<int>(upem));
  hb_font_make_immutable(impl->font);
  hb_font_extents_t ext{};
  hb_font_get_h_extents(impl->font, &ext);
  // Faces are held by pointer, so those returned by match stay valid when the vector grows. The
  // weight clamp keeps differences between weights small enough for the rank bands in
  // nearest_weight.
  state_->faces.push_back(std::unique_ptr<Face>(new Face(std::move(impl), std::move(family),
                                                         std::clamp(weight, 1, 1000), static_cast<int>(upem),
                                                         ext.ascender, ext.descender)));
  return {};
}

void FontDb::set_sans_serif(std::string family) { state_->sans_serif = std::move(family); }
const std::string& FontDb::sans_serif() const noexcept { return state_->sans_serif; }
std::size_t FontDb::size() const noexcept { return state_->faces.size(); }

namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Returns the names lowercased, trimmed and without their outer quotes, dropping empty items: "A,
// 'B C'," gives "a" and "b c". The loop condition uses <= so that an empty tail after a last comma
// is still a valid substr position.
std::vector<std::string> split_families(std::string_view list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view item = list.substr(i, j - i);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (item.size() >= 2 && (item.front() == '\'' || item.front() == '"') && item.back() == item.front())
      item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(lower(item));
    i = j + 1;
  }
  return out;
}

// CSS weight matching among the weights present.
const Face* nearest_weight(const std::vector<const Face*>& cands, int want) {
  // Ranks fall into bands, and distance decides within a band. For want 400 with 300, 500 and 700
  // present, the ranks are 2100, 101 and 4300, so 500 wins. The comparison is strict, so of two
  // equal weights the face added first is kept.
  const Face* best = nullptr;
  auto better = [&](const Face* f) {
    if (best == nullptr) return true;
    const int a = f->weight(), b = best->weight();
    auto rank = [&](int w) {
      // Lower rank wins: the CSS order of preference for the desired weight.
      if (w == want) return 0;
      if (want >= 400 && want <= 500) {
        if (w > want && w <= 500) return 1 + (w - want);
        if (w < want) return 2000 + (want - w);
        return 4000 + (w - want);
      }
      if (want < 400) {
        if (w < want) return 1 + (want - w);
        return 2000 + (w - want);
      }
      if (w > want) return 1 + (w - want);
      return 2000 + (want - w);
    };
    return rank(a) < rank(b);
  };
  for (const Face* f : cands)
    if (better(f)) best = f;
  return best;
}

}  // namespace

const Face* FontDb::match(std::string_view family_list, int weight) const {
  if (state_->faces.empty()) return nullptr;
  auto in_family = [&](const std::string& fam) {
    std::vector<const Face*> c;
    for (const auto& f : state_->faces)
      if (lower(f->family()) == fam) c.push_back(f.get());
    return c;
  };
  const std::string sans = lower(state_->sans_serif);
  for (const std::string& fam : split_families(family_list)) {
    const bool generic = fam == "sans-serif" || fam == "serif" || fam == "monospace" || fam == "cursive" ||
                         fam == "fantasy" || fam == "system-ui";
    // Every generic name looks up the sans-serif family, even "serif" or "monospace". If that
    // family has no faces, the search moves on to the next listed name.
    auto c = in_family(generic ? sans : fam);
    if (!c.empty()) return nearest_weight(c, weight);
  }
  if (auto c = in_family(sans); !c.empty()) return nearest_weight(c, weight);
  // There is at least one face at this point, so the first face's own family cannot come back
  // empty and the result is not null.
  return nearest_weight(in_family(lower(state_->faces.front()->family())), weight);
}

}  // namespace canvas
