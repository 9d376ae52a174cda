/*
 * Builds the parameter set of a synthesizer plug-in, converts some values to text and back, and
 * saves and restores the state kept beside the parameters. The constructor fills ptrs_ with the
 * address of each parameter in the order of IDS, so one index serves index_of, find, at and
 * param_map; a parameter added, removed or moved must change both tables alike. Small factories
 * give the knobs their ranges and text conversions. Persisted fields travel as text:
 * serialize_fields writes them, validate_fields checks them without touching the instance, and
 * deserialize_fields loads those that read.
 */
#include "zt41_plugin/params.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>

#include <sys/random.h>

#include "hostwire/params/formatters.hpp"
#include "hostwire/log.hpp"
#include "hostwire/params/text.hpp"
#include "hostwire/state.hpp"

namespace zt41_plugin::params {
namespace {

namespace hp = hostwire::params;
namespace persist = hostwire::params::persist;
using hp::range::FloatRange;
using hp::range::IntRange;

// x written with exactly `decimals` digits after the point, locale-free.
std::string fixed(double x, int decimals) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, decimals);
  // Fixed notation writes every integer digit, so a value such as 1e300 does not fit in 64
  // characters. to_chars then reports an error, and the text becomes "0" rather than a cut-off
  // number.
  if (ec != std::errc{}) return "0";
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return std::string(buffer, end);
}

// The sign is decided on the finished text, so zero gets a plus ("+0.0") and -0.04 with one
// decimal keeps its minus ("-0.0"). semitones_text returns early for offsets that round to zero,
// so neither form shows up there.
std::string signed_fixed(double x, int decimals) {
  std::string out = fixed(x, decimals);
  if (!out.starts_with('-')) out.insert(out.begin(), '+');
  return out;
}

// A whole decimal floating-point text (optional "-", digits, fraction,
// exponent); none for anything else and for results that are not finite.
std::optional<double> read_double(std::string_view s) noexcept {
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  // from_chars would also take "inf" and "nan"; only digits may start a number.
  const std::size_t first = s.starts_with('-') ? 1 : 0;
  // A lone "-" is refused because nothing follows the sign. A leading point is let through, so
  // ".5" reads as 0.5.
  if (first >= s.size() || !((s[first] >= '0' && s[first] <= '9') || s[first] == '.'))
    return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must use up the whole text, so "12x" is refused instead of being read as 12. A
  // number outside the range of double comes back as an error code and gives none as well.
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// `decimals` goes to the text formatter only; the range itself is plain linear and gets no step
// from it.
FloatParam knob(std::string name, float default_, float min, float max, std::size_t decimals) {
  return FloatParam(std::move(name), default_, FloatRange::linear(min, max))
      .with_value_to_string(hp::formatters::v2s_f32_rounded(decimals));
}

// A 0..10 panel knob with two decimals.
FloatParam dial(std::string name, float default_) { return knob(std::move(name), default_, 0.0f, 10.0f, 2); }

// Uses its own text pair in place of the knob formatter, because 0 shows as "Off" and typed text
// may carry a unit.
FloatParam double_detune() {
  return FloatParam("Double Detune", 0.0f, FloatRange::linear(0.0f, 100.0f))
      .with_value_to_string(std::make_shared<const std::function<std::string(float)>>(double_text))
      .with_string_to_value(
          std::make_shared<const std::function<std::optional<float>(std::string_view)>>(double_typed));
}

// Scrambles 64 bits so that nearby inputs give unrelated-looking outputs. Each step can be undone
// (an addition, xors with a right shift, multiplications by odd constants, all modulo 2^64), so
// different inputs never give the same output. fresh_seed relies on this.
std::uint64_t splitmix(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

} // namespace

// Compares the id with each entry of IDS in turn, with exact, case-sensitive matching. The
// position found is also the position in ptrs_.
std::optional<std::size_t> index_of(std::string_view id) noexcept {
  for (std::size_t i = 0; i < PARAM_COUNT; ++i)
    if (IDS[i] == id) return i;
  return std::nullopt;
}

// ---- texts -------------------------------------------------------------------

std::string semitones_text(double s) {
  if (!std::isfinite(s)) s = 0.0;
  // Cents rounded to one decimal: 0.1234 semitones becomes 123.4, rounds to 123 and gives 12.3
  // cents.
  const double c = std::round(s * 1000.0) / 10.0;
  // Negative zero compares equal to 0.0, so a tiny negative offset such as -0.0003 also lands here
  // and shows no sign.
  if (c == 0.0) return "0 semitones";
  // The unit is chosen from the rounded cents, not from s. An offset of 0.9996 rounds to 100.0
  // cents and so shows as "+1.00 semitones", never as "+100.0 cents".
  if (std::fabs(c) < 100.0) return signed_fixed(c, 1) + " cents";
  return signed_fixed(s, 2) + " semitones";
}

// Strips the unit, then the plus signs, then reads what is left. "+50 cents" becomes "50" with
// scale 0.01 and gives 0.5; a bare "7" counts as semitones and gives 7. Units match in lower case
// only, so "7 ST" gives none.
std::optional<double> semitones_typed(std::string_view text) {
  std::string_view t = hp::text::trim(text);
  struct Unit {
    std::string_view text;
    double scale;
  };
  // No unit in this table is the ending of another, so at most one can match and their order does
  // not matter. A new unit that ends in an existing one, for example one ending in "c", would have
  // to stand before it.
  static constexpr Unit UNITS[] = {{"semitones", 1.0}, {"semitone", 1.0}, {"st", 1.0},
                                   {"cents", 0.01},    {"cent", 0.01},    {"\u00a2", 0.01},
                                   {"c", 0.01}};
  double scale = 1.0;
  for (const Unit& u : UNITS) {
    if (t.ends_with(u.text)) {
      // size() counts bytes, which removes the cent sign whole even where it is encoded in more
      // than one byte.
      t.remove_suffix(u.text.size());
      scale = u.scale;
      break;
    }
  }
  // Removes the space between number and unit, which read_double would refuse. Space after a plus
  // is not removed, so "+ 3" gives none, while "+-3" gives -3.
  t = hp::text::trim(t);
  while (t.starts_with('+')) t.remove_prefix(1);
  const auto v = read_double(t);
  if (!v) return std::nullopt;
  return *v * scale;
}

std::string double_text(float cents) {
  // Written as a negated comparison so that NaN shows as "Off" too, along with zero and negative
  // values.
  if (!(cents > 0.0f)) return "Off";
  const double c = std::round(static_cast<double>(cents) / 100.0 * 100.0 * 10.0) / 10.0;
  // The decimal is dropped when the rounded value is whole: 5.02 gives "5 cents", 12.34 gives
  // "12.3 cents".
  return fixed(c, c == std::trunc(c) ? 0 : 1) + " cents";
}

std::optional<float> double_typed(std::string_view text) {
  std::string_view t = hp::text::trim(text);
  for (const std::string_view unit : {std::string_view("cents"), std::string_view("cent"),
                                      std::string_view("\u00a2")}) {
    if (t.ends_with(unit)) {
      t.remove_suffix(unit.size());
      break;
    }
  }
  t = hp::text::trim(t);
  // Tested before the number is parsed, so the "Off" written by double_text can be typed back.
  if (hp::text::iequals(t, "off")) return 0.0f;
  const auto v = hp::text::parse_f32(t);
  if (!v) return std::nullopt;
  const float x = *v / 100.0f * 100.0f;
  // Clamps to the range of the parameter: 150 gives 100 and -3 gives 0. NaN fails the first
  // comparison and also gives 0.
  return x > 0.0f ? (x < 100.0f ? x : 100.0f) : 0.0f;
}

FloatParam frequency(std::string name, zt41::freq_dial::Pot pot) {
  // Both functions capture the pot by value, because they live on in the parameter after this call
  // returns.
  auto formatter = std::make_shared<const std::function<std::string(float)>>([pot](float x) {
    // Maps -7.5..7.5 onto a wiper position of 0..1: 0 gives 0.5 and 3 gives 0.7.
    double wiper = (static_cast<double>(x) + 7.5) / 15.0;
    // Keeps the position within 0..1 for the pot curve. NaN fails the first comparison and becomes
    // 0.
    wiper = wiper >= 0.0 ? (wiper <= 1.0 ? wiper : 1.0) : 0.0;
    return semitones_text(zt41::freq_dial::semitones(pot, wiper));
  });
  auto parser = std::make_shared<const std::function<std::optional<float>(std::string_view)>>(
      [pot](std::string_view text) -> std::optional<float> {
        const auto s = semitones_typed(text);
        if (!s) return std::nullopt;
        const double wiper = zt41::freq_dial::wiper(pot, *s);
        // The reverse of the formatter's mapping: a wiper at 0.7 gives (1.4 - 1) * 7.5 = 3. The
        // two must change together, or typed text would no longer match the text shown.
        return static_cast<float>((2.0 * wiper - 1.0) * 7.5);
      });
  return FloatParam(std::move(name), 0.0f, FloatRange::linear(-7.5f, 7.5f))
      .with_value_to_string(std::move(formatter))
      .with_string_to_value(std::move(parser));
}

// Fills the seed from getrandom, and falls back to mixing a clock reading with a counter if that
// call fails. Bytes received before a failure are not used.
std::uint64_t fresh_seed() noexcept {
  std::uint64_t seed = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  while (got < sizeof seed) {
    const ssize_t n = ::getrandom(bytes + got, sizeof seed - got, 0);
    // A call may deliver fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call (EINTR) is repeated; other errors end the loop with `got` short of the full
    // size.
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) break;
  }
  if (got == sizeof seed) return seed;
  // No random source: the clock and a process-wide count still give
  // instances made one after another different seeds.
  static std::atomic<std::uint64_t> count{0};
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The count is mixed before the xor, so two calls that read the same clock value still get
  // different seeds. Relaxed order is enough because fetch_add alone makes each count distinct,
  // and no other data is published through it.
  return splitmix(now ^ splitmix(count.fetch_add(1, std::memory_order_relaxed)));
}

// ---- the set -------------------------------------------------------------------

Zt41Params::Zt41Params()
    : bypass(BoolParam("Bypass", false).with_flags(hp::IS_BYPASS)),
      tune(knob("Tune", 0.0f, -2.5f, 2.5f, 2)),
      glide(dial("Glide", 0.0f)),
      mod_mix(dial("Modulation Mix", 0.0f)),
      osc_mod("Oscillator Modulation", false),
      osc3_control("Osc 3 Control", true),
      osc1_range("Osc 1 Range", Footage::R8),
      osc1_waveform("Osc 1 Waveform", Wave::Sawtooth),
      osc2_range("Osc 2 Range", Footage::R8),
      osc2_frequency(frequency("Osc 2 Frequency", zt41::freq_dial::Pot::Osc2)),
      osc2_waveform("Osc 2 Waveform", Wave::Sawtooth),
      osc3_range("Osc 3 Range", Footage::R8),
      osc3_frequency(frequency("Osc 3 Frequency", zt41::freq_dial::Pot::Osc3)),
      osc3_waveform("Osc 3 Waveform", Wave3::Sawtooth),
      osc1_on("Osc 1 On", true),
      osc1_volume(dial("Osc 1 Volume", 8.0f)),
      ext_on("External Input On", false),
      ext_volume(dial("External Input Volume", 5.0f)),
      osc2_on("Osc 2 On", false),
      osc2_volume(dial("Osc 2 Volume", 8.0f)),
      noise_on("Noise On", false),
      noise_volume(dial("Noise Volume", 8.0f)),
      noise_type("Noise Color", NoiseColor::White),
      osc3_on("Osc 3 On", false),
      osc3_volume(dial("Osc 3 Volume", 8.0f)),
      filter_mode("Filter Mode", FilterMode::Lo),
      filter_mod("Filter Modulation", false),
      keyboard_control_1("Keyboard Control 1", true),
      keyboard_control_2("Keyboard Control 2", false),
      cutoff(knob("Cutoff Frequency", 0.0f, -5.0f, 5.0f, 2)),
      emphasis(dial("Emphasis", 0.0f)),
      contour_amount(dial("Amount of Contour", 5.0f)),
      filter_attack(dial("Filter Attack Time", 0.0f)),
      filter_decay(dial("Filter Decay Time", 4.0f)),
      filter_sustain(dial("Filter Sustain Level", 5.0f)),
      loudness_attack(dial("Loudness Attack Time", 0.0f)),
      loudness_decay(dial("Loudness Decay Time", 4.0f)),
      loudness_sustain(dial("Loudness Sustain Level", 8.0f)),
      volume(dial("Volume", 10.0f)),
      main_output("Main Output", true),
      a440("A-440", false),
      glide_on("Glide Switch", false),
      decay_on("Decay Switch", true),
      pitch_wheel(knob("Pitch Wheel", 0.0f, -1.0f, 1.0f, 2)),
      mod_wheel(knob("Modulation Wheel", 0.0f, 0.0f, 1.0f, 2)),
      midi_bend_range(knob("MIDI Bend Range", 2.0f, 0.0f, 8.07f, 2).with_unit(" semitones")),
      poly("Poly", false),
      voices("Voices", 4, IntRange::linear(2, 10)),
      entropy(knob("Entropy", 5.0f, 0.0f, 100.0f, 0).with_unit(" %")),
      spread(knob("Width", 0.0f, 0.0f, 100.0f, 0).with_unit(" %")),
      feedback(dial("Feedback", 0.0f)),
      lock("Lock (oscillators identical)", false),
      placement("Scatter Placement", Scatter::Even),
      unison("Unison", false),
      double_(double_detune()),
      drive(knob("Drive", 0.0f, 0.0f, 24.0f, 1).with_unit(" dB")),
      level(knob("Level", 0.0f, -30.0f, 12.0f, 1).with_unit(" dB")),
      auto_gain("Auto Gain", true),
      inner(knob("Inner", 0.0f, 0.0f, 100.0f, 0).with_unit(" %")),
      quality("Quality", QualityMode::Lo),
      doubled("Double", false),
      note_priority("Note Priority", NotePriority::Low),
      retrigger("Retrigger", false),
      noise_seed(std::make_shared<std::atomic<std::uint64_t>>(fresh_seed())),
      editor_width(std::make_shared<std::atomic<std::uint32_t>>(0)),
      editor_panel(std::make_shared<std::atomic<bool>>(true)),
      panel_shown(std::make_shared<std::atomic<bool>>(true)),
      panel_applied(std::make_shared<std::atomic<bool>>(true)),
      drawer_open(std::make_shared<std::atomic<bool>>(false)),
      resizing(std::make_shared<resizing::Resizing>()),
      preset(std::make_shared<persist::SharedText>()),
      midi_map(std::make_shared<learn::MidiMap>()),
      drive_curve(zt41_plugin::drive::Calibration::default_()),
      hardware_dials(std::make_shared<std::atomic<bool>>(false)),
      ptrs_{{&bypass,          &tune,           &glide,           &mod_mix,
             &osc_mod,         &osc3_control,   &osc1_range,      &osc1_waveform,
             &osc2_range,      &osc2_frequency, &osc2_waveform,   &osc3_range,
             &osc3_frequency,  &osc3_waveform,  &osc1_on,         &osc1_volume,
             &ext_on,          &ext_volume,     &osc2_on,         &osc2_volume,
             &noise_on,        &noise_volume,   &noise_type,      &osc3_on,
             &osc3_volume,     &filter_mode,    &filter_mod,      &keyboard_control_1,
             &keyboard_control_2, &cutoff,      &emphasis,        &contour_amount,
             &filter_attack,   &filter_decay,   &filter_sustain,  &loudness_attack,
             &loudness_decay,  &loudness_sustain, &volume,        &main_output,
             &a440,            &glide_on,       &decay_on,        &pitch_wheel,
             &mod_wheel,       &midi_bend_range, &poly,           &voices,
             &entropy,         &spread,         &feedback,        &lock,
             &placement,       &unison,         &double_,         &drive,
             &level,           &auto_gain,      &inner,           &quality,
             &doubled,         &note_priority,  &retrigger}} {}

// The result refers to a member of this object, so it must not be used after the object is gone.
std::optional<ParamPtr> Zt41Params::find(std::string_view id) const noexcept {
  const auto i = index_of(id);
  if (!i) return std::nullopt;
  return ptrs_[*i];
}

std::vector<hp::ParamEntry> Zt41Params::param_map() {
  std::vector<hp::ParamEntry> out;
  out.reserve(PARAM_COUNT);
  // Pairs id and parameter purely by index; a mismatch between IDS and ptrs_ would attach saved
  // values to the wrong parameter.
  for (std::size_t i = 0; i < PARAM_COUNT; ++i) out.push_back({std::string(IDS[i]), ptrs_[i], {}});
  return out;
}

// ---- persisted fields ----------------------------------------------------------

hp::FieldMap Zt41Params::serialize_fields() const {
  // Each value is read on its own, so a change made by another thread meanwhile can appear in one
  // field and not in another. The panel_shown, panel_applied, drawer_open, resizing and
  // hardware_dials members are not written.
  hp::FieldMap out;
  out.emplace(NOISE_SEED, std::to_string(noise_seed->load()));
  out.emplace(EDITOR_WIDTH, std::to_string(editor_width->load()));
  out.emplace(EDITOR_PANEL, editor_panel->load() ? "true" : "false");
  // The preset field is optional: when to_json yields nothing, the key is absent from the map.
  if (auto text = persist::to_json(persist::TextField(preset))) out.emplace(PRESET, std::move(*text));
  out.emplace(MIDI_MAP, midi_map->saved().write());
  out.emplace(DRIVE_CURVE, drive_curve.store->saved().write());
  return out;
}

void Zt41Params::deserialize_fields(const hp::FieldMap& fields) {
  using persist::detail::read_scalar;
  // A field that does not read is left out (the instance keeps its value) and
  // named in the log; the other fields still load.
  const auto left_out = [](std::string_view key, std::string_view why) {
    hostwire::log::warn("Saved field `" + std::string(key) + "` left out: " + std::string(why));
  };
  // Walks the fields that are present, so a missing key leaves its value as it was. An unknown key
  // matches no branch and is skipped without a log entry.
  for (const auto& [key, text] : fields) {
    if (key == PRESET) {
      // The limit below applies to the decoded name in bytes, not to the JSON text with its quotes
      // and escapes.
      auto name = read_scalar<std::string>(text);
      if (!name) left_out(key, "not a JSON string");
      else if (name->size() > hostwire::state::MAX_NAME_BYTES)
        left_out(key, "a preset name longer than " + std::to_string(hostwire::state::MAX_NAME_BYTES) + " bytes");
      else persist::TextField(preset).set(std::move(*name));
    } else if (key == MIDI_MAP) {
      // The text is read completely before load is called, so a bad document leaves the current
      // map in place.
      if (const auto saved = learn::Saved::read(text)) midi_map->load(*saved);
      else left_out(key, "not a JSON document (or nested too deeply)");
    } else if (key == NOISE_SEED) {
      if (const auto v = read_scalar<std::uint64_t>(text)) noise_seed->store(*v);
      else left_out(key, "not an unsigned 64-bit integer");
    } else if (key == DRIVE_CURVE) {
      // The reader supplies its own reason on failure, which goes to the log as it is.
      if (const auto curve = zt41_plugin::drive::Saved::read(text)) drive_curve.store->load(*curve);
      else left_out(key, curve.error());
    } else if (key == EDITOR_WIDTH) {
      if (const auto v = read_scalar<std::uint32_t>(text)) editor_width->store(*v);
      else left_out(key, "not an unsigned 32-bit integer");
    } else if (key == EDITOR_PANEL) {
      if (const auto v = read_scalar<bool>(text)) editor_panel->store(*v);
      else left_out(key, "not true or false");
    }
  }
}

// Uses the same readers as deserialize_fields but stores nothing and stops at the first field that
// fails, returning its message. The name length limit is not part of this check: an over-long
// preset name passes here and is left out when loading.
std::expected<void, std::string> Zt41Params::validate_fields(const hp::FieldMap& fields) const {
  using persist::detail::read_scalar;
  const auto invalid = [](std::string_view key, std::string_view why) {
    return std::unexpected("Invalid saved field '" + std::string(key) + "': " + std::string(why));
  };
  // Gives null for an absent key, which the checks below accept as valid. The pointer refers into
  // `fields`, so no text is copied.
  const auto text_of = [&](std::string_view key) -> const std::string* {
    const auto it = fields.find(std::string(key));
    return it == fields.end() ? nullptr : &it->second;
  };
  if (const auto* t = text_of(NOISE_SEED); t && !read_scalar<std::uint64_t>(*t))
    return invalid(NOISE_SEED, "expected an unsigned 64-bit integer, found " + *t);
  if (const auto* t = text_of(EDITOR_WIDTH); t && !read_scalar<std::uint32_t>(*t))
    return invalid(EDITOR_WIDTH, "expected an unsigned 32-bit integer, found " + *t);
  if (const auto* t = text_of(EDITOR_PANEL); t && !read_scalar<bool>(*t))
    return invalid(EDITOR_PANEL, "expected true or false, found " + *t);
  if (const auto* t = text_of(PRESET); t && !read_scalar<std::string>(*t))
    return invalid(PRESET, "expected a JSON string, found " + *t);
  if (const auto* t = text_of(MIDI_MAP); t && !learn::Saved::read(*t))
    return invalid(MIDI_MAP, "not a JSON document (or nested too deeply)");
  if (const auto* t = text_of(DRIVE_CURVE)) {
    // The result is kept in a variable because its error text becomes part of the message.
    if (const auto curve = zt41_plugin::drive::Saved::read(*t); !curve) return invalid(DRIVE_CURVE, curve.error());
  }
  return {};
}

} // namespace zt41_plugin::params
