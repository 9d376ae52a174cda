#include "zt41_plugin/toml_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "hostwire/state.hpp"
#include "hostwire/utf8.hpp"
#include "kelmer_materials/utf8.hpp"

namespace zt41_plugin::toml_text {

namespace {

struct Refused {
  std::string message;
};

bool bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A basic (double-quoted) string: TOML takes JSON's escapes, and DEL as well
// (a single byte that never occurs inside a multi-byte UTF-8 sequence).
std::string quoted(std::string_view text) {
  std::string json;
  if (!hostwire::state::write_json_string(json, text)) throw Refused{"a text value is not valid UTF-8"};
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    if (c == '\x7f') out += "\\u007F";
    else out += c;
  }
  return out;
}

std::string key_text(std::string_view key) {
  if (!hostwire::utf8::valid(key)) throw Refused{"a key is not valid UTF-8"};
  return bare_key(key) ? std::string(key) : quoted(key);
}

bool is_table_array(const toml::node& node) {
  const toml::array* a = node.as_array();
  if (a == nullptr || a->empty()) return false;
  for (const auto& e : *a)
    if (!e.is_table()) return false;
  return true;
}

template <typename T>
std::string streamed(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

std::string value_text(const toml::node& node);

std::string inline_table(const toml::table& t) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : t) {
    out += first ? " " : ", ";
    first = false;
    out += key_text(k.str()) + " = " + value_text(v);
  }
  out += first ? "}" : " }";
  return out;
}

std::string value_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return quoted(node.as_string()->get());
    case toml::node_type::integer: return std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point: return float_text(node.as_floating_point()->get());
    case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return streamed(node.as_date()->get());
    case toml::node_type::time: return streamed(node.as_time()->get());
    case toml::node_type::date_time: return streamed(node.as_date_time()->get());
    case toml::node_type::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : *node.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += value_text(e);
      }
      return out + "]";
    }
    case toml::node_type::table: return inline_table(*node.as_table());
    case toml::node_type::none: break;
  }
  throw Refused{"a value has no TOML type"};
}

void body(const toml::table& table, const std::string& path, std::string& out) {
  for (const auto& [k, v] : table) {
    if (v.is_table() || is_table_array(v)) continue;
    out += key_text(k.str()) + " = " + value_text(v) + "\n";
  }
  for (const auto& [k, v] : table) {
    const bool sub = v.is_table();
    if (!sub && !is_table_array(v)) continue;
    const std::string name = (path.empty() ? "" : path + ".") + key_text(k.str());
    if (sub) {
      if (!out.empty()) out += "\n";
      out += "[" + name + "]\n";
      body(*v.as_table(), name, out);
    } else {
      for (const auto& e : *v.as_array()) {
        if (!out.empty()) out += "\n";
        out += "[[" + name + "]]\n";
        body(*e.as_table(), name, out);
      }
    }
  }
}

// ---- characters the reader must not be asked about -------------------------------
//
// The reader's whitespace test has no answer for three blocks of characters
// beyond ASCII (U+00A1-U+0499, U+2C4E-U+3047 but U+3000, U+FAF6-U+FEFE): its
// behaviour is undefined when asked about one, and it asks about every
// character it meets where whitespace may stand, which depends on its own
// state (a bare key or value running into a quote, a string cut short by a
// control character, and so on). So the reader is never shown one. Each is
// carried through the parse as a stand-in from the supplementary private-use
// plane, which the test does answer (nothing there is whitespace, as nothing
// in the three blocks is), and every key, text and message is turned back
// afterwards. A character of the stand-ins' own range already in the text is
// written as the escape mark followed by itself, so the two never mix.

constexpr char32_t kStandInBase = 0xF0001;   // stands in for U+00A0
constexpr char32_t kEscapeMark = 0xF0000;    // the next character is itself
constexpr char32_t kStandInLast = kStandInBase + (0xFEFF - 0xA0);

// True for the characters the whitespace test has no answer for.
constexpr bool unanswered(char32_t c) {
  if (c < 0xA1 || c > 0xFEFE) return false;
  const char32_t block = (c - 0xA0) / 0x3FA;
  return block == 0 || (block == 11 && c != 0x3000) || block == 63;
}

// The character of well-formed UTF-8 starting at `text[i]` (advancing `i`),
// or none for a malformed sequence (overlong forms, surrogates and values
// above U+10FFFF included).
std::optional<char32_t> next_char(std::string_view text, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = p[i];
  if (c < 0x80) return ++i, char32_t{c};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < len || p[i + 1] < lo || p[i + 1] > hi) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if (p[i + k] < 0x80 || p[i + k] > 0xBF) return std::nullopt;
    value = (value << 6) | (p[i + k] & 0x3F);
  }
  i += len;
  return value;
}

// `text` as the reader may be shown it; `changed` tells whether any character
// was replaced. Text that is not well-formed UTF-8 is refused here, where the
// line and column are known, as the reader would refuse it.
std::expected<std::string, std::string> stand_in(std::string_view text, bool& changed) {
  std::string out;
  out.reserve(text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<char32_t> c = next_char(text, i);
    if (!c)
      return std::unexpected("text that is not valid UTF-8 at line " + std::to_string(line) + ", column " +
                             std::to_string(column));
    if (unanswered(*c)) {
      kelmer_materials::utf8::append(out, kStandInBase + (*c - 0xA0));
      changed = true;
    } else if (*c >= kEscapeMark && *c <= kStandInLast) {
      kelmer_materials::utf8::append(out, kEscapeMark);
      kelmer_materials::utf8::append(out, *c);
      changed = true;
    } else {
      kelmer_materials::utf8::append(out, *c);
    }
    if (*c == '\n') ++line, column = 1;
    else ++column;
  }
  return out;
}

// `text` (from the reader, so well-formed) with each stand-in turned back.
std::string turned_back(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t from = i;
    const std::optional<char32_t> c = next_char(text, i);
    if (!c) {
      out += text.substr(from, 1);
      i = from + 1;
    } else if (*c == kEscapeMark && i < text.size()) {
      const std::size_t at = i;
      if (const auto itself = next_char(text, i)) kelmer_materials::utf8::append(out, *itself);
      else i = at;
    } else if (*c > kEscapeMark && *c <= kStandInLast) {
      kelmer_materials::utf8::append(out, *c - kStandInBase + 0xA0);
    } else {
      out += text.substr(from, i - from);
    }
  }
  return out;
}

bool has_stand_in(std::string_view text) {
  // Every stand-in and the escape mark are encoded as F3 B0..BF xx xx.
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '\xF3' && (static_cast<unsigned char>(text[i + 1]) & 0xF0) == 0xB0) return true;
  return false;
}

// Every key and text of `table` (and of the tables and arrays in it) turned
// back. A key is replaced only where it held a stand-in, keeping its place in
// the source for the readers' messages.
void turn_back(toml::node& node);

void turn_back(toml::table& table) {
  std::vector<std::string> keys;
  for (auto&& [k, v] : table) {
    turn_back(v);
    if (has_stand_in(k.str())) keys.emplace_back(k.str());
  }
  // Turned back, no key can meet another: the stand-ins map one to one.
  for (const std::string& old : keys) {
    const auto it = table.find(old);
    table.insert(toml::key(turned_back(old), it->first.source()), std::move(it->second));
    table.erase(old);
  }
}

void turn_back(toml::node& node) {
  if (toml::table* t = node.as_table()) {
    turn_back(*t);
  } else if (toml::array* a = node.as_array()) {
    for (auto& e : *a) turn_back(e);
  } else if (toml::value<std::string>* s = node.as_string()) {
    if (has_stand_in(s->get())) s->get() = turned_back(s->get());
  }
}

// The reader's messages show a character beyond ASCII as \uXXXX or \UXXXXXXXX.
std::string message_turned_back(std::string_view text) {
  std::string out = turned_back(text);
  for (std::size_t at = 0; (at = out.find("\\U000F", at)) != std::string::npos; ++at) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(out.data() + at + 2, out.data() + std::min(out.size(), at + 10), value, 16);
    if (ec != std::errc{} || end != out.data() + at + 10 || value <= kEscapeMark || value > kStandInLast) continue;
    char shown[8];
    std::snprintf(shown, sizeof shown, "\\u%04X", static_cast<unsigned>(value - kStandInBase + 0xA0));
    out.replace(at, 10, shown);
  }
  return out;
}

} // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, ec == std::errc{} ? end : buf);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::expected<std::string, std::string> emit(const toml::table& table) {
  try {
    std::string out;
    body(table, "", out);
    return out;
  } catch (const Refused& r) {
    return std::unexpected(r.message);
  }
}

std::expected<toml::table, std::string> parse(std::string_view text) {
  bool changed = false;
  auto shown = stand_in(text, changed);
  if (!shown) return std::unexpected(std::move(shown.error()));
  // A \U escape may spell a character of the stand-ins' range, which could
  // not be told from a stand-in afterwards; beside characters that needed one
  // it is refused (our writer never writes such an escape).
  if (changed && (text.find("\\U000F") != std::string_view::npos || text.find("\\U000f") != std::string_view::npos))
    return std::unexpected(std::string("a \\U000F escape in a text with characters beyond ASCII cannot be read"));
  toml::parse_result result = toml::parse(*shown);
  if (!result) {
    const auto& e = result.error();
    std::string description(e.description());
    if (changed) description = message_turned_back(description);
    return std::unexpected(description + " at line " + std::to_string(e.source().begin.line) + ", column " +
                           std::to_string(e.source().begin.column));
  }
  toml::table table = std::move(result).table();
  if (changed) turn_back(table);
  return table;
}

} // namespace zt41_plugin::toml_text
