// Round trips over random values: every value written to pickle bytes or JSON state reads back
// equal, with the same debug text (which also tells -0.0 from 0.0).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ossel/serial/serial.h"
#include "serial_test_util.h"

namespace ossel::serial {
namespace {

using testing::parse_json;

// Makes random values of each serial type from one seeded std::mt19937, choosing listed edge
// values about half the time. A given seed always yields the same sequence, so a failing round can
// be replayed.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Draws uniformly from 0 to n - 1 inclusive. Every call here passes an n of at least 2.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  bool coin() { return below(2) == 0; }

  // Texts mixing ASCII, escapes, control bytes and multi-byte characters, sometimes long
  // enough for the str 8 and str 16 headers.
  std::string text() {
    static const char* const kPieces[] = {
        "a",         "Z",         " ",    "\"",       "\\",           "\n",
        "\t",        "\x01",      "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "e\xcc\x81", "{\"k\":1}", "/"};
    std::string out;
    // One text in eight has 40 to 339 pieces, and the rest have 0 to 11. Pieces are 1 to 7 bytes
    // long, so 300 one-byte pieces give a 300-byte text. That needs msgpack's str 16 header, while
    // 40 such pieces need str 8.
    const std::uint64_t n = below(8) == 0 ? 40 + below(300) : below(12);
    for (std::uint64_t i = 0; i < n; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }
  // Half the draws give no value, so both the present and the absent form of optional fields are
  // written.
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }
  std::uint32_t u32() {
    // Values on each side of msgpack's integer width changes: positive fixint to uint 8 (127/128),
    // uint 8 to uint 16 (255/256), uint 16 to uint 32 (65535/65536), plus the u32 maximum.
    static const std::uint32_t kEdges[] = {0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295u};
    // std::mt19937 yields 32-bit results, so the cast keeps the whole draw.
    return coin() ? kEdges[below(std::size(kEdges))] : static_cast<std::uint32_t>(rng_());
  }
  std::optional<std::uint32_t> maybe_u32() { return coin() ? std::optional(u32()) : std::nullopt; }
  double f64() {
    // Includes both signed zeros, the largest finite double and the smallest positive subnormal
    // double.
    static const double kEdges[] = {
        0.0, -0.0, 1.0, 0.1, 1e15, 1e16, 1e-5, 1e-6, 123456.75, 1.7976931348623157e308, 5e-324};
    // The other half scale a uniform value in (-1, 1) by 2^k with k from -100 to 99. For example,
    // 0.5 with k = 3 gives 4.0. No draw can be NaN or infinite.
    return coin() ? kEdges[below(std::size(kEdges))]
                  : std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_),
                               static_cast<int>(below(200)) - 100);
  }
  float f32() {
    // Float edges include both signed zeros, the largest finite float, and 1e-45f, which rounds to
    // the smallest positive subnormal.
    static const float kEdges[] = {0.0f,  -0.0f, 1.0f,  0.1f,          1e12f,
                                   1e13f, 1e-6f, 1e-7f, 3.4028235e38f, 1e-45f};
    // Exponents run from -50 to 49, so every result stays finite. This matters because a NaN
    // weight does not survive the JSON state.
    return coin() ? kEdges[below(std::size(kEdges))]
                  : std::ldexp(std::uniform_real_distribution<float>(-1, 1)(rng_),
                               static_cast<int>(below(100)) - 50);
  }

  std::vector<ToolArg> args() {
    std::vector<ToolArg> out(below(3));
    for (auto& a : out) a = {text(), text()};
    return out;
  }
  std::vector<ToolMetadata> tool_metadata() {
    std::vector<ToolMetadata> out(below(2));
    for (auto& m : out) m = {text(), text()};
    return out;
  }
  Content content() {
    // Nine outcomes: the default branch takes index 8, so ThinkingEffort is as likely as each
    // named case.
    switch (below(9)) {
      case 0:
        return Text{text()};
      case 1:
        // The enum casts draw only indexes the readers accept. AudioFormat has five variants and
        // ImageFormat has three.
        return AudioPointer{text(), static_cast<AudioFormat>(below(5)), u32(), u32()};
      case 2:
        return ImagePointer{
            text(), static_cast<ImageFormat>(below(3)), u32(), u32(), maybe_u32(), maybe_u32()};
      case 3:
        return ModelEndSampling{};
      case 4:
        return Thinking{text()};
      case 5:
        return ToolError{text()};
      case 6:
        return InvokeTool{text(), args(), tool_metadata(), maybe_text(), maybe_text(), coin()};
      case 7: {
        ToolDeclareJson declare;
        declare.tool_specs.resize(below(3));
        for (auto& s : declare.tool_specs) s = {text(), text(), text(), text()};
        return declare;
      }
      default:
        return ThinkingEffort{u32()};
    }
  }
  Message message() {
    Message m;
    m.author = {static_cast<AuthorKind>(below(4)), maybe_text()};
    m.channel = text();
    // MessageChannel has five variants. Half the messages leave channel_enum unset.
    if (coin()) m.channel_enum = static_cast<MessageChannel>(below(5));
    if (coin()) {
      MessageMetadata metadata;
      if (coin()) {
        metadata.product_metadata = MessageMetadataProduct{};
        // Builds a 64-bit id from two 32-bit draws: the first fills the high word and the second
        // the low word.
        if (coin()) metadata.product_metadata->message_id = (std::uint64_t{rng_()} << 32) | rng_();
      }
      if (coin()) metadata.training_metadata = TrainingMetadata{f64(), coin()};
      metadata.tool_call_id = maybe_text();
      if (coin()) metadata.tool_call_duration_seconds = f64();
      m.message_metadata = std::move(metadata);
    }
    m.content = content();
    return m;
  }
  TokenSpan token_span() {
    // Only three span kinds are drawn: text, image asset and padding.
    switch (below(3)) {
      case 0: {
        std::vector<Rank> ids(below(20));
        for (auto& id : ids) id = u32();
        return TokenSpan{Span::text(std::move(ids))};
      }
      case 1:
        return TokenSpan{ImageAssetPointerTokenSpan{text(), static_cast<ImageFormat>(below(3)),
                                                    u32(), u32(), u32(), maybe_u32(), maybe_u32()}};
      default:
        return TokenSpan{Span::padding(u32())};
    }
  }

 private:
  std::mt19937 rng_;
};

// The ASSERTs return from the helper when writing or reading fails, so the later lines never
// dereference an error result. Equality and debug text are both checked.
template <class T>
void expect_pickle_round_trip(const T& value) {
  auto bytes = to_pickle_bytes(value);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto back = from_pickle_bytes<T>(*bytes);
  ASSERT_TRUE(back) << back.error().text() << " reading " << debug_text(value);
  EXPECT_TRUE(*back == value) << debug_text(value);
  EXPECT_EQ(debug_text(*back), debug_text(value));
}

// Runs 200 rounds of lists with 0 to 5 messages, checking both the pickle path and the JSON state
// path.
TEST(RoundTrip, RandomConversations) {
  Generator gen(20261212);
  for (int round = 0; round < 200; ++round) {
    MessageList list;
    list.messages.resize(gen.below(6));
    for (auto& m : list.messages) m = gen.message();
    expect_pickle_round_trip(list);

    auto state = to_json_state(list);
    ASSERT_TRUE(state);
    json::Value parsed = parse_json(*state);
    // The state is an object with exactly one member, the message array. It is taken by position
    // and read with the vector reader.
    ASSERT_EQ(parsed.as_object()->size(), 1u);
    auto messages = deserialize_message_vec_from_value(std::move(parsed.as_object()->value_at(0)));
    ASSERT_TRUE(messages) << messages.error().text() << " reading " << *state;
    EXPECT_TRUE(*messages == list.messages) << *state;
    EXPECT_EQ(debug_text(MessageList{*messages}), debug_text(list));
  }
}

TEST(RoundTrip, RandomParseUpdates) {
  Generator gen(7);
  for (int round = 0; round < 200; ++round) {
    ParseUpdate update;
    switch (gen.below(3)) {
      case 0:
        // The header channel is only ever kAnalysis or absent.
        update.update = StreamingMessageHeader{
            {static_cast<AuthorKind>(gen.below(4)), gen.maybe_text()},
            gen.coin() ? std::optional(MessageChannel::kAnalysis) : std::nullopt};
        break;
      case 1:
        update.update =
            StreamingContent{gen.u32(), gen.coin() ? StreamingContentPart(Text{gen.text()})
                                                   : StreamingContentPart(Thinking{gen.text()})};
        break;
      default:
        update.update = gen.message();
        break;
    }
    // Updates are checked only through pickle bytes.
    expect_pickle_round_trip(update);
  }
}

TEST(RoundTrip, RandomTrainingExamples) {
  Generator gen(99);
  for (int round = 0; round < 200; ++round) {
    TrainingExample example;
    example.input_token_spans.resize(gen.below(5));
    for (auto& s : example.input_token_spans) s = gen.token_span();
    example.per_token_loss_weight_unshifted.resize(gen.below(10));
    for (auto& w : example.per_token_loss_weight_unshifted) w = gen.f32();
    expect_pickle_round_trip(example);

    auto state = to_json_state(example);
    ASSERT_TRUE(state);
    json::Value parsed = parse_json(*state);
    // The state object holds the spans first and the weights second, so positions 0 and 1 select
    // them.
    auto spans = deserialize_token_span_vec_from_value(std::move(parsed.as_object()->value_at(0)));
    auto weights = deserialize_f32_vec_from_value(std::move(parsed.as_object()->value_at(1)));
    ASSERT_TRUE(spans && weights) << *state;
    // The aggregate initialisation follows the field order: spans, then weights.
    const TrainingExample back{std::move(*spans), std::move(*weights)};
    EXPECT_TRUE(back == example) << *state;
    EXPECT_EQ(debug_text(back), debug_text(example));
  }
}

}  // namespace
}  // namespace ossel::serial
