// The Harmony tool namespace: the namespace frame, per-property lines, the type rules in their
// order, default comments, inline objects, and the JSON reader's errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ossel/formats/harmony/harmony_tools.h"

namespace ossel::harmony {
namespace {

// Tests the tool namespace renderer and the schema-to-type converter. Helpers build "function"
// tool specs, render them, and return either the whole namespace or one property's line cut from a
// fixed one-tool frame. Tables pair schemas with type texts and with default comments. A last test
// checks that one tool whose parameters are not JSON fails the whole render.
ToolSpecJson tool(std::string name, std::string parameters, std::string description = "") {
  return ToolSpecJson{"function", std::move(name), std::move(description), std::move(parameters)};
}

std::string namespace_of(std::vector<ToolSpecJson> tools) {
  RenderResult<std::string> text = render_harmony_tool_namespace(tools);
  // A failed render is reported here and then becomes an empty string, so the caller's comparison
  // also fails instead of reading an error value.
  EXPECT_TRUE(text) << text.error().to_string();
  return text ? *text : std::string();
}

// The namespace text of one tool whose parameters hold one property `p` with `schema`.
std::string property_line(const std::string& schema, const std::string& required = "[\"p\"]") {
  // The schema becomes property p of tool f; the default required list ["p"] makes p mandatory, so
  // expected lines have no "?".
  const std::string text = namespace_of(
      {tool("f", R"({"type":"object","properties":{"p":)" + schema + R"(},"required":)" +
                     required + "}")});
  const std::string head = "## functions\n\nnamespace functions {\n\ntype f = (_: {\n";
  const std::string tail = "}) => any;\n\n} // namespace functions";
  EXPECT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
  // When the text is shorter than head plus tail, the subtraction below would wrap, so the whole
  // text is returned and the failed comparison shows it.
  if (text.size() < head.size() + tail.size()) return text;
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// Calls the converter directly on a parsed value with no tool frame, so the cases can include
// non-object schemas such as the string "text".
std::string type_text(const std::string& schema) {
  auto value = json::parse(schema);
  EXPECT_TRUE(value) << schema;
  return value ? harmony_schema_type_text(*value) : std::string();
}

TEST(HarmonyToolNamespace, FrameDescriptionsAndToolsWithoutProperties) {
  EXPECT_EQ(namespace_of({}), "## functions\n\nnamespace functions {\n\n} // namespace functions");
  // Each tool renders as "() => any": no properties, an empty properties object, parameters that
  // are an array, and properties given as an array; only nop's description becomes a comment line.
  EXPECT_EQ(namespace_of({tool("ping", "{}"), tool("nop", R"({"properties": {}})", "Does nothing."),
                          tool("raw", "[1, 2]"), tool("odd", R"({"properties": [1]})")}),
            "## functions\n\nnamespace functions {\n\n"
            "type ping = () => any;\n\n"
            "// Does nothing.\ntype nop = () => any;\n\n"
            "type raw = () => any;\n\n"
            "type odd = () => any;\n\n"
            "} // namespace functions");
}

TEST(HarmonyToolNamespace, PropertiesInSchemaOrderWithOptionalMarksAndDescriptions) {
  // Properties keep schema order rather than being sorted, and the numeric description is dropped.
  // Required entries that are not strings or name no property are skipped, so only zeta is
  // mandatory.
  const std::string text = namespace_of({tool(
      "get_weather",
      R"({"type": "object", "properties": {"zeta": {"type": "string", "description": "City <b>"},
          "alpha": {"type": "integer"}, "mid": {"type": "boolean", "description": 5}},
          "required": ["zeta", 7, "missing"]})",
      "Weather \"now\".")});
  EXPECT_EQ(text,
            "## functions\n\nnamespace functions {\n\n"
            "// Weather \"now\".\ntype get_weather = (_: {\n"
            "// City <b>\nzeta: string,\n"
            "alpha?: number,\n"
            "mid?: boolean,\n"
            "}) => any;\n\n} // namespace functions");
  // "required" that is not an array makes every property optional.
  EXPECT_EQ(property_line(R"({"type":"string"})", "\"p\""), "p?: string,\n");
}

TEST(HarmonyToolNamespace, TypeRules__schema__text) {
  // Notable rows: nullable true adds " | null" in several rows but not to number, and "yes" adds
  // nothing. Null, empty and non-object schemas give any, and enum keeps only string members,
  // falling back to "" when none remain. Array types join their string entries, and oneOf of
  // objects collapses to any or object. Nested objects and oneOf members keep the line breaks and
  // indentation the converter writes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"integer"})", "number"},
      {R"({"type":"number","nullable":true})", "number"},
      {R"({"type":"string","nullable":true})", "string | null"},
      {R"({"type":"string","nullable":"yes"})", "string"},
      {R"({"type":"boolean"})", "boolean"},
      {R"({"type":"null"})", "any"},
      {R"({})", "any"},
      {R"("text")", "any"},
      {R"({"type":"string","enum":["a","b",3,"c d"]})", R"("a" | "b" | "c d")"},
      {R"({"type":"string","enum":[1,2],"nullable":true})", R"("")"},
      {R"({"type":"string","enum":"x","nullable":true})", "string | null"},
      {R"({"type":["string","integer",null]})", "string | integer"},
      {R"({"type":[1],"nullable":true})", ""},
      {R"({"type":[],"oneOf":[{"type":"string"}]})", "string"},
      {R"({"type":"array","items":{"type":"string"}})", "string[]"},
      {R"({"type":"array","items":{"type":"integer"},"nullable":true})", "number[] | null"},
      {R"({"type":"array","items":{"type":"boolean"}})", "boolean[]"},
      {R"({"type":"array"})", "any[]"},
      {R"({"type":"array","items":null,"nullable":true})", "any[] | null"},
      {R"({"type":"array","items":{"type":"string","enum":["x","y"]}})", "string[]"},
      {R"({"type":"array","items":{"enum":["x"],"type":["string"]}})", "string[]"},
      {R"({"type":"array","items":{"type":"array","items":{"type":"string"}}})", "string[][]"},
      {R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"string"},
          "b":{"type":"string"},"c":{"type":"string"}}}})",
       "any[]"},
      {R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"string"}}}})",
       "{\n" "a?: \n" "                string}[]"},
      {R"({"type":"array","items":{"oneOf":[{"type":"object"},{"type":"object"}]}})", "any[]"},
      {R"({"type":"array","items":{"oneOf":[{"type":"string"},{"type":"number"}]}})",
       "string | \nnumber[]"},
      {R"({"oneOf":[{"type":"string"},{"type":"object"}]})", "any"},
      {R"({"oneOf":[{"type":"object"}]})", "object"},
      {R"({"oneOf":[]})", ""},
      {R"({"oneOf":[{"type":"string","description":"a name"},{"type":"number","default":2}]})",
       "string// a name | \nnumber\n// default: 2"},
      {R"({"type":"object"})", "object"},
      {R"({"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"string",
          "description":"not shown","default":"nor this"}},"required":["y"]})",
       "{\nx?: \n                number, y: \n                string}"},
  };
  for (const auto& [schema, text] : cases) EXPECT_EQ(type_text(schema), text) << schema;
}

TEST(HarmonyToolNamespace, DefaultComments__form__text) {
  // A string default is JSON-quoted and escaped, but written bare when the schema has an enum, and
  // integer enums render as number. After a oneOf type the comment follows with no comma, and
  // arrays and objects are re-serialized compactly, so [1, 2] becomes [1,2].
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"string","default":"metric"})", "p: string, // default: \"metric\",\n"},
      {R"({"type":"string","enum":["c","f"],"default":"c"})",
       "p: \"c\" | \"f\", // default: c,\n"},
      {R"({"type":"integer","enum":[1,2],"default":2})", "p: number, // default: 2,\n"},
      {R"({"oneOf":[{"type":"string"},{"type":"number"}],"default":"x"})",
       "p: string | \nnumber// default: x,\n"},
      {R"({"type":"array","items":{"type":"integer"},"default":[1, 2]})",
       "p: number[], // default: [1,2],\n"},
      {R"({"type":"string","default":"a\"b\nc"})", "p: string, // default: \"a\\\"b\\nc\",\n"},
      {R"({"type":"number","default":0.5})", "p: number, // default: 0.5,\n"},
      // An integer beyond 64 bits keeps its digits.
      {R"({"type":"integer","default":123456789012345678901234567890})",
       "p: number, // default: 123456789012345678901234567890,\n"},
      {R"({"type":"object","default":{"k": [true, null]}})",
       "p: object, // default: {\"k\":[true,null]},\n"},
  };
  for (const auto& [schema, line] : cases) EXPECT_EQ(property_line(schema), line) << schema;
}

TEST(HarmonyToolNamespace, ParametersThatAreNotJsonFailTheWholeNamespace) {
  // 200 opening brackets then 200 closing ones: balanced nesting that the reader is still expected
  // to reject with a JSON error.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  for (const std::string& parameters : {std::string(""), std::string("{"),
                                        std::string("{\"a\": nope}"), deep}) {
    // The valid tool comes first, so the failure of the second must discard the whole namespace
    // rather than return part of it.
    RenderResult<std::string> text =
        render_harmony_tool_namespace(std::vector{tool("ok", "{}"), tool("bad", parameters)});
    ASSERT_FALSE(text) << parameters;
    EXPECT_EQ(text.error().kind(), RenderError::Kind::kJsonError) << parameters;
    EXPECT_TRUE(text.error().to_string().starts_with("JSON serialization failed: "));
  }
}

}  // namespace
}  // namespace ossel::harmony
