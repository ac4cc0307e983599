// Qwen-family tools prompts and tool-call markup: the three prompt forms with their markers,
// the JSON and XML call forms with their literal and spacing rules, and their failures.
#include "ossel/formats/qwen/qwen_tools.h"

#include <gtest/gtest.h>

#include "ossel/formats/qwen/qwen_format.h"
#include "render_test_util.h"

namespace ossel::qwen {
namespace {

using namespace ossel::testing;

// The items joined, special tokens in brackets.
std::string joined(const std::vector<RenderPiece>& items) {
  // Joins text items verbatim and wraps special-token names in brackets. This lets a marker
  // emitted as a special token be told apart from the same characters emitted as text.
  std::string out;
  for (const RenderPiece& item : items) {
    if (const auto* text = std::get_if<RenderPiece::Text>(&item.value)) out += text->text;
    if (const auto* special = std::get_if<RenderPiece::SpecialToken>(&item.value)) {
      out += "[" + special->name + "]";
    }
  }
  return out;
}

// The parameters are deliberately pretty-printed. kWeatherLine shows how they come out:
// single-line, with ", " and ": " separators, type "function", and an empty description kept as
// "".
const ToolSpecJson kWeather =
    spec("get_weather", "{\n  \"type\": \"object\",\n  \"properties\": {\n    \"city\": "
                        "{\"type\": \"string\"}\n  }\n}");
const std::string kWeatherLine =
    "{\"type\": \"function\", \"function\": {\"name\": \"get_weather\", \"description\": \"\", "
    "\"parameters\": {\"type\": \"object\", \"properties\": {\"city\": {\"type\": "
    "\"string\"}}}}}";

// In Qwen3's form, the header and the first tool line share one text item, and the call markers
// are special tokens. The format example uses each marker twice.
TEST(QwenToolsPrompt, Qwen3JsonLinesWithSpecialMarkers) {
  auto items = qwen::render_tool_declarations(kQwen3, std::vector{kWeather});
  ASSERT_TRUE(items);
  const std::vector<RenderPiece> want = {
      t(std::string(qwen::kQwen3ToolsHeader) + "\n" + kWeatherLine),
      t("\n</tools>\n\nFor each function call, return a json object with function name and "
        "arguments within "),
      s("<tool_call>"),
      s("</tool_call>"),
      t(" XML tags:\n"),
      s("<tool_call>"),
      t("\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n"),
      s("</tool_call>")};
  EXPECT_EQ(*items, want);
  EXPECT_TRUE(std::string(qwen::kQwen3ToolsHeader)
                  .starts_with("# Tools\n\nYou may call one or more functions"));
  // Custom: the same text with every marker as text.
  auto custom = qwen::render_tool_declarations(kCustom, std::vector{kWeather});
  ASSERT_TRUE(custom);
  ASSERT_EQ(custom->size(), 8u);
  for (const RenderPiece& item : *custom) {
    EXPECT_TRUE(std::holds_alternative<RenderPiece::Text>(item.value));
  }
  std::string custom_text = joined(*custom);
  std::string qwen3_text = joined(*items);
  // Strips the brackets around each special marker in the Qwen3 text. The tag size plus 2 covers
  // the "[" and "]", so the result should match the custom text exactly.
  for (std::string tag : {"<tool_call>", "</tool_call>"}) {
    for (std::size_t at; (at = qwen3_text.find("[" + tag + "]")) != std::string::npos;) {
      qwen3_text.replace(at, tag.size() + 2, tag);
    }
  }
  EXPECT_EQ(custom_text, qwen3_text);
}

TEST(QwenToolsPrompt, XmlExampleFormAndNemotronClosingText) {
  // A second tool whose description is only spaces checks that blank descriptions survive in
  // JSON-line forms.
  const std::vector<ToolSpecJson> specs = {kWeather, spec("noop", "{}", "  ")};
  auto qwen35 = qwen::render_tool_declarations(kQwen35, specs);
  auto qwen38 = qwen::render_tool_declarations(kQwen38, specs);
  ASSERT_TRUE(qwen35 && qwen38);
  ASSERT_EQ(qwen35->size(), 11u);  // ten items, one line per tool
  // Item 0 is the header and items 1 and 2 are the tool lines, so item 4 is the first marker of
  // the closing text. Qwen35 emits it as text, Qwen38 as a special token.
  EXPECT_EQ((*qwen35)[1], t("\n" + kWeatherLine));
  // A blank description stays, quoted, in the JSON-line forms.
  EXPECT_EQ((*qwen35)[2], t("\n{\"type\": \"function\", \"function\": {\"name\": \"noop\", "
                            "\"description\": \"  \", \"parameters\": {}}}"));
  EXPECT_EQ((*qwen35)[4], t("<tool_call>"));
  EXPECT_EQ((*qwen38)[4], s("<tool_call>"));
  // Items after the tool lines are, with the markers as text, the Nemotron closing text.
  std::string closing;
  // std::get would throw on a special token, so this loop also proves every Qwen35 item after the
  // tool lines is text.
  for (std::size_t i = 3; i < qwen35->size(); ++i) {
    closing += std::get<RenderPiece::Text>((*qwen35)[i].value).text;
  }
  // The closing text is 826 characters long. The Nemotron form ends its single text item with the
  // same closing, and the tag-form test below relies on that length.
  EXPECT_EQ(closing.size(), 826u);
  auto nemotron = qwen::render_tool_declarations(kNemo, specs);
  ASSERT_TRUE(nemotron);
  ASSERT_EQ(nemotron->size(), 1u);
  const std::string nemotron_text = std::get<RenderPiece::Text>((*nemotron)[0].value).text;
  EXPECT_TRUE(nemotron_text.ends_with(closing));
  EXPECT_TRUE(closing.starts_with("\n</tools>\n\nIf you choose to call a function ONLY reply"));
  EXPECT_TRUE(closing.ends_with("do not tell the user about function calls\n</IMPORTANT>"));
}

// Each case gives one tool and the exact text expected between the shared header and the
// 826-character closing text.
TEST(QwenToolsPrompt, NemotronTagForm__schema__lines) {
  const std::string head = std::string(qwen::kXmlToolsHeader);
  struct Case {
    const char* name;
    ToolSpecJson spec;
    std::string want_tool;  // between the header and the closing text
  };
  // Inside a parameter, name, type, description, enum and default come in that fixed order
  // whatever the input order. Other keys follow as tags holding their JSON values, and required is
  // written last. The tool description is trimmed.
  const Case cases[] = {
      {"named keys first, then the others in order; required after the parameters",
       spec("f",
            R"({"type": "object", "properties": {"a": {"default": 1, "type": "string",
                "enum": ["x", "y"], "description": "the a"}}, "required": ["a"],
                "additionalProperties": false})",
            "  Does f.  "),
       "\n<function>\n<name>f</name>\n<description>Does f.</description>\n<parameters>"
       "\n<parameter>\n<name>a</name>\n<type>string</type>\n<description>the a</description>"
       "\n<enum>[\"x\", \"y\"]</enum>\n<default>1</default>\n</parameter>"
       "\n<additionalProperties>false</additionalProperties>\n<required>[\"a\"]</required>"
       "\n</parameters>\n</function>"},
      {"parameters that are not an object, blank description omitted", spec("g", "[1]", " \n"),
       "\n<function>\n<name>g</name>\n<parameters>\n</parameters>\n</function>"},
      {"empty properties, nested values spaced", spec("h", R"({"properties": {},
           "x": {"k":[1,{"m":null}]}})"),
       "\n<function>\n<name>h</name>\n<parameters>\n<x>{\"k\": [1, {\"m\": null}]}</x>"
       "\n</parameters>\n</function>"},
  };
  for (const Case& c : cases) {
    auto items = qwen::render_tool_declarations(kNemo, std::vector{c.spec});
    ASSERT_TRUE(items) << c.name << ": " << items.error().to_string();
    const std::string text = std::get<RenderPiece::Text>((*items)[0].value).text;
    ASSERT_TRUE(text.starts_with(head)) << c.name;
    EXPECT_EQ(text.substr(head.size(), c.want_tool.size()), c.want_tool) << c.name;
    // The total length check proves nothing sits between the tool text and the closing text.
    EXPECT_EQ(text.size(), head.size() + c.want_tool.size() + 826u) << c.name;
  }
}

TEST(QwenToolsPrompt, Failures) {
  // Truncated JSON fails with kJsonError for all six flavors, including custom.
  const std::vector<ToolSpecJson> bad_json = {spec("f", "{\"type\": ")};
  for (const QwenFlavor& flavor : {kCustom, kQwen3, kQwen35, kQwen38, kNemo, kUltra}) {
    auto items = qwen::render_tool_declarations(flavor, bad_json);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().kind(), RenderError::Kind::kJsonError);
    EXPECT_TRUE(items.error().to_string().starts_with("JSON serialization failed: EOF while"))
        << items.error().to_string();
  }
  // Nesting 129 arrays deep is rejected as a JSON error.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  auto too_deep = qwen::render_tool_declarations(kQwen3, std::vector{spec("f", deep)});
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind(), RenderError::Kind::kJsonError);

  // In the Nemotron form every property must be an object; the number 3 for "b" fails.
  auto property = qwen::render_tool_declarations(
      kNemo, std::vector{spec("f", R"({"properties": {"a": {"type": "string"}, "b": 3}})")});
  ASSERT_FALSE(property);
  EXPECT_EQ(property.error(), RenderError::other("Nemotron tool parameter must be a JSON object"));
}

// Builds a structured call from a name and arguments, leaving the last two fields empty.
InvokeTool structured(std::string name, std::vector<ToolArg> args) {
  return InvokeTool::structured(StructuredToolCall{std::move(name), std::move(args), {}, {}});
}

// In the JSON call form each argument value is raw JSON text. It is trimmed and re-spaced, but
// numbers keep their written text ("1.50", "1e5", a 30-digit integer) and string escapes stay
// escaped.
TEST(QwenToolCall, JsonForm__arguments__text) {
  struct Case {
    const char* name;
    std::vector<ToolArg> args;
    std::string want;
  };
  const Case cases[] = {
      {"one string argument as written", {{"city", "\"Paris\""}},
       "\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n"},
      {"no arguments", {}, "\n{\"name\": \"get_weather\", \"arguments\": {}}\n"},
      {"raw text re-spaced, not re-written", {{"o", " {\"b\" :1.50,\"a\":[1 ,2]}\n"}, {"n", "1e5"}},
       "\n{\"name\": \"get_weather\", \"arguments\": {\"o\": {\"b\": 1.50, \"a\": [1, 2]}, "
       "\"n\": 1e5}}\n"},
      {"line breaks stay escaped", {{"s", "\"a\\nb\""}},
       "\n{\"name\": \"get_weather\", \"arguments\": {\"s\": \"a\\nb\"}}\n"},
      {"integers beyond 64 bits keep their digits", {{"n", "123456789012345678901234567890"}},
       "\n{\"name\": \"get_weather\", \"arguments\": {\"n\": 123456789012345678901234567890}}\n"},
  };
  for (const Case& c : cases) {
    auto items = qwen::tool_call_items(kQwen3, structured("get_weather", c.args));
    ASSERT_TRUE(items) << c.name;
    EXPECT_EQ(*items, (std::vector<RenderPiece>{s("<tool_call>"), t(c.want), s("</tool_call>")}))
        << c.name;
    // The custom flavor produces the same call text, with the markers as text instead of special
    // tokens.
    auto custom = qwen::tool_call_items(kCustom, structured("get_weather", c.args));
    ASSERT_TRUE(custom);
    EXPECT_EQ(*custom, (std::vector<RenderPiece>{t("<tool_call>"), t(c.want), t("</tool_call>")}))
        << c.name;
  }
}

// In the XML form, strings are unquoted with their escapes decoded to real line breaks, and
// objects are compacted with no spaces. Numbers lose trailing zeros in both columns. Flavors with
// python_literals write True, False and None.
TEST(QwenToolCall, XmlForm__value__python__json) {
  struct Case {
    const char* value;
    const char* python;  // Qwen35, Nemotron flavors
    const char* json;    // Qwen38
  };
  const Case cases[] = {
      {"true", "True", "true"},
      {"false", "False", "false"},
      {"null", "None", "null"},
      {"3", "3", "3"},
      {"-2.50", "-2.5", "-2.5"},
      {" { \"a\" : [1, 2] , \"b\": \"x y\" } ", "{\"a\":[1,2],\"b\":\"x y\"}",
       "{\"a\":[1,2],\"b\":\"x y\"}"},
      {"\"line one\\nline two\"", "line one\nline two", "line one\nline two"},
      {"123456789012345678901234567890", "123456789012345678901234567890",
       "123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    const InvokeTool call = structured("f", {{"p", c.value}});
    for (const QwenFlavor& flavor : {kQwen35, kQwen38, kNemo, kUltra}) {
      auto items = qwen::tool_call_items(flavor, call);
      ASSERT_TRUE(items) << c.value;
      const std::string value = flavor.rules().python_literals ? c.python : c.json;
      // The flavor tag is cast to int only so a failure message can name the flavor.
      EXPECT_EQ(*items, (std::vector<RenderPiece>{
                            s("<tool_call>"),
                            t("\n<function=f>\n<parameter=p>\n" + value + "\n</parameter>\n"
                              "</function>\n"),
                            s("</tool_call>")}))
          << c.value << " flavor " << static_cast<int>(flavor.tag);
    }
  }
  // Each argument gets its own parameter block, in the order given.
  auto two = qwen::tool_call_items(kQwen35, structured("f", {{"a", "1"}, {"b", "\"x\""}}));
  ASSERT_TRUE(two);
  EXPECT_EQ(joined(*two),
            "[<tool_call>]\n<function=f>\n<parameter=a>\n1\n</parameter>\n<parameter=b>\nx\n"
            "</parameter>\n</function>\n[</tool_call>]");
}

TEST(QwenToolCall, RawTextIsTheSameInEveryFlavorAndBadArgumentsFail) {
  // A raw call is passed through as a single text item, with markers left as text, in every
  // flavor.
  const InvokeTool raw = InvokeTool::raw("<tool_call>{broken</tool_call>");
  for (const QwenFlavor& flavor : {kCustom, kQwen3, kQwen35, kQwen38, kNemo, kUltra}) {
    auto items = qwen::tool_call_items(flavor, raw);
    ASSERT_TRUE(items);
    EXPECT_EQ(*items, std::vector<RenderPiece>{t("<tool_call>{broken</tool_call>")});
    // Arguments that are not JSON, or that nest 129 deep, fail with kJsonError in every flavor,
    // custom included.
    auto bad = qwen::tool_call_items(flavor, structured("f", {{"a", "not json"}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), RenderError::Kind::kJsonError);
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    auto too_deep = qwen::tool_call_items(flavor, structured("f", {{"a", deep}}));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().kind(), RenderError::Kind::kJsonError);
  }
}

}  // namespace
}  // namespace ossel::qwen
