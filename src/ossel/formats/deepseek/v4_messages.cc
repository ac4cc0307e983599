// DeepSeek V4 message rendering: messages to turns, and turns to token ids (system texts, the
// tools block, user entries and tool results, model turns with thinking and the DSML block,
// the opener of each model turn that answers a user turn, and the generation prefix).
#include "ossel/formats/deepseek/v4_messages.h"

#include <fmt/format.h>

#include <algorithm>

#include "ossel/base/stable_json.h"
#include "ossel/base/unicode.h"
#include "ossel/formats/deepseek/v4_renderer.h"
#include "ossel/serial/serial.h"

namespace ossel::deepseek {
namespace {

using Kind = V4Turn::Kind;
using EntryKind = V4Entry::Kind;

// Wraps the content's echoed debug text as UnsupportedContentType; every content this walk cannot
// render fails this way.
RenderError unsupported(const Content& content) {
  return RenderError::unsupported_content_type(serial::echoed_debug_text(content));
}

// Absent when the message has no metadata or no product metadata; otherwise the product metadata's
// message_id, which may itself be absent.
std::optional<std::uint64_t> message_id_of(const Message& message) {
  if (!message.message_metadata || !message.message_metadata->product_metadata) {
    return std::nullopt;
  }
  return message.message_metadata->product_metadata->message_id;
}

std::optional<std::string> tool_call_id_of(const Message& message) {
  if (!message.message_metadata) return std::nullopt;
  return message.message_metadata->tool_call_id;
}

// The text of a Text or ToolError content, else nullptr.
const std::string* plain_text(const Content& content) {
  if (const auto* text = content.get_if<Text>()) return &text->text;
  if (const auto* error = content.get_if<ToolError>()) return &error->text;
  return nullptr;
}

// Whether `message` merges into the entry `last` before it.
bool merges_into(const V4Entry& last, EntryKind kind, const Message& message,
                 const V4Rules& rules) {
  // Entries of different kinds never merge, so a user text followed by a tool result starts a new
  // entry.
  if (last.kind != kind) return false;
  // Without id merging (V4), consecutive user texts always merge and tool results never do.
  if (!rules.merges_entries_by_id) return kind == EntryKind::kUserText;
  const std::optional<std::uint64_t> id = message_id_of(message);
  // User texts merge when both ids are equal; two absent ids count as equal under optional
  // comparison.
  if (kind == EntryKind::kUserText) return last.message_id == id;
  // Tool results need a message id that is present and equal on both sides, and equal
  // tool_call_ids (two absent ones count as equal).
  return last.message_id.has_value() && id.has_value() && last.message_id == id &&
         last.tool_call_id == tool_call_id_of(message);
}

// The model run starting at messages[i]; advances i past it. Sets `made` when a turn came out.
RenderResult<void> take_model_run(std::span<const Message* const> messages, std::size_t& i,
                                  std::vector<V4Turn>& turns) {
  // The caller passes a model message at i, so the run is never empty.
  if (messages[i]->content->is<ModelEndSampling>()) {
    ++i;  // an end marker that opens a run makes no turn
    return {};
  }
  V4Turn turn{.kind = Kind::kModel};
  // The loop stops at the first non-model message without consuming it, which leaves i there for
  // the caller's next run.
  for (; i < messages.size() && messages[i]->author.kind == AuthorKind::kModel; ++i) {
    const Content& content = *messages[i]->content;
    if (const auto* text = content.get_if<Text>()) {
      turn.text += text->text;
    } else if (const auto* thinking = content.get_if<Thinking>()) {
      turn.thinking += thinking->text;
    } else if (const auto* call = content.get_if<InvokeTool>(); call && !call->text) {
      turn.tool_calls.push_back(
          V4ToolCall{call->name, call->args, call->metadata, call->tool_call_id, call->headerless});
    } else if (content.is<ModelEndSampling>()) {
      // The end marker is consumed here because break skips the loop's own increment; a model
      // message after it starts a new turn.
      ++i;
      break;
    } else {
      // Any other content aborts the whole build, and the turns gathered so far are dropped by
      // build_v4_turns.
      return std::unexpected(unsupported(content));
    }
  }
  turns.push_back(std::move(turn));
  return {};
}

RenderResult<void> take_user_run(std::span<const Message* const> messages, std::size_t& i,
                                 const V4Rules& rules, std::vector<V4Turn>& turns) {
  V4Turn turn{.kind = Kind::kUser};
  for (; i < messages.size(); ++i) {
    const Message& message = *messages[i];
    const AuthorKind author = message.author.kind;
    if (author != AuthorKind::kUser && author != AuthorKind::kTool) break;
    const std::string* text = plain_text(*message.content);
    if (text == nullptr) return std::unexpected(unsupported(*message.content));
    const EntryKind kind =
        author == AuthorKind::kUser ? EntryKind::kUserText : EntryKind::kToolResult;
    // Merged text is appended with no separator; entries that stay separate are later joined with
    // "\n\n" by render_turns.
    if (!turn.entries.empty() && merges_into(turn.entries.back(), kind, message, rules)) {
      turn.entries.back().text += *text;
      continue;
    }
    V4Entry entry{.kind = kind, .message_id = message_id_of(message), .text = *text};
    // tool_call_id is recorded only for tool results, since the merge check and the result
    // ordering read it only there.
    if (kind == EntryKind::kToolResult) entry.tool_call_id = tool_call_id_of(message);
    turn.entries.push_back(std::move(entry));
  }
  turns.push_back(std::move(turn));
  return {};
}

// The text of an argument value as the block writes it: a string's content, or the JSON text
// trimmed and re-spaced.
RenderResult<DsmlArg> dsml_arg(const ToolArg& arg) {
  // The raw text must be valid JSON, and the parsed value only decides the kind; for example
  // "\"a\"" becomes string content a, while 1.5 keeps its own text.
  auto value = json::parse(arg.value);
  if (!value) {
    return std::unexpected(RenderError::other(fmt::format(
        "invalid JSON for DeepSeek V4 tool arg {}: {}", arg.name, value.error().text())));
  }
  if (const std::string* text = value->as_string()) return DsmlArg{arg.name, true, *text};
  // Non-string values keep their source text, trimmed of white space and passed through
  // pythonize_json_separators, rather than a re-serialization of the parsed value.
  return DsmlArg{arg.name, false,
                 stable_json::pythonize_json_separators(unicode::trim_white_space(arg.value))};
}

}  // namespace

RenderResult<std::vector<V4Turn>> build_v4_turns(std::span<const Message> messages,
                                                 const V4Rules& rules) {
  std::vector<const Message*> kept;
  kept.reserve(messages.size());
  for (const Message& message : messages) {
    // Tool declarations are removed before grouping, so one that sits between two user messages
    // does not split their run; write_messages collects them separately.
    if (!message.content->is<ToolDeclareJson>()) kept.push_back(&message);
  }
  std::vector<V4Turn> turns;
  std::size_t i = 0;
  while (i < kept.size()) {
    const Message& message = *kept[i];
    // A default-constructed taken holds success, so the system branch, which never assigns it,
    // passes the check below.
    RenderResult<void> taken;
    switch (message.author.kind) {
      case AuthorKind::kSystem: {
        const std::string* text = plain_text(*message.content);
        if (text == nullptr) return std::unexpected(unsupported(*message.content));
        turns.push_back(V4Turn{.kind = Kind::kSystem, .text = *text});
        ++i;
        break;
      }
      case AuthorKind::kModel:
        taken = take_model_run(kept, i, turns);
        break;
      case AuthorKind::kUser:
      case AuthorKind::kTool:
        taken = take_user_run(kept, i, rules, turns);
        break;
    }
    if (!taken) return std::unexpected(std::move(taken.error()));
  }
  return turns;
}

std::optional<std::size_t> last_user_turn(std::span<const V4Turn> turns, const V4Rules& rules) {
  // Walks backward, so the first match is the latest; a system turn at index 0 never counts.
  for (std::size_t i = turns.size(); i-- > 0;) {
    if (turns[i].kind == Kind::kUser) return i;
    if (rules.later_system_turn_is_user_turn && turns[i].kind == Kind::kSystem && i > 0) return i;
  }
  return std::nullopt;
}

std::vector<const V4Entry*> ordered_entries(std::span<const V4Entry> entries,
                                            std::span<const std::string> order_ids,
                                            const V4Rules& rules) {
  std::vector<const V4Entry*> ordered;
  ordered.reserve(entries.size());
  for (const V4Entry& entry : entries) ordered.push_back(&entry);
  // Without the ordering rule, or before any model turn has listed ids, the entries keep their
  // message order.
  if (!rules.orders_tool_results || order_ids.empty()) return ordered;
  const auto position = [&](const V4Entry* entry) -> std::size_t {
    // Absent or unlisted ids share position 0 with the first listed id, and the stable sort keeps
    // their relative order.
    if (!entry->tool_call_id) return 0;
    const auto found = std::find(order_ids.begin(), order_ids.end(), *entry->tool_call_id);
    return found == order_ids.end() ? 0 : static_cast<std::size_t>(found - order_ids.begin());
  };
  std::vector<const V4Entry*> results;
  for (const V4Entry* entry : ordered) {
    if (entry->kind == EntryKind::kToolResult) results.push_back(entry);
  }
  // For example, with order_ids {"a","b"} and entries result(b), text, result(a), the results sort
  // to result(a), result(b) and fill slots 0 and 2, giving result(a), text, result(b).
  std::stable_sort(results.begin(), results.end(), [&](const V4Entry* a, const V4Entry* b) {
    return position(a) < position(b);
  });
  // Tool-result slots are refilled in sorted order, and the user-text entries keep their indices.
  std::size_t next = 0;
  for (const V4Entry*& slot : ordered) {
    if (slot->kind == EntryKind::kToolResult) slot = results[next++];
  }
  return ordered;
}

// ------------------------------------------------------------------ the renderer's turn walk

void DeepSeekV4Renderer::render_dsml_tool_calls(std::span<const V4ToolCall> calls,
                                                V4TokenWriter& out) const {
  // Every argument is converted first, so a bad argument fails the writer before any part of the
  // block is written.
  std::vector<DsmlCall> block;
  block.reserve(calls.size());
  for (const V4ToolCall& call : calls) {
    DsmlCall written{.name = call.name};
    for (const ToolArg& arg : call.args) {
      RenderResult<DsmlArg> converted = dsml_arg(arg);
      if (!converted) return out.fail(std::move(converted.error()));
      written.args.push_back(std::move(*converted));
    }
    block.push_back(std::move(written));
  }
  // The writer serves as the sink: prefix() gives the DSML special token and text() the other
  // pieces.
  write_dsml_block(*rules_, std::span<const DsmlCall>(block), out);
}

void DeepSeekV4Renderer::render_turns(std::span<const V4Turn> turns,
                                      const std::optional<std::vector<DeclaredTool>>& tools,
                                      bool first, V4TokenWriter& out) const {
  const V4Rules& rules = *rules_;
  const bool has_tools = tools.has_value();
  const auto first_system = std::find_if(turns.begin(), turns.end(),
                                         [](const V4Turn& t) { return t.kind == Kind::kSystem; });
  const std::optional<std::size_t> last_user = last_user_turn(turns, rules);
  const auto write_tools = [&] {
    out.text("\n\n");
    render_tools_block(*tools, out);
  };

  // With tools and no system turn, the tools block comes first; the System token goes before it
  // only under V4.1 and only when this is not the first render.
  if (first_system == turns.end() && has_tools) {
    if (rules.writes_system_token && !first) out.special(kSystem);
    write_tools();
  }
  // The call ids of the latest model turn that had calls; the user turns after it order their
  // results by these.
  std::vector<std::string> order_ids;
  // Stops at the first failure, for example a bad tool argument, and leaves the writer failed.
  for (std::size_t pos = 0; pos < turns.size() && !out.failed(); ++pos) {
    const V4Turn& turn = turns[pos];
    switch (turn.kind) {
      case Kind::kSystem:
        // Under V4.1 every system turn gets the System token except the turn at position 0 of a
        // first render.
        if (rules.writes_system_token && !(first && pos == 0)) out.special(kSystem);
        out.text(turn.text);
        // The tools block follows only the first system turn.
        if (&turn == &*first_system && has_tools) write_tools();
        break;
      case Kind::kUser: {
        out.special(kUser);
        const std::vector<const V4Entry*> entries = ordered_entries(turn.entries, order_ids, rules);
        for (std::size_t e = 0; e < entries.size(); ++e) {
          if (e != 0) out.text("\n\n");
          if (entries[e]->kind == EntryKind::kToolResult) {
            out.text("<tool_result>");
            out.text(entries[e]->text);
            out.text("</tool_result>");
          } else {
            out.text(entries[e]->text);
          }
        }
        break;
      }
      case Kind::kModel: {
        // A model turn without calls leaves the earlier ids in place, so results after it are
        // still ordered by the earlier calls.
        if (rules.orders_tool_results && !turn.tool_calls.empty()) {
          order_ids.clear();
          for (const V4ToolCall& call : turn.tool_calls) {
            // A missing call id is stored as an empty string, so each call keeps its position in
            // the list.
            order_ids.push_back(call.tool_call_id.value_or(""));
          }
        }
        // Thinking is kept in every model turn when tools are declared or when no user turn
        // exists; otherwise only after the last user turn. For example, with turns user, model,
        // user, model and no tools, only turn 3 keeps its thinking.
        const bool keeps_thinking = has_tools || !last_user.has_value() || pos > *last_user;
        if (thinking_ && keeps_thinking) {
          out.text(turn.thinking);
          out.special(kThinkClose);
        }
        out.text(turn.text);
        if (!turn.tool_calls.empty()) render_dsml_tool_calls(turn.tool_calls, out);
        out.special(kEndOfSentence);
        break;
      }
    }
    const bool opens_model =
        turn.kind == Kind::kUser ||
        (rules.later_system_turn_is_user_turn && turn.kind == Kind::kSystem && pos > 0);
    // An opener is written only where a model turn follows directly; a trailing user turn gets its
    // opener from render_with_prefix.
    if (opens_model && pos + 1 < turns.size() && turns[pos + 1].kind == Kind::kModel) {
      out.special(kAssistant);
      // In thinking mode, the opener that answers the last user turn opens thinking, as does every
      // opener when tools are declared; earlier openers close it at once, to match their model
      // turns' stripped thinking.
      out.special(thinking_ && (has_tools || last_user == pos) ? kThinkOpen : kThinkClose);
    }
  }
}

std::vector<V4Turn> DeepSeekV4Renderer::write_messages(std::span<const Message> messages,
                                                       bool first, V4TokenWriter& out) const {
  // If either step fails, the writer fails and no turns come back, so nothing is written.
  auto tools = collect_declared_tools(messages);
  if (!tools) {
    out.fail(std::move(tools.error()));
    return {};
  }
  auto turns = build_v4_turns(messages, *rules_);
  if (!turns) {
    out.fail(std::move(turns.error()));
    return {};
  }
  render_turns(*turns, *tools, first, out);
  return std::move(*turns);
}

void DeepSeekV4Renderer::render_v4_messages(std::span<const Message> messages, bool first,
                                            V4TokenWriter& out) const {
  (void)write_messages(messages, first, out);
}

void DeepSeekV4Renderer::render_with_prefix(std::span<const Message> messages, bool first,
                                            V4TokenWriter& out) const {
  const std::vector<V4Turn> turns = write_messages(messages, first, out);
  // Empty turns come from a failure or from an empty list, and neither gets a prefix.
  if (turns.empty()) return;
  const V4Turn& last = turns.back();
  // The same rule as the opener in render_turns: the prompt answers a trailing user turn, or under
  // V4.1 a trailing system turn that is not the only turn.
  const bool answers = last.kind == Kind::kUser || (rules_->later_system_turn_is_user_turn &&
                                                    last.kind == Kind::kSystem && turns.size() > 1);
  if (!answers) return;
  out.special(kAssistant);
  // The last turn is always the last user turn here, so in thinking mode the prefix always opens
  // thinking.
  out.special(thinking_ ? kThinkOpen : kThinkClose);
}

}  // namespace ossel::deepseek
