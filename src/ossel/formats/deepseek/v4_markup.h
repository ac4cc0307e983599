// The DSML tool-call markup of DeepSeek V4 and V4.1, shared by the V4 renderer (which writes
// it), the V4 response parser (which reads it back) and the tool-call repair (which salvages
// almost-right markup): the prefix, the two tag sets as rows of one rules table, the block
// layout, the six marker texts, the JSON form of a string-flagged value and the record of a
// declared tool on the parsing side.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/formats/deepseek/deepseek_format.h"

namespace ossel::deepseek {

// The DSML prefix (U+FF5C, "DSML", U+FF5C; 10 bytes). In token sequences it is the special
// token of that bare name; every other character of the markup is ordinary text.
inline constexpr std::string_view kDsmlPrefix = "\xEF\xBD\x9C" "DSML" "\xEF\xBD\x9C";

// ---- Special tokens by bare name: the family's (begin_of_sentence, end_of_sentence, User,
// Assistant, <think>, </think>; deepseek_format.h) and V4.1's System.
inline constexpr std::string_view kSystem = "System";

// The end-of-sentence token as it decodes (27 bytes, U+FF5C bars and U+2581 blanks).
inline constexpr std::string_view kEndOfSentenceText =
    "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";

// The rules of one DeepSeek V4 format. Renderer, parser and repair ask a row what to do; the
// tag set number exists for the parser's and the renderer's fields and for tests.
struct V4Rules {
  std::uint8_t tag_set;
  std::string_view format_name;
  // Tag names (tag set 1's begin with a blank, which is part of the name).
  std::string_view calls_tag;
  std::string_view invoke_tag;
  std::string_view parameter_tag;
  // The tokenizer has the special "System": thinking-mode prompts open with it before the
  // effort text, system turns begin with it, and declared tools without a system message are
  // written after it.
  bool writes_system_token;
  // User messages merge only when their message ids agree; tool results merge when message
  // id and tool_call_id agree (otherwise: user messages always merge, tool results never).
  bool merges_entries_by_id;
  // Tool results are written in the order of the latest model turn's calls.
  bool orders_tool_results;
  // A system turn after the first position counts as a user turn (it is followed by the
  // model-turn opener and can be the last user turn).
  bool later_system_turn_is_user_turn;
};

inline constexpr V4Rules kV4Rules{
    .tag_set = 0,
    .format_name = "DeepSeek V4",
    .calls_tag = "tool_calls",
    .invoke_tag = "invoke",
    .parameter_tag = "parameter",
    .writes_system_token = false,
    .merges_entries_by_id = false,
    .orders_tool_results = false,
    .later_system_turn_is_user_turn = false,
};
inline constexpr V4Rules kV41Rules{
    .tag_set = 1,
    .format_name = "DeepSeek V4.1",
    .calls_tag = " calls",
    .invoke_tag = " invoke",
    .parameter_tag = " parameter",
    .writes_system_token = true,
    .merges_entries_by_id = true,
    .orders_tool_results = true,
    .later_system_turn_is_user_turn = true,
};

// The rules of a tag set (0 V4, 1 V4.1); any other number is tag set 1, as the renderer and
// parser fields only ever hold 0 or 1.
inline const V4Rules& v4_rules(std::uint8_t tag_set) {
  return tag_set == 0 ? kV4Rules : kV41Rules;
}

// The six marker texts by which the parser finds the parts of a block.
struct DsmlMarkers {
  std::string tool_calls_open;   // "\n\n<" P T ">\n"
  std::string tool_calls_close;  // "\n</" P T ">"
  std::string invoke_open;       // "<" P I " name=\""
  std::string invoke_close;      // "\n</" P I ">"
  std::string parameter_open;    // "<" P R " name=\""
  std::string parameter_close;   // "</" P R ">"

  static DsmlMarkers of(const V4Rules& rules);
};

// "<" P T: the start of a block as the repair looks for it (no ">").
std::string dsml_calls_opener(const V4Rules& rules);

// One argument as the block writes it: name, whether the value is a string's content
// (string="true") or JSON text (string="false"), and the value text.
struct DsmlArg {
  std::string_view name;
  bool is_string = false;
  std::string value;
};
struct DsmlCall {
  std::string_view name;
  std::vector<DsmlArg> args;
};

// Writes the tool-call block of `calls` in the layout:
//   "\n\n<" P T ">\n", then per call ("\n" before all but the first)
//   "<" P I " name=\"" NAME "\">\n", its arguments ("\n" between two)
//   "<" P R " name=\"" ARG "\" string=\"" FLAG "\">" VALUE "</" P R ">", then "\n</" P I ">";
//   after the last call "\n</" P T ">".
// Names and values are written unchanged. `sink.prefix()` writes P and `sink.text(view)` any
// other piece, so the renderer writes P as its special token and a text sink as "｜DSML｜".
template <class Sink>
void write_dsml_block(const V4Rules& rules, std::span<const DsmlCall> calls, Sink& sink) {
  const auto tag = [&](std::string_view before, std::string_view name, std::string_view after) {
    sink.text(before);
    sink.prefix();
    sink.text(name);
    sink.text(after);
  };
  tag("\n\n<", rules.calls_tag, ">\n");
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const DsmlCall& call = calls[c];
    tag(c == 0 ? "<" : "\n<", rules.invoke_tag, " name=\"");
    sink.text(call.name);
    sink.text("\">\n");
    for (std::size_t a = 0; a < call.args.size(); ++a) {
      const DsmlArg& arg = call.args[a];
      tag(a == 0 ? "<" : "\n<", rules.parameter_tag, " name=\"");
      sink.text(arg.name);
      sink.text(arg.is_string ? "\" string=\"true\">" : "\" string=\"false\">");
      sink.text(arg.value);
      tag("</", rules.parameter_tag, ">");
    }
    tag("\n</", rules.invoke_tag, ">");
  }
  tag("\n</", rules.calls_tag, ">");
}

// The block as text, the prefix spelled out.
std::string dsml_block_text(const V4Rules& rules, std::span<const DsmlCall> calls);

// A string-flagged raw value as an argument's JSON text: a JSON string literal with `"` and
// `\` escaped, \b \t \n \f \r, \u00xx (lower case) for the other characters below U+0020 and
// everything else unchanged.
std::string dsml_string_value(std::string_view raw);

// One tool declared in the prompt, as the parser and the repair receive it.
struct DeclaredToolSchema {
  std::string name;
  json::Value parameters;
};

}  // namespace ossel::deepseek
