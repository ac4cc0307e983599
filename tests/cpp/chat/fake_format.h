// A small chat format for tests of the parse and training infrastructure, on the fake
// tokenizer (whose "ab" merge shows where texts were joined before encoding).
//
// Rendering: every message is <im_start>, its role letter (s, u, a for the model, t), for the
// model a <think> separator when `special_boundary` is set, its text, <im_end>; an end-of-
// sampling message renders nothing. With `plain` a message is its text alone, so the texts of
// neighbouring messages join when rendered together. The generation prefix is <im_start> "a" (and
// <think>). The model's role letter "a" joins a text beginning with "b" into the merged id unless
// <think> separates them.
//
// Parsing (FakeResponseParser): <im_start> opens a model message; ordinary ids are its text,
// streamed through the UTF-8 decoder; <think> before any text makes it a thinking message;
// <audio> ends it as a tool call whose name is the text ("name#id" gives an id); <im_end> ends
// it (and the turn) with an end-of-sampling message.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fake_tokenizer.h"
#include "ossel/base/panic.h"
#include "ossel/chat/chat_renderer.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/chat/sft.h"
#include "ossel/chat/span_encoding.h"
#include "ossel/chat/streaming_utf8.h"

namespace ossel::testing {

// Messages for tests.
inline Message text_message(AuthorKind kind, std::string text) {
  Message m;
  m.author.kind = kind;
  m.content = Text{std::move(text)};
  return m;
}

inline void set_weight(Message& m, double weight) {
  m.message_metadata.emplace().training_metadata = TrainingMetadata{weight, false};
}

inline Message weighted_message(AuthorKind kind, std::string text, double weight) {
  Message m = text_message(kind, std::move(text));
  set_weight(m, weight);
  return m;
}

// A model end-of-sampling message with a training weight.
inline Message end_message(double weight) {
  Message m;
  m.author.kind = AuthorKind::kModel;
  set_weight(m, weight);
  return m;
}

// A structured tool call with an optional id.
inline InvokeTool tool_call_content(std::string name, std::optional<std::string> id) {
  StructuredToolCall call;
  call.name = std::move(name);
  call.tool_call_id = std::move(id);
  return InvokeTool::structured(std::move(call));
}

class FakeResponseParser final : public ResponseParser {
 public:
  explicit FakeResponseParser(std::shared_ptr<const FakeTokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)),
        im_start_(tokenizer_->special("im_start")),
        im_end_(tokenizer_->special("im_end")),
        call_(tokenizer_->special("audio")),
        think_(tokenizer_->special("<think>")) {}

  ParseResult<void> feed(Rank token, std::vector<Update>& out) override {
    if (token == im_start_) {
      // Deliberately lax: a header inside an open message is passed on for the stream check.
      open_message(out);
      return {};
    }
    if (!is_open_) {
      if (token == im_end_) {
        out.push_back(end_sampling_message(false));
        is_complete_ = true;
        return {};
      }
      const auto name = tokenizer_->decode_special(token);
      return std::unexpected(ParseError::structure(StructureParseError::MissingMessageHeader{
          token, name ? "<" + *name + ">" : "token " + std::to_string(token)}));
    }
    if (token == think_) {
      if (auto done = decoder_.finish(); !done) return done;
      if (!text_.empty()) {
        return std::unexpected(ParseError::content(ContentParseError::UnknownContentType{"think"}));
      }
      is_thinking_ = true;
      return {};
    }
    if (token == im_end_ || token == call_) {
      if (auto done = decoder_.finish(); !done) return done;
      Message message;
      message.author.kind = AuthorKind::kModel;
      message.channel_enum = MessageChannel::kMain;
      if (token == call_) {
        const auto hash = text_.find('#');
        std::optional<std::string> id;
        if (hash != std::string::npos) id = text_.substr(hash + 1);
        message.content = tool_call_content(text_.substr(0, hash), std::move(id));
      } else if (is_thinking_) {
        message.content = Thinking{text_};
      } else {
        message.content = Text{text_};
      }
      out.push_back(std::move(message));
      is_open_ = false;
      if (token == im_end_) {
        out.push_back(end_sampling_message(false));
        is_complete_ = true;
      }
      return {};
    }
    auto chunk = decoder_.push_token(*tokenizer_, token);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (chunk->has_value() && !(*chunk)->empty()) {
      text_ += **chunk;
      StreamingContent content;
      if (is_thinking_) {
        content.content = Thinking{std::move(**chunk)};
      } else {
        content.content = Text{std::move(**chunk)};
      }
      out.push_back(std::move(content));
    }
    return {};
  }

  ParseResult<void> finish(std::vector<Update>& out) override {
    if (!is_open_) return {};
    if (auto done = decoder_.finish(); !done) return done;
    if (text_.empty()) return std::unexpected(ParseError::unterminated_content());
    Message message;
    message.author.kind = AuthorKind::kModel;
    message.content = Text{text_};
    auto unfinished = complete_unfinished_message(std::move(message));
    if (!unfinished) panic(std::string(unfinished.error()));
    return std::unexpected(std::move(*unfinished));
  }

  bool is_complete() const override { return is_complete_; }

  void reset() override {
    decoder_.reset();
    text_.clear();
    is_open_ = is_thinking_ = is_complete_ = false;
  }

 private:
  void open_message(std::vector<Update>& out) {
    decoder_.reset();
    text_.clear();
    is_open_ = true;
    is_thinking_ = is_complete_ = false;
    out.push_back(
        StreamingMessageHeader{Author{AuthorKind::kModel, std::nullopt}, MessageChannel::kMain});
  }

  std::shared_ptr<const FakeTokenizer> tokenizer_;
  Rank im_start_, im_end_, call_, think_;
  StreamingUtf8Decoder decoder_;
  std::string text_;
  bool is_open_ = false;
  bool is_thinking_ = false;
  bool is_complete_ = false;
};

class FakeFormat final : public ChatRenderer {
 public:
  // Rendering.
  bool special_boundary = true;
  bool plain = false;
  // Training: the assembly by actions with this selection, or the per-turn default.
  std::optional<ActionSelection> selection;
  bool f32_trainable = false;  // is_trainable_by_f32_weight instead of the default rule
  std::optional<std::uint32_t> prompt_limit;
  std::optional<std::uint32_t> action_limit;
  std::shared_ptr<const TruncationPolicy> policy;  // null: the default
  std::function<std::vector<float>(std::span<const Span>)> weights_override;

  RenderResult<std::vector<Span>> render(std::span<const Message> messages) const override {
    return render_with(*tokenizer_, messages, false);
  }

  ParserResult create_parser() const override {
    return std::make_unique<CompletionParser>(std::make_unique<FakeResponseParser>(tokenizer_));
  }

  StopCondition stop() const override { return StopCondition::token_ids({id("im_end")}); }
  SharedTokenizer tokenizer() const override { return tokenizer_; }

  RenderResult<std::vector<TrainingExample>> render_for_sft(
      std::span<const Message> messages) const override {
    if (!selection.has_value()) return ChatRenderer::render_for_sft(messages);
    return render_sft_by_actions(
        *this, messages, *selection,
        [this](const ChatTokenizer& tokenizer,
               std::span<const Message> prefix) -> RenderResult<std::vector<Span>> {
          auto spans = render_with(tokenizer, prefix, false);
          if (!spans) return spans;
          auto prefix_spans = encode_content_spans(tokenizer, nullptr, nullptr, prefix_pieces());
          if (!prefix_spans) return prefix_spans;
          std::move(prefix_spans->begin(), prefix_spans->end(), std::back_inserter(*spans));
          return coalesce_spans(std::move(*spans));
        },
        [this](const ChatTokenizer& tokenizer, std::span<const Message> conversation,
               ActionRun run) -> RenderResult<RenderedAction> {
          const auto messages = conversation.subspan(run.start, run.end - run.start);
          auto spans = render_with(tokenizer, messages, true);
          if (!spans) return std::unexpected(std::move(spans.error()));
          std::vector<float> weights = default_loss_weights(*spans);
          for (float& w : weights) w *= message_loss_weight(messages.front());
          return RenderedAction{std::move(*spans), std::move(weights)};
        });
  }

  RenderResult<std::vector<Span>> generation_prefix() const override {
    return encode_content_spans(*tokenizer_, nullptr, nullptr, prefix_pieces());
  }
  const TruncationPolicy& truncation_policy() const override {
    return policy ? *policy : ChatRenderer::truncation_policy();
  }
  std::optional<std::uint32_t> max_prompt_tokens() const override { return prompt_limit; }
  std::optional<std::uint32_t> max_action_tokens() const override { return action_limit; }
  std::vector<float> loss_weights(std::span<const Span> spans) const override {
    return weights_override ? weights_override(spans) : ChatRenderer::loss_weights(spans);
  }
  bool is_trainable(const Message& message) const override {
    return f32_trainable ? is_trainable_by_f32_weight(message)
                         : ChatRenderer::is_trainable(message);
  }
  std::string_view type_path() const override { return "ossel_fake::FakeFormat"; }

  Rank id(std::string_view name) const { return tokenizer_->special(name); }
  const FakeTokenizer& fake_tokenizer() const { return *tokenizer_; }
  std::shared_ptr<const FakeTokenizer> shared_fake_tokenizer() const { return tokenizer_; }

  // The pieces of `messages`; with `is_action`, a leading model message leaves out what the
  // generation prefix already opened.
  RenderResult<std::vector<Span>> render_with(const ChatTokenizer& tokenizer,
                                              std::span<const Message> messages,
                                              bool is_action) const {
    std::vector<RenderPiece> pieces;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Message& message = messages[i];
      const Content& content = *message.content;
      if (content.is<ModelEndSampling>()) continue;
      const bool is_model = message.author.kind == AuthorKind::kModel;
      if (!plain && !(is_action && i == 0 && is_model)) {
        pieces.push_back(RenderPiece::special("im_start"));
        pieces.push_back(
            RenderPiece::text(std::string(1, "uats"[static_cast<int>(message.author.kind)])));
        if (is_model && special_boundary) pieces.push_back(RenderPiece::special("<think>"));
      }
      if (const auto* text = content.get_if<Text>()) {
        pieces.push_back(RenderPiece::text(text->text));
      } else if (const auto* thinking = content.get_if<Thinking>()) {
        pieces.push_back(RenderPiece::text(thinking->text));
      } else if (const auto* call = content.get_if<InvokeTool>()) {
        pieces.push_back(RenderPiece::text("call " + call->name));
      } else if (const auto* image = content.get_if<ImagePointer>()) {
        pieces.push_back(RenderPiece::image(*image));
      } else {
        return std::unexpected(
            RenderError::unsupported_content_type(std::string(content.variant_name())));
      }
      if (!plain) pieces.push_back(RenderPiece::special("im_end"));
    }
    return encode_content_spans(tokenizer, &image_tokenizer_, nullptr, pieces);
  }

 private:
  std::vector<RenderPiece> prefix_pieces() const {
    std::vector<RenderPiece> pieces = {RenderPiece::special("im_start"), RenderPiece::text("a")};
    if (special_boundary) pieces.push_back(RenderPiece::special("<think>"));
    return pieces;
  }

  // Every image is 3 tokens.
  class Image final : public ImageTokenizer {
    void fmt(std::string& sink) const override { sink += "Image"; }
    ImageSize resize(std::uint32_t w, std::uint32_t h) const override { return {w, h}; }
    std::expected<std::uint32_t, ImageTokenCountError> token_count(std::uint32_t,
                                                                   std::uint32_t) const override {
      return 3;
    }
  };

  std::shared_ptr<const FakeTokenizer> tokenizer_ = std::make_shared<FakeTokenizer>();
  Image image_tokenizer_;
};

}  // namespace ossel::testing
