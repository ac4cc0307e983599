// Fuzz target for the completion parser driving the fake test format's response parser (with
// its streaming UTF-8 decoder): arbitrary token ids must end in messages or in a parse error
// that names a run of the fed ids, never in a crash or a hang, and a parse must leave the
// parser ready to give the same outcome again.
//
// Input: byte 0 picks the tokenizer (raw bytes or not) and a prompt reservation; then every
// two bytes are one token id below 1010 (bytes, the merged pair, the id without bytes,
// unknown ids, the special tokens).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "../cpp/chat/fake_format.h"
#include "ossel/chat/completion_parser.h"
#include "parse_outcome_checks.h"

namespace {

using namespace ossel;

// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxTokens = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto tokenizer = std::make_shared<testing::FakeTokenizer>();
  tokenizer->has_raw_bytes = (data[0] & 1) == 0;
  CompletionParser parser(std::make_unique<testing::FakeResponseParser>(tokenizer));
  if ((data[0] & 2) != 0) {
    std::vector<Message> prompt(2);
    prompt[0].content = testing::tool_call_content("a", "x");
    prompt[1].content = testing::tool_call_content("", "functions.unknown:2");
    parser.reserve_prompt_tool_call_ids(prompt);
  }

  std::vector<Rank> ids;
  for (std::size_t i = 1; i + 1 < size && ids.size() < kMaxTokens; i += 2) {
    ids.push_back(static_cast<Rank>((data[i] | (data[i + 1] << 8)) % 1010));
  }

  fuzz::parse_three_ways("completion_parser_fuzz", parser, ids);
  return 0;
}
