// Fuzz target for the DeepSeek V4 / V4.1 response parser (driven by the completion parser) and
// its tool-call repair, on the real V4 and V4.1 tokenizers: any ids, markers in any order, end
// in messages or a parse error naming a run of the fed ids, never a crash or a hang; a parse is
// repeatable; a call message is named after its tool and the calls end with one end message.
// The same input's bytes also go to the repair as text (with the end text appended), which
// must return nothing or exactly one call.
//
// Input: byte 0 picks the tag set (bit 0), thinking (bit 1) and whether the prompt declared
// tools (bit 2). Then every two bytes b0 b1 are one step, by the top two bits of b0: 0 a special
// token (end_of_sentence, </think>, <think>, the DSML prefix, User by b1 modulo 5), 1 the ids of
// one DSML text piece (by b1), 2 and 3 one id spread over the vocabulary and a little past it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/completion_parser.h"
#include "ossel/formats/deepseek/v4_parser.h"
#include "ossel/formats/deepseek/v4_repair.h"
#include "ossel/tokenizers/cells.h"
#include "fuzz_steps.h"
#include "fuzz_vocabulary.h"
#include "parse_outcome_checks.h"

namespace {

using namespace ossel;
using namespace ossel::deepseek;

constexpr const char* kTarget = "deepseek_v4_parser_fuzz";
// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxSteps = 2048;

constexpr std::array<std::string_view, 5> kSpecials = {"end_of_sentence", "</think>", "<think>",
                                                       kDsmlPrefix, "User"};
constexpr std::array<std::string_view, 28> kPieces = {
    "\n\n<", "tool_calls>\n", " calls>\n", "<", "</", "invoke name=\"", " invoke name=\"",
    "parameter name=\"", " parameter name=\"", "\" string=\"true\">", "\" string=\"false\">",
    "\">\n", "\n</", "invoke>", "parameter>", "tool_calls>", "get_weather", "city", "\"",
    "{\"a\": [1, 2]}", "42", "\n", "é世界", "<invoke name=\"f\">", "<city>Paris</city>",
    "cmd=\"\" ls", "name=\"get\"", "</think>"};

using Family = fuzz::SampledAlphabet;

template <class Getter>
Family load(Getter getter) {
  auto tokenizer = getter();
  fuzz::check(tokenizer.has_value(), kTarget, "a DeepSeek V4 tokenizer failed to build");
  const auto vocabulary_size = static_cast<Rank>((*tokenizer)->id_count());
  return fuzz::load_alphabet(kTarget, *tokenizer, vocabulary_size, kSpecials, kPieces);
}

const Family& family_of(std::uint8_t tag_set) {
  static const std::array<Family, 2> families = {
      load([] { return shared_deepseek_v4_tokenizer(); }),
      load([] { return shared_deepseek_v41_tokenizer(); }),
  };
  return families[tag_set];
}

std::vector<DeclaredToolSchema> declared_tools() {
  const char* rows[][2] = {
      {"get_weather",
       R"({"properties": {"city": {"type": "string"}, "days": {"type": "integer"}},
           "required": ["city"]})"},
      {"get", R"({"properties": {"command": {"type": "string"}}})"},
      {"f", "{}"},
  };
  std::vector<DeclaredToolSchema> tools;
  for (const auto& row : rows) tools.push_back({row[0], *json::parse(row[1])});
  return tools;
}

}  // namespace

// Builds both tokenizers before the first input, so that their build time does not count
// against the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)family_of(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t tag_set = data[0] & 1;
  const bool thinking = (data[0] & 2) != 0;
  std::optional<std::vector<DeclaredToolSchema>> tools;
  if ((data[0] & 4) != 0) tools = declared_tools();
  const Family& family = family_of(tag_set);

  auto made = DeepSeekV4Parser::create(family.tokenizer, tag_set, thinking, tools);
  fuzz::check(made.has_value(), kTarget, "the tokenizer cannot make a parser");
  CompletionParser parser(std::make_unique<DeepSeekV4Parser>(std::move(*made)));

  const std::vector<Rank> ids =
      fuzz::ids_from_steps(std::span(data, size).subspan(1), family, kMaxSteps);

  const auto outcome = fuzz::parse_three_ways(kTarget, parser, ids);
  if (outcome) {
    bool called = false;
    for (std::size_t i = 0; i < outcome->size(); ++i) {
      const Message& m = (*outcome)[i];
      fuzz::check(m.author.kind == AuthorKind::kModel, kTarget, "a message not by the model");
      if (const auto* call = m.content->get_if<InvokeTool>()) {
        fuzz::check(m.author.name == call->name, kTarget, "a call not named after its tool");
        called = true;
      }
      const bool is_end = m.content->is<ModelEndSampling>();
      fuzz::check(!is_end || (called && i + 1 == outcome->size()), kTarget,
                  "an end message that does not close the calls");
      fuzz::check(is_end || !called || m.content->is<InvokeTool>(), kTarget,
                  "a message after the calls");
    }
  }

  // The repair on the raw bytes as text.
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  text += kEndOfSentenceText;
  auto repaired = recover_v4_tool_calls(text, v4_rules(tag_set), thinking, tools);
  if (repaired) {
    fuzz::check(repaired->tool_calls.size() == 1, kTarget, "a repair without exactly one call");
    (void)repaired_call_to_invoke_tool(repaired->tool_calls.front());
  }
  return 0;
}
