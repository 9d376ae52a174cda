#include "zt41_plugin/toml_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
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
// beyond ASCII (U+00A1-U+0499, U+2C8E-U+3087 but U+3000, U+FB26-U+FEFE): its
// behaviour is undefined when asked about one, and it asks about every
// character it meets where whitespace may stand, which depends on its own
// state (a bare key or value running into a quote, a string cut short by a
// control character, and so on). So the reader is never shown one. Each is
// carried through the parse as a stand-in from the supplementary private-use
// plane, which the test does answer (nothing there is whitespace, as nothing
// in the three blocks is), and every key, text and message is turned back
// afterwards. A character of the stand-ins' own range (U+F0000-U+FFE60)
// already in the text, or spelled by a \U escape, is shown as the escape mark
// followed by itself, so the two never mix.

constexpr char32_t kStandInBase = 0xF0001;   // stands in for U+00A0
constexpr char32_t kEscapeMark = 0xF0000;    // the next character is itself
constexpr char32_t kStandInLast = kStandInBase + (0xFEFF - 0xA0);

// The deepest structure read: a value or table under more tables, arrays and
// dotted key segments than this is refused before the reader sees the text.
// Our own files go four deep.
constexpr std::size_t kMaxDepth = 64;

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

// What the reader is shown of a document: a single pass over the text that
//  - refuses text that is not well-formed UTF-8, with its line and column, as
//    the reader would;
//  - puts the stand-ins in (see above), and escapes a \U escape in a basic
//    string that spells a character of the stand-ins' own range by the escape
//    mark's own escape, so that the two never mix either;
//  - refuses structure deeper than kMaxDepth (above) before the reader sees
//    it, since the reader and every copy, comparison and release of what it
//    builds recurse once per level.
//
// It follows TOML's lexical structure (strings of the four kinds, comments,
// keys and values) far enough to know where a string starts and ends and how
// deep each value lies; what is not TOML it passes on to the reader, which
// refuses it. Where it cannot tell, it counts a level too many, never one too
// few: every table, array and dotted key segment the reader could build is
// counted before the reader sees it.
class Shown {
 public:
  explicit Shown(std::string_view text) : in_(text) { out_.reserve(text.size()); }

  // The text to show the reader, or the refusal.
  std::expected<std::string, std::string> run() {
    while (i_ < in_.size() && !error_) step();
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(out_);
  }

  // Whether anything was replaced or escaped.
  bool changed() const { return changed_; }

 private:
  // A value's container levels: each `[` and `{` opened and not yet closed,
  // with the segments of the key being read inside an inline table.
  struct Level {
    bool table;
    std::size_t keys;
  };

  int byte(std::size_t k = 0) const {
    return i_ + k < in_.size() ? static_cast<unsigned char>(in_[i_ + k]) : -1;
  }

  void refuse(std::string message, std::size_t line, std::size_t column) {
    if (!error_)
      error_ = std::move(message) + " at line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  void refuse(std::string message) { refuse(std::move(message), line_, column_); }
  void too_deep() {
    refuse("tables and arrays nested deeper than " + std::to_string(kMaxDepth) + " levels", at_line_, at_column_);
  }

  // Copies one character to the output, as the reader may be shown it.
  void take() {
    const std::optional<char32_t> c = next_char(in_, i_);
    if (!c) return refuse("text that is not valid UTF-8");
    if (unanswered(*c)) {
      kelmer_materials::utf8::append(out_, kStandInBase + (*c - 0xA0));
      changed_ = true;
    } else if (*c >= kEscapeMark && *c <= kStandInLast) {
      kelmer_materials::utf8::append(out_, kEscapeMark);
      kelmer_materials::utf8::append(out_, *c);
      changed_ = true;
    } else if (*c < 0x80) {
      out_ += static_cast<char>(*c);
    } else {
      kelmer_materials::utf8::append(out_, *c);
    }
    if (*c == '\n') ++line_, column_ = 1;
    else ++column_;
  }

  void take(std::size_t count) {
    for (std::size_t k = 0; k < count && i_ < in_.size() && !error_; ++k) take();
  }

  // The depth the next value or key segment lies at, and its check.
  // A key segment lies one level under its table, a value in an array one
  // under the array; an inline table is the level of the key that holds it,
  // as a table built from dotted keys is (the writer spells the one as the
  // other, and both count alike).
  void deepen() {
    std::size_t depth = header_ + keys_;
    for (const Level& l : levels_) depth += l.table ? l.keys : 1;
    if (depth > kMaxDepth) too_deep();
  }

  std::size_t& key_segments() { return levels_.empty() ? keys_ : levels_.back().keys; }

  void step() {
    at_line_ = line_, at_column_ = column_;
    const int b = byte();
    if (i_ == 0 && in_.starts_with("\xEF\xBB\xBF")) return take();  // a byte order mark
    if (b == '"' || b == '\'') {
      started_ = true;
      return string(static_cast<char>(b));
    }
    if (b == '#') {
      while (i_ < in_.size() && byte() != '\n' && !error_) take();
      return;
    }
    if (b == '[' && levels_.empty() && !started_) return header();
    take();
    switch (b) {
      case ' ': case '\t': case '\r': return;
      case '\n':
        if (levels_.empty()) started_ = false, in_key_ = true, keys_ = 1;
        return;
      case '.':
        if (in_key_) ++key_segments(), deepen();
        break;
      case '=':
        in_key_ = false;
        break;
      case '[': case '{':
        if (!in_key_) {
          levels_.push_back({b == '{', b == '{' ? std::size_t{1} : 0});
          in_key_ = b == '{';
          deepen();
        }
        break;
      case ']': case '}':
        if (!in_key_ || (!levels_.empty() && levels_.back().table)) {
          if (!levels_.empty()) levels_.pop_back();
          in_key_ = false;
        }
        break;
      case ',':
        if (!levels_.empty() && levels_.back().table) levels_.back().keys = 1, in_key_ = true;
        else if (!levels_.empty()) in_key_ = false;
        break;
      default: break;
    }
    started_ = true;
  }

  // A `[table]` or `[[array]]` header: a table as deep as its key has
  // segments, and one level deeper for each array of tables on its path. The
  // reader passes only through arrays made by `[[array]]` headers, and only
  // through the latest element of each: the arrays on a path are those
  // headers whose keys begin it and that a later header of an enclosing array
  // has not left behind.
  void header() {
    const bool array = byte(1) == '[';
    take(array ? 2 : 1);
    std::vector<std::string> keys(1);
    while (i_ < in_.size() && !error_) {
      const int b = byte();
      const std::size_t from = i_;
      if (b == '"' || b == '\'') {
        string(static_cast<char>(b));
        keys.back() += quoted_key(in_.substr(from, i_ - from));
        continue;
      }
      if (b == '\n' || b == ']') break;
      take();
      if (b == '.') {
        keys.emplace_back();
        if (keys.size() > kMaxDepth) return too_deep();
      } else if (b != ' ' && b != '\t') keys.back() += in_.substr(from, i_ - from);
    }
    // Each key spelled with its length first, so that one path's spelling
    // begins another's exactly when the one path begins the other.
    std::string spelled;
    std::size_t on_path = 0;
    for (const std::string& k : keys) {
      spelled += std::to_string(k.size()) + ":" + k;
      if (&k == &keys.back() && array) {
        // A new element: arrays under the previous one are left behind.
        for (auto it = arrays_.upper_bound(spelled); it != arrays_.end() && it->starts_with(spelled);)
          it = arrays_.erase(it);
        arrays_.insert(spelled);
      }
      if (arrays_.contains(spelled)) ++on_path;
    }
    header_ = keys.size() + on_path;
    keys_ = 1;
    started_ = true;
    in_key_ = false;
    if (header_ > kMaxDepth) too_deep();
  }

  // The key a quoted key segment (quotes included) spells. Escapes in a basic
  // string are decoded; one the reader does not know is kept as written (the
  // reader refuses it).
  static std::string quoted_key(std::string_view quoted) {
    if (quoted.size() < 2) return std::string(quoted);
    const bool basic = quoted.front() == '"';
    quoted = quoted.substr(1, quoted.size() - 2);
    if (!basic) return std::string(quoted);
    std::string out;
    for (std::size_t k = 0; k < quoted.size(); ++k) {
      if (quoted[k] != '\\' || k + 1 == quoted.size()) {
        out += quoted[k];
        continue;
      }
      const char e = quoted[k + 1];
      const char* simple = nullptr;
      switch (e) {
        case 'b': simple = "\b"; break;
        case 't': simple = "\t"; break;
        case 'n': simple = "\n"; break;
        case 'f': simple = "\f"; break;
        case 'r': simple = "\r"; break;
        case '"': simple = "\""; break;
        case '\\': simple = "\\"; break;
        default: break;
      }
      if (simple != nullptr) {
        out += simple;
        ++k;
        continue;
      }
      const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      std::uint32_t value = 0;
      if (digits != 0 && k + 2 + digits <= quoted.size()) {
        const char* first = quoted.data() + k + 2;
        const auto [end, ec] = std::from_chars(first, first + digits, value, 16);
        if (ec == std::errc{} && end == first + digits && value <= 0x10FFFF &&
            (value < 0xD800 || value > 0xDFFF)) {
          kelmer_materials::utf8::append(out, static_cast<char32_t>(value));
          k += 1 + digits;
          continue;
        }
      }
      out += quoted[k];
    }
    return out;
  }

  // A string of any of the four kinds, from its opening quote.
  void string(char quote) {
    const bool basic = quote == '"';
    const bool multi_line = byte(1) == quote && byte(2) == quote;
    take(multi_line ? 3 : 1);
    while (i_ < in_.size() && !error_) {
      const int b = byte();
      if (b == '\n' && !multi_line) return;  // the reader refuses it
      if (basic && b == '\\') {
        if (byte(1) == 'U' && stand_in_escape()) {
          out_ += "\\U000F0000";  // the escape mark's own escape
          changed_ = true;
        }
        take(2);
        continue;
      }
      if (b == quote) {
        if (!multi_line) return take();
        if (byte(1) == quote && byte(2) == quote) {
          take(3);
          // Up to two more quotes belong to the text.
          for (int k = 0; k < 2 && byte() == quote; ++k) take();
          return;
        }
      }
      take();
    }
  }

  // Whether the \U escape at the current position spells a character of the
  // stand-ins' range.
  bool stand_in_escape() const {
    if (in_.size() - i_ < 10) return false;
    std::uint32_t value = 0;
    const char* first = in_.data() + i_ + 2;
    const auto [end, ec] = std::from_chars(first, first + 8, value, 16);
    return ec == std::errc{} && end == first + 8 && value >= kEscapeMark && value <= kStandInLast;
  }

  std::string_view in_;
  std::size_t i_ = 0;
  std::string out_;
  bool changed_ = false;
  std::optional<std::string> error_;
  std::size_t line_ = 1, column_ = 1;
  std::size_t at_line_ = 1, at_column_ = 1;  // where the current step began
  // Where the structure stands: the depth the current header gives the keys
  // under it, the segments of the key being read outside any value, the
  // open levels of the value being read, whether a key is being read, and
  // whether the line has begun a statement; and the `[[array]]` headers whose
  // elements a header may still pass through, as `header` spells their paths.
  std::size_t header_ = 0, keys_ = 1;
  std::vector<Level> levels_;
  std::set<std::string> arrays_;
  bool in_key_ = true, started_ = false;
};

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
// the source for the readers' messages. Turned back, a key meets another only
// where the two spell the same key (one written with an escape, one without):
// that is a key defined twice, refused as the reader refuses two keys written
// alike.
std::optional<std::string> turn_back(toml::node& node);

std::string position(const toml::source_region& source) {
  return "line " + std::to_string(source.begin.line) + ", column " + std::to_string(source.begin.column);
}

std::optional<std::string> turn_back(toml::table& table) {
  std::vector<std::string> keys;
  for (auto&& [k, v] : table) {
    if (auto refused = turn_back(v)) return refused;
    if (has_stand_in(k.str())) keys.emplace_back(k.str());
  }
  for (const std::string& old : keys) {
    std::string turned = turned_back(old);
    if (turned == old) continue;  // a character beyond the stand-ins' range
    const auto it = table.find(old);
    const toml::key key(std::move(turned), it->first.source());
    if (const auto met = table.find(key.str()); met != table.end()) {
      const toml::source_region& later =
          met->first.source().begin < key.source().begin ? key.source() : met->first.source();
      return "cannot redefine existing key '" + std::string(key.str()) + "' at " + position(later);
    }
    table.insert(key, std::move(it->second));
    table.erase(old);
  }
  return std::nullopt;
}

std::optional<std::string> turn_back(toml::node& node) {
  if (toml::table* t = node.as_table()) {
    return turn_back(*t);
  } else if (toml::array* a = node.as_array()) {
    for (auto& e : *a)
      if (auto refused = turn_back(e)) return refused;
  } else if (toml::value<std::string>* s = node.as_string()) {
    if (has_stand_in(s->get())) s->get() = turned_back(s->get());
  }
  return std::nullopt;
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
    // A table too deep for the reader is not written: one read from deep
    // dotted keys is written under a header, which counts deeper once the
    // file has an array of tables.
    if (auto readable = Shown(out).run(); !readable)
      return std::unexpected("the text written would not read back: " + readable.error());
    return out;
  } catch (const Refused& r) {
    return std::unexpected(r.message);
  }
}

std::expected<toml::table, std::string> parse(std::string_view text) {
  Shown shown(text);
  auto reader_text = shown.run();
  if (!reader_text) return std::unexpected(std::move(reader_text.error()));
  toml::parse_result result = toml::parse(*reader_text);
  if (!result) {
    const auto& e = result.error();
    std::string description(e.description());
    if (shown.changed()) description = message_turned_back(description);
    return std::unexpected(description + " at " + position(e.source()));
  }
  toml::table table = std::move(result).table();
  if (shown.changed())
    if (auto refused = turn_back(table)) return std::unexpected(std::move(*refused));
  return table;
}

} // namespace zt41_plugin::toml_text
