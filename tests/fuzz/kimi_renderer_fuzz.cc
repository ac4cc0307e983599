// Fuzz target for the Kimi K2 and K2.5 renderers on the real vocabularies: any conversation
// (authors and their names, contents, weights, tool-call ids, product message ids, texts and
// JSON in any order) must render or fail with a render error, never crash or hang; a training
// example has one weight per token, 0.0 for image tokens; a completion prompt ends with the
// generation prefix.
//
// Input: byte 0 picks the model (bit 0: K2.5), support_thinking (bit 1, K2.5 only) and
// strip_thinking_from_history (bit 2); byte 1 where the conversation is cut for
// render_next_message. Then every three bytes b0 b1 b2 are one message: the author kind (b0
// low two bits), the content (b0 >> 2, modulo 9), a text or JSON piece (b1), the training
// weight (b2 modulo 8: none, 0, 0.25, 1, 2, -1, NaN, 1e-50), a tool-call id in the metadata
// (b2 bit 3), a product message id (b2 bits 4-5: none, 1, 2, 1), an author name (b2 bit 6)
// and, for a call, its id from the call (b2 bit 7) or else from a metadata entry (b1 odd).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/formats/kimi/kimi_renderer.h"
#include "ossel/tokenizers/cells.h"
#include "render_outcome_checks.h"

namespace {

using namespace ossel;

constexpr const char* kTarget = "kimi_renderer_fuzz";
// Bounded so that a timeout means a bug, not a large input (K2.5 renders the conversation
// before each trained run again).
constexpr std::size_t kMaxMessages = 96;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", kTarget, what);
  std::abort();
}

constexpr std::array<std::string_view, 22> kTexts = {
    "",        " ",         "\n",     "\n\nhello\n\n", "é世界 ",   "<think>", "</think>",
    "<|im_end|>", "\t answer \u3000", "{\"a\": 1}", "[1, 2",  "null",    "true",
    "\"x\\ny\"", "123456789012345678901234567890", "-0.5e-3",
    "{\"type\": \"object\", \"properties\": {\"b\": {\"enum\": [1, \"x\"]}}, \"required\": []}",
    "[[[[[[[[[[]]]]]]]]]]", "functions.f:0", "Hello", "{\"z\":{\"b\":1,\"a\":2}}", "  [1,2]  "};

std::string text_of(std::uint8_t b) { return std::string(kTexts[b % kTexts.size()]); }

Content content_of(std::uint8_t kind, std::uint8_t b, bool call_has_id) {
  switch (kind % 9) {
    case 0:
      return Text{text_of(b)};
    case 1:
      return Thinking{text_of(b)};
    case 2: {
      InvokeTool call = InvokeTool::structured(
          StructuredToolCall{"f", {{"a", text_of(b)}, {"b", text_of(b / 3)}}, {}, {}});
      if (call_has_id) {
        call.tool_call_id = text_of(b / 5);
      } else if (b % 2 == 1) {
        call.metadata.push_back({"tool_call_id", text_of(b / 7)});
      }
      return call;
    }
    case 3:
      return InvokeTool::raw(text_of(b));
    case 4:
      return ToolDeclareJson{{{"function", "f", text_of(b / 5), text_of(b)}}};
    case 5:
      return ModelEndSampling{};
    case 6:
      return ImagePointer{"i.png", ImageFormat::kPng, b % 4 == 0 ? 0u : 40u * b, 30, std::nullopt,
                          std::nullopt};
    case 7:
      return ToolError{text_of(b)};
    default:
      return b % 2 == 0 ? Content(ThinkingEffort{b})
                        : Content(AudioPointer{"a.wav", AudioFormat::kWav, b, 16000});
  }
}

MessageMetadata metadata_of(std::uint8_t b) {
  constexpr std::array<double, 7> kWeights = {0.0, 0.25, 1.0, 2.0, -1.0,
                                              std::numeric_limits<double>::quiet_NaN(), 1e-50};
  MessageMetadata metadata;
  if (b % 8 != 0) metadata.training_metadata = TrainingMetadata{kWeights[b % 8 - 1], false};
  if ((b & 8) != 0) metadata.tool_call_id = "c" + std::to_string(b % 3);
  if (((b >> 4) & 3) != 0) metadata.product_metadata = MessageMetadataProduct{2 - ((b >> 4) & 1)};
  return metadata;
}

std::vector<Rank> ids_of(std::span<const Span> spans) {
  std::vector<Rank> ids;
  for (const Span& span : spans) {
    if (const auto* text = span.get_if<EncodedTextTokenSpan>()) {
      ids.insert(ids.end(), text->tokens.begin(), text->tokens.end());
    } else {
      ids.insert(ids.end(), span.token_count(), 0xFFFFFFFF);
    }
  }
  return ids;
}

// The two vocabularies, built once.
const std::pair<SharedTokenizer, SharedTokenizer>& tokenizers() {
  static const std::pair<SharedTokenizer, SharedTokenizer> built = [] {
    auto k2 = shared_kimi_k2_thinking_tokenizer();
    auto k25 = shared_kimi_k25_tokenizer();
    check(k2 && k25, "a Kimi tokenizer failed to build");
    return std::pair<SharedTokenizer, SharedTokenizer>(*k2, *k25);
  }();
  return built;
}

}  // namespace

// Builds the tokenizers before the first input, so that their build time (seconds under the
// sanitizers) does not count against the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)tokenizers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& [k2_tokenizer, k25_tokenizer] = tokenizers();
  const bool strip = (data[0] & 4) != 0;
  std::unique_ptr<kimi::KimiRenderer> renderer;
  if ((data[0] & 1) != 0) {
    renderer = std::make_unique<kimi::KimiK25Renderer>(
        kimi::k25_model_renderer(k25_tokenizer, (data[0] & 2) != 0, strip));
  } else {
    renderer =
        std::make_unique<kimi::KimiK2Renderer>(kimi::k2_model_renderer(k2_tokenizer, strip));
  }

  std::vector<Message> messages;
  for (std::size_t i = 2; i + 2 < size && messages.size() < kMaxMessages; i += 3) {
    const std::uint8_t b2 = data[i + 2];
    Message message{Author{static_cast<AuthorKind>(data[i] & 3), std::nullopt}, "", std::nullopt,
                    metadata_of(b2), SharedContent(content_of(data[i] >> 2, data[i + 1],
                                                              (b2 & 128) != 0))};
    if ((b2 & 64) != 0) message.author.name = text_of(data[i + 1] / 11);
    messages.push_back(std::move(message));
  }

  (void)renderer->render(messages);
  auto prompt = renderer->render_for_completion(messages);
  auto prefix = renderer->generation_prefix();
  check(prefix.has_value(), "the generation prefix failed");
  if (prompt) {
    const std::vector<Rank> prompt_ids = ids_of(*prompt);
    const std::vector<Rank> prefix_ids = ids_of(*prefix);
    check(prompt_ids.size() >= prefix_ids.size() &&
              std::equal(prefix_ids.rbegin(), prefix_ids.rend(), prompt_ids.rbegin()),
          "a prompt that does not end with the generation prefix");
  }
  const std::size_t cut = messages.empty() ? 0 : data[1] % (messages.size() + 1);
  (void)renderer->render_next_message(std::span(messages).first(cut),
                                      std::span(messages).subspan(cut));
  auto examples = renderer->render_for_sft(messages);
  if (examples) fuzz::check_training_examples(kTarget, *examples);
  return 0;
}
