// Fuzz target for the GLM renderer on the real GLM tokenizer: any conversation (authors,
// contents, weights, texts and JSON in any order) must render or fail with a render error,
// never crash or hang. Training gives exactly one example with one weight per token whose ids
// are those of the plain render (plus the closing "endoftext" after a final model turn); a
// completion prompt is empty or ends with the generation prefix.
//
// Input: byte 0 picks the version (modulo 3), the effort index (bits 2-3, modulo the version's
// efforts) and clear_thinking (bit 4). Then every three bytes are one message
// (fuzz_conversation.h).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_conversation.h"
#include "ossel/formats/glm/glm_renderer.h"
#include "ossel/tokenizers/cells.h"

namespace {

using namespace ossel;

constexpr const char* kTarget = "glm_renderer_fuzz";
// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxMessages = 128;

void check(bool ok, const char* what) { fuzz::check(ok, kTarget, what); }

constexpr std::array<std::string_view, 22> kTexts = {
    "", " ", "\n", "\n\nhello\n\n", "é世界 ", "<think>", "<tool_call>", "\t answer \u3000",
    "{\"a\": 1}", "[1, 2", "null", "true", "\"x\\ny\"", "123456789012345678901234567890",
    "-0.5e-3", "{\"properties\": {\"a\": {\"type\": \"string\"}}, \"required\": [\"a\"]}",
    "{\"properties\": {\"a\": 3}}", "[[[[[[[[[[]]]]]]]]]]", "<|user|>", "Hello",
    "{\"type\": \"object\", \"properties\": {\"b\": {\"enum\": [1, \"x\"], \"default\": 1e2}}}",
    "{\"z\":{\"anyOf\":[{\"type\":\"string\",\"$ref\":\"#\"}]},\"type\":\"object\"}"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto version = static_cast<glm::GlmVersion>(data[0] % 3);
  const std::size_t efforts = glm::rules_of(version).effort_lines.size();
  auto made =
      glm::make_model_renderer(version, ((data[0] >> 2) & 3) % efforts, (data[0] & 16) != 0);
  check(made.has_value(), "the GLM tokenizer failed to build");
  const glm::GlmRenderer& renderer = *made;

  const std::vector<Message> messages =
      fuzz::conversation_of(data, size, 1, kMaxMessages, kTexts);

  auto rendered = renderer.render(messages);
  auto prompt = renderer.render_for_completion(messages);
  auto prefix = renderer.generation_prefix();
  check(prefix.has_value(), "the generation prefix failed");
  if (prompt && !prompt->empty()) {
    const std::vector<Rank> prompt_ids = fuzz::text_ids_of(kTarget, *prompt);
    const std::vector<Rank> prefix_ids = fuzz::text_ids_of(kTarget, *prefix);
    check(fuzz::ends_with(prompt_ids, prefix_ids), "a prompt without the generation prefix");
  }
  auto examples = renderer.render_for_sft(messages);
  if (!examples) return 0;
  check(examples->size() == 1, "not exactly one training example");
  const TrainingExample& example = examples->front();
  std::vector<Span> spans;
  for (const TokenSpan& token_span : example.input_token_spans) spans.push_back(token_span.span);
  const std::vector<Rank> ids = fuzz::text_ids_of(kTarget, spans);
  fuzz::check_examples(kTarget, *examples);
  check(rendered.has_value(), "training succeeded where the plain render failed");
  const std::vector<Rank> plain = fuzz::text_ids_of(kTarget, *rendered);
  check(ids.size() >= plain.size() && ids.size() <= plain.size() + 1 &&
            std::equal(plain.begin(), plain.end(), ids.begin()),
        "the training ids are not the plain render's");
  return 0;
}
