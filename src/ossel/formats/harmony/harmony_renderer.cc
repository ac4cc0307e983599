// The Harmony renderer: messages → turns (render_message_items) → pieces
// (render_conversation_items) → spans. SFT runs the shared assembly by actions; both of its
// renderings encode through the memoizing tokenizer it hands in, so the conversation before
// each action, rendered again for every action, is encoded once per distinct text.
#include "ossel/formats/harmony/harmony_renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <utility>

#include "ossel/base/debug_text.h"
#include "ossel/base/panic.h"
#include "ossel/base/stable_json.h"
#include "ossel/chat/sft.h"
#include "ossel/chat/span_encoding.h"
#include "ossel/chat/tool_schema.h"
#include "ossel/chat/validation.h"
#include "ossel/formats/harmony/harmony_parser.h"
#include "ossel/formats/harmony/harmony_tools.h"
#include "ossel/serial/serial.h"

namespace ossel::harmony {
namespace {

using PartKind = HarmonyPart::Kind;
using TurnKind = HarmonyTurn::Kind;

// A group of neighbouring messages, tool declarations left out.
using Group = std::span<const Message* const>;

// The largest of the messages' loss weights and 0.0; a NaN weight never wins.
float group_loss_weight(Group messages) {
  // Starting from 0.0 keeps the result at least 0.0: weights -1.0 and 0.5 give 0.5, and an empty
  // group gives 0.0.
  float largest = 0.0f;
  for (const Message* message : messages) {
    largest = larger_loss_weight(largest, message_loss_weight(*message));
  }
  return largest;
}

// The tool names recorded while building turns: by tool-call id, and the fallback name of the
// most recent model group (its one called name, if it called exactly one name).
struct ToolNames {
  std::unordered_map<std::string, std::string> by_call_id;
  std::optional<std::string> fallback;

  // The author's own name wins, then the tool-call id. The fallback is used only when the result
  // carries no call id at all. An id that is present but unknown fails, even when a fallback
  // exists.
  RenderResult<std::string> resolve(const Message& result) const {
    if (result.author.name.has_value()) return *result.author.name;
    // The pointer stays null when there is no metadata, so the absent-metadata and absent-id cases
    // both reach the fallback branch.
    const std::optional<std::string>* call_id =
        result.message_metadata.has_value() ? &result.message_metadata->tool_call_id : nullptr;
    if (call_id != nullptr && call_id->has_value()) {
      auto found = by_call_id.find(**call_id);
      if (found != by_call_id.end()) return found->second;
    } else if (fallback.has_value()) {
      return *fallback;
    }
    return std::unexpected(RenderError::other("Harmony tool result has no resolvable tool name"));
  }
};

// The arguments of a structured call as one object, compact and re-spaced ({"a": 1}). Each
// value is read as JSON; a repeated name keeps its first place and takes the last value.
RenderResult<std::string> tool_call_arguments(const InvokeTool& call) {
  json::Object arguments;
  // Reserving for every argument is only an upper bound: repeated names end up sharing one entry.
  arguments.reserve(call.args.size());
  for (const ToolArg& arg : call.args) {
    // Each argument value must itself be JSON text. The first value that fails to parse ends the
    // call with that error, and no partial object is returned.
    RenderResult<json::Value> value = parse_json_for_render(arg.value);
    if (!value) return std::unexpected(std::move(value.error()));
    arguments.insert_or_assign(arg.name, std::move(*value));
  }
  return stable_json::pythonize_json_separators(
      stable_json::to_string(json::Value(std::move(arguments))));
}

// Appends the content of one model message to the turn's parts.
RenderResult<void> append_model_content(const Content& content, std::vector<HarmonyPart>& parts,
                                        ToolNames& names) {
  // Neighbouring parts of the same kind merge. For example, Thinking "a", Thinking "b", Text "c"
  // give one analysis part "ab" and one final part "c". Tool calls never merge, because they are
  // pushed directly below.
  auto join_or_open = [&](PartKind kind, const std::string& value) {
    if (!parts.empty() && parts.back().kind == kind) {
      parts.back().text += value;
    } else {
      parts.push_back(HarmonyPart{kind, value, {}});
    }
  };
  if (const auto* thinking = content.get_if<Thinking>()) {
    join_or_open(PartKind::kAnalysis, thinking->text);
  } else if (const auto* answer = content.get_if<Text>()) {
    join_or_open(PartKind::kFinal, answer->text);
  } else if (const auto* call = content.get_if<InvokeTool>()) {
    // Only structured calls, with name and arguments, can be rendered; a call carrying raw text is
    // rejected.
    if (call->text.has_value()) {
      return std::unexpected(RenderError::unsupported_content_type(
          "Harmony cannot render text-form tool call " + debug_text::quoted(call->name)));
    }
    // Recording the id here lets a later tool result that carries this id resolve to this tool
    // name.
    if (call->tool_call_id.has_value()) names.by_call_id[*call->tool_call_id] = call->name;
    RenderResult<std::string> arguments = tool_call_arguments(*call);
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    parts.push_back(HarmonyPart{PartKind::kToolCall, std::move(*arguments), call->name});
  } else if (!content.is<ModelEndSampling>()) {
    return std::unexpected(RenderError::unsupported_content_type(
        fmt::format("Harmony cannot render {} in a model turn", serial::echoed_debug_text(content))));
  }
  return {};
}

// The texts of a user, system or tool group joined with nothing between; only Text and
// ToolError contents are allowed. `description` names the group in the error.
RenderResult<std::string> joined_text(Group group, std::string_view description) {
  std::string out;
  for (const Message* message : group) {
    // ToolError text is joined as plain text, just like Text. For example, "a" then an error "b"
    // gives "ab".
    if (const auto* value = message->content->get_if<Text>()) {
      out += value->text;
    } else if (const auto* error = message->content->get_if<ToolError>()) {
      out += error->text;
    } else {
      return std::unexpected(RenderError::unsupported_content_type(
          fmt::format("Harmony cannot render {} as {}", serial::echoed_debug_text(*message->content),
                      description)));
    }
  }
  return out;
}

// Emits the segments of one assistant turn (see render_conversation_items).
class AssistantWriter {
 public:
  explicit AssistantWriter(std::vector<RenderPiece>& out) : out_(out) {}

  void write(const HarmonyTurn& turn, bool last_cont, bool keep_analysis) {
    // A turn that holds a call sends its final text to the commentary channel, so that text cannot
    // stand as the turn's final answer.
    const bool has_call = turn.has_tool_call();
    std::vector<const HarmonyPart*> segments;
    segments.reserve(turn.parts.size() + 1);
    bool has_final = false;
    for (const HarmonyPart& part : turn.parts) {
      // Dropped analysis parts produce no segment at all, not even an empty one.
      if (part.kind == PartKind::kAnalysis && !keep_analysis) continue;
      segments.push_back(&part);
      has_final = has_final || (part.kind == PartKind::kFinal && !has_call);
    }
    static const HarmonyPart kEmptyFinal{PartKind::kFinal, "", ""};
    // A turn with neither a call nor final text still ends on the final channel. For example, a
    // turn with only Thinking, and its analysis dropped, renders as one message with empty final
    // text.
    if (!has_call && !has_final) segments.push_back(&kEmptyFinal);
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const HarmonyPart& part = *segments[k];
      write_header(part, last_cont);
      out_.push_back(special_item(kChannel));
      out_.push_back(text_item(channel_of(part.kind, has_call)));
      out_.push_back(special_item(kMessage));
      out_.push_back(text_item(part.text));
      // A tool call always closes with call. Any other segment closes with end, except the last
      // segment of the continued turn, which closes with return so that it ends the sampled turn.
      if (part.kind == PartKind::kToolCall) {
        out_.push_back(special_item(kCall));
      } else {
        out_.push_back(special_item(last_cont && k + 1 == segments.size() ? kReturn : kEnd));
      }
    }
  }

 private:
  // Final text moves to the commentary channel when the turn also calls a tool.
  static std::string_view channel_of(PartKind kind, bool has_call) {
    switch (kind) {
      case PartKind::kAnalysis:
        return kAnalysisChannel;
      case PartKind::kFinal:
        return has_call ? kCommentaryChannel : kFinalChannel;
      case PartKind::kCommentary:
        return kCommentaryChannel;
      case PartKind::kToolCall:
        return kToolCallChannel;
    }
    // Reached only for a value outside the enum.
    return kFinalChannel;
  }

  // start "assistant" (or "assistant to=functions.NAME"); the first segment of the continued
  // turn continues the generation prefix instead.
  void write_header(const HarmonyPart& part, bool last_cont) {
    // emitted_any_ spans every turn this writer has written, so the prefix is continued only when
    // the continued turn is also the first assistant turn written.
    const bool continues_prefix = last_cont && !emitted_any_;
    emitted_any_ = true;
    const bool is_call = part.kind == PartKind::kToolCall;
    if (continues_prefix) {
      // The prefix already wrote start "assistant". A plain segment therefore writes no header,
      // and a call adds only its recipient text after that prefix.
      if (is_call) out_.push_back(text_item(fmt::format(kToolCallContinuationFormat, part.name)));
      return;
    }
    out_.push_back(special_item(kStart));
    out_.push_back(is_call ? text_item(fmt::format(kToolCallHeaderFormat, part.name))
                           : text_item(kAssistantRole));
  }

  std::vector<RenderPiece>& out_;
  bool emitted_any_ = false;
};

// The position of the last assistant turn without a tool call, if any.
std::optional<std::size_t> last_tool_less_turn(std::span<const HarmonyTurn> turns) {
  // The `j-- > 0` form counts down without underflow and returns nothing for an empty span.
  for (std::size_t j = turns.size(); j-- > 0;) {
    if (turns[j].kind == TurnKind::kAssistant && !turns[j].has_tool_call()) return j;
  }
  return std::nullopt;
}

// The message is written without a channel: start, header, message, body, end.
void append_message(std::vector<RenderPiece>& out, std::string header, std::string body) {
  out.push_back(special_item(kStart));
  out.push_back(RenderPiece::text(std::move(header)));
  out.push_back(special_item(kMessage));
  out.push_back(RenderPiece::text(std::move(body)));
  out.push_back(special_item(kEnd));
}

RenderResult<std::vector<Span>> encode(const ChatTokenizer& tokenizer,
                                       RenderResult<std::vector<RenderPiece>> pieces) {
  // A rendering error passes through unchanged, so callers can chain rendering and encoding in one
  // expression.
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return encode_text_pieces(tokenizer, *pieces);
}

// Both generation_prefix and the SFT prompt use these same pieces, so a prompt always ends exactly
// where sampling starts.
std::vector<RenderPiece> generation_prefix_items() { return {special_item(kStart), text_item(kAssistantRole)}; }

}  // namespace

bool HarmonyTurn::has_tool_call() const {
  return std::any_of(parts.begin(), parts.end(),
                     [](const HarmonyPart& part) { return part.kind == PartKind::kToolCall; });
}

RenderResult<ReasoningEffort> parse_harmony_reasoning_effort(std::string_view text) {
  // The comparison is an exact, case-sensitive match against each row of the table.
  for (const ReasoningEffortRow& row : kReasoningEfforts) {
    if (row.name == text) return row.effort;
  }
  return std::unexpected(RenderError::other(
      "Harmony reasoning effort must be low, medium, or high; got " + debug_text::quoted(text)));
}

std::string today_local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r is the reentrant form, which matters because renderers may run on many threads.
  localtime_r(&now, &local);
  char buffer[32];
  // If strftime does not fit the buffer it returns 0, which gives an empty string; create then
  // rejects that as an empty date.
  const std::size_t length = std::strftime(buffer, sizeof buffer, kCurrentDateFormat, &local);
  return std::string(buffer, length);
}

RenderResult<GptOssRenderer> GptOssRenderer::create(SharedTokenizer tokenizer,
                                                    ReasoningEffort effort,
                                                    std::optional<std::string> current_date,
                                                    std::optional<std::string> model_identity) {
  std::string date = current_date.has_value() ? std::move(*current_date) : today_local_date();
  // The emptiness check applies both to a given date and to a computed one.
  if (date.empty()) return std::unexpected(RenderError::other("Harmony current_date must not be empty"));
  return GptOssRenderer(std::move(tokenizer), effort, std::move(date), std::move(model_identity));
}

RenderResult<GptOssRenderer> make_model_renderer(SharedTokenizer tokenizer,
                                                 std::string_view effort,
                                                 std::optional<std::string> current_date,
                                                 std::optional<std::string> model_identity) {
  // The effort is parsed first, so a bad effort is reported even when the date is also bad.
  RenderResult<ReasoningEffort> level = parse_harmony_reasoning_effort(effort);
  if (!level) return std::unexpected(std::move(level.error()));
  return GptOssRenderer::create(std::move(tokenizer), *level, std::move(current_date),
                                std::move(model_identity));
}

// ------------------------------------------------------------------------------------ turns

RenderResult<HarmonyItems> GptOssRenderer::render_message_items(
    std::span<const Message> messages) const {
  // The messages that take part, without tool declarations, cut into groups.
  std::vector<const Message*> kept;
  kept.reserve(messages.size());
  for (const Message& message : messages) {
    // Tool declarations are dropped before grouping, so a declaration between two messages of the
    // same author kind does not split their group.
    if (!message.content->is<ToolDeclareJson>()) kept.push_back(&message);
  }
  HarmonyItems items;
  ToolNames names;
  std::size_t begin = 0;
  while (begin < kept.size()) {
    const AuthorKind kind = kept[begin]->author.kind;
    std::size_t end = begin + 1;
    // Tool results never join, so each result becomes its own turn. For example, user, user,
    // model, tool, tool gives the groups [user user], [model], [tool], [tool].
    if (kind != AuthorKind::kTool) {
      while (end < kept.size() && kept[end]->author.kind == kind) ++end;
    }
    const Group group(kept.data() + begin, end - begin);
    switch (kind) {
      case AuthorKind::kUser: {
        RenderResult<std::string> value = joined_text(group, "user text");
        if (!value) return std::unexpected(std::move(value.error()));
        items.turns.push_back(HarmonyTurn{TurnKind::kUser, std::move(*value), {}, {}, 0.0f});
        break;
      }
      case AuthorKind::kSystem: {
        // The position counts only kept messages, so declarations placed before the system message
        // do not make it late. A second system group always fails, because neighbouring system
        // messages have already joined into the first.
        if (begin != 0) {
          return std::unexpected(
              RenderError::other("Harmony takes a system message only as the first message"));
        }
        RenderResult<std::string> value = joined_text(group, "system instructions");
        if (!value) return std::unexpected(std::move(value.error()));
        items.system_instructions = std::move(*value);
        break;
      }
      case AuthorKind::kTool: {
        // The group holds exactly one message here, because tool results never join.
        RenderResult<std::string> tool_name = names.resolve(*group.front());
        if (!tool_name) return std::unexpected(std::move(tool_name.error()));
        RenderResult<std::string> value = joined_text(group, "tool result");
        if (!value) return std::unexpected(std::move(value.error()));
        items.turns.push_back(
            HarmonyTurn{TurnKind::kToolResult, std::move(*value), std::move(*tool_name), {}, 0.0f});
        break;
      }
      case AuthorKind::kModel: {
        // The turn's weight is the group's largest message weight; the SFT action reads it later.
        HarmonyTurn turn{TurnKind::kAssistant, {}, {}, {}, group_loss_weight(group)};
        for (const Message* message : group) {
          RenderResult<void> appended = append_model_content(*message->content, turn.parts, names);
          if (!appended) return std::unexpected(std::move(appended.error()));
        }
        // The fallback describes only the most recent model group. For example, calls f, f give
        // "f"; calls f, g give none; a group with no calls clears any earlier fallback.
        names.fallback.reset();
        for (const HarmonyPart& part : turn.parts) {
          if (part.kind != PartKind::kToolCall) continue;
          if (!names.fallback.has_value()) {
            names.fallback = part.name;
          } else if (*names.fallback != part.name) {
            names.fallback.reset();
            break;
          }
        }
        items.turns.push_back(std::move(turn));
        break;
      }
    }
    begin = end;
  }
  return items;
}

// ----------------------------------------------------------------------------------- pieces

std::string GptOssRenderer::system_text(bool has_tools) const {
  std::string out = fmt::format(
      kSystemTextFormat, model_identity_.has_value() ? *model_identity_ : kDefaultModelIdentity,
      kKnowledgeCutoff, current_date_, as_str(reasoning_effort_), kChannelRule);
  if (has_tools) out += kToolsRule;
  return out;
}

RenderResult<std::vector<RenderPiece>> GptOssRenderer::render_conversation_items(
    std::span<const Message> messages, bool continuation) const {
  // Declarations anywhere in the conversation count, not only those at the start.
  const std::vector<ToolSpecJson> tools = collect_declared_tool_specs(messages);
  RenderResult<HarmonyItems> items = render_message_items(messages);
  if (!items) return std::unexpected(std::move(items.error()));
  const std::vector<HarmonyTurn>& turns = items->turns;

  std::vector<RenderPiece> out;
  // The reserve is only a size estimate; the vector grows if more pieces are pushed.
  out.reserve(8 + turns.size() * 8);
  // A continuation is a fragment that follows an already rendered prompt, so the system and
  // developer messages are left out.
  if (!continuation) {
    append_message(out, std::string(kSystemRole), system_text(!tools.empty()));
    std::string developer;
    const std::optional<std::string>& instructions = items->system_instructions;
    // Empty instructions add neither the heading nor the closing text.
    if (instructions.has_value() && !instructions->empty()) {
      developer += kInstructionsHeading;
      developer += *instructions;
      developer += kInstructionsEnd;
    }
    if (!tools.empty()) {
      RenderResult<std::string> tool_namespace = render_harmony_tool_namespace(tools);
      if (!tool_namespace) return std::unexpected(std::move(tool_namespace.error()));
      developer += kToolsHeading;
      developer += *tool_namespace;
    }
    // The developer message appears only when there are instructions or tools.
    if (!developer.empty()) append_message(out, std::string(kDeveloperRole), std::move(developer));
  }

  const std::optional<std::size_t> tool_less = last_tool_less_turn(turns);
  AssistantWriter assistant(out);
  for (std::size_t j = 0; j < turns.size(); ++j) {
    const HarmonyTurn& turn = turns[j];
    switch (turn.kind) {
      case TurnKind::kUser:
        append_message(out, std::string(kUserRole), turn.text);
        break;
      case TurnKind::kToolResult:
        out.push_back(special_item(kStart));
        out.push_back(RenderPiece::text(fmt::format(kToolResultHeaderFormat, turn.tool_name)));
        out.push_back(special_item(kChannel));
        out.push_back(text_item(kCommentaryChannel));
        out.push_back(special_item(kMessage));
        // The result body is sent as a JSON string literal. For example, text ok becomes "ok" with
        // its quotes, and inner quotes are escaped.
        out.push_back(RenderPiece::text(json::quote(turn.text)));
        out.push_back(special_item(kEnd));
        break;
      case TurnKind::kAssistant: {
        const bool last_cont = continuation && j + 1 == turns.size();
        // Analysis survives in the continued last turn, and in call turns that come after the last
        // tool-less assistant turn. For example, in user, A(final) at 1, user, A(call) at 3, tool,
        // the call turn keeps its analysis because 3 > 1, while A(final) loses its own.
        const bool keep_analysis =
            last_cont || (turn.has_tool_call() && (!tool_less.has_value() || j > *tool_less));
        assistant.write(turn, last_cont, keep_analysis);
        break;
      }
    }
  }
  return out;
}

// ------------------------------------------------------------------------ ChatRenderer slots

RenderResult<std::vector<Span>> GptOssRenderer::render_with(const ChatTokenizer& tokenizer,
                                                            std::span<const Message> messages) const {
  // No validation happens here, matching render.
  return encode(tokenizer, render_conversation_items(messages, false));
}

RenderResult<std::vector<Span>> GptOssRenderer::render(std::span<const Message> messages) const {
  return render_with(*tokenizer_, messages);
}

RenderResult<std::vector<Span>> GptOssRenderer::render_prompt_for_sft(
    const ChatTokenizer& tokenizer, std::span<const Message> messages) const {
  // The SFT prompt is validated first, so invalid conversations fail before any rendering work.
  if (RenderResult<void> valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  RenderResult<std::vector<RenderPiece>> pieces = render_conversation_items(messages, false);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  // The prompt ends at start "assistant", which is what the action's first segment continues from.
  std::vector<RenderPiece> prefix = generation_prefix_items();
  std::move(prefix.begin(), prefix.end(), std::back_inserter(*pieces));
  return encode(tokenizer, std::move(pieces));
}

RenderResult<std::vector<Span>> GptOssRenderer::generation_prefix() const {
  return encode(*tokenizer_, generation_prefix_items());
}

ParserResult GptOssRenderer::create_parser() const {
  // The inner parser shares this renderer's tokenizer pointer.
  return std::make_unique<CompletionParser>(std::make_unique<HarmonyParser>(tokenizer_));
}

std::array<Rank, 3> GptOssRenderer::harmony_special_token() const {
  std::array<Rank, 3> ids{};
  // Ids follow the order of kStopTokens, and a missing token panics rather than returning an
  // error.
  for (std::size_t i = 0; i < kStopTokens.size(); ++i) {
    TokenizerResult<Rank> id = tokenizer_->encode_special(kStopTokens[i]);
    if (!id) panic("Harmony token exists: " + id.error().debug_string());
    ids[i] = *id;
  }
  return ids;
}

StopCondition GptOssRenderer::stop() const {
  const std::array<Rank, 3> ids = harmony_special_token();
  return StopCondition::token_ids({ids.begin(), ids.end()});
}

bool GptOssRenderer::is_trainable(const Message& message) const {
  // Trainability depends only on the message, through the shared 32-bit weight rule; nothing here
  // is specific to Harmony.
  return is_trainable_by_f32_weight(message);
}

RenderResult<std::vector<TrainingExample>> GptOssRenderer::render_for_sft(
    std::span<const Message> messages) const {
  const SftPromptRendering prompt = [this](const ChatTokenizer& tokenizer,
                                           std::span<const Message> prefix) {
    return render_prompt_for_sft(tokenizer, prefix);
  };
  const SftActionRendering action =
      [this](const ChatTokenizer& tokenizer, std::span<const Message> conversation,
             ActionRun run) -> RenderResult<RenderedAction> {
    // Only the run's own messages are rendered, so a tool result mentioned inside the run must be
    // resolvable from the run alone.
    const std::span<const Message> run_messages = conversation.subspan(run.start, run.end - run.start);
    RenderResult<HarmonyItems> items = render_message_items(run_messages);
    if (!items) return std::unexpected(std::move(items.error()));
    // The weight comes from the first assistant turn of the run, or is 0.0 if the run has none.
    float weight = 0.0f;
    for (const HarmonyTurn& turn : items->turns) {
      if (turn.kind != TurnKind::kAssistant) continue;
      weight = turn.weight;
      break;
    }
    RenderResult<std::vector<Span>> spans =
        encode(tokenizer, render_conversation_items(run_messages, true));
    if (!spans) return std::unexpected(std::move(spans.error()));
    // Every action token gets that one weight, header and control tokens included.
    const std::uint64_t count = total_token_count(*spans);
    return RenderedAction{std::move(*spans), std::vector<float>(count, weight)};
  };
  // Every run of trainable messages becomes an action, each with its own prompt.
  return render_sft_by_actions(*this, messages, ActionSelection::kAllRuns, prompt, action);
}

}  // namespace ossel::harmony
