// The exact pickle bytes and JSON state of one value of every type, each read back to an equal
// value by both readers.
#include <gtest/gtest.h>

#include <string>

#include "ossel/serial/serial.h"
#include "serial_test_util.h"

namespace ossel::serial {
namespace {

using testing::from_hex;
using testing::parse_json;
using testing::to_hex;

// Checks the bytes (and their count), the JSON text, and that both read back equal.
template <class T>
void expect_forms(const T& value, std::string_view hex, std::size_t byte_len,
                  std::string_view state) {
  // The fixture's length is asserted before anything else, so a hex typo that drops or adds a byte
  // fails as a fixture error instead of as an encoder mismatch. ASSERT returns from this helper,
  // so none of the later checks run after it fails.
  const std::vector<std::uint8_t> expected = from_hex(hex);
  ASSERT_EQ(expected.size(), byte_len) << "fixture length";
  // An encoding failure stops the helper with the error's text. Both sides are then compared as
  // hex strings, so a failing diff shows up in the same spaced form the fixtures use.
  auto bytes = to_pickle_bytes(value);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(to_hex(*bytes), to_hex(expected));
  // The round trip decodes the encoder's own bytes, which the check above has already pinned to
  // the fixture. Equality uses the type's operator==, and debug_text prints the decoded value when
  // it differs.
  auto back = from_pickle_bytes<T>(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == value) << debug_text(*back);

  // The JSON state is compared as exact text, so field order, the spelling of null and number
  // formatting are all part of what is checked.
  auto text = to_json_state(value);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, state);
  // Only types that satisfy StateReadable are read back from JSON. For the rest, the JSON form is
  // checked as output only. The text is first parsed into a value, and deserialize_from_value
  // converts that value.
  if constexpr (StateReadable<T>) {
    auto read = deserialize_from_value<T>(parse_json(*text));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(*read == value) << debug_text(*read);
  }
}

// Fields left unset here (metadata, text, headerless) still appear in both forms, as an empty
// list, null and false. Defaults are written out, not omitted.
TEST(WorkedExamples, ToolValues) {
  InvokeTool call;
  call.name = "get_weather";
  // args is a list of name/value pairs, and the JSON renders each pair as an object with "name"
  // and "value" keys, not as one map.
  call.args = {{"city", "Paris"}};
  call.tool_call_id = "call_1";
  expect_forms(call,
               "86 a4 6e 61 6d 65 ab 67 65 74 5f 77 65 61 74 68 65 72 a4 61 72 67 73 91 82 a4 6e "
               "61 6d 65 a4 63 69 74 79 a5 76 61 6c 75 65 a5 50 61 72 69 73 a8 6d 65 74 61 64 61 "
               "74 61 90 ac 74 6f 6f 6c 5f 63 61 6c 6c 5f 69 64 a6 63 61 6c 6c 5f 31 a4 74 65 78 "
               "74 c0 aa 68 65 61 64 65 72 6c 65 73 73 c2",
               95,
               R"({"name":"get_weather","args":[{"name":"city","value":"Paris"}],"metadata":[],)"
               R"("tool_call_id":"call_1","text":null,"headerless":false})");

  // parameters holds JSON as a plain string, so the state carries it as an escaped string value
  // and does not nest it as an object.
  ToolDeclareJson declare{{{"function", "get_weather", "Get the weather", R"({"type":"object"})"}}};
  expect_forms(declare,
               "81 aa 74 6f 6f 6c 5f 73 70 65 63 73 91 84 a9 74 79 70 65 5f 6e 61 6d 65 a8 66 75 "
               "6e 63 74 69 6f 6e a4 6e 61 6d 65 ab 67 65 74 5f 77 65 61 74 68 65 72 ab 64 65 73 "
               "63 72 69 70 74 69 6f 6e af 47 65 74 20 74 68 65 20 77 65 61 74 68 65 72 aa 70 61 "
               "72 61 6d 65 74 65 72 73 b1 7b 22 74 79 70 65 22 3a 22 6f 62 6a 65 63 74 22 7d",
               107,
               R"({"tool_specs":[{"type_name":"function","name":"get_weather",)"
               R"("description":"Get the weather","parameters":"{\"type\":\"object\"}"}]})");

  // The aggregate order is name, args, metadata, tool_call_id, as the JSON shows. The nullopt id
  // is written as null.
  StructuredToolCall structured{"f", {{"a", "1"}}, {{"m", "v"}}, std::nullopt};
  expect_forms(structured,
               "84 a4 6e 61 6d 65 a1 66 a4 61 72 67 73 91 82 a4 6e 61 6d 65 a1 61 a5 76 61 6c 75 "
               "65 a1 31 a8 6d 65 74 61 64 61 74 61 91 82 a4 6e 61 6d 65 a1 6d a5 76 61 6c 75 65 "
               "a1 76 ac 74 6f 6f 6c 5f 63 61 6c 6c 5f 69 64 c0",
               70,
               R"({"name":"f","args":[{"name":"a","value":"1"}],"metadata":[{"name":"m",)"
               R"("value":"v"}],"tool_call_id":null})");
}

TEST(WorkedExamples, MediaPointers) {
  // The format enum is written by its name ("Png"), and the two nullopt overrides are written as
  // null.
  ImagePointer image{"a.png", ImageFormat::kPng, 640, 480, std::nullopt, std::nullopt};
  expect_forms(image,
               "86 a8 6c 6f 63 61 74 69 6f 6e a5 61 2e 70 6e 67 a6 66 6f 72 6d 61 74 a3 50 6e 67 "
               "a5 77 69 64 74 68 cd 02 80 a6 68 65 69 67 68 74 cd 01 e0 ae 6f 76 65 72 72 69 64 "
               "65 5f 77 69 64 74 68 c0 af 6f 76 65 72 72 69 64 65 5f 68 65 69 67 68 74 c0",
               79,
               R"({"location":"a.png","format":"Png","width":640,"height":480,)"
               R"("override_width":null,"override_height":null})");
  // Same location and size as the previous value, but with the Jpeg format and both overrides set
  // to 320 and 240. This grows the pickle from 79 to 83 bytes.
  ImagePointer jpeg{"a.png", ImageFormat::kJpeg, 640, 480, 320, 240};
  expect_forms(jpeg,
               "86 a8 6c 6f 63 61 74 69 6f 6e a5 61 2e 70 6e 67 a6 66 6f 72 6d 61 74 a4 4a 70 65 "
               "67 a5 77 69 64 74 68 cd 02 80 a6 68 65 69 67 68 74 cd 01 e0 ae 6f 76 65 72 72 69 "
               "64 65 5f 77 69 64 74 68 cd 01 40 af 6f 76 65 72 72 69 64 65 5f 68 65 69 67 68 74 "
               "cc f0",
               83,
               R"({"location":"a.png","format":"Jpeg","width":640,"height":480,)"
               R"("override_width":320,"override_height":240})");
  // A default-constructed ImagePointer has an empty location, the Png format, zero width and
  // height, and null overrides, and every field is still written out.
  expect_forms(ImagePointer{},
               "86 a8 6c 6f 63 61 74 69 6f 6e a0 a6 66 6f 72 6d 61 74 a3 50 6e 67 a5 77 69 64 74 "
               "68 00 a6 68 65 69 67 68 74 00 ae 6f 76 65 72 72 69 64 65 5f 77 69 64 74 68 c0 af "
               "6f 76 65 72 72 69 64 65 5f 68 65 69 67 68 74 c0",
               70,
               R"({"location":"","format":"Png","width":0,"height":0,"override_width":null,)"
               R"("override_height":null})");
  // The aggregate order is location, format, num_frames, sample_rate, so 32000 is the frame count
  // and 16000 is the rate.
  AudioPointer audio{"a.wav", AudioFormat::kWav, 32000, 16000};
  expect_forms(audio,
               "84 a8 6c 6f 63 61 74 69 6f 6e a5 61 2e 77 61 76 a6 66 6f 72 6d 61 74 a3 57 61 76 "
               "aa 6e 75 6d 5f 66 72 61 6d 65 73 cd 7d 00 ab 73 61 6d 70 6c 65 5f 72 61 74 65 cd "
               "3e 80",
               56, R"({"location":"a.wav","format":"Wav","num_frames":32000,"sample_rate":16000})");
  // A default AudioPointer is checked only by length. pickle_hex writes two digits per byte with
  // one space between bytes, so 47 bytes give 47 * 3 - 1 = 140 characters.
  EXPECT_EQ(testing::pickle_hex(AudioPointer{}).size(), 47u * 3 - 1);
}

TEST(WorkedExamples, ContentItems) {
  // Wrapped in Content, the alternative becomes a one-key object named after its type around the
  // bare form. Bare Text at 9 bytes becomes 15 bytes here.
  expect_forms(Content(Text{"hi"}), "81 a4 54 65 78 74 81 a4 74 65 78 74 a2 68 69", 15,
               R"({"Text":{"text":"hi"}})");
  expect_forms(Content(ModelEndSampling{}),
               "81 b0 4d 6f 64 65 6c 45 6e 64 53 61 6d 70 6c 69 6e 67 80", 19,
               R"({"ModelEndSampling":{}})");
  expect_forms(Content(ThinkingEffort{500}),
               "81 ae 54 68 69 6e 6b 69 6e 67 45 66 66 6f 72 74 81 ab 6d 69 6c 6c 69 65 66 66 6f "
               "72 74 cd 01 f4",
               32, R"({"ThinkingEffort":{"millieffort":500}})");
  // Text, Thinking and ToolError give identical bytes and JSON, so the bare forms carry no type
  // tag. Only the Content wrapper tells them apart.
  expect_forms(Text{"hi"}, "81 a4 74 65 78 74 a2 68 69", 9, R"({"text":"hi"})");
  expect_forms(Thinking{"hi"}, "81 a4 74 65 78 74 a2 68 69", 9, R"({"text":"hi"})");
  expect_forms(ToolError{"hi"}, "81 a4 74 65 78 74 a2 68 69", 9, R"({"text":"hi"})");
  // The empty struct pickles to a single byte and an empty JSON object.
  expect_forms(ModelEndSampling{}, "80", 1, "{}");
  expect_forms(ThinkingEffort{1000}, "81 ab 6d 69 6c 6c 69 65 66 66 6f 72 74 cd 03 e8", 16,
               R"({"millieffort":1000})");
}

// tool_call_duration_seconds is left unset and shows as null. A weight of 0.5 is printed in JSON
// as 0.5.
TEST(WorkedExamples, MessageMetadata) {
  MessageMetadata metadata;
  metadata.product_metadata = MessageMetadataProduct{300};
  metadata.training_metadata = TrainingMetadata{0.5, true};
  metadata.tool_call_id = "call_1";
  expect_forms(
      metadata,
      "84 b0 70 72 6f 64 75 63 74 5f 6d 65 74 61 64 61 74 61 81 aa 6d 65 73 73 61 67 65 "
      "5f 69 64 cd 01 2c b1 74 72 61 69 6e 69 6e 67 5f 6d 65 74 61 64 61 74 61 82 a6 77 "
      "65 69 67 68 74 cb 3f e0 00 00 00 00 00 00 ac 69 73 5f 73 79 6e 74 68 65 74 69 63 "
      "c3 ac 74 6f 6f 6c 5f 63 61 6c 6c 5f 69 64 a6 63 61 6c 6c 5f 31 ba 74 6f 6f 6c 5f "
      "63 61 6c 6c 5f 64 75 72 61 74 69 6f 6e 5f 73 65 63 6f 6e 64 73 c0",
      130,
      R"({"product_metadata":{"message_id":300},"training_metadata":{"weight":0.5,)"
      R"("is_synthetic":true},"tool_call_id":"call_1","tool_call_duration_seconds":null})");
  // The largest uint64 value, 2^64 - 1, round-trips through both forms, and the JSON prints it
  // exactly as an integer.
  expect_forms(MessageMetadataProduct{18446744073709551615u},
               "81 aa 6d 65 73 73 61 67 65 5f 69 64 cf ff ff ff ff ff ff ff ff", 21,
               R"({"message_id":18446744073709551615})");
}

// The pickle of a default Message whose content is Text{"hi"}. It is reused below as the tail of
// the MessageList fixture.
constexpr const char* kUserHiHex =
    "85 a6 61 75 74 68 6f 72 82 a4 6b 69 6e 64 a4 55 73 65 72 a4 6e 61 6d 65 c0 a7 63 68 61 6e "
    "6e 65 6c a0 ac 63 68 61 6e 6e 65 6c 5f 65 6e 75 6d c0 b0 6d 65 73 73 61 67 65 5f 6d 65 74 "
    "61 64 61 74 61 c0 a7 63 6f 6e 74 65 6e 74 81 a4 54 65 78 74 81 a4 74 65 78 74 a2 68 69";
// In the JSON of that message, the default author is User with a null name. channel is an empty
// string, while channel_enum and message_metadata are null.
constexpr const char* kUserHiState =
    R"({"author":{"kind":"User","name":null},"channel":"","channel_enum":null,)"
    R"("message_metadata":null,"content":{"Text":{"text":"hi"}}})";

TEST(WorkedExamples, Messages) {
  Message message;
  message.content = Text{"hi"};
  expect_forms(message, kUserHiHex, 89, kUserHiState);
  // Pins the length of the JSON constant at 128 characters, so an accidental edit to the shared
  // constant is caught here.
  EXPECT_EQ(std::string_view(kUserHiState).size(), 128u);
  // 100 bytes is the 11-byte prefix plus the 89 message bytes. The prefix differs from the empty
  // list's fixture below only in its last byte.
  expect_forms(MessageList{{message}},
               std::string("81 a8 6d 65 73 73 61 67 65 73 91 ") + kUserHiHex, 100,
               std::string(R"({"messages":[)") + kUserHiState + "]}");
  expect_forms(MessageList{}, "81 a8 6d 65 73 73 61 67 65 73 90", 11, R"({"messages":[]})");
  // A Tool author with no name writes that name as null, the same way the default User author
  // does.
  expect_forms(Author{AuthorKind::kTool, std::nullopt},
               "82 a4 6b 69 6e 64 a4 54 6f 6f 6c a4 6e 61 6d 65 c0", 17,
               R"({"kind":"Tool","name":null})");
}

TEST(WorkedExamples, ParseUpdates) {
  // A header payload selects the NewMessage alternative, which is written under the "update" key.
  ParseUpdate new_message{
      StreamingMessageHeader{{AuthorKind::kModel, std::nullopt}, MessageChannel::kFinal}};
  expect_forms(new_message,
               "81 a6 75 70 64 61 74 65 81 aa 4e 65 77 4d 65 73 73 61 67 65 82 a6 61 75 74 68 6f "
               "72 82 a4 6b 69 6e 64 a5 4d 6f 64 65 6c a4 6e 61 6d 65 c0 a7 63 68 61 6e 6e 65 6c "
               "a5 46 69 6e 61 6c",
               60,
               R"({"update":{"NewMessage":{"author":{"kind":"Model","name":null},)"
               R"("channel":"Final"}}})");
  // A StreamingContent payload becomes AppendContent. Its inner content uses the Content wrapper,
  // so Thinking is named here.
  ParseUpdate append{StreamingContent{1, Thinking{"hi"}}};
  expect_forms(append,
               "81 a6 75 70 64 61 74 65 81 ad 41 70 70 65 6e 64 43 6f 6e 74 65 6e 74 82 ad 63 6f "
               "6e 74 65 6e 74 5f 69 6e 64 65 78 01 a7 63 6f 6e 74 65 6e 74 81 a8 54 68 69 6e 6b "
               "69 6e 67 81 a4 74 65 78 74 a2 68 69",
               66,
               R"({"update":{"AppendContent":{"content_index":1,)"
               R"("content":{"Thinking":{"text":"hi"}}}}})");
  // The channel string and channel_enum are set independently, and each is written in its own
  // field. A full Message becomes the Complete alternative.
  Message done;
  done.author.kind = AuthorKind::kModel;
  done.channel = "main";
  done.channel_enum = MessageChannel::kMain;
  done.content = Text{"ok"};
  expect_forms(ParseUpdate{done},
               "81 a6 75 70 64 61 74 65 81 a8 43 6f 6d 70 6c 65 74 65 85 a6 61 75 74 68 6f 72 82 "
               "a4 6b 69 6e 64 a5 4d 6f 64 65 6c a4 6e 61 6d 65 c0 a7 63 68 61 6e 6e 65 6c a4 6d "
               "61 69 6e ac 63 68 61 6e 6e 65 6c 5f 65 6e 75 6d a4 4d 61 69 6e b0 6d 65 73 73 61 "
               "67 65 5f 6d 65 74 61 64 61 74 61 c0 a7 63 6f 6e 74 65 6e 74 81 a4 54 65 78 74 81 "
               "a4 74 65 78 74 a2 6f 6b",
               116,
               R"({"update":{"Complete":{"author":{"kind":"Model","name":null},"channel":"main",)"
               R"("channel_enum":"Main","message_metadata":null,)"
               R"("content":{"Text":{"text":"ok"}}}}})");
  // A default ParseUpdate is a NewMessage with a default header. The header's channel is null,
  // whereas a default Message has an empty channel string.
  expect_forms(
      ParseUpdate{},
      "81 a6 75 70 64 61 74 65 81 aa 4e 65 77 4d 65 73 73 61 67 65 82 a6 61 75 74 68 6f "
      "72 82 a4 6b 69 6e 64 a4 55 73 65 72 a4 6e 61 6d 65 c0 a7 63 68 61 6e 6e 65 6c c0",
      54, R"({"update":{"NewMessage":{"author":{"kind":"User","name":null},"channel":null}}})");
  // A content_index of 300 compared with 1 above. Each index round-trips and prints as a plain
  // integer.
  expect_forms(StreamingContent{300, Text{"hi"}},
               "82 ad 63 6f 6e 74 65 6e 74 5f 69 6e 64 65 78 cd 01 2c a7 63 6f 6e 74 65 6e 74 81 "
               "a4 54 65 78 74 81 a4 74 65 78 74 a2 68 69",
               41, R"({"content_index":300,"content":{"Text":{"text":"hi"}}})");
  // state_of confirms that the default header's JSON alone equals the inner object of the default
  // ParseUpdate above.
  EXPECT_EQ(testing::state_of(StreamingMessageHeader{}),
            R"({"author":{"kind":"User","name":null},"channel":null})");
}

TEST(WorkedExamples, TokenSpans) {
  // Span::padding(5) builds a span whose form is named PaddingTokenSpan.
  expect_forms(Span::padding(5),
               "81 b0 50 61 64 64 69 6e 67 54 6f 6b 65 6e 53 70 61 6e 81 aa 6e 75 6d 5f 74 6f 6b "
               "65 6e 73 05",
               31, R"({"PaddingTokenSpan":{"num_tokens":5}})");
  // TokenSpan wraps a Span under the "span" key, and Span::text builds the EncodedTextTokenSpan
  // alternative.
  expect_forms(TokenSpan{Span::text({1, 2})},
               "81 a4 73 70 61 6e 81 b4 45 6e 63 6f 64 65 64 54 65 78 74 54 6f 6b 65 6e 53 70 61 "
               "6e 81 a6 74 6f 6b 65 6e 73 92 01 02",
               39, R"({"span":{"EncodedTextTokenSpan":{"tokens":[1,2]}}})");
  // A default TokenSpan is padding with zero tokens.
  expect_forms(TokenSpan{},
               "81 a4 73 70 61 6e 81 b0 50 61 64 64 69 6e 67 54 6f 6b 65 6e 53 70 61 6e 81 aa 6e "
               "75 6d 5f 74 6f 6b 65 6e 73 00",
               37, R"({"span":{"PaddingTokenSpan":{"num_tokens":0}}})");
  // Token values of very different size (1, 300, 70000) each round-trip, and the JSON shows them
  // as plain integers.
  expect_forms(EncodedTextTokenSpan{SharedTokenList{1, 300, 70000}},
               "81 a6 74 6f 6b 65 6e 73 93 01 cd 01 2c ce 00 01 11 70", 18,
               R"({"tokens":[1,300,70000]})");
  expect_forms(EncodedTextTokenSpan{}, "81 a6 74 6f 6b 65 6e 73 90", 9, R"({"tokens":[]})");
  expect_forms(PaddingTokenSpan{5}, "81 aa 6e 75 6d 5f 74 6f 6b 65 6e 73 05", 13,
               R"({"num_tokens":5})");
  // The positional order is location, format, width, height, num_tokens, virtual_width,
  // virtual_height. Here num_tokens is 64 and both virtual sizes are null.
  ImageAssetPointerTokenSpan image{"a.png", ImageFormat::kPng, 640,         480,
                                   64,      std::nullopt,      std::nullopt};
  expect_forms(image,
               "87 a8 6c 6f 63 61 74 69 6f 6e a5 61 2e 70 6e 67 a6 66 6f 72 6d 61 74 a3 50 6e 67 "
               "a5 77 69 64 74 68 cd 02 80 a6 68 65 69 67 68 74 cd 01 e0 aa 6e 75 6d 5f 74 6f 6b "
               "65 6e 73 40 ad 76 69 72 74 75 61 6c 5f 77 69 64 74 68 c0 ae 76 69 72 74 75 61 6c "
               "5f 68 65 69 67 68 74 c0",
               89,
               R"({"location":"a.png","format":"Png","width":640,"height":480,"num_tokens":64,)"
               R"("virtual_width":null,"virtual_height":null})");
  // The float weights 0.0f and 1.0f print in JSON as 0.0 and 1.0, keeping the decimal point.
  TrainingExample example{{TokenSpan{Span::text({1, 2})}}, {0.0f, 1.0f}};
  expect_forms(example,
               "82 b1 69 6e 70 75 74 5f 74 6f 6b 65 6e 5f 73 70 61 6e 73 91 81 a4 73 70 61 6e 81 "
               "b4 45 6e 63 6f 64 65 64 54 65 78 74 54 6f 6b 65 6e 53 70 61 6e 81 a6 74 6f 6b 65 "
               "6e 73 92 01 02 bf 70 65 72 5f 74 6f 6b 65 6e 5f 6c 6f 73 73 5f 77 65 69 67 68 74 "
               "5f 75 6e 73 68 69 66 74 65 64 92 ca 00 00 00 00 ca 3f 80 00 00",
               102,
               R"({"input_token_spans":[{"span":{"EncodedTextTokenSpan":{"tokens":[1,2]}}}],)"
               R"("per_token_loss_weight_unshifted":[0.0,1.0]})");
}

}  // namespace
}  // namespace ossel::serial
