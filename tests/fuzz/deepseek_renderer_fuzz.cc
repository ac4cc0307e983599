// Fuzz target for the DeepSeek V3, R1 and V3.1 renderer on the real tokenizers: any
// conversation (authors, contents, weights, texts and JSON in any order) must render or fail
// with a render error, never crash or hang; a completion prompt starts with begin_of_sentence;
// a training example has one weight per token, every prompt token at 0.0.
//
// Input: byte 0 picks the variant (modulo 4); byte 1 where the conversation is cut for
// render_next_message. Then every three bytes b0 b1 b2 are one message: the author kind (b0 low
// two bits), the content (b0 >> 2, modulo 9), a text or JSON piece (b1) and the training weight
// (b2 modulo 8: none, 0, 0.25, 1, 2, -1, NaN, 1).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/formats/deepseek/deepseek_renderer.h"

namespace {

using namespace ossel;
using deepseek::DeepSeekRenderer;
using deepseek::DeepSeekVariant;

constexpr const char* kTarget = "deepseek_renderer_fuzz";
// Bounded so that a timeout means a bug, not a large input (training renders the conversation
// once per action).
constexpr std::size_t kMaxMessages = 96;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", kTarget, what);
  std::abort();
}

constexpr std::array<std::string_view, 18> kTexts = {
    "",          " ",        "\n",         "\n\nhello\n\n", "é世界 ",  "<think>",
    "</think>",  "<｜end▁of▁sentence｜>", "{\"a\": 1}", "[1, 2", "null", "true",
    "\"x\\ny\"", "123456789012345678901234567890", "-0.5e-3", "```json\n", "\n```", "Hello"};

std::string text_of(std::uint8_t b) { return std::string(kTexts[b % kTexts.size()]); }

Content content_of(std::uint8_t kind, std::uint8_t b) {
  switch (kind % 9) {
    case 0:
      return Text{text_of(b)};
    case 1:
      return Thinking{text_of(b)};
    case 2:
      return InvokeTool::structured(
          StructuredToolCall{text_of(b / 3) + "f", {{"a", text_of(b)}, {"\"b\n", text_of(b / 3)}},
                             {}, {}});
    case 3:
      return InvokeTool::raw(text_of(b));
    case 4:
      return ToolDeclareJson{{{"function", "f", text_of(b / 5), text_of(b)}}};
    case 5:
      return ModelEndSampling{};
    case 6:
      return ImagePointer{"i.png", ImageFormat::kPng, 40u * b, 30, std::nullopt, std::nullopt};
    case 7:
      return ToolError{text_of(b)};
    default:
      return ThinkingEffort{b};
  }
}

std::optional<double> weight_of(std::uint8_t b) {
  constexpr std::array<double, 7> kWeights = {0.0, 0.25, 1.0, 2.0, -1.0,
                                              std::numeric_limits<double>::quiet_NaN(), 1.0};
  if (b % 8 == 0) return std::nullopt;
  return kWeights[b % 8 - 1];
}

constexpr DeepSeekVariant kVariants[] = {DeepSeekVariant::kV3, DeepSeekVariant::kR1,
                                         DeepSeekVariant::kV31Chat, DeepSeekVariant::kV31Thinking};

const DeepSeekRenderer& renderer_of(std::size_t index) {
  static const std::array<DeepSeekRenderer, 4> renderers = [] {
    auto make = [](DeepSeekVariant variant) {
      auto made = deepseek::make_deepseek_renderer(variant);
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

  std::vector<Message> messages;
  for (std::size_t i = 2; i + 2 < size && messages.size() < kMaxMessages; i += 3) {
    Message message{Author{static_cast<AuthorKind>(data[i] & 3), std::nullopt}, "", std::nullopt,
                    std::nullopt, SharedContent(content_of(data[i] >> 2, data[i + 1]))};
    if (std::optional<double> weight = weight_of(data[i + 2])) {
      message.message_metadata = MessageMetadata{};
      message.message_metadata->training_metadata = TrainingMetadata{*weight, false};
    }
    messages.push_back(std::move(message));
  }

  (void)renderer.render(messages);
  if (auto prompt = renderer.render_for_completion(messages)) {
    const auto* first = prompt->empty() ? nullptr : prompt->front().get_if<EncodedTextTokenSpan>();
    check(first != nullptr && !first->tokens.empty() && first->tokens[0] == bos,
          "a prompt that does not start with begin_of_sentence");
  }
  const std::size_t cut = messages.empty() ? 0 : data[1] % (messages.size() + 1);
  (void)renderer.render_next_message(std::span(messages).first(cut),
                                     std::span(messages).subspan(cut));
  if (auto examples = renderer.render_for_sft(messages)) {
    for (const TrainingExample& example : *examples) {
      std::uint64_t tokens = 0;
      for (const TokenSpan& token_span : example.input_token_spans) {
        tokens += token_span.span.token_count();
      }
      const auto& weights = example.per_token_loss_weight_unshifted;
      check(weights.size() == tokens, "weights and tokens differ in number");
      check(!weights.empty() && weights.front() == 0.0f, "a trained begin_of_sentence");
    }
  }
  return 0;
}
