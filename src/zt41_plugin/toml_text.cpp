#include "zt41_plugin/toml_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <vector>

#include "hostwire/state.hpp"
#include "hostwire/utf8.hpp"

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

std::string beyond_ascii(std::size_t line, std::size_t column, std::string_view where) {
  return "a character beyond ASCII " + std::string(where) + " at line " + std::to_string(line) +
         ", column " + std::to_string(column);
}

// Where a scan of the document stands.
enum class Within : std::uint8_t { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };

} // namespace

// The reader's whitespace test has no answer for many characters beyond ASCII
// (its behaviour is undefined there), and it asks it of every character that
// stands where whitespace may: anywhere outside a quoted string or a comment,
// right after a backslash in a multi-line basic string, and at the first
// character after a line-ending backslash. TOML allows no character beyond
// ASCII in the first two places, so refusing them first changes no answer;
// the third (a continued line that starts with such a character) is refused
// too, which our own writer never produces.
std::optional<std::string> unsafe_text(std::string_view text) {
  // A leading byte order mark is skipped by the reader.
  const std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  Within within = Within::Plain;
  bool skipping = false;  // after a line-ending backslash, until the next non-blank
  std::size_t line = 1, column = 0;
  const auto refuse = [&](std::string_view where) {
    return beyond_ascii(line, column, where);
  };
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Columns count characters: continuation bytes of UTF-8 add none.
    if ((byte & 0xC0) != 0x80) ++column;
    const auto at = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
    switch (within) {
    case Within::Plain:
      if (byte >= 0x80) return refuse("outside a quoted string or comment");
      if (c == '#') within = Within::Comment;
      else if (at("\"\"\"")) within = Within::MultiBasic, i += 2, column += 2;
      else if (at("'''")) within = Within::MultiLiteral, i += 2, column += 2;
      else if (c == '"') within = Within::Basic;
      else if (c == '\'') within = Within::Literal;
      break;
    case Within::Comment:
      if (c == '\n') within = Within::Plain;
      break;
    case Within::Basic:
      if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i, ++column;
      else if (c == '"' || c == '\n') within = Within::Plain;
      break;
    case Within::Literal:
      if (c == '\'' || c == '\n') within = Within::Plain;
      break;
    case Within::MultiBasic:
      if (skipping) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
        skipping = false;
        if (byte >= 0x80) return refuse("at the start of a continued line");
      }
      if (c == '\\') {
        if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80)
          return beyond_ascii(line, column + 1, "after a backslash");
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (next == ' ' || next == '\t' || next == '\n' || next == '\r') skipping = true;
        else ++i, ++column;  // an escaped character, a quote included
      } else if (at("\"\"\"")) {
        // A closing delimiter may be followed by up to two quotes of the text.
        i += 2;
        while (i + 1 < text.size() && text[i + 1] == '"') ++i;
        within = Within::Plain;
      }
      break;
    case Within::MultiLiteral:
      if (at("'''")) {
        i += 2;
        while (i + 1 < text.size() && text[i + 1] == '\'') ++i;
        within = Within::Plain;
      }
      break;
    }
    if (c == '\n') ++line, column = 0;
  }
  return std::nullopt;
}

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
  if (auto refused = unsafe_text(text)) return std::unexpected(std::move(*refused));
  toml::parse_result result = toml::parse(text);
  if (!result) {
    const auto& e = result.error();
    return std::unexpected(std::string(e.description()) + " at line " +
                           std::to_string(e.source().begin.line) + ", column " +
                           std::to_string(e.source().begin.column));
  }
  return std::move(result).table();
}

} // namespace zt41_plugin::toml_text
