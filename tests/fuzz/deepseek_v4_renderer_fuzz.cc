// Fuzz target for the DeepSeek V4 / V4.1 renderer on the real tokenizers: any conversation
// (authors, contents, ids, weights, texts and JSON in any order) renders or fails with a
// render error, never a crash or a hang; every render is one text span; a completion prompt
// starts with begin_of_sentence; a training example has one weight per token; and the ids of a
// render equal those of its retokenization (each text run between two specials encoded once).
//
// Input: byte 0 picks the tag set (bit 0), thinking (bit 1) and the effort level (bits 2-7);
// byte 1 where the conversation is cut for render_next_message. Then every three bytes b0 b1
// b2 are one message: the author kind (b0 low two bits), the content (b0 >> 2, modulo 8), a
// text or JSON piece (b1), and the training weight and ids (b2).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/formats/deepseek/v4_renderer.h"
#include "ossel/tokenizers/cells.h"

namespace {

using namespace ossel;
using namespace ossel::deepseek;

constexpr const char* kTarget = "deepseek_v4_renderer_fuzz";
constexpr std::size_t kMaxMessages = 96;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", kTarget, what);
  std::abort();
}

constexpr std::array<std::string_view, 22> kTexts = {
    "",     " ",       "\n",        "\n\nhello\n\n", "é世界 ", "<think>", "</think>",
    "｜DSML｜", "<｜DSML｜tool_calls>", "{\"a\": 1}", "[1, 2", "null", "true", "\"x\\ny\"",
    "123456789012345678901234567890", "-0.5e-3",
    "{\"properties\": {\"a\": {\"type\": \"string\"}}, \"required\": [\"a\"]}",
    "[[[[[[[[[[]]]]]]]]]]", "<｜end▁of▁sentence｜>", "User", "\"\\u00e9\"", "{ \"b\" :1,\"a\":2 }"};

std::string text_of(std::uint8_t b) { return std::string(kTexts[b % kTexts.size()]); }

Content content_of(std::uint8_t kind, std::uint8_t b) {
  switch (kind % 8) {
    case 0:
      return Text{text_of(b)};
    case 1:
      return Thinking{text_of(b)};
    case 2:
      return InvokeTool::structured(StructuredToolCall{
          text_of(b / 7), {{"a", text_of(b)}, {"b", text_of(b / 3)}}, {}, text_of(b / 5)});
    case 3:
      return InvokeTool::raw(text_of(b));
    case 4:
      return ToolDeclareJson{{{"function", text_of(b / 5), text_of(b / 3), text_of(b)}}};
    case 5:
      return ModelEndSampling{};
    case 6:
      return ToolError{text_of(b)};
    default:
      return ImagePointer{};
  }
}

std::optional<MessageMetadata> metadata_of(std::uint8_t b) {
  constexpr std::array<double, 4> kWeights = {0.0, 1.0, -1.0,
                                              std::numeric_limits<double>::quiet_NaN()};
  if ((b & 3) == 0) return std::nullopt;
  MessageMetadata metadata;
  if ((b & 4) != 0) metadata.training_metadata = TrainingMetadata{kWeights[(b >> 3) & 3]};
  if ((b & 32) != 0) metadata.product_metadata = MessageMetadataProduct{(b >> 6) & 1};
  if ((b & 128) != 0) metadata.tool_call_id = text_of(b);
  return metadata;
}

std::vector<Rank> ids_of(const std::vector<Span>& spans) {
  check(spans.size() == 1, "a render that is not one span");
  const auto* text = spans.front().get_if<EncodedTextTokenSpan>();
  check(text != nullptr, "a render that is not a text span");
  return std::vector<Rank>(text->tokens.begin(), text->tokens.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t tag_set = data[0] & 1;
  static auto v4 = shared_deepseek_v4_tokenizer();
  static auto v41 = shared_deepseek_v41_tokenizer();
  check(v4 && v41, "a DeepSeek V4 tokenizer failed to build");
  const SharedTokenizer tokenizer = tag_set == 0 ? SharedTokenizer(*v4) : SharedTokenizer(*v41);
  const auto kind = tag_set == 0 ? DeepSeekV4EffortKind::kOfficial : DeepSeekV4EffortKind::kNumeric;
  const DeepSeekV4Renderer renderer = DeepSeekV4Renderer::make(
      tokenizer, tag_set, (data[0] & 2) != 0, kind, static_cast<std::uint8_t>(data[0] >> 2));

  std::vector<Message> messages;
  for (std::size_t i = 2; i + 2 < size && messages.size() < kMaxMessages; i += 3) {
    messages.push_back(Message{Author{static_cast<AuthorKind>(data[i] & 3), std::nullopt}, "",
                               std::nullopt, metadata_of(data[i + 2]),
                               SharedContent(content_of(data[i] >> 2, data[i + 1]))});
  }

  if (auto rendered = renderer.render(messages)) {
    const std::vector<Rank> ids = ids_of(*rendered);
    auto again = renderer.retokenize(ids);
    check(again.has_value() && *again == ids, "a render differs from its retokenization");
  }
  if (auto prompt = renderer.render_for_completion(messages)) {
    const std::vector<Rank> ids = ids_of(*prompt);
    check(!ids.empty() && ids.front() == *tokenizer->encode_special("begin_of_sentence"),
          "a prompt without begin_of_sentence");
  }
  const std::size_t cut = messages.empty() ? 0 : data[1] % (messages.size() + 1);
  if (auto next = renderer.render_next_message(std::span(messages).first(cut),
                                               std::span(messages).subspan(cut))) {
    (void)ids_of(*next);
  }
  (void)renderer.parser_for_prompt(messages);
  if (auto examples = renderer.render_for_sft(messages)) {
    for (const TrainingExample& example : *examples) {
      std::uint64_t tokens = 0;
      for (const TokenSpan& span : example.input_token_spans) tokens += span.span.token_count();
      check(example.per_token_loss_weight_unshifted.size() == tokens,
            "weights and tokens differ in number");
    }
  }
  return 0;
}
