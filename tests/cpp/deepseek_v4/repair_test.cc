// DeepSeek V4 tool-call repair: what the engine's dialect makes of the four patterns, the
// stages that find the tool name and the arguments, typing by the declared schema, and inputs
// that must not stop the process (property names of every kind, backtracking tails).
#include "ossel/formats/deepseek/v4_repair.h"

#include <gtest/gtest.h>

#include "ossel/base/utf8.h"

namespace ossel::deepseek {
namespace {

const std::string kEnd(kEndOfSentenceText);
const std::string kOpen = "<｜DSML｜tool_calls";

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::vector<DeclaredToolSchema> tools_of(std::vector<std::pair<std::string, std::string>> rows) {
  std::vector<DeclaredToolSchema> tools;
  for (auto& [name, parameters] : rows) {
    auto parsed = json::parse(parameters);
    EXPECT_TRUE(parsed) << parameters;
    tools.push_back({name, parsed ? *parsed : json::Value()});
  }
  return tools;
}

// "name(a=V, ...)" of the one repaired call (values as ToolArg JSON), or "none".
std::string repaired(std::string_view tail,
                     const std::optional<std::vector<DeclaredToolSchema>>& tools = std::nullopt,
                     const V4Rules& rules = kV4Rules) {
  const std::string opener = dsml_calls_opener(rules);
  auto got = recover_v4_tool_calls(opener + std::string(tail) + kEnd, rules, false, tools);
  if (!got) return "none";
  EXPECT_EQ(got->tool_calls.size(), 1u);
  const RepairedToolCall& call = got->tool_calls.front();
  std::string out = call.name + "(";
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    out += (i ? ", " : "") + call.args[i].name + "=" + repaired_arg_to_tool_arg(call.args[i]).value;
  }
  return out + ")";
}

std::optional<std::string> first_group(const Regex& regex, std::string_view text,
                                       std::size_t index = 1) {
  auto found = regex.captures_at(text);
  EXPECT_TRUE(found);
  if (!found || !found->has_value() || !(**found)[index]) return std::nullopt;
  return std::string((**found)[index]->in(text));
}

TEST(DeepSeekV4RepairPatterns, TextsAndLengths) {
  EXPECT_EQ(char_count(v4_invoke_pattern().pattern()), 106u);
  EXPECT_EQ(char_count(v4_parameter_pattern().pattern()), 117u);
  EXPECT_EQ(char_count(v4_attribute_pattern().pattern()), 80u);
  EXPECT_EQ(v4_value_pattern_text("a.b"),
            R"re((?s)<a\.b>(.*?)</(?:a\.b|(?:｜DSML｜)?\s*[Pp]arameter)>)re");
  EXPECT_EQ(Regex::escape(kDsmlPrefix), kDsmlPrefix);
}

TEST(DeepSeekV4RepairPatterns, EngineDialect) {
  const Regex& invoke = v4_invoke_pattern();
  // \s is Unicode White_Space (ideographic space, no-break space).
  EXPECT_EQ(first_group(invoke, "<invoke name\u3000=\u00A0\" f \""), "f");
  // Look-ahead: no closing tag, no parameter tag after the prefix.
  EXPECT_EQ(first_group(invoke, "<｜DSML｜/invoke name=\"f\""), std::nullopt);
  EXPECT_EQ(first_group(invoke, "<｜DSML｜ parameter name=\"f\""), std::nullopt);
  EXPECT_EQ(first_group(invoke, "<｜DSML｜ invoke name=\"f\""), "f");
  // Bounded runs before "name": 48 characters after the prefix, 8 after "invoke".
  EXPECT_EQ(first_group(invoke, "<｜DSML｜" + std::string(48, 'x') + "name=\"f\""), "f");
  EXPECT_EQ(first_group(invoke, "<｜DSML｜" + std::string(49, 'x') + "name=\"f\""), std::nullopt);
  EXPECT_EQ(first_group(invoke, "<invoke12345678name=\"f\""), "f");
  EXPECT_EQ(first_group(invoke, "<invoke123456789name=\"f\""), std::nullopt);
  EXPECT_EQ(first_group(invoke, "<invoke\nname=\"f\""), std::nullopt);
  // (?s): a parameter value spans lines; the value is the shortest up to a closer.
  const Regex& parameter = v4_parameter_pattern();
  EXPECT_EQ(first_group(parameter, "<parameter name=\"a\">x\ny</parameter>z</parameter>", 3),
            "x\ny");
  // $ is the end of the text only, not a line end.
  const Regex& attribute = v4_attribute_pattern();
  EXPECT_EQ(first_group(attribute, "k=\"v\" \n"), "k");
  EXPECT_EQ(first_group(attribute, "k=\"v\" \nrest"), std::nullopt);
  EXPECT_EQ(first_group(attribute, "k=\"v\" \n/", 2), "v");
  EXPECT_EQ(first_group(attribute, "k=\"a\"b\" j=\"c\"", 2), "a\"b");
}

TEST(DeepSeekV4Repair, WhatGivesNothing) {
  const auto tools = tools_of({{"f", "{}"}});
  const std::string call = "<｜DSML｜invoke name=\"f\">";
  // No end text, even around a perfect call.
  EXPECT_FALSE(recover_v4_tool_calls(kOpen + ">\n" + call, kV4Rules, false, tools));
  // Thinking mode without "</think>".
  EXPECT_FALSE(recover_v4_tool_calls(kOpen + ">" + call + kEnd, kV4Rules, true, tools));
  // No block opener: a call tag alone is not enough.
  EXPECT_FALSE(recover_v4_tool_calls(call + kEnd, kV4Rules, false, tools));
  // A V4 opener in a V4.1 completion.
  EXPECT_FALSE(recover_v4_tool_calls(kOpen + ">" + call + kEnd, kV41Rules, false, tools));
  EXPECT_EQ(repaired("><｜DSML｜ invoke name=\"f\">", tools, kV41Rules), "f()");
  // No name and no declared tool.
  EXPECT_EQ(repaired("><x>"), "none");
}

TEST(DeepSeekV4Repair, ToolName) {
  // The invoke pattern: a plain invoke tag, blanks around "=", a blank after the quote; the
  // name stops before characters outside letters, digits, "_", "." and "-".
  EXPECT_EQ(repaired("><invoke name = \" a.b-c_1 \">"), "a.b-c_1()");
  EXPECT_EQ(repaired(">< invoke name=\"f\">"), "f()");
  // No usable name and one declared tool: that tool, named or not.
  EXPECT_EQ(repaired("><invoke name=\"\">", tools_of({{"only", "{}"}})), "only()");
  // Two tools: the property tags decide; a tie goes to the later tool; no tag, nothing.
  const auto two = tools_of({{"a", R"({"properties": {"x": {}, "y": {}}})"},
                             {"b", R"({"properties": {"y": {}, "z": {}}})"}});
  EXPECT_EQ(repaired("><x>1</x><x>2</x>", two), "a(x=\"1\")");
  EXPECT_EQ(repaired("><x>1</x><z>2</z>", two), "b(z=\"2\")");
  EXPECT_EQ(repaired("><y>1</y>", two), "b(y=\"1\")");
  EXPECT_EQ(repaired("><w>1</w>", two), "none");
  EXPECT_EQ(pick_tool_by_property_tags(two, "<x><x><x>"), "a");
  // The tail must name a declared tool in full with its closing quotation mark: a tool named
  // get is not taken for a tail naming get_weather.
  const auto prefixes = tools_of({{"get", "{}"}, {"get_weather", "{}"}, {"other", "{}"}});
  EXPECT_EQ(repaired("><tool name=\"get_weather\">", prefixes), "get_weather()");
  EXPECT_EQ(repaired("><tool name=\"get\">", prefixes), "get()");
  EXPECT_EQ(repaired("><tool name=\"getter\">", prefixes), "none");
}

TEST(DeepSeekV4Repair, ArgumentStages) {
  const auto tools = tools_of(
      {{"run", R"({"properties": {"command": {"type": "string"}, "timeout_ms": {"type": "integer"},
                                  "Dry_Run": {"type": "boolean"}}})"}});
  // Parameter elements with or without the prefix, either case, blanks or ">" before name=.
  EXPECT_EQ(repaired("><invoke name=\"run\"><Parameter name=\"command\"> ls </｜DSML｜parameter>"
                     "<｜DSML｜ parameter >> name=\"timeout_ms\" string=\"false\">5</Parameter>",
                     tools),
            "run(command=\" ls \", timeout_ms=5)");
  // Names that differ in underscores or case get the declared name; cmd means command.
  EXPECT_EQ(repaired("><invoke name=\"run\"><parameter name=\"TIMEOUTMS\">7</parameter>"
                     "<parameter name=\"dryrun\">true</parameter>"
                     "<parameter name=\"c_m_d\">pwd</parameter>",
                     tools),
            "run(timeout_ms=7, Dry_Run=true, command=\"pwd\")");
  // Elements named after a property, closed by their own tag or a parameter closer; the value
  // keeps its white space.
  EXPECT_EQ(repaired("><invoke name=\"run\"><command> ls -l </command><timeout_ms>9</parameter>",
                     tools),
            "run(command=\" ls -l \", timeout_ms=9)");
  // Attributes: trimmed, empty ones and unknown names skipped.
  EXPECT_EQ(repaired("><invoke name=\"run\" CMD=\" ls \" x=\"1\" timeout_ms=\"\"/>", tools),
            "run(command=\"ls\")");
  // cmd="" and the command up to "</", trimmed.
  EXPECT_EQ(repaired("><invoke name=\"run\" cmd=\"\" echo hi </invoke>", tools),
            "run(command=\"echo hi\")");
  // A written name that fits two properties after normalization stays as written.
  const auto twins = tools_of({{"t", R"({"properties": {"a_b": {}, "A_B": {}}})"}});
  EXPECT_EQ(repaired("><invoke name=\"t\"><parameter name=\"ab\">1</parameter>", twins),
            "t(ab=\"1\")");
  EXPECT_EQ(resolve_schema_name("cmd", tool_properties(*json::parse(
                                           R"({"properties": {"cmd": {}, "command": {}}})"))),
            "cmd");
}

TEST(DeepSeekV4Repair, TypingByFlagAndSchema) {
  const json::Value parameters = *json::parse(
      R"({"properties": {"n": {"type": "integer"}, "s": {"type": "string"}, "u": {},
                         "t": {"type": ["integer"]}}})");
  const Properties properties = tool_properties(parameters);
  struct Case {
    std::string name;
    std::string value;
    StringFlag flag;
    std::string json;
  };
  using F = StringFlag;
  const Case cases[] = {
      {"n", "42", F::kUnspecified, "42"},    {"n", "abc", F::kUnspecified, "\"abc\""},
      {"s", "42", F::kUnspecified, "\"42\""}, {"s", "42", F::kFalse, "42"},
      {"n", "42", F::kTrue, "\"42\""},        {"u", "42", F::kUnspecified, "\"42\""},
      {"t", "42", F::kUnspecified, "\"42\""}, {"missing", "42", F::kUnspecified, "\"42\""},
      {"missing", "{\"a\":1}", F::kFalse, "{\"a\": 1}"},
      {"n", "123456789012345678901234567890", F::kUnspecified, "123456789012345678901234567890"},
      {"n", std::string(129, '[') + std::string(129, ']'), F::kFalse,
       "\"" + std::string(129, '[') + std::string(129, ']') + "\""},
  };
  for (const Case& c : cases) {
    const RepairedArg arg = type_repaired_arg(c.name, c.value, c.flag, properties);
    EXPECT_EQ(repaired_arg_to_tool_arg(arg).value, c.json) << c.name << " " << c.value;
  }
  EXPECT_EQ(normalize_schema_name("Ä_b_C"), "äbc");
}

TEST(DeepSeekV4Repair, TrimmingAndRequiredParameters) {
  auto got = recover_v4_tool_calls(
      " why \n</think>\n answer \n" + kOpen + "><invoke name=\"f\">" + kEnd, kV4Rules, true,
      std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->thinking, "why");
  EXPECT_EQ(got->text, "answer");
  EXPECT_EQ(repaired_call_to_invoke_tool(got->tool_calls[0]),
            InvokeTool::structured(StructuredToolCall{.name = "f"}));
  const auto required = tools_of({{"f", R"({"properties": {"a": {}}, "required": ["a"]})"}});
  EXPECT_EQ(repaired("><invoke name=\"f\">", required), "none");
  EXPECT_EQ(repaired("><invoke name=\"f\"><a>1</a>", required), "f(a=\"1\")");
  const auto empty_required = tools_of({{"f", R"({"properties": {"a": {}}, "required": []})"}});
  EXPECT_EQ(repaired("><invoke name=\"f\">", empty_required), "f()");
}

TEST(DeepSeekV4Repair, PropertyNamesNeverStopTheProcess) {
  const std::string long_name(100'000, 'a');
  const std::string long_specials(40'000, '(');
  const std::vector<std::string> names = {
      "a\"b", "a\\b",  "[x]",    "(",   ")",    "{2}",      "*+?",   "^$",
      "|",    "#",     "\\Q",    "\\E", "\\",   "a\x01b",   "a\nb",  std::string("a\0b", 3),
      "é名",  "🙂",    "a b",    "<>",  "\xC2\x85", "(?s)", "[[:alpha:]]", "&&",
      long_name, long_specials};
  for (const std::string& name : names) {
    json::Object properties;
    properties.insert_or_assign(name, json::Object());
    json::Object parameters;
    parameters.insert_or_assign("properties", json::Value(std::move(properties)));
    const std::vector<DeclaredToolSchema> tools = {{"f", json::Value(std::move(parameters))}};
    const std::string tail = "><invoke name=\"f\"><" + name + ">v</" + name + ">";
    const std::string got = repaired(tail, tools);
    if (name.size() < 1000) {
      EXPECT_EQ(got, "f(" + name + "=\"v\")") << json::quote(name);
    } else {
      // Too long for the engine's compiled-pattern size: no match for that property.
      EXPECT_TRUE(got == "f()" || got == "f(" + name + "=\"v\")") << name.substr(0, 5);
    }
  }
}

TEST(DeepSeekV4Repair, BacktrackingTailsEndTheScanKeepingWhatWasFound) {
  // Many parameter openers without closers make the lazy value search quadratic: the scan of
  // parameter elements stops at the step limit with the argument found before it.
  std::string tail = "><invoke name=\"f\"><parameter name=\"a\">1</parameter>";
  for (int i = 0; i < 20'000; ++i) tail += "<parameter name=\"b\">x";
  EXPECT_EQ(repaired(tail), "f(a=\"1\")");
  // The same without the good element: no argument, no schema, a call without arguments.
  std::string bad = "><invoke name=\"f\">";
  for (int i = 0; i < 20'000; ++i) bad += "<parameter name=\"b\">x";
  EXPECT_EQ(repaired(bad), "f()");
  // A search over the engine's match limit ends a scan with the matches found before it.
  const Regex exploding = *Regex::compile("[xy]b|(?:a|aa)+d");
  const std::string text = "xb" + std::string(60, 'a') + "yb";
  std::vector<std::string> found;
  scan_captures(exploding, text, [&](const Captures& m) { found.emplace_back(m[0]->in(text)); });
  EXPECT_EQ(found, std::vector<std::string>{"xb"});
  EXPECT_FALSE(exploding.captures_at(text, 2));
}

}  // namespace
}  // namespace ossel::deepseek
