/*
 * Checks how plug-in state travels between live parameters and JSON text. write_json and
 * deserialize_json convert between a PluginState record and text, and apply_state moves a record
 * into parameters found through ParamMaps. The reader cases separate two levels of failure: a
 * fault of the document yields no state and an error text, while an entry that does not fit is
 * dropped with a line in skipped and its neighbours load. The last test covers persistent fields,
 * whose values are themselves JSON texts.
 */
#include "mock_plugin.hpp"

#include "hostwire/state_object.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

namespace hs = hostwire::state;
namespace hp = hostwire::params;
using hs::PluginState;

// Keys come out sorted, not in the order of insertion: voices goes in first and a440 last, yet
// a440 leads. Each parameter value is wrapped in an object whose single key names its type, so the
// reader need not infer it from the value.
TEST(StateJson, WritesTheCompactForm) {
  PluginState state;
  state.version = "0.2.8";
  state.params["voices"] = std::int32_t{4};
  // The explicit std::string matters: a bare literal is a pointer, which a variant may convert to
  // bool and so write under the wrong tag.
  state.params["osc1_range"] = std::string("8");
  state.params["a440"] = false;
  state.fields["preset"] = "\"\"";
  state.fields["editor_panel"] = "true";
  EXPECT_EQ(hs::write_json(state),
            R"({"version":"0.2.8","params":{"a440":{"bool":false},"osc1_range":{"string":"8"},)"
            R"("voices":{"i32":4}},"fields":{"editor_panel":"true","preset":"\"\""}})");
}

TEST(StateJson, FloatsRoundTripExactlyAndNonFiniteIsNull) {
  // Picked for the edges of float: 0.1f has no exact binary form, 3.4028235e38f is the largest
  // finite value, 1.17549435e-38f the smallest normal one and 1e-45f rounds to the smallest
  // subnormal. 16777217 is 2^24 + 1, which a float cannot hold, so v is already 16777216 before it
  // is written.
  const float values[] = {0.1f, -3.5f, 1e-7f, 3.4028235e38f, 1.17549435e-38f, 1e-45f, 16777217.0f, 0.0f, -0.0f};
  for (const float v : values) {
    PluginState s{"1", {{"x", v}}, {}};
    const auto text = hs::write_json(s);
    ASSERT_TRUE(text);
    const auto back = hs::deserialize_json(*text);
    ASSERT_TRUE(back) << *text;
    const float got = std::get<float>(back->params.at("x"));
    EXPECT_EQ(got, v) << *text;
    // -0.0f == 0.0f holds, so the comparison above would miss a lost minus sign.
    EXPECT_EQ(std::signbit(got), std::signbit(v)) << *text;
  }
  // JSON has no infinity. The null written in its place does not read back: the reader leaves out
  // an `f32` that is null, so the saved value would be lost.
  PluginState inf{"1", {{"x", std::numeric_limits<float>::infinity()}}, {}};
  EXPECT_EQ(hs::write_json(inf), R"({"version":"1","params":{"x":{"f32":null}},"fields":{}})");
}

TEST(StateJson, EscapesTextsAndRefusesInvalidUtf8) {
  PluginState s{"1", {}, {{"k", std::string("a\"b\\c\n\x01\xC3\xA9", 9)}}};
  const auto text = hs::write_json(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":"1","params":{},"fields":{"k":"a\"b\\c\n\u0001é"}})");
  EXPECT_EQ(hs::deserialize_json(*text), s);
  PluginState bad{"1", {}, {{"k", "\xFF"}}};
  EXPECT_EQ(hs::write_json(bad), std::nullopt);
}

struct ReadCase {
  const char* what;
  const char* json;
  bool ok;
};

// Document-level rules. In object form params and fields must both be there, while version may be
// missing and unknown members are passed over. Array form is positional and needs exactly three
// elements: version, params, fields. Only JSON white space may surround the document, so a
// byte-order mark or a second document refuses it.
TEST(StateJson, ReaderAcceptsAndRejects) {
  const ReadCase cases[] = {
      {"minimal", R"({"version":"0.2.8","params":{},"fields":{}})", true},
      {"white space around", " \t\r\n{\"params\":{},\"fields\":{}} \n", true},
      {"no version", R"({"params":{},"fields":{}})", true},
      {"unknown members skipped", R"({"x":[1,{"a":null}],"params":{},"y":2,"fields":{}})", true},
      {"array form", R"(["0.2.8",{"a":{"i32":1}},{}])", true},
      {"f32 from an integer", R"({"params":{"a":{"f32":3}},"fields":{}})", true},
      {"every tag", R"({"params":{"a":{"f32":-1.5e3},"b":{"i32":-2147483648},"c":{"bool":true},"d":{"string":"x"}},"fields":{"f":"1"}})", true},
      {"missing params", R"({"version":"1","fields":{}})", false},
      {"missing fields", R"({"version":"1","params":{}})", false},
      {"version not text", R"({"version":1,"params":{},"fields":{}})", false},
      {"params an array", R"({"params":[],"fields":{}})", false},
      {"fields a text", R"({"params":{},"fields":"x"})", false},
      {"trailing text", R"({"params":{},"fields":{}}x)", false},
      {"second document", R"({"params":{},"fields":{}}{})", false},
      {"array too short", R"(["1",{}])", false},
      {"array too long", R"(["1",{},{},1])", false},
      {"not an object", R"("state")", false},
      {"empty", "", false},
      {"truncated", R"({"params":{},"fields":)", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"params\":{},\"fields\":{}}", false},
      {"comment", R"({"params":{},/*c*/"fields":{}})", false},
      {"invalid UTF-8 in a key", "{\"params\":{\"\xFF\":{\"i32\":1}},\"fields\":{}}", false},
  };
  for (const auto& c : cases) {
    std::string error;
    std::vector<std::string> skipped;
    const auto state = hs::deserialize_json(c.json, &error, &skipped);
    EXPECT_EQ(state.has_value(), c.ok) << c.what << ": " << error;
    if (!c.ok) { EXPECT_FALSE(error.empty()) << c.what; }
    // skipped.front() is evaluated only when the expectation fails, that is when skipped has an
    // element, so an empty vector is never read.
    if (c.ok) { EXPECT_TRUE(skipped.empty()) << c.what << ": " << skipped.front(); }
  }
}

// One entry that cannot be read is left out with a line naming it; the
// entries around it, before and after, still load.
TEST(StateJson, AnEntryThatDoesNotReadIsLeftOutAndTheRestKept) {
  // The limit is 256 bytes. id sits exactly on it and must load in each case below; long_id is one
  // byte over and must be left out.
  const std::string id(256, 'i'), long_id(257, 'i');
  // Each row injects one member into an otherwise good document. 1e39 fits a double but not a
  // float, whose maximum is about 3.4e38, and gets its own note; 1e400 exceeds even a double and
  // is reported as not a number. The last two rows repeat a top-level member, where the first
  // occurrence is kept.
  const struct {
    const char* what;
    std::string member;  // one member of "params" or "fields" (or of the document)
    const char* where;   // "params", "fields" or "" for the document
    const char* note;    // a part of the line naming what was left out
  } cases[] = {
      {"f32 text", R"("bad":{"f32":"abc"})", "params", "`f32` needs a number"},
      {"f32 null", R"("bad":{"f32":null})", "params", "`f32` needs a number"},
      {"f32 beyond the float range", R"("bad":{"f32":1e39})", "params", "beyond the 32-bit float range"},
      {"f32 beyond a double", R"("bad":{"f32":1e400})", "params", "`f32` needs a number"},
      {"f32 of 400 digits", "\"bad\":{\"f32\":" + std::string(400, '9') + "}", "params", "`f32` needs a number"},
      {"i32 fraction", R"("bad":{"i32":2.5})", "params", "`i32` needs an integer"},
      {"i32 too big", R"("bad":{"i32":2147483648})", "params", "`i32` needs an integer"},
      {"i32 too small", R"("bad":{"i32":-2147483649})", "params", "`i32` needs an integer"},
      {"bool from number", R"("bad":{"bool":1})", "params", "`bool` needs true or false"},
      {"string from number", R"("bad":{"string":1})", "params", "`string` needs a string"},
      {"f32 from an object", R"("bad":{"f32":{"x":[1]}})", "params", "`f32` needs a number"},
      {"unknown tag", R"("bad":{"f64":1})", "params", "unknown variant \"f64\""},
      {"two tags", R"("bad":{"f32":1,"i32":2})", "params", "more than one tag"},
      {"a tag twice", R"("bad":{"f32":1,"f32":2})", "params", "more than one tag"},
      {"no tag", R"("bad":{})", "params", "no value"},
      {"bare value", R"("bad":1)", "params", "not a tagged value"},
      {"array value", R"("bad":[{"f32":1}])", "params", "not a tagged value"},
      {"id too long", "\"" + long_id + "\":{\"i32\":1}", "params", "an id longer than 256 bytes"},
      {"enumeration id too long", "\"bad\":{\"string\":\"" + long_id + "\"}", "params",
       "an enumeration id longer than 256 bytes"},
      {"field not text", R"("bad":1)", "fields", "field \"bad\": not a string"},
      {"field an object", R"("bad":{"a":"b"})", "fields", "field \"bad\": not a string"},
      {"field key too long", "\"" + long_id + "\":\"1\"", "fields", "a key longer than 256 bytes"},
      {"params twice", R"("params":{"good":{"i32":2}})", "", "a repeated `params`"},
      {"version twice", R"("version":"9")", "", "a repeated `version`"},
  };
  for (const auto& c : cases) {
    const std::string params = std::string(c.where) == "params" ? "," + c.member : "";
    const std::string fields = std::string(c.where) == "fields" ? "," + c.member : "";
    const std::string document = std::string(c.where).empty() ? "," + c.member : "";
    // The injected member has good neighbours on both sides. A bad field gives
    // {"a":"1","bad":1,"z":"2"}, so a reader that lost its place after the bad value would miss z.
    const std::string json = R"({"version":"1","params":{"early":{"i32":1})" + params + R"(,"late":{"f32":2.5},")" +
                             id + R"(":{"string":"x"}},"fields":{"a":"1")" + fields + R"(,"z":"2"})" + document + "}";
    std::string error;
    std::vector<std::string> skipped;
    const auto state = hs::deserialize_json(json, &error, &skipped);
    ASSERT_TRUE(state) << c.what << ": " << error;
    EXPECT_EQ(state->version, "1") << c.what;
    EXPECT_EQ(state->params, (std::map<std::string, hs::ParamValue>{
                                 {"early", std::int32_t{1}}, {"late", 2.5f}, {id, std::string("x")}}))
        << c.what;
    EXPECT_EQ(state->fields, (std::map<std::string, std::string>{{"a", "1"}, {"z", "2"}})) << c.what;
    ASSERT_EQ(skipped.size(), 1u) << c.what;
    EXPECT_NE(skipped[0].find(c.note), std::string::npos) << c.what << ": " << skipped[0];
    EXPECT_LT(skipped[0].size(), 200u) << c.what << ": a long name is cut";
  }
  // The same entries in the array form.
  std::vector<std::string> skipped;
  const auto array = hs::deserialize_json(R"(["1",{"a":{"bool":1},"b":{"bool":false}},{"c":2,"d":"x"}])",
                                          nullptr, &skipped);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->params, (std::map<std::string, hs::ParamValue>{{"b", false}}));
  EXPECT_EQ(array->fields, (std::map<std::string, std::string>{{"d", "x"}}));
  EXPECT_EQ(skipped.size(), 2u);
}

TEST(StateJson, SizeAndNamesAreBounded) {
  const std::string doc = R"({"params":{},"fields":{}})";
  // At most 1 MiB, white space included; one byte more is refused at once.
  std::string padded = doc + std::string(hs::MAX_STATE_BYTES - doc.size(), ' ');
  EXPECT_TRUE(hs::deserialize_json(padded));
  padded += ' ';
  std::string error;
  EXPECT_FALSE(hs::deserialize_json(padded, &error));
  EXPECT_NE(error.find("1048577 bytes"), std::string::npos) << error;
  // A version text of up to 256 bytes; a longer one refuses the state.
  const auto with_version = [](std::size_t n) {
    return R"({"version":")" + std::string(n, 'v') + R"(","params":{},"fields":{}})";
  };
  EXPECT_TRUE(hs::deserialize_json(with_version(256)));
  EXPECT_FALSE(hs::deserialize_json(with_version(257), &error));
  EXPECT_NE(error.find("longer than 256 bytes"), std::string::npos) << error;
  // A number too small for a double is zero, as the parser reads it.
  const auto tiny = hs::deserialize_json(R"({"params":{"a":{"f32":-1e-400}},"fields":{"n":"1e400"}})");
  ASSERT_TRUE(tiny);
  // Underflow is accepted where overflow is refused. Floats compare with ==, so zero of either
  // sign would satisfy this check.
  EXPECT_EQ(tiny->params.at("a"), hs::ParamValue(-0.0f));
  EXPECT_EQ(tiny->fields.at("n"), "1e400");  // a number inside a text is text
}

TEST(StateJson, LinesAboutLeftOutEntriesAreBounded) {
  std::string json = R"({"params":{)";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) json += ',';
    json += "\"p";
    json += std::to_string(i);
    json += R"(":{"bool":1})";
  }
  json += R"(},"fields":{}})";
  std::vector<std::string> skipped;
  ASSERT_TRUE(hs::deserialize_json(json, nullptr, &skipped));
  // One line beyond the cap sums up the rest. Of 100 bad entries 84 are counted in that line, so
  // 16 got a line of their own.
  ASSERT_EQ(skipped.size(), hs::MAX_SKIP_NOTES + 1);
  EXPECT_EQ(skipped.back(), "84 more entries");
}

TEST(StateJson, ReaderFillsTheRecord) {
  const auto s = hs::deserialize_json(
      R"({"fields":{"b":"2","a":"\"x\""},"params":{"n":{"i32":7},"f":{"f32":3},"n":{"i32":8}},"version":"0.1"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, "0.1");
  EXPECT_EQ(s->params.at("f"), hs::ParamValue(3.0f));
  EXPECT_EQ(s->params.at("n"), hs::ParamValue(std::int32_t{8}));  // a repeated id: the last wins
  EXPECT_EQ(s->fields.at("a"), "\"x\"");
  EXPECT_EQ(hs::deserialize_json(R"({"params":{},"fields":{}})")->version, "");
  std::vector<std::string> skipped;
  EXPECT_TRUE(hs::deserialize_json(R"({"params":{"a":{"u8":1}},"fields":{}})", nullptr, &skipped));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0], "parameter \"a\": unknown variant \"u8\", expected one of `f32`, `i32`, `bool`, `string`");
}

// depth counts the document object too: nested(3) puts [[]] into "x". It must be at least 1, since
// depth - 1 is unsigned and would wrap round at 0.
std::string nested(std::size_t depth) {
  // The skipped member "x" holds depth - 1 arrays inside the document object.
  return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         ",\"params\":{},\"fields\":{}}";
}

TEST(StateJson, NestingIsLimitedWithoutRecursion) {
  EXPECT_TRUE(hs::deserialize_json(nested(128)));
  EXPECT_FALSE(hs::deserialize_json(nested(129)));
  // Deep enough to overflow the stack of a recursive reader, within 1 MiB.
  std::string error;
  // 499999 pairs of brackets and 30 other bytes make 1000028 bytes, under the size limit, so the
  // refusal has to come from the depth check.
  EXPECT_FALSE(hs::deserialize_json(nested(500'000), &error));
  EXPECT_NE(error.find("nesting"), std::string::npos) << error;
  EXPECT_FALSE(hs::deserialize_json(std::string(1'000'000, '[')));
}

// Loads JSON into mock parameters. GoogleTest builds a new fixture for each TEST_F, so no test
// sees values left by another. params must be declared before maps, because members are
// initialised in that order and maps is built from params.
class StateApply : public ::testing::Test {
protected:
  mock::MockParams params;
  hp::ParamMaps maps = hp::ParamMaps::from(params);

  // A failed ASSERT_TRUE leaves only this helper; the calling test runs on with its parameters
  // unchanged.
  void apply(const char* json) {
    auto state = hs::deserialize_json(json);
    ASSERT_TRUE(state) << json;
    hs::apply_state(*state, params, maps, std::nullopt);
  }
};

TEST_F(StateApply, EnumerationByIndexOrIdRestoresTheSameVariant) {
  apply(R"({"params":{"wave":{"i32":1}},"fields":{}})");
  EXPECT_EQ(params.wave.value(), mock::Wave::Triangle);
  // Without this step the value would still be Triangle from the index form, and the id form would
  // prove nothing.
  params.wave.set_plain_value(mock::Wave::Sine);
  apply(R"({"params":{"wave":{"string":"tri"}},"fields":{}})");
  EXPECT_EQ(params.wave.value(), mock::Wave::Triangle);
  apply(R"({"params":{"wave":{"string":"square"}},"fields":{}})");
  EXPECT_EQ(params.wave.value(), mock::Wave::Triangle);
}

TEST_F(StateApply, MismatchedTagsAndUnknownIdsAreSkipped) {
  // Tags are not converted: voices is an integer and ignores an `f32` of 2. Refused entries do not
  // stop bypass, which comes last. The seed field is text whose content, 99, is parsed and stored
  // in the atomic.
  apply(R"({"params":{"gain":{"bool":true},"nope":{"f32":1},"voices":{"f32":2},"bypass":{"bool":true}},"fields":{"other":"1","seed":"99"}})");
  EXPECT_EQ(params.gain.value(), 0.5f);
  EXPECT_EQ(params.voices.value(), 4);
  EXPECT_TRUE(params.bypass.value());
  EXPECT_EQ(params.seed->load(), 99u);
}

// A number beyond the float range must not become an infinity that the next
// save writes as null (which would make the whole saved project unreadable).
TEST_F(StateApply, OutOfRangeValuesNeverPoisonTheNextSave) {
  // Two stages act in turn. The reader drops 1e39 and -1e300, as neither fits a float, so gain and
  // level keep their old values. The integers fit 32 bits and pass the reader, then are limited to
  // what the parameter allows: 2000000000 voices become 10.
  apply(R"({"params":{"gain":{"f32":1e39},"level":{"f32":-1e300},"voices":{"i32":2000000000},)"
        R"("slot":{"i32":-5},"wave":{"i32":99}},"fields":{}})");
  EXPECT_EQ(params.gain.value(), 0.5f);  // refused
  EXPECT_EQ(params.level.value(), 0.0f);
  EXPECT_EQ(params.voices.value(), 10);  // clamped
  EXPECT_EQ(params.slot.value(), mock::Slot::A);
  EXPECT_EQ(params.wave.value(), mock::Wave::Sawtooth);
  const auto json = hs::serialize_json(params, maps, "1");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("null"), std::string::npos) << *json;
  EXPECT_TRUE(hs::deserialize_json(*json));
  // Finite values outside the range are kept as they are.
  apply(R"({"params":{"gain":{"f32":3e38}},"fields":{}})");
  EXPECT_EQ(params.gain.value(), 3e38f);
  EXPECT_EQ(params.gain.unmodulated_normalized_value(), 1.0f);
}

TEST_F(StateApply, ModulationIsNeverSavedAndSmoothersResetWhenActive) {
  // The modulation is set first and survives the later plain value: 0.25 + 0.25 reads as 0.5, yet
  // the saved record holds just 0.25.
  params.gain.modulate_value(0.25f);
  params.gain.set_plain_value(0.25f);
  EXPECT_EQ(params.gain.value(), 0.5f);
  const auto state = hs::serialize_object(params, maps, "1");
  EXPECT_EQ(state.params.at("gain"), hs::ParamValue(0.25f));

  auto smoothed = hp::FloatParam("S", 0.0f, hp::range::FloatRange::linear(0.0f, 1.0f))
                      .with_smoother(hp::smoothing::SmoothingMode::linear(100.0f));
  // Holds a borrowed pointer, so smoothed must outlive it. param_map hands out p as it stands,
  // which is why p is set before ParamMaps::from runs.
  struct One final : hp::Params {
    hp::FloatParam* p;
    std::vector<hp::ParamEntry> param_map() override { return {{"s", p, ""}}; }
  } one;
  one.p = &smoothed;
  const auto one_maps = hp::ParamMaps::from(one);
  auto s = hs::deserialize_json(R"({"params":{"s":{"f32":0.75}},"fields":{}})");
  // With a block setup given, the smoother lands straight on the loaded value: 0.75 with no steps
  // left, not a ramp from 0.0.
  hs::apply_state(*s, one, one_maps, hostwire::audio_setup::BlockSetup{48000.0f, std::nullopt, 512u});
  EXPECT_EQ(smoothed.smoothed().current(), 0.75f);
  EXPECT_EQ(smoothed.smoothed().steps_left(), 0u);
}

TEST(PersistentField, AtomicsAndTextRoundTripAndValidate) {
  namespace pf = hp::persist;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  pf::AtomicField<bool> b(flag);
  EXPECT_EQ(pf::to_json(b), "true");
  EXPECT_TRUE(pf::from_json(b, " false "));
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(pf::from_json(b, "0"));

  auto width = std::make_shared<std::atomic<std::uint32_t>>(0);
  pf::AtomicField<std::uint32_t> w(width);
  EXPECT_TRUE(w.validate("4294967295").has_value());
  EXPECT_FALSE(w.validate("4294967296").has_value());
  EXPECT_FALSE(w.validate("-1").has_value());
  EXPECT_FALSE(w.validate("1.5").has_value());
  EXPECT_FALSE(w.validate("[1]").has_value());
  EXPECT_EQ(width->load(), 0u);  // validate stores nothing

  // 2^64 - 1 needs all 64 bits. Passing through a double, exact only up to 2^53, would print
  // 18446744073709551616.
  auto seed = std::make_shared<std::atomic<std::uint64_t>>(18446744073709551615ull);
  pf::AtomicField<std::uint64_t> s(seed);
  EXPECT_EQ(pf::to_json(s), "18446744073709551615");
  auto offset = std::make_shared<std::atomic<std::int32_t>>(-5);
  pf::AtomicField<std::int32_t> o(offset);
  EXPECT_EQ(pf::to_json(o), "-5");
  EXPECT_FALSE(o.validate("2147483648").has_value());

  auto text = std::make_shared<pf::SharedText>();
  pf::TextField t(text);
  EXPECT_EQ(pf::to_json(t), "\"\"");
  EXPECT_TRUE(pf::from_json(t, R"("Bass \"1\"")"));
  EXPECT_EQ(text->text, "Bass \"1\"");
  // Eight characters: the outer quotes and the backslashes belong to the JSON form and are gone
  // from the stored text.
  EXPECT_EQ(t.map([](const std::string& v) { return v.size(); }), 8u);
  EXPECT_FALSE(t.validate("Bass").has_value());
  EXPECT_FALSE(pf::from_json(t, std::string(100000, '[')));
  EXPECT_EQ(text->text, "Bass \"1\"");
}

} // namespace
