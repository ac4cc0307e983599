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
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../cpp/chat/fake_format.h"
#include "ossel/chat/completion_parser.h"

namespace {

using namespace ossel;

// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxTokens = 2048;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "completion_parser_fuzz: %s\n", what);
  std::abort();
}

bool is_run_of(const std::vector<Rank>& part, const std::vector<Rank>& whole) {
  if (part.size() > whole.size()) return false;
  for (std::size_t i = 0; i + part.size() <= whole.size(); ++i) {
    if (std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(i))) {
      return true;
    }
  }
  return false;
}

void check_outcome(const ParseResult<std::vector<Message>>& outcome, const std::vector<Rank>& ids) {
  if (outcome) return;
  const ParseError& error = outcome.error();
  check(!error.sampled_tokens().empty(), "an error without sampled tokens");
  check(is_run_of(error.sampled_tokens(), ids), "error tokens are not a run of the fed ids");
  check(!error.message().empty(), "an empty error message");
}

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

  auto first = parser.parse_tokens(ids);
  check_outcome(first, ids);
  check(parser.sampled_tokens().empty(), "a parse left sampled tokens behind");
  auto second = parser.parse_tokens(ids);
  check(first == second, "the same ids parsed differently after a reset");

  // The same ids in text spans of up to 3 ids must parse the same way.
  std::vector<Span> spans;
  for (std::size_t i = 0; i < ids.size(); i += 3) {
    spans.push_back(Span::text(
        std::vector<Rank>(ids.begin() + static_cast<std::ptrdiff_t>(i),
                          ids.begin() + static_cast<std::ptrdiff_t>(std::min(i + 3, ids.size())))));
  }
  check(parser.parse(spans) == first, "spans parsed differently from their ids");
  return 0;
}
