// The event recorder of parser tests: the events a format parser emits for sampled ids, one
// line each, so that a test compares a whole event stream with one list.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ossel/chat/response_parser.h"
#include "support/sampled.h"

namespace ossel::testing {

// The events of feeding `ids` and finishing, straight from the format parser (no stream checks),
// with runs of AppendContent of one block joined into one: "new", "append:I:thinking:T",
// "append:I:text:T", and the summary (sampled.h) of every Complete, whose channel text is
// `channel`. An error ends the list with "error:MESSAGE".
inline std::vector<std::string> events(ResponseParser& parser, const std::vector<Rank>& ids,
                                       std::string_view channel = "") {
  std::vector<Update> out;
  std::vector<std::string> seen;
  auto record = [&](const ParseResult<void>& step) {
    for (const Update& update : out) {
      if (update.new_message() != nullptr) {
        seen.push_back("new");
      } else if (const StreamingContent* chunk = update.append_content()) {
        const bool is_thinking = std::holds_alternative<Thinking>(chunk->content.as_variant());
        const std::string head = "append:" + std::to_string(chunk->content_index) +
                                 (is_thinking ? ":thinking:" : ":text:");
        if (!seen.empty() && seen.back().starts_with(head)) {
          seen.back() += chunk->content.text();
        } else {
          seen.push_back(head + chunk->content.text());
        }
      } else {
        seen.push_back(summary(*update.complete(), channel));
      }
    }
    out.clear();
    if (!step) seen.push_back("error:" + step.error().message());
    return step.has_value();
  };
  for (Rank id : ids) {
    if (!record(parser.feed(id, out))) return seen;
  }
  record(parser.finish(out));
  return seen;
}

}  // namespace ossel::testing
