// Helpers for the Qwen-family parser tests: the real family tokenizers per flavor, sampled
// completions written as text and marker pieces, one-line summaries of parsed messages, and a
// tokenizer that hides some special tokens.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/formats/qwen/qwen_options.h"
#include "ossel/tokenizers/cells.h"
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
inline const Piece kThink = special("<think>");
inline const Piece kThinkEnd = special("</think>");
inline const Piece kCall = special("<tool_call>");
inline const Piece kCallEnd = special("</tool_call>");
inline const Piece kImEnd = special("im_end");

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
// shares (author Model without a name, empty channel, channel Main, no metadata).
inline std::string summary(const Message& message) {
  EXPECT_EQ(message.author.kind, AuthorKind::kModel);
  EXPECT_FALSE(message.author.name.has_value());
  EXPECT_EQ(message.channel, "");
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

inline std::vector<std::string> summaries(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(summary(m));
  return out;
}

// A family tokenizer and the flavors that use it.
struct FamilyTokenizer {
  std::string name;
  SharedTokenizer tokenizer;
  std::vector<QwenFlavor::Tag> flavors;
};

// The tokenizers of the Qwen-family flavors whose vocabularies are in this build: Qwen3 (Custom,
// Qwen3), Qwen3.5 (Qwen35, Qwen38), Nemotron 3 (Nemotron3, Nemotron3Ultra).
inline std::vector<FamilyTokenizer> family_tokenizers() {
  using Tag = QwenFlavor::Tag;
  std::vector<FamilyTokenizer> out;
  if (auto t = shared_qwen3_tokenizer()) out.push_back({"Qwen3", *t, {Tag::kCustom, Tag::kQwen3}});
  if (auto t = shared_qwen35_tokenizer()) {
    out.push_back({"Qwen3.5", *t, {Tag::kQwen35, Tag::kQwen38}});
  }
  if (auto t = shared_nemotron3_tokenizer()) {
    out.push_back({"Nemotron3", *t, {Tag::kNemotron3, Tag::kNemotron3Ultra}});
  }
  return out;
}

inline bool uses_json_calls(QwenFlavor::Tag flavor) {
  return flavor == QwenFlavor::Tag::kCustom || flavor == QwenFlavor::Tag::kQwen3;
}

// A tokenizer that forwards to another one but does not know the special tokens named in
// `hidden` (encode_special fails for them).
class HidingTokenizer final : public ChatTokenizer {
 public:
  HidingTokenizer(SharedTokenizer inner, std::set<std::string, std::less<>> hidden)
      : inner_(std::move(inner)), hidden_(std::move(hidden)) {}

  void fmt(std::string& sink) const override { inner_->fmt(sink); }
  TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const override {
    return inner_->encode_ordinary(text);
  }
  TokenizerResult<std::string> decode_strict(std::span<const Rank> ids) const override {
    return inner_->decode_strict(ids);
  }
  TokenizerResult<std::string> decode(std::span<const Rank> ids) const override {
    return inner_->decode(ids);
  }
  TokenizerResult<Rank> encode_special(std::string_view name) const override {
    if (hidden_.contains(name)) {
      return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
    }
    return inner_->encode_special(name);
  }
  std::optional<std::string> decode_special(Rank id) const override {
    return inner_->decode_special(id);
  }
  std::optional<std::string_view> special_spelling(Rank id) const override {
    return inner_->special_spelling(id);
  }
  std::string_view eos_token() const override { return inner_->eos_token(); }
  std::string_view bos_token() const override { return inner_->bos_token(); }
  std::vector<std::string> special_tokens() const override { return inner_->special_tokens(); }
  std::size_t token_byte_len(Rank id) const override { return inner_->token_byte_len(id); }
  bool encodes_verbatim() const override { return inner_->encodes_verbatim(); }
  TokenizerResult<std::string> decode_bytes(std::span<const Rank> ids) const override {
    return inner_->decode_bytes(ids);
  }

 private:
  SharedTokenizer inner_;
  std::set<std::string, std::less<>> hidden_;
};

// The first id below `limit` whose bytes are exactly `bytes`; 0xFFFFFFFF when there is none.
inline Rank id_with_bytes(const ChatTokenizer& tokenizer, std::string_view bytes,
                          Rank limit = 200'000) {
  for (Rank id = 0; id < limit; ++id) {
    if (tokenizer.token_byte_len(id) != bytes.size()) continue;
    const Rank one[] = {id};
    auto got = tokenizer.decode_bytes(one);
    if (got && *got == bytes) return id;
  }
  return 0xFFFFFFFF;
}

}  // namespace ossel::testing
