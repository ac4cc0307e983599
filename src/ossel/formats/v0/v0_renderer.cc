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

namespace ossel {
namespace {

// Returned by v0::insert_thinking_effort when any message already holds a ThinkingEffort;
// render_for_completion_with_effort wraps it in RenderError::other.
constexpr std::string_view kEffortAlreadyGiven =
    "render_for_completion_with_effort received messages that already contain ThinkingEffort; "
    "pass plain messages list to render with effort.";

using v0::Special;

// The header special of an author kind: message_ and the kind's name in lower case.
Special header_special(AuthorKind kind) {
  switch (kind) {
    case AuthorKind::kUser:
      return Special::kUserHeader;
    case AuthorKind::kModel:
      return Special::kModelHeader;
    case AuthorKind::kTool:
      return Special::kToolHeader;
    case AuthorKind::kSystem:
      return Special::kSystemHeader;
  }
  // Reached only when `kind` holds a value outside the four enumerators above, because every case
  // returns; such a value renders under the user header.
  return Special::kUserHeader;
}

// The content marker a content renders under (content_ and the kind name).
Special content_marker(const Content& content) {
  struct Marker {
    Special operator()(const Text&) const { return Special::kText; }
    Special operator()(const Thinking&) const { return Special::kThinking; }
    Special operator()(const ImagePointer&) const { return Special::kImage; }
    Special operator()(const AudioPointer&) const { return Special::kAudioInput; }
    Special operator()(const ToolError&) const { return Special::kToolError; }
    Special operator()(const InvokeTool& call) const {
      // This choice must agree with write_payload: a call carrying raw text writes that text, and
      // a call without it writes its JSON. The marker therefore tells a reader which of the two
      // payloads follows.
      return call.text.has_value() ? Special::kInvokeToolText : Special::kInvokeToolJson;
    }
    Special operator()(const ToolDeclareJson&) const { return Special::kToolDeclarations; }
    // ThinkingEffort has no marker of its own. Its payload is the text from format_thinking_effort
    // with the prefix, placed under the plain text marker.
    Special operator()(const ThinkingEffort&) const { return Special::kText; }
    Special operator()(const ModelEndSampling&) const { return Special::kModelEndSampling; }
  };
  // std::visit needs an overload for every alternative of the content variant, so a new content
  // kind does not compile until Marker handles it.
  return std::visit(Marker{}, content.as_variant());
}

// Writes the payload of `content` to `out`, which offers text(std::string_view),
// special(Special), image(const ImagePointer&) and audio(const AudioPointer&), each returning
// RenderResult<void>. The one definition of the payload table, for pieces and for spans.
template <class Out>
RenderResult<void> write_payload(const Content& content,
                                 const std::optional<std::string>& thinking_effort_prefix,
                                 Out& out) {
  // Holds references to the caller's prefix and writer. It lives only for the single std::visit
  // call, so it never outlives them.
  struct Payload {
    const std::optional<std::string>& prefix;
    Out& out;

    // Forwards a JSON writer's error unchanged. On success, it writes the whole JSON string as one
    // text piece.
    RenderResult<void> json_text(RenderResult<std::string> written) const {
      if (!written) return std::unexpected(std::move(written.error()));
      return out.text(*written);
    }
    RenderResult<void> operator()(const Text& item) const { return out.text(item.text); }
    RenderResult<void> operator()(const Thinking& item) const { return out.text(item.text); }
    RenderResult<void> operator()(const ToolError& item) const { return out.text(item.text); }
    RenderResult<void> operator()(const AudioPointer& item) const {
      // Audio is written as the audio piece followed by the audio_end special. loss_weights
      // depends on this order, because it zeroes the span right after a dmel span. If the audio
      // fails, nothing after it is written.
      if (auto written = out.audio(item); !written) return written;
      return out.special(Special::kAudioEnd);
    }
    RenderResult<void> operator()(const ImagePointer& item) const { return out.image(item); }
    RenderResult<void> operator()(const ModelEndSampling&) const {
      return out.special(Special::kModelEndSampling);
    }
    RenderResult<void> operator()(const ThinkingEffort& item) const {
      // A V0Renderer's constructor sets a default prefix. This branch serves callers of
      // v0::content_payload_pieces that pass no prefix.
      if (!prefix.has_value()) {
        return std::unexpected(RenderError::unsupported_content_type(
            "ThinkingEffort: renderer has no thinking_effort_prefix configured"));
      }
      return out.text(format_thinking_effort(item.millieffort, *prefix));
    }
    RenderResult<void> operator()(const InvokeTool& call) const {
      if (call.text.has_value()) return out.text(*call.text);
      return json_text(v0::write_tool_call_json(call));
    }
    RenderResult<void> operator()(const ToolDeclareJson& declaration) const {
      return json_text(v0::write_tool_declarations_json(declaration));
    }
  };
  return std::visit(Payload{thinking_effort_prefix, out}, content.as_variant());
}

// Writes one message: header and name unless it is a headerless call, the content marker, the
// payload and end_message; ModelEndSampling alone as its marker. Audio only from users.
template <class Out>
RenderResult<void> write_message(const Message& message,
                                 const std::optional<std::string>& thinking_effort_prefix,
                                 Out& out) {
  // Precondition: `message.content` is non-null, since it is dereferenced without a check.
  const Content& content = *message.content;
  // ModelEndSampling is written as its marker alone, with no header, name or end_message. A stream
  // of [user text, ModelEndSampling] therefore ends on that marker.
  if (content.is<ModelEndSampling>()) return write_payload(content, thinking_effort_prefix, out);
  // This check runs before anything of the message is written, so a refused audio message adds no
  // spans.
  if (content.is<AudioPointer>() && message.author.kind != AuthorKind::kUser) {
    return std::unexpected(RenderError::unsupported_content_type(
        "AudioPointer only renders as user input audio in ossel-v0"));
  }
  const InvokeTool* call = content.get_if<InvokeTool>();
  // A headerless tool call starts directly at its content marker and drops both the author header
  // and the name.
  if (call == nullptr || !call->headerless) {
    if (auto written = out.special(header_special(message.author.kind)); !written) return written;
    if (message.author.name.has_value()) {
      if (auto written = out.text(*message.author.name); !written) return written;
    }
  }
  // For example, a user named Ann saying "hi" gives five spans: user header, "Ann", text marker,
  // "hi", end_message. This is the count render reserves per message.
  if (auto written = out.special(content_marker(content)); !written) return written;
  if (auto written = write_payload(content, thinking_effort_prefix, out); !written) {
    return written;
  }
  return out.special(Special::kEndMessage);
}

// Collects render pieces.
struct PieceWriter {
  std::vector<RenderPiece> pieces;

  RenderResult<void> text(std::string_view text) {
    pieces.push_back(RenderPiece::text(std::string(text)));
    return {};
  }
  RenderResult<void> special(Special special) {
    // Specials are stored by their format name rather than by a token id. Pieces need no
    // tokenizer; SpanWriter resolves ids instead.
    pieces.push_back(RenderPiece::special(std::string(v0::special_name(special))));
    return {};
  }
  RenderResult<void> image(const ImagePointer& image) {
    pieces.push_back(RenderPiece::image(image));
    return {};
  }
  RenderResult<void> audio(const AudioPointer& audio) {
    pieces.push_back(RenderPiece::audio(audio));
    return {};
  }
};

}  // namespace

// Encodes each piece as its span straight away (what encode_content_piece gives the piece):
// text from a view without a copy, special tokens as a copy of the renderer's span of the
// token (sharing its id list), so that a message costs no allocation per special token.
class V0Renderer::SpanWriter {
 public:
  // Keeps references to the renderer and to the output vector. Both must outlive the writer;
  // render creates it on its own stack.
  SpanWriter(const V0Renderer& renderer, std::vector<Span>& out) : renderer_(renderer), out_(out) {}

  RenderResult<void> text(std::string_view text) {
    return push(encode_text_piece(*renderer_.tokenizer_, text));
  }
  RenderResult<void> special(Special special) {
    // The constructor filled slot i from kSpecialNames[i]. This lookup therefore relies on the
    // Special enum order matching that name table.
    const std::optional<Span>& span = renderer_.special_spans_[static_cast<std::size_t>(special)];
    if (span.has_value()) {
      // Copies the span cached at construction, so no token lookup happens per special token.
      out_.push_back(*span);
      return {};
    }
    // Not in the vocabulary: the lookup's own error.
    return push(encode_special_token_piece(*renderer_.tokenizer_, v0::special_name(special)));
  }
  RenderResult<void> image(const ImagePointer& image) {
    // image_tokenizer_ is unset unless with_image_tokenizer was used. encode_image_piece then
    // receives a null pointer.
    return push(encode_image_piece(renderer_.image_tokenizer_.get(), image));
  }
  RenderResult<void> audio(const AudioPointer& audio) {
    // Audio needs both tokenizers: the chat tokenizer and the audio tokenizer.
    return push(encode_audio_piece(*renderer_.tokenizer_, renderer_.audio_tokenizer_.get(), audio));
  }

 private:
  RenderResult<void> push(RenderResult<Span> span) {
    // The first error stops the writer. Spans pushed before it stay in out_, but render discards
    // the whole vector on failure.
    if (!span) return std::unexpected(std::move(span.error()));
    out_.push_back(std::move(*span));
    return {};
  }

  const V0Renderer& renderer_;
  std::vector<Span>& out_;
};

V0Renderer::V0Renderer(SharedTokenizer tokenizer)
    : thinking_effort_prefix_(std::string(v0::kDefaultThinkingEffortPrefix)),
      tokenizer_(std::move(tokenizer)),
      truncation_(std::make_shared<TruncateFromEnd>()) {
  for (std::size_t i = 0; i < v0::kSpecialCount; ++i) {
    // A token the tokenizer lacks leaves its slot empty rather than failing construction. The
    // error surfaces the first time that special is written.
    if (auto id = tokenizer_->encode_special(v0::kSpecialNames[i])) {
      special_spans_[i] = Span::text({*id});
    }
  }
}

RenderResult<std::vector<RenderPiece>> v0::content_payload_pieces(
    const Content& content, const std::optional<std::string>& thinking_effort_prefix) {
  // Runs the same payload table as rendering, only into a PieceWriter. Pieces and spans therefore
  // cannot disagree on payload layout.
  PieceWriter writer;
  if (auto written = write_payload(content, thinking_effort_prefix, writer); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::move(writer.pieces);
}

RenderResult<std::vector<Span>> V0Renderer::render(std::span<const Message> messages) const {
  std::vector<Span> spans;
  // Five spans per message, as in header, name, marker, payload, end_message. This is only a
  // starting size; a multi-span payload grows the vector.
  spans.reserve(messages.size() * 5);
  SpanWriter writer(*this, spans);
  for (const Message& message : messages) {
    // Messages are written into one shared vector in order. The first failing message returns its
    // error, and the spans already written are dropped.
    if (auto written = write_message(message, thinking_effort_prefix_, writer); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return spans;
}

ParserResult V0Renderer::create_parser() const {
  return std::make_unique<CompletionParser>(std::make_unique<V0Parser>(tokenizer_));
}

StopCondition V0Renderer::stop() const {
  // Looked up on every call rather than read from special_spans_. A missing token panics here
  // instead of returning an error.
  auto id = tokenizer_->encode_special(v0::kModelEndSampling);
  if (!id) {
    panic(fmt::format("content_model_end_sampling is a required OSSELv0 special token: {}",
                      id.error().debug_string()));
  }
  return StopCondition::token_ids({*id});
}

std::expected<std::vector<Message>, std::string> v0::insert_thinking_effort(
    std::span<const Message> messages, Message effort_message) {
  // The refusal is checked first and looks at every position, so an effort message anywhere in the
  // list is refused.
  const bool has_effort = std::any_of(messages.begin(), messages.end(), [](const Message& m) {
    return m.content->is<ThinkingEffort>();
  });
  if (has_effort) return std::unexpected(std::string(kEffortAlreadyGiven));
  // This finds the first non-system message, which may be end(). [System, User, Model] becomes
  // [System, Effort, User, Model]; [User, System] becomes [Effort, User, System]; [System] and []
  // get Effort appended.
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
  // Validation runs before the effort is added. Its errors come first, then the effort-range
  // error, then the duplicate-effort refusal.
  if (auto valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto effort_message = thinking_effort_message(effort);
  if (!effort_message) return std::unexpected(RenderError::other(std::move(effort_message.error())));
  auto with_effort = v0::insert_thinking_effort(messages, std::move(*effort_message));
  if (!with_effort) return std::unexpected(RenderError::other(std::move(with_effort.error())));
  // render_for_completion here is ChatRenderer's provided form, applied to the list that now
  // contains the effort message.
  return render_for_completion(*with_effort);
}

std::vector<float> V0Renderer::loss_weights(std::span<const Span> spans) const {
  std::vector<float> weights;
  // The result holds exactly one weight per token, so the total token count is its final size.
  weights.reserve(static_cast<std::size_t>(total_token_count(spans)));
  bool after_audio = false;
  for (const Span& span : spans) {
    const bool is_media = span.is<ImageAssetPointerTokenSpan>() || span.is<DmelTokenSpan>();
    const float weight = is_media || after_audio ? 0.0f : 1.0f;
    weights.insert(weights.end(), static_cast<std::size_t>(span.token_count()), weight);
    // after_audio reflects only the immediately preceding span, so just one span after a dmel is
    // zeroed. For example, text(3), dmel(10), audio_end(1), text(2) gives 1,1,1, then ten 0s, then
    // 0, then 1,1. A span after an image span keeps weight 1.
    after_audio = span.is<DmelTokenSpan>();
  }
  return weights;
}

}  // namespace ossel
