// The provided operations of ChatRenderer, on a small fake format, and TruncateFromEnd.
#include "ossel/chat/chat_renderer.h"

#include <gtest/gtest.h>

#include <limits>

#include "fake_tokenizer.h"
#include "ossel/base/panic.h"
#include "ossel/chat/span_encoding.h"

namespace ossel {
namespace {

using testing::byte_ids;
using testing::FakeTokenizer;

// Renders each message as <im_start>text<im_end> (images as image pieces), optionally after a
// system block, and opens the model turn with <im_start>"m". With `drop_block_for_messages`
// the system block is left out whenever there are messages, so the envelope check fails.
class FakeRenderer final : public ChatRenderer {
 public:
  // When set, render puts im_start "sys" im_end before the messages, so even render({}) produces a
  // non-empty envelope.
  bool system_block = false;
  // Leaves out the system block whenever there are messages, so render({}) is no longer a prefix
  // of render(messages).
  bool drop_block_for_messages = false;
  // When false, encode_content_spans gets no image tokenizer.
  bool images = true;

  // Builds a list of pieces for each message and encodes them together. Content other than Text or
  // ImagePointer fails, with the error naming its variant, e.g. "Unsupported content type:
  // Thinking".
  RenderResult<std::vector<Span>> render(std::span<const Message> messages) const override {
    std::vector<RenderPiece> pieces;
    if (system_block && !(drop_block_for_messages && !messages.empty())) {
      pieces.push_back(RenderPiece::special("im_start"));
      pieces.push_back(RenderPiece::text("sys"));
      pieces.push_back(RenderPiece::special("im_end"));
    }
    for (const Message& message : messages) {
      pieces.push_back(RenderPiece::special("im_start"));
      if (const auto* text = message.content->get_if<Text>()) {
        pieces.push_back(RenderPiece::text(text->text));
      } else if (const auto* image = message.content->get_if<ImagePointer>()) {
        pieces.push_back(RenderPiece::image(*image));
      } else {
        return std::unexpected(
            RenderError::unsupported_content_type(std::string(message.content->variant_name())));
      }
      pieces.push_back(RenderPiece::special("im_end"));
    }
    return encode_content_spans(*tokenizer_, images ? &image_tokenizer_ : nullptr, nullptr, pieces);
  }
  // No test here asks for a parser.
  ParserResult create_parser() const override { panic("not used"); }
  StopCondition stop() const override {
    // Stops on the im_end special id of the fake tokenizer.
    return StopCondition::token_ids({tokenizer_->special("im_end")});
  }
  SharedTokenizer tokenizer() const override { return tokenizer_; }
  // The turn opener that render_for_completion and render_next_message append: im_start followed
  // by the text "m".
  RenderResult<std::vector<Span>> generation_prefix() const override {
    const std::vector<RenderPiece> pieces = {RenderPiece::special("im_start"),
                                             RenderPiece::text("m")};
    return encode_content_spans(*tokenizer_, nullptr, nullptr, pieces);
  }
  // This string appears in the error that refuses thinking effort.
  std::string_view type_path() const override { return "ossel_qwen::renderer::QwenRenderer"; }

  // Resolves a special-token name to its id so tests can write the expected id lists.
  Rank id(std::string_view name) const { return tokenizer_->special(name); }

 private:
  // Keeps every image at its size and gives it two tokens whatever its size.
  class Image final : public ImageTokenizer {
    void fmt(std::string& sink) const override { sink += "Image"; }
    ImageSize resize(std::uint32_t w, std::uint32_t h) const override { return {w, h}; }
    std::expected<std::uint32_t, ImageTokenCountError> token_count(std::uint32_t,
                                                                   std::uint32_t) const override {
      return 2;
    }
  };
  std::shared_ptr<const FakeTokenizer> tokenizer_ = std::make_shared<FakeTokenizer>();
  Image image_tokenizer_;
};

// A renderer that keeps every default it can.
class MinimalRenderer final : public ChatRenderer {
 public:
  RenderResult<std::vector<Span>> render(std::span<const Message>) const override {
    return std::vector<Span>{};
  }
  ParserResult create_parser() const override { panic("not used"); }
  // A text stop condition, which stop_for_phase must return unchanged.
  StopCondition stop() const override { return StopCondition{StopCondition::Texts{{"</s>"}}}; }
  SharedTokenizer tokenizer() const override { return nullptr; }
  std::string_view type_path() const override { return "ossel_kimi::k2::KimiK2Renderer"; }
};

Message text_message(AuthorKind kind, std::string text) {
  Message m;
  m.author.kind = kind;
  m.content = Text{std::move(text)};
  return m;
}

// An InvokeTool that has both a name and raw text, which validation refuses with "InvokeTool text
// cannot coexist with structured name or args".
Message bad_tool_call() {
  Message m;
  m.author.kind = AuthorKind::kModel;
  m.content = InvokeTool{.name = "f", .text = "raw"};
  return m;
}

// std::get throws if a span is not text, so this helper is only used where every span is text.
std::vector<Rank> flat_ids(const std::vector<Span>& spans) {
  std::vector<Rank> out;
  for (const Span& span : spans) {
    const auto& tokens = std::get<EncodedTextTokenSpan>(span).tokens;
    out.insert(out.end(), tokens.begin(), tokens.end());
  }
  return out;
}

// The message and the generation prefix coalesce into one text span: im_start h i im_end, then
// im_start m.
TEST(ChatRendererDefaults, RenderForCompletionValidatesRendersAndCoalesces) {
  const FakeRenderer renderer;
  const std::vector<Message> messages = {text_message(AuthorKind::kUser, "hi")};
  auto spans = renderer.render_for_completion(messages);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);  // one coalesced text span
  std::vector<Rank> expected = {renderer.id("im_start"), 'h', 'i', renderer.id("im_end"),
                                renderer.id("im_start"), 'm'};
  EXPECT_EQ(flat_ids(*spans), expected);

  // Validation runs before rendering. Its error comes back wrapped as a tokenizer encoding
  // failure.
  const std::vector<Message> invalid = {text_message(AuthorKind::kUser, "hi"), bad_tool_call()};
  auto refused = renderer.render_for_completion(invalid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Tokenizer encoding failed: INVALID_ARGUMENT: InvokeTool text cannot coexist with "
            "structured name or args");
}

// Without a system block, render({}) is empty, so the next-message rendering is all of
// render(next) followed by the prefix.
TEST(ChatRendererDefaults, RenderNextMessageWithEmptyEnvelope) {
  const FakeRenderer renderer;
  const std::vector<Message> conversation = {text_message(AuthorKind::kUser, "q")};
  const std::vector<Message> next = {text_message(AuthorKind::kTool, "r")};
  auto spans = renderer.render_next_message(conversation, next);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ(flat_ids(*spans),
            (std::vector<Rank>{renderer.id("im_start"), 'r', renderer.id("im_end"),
                               renderer.id("im_start"), 'm'}));
}

// The envelope here is im_start "sys" im_end, and it is stripped from the front. The image splits
// the text into a span before it and a span after it.
TEST(ChatRendererDefaults, RenderNextMessageDropsTheEnvelope) {
  FakeRenderer renderer;
  renderer.system_block = true;
  ImagePointer picture{.location = "p.png", .width = 8, .height = 8};
  Message image_message;
  image_message.content = picture;
  const std::vector<Message> next = {text_message(AuthorKind::kUser, "ab"), image_message};
  auto spans = renderer.render_next_message({}, next);
  ASSERT_TRUE(spans.has_value());
  // Only what follows the system block; text around the image stays in two spans.
  ASSERT_EQ(spans->size(), 3u);
  EXPECT_EQ(std::get<EncodedTextTokenSpan>((*spans)[0]).tokens,
            (SharedTokenList{renderer.id("im_start"), FakeTokenizer::kAb, renderer.id("im_end"),
                             renderer.id("im_start")}));
  EXPECT_TRUE((*spans)[1].is<ImageAssetPointerTokenSpan>());
  EXPECT_EQ(std::get<EncodedTextTokenSpan>((*spans)[2]).tokens,
            (SharedTokenList{renderer.id("im_end"), renderer.id("im_start"), 'm'}));
}

TEST(ChatRendererDefaults, RenderNextMessageErrors) {
  FakeRenderer renderer;
  renderer.system_block = true;
  renderer.drop_block_for_messages = true;
  const std::vector<Message> next = {text_message(AuthorKind::kUser, "x")};
  // With the block dropped for messages, render(next) does not start with render({}), so the call
  // fails.
  auto mismatch = renderer.render_next_message({}, next);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(),
            "next-message rendering does not begin with the empty-conversation envelope");

  // No new messages: the rendering is the envelope itself, so only the prefix remains.
  auto nothing_new = renderer.render_next_message({}, {});
  ASSERT_TRUE(nothing_new.has_value());
  EXPECT_EQ(flat_ids(*nothing_new), (std::vector<Rank>{renderer.id("im_start"), 'm'}));

  // An invalid call in the conversation fails even though only the new messages render.
  const std::vector<Message> conversation = {bad_tool_call()};
  // A renderer without a system block, so only the conversation's validity decides the outcome.
  const FakeRenderer plain;
  auto invalid = plain.render_next_message(conversation, next);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), RenderError::Kind::kEncodingError);

  // Rendering errors pass through.
  Message thinking;
  thinking.content = Thinking{"t"};
  const std::vector<Message> unsupported = {thinking};
  auto failed = plain.render_next_message({}, unsupported);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "Unsupported content type: Thinking");
}

TEST(ChatRendererDefaults, EffortIsRefusedNamingTheRenderer) {
  const FakeRenderer renderer;
  // The default refuses any effort value and names the renderer's type_path in the error.
  auto refused = renderer.render_for_completion_with_effort({}, 0.5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "thinking effort is not supported by ossel_qwen::renderer::QwenRenderer");
}

TEST(ChatRendererDefaults, SmallDefaults) {
  const MinimalRenderer renderer;
  EXPECT_EQ(renderer.stop_for_phase("thinking").value(), renderer.stop());
  EXPECT_TRUE(renderer.generation_prefix().value().empty());
  EXPECT_EQ(renderer.truncation_policy().debug_name(), "TruncateFromEnd");
  // Two different renderers return the same policy object, so the default is one shared instance.
  EXPECT_EQ(&renderer.truncation_policy(), &MinimalRenderer().truncation_policy());
  EXPECT_EQ(renderer.max_prompt_tokens(), std::nullopt);
  EXPECT_EQ(renderer.max_action_tokens(), std::nullopt);
  // The empty render plus the empty default prefix gives no spans at all.
  EXPECT_EQ(renderer.render_for_completion({}).value().size(), 0u);
}

TEST(ChatRendererDefaults, LossWeightsPerSpanKind) {
  const MinimalRenderer renderer;
  const std::vector<Span> spans = {Span::text({1, 2, 3}),
                                   ImageAssetPointerTokenSpan{.num_tokens = 4}, Span::padding(2)};
  // The three text tokens weigh 1 each, the four image tokens weigh 0, and the two padding tokens
  // weigh 1: nine weights in all.
  EXPECT_EQ(renderer.loss_weights(spans), (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 1, 1}));
  EXPECT_TRUE(renderer.loss_weights({}).empty());
}

// Only model messages can be trainable. A missing training weight counts as trainable; otherwise
// the weight must be above zero, so 0, negative and NaN are refused while 1e-300 passes.
TEST(ChatRendererDefaults, IsTrainable) {
  const MinimalRenderer renderer;
  const auto weighted = [](AuthorKind kind, double weight) {
    Message m = text_message(kind, "x");
    m.message_metadata = MessageMetadata{.training_metadata = TrainingMetadata{weight, false}};
    return m;
  };
  Message model_other_metadata = text_message(AuthorKind::kModel, "x");
  model_other_metadata.message_metadata = MessageMetadata{.tool_call_id = "c"};
  struct Case {
    const char* label;
    Message message;
    bool trainable;
  };
  const Case cases[] = {
      {"model without metadata", text_message(AuthorKind::kModel, "x"), true},
      {"model without training metadata", model_other_metadata, true},
      {"model weight 1", weighted(AuthorKind::kModel, 1.0), true},
      {"model tiny weight", weighted(AuthorKind::kModel, 1e-300), true},
      {"model weight 0", weighted(AuthorKind::kModel, 0.0), false},
      {"model negative weight", weighted(AuthorKind::kModel, -1.0), false},
      {"model NaN weight", weighted(AuthorKind::kModel, std::numeric_limits<double>::quiet_NaN()),
       false},
      {"user weight 1", weighted(AuthorKind::kUser, 1.0), false},
      {"system", text_message(AuthorKind::kSystem, "x"), false},
      {"tool", text_message(AuthorKind::kTool, "x"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(renderer.is_trainable(c.message), c.trainable) << c.label;
}

TEST(TruncateFromEndTest, FitsAndTruncatedLen) {
  const TruncateFromEnd policy;
  struct Case {
    std::uint64_t count;
    std::optional<std::uint64_t> limit;
    bool fits;
    std::uint64_t kept;
  };
  // fits requires count strictly below the limit, so 5 of 5 and 0 of 0 do not fit. truncated_len
  // is the smaller of count and limit, or count when there is no limit.
  const Case cases[] = {
      {5, 5, false, 5},           {4, 5, true, 4},
      {6, 5, false, 5},           {0, 0, false, 0},
      {5, std::nullopt, true, 5}, {0, std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy.fits(c.count, c.limit).value(), c.fits) << c.count;
    EXPECT_EQ(policy.truncated_len(c.count, c.limit).value(), c.kept) << c.count;
  }
}

TEST(TruncateFromEndTest, LargeLimitsStayLimits) {
  // 0x80000000 widens to 2147483648 as a 64-bit value rather than wrapping to a negative number,
  // so a 3000000000-token count is cut to that limit.
  const auto limit = widen_token_limit(std::uint32_t{0x80000000u});
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(*limit, 2147483648u);
  const TruncateFromEnd policy;
  EXPECT_FALSE(policy.fits(3000000000u, limit).value());
  EXPECT_EQ(policy.truncated_len(3000000000u, limit).value(), 2147483648u);
  EXPECT_EQ(widen_token_limit(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace ossel
