// DeepSeek V4 tool-call repair. After the end text, the reasoning and the block opener are cut
// off, the tail after the opener is searched in stages: the tool name (invoke pattern, then
// the declared tools), then the arguments (parameter elements; else elements named after the
// declared properties; else name="value" attributes; else a cmd="" fallback), each typed by
// the chosen tool's schema.
//
// The patterns run on the backtracking engine (ossel/base/regex.h). Its dialect matches what
// the patterns are written for: \s is Unicode White_Space, $ without (?m) is the end of the
// text, (?s) lets "." take line feeds, and look-ahead is supported. Every search is bounded by
// the engine's match limit; a search that exceeds it counts as no match.
#include "ossel/formats/deepseek/v4_repair.h"

#include <algorithm>
#include <functional>
#include <initializer_list>

#include "ossel/base/panic.h"
#include "ossel/base/stable_json.h"
#include "ossel/base/unicode.h"

namespace ossel::deepseek {
namespace {

// `pattern` with every "{P}" replaced by the escaped DSML prefix, compiled.
std::string with_prefix(std::string_view pattern) {
  const std::string prefix = Regex::escape(kDsmlPrefix);
  std::string out;
  for (std::size_t at = pattern.find("{P}"); at != std::string_view::npos;
       at = pattern.find("{P}")) {
    out.append(pattern.substr(0, at)).append(prefix);
    pattern.remove_prefix(at + 3);
  }
  out.append(pattern);
  return out;
}

Regex compile_with_prefix(std::string_view pattern) {
  auto compiled = Regex::compile(with_prefix(pattern));
  if (!compiled) panic("static regex");
  return std::move(*compiled);
}

// The text of a capture group that took part in the match.
std::string_view group(const Captures& captures, std::size_t index, std::string_view text) {
  if (index >= captures.size() || !captures[index]) return {};
  return captures[index]->in(text);
}

bool has_group(const Captures& captures, std::size_t index) {
  return index < captures.size() && captures[index].has_value();
}

// The first match with its groups; a failed search (step limit) is no match.
std::optional<Captures> first_match(const Regex& regex, std::string_view text) {
  auto found = regex.captures_at(text);
  if (!found) return std::nullopt;
  return std::move(*found);
}

const json::Value* find_tool(const std::optional<std::vector<DeclaredToolSchema>>& tools,
                             std::string_view name) {
  if (!tools) return nullptr;
  for (const DeclaredToolSchema& tool : *tools) {
    if (tool.name == name) return &tool.parameters;
  }
  return nullptr;
}

// The tool name of the tail: the invoke pattern's, else from the declared tools.
std::optional<std::string> find_tool_name(
    std::string_view tail, const std::optional<std::vector<DeclaredToolSchema>>& tools) {
  if (std::optional<Captures> match = first_match(v4_invoke_pattern(), tail)) {
    const std::string_view name = group(*match, 1, tail);
    if (!name.empty()) return std::string(name);
  }
  if (!tools || tools->empty()) return std::nullopt;
  // The tail must name the tool in full, closing quotation mark included, so that a tool
  // named get is not taken for a tail that names get_weather.
  for (const DeclaredToolSchema& tool : *tools) {
    std::string named = "name=\"";
    named += tool.name;
    named += '"';
    if (tail.find(named) != std::string_view::npos) return tool.name;
  }
  if (tools->size() == 1) return tools->front().name;
  return pick_tool_by_property_tags(*tools, tail);
}

// `tail` cut after the last of the closing texts `closers`: a match of a pattern whose matches
// end with one of them lies inside it. The engine's match limit does not count the characters
// a lazy ".*?" steps over, so a search for an element that is never closed would take time
// quadratic in the tail (many unclosed parameter openers in 400 kB: 3 s); cut after the last
// closer, every lazy value search ends at a closer.
std::string_view up_to_last(std::string_view tail,
                            std::initializer_list<std::string_view> closers) {
  std::size_t end = 0;
  for (std::string_view closer : closers) {
    const std::size_t at = tail.rfind(closer);
    if (at != std::string_view::npos) end = std::max(end, at + closer.size());
  }
  return tail.substr(0, end);
}

constexpr std::string_view kParameterCloserEnd = "arameter>";

std::vector<RepairedArg> find_arguments(std::string_view tail, Properties properties) {
  std::vector<RepairedArg> args;
  // 1. Parameter elements.
  const std::string_view elements = up_to_last(tail, {kParameterCloserEnd});
  scan_captures(v4_parameter_pattern(), elements, [&](const Captures& m) {
    if (!has_group(m, 1) || !has_group(m, 3)) panic("name");
    const std::string_view written = group(m, 1, elements);
    std::string name = resolve_schema_name(written, properties).value_or(std::string(written));
    StringFlag flag = StringFlag::kUnspecified;
    if (has_group(m, 2)) {
      flag = group(m, 2, elements) == "true" ? StringFlag::kTrue : StringFlag::kFalse;
    }
    args.push_back(
        type_repaired_arg(std::move(name), std::string(group(m, 3, elements)), flag, properties));
  });
  if (!args.empty()) return args;
  // 2. Elements named after a declared property.
  for (const json::Member& property : properties) {
    auto pattern = Regex::compile(v4_value_pattern_text(property.key));
    if (!pattern) continue;  // e.g. a name too long for the engine: no match for it
    const std::string own_closer = "</" + property.key + ">";
    const std::string_view region = up_to_last(tail, {own_closer, kParameterCloserEnd});
    if (std::optional<Captures> match = first_match(*pattern, region)) {
      args.push_back(type_repaired_arg(property.key, std::string(group(*match, 1, region)),
                                       StringFlag::kUnspecified, properties));
    }
  }
  if (!args.empty()) return args;
  // 3. name="value" attributes.
  scan_captures(v4_attribute_pattern(), tail, [&](const Captures& m) {
    if (!has_group(m, 1) || !has_group(m, 2)) panic("value");
    const std::string_view value = unicode::trim_white_space(group(m, 2, tail));
    if (value.empty()) return;
    std::optional<std::string> name = resolve_schema_name(group(m, 1, tail), properties);
    if (!name) return;
    args.push_back(
        type_repaired_arg(std::move(*name), std::string(value), StringFlag::kUnspecified,
                          properties));
  });
  if (!args.empty()) return args;
  // 4. cmd="" followed by the command up to the next "</".
  constexpr std::string_view kCmd = "cmd=\"\"";
  if (const std::size_t at = tail.find(kCmd); at != std::string_view::npos) {
    std::string_view rest = tail.substr(at + kCmd.size());
    rest = rest.substr(0, rest.find("</"));
    const std::string_view value = unicode::trim_white_space(rest);
    if (!value.empty()) {
      if (std::optional<std::string> name = resolve_schema_name("cmd", properties)) {
        args.push_back(type_repaired_arg(std::move(*name), std::string(value),
                                         StringFlag::kUnspecified, properties));
      }
    }
  }
  return args;
}

bool has_required_list(const json::Value* parameters) {
  if (parameters == nullptr) return false;
  const json::Value* required = parameters->find("required");
  return required != nullptr && required->is_array() && !required->array().empty();
}

}  // namespace

// ------------------------------------------------------------------------------ patterns

void scan_captures(const Regex& regex, std::string_view text,
                   const std::function<void(const Captures&)>& on_match) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto found = regex.captures_at(text, start);
    if (!found || !found->has_value()) return;
    const Captures& captures = **found;
    const Match whole = *captures[0];
    on_match(captures);
    if (whole.end > whole.begin) {
      start = whole.end;
      continue;
    }
    // An empty match: step one character on (none of the repair's patterns matches empty).
    start = whole.end + 1;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  }
}

const Regex& v4_invoke_pattern() {
  static const Regex pattern = compile_with_prefix(
      R"re(<(?:{P}(?!/)(?!\s*[Pp]arameter)[^"<>]{0,48}|\s*invoke[^"<>\n]{0,8})name\s*=\s*"\s*([A-Za-z0-9_.\-]*)\s*)re");
  return pattern;
}

const Regex& v4_parameter_pattern() {
  static const Regex pattern = compile_with_prefix(
      R"re((?s)<(?:{P})?\s*[Pp]arameter[ >]*name="([^"\n]+)"(?: string="(true|false)")?\s*>(.*?)</(?:{P})?\s*[Pp]arameter>)re");
  return pattern;
}

const Regex& v4_attribute_pattern() {
  static const Regex pattern = compile_with_prefix(
      R"re((?s)([A-Za-z_][A-Za-z0-9_]*)="(.*?)"(?=\s+[A-Za-z_][A-Za-z0-9_]*="|\s*[/<]|\s*$))re");
  return pattern;
}

std::string v4_value_pattern_text(std::string_view property_name) {
  const std::string name = Regex::escape(property_name);
  std::string pattern = "(?s)<";
  pattern.append(name).append(">(.*?)</(?:").append(name).append("|");
  return pattern + with_prefix(R"re((?:{P})?\s*[Pp]arameter)>)re");
}

// ------------------------------------------------------------------------------ helpers

Properties tool_properties(const json::Value& parameters) {
  const json::Value* properties = parameters.find("properties");
  if (properties == nullptr || !properties->is_object()) return {};
  const json::Object& object = properties->object();
  if (object.empty()) return {};
  return Properties(&*object.begin(), object.size());
}

std::string normalize_schema_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    if (c != '_') kept += c;
  }
  return unicode::to_lowercase(kept);
}

std::optional<std::string> resolve_schema_name(std::string_view name, Properties properties) {
  for (const json::Member& property : properties) {
    if (property.key == name) return property.key;
  }
  const std::string normalized = normalize_schema_name(name);
  if (normalized == "cmd") {
    for (const json::Member& property : properties) {
      if (property.key == "command") return property.key;
    }
  }
  const json::Member* match = nullptr;
  for (const json::Member& property : properties) {
    if (normalize_schema_name(property.key) != normalized) continue;
    if (match != nullptr) return std::nullopt;
    match = &property;
  }
  if (match == nullptr) return std::nullopt;
  return match->key;
}

RepairedArg type_repaired_arg(std::string name, std::string value, StringFlag flag,
                              Properties properties) {
  const json::Value* type = nullptr;
  for (const json::Member& property : properties) {
    if (property.key == name) {
      type = property.value.find("type");
      break;
    }
  }
  bool is_candidate = false;
  if (type != nullptr && type->is_string()) {
    is_candidate = flag == StringFlag::kTrue ||
                   (flag == StringFlag::kUnspecified && type->string() == "string");
  } else {
    is_candidate = flag != StringFlag::kFalse;
  }
  const bool is_string = is_candidate || !json::parse(value).has_value();
  return RepairedArg{std::move(name), std::move(value), is_string};
}

ToolArg repaired_arg_to_tool_arg(const RepairedArg& arg) {
  return ToolArg{arg.name, arg.is_string ? dsml_string_value(arg.value)
                                         : stable_json::pythonize_json_separators(arg.value)};
}

InvokeTool repaired_call_to_invoke_tool(const RepairedToolCall& call) {
  StructuredToolCall structured{.name = call.name};
  structured.args.reserve(call.args.size());
  for (const RepairedArg& arg : call.args) structured.args.push_back(repaired_arg_to_tool_arg(arg));
  return InvokeTool::structured(std::move(structured));
}

std::optional<std::string> pick_tool_by_property_tags(std::span<const DeclaredToolSchema> tools,
                                                      std::string_view tail) {
  if (tools.empty()) return std::nullopt;
  std::size_t best = 0;
  std::size_t best_score = 0;
  std::string tag;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    std::size_t score = 0;
    for (const json::Member& property : tool_properties(tools[i].parameters)) {
      tag.assign("<").append(property.key).append(">");
      if (tail.find(tag) != std::string_view::npos) ++score;
    }
    if (i == 0 || score >= best_score) {
      best = i;
      best_score = score;
    }
  }
  if (best_score == 0) return std::nullopt;
  return tools[best].name;
}

// ------------------------------------------------------------------------------ the repair

std::optional<RepairedCompletion> recover_v4_tool_calls(
    std::string_view text, const V4Rules& rules, bool thinking,
    const std::optional<std::vector<DeclaredToolSchema>>& tools) {
  if (!text.ends_with(kEndOfSentenceText)) return std::nullopt;
  text.remove_suffix(kEndOfSentenceText.size());

  std::string_view reasoning;
  std::string_view rest = text;
  if (thinking) {
    const std::size_t end = text.find(kThinkClose);
    if (end == std::string_view::npos) return std::nullopt;
    reasoning = text.substr(0, end);
    rest = text.substr(end + kThinkClose.size());
  }

  const std::string opener = dsml_calls_opener(rules);
  const std::size_t block = rest.find(opener);
  if (block == std::string_view::npos) return std::nullopt;
  const std::string_view visible = rest.substr(0, block);
  const std::string_view tail = rest.substr(block + opener.size());

  std::optional<std::string> name = find_tool_name(tail, tools);
  if (!name) return std::nullopt;
  const json::Value* schema = find_tool(tools, *name);
  const Properties properties = schema != nullptr ? tool_properties(*schema) : Properties{};

  std::vector<RepairedArg> args = find_arguments(tail, properties);
  if (args.empty() && has_required_list(schema)) return std::nullopt;

  RepairedCompletion repaired{.thinking = std::string(unicode::trim_white_space(reasoning)),
                              .text = std::string(unicode::trim_white_space(visible))};
  repaired.tool_calls.push_back(RepairedToolCall{std::move(*name), std::move(args)});
  return repaired;
}

}  // namespace ossel::deepseek
