#include "zt41/panel.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "zt41/panic.hpp"

namespace zt41::voice {

Panel default_panel() noexcept {
  Panel p;
  for (auto& o : p.osc) {
    o.range = tuning::Range::R8;
    o.waveform = Waveform::Sawtooth;
    o.on = false;
    o.volume = 0.8;
    o.freq = 0.5;
  }
  p.osc[0].on = true;
  p.osc3_control = true;
  p.cutoff = 0.5;
  p.emphasis = 0.0;
  p.contour_amount = 0.5;
  p.keyboard_control_1 = true;
  p.keyboard_control_2 = false;
  p.filter_contour = {0.0, 0.4, 0.5};
  p.loudness_contour = {0.0, 0.4, 0.8};
  p.glide = 0.0;
  p.glide_on = false;
  p.decay = true;
  p.noise_on = false;
  p.noise_volume = 0.8;
  p.noise_pink = false;
  p.mod_mix = 0.0;
  p.osc_mod = false;
  p.filter_mod = false;
  p.filter_hi = false;
  p.pitch_wheel = 0.0;
  p.mod_wheel = 0.0;
  p.ext_volume = 0.5;
  p.ext_on = false;
  p.a440 = false;
  p.tune = 0.0;
  p.quality = Quality::NoCompromises;
  p.priority = Priority::Low;
  p.retrigger = false;
  return p;
}

std::string_view name(Quality q) noexcept {
  switch (q) {
  case Quality::NoCompromises: return "NoCompromises";
  case Quality::HighFidelity: return "HighFidelity";
  case Quality::Potato: return "Potato";
  }
  return "?";
}

std::string_view name(Priority p) noexcept {
  switch (p) {
  case Priority::Low: return "Low";
  case Priority::Last: return "Last";
  case Priority::High: return "High";
  }
  return "?";
}

std::string_view name(Waveform w) noexcept {
  switch (w) {
  case Waveform::Triangle: return "Triangle";
  case Waveform::SharkTooth: return "SharkTooth";
  case Waveform::ReverseSawtooth: return "ReverseSawtooth";
  case Waveform::Sawtooth: return "Sawtooth";
  case Waveform::Square: return "Square";
  case Waveform::WideRectangle: return "WideRectangle";
  case Waveform::NarrowRectangle: return "NarrowRectangle";
  }
  return "?";
}

void write_number(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  if (std::isinf(a)) {
    out += "inf";
    return;
  }
  if (a == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  if (r.ec != std::errc{}) panic("a double's digits did not fit 64 bytes");
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e_at))
    if (c != '.') digits += c;
  int exp10 = 0;
  {
    std::string_view es = s.substr(e_at + 1);
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
  }

  if (a < 1e-4 || a >= 1e16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp10);
    return;
  }
  if (exp10 >= 0) {
    const auto int_len = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  }
}

namespace {

void field(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ", ";
  out += key;
  out += ": ";
}

void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void write_osc(std::string& out, const OscPanel& o) {
  out += "OscPanel { ";
  field(out, "range", true);
  out += tuning::name(o.range);
  field(out, "waveform");
  out += name(o.waveform);
  field(out, "on");
  write_bool(out, o.on);
  field(out, "volume");
  write_number(out, o.volume);
  field(out, "freq");
  write_number(out, o.freq);
  out += " }";
}

void write_contour(std::string& out, const ContourKnobs& c) {
  out += "ContourKnobs { ";
  field(out, "attack", true);
  write_number(out, c.attack);
  field(out, "decay");
  write_number(out, c.decay);
  field(out, "sustain");
  write_number(out, c.sustain);
  out += " }";
}

} // namespace

void write_text(std::string& out, const Panel& p) {
  out += "Panel { ";
  field(out, "osc", true);
  out += '[';
  for (std::size_t i = 0; i < p.osc.size(); ++i) {
    if (i != 0) out += ", ";
    write_osc(out, p.osc[i]);
  }
  out += ']';
  field(out, "osc3_control");
  write_bool(out, p.osc3_control);
  field(out, "cutoff");
  write_number(out, p.cutoff);
  field(out, "emphasis");
  write_number(out, p.emphasis);
  field(out, "contour_amount");
  write_number(out, p.contour_amount);
  field(out, "keyboard_control_1");
  write_bool(out, p.keyboard_control_1);
  field(out, "keyboard_control_2");
  write_bool(out, p.keyboard_control_2);
  field(out, "filter_contour");
  write_contour(out, p.filter_contour);
  field(out, "loudness_contour");
  write_contour(out, p.loudness_contour);
  field(out, "glide");
  write_number(out, p.glide);
  field(out, "glide_on");
  write_bool(out, p.glide_on);
  field(out, "decay");
  write_bool(out, p.decay);
  field(out, "noise_on");
  write_bool(out, p.noise_on);
  field(out, "noise_volume");
  write_number(out, p.noise_volume);
  field(out, "noise_pink");
  write_bool(out, p.noise_pink);
  field(out, "mod_mix");
  write_number(out, p.mod_mix);
  field(out, "osc_mod");
  write_bool(out, p.osc_mod);
  field(out, "filter_mod");
  write_bool(out, p.filter_mod);
  field(out, "filter_hi");
  write_bool(out, p.filter_hi);
  field(out, "pitch_wheel");
  write_number(out, p.pitch_wheel);
  field(out, "mod_wheel");
  write_number(out, p.mod_wheel);
  field(out, "ext_volume");
  write_number(out, p.ext_volume);
  field(out, "ext_on");
  write_bool(out, p.ext_on);
  field(out, "a440");
  write_bool(out, p.a440);
  field(out, "tune");
  write_number(out, p.tune);
  field(out, "quality");
  out += name(p.quality);
  field(out, "priority");
  out += name(p.priority);
  field(out, "retrigger");
  write_bool(out, p.retrigger);
  out += " }";
}

std::string text(const Panel& p) {
  std::string s;
  write_text(s, p);
  return s;
}

} // namespace zt41::voice
