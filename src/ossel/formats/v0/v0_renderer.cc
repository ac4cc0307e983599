// The OSSELv0 renderer: message layout, payload pieces, the thinking-effort prompt and the loss
// weights around audio.
#include "ossel/formats/v0/v0_renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ossel/base/panic.h"
#include "ossel/chat/span_encoding.h"
#include "ossel/chat/validation.h"
#include "ossel/formats/v0/v0_format.h"
#include "ossel/formats/v0/v0_parser.h"
#include "ossel/formats/v0/v0_tool_json.h"
#include "ossel/media/black_padded_image_tokenizer.h"
#include "ossel/media/local_audio_tokenizer.h"

namespace ossel {
namespace {

constexpr std::string_view kEffortAlreadyGiven =
    "render_for_completion_with_effort received messages that already contain ThinkingEffort; "
    "pass plain messages list to render with effort.";

// The header special of an author kind: message_ and the kind's name in lower case.
std::string_view header_name(AuthorKind kind) {
  switch (kind) {
    case AuthorKind::kUser:
      return v0::kUserHeader;
    case AuthorKind::kModel:
      return v0::kModelHeader;
    case AuthorKind::kTool:
      return v0::kToolHeader;
    case AuthorKind::kSystem:
      return v0::kSystemHeader;
  }
  return v0::kUserHeader;
}

// The content kind a content renders under.
std::string_view content_kind(const Content& content) {
  struct Kind {
    std::string_view operator()(const Text&) const { return v0::kKindText; }
    std::string_view operator()(const Thinking&) const { return v0::kKindThinking; }
    std::string_view operator()(const ImagePointer&) const { return v0::kKindImage; }
    std::string_view operator()(const AudioPointer&) const { return v0::kKindAudioInput; }
    std::string_view operator()(const ToolError&) const { return v0::kKindToolError; }
    std::string_view operator()(const InvokeTool& call) const {
      return call.text.has_value() ? v0::kKindInvokeToolText : v0::kKindInvokeToolJson;
    }
    std::string_view operator()(const ToolDeclareJson&) const {
      return v0::kKindToolDeclarations;
    }
    std::string_view operator()(const ThinkingEffort&) const { return v0::kKindText; }
    std::string_view operator()(const ModelEndSampling&) const { return v0::kModelEndSampling; }
  };
  return std::visit(Kind{}, content.as_variant());
}

std::string prefixed(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}

}  // namespace

V0Renderer::V0Renderer(SharedTokenizer tokenizer)
    : thinking_effort_prefix_(std::string(v0::kDefaultThinkingEffortPrefix)),
      tokenizer_(std::move(tokenizer)),
      truncation_(std::make_shared<TruncateFromEnd>()) {}

RenderResult<std::vector<RenderPiece>> v0_content_payload_pieces(
    const Content& content, const std::optional<std::string>& thinking_effort_prefix) {
  struct Payload {
    const std::optional<std::string>& prefix;

    using Pieces = RenderResult<std::vector<RenderPiece>>;
    static Pieces text(std::string value) {
      return std::vector<RenderPiece>{RenderPiece::text(std::move(value))};
    }
    static Pieces json_text(RenderResult<std::string> written) {
      if (!written) return std::unexpected(std::move(written.error()));
      return text(std::move(*written));
    }

    Pieces operator()(const Text& item) const { return text(item.text); }
    Pieces operator()(const Thinking& item) const { return text(item.text); }
    Pieces operator()(const ToolError& item) const { return text(item.text); }
    Pieces operator()(const AudioPointer& item) const {
      return std::vector<RenderPiece>{RenderPiece::audio(item),
                                      RenderPiece::special(std::string(v0::kAudioEnd))};
    }
    Pieces operator()(const ImagePointer& item) const {
      return std::vector<RenderPiece>{RenderPiece::image(item)};
    }
    Pieces operator()(const ModelEndSampling&) const {
      return std::vector<RenderPiece>{RenderPiece::special(std::string(v0::kModelEndSampling))};
    }
    Pieces operator()(const ThinkingEffort& item) const {
      if (!prefix.has_value()) {
        return std::unexpected(RenderError::unsupported_content_type(
            "ThinkingEffort: renderer has no thinking_effort_prefix configured"));
      }
      return text(format_thinking_effort(item.millieffort, *prefix));
    }
    Pieces operator()(const InvokeTool& call) const {
      if (call.text.has_value()) return text(*call.text);
      return json_text(v0::write_tool_call_json(call));
    }
    Pieces operator()(const ToolDeclareJson& declaration) const {
      return json_text(v0::write_tool_declarations_json(declaration));
    }
  };
  return std::visit(Payload{thinking_effort_prefix}, content.as_variant());
}

RenderResult<std::vector<RenderPiece>> V0Renderer::message_pieces(const Message& message) const {
  const Content& content = *message.content;
  if (content.is<ModelEndSampling>()) {
    return v0_content_payload_pieces(content, thinking_effort_prefix_);
  }
  if (content.is<AudioPointer>() && message.author.kind != AuthorKind::kUser) {
    return std::unexpected(RenderError::unsupported_content_type(
        "AudioPointer only renders as user input audio in ossel-v0"));
  }
  auto payload = v0_content_payload_pieces(content, thinking_effort_prefix_);
  if (!payload) return payload;

  std::vector<RenderPiece> pieces;
  pieces.reserve(payload->size() + 4);
  const InvokeTool* call = content.get_if<InvokeTool>();
  if (call == nullptr || !call->headerless) {
    pieces.push_back(RenderPiece::special(std::string(header_name(message.author.kind))));
    if (message.author.name.has_value()) pieces.push_back(RenderPiece::text(*message.author.name));
  }
  pieces.push_back(RenderPiece::special(prefixed(v0::kContentPrefix, content_kind(content))));
  std::move(payload->begin(), payload->end(), std::back_inserter(pieces));
  pieces.push_back(RenderPiece::special(std::string(v0::kEndMessage)));
  return pieces;
}

RenderResult<std::vector<Span>> V0Renderer::render_message(const Message& message) const {
  auto pieces = message_pieces(message);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  std::vector<Span> spans;
  spans.reserve(pieces->size());
  // One span per piece, never joined, so that loss_weights can tell audio_end from the text
  // around it.
  for (const RenderPiece& piece : *pieces) {
    auto span = encode_content_piece(*tokenizer_, image_tokenizer_.get(), audio_tokenizer_.get(),
                                     piece);
    if (!span) return std::unexpected(std::move(span.error()));
    spans.push_back(std::move(*span));
  }
  return spans;
}

RenderResult<std::vector<Span>> V0Renderer::render(std::span<const Message> messages) const {
  std::vector<Span> spans;
  spans.reserve(messages.size() * 5);
  for (const Message& message : messages) {
    auto rendered = render_message(message);
    if (!rendered) return rendered;
    std::move(rendered->begin(), rendered->end(), std::back_inserter(spans));
  }
  return spans;
}

ParserResult V0Renderer::create_parser() const {
  return std::make_unique<CompletionParser>(std::make_unique<V0Parser>(tokenizer_));
}

StopCondition V0Renderer::stop() const {
  auto id = tokenizer_->encode_special(v0::kModelEndSampling);
  if (!id) {
    panic(fmt::format("content_model_end_sampling is a required OSSELv0 special token: {}",
                      id.error().debug_string()));
  }
  return StopCondition::token_ids({*id});
}

std::expected<std::vector<Message>, std::string> insert_thinking_effort(
    std::span<const Message> messages, Message effort_message) {
  const bool has_effort = std::any_of(messages.begin(), messages.end(), [](const Message& m) {
    return m.content->is<ThinkingEffort>();
  });
  if (has_effort) return std::unexpected(std::string(kEffortAlreadyGiven));
  const auto first_other = std::find_if(messages.begin(), messages.end(), [](const Message& m) {
    return m.author.kind != AuthorKind::kSystem;
  });
  std::vector<Message> out;
  out.reserve(messages.size() + 1);
  out.insert(out.end(), messages.begin(), first_other);
  out.push_back(std::move(effort_message));
  out.insert(out.end(), first_other, messages.end());
  return out;
}

RenderResult<std::vector<Span>> V0Renderer::render_for_completion_with_effort(
    std::span<const Message> messages, double effort) const {
  if (auto valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto effort_message = thinking_effort_message(effort);
  if (!effort_message) return std::unexpected(RenderError::other(std::move(effort_message.error())));
  auto with_effort = insert_thinking_effort(messages, std::move(*effort_message));
  if (!with_effort) return std::unexpected(RenderError::other(std::move(with_effort.error())));
  return render_for_completion(*with_effort);
}

std::vector<float> V0Renderer::loss_weights(std::span<const Span> spans) const {
  std::vector<float> weights;
  weights.reserve(static_cast<std::size_t>(total_token_count(spans)));
  bool after_audio = false;
  for (const Span& span : spans) {
    const bool is_media = span.is<ImageAssetPointerTokenSpan>() || span.is<DmelTokenSpan>();
    const float weight = is_media || after_audio ? 0.0f : 1.0f;
    weights.insert(weights.end(), static_cast<std::size_t>(span.token_count()), weight);
    after_audio = span.is<DmelTokenSpan>();
  }
  return weights;
}

V0Renderer make_v0_model_renderer(SharedTokenizer tokenizer) {
  EncoderParams params;
  params.audio_rms_norm_floor = 0.01;
  return V0Renderer(std::move(tokenizer))
      .with_audio_tokenizer(std::make_shared<LocalAudioTokenizer>(params))
      .with_image_tokenizer(std::make_shared<BlackPaddedImageTokenizer>());
}

}  // namespace ossel
