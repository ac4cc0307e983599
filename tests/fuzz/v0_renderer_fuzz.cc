// Fuzz target for the OSSELv0 renderer on the real o200k chat tokenizer: any conversation
// (authors and names, every content kind, weights, texts and JSON in any order, a thinking
// effort) must render or fail with a render error, never crash or hang; a training example has
// one weight per token, 0.0 for image and dmel tokens; a conversation of messages the format
// reads back parses into the same messages.
//
// The o200k rank text is read from $OSSEL_VOCAB_DIR (default ../shared/vocab). Audio is a
// stand-in of fixed frames in memory (the decoder has its own fuzz target).
//
// Input: byte 0 the thinking effort (b / 200, so above 1.0 too); byte 1 where the conversation
// is cut for render_next_message. Then every three bytes b0 b1 b2 are one message: the author
// kind (b0 low two bits), the content (b0 >> 2, modulo 12), a text or JSON piece (b1), and by
// b2 the training weight (fuzz::training_weight_of) and the author's name (bits 3-4: none,
// none, "", "Ann").
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/formats/v0/v0_renderer.h"
#include "ossel/media/black_padded_image_tokenizer.h"
#include "fuzz_conversation.h"
#include "fuzz_vocabulary.h"
#include "support/frames_audio_tokenizer.h"

namespace {

using namespace ossel;

constexpr const char* kTarget = "v0_renderer_fuzz";
// Bounded so that a timeout means a bug, not a large input.
constexpr std::size_t kMaxMessages = 96;

void check(bool ok, const char* what) { fuzz::check(ok, kTarget, what); }

// Texts; the argument values among them are compact JSON, so that a call that renders reads
// back with the same argument texts.
constexpr std::array<std::string_view, 20> kTexts = {
    "hello", "", " ", "\n\n  spaced \n", "é世界 🌞", "<|end_message|>", "1", "null", "true",
    "\"x\\ny\"", "123456789012345678901234567890", "[1,\"two\",{\"z\":0,\"a\":[]}]", "-0.5",
    "{oops", "[[[[[[[[[[]]]]]]]]]]", "{\"type\":\"object\",\"properties\":{\"b\":{}}}",
    "bare word", "\t", "{\"name\":\"f\",\"args\":{}}", "Hello"};

// The shared contents (kinds 0 to 8), then audio, a headerless structured call g(x) and a raw
// call with its header.
Content content_of(std::uint8_t kind, std::uint8_t b) {
  switch (kind % 12) {
    case 9:
      return AudioPointer{"a.wav", AudioFormat::kWav, static_cast<std::uint32_t>(b % 5), 16000};
    case 10: {
      InvokeTool call = InvokeTool::structured(
          StructuredToolCall{"g", {{"x", std::string(kTexts[b % kTexts.size()])}}, {}, {}});
      call.headerless = true;
      return call;
    }
    case 11: {
      InvokeTool call = InvokeTool::raw(std::string(kTexts[b % kTexts.size()]));
      call.headerless = false;
      return call;
    }
    default:
      return fuzz::content_of(kind % 12, b, kTexts);
  }
}

std::optional<std::string> name_of(std::uint8_t b) {
  switch ((b >> 3) & 3) {
    case 2:
      return std::string();
    case 3:
      return std::string("Ann");
    default:
      return std::nullopt;
  }
}

const V0Renderer& renderer() {
  static const V0Renderer made =
      V0Renderer(fuzz::o200k_chat_tokenizer(kTarget))
          .with_image_tokenizer(std::make_shared<BlackPaddedImageTokenizer>())
          .with_audio_tokenizer(std::make_shared<testing::FramesAudioTokenizer>(4));
  return made;
}

// Whether the parser gives `message` back unchanged but for its channel, metadata and call id:
// text, thinking, tool errors and calls with a header and non-empty text, without an empty name
// (which reads back as none), and the end-of-sampling marker from an anonymous model.
bool reads_back(const Message& message) {
  const Content& content = *message.content;
  if (content.is<ModelEndSampling>()) {
    return message.author.kind == AuthorKind::kModel && !message.author.name.has_value();
  }
  if (message.author.name.has_value() && message.author.name->empty()) return false;
  if (content.is_empty_text()) return false;
  if (const auto* call = content.get_if<InvokeTool>()) {
    // Argument names a, b come out in order; x alone.
    return !call->headerless;
  }
  return content.is<Text>() || content.is<Thinking>() || content.is<ToolError>();
}

void check_round_trip(const std::vector<Message>& messages, const std::vector<Span>& prompt) {
  for (const Message& m : messages) {
    if (!reads_back(m)) return;
  }
  const std::vector<Rank> ids = fuzz::text_ids_of(kTarget, prompt);
  auto parser = renderer().create_parser();
  check(parser.has_value(), "no parser");
  auto parsed = (*parser)->parse_tokens(ids);
  if (messages.empty() || messages.front().content->is<ModelEndSampling>()) {
    return;  // an end marker before any content is an empty response
  }
  check(parsed.has_value(), "a rendered conversation failed to parse");
  check(parsed->size() == messages.size(), "a message was lost or gained");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Message want = messages[i];
    const Message& got = (*parsed)[i];
    want.channel.clear();
    want.channel_enum = MessageChannel::kMain;
    want.message_metadata.reset();
    check(got.author == want.author, "an author changed");
    if (const auto* call = got.content->get_if<InvokeTool>()) {
      InvokeTool expected = *want.content->get_if<InvokeTool>();
      expected.tool_call_id = call->tool_call_id;
      check(*call == expected, "a call changed");
    } else {
      check(got == want, "a message changed");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)renderer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const V0Renderer& r = renderer();
  const std::vector<Message> messages =
      fuzz::conversation_of(data, size, 2, kMaxMessages, [](fuzz::MessageBytes bytes) {
        Message message = fuzz::message_of(bytes, content_of(bytes.b0 >> 2, bytes.b1));
        message.author.name = name_of(bytes.b2);
        return message;
      });

  auto rendered = r.render(messages);
  auto prompt = r.render_for_completion(messages);
  check(rendered.has_value() == prompt.has_value(), "render and completion disagree");
  if (prompt) {
    check(total_token_count(*rendered) == total_token_count(*prompt), "completion added tokens");
    check_round_trip(messages, *prompt);
  }
  (void)r.render_for_completion_with_effort(messages, data[0] / 200.0);
  const std::size_t cut = messages.empty() ? 0 : data[1] % (messages.size() + 1);
  (void)r.render_next_message(std::span(messages).first(cut), std::span(messages).subspan(cut));
  auto examples = r.render_for_sft(messages);
  if (examples) fuzz::check_examples(kTarget, *examples);
  return 0;
}
