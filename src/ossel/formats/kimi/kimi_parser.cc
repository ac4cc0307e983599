// KimiParser: streaming of thinking and text per token, and one pass over the buffered turn at
// its end that builds the turn's messages (see the header for the grammar and the buffers).
#include "ossel/formats/kimi/kimi_parser.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "ossel/base/json.h"
#include "ossel/formats/kimi/kimi_format.h"
#include "ossel/formats/kimi/kimi_tools.h"

namespace ossel::kimi {
namespace {

// The channel text of every message the parser completes.
constexpr std::string_view kChannel = "main";

// The tool's name in a call id "functions.{name}:{n}"; any other id is the name itself.
std::string tool_name_of(const std::string& id) {
  // For example, "functions.get_weather:0" gives "get_weather", and "functions.a:b:1" gives "a".
  // An id without the prefix, or with no colon after it, is returned whole.
  if (!id.starts_with(kToolCallIdPrefix)) return id;
  const std::size_t colon = id.find(':', kToolCallIdPrefix.size());
  if (colon == std::string::npos) return id;
  // "functions.:0" yields an empty name.
  return id.substr(kToolCallIdPrefix.size(), colon - kToolCallIdPrefix.size());
}

}  // namespace

KimiParser::KimiParser(SharedTokenizer tokenizer, bool starts_in_thinking)
    : tokenizer_(std::move(tokenizer)), starts_in_thinking_(starts_in_thinking) {
  // This order must match the Marker enum, because markers_ is indexed by it. A name missing from
  // the vocabulary leaves an empty optional, which `is` never matches.
  constexpr std::string_view kNames[kMarkerCount] = {
      kImEnd,          kThinkStart,    kThinkEnd,              kToolSectionBegin,
      kToolSectionEnd, kToolCallBegin, kToolCallArgumentBegin, kToolCallEnd};
  for (int m = 0; m < kMarkerCount; ++m) markers_[m] = optional_special(*tokenizer_, kNames[m]);
  reset();
}

void KimiParser::reset() {
  turn_tokens_.clear();
  decoder_.reset();
  phase_ = starts_in_thinking_ ? Phase::kThinking : Phase::kText;
  header_sent_ = false;
  turn_closed_ = true;
}

ParseResult<void> KimiParser::feed(Rank token, std::vector<Update>& out) {
  // The first token of each turn sends the header, even when that token is im_end itself.
  turn_closed_ = false;
  if (!header_sent_) {
    header_sent_ = true;
    open_message(out, std::nullopt);
  }
  // im_end is never buffered, and it ends the turn from any phase, including an unclosed tool
  // section.
  if (is(token, kImEndMarker)) return end_turn(false, out);
  // The dropped token is not buffered, so parse_turn's thinking run does not contain it. Only the
  // turn's first token is checked.
  if (phase_ == Phase::kThinking && turn_tokens_.empty() && is(token, kThinkStartMarker)) {
    return {};  // the model repeated the opening marker of the prefix
  }
  turn_tokens_.push_back(token);
  switch (phase_) {
    case Phase::kThinking:
      // The </think> marker is buffered but not streamed; parse_turn later splits the thinking and
      // text runs at it.
      if (!is(token, kThinkEndMarker)) return stream(token, true, out);
      phase_ = Phase::kText;
      break;
    case Phase::kText:
      if (!is(token, kSectionBeginMarker)) return stream(token, false, out);
      phase_ = Phase::kToolSection;
      break;
    // Tool-section tokens are only buffered. parse_calls reads them when the turn ends.
    case Phase::kToolSection:
      return {};
  }
  // A marker ends the streamed run: nothing may be held back across it.
  if (auto done = decoder_.finish(); !done) return done;
  decoder_.reset();
  return {};
}

ParseResult<void> KimiParser::stream(Rank token, bool is_thinking, std::vector<Update>& out) {
  auto pushed = decoder_.push_token(*tokenizer_, token);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  // The decoder may hold a token back as a partial UTF-8 sequence, in which case no event is
  // emitted for it yet.
  if (!pushed->has_value() || (*pushed)->empty()) return {};
  StreamingContent chunk;
  if (is_thinking) {
    chunk.content = Thinking{std::move(**pushed)};
  } else {
    // Text sits at index 1 only when a thinking run precedes it at index 0.
    chunk.content_index = starts_in_thinking_ ? 1 : 0;
    chunk.content = Text{std::move(**pushed)};
  }
  out.emplace_back(std::move(chunk));
  return {};
}

ParseResult<void> KimiParser::end_turn(bool closed_by_finish, std::vector<Update>& out) {
  if (auto done = decoder_.finish(); !done) return done;
  // The state is reset only on success. After a failure the buffer is left as it was.
  if (auto parsed = parse_turn(turn_tokens_, closed_by_finish, out); !parsed) {
    return parsed;
  }
  reset();
  return {};
}

ParseResult<void> KimiParser::finish(std::vector<Update>& out) {
  // With nothing buffered, no messages are completed, not even an end-of-turn message; only the
  // state is reset.
  if (turn_tokens_.empty()) {
    reset();
    return {};
  }
  return end_turn(true, out);
}

std::size_t KimiParser::find(std::span<const Rank> tokens, std::size_t from, Marker marker) const {
  while (from < tokens.size() && !is(tokens[from], marker)) ++from;
  // Returns tokens.size() when the marker is absent, which callers compare against.
  return from;
}

ParseResult<void> KimiParser::parse_turn(std::span<const Rank> tokens,
                                                      bool closed_by_finish,
                                                      std::vector<Update>& out) const {
  // A decoded run becomes a message of `make` unless it is empty.
  auto complete_run = [&](std::span<const Rank> run, auto make) -> ParseResult<void> {
    // Each run is decoded whole, separately from the streamed text. An empty run, or one that
    // decodes to nothing, completes no message.
    ParseResult<std::string> text = decode_content_utf8(*tokenizer_, run);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!text->empty()) {
      out.emplace_back(model_message(make(std::move(*text)), std::string(kChannel)));
    }
    return {};
  };
  auto thinking = [](std::string t) { return Content(Thinking{std::move(t)}); };
  auto text = [](std::string t) { return Content(Text{std::move(t)}); };

  std::span<const Rank> rest = tokens;
  if (starts_in_thinking_) {
    const std::size_t think_end = find(rest, 0, kThinkEndMarker);
    if (auto done = complete_run(rest.first(think_end), thinking); !done) return done;
    // Without </think>, the whole turn is thinking, and any text or calls in it are never read.
    if (think_end == rest.size()) {
      out.emplace_back(end_sampling_message(closed_by_finish));
      return {};
    }
    rest = rest.subspan(think_end + 1);
  }
  const std::size_t section_begin = find(rest, 0, kSectionBeginMarker);
  if (auto done = complete_run(rest.first(section_begin), text); !done) return done;
  if (section_begin != rest.size()) {
    const std::size_t last = rest.size() - 1;
    // The section must end with the turn's last token, so any tokens after tool_calls_section_end
    // fail. For example, [begin, end] gives an empty body and zero calls, while a lone begin
    // fails.
    if (last == section_begin || !is(rest[last], kSectionEndMarker)) {
      return std::unexpected(parse_error("Kimi tool section did not close"));
    }
    const std::span<const Rank> body = rest.subspan(section_begin + 1, last - section_begin - 1);
    if (auto calls = parse_calls(body, out); !calls) return calls;
  }
  out.emplace_back(end_sampling_message(closed_by_finish));
  return {};
}

ParseResult<void> KimiParser::parse_calls(std::span<const Rank> body,
                                          std::vector<Update>& out) const {
  std::size_t p = 0;
  while (p < body.size()) {
    // Each call must start right where the previous one ended. Stray tokens, including an early
    // tool_calls_section_end, fail with their position in the body.
    if (!is(body[p], kCallBeginMarker)) {
      return std::unexpected(parse_error(fmt::format("expected Kimi tool call at token {}", p)));
    }
    const std::size_t end = find(body, p + 1, kCallEndMarker);
    if (end == body.size()) return std::unexpected(parse_error("Kimi tool call did not close"));
    // The search stops at this call's tool_call_end, so a later call's delimiter is never taken.
    const std::size_t delimiter = find(body.first(end), p + 1, kArgumentBeginMarker);
    if (delimiter == end) {
      return std::unexpected(parse_error("Kimi tool call has no argument delimiter"));
    }
    ParseResult<std::string> id =
        decode_content_utf8(*tokenizer_, body.subspan(p + 1, delimiter - p - 1));
    if (!id) return std::unexpected(std::move(id.error()));
    const std::span<const Rank> argument_tokens = body.subspan(delimiter + 1, end - delimiter - 1);
    ParseResult<std::string> arguments_text = decode_content_utf8(*tokenizer_, argument_tokens);
    if (!arguments_text) return std::unexpected(std::move(arguments_text.error()));
    std::expected<json::Value, json::Error> arguments = json::parse(*arguments_text);
    if (!arguments) {
      ParseError error =
          parse_error(fmt::format("invalid Kimi tool arguments: {}", arguments.error().text()));
      error.with_sampled_tokens(std::vector<Rank>(argument_tokens.begin(), argument_tokens.end()));
      return std::unexpected(std::move(error));
    }
    // Valid JSON that is not an object, such as "[]" or "3", fails here.
    const json::Object* members = arguments->as_object();
    if (members == nullptr) {
      return std::unexpected(parse_error("Kimi tool arguments must be a JSON object"));
    }
    InvokeTool call;
    // The name is taken from the id before the id is moved into the call; in the reverse order it
    // would be read from a moved-from string.
    call.name = tool_name_of(*id);
    call.args = tool_args_from_json(*members);
    call.tool_call_id = std::move(*id);
    out.emplace_back(model_message(std::move(call), std::string(kChannel)));
    p = end + 1;
  }
  return {};
}

}  // namespace ossel::kimi
