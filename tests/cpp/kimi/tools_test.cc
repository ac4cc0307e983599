// Kimi tool markup: the tools block (key order, several declarations), the tool-call section
// (ids from the call or its metadata, re-spaced arguments, several calls), the tool-result
// line, the arguments of parsed calls, and every tool failure with its text in check order.
#include <gtest/gtest.h>

#include <string>

#include "kimi_test_util.h"
#include "ossel/formats/kimi/kimi_tools.h"

namespace ossel {
namespace {

using namespace ossel::testing;

TEST(KimiTools, DeclarationsJson__specs) {
  struct Case {
    const char* name;
    std::vector<ToolSpecJson> specs;
    std::string json;
  };
  const Case cases[] = {
      {"keys sorted at every depth, schema too, compact",
       {ToolSpecJson{"function", "f", "Does f.",
                     R"({"type": "object", "properties": {"b": {"type": "integer",
                        "description": "B"}, "a": {"type": "string"}}, "required": ["b", "a"]})"}},
       R"([{"function":{"description":"Does f.","name":"f","parameters":{"properties":)"
       R"({"a":{"type":"string"},"b":{"description":"B","type":"integer"}},"required":["b","a"],)"
       R"("type":"object"}},"type":"function"}])"},
      {"any JSON value as parameters; numbers keep their form",
       {ToolSpecJson{"custom", "g", "", "[1.50, 123456789012345678901234567890, null]"}},
       R"([{"function":{"description":"","name":"g","parameters":)"
       R"([1.5,123456789012345678901234567890,null]},"type":"custom"}])"},
      {"a tool declared twice is written twice, in order",
       {spec("b", "{}"), spec("a", "{}"), spec("b", "{}")},
       R"([{"function":{"description":"","name":"b","parameters":{}},"type":"function"},)"
       R"({"function":{"description":"","name":"a","parameters":{}},"type":"function"},)"
       R"({"function":{"description":"","name":"b","parameters":{}},"type":"function"}])"},
      {"strings escaped, not re-spaced",
       {ToolSpecJson{"function", "h", "say \"hi\", then: stop\n", R"({"enum": ["a, b"]})"}},
       R"([{"function":{"description":"say \"hi\", then: stop\n","name":"h","parameters":)"
       R"({"enum":["a, b"]}},"type":"function"}])"},
  };
  for (const Case& c : cases) {
    auto json = kimi::tool_declarations_json(c.specs);
    ASSERT_TRUE(json) << c.name << ": " << json.error().to_string();
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

// Each of these parameter strings is empty, cut short or has a trailing comma. Each fails with
// kJsonError, and its text starts with the serialization prefix.
TEST(KimiTools, DeclarationFailures) {
  // Empty and malformed parameters fail with JsonError; the first failing tool stops the walk.
  for (const char* parameters : {"", "{", "{\"a\": 1,}"}) {
    auto json = kimi::tool_declarations_json(std::vector{spec("f", parameters)});
    ASSERT_FALSE(json) << parameters;
    EXPECT_EQ(json.error().kind(), RenderError::Kind::kJsonError) << parameters;
    EXPECT_TRUE(json.error().to_string().starts_with("JSON serialization failed: "))
        << json.error().to_string();
  }
  // An empty parameters string reports EOF at column 0, since there is no first character to point
  // at.
  auto eof = kimi::tool_declarations_json(std::vector{spec("f", "")});
  EXPECT_EQ(eof.error().to_string(),
            "JSON serialization failed: EOF while parsing a value at line 1 column 0");
  // Nesting is limited to 128 levels.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // 129 nested arrays are one level past the limit, so the declaration fails with a recursion
  // error.
  auto too_deep = kimi::tool_declarations_json(std::vector{spec("f", deep)});
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().to_string().find("recursion limit exceeded"), std::string::npos);
  // Exactly 128 levels still serializes, so the limit of 128 is inclusive.
  const std::string ok_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(kimi::tool_declarations_json(std::vector{spec("f", ok_deep)}));
}

// The tools block is checked in a full K2.5 render. The skip macro ends the test early when the
// K2.5 renderer cannot be built.
TEST(KimiTools, ToolsBlockInTheRender) {
  OSSEL_KIMI_RENDERER_OR_SKIP(k25, kK25);
  // No declaration, or only empty ones: no block. Two declaring messages of any author: one
  // block, the first message's tools first.
  auto none = k25.render(std::vector{declare({}), usr("q")});
  // The declaration with no tools writes no im_system block, so the render starts directly with
  // the user turn.
  ASSERT_TRUE(none);
  expect_spans(k25_tok, *none, {S("im_user"), T("user"), S("im_middle"), T("q"), S("im_end")});
  // The second declaration comes after the user message and has a user author. Its tool still
  // lands in the one block before the user turn, after the first message's tool b.
  auto two = k25.render(
      std::vector{declare({spec("b", "{}")}), usr("q"),
                  declare({spec("a", "{}")}, AuthorKind::kUser)});
  ASSERT_TRUE(two);
  expect_spans(k25_tok, *two,
               {S("im_system"), T("tool_declare"), S("im_middle"),
                T(R"([{"function":{"description":"","name":"b","parameters":{}},)"
                  R"("type":"function"},{"function":{"description":"","name":"a",)"
                  R"("parameters":{}},"type":"function"}])"),
                S("im_end"), S("im_user"), T("user"), S("im_middle"), T("q"), S("im_end")});
  // A malformed declaration fails the whole render with kJsonError, even when it follows the user
  // message.
  auto bad = k25.render(std::vector{usr("q"), declare({spec("f", "{")})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RenderError::Kind::kJsonError);
}

// The items of the tool-call section of one model turn.
RenderResult<std::vector<RenderPiece>> section(const std::vector<Message>& turn) {
  // render_tool_calls takes pointers into turn, which stay valid only while the helper runs. It
  // appends to items and passes any error back unchanged.
  std::vector<const Message*> pointers;
  for (const Message& m : turn) pointers.push_back(&m);
  std::vector<RenderPiece> items;
  // "Kimi K2" is the model name that starts the error texts checked in CallFailuresInCheckOrder.
  auto written = kimi::render_tool_calls("Kimi K2", pointers, items);
  if (!written) return std::unexpected(written.error());
  return items;
}

// This is the expected sequence for a section holding a single call: section begin, call begin,
// id, argument begin, argument text, call end, section end.
std::vector<RenderPiece> one_call(std::string id, std::string arguments) {
  return {s("tool_calls_section_begin"), s("tool_call_begin"), t(std::move(id)),
          s("tool_call_argument_begin"), t(std::move(arguments)), s("tool_call_end"),
          s("tool_calls_section_end")};
}

// The message is taken by value, its tool-call metadata is replaced, and it is returned. Its
// content must hold an InvokeTool or std::get throws.
Message with_metadata(Message message, std::vector<ToolMetadata> entries) {
  std::get<InvokeTool>(message.content.make_mut().as_variant()).metadata = std::move(entries);
  return message;
}

TEST(KimiTools, CallSection__calls) {
  struct Case {
    const char* name;
    std::vector<Message> turn;
    std::vector<RenderPiece> items;
  };
  const Case cases[] = {
      {"no call: nothing", {ans("a")}, {}},
      {"a call without arguments", {call_id("f", "functions.f:0")},
       one_call("functions.f:0", "{}")},
      {"the id from metadata when the call has none",
       {with_metadata(call_id("f", std::nullopt),
                      {{"other", "x"}, {"tool_call_id", "m1"}, {"tool_call_id", "m2"}})},
       one_call("m1", "{}")},
      {"the call's own id wins over metadata",
       {with_metadata(call_id("f", "own"), {{"tool_call_id", "m1"}})}, one_call("own", "{}")},
      {"an empty id is written as nothing", {call_id("f", "")}, one_call("", "{}")},
      {"arguments re-spaced and trimmed, their own text kept",
       {call_id("f", "c",
                {{"xs", "[1,2]"},
                 {"s", "  \"a,b: c\"\n"},
                 {"o", R"({"z":1,"a":{"k":1.50e3}})"},
                 {"big", "123456789012345678901234567890"},
                 {"u", R"("caf\u00e9")"}})},
       one_call("c", R"({"xs": [1, 2], "s": "a,b: c", "o": {"z": 1, "a": {"k": 1.50e3}}, )"
                     R"("big": 123456789012345678901234567890, "u": "café"})")},
      {"an argument name is quoted and escaped", {call_id("f", "c", {{"a\"b", "true"}})},
       one_call("c", R"({"a\"b": true})")},
  };
  // ASSERT stops the test at the first case whose section fails to render, naming that case and
  // its error.
  for (const Case& c : cases) {
    auto items = section(c.turn);
    ASSERT_TRUE(items) << c.name << ": " << items.error().to_string();
    EXPECT_EQ(*items, c.items) << c.name;
  }
  // Two calls, in one message each, share one section with nothing between the entries.
  auto two =
      section(std::vector{ans("text"), call_id("f", "c1", {{"a", "1"}}), call_id("g", "c2")});
  // The leading plain-text message adds no pieces. Both calls sit between one section begin and
  // one section end.
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<RenderPiece>{
                      s("tool_calls_section_begin"), s("tool_call_begin"), t("c1"),
                      s("tool_call_argument_begin"), t(R"({"a": 1})"), s("tool_call_end"),
                      s("tool_call_begin"), t("c2"), s("tool_call_argument_begin"), t("{}"),
                      s("tool_call_end"), s("tool_calls_section_end")}));
}

TEST(KimiTools, CallFailuresInCheckOrder) {
  // The raw text-form call is given an id afterwards, so only the raw-text check can reject it.
  Message raw_with_id = msg(AuthorKind::kModel, InvokeTool::raw("f(1)"));
  std::get<InvokeTool>(raw_with_id.content.make_mut().as_variant()).tool_call_id = "c";
  Message raw_without_id = msg(AuthorKind::kModel, InvokeTool::raw("f(1)"));
  // This copies raw_with_id, then adds a name and a non-JSON argument. The expected error shows
  // the raw-text check runs before the arguments are parsed.
  Message raw_bad_args = raw_with_id;
  {
    InvokeTool& call = std::get<InvokeTool>(raw_bad_args.content.make_mut().as_variant());
    call.name = "f";
    call.args = {{"a", "nope"}};
  }
  struct Case {
    const char* name;
    std::vector<Message> turn;
    std::string error;
  };
  // The texts show the check order: the id first, then the raw text, then each argument's JSON.
  // With no id and no name, the error has two spaces where the name would be. In the last case the
  // first call's bad argument is reported, and the second call's missing id is never reached.
  const Case cases[] = {
      {"no id anywhere", {call_id("lookup", std::nullopt)},
       "Kimi K2 tool call lookup is missing tool_call_id"},
      {"a raw-text call fails even with an id", {raw_with_id},
       "Kimi K2 cannot render text-form tool call "},
      {"the id is checked before the raw text", {raw_without_id},
       "Kimi K2 tool call  is missing tool_call_id"},
      {"the raw text is checked before the arguments", {raw_bad_args},
       "Kimi K2 cannot render text-form tool call f"},
      {"a bare word is no JSON", {call_id("f", "c", {{"city", "Paris"}})},
       "invalid JSON for Kimi tool arg city: expected value at line 1 column 1"},
      {"an empty value is no JSON", {call_id("f", "c", {{"a", "1"}, {"b", ""}})},
       "invalid JSON for Kimi tool arg b: EOF while parsing a value at line 1 column 0"},
      {"nesting beyond 128 levels",
       {call_id("f", "c", {{"a", std::string(129, '[') + std::string(129, ']')}})},
       "invalid JSON for Kimi tool arg a: recursion limit exceeded at line 1 column 129"},
      {"the first failing call ends the section",
       {call_id("f", "c", {{"a", "{"}}), call_id("g", std::nullopt)},
       "invalid JSON for Kimi tool arg a: EOF while parsing an object at line 1 column 1"},
  };
  // Each failure must equal RenderError::other with exactly the listed text, not just share its
  // kind.
  for (const Case& c : cases) {
    auto items = section(c.turn);
    ASSERT_FALSE(items) << c.name;
    EXPECT_EQ(items.error(), RenderError::other(c.error)) << c.name << ": "
                                                          << items.error().to_string();
  }
}

// Tool results need a tool_call_id in both models, and K2.5 writes the result line and any media
// inside one tool turn.
TEST(KimiTools, ToolResultLine) {
  OSSEL_KIMI_RENDERER_OR_SKIP(k2, kK2);
  OSSEL_KIMI_RENDERER_OR_SKIP(k25, kK25);
  // Both a plain tool message and a result with no id fail in K2 with the same text.
  for (const Message& missing : {tool("x"), result("x", std::nullopt, "get_time")}) {
    auto failed = k2.render(std::vector{usr("q"), missing});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), RenderError::other("Kimi K2 tool result is missing tool_call_id"));
  }
  // K2.5 puts its own name in the error. The check fails even with no user message before the tool
  // result.
  auto k25_failed = k25.render(std::vector{tool("x")});
  ASSERT_FALSE(k25_failed);
  EXPECT_EQ(k25_failed.error(),
            RenderError::other("Kimi K2.5 tool result is missing tool_call_id"));
  // Only the first message of a tool turn is consulted; an image follows the line in K2.5.
  auto rendered = k25.render(std::vector{with_id(result("a", "c1"), 4),
                                         with_id(image_msg(AuthorKind::kTool, 28, 28), 4)});
  // Both messages carry the same with_id value. The result's id c1 is written as "## Return of
  // c1", followed by a newline and the text. The image follows inside the same tool turn, before
  // im_end.
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  expect_spans(k25_tok, *rendered,
               {S("im_system"), T("tool"), S("im_middle"), T("## Return of c1\na"),
                S("media_begin"), T("image"), S("media_content"), I(1), S("media_end"),
                S("im_end")});
}

// tool_args_from_json turns each object member into its name plus compact JSON text, in the
// object's order. Strings stay quoted, 1.50 becomes 1.5, the big negative integer keeps all its
// digits, and nested keys keep their order (b before a).
TEST(KimiTools, ArgumentsOfParsedCalls) {
  auto parsed = json::parse(
      R"({"s": "x y", "n": 1.50, "big": -123456789012345678901234567890,)"
      R"( "o": {"z": [1, {"b": 2, "a": 1}]}, "t": true})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(kimi::tool_args_from_json(parsed->object()),
            (std::vector<ToolArg>{{"s", "\"x y\""},
                                  {"n", "1.5"},
                                  {"big", "-123456789012345678901234567890"},
                                  {"o", R"({"z":[1,{"b":2,"a":1}]})"},
                                  {"t", "true"}}));
  // An empty object yields no arguments.
  EXPECT_TRUE(kimi::tool_args_from_json(json::Object{}).empty());
  // parse_error keeps the message as given, records no sampled tokens and reports the class name
  // OtherParseError.
  const ParseError error = kimi::parse_error("Kimi tool call did not close");
  EXPECT_EQ(error.message(), "Kimi tool call did not close");
  EXPECT_TRUE(error.sampled_tokens().empty());
  EXPECT_EQ(error.python_class_name(), "OtherParseError");
}

}  // namespace
}  // namespace ossel
