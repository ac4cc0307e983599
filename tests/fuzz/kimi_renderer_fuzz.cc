// Fuzz target for the Kimi K2 and K2.5 renderers on the real vocabularies: any conversation
// (authors and their names, contents, weights, tool-call ids, product message ids, texts and
// JSON in any order) must render or fail with a render error, never crash or hang; a training
// example has one weight per token, 0.0 for image tokens; a completion prompt ends with the
// generation prefix.
//
// Input: byte 0 picks the model (bit 0: K2.5), support_thinking (bit 1, K2.5 only) and
// strip_thinking_from_history (bit 2); byte 1 where the conversation is cut for
// render_next_message. Then every three bytes b0 b1 b2 are one message of
// fuzz::conversation_of (author, content, text or JSON piece, training weight by b2 modulo
// 8), with the metadata Kimi reads from the bits of b2 the weight leaves: a tool-call id in the
// metadata (bit 3), a product message id (bits 4-5: none, 1, 2, 1), an author name (bit 6) and,
// for a call, its own id (bit 7) or else an id in a metadata entry (b1 odd); a thinking effort
// with b1 odd becomes audio.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/formats/kimi/kimi_renderer.h"
#include "fuzz_conversation.h"

namespace {

using namespace ossel;

constexpr const char* kTarget = "kimi_renderer_fuzz";
// Bounded so that a timeout means a bug, not a large input (K2.5 renders the conversation
// before each trained run again).
constexpr std::size_t kMaxMessages = 96;

void check(bool ok, const char* what) { fuzz::check(ok, kTarget, what); }

constexpr std::array<std::string_view, 22> kTexts = {
    "",        " ",         "\n",     "\n\nhello\n\n", "é世界 ",   "<think>", "</think>",
    "<|im_end|>", "\t answer \u3000", "{\"a\": 1}", "[1, 2",  "null",    "true",
    "\"x\\ny\"", "123456789012345678901234567890", "-0.5e-3",
    "{\"type\": \"object\", \"properties\": {\"b\": {\"enum\": [1, \"x\"]}}, \"required\": []}",
    "[[[[[[[[[[]]]]]]]]]]", "functions.f:0", "Hello", "{\"z\":{\"b\":1,\"a\":2}}", "  [1,2]  "};

std::string text_of(std::uint8_t b) { return std::string(kTexts[b % kTexts.size()]); }

// The message of fuzz::conversation_of over kTexts with the Kimi metadata of its input bytes
// b1 b2 (see the top of the file).
Message message_of(fuzz::MessageBytes bytes) {
  Message message = fuzz::message_of(bytes, fuzz::content_of(bytes.b0 >> 2, bytes.b1, kTexts));
  const std::uint8_t b1 = bytes.b1;
  const std::uint8_t b2 = bytes.b2;
  if ((b2 & 8) != 0 || ((b2 >> 4) & 3) != 0) {
    if (!message.message_metadata.has_value()) message.message_metadata = MessageMetadata{};
    if ((b2 & 8) != 0) message.message_metadata->tool_call_id = "c" + std::to_string(b2 % 3);
    if (((b2 >> 4) & 3) != 0) {
      message.message_metadata->product_metadata = MessageMetadataProduct{2 - ((b2 >> 4) & 1)};
    }
  }
  if ((b2 & 64) != 0) message.author.name = text_of(b1 / 11);
  if (message.content->is<InvokeTool>()) {
    InvokeTool& call = std::get<InvokeTool>(message.content.make_mut().as_variant());
    if ((b2 & 128) != 0) {
      call.tool_call_id = text_of(b1 / 5);
    } else if (b1 % 2 == 1) {
      call.metadata.push_back({"tool_call_id", text_of(b1 / 7)});
    }
  } else if (message.content->is<ThinkingEffort>() && b1 % 2 == 1) {
    message.content = AudioPointer{"a.wav", AudioFormat::kWav, b1, 16000};
  }
  return message;
}

std::vector<Rank> ids_of(std::span<const Span> spans) {
  std::vector<Rank> ids;
  for (const Span& span : spans) {
    if (const auto* text = span.get_if<EncodedTextTokenSpan>()) {
      ids.insert(ids.end(), text->tokens.begin(), text->tokens.end());
    } else {
      ids.insert(ids.end(), span.token_count(), 0xFFFFFFFF);
    }
  }
  return ids;
}

}  // namespace

// Builds the tokenizers before the first input, so that their build time (seconds under the
// sanitizers) does not count against the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(kimi::make_k2_renderer(true) && kimi::make_k25_renderer(true, true),
        "a Kimi tokenizer failed to build");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool strip = (data[0] & 4) != 0;
  std::unique_ptr<kimi::KimiRenderer> renderer;
  if ((data[0] & 1) != 0) {
    auto made = kimi::make_k25_renderer((data[0] & 2) != 0, strip);
    check(made.has_value(), "the Kimi K2.5 renderer failed to build");
    renderer = std::make_unique<kimi::KimiK25Renderer>(std::move(*made));
  } else {
    auto made = kimi::make_k2_renderer(strip);
    check(made.has_value(), "the Kimi K2 renderer failed to build");
    renderer = std::make_unique<kimi::KimiK2Renderer>(std::move(*made));
  }

  const std::vector<Message> messages =
      fuzz::conversation_of(data, size, 2, kMaxMessages, message_of);

  (void)renderer->render(messages);
  auto prompt = renderer->render_for_completion(messages);
  auto prefix = renderer->generation_prefix();
  check(prefix.has_value(), "the generation prefix failed");
  if (prompt) {
    const std::vector<Rank> prompt_ids = ids_of(*prompt);
    const std::vector<Rank> prefix_ids = ids_of(*prefix);
    check(fuzz::ends_with(prompt_ids, prefix_ids),
          "a prompt that does not end with the generation prefix");
  }
  const std::size_t cut = messages.empty() ? 0 : data[1] % (messages.size() + 1);
  (void)renderer->render_next_message(std::span(messages).first(cut),
                                      std::span(messages).subspan(cut));
  if (auto examples = renderer->render_for_sft(messages)) fuzz::check_examples(kTarget, *examples);
  return 0;
}
