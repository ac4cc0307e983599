// The GLM tools prompt, the normalised schema text and argument value texts.
#include "ossel/formats/glm/glm_tools.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ossel/base/stable_json.h"
#include "ossel/base/unicode.h"
#include "ossel/formats/glm/glm_format.h"

namespace ossel::glm {
namespace {

// The position of a key in this table is the rank glm_schema_key_rank returns, so reordering or
// adding a key changes the tokens of every declared schema.
constexpr std::array<std::string_view, 11> kRankedSchemaKeys = {
    "type", "description", "properties", "required", "items",  "enum",
    "additionalProperties", "default", "anyOf", "oneOf", "allOf"};

// Sorting a vector of pointers reorders only the listing and leaves `object` as stored; with
// sorting off, members print in their stored order.
void append_members(std::string& out, const json::Object& object, bool sort_schema_keys) {
  std::vector<const json::Member*> members;
  members.reserve(object.size());
  for (const json::Member& member : object) members.push_back(&member);
  if (sort_schema_keys) {
    // By key bytes and then, stably, by rank: the same as by (rank, key), keys being unique.
    std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) {
      // Example: keys "x-b", "required", "type", "X-a" rank 11, 3, 0, 11 and print as type,
      // required, X-a, x-b, because the two unknown keys tie on rank and fall back to byte order,
      // where uppercase sorts first.
      const std::size_t rank_a = glm_schema_key_rank(a->key);
      const std::size_t rank_b = glm_schema_key_rank(b->key);
      if (rank_a != rank_b) return rank_a < rank_b;
      return a->key < b->key;
    });
  }
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != 0) out += ", ";
    // Keys are written through the JSON quoting writer in both modes, so a key with quotes or
    // control characters still gives valid JSON text.
    json::append_quoted(out, members[i]->key);
    out += ": ";
    // The flag goes down every level, so objects under "properties" are sorted too; their keys are
    // property names, mostly rank 11, and so end up in byte order.
    append_spaced_json(out, members[i]->value, sort_schema_keys);
  }
  out.push_back('}');
}

}  // namespace

std::size_t glm_schema_key_rank(std::string_view key) {
  // std::find returns end() for an unknown key, and end() minus begin() is the table size 11,
  // which is how every unknown key shares the last rank.
  const auto* found = std::find(kRankedSchemaKeys.begin(), kRankedSchemaKeys.end(), key);
  return static_cast<std::size_t>(found - kRankedSchemaKeys.begin());
}

// Recursion is bounded by the JSON reader's nesting limit.
void append_spaced_json(std::string& out, const json::Value& value, bool sort_schema_keys) {
  if (const json::Object* object = value.as_object()) {
    append_members(out, *object, sort_schema_keys);
  } else if (const json::Array* array = value.as_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i != 0) out += ", ";
      append_spaced_json(out, (*array)[i], sort_schema_keys);
    }
    out.push_back(']');
  } else {
    // Scalars as the canonical writer spells them: 100.0 for 1e2, big integers digit for digit.
    json::detail::append_value(out, value, json::detail::ExponentSign::kMinusOnly);
  }
}

std::string glm_schema_text(const json::Value& schema) {
  std::string out;
  append_spaced_json(out, schema, true);
  return out;
}

RenderResult<std::string> glm_tool_declaration_line(const ToolSpecJson& spec) {
  // Starts as an empty object, so a tool with no parameter text prints "parameters": {} instead of
  // failing.
  json::Value parameters = json::Object();
  if (!spec.parameters.empty()) {
    RenderResult<json::Value> parsed = parse_json_for_render(spec.parameters);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    parameters = std::move(*parsed);
  }
  // These three keys are written literally in this order; only the parameter schema goes through
  // key ranking.
  std::string line = "{\"name\": ";
  json::append_quoted(line, spec.name);
  line += ", \"description\": ";
  json::append_quoted(line, spec.description);
  line += ", \"parameters\": ";
  append_spaced_json(line, parameters, true);
  line.push_back('}');
  return line;
}

RenderResult<void> glm_tools_prompt_items(std::span<const ToolSpecJson> specs,
                                          std::vector<GlmRenderItem>& items) {
  // The whole listing is built before anything is pushed, so an error from any tool returns while
  // `items` is still untouched.
  std::string listing(kToolsHeader);
  for (const ToolSpecJson& spec : specs) {
    RenderResult<std::string> line = glm_tool_declaration_line(spec);
    if (!line) return std::unexpected(std::move(line.error()));
    listing += *line;
    listing.push_back('\n');
  }
  listing += kToolsFooter;
  // The special token goes first, so the listing opens a new text item instead of merging into a
  // preceding weight-0 text.
  push_special(items, kSystem, 0.0f);
  push_text(items, listing, 0.0f);
  for (const ExamplePiece& piece : kToolCallExample) {
    if (piece.is_special) {
      push_special(items, piece.text, 0.0f);
    } else {
      push_text(items, piece.text, 0.0f);
    }
  }
  return {};
}

RenderResult<std::string> glm_argument_value_text(std::string_view stored) {
  // Every stored value is parsed, strings or not, so text that is not JSON fails here instead of
  // reaching the prompt.
  RenderResult<json::Value> parsed = parse_json_for_render(stored);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Example: the stored text "\"hi\"" shows as hi, with escapes resolved by the parser.
  if (const std::string* text = parsed->as_string()) return *text;
  // This uses the stored text rather than the parsed value, so key order and number spellings stay
  // as stored; e.g. {"a":1,"b":[2,3]} shows as {"a": 1, "b": [2, 3]}.
  return stable_json::pythonize_json_separators(unicode::trim_white_space(stored));
}

}  // namespace ossel::glm
