/*
 * Measures weighted signal energy and turns stored correction curves into JSON text and back. The
 * filter derives its coefficients from the sample rate once, then each pushed sample runs through
 * two second-order stages in series and adds to a running sum. Reading a curve parses the text
 * without exceptions, refuses deep nesting, then checks the identity before the corrections, and
 * the first failure is returned as text.
 */
#include "kelmer_stereo/auto_gain.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace kelmer_stereo::auto_gain {

KWeighted::KWeighted(double rate) noexcept {
  {
    const double k = std::tan(5284.078578647628 / rate);
    const double vh = std::pow(10.0, 0.19999219269866736);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double q = 0.7071752369554196;
    // Every coefficient is divided by a0, so the current output has weight 1 and push needs no
    // division.
    const double a0 = k * k + (k / q + 1.0);
    b0 = (k * k + (vh + vb * k / q)) / a0;
    b1 = 2.0 * (k * k - vh) / a0;
    b2 = (k * k + (vh - vb * k / q)) / a0;
    a1 = 2.0 * (k * k - 1.0) / a0;
    a2 = (k * k + (1.0 - k / q)) / a0;
  }
  {
    const double k = std::tan(119.8061151453059 / rate);
    const double q = 0.5003270373238773;
    const double a0 = k * k + (k / q + 1.0);
    hp_a1 = 2.0 * (k * k - 1.0) / a0;
    hp_a2 = (k * k + (1.0 - k / q)) / a0;
  }
}

void KWeighted::push(double x) noexcept {
  // The older history of each pair is overwritten first; shifting in the other order would put the
  // newest value in both.
  const double y = b0 * x + b1 * x1_ + b2 * x2_ - a1 * y1_ - a2 * y2_;
  x2_ = x1_;
  x1_ = x;
  y2_ = y1_;
  y1_ = y;
  const double z = 1.0 * y + -2.0 * u1_ + 1.0 * u2_ - hp_a1 * z1_ - hp_a2 * z2_;
  u2_ = u1_;
  u1_ = y;
  z2_ = z1_;
  z1_ = z;
  // A plain sum of squares that is not divided by the sample count, so two energies compare
  // directly only over equally long runs.
  energy_ += z * z;
}

namespace detail {
namespace {

using nlohmann::json;

// Saved curves are flat; anything nested deeper is refused before it is built.
constexpr int MAX_DEPTH = 8;

// Describes the value found for an error message. Scalars carry their text, while containers give
// only their type, so a long array does not end up in the message.
std::string kind(const json& v) {
  switch (v.type()) {
  case json::value_t::null: return "null";
  case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  case json::value_t::string: return "string " + v.dump();
  case json::value_t::number_integer: return "integer `" + v.dump() + "`";
  case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
  case json::value_t::number_float: return "floating point `" + v.dump() + "`";
  case json::value_t::array: return "sequence";
  case json::value_t::object: return "map";
  default: return "value";
  }
}

// The parser stores non-negative integers as unsigned, so 7 passes while -7 and 7.0 are refused.
std::expected<std::uint64_t, std::string> sound_of(const json& v) {
  if (!v.is_number_unsigned()) return std::unexpected("invalid type: " + kind(v) + ", expected u64");
  return v.get<std::uint64_t>();
}

// Writes into db as it goes: when element i is refused, the elements before it have already been
// overwritten, so a caller must discard db on error.
std::expected<void, std::string> db_of(const json& v, std::span<float> db) {
  if (!v.is_array()) return std::unexpected("invalid type: " + kind(v) + ", expected one correction a step");
  if (v.size() != db.size())
    return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected one correction a step");
  for (std::size_t i = 0; i < db.size(); ++i) {
    const json& x = v[i];
    if (!x.is_number()) return std::unexpected("invalid type: " + kind(x) + ", expected f32");
    const double d = x.get<double>();
    // A value beyond the float range would become infinite.
    if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max())))
      return std::unexpected("invalid value: " + kind(x) + ", expected f32");
    db[i] = static_cast<float>(d);
  }
  return {};
}

} // namespace

std::string write_saved(std::uint64_t sound, std::span<const float> db) {
  std::string out = "{\"sound\":" + std::to_string(sound) + ",\"db\":[";
  for (std::size_t i = 0; i < db.size(); ++i) {
    if (i > 0) out += ',';
    if (!std::isfinite(db[i])) {
      out += "null";
      continue;
    }
    char buf[32];
    // No terminator is written; r.ptr marks the end of the text.
    const auto r = std::to_chars(buf, buf + sizeof buf, db[i]);
    out.append(buf, r.ptr);
  }
  out += "]}";
  return out;
}

std::expected<std::uint64_t, std::string> read_saved(std::string_view text, std::span<float> db) {
  bool too_deep = false;
  // Returning false drops only the nested value and parsing carries on, so the flag is needed to
  // refuse the document as a whole.
  const json::parser_callback_t depth_check = [&too_deep](int depth, json::parse_event_t, json&) {
    if (depth > MAX_DEPTH) too_deep = true;
    return depth <= MAX_DEPTH;
  };
  // The final false turns exceptions off: a syntax error comes back as a discarded value, tested
  // next.
  const json doc = json::parse(text.begin(), text.end(), depth_check, false);
  if (doc.is_discarded()) return std::unexpected(std::string("not a JSON document"));
  if (too_deep) return std::unexpected(std::string("nested too deeply"));
  if (doc.is_array()) {
    if (doc.size() != 2)
      return std::unexpected("invalid length " + std::to_string(doc.size()) + ", expected struct Any with 2 elements");
    const auto sound = sound_of(doc[0]);
    if (!sound) return sound;
    if (const auto d = db_of(doc[1], db); !d) return std::unexpected(d.error());
    return sound;
  }
  if (!doc.is_object()) return std::unexpected("invalid type: " + kind(doc) + ", expected struct Any");
  const auto s = doc.find("sound");
  if (s == doc.end()) return std::unexpected(std::string("missing field `sound`"));
  const auto d = doc.find("db");
  if (d == doc.end()) return std::unexpected(std::string("missing field `db`"));
  // Both fields are looked up before either is checked, so a missing field is reported ahead of a
  // wrong type. Other keys are ignored.
  const auto sound = sound_of(*s);
  if (!sound) return sound;
  if (const auto r = db_of(*d, db); !r) return std::unexpected(r.error());
  return sound;
}

} // namespace detail
} // namespace kelmer_stereo::auto_gain
