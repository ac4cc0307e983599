// Fuzz target for the GLM response parser driven by the completion parser, on the real GLM
// tokenizer: any sequence of ids, markers in any order (stop tokens, think and call markup,
// argument tags), must end in messages or in a parse error naming fed ids in order (the
// streaming decoder holding the bytes of an unfinished character skips a leading "<think>"),
// never in a crash or a hang; a parse must be repeatable; a successful non-empty parse ends
// with exactly one end-of-turn message, puts the reasoning and the answer before the calls, and
// names every call's author after its tool; the block scan stays within its attempt budget
// (bounded time on many "<tool_call>" and "</tool_call>" tokens).
//
// Input: byte 0 bit 0 chooses whether tool "f" declares "a" a string parameter. Then every two
// bytes b0 b1 are one step, by the top two bits of b0: 0 a marker (b1 modulo 12), 1 the ids of
// one text piece of the call grammar (by b1), 2 and 3 one id spread over the vocabulary and a
// little past it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ossel/chat/completion_parser.h"
#include "ossel/formats/glm/glm_parser.h"
#include "ossel/tokenizers/cells.h"
#include "ossel/tokenizers/glm.h"
#include "fuzz_steps.h"
#include "fuzz_vocabulary.h"
#include "parse_outcome_checks.h"

namespace {

using namespace ossel;

constexpr const char* kTarget = "glm_parser_fuzz";
// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxSteps = 4096;

constexpr std::array<std::string_view, 12> kMarkers = {
    "<think>",   "</think>",    "<tool_call>", "</tool_call>", "<arg_key>", "</arg_key>",
    "<arg_value>", "</arg_value>", "endoftext",   "user",         "observation", "assistant"};
constexpr std::array<std::string_view, 16> kPieces = {
    "f", "a", "get weather", " ", "\n", "42", "\"x\"", "{\"a\": [1, 2]}", "é世界", "Hello",
    "<", "1e2", "123456789012345678901234567890", "true", "\t", "<tool_call>"};

const fuzz::SampledAlphabet& glm_alphabet() {
  static const fuzz::SampledAlphabet alphabet = [] {
    auto tokenizer = shared_glm_tokenizer();
    fuzz::check(tokenizer.has_value(), kTarget, "the GLM tokenizer failed to build");
    const auto vocabulary_size = static_cast<Rank>(kGlmRankCount + kGlmSpecialSpellings.size());
    return fuzz::load_alphabet(kTarget, *tokenizer, vocabulary_size, kMarkers, kPieces);
  }();
  return alphabet;
}

void check_messages(const std::vector<Message>& messages) {
  fuzz::check(!messages.empty(), kTarget, "a complete parse without messages");
  bool seen_call = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    fuzz::check(m.author.kind == AuthorKind::kModel, kTarget, "a message not by the model");
    const Content& content = *m.content;
    const bool is_end = content.is<ModelEndSampling>();
    fuzz::check(is_end == (i + 1 == messages.size()), kTarget,
                "the end-of-turn message is not exactly the last");
    if (const auto* call = content.get_if<InvokeTool>()) {
      seen_call = true;
      fuzz::check(m.author.name == call->name && !call->name.empty(), kTarget,
                  "a call's author is not named after its tool");
      fuzz::check(call->tool_call_id.has_value() && !call->tool_call_id->empty(), kTarget,
                  "a call without an id");
    } else if (!is_end) {
      fuzz::check(!seen_call, kTarget, "reasoning or answer after a call");
      fuzz::check(!m.author.name.has_value(), kTarget, "a named reasoning or answer author");
    }
  }
}

}  // namespace

// Builds the tokenizer before the first input, so that its build time (seconds under the
// sanitizers) does not count against the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)glm_alphabet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fuzz::SampledAlphabet& alphabet = glm_alphabet();
  std::optional<StringParamsByTool> string_params;
  if ((data[0] & 1) != 0) string_params = StringParamsByTool{{"f", {"a"}}};
  CompletionParser parser(
      std::make_unique<glm::GlmParser>(alphabet.tokenizer, std::move(string_params)));

  const std::vector<Rank> ids =
      fuzz::ids_from_steps(std::span(data, size).subspan(1), alphabet, kMaxSteps);

  const auto outcome =
      fuzz::parse_three_ways(kTarget, parser, ids, fuzz::ErrorTokens::kSubsequence);
  if (outcome && !ids.empty()) check_messages(*outcome);
  return 0;
}
