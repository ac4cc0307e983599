// Message validation, the tool-schema queries (strict and lenient string tests, "$ref"
// following, the per-tool maps) and argument coercion.
#include "ossel/chat/tool_schema.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ossel/chat/validation.h"

namespace ossel {
namespace {

// A malformed JSON text records a test failure but returns a default Value so the test can go on.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// Tool calls are validated as model-authored messages.
Message call_message(InvokeTool call) {
  Message m;
  m.author.kind = AuthorKind::kModel;
  m.content = std::move(call);
  return m;
}

Message text_message(std::string text) {
  Message m;
  m.content = Text{std::move(text)};
  return m;
}

// A system message declaring tools; collect_declared_tool_specs reads specs from messages like
// this one.
Message declare(std::vector<ToolSpecJson> specs) {
  Message m;
  m.author.kind = AuthorKind::kSystem;
  m.content = ToolDeclareJson{std::move(specs)};
  return m;
}

// Builds a function tool spec whose parameters stay raw JSON text; the queries parse it later.
ToolSpecJson spec(std::string name, std::string parameters) {
  return ToolSpecJson{"function", std::move(name), "", std::move(parameters)};
}

TEST(Validation, InvokeToolStatus) {
  // An empty structured name is an INVALID_ARGUMENT status with user code 0 and no contexts. Raw
  // text alongside args is also rejected.
  auto empty_name = validate_invoke_tool(InvokeTool{});
  ASSERT_FALSE(empty_name.has_value());
  EXPECT_EQ(empty_name.error().canonical(), StatusCanonical::kInvalidArgument);
  EXPECT_EQ(empty_name.error().code().user_code, 0);
  EXPECT_TRUE(empty_name.error().contexts().empty());
  EXPECT_EQ(empty_name.error().to_string(),
            "INVALID_ARGUMENT: structured InvokeTool name must not be empty");
  auto raw_with_args = validate_invoke_tool(InvokeTool{.args = {{"a", "1"}}, .text = "x"});
  ASSERT_FALSE(raw_with_args.has_value());
  EXPECT_EQ(raw_with_args.error().message(),
            "InvokeTool text cannot coexist with structured name or args");
  // Repeated argument names are not this check's business.
  EXPECT_TRUE(validate_invoke_tool(InvokeTool{.name = "f", .args = {{"a", "1"}, {"a", "2"}}}));
}

TEST(Validation, FirstViolationInMessageOrder) {
  // The third message is reported rather than the fourth, so checking stops at the first violation
  // in order. Every error gains the "Tokenizer encoding failed:" prefix.
  const std::vector<Message> messages = {text_message("hi"), call_message(InvokeTool{.name = "ok"}),
                                         call_message(InvokeTool{.name = "f", .text = "raw"}),
                                         call_message(InvokeTool{})};
  auto result = validate_messages(messages);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "Tokenizer encoding failed: INVALID_ARGUMENT: InvokeTool text cannot coexist with "
            "structured name or args");

  const std::vector<Message> valid = {text_message("a"), call_message(InvokeTool::raw("x"))};
  EXPECT_TRUE(validate_messages(valid).has_value());
  const std::vector<Message> invalid = {call_message(InvokeTool{})};
  // The chain checks both lists, so the invalid one fails whichever side it is on.
  auto chained = validate_messages_chain(valid, invalid);
  ASSERT_FALSE(chained.has_value());
  EXPECT_EQ(chained.error().to_string(),
            "Tokenizer encoding failed: INVALID_ARGUMENT: structured InvokeTool name must not be "
            "empty");
  EXPECT_FALSE(validate_messages_chain(invalid, valid).has_value());
}

TEST(ToolSchema, CollectDeclaredToolSpecsInOrder) {
  // Specs are gathered from each declaring message in order and other messages are skipped, giving
  // a, b, c.
  const std::vector<Message> messages = {declare({spec("a", "{}"), spec("b", "{}")}),
                                         text_message("x"), declare({spec("c", "{}")})};
  const std::vector<ToolSpecJson> specs = collect_declared_tool_specs(messages);
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "a");
  EXPECT_EQ(specs[2].name, "c");
}

// Each schema is tested as the property "p" of a tool whose parameters also hold "$defs".
TEST(ToolSchema, StrictAndLenientTests) {
  struct Case {
    const char* property;
    SchemaTest strict;
    SchemaTest lenient;
  };
  using enum SchemaTest;
  // Strict wants an exact "type" of string and otherwise leaves most keywords undetermined.
  // Lenient accepts a type list that includes string, an enum with a string member or with no
  // members, and an anyOf or oneOf branch that is a string. A missing "$ref" target with a sibling
  // string type is yes for strict but undetermined for lenient. The loop is no for lenient because
  // loop_b carries "items". "a~1b" is JSON pointer escaping for "a/b".
  const Case cases[] = {
      {R"({"type": "string"})", kYes, kYes},
      {R"({"type": "integer"})", kNo, kNo},
      {R"({"type": ["string", "null"]})", kNo, kYes},
      {R"({"type": ["string", "string"]})", kYes, kYes},
      {R"({"type": []})", kNo, kNo},
      {R"({"type": 5})", kNo, kUndetermined},
      {R"({"enum": [1, 2]})", kUndetermined, kNo},
      {R"({"enum": ["a", 1]})", kUndetermined, kYes},
      {R"({"enum": [1, "a"]})", kUndetermined, kYes},
      {R"({"enum": []})", kUndetermined, kYes},
      {R"({"enum": [1, 2.5]})", kUndetermined, kNo},
      {R"({"enum": "x", "items": {}})", kUndetermined, kNo},
      {R"({"anyOf": [{"type": "integer"}, {"type": "string"}]})", kUndetermined, kYes},
      {R"({"anyOf": [{"type": "integer"}, {}]})", kUndetermined, kNo},
      {R"({"anyOf": [{}], "oneOf": [{"type": "string"}]})", kUndetermined, kYes},
      {R"({"anyOf": [], "enum": [true]})", kUndetermined, kNo},
      {R"({"allOf": [{}]})", kUndetermined, kYes},
      {R"({"allOf": [{}, {"type": "object"}]})", kUndetermined, kNo},
      {R"({"allOf": []})", kUndetermined, kYes},
      {R"({"items": {}})", kUndetermined, kNo},
      {R"({"properties": {}})", kUndetermined, kNo},
      {R"({})", kUndetermined, kUndetermined},
      {R"(true)", kUndetermined, kUndetermined},
      {R"({"$ref": "#/$defs/name"})", kYes, kYes},
      {R"({"$ref": "#/$defs/missing"})", kUndetermined, kUndetermined},
      {R"({"$ref": "#/$defs/missing", "type": "string"})", kYes, kUndetermined},
      {R"({"$ref": "other.json#/x"})", kUndetermined, kUndetermined},
      {R"({"$ref": ""})", kUndetermined, kUndetermined},
      {R"({"$ref": 5, "items": {}})", kUndetermined, kNo},
      {R"({"$ref": "#/properties/p"})", kUndetermined, kUndetermined},
      {R"({"$ref": "#/properties/p", "type": ["null", "string"]})", kNo, kYes},
      {R"({"$ref": "#/$defs/loop_a"})", kUndetermined, kNo},
      {R"({"$ref": "#/$defs/via_any"})", kUndetermined, kYes},
      {R"({"$ref": "#/$defs/a~1b"})", kYes, kYes},
      {R"({"$ref": "#"})", kNo, kNo},  // the root is a "type": "object" schema
  };
  for (const Case& c : cases) {
    // Each case's schema becomes property "p" beside the shared $defs, so references resolve
    // within this one tool root.
    const std::string parameters =
        std::string(R"({"type": "object", "properties": {"p": )") + c.property + R"(}, "$defs": {
        "name": {"type": "string"},
        "a/b": {"type": "string"},
        "loop_a": {"$ref": "#/$defs/loop_b"},
        "loop_b": {"$ref": "#/$defs/loop_a", "items": {}},
        "via_any": {"anyOf": [{"$ref": "#/$defs/name"}]}}})";
    const json::Value root = parse(parameters);
    const json::Value& property = *root.pointer("/properties/p");
    // Separate reference records keep one query's follows from counting against the other's.
    FollowedReferences strict_refs;
    FollowedReferences lenient_refs;
    EXPECT_EQ(schema_is_exactly_string(property, root, strict_refs), c.strict) << c.property;
    EXPECT_EQ(schema_is_string_typed(property, root, lenient_refs), c.lenient) << c.property;
  }
}

TEST(ToolSchema, ReferenceChainsStopAfter64Follows) {
  // r0 -> r1 -> ... -> r69, the last one a string: too far to be reached.
  std::string defs;
  // From r0, 69 follows are needed to reach r69. The limit stops the walk after
  // kMaxFollowedReferences follows, leaving it undetermined, while from r10 the 59 follows needed
  // fit.
  for (int i = 0; i < 70; ++i) {
    if (i > 0) defs += ", ";
    defs += i == 69 ? R"("r69": {"type": "string"})"
                    : fmt::format(R"("r{}": {{"$ref": "#/$defs/r{}"}})", i, i + 1);
  }
  const json::Value far =
      parse(R"({"properties": {"p": {"$ref": "#/$defs/r0"}}, "$defs": {)" + defs + "}}");
  FollowedReferences refs;
  EXPECT_EQ(schema_is_exactly_string(*far.pointer("/properties/p"), far, refs),
            SchemaTest::kUndetermined);
  EXPECT_EQ(refs.size(), kMaxFollowedReferences);
  // Starting closer to the end, the string is reached.
  const json::Value near =
      parse(R"({"properties": {"p": {"$ref": "#/$defs/r10"}}, "$defs": {)" + defs + "}}");
  FollowedReferences near_refs;
  EXPECT_EQ(schema_is_string_typed(*near.pointer("/properties/p"), near, near_refs),
            SchemaTest::kYes);
}

TEST(ToolSchema, ReferencesResolveAgainstTheToolSchema) {
  // "local" defines its own $defs, yet its "$ref" resolves against the tool root, where city is a
  // string, so it counts. "count" resolves to an integer and is left out.
  const std::vector<ToolSpecJson> specs = {spec("f", R"({
      "type": "object",
      "$defs": {"city": {"type": "string"}, "n": {"type": "integer"}},
      "properties": {
        "city": {"$ref": "#/$defs/city"},
        "count": {"$ref": "#/$defs/n"},
        "local": {"$defs": {"city": {"type": "integer"}}, "$ref": "#/$defs/city"}}})")};
  auto strict = string_params_by_tool(specs);
  ASSERT_TRUE(strict.has_value());
  EXPECT_EQ(strict->at("f"), (std::unordered_set<std::string>{"city", "local"}));
  auto lenient = collect_tool_schemas(specs);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->at("f"), (std::unordered_set<std::string>{"city", "local"}));
}

TEST(ToolSchema, PerToolMaps) {
  // Parameters of `true` give the strict map an empty set but make the lenient one fail. An object
  // without "properties" gives an empty set, and a non-object "properties" is an error that echoes
  // compact JSON.
  auto boolean_strict = string_params_by_tool(std::vector<ToolSpecJson>{spec("t", " true ")});
  ASSERT_TRUE(boolean_strict.has_value());
  EXPECT_TRUE(boolean_strict->at("t").empty());
  auto boolean_lenient = collect_tool_schemas(std::vector<ToolSpecJson>{spec("t", "true")});
  ASSERT_FALSE(boolean_lenient.has_value());
  EXPECT_EQ(boolean_lenient.error().to_string(),
            "tool `t` parameters must be a JSON object, got true");

  auto no_properties = collect_tool_schemas(std::vector<ToolSpecJson>{spec("t", R"({"a": 1})")});
  ASSERT_TRUE(no_properties.has_value());
  EXPECT_TRUE(no_properties->at("t").empty());

  auto bad_properties = string_params_by_tool(
      std::vector<ToolSpecJson>{spec("t", R"({"properties": [1, {"a": 1e16}]})")});
  ASSERT_FALSE(bad_properties.has_value());
  EXPECT_EQ(bad_properties.error().to_string(),
            R"(tool `t` properties must be a JSON object, got [1,{"a":1e16}])");

  auto unparsable = string_params_by_tool(std::vector<ToolSpecJson>{spec("t", R"({"a": )")});
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().kind(), RenderError::Kind::kJsonError);
  EXPECT_TRUE(unparsable.error().to_string().starts_with("JSON serialization failed: EOF while"))
      << unparsable.error().to_string();

  // The later declaration of a name wins.
  auto twice = string_params_by_tool(
      std::vector<ToolSpecJson>{spec("t", R"({"properties": {"a": {"type": "string"}}})"),
                                spec("t", R"({"properties": {"b": {"type": "string"}}})")});
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->size(), 1u);
  EXPECT_EQ(twice->at("t"), (std::unordered_set<std::string>{"b"}));
}

// Schemas and arguments are read with the JSON reader's nesting limit: a schema nested just
// within it is answered, one nested past it is a JSON error, and an argument nested past it stays
// the text it was (never a recursion as deep as the input).
TEST(ToolSchema, NestingIsBoundedByTheJsonReader) {
  // `levels` anyOf wrappers around a string schema: the tool object, "properties" and the
  // string schema take three levels and each wrapper two (its object and its array).
  const auto nested_any_of = [](int levels) {
    std::string property;
    for (int i = 0; i < levels; ++i) property += R"({"anyOf": [)";
    property += R"({"type": "string"})";
    for (int i = 0; i < levels; ++i) property += "]}";
    return R"({"properties": {"p": )" + property + "}}";
  };
  // Three fixed levels plus two per wrapper: (kMaxDepth - 3) / 2 wrappers stay within kMaxDepth,
  // while kMaxDepth / 2 wrappers go past it.
  const auto within = nested_any_of((json::kMaxDepth - 3) / 2);
  auto lenient = collect_tool_schemas(std::vector<ToolSpecJson>{spec("t", within)});
  ASSERT_TRUE(lenient.has_value()) << lenient.error().to_string();
  EXPECT_EQ(lenient->at("t"), (std::unordered_set<std::string>{"p"}));

  struct Case {
    const char* label;
    std::string parameters;
  };
  const Case too_deep[] = {
      {"anyOf wrappers", nested_any_of(json::kMaxDepth / 2)},
      {"bare arrays", std::string(100'000, '[') + std::string(100'000, ']')},
  };
  for (const Case& c : too_deep) {
    // Both the strict and the lenient query must reject each too-deep schema with the same JSON
    // error.
    for (const auto& result : {string_params_by_tool(std::vector{spec("t", c.parameters)}),
                               collect_tool_schemas(std::vector{spec("t", c.parameters)})}) {
      ASSERT_FALSE(result.has_value()) << c.label;
      EXPECT_EQ(result.error().kind(), RenderError::Kind::kJsonError) << c.label;
      EXPECT_TRUE(result.error().to_string().starts_with(
          "JSON serialization failed: recursion limit exceeded at line 1 column "))
          << c.label << ": " << result.error().to_string();
    }
  }

  const std::string deep_argument = std::string(100'000, '[') + std::string(100'000, ']');
  // An argument the reader cannot parse within the limit is returned as its own text in a string
  // value.
  EXPECT_EQ(coerce_tool_argument(deep_argument, false), json::Value(deep_argument));
}

TEST(ToolSchema, CoerceToolArgument) {
  struct Case {
    const char* text;
    bool is_string;
    json::Value expected;
  };
  // A non-string parameter is parsed as JSON when possible, otherwise kept as text. A string
  // parameter always keeps its text, quotes included. Integers beyond 64 bits become their trimmed
  // digits as a string, "null" becomes a null value, and empty text stays an empty string.
  const Case cases[] = {
      {"42", false, json::Value(42)},
      {"42", true, json::Value("42")},
      {"12345678901234567890123", false, json::Value("12345678901234567890123")},
      {" -12345678901234567890123\n", false, json::Value("-12345678901234567890123")},
      {"1.5", false, json::Value(1.5)},
      {"hello", false, json::Value("hello")},
      {" [1, 2] ", false, json::Value(json::Array{json::Value(1), json::Value(2)})},
      {"null", false, json::Value()},
      {"\"quoted\"", false, json::Value("quoted")},
      {"\"quoted\"", true, json::Value("\"quoted\"")},
      {"", false, json::Value("")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coerce_tool_argument(c.text, c.is_string), c.expected) << c.text;
  }
}

// Typed as read, an integer beyond 64 bits stays a number with every digit; everything else is
// typed as by default.
TEST(ToolSchema, CoerceToolArgumentWideIntegersAsRead) {
  // kAsRead keeps the wide integer as a number with every digit. Other inputs, 1e400 included, are
  // typed as by default, and a string parameter still stays a string.
  const json::Value wide =
      coerce_tool_argument(" -12345678901234567890123\n", false, WideIntegerTyping::kAsRead);
  EXPECT_TRUE(wide.is_big_integer());
  EXPECT_EQ(json::to_string(wide), "-12345678901234567890123");
  for (const char* text : {"42", "1.5", "hello", " [1, 2] ", "", "1e400"}) {
    EXPECT_EQ(coerce_tool_argument(text, false, WideIntegerTyping::kAsRead),
              coerce_tool_argument(text, false))
        << text;
  }
  EXPECT_EQ(coerce_tool_argument("123456789012345678901234567890", true,
                                 WideIntegerTyping::kAsRead),
            json::Value("123456789012345678901234567890"));
}

}  // namespace
}  // namespace ossel
