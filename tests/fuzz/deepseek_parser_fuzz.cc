// Fuzz target for the DeepSeek V3, R1 and V3.1 response parser driven by the completion parser,
// on the real V3, R1 and V3.1 tokenizers: any sequence of ids, specials anywhere and ids past
// the vocabulary, must end in messages or in a parse error naming a run of the fed ids, never
// in a crash or a hang; a parse must be repeatable; a successful parse gives only non-empty
// text, thinking or structured tool-call messages of the model on channel "main".
//
// Input: byte 0 picks the variant (modulo 4). Then every two bytes b0 b1 are one step, by the
// top two bits of b0: 0 a special token of the format (by b1), 1 the ids of one text piece of
// the grammars (by b1), 2 and 3 one id spread over the vocabulary and a little past it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ossel/chat/completion_parser.h"
#include "ossel/formats/deepseek/deepseek_parser.h"
#include "fuzz_steps.h"
#include "fuzz_vocabulary.h"
#include "parse_outcome_checks.h"

namespace {

using namespace ossel;
using deepseek::DeepSeekVariant;

constexpr const char* kTarget = "deepseek_parser_fuzz";
// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxSteps = 2048;
// Ids from 0 up to a little past the largest special id (129,279).
constexpr Rank kIdLimit = 129'344;

constexpr std::array<std::string_view, 13> kSpecials = {
    "end_of_sentence", "tool_calls_begin", "tool_calls_end", "tool_call_begin", "tool_call_end",
    "tool_sep",        "<think>",          "</think>",       "Assistant",       "User",
    "begin_of_sentence", "tool_output_begin", "fim_hole"};
constexpr std::array<std::string_view, 20> kPieces = {
    "function", "f",       "\n",    "```json\n", "\n```", "{",           "}",
    "\"a\": 1", "[",       "]",     "<think>",   "</think>", "é世界",    "Hello",
    " ",        "{}",      "\"x\"", ",",         "123456789012345678901234567890",
    "f\n```json\n{\"a\": [1, {\"b\": null}]}\n```"};

// The variant's tokenizer with the ids of the specials it has and of the pieces.
fuzz::SampledAlphabet load(DeepSeekVariant variant) {
  auto tokenizer = deepseek::rules_of(variant).tokenizer({});
  fuzz::check(tokenizer.has_value(), kTarget, "a DeepSeek tokenizer failed to build");
  fuzz::SampledAlphabet family{*tokenizer, kIdLimit, {}, {}};
  for (std::string_view name : kSpecials) {
    if (auto id = family.tokenizer->encode_special(name)) family.markers.push_back(*id);
  }
  family.pieces = fuzz::piece_ids(kTarget, *family.tokenizer, kPieces);
  return family;
}

constexpr DeepSeekVariant kVariants[] = {DeepSeekVariant::kV3, DeepSeekVariant::kR1,
                                         DeepSeekVariant::kV31Chat, DeepSeekVariant::kV31Thinking};

const fuzz::SampledAlphabet& family_of(std::size_t index) {
  static const std::array<fuzz::SampledAlphabet, 4> families = {
      load(kVariants[0]), load(kVariants[1]),
                                                 load(kVariants[2]), load(kVariants[3])};
  return families[index];
}

void check_messages(const std::vector<Message>& messages) {
  for (const Message& m : messages) {
    fuzz::check(m.author.kind == AuthorKind::kModel && !m.author.name.has_value(), kTarget,
                "a message not by the anonymous model");
    fuzz::check(m.channel == "main" && m.channel_enum == MessageChannel::kMain, kTarget,
                "a message not on channel main");
    const Content& content = *m.content;
    if (const auto* call = content.get_if<InvokeTool>()) {
      fuzz::check(!call->text.has_value() && !call->headerless && call->tool_call_id.has_value(),
                  kTarget, "a tool call that is not structured or has no id");
    } else {
      fuzz::check((content.is<Text>() || content.is<Thinking>()) && !content.is_empty_text(),
                  kTarget, "a message that is not non-empty text, thinking or a call");
    }
  }
}

}  // namespace

// Builds the tokenizers before the first input, so that their build time (seconds under the
// sanitizers) does not count against the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)family_of(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t variant = data[0] % 4;
  const fuzz::SampledAlphabet& family = family_of(variant);
  auto made = deepseek::DeepSeekParser::create(family.tokenizer, kVariants[variant]);
  fuzz::check(made.has_value(), kTarget, "a DeepSeek tokenizer cannot make a parser");
  CompletionParser parser(std::make_unique<deepseek::DeepSeekParser>(std::move(*made)));

  const std::vector<Rank> ids =
      fuzz::ids_from_steps(std::span(data, size).subspan(1), family, kMaxSteps);

  const auto outcome = fuzz::parse_three_ways(kTarget, parser, ids);
  if (outcome) check_messages(*outcome);
  return 0;
}
