// The GLM tools prompt: the normalised schema text (key order at every depth, scalar forms),
// the tool declaration line, the prompt's fixed texts and pieces, and argument value texts.
#include <gtest/gtest.h>

#include "glm_test_util.h"
#include "ossel/base/utf8.h"
#include "ossel/formats/glm/glm_format.h"
#include "ossel/formats/glm/glm_parser.h"
#include "ossel/formats/glm/glm_tools.h"

namespace ossel {
namespace {

using namespace ossel::testing;
using glm::GlmRenderItem;

// Parses the stored schema and returns its normalised text. A parse failure is reported with the
// input, and the function then returns an empty string, so the caller's comparison also fails
// instead of dereferencing an empty result.
std::string schema_text_of(std::string_view stored) {
  auto parsed = json::parse(stored);
  EXPECT_TRUE(parsed) << stored;
  return parsed ? glm::glm_schema_text(*parsed) : "";
}

// Each stored JSON text must be rewritten exactly as written. Traced through the third case:
// "type" is ranked and goes first. The unranked keys follow in byte order: "$ref" (0x24), "Alpha"
// (0x41), "alph", "alpha" (a prefix sorts before its extension), then "zeta".
TEST(GlmSchemaText, stored__written) {
  const struct {
    const char* stored;
    const char* written;
  } cases[] = {
      // Listed keys in the table's order, whatever the stored order.
      {R"({"required": ["a"], "properties": {}, "type": "object"})",
       R"({"type": "object", "properties": {}, "required": ["a"]})"},
      {R"({"allOf":1,"oneOf":2,"anyOf":3,"default":4,"additionalProperties":5,"enum":6,
           "items":7,"required":8,"properties":9,"description":10,"type":11})",
       R"({"type": 11, "description": 10, "properties": 9, "required": 8, "items": 7, )"
       R"("enum": 6, "additionalProperties": 5, "default": 4, "anyOf": 3, "oneOf": 2, )"
       R"("allOf": 1})"},
      // Other keys after every listed key, by bytes: "$" and capitals before lower case.
      {R"({"zeta": 1, "type": "x", "Alpha": 2, "$ref": 3, "alpha": 4, "alph": 5})",
       R"({"type": "x", "$ref": 3, "Alpha": 2, "alph": 5, "alpha": 4, "zeta": 1})"},
      // Parameter names are keys too: "type" first, then by bytes.
      {R"({"properties": {"b": {}, "a": {}, "type": {}}})",
       R"({"properties": {"type": {}, "a": {}, "b": {}}})"},
      // Objects inside arrays, at any depth.
      {R"({"anyOf": [{"x": 1, "type": "a"}, [{"description": "d", "b": 2, "type": "t"}]]})",
       R"({"anyOf": [{"type": "a", "x": 1}, [{"type": "t", "description": "d", "b": 2}]]})"},
      // Scalars: shortest float forms, integers as read, big integers digit for digit,
      // strings escaped with non-ASCII as is.
      {R"([1e2, 0.50, -3, 18446744073709551615, 123456789012345678901234567890, -0.0, null])",
       R"([100.0, 0.5, -3, 18446744073709551615, 123456789012345678901234567890, -0.0, null])"},
      {R"({"d": "quote \" line\nfeed \u00e9 / \u0001"})",
       "{\"d\": \"quote \\\" line\\nfeed \xC3\xA9 / \\u0001\"}"},
      // A repeated key: written once, with its last value.
      {R"({"a": 1, "type": 2, "a": 3})", R"({"type": 2, "a": 3})"},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  // Every mismatch reports its stored input, so the failing row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(schema_text_of(c.stored), c.written) << c.stored;
}

// The eleven listed keys must get ranks 0 through 10 in this list's order. Anything else gets 11,
// which places it after every ranked key and leaves byte order to decide among such keys. That
// includes a case variant, the empty key and a near match such as "types".
TEST(GlmSchemaText, KeyRanks) {
  const std::vector<std::string_view> ranked = {
      "type", "description", "properties", "required", "items", "enum",
      "additionalProperties", "default", "anyOf", "oneOf", "allOf"};
  // The list index must equal the returned rank, so this list and the key table have to change
  // together.
  for (std::size_t i = 0; i < ranked.size(); ++i) EXPECT_EQ(glm::glm_schema_key_rank(ranked[i]), i);
  for (std::string_view other : {"Type", "", "types", "$ref", "title"}) {
    EXPECT_EQ(glm::glm_schema_key_rank(other), 11u) << other;
  }
}

// The name and description are JSON-escaped with non-ASCII kept as raw UTF-8. The parameters are
// the normalised schema text, so "type" moves ahead of "properties" even though it was stored
// after it.
TEST(GlmToolDeclarationLine, LayoutAndFailures) {
  auto line = glm::glm_tool_declaration_line(
      spec("get \"w\"", R"({"properties":{"city":{"type":"string"}},"type":"object"})",
           "Line\nfeed \"q\" caf\xC3\xA9"));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "{\"name\": \"get \\\"w\\\"\", \"description\": \"Line\\nfeed \\\"q\\\" caf\xC3\xA9\", "
            "\"parameters\": {\"type\": \"object\", \"properties\": {\"city\": {\"type\": "
            "\"string\"}}}}");
  // An empty schema string becomes an empty parameters object, while whitespace-only text is
  // refused below.
  auto empty = glm::glm_tool_declaration_line(spec("f", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"name": "f", "description": "", "parameters": {}})");
  // Nesting is read to 128 levels; a deeper schema is refused, not recursed into.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::string deepest_read = std::string(128, '[') + std::string(128, ']');
  // Whitespace only, an unclosed object, an invalid literal and over-deep nesting must each fail
  // with kJsonError instead of producing a line.
  for (const std::string& bad : {std::string("   "), std::string("{"),
                                 std::string("{\"a\": nope}"), deep}) {
    auto failed = glm::glm_tool_declaration_line(spec("f", bad));
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().kind(), RenderError::Kind::kJsonError) << bad;
  }
  auto read = glm::glm_tool_declaration_line(spec("f", deepest_read));
  ASSERT_TRUE(read);
  // The 128-level array is written unchanged as the parameters; the extra "}" closes the
  // declaration object.
  EXPECT_TRUE(read->ends_with(deepest_read + "}"));
}

TEST(GlmToolsPrompt, FixedTextsAndPieces) {
  // The fixed header and footer are pinned by their character counts from utf8::count_chars rather
  // than by repeating their text.
  EXPECT_EQ(utf8::count_chars(glm::kToolsHeader), 160u);
  EXPECT_EQ(utf8::count_chars(glm::kToolsFooter), 106u);
  std::vector<GlmRenderItem> items;
  // Expected layout: a "system" special piece, then one text made of the header, one declaration
  // line per tool each ending in a newline, and the footer. After that comes a tool-call template
  // with two placeholder argument key/value pairs and "..." for further arguments.
  ASSERT_TRUE(glm::glm_tools_prompt_items(
      std::vector{spec("a", ""), spec("b", R"({"type": "object"})", "B")}, items));
  // Every expected item pairs its piece with 0.0f, so an item with any other value fails the
  // comparison.
  auto s_item = [](std::string name) { return GlmRenderItem{RenderPiece::special(name), 0.0f}; };
  auto t_item = [](std::string text) { return GlmRenderItem{RenderPiece::text(text), 0.0f}; };
  const std::vector<GlmRenderItem> want = {
      s_item("system"),
      t_item(std::string(glm::kToolsHeader) +
             "{\"name\": \"a\", \"description\": \"\", \"parameters\": {}}\n"
             "{\"name\": \"b\", \"description\": \"B\", \"parameters\": {\"type\": \"object\"}}\n" +
             std::string(glm::kToolsFooter)),
      s_item("<tool_call>"), t_item("{function-name}"), s_item("<arg_key>"),
      t_item("{arg-key-1}"), s_item("</arg_key>"), s_item("<arg_value>"),
      t_item("{arg-value-1}"), s_item("</arg_value>"), s_item("<arg_key>"),
      t_item("{arg-key-2}"), s_item("</arg_key>"), s_item("<arg_value>"),
      t_item("{arg-value-2}"), s_item("</arg_value>"), t_item("..."), s_item("</tool_call>")};
  EXPECT_EQ(items, want);

  // A failing tool appends nothing.
  std::vector<GlmRenderItem> untouched = {s_item("user")};
  // Tool "a" renders but "b" has an unclosed array, so the call fails. Nothing from tool "a"
  // reaches the vector either, which keeps only its existing item.
  auto failed = glm::glm_tools_prompt_items(std::vector{spec("a", ""), spec("b", "[")}, untouched);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RenderError::Kind::kJsonError);
  EXPECT_EQ(untouched.size(), 1u);
}

// A JSON string is shown as its raw unescaped text. Any other value is reformatted with ", " and
// ": " separators, surrounding whitespace is dropped, and keys keep their stored order:
// {"b":1,"a":[1,2]} stays b before a, unranked. Numbers keep their written form, such as 1e2 and
// the 30-digit integer.
TEST(GlmArgumentValueText, stored__shown) {
  const struct {
    const char* stored;
    const char* shown;
  } cases[] = {
      {R"("Paris")", "Paris"},
      {R"("line\nfeed \"q\"")", "line\nfeed \"q\""},
      {R"({"b":1,"a":[1,2]})", R"({"b": 1, "a": [1, 2]})"},
      {" \n[1,\t2] ", "[1, 2]"},
      {"1e2", "1e2"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"true", "true"},
      {R"({"s": "a, b: c"})", R"({"s": "a, b: c"})"},
  };
  for (const auto& c : cases) {
    auto shown = glm::glm_argument_value_text(c.stored);
    ASSERT_TRUE(shown) << c.stored;
    EXPECT_EQ(*shown, c.shown) << c.stored;
  }
  // A bare word is not JSON, so it fails instead of being shown as plain text.
  auto bad = glm::glm_argument_value_text("Paris");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RenderError::Kind::kJsonError);
}

TEST(GlmArgumentText, parsed__stored) {
  const struct {
    json::Value value;
    const char* stored;
  } cases[] = {
      {json::Value("x \"y\" \\ \n\t\b\f\r\x01 \xC3\xA9"),
       "\"x \\\"y\\\" \\\\ \\n\\t\\b\\f\\r\\u0001 \xC3\xA9\""},
      {*json::parse(R"({"b": [1, {"a": null}], "a": 1.5e300})"),
       R"({"b": [1, {"a": null}], "a": 1.5e300})"},
      {*json::parse("123456789012345678901234567890"), "123456789012345678901234567890"},
      {*json::parse("[]"), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(glm::glm_argument_text(c.value), c.stored) << c.stored;
}

}  // namespace
}  // namespace ossel
