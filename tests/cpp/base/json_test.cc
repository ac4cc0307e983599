// Tests of the JSON value, reader and compact writer.
#include "ossel/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/panic.h"

namespace ossel::json {
namespace {

// A failed parse is recorded through EXPECT, but a null Value is still returned so the loop
// calling this goes on to its other cases.
Value parsed(std::string_view text, const ReadOptions& options = {}) {
  auto v = parse(text, options);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
  return v ? std::move(*v) : Value();
}

// Returns the error text with its line and column, or (parsed) on success, so an unexpected
// success shows as a mismatch against the wanted message.
std::string error_text(std::string_view text) {
  auto v = parse(text);
  if (v) return "(parsed)";
  return v.error().text();
}

// Wraps a 0 in depth levels: nested(2, '[', ']') is [[0]], and nested(1, '{', '}') is {"a":0},
// each object level holding the next under key a.
std::string nested(int depth, char open, char close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"a\":") : std::string(1, open);
  s += "0";
  s.append(static_cast<std::size_t>(depth), close);
  return s;
}

// ------------------------------------------------------------------------------ numbers

TEST(JsonNumbers, KindsAndExactWriteBack) {
  struct Case {
    std::string_view text;
    NumberKind kind;
    std::string_view written;  // by the compact writer
  };
  // Non-negative integers stay kU64 up to 2^64-1 and become kBigInteger one above; negative ones
  // stay kI64 down to -2^63. Here any fraction or exponent gives kF64, which the writer marks with
  // .0 or an exponent so the kind survives.
  const Case cases[] = {
      {"0", NumberKind::kU64, "0"},
      {"18446744073709551615", NumberKind::kU64, "18446744073709551615"},
      {"18446744073709551616", NumberKind::kBigInteger, "18446744073709551616"},
      {"12345678901234567890123", NumberKind::kBigInteger, "12345678901234567890123"},
      {"-1", NumberKind::kI64, "-1"},
      {"-9223372036854775808", NumberKind::kI64, "-9223372036854775808"},
      {"-9223372036854775809", NumberKind::kBigInteger, "-9223372036854775809"},
      {"5.0", NumberKind::kF64, "5.0"},
      {"1e2", NumberKind::kF64, "100.0"},
      {"1E+2", NumberKind::kF64, "100.0"},
      {"-0", NumberKind::kF64, "-0.0"},  // only a float holds negative zero
      {"-0.0", NumberKind::kF64, "-0.0"},
      {"1e16", NumberKind::kF64, "1e+16"},
      {"0.1e-6", NumberKind::kF64, "1e-7"},
      {"1e-400", NumberKind::kF64, "0.0"},  // underflow rounds to zero
      {"-1e-400", NumberKind::kF64, "-0.0"},
      {"0e999999999999", NumberKind::kF64, "0.0"},
      {"1.7976931348623157e308", NumberKind::kF64, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = parsed(c.text);
    EXPECT_EQ(v.number_kind(), c.kind);
    EXPECT_EQ(to_string(v), c.written);
  }
}

TEST(JsonNumbers, Accessors) {
  // as_u64 and as_i64 answer only when the stored integer fits: 2^64-1 has no int64, -1 no uint64,
  // and the float 5.0 gives neither though it is whole.
  const Value max_u64 = parsed("18446744073709551615");
  EXPECT_EQ(max_u64.as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(max_u64.as_i64(), std::nullopt);
  EXPECT_EQ(parsed("9223372036854775807").as_i64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parsed("-9223372036854775808").as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parsed("-1").as_u64(), std::nullopt);
  EXPECT_EQ(parsed("5.0").as_u64(), std::nullopt);
  EXPECT_EQ(parsed("3").as_f64(), 3.0);
  // A big integer keeps its digits exactly while as_f64 rounds them; 400 nines parse as a big
  // integer and give HUGE_VAL from as_f64, whereas the float literal 1e400 is rejected when
  // parsed.
  const Value big = parsed("12345678901234567890123");
  EXPECT_EQ(big.as_u64(), std::nullopt);
  EXPECT_EQ(*big.big_integer_digits(), "12345678901234567890123");
  EXPECT_EQ(big.as_f64(), 1.2345678901234568e22);
  EXPECT_EQ(parsed(std::string(400, '9')).as_f64(), HUGE_VAL);
  EXPECT_EQ(parsed("\"1\"").as_f64(), std::nullopt);

  // Built integers follow the same kinds as parsed ones.
  EXPECT_TRUE(Value(5).is_u64());
  // The kind follows the value, not the C++ type: a non-negative int64 becomes kU64, so Value(5)
  // equals the parsed 5 but not the float 5.0.
  EXPECT_TRUE(Value(std::int64_t{5}).is_u64());
  EXPECT_TRUE(Value(-5).is_i64());
  EXPECT_TRUE(Value(5.0).is_f64());
  EXPECT_EQ(Value(5), parsed("5"));
  EXPECT_NE(Value(5), Value(5.0));
}

TEST(JsonNumbers, IntegerFromDecimal) {
  struct Case {
    std::string_view text;
    std::optional<NumberKind> kind;
  };
  // Only JSON integer syntax is accepted: no + sign, no leading zero, no fraction, exponent or
  // spaces. -0 yields kF64, the only kind that holds negative zero.
  const Case cases[] = {
      {"0", NumberKind::kU64},
      {"42", NumberKind::kU64},
      {"-42", NumberKind::kI64},
      {"-0", NumberKind::kF64},
      {"99999999999999999999", NumberKind::kBigInteger},
      {"-99999999999999999999", NumberKind::kBigInteger},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"007", std::nullopt},
      {"+1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = Value::integer_from_decimal(c.text);
    ASSERT_EQ(v.has_value(), c.kind.has_value());
    if (v) {
      EXPECT_EQ(v->number_kind(), c.kind);
    }
  }
}

// ------------------------------------------------------------------------------ strings

TEST(JsonStrings, EscapesAndUtf8) {
  EXPECT_EQ(parsed(R"("\u00e9\ud83d\ude00\n\/\"\\\b\f\r\t")").string(),
            "\xc3\xa9\xf0\x9f\x98\x80\n/\"\\\b\f\r\t");
  // The explicit length keeps the decoded NUL byte in the expected string.
  EXPECT_EQ(parsed(R"("\u0000")").string(), std::string("\0", 1));
  // Raw UTF-8 and DEL (0x7f) pass through, since only bytes below 0x20 are rejected inside
  // strings.
  EXPECT_EQ(parsed("\"\xc3\xa9\xe2\x82\xac\x7f\"").string(), "\xc3\xa9\xe2\x82\xac\x7f");
  // A long run without escapes, with an escape at each end.
  const std::string long_text(1 << 20, 'x');
  EXPECT_EQ(parsed("\"\\n" + long_text + "\\n\"").string(), "\n" + long_text + "\n");
}

TEST(JsonStrings, CompactWriterEscapes) {
  EXPECT_EQ(quote(std::string("a\"b\\c\t\n\x01\x1f/\x7f\xc3\xa9", 13)),
            "\"a\\\"b\\\\c\\t\\n\\u0001\\u001f/\x7f\xc3\xa9\"");
  EXPECT_EQ(quote(""), "\"\"");
}

// -------------------------------------------------------------------------------- errors

TEST(JsonErrors, MessagesAndPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Columns are 1-based and name the byte where the error was found. At end of input the column is
  // the number of bytes read on the last line, so empty input is column 0, and a text ending in a
  // newline reports column 0 of the next line.
  const Case cases[] = {
      // Truncated input.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"ab)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\ud83d)", "EOF while parsing a string at line 1 column 7"},
      {R"("\ud83d\)", "EOF while parsing a string at line 1 column 8"},
      {R"("\ud83d\ude)", "EOF while parsing a string at line 1 column 11"},
      {"\"\xc3", "EOF while parsing a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"[1e+", "EOF while parsing a value at line 1 column 4"},
      {"{\n\"a\":1\n", "EOF while parsing an object at line 3 column 0"},
      // Syntax.
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"nul1", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ude00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\n")", "unexpected end of hex escape at line 1 column 9"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e999]", "number out of range at line 1 column 9"},
      // Strings are UTF-8: stray continuation, overlong form, encoded surrogate, beyond U+10FFFF.
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xed\xa0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\\n\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_text(c.text), c.error);
  }
}

TEST(JsonErrors, FieldsAndEofClassification) {
  auto truncated = parse("{\"a\":\n[1,");
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().is_eof());
  EXPECT_EQ(truncated.error().message, "EOF while parsing a list");
  EXPECT_EQ(truncated.error().line, 2u);
  EXPECT_EQ(truncated.error().column, 3u);
  EXPECT_EQ(truncated.error().offset, 9u);

  // The second { is byte 3 counting from zero; is_eof is false because a whole value was read
  // before the surplus.
  auto trailing = parse("{} {}");
  ASSERT_FALSE(trailing);
  EXPECT_FALSE(trailing.error().is_eof());
  EXPECT_EQ(trailing.error().offset, 3u);
}

// Exactly kMaxDepth levels parse and one more fails, for lists and objects alike.
TEST(JsonErrors, NestingLimit) {
  for (char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(open);
    const auto ok = parse(nested(kMaxDepth, open, close));
    ASSERT_TRUE(ok) << ok.error().text();
    const auto too_deep = parse(nested(kMaxDepth + 1, open, close));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  }
  // The 129th [ hits the limit at column 129, while 128 open lists get as far as EOF, so 128
  // nested lists are allowed.
  EXPECT_EQ(error_text(std::string(129, '[')), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(error_text(std::string(128, '[')), "EOF while parsing a list at line 1 column 128");
  // Far beyond the limit the reader stops at the limit instead of overflowing its stack.
  EXPECT_EQ(parse(std::string(1'000'000, '[')).error().message, "recursion limit exceeded");
}

// ------------------------------------------------------------------------------- objects

TEST(JsonObjects, RepeatedKeyKeepsFirstPositionAndLastValue) {
  // Each RepeatedKey holds the pointer to the containing object, the key, and the offset of the
  // repeated key's opening quote: in {"q":1,"r":3,"q":2} the second "q" starts at byte 13.
  std::vector<RepeatedKey> repeated;
  const Value v = parsed(R"({"q":1,"r":3,"q":2})", {.repeated_keys = &repeated});
  // The repeated key keeps the slot of its first appearance but takes its last value.
  EXPECT_EQ(to_string(v), R"({"q":2,"r":3})");
  EXPECT_EQ(repeated, (std::vector<RepeatedKey>{{"", "q", 13}}));

  // Without the option the value is the same.
  EXPECT_EQ(parsed(R"({"q":1,"q":2})"), parsed(R"({"q":2})"));
}

TEST(JsonObjects, RepeatedKeysAreReportedPerObjectInDocumentOrder) {
  std::vector<RepeatedKey> repeated;
  // Offsets 18 and 24 are the second "y" and "x" inside /a. Reports follow the order in which
  // repeats are met, so the inner ones come before the root's second a at the end.
  const Value v = parsed(R"({"a":{"x":1,"y":1,"y":2,"x":2},"b":[0,{"k/~":0,"k/~":1}],"a":{}})",
                         {.repeated_keys = &repeated});
  ASSERT_EQ(repeated.size(), 4u);
  EXPECT_EQ(repeated[0], (RepeatedKey{"/a", "y", 18}));
  EXPECT_EQ(repeated[1], (RepeatedKey{"/a", "x", 24}));
  EXPECT_EQ(repeated[2].object_pointer, "/b/1");
  // The key is reported unescaped; only the object's location uses pointer syntax, here index 1 of
  // the array under b.
  EXPECT_EQ(repeated[2].key, "k/~");
  EXPECT_EQ(repeated[3].object_pointer, "");
  EXPECT_EQ(repeated[3].key, "a");
  // The root's a keeps its first position but takes its last value, the empty object.
  EXPECT_EQ(to_string(v), R"({"a":{},"b":[0,{"k/~":1}]})");
}

TEST(JsonObjects, BuildingKeepsInsertionOrder) {
  Object o;
  // insert_or_assign appends a new key and replaces an existing key's value without moving it.
  o.insert_or_assign("b", Value(1));
  o.insert_or_assign("a", Value(2));
  o.insert_or_assign("b", Value(3));  // replaces in place
  // try_insert answers false for an existing key and leaves its value, 2, untouched.
  EXPECT_FALSE(o.try_insert("a", Value(9)).second);
  EXPECT_TRUE(o.get_or_insert("c").is_null());  // inserts null
  o.get_or_insert("a");  // finds, no change
  EXPECT_EQ(to_string(Value(o)), R"({"b":3,"a":2,"c":null})");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("zz"));
  EXPECT_EQ(to_string(Value(o)), R"({"a":2,"c":null})");
  o.insert_or_assign("B", Value(0));
  o.insert_or_assign("", Value(0));
  // Sorting compares bytes, so the empty key comes first and uppercase B precedes lowercase a.
  o.sort_by_key();
  EXPECT_EQ(to_string(Value(o)), R"({"":0,"B":0,"a":2,"c":null})");
  EXPECT_EQ(o.index_of("a"), 2u);
  EXPECT_EQ(o[2].key, "a");
  EXPECT_EQ(o[0].key, "");  // index 0 on a mutable object: no ambiguity with a key lookup
  EXPECT_EQ(o.value_at(2), Value(2));
  // Index 4 equals the size, so positional access panics rather than returning null.
  EXPECT_THROW(o[4], Panic);
}

// Large objects switch to a hash index; lookups, replacement, erasure and copies must agree
// with the insertion order throughout.
TEST(JsonObjects, LargeObjectLookups) {
  Object o;
  // 2000 keys, the even ones replaced by their negation, then every third one erased: 667 keys (0,
  // 3, ..., 1998), leaving 1333, which is n - (n + 2) / 3.
  const int n = 2000;
  for (int i = 0; i < n; ++i) o.insert_or_assign("k" + std::to_string(i), Value(i));
  for (int i = 0; i < n; i += 2) o.insert_or_assign("k" + std::to_string(i), Value(-i));
  for (int i = 0; i < n; i += 3) EXPECT_TRUE(o.erase("k" + std::to_string(i)));
  // Lookups below run on the copy, so they check that a copy finds the same members, with the same
  // values, as its source.
  const Object copy = o;
  for (int i = 0; i < n; ++i) {
    const std::string key = "k" + std::to_string(i);
    const Value* v = copy.find(key);
    if (i % 3 == 0) {
      EXPECT_EQ(v, nullptr) << key;
    } else {
      ASSERT_NE(v, nullptr) << key;
      EXPECT_EQ(*v, Value(i % 2 == 0 ? -i : i)) << key;
    }
  }
  // Key numbers rising through the copy show that neither replacement nor erasure reordered the
  // remaining members.
  int previous = -1;
  for (const Member& m : copy) {
    const int i = std::stoi(m.key.substr(1));
    EXPECT_GT(i, previous);
    previous = i;
  }
  EXPECT_EQ(copy.size(), static_cast<std::size_t>(n - (n + 2) / 3));
}

TEST(JsonValues, Equality) {
  // Objects are equal when they hold the same keys and values in any order; arrays compare in
  // order.
  EXPECT_EQ(parsed(R"({"a":1,"b":[true,null]})"), parsed(R"({"b":[true,null],"a":1})"));
  EXPECT_NE(parsed(R"({"a":1})"), parsed(R"({"a":1,"b":1})"));
  EXPECT_NE(parsed(R"({"a":1,"b":1})"), parsed(R"({"a":1,"c":1})"));
  EXPECT_NE(parsed("[1,2]"), parsed("[2,1]"));
  // Numbers of different kinds differ even with equal values, but floats compare by value, so 0.0
  // equals -0.0 and NaN never equals itself.
  EXPECT_NE(parsed("1"), parsed("1.0"));
  EXPECT_NE(parsed("\"1\""), parsed("1"));
  EXPECT_EQ(parsed("0.0"), parsed("-0.0"));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  // Big integers with the same digits compare equal.
  EXPECT_EQ(parsed("123456789012345678901234"), parsed("123456789012345678901234"));
}

TEST(JsonValues, TypedAccess) {
  Value v = parsed(R"({"s":"x","a":[1],"o":{},"b":false,"n":null})");
  // find and at return null for a missing key, an index past the end, or a value of another type,
  // and the as_ accessors give null or nullopt on a type mismatch, whereas object() panics.
  EXPECT_EQ(*v.find("s")->as_string(), "x");
  EXPECT_EQ(v.find("a")->at(0)->as_u64(), 1u);
  EXPECT_EQ(v.find("a")->at(1), nullptr);
  EXPECT_EQ(v.find("b")->as_bool(), false);
  EXPECT_TRUE(v.find("n")->is_null());
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(v.find("s")->find("x"), nullptr);
  EXPECT_EQ(v.find("s")->as_array(), nullptr);
  EXPECT_EQ(v.type(), Type::kObject);
  EXPECT_EQ(v.find("n")->number_kind(), std::nullopt);
  EXPECT_THROW(v.find("s")->object(), Panic);
  // value_at(1) is member a; its array is extended in place through the mutable references.
  v.object().value_at(1).array().push_back(Value("y"));
  EXPECT_EQ(to_string(v), R"({"s":"x","a":[1,"y"],"o":{},"b":false,"n":null})");
}

// ------------------------------------------------------------------------------ pointers

TEST(JsonPointer, Rfc6901Examples) {
  // Keys with each character that pointer escapes and parsing must handle, plus ~1 and 01 to check
  // escape order and that leading zeros are fine in keys.
  const Value doc = parsed(R"({"foo":["bar","baz"],"":0,"a/b":1,"c%d":2,"e^f":3,"g|h":4,)"
                           R"("i\\j":5,"k\"l":6," ":7,"m~n":8,"~1":9,"01":10})");
  // The empty pointer resolves to the document itself, at the same address.
  EXPECT_EQ(doc.pointer(""), &doc);
  struct Case {
    std::string_view pointer;
    std::string_view value;  // compact text, or empty when it must not resolve
  };
  // ~1 stands for / and ~0 for ~, and ~01 is ~0 then 1, giving the key ~1. Array indexes reject
  // leading zeros, signs, -, empty segments and indexes past the end or past 2^64-1, and a pointer
  // must start with /.
  const Case cases[] = {
      {"/foo", R"(["bar","baz"])"},
      {"/foo/0", R"("bar")"},
      {"/foo/1", R"("baz")"},
      {"/", "0"},
      {"/a~1b", "1"},
      {"/c%d", "2"},
      {"/e^f", "3"},
      {"/g|h", "4"},
      {"/i\\j", "5"},
      {"/k\"l", "6"},
      {"/ ", "7"},
      {"/m~0n", "8"},
      {"/~01", "9"},  // "~01" is "~1", not "/"
      {"/01", "10"},  // object keys are not indexes
      {"foo", ""},
      {"/foo/2", ""},
      {"/foo/01", ""},
      {"/foo/+1", ""},
      {"/foo/-", ""},
      {"/foo/", ""},
      {"/foo/0/x", ""},
      {"/missing", ""},
      {"/foo/18446744073709551616", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    const Value* target = doc.pointer(c.pointer);
    if (c.value.empty()) {
      EXPECT_EQ(target, nullptr);
    } else {
      ASSERT_NE(target, nullptr);
      EXPECT_EQ(to_string(*target), c.value);
    }
  }
  // pointer on a non-const Value gives a writable target; writing through it changes the copy and
  // leaves doc as it was.
  Value copy = doc;
  *copy.pointer("/foo/1") = Value(true);
  EXPECT_EQ(to_string(*copy.find("foo")), R"(["bar",true])");
}

// ---------------------------------------------------------------------- prefix and rounds

TEST(JsonPrefix, ReadsOneValueAndReportsItsLength) {
  // byte_len counts the leading whitespace and the value, 2 + 9 = 11, but not the space after it,
  // and the trailing text raises no error.
  auto p = parse_prefix(R"(  {"a":[1]} trailing)");
  ASSERT_TRUE(p);
  EXPECT_EQ(to_string(p->value), R"({"a":[1]})");
  EXPECT_EQ(p->byte_len, 11u);
  // The number stops at the comma, so byte_len is 2.
  auto n = parse_prefix("12,13");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->byte_len, 2u);
  // A truncated prefix is still reported as an EOF error.
  EXPECT_TRUE(parse_prefix("[1,").error().is_eof());
}

// Random values survive compact writing and reading unchanged, and writing is stable.
Value random_value(std::mt19937& rng, int depth) {
  // Past depth 4 only the scalar kinds 0 to 5 are drawn, which bounds the nesting.
  std::uniform_int_distribution<int> kind(0, depth > 4 ? 5 : 7);
  switch (kind(rng)) {
    case 0:
      return Value();
    case 1:
      return Value(rng() % 2 == 0);
    case 2:
      // Two 32-bit draws fill all 64 bits, so both signs occur and the value lands in kI64 or
      // kU64.
      return Value(static_cast<std::int64_t>((std::uint64_t{rng()} << 32) | rng()));
    case 3: {
      double d;
      const std::uint64_t bits = (std::uint64_t{rng()} << 32) | rng();
      std::memcpy(&d, &bits, sizeof d);
      // Non-finite bits would not come back as the same number, so 0.25 takes their place.
      return std::isfinite(d) ? Value(d) : Value(0.25);
    }
    case 4:
      // Magnitudes run from 1e19 to 1e22, all beyond -2^63, so this always builds a kBigInteger.
      return *Value::integer_from_decimal("-" + std::to_string(rng() % 1000 + 1) +
                                          "0000000000000000000");
    case 5: {
      // Pieces that need escapes (quote, backslash, newline, 0x01) mixed with ones written raw
      // (slash, DEL, multibyte UTF-8) and JSON punctuation.
      static const std::string_view pieces[] = {
          "a", "\"", "\\", "\n", "\x01", "\x7f", "/", "\xc3\xa9", "\xf0\x9f\x98\x80",
          " ", ",",  ":"};
      std::string s;
      for (int i = rng() % 8; i > 0; --i) s += pieces[rng() % std::size(pieces)];
      return Value(s);
    }
    case 6: {
      Array a;
      for (int i = rng() % 5; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return Value(std::move(a));
    }
    default: {
      Object o;
      for (int i = rng() % 12; i > 0; --i) {
        // With only keys 0 to 19, keys repeat often, so values replaced by insert_or_assign are
        // part of what must round-trip.
        o.insert_or_assign(std::to_string(rng() % 20), random_value(rng, depth + 1));
      }
      return Value(std::move(o));
    }
  }
}

TEST(JsonRoundTrip, RandomValues) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const Value v = random_value(rng, 0);
    const std::string text = to_string(v);
    const auto back = parse(text);
    // Text from the writer must parse, equal the value it came from, and write to the same text
    // again.
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    ASSERT_EQ(*back, v) << text;
    ASSERT_EQ(to_string(*back), text);
  }
}

}  // namespace
}  // namespace ossel::json
