// The DeepSeek V3, R1 and V3.1 renderer: the two message layouts, the two tool-call grammars,
// the generation prefix and its rule, completion prompts, next messages and the training
// actions of the shared SFT assembly.
//
// Every text a grammar step names is encoded on its own (never joined with a neighbouring
// text before encoding), so the token boundaries are those of the models' own templates,
// which tokenize each piece apart. A TokenWriter gathers the ids of one message and cuts them
// into a span at the message's end.
#include "ossel/formats/deepseek/deepseek_renderer.h"

#include <string>
#include <utility>

#include "ossel/base/json.h"
#include "ossel/base/panic.h"
#include "ossel/chat/sft.h"
#include "ossel/chat/validation.h"
#include "ossel/formats/deepseek/deepseek_parser.h"
#include "ossel/serial/serial.h"

namespace ossel::deepseek {
namespace {

// Writes special tokens and texts as ids, one run of ids per cut (a message's). The first
// tokenizer failure is kept (EncodingError with the tokenizer error's text) and every later
// write does nothing, so a message is written without a check after each piece; `finish` and
// `finish_runs` report the error.
class TokenWriter {
 public:
  explicit TokenWriter(const ChatTokenizer& tokenizer) : tokenizer_(tokenizer) {}

  void special(std::string_view name) {
    if (error_.has_value()) return;
    auto id = tokenizer_.encode_special(name);
    if (!id) return fail(id.error());
    ids_.push_back(*id);
  }
  void text(std::string_view text) {
    if (error_.has_value() || text.empty()) return;
    auto ids = tokenizer_.encode_ordinary(text);
    if (!ids) return fail(ids.error());
    ids_.insert(ids_.end(), ids->begin(), ids->end());
  }
  // The ids written since the last cut become one run (possibly empty).
  void cut() {
    runs_.push_back(std::move(ids_));
    ids_.clear();
  }
  // One span per run that holds ids (after a last cut), or the first failure.
  RenderResult<std::vector<Span>> finish() && {
    if (error_.has_value()) return std::unexpected(std::move(*error_));
    cut();
    std::vector<Span> spans;
    for (std::vector<Rank>& run : runs_) {
      if (!run.empty()) spans.push_back(Span::text(std::move(run)));
    }
    return spans;
  }
  // The runs, one per cut, or the first failure.
  RenderResult<std::vector<std::vector<Rank>>> finish_runs() && {
    if (error_.has_value()) return std::unexpected(std::move(*error_));
    return std::move(runs_);
  }

 private:
  void fail(const TokenizerError& error) {
    error_ = RenderError::encoding_error(error.to_string());
  }

  const ChatTokenizer& tokenizer_;
  std::vector<Rank> ids_;
  std::vector<std::vector<Rank>> runs_;
  std::optional<RenderError> error_;
};

RenderError unsupported(const Content& content) {
  return RenderError::unsupported_content_type("unsupported content type: " +
                                               serial::echoed_debug_text(content));
}

bool is_call(const Message& message) { return message.content->is<InvokeTool>(); }
bool is_kind(const Message* message, AuthorKind kind) {
  return message != nullptr && message->author.kind == kind;
}
// Not a system message, and content neither end-of-sampling nor thinking: the messages the
// prefix rule and the V3.1 layout look at.
bool counts_for_prefix(const Message& message) {
  return message.author.kind != AuthorKind::kSystem &&
         !message.content->is<ModelEndSampling>() && !message.content->is<Thinking>();
}

// The arguments text: {"name": value, ...} with each name a JSON string and each value text
// as it stands.
std::string arguments_text(const std::vector<ToolArg>& args) {
  std::string out = "{";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ", ";
    json::append_quoted(out, args[i].name);
    out += ": ";
    out += args[i].value;
  }
  out += "}";
  return out;
}

// A think block: <think> (left out with `omit_open`), the text, </think>; all ordinary text
// ("<think>" + text + "</think>", one encode) when either think special is missing.
void render_think_block(TokenWriter& writer, const ChatTokenizer& tokenizer,
                        std::string_view text, bool omit_open) {
  if (tokenizer.encode_special(kThinkOpen) && tokenizer.encode_special(kThinkClose)) {
    if (!omit_open) writer.special(kThinkOpen);
    writer.text(text);
    writer.special(kThinkClose);
    return;
  }
  std::string joined(omit_open ? "" : kThinkOpen);
  joined += text;
  joined += kThinkClose;
  writer.text(joined);
}

// One tool call in the variant's grammar. `first`: it opens its group; `last`: it closes it.
// A call held as raw text is refused.
RenderResult<void> render_tool_calls(TokenWriter& writer, CallGrammar grammar,
                                     const Content& content, bool first, bool last) {
  const InvokeTool& call = *content.get_if<InvokeTool>();
  if (call.text.has_value()) return std::unexpected(unsupported(content));
  if (grammar == CallGrammar::kFenced) {
    if (first) {
      writer.special(kToolCallsBegin);
    } else {
      writer.text(kCallSeparator);
    }
    writer.special(kToolCallBegin);
    writer.text(kFunctionType);
    writer.special(kToolSep);
    std::string body = call.name;
    body += '\n';
    body += kFenceOpen;
    body += arguments_text(call.args);
    body += kFenceClose;
    writer.text(body);
  } else {
    if (first) writer.special(kToolCallsBegin);
    writer.special(kToolCallBegin);
    writer.text(call.name);
    writer.special(kToolSep);
    writer.text(arguments_text(call.args));
  }
  writer.special(kToolCallEnd);
  if (last) {
    writer.special(kToolCallsEnd);
    writer.special(kEndOfSentence);
  }
  return {};
}

// A user, model or system message of the message-span layout (and of V3 and R1 actions).
// Returns whether it wrote tokens.
RenderResult<bool> render_plain_message(TokenWriter& writer, const Message& message,
                                        bool suppress_assistant) {
  const Content& content = *message.content;
  if (content.is<ModelEndSampling>() || content.is<Thinking>()) return false;
  const Text* text = content.get_if<Text>();
  if (text == nullptr) return std::unexpected(unsupported(content));
  switch (message.author.kind) {
    case AuthorKind::kUser:
      writer.special(kUser);
      writer.text(text->text);
      break;
    case AuthorKind::kModel:
      if (!suppress_assistant) writer.special(kAssistant);
      writer.text(text->text);
      writer.special(kEndOfSentence);
      break;
    case AuthorKind::kSystem:
    case AuthorKind::kTool:
      writer.text(text->text);
      break;
  }
  return true;
}

// Whether some message of the model run starting at `index` (the consecutive model messages
// from it on) is a tool call.
bool run_has_call(std::span<const Message> messages, std::size_t index) {
  for (std::size_t j = index; j < messages.size(); ++j) {
    if (messages[j].author.kind != AuthorKind::kModel) return false;
    if (is_call(messages[j])) return true;
  }
  return false;
}

// Message-span layout (V3, R1): messages[from, end) of the list `messages`, one cut each.
RenderResult<void> write_message_spans(TokenWriter& writer, const ChatTokenizer& tokenizer,
                                       const Rules& rules, std::span<const Message> messages,
                                       std::size_t from) {
  for (std::size_t i = from; i < messages.size(); ++i) {
    const Message& message = messages[i];
    const Message* previous = i > 0 ? &messages[i - 1] : nullptr;
    const Message* next = i + 1 < messages.size() ? &messages[i + 1] : nullptr;
    const Content& content = *message.content;
    const bool turn_start = message.author.kind == AuthorKind::kModel &&
                            (previous == nullptr || is_kind(previous, AuthorKind::kUser) ||
                             is_kind(previous, AuthorKind::kSystem));
    if (const auto* thinking = content.get_if<Thinking>()) {
      // The thinking of a turn without tool calls is dropped from history.
      if (run_has_call(messages, i)) {
        if (turn_start) writer.special(kAssistant);
        render_think_block(writer, tokenizer, thinking->text, false);
      }
    } else if (is_call(message)) {
      if (turn_start) writer.special(kAssistant);
      const bool first = previous == nullptr || !is_call(*previous);
      const bool last = next == nullptr || !is_call(*next);
      if (auto ok = render_tool_calls(writer, rules.call_grammar, content, first, last); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    } else if (message.author.kind == AuthorKind::kTool && content.is<Text>()) {
      if (!is_kind(previous, AuthorKind::kTool)) {
        writer.special(kToolOutputsBegin);
      } else {
        writer.text(rules.output_separator);
      }
      writer.special(kToolOutputBegin);
      writer.text(content.get_if<Text>()->text);
      writer.special(kToolOutputEnd);
      if (!is_kind(next, AuthorKind::kTool)) writer.special(kToolOutputsEnd);
    } else {
      const bool after_tool = is_kind(previous, AuthorKind::kTool);
      if (auto wrote = render_plain_message(writer, message, after_tool); !wrote) {
        return std::unexpected(std::move(wrote.error()));
      }
    }
    writer.cut();
  }
  return {};
}

// The gathered-system layout's leading text: every system text of `messages`, joined.
RenderResult<std::string> gathered_system_text(std::span<const Message> messages) {
  std::string system_text;
  bool any_system = false;
  for (const Message& message : messages) {
    if (message.author.kind != AuthorKind::kSystem) continue;
    const Text* text = message.content->get_if<Text>();
    if (text == nullptr) return std::unexpected(unsupported(*message.content));
    if (any_system) system_text += kSystemJoin;
    system_text += text->text;
    any_system = true;
  }
  return system_text;
}

// Gathered-system layout (V3.1) without its leading text: messages[from, end) of the list
// `messages`, one cut each (an empty one for a skipped message).
RenderResult<void> write_gathered_messages(TokenWriter& writer, const Rules& rules,
                                           std::span<const Message> messages, std::size_t from) {
  // The author of the last message written before `from`.
  std::optional<AuthorKind> last_written;
  for (std::size_t i = from; i-- > 0;) {
    if (counts_for_prefix(messages[i])) {
      last_written = messages[i].author.kind;
      break;
    }
  }
  for (std::size_t i = from; i < messages.size(); ++i) {
    const Message& message = messages[i];
    if (!counts_for_prefix(message)) {
      writer.cut();
      continue;
    }
    const Content& content = *message.content;
    const Text* text = content.get_if<Text>();
    switch (message.author.kind) {
      case AuthorKind::kTool:
        if (text == nullptr) return std::unexpected(unsupported(content));
        writer.special(kToolOutputBegin);
        writer.text(text->text);
        writer.special(kToolOutputEnd);
        break;
      case AuthorKind::kUser:
        if (text == nullptr) return std::unexpected(unsupported(content));
        writer.special(kUser);
        writer.text(text->text);
        break;
      case AuthorKind::kModel:
        if (last_written == AuthorKind::kUser) {
          writer.special(kAssistant);
          writer.special(kThinkClose);
        }
        if (text != nullptr) {
          writer.text(text->text);
          writer.special(kEndOfSentence);
        } else if (is_call(message)) {
          // first and last look at the raw neighbours: skipped messages count.
          const bool first = i == 0 || !is_call(messages[i - 1]);
          const bool last = i + 1 == messages.size() || !is_call(messages[i + 1]);
          if (auto ok = render_tool_calls(writer, rules.call_grammar, content, first, last); !ok) {
            return std::unexpected(std::move(ok.error()));
          }
        } else {
          return std::unexpected(unsupported(content));
        }
        break;
      case AuthorKind::kSystem:
        break;  // gathered above
    }
    last_written = message.author.kind;
    writer.cut();
  }
  return {};
}

// Actions of V3 and R1: the model turn the prompt's Assistant opened.
RenderResult<std::vector<Span>> render_fenced_action(const ChatTokenizer& tokenizer,
                                                     const Rules& rules,
                                                     std::span<const Message> action,
                                                     bool open_think) {
  TokenWriter writer(tokenizer);
  bool suppress_assistant = true;
  for (std::size_t i = 0; i < action.size(); ++i) {
    const Message& message = action[i];
    const Content& content = *message.content;
    if (const auto* thinking = content.get_if<Thinking>()) {
      if (rules.action_thinking == ActionThinking::kJoinedText) {
        std::string joined(kThinkOpen);
        joined += thinking->text;
        joined += kThinkClose;
        const Message* next = i + 1 < action.size() ? &action[i + 1] : nullptr;
        const Text* answer = next != nullptr && next->author.kind == AuthorKind::kModel
                                 ? next->content->get_if<Text>()
                                 : nullptr;
        if (answer != nullptr) joined += answer->text;
        writer.text(joined);
        if (answer != nullptr) {
          writer.special(kEndOfSentence);
          ++i;  // the answer is consumed
        }
        suppress_assistant = answer == nullptr;
      } else {
        render_think_block(writer, tokenizer, thinking->text, open_think);
        suppress_assistant = true;
      }
    } else if (is_call(message)) {
      if (!suppress_assistant) writer.special(kAssistant);
      const bool first = i == 0 || !is_call(action[i - 1]);
      const bool last = i + 1 == action.size() || !is_call(action[i + 1]);
      if (auto ok = render_tool_calls(writer, rules.call_grammar, content, first, last); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      suppress_assistant = !last;
    } else {
      auto wrote = render_plain_message(writer, message, suppress_assistant);
      if (!wrote) return std::unexpected(std::move(wrote.error()));
      if (*wrote) suppress_assistant = false;
    }
    writer.cut();
  }
  return std::move(writer).finish();
}

// Actions of V3.1: thinking, calls and model text, without Assistant.
RenderResult<std::vector<Span>> render_named_action(const ChatTokenizer& tokenizer,
                                                    const Rules& rules,
                                                    std::span<const Message> action,
                                                    bool open_think) {
  if (rules.action_thinking == ActionThinking::kRefused) {
    for (const Message& message : action) {
      if (message.content->is<Thinking>()) {
        return std::unexpected(
            RenderError::other("DeepSeek V3.1 non-thinking mode has no reasoning grammar"));
      }
    }
  }
  TokenWriter writer(tokenizer);
  for (std::size_t i = 0; i < action.size(); ++i) {
    const Message& message = action[i];
    const Content& content = *message.content;
    if (const auto* thinking = content.get_if<Thinking>()) {
      render_think_block(writer, tokenizer, thinking->text, open_think);
    } else if (is_call(message)) {
      const bool first = i == 0 || !is_call(action[i - 1]);
      const bool last = i + 1 == action.size() || !is_call(action[i + 1]);
      if (auto ok = render_tool_calls(writer, rules.call_grammar, content, first, last); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    } else if (content.is<Text>() && message.author.kind == AuthorKind::kModel) {
      writer.text(content.get_if<Text>()->text);
      writer.special(kEndOfSentence);
    } else if (!content.is<ModelEndSampling>()) {
      return std::unexpected(unsupported(content));
    }
    writer.cut();
  }
  return std::move(writer).finish();
}

void write_generation_prefix(TokenWriter& writer, PrefixThink think) {
  writer.special(kAssistant);
  switch (think) {
    case PrefixThink::kNothing:
      break;
    case PrefixThink::kOpenAndLineFeed:
      writer.special(kThinkOpen);
      writer.text(kR1PrefixText);
      break;
    case PrefixThink::kClose:
      writer.special(kThinkClose);
      break;
    case PrefixThink::kOpen:
      writer.special(kThinkOpen);
      break;
  }
}

// The prompts of one conversation's training actions: each one render_prompt of a prefix of
// `context` (the conversation up to its last action), the same ids, one span. A message's ids
// depend only on itself, the messages before it and, at the prefix's end, on what follows it:
// the last message (a call closing its group, an output closing its group) and, in the
// message-span layout, a run of model messages reaching the end (whether the run calls a tool
// decides whether its thinking is kept). Every other message is rendered once, in `context`,
// and its ids are reused by every longer prefix; the end of each prefix is rendered anew.
// bench/deepseek_render, 50 rounds (100 actions), render_for_sft with whole prompts -> with
// this: V3.1 chat 13.0 -> 3.8 ms, V3.1 thinking 19.2 -> 10.3 ms, V3 22.6 -> 17.0 ms (what
// remains for V3 is mostly its 100 examples of 1.24M tokens, which do not merge, and their
// merge).
// When `context` does not render (its last messages may hold contents that no prompt renders),
// each prompt is rendered whole, so that errors come as the assembly meets them.
class ActionPrompts {
 public:
  ActionPrompts(const DeepSeekRenderer& renderer, std::span<const Message> context)
      : renderer_(renderer), context_(context) {}

  RenderResult<std::vector<Span>> prompt(const ChatTokenizer& tokenizer,
                                         std::span<const Message> prefix) {
    const std::size_t n = prefix.size();
    // Without begin_of_sentence the whole render reports that first.
    if (prefix.data() != context_.data() || n > context_.size() ||
        !tokenizer.encode_special(kBeginOfSentence) || !context_runs(tokenizer)) {
      return renderer_.render_prompt(tokenizer, prefix);
    }
    const Rules& rules = renderer_.rules();
    const std::size_t reused = stable_count(n);
    TokenWriter writer(tokenizer);
    writer.special(kBeginOfSentence);
    if (rules.layout == Layout::kGatheredSystem) {
      auto system_text = gathered_system_text(prefix);
      if (!system_text) return std::unexpected(std::move(system_text.error()));
      writer.text(*system_text);
    }
    writer.cut();
    auto tail = rules.layout == Layout::kMessageSpans
                    ? write_message_spans(writer, tokenizer, rules, prefix, reused)
                    : write_gathered_messages(writer, rules, prefix, reused);
    if (!tail) return std::unexpected(std::move(tail.error()));
    if (renderer_.needs_generation_prefix(prefix)) {
      write_generation_prefix(writer, rules.prefix_think);
    }
    writer.cut();
    auto runs = std::move(writer).finish_runs();
    if (!runs) return std::unexpected(std::move(runs.error()));
    // bos (and system text), the reused messages, the prefix's end, the generation prefix.
    std::size_t size = 0;
    for (std::size_t i = 0; i < reused; ++i) size += (*context_runs_)[i].size();
    for (const std::vector<Rank>& run : *runs) size += run.size();
    std::vector<Rank> ids;
    ids.reserve(size);
    ids.insert(ids.end(), runs->front().begin(), runs->front().end());
    for (std::size_t i = 0; i < reused; ++i) {
      ids.insert(ids.end(), (*context_runs_)[i].begin(), (*context_runs_)[i].end());
    }
    for (std::size_t r = 1; r < runs->size(); ++r) {
      ids.insert(ids.end(), (*runs)[r].begin(), (*runs)[r].end());
    }
    std::vector<Span> spans;
    spans.push_back(Span::text(std::move(ids)));
    return spans;
  }

 private:
  // The ids of every message of the context (rendered on first use), or false when it does
  // not render.
  bool context_runs(const ChatTokenizer& tokenizer) {
    if (!tried_) {
      tried_ = true;
      TokenWriter writer(tokenizer);
      const Rules& rules = renderer_.rules();
      auto ok = rules.layout == Layout::kMessageSpans
                    ? write_message_spans(writer, tokenizer, rules, context_, 0)
                    : write_gathered_messages(writer, rules, context_, 0);
      if (ok) {
        if (auto runs = std::move(writer).finish_runs()) context_runs_ = std::move(*runs);
      }
    }
    return context_runs_.has_value();
  }

  // How many leading messages of a prefix of n messages render as they do in the context.
  std::size_t stable_count(std::size_t n) const {
    if (n == 0) return 0;
    std::size_t count = n - 1;
    if (renderer_.rules().layout == Layout::kMessageSpans) {
      while (count > 0 && context_[count].author.kind == AuthorKind::kModel &&
             context_[count - 1].author.kind == AuthorKind::kModel) {
        --count;
      }
    }
    return count;
  }

  const DeepSeekRenderer& renderer_;
  std::span<const Message> context_;
  bool tried_ = false;
  std::optional<std::vector<std::vector<Rank>>> context_runs_;
};

}  // namespace

RenderResult<std::vector<Span>> DeepSeekRenderer::render_v3_messages(
    const ChatTokenizer& tokenizer, std::span<const Message> messages) const {
  TokenWriter writer(tokenizer);
  if (rules_->layout == Layout::kMessageSpans) {
    if (auto ok = write_message_spans(writer, tokenizer, *rules_, messages, 0); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return std::move(writer).finish();
  }
  auto system_text = gathered_system_text(messages);
  if (!system_text) return std::unexpected(std::move(system_text.error()));
  writer.text(*system_text);
  writer.cut();
  if (auto ok = write_gathered_messages(writer, *rules_, messages, 0); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto spans = std::move(writer).finish();
  if (!spans) return spans;
  return coalesce_spans(std::move(*spans));
}

RenderResult<std::vector<Span>> DeepSeekRenderer::render_message_for_sft(
    const ChatTokenizer& tokenizer, std::span<const Message> action, bool open_think) const {
  if (rules_->call_grammar == CallGrammar::kFenced) {
    return render_fenced_action(tokenizer, *rules_, action, open_think);
  }
  return render_named_action(tokenizer, *rules_, action, open_think);
}

bool DeepSeekRenderer::prompt_opens_think(std::span<const Message> conversation,
                                          std::size_t run_start) const {
  switch (rules_->action_think_open) {
    case ActionThinkOpen::kNever:
      return false;
    case ActionThinkOpen::kAlways:
      return true;
    case ActionThinkOpen::kAfterUser:
      return run_follows_user_turn(conversation, run_start);
  }
  return false;
}

bool DeepSeekRenderer::needs_generation_prefix(std::span<const Message> earlier,
                                               std::span<const Message> later) const {
  if (rules_->prefix_after_any_message) return true;
  for (std::span<const Message> part : {later, earlier}) {
    for (std::size_t i = part.size(); i-- > 0;) {
      if (counts_for_prefix(part[i])) return part[i].author.kind == AuthorKind::kUser;
    }
  }
  return false;
}

RenderResult<std::vector<Span>> DeepSeekRenderer::render(
    std::span<const Message> messages) const {
  return render_v3_messages(*tokenizer_, messages);
}

RenderResult<std::vector<Span>> DeepSeekRenderer::render_prompt(
    const ChatTokenizer& tokenizer, std::span<const Message> messages) const {
  TokenWriter head(tokenizer);
  head.special(kBeginOfSentence);
  auto spans = std::move(head).finish();
  if (!spans) return spans;
  auto body = render_v3_messages(tokenizer, messages);
  if (!body) return body;
  std::move(body->begin(), body->end(), std::back_inserter(*spans));
  if (needs_generation_prefix(messages)) {
    TokenWriter prefix(tokenizer);
    write_generation_prefix(prefix, rules_->prefix_think);
    auto prefix_spans = std::move(prefix).finish();
    if (!prefix_spans) return prefix_spans;
    std::move(prefix_spans->begin(), prefix_spans->end(), std::back_inserter(*spans));
  }
  return coalesce_spans(std::move(*spans));
}

RenderResult<std::vector<Span>> DeepSeekRenderer::render_for_completion(
    std::span<const Message> messages) const {
  if (auto valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return render_prompt(*tokenizer_, messages);
}

RenderResult<std::vector<Span>> DeepSeekRenderer::render_next_message(
    std::span<const Message> conversation, std::span<const Message> new_messages) const {
  if (auto valid = validate_messages_chain(conversation, new_messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto spans = render_v3_messages(*tokenizer_, new_messages);
  if (!spans) return spans;
  if (needs_generation_prefix(conversation, new_messages)) {
    TokenWriter prefix(*tokenizer_);
    write_generation_prefix(prefix, rules_->prefix_think);
    auto prefix_spans = std::move(prefix).finish();
    if (!prefix_spans) return prefix_spans;
    std::move(prefix_spans->begin(), prefix_spans->end(), std::back_inserter(*spans));
  }
  return coalesce_spans(std::move(*spans));
}

RenderResult<std::vector<Span>> DeepSeekRenderer::generation_prefix() const {
  TokenWriter writer(*tokenizer_);
  write_generation_prefix(writer, rules_->prefix_think);
  return std::move(writer).finish();
}

RenderResult<std::vector<TrainingExample>> DeepSeekRenderer::render_for_sft(
    std::span<const Message> messages) const {
  const std::vector<ActionRun> runs = find_action_runs(*this, messages);
  ActionPrompts prompts(*this, messages.first(runs.empty() ? 0 : runs.back().start));
  const auto prompt_of = [&prompts](const ChatTokenizer& tokenizer,
                                    std::span<const Message> prefix) {
    return prompts.prompt(tokenizer, prefix);
  };
  const auto action_of = [this](const ChatTokenizer& tokenizer,
                                 std::span<const Message> conversation,
                                 ActionRun run) -> RenderResult<RenderedAction> {
    auto spans = render_message_for_sft(tokenizer,
                                        conversation.subspan(run.start, run.end - run.start),
                                        prompt_opens_think(conversation, run.start));
    if (!spans) return std::unexpected(std::move(spans.error()));
    std::vector<float> weights = loss_weights(*spans);
    return RenderedAction{std::move(*spans), std::move(weights)};
  };
  return render_sft_by_actions(*this, messages, ActionSelection::kAllRuns, prompt_of,
                               action_of);
}

StopCondition DeepSeekRenderer::stop() const {
  auto eos = tokenizer_->encode_special(kEndOfSentence);
  if (!eos) panic("DeepSeek tokenizer has an EOS token: " + eos.error().debug_string());
  return StopCondition::token_ids({*eos});
}

ParserResult DeepSeekRenderer::create_parser() const {
  auto parser = DeepSeekParser::create(tokenizer_, rules_->variant);
  if (!parser) {
    return std::unexpected(RenderError::encoding_error("ParseError: " + parser.error().message()));
  }
  return std::make_unique<CompletionParser>(
      std::make_unique<DeepSeekParser>(std::move(*parser)));
}

StatusOr<DeepSeekRenderer> make_model_renderer(DeepSeekVariant variant,
                                                  const CellWaitHooks& hooks) {
  auto tokenizer = rules_of(variant).tokenizer(hooks);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  return DeepSeekRenderer(std::move(*tokenizer), variant);
}

}  // namespace ossel::deepseek
