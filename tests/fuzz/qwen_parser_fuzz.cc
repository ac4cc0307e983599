// Fuzz target for the Qwen-family response parser driven by the completion parser, on the real
// Qwen3, Qwen3.5 and Nemotron 3 tokenizers: any sequence of ids, markers in any order, must end
// in messages or in a parse error naming a run of the fed ids, never in a crash or a hang; a
// parse must be repeatable; a successful non-empty parse ends with exactly one end-of-turn
// message; the chunks streamed for a text or thinking message add up to its completed text.
//
// Input: byte 0 picks the flavor (low 3 bits, modulo 6), whether the completion starts inside
// thinking (bit 3) and whether tool "f" declares "a" a string parameter (bit 4). Then every two
// bytes b0 b1 are one step, by the top two bits of b0: 0 a marker (<think>, </think>,
// <tool_call>, </tool_call>, im_end by b1 modulo 5), 1 the ids of one text piece of the tool-call
// grammar (by b1), 2 and 3 one id spread over the vocabulary and a little past it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_steps.h"
#include "fuzz_vocabulary.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/formats/qwen/qwen_parser.h"
#include "ossel/tokenizers/cells.h"
#include "parse_outcome_checks.h"

namespace {

using namespace ossel;
using namespace ossel::qwen;

constexpr const char* kTarget = "qwen_parser_fuzz";
// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxSteps = 2048;

constexpr std::array<std::string_view, 5> kMarkers = {"<think>", "</think>", "<tool_call>",
                                                      "</tool_call>", "im_end"};
constexpr std::array<std::string_view, 22> kPieces = {
    "<function=f>", "<parameter=a>", "</parameter>", "</function>", "<function=",
    "<parameter=",  ">",             "\n",           "\n\n",        " ",
    "{\"name\": \"f\", \"arguments\": {", "{\"name\": \"f\", \"args\": {", "\"a\": 1",
    "}",            "[",             "]",            "42",          "True",
    "\"x\"",        ",",             "é世界",        "Hello"};

using Family = fuzz::SampledAlphabet;

template <class Getter>
Family load(Getter getter, Rank vocabulary_size) {
  auto tokenizer = getter();
  fuzz::check(tokenizer.has_value(), kTarget, "a family tokenizer failed to build");
  return fuzz::load_alphabet(kTarget, *tokenizer, vocabulary_size, kMarkers, kPieces);
}

// The family of a flavor, by its rules row's tokenizer (TokenizerFamily values index the list).
const Family& family_of(QwenFlavor::Tag flavor) {
  static const std::array<Family, 3> families = {
      load([] { return shared_qwen3_tokenizer(); }, 151'669),
      load([] { return shared_qwen35_tokenizer(); }, 248'077),
      load([] { return shared_nemotron3_tokenizer(); }, 131'072),
  };
  static_assert(static_cast<int>(qwen::TokenizerFamily::kQwen3) == 0 &&
                static_cast<int>(qwen::TokenizerFamily::kQwen35) == 1 &&
                static_cast<int>(qwen::TokenizerFamily::kNemotron3) == 2);
  return families[static_cast<std::size_t>(QwenFlavor{flavor, std::nullopt}.rules().tokenizer)];
}

}  // namespace

// Builds the three tokenizers before the first input, so that their build time (seconds under
// the sanitizers) does not count against the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)family_of(QwenFlavor::Tag::kQwen3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto flavor = static_cast<QwenFlavor::Tag>((data[0] & 7) % 6);
  const bool starts_in_thinking = (data[0] & 8) != 0;
  StringParamsByTool string_parameters;
  if ((data[0] & 16) != 0) string_parameters["f"] = {"a"};
  const Family& family = family_of(flavor);

  auto made = QwenParser::create(family.tokenizer, starts_in_thinking, flavor,
                                 std::move(string_parameters));
  fuzz::check(made.has_value(), kTarget, "a family tokenizer cannot make a parser");
  CompletionParser parser(std::make_unique<QwenParser>(std::move(*made)));

  const std::vector<Rank> ids =
      fuzz::ids_from_steps(std::span(data, size).subspan(1), family, kMaxSteps);

  const auto outcome = fuzz::parse_three_ways(kTarget, parser, ids);
  fuzz::check_streamed_chunks(kTarget, parser, ids,
                              {.numbering = fuzz::ChunkIndex::kCompletedBlocks});
  if (outcome && !ids.empty()) {
    fuzz::check(!outcome->empty(), kTarget, "a complete parse without messages");
    for (std::size_t i = 0; i < outcome->size(); ++i) {
      const Message& m = (*outcome)[i];
      fuzz::check(m.author.kind == AuthorKind::kModel, kTarget, "a message not by the model");
      const bool is_end = std::holds_alternative<ModelEndSampling>(m.content->as_variant());
      fuzz::check(is_end == (i + 1 == outcome->size()), kTarget,
                  "the end-of-turn message is not exactly the last");
    }
  }
  return 0;
}
