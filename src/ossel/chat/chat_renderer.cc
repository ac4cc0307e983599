// Provided operations of ChatRenderer, TruncateFromEnd and the default weights.
#include "ossel/chat/chat_renderer.h"

#include <fmt/format.h>

#include <cmath>

#include "ossel/base/panic.h"
#include "ossel/chat/sft.h"
#include "ossel/chat/validation.h"
#include "ossel/chat/weighted_spans.h"

namespace ossel {

// The number of tokens kept is the smaller of count and limit, and no limit keeps everything. For
// example, count 10 with limit 4 keeps 4, and count 3 with limit 4 keeps 3. This policy never
// returns an error.
RenderResult<std::uint64_t> TruncateFromEnd::truncated_len(
    std::uint64_t count, std::optional<std::uint64_t> limit) const {
  return limit.has_value() && *limit < count ? *limit : count;
}

RenderResult<bool> TruncateFromEnd::fits(std::uint64_t count,
                                         std::optional<std::uint64_t> limit) const {
  // The comparison is strict, so count 4 with limit 4 does not fit even though truncated_len keeps
  // all 4 tokens. A limit of 0 fits nothing.
  return !limit.has_value() || count < *limit;
}

const std::shared_ptr<const TruncateFromEnd>& TruncateFromEnd::shared() {
  // The shared_ptr is created on first use and never destroyed. References returned by
  // truncation_policy therefore stay valid until the program exits.
  static const auto* const kShared =
      new std::shared_ptr<const TruncateFromEnd>(std::make_shared<TruncateFromEnd>());
  return *kShared;
}

std::vector<float> default_loss_weights(std::span<const Span> spans) {
  std::vector<float> weights;
  // Reserves space for the total token count, so each span's insert only appends one weight per
  // token.
  weights.reserve(static_cast<std::size_t>(total_token_count(spans)));
  for (const Span& span : spans) {
    // A span of 3 tokens adds three copies of the weight span_token_weight gives it with base 1.0.
    weights.insert(weights.end(), static_cast<std::size_t>(span.token_count()),
                   span_token_weight(span, 1.0f));
  }
  return weights;
}

bool default_is_trainable(const Message& message) {
  if (message.author.kind != AuthorKind::kModel) return false;
  if (!message.message_metadata.has_value() ||
      !message.message_metadata->training_metadata.has_value()) {
    return true;
  }
  // Any comparison with NaN is false, so a NaN weight is not trained on.
  return message.message_metadata->training_metadata->weight > 0.0;  // false for NaN
}

ParserResult ChatRenderer::parser_for_prompt(std::span<const Message> messages) const {
  auto parser = create_parser();
  if (!parser) return parser;
  // An error from create_parser is returned unchanged. A successful result that holds no parser
  // stops the program instead of returning a null parser.
  if (*parser == nullptr) panic(fmt::format("{}: create_parser gave no parser", type_path()));
  (*parser)->reserve_prompt_tool_call_ids(messages);
  return parser;
}

RenderResult<StopCondition> ChatRenderer::stop_for_phase(std::string_view phase) const {
  return stop();
}

RenderResult<std::vector<Span>> ChatRenderer::render_for_completion(
    std::span<const Message> messages) const {
  // Validation runs first because render does not validate.
  if (auto valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto spans = render(messages);
  if (!spans) return spans;
  auto prefix = generation_prefix();
  if (!prefix) return prefix;
  std::move(prefix->begin(), prefix->end(), std::back_inserter(*spans));
  return coalesce_spans(std::move(*spans));
}

RenderResult<std::vector<Span>> ChatRenderer::render_next_message(
    std::span<const Message> conversation, std::span<const Message> new_messages) const {
  if (auto valid = validate_messages_chain(conversation, new_messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Rendering no messages gives the envelope that every rendering of this format is expected to
  // start with.
  auto envelope_spans = render({});
  if (!envelope_spans) return envelope_spans;
  auto new_spans = render(new_messages);
  if (!new_spans) return new_spans;
  // Compared token by token in the compact atomized form.
  const AtomizedSpans envelope(*envelope_spans);
  const AtomizedSpans rendered(*new_spans);
  // If the new rendering does not begin with the envelope, the envelope's length cannot be used to
  // cut it, so rendering fails.
  if (!rendered.starts_with(envelope)) {
    return std::unexpected(RenderError::other(
        "next-message rendering does not begin with the empty-conversation envelope"));
  }
  auto prefix = generation_prefix();
  if (!prefix) return prefix;
  SpanCoalescer out;
  // Only the tokens after the envelope are kept. With a 5-token envelope and a 12-token rendering,
  // tokens 5 through 11 are pushed.
  rendered.push_to(out, envelope.size(), rendered.size());
  for (Span& span : *prefix) out.push(std::move(span));
  return out.finish();
}

RenderResult<std::vector<Span>> ChatRenderer::render_for_completion_with_effort(
    std::span<const Message> messages, double effort) const {
  // The effort value is ignored, and every call fails with an error that names the renderer.
  return std::unexpected(
      RenderError::other(fmt::format("thinking effort is not supported by {}", type_path())));
}

RenderResult<std::vector<TrainingExample>> ChatRenderer::render_for_sft(
    std::span<const Message> messages) const {
  return render_sft_per_turn(*this, messages);
}

RenderResult<std::vector<Span>> ChatRenderer::generation_prefix() const {
  return std::vector<Span>{};
}

const TruncationPolicy& ChatRenderer::truncation_policy() const {
  return *TruncateFromEnd::shared();
}

std::optional<std::uint32_t> ChatRenderer::max_prompt_tokens() const { return std::nullopt; }

std::optional<std::uint32_t> ChatRenderer::max_action_tokens() const { return std::nullopt; }

std::vector<float> ChatRenderer::loss_weights(std::span<const Span> spans) const {
  return default_loss_weights(spans);
}

bool ChatRenderer::is_trainable(const Message& message) const {
  return default_is_trainable(message);
}

}  // namespace ossel
