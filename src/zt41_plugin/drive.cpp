/*
 * Turns engine settings into a hash that identifies their sound, and couples the calibration store
 * to a check word. When a job ends with a changed curve, step publishes the curve's hash; read
 * hashes the curve it got and compares, telling a measured curve from one that came another way.
 */
#include "zt41_plugin/drive.hpp"

#include <bit>

#include "zt41/panel.hpp"

namespace zt41_plugin::drive {
namespace {

constexpr std::uint64_t FNV_BASIS = 0xcbf29ce484222325u;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3u;

} // namespace

std::string text(const engine::Controls& c) {
  std::string out = "(";
  zt41::voice::write_text(out, c.panel);
  out += c.lock ? ", true, " : ", false, ";
  zt41::voice::write_number(out, c.entropy);
  out += ", ";
  zt41::voice::write_number(out, c.feedback);
  if (c.lo) out += ", \"LO\"";
  out += ')';
  return out;
}

std::uint64_t sound(const engine::Controls& c) {
  std::uint64_t h = FNV_BASIS;
  for (const char ch : text(c)) h = (h ^ static_cast<unsigned char>(ch)) * FNV_PRIME;
  return h | 1u;
}

std::uint64_t check(const Curve& db) noexcept {
  std::uint64_t h = FNV_BASIS;
  for (const float v : db) h = (h ^ std::bit_cast<std::uint32_t>(v)) * FNV_PRIME;
  return h | 1u;
}

Calibration Calibration::default_() {
  return {std::make_shared<Store>(BUILT_IN, TOP), std::make_shared<std::atomic<std::uint64_t>>(0)};
}

bool Calibration::step(std::optional<Job>& job) const {
  if (!job) return store->step(job);
  // The copy must be taken before the step, since the step may replace the stored curve.
  const Saved before = store->saved();
  const bool more = store->step(job);
  if (!job) {
    const Saved after = store->saved();
    if (!(after == before)) check->store(drive::check(after.db), std::memory_order_release);
  }
  return more;
}

std::optional<Reading> Calibration::read(std::uint64_t seen) const noexcept {
  const auto r = store->read(seen);
  if (!r) return std::nullopt;
  // Hashes have bit 0 set, so the initial check word 0 cannot match and a curve read before any
  // measurement reports matched as false.
  return Reading{r->generation, r->db, drive::check(r->db) == check->load(std::memory_order_acquire)};
}

} // namespace zt41_plugin::drive
