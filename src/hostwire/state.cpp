/*
 * Writes a plug-in state as compact JSON and reads one back under limits on size, nesting and name
 * length. Reading first replaces numbers too large for a double, then streams parse events into
 * Reader, which fills the state directly without building a JSON tree. Reader tracks the open
 * containers and what the next value must be. A fault in syntax, structure or version refuses the
 * whole state, while a parameter or field that does not fit is left out with a note and reading
 * goes on.
 */
#include "hostwire/state.hpp"

#include "hostwire/utf8.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace hostwire::state {
namespace {

// ---------------------------------------------------------------- writing

void write_f32(std::string& out, float v) {
  // JSON has no infinity or NaN. When read back, null is not a number, so the parameter is left
  // out with a note.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0.0f && std::signbit(v)) {
    out += "-0.0";  // "-0" would read back as the integer 0
    return;
  }
  // Gives the shortest digits that read back as the same float, whatever the locale. A whole value
  // loses its point: 1.0f becomes "1" and returns as an integer event, which is why the `f32` tag
  // accepts integers too.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, ec == std::errc{} ? end : buffer);
}

// ---------------------------------------------------------------- reading

// The nearest float to a double; none beyond the float range (a plain cast of
// such a double is undefined, and the plug-in would refuse the infinity).
std::optional<float> to_f32(double d) noexcept {
  constexpr double overflow = 0x1.ffffffp+127;  // halfway above the largest float
  // Written as a negated range test so that NaN fails it as well.
  if (!(d > -overflow && d < overflow)) return std::nullopt;
  // Doubles between the largest float and the halfway point are clamped, not refused. The largest
  // float is written as 3.4028235e+38, which as a double lies slightly above it, so without this
  // step it would be cast from outside the float range.
  if (d > static_cast<double>(std::numeric_limits<float>::max()))
    return std::numeric_limits<float>::max();
  if (d < -static_cast<double>(std::numeric_limits<float>::max()))
    return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

// A name as a log line shows it: quoted and escaped as in the state, cut
// after 64 bytes (at a character boundary).
std::string shown(std::string_view name) {
  constexpr std::size_t keep = 64;
  std::string_view head = name.substr(0, keep);
  // name[head.size()] is the first byte cut off; while it is a UTF-8 continuation byte the cut
  // lies inside a character and moves back. With a two-byte character at bytes 63 and 64, the head
  // shrinks from 64 bytes to 63.
  if (head.size() < name.size())
    while (!head.empty() && (static_cast<unsigned char>(name[head.size()]) & 0xC0) == 0x80)
      head.remove_suffix(1);
  std::string out;
  // Invalid UTF-8 is refused before anything is appended, so the placeholder stands alone.
  if (!write_json_string(out, head)) out = "\"?\"";
  if (head.size() < name.size()) out += "...";
  return out;
}

// The bytes with every number that overflows a double written as null, or none
// when there is no such number. The parser refuses the whole document at such
// a number; as null it is one entry that does not read. Strings are passed
// over; a number can only overflow with an exponent or more than 300 digits.
std::optional<std::string> overflowing_numbers_as_null(std::string_view bytes) {
  // Created once and kept for the life of the process. A host's LC_NUMERIC could expect a decimal
  // comma and make the conversion stop at the point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // Stays empty until the first overflow, so an ordinary document is not copied. For [1e999,2] it
  // receives "[" and "null", `copied` becomes 6, and the tail ",2]" follows after the loop.
  std::optional<std::string> out;
  std::size_t copied = 0;  // bytes of `bytes` already in `out`
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (in_string) {
      // The byte after a backslash is passed over, so an escaped quote does not end the string and
      // digits behind it are not taken for a number.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    // Takes the whole run of number characters without checking its grammar; that is left to the
    // parser.
    std::size_t end = i;
    bool exponent = false;
    while (end < bytes.size()) {
      const char d = bytes[end];
      if (d == 'e' || d == 'E') exponent = true;
      else if (d != '-' && d != '+' && d != '.' && (d < '0' || d > '9')) break;
      ++end;
    }
    // The largest double has 309 integer digits, so a shorter number without an exponent cannot
    // overflow and skips the conversion. If the locale could not be created, numbers stay as they
    // are.
    if ((exponent || end - i > 300) && c_locale != locale_t{}) {
      // The copy supplies the terminating zero strtod_l needs, which a string_view does not
      // promise.
      const std::string token(bytes.substr(i, end - i));
      char* stop = nullptr;
      const double v = strtod_l(token.c_str(), &stop, c_locale);
      if (std::isinf(v)) {
        if (!out) out.emplace();
        out->append(bytes.substr(copied, i - copied));
        out->append("null");
        copied = end;
      }
    }
    i = end;
  }
  if (out) out->append(bytes.substr(copied));
  return out;
}

using json = nlohmann::json;

// Builds a PluginState straight from parse events. The containers that matter
// sit at most three deep (document, "params", one value object); everything
// else is a member being skipped, counted but never built.
class Reader {
public:
  PluginState state;
  // Holds the first failure; later ones do not replace it.
  std::string error;
  std::vector<std::string> notes;  // entries left out, at most MAX_SKIP_NOTES
  std::size_t skipped = 0;         // entries left out, all of them

  // The parser calls these handlers in document order. Those for values store what they got in a
  // member and hand only its kind to scalar(), which checks it against expect_. Returning false
  // stops the parse.
  bool null() { return scalar(Scalar::Null); }
  bool boolean(bool v) {
    bool_ = v;
    return scalar(Scalar::Bool);
  }
  bool number_integer(json::number_integer_t v) {
    int_ = v;
    return scalar(Scalar::Int);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    uint_ = v;
    return scalar(Scalar::Unsigned);
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    float_ = v;
    return scalar(Scalar::Float);
  }
  bool string(json::string_t& v) {
    // Points at the parser's own string, so it is used only within this call; scalar() moves the
    // text out when it keeps it.
    string_ = &v;
    return scalar(Scalar::String);
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A key only settles what the next value must be, through expect_; the value itself is judged in
  // scalar() or open(). Keys inside a skipped member have no effect.
  bool key(json::string_t& k) {
    if (skip_ > 0) return true;
    switch (top()) {
    case Frame::Root: {
      int member = -1;
      if (k == "version") member = 0;
      else if (k == "params") member = 1;
      else if (k == "fields") member = 2;
      if (member < 0) {
        expect_ = Expect::Skip;
        return true;
      }
      if (seen_[member]) {
        note("a repeated `" + k + "` (the first is kept)");
        expect_ = Expect::Skip;
        return true;
      }
      seen_[member] = true;
      expect_ = member == 0 ? Expect::Version : (member == 1 ? Expect::Params : Expect::Fields);
      return true;
    }
    case Frame::Params:
      if (k.size() > MAX_NAME_BYTES) {
        note("parameter " + shown(k) + ": an id longer than " + std::to_string(MAX_NAME_BYTES) + " bytes");
        expect_ = Expect::Skip;
        return true;
      }
      // Kept until the value object closes. The tag keys inside it are compared but not stored
      // here, so the id is still there for the note or the insertion.
      key_ = std::move(k);
      expect_ = Expect::ValueObject;
      return true;
    case Frame::Value:
      // Skip is the default, so once the object is unusable its remaining members are passed over.
      // For {"f32":1,"i32":2} the first value is read, the second key sets bad_, and the whole
      // parameter is dropped at the closing brace.
      expect_ = Expect::Skip;
      if (!bad_.empty()) return true;
      if (have_value_) {
        bad_ = "more than one tag";
        return true;
      }
      if (k == "f32") expect_ = Expect::F32;
      else if (k == "i32") expect_ = Expect::I32;
      else if (k == "bool") expect_ = Expect::Bool;
      else if (k == "string") expect_ = Expect::String;
      else bad_ = "unknown variant " + shown(k) + ", expected one of `f32`, `i32`, `bool`, `string`";
      return true;
    case Frame::Fields:
      if (k.size() > MAX_NAME_BYTES) {
        note("field " + shown(k) + ": a key longer than " + std::to_string(MAX_NAME_BYTES) + " bytes");
        expect_ = Expect::Skip;
        return true;
      }
      key_ = std::move(k);
      expect_ = Expect::FieldText;
      return true;
    case Frame::RootArray: break;
    }
    return fail("unexpected key");
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = e.what();
    return false;
  }

private:
  // The kinds of container that are built; skipped ones are only counted in skip_.
  enum class Frame : std::uint8_t { Root, RootArray, Params, Value, Fields };
  // What the next event may bring. ArrayItem is resolved by position through array_item(), and End
  // accepts no further value.
  enum class Expect : std::uint8_t {
    Document, Key, Skip, Version, Params, Fields, ValueObject, F32, I32, Bool, String, FieldText,
    ArrayItem, End
  };
  enum class Scalar : std::uint8_t { Null, Bool, Int, Unsigned, Float, String };

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // An entry left out; the state goes on being read.
  void note(std::string line) {
    // The count goes on past the limit on stored notes, so the caller can report how many more
    // there were.
    if (++skipped <= MAX_SKIP_NOTES) notes.push_back(std::move(line));
  }

  // Needs at least one open frame.
  Frame top() const { return frames_[depth_ - 1]; }

  bool push(Frame f) {
    // No bounds check is needed: only a document frame, then params or fields, then a value object
    // within params can nest, which fills three places at most.
    frames_[depth_++] = f;
    expect_ = f == Frame::RootArray ? Expect::ArrayItem : Expect::Key;
    return true;
  }

  // The array form lists version, params and fields in this order.
  Expect array_item() const {
    switch (array_index_) {
    case 0: return Expect::Version;
    case 1: return Expect::Params;
    case 2: return Expect::Fields;
    // A fourth item meets End and fails as unexpected.
    default: return Expect::End;
    }
  }

  // What a tag needs, for a value of the wrong type.
  static const char* needs(Expect e) {
    switch (e) {
    case Expect::F32: return "`f32` needs a number";
    case Expect::I32: return "`i32` needs an integer within the signed 32-bit range";
    case Expect::Bool: return "`bool` needs true or false";
    default: return "`string` needs a string";
    }
  }

  bool open(bool object) {
    // Built and skipped levels share one limit, so deep nesting is refused inside ignored members
    // too.
    if (depth_ + skip_ + 1 > MAX_DEPTH) return fail("nesting deeper than 128 levels");
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Expect e = expect_;
    if (e == Expect::ArrayItem) e = array_item();
    switch (e) {
    case Expect::Skip:
      skip_ = 1;
      return true;
    case Expect::Document: return push(object ? Frame::Root : Frame::RootArray);
    case Expect::Params:
      if (object) return push(Frame::Params);
      return fail("`params` must be an object");
    case Expect::Fields:
      if (object) return push(Frame::Fields);
      return fail("`fields` must be an object");
    case Expect::ValueObject:
      if (object) {
        // Cleared for each parameter, or the tag or fault of the previous one would count against
        // this one.
        have_value_ = false;
        bad_.clear();
        return push(Frame::Value);
      }
      note("parameter " + shown(key_) + ": not a tagged value");
      skip_ = 1;
      return true;
    case Expect::F32:
    case Expect::I32:
    case Expect::Bool:
    case Expect::String:
      // Only bad_ is set here; the note is written once, when the enclosing value object closes.
      bad_ = needs(e);
      skip_ = 1;
      return true;
    case Expect::FieldText:
      note("field " + shown(key_) + ": not a string");
      skip_ = 1;
      return true;
    default: break;
    }
    return fail(object ? "unexpected object" : "unexpected array");
  }

  bool close() {
    if (skip_ > 0) {
      // When the outermost skipped container closes, the member as a whole counts as one finished
      // value.
      if (--skip_ == 0) return value_done();
      return true;
    }
    const Frame f = top();
    --depth_;
    switch (f) {
    case Frame::Root:
      // In the object form `version` may be absent; only these two members are required. The array
      // form needs all three items.
      if (!seen_[1]) return fail("missing field `params`");
      if (!seen_[2]) return fail("missing field `fields`");
      expect_ = Expect::End;
      return true;
    case Frame::RootArray:
      if (array_index_ != 3) return fail("invalid length: expected version, params and fields");
      expect_ = Expect::End;
      return true;
    case Frame::Value:
      // The fault is tested first, as a value may have been read before it. A later usable entry
      // with the same id replaces the earlier one, while an unusable one leaves it in place.
      if (!bad_.empty()) note("parameter " + shown(key_) + ": " + bad_);
      else if (!have_value_) note("parameter " + shown(key_) + ": no value");
      else state.params.insert_or_assign(std::move(key_), std::move(value_));
      return value_done();
    case Frame::Params:
    case Frame::Fields: return value_done();
    }
    return fail("unbalanced close");
  }

  // A complete value was read in the current container.
  bool value_done() {
    if (depth_ == 0) {
      expect_ = Expect::End;
      return true;
    }
    switch (top()) {
    case Frame::RootArray:
      ++array_index_;
      expect_ = Expect::ArrayItem;
      break;
    case Frame::Value:
      // Set for unfit values too; bad_ tells them apart.
      have_value_ = true;
      expect_ = Expect::Key;
      break;
    default: expect_ = Expect::Key; break;
    }
    return true;
  }

  bool scalar(Scalar s) {
    if (skip_ > 0) return true;
    Expect e = expect_;
    if (e == Expect::ArrayItem) e = array_item();
    switch (e) {
    case Expect::Skip: return value_done();
    case Expect::Version:
      // Unlike a bad parameter, a bad version refuses the whole state.
      if (s != Scalar::String) return fail("`version` must be a string");
      if (string_->size() > MAX_NAME_BYTES)
        return fail("`version` is longer than " + std::to_string(MAX_NAME_BYTES) + " bytes");
      state.version = std::move(*string_);
      return value_done();
    case Expect::F32: {
      std::optional<float> v;
      if (s == Scalar::Int) v = to_f32(static_cast<double>(int_));
      else if (s == Scalar::Unsigned) v = to_f32(static_cast<double>(uint_));
      else if (s == Scalar::Float) v = to_f32(float_);
      else bad_ = needs(e);
      if (v) value_ = *v;
      else if (bad_.empty()) bad_ = "`f32` beyond the 32-bit float range";
      return value_done();
    }
    case Expect::I32:
      // The parser reports negative integers as signed and the others as unsigned, so both are
      // checked. 2147483648 is refused, and so is 1.0, which arrives as a float.
      if (s == Scalar::Int && int_ >= INT32_MIN && int_ <= INT32_MAX)
        value_ = static_cast<std::int32_t>(int_);
      else if (s == Scalar::Unsigned && uint_ <= static_cast<std::uint64_t>(INT32_MAX))
        value_ = static_cast<std::int32_t>(uint_);
      else bad_ = needs(e);
      return value_done();
    case Expect::Bool:
      if (s == Scalar::Bool) value_ = bool_;
      else bad_ = needs(e);
      return value_done();
    case Expect::String:
      if (s != Scalar::String) bad_ = needs(e);
      else if (string_->size() > MAX_NAME_BYTES)
        bad_ = "an enumeration id longer than " + std::to_string(MAX_NAME_BYTES) + " bytes";
      else value_ = std::move(*string_);
      return value_done();
    case Expect::ValueObject:
      note("parameter " + shown(key_) + ": not a tagged value");
      return value_done();
    case Expect::FieldText:
      if (s != Scalar::String) note("field " + shown(key_) + ": not a string");
      else state.fields.insert_or_assign(std::move(key_), std::move(*string_));
      return value_done();
    case Expect::Params: return fail("`params` must be an object");
    case Expect::Fields: return fail("`fields` must be an object");
    default: break;
    }
    return fail("unexpected value");
  }

  // Document, params and one value object: the frames that are built.
  Frame frames_[3] = {};
  // Frames in use; the innermost is frames_[depth_ - 1].
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // open containers of a member being skipped
  Expect expect_ = Expect::Document;
  bool seen_[3] = {false, false, false};
  int array_index_ = 0;
  bool have_value_ = false;
  std::string bad_;  // why the value object being read cannot be used
  std::string key_;
  // The value read last, stored in the state only when its object closes without a fault.
  ParamValue value_;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0.0;
  std::string* string_ = nullptr;
};

} // namespace

bool write_json_string(std::string& out, std::string_view text) {
  // Checked before the first append, so `out` is unchanged when this returns false.
  if (!utf8::valid(text)) return false;
  out += '"';
  for (const char c : text) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
        out += escape;
      } else {
        out += c;
      }
    }
  }
  out += '"';
  return true;
}

// Gives none as soon as one text is not valid UTF-8; the partial output is dropped.
std::optional<std::string> write_json(const PluginState& state) {
  std::string out;
  out.reserve(128);
  out += "{\"version\":";
  if (!write_json_string(out, state.version)) return std::nullopt;
  out += ",\"params\":{";
  bool first = true;
  for (const auto& [id, value] : state.params) {
    if (!first) out += ',';
    first = false;
    if (!write_json_string(out, id)) return std::nullopt;
    out += ":{";
    // The cases follow the order of ParamValue's alternatives, so reordering those would write
    // values under the wrong tags.
    switch (value.index()) {
    case 0:
      out += "\"f32\":";
      write_f32(out, std::get<0>(value));
      break;
    case 1:
      out += "\"i32\":";
      out += std::to_string(std::get<1>(value));
      break;
    case 2:
      out += "\"bool\":";
      out += std::get<2>(value) ? "true" : "false";
      break;
    default:
      out += "\"string\":";
      if (!write_json_string(out, std::get<3>(value))) return std::nullopt;
      break;
    }
    out += '}';
  }
  out += "},\"fields\":{";
  first = true;
  for (const auto& [key, text] : state.fields) {
    if (!first) out += ',';
    first = false;
    if (!write_json_string(out, key)) return std::nullopt;
    out += ':';
    if (!write_json_string(out, text)) return std::nullopt;
  }
  out += "}}";
  return out;
}

// `error` and `skipped` may both be null. `skipped` is replaced only on success, `error` written
// only on failure.
std::optional<PluginState> deserialize_json(std::string_view bytes, std::string* error,
                                            std::vector<std::string>* skipped) noexcept {
  try {
    // Comes first, so that an oversized input is neither scanned nor copied.
    if (bytes.size() > MAX_STATE_BYTES) {
      if (error)
        *error = "a state of " + std::to_string(bytes.size()) + " bytes, more than the " +
                 std::to_string(MAX_STATE_BYTES) + " a state may have";
      return std::nullopt;
    }
    // One JSON value between optional white space; the parser itself would also
    // skip a byte-order mark, which is not white space.
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
      if (error) *error = "byte-order mark before the document";
      return std::nullopt;
    }
    // Must outlive the parse, since `bytes` then points into it.
    const auto tamed = overflowing_numbers_as_null(bytes);
    if (tamed) bytes = *tamed;
    Reader reader;
    // The last two arguments demand that nothing but white space follows the value and refuse
    // comments.
    const bool ok = json::sax_parse(bytes.begin(), bytes.end(), &reader,
                                    nlohmann::detail::input_format_t::json, true, false);
    if (!ok) {
      if (error) *error = reader.error.empty() ? "invalid state" : reader.error;
      return std::nullopt;
    }
    if (skipped) {
      *skipped = std::move(reader.notes);
      if (reader.skipped > MAX_SKIP_NOTES)
        skipped->push_back(std::to_string(reader.skipped - MAX_SKIP_NOTES) + " more entries");
    }
    return std::move(reader.state);
  } catch (const std::exception& e) {
    // Copying the message can itself throw, and an exception leaving this noexcept function would
    // end the process.
    if (error) {
      try {
        *error = e.what();
      } catch (...) {
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

} // namespace hostwire::state
