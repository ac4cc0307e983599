// Fuzz target for the OSSELv0 response parser driven by the completion parser, on the real o200k
// chat tokenizer: any sequence of ids, special tokens of the format in any order, must end in
// messages or in a parse error naming a run of the fed ids, never in a crash or a hang; a parse
// must be repeatable and agree with a parse of the same ids in spans; every parsed message has
// the empty channel text, channel Main and no metadata, and every parsed call an id; the chunks
// streamed for a text or thinking message add up to its completed text.
//
// The o200k rank text is read from $OSSEL_VOCAB_DIR (default ../shared/vocab).
//
// Input: every two bytes b0 b1 are one step, by the top two bits of b0: 0 a special token of
// the chat block (by b1), 1 the ids of one text piece (by b1), 2 and 3 one id spread over the
// vocabulary and a little past it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ossel/chat/completion_parser.h"
#include "ossel/formats/v0/v0_parser.h"
#include "fuzz_steps.h"
#include "fuzz_vocabulary.h"
#include "parse_outcome_checks.h"

namespace {

using namespace ossel;

constexpr const char* kTarget = "v0_parser_fuzz";
// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxSteps = 2048;

constexpr std::array<std::string_view, 20> kSpecials = {
    "message_user", "message_model", "message_system", "message_tool",
    "content_text", "content_thinking", "content_tool_error", "content_invoke_tool_json",
    "content_invoke_tool_text", "content_image", "content_audio_input", "content_xml",
    "content_model_end_sampling", "end_message", "end_message", "end_message",
    "audio", "audio_end", "endoftext", "unused_200007"};
constexpr std::array<std::string_view, 24> kPieces = {
    "{\"name\":\"f\",\"args\":{", "{\"name\":", "\"args\":", "{", "}", "[", "]", ",", ":",
    "\"a\"", "\"a\":1", "1e400", "123456789012345678901234567890", "null", "true", " ",
    "\n", "é世界", "Ann", "hello", "\"id\":", "\"name\":\"\"", "\\u00e9", "\xF0\x9F\x98"};

const fuzz::SampledAlphabet& vocabulary() {
  // Ids up to 64 past the last of the chat block are tried too.
  static const fuzz::SampledAlphabet v = fuzz::load_alphabet(
      kTarget, fuzz::o200k_chat_tokenizer(kTarget), kO200kChatLastId, kSpecials, kPieces);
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
  const std::vector<Rank> ids = fuzz::ids_from_steps(std::span(data, size), v, kMaxSteps);

  CompletionParser parser(std::make_unique<V0Parser>(v.tokenizer));
  const auto outcome = fuzz::parse_three_ways(kTarget, parser, ids);
  fuzz::check_streamed_chunks(kTarget, parser, ids,
                              {.numbering = fuzz::ChunkIndex::kZero,
                               .only_text_streams = true,
                               .headers_have_channels = false});
  if (outcome && !ids.empty()) {
    fuzz::check(!outcome->empty(), kTarget, "a complete parse without messages");
    for (const Message& m : *outcome) {
      fuzz::check(m.channel.empty() && m.channel_enum == MessageChannel::kMain &&
                      !m.message_metadata.has_value(),
                  kTarget, "a message with a channel or metadata");
      if (const auto* call = m.content->get_if<InvokeTool>()) {
        fuzz::check(call->tool_call_id.has_value() && !call->headerless, kTarget,
                    "a parsed call without an id, or headerless");
      }
    }
  }
  return 0;
}
