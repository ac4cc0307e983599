// Fuzz target for the DeepSeek V4 / V4.1 renderer on the real tokenizers: any conversation
// (authors, contents, ids, weights, texts and JSON in any order) renders or fails with a
// render error, never a crash or a hang; every render is one text span; a completion prompt
// starts with begin_of_sentence; a training example has one weight per token; and the ids of a
// render equal those of its retokenization (each text run between two specials encoded once).
//
// Input: byte 0 picks the tag set (bit 0), thinking (bit 1) and the effort level (bits 2-7);
// byte 1 where the conversation is cut for render_next_message. Then every three bytes are one
// message (fuzz::content_of over this target's texts, fuzz::message_of), the bits of the third
// also giving message ids and tool_call_ids.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_conversation.h"
#include "ossel/formats/deepseek/v4_renderer.h"
#include "ossel/tokenizers/cells.h"

namespace {

using namespace ossel;
using namespace ossel::deepseek;

constexpr const char* kTarget = "deepseek_v4_renderer_fuzz";
constexpr std::size_t kMaxMessages = 96;

constexpr std::array<std::string_view, 22> kTexts = {
    "",     " ",       "\n",        "\n\nhello\n\n", "é世界 ", "<think>", "</think>",
    "｜DSML｜", "<｜DSML｜tool_calls>", "{\"a\": 1}", "[1, 2", "null", "true", "\"x\\ny\"",
    "123456789012345678901234567890", "-0.5e-3",
    "{\"properties\": {\"a\": {\"type\": \"string\"}}, \"required\": [\"a\"]}",
    "[[[[[[[[[[]]]]]]]]]]", "<｜end▁of▁sentence｜>", "User", "\"\\u00e9\"", "{ \"b\" :1,\"a\":2 }"};

// The message of fuzz::conversation_of over kTexts, with message ids and tool_call_ids (which
// decide V4.1's merging and result order) from the bits of its weight byte b2.
Message message_of(fuzz::MessageBytes bytes) {
  Message message =
      fuzz::message_of(bytes, fuzz::content_of(bytes.b0 >> 2, bytes.b1, kTexts));
  const std::uint8_t b = bytes.b2;
  if ((b & 0x30) == 0) return message;
  MessageMetadata metadata = message.message_metadata.value_or(MessageMetadata{});
  if ((b & 0x10) != 0) metadata.product_metadata = MessageMetadataProduct{(b >> 6) & 1};
  if ((b & 0x20) != 0) metadata.tool_call_id = (b & 0x80) != 0 ? "c1" : "c2";
  message.message_metadata = std::move(metadata);
  if (const auto* call = message.content->get_if<InvokeTool>(); call && !call->text) {
    std::get<InvokeTool>(message.content.make_mut().as_variant()).tool_call_id =
        (b & 0x40) != 0 ? "c1" : "c2";
  }
  return message;
}

std::vector<Rank> ids_of(const std::vector<Span>& spans) {
  fuzz::check(spans.size() == 1, kTarget, "a render that is not one span");
  return fuzz::text_ids_of(kTarget, spans);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t tag_set = data[0] & 1;
  static auto v4 = shared_deepseek_v4_tokenizer();
  static auto v41 = shared_deepseek_v41_tokenizer();
  fuzz::check(v4 && v41, kTarget, "a DeepSeek V4 tokenizer failed to build");
  const SharedTokenizer tokenizer = tag_set == 0 ? SharedTokenizer(*v4) : SharedTokenizer(*v41);
  const auto kind = tag_set == 0 ? DeepSeekV4EffortKind::kOfficial : DeepSeekV4EffortKind::kNumeric;
  const DeepSeekV4Renderer renderer = DeepSeekV4Renderer::make(
      tokenizer, tag_set, (data[0] & 2) != 0, kind, static_cast<std::uint8_t>(data[0] >> 2));

  const std::vector<Message> messages =
      fuzz::conversation_of(data, size, 2, kMaxMessages, message_of);

  if (auto rendered = renderer.render(messages)) {
    const std::vector<Rank> ids = ids_of(*rendered);
    auto again = renderer.retokenize(ids);
    fuzz::check(again.has_value() && *again == ids, kTarget,
                "a render differs from its retokenization");
  }
  if (auto prompt = renderer.render_for_completion(messages)) {
    const std::vector<Rank> ids = ids_of(*prompt);
    const Rank bos = *tokenizer->encode_special("begin_of_sentence");
    fuzz::check(!ids.empty() && ids.front() == bos, kTarget, "a prompt without begin_of_sentence");
  }
  const std::size_t cut = messages.empty() ? 0 : data[1] % (messages.size() + 1);
  if (auto next = renderer.render_next_message(std::span(messages).first(cut),
                                               std::span(messages).subspan(cut))) {
    (void)ids_of(*next);
  }
  (void)renderer.parser_for_prompt(messages);
  if (auto examples = renderer.render_for_sft(messages)) fuzz::check_examples(kTarget, *examples);
  return 0;
}
