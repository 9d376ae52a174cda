/*
 * Converts a calibration curve to and from JSON text and keeps the current one behind a mutex.
 * Reading is strict: a curve is returned only when the identity and all four corrections pass, so
 * a caller never gets a partly filled one.
 */
#include "zt41_plugin/drive_curve.hpp"

#include <cmath>

#include "hostwire/params/text.hpp"
#include "zt41_plugin/json_value.hpp"

namespace zt41_plugin::drive_curve {

std::optional<std::string> write(const Curve& curve) {
  // Each correction in the fewest digits that read back as the same float
  // (-4.74, not -4.739999771118164).
  std::string out = "{\"sound\":" + std::to_string(curve.sound) + ",\"db\":[";
  for (std::size_t i = 0; i < curve.db.size(); ++i) {
    // JSON has no number for NaN or infinity, so such a curve is not written at all.
    if (!std::isfinite(curve.db[i])) return std::nullopt;
    if (i > 0) out += ',';
    out += hostwire::params::text::f32_shortest(curve.db[i]);
  }
  out += "]}";
  return out;
}

std::expected<Curve, std::string> read(std::string_view text) {
  const auto doc = json_value::parse_bounded(text);
  if (!doc) return std::unexpected(std::string("not a JSON document (or nested too deeply)"));
  if (!doc->is_object()) return std::unexpected(std::string("expected an object"));
  const auto sound = json_value::unsigned_at(*doc, "sound");
  if (!sound) return std::unexpected(std::string("`sound` must be an unsigned 64-bit integer"));
  const auto db = doc->find("db");
  if (db == doc->end() || !db->is_array() || db->size() != 4)
    return std::unexpected(std::string("`db` must be an array of four numbers"));
  Curve curve;
  curve.sound = *sound;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& v = (*db)[i];
    if (!v.is_number()) return std::unexpected(std::string("`db` must hold four numbers"));
    const double d = v.get<double>();
    // A correction beyond the float range is no correction at all.
    if (!(std::fabs(d) <= 3.4028234663852886e38)) return std::unexpected(std::string("`db` value out of range"));
    curve.db[i] = static_cast<float>(d);
  }
  return curve;
}

// Returns a copy made under the lock, so the identity and its corrections belong to the same load.
Curve Store::saved() const {
  std::lock_guard lock(mutex_);
  return curve_;
}

void Store::load(const Curve& curve) {
  std::lock_guard lock(mutex_);
  curve_ = curve;
}

} // namespace zt41_plugin::drive_curve
