// Tool-call bodies of the Qwen family: the JSON form (Custom, Qwen3) and the XML form (the later
// flavors), their typing by declared string parameters, and every failure text.
#include "ossel/formats/qwen/qwen_tool_call_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ossel::qwen {
namespace {

using Tag = QwenFlavor::Tag;

struct Arg {
  std::string name;
  std::string value;
};

void expect_call(const ParseResult<InvokeTool>& call, std::string_view name,
                 const std::vector<Arg>& args) {
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->name, name);
  ASSERT_EQ(call->args.size(), args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(call->args[i].name, args[i].name) << i;
    EXPECT_EQ(call->args[i].value, args[i].value) << i;
  }
  EXPECT_TRUE(call->metadata.empty());
  EXPECT_FALSE(call->tool_call_id.has_value());
  EXPECT_FALSE(call->text.has_value());
  EXPECT_FALSE(call->headerless);
}

std::string error_text(const ParseResult<InvokeTool>& call) {
  if (call) return "<no error>";
  EXPECT_TRUE(std::holds_alternative<OtherParseError>(call.error().kind()));
  EXPECT_TRUE(call.error().sampled_tokens().empty());
  return call.error().message();
}

// -------------------------------------------------------------------------------- JSON form

TEST(QwenJsonToolCall, body__call) {
  struct Case {
    std::string body;
    std::string name;
    std::vector<Arg> args;
  };
  const std::vector<Case> cases = {
      {R"({"name": "get_weather", "arguments": {"city": "Paris", "days": 3}})",
       "get_weather",
       {{"city", R"("Paris")"}, {"days", "3"}}},
      // Values are written compact, members in body order, escapes kept.
      {R"({"arguments": {"b": [1, 2, {"z": null, "a": true}], "a": "x\ny\u00e9"}, "name": "f"})",
       "f",
       {{"b", R"([1,2,{"z":null,"a":true}])"}, {"a", "\"x\\ny\xc3\xa9\""}}},
      {R"({"name": "f", "args": {"q": 1.5}})", "f", {{"q", "1.5"}}},
      // "arguments" wins over "args".
      {R"({"name": "f", "args": {"q": 1}, "arguments": {"r": 2}})", "f", {{"r", "2"}}},
      {R"({"name": "f", "arguments": {}})", "f", {}},
      // The name is taken unchanged; other members are ignored.
      {R"({"name": " spaced ", "arguments": {}, "id": 7})", " spaced ", {}},
      // Integers beyond 64 bits keep their digits.
      {R"({"name": "f", "arguments": {"n": 123456789012345678901234567890, "m": -18446744073709551617}})",
       "f",
       {{"n", "123456789012345678901234567890"}, {"m", "-18446744073709551617"}}},
      // A repeated key keeps its first position and takes the last value.
      {R"({"name": "f", "arguments": {"a": 1, "b": 2, "a": 3}})", "f", {{"a", "3"}, {"b", "2"}}},
  };
  for (Tag flavor : {Tag::kCustom, Tag::kQwen3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      expect_call(parse_tool_call(flavor, c.body, {}), c.name, c.args);
    }
  }
}

TEST(QwenJsonToolCall, body__error_text) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name": "f", )", "Error parsing Qwen tool call: EOF while parsing an object at line 1 column 14"},
      {"not json", "Error parsing Qwen tool call: expected ident at line 1 column 2"},
      {R"(["f"])", R"(Malformed Qwen tool call: ["f"]. Expected object.)"},
      {R"({"arguments": {}})", R"(Malformed Qwen tool call: {"arguments":{}}. Expected string 'name'.)"},
      {R"({"name": 3, "arguments": {}})",
       R"(Malformed Qwen tool call: {"name":3,"arguments":{}}. Expected string 'name'.)"},
      {R"({"name": "f"})", R"(Malformed Qwen tool call: {"name":"f"}. Expected object 'arguments'.)"},
      {R"({"name": "f", "args": [1]})",
       R"(Malformed Qwen tool call: {"name":"f","args":[1]}. Expected object 'arguments'.)"},
      // An "arguments" that is not an object fails even when "args" would do.
      {R"({"name": "f", "arguments": "x", "args": {}})",
       R"(Malformed Qwen tool call: {"name":"f","arguments":"x","args":{}}. Expected object 'arguments'.)"},
  };
  for (const auto& [body, text] : cases) {
    EXPECT_EQ(error_text(parse_tool_call(Tag::kQwen3, body, {})), text) << body;
  }
}

TEST(QwenJsonToolCall, NestingBeyondTheLimitIsAReaderError) {
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::string body = R"({"name": "f", "arguments": {"a": )" + deep + "}}";
  const std::string text = error_text(parse_tool_call(Tag::kQwen3, body, {}));
  EXPECT_TRUE(text.starts_with("Error parsing Qwen tool call: recursion limit exceeded")) << text;
  // Two levels are the call object and its arguments.
  const std::string ok = R"({"name": "f", "arguments": {"a": )" + std::string(126, '[') +
                         std::string(126, ']') + "}}";
  EXPECT_TRUE(parse_tool_call(Tag::kQwen3, ok, {}));
}

TEST(QwenJsonToolCall, LongBodiesAreCutInTheMessage) {
  const std::string body = "[\"" + std::string(1000, 'x') + "\"]";
  const std::string text = error_text(parse_tool_call(Tag::kQwen3, body, {}));
  EXPECT_TRUE(text.ends_with(".... Expected object.")) << text;
  EXPECT_LT(text.size(), 320u);
}

// --------------------------------------------------------------------------------- XML form

TEST(QwenXmlToolCall, body__call) {
  const StringParamsByTool strings = {{"get_weather", {"city", "note"}}};
  struct Case {
    std::string body;
    std::string name;
    std::vector<Arg> args;
  };
  const std::vector<Case> cases = {
      {"<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n<parameter=days>\n3\n"
       "</parameter>\n</function>",
       "get_weather",
       {{"city", R"("Paris")"}, {"days", "3"}}},
      // A declared string stays text even when it reads as JSON; others are typed.
      {"<function=get_weather><parameter=note>42</parameter><parameter=count>42</parameter>"
       "</function>",
       "get_weather",
       {{"note", R"("42")"}, {"count", "42"}}},
      // Values that are not JSON become strings; JSON values are written compact.
      {"<function=f><parameter=a>word</parameter><parameter=b>True</parameter>"
       "<parameter=c> {\"k\": [1, 2]} </parameter><parameter=d>null</parameter></function>",
       "f",
       {{"a", R"("word")"}, {"b", R"("True")"}, {"c", R"({"k":[1,2]})"}, {"d", "null"}}},
      // One line feed at each end goes; a second one and other white space stay.
      {"<function=f><parameter=a>\n\nx\n</parameter><parameter=b> y \n\n</parameter>"
       "<parameter=c>\r\nz</parameter></function>",
       "f",
       {{"a", R"("\nx")"}, {"b", R"(" y \n")"}, {"c", R"("\r\nz")"}}},
      // Names are trimmed (the string set is looked up by the trimmed names).
      {"<function= get_weather \n>\n<parameter= city >Lyon</parameter>\n</function>",
       "get_weather",
       {{"city", R"("Lyon")"}}},
      // No parameters; white space around the block.
      {"  \n<function=ping>\n</function>\n ", "ping", {}},
      // A parameter may repeat; the empty value is the empty string.
      {"<function=f><parameter=a>1</parameter><parameter=a></parameter></function>",
       "f",
       {{"a", "1"}, {"a", R"("")"}}},
      // Integers beyond 64 bits keep their digits.
      {"<function=f><parameter=n>123456789012345678901234567890</parameter></function>",
       "f",
       {{"n", "123456789012345678901234567890"}}},
      // Text is written as the JSON writer quotes it.
      {"<function=f><parameter=a>tab\there \"q\" \x01</parameter></function>",
       "f",
       {{"a", R"("tab\there \"q\" \u0001")"}}},
  };
  for (Tag flavor : {Tag::kQwen35, Tag::kQwen38}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      expect_call(parse_tool_call(flavor, c.body, strings), c.name, c.args);
    }
  }
}

TEST(QwenXmlToolCall, WithoutStringParametersEveryJsonValueIsTyped) {
  // Nemotron flavors are given an empty map; an undeclared tool has no set either.
  const std::string body =
      "<function=get_weather>\n<parameter=city>\n42\n</parameter>\n</function>";
  for (Tag flavor : {Tag::kNemotron3, Tag::kNemotron3Ultra}) {
    expect_call(parse_tool_call(flavor, body, {}), "get_weather", {{"city", "42"}});
  }
  expect_call(parse_tool_call(Tag::kQwen35, body, {{"other", {"city"}}}), "get_weather",
              {{"city", "42"}});
}

TEST(QwenXmlToolCall, NestingBeyondTheLimitStaysText) {
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  expect_call(parse_tool_call(Tag::kQwen35,
                                   "<function=f><parameter=a>" + deep + "</parameter></function>",
                                   {}),
              "f", {{"a", "\"" + deep + "\""}});
}

TEST(QwenXmlToolCall, body__error_text) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Malformed Qwen3.5 function block"},
      {"<function=f>", "Malformed Qwen3.5 function block"},
      {"<function=f><parameter=a>1</parameter>", "Malformed Qwen3.5 function block"},
      {"{\"name\": \"f\", \"arguments\": {}}", "Malformed Qwen3.5 function block"},
      {"<function=</function>", "Malformed Qwen3.5 function name"},
      {"<function=f</function>", "Malformed Qwen3.5 function name"},
      {"<function= \t></function>", "Qwen3.5 function name is empty"},
      {"<function=f>x</function>", "Unexpected text in Qwen3.5 function block"},
      {"<function=f><parameter=a>1</parameter> and <parameter=b>2</parameter></function>",
       "Unexpected text in Qwen3.5 function block"},
      {"<function=f><parameter=a>1</parameter>\ntrailing\n</function>",
       "Unexpected text in Qwen3.5 function block"},
      {"<function=f><parameter</function>", "Unexpected text in Qwen3.5 function block"},
      {"<function=f><parameter=a</function>", "Malformed Qwen3.5 parameter name"},
      {"<function=f><parameter=a>1</function>", "Unterminated Qwen3.5 parameter"},
  };
  for (const auto& [body, text] : cases) {
    EXPECT_EQ(error_text(parse_tool_call(Tag::kQwen35, body, {})), text) << body;
  }
}

}  // namespace
}  // namespace ossel::qwen
