// Debug texts of the values (the Python reprs) and the equality edge cases of their fields.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/in_memory_tensor.h"
#include "ossel/serial/serial.h"

namespace ossel::serial {
namespace {

// Structs print as "Name { field: value }", optionals as Some(...) or None, and strings quoted
// with escapes. A default Message has a User author, an empty channel and no metadata.
TEST(DebugText, WholeValues) {
  Message message;
  message.content = Text{"hi"};
  EXPECT_EQ(debug_text(message),
            "Message { author: Author { kind: User, name: None }, channel: \"\", channel_enum: "
            "None, message_metadata: None, content: Text(Text { text: \"hi\" }) }");

  MessageMetadata metadata;
  metadata.product_metadata = MessageMetadataProduct{300};
  metadata.training_metadata = TrainingMetadata{0.5, true};
  metadata.tool_call_id = "call_1";
  EXPECT_EQ(debug_text(metadata),
            "MessageMetadata { product_metadata: Some(MessageMetadataProduct { message_id: "
            "Some(300) }), training_metadata: Some(TrainingMetadata { weight: 0.5, is_synthetic: "
            "true }), tool_call_id: Some(\"call_1\"), tool_call_duration_seconds: None }");

  EXPECT_EQ(debug_text(ParseUpdate{StreamingContent{0, Thinking{"a\nb"}}}),
            "ParseUpdate { update: AppendContent(StreamingContent { content_index: 0, content: "
            "Thinking(Thinking { text: \"a\\nb\" }) }) }");

  // Float weights always show a decimal point, so 0.0f prints as "0.0", not "0".
  TrainingExample example{{TokenSpan{Span::text({1, 2})}, TokenSpan{Span::padding(1)}},
                          {0.0f, 1.0f, 0.5f}};
  EXPECT_EQ(debug_text(example),
            "TrainingExample { input_token_spans: [TokenSpan { span: "
            "EncodedTextTokenSpan(EncodedTextTokenSpan { tokens: [1, 2] }) }, TokenSpan { span: "
            "PaddingTokenSpan(PaddingTokenSpan { num_tokens: 1 }) }], "
            "per_token_loss_weight_unshifted: [0.0, 1.0, 0.5] }");

  // Only virtual_width is unset here, so the output shows None next to Some(16).
  ImageAssetPointerTokenSpan image{"img.png", ImageFormat::kPng, 64, 32, 4, std::nullopt, 16};
  EXPECT_EQ(debug_text(image),
            "ImageAssetPointerTokenSpan { location: \"img.png\", format: Png, width: 64, height: "
            "32, num_tokens: 4, virtual_width: None, virtual_height: Some(16) }");
}

// Unit structs print as their bare name, a variant wraps its payload as "Name(payload)", and enums
// print their variant name. A Dmel span's tensor prints as fixed placeholder text, never its
// contents.
TEST(DebugText, SmallerValues) {
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {debug_text(ModelEndSampling{}), "ModelEndSampling"},
      {debug_text(Content(ModelEndSampling{})), "ModelEndSampling(ModelEndSampling)"},
      {debug_text(MessageList{}), "MessageList { messages: [] }"},
      {debug_text(MessageChannel::kToolArtifact), "ToolArtifact"},
      {debug_text(AudioFormat::kDmel), "Dmel"},
      {debug_text(InvokeTool{"f", {{"a", "1"}}, {}, std::nullopt, std::nullopt, true}),
       "InvokeTool { name: \"f\", args: [ToolArg { name: \"a\", value: \"1\" }], metadata: [], "
       "tool_call_id: None, text: None, headerless: true }"},
      {debug_text(ToolDeclareJson{{{"function", "f", "d", "{}"}}}),
       "ToolDeclareJson { tool_specs: [ToolSpecJson { type_name: \"function\", name: \"f\", "
       "description: \"d\", parameters: \"{}\" }] }"},
      {debug_text(AudioPointer{"a.wav", AudioFormat::kMp3, 1, 2}),
       "AudioPointer { location: \"a.wav\", format: Mp3, num_frames: 1, sample_rate: 2 }"},
      {debug_text(StreamingMessageHeader{{AuthorKind::kSystem, "s"}, MessageChannel::kMain}),
       "StreamingMessageHeader { author: Author { kind: System, name: Some(\"s\") }, channel: "
       "Some(Main) }"},
      {debug_text(ThinkingEffort{1000}), "ThinkingEffort { millieffort: 1000 }"},
      {debug_text(DmelTokenSpan{}),
       "DmelTokenSpan { dmel: ConcurrentTensor(shared mutex-guarded tensor), "
       "target_audio_token: 0 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Cuts "Text { text: " from the front and the closing " }" (two characters) from the back, leaving
// only the quoted string. For example, "hi" yields "\"hi\"".
std::string text_field(std::string_view text) {
  const std::string shown = debug_text(Text{std::string(text)});
  return shown.substr(std::string_view("Text { text: ").size(),
                      shown.size() - std::string_view("Text { text: ").size() - 2);
}

TEST(DebugText, TextEscapes) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"a\nb", R"("a\nb")"},
      {"\t\r\\\"'", R"("\t\r\\\"'")"},
      {"", R"("")"},
      {"\xc2\xa0", R"("\u{a0}")"},                                // no-break space
      {"\xe2\x80\x8b", R"("\u{200b}")"},                          // zero width space
      {"e\xcc\x81", R"("e\u{301}")"},                             // combining acute accent
      {"\xc3\xa9", "\"\xc3\xa9\""},                               // precomposed e acute
      {"\xe2\x9d\xa4\xef\xb8\x8f", "\"\xe2\x9d\xa4\\u{fe0f}\""},  // heart, variation selector
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},               // an emoji alone
      {"\x7f", R"("\u{7f}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_field(c.text), c.shown) << c.text;
  // Built with an explicit length of 1, because a C string literal would end at the NUL. The NUL
  // shows as "\0".
  EXPECT_EQ(text_field(std::string("\0", 1)), R"("\0")");
}

// Each value is printed in the shortest form that reads back to the same number. Integral values
// get ".0", and very small or very large magnitudes switch to exponent form (1e-5, 1e16), while
// 0.0001 and 123456.75 stay plain.
TEST(DebugText, FloatsInTheirOwnWidth) {
  const struct {
    double weight;
    const char* shown;
  } cases[] = {
      {1.0, "1.0"},
      {1e-5, "1e-5"},
      {0.0001, "0.0001"},
      {1e16, "1e16"},
      {2.5e20, "2.5e20"},
      {123456.75, "123456.75"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-0.0, "-0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(TrainingMetadata{c.weight, false}),
              std::string("TrainingMetadata { weight: ") + c.shown + ", is_synthetic: false }");
  }
  // The float weights are shortened at float width, so 0.1f prints "0.1" rather than the longer
  // decimal of its double value.
  EXPECT_EQ(debug_text(TrainingExample{{}, {0.1f, 1e-7f}}),
            "TrainingExample { input_token_spans: [], per_token_loss_weight_unshifted: [0.1, "
            "1e-7] }");
}

TEST(DebugText, LongListsAreShownInFull) {
  std::vector<Rank> ids(10000);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<Rank>(i);
  // No other field adds a comma, so 9999 commas mean all 10000 ids were printed and none were
  // elided.
  const std::string shown = debug_text(TokenSpan{Span::text(ids)});
  EXPECT_NE(shown.find("[0, 1, 2, "), std::string::npos);
  EXPECT_NE(shown.find(", 9998, 9999] })"), std::string::npos);
  std::size_t commas = 0;
  for (char c : shown) commas += c == ',';
  EXPECT_EQ(commas, 9999u);
}

// Equality is the values' own operator==; these are the field rules the forms rely on.
TEST(Equality, FieldRules) {
  // A NaN weight makes a Message unequal to its own copy, while -0.0 equals 0.0, as IEEE
  // comparison gives.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Message weighted;
  weighted.message_metadata = MessageMetadata{};
  weighted.message_metadata->training_metadata = TrainingMetadata{nan, false};
  const Message copy = weighted;
  EXPECT_FALSE(copy == weighted);  // NaN is unequal to itself, even behind a shared content
  EXPECT_TRUE((TrainingMetadata{-0.0, false} == TrainingMetadata{0.0, false}));

  // Weights compare element by element and by length.
  const TrainingExample a{{TokenSpan{Span::text({1})}}, {0.5f}};
  EXPECT_FALSE((a == TrainingExample{{TokenSpan{Span::text({1})}}, {0.25f}}));
  EXPECT_FALSE((a == TrainingExample{{TokenSpan{Span::text({1})}}, {0.5f, 0.5f}}));
  EXPECT_TRUE((a == TrainingExample{{TokenSpan{Span::text({1})}}, {0.5f}}));

  // Tool parameters compare as text, so a difference of one space makes the specs unequal.
  EXPECT_FALSE((ToolSpecJson{"function", "f", "", R"({"a":1})"} ==
                ToolSpecJson{"function", "f", "", R"({"a": 1})"}));
  EXPECT_FALSE(Content(Text{"x"}) == Content(Thinking{"x"}));
  EXPECT_TRUE(ModelEndSampling{} == ModelEndSampling{});
}

TEST(Equality, DmelTensors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each call builds a new two-element float32 tensor holding 1 and NaN.
  auto make = [&] {
    return std::make_shared<InMemoryTensor>(InMemoryTensor::DType::kFloat32,
                                            std::vector<std::uint64_t>{2},
                                            std::vector<double>{1, nan});
  };
  const SharedTensor shared = make();
  // The same shared tensor compares equal despite its NaN, which an element-by-element comparison
  // could not give. Two tensors built alike are unequal, and a different target audio token also
  // makes spans unequal.
  EXPECT_TRUE((DmelTokenSpan{shared, 1} == DmelTokenSpan{shared, 1}));
  EXPECT_FALSE((DmelTokenSpan{make(), 1} == DmelTokenSpan{make(), 1}));
  EXPECT_FALSE((DmelTokenSpan{shared, 1} == DmelTokenSpan{shared, 2}));
}

}  // namespace
}  // namespace ossel::serial
