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
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/formats/v0/v0_parser.h"
#include "ossel/tokenizers/public_core_bpe.h"
#include "parse_outcome_checks.h"

namespace {

using namespace ossel;

constexpr const char* kTarget = "v0_parser_fuzz";
// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxSteps = 2048;
constexpr Rank kIdLimit = kO200kChatLastId + 64;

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

struct Vocabulary {
  SharedTokenizer tokenizer;
  std::array<Rank, kSpecials.size()> specials{};
  std::array<std::vector<Rank>, kPieces.size()> pieces;
};

const Vocabulary& vocabulary() {
  static const Vocabulary loaded = [] {
    const char* dir = std::getenv("OSSEL_VOCAB_DIR");
    auto text = read_file(std::string(dir ? dir : "../shared/vocab") + "/o200k_base.tiktoken");
    fuzz::check(text.has_value(), kTarget, "o200k_base.tiktoken could not be read");
    auto built = build_o200k_base_chat_tokenizer(*text);
    fuzz::check(built.has_value(), kTarget, "the o200k chat tokenizer failed to build");
    Vocabulary v;
    v.tokenizer = std::make_shared<const PublicCoreBPEEncoder>(std::move(*built));
    for (std::size_t i = 0; i < kSpecials.size(); ++i) {
      auto id = v.tokenizer->encode_special(kSpecials[i]);
      fuzz::check(id.has_value(), kTarget, "a special token is missing");
      v.specials[i] = *id;
    }
    for (std::size_t i = 0; i < kPieces.size(); ++i) {
      auto ids = v.tokenizer->encode_ordinary(kPieces[i]);
      fuzz::check(ids.has_value(), kTarget, "a piece failed to encode");
      v.pieces[i] = *ids;
    }
    return v;
  }();
  return loaded;
}

// Checks that every completed Text or Thinking message holds exactly the chunks streamed for it
// since its header, all of its kind at index 0.
void check_streamed_chunks(CompletionParser& parser, const std::vector<Rank>& ids) {
  std::string streamed;
  std::optional<bool> streamed_thinking;
  fuzz::for_each_event_batch(parser, ids, [&](const std::vector<Update>& updates) {
    for (const Update& update : updates) {
      if (update.new_message() != nullptr) {
        fuzz::check(!update.new_message()->channel.has_value(), kTarget, "a header with a channel");
        streamed.clear();
        streamed_thinking.reset();
      } else if (const StreamingContent* chunk = update.append_content()) {
        const bool is_thinking = std::holds_alternative<Thinking>(chunk->content.as_variant());
        fuzz::check(chunk->content_index == 0, kTarget, "a chunk index other than 0");
        fuzz::check(!streamed_thinking || *streamed_thinking == is_thinking, kTarget,
                    "chunks of one message changed kind");
        streamed_thinking = is_thinking;
        streamed += chunk->content.text();
      } else if (const Message* message = update.complete()) {
        const Content& content = *message->content;
        if (const auto* text = content.get_if<Text>()) {
          fuzz::check(streamed_thinking != true && text->text == streamed, kTarget,
                      "a text message differs from its streamed chunks");
        } else if (const auto* thinking = content.get_if<Thinking>()) {
          fuzz::check(streamed_thinking != false && thinking->text == streamed, kTarget,
                      "a thinking message differs from its streamed chunks");
        } else {
          fuzz::check(streamed.empty(), kTarget, "a message of another kind streamed chunks");
        }
        streamed.clear();
        streamed_thinking.reset();
      }
    }
  });
}

}  // namespace

// Builds the tokenizer before the first input, so that its build time (seconds under the
// sanitizers) does not count against the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)vocabulary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Vocabulary& v = vocabulary();
  const std::vector<Rank> ids =
      fuzz::ids_from_steps(data, size, v.specials, v.pieces, kIdLimit, kMaxSteps);

  CompletionParser parser(std::make_unique<V0Parser>(v.tokenizer));
  const auto outcome = fuzz::parse_three_ways(kTarget, parser, ids);
  check_streamed_chunks(parser, ids);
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
