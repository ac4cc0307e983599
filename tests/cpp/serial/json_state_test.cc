// The generic JSON state rules: string escapes, float forms, the field readers and their
// errors, and the lenient reading of structures, unit enumerations and payload unions.
#include "ossel/serial/json_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ossel/serial/serial.h"
#include "serial_test_util.h"

namespace ossel::serial {
namespace {

using testing::parse_json;
using testing::read_state;
using testing::read_state_error;
using testing::state_of;

TEST(JsonStateWriter, StringsEscapeOnlyQuotesBackslashesAndControlBytes) {
  EXPECT_EQ(state_of(Text{"a\"b\\c\t\n\x01"}), R"({"text":"a\"b\\c\t\n\u0001"})");
  // UTF-8 multibyte sequences, the slash and DEL (0x7f) pass through unchanged, since only bytes
  // below 0x20 count as control bytes here.
  EXPECT_EQ(state_of(Text{"\xc3\xa9/\xe2\x82\xac\x7f"}),
            "{\"text\":\"\xc3\xa9/\xe2\x82\xac\x7f\"}");
  EXPECT_EQ(state_of(Text{std::string("\x08\x0c\x0d\x1b\x00", 5)}),
            R"({"text":"\b\f\r\u001b\u0000"})");
}

TEST(JsonStateWriter, SixtyFourBitFloatForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // For f64, whole numbers keep ".0". From 1e16 up the exponent form with an explicit sign is
  // used, while 1e15 is still written in full. Below 0.00001 (for example 1e-6) the exponent form
  // returns. Negative zero keeps its sign, and NaN and both infinities become null.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {12.25, "12.25"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    // A default MessageMetadata writes its three other fields as null. Only the duration varies,
    // so each expected text is a fixed prefix plus the case's form.
    MessageMetadata metadata;
    metadata.tool_call_duration_seconds = c.value;
    EXPECT_EQ(state_of(metadata),
              std::string(R"({"product_metadata":null,"training_metadata":null,)"
                          R"("tool_call_id":null,"tool_call_duration_seconds":)") +
                  c.text + "}")
        << c.value;
  }
}

// f32 values print the shortest digits that identify the float itself, so 0.1f prints 0.1 rather
// than the widened double 0.10000000149011612. The switch points differ from f64 in these cases:
// 1e12f is written in full but 1e13f as 1e+13, and 0.000001f stays plain while 0.0000001f becomes
// 1e-7.
TEST(JsonStateWriter, ThirtyTwoBitFloatFormsUseTheFloatsOwnDigits) {
  const struct {
    std::vector<float> weights;
    const char* text;
  } cases[] = {
      {{0.5f, 1.0f, 1e13f}, "[0.5,1.0,1e+13]"},
      {{1e12f}, "[1000000000000.0]"},
      {{0.000001f}, "[0.000001]"},
      {{0.0000001f}, "[1e-7]"},
      {{0.1f}, "[0.1]"},
      {{std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()},
       "[null,null]"},
      {{}, "[]"},
  };
  for (const auto& c : cases) {
    // The token spans are empty, so only the weights part of the text varies.
    EXPECT_EQ(state_of(TrainingExample{{}, c.weights}),
              std::string(R"({"input_token_spans":[],"per_token_loss_weight_unshifted":)") +
                  c.text + "}");
  }
}

TEST(JsonStateWriter, IntegersEnumerationsAndUnions) {
  // The largest u32 is written in full as an integer.
  EXPECT_EQ(state_of(ThinkingEffort{4294967295u}), R"({"millieffort":4294967295})");
  // A default Author has kind User and no name, and a unit enumeration is written as its bare
  // variant name.
  EXPECT_EQ(state_of(Author{}), R"({"kind":"User","name":null})");
  // A union is written as an object with one key, the variant name, whose value is the payload's
  // own state. The unit-like ModelEndSampling payload is an empty object.
  EXPECT_EQ(state_of(Content(ModelEndSampling{})), R"({"ModelEndSampling":{}})");
  EXPECT_EQ(state_of(Content(ThinkingEffort{500})), R"({"ThinkingEffort":{"millieffort":500}})");
  EXPECT_EQ(state_of(ModelEndSampling{}), "{}");
}

TEST(JsonStateWriter, ParsedValuesInTheSameCompactForm) {
  std::string out;
  const json::Value values[] = {parse_json(R"({"b": [1, -2, 1.5e16], "a": "x"})"),
                                parse_json("null")};
  // Parsed values are written back compactly. Source member order is kept ("b" stays before "a"),
  // spaces are dropped, integers stay integers, and 1.5e16 takes the same exponent form as the
  // float writer.
  write_json_value_array(out, values);
  EXPECT_EQ(out, R"([{"b":[1,-2,1.5e+16],"a":"x"},null])");
  out = "{";
  // has_members tells write_json_value_entry whether a comma must come before the next member. The
  // caller writes the surrounding braces itself.
  bool has_members = false;
  write_json_value_entry(out, has_members, "role", json::Value("user"));
  // A parsed double follows the same float rules, so 0.000001 comes out as 1e-6.
  write_json_value_entry(out, has_members, "n", json::Value(0.000001));
  out += "}";
  EXPECT_EQ(out, R"({"role":"user","n":1e-6})");
}

// Renders a reader's result as one string so a single table can hold every reader. On failure it
// gives the error text; otherwise strings get quotes, bools become words, and numbers go through
// std::to_string, which gives floats six decimals, so 3 becomes "3.000000".
template <class T>
std::string show(const StateResult<T>& r) {
  if (!r) return r.error().text();
  if constexpr (std::is_same_v<T, std::string>) {
    return "\"" + *r + "\"";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::to_string(*r);
  } else {
    return std::to_string(*r);
  }
}

// For an optional result, this prints "none" when empty and otherwise renders the contained value
// through the plain overload.
template <class T>
std::string show(const StateResult<std::optional<T>>& r) {
  if (!r) return r.error().text();
  if (!r->has_value()) return "none";
  return show(StateResult<T>(**r));
}

TEST(JsonStateReaders, GenericFieldReaders) {
  // Each case stores its reader behind a plain function pointer. READER wraps a reader in a lambda
  // with no captures, which converts to that pointer type.
  const struct {
    std::string (*read)(json::Value);
    const char* json;
    // Integer readers take only integer JSON numbers, so 5.0 and 1e16 are refused as floating
    // point even though they are whole. A number past u64's range is parsed as a double, so
    // 18446744073709551616 reports the float 1.8446744073709552e+19. f64 accepts integers, bool
    // refuses 1, and optional readers map null to none but still type-check any other value.
    const char* result;
  } cases[] = {
#define READER(f) [](json::Value v) { return show(f(std::move(v))); }
      {READER(deserialize_u32_from_value), "4294967295", "4294967295"},
      {READER(deserialize_u32_from_value), "4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {READER(deserialize_u32_from_value), "-1", "invalid value: integer `-1`, expected u32"},
      {READER(deserialize_u32_from_value), "5.0",
       "invalid type: floating point `5.0`, expected u32"},
      {READER(deserialize_u32_from_value), "1e16",
       "invalid type: floating point `1e+16`, expected u32"},
      {READER(deserialize_u32_from_value), "\"5\"", "invalid type: string \"5\", expected u32"},
      {READER(deserialize_u32_from_value), "null", "invalid type: null, expected u32"},
      {READER(deserialize_u32_from_value), "[]", "invalid type: sequence, expected u32"},
      {READER(deserialize_u32_from_value), "{}", "invalid type: map, expected u32"},
      {READER(deserialize_option_u32_from_value), "null", "none"},
      {READER(deserialize_option_u32_from_value), "7", "7"},
      {READER(deserialize_u64_from_value), "18446744073709551615", "18446744073709551615"},
      {READER(deserialize_u64_from_value), "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {READER(deserialize_u64_from_value), "-3", "invalid value: integer `-3`, expected u64"},
      {READER(deserialize_u64_from_value), "1e3",
       "invalid type: floating point `1000.0`, expected u64"},
      {READER(deserialize_string_from_value), "\"x\"", "\"x\""},
      {READER(deserialize_string_from_value), "null", "invalid type: null, expected a string"},
      {READER(deserialize_option_string_from_value), "null", "none"},
      {READER(deserialize_option_string_from_value), "3",
       "invalid type: integer `3`, expected a string"},
      {READER(deserialize_f64_from_value), "3", "3.000000"},
      {READER(deserialize_f64_from_value), "-3", "-3.000000"},
      {READER(deserialize_f64_from_value), "true", "invalid type: boolean `true`, expected f64"},
      {READER(deserialize_option_f64_from_value), "null", "none"},
      {READER(deserialize_f32_from_value), "0.5", "0.500000"},
      {READER(deserialize_f32_from_value), "null", "invalid type: null, expected f32"},
      {READER(deserialize_bool_from_value), "false", "false"},
      {READER(deserialize_bool_from_value), "1", "invalid type: integer `1`, expected a boolean"},
#undef READER
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(parse_json(c.json)), c.result) << c.json;
  }
}

TEST(JsonStateReaders, ListReaders) {
  // List readers read each element with the matching scalar reader and stop at the first bad one
  // with that reader's text. A value that is not an array gets "expected a sequence".
  auto ids = deserialize_u32_list_from_value(parse_json("[1, 300, 70000]"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{1, 300, 70000}));
  EXPECT_EQ(deserialize_u32_list_from_value(parse_json("{}")).error().text(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(deserialize_u32_list_from_value(parse_json("[1, -1]")).error().text(),
            "invalid value: integer `-1`, expected u32");
  // The f32 list accepts integers and narrows 0.1 to the nearest float, so comparing with 0.1f
  // holds.
  auto weights = deserialize_f32_vec_from_value(parse_json("[1, 0.5, 0.1]"));
  ASSERT_TRUE(weights);
  EXPECT_EQ(*weights, (std::vector<float>{1.0f, 0.5f, 0.1f}));
  EXPECT_EQ(deserialize_f32_vec_from_value(parse_json("[1, null]")).error().text(),
            "invalid type: null, expected f32");
}

TEST(JsonStateReaders, StructuresFromObjectsAndArrays) {
  const struct {
    const char* json;
    // Author can be read from an object, where unknown keys are ignored and absent fields take
    // defaults (kind User, name None). It can also be read from an array by position, where fewer
    // elements than fields are allowed. kind accepts a variant name or a one-key object whose
    // value must be null, and names are case-sensitive.
    const char* result;
  } cases[] = {
      {"{}", "Author { kind: User, name: None }"},
      {R"({"zzz": 1, "name": "bob"})", "Author { kind: User, name: Some(\"bob\") }"},
      {R"(["Tool"])", "Author { kind: Tool, name: None }"},
      {R"(["Tool", null])", "Author { kind: Tool, name: None }"},
      {R"(["Tool", null, 1])", "invalid length 3, expected fewer elements in array"},
      // The fields are read before the length is refused.
      {R"(["tool", null, 1])",
       "unknown variant `tool`, expected one of `User`, `Model`, `Tool`, `System`"},
      {R"("Tool")", "invalid type: string \"Tool\", expected struct Author"},
      {"null", "invalid type: null, expected struct Author"},
      {R"({"kind": {"Model": null}})", "Author { kind: Model, name: None }"},
      {R"({"kind": {"Model": 0}})", "invalid type: integer `0`, expected unit"},
      {R"({"kind": {}})", "invalid value: map, expected map with a single key"},
      {R"({"kind": {"Tool": null, "User": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"kind": null})", "invalid type: null, expected string or map"},
      {R"({"kind": ["Tool"]})", "invalid type: sequence, expected string or map"},
      {R"({"kind": "user"})",
       "unknown variant `user`, expected one of `User`, `Model`, `Tool`, `System`"},
      {R"({"kind": {"user": 5}})",
       "unknown variant `user`, expected one of `User`, `Model`, `Tool`, `System`"},
      {R"({"name": 5})", "invalid type: integer `5`, expected a string"},
      // Members are read in the order of the text.
      {R"({"name": 5, "kind": 1})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto author = read_state<Author>(c.json);
    // debug_text renders a successful read in the form the expected column uses.
    EXPECT_EQ(author ? debug_text(*author) : author.error().text(), c.result) << c.json;
  }
}

TEST(JsonStateReaders, PayloadUnions) {
  const struct {
    const char* json;
    // Content is read from a one-key object naming the variant, with the payload as an object or a
    // positional array. A bare name is a unit variant and is refused, and so is an object with
    // zero or two keys. ModelEndSampling ignores unknown members and accepts an empty array, but
    // refuses null or any element. Values that are neither string nor object get "expected string
    // or map".
    const char* result;
  } cases[] = {
      {R"({"Text":{"text":"a"}})", "Text(Text { text: \"a\" })"},
      {R"({"Text":["a"]})", "Text(Text { text: \"a\" })"},
      {R"({"Text":["a","b"]})", "invalid length 2, expected fewer elements in array"},
      {R"({"Text":{"text":"a"},"Thinking":{"text":"b"}})",
       "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"("Text")", "invalid type: unit variant, expected newtype variant"},
      {R"("Txt")",
       "unknown variant `Txt`, expected one of `Text`, `AudioPointer`, `ImagePointer`, "
       "`ModelEndSampling`, `Thinking`, `ToolError`, `InvokeTool`, `ToolDeclareJson`, "
       "`ThinkingEffort`"},
      {R"({"0":{}})",
       "unknown variant `0`, expected one of `Text`, `AudioPointer`, `ImagePointer`, "
       "`ModelEndSampling`, `Thinking`, `ToolError`, `InvokeTool`, `ToolDeclareJson`, "
       "`ThinkingEffort`"},
      {R"({"ModelEndSampling":null})", "invalid type: null, expected struct ModelEndSampling"},
      {R"({"ModelEndSampling":{"x":1}})", "ModelEndSampling(ModelEndSampling)"},
      {R"({"ModelEndSampling":[]})", "ModelEndSampling(ModelEndSampling)"},
      {R"({"ModelEndSampling":[1]})", "invalid length 1, expected fewer elements in array"},
      {"null", "invalid type: null, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"2.5", "invalid type: floating point `2.5`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto content = read_state<Content>(c.json);
    EXPECT_EQ(content ? debug_text(*content) : content.error().text(), c.result) << c.json;
  }
}

}  // namespace
}  // namespace ossel::serial
