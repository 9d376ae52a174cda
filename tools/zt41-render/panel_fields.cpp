/*
 * Turns a field name and a text value into a write to one member of a panel. A single table pairs
 * each name with a function stamped out from member pointers, and that function picks its parser
 * by the member's type. set_panel_field searches the table and wraps the parser's complaint into a
 * full message, while panel_field_names reads the same table for the help text. A new field
 * therefore needs one table entry, plus a Parse specialization if its type is new.
 */
#include "panel_fields.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

#include "zt41/tuning.hpp"

namespace zt41_render {
namespace {

using zt41::tuning::Range;
using zt41::voice::ContourKnobs;
using zt41::voice::OscPanel;
using zt41::voice::Panel;
using zt41::voice::Priority;
using zt41::voice::Quality;
using zt41::voice::Waveform;

// Value parsers: the parsed value, or a description of what was expected.
template <class T> struct Parse;

// Checks only that the number is finite, not that it suits the knob. The error is a phrase that
// set_panel_field places after "is not", as in "value 'x' is not a finite decimal number".
template <> struct Parse<double> {
  static std::expected<double, std::string> from(std::string_view v) {
    if (const auto x = finite_number(v)) return *x;
    return std::unexpected(std::string("a finite decimal number"));
  }
};

// Only these two spellings count; "1" and "True" are refused.
template <> struct Parse<bool> {
  static std::expected<bool, std::string> from(std::string_view v) {
    if (v == "true") return true;
    if (v == "false") return false;
    return std::unexpected(std::string("true or false"));
  }
};

// Enumerations: variant names through their `name` functions, values 0..count-1.
template <class E, std::size_t Count> std::expected<E, std::string> enum_from(std::string_view v) {
  // Collected along the way so that a failed search can list every accepted name.
  std::string names;
  for (std::size_t i = 0; i < Count; ++i) {
    // Relies on the variants being numbered from 0 without gaps. The two using lines let the call
    // find the name function for E in either namespace.
    const E e = static_cast<E>(i);
    using zt41::tuning::name;
    using zt41::voice::name;
    if (name(e) == v) return e;
    if (!names.empty()) names += ", ";
    names += name(e);
  }
  return std::unexpected("one of " + names);
}

// The counts here and below must follow the enumerations: one too small would refuse the last
// variants, one too large would pass name a value that is no variant.
template <> struct Parse<Waveform> {
  static auto from(std::string_view v) { return enum_from<Waveform, 7>(v); }
};
template <> struct Parse<Range> {
  static auto from(std::string_view v) { return enum_from<Range, 6>(v); }
};
template <> struct Parse<Quality> {
  static auto from(std::string_view v) { return enum_from<Quality, 3>(v); }
};
template <> struct Parse<Priority> {
  static auto from(std::string_view v) { return enum_from<Priority, 3>(v); }
};

// T comes from the member itself, which selects the parser. The field is written only after a
// successful parse, and this keeps the panel unchanged on an error.
template <class T> std::expected<void, std::string> assign(T& field, std::string_view v) {
  auto parsed = Parse<T>::from(v);
  if (!parsed) return std::unexpected(parsed.error());
  field = *parsed;
  return {};
}

// The member is a template argument, so every instance has the same plain signature and fits the
// pointer in Field.
template <auto Member> std::expected<void, std::string> top(Panel& p, std::string_view v) {
  return assign(p.*Member, v);
}
template <std::size_t I, auto Member> std::expected<void, std::string> osc(Panel& p, std::string_view v) {
  return assign(p.osc[I].*Member, v);
}
// Two member pointers in a row: the first picks the contour, the second the knob inside it.
template <auto Contour, auto Knob> std::expected<void, std::string> contour(Panel& p, std::string_view v) {
  return assign((p.*Contour).*Knob, v);
}

// The function pointer hides the member's type, so knobs, flags and enumerations can share one
// array.
struct Field {
  std::string_view name;
  std::expected<void, std::string> (*set)(Panel&, std::string_view);
};

#define ZT41_OSC_FIELDS(I, N)                                                                          \
  Field{"osc" #N ".range", osc<I, &OscPanel::range>}, Field{"osc" #N ".waveform", osc<I, &OscPanel::waveform>}, \
      Field{"osc" #N ".on", osc<I, &OscPanel::on>}, Field{"osc" #N ".volume", osc<I, &OscPanel::volume>},       \
      Field{"osc" #N ".freq", osc<I, &OscPanel::freq>}
// The name and the member pointer come from the same token, so they cannot disagree; ZT41_TOP does
// the same.
#define ZT41_CONTOUR_FIELDS(C)                                                                         \
  Field{#C ".attack", contour<&Panel::C, &ContourKnobs::attack>},                                      \
      Field{#C ".decay", contour<&Panel::C, &ContourKnobs::decay>},                                    \
      Field{#C ".sustain", contour<&Panel::C, &ContourKnobs::sustain>}
#define ZT41_TOP(F) Field{#F, top<&Panel::F>}

// The order here is also the order in which the help text lists the fields.
const std::array kFields{
    ZT41_OSC_FIELDS(0, 1),
    ZT41_OSC_FIELDS(1, 2),
    ZT41_OSC_FIELDS(2, 3),
    ZT41_TOP(osc3_control),
    ZT41_TOP(cutoff),
    ZT41_TOP(emphasis),
    ZT41_TOP(contour_amount),
    ZT41_TOP(keyboard_control_1),
    ZT41_TOP(keyboard_control_2),
    ZT41_CONTOUR_FIELDS(filter_contour),
    ZT41_CONTOUR_FIELDS(loudness_contour),
    ZT41_TOP(glide),
    ZT41_TOP(glide_on),
    ZT41_TOP(decay),
    ZT41_TOP(noise_on),
    ZT41_TOP(noise_volume),
    ZT41_TOP(noise_pink),
    ZT41_TOP(mod_mix),
    ZT41_TOP(osc_mod),
    ZT41_TOP(filter_mod),
    ZT41_TOP(filter_hi),
    ZT41_TOP(pitch_wheel),
    ZT41_TOP(mod_wheel),
    ZT41_TOP(ext_volume),
    ZT41_TOP(ext_on),
    ZT41_TOP(a440),
    ZT41_TOP(tune),
    ZT41_TOP(quality),
    ZT41_TOP(priority),
    ZT41_TOP(retrigger),
};

#undef ZT41_OSC_FIELDS
#undef ZT41_CONTOUR_FIELDS
#undef ZT41_TOP

} // namespace

std::optional<double> finite_number(std::string_view text) {
  double x = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  // The end test refuses trailing text such as "1.5x", and isfinite refuses "inf", which
  // from_chars itself accepts. A leading space or plus sign fails as well.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(x)) {
    return std::nullopt;
  }
  return x;
}

std::expected<void, std::string> set_panel_field(Panel& panel, std::string_view field, std::string_view value) {
  for (const Field& f : kFields) {
    if (f.name != field) continue;
    if (auto r = f.set(panel, value); !r) {
      return std::unexpected("panel field '" + std::string(field) + "': value '" + std::string(value) +
                             "' is not " + r.error());
    }
    return {};
  }
  return std::unexpected("unknown panel field '" + std::string(field) + "'");
}

// The views point at string literals in the table, so they stay valid after the vector is gone.
std::vector<std::string_view> panel_field_names() {
  std::vector<std::string_view> names;
  names.reserve(kFields.size());
  for (const Field& f : kFields) names.push_back(f.name);
  return names;
}

} // namespace zt41_render
