// Helpers for the DeepSeek V4 tests: the renderers of the model classes over the real V4 and
// V4.1 tokenizers, conversations in a few words, and expected token sequences written as one
// text in which «name» stands for a special token (the text between two specials is encoded
// once, as the format defines), compared id for id with a readable form on failure.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/chat/span.h"
#include "ossel/formats/deepseek/v4_renderer.h"
#include "ossel/tokenizers/cells.h"
#include "support/conversation.h"
#include "support/expect_spans.h"

namespace ossel::testing {

using deepseek::DeepSeekV4EffortKind;
using deepseek::DeepSeekV4Renderer;
using Msgs = std::vector<Message>;

// The shared tokenizer of a tag set, or nullptr when its vocabulary is not in this build.
inline SharedTokenizer v4_tokenizer(std::uint8_t tag_set) {
  auto made = tag_set == 0 ? shared_deepseek_v4_tokenizer() : shared_deepseek_v41_tokenizer();
  if (!made) return nullptr;
  return *made;
}

inline DeepSeekV4Renderer v4_renderer(std::uint8_t tag_set, bool thinking,
                                      DeepSeekV4EffortKind kind = DeepSeekV4EffortKind::kOfficial,
                                      std::uint8_t level = 0) {
  return DeepSeekV4Renderer::make(v4_tokenizer(tag_set), tag_set, thinking, kind, level);
}

// ---- Messages (the builders of support/conversation.h, plus ids).
// A model message calling `name` with the call's own `id`.
inline Message call_with_id(std::string name, std::vector<ToolArg> args, std::string id) {
  return msg(AuthorKind::kModel, InvokeTool::structured(StructuredToolCall{
                                     std::move(name), std::move(args), {}, std::move(id)}));
}
// A message with a product message id and/or a tool_call_id.
inline Message with_ids(Message m, std::optional<std::uint64_t> message_id,
                        std::optional<std::string> tool_call_id = std::nullopt) {
  MessageMetadata metadata = m.message_metadata.value_or(MessageMetadata{});
  if (message_id) metadata.product_metadata = MessageMetadataProduct{message_id};
  metadata.tool_call_id = std::move(tool_call_id);
  m.message_metadata = std::move(metadata);
  return m;
}

// ---- Token sequences.
// Ids with special tokens as «name» (by bare name) and the ordinary runs decoded.
inline std::string written_form(const ChatTokenizer& tokenizer, std::span<const Rank> ids) {
  std::string out;
  std::vector<Rank> run;
  const auto flush = [&] {
    if (run.empty()) return;
    auto text = tokenizer.decode(run);
    out += text ? *text : "<?>";
    run.clear();
  };
  for (Rank id : ids) {
    if (tokenizer.is_special_token(id)) {
      flush();
      out += "\xC2\xAB" + tokenizer.decode_special(id).value_or("?") + "\xC2\xBB";
    } else {
      run.push_back(id);
    }
  }
  flush();
  return out;
}

// The ids `written` stands for: each «name» the special token, each text between two of them
// encoded once.
inline std::vector<Rank> ids_for(const ChatTokenizer& tokenizer, std::string_view written) {
  constexpr std::string_view kOpen = "\xC2\xAB", kClose = "\xC2\xBB";
  std::vector<Rank> ids;
  const auto text = [&](std::string_view t) {
    if (t.empty()) return;
    auto encoded = tokenizer.encode_ordinary(t);
    EXPECT_TRUE(encoded) << t;
    if (encoded) ids.insert(ids.end(), encoded->begin(), encoded->end());
  };
  while (!written.empty()) {
    const std::size_t open = written.find(kOpen);
    if (open == std::string_view::npos) break;
    text(written.substr(0, open));
    const std::size_t close = written.find(kClose, open);
    const std::string_view name = written.substr(open + 2, close - open - 2);
    auto id = tokenizer.encode_special(name);
    EXPECT_TRUE(id) << name;
    if (id) ids.push_back(*id);
    written.remove_prefix(close + 2);
  }
  text(written);
  return ids;
}

// The spans are exactly one text span holding the ids `written` stands for.
inline void expect_tokens(const ChatTokenizer& tokenizer, std::span<const Span> spans,
                          std::string_view written) {
  ASSERT_EQ(spans.size(), 1u);
  const std::vector<Rank> got = ids_of(spans);
  const std::vector<Rank> want = ids_for(tokenizer, written);
  EXPECT_EQ(got, want) << "\n got: " << written_form(tokenizer, got)
                       << "\nwant: " << written_form(tokenizer, want);
}

}  // namespace ossel::testing

// Skips the test when the V4 or V4.1 vocabulary is not in this build.
#define OSSEL_V4_TOKENIZERS_OR_SKIP()                                                   \
  if (::ossel::testing::v4_tokenizer(0) == nullptr ||                                   \
      ::ossel::testing::v4_tokenizer(1) == nullptr) {                                   \
    GTEST_SKIP() << "DeepSeek V4 vocabularies are not in this build";                   \
  }

// Special tokens in expected sequences.
#define BOS "«begin_of_sentence»"
#define EOS "«end_of_sentence»"
#define SYS "«System»"
#define USR "«User»"
#define AST "«Assistant»"
#define THK "«<think>»"
#define ENDTHK "«</think>»"
#define DSML "«｜DSML｜»"
