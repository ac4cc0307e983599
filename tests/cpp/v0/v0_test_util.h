// Helpers for the OSSELv0 tests: the o200k chat tokenizer of the vocabulary folder, a stand-in
// audio tokenizer (fixed dmel frames, no decoding), one-line forms of messages, and parsing
// sampled ids through the renderer's CompletionParser.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ossel/chat/completion_parser.h"
#include "ossel/chat/message.h"
#include "ossel/formats/v0/v0_renderer.h"
#include "ossel/tokenizers/public_core_bpe.h"
#include "support/conversation.h"
#include "support/expect_spans.h"
#include "support/frames_audio_tokenizer.h"
#include "support/in_memory_tensor.h"
#include "support/sampled.h"
#include "support/test_tokenizers.h"

namespace ossel::testing {

// The o200k chat tokenizer built from the vocabulary folder once per test program; null when
// the file is absent.
inline SharedTokenizer o200k_chat_tokenizer() {
  static const SharedTokenizer tokenizer = []() -> SharedTokenizer {
    std::ifstream in(std::string(OSSEL_VOCAB_DIR) + "/o200k_base.tiktoken", std::ios::binary);
    if (!in) return nullptr;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto built = build_o200k_base_chat_tokenizer(text);
    if (!built) {
      ADD_FAILURE() << built.error().to_string();
      return nullptr;
    }
    return std::make_shared<const PublicCoreBPEEncoder>(std::move(*built));
  }();
  return tokenizer;
}

// The model renderer's layout with the stand-in audio tokenizer.
inline V0Renderer layout_renderer(SharedTokenizer tokenizer) {
  return v0::make_model_renderer(std::move(tokenizer))
      .with_audio_tokenizer(std::make_shared<FramesAudioTokenizer>());
}

inline Message named(Message message, std::string name) {
  message.author.name = std::move(name);
  return message;
}
inline Message image_msg(AuthorKind kind, std::uint32_t width, std::uint32_t height) {
  return msg(kind, ImagePointer{.location = "cat.png", .width = width, .height = height});
}
inline Message audio_msg(AuthorKind kind, std::uint32_t frames) {
  return msg(kind, AudioPointer{.location = "clip.wav", .num_frames = frames, .sample_rate = 16000});
}
inline Message raw_call(std::string text, bool headerless = false) {
  InvokeTool call;
  call.text = std::move(text);
  call.headerless = headerless;
  return msg(AuthorKind::kModel, std::move(call));
}

// "Model:text:hi", "User(Ann):text:hi", "Model:call:f(x=1)", "Model:end", ... for any author,
// checking the fields every parsed message shares (empty channel text, channel Main, no
// metadata).
inline std::string v0_summary(const Message& message) {
  EXPECT_EQ(message.channel, "");
  EXPECT_EQ(message.channel_enum, MessageChannel::kMain);
  EXPECT_FALSE(message.message_metadata.has_value());
  std::string author(author_kind_name(message.author.kind));
  if (message.author.name.has_value()) author += "(" + *message.author.name + ")";
  const Content& content = *message.content;
  std::string body;
  if (const auto* text = content.get_if<Text>()) {
    body = "text:" + text->text;
  } else if (const auto* thinking = content.get_if<Thinking>()) {
    body = "thinking:" + thinking->text;
  } else if (const auto* error = content.get_if<ToolError>()) {
    body = "tool_error:" + error->text;
  } else if (content.is<ModelEndSampling>()) {
    body = "end";
  } else if (const auto* call = content.get_if<InvokeTool>()) {
    if (call->text.has_value()) {
      body = "raw_call:" + *call->text;
    } else {
      body = "call:" + call->name + "(";
      for (std::size_t i = 0; i < call->args.size(); ++i) {
        if (i != 0) body += ", ";
        body += call->args[i].name + "=" + call->args[i].value;
      }
      body += ")";
    }
  } else {
    body = std::string(content.variant_name());
  }
  return author + ":" + body;
}

inline std::vector<std::string> v0_summaries(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(v0_summary(m));
  return out;
}

// The messages of `ids` parsed by the renderer's parser, or the parse error.
inline ParseResult<std::vector<Message>> parse_ids(const ChatRenderer& renderer,
                                                   const std::vector<Rank>& ids) {
  auto parser = renderer.create_parser();
  EXPECT_TRUE(parser.has_value());
  if (!parser) return std::unexpected(ParseError::other("no parser"));
  return (*parser)->parse_tokens(ids);
}

}  // namespace ossel::testing

// Declares `var`, the o200k chat tokenizer; skips the test when its vocabulary is absent.
#define OSSEL_O200K_OR_SKIP(var)                                         \
  const ::ossel::SharedTokenizer var = ::ossel::testing::o200k_chat_tokenizer(); \
  if (var == nullptr) GTEST_SKIP() << "o200k_base.tiktoken is not in the vocabulary folder"
