// What the lenient readers make of each type's inputs: fields by name or index, field arrays,
// byte strings standing for arrays, repeated keys, enumeration and union forms, and the
// sharing of holders. Results are shown as debug texts, failures as their error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ossel/serial/serial.h"
#include "serial_test_util.h"

namespace ossel::serial {
namespace {

using testing::from_hex;
using testing::hex_of;
using testing::parse_json;
using testing::read_state;
using testing::unpickle_hex;

// Gives the debug text on success and the error text on failure, so one string comparison checks
// either outcome.
template <class T>
std::string from_pickle(const std::string& hex) {
  auto v = unpickle_hex<T>(hex);
  return v ? debug_text(*v) : v.error().text();
}

// Same as from_pickle, but for JSON state text. A malformed JSON fixture adds a test failure and
// is read as a default json::Value.
template <class T>
std::string from_state(std::string_view text) {
  auto v = read_state<T>(text);
  return v ? debug_text(*v) : v.error().text();
}

// input is a hex pickle or JSON text, and result is the expected debug text or error text.
struct Case {
  std::string input;
  std::string result;
};

template <class T>
void expect_pickle_cases(const std::vector<Case>& cases) {
  // Streaming the input into the failure message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(from_pickle<T>(c.input), c.result) << c.input;
}

template <class T>
void expect_state_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(from_state<T>(c.input), c.result) << c.input;
}

// Tries the three empty msgpack forms for T: fixmap 0x80, fixarray 0x90 and a zero-length bin 8.
// Each must read as T{}.
template <class T>
void expect_empty_forms_give_default() {
  // Byte strings are read as arrays of their byte values, so a zero-length bin supplies no fields,
  // just like an empty array.
  for (const char* hex : {"80", "90", "c4 00"}) {
    auto value = unpickle_hex<T>(hex);
    ASSERT_TRUE(value) << hex << ": " << value.error().text();
    EXPECT_TRUE(*value == T{}) << hex << ": " << debug_text(*value);
  }
}

// The fold expression runs the check once for each listed type, in order.
template <class... Ts>
void expect_empty_forms_give_defaults() {
  (expect_empty_forms_give_default<Ts>(), ...);
}

TEST(TypeRules, EmptyMapArrayAndBinGiveTheDefaultValue) {
  expect_empty_forms_give_defaults<InvokeTool, StructuredToolCall, ToolArg, ToolMetadata,
                                   ToolSpecJson, ToolDeclareJson, ImagePointer, AudioPointer, Text,
                                   ThinkingEffort, MessageMetadata, TrainingMetadata, Author,
                                   Message, MessageList, StreamingMessageHeader, StreamingContent,
                                   ParseUpdate, EncodedTextTokenSpan, ImageAssetPointerTokenSpan,
                                   PaddingTokenSpan, TokenSpan, TrainingExample>();
  // Shows the defaults a Message gets when no field is present: a User author with no name, an
  // empty channel and ModelEndSampling content.
  EXPECT_EQ(from_pickle<Message>("80"),
            "Message { author: Author { kind: User, name: None }, channel: \"\", channel_enum: "
            "None, message_metadata: None, content: ModelEndSampling(ModelEndSampling) }");
}

TEST(TypeRules, ToolValues) {
  // Field names as fixstr keys, where the header byte is 0xa0 plus the length: a4 for 4 bytes, ac
  // for 12, aa for 10.
  const std::string text_key = "a4 " + hex_of("text");
  const std::string id_key = "ac " + hex_of("tool_call_id");
  const std::string headerless_key = "aa " + hex_of("headerless");
  // Cases: a map may give only some fields. An array gives fields by position, and the missing
  // trailing ones default; a ToolArg may itself be a two-element array. A seven-element array
  // overflows the six fields. A boolean field takes no integer. A bin reads as an array of its
  // bytes, so byte 0x41 arrives as integer 65 where a string or a ToolArg is expected. A repeated
  // key is rejected even when its first value is nil.
  expect_pickle_cases<InvokeTool>({
      {"81 " + text_key + " a3 72 61 77",
       "InvokeTool { name: \"\", args: [], metadata: [], tool_call_id: None, text: "
       "Some(\"raw\"), headerless: false }"},
      {"84 00 a1 66 05 c3 06 a1 78 a1 7a 91 c0",  // indexes 0 and 5; 6 and "z" are skipped
       "InvokeTool { name: \"f\", args: [], metadata: [], tool_call_id: None, text: None, "
       "headerless: true }"},
      {"82 " + id_key + " c0 " + id_key + " a1 78", "duplicate field `tool_call_id`"},
      {"92 a1 66 91 92 a1 61 a1 62",
       "InvokeTool { name: \"f\", args: [ToolArg { name: \"a\", value: \"b\" }], metadata: [], "
       "tool_call_id: None, text: None, headerless: false }"},
      {"97 a0 90 90 c0 c0 c2 c0", "array had incorrect length, expected 6"},
      {"81 " + headerless_key + " 01", "invalid type: integer `1`, expected a boolean"},
      {"81 " + headerless_key + " a1 78", "wrong msgpack marker FixStr(1)"},
      {"c4 01 41", "invalid type: integer `65`, expected a string"},
      {"81 a4 " + hex_of("args") + " c4 01 41",
       "invalid type: integer `65`, expected struct ToolArg"},
      {"81 a4 " + hex_of("args") + " 91 05", "invalid type: integer `5`, expected struct ToolArg"},
      // The tool-call rules are not applied to stored data.
      {"83 a4 " + hex_of("name") + " a0 " + text_key + " a1 74 a4 " + hex_of("args") +
           " 92 92 a1 61 a0 92 a1 61 a0",
       "InvokeTool { name: \"\", args: [ToolArg { name: \"a\", value: \"\" }, ToolArg { name: "
       "\"a\", value: \"\" }], metadata: [], tool_call_id: None, text: Some(\"t\"), headerless: "
       "false }"},
  });
  // The bin gives integer 65 as the first field, which expects a sequence. The two-element array
  // has one element too many for the single field.
  expect_pickle_cases<ToolDeclareJson>({
      {"c4 01 41", "invalid type: integer `65`, expected a sequence"},
      {"92 90 90", "array had incorrect length, expected 1"},
  });
  // parameters keeps its text as given, even "{", which is not complete JSON.
  expect_pickle_cases<ToolSpecJson>({
      {"95 a0 a0 a0 a0 a0", "array had incorrect length, expected 4"},
      {"94 a0 a0 a0 a1 7b",
       "ToolSpecJson { type_name: \"\", name: \"\", description: \"\", parameters: \"{\" }"},
  });

  // ToolArg and ToolMetadata share a form; a structured call reads as a tool call and back.
  auto arg_bytes = to_pickle_bytes(ToolArg{"n", "v"});
  ASSERT_TRUE(arg_bytes);
  // A ToolArg's bytes read as a ToolMetadata with the same two strings.
  auto metadata = from_pickle_bytes<ToolMetadata>(*arg_bytes);
  ASSERT_TRUE(metadata);
  EXPECT_TRUE((*metadata == ToolMetadata{"n", "v"}));
  auto structured_bytes = to_pickle_bytes(StructuredToolCall{"f", {{"a", "1"}}, {}, "id"});
  ASSERT_TRUE(structured_bytes);
  // A StructuredToolCall reads as an InvokeTool whose text is None and whose headerless is false.
  auto call = from_pickle_bytes<InvokeTool>(*structured_bytes);
  ASSERT_TRUE(call);
  EXPECT_TRUE((*call == InvokeTool{"f", {{"a", "1"}}, {}, "id", std::nullopt, false}));
  auto call_bytes = to_pickle_bytes(InvokeTool{"g", {}, {{"m", "v"}}, std::nullopt, "t", true});
  ASSERT_TRUE(call_bytes);
  // In the other direction, an InvokeTool's text and headerless are dropped and the other four
  // fields are kept.
  auto back = from_pickle_bytes<StructuredToolCall>(*call_bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back == StructuredToolCall{"g", {}, {{"m", "v"}}, std::nullopt}));

  // In JSON state, a ToolArg may be a map with missing fields or a two-element array, but a
  // three-element array is too long. A map where args expects a sequence is rejected, null is not
  // a boolean, and a top-level array of seven elements is too long for the six fields.
  expect_state_cases<InvokeTool>({
      {R"({"args":[{"name":"a"},["b","c"]]})",
       "InvokeTool { name: \"\", args: [ToolArg { name: \"a\", value: \"\" }, ToolArg { name: "
       "\"b\", value: \"c\" }], metadata: [], tool_call_id: None, text: None, headerless: false }"},
      {R"({"args":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"args":[5]})", "invalid type: integer `5`, expected struct ToolArg"},
      {R"({"args":{}})", "invalid type: map, expected a sequence"},
      {R"({"headerless":null})", "invalid type: null, expected a boolean"},
      {R"(["",[],[],null,null,false,1])", "invalid length 7, expected fewer elements in array"},
  });
  // The vector reader accepts each ToolArg as a two-element array.
  auto args = deserialize_tool_arg_vec_from_value(parse_json(R"([["a","1"]])"));
  ASSERT_TRUE(args);
  EXPECT_TRUE((*args == std::vector<ToolArg>{{"a", "1"}}));
  // null is not read as an empty sequence.
  EXPECT_EQ(deserialize_tool_spec_vec_from_value(parse_json("null")).error().text(),
            "invalid type: null, expected a sequence");
}

TEST(TypeRules, MediaPointers) {
  const std::string format_key = "a6 " + hex_of("format");
  // Prefix of a one-entry map keyed "format", so each case below changes only how the format value
  // is written.
  const std::string image_with_format = "81 " + format_key + " ";
  // Expected text for a pointer with every field at its default except a Png format.
  const char* png =
      "ImagePointer { location: \"\", format: Png, width: 0, height: 0, "
      "override_width: None, override_height: None }";
  const char* jpeg =
      "ImagePointer { location: \"\", format: Jpeg, width: 0, height: 0, "
      "override_width: None, override_height: None }";
  // Integer keys are field indexes: key 2 with uint 16 0x0280 gives width 640. A variant may be an
  // index (fixint or uint 8), a name, a name held in a bin, or a single-key map whose value must
  // be nil. A signed int 8, nil, an out-of-range index and a wrong-case name are rejected. 2^32
  // overflows u32, seven array elements overflow six fields, and a bin's first byte becomes
  // integer 97 where the location string is expected.
  expect_pickle_cases<ImagePointer>({
      {"82 01 a4 4a 70 65 67 02 cd 02 80",
       "ImagePointer { location: \"\", format: Jpeg, width: 640, height: 0, override_width: "
       "None, override_height: None }"},
      {"93 a5 61 2e 70 6e 67 01 cd 02 80",
       "ImagePointer { location: \"a.png\", format: Jpeg, width: 640, height: 0, "
       "override_width: None, override_height: None }"},
      {image_with_format + "81 a4 57 65 62 70 c0",
       "ImagePointer { location: \"\", format: Webp, width: 0, height: 0, override_width: None, "
       "override_height: None }"},
      {image_with_format + "81 00 c0", png},
      {image_with_format + "c4 04 4a 70 65 67", jpeg},
      {image_with_format + "01", jpeg},
      {image_with_format + "cc 01", jpeg},
      {image_with_format + "81 a4 57 65 62 70 05", "wrong msgpack marker FixPos(5)"},
      {image_with_format + "03", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {image_with_format + "a3 70 6e 67",
       "unknown variant `png`, expected one of `Png`, `Jpeg`, `Webp`"},
      {image_with_format + "d0 01", "invalid type: integer `1`, expected variant identifier"},
      {image_with_format + "c0", "invalid type: unit value, expected variant identifier"},
      {"82 a5 " + hex_of("width") + " 01 02 02", "duplicate field `width`"},
      {"81 ae " + hex_of("override_width") + " 07",
       "ImagePointer { location: \"\", format: Png, width: 0, height: 0, override_width: "
       "Some(7), override_height: None }"},
      {"81 a5 " + hex_of("width") + " cf 00 00 00 01 00 00 00 00",
       "invalid value: integer `4294967296`, expected u32"},
      {"97 a0 00 00 00 c0 c0 c0", "array had incorrect length, expected 6"},
      {"c4 01 61", "invalid type: integer `97`, expected a string"},
      {"c0", "invalid type: unit value, expected struct ImagePointer"},
  });
  // Key 1 is the format. Index 4 is the last of the five formats, Mel, and index 5 is out of
  // range. Four fields means a five-element array is too long.
  expect_pickle_cases<AudioPointer>({
      {"81 01 04", "AudioPointer { location: \"\", format: Mel, num_frames: 0, sample_rate: 0 }"},
      {"81 01 a4 44 6d 65 6c",
       "AudioPointer { location: \"\", format: Dmel, num_frames: 0, sample_rate: 0 }"},
      {"81 01 05", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"81 01 a3 77 61 76",
       "unknown variant `wav`, expected one of `Wav`, `Mp3`, `Flac`, `Dmel`, `Mel`"},
      {"82 02 01 02 01", "duplicate field `num_frames`"},
      {"95 a0 00 00 00 00", "array had incorrect length, expected 4"},
      {"c3", "invalid type: boolean `true`, expected struct AudioPointer"},
  });
  // The state form wraps each Content in a single-key map named by its variant. There, a format
  // must be a name string or a single-key map with a null value. Unlike in pickles, an integer
  // index is rejected, and a positional array may leave the trailing fields out.
  expect_state_cases<Content>({
      {R"({"ImagePointer":{"format":{"Jpeg":null}}})", std::string("ImagePointer(") + jpeg + ")"},
      {R"({"ImagePointer":{"format":1}})", "invalid type: integer `1`, expected string or map"},
      {R"({"ImagePointer":{"format":{"Jpeg":1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"ImagePointer":{"format":{}}})", "invalid value: map, expected map with a single key"},
      {R"({"ImagePointer":["a.png","Webp",1,2]})",
       "ImagePointer(ImagePointer { location: \"a.png\", format: Webp, width: 1, height: 2, "
       "override_width: None, override_height: None })"},
      {R"({"ImagePointer":["",null,0,0,null,null,0]})",
       "invalid type: null, expected string or map"},
      {R"({"ImagePointer":["","Png",0,0,null,null,0]})",
       "invalid length 7, expected fewer elements in array"},
      {R"({"ImagePointer":null})", "invalid type: null, expected struct ImagePointer"},
      {R"({"AudioPointer":{"format":"wav"}})",
       "unknown variant `wav`, expected one of `Wav`, `Mp3`, `Flac`, `Dmel`, `Mel`"},
      {R"({"AudioPointer":["a",{"Mp3":null},1,2,3]})",
       "invalid length 5, expected fewer elements in array"},
  });
}

TEST(TypeRules, MessagesAndMetadata) {
  Message final_hi;
  final_hi.author = {AuthorKind::kTool, "t"};
  final_hi.channel = "c";
  final_hi.channel_enum = MessageChannel::kFinal;
  final_hi.content = Text{"hi"};
  // Every equivalent encoding of final_hi in the first cases must reproduce this exact text.
  const std::string canonical = debug_text(final_hi);
  // kind index 2 reads as Tool, matching the debug text of final_hi.
  const std::string author = "82 a4 " + hex_of("kind") + " 02 a4 " + hex_of("name") + " a1 74";
  // The content is a single-key map from the variant name to a map holding its text field.
  const std::string content = "81 a4 54 65 78 74 81 a4 74 65 78 74 a2 68 69";
  const std::string channel_enum_key = "ac " + hex_of("channel_enum");
  // The second case uses name keys and gives channel_enum as a name inside a bin. The third gives
  // channel_enum as the map {2: nil}, which is Final, and omits the content, which then defaults
  // to ModelEndSampling. An enum written as a map needs exactly one entry, and that entry's value
  // must be nil. Names must match their case exactly.
  expect_pickle_cases<Message>({
      // Keys by index, in any order, with unknown keys between them.
      {"87 04 " + content + " 09 93 01 02 03 02 a5 46 69 6e 61 6c a1 78 80 00 " + author +
           " 01 a1 63 03 c0",
       canonical},
      {"85 " + channel_enum_key + " c4 05 46 69 6e 61 6c a7 " + hex_of("content") + " " + content +
           " a6 " + hex_of("author") + " " + author + " a7 " + hex_of("channel") + " a1 63 b0 " +
           hex_of("message_metadata") + " c0",
       canonical},
      {"93 " + author + " a1 63 81 02 c0",
       "Message { author: Author { kind: Tool, name: Some(\"t\") }, channel: \"c\", channel_enum: "
       "Some(Final), message_metadata: None, content: ModelEndSampling(ModelEndSampling) }"},
      {"96 80 a0 c0 c0 " + content + " c0", "array had incorrect length, expected 5"},
      {"82 a7 " + hex_of("channel") + " a0 a7 " + hex_of("channel") + " a0",
       "duplicate field `channel`"},
      {"82 " + channel_enum_key + " c0 " + channel_enum_key + " a5 46 69 6e 61 6c",
       "duplicate field `channel_enum`"},
      {"81 " + channel_enum_key + " a5 66 69 6e 61 6c",
       "unknown variant `final`, expected one of `Main`, `Analysis`, `Final`, `Commentary`, "
       "`ToolArtifact`"},
      {"81 " + channel_enum_key + " 05",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"81 " + channel_enum_key + " 81 a5 46 69 6e 61 6c 01", "wrong msgpack marker FixPos(1)"},
      {"81 " + channel_enum_key + " 80", "array had incorrect length, expected 1"},
      {"81 a6 " + hex_of("author") + " 81 a4 " + hex_of("kind") + " a4 75 73 65 72",
       "unknown variant `user`, expected one of `User`, `Model`, `Tool`, `System`"},
      {"07", "invalid type: integer `7`, expected struct Message"},
  });
  const std::string training_key = "b1 " + hex_of("training_metadata");
  // Four fields, so five nils are too many. Nested key 0 is product_metadata, and inside it key 0
  // is message_id. Negative fixint -1 is rejected for u64, while an int 64 marker holding 9 is
  // accepted.
  expect_pickle_cases<MessageMetadata>({
      {"95 c0 c0 c0 c0 c0", "array had incorrect length, expected 4"},
      {"94 c0 c0 c0 c0",
       "MessageMetadata { product_metadata: None, training_metadata: None, tool_call_id: None, "
       "tool_call_duration_seconds: None }"},
      {"82 " + training_key + " 80 " + training_key + " 80", "duplicate field `training_metadata`"},
      {"81 00 81 00 ff", "invalid value: integer `-1`, expected u64"},
      {"81 00 81 00 d3 00 00 00 00 00 00 00 09",
       "MessageMetadata { product_metadata: Some(MessageMetadataProduct { message_id: Some(9) }), "
       "training_metadata: None, tool_call_id: None, tool_call_duration_seconds: None }"},
  });
  // The bin supplies integer 7 for message_id, which expects an option.
  expect_pickle_cases<MessageMetadataProduct>({
      {"c4 01 07", "invalid type: integer `7`, expected option"},
  });
  // Missing fields default, a shorter array fills the leading fields, and null is not accepted as
  // an f64.
  expect_state_cases<TrainingMetadata>({
      {R"({"is_synthetic":true})", "TrainingMetadata { weight: 0.0, is_synthetic: true }"},
      {"{}", "TrainingMetadata { weight: 0.0, is_synthetic: false }"},
      {"[2]", "TrainingMetadata { weight: 2.0, is_synthetic: false }"},
      {"[2,true,3]", "invalid length 3, expected fewer elements in array"},
      {R"({"weight":null})", "invalid type: null, expected f64"},
      {R"("x")", "invalid type: string \"x\", expected struct TrainingMetadata"},
  });
  // message_id takes only a non-negative integer. Even an integral float such as 1e3 is rejected,
  // and so is a numeric string.
  expect_state_cases<MessageMetadataProduct>({
      {R"({"message_id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"message_id":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"message_id":"7"})", "invalid type: string \"7\", expected u64"},
  });
  expect_state_cases<MessageMetadata>({
      {R"({"training_metadata":"x"})",
       "invalid type: string \"x\", expected struct TrainingMetadata"},
  });
  EXPECT_EQ(deserialize_message_vec_from_value(parse_json("7")).error().text(),
            "invalid type: integer `7`, expected a sequence");
  // The option reader maps null to an empty optional. A string must still be an exact-case variant
  // name.
  auto channel = deserialize_option_message_channel_from_value(parse_json("null"));
  ASSERT_TRUE(channel);
  EXPECT_FALSE(channel->has_value());
  EXPECT_EQ(deserialize_option_message_channel_from_value(parse_json("\"main\"")).error().text(),
            "unknown variant `main`, expected one of `Main`, `Analysis`, `Final`, `Commentary`, "
            "`ToolArtifact`");
  // A one-element array fills product_metadata, so integer 1 meets a struct reader.
  EXPECT_EQ(deserialize_option_message_metadata_from_value(parse_json("[1]")).error().text(),
            "invalid type: integer `1`, expected struct MessageMetadataProduct");
}

// Copies of a message share one content holder, but reading builds a separate holder per message
// while equality still holds.
TEST(TypeRules, ReadMessagesGetContentHoldersOfTheirOwn) {
  Message message;
  message.content = Text{"shared"};
  MessageList list{{message, message}};
  ASSERT_TRUE(list.messages[0].content.shares_with(list.messages[1].content));
  auto bytes = to_pickle_bytes(list);
  ASSERT_TRUE(bytes);
  auto back = from_pickle_bytes<MessageList>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == list);
  EXPECT_FALSE(back->messages[0].content.shares_with(back->messages[1].content));
  // A use count of 1 means nothing else, not even the reader, keeps a reference to the holder.
  EXPECT_EQ(back->messages[0].content.use_count(), 1);
  auto state = to_json_state(list);
  ASSERT_TRUE(state);
  // Here the message array is found by its key, "messages".
  auto messages =
      deserialize_message_vec_from_value(std::move(*parse_json(*state).find("messages")));
  ASSERT_TRUE(messages);
  EXPECT_TRUE(*messages == list.messages);
  EXPECT_FALSE((*messages)[0].content.shares_with((*messages)[1].content));
}

TEST(TypeRules, ParseUpdates) {
  const std::string update_key = "a6 " + hex_of("update");
  // A header with an empty author map, which reads as the default author, and a nil channel.
  const std::string header = "82 a6 " + hex_of("author") + " 80 a7 " + hex_of("channel") + " c0";
  // Two elements: content_index 7, then the map {1: [text]}. Part index 1 selects Thinking, whose
  // single field is the text.
  const std::string streaming = "92 07 81 01 91 a1 78";
  // Each Update variant carries data, so a bare name or index is the unit form and is rejected. An
  // empty map, or a map with two entries, is also rejected. In the working cases, key 0 is the
  // update field, variant 1 is AppendContent and variant 0 is NewMessage.
  expect_pickle_cases<ParseUpdate>({
      {"81 " + update_key + " 80", "array had incorrect length, expected 1"},
      {"81 " + update_key + " 82 00 80 01 80", "array had incorrect length, expected 1"},
      {"81 " + update_key + " aa " + hex_of("NewMessage"),
       "invalid type: unit variant, expected newtype variant"},
      {"81 " + update_key + " 00", "invalid type: unit variant, expected newtype variant"},
      {"81 " + update_key + " 03", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"81 " + update_key + " a3 4e 65 77",
       "unknown variant `New`, expected one of `NewMessage`, `AppendContent`, `Complete`"},
      {"81 " + update_key + " c0", "invalid type: unit value, expected variant identifier"},
      {"81 00 81 01 " + streaming,
       "ParseUpdate { update: AppendContent(StreamingContent { content_index: 7, content: "
       "Thinking(Thinking { text: \"x\" }) }) }"},
      {"91 81 00 " + header,
       "ParseUpdate { update: NewMessage(StreamingMessageHeader { author: Author { kind: User, "
       "name: None }, channel: None }) }"},
      {"92 81 00 " + header + " c0", "array had incorrect length, expected 1"},
      {"c4 01 07", "invalid type: integer `7`, expected enum Update"},
  });
  const std::string channel_key = "a7 " + hex_of("channel");
  // A one-element array fills the author and leaves the channel at None. A bin's first byte, 7,
  // reaches the Author field.
  expect_pickle_cases<StreamingMessageHeader>({
      {"82 " + channel_key + " c0 " + channel_key + " 02", "duplicate field `channel`"},
      {"91 80",
       "StreamingMessageHeader { author: Author { kind: User, name: None }, channel: "
       "None }"},
      {"93 80 c0 c0", "array had incorrect length, expected 2"},
      {"c4 01 07", "invalid type: integer `7`, expected struct Author"},
      {"c0", "invalid type: unit value, expected struct StreamingMessageHeader"},
  });
  // A bin of one byte reads like the one-element array, giving content_index 5 and the default
  // Text content. The content has only two variants, and a bare name there is the unit form and is
  // rejected.
  expect_pickle_cases<StreamingContent>({
      {"91 05", "StreamingContent { content_index: 5, content: Text(Text { text: \"\" }) }"},
      {"c4 01 05", "StreamingContent { content_index: 5, content: Text(Text { text: \"\" }) }"},
      {"c4 02 05 06", "invalid type: integer `6`, expected enum Content"},
      {"92 00 80", "array had incorrect length, expected 1"},
      {"92 00 c0", "invalid type: unit value, expected variant identifier"},
      {"92 00 81 02 80", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"92 00 81 a4 74 65 78 74 80", "unknown variant `text`, expected `Text` or `Thinking`"},
      {"81 a7 " + hex_of("content") + " a4 54 65 78 74",
       "invalid type: unit variant, expected newtype variant"},
  });
}

TEST(TypeRules, TokenSpans) {
  const std::string padding_five = "PaddingTokenSpan(PaddingTokenSpan { num_tokens: 5 })";
  // Span has four variants, and index 3 is PaddingTokenSpan. Negative fixint -1 is not a variant
  // identifier. A map 16 header needs two length bytes, so "de 00" runs out of input.
  expect_pickle_cases<Span>({
      {"81 03 81 aa " + hex_of("num_tokens") + " 05", padding_five},
      {"80", "array had incorrect length, expected 1"},
      {"82 03 80 03 80", "array had incorrect length, expected 1"},
      {"b0 " + hex_of("PaddingTokenSpan"), "invalid type: unit variant, expected newtype variant"},
      {"03", "invalid type: unit variant, expected newtype variant"},
      {"04", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"ff", "invalid type: integer `-1`, expected variant identifier"},
      {"de 00", "IO error while reading data: failed to fill whole buffer"},
      {"b0 " + hex_of("paddingTokenSpan"),
       "unknown variant `paddingTokenSpan`, expected one of `EncodedTextTokenSpan`, "
       "`ImageAssetPointerTokenSpan`, `DmelTokenSpan`, `PaddingTokenSpan`"},
  });
  // The Span sits in the span field at key 0. A bin's first byte, 7, reaches that field.
  expect_pickle_cases<TokenSpan>({
      {"81 00 81 03 91 05", "TokenSpan { span: " + padding_five + " }"},
      {"92 81 03 80 c0", "array had incorrect length, expected 1"},
      {"c4 02 07 09", "invalid type: integer `7`, expected enum Span"},
      {"c3", "invalid type: boolean `true`, expected struct TokenSpan"},
  });
  const std::string tokens_key = "81 a6 " + hex_of("tokens") + " ";
  // uint 32 0xffffffff fits u32, while uint 64 2^32 does not. A string is not a token sequence,
  // and a fixstr holding byte 0xff fails its UTF-8 check first.
  expect_pickle_cases<EncodedTextTokenSpan>({
      {tokens_key + "91 ce ff ff ff ff", "EncodedTextTokenSpan { tokens: [4294967295] }"},
      {tokens_key + "91 cf 00 00 00 01 00 00 00 00",
       "invalid value: integer `4294967296`, expected u32"},
      {tokens_key + "a1 78", "invalid type: string \"x\", expected a sequence"},
      {tokens_key + "a1 ff",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes "
       "from index 0"},
      {"c4 02 07 09", "invalid type: integer `7`, expected a sequence"},
      {"92 90 90", "array had incorrect length, expected 1"},
  });
  // Key 5 is virtual_width. Seven fields means an eight-element array is too long.
  expect_pickle_cases<ImageAssetPointerTokenSpan>({
      {"81 05 07",
       "ImageAssetPointerTokenSpan { location: \"\", format: Png, width: 0, height: 0, "
       "num_tokens: 0, virtual_width: Some(7), virtual_height: None }"},
      {"98 a0 00 00 00 00 c0 c0 c0", "array had incorrect length, expected 7"},
      {"c4 02 07 09", "invalid type: integer `7`, expected a string"},
  });
  // Both fields may be bins. An empty bin gives no spans, and byte 1 becomes the float weight 1.0.
  expect_pickle_cases<TrainingExample>({
      {"c4 02 07 09", "invalid type: integer `7`, expected a sequence"},
      {"92 c4 00 c4 01 01",
       "TrainingExample { input_token_spans: [], per_token_loss_weight_unshifted: [1.0] }"},
      {"91 c4 01 07", "invalid type: integer `7`, expected struct TokenSpan"},
      {"93 90 90 90", "array had incorrect length, expected 2"},
  });
  // The bin is still read as the field array, so its first byte, 7, reaches a field that expects a
  // byte array.
  EXPECT_EQ(from_pickle<DmelTokenSpan>("c4 02 07 09"),
            "invalid type: integer `7`, expected a byte array");
  // In state, a Span is a single-key map whose value may be a positional array. A bare variant
  // name, a number and a two-key map are rejected.
  expect_state_cases<Span>({
      {R"({"PaddingTokenSpan":[4]})", "PaddingTokenSpan(PaddingTokenSpan { num_tokens: 4 })"},
      {R"({"PaddingTokenSpan":[4,5]})", "invalid length 2, expected fewer elements in array"},
      {R"({"Padding":{"num_tokens":1}})",
       "unknown variant `Padding`, expected one of `EncodedTextTokenSpan`, "
       "`ImageAssetPointerTokenSpan`, `DmelTokenSpan`, `PaddingTokenSpan`"},
      {R"("PaddingTokenSpan")", "invalid type: unit variant, expected newtype variant"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {R"({"PaddingTokenSpan":{},"DmelTokenSpan":{}})",
       "invalid value: map, expected map with a single key"},
  });
  // An empty array defaults the span to PaddingTokenSpan with zero tokens.
  expect_state_cases<TokenSpan>({
      {"[]", "TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan { num_tokens: 0 }) }"},
      {R"([{"PaddingTokenSpan":{}},1])", "invalid length 2, expected fewer elements in array"},
  });
  // null is accepted for an optional field. Eight elements are one too many for the seven fields.
  expect_state_cases<ImageAssetPointerTokenSpan>({
      {R"({"virtual_width":null})",
       "ImageAssetPointerTokenSpan { location: \"\", format: Png, width: 0, height: 0, "
       "num_tokens: 0, virtual_width: None, virtual_height: None }"},
      {R"(["","Png",0,0,0,null,null,1])", "invalid length 8, expected fewer elements in array"},
  });
  EXPECT_EQ(deserialize_token_span_vec_from_value(parse_json("{}")).error().text(),
            "invalid type: map, expected a sequence");
  auto tokens = deserialize_token_list_from_value(parse_json("[5,6]"));
  ASSERT_TRUE(tokens);
  // The reader returns a SharedTokenList with the tokens in order.
  EXPECT_TRUE((*tokens == SharedTokenList{5, 6}));
}

TEST(TypeRules, ReadSpansGetTokenListsOfTheirOwn) {
  // A one-entry map whose value is the two-element token array 1, 2.
  const auto bytes = from_hex("81 a6 74 6f 6b 65 6e 73 92 01 02");
  auto a = from_pickle_bytes<EncodedTextTokenSpan>(bytes);
  auto b = from_pickle_bytes<EncodedTextTokenSpan>(bytes);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(a->tokens.shares_with(b->tokens));
  // make_mut gives a writable list. Because a and b hold separate lists, pushing 3 onto a leaves b
  // at two tokens.
  a->tokens.make_mut().push_back(3);
  EXPECT_EQ(b->tokens.size(), 2u);
}

TEST(TypeRules, TrainingExampleCountsAreNotCompared) {
  // One text span with tokens 1 to 3 and one weight of 0.25.
  TrainingExample example{{TokenSpan{Span::text({1, 2, 3})}}, {0.25f}};
  auto bytes = to_pickle_bytes(example);
  ASSERT_TRUE(bytes);
  auto back = from_pickle_bytes<TrainingExample>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == example);
  // A NaN weight keeps its bits in the pickle and becomes null in the state, which does not
  // read back.
  example.per_token_loss_weight_unshifted = {std::numeric_limits<float>::quiet_NaN()};
  bytes = to_pickle_bytes(example);
  ASSERT_TRUE(bytes);
  back = from_pickle_bytes<TrainingExample>(*bytes);
  ASSERT_TRUE(back);
  // NaN never equals itself, so this checks std::isnan instead of comparing the values.
  EXPECT_TRUE(std::isnan(back->per_token_loss_weight_unshifted[0]));
  auto state = to_json_state(example);
  ASSERT_TRUE(state);
  // The state lists input_token_spans before the weights, with each Span wrapped in a single-key
  // map named by its variant.
  EXPECT_EQ(*state,
            R"({"input_token_spans":[{"span":{"EncodedTextTokenSpan":{"tokens":[1,2,3]}}}],)"
            R"("per_token_loss_weight_unshifted":[null]})");
  // The f32 reader rejects the null that the NaN became.
  EXPECT_EQ(deserialize_f32_vec_from_value(
                std::move(*parse_json(*state).find("per_token_loss_weight_unshifted")))
                .error()
                .text(),
            "invalid type: null, expected f32");
}

}  // namespace
}  // namespace ossel::serial
