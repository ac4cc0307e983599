// Tool-schema queries: reference following, the strict and lenient string tests, the
// per-tool maps and argument coercion.
//
// Work is bounded: a reference is followed at most once per parameter and at most 64 are
// followed, so each schema node is tested at most 65 times per parameter, and recursion depth
// is bounded by the reader's nesting limit times 65.
#include "ossel/chat/tool_schema.h"

#include <fmt/format.h>

#include "ossel/base/stable_json.h"
#include "ossel/chat/detail/bounded_text.h"

namespace ossel {
namespace {

// kNone lets the lenient test go on to the object's own keywords, while kUnresolved ends it as
// undetermined; the strict test treats both alike.
enum class Reference : std::uint8_t {
  kNone,        // no text "$ref", or it may not be followed (limit reached, already followed)
  kUnresolved,  // followed, but it resolves to nothing
  kResolved,
};

// Follows the "$ref" of `object` when it is a text that may be followed, recording it.
Reference follow_reference(const json::Object& object, const json::Value& root,
                           FollowedReferences& followed, const json::Value** target) {
  // The text is recorded before its form is checked, so a "$ref" not starting with '#' still takes
  // one of the 64 places. Example: "#/$defs/Name" loses its '#', and "/$defs/Name" is looked up
  // through root.pointer.
  const json::Value* ref = object.find("$ref");
  if (ref == nullptr || !ref->is_string()) return Reference::kNone;
  const std::string& text = ref->string();
  // Because `followed` spans the whole test of one parameter, a reference met again in another
  // branch, or after 64 others, is treated as absent rather than as a cycle.
  if (followed.size() >= kMaxFollowedReferences || followed.contains(text)) {
    return Reference::kNone;
  }
  followed.insert(text);
  if (text.empty() || text.front() != '#') return Reference::kUnresolved;
  *target = root.pointer(std::string_view(text).substr(1));
  return *target != nullptr ? Reference::kResolved : Reference::kUnresolved;
}

json::Type kind_of(const json::Value& value) { return value.type(); }

// `followed` is shared with the caller, so references reached in earlier alternatives count
// against later ones. Example: [{"type":"integer"}, {}] gives no, then undetermined, so the answer
// is no; [{}] alone is undetermined.
SchemaTest any_of(const json::Array& alternatives, const json::Value& root,
                  FollowedReferences& followed) {
  bool any_yes = false;
  bool any_decided = false;
  // Every alternative is tested, also after a yes.
  for (const json::Value& alternative : alternatives) {
    const SchemaTest answer = schema_is_string_typed(alternative, root, followed);
    any_yes = any_yes || answer == SchemaTest::kYes;
    any_decided = any_decided || answer != SchemaTest::kUndetermined;
  }
  if (!any_decided) return SchemaTest::kUndetermined;
  return any_yes ? SchemaTest::kYes : SchemaTest::kNo;
}

// Only the first element's kind is compared against: ["a", 1] is yes by its first text, [1, "a"]
// is yes as mixed, and [null, null] is no.
SchemaTest enum_test(const json::Array& values) {
  if (values.empty() || values.front().is_string()) return SchemaTest::kYes;
  const json::Type first = kind_of(values.front());
  for (const json::Value& value : values) {
    if (kind_of(value) != first) return SchemaTest::kYes;
  }
  return SchemaTest::kNo;
}

std::string compact_json(const json::Value& value) {
  return detail::bounded(stable_json::to_string(value));
}

// Shared by both public map builders; the first unparsable or malformed spec ends the whole call
// and discards the tools already mapped.
RenderResult<StringParamsByTool> params_by_tool(std::span<const ToolSpecJson> specs,
                                                SchemaTestFn test, bool boolean_is_empty) {
  StringParamsByTool out;
  for (const ToolSpecJson& spec : specs) {
    auto schema = json::parse(spec.parameters);
    if (!schema) return std::unexpected(render_error_from_json(schema.error()));
    std::unordered_set<std::string> names;
    // With boolean_is_empty, a true or false schema maps to no parameters; without it, the boolean
    // reaches properties_matching and fails as not an object.
    if (!(boolean_is_empty && schema->is_bool())) {
      auto matching = properties_matching(spec, *schema, test);
      if (!matching) return std::unexpected(std::move(matching.error()));
      names = std::move(*matching);
    }
    // insert_or_assign lets a later spec of the same name replace the earlier set rather than
    // merge with it.
    out.insert_or_assign(spec.name, std::move(names));
  }
  return out;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_json_blanks(std::string_view text) {
  while (!text.empty() && is_json_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_blank(text.back())) text.remove_suffix(1);
  return text;
}

// One optional leading minus, then one or more ASCII digits and nothing else: "-12" passes, while
// "-", "1.0" and "1e3" do not.
bool is_decimal_integer(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Duplicate tool names are all kept here; the later one wins only once the list is turned into a
// map by params_by_tool.
std::vector<ToolSpecJson> collect_declared_tool_specs(std::span<const Message> messages) {
  std::vector<ToolSpecJson> out;
  for (const Message& message : messages) {
    if (const auto* declaration = message.content->get_if<ToolDeclareJson>()) {
      out.insert(out.end(), declaration->tool_specs.begin(), declaration->tool_specs.end());
    }
  }
  return out;
}

RenderResult<StringParamsByTool> string_params_by_tool(std::span<const ToolSpecJson> specs) {
  return params_by_tool(specs, &schema_is_exactly_string, /*boolean_is_empty=*/true);
}

RenderResult<StringParamsByTool> collect_tool_schemas(std::span<const ToolSpecJson> specs) {
  return params_by_tool(specs, &schema_is_string_typed, /*boolean_is_empty=*/false);
}

RenderResult<std::unordered_set<std::string>> properties_matching(const ToolSpecJson& spec,
                                                                  const json::Value& schema,
                                                                  SchemaTestFn test) {
  const json::Object* object = schema.as_object();
  if (object == nullptr) {
    return std::unexpected(
        RenderError::other(fmt::format("tool `{}` parameters must be a JSON object, got {}",
                                       detail::bounded(spec.name), compact_json(schema))));
  }
  std::unordered_set<std::string> names;
  const json::Value* properties = object->find("properties");
  if (properties == nullptr) return names;
  const json::Object* members = properties->as_object();
  if (members == nullptr) {
    return std::unexpected(
        RenderError::other(fmt::format("tool `{}` properties must be a JSON object, got {}",
                                       detail::bounded(spec.name), compact_json(*properties))));
  }
  for (const json::Member& member : *members) {
    // A fresh set per member gives each parameter its own 64-reference budget, so it may follow
    // references another parameter already followed.
    FollowedReferences followed;
    if (test(member.value, schema, followed) == SchemaTest::kYes) names.insert(member.key);
  }
  return names;
}

// Unlike the lenient test, "type" is read before any "$ref", so a "type" beside a "$ref" decides
// alone, and an unrecognised "type" value is no rather than undetermined.
SchemaTest schema_is_exactly_string(const json::Value& schema, const json::Value& root,
                                    FollowedReferences& followed) {
  const json::Object* object = schema.as_object();
  if (object == nullptr) return SchemaTest::kUndetermined;
  if (const json::Value* type = object->find("type")) {
    if (const std::string* name = type->as_string()) {
      return *name == "string" ? SchemaTest::kYes : SchemaTest::kNo;
    }
    if (const json::Array* names = type->as_array()) {
      // An empty type array names no type, so it cannot be exactly string; ["string", "null"] is
      // also no.
      if (names->empty()) return SchemaTest::kNo;
      for (const json::Value& name : *names) {
        const std::string* text = name.as_string();
        if (text == nullptr || *text != "string") return SchemaTest::kNo;
      }
      return SchemaTest::kYes;
    }
    return SchemaTest::kNo;
  }
  const json::Value* target = nullptr;
  // Reached only without "type"; kNone and kUnresolved both end as undetermined.
  if (follow_reference(*object, root, followed, &target) != Reference::kResolved) {
    return SchemaTest::kUndetermined;
  }
  return schema_is_exactly_string(*target, root, followed);
}

SchemaTest schema_is_string_typed(const json::Value& schema, const json::Value& root,
                                  FollowedReferences& followed) {
  const json::Object* object = schema.as_object();
  if (object == nullptr) return SchemaTest::kUndetermined;

  const json::Value* target = nullptr;
  // The reference is tried before the object's own keywords; an already-followed or over-limit
  // "$ref" counts as absent, so the sibling keywords decide.
  switch (follow_reference(*object, root, followed, &target)) {
    case Reference::kResolved:
      return schema_is_string_typed(*target, root, followed);
    case Reference::kUnresolved:
      return SchemaTest::kUndetermined;
    case Reference::kNone:
      break;
  }

  if (const json::Value* type = object->find("type")) {
    if (const std::string* name = type->as_string()) {
      return *name == "string" ? SchemaTest::kYes : SchemaTest::kNo;
    }
    // Any "string" element suffices: ["integer", "string"] is yes, and an empty array is no.
    if (const json::Array* names = type->as_array()) {
      for (const json::Value& name : *names) {
        const std::string* text = name.as_string();
        if (text != nullptr && *text == "string") return SchemaTest::kYes;
      }
      return SchemaTest::kNo;
    }
    // A "type" that is neither text nor array is undetermined and ends the search; the keywords
    // below are not consulted.
    return SchemaTest::kUndetermined;
  }

  // An undetermined anyOf falls through to oneOf, and both undetermined fall through to enum; an
  // anyOf that decides means oneOf is never read.
  for (const char* key : {"anyOf", "oneOf"}) {
    const json::Value* alternatives = object->find(key);
    if (alternatives == nullptr || !alternatives->is_array()) continue;
    const SchemaTest answer = any_of(alternatives->array(), root, followed);
    if (answer != SchemaTest::kUndetermined) return answer;
  }

  if (const json::Value* values = object->find("enum"); values != nullptr && values->is_array()) {
    return enum_test(values->array());
  }

  // Undetermined parts do not block yes, so an empty allOf, or [{"type":"string"},
  // {"minLength":1}], is yes; the first no part ends the loop with no.
  if (const json::Value* parts = object->find("allOf"); parts != nullptr && parts->is_array()) {
    for (const json::Value& part : parts->array()) {
      if (schema_is_string_typed(part, root, followed) == SchemaTest::kNo) return SchemaTest::kNo;
    }
    return SchemaTest::kYes;
  }

  // An object or array shape without a type is taken as not a string.
  if (object->contains("properties") || object->contains("items")) return SchemaTest::kNo;
  return SchemaTest::kUndetermined;
}

json::Value coerce_tool_argument(std::string_view text, bool is_string,
                                 WideIntegerTyping wide_integers) {
  // When the schema says string, the text is kept byte for byte, white space included.
  if (is_string) return json::Value(text);
  auto parsed = json::parse(text);
  // Text that is not one JSON value, such as hello or a cut-off object, is kept as a JSON string.
  if (!parsed) return json::Value(text);
  // An integer literal beyond 64 bits: keep its digits as text (a float would lose them).
  if (wide_integers == WideIntegerTyping::kDigitsAsString &&
      (parsed->is_big_integer() || parsed->is_f64())) {
    // An f64 with a fraction or exponent, such as 1.5 or 1e30, fails the integer check and stays a
    // number; only plain digit runs become strings.
    const std::string_view trimmed = trim_json_blanks(text);
    // Example: 123456789012345678901234 with spaces around it gives that digit run, without the
    // spaces, as a JSON string.
    if (is_decimal_integer(trimmed)) return json::Value(trimmed);
  }
  return std::move(*parsed);
}

}  // namespace ossel
