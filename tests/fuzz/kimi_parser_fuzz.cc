// Fuzz target for the Kimi response parser driven by the completion parser, on the real Kimi K2
// thinking and K2.5 vocabularies: any sequence of ids, markers in any order, must end in
// messages or in a parse error naming a run of the fed ids, never in a crash or a hang; a parse
// must be repeatable; a successful non-empty parse ends with an end-of-turn message; the
// thinking and text completed for a turn equal the chunks streamed for it.
//
// Input: byte 0 picks the vocabulary (bit 0) and whether the completion starts inside thinking
// (bit 1). Then every two bytes b0 b1 are one step, by the top two bits of b0: 0 a marker (the
// eight Kimi markers by b1 modulo 8), 1 the ids of one text piece of the call grammar (by b1),
// 2 and 3 one id spread over the vocabulary and a little past it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/completion_parser.h"
#include "ossel/formats/kimi/kimi_format.h"
#include "ossel/formats/kimi/kimi_parser.h"
#include "ossel/tokenizers/cells.h"
#include "ossel/tokenizers/kimi.h"
#include "fuzz_steps.h"
#include "fuzz_vocabulary.h"
#include "parse_outcome_checks.h"

namespace {

using namespace ossel;

constexpr const char* kTarget = "kimi_parser_fuzz";
// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxSteps = 2048;

constexpr std::array<std::string_view, 8> kMarkers = {
    kimi::kImEnd,         kimi::kThinkStart,     kimi::kThinkEnd,
    kimi::kToolSectionBegin, kimi::kToolSectionEnd, kimi::kToolCallBegin,
    kimi::kToolCallArgumentBegin, kimi::kToolCallEnd,
};
constexpr std::array<std::string_view, 16> kPieces = {
    "functions.f:0", "functions.", ":",     "f", "{", "}", "\"a\": 1", "[", "]", ",", "\n", " ",
    "é世界",         "Hello",      "{\"a\": [1, {\"b\": null}]}", "123456789012345678901234567890"};

// Ids are spread up to 64 past the last special token.
const fuzz::SampledAlphabet& vocabulary(bool k25) {
  auto load = [](auto getter) {
    auto tokenizer = getter();
    fuzz::check(tokenizer.has_value(), kTarget, "a Kimi tokenizer failed to build");
    return fuzz::load_alphabet(kTarget, *tokenizer, kKimiFirstSpecialId + kKimiSpecialCount,
                               kMarkers, kPieces);
  };
  static const std::array<fuzz::SampledAlphabet, 2> vocabularies = {
      load([] { return shared_kimi_k2_thinking_tokenizer(); }),
      load([] { return shared_kimi_k25_tokenizer(); }),
  };
  return vocabularies[k25 ? 1 : 0];
}

// Feeds `ids` one at a time and checks that each completed Thinking or Text message of a turn
// holds exactly the chunks of its kind streamed in that turn, at the kind's content index.
void check_streamed_chunks(CompletionParser& parser, const std::vector<Rank>& ids,
                           bool starts_in_thinking) {
  std::string thinking;
  std::string text;
  fuzz::for_each_event_batch(parser, ids, [&](const std::vector<Update>& updates) {
    for (const Update& update : updates) {
      if (update.new_message() != nullptr) {
        thinking.clear();
        text.clear();
      } else if (const StreamingContent* chunk = update.append_content()) {
        const bool is_thinking = std::holds_alternative<Thinking>(chunk->content.as_variant());
        const std::uint32_t index = is_thinking || !starts_in_thinking ? 0 : 1;
        fuzz::check(chunk->content_index == index, kTarget, "a chunk at the wrong index");
        fuzz::check(!is_thinking || starts_in_thinking, kTarget, "thinking outside thinking");
        (is_thinking ? thinking : text) += chunk->content.text();
      } else if (const Message* message = update.complete()) {
        if (const auto* t = message->content->get_if<Text>()) {
          fuzz::check(t->text == text, kTarget, "a text message differs from its chunks");
        } else if (const auto* t = message->content->get_if<Thinking>()) {
          fuzz::check(t->text == thinking, kTarget, "a thinking message differs from its chunks");
        }
      }
    }
  });
}

}  // namespace

// Builds the tokenizers before the first input, so that their build time (seconds under the
// sanitizers) does not count against the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)vocabulary(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fuzz::SampledAlphabet& vocab = vocabulary((data[0] & 1) != 0);
  const bool starts_in_thinking = (data[0] & 2) != 0;
  CompletionParser parser(std::make_unique<kimi::KimiParser>(vocab.tokenizer, starts_in_thinking));
  const std::vector<Rank> ids =
      fuzz::ids_from_steps(std::span(data, size).subspan(1), vocab, kMaxSteps);

  const auto outcome = fuzz::parse_three_ways(kTarget, parser, ids);
  check_streamed_chunks(parser, ids, starts_in_thinking);
  if (outcome && !ids.empty()) {
    fuzz::check(!outcome->empty(), kTarget, "a complete parse without messages");
    for (const Message& m : *outcome) {
      fuzz::check(m.author.kind == AuthorKind::kModel && m.channel == "main", kTarget,
                  "a message not by the model on channel main");
    }
    fuzz::check(outcome->back().content->is<ModelEndSampling>(), kTarget,
                "a parse that does not end with the end-of-turn message");
  }
  return 0;
}
