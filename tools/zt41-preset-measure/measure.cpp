/*
 * Puts a preset on a parameter set, takes the control snapshot from it, and either runs the AUTO
 * GAIN calibration on that snapshot or renders notes with it through the voice engine. The
 * parameter set is filled first and the quality is set last, as the snapshot is taken. The
 * rendered samples then go to the level, pitch and partial functions, which keep no state and work
 * on any span. Measured curves are turned into text and can replace one existing line of a factory
 * text, leaving the rest as it stands.
 */
#include "measure.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <numbers>

#include "zt41_plugin/engine/engine.hpp"
#include "zt41_plugin/engine/event.hpp"
#include "zt41_plugin/presets.hpp"
#include "zt41_plugin/snapshot.hpp"
#include "zt41_plugin/toml_text.hpp"

namespace zt41_preset_measure {

using zt41_plugin::engine::Controls;

// Keys that the parameter set does not have are passed over silently, unlike in put_value(), where
// an unknown id is an error.
void put(zt41_plugin::params::Zt41Params& params, const zt41_plugin::library::Sound& sound) {
  for (const auto& [key, normalized] : zt41_plugin::presets::targets(params, sound)) {
    if (const auto p = params.find(key)) p->set_normalized_value(normalized);
  }
}

// Takes the value in the parameter's plain units and has it normalized by the same parameter, so
// the caller needs no knowledge of the range.
std::expected<void, std::string> put_value(zt41_plugin::params::Zt41Params& params, std::string_view id,
                                           double plain) {
  const auto p = params.find(id);
  if (!p) return std::unexpected("unknown parameter '" + std::string(id) + "'");
  p->set_normalized_value(zt41_plugin::presets::SoundParam(*p).normalized_of(plain));
  return {};
}

// Changes the caller's parameter set: the quality given here replaces whatever the preset or --set
// put there. Anything else meant for the snapshot has to be set before this call.
Controls controls_at(zt41_plugin::params::Zt41Params& params, std::int32_t quality) {
  params.quality.inner().set_plain_value(quality);
  return zt41_plugin::snapshot::controls(params);
}

Measured measure_curve(const Controls& controls, double rate) {
  // The store, the request and the steps exactly as the instrument's helper
  // thread runs them.
  const auto calibration = zt41_plugin::drive::Calibration::default_();
  calibration.store->set_rate(rate);
  // The identity ties the answer to the request: below, a saved curve is taken only if it carries
  // the same one. Otherwise db stays empty, which run_curves() reports as an unfinished
  // measurement.
  const std::uint64_t identity = zt41_plugin::drive::sound(controls);
  calibration.store->ask(identity, controls);
  std::optional<zt41_plugin::drive::Job> job;
  const auto start = std::chrono::steady_clock::now();
  // The job lives in this function between the steps, and step() is called until it returns false,
  // so the call blocks for the whole measurement.
  while (calibration.step(job)) {
  }
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto saved = calibration.store->saved();
  if (saved.sound == identity) m.db = saved.db;
  return m;
}

std::expected<Note, std::string> note_of(std::string_view text) {
  const auto bad = [&] { return std::unexpected("note '" + std::string(text) + "' is not KEY@START:LENGTH"); };
  const std::size_t at = text.find('@');
  const std::size_t colon = text.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon < at) return bad();
  Note n;
  const auto key = std::from_chars(text.data(), text.data() + at, n.key);
  const auto start = std::from_chars(text.data() + at + 1, text.data() + colon, n.start);
  const auto length = std::from_chars(text.data() + colon + 1, text.data() + text.size(), n.length);
  // Each number has to end exactly at its separator or at the end of the text, so "60x@0:1" is
  // refused.
  if (key.ec != std::errc{} || key.ptr != text.data() + at || start.ec != std::errc{} ||
      start.ptr != text.data() + colon || length.ec != std::errc{} || length.ptr != text.data() + text.size())
    return bad();
  // The comparisons are negated so that a NaN, which from_chars accepts, fails them too. The bound
  // on the end also keeps out infinities.
  if (n.key > 127 || !(n.start >= 0.0) || !(n.length > 0.0) || !(n.start + n.length <= 3600.0)) return bad();
  return n;
}

// Turns the notes into a sorted list of key edges and renders block by block, splitting a block
// wherever an edge falls inside it, so each key acts at its exact sample. Edges at or after the
// end of the sound are never sent.
Played play(const Controls& controls, const zt41_plugin::drive::Curve& curve, std::span<const Note> notes,
            double seconds, double rate, std::uint64_t seed) {
  struct Edge {
    // In samples from the start of the sound.
    std::uint64_t at;
    std::uint32_t key;
    bool on;
  };
  std::vector<Edge> edges;
  for (const Note& n : notes) {
    edges.push_back({static_cast<std::uint64_t>(std::llround(n.start * rate)), n.key, true});
    edges.push_back({static_cast<std::uint64_t>(std::llround((n.start + n.length) * rate)), n.key, false});
  }
  // Releases before presses at the same instant, as a host sends them.
  std::stable_sort(edges.begin(), edges.end(),
                   [](const Edge& a, const Edge& b) { return a.at != b.at ? a.at < b.at : !a.on && b.on; });

  zt41_plugin::engine::Engine engine;
  engine.auto_gain_points = curve;
  engine.set(controls);
  engine.prepare(seed, rate);
  const auto total = static_cast<std::size_t>(std::llround(std::max(seconds, 0.0) * rate));
  Played out;
  out.left.assign(total, 0.0f);
  out.right.assign(total, 0.0f);
  std::size_t next = 0;
  for (std::size_t now = 0; now < total;) {
    const std::size_t block = std::min<std::size_t>(zt41_plugin::engine::CHUNK, total - now);
    for (std::size_t offset = 0; offset < block;) {
      // Sends everything due by this sample before rendering it. The next edge is then strictly
      // later, so the stretch below is at least one sample and the loop advances.
      while (next < edges.size() && edges[next].at <= now + offset) {
        engine.event(zt41_plugin::engine::key_event(edges[next].key, edges[next].on));
        ++next;
      }
      std::size_t stretch = block - offset;
      // In a block of 64 samples starting at 100, an edge at 130 gives stretches of 30 and 34
      // samples.
      if (next < edges.size()) stretch = std::min<std::size_t>(stretch, edges[next].at - (now + offset));
      engine.render({}, std::span<float>(out.left).subspan(now + offset, stretch),
                    std::span<float>(out.right).subspan(now + offset, stretch));
      offset += stretch;
    }
    // Called once for the whole block, not for each stretch; the meters are read after it.
    engine.end_block(block);
    // Lanes with a meter above 1e-4 count as sounding. The result keeps the highest count of any
    // block, not a sum.
    const auto sounding = static_cast<std::size_t>(
        std::count_if(engine.meters.begin(), engine.meters.end(), [](float m) { return m > 1e-4f; }));
    out.lanes = std::max(out.lanes, sounding);
    now += block;
  }
  return out;
}

// Summed in double, since a long float sum would lose the small squares. Silence and an empty span
// give -inf. A sine of amplitude 1 reads about -3 dB here but 0 dB in level_at().
double rms_db(std::span<const float> x) {
  double sum = 0.0;
  for (const float v : x) sum += static_cast<double>(v) * static_cast<double>(v);
  const double rms = x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
  return 20.0 * std::log10(rms);
}

double peak_db(std::span<const float> x) {
  double peak = 0.0;
  for (const float v : x) peak = std::max(peak, std::fabs(static_cast<double>(v)));
  return 20.0 * std::log10(peak);
}

// Finds the period as the lag at which the signal best matches itself, and returns the rate
// divided by it. Gives nothing when the span is too short for the range or no lag matches well
// enough.
std::optional<double> fundamental(std::span<const float> x, double rate, double fmin, double fmax) {
  if (!(fmin > 0.0) || !(fmax > fmin) || x.empty()) return std::nullopt;
  // A constant offset would match itself at every lag and hide the period, so the mean is taken
  // out first.
  double mean = 0.0;
  for (const float v : x) mean += static_cast<double>(v);
  mean /= static_cast<double>(x.size());
  std::vector<double> s(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) s[i] = static_cast<double>(x[i]) - mean;
  const auto lo = static_cast<std::size_t>(std::floor(rate / fmax));
  // At most half the span, so at least half of the samples are compared at every searched lag.
  // Reaching down to 20 Hz at 48000 Hz takes 4800 samples, or 0.1 s.
  const auto hi = std::min(static_cast<std::size_t>(std::ceil(rate / fmin)), s.size() / 2);
  if (lo < 2 || hi <= lo + 2) return std::nullopt;
  // Normalized so that a periodic signal gives 1 at its period whatever the lag.
  std::vector<double> r(hi + 2, 0.0);
  // One lag more on either side than is searched, because the peak test and the interpolation
  // below read both neighbours.
  for (std::size_t lag = lo - 1; lag <= hi + 1 && lag < s.size(); ++lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (std::size_t i = 0; i + lag < s.size(); ++i) {
      xy += s[i] * s[i + lag];
      xx += s[i] * s[i];
      yy += s[i + lag] * s[i + lag];
    }
    r[lag] = xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
  }
  double best = 0.0;
  for (std::size_t lag = lo; lag <= hi; ++lag) best = std::max(best, r[lag]);
  if (best < 0.3) return std::nullopt;
  // The first local maximum close to the best: the period, not a multiple.
  for (std::size_t lag = lo; lag <= hi; ++lag) {
    // A period of 100 samples also matches at 200 and 300, sometimes slightly better. Taking the
    // first peak within 90 % of the best keeps the answer from falling an octave or more.
    if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
      const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
      const double d = a - 2.0 * b + c;
      // The top of the parabola through the three points gives a fraction of a sample. Values
      // 0.90, 1.00 and 0.94 around lag 109 give a shift of 0.125 and 439.86 Hz at 48000 Hz. A flat
      // top has no curvature to divide by and keeps the whole lag.
      const double shift = d < 0.0 ? 0.5 * (a - c) / d : 0.0;
      return rate / (static_cast<double>(lag) + shift);
    }
  }
  return std::nullopt;
}

// Correlates the span with a cosine and a sine at exactly f, which need not fall on a bin of a
// transform.
double level_at(std::span<const float> x, double rate, double f) {
  const std::size_t n = x.size();
  if (n < 2) return -INFINITY;
  double re = 0.0, im = 0.0, gain = 0.0;
  const double w = 2.0 * std::numbers::pi * f / rate;
  for (std::size_t i = 0; i < n; ++i) {
    // The Hann taper keeps strong partials from leaking far into their neighbours when the span
    // does not hold whole cycles.
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
    const double v = static_cast<double>(x[i]) * hann;
    re += v * std::cos(w * static_cast<double>(i));
    im -= v * std::sin(w * static_cast<double>(i));
    gain += hann;
  }
  // A sine of amplitude 1 reads 0 dB.
  return 20.0 * std::log10(2.0 * std::hypot(re, im) / gain);
}

// A coarse scan, then steps of 0.1 Hz around its best: a partial at 440.4 Hz is first met at 440
// and then refined. On silence or an empty span nothing beats -inf and fmin is returned.
double strongest(std::span<const float> x, double rate, double fmin, double fmax, double step) {
  double best_f = fmin, best = -INFINITY;
  for (double f = fmin; f <= fmax; f += step) {
    const double l = level_at(x, rate, f);
    if (l > best) best = l, best_f = f;
  }
  for (double f = best_f - step; f <= best_f + step; f += 0.1) {
    const double l = level_at(x, rate, f);
    if (l > best) best = l, best_f = f;
  }
  return best_f;
}

std::string curve_text(const zt41_plugin::drive::Curve& c) {
  // The user files' own form: each value's shortest 32-bit text.
  std::string s = "[";
  for (const auto& v : zt41_plugin::library::curve_value(c))
    s += (s.size() > 1 ? ", " : "") + zt41_plugin::toml_text::float_text(*v.value<double>());
  return s + "]";
}

std::expected<std::string, std::string> with_curve(std::string_view text, std::string_view name, std::string_view key,
                                                   const zt41_plugin::drive::Curve& c) {
  // The newlines and quotes at both ends make the match a whole line, so a name that is part of a
  // longer one is not taken for it.
  std::string name_line = "\nname = \"";
  name_line.append(name).append("\"\n");
  const std::size_t at = text.find(name_line);
  std::string error(name);
  if (at == std::string_view::npos) return std::unexpected(error.append(": no such preset"));
  // The search for the key stops at the next preset's header, so a preset lacking the line gives
  // an error and not a change to its neighbour.
  const std::size_t end = std::min(text.find("\n[[preset]]", at + 1), text.size());
  std::string key_line = "\n";
  // The " = " keeps drive_curve from matching the drive_curve_lo line.
  key_line.append(key).append(" = ");
  const std::size_t line = text.find(key_line, at);
  if (line == std::string_view::npos || line >= end) return std::unexpected(error.append(": no line ").append(key));
  const std::size_t line_end = text.find('\n', line + 1);
  std::string out(text.substr(0, line + key_line.size()));
  out += curve_text(c);
  // Everything between the equals sign and the newline is replaced, including a remark at the end
  // of the line; the value is expected to stand on one line.
  out += text.substr(line_end);
  return out;
}

} // namespace zt41_preset_measure
