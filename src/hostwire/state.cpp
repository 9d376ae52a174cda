#include "hostwire/state.hpp"

#include "hostwire/utf8.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace hostwire::state {
namespace {

// ---------------------------------------------------------------- writing

void write_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0.0f && std::signbit(v)) {
    out += "-0.0";  // "-0" would read back as the integer 0
    return;
  }
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, ec == std::errc{} ? end : buffer);
}

// ---------------------------------------------------------------- reading

// Nearest float to a double, with IEEE overflow to infinity (a plain cast of a
// double beyond the float range is undefined).
float to_f32(double d) noexcept {
  constexpr double overflow = 0x1.ffffffp+127;  // halfway above the largest float
  if (d >= overflow) return std::numeric_limits<float>::infinity();
  if (d <= -overflow) return -std::numeric_limits<float>::infinity();
  if (d > static_cast<double>(std::numeric_limits<float>::max()))
    return std::numeric_limits<float>::max();
  if (d < -static_cast<double>(std::numeric_limits<float>::max()))
    return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

using json = nlohmann::json;

// Builds a PluginState straight from parse events. The containers that matter
// sit at most three deep (document, "params", one value object); everything
// else is a member being skipped, counted but never built.
class Reader {
public:
  PluginState state;
  std::string error;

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
    string_ = &v;
    return scalar(Scalar::String);
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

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
      if (seen_[member]) return fail("duplicate field `" + k + "`");
      seen_[member] = true;
      expect_ = member == 0 ? Expect::Version : (member == 1 ? Expect::Params : Expect::Fields);
      return true;
    }
    case Frame::Params:
      key_ = std::move(k);
      expect_ = Expect::ValueObject;
      return true;
    case Frame::Value:
      if (have_value_) return fail("a parameter value must have exactly one member");
      if (k == "f32") expect_ = Expect::F32;
      else if (k == "i32") expect_ = Expect::I32;
      else if (k == "bool") expect_ = Expect::Bool;
      else if (k == "string") expect_ = Expect::String;
      else return fail("unknown variant `" + k + "`, expected one of `f32`, `i32`, `bool`, `string`");
      return true;
    case Frame::Fields:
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
  enum class Frame : std::uint8_t { Root, RootArray, Params, Value, Fields };
  enum class Expect : std::uint8_t {
    Document, Key, Skip, Version, Params, Fields, ValueObject, F32, I32, Bool, String, FieldText,
    ArrayItem, End
  };
  enum class Scalar : std::uint8_t { Null, Bool, Int, Unsigned, Float, String };

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  Frame top() const { return frames_[depth_ - 1]; }

  bool push(Frame f) {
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
    default: return Expect::End;
    }
  }

  bool open(bool object) {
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
      break;
    case Expect::Fields:
      if (object) return push(Frame::Fields);
      break;
    case Expect::ValueObject:
      if (object) {
        have_value_ = false;
        return push(Frame::Value);
      }
      break;
    default: break;
    }
    return fail(object ? "unexpected object" : "unexpected array");
  }

  bool close() {
    if (skip_ > 0) {
      if (--skip_ == 0) return value_done();
      return true;
    }
    const Frame f = top();
    --depth_;
    switch (f) {
    case Frame::Root:
      if (!seen_[1]) return fail("missing field `params`");
      if (!seen_[2]) return fail("missing field `fields`");
      expect_ = Expect::End;
      return true;
    case Frame::RootArray:
      if (array_index_ != 3) return fail("invalid length: expected version, params and fields");
      expect_ = Expect::End;
      return true;
    case Frame::Value:
      if (!have_value_) return fail("a parameter value must have exactly one member");
      state.params.insert_or_assign(std::move(key_), std::move(value_));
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
      if (s != Scalar::String) return fail("`version` must be a string");
      state.version = std::move(*string_);
      return value_done();
    case Expect::F32:
      if (s == Scalar::Int) value_ = to_f32(static_cast<double>(int_));
      else if (s == Scalar::Unsigned) value_ = to_f32(static_cast<double>(uint_));
      else if (s == Scalar::Float) value_ = to_f32(float_);
      else return fail("`f32` needs a number");
      return value_done();
    case Expect::I32:
      if (s == Scalar::Int && int_ >= INT32_MIN && int_ <= INT32_MAX)
        value_ = static_cast<std::int32_t>(int_);
      else if (s == Scalar::Unsigned && uint_ <= static_cast<std::uint64_t>(INT32_MAX))
        value_ = static_cast<std::int32_t>(uint_);
      else return fail("`i32` needs an integer within the signed 32-bit range");
      return value_done();
    case Expect::Bool:
      if (s != Scalar::Bool) return fail("`bool` needs true or false");
      value_ = bool_;
      return value_done();
    case Expect::String:
      if (s != Scalar::String) return fail("`string` needs a string");
      value_ = std::move(*string_);
      return value_done();
    case Expect::FieldText:
      if (s != Scalar::String) return fail("a field value must be a string");
      state.fields.insert_or_assign(std::move(key_), std::move(*string_));
      return value_done();
    default: break;
    }
    return fail("unexpected value");
  }

  // Document, params and one value object: the frames that are built.
  Frame frames_[3] = {};
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // open containers of a member being skipped
  Expect expect_ = Expect::Document;
  bool seen_[3] = {false, false, false};
  int array_index_ = 0;
  bool have_value_ = false;
  std::string key_;
  ParamValue value_;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0.0;
  std::string* string_ = nullptr;
};

} // namespace

bool write_json_string(std::string& out, std::string_view text) {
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

std::optional<PluginState> deserialize_json(std::string_view bytes, std::string* error) noexcept {
  try {
    // One JSON value between optional white space; the parser itself would also
    // skip a byte-order mark, which is not white space.
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
      if (error) *error = "byte-order mark before the document";
      return std::nullopt;
    }
    Reader reader;
    const bool ok = json::sax_parse(bytes.begin(), bytes.end(), &reader,
                                    nlohmann::detail::input_format_t::json, true, false);
    if (!ok) {
      if (error) *error = reader.error.empty() ? "invalid state" : reader.error;
      return std::nullopt;
    }
    return std::move(reader.state);
  } catch (const std::exception& e) {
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
