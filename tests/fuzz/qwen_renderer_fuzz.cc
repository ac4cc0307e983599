// Fuzz target for the Qwen-family renderer on the real Qwen3, Qwen3.5 and Nemotron 3 tokenizers:
// any conversation (authors, contents, weights, texts and JSON in any order) must render or
// fail with a render error, never crash or hang; a training example has one weight per token,
// 0.0 for image tokens; a completion prompt never ends without its generation prefix.
//
// Input: byte 0 picks the flavor (low 3 bits, modulo 6), the thinking mode (bits 3-4) and
// strip_thinking_from_history (bit 5); byte 1 where the conversation is cut for
// render_next_message. Then every three bytes b0 b1 b2 are one message: the author kind (b0 low
// two bits), the content (b0 >> 2, modulo 9), a text or JSON piece (b1) and the training weight
// (b2 modulo 8: none, 0, 0.25, 1, 2, -1, NaN, 1).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/formats/qwen/qwen_renderer.h"
#include "fuzz_conversation.h"

namespace {

using namespace ossel;
using namespace ossel::qwen;

constexpr const char* kTarget = "qwen_renderer_fuzz";
// Bounded so that a timeout means a bug, not a large input (split training renders the
// conversation once per model turn).
constexpr std::size_t kMaxMessages = 96;

void check(bool ok, const char* what) { fuzz::check(ok, kTarget, what); }

constexpr std::array<std::string_view, 24> kTexts = {
    "",        " ",         "\n",     "\n\nhello\n\n", "é世界 ",   "<think>", "</think>",
    "<tool_call>", "\t answer \u3000", "{\"a\": 1}", "[1, 2",  "null",    "true",
    "\"x\\ny\"", "123456789012345678901234567890", "-0.5e-3", "{\"properties\": {\"a\": "
    "{\"type\": \"string\"}}, \"required\": [\"a\"]}", "{\"properties\": {\"a\": 3}}",
    "{\"properties\": {}}", "[[[[[[[[[[]]]]]]]]]]", "<|im_end|>", "im_start", "Hello",
    "{\"type\": \"object\", \"properties\": {\"b\": {\"enum\": [1, \"x\"], \"default\": null}}}"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const QwenOptions options{QwenFlavor{static_cast<QwenFlavor::Tag>((data[0] & 7) % 6),
                                       (data[0] & 64) != 0 ? std::optional<std::string>("\n\ne")
                                                           : std::nullopt},
                            static_cast<QwenThinkingMode>((data[0] >> 3) & 3),
                            (data[0] & 32) != 0};
  // The model classes' construction path, Qwen3 with vision: images render for the flavors
  // with an image tokenizer and fail as an unsupported medium for the others.
  auto made = make_model_renderer(options, /*qwen3_vision=*/true);
  check(made.has_value(), "a family tokenizer failed to build");
  const QwenRenderer& renderer = *made;

  const std::vector<Message> messages = fuzz::conversation_of(data, size, 2, kMaxMessages, kTexts);

  (void)renderer.render(messages);
  auto prompt = renderer.render_for_completion(messages);
  auto prefix = renderer.generation_prefix();
  check(prefix.has_value(), "the generation prefix failed");
  if (prompt) {
    check(total_token_count(*prompt) >= total_token_count(*prefix), "a prompt without prefix");
  }
  const std::size_t cut = messages.empty() ? 0 : data[1] % (messages.size() + 1);
  (void)renderer.render_next_message(std::span(messages).first(cut),
                                     std::span(messages).subspan(cut));
  if (auto examples = renderer.render_for_sft(messages)) fuzz::check_examples(kTarget, *examples);
  return 0;
}
