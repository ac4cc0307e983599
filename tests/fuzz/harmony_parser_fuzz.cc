// Fuzz target for the Harmony response parser driven by the completion parser, on the real
// Harmony tokenizer: any sequence of ids, control tokens in any order and ids outside the
// vocabulary included, must end in messages or in a parse error naming a run of the fed ids,
// never in a crash or a hang; a parse must be repeatable; a successful non-empty parse ends with
// an end-of-turn message; the chunks streamed for a text or thinking message add up to it.
//
// Input: every two bytes b0 b1 are one step, by the top two bits of b0: 0 a control token
// (start, channel, message, end, call, return, endoftext, constrain by b1 modulo 8), 1 the ids of
// one text piece of the header, channel and argument grammar (by b1), 2 and 3 one id spread over
// the vocabulary and a little past it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_steps.h"
#include "fuzz_vocabulary.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/formats/harmony/harmony_parser.h"
#include "parse_outcome_checks.h"

namespace {

using namespace ossel;

constexpr const char* kTarget = "harmony_parser_fuzz";
// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxSteps = 2048;
// The vocabulary's ids are below 201088; ids up to 64 past it are tried too.
constexpr Rank kVocabularySize = 201'088;

constexpr std::array<std::string_view, 8> kControls = {
    "start", "channel", "message", "end", "call", "return", "endoftext", "constrain"};
constexpr std::array<std::string_view, 20> kPieces = {
    "assistant", " to=functions.f", "to=functions.", "analysis", "final", "commentary", " json",
    " ",         "\n",              "{\"a\": 1}",    "{",        "}",     "[1]",        "\"x\"",
    ",",         "é世界",           "Hello",         "\u3000",   "commentary to=functions.g",
    "{\"a\": [[[[[[]]]]]], \"b\": 123456789012345678901234567890}"};

const fuzz::SampledAlphabet& vocabulary() {
  static const fuzz::SampledAlphabet v = fuzz::load_alphabet(
      kTarget, fuzz::harmony_tokenizer(kTarget), kVocabularySize, kControls, kPieces);
  return v;
}

}  // namespace

// Builds the tokenizer before the first input, so that its build time (seconds under the
// sanitizers) does not count against the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)vocabulary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::SampledAlphabet& v = vocabulary();
  CompletionParser parser(std::make_unique<harmony::HarmonyParser>(v.tokenizer));
  const std::vector<Rank> ids = fuzz::ids_from_steps(std::span(data, size), v, kMaxSteps);

  const auto outcome = fuzz::parse_three_ways(kTarget, parser, ids);
  fuzz::check_streamed_chunks(kTarget, parser, ids, {.numbering = fuzz::ChunkIndex::kZero});
  if (outcome && !ids.empty()) {
    fuzz::check(!outcome->empty(), kTarget, "a complete parse without messages");
    for (const Message& m : *outcome) {
      fuzz::check(m.author.kind == AuthorKind::kModel && !m.author.name.has_value(), kTarget,
                  "a message not by the anonymous model");
    }
    fuzz::check(outcome->back().content->is<ModelEndSampling>(), kTarget,
                "a complete parse that does not end the turn");
  }
  return 0;
}
