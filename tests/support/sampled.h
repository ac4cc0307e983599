// Sampled completions for parser tests: written as text and special-token pieces and encoded
// on a real or fake tokenizer, and parsed messages summed up in one line each.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::testing {

// One piece of a sampled completion: a text, encoded with encode_ordinary, or a special token
// looked up by bare name.
struct Piece {
  std::string text;
  bool is_special = false;
  Piece(const char* t) : text(t) {}
  Piece(std::string t) : text(std::move(t)) {}
  Piece(std::string t, bool special) : text(std::move(t)), is_special(special) {}
};
inline Piece special(std::string name) { return Piece(std::move(name), true); }

inline std::vector<Rank> sample(const ChatTokenizer& tokenizer, const std::vector<Piece>& pieces) {
  std::vector<Rank> ids;
  for (const Piece& piece : pieces) {
    if (piece.is_special) {
      auto id = tokenizer.encode_special(piece.text);
      EXPECT_TRUE(id) << piece.text;
      if (id) ids.push_back(*id);
      continue;
    }
    auto encoded = tokenizer.encode_ordinary(piece.text);
    EXPECT_TRUE(encoded) << piece.text;
    if (encoded) ids.insert(ids.end(), encoded->begin(), encoded->end());
  }
  return ids;
}

// "thinking:T", "text:T", "call:NAME(a=V, b=W)", "end"; checks the fields every parsed message
// shares (author Model without a name, channel text `channel`, channel Main, no metadata: what
// model_message makes).
inline std::string summary(const Message& message, std::string_view channel = "") {
  EXPECT_EQ(message.author.kind, AuthorKind::kModel);
  EXPECT_FALSE(message.author.name.has_value());
  EXPECT_EQ(message.channel, channel);
  EXPECT_EQ(message.channel_enum, MessageChannel::kMain);
  EXPECT_FALSE(message.message_metadata.has_value());
  const Content& content = *message.content;
  if (const auto* text = std::get_if<Text>(&content.as_variant())) return "text:" + text->text;
  if (const auto* thinking = std::get_if<Thinking>(&content.as_variant())) {
    return "thinking:" + thinking->text;
  }
  if (std::holds_alternative<ModelEndSampling>(content.as_variant())) return "end";
  if (const auto* call = std::get_if<InvokeTool>(&content.as_variant())) {
    std::string out = "call:" + call->name + "(";
    for (std::size_t i = 0; i < call->args.size(); ++i) {
      if (i != 0) out += ", ";
      out += call->args[i].name + "=" + call->args[i].value;
    }
    return out + ")";
  }
  return std::string("?") + std::string(content.variant_name());
}

inline std::vector<std::string> summaries(const std::vector<Message>& messages,
                                          std::string_view channel = "") {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(summary(m, channel));
  return out;
}

}  // namespace ossel::testing
