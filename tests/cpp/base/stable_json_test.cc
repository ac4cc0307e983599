// Tests of the canonical JSON writer and of the Python-style re-spacer.
#include "ossel/base/stable_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "ossel/base/json.h"
#include "ossel/base/panic.h"

// Calls name stable_json::to_string in full: json::to_string is also found by argument lookup.
namespace ossel::stable_json {
namespace {

using json::Array;
using json::Object;
using json::Value;

Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

TEST(StableJson, ObjectKeepsItsOrderAndOrderedMapSortsByBytes) {
  Object o;
  o.insert_or_assign("b", Value(1));
  o.insert_or_assign("a", Value(2));
  EXPECT_EQ(stable_json::to_string(Value(o)), R"({"b":1,"a":2})");

  const std::map<std::string, Value> m{{"b", Value(1)}, {"a", Value(2)}};
  EXPECT_EQ(stable_json::to_string(m), R"({"a":2,"b":1})");

  // Byte order: upper case before lower case, a prefix before its extensions, UTF-8 last.
  const std::map<std::string, Value> keys{
      {"\xc3\xa9", Value(1)}, {"ab", Value(2)}, {"a", Value(3)}, {"B", Value(4)}};
  EXPECT_EQ(stable_json::to_string(keys), "{\"B\":4,\"a\":3,\"ab\":2,\"\xc3\xa9\":1}");
  EXPECT_EQ(stable_json::to_string(std::map<std::string, Value>{}), "{}");
}

TEST(StableJson, ScalarsAndContainers) {
  struct Case {
    Value value;
    std::string_view text;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(100), "100"},
      {Value(-7), "-7"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(100.0), "100.0"},
      {Value(0.5), "0.5"},
      {Value(0.00001), "0.00001"},
      {Value(0.000001), "1e-6"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e16"},
      {Value(1.5e17), "1.5e17"},
      {Value(-0.0), "-0.0"},
      {Value(std::nan("")), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
      {*Value::integer_from_decimal("-123456789012345678901234567890"),
       "-123456789012345678901234567890"},
      {Value(Array{}), "[]"},
      {Value(Object{}), "{}"},
      {parsed(R"( [ 1 , "x" , null , { "k" : [ ] , "e" : { } } , 2.5 ] )"),
       R"([1,"x",null,{"k":[],"e":{}},2.5])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stable_json::to_string(c.value), c.text);
  }
}

TEST(StableJson, StringEscapes) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"\t\xc3\xa9", "\"\\t\xc3\xa9\""},  // tab escaped, e-acute as its two raw bytes
      {"\x01", R"("\u0001")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x1b\x1f", R"("\u001b\u001f")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"/\x7f", "\"/\x7f\""},  // slash and DEL unescaped
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(stable_json::to_string(Value(c.text)), c.written);
    // Keys use the same escapes.
    EXPECT_EQ(stable_json::to_string(std::map<std::string, Value>{{std::string(c.text), Value(1)}}),
              "{" + std::string(c.written) + ":1}");
  }
}

TEST(StableJson, DiffersFromTheCompactWriterOnlyInTheExponentSign) {
  const Value v = parsed(R"({"a":[1e16,1.5e17,1e-7,0.5,-3],"b":"1e16"})");
  EXPECT_EQ(stable_json::to_string(v), R"({"a":[1e16,1.5e17,1e-7,0.5,-3],"b":"1e16"})");
  EXPECT_EQ(json::to_string(v), R"({"a":[1e+16,1.5e+17,1e-7,0.5,-3],"b":"1e16"})");
}

TEST(StableJson, InvalidUtf8InAStringIsABrokenInvariant) {
  EXPECT_THROW(stable_json::to_string(Value("\xff")), Panic);
}

TEST(PythonizeJsonSeparators, Spacing) {
  struct Case {
    std::string_view input;
    std::string_view output;
  };
  const Case cases[] = {
      {"", ""},
      {R"({"a":[1,2],"b":{"c":"x,y:z"}})", R"({"a": [1, 2], "b": {"c": "x,y:z"}})"},
      // Already spaced text comes back unchanged.
      {R"({"a": [1, 2], "b": {"c": "x, y: z"}})", R"({"a": [1, 2], "b": {"c": "x, y: z"}})"},
      // Pretty-printed text becomes one line; all five blanks are dropped outside strings.
      {"{\n  \"a\": [\n    1,\n\t2\r\n  ],\f\"b\" : \"  keep  \"\n}",
       R"({"a": [1, 2], "b": "  keep  "})"},
      // A colon inside a key, and an escaped quote that does not end the string.
      {R"({"k:\",":1})", R"({"k:\",": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(pythonize_json_separators(c.input), c.output);
  }
}

TEST(PythonizeJsonSeparators, EscapesInsideStrings) {
  struct Case {
    std::string_view input;
    std::string_view output;
  };
  const Case cases[] = {
      {R"("\u00e9")", "\"\xc3\xa9\""},
      {R"("\u00E9")", "\"\xc3\xa9\""},  // upper-case hex digits
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\u0041\u007f")", "\"A\x7f\""},
      {R"("\u0022\u005c\u001f\u0000")", R"("\u0022\u005c\u001f\u0000")"},
      {R"("\/")", R"("/")"},
      {R"("\ud83d")", R"("\ud83d")"},         // lone leading surrogate
      {R"("\ude00")", R"("\ude00")"},         // lone trailing surrogate
      {R"("\ud83d\u0041")", R"("\ud83dA")"},  // unpaired: the second escape stands alone
      {R"("\ud83d\ud83d\ude00")", "\"\\ud83d\xf0\x9f\x98\x80\""},
      {R"("\u00e")", R"("\u00e")"},  // fewer than four hex digits
      {R"("\u00eg")", R"("\u00eg")"},
      {R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},     // other escapes stay
      {R"("\\u00e9")", R"("\\u00e9")"},                   // an escaped backslash, then plain text
      {R"("a\)", R"("a\)"},                               // a backslash ending the input
      {R"(["\u00e9,\u003a",1])", "[\"\xc3\xa9,:\", 1]"},  // decoded , and : are not re-spaced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(pythonize_json_separators(c.input), c.output);
  }
}

// Re-spacing never changes the value: the output of either writer, re-spaced, reads back to
// the same value and re-spacing is idempotent.
TEST(PythonizeJsonSeparators, KeepsTheValue) {
  const Value v =
      parsed(R"({"s":"a, b: c \/ \u00e9 \ud83d\ude00 \u0022 \\ \n","n":[1,-2,0.5,1e300,[]],)"
             R"("o":{"":{"x y":null}},"t":true})");
  for (const std::string& compact : {stable_json::to_string(v), json::to_string(v)}) {
    const std::string spaced = pythonize_json_separators(compact);
    EXPECT_EQ(parsed(spaced), v) << spaced;
    EXPECT_EQ(pythonize_json_separators(spaced), spaced);
  }
}

}  // namespace
}  // namespace ossel::stable_json
