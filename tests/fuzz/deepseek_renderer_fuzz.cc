// Fuzz target for the DeepSeek V3, R1 and V3.1 renderer on the real tokenizers: any
// conversation (authors, contents, weights, texts and JSON in any order) must render or fail
// with a render error, never crash or hang; a completion prompt starts with begin_of_sentence;
// a training example has one weight per token, begin_of_sentence at 0.0; the training examples
// (or the error) equal those of the assembly with every prompt rendered whole.
//
// Input: byte 0 picks the variant (modulo 4); byte 1 where the conversation is cut for
// render_next_message. Then every three bytes b0 b1 b2 are one message: the author kind (b0 low
// two bits), the content (b0 >> 2, modulo 9), a text or JSON piece (b1) and the training weight
// (b2 modulo 8: none, 0, 0.25, 1, 2, -1, NaN, 1), as fuzz_conversation.h makes them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "../cpp/deepseek/reference_sft.h"
#include "fuzz_conversation.h"
#include "ossel/formats/deepseek/deepseek_renderer.h"

namespace {

using namespace ossel;
using deepseek::DeepSeekRenderer;
using deepseek::DeepSeekVariant;

constexpr const char* kTarget = "deepseek_renderer_fuzz";
// Bounded so that a timeout means a bug, not a large input (training renders the conversation
// once per action).
constexpr std::size_t kMaxMessages = 96;

void check(bool ok, const char* what) { fuzz::check(ok, kTarget, what); }

constexpr std::array<std::string_view, 18> kTexts = {
    "",          " ",        "\n",         "\n\nhello\n\n", "é世界 ",  "<think>",
    "</think>",  "<｜end▁of▁sentence｜>", "{\"a\": 1}", "[1, 2", "null", "true",
    "\"x\\ny\"", "123456789012345678901234567890", "-0.5e-3", "```json\n", "\n```", "Hello"};

constexpr DeepSeekVariant kVariants[] = {DeepSeekVariant::kV3, DeepSeekVariant::kR1,
                                         DeepSeekVariant::kV31Chat, DeepSeekVariant::kV31Thinking};

const DeepSeekRenderer& renderer_of(std::size_t index) {
  static const std::array<DeepSeekRenderer, 4> renderers = [] {
    auto make = [](DeepSeekVariant variant) {
      auto made = deepseek::make_model_renderer(variant);
      check(made.has_value(), "a DeepSeek tokenizer failed to build");
      return *made;
    };
    return std::array<DeepSeekRenderer, 4>{make(kVariants[0]), make(kVariants[1]),
                                           make(kVariants[2]), make(kVariants[3])};
  }();
  return renderers[index];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)renderer_of(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const DeepSeekRenderer& renderer = renderer_of(data[0] % 4);
  const Rank bos = *renderer.tokenizer()->encode_special("begin_of_sentence");

  const std::vector<Message> messages = fuzz::conversation_of(data, size, 2, kMaxMessages, kTexts);

  (void)renderer.render(messages);
  if (auto prompt = renderer.render_for_completion(messages)) {
    const auto* first = prompt->empty() ? nullptr : prompt->front().get_if<EncodedTextTokenSpan>();
    check(first != nullptr && !first->tokens.empty() && first->tokens[0] == bos,
          "a prompt that does not start with begin_of_sentence");
  }
  const std::size_t cut = messages.empty() ? 0 : data[1] % (messages.size() + 1);
  (void)renderer.render_next_message(std::span(messages).first(cut),
                                     std::span(messages).subspan(cut));
  auto examples = renderer.render_for_sft(messages);
  if (examples) {
    fuzz::check_examples(kTarget, *examples);
    for (const TrainingExample& example : *examples) {
      const auto& weights = example.per_token_loss_weight_unshifted;
      check(!weights.empty() && weights.front() == 0.0f, "a trained begin_of_sentence");
    }
  }
  check(examples == testing::reference_sft(renderer, messages),
        "training examples differ from the assembly with whole prompts");
  return 0;
}
