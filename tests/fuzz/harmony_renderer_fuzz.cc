// Fuzz target for the Harmony renderer on the real Harmony tokenizer: any conversation (authors,
// contents, names, tool-call ids, weights, texts and JSON in any order) must render or fail with
// a render error, never crash or hang; a training example has one weight per token; a completion
// prompt ends with the generation prefix; the action of a one-run conversation parses back.
//
// Input: byte 0 picks the reasoning effort (modulo 3) and whether the identity is empty (bit 2);
// byte 1 where the conversation is cut for render_next_message. Then every three bytes b0 b1 b2
// are one message: the author kind (b0 low two bits), the content (b0 >> 2, modulo 9), a text or
// JSON piece (b1), the training weight (b2 modulo 8: none, 0, 0.25, 1, 2, -1, NaN, 1), an author
// name (b2 bit 3) and a tool-call id (b2 bit 4, "id" plus b1 modulo 3).
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_steps.h"
#include "harmony_fuzz_tokenizer.h"
#include "ossel/formats/harmony/harmony_renderer.h"
#include "parse_outcome_checks.h"

namespace {

using namespace ossel;

constexpr const char* kTarget = "harmony_renderer_fuzz";
// Bounded so that a timeout means a bug, not a large input (training renders the conversation
// before every action again).
constexpr std::size_t kMaxMessages = 96;

constexpr std::array<std::string_view, 24> kTexts = {
    "",
    " ",
    "\n",
    "\n\nhello\n\n",
    "é世界 ",
    "<|start|>",
    "to=functions.x",
    "\"quoted\\\"",
    "\t answer \u3000",
    "{\"a\": 1}",
    "[1, 2",
    "null",
    "true",
    "\"x\\ny\"",
    "123456789012345678901234567890",
    "-0.5e-3",
    "{\"properties\": {\"a\": {\"type\": \"string\", \"default\": \"d\"}}, \"required\": [\"a\"]}",
    "{\"properties\": {\"a\": {\"type\": \"array\", \"items\": {\"oneOf\": [{\"type\": 1}]}}}}",
    "{\"properties\": {}}",
    "[[[[[[[[[[]]]]]]]]]]",
    "{\"properties\": {\"o\": {\"type\": \"object\", \"properties\": {\"p\": {\"enum\": [1]}}}}}",
    "\x01\x1f",
    "Hello",
    "{\"type\": \"object\", \"properties\": {\"b\": {\"type\": [\"string\", 3], \"nullable\": true}}}"};

std::string text_of(std::uint8_t b) { return std::string(kTexts[b % kTexts.size()]); }

Content content_of(std::uint8_t kind, std::uint8_t b, std::optional<std::string> call_id) {
  switch (kind % 9) {
    case 0:
      return Text{text_of(b)};
    case 1:
      return Thinking{text_of(b)};
    case 2:
      return InvokeTool::structured(StructuredToolCall{
          b % 2 == 0 ? "f" : "g", {{"a", text_of(b)}, {"b", text_of(b / 3)}}, {}, call_id});
    case 3:
      return InvokeTool::raw(text_of(b));
    case 4:
      return ToolDeclareJson{{{"function", "f", text_of(b / 5), text_of(b)}}};
    case 5:
      return ModelEndSampling{};
    case 6:
      return ImagePointer{"i.png", ImageFormat::kPng, 40, 30, std::nullopt, std::nullopt};
    case 7:
      return ToolError{text_of(b)};
    default:
      return ThinkingEffort{b};
  }
}

std::vector<Rank> ids_of(std::span<const Span> spans) {
  std::vector<Rank> ids;
  for (const Span& span : spans) {
    const auto* text = span.get_if<EncodedTextTokenSpan>();
    fuzz::check(text != nullptr, kTarget, "a span that is not text");
    ids.insert(ids.end(), text->tokens.begin(), text->tokens.end());
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzz::harmony_fuzz_tokenizer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto made = harmony::make_model_renderer(
      fuzz::harmony_fuzz_tokenizer(), harmony::kReasoningEfforts[data[0] % 3].name, "2026-12-10",
      (data[0] & 4) != 0 ? std::optional<std::string>("") : std::nullopt);
  fuzz::check(made.has_value(), kTarget, "the renderer could not be made");
  const harmony::GptOssRenderer& renderer = *made;

  std::vector<Message> messages;
  for (std::size_t i = 2; i + 2 < size && messages.size() < kMaxMessages; i += 3) {
    const std::uint8_t b2 = data[i + 2];
    std::optional<std::string> call_id;
    if ((b2 & 16) != 0) call_id = "id" + std::to_string(data[i + 1] % 3);
    Message message{Author{static_cast<AuthorKind>(data[i] & 3), std::nullopt}, "", std::nullopt,
                    std::nullopt, SharedContent(content_of(data[i] >> 2, data[i + 1], call_id))};
    if ((b2 & 8) != 0) message.author.name = "f";
    if (std::optional<double> weight = fuzz::training_weight_of(b2); weight || call_id) {
      message.message_metadata = MessageMetadata{};
      if (weight) message.message_metadata->training_metadata = TrainingMetadata{*weight, false};
      message.message_metadata->tool_call_id = call_id;
    }
    messages.push_back(std::move(message));
  }

  (void)renderer.render(messages);
  auto prompt = renderer.render_for_completion(messages);
  auto prefix = renderer.generation_prefix();
  fuzz::check(prefix.has_value(), kTarget, "the generation prefix failed");
  if (prompt) {
    const std::vector<Rank> all = ids_of(*prompt);
    const std::vector<Rank> tail = ids_of(*prefix);
    fuzz::check(all.size() >= tail.size() &&
                    std::equal(tail.begin(), tail.end(), all.end() - tail.size()),
                kTarget, "a prompt that does not end with the generation prefix");
  }
  const std::size_t cut = messages.empty() ? 0 : data[1] % (messages.size() + 1);
  (void)renderer.render_next_message(std::span(messages).first(cut),
                                     std::span(messages).subspan(cut));
  auto examples = renderer.render_for_sft(messages);
  if (!examples) return 0;
  for (const TrainingExample& example : *examples) {
    std::vector<Span> spans;
    for (const TokenSpan& token_span : example.input_token_spans) spans.push_back(token_span.span);
    fuzz::check(example.per_token_loss_weight_unshifted.size() == total_token_count(spans),
                kTarget, "weights and tokens differ in number");
    // Whatever was rendered, the parser reads the example without crashing.
    auto parser = renderer.parser_for_prompt(messages);
    fuzz::check(parser.has_value(), kTarget, "no parser for a rendered conversation");
    const std::vector<Rank> ids = ids_of(spans);
    fuzz::check_outcome(kTarget, (*parser)->parse_tokens(ids), ids);
  }
  return 0;
}
