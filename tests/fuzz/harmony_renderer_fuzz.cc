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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_conversation.h"
#include "fuzz_vocabulary.h"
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

// fuzz::content_of over kTexts, but for a structured call named "f" or "g" (by b) with
// `call_id`, and an image of a fixed size.
Content content_of(std::uint8_t kind, std::uint8_t b, std::optional<std::string> call_id) {
  switch (kind % 9) {
    case 2: {
      auto text_of = [](std::uint8_t i) { return std::string(kTexts[i % kTexts.size()]); };
      return InvokeTool::structured(StructuredToolCall{
          b % 2 == 0 ? "f" : "g", {{"a", text_of(b)}, {"b", text_of(b / 3)}}, {}, call_id});
    }
    case 6:
      return ImagePointer{"i.png", ImageFormat::kPng, 40, 30, std::nullopt, std::nullopt};
    default:
      return fuzz::content_of(kind, b, kTexts);
  }
}

// Message b0 b1 b2 of the input: content_of(b0 >> 2, b1) with a tool-call id when b2 bit 4 is
// set (also in the metadata), the author name "f" when b2 bit 3 is set.
Message message_of(fuzz::MessageBytes bytes) {
  std::optional<std::string> call_id;
  if ((bytes.b2 & 16) != 0) call_id = "id" + std::to_string(bytes.b1 % 3);
  Message message = fuzz::message_of(bytes, content_of(bytes.b0 >> 2, bytes.b1, call_id));
  if ((bytes.b2 & 8) != 0) message.author.name = "f";
  if (call_id) {
    if (!message.message_metadata) message.message_metadata = MessageMetadata{};
    message.message_metadata->tool_call_id = call_id;
  }
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzz::harmony_tokenizer(kTarget);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto made = harmony::make_model_renderer(
      fuzz::harmony_tokenizer(kTarget), harmony::kReasoningEfforts[data[0] % 3].name, "2026-12-10",
      (data[0] & 4) != 0 ? std::optional<std::string>("") : std::nullopt);
  fuzz::check(made.has_value(), kTarget, "the renderer could not be made");
  const harmony::GptOssRenderer& renderer = *made;

  const std::vector<Message> messages =
      fuzz::conversation_of(data, size, 2, kMaxMessages, message_of);

  (void)renderer.render(messages);
  auto prompt = renderer.render_for_completion(messages);
  auto prefix = renderer.generation_prefix();
  fuzz::check(prefix.has_value(), kTarget, "the generation prefix failed");
  if (prompt) {
    const std::vector<Rank> all = fuzz::text_ids_of(kTarget, *prompt);
    const std::vector<Rank> tail = fuzz::text_ids_of(kTarget, *prefix);
    fuzz::check(fuzz::ends_with(all, tail), kTarget,
                "a prompt that does not end with the generation prefix");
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
    const std::vector<Rank> ids = fuzz::text_ids_of(kTarget, spans);
    fuzz::check_outcome(kTarget, (*parser)->parse_tokens(ids), ids);
  }
  return 0;
}
