// Chat values: defaults, equality rules, shared content, the tool-call rules, the end-of-turn
// message and per-message loss weights.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ossel/chat/content.h"
#include "ossel/chat/message.h"
#include "ossel/chat/span.h"
#include "ossel/chat/update.h"

namespace ossel {
namespace {

// A quiet NaN that compares unequal to every value, itself included; the equality and loss-weight
// tests below rely on that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a message with Text content and nothing else set, so the author stays the default user
// and message_metadata stays empty.
Message user_text(std::string text) {
  Message m;
  m.content = Text{std::move(text)};
  return m;
}

// Replaces any existing metadata with one that holds only training metadata, with the given weight
// and the second field false; end_sampling_message(true) sets that field true.
Message with_weight(Message m, double weight) {
  m.message_metadata = MessageMetadata{.training_metadata = TrainingMetadata{weight, false}};
  return m;
}

// Each default value is pinned to one variant: a default Content is ModelEndSampling at index 3,
// so a Message whose content was never set already holds the end-of-sampling marker.
TEST(ChatValues, DefaultsAreTheDocumentedVariants) {
  EXPECT_TRUE(Content().is<ModelEndSampling>());
  EXPECT_EQ(Content().index(), 3u);
  EXPECT_TRUE(Message().content->is<ModelEndSampling>());
  EXPECT_EQ(Message().author.kind, AuthorKind::kUser);
  EXPECT_EQ(TrainingMetadata().weight, 0.0);
  EXPECT_EQ(Span(), Span(PaddingTokenSpan{0}));
  EXPECT_EQ(Update().variant_name(), "NewMessage");
  EXPECT_EQ(StreamingContent().content, StreamingContentPart(Text{}));
  EXPECT_EQ(Span().token_count(), 0u);
  EXPECT_EQ(Span(DmelTokenSpan{}).token_count(), 0u);  // the scalar default tensor
}

// Indices are checked against fixed numbers, so reordering a variant list or an enum fails here.
// An out-of-range channel value still gets a name, "?", rather than failing.
TEST(ChatValues, VariantOrderMatchesTheStableIds) {
  EXPECT_EQ(Content(Text{}).index(), 0u);
  EXPECT_EQ(Content(ThinkingEffort{}).index(), 8u);
  EXPECT_EQ(Content::kVariantNames[6], "InvokeTool");
  EXPECT_EQ(Span(PaddingTokenSpan{}).index(), 3u);
  EXPECT_EQ(static_cast<int>(MessageChannel::kToolArtifact), 4);
  EXPECT_EQ(author_kind_name(AuthorKind::kSystem), "System");
  EXPECT_EQ(message_channel_name(static_cast<MessageChannel>(9)), "?");
}

// Equality on floating fields uses IEEE ==. A NaN weight makes a message unequal to its own copy,
// and 0.0 equals -0.0. Weight vectors compare element by element and also by length.
TEST(ChatValues, FloatFieldsCompareByIeeeRules) {
  const Message nan_weight = with_weight(user_text("x"), kNaN);
  const Message copy = nan_weight;
  EXPECT_NE(nan_weight, copy);  // NaN is unequal to itself, even with shared content
  EXPECT_EQ(with_weight(user_text("x"), 0.0), with_weight(user_text("x"), -0.0));

  // One text span of tokens 1 and 2, with one weight per token.
  TrainingExample a{{TokenSpan{Span::text({1, 2})}}, {0.5f, 1.0f}};
  TrainingExample b = a;
  EXPECT_EQ(a, b);
  b.per_token_loss_weight_unshifted[0] = 0.25f;
  EXPECT_NE(a, b);
  // All shared elements match, but the extra third weight alone makes the examples unequal.
  b.per_token_loss_weight_unshifted = {0.5f, 1.0f, 1.0f};
  EXPECT_NE(a, b);
}

// Content equality compares the active alternative before the payload, so equal text in different
// variants is unequal. ToolSpecJson parameters compare as raw strings, so JSON that differs only
// in spacing is unequal.
TEST(ChatValues, ContentVariantsWithEqualTextAreUnequal) {
  EXPECT_NE(Content(Text{"a"}), Content(Thinking{"a"}));
  EXPECT_NE(Content(Thinking{"a"}), Content(ToolError{"a"}));
  EXPECT_EQ(Content(ModelEndSampling{}), Content());
  EXPECT_NE(ToolSpecJson{.parameters = R"({"a":1})"}, ToolSpecJson{.parameters = R"({"a": 1})"});
}

// Copying a Message shares one content holder, giving a use count of 2. make_mut on a shared
// holder detaches b onto a private copy and leaves a unchanged.
TEST(SharedContentTest, CopiesShareAndMakeMutCopiesOnlyWhenShared) {
  Message a = user_text("hello");
  Message b = a;
  EXPECT_TRUE(a.content.shares_with(b.content));
  EXPECT_EQ(a.content.use_count(), 2);

  std::get<Text>(b.content.make_mut()).text = "changed";
  EXPECT_FALSE(a.content.shares_with(b.content));
  EXPECT_EQ(std::get<Text>(*a.content).text, "hello");
  EXPECT_EQ(std::get<Text>(*b.content).text, "changed");

  // Exclusive: changed in place, no copy.
  const Content* before = b.content.operator->();
  // b is now the only owner, so make_mut returns the same object; the pointer check on the next
  // line shows no copy was made.
  std::get<Text>(b.content.make_mut()).text = "again";
  EXPECT_EQ(b.content.operator->(), before);
}

// A moved-from holder is left holding ModelEndSampling rather than null, so dereferencing it stays
// valid.
TEST(SharedContentTest, MovedFromHolderStillHoldsAnItem) {
  Message a = user_text("x");
  Message b = std::move(a);
  EXPECT_TRUE(a.content->is<ModelEndSampling>());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.content->is<Text>());
  // The moved-from item is shared process-wide; changing it goes to a private copy.
  a.content.make_mut() = Text{"private"};
  // c's moved-from state still shows ModelEndSampling, not "private", because a's earlier make_mut
  // wrote to a private copy and not to the shared item.
  Message c = user_text("y");
  Message d = std::move(c);
  EXPECT_TRUE(c.content->is<ModelEndSampling>());  // NOLINT(bugprone-use-after-move)
}

// SharedTokenList follows the same copy-on-write rule for token ranks: a write through one holder
// never shows in the others.
TEST(SharedTokenListTest, CopyOnWriteKeepsOtherHoldersIntact) {
  SharedTokenList a{1, 2, 3};
  SharedTokenList b = a;
  EXPECT_TRUE(a.shares_with(b));
  b.make_mut().push_back(4);
  EXPECT_EQ(std::vector<Rank>(a.begin(), a.end()), (std::vector<Rank>{1, 2, 3}));
  EXPECT_EQ(b.size(), 4u);

  auto held = b.holder();  // an exported handle counts as a sharer
  // held still counts as a sharer, so pop_back goes to a fresh copy and held keeps all 4 tokens.
  b.make_mut().pop_back();
  EXPECT_EQ(held->size(), 4u);

  // A default list equals one built from an empty vector, and its holder points at an empty list.
  SharedTokenList empty;
  EXPECT_EQ(empty, SharedTokenList(std::vector<Rank>{}));
  EXPECT_EQ(empty.holder()->size(), 0u);
}

// Table-driven. Text with a name or args is checked first, then an empty name (ahead of
// duplicates), then duplicates. Names compare case-sensitively. For {"a","b","b","a"} the result
// is "b", because b repeats at index 2 before a repeats at index 3. A raw call with empty text,
// metadata or an id passes.
TEST(CheckInvokeTool, ReportsTheFirstBrokenRule) {
  using Rule = InvokeToolViolation::Rule;
  struct Case {
    const char* label;
    InvokeTool call;
    std::optional<InvokeToolViolation> violation;
  };
  // Turns a list of names into ToolArgs that all have the value "1".
  const auto args = [](std::initializer_list<const char*> names) {
    std::vector<ToolArg> out;
    for (const char* n : names) out.push_back(ToolArg{n, "1"});
    return out;
  };
  const Case cases[] = {
      {"structured", InvokeTool{.name = "f", .args = args({"city", "unit"})}, std::nullopt},
      {"case differs", InvokeTool{.name = "f", .args = args({"City", "city"})}, std::nullopt},
      {"raw empty text", InvokeTool::raw(""), std::nullopt},
      {"raw with metadata and id",
       InvokeTool{.metadata = {{"k", "v"}}, .tool_call_id = "c", .text = "x"}, std::nullopt},
      {"raw with name", InvokeTool{.name = "f", .text = "x"},
       InvokeToolViolation{Rule::kTextWithStructure, ""}},
      {"raw with args", InvokeTool{.args = args({"a"}), .text = "x"},
       InvokeToolViolation{Rule::kTextWithStructure, ""}},
      {"no name", InvokeTool{}, InvokeToolViolation{Rule::kEmptyName, ""}},
      {"empty name with duplicates", InvokeTool{.args = args({"a", "a"})},
       InvokeToolViolation{Rule::kEmptyName, ""}},
      {"duplicate", InvokeTool{.name = "f", .args = args({"city", "unit", "city"})},
       InvokeToolViolation{Rule::kDuplicateArgument, "city"}},
      {"first duplicate wins", InvokeTool{.name = "f", .args = args({"a", "b", "b", "a"})},
       InvokeToolViolation{Rule::kDuplicateArgument, "b"}},
  };
  // ASSERT_FALSE stops a case before error() is read from a success; the streamed label names the
  // failing case.
  for (const Case& c : cases) {
    const auto result = check_invoke_tool(c.call);
    if (c.violation) {
      ASSERT_FALSE(result.has_value()) << c.label;
      EXPECT_EQ(result.error(), *c.violation) << c.label;
    } else {
      EXPECT_TRUE(result.has_value()) << c.label;
    }
  }
}

// The duplicate name is echoed in backticks. A 10000-character name still yields fewer than 400
// characters.
TEST(CheckInvokeTool, ViolationTexts) {
  using Rule = InvokeToolViolation::Rule;
  EXPECT_EQ((InvokeToolViolation{Rule::kTextWithStructure, ""}).to_string(),
            "InvokeTool text cannot coexist with structured name or args");
  EXPECT_EQ((InvokeToolViolation{Rule::kEmptyName, ""}).to_string(),
            "structured InvokeTool name must not be empty");
  EXPECT_EQ((InvokeToolViolation{Rule::kDuplicateArgument, "city"}).to_string(),
            "duplicate InvokeTool argument `city`");
  // A long echoed name is cut.
  const std::string long_name(10000, 'n');
  EXPECT_LT((InvokeToolViolation{Rule::kDuplicateArgument, long_name}).to_string().size(), 400u);
}

// raw() sets headerless and the text. structured() copies the id and leaves the text empty and
// headerless false.
TEST(InvokeToolTest, ConstructionForms) {
  const InvokeTool raw = InvokeTool::raw("call()");
  EXPECT_TRUE(raw.headerless);
  EXPECT_EQ(raw.text, "call()");
  const InvokeTool structured =
      InvokeTool::structured(StructuredToolCall{"f", {{"a", "1"}}, {}, "id"});
  EXPECT_FALSE(structured.headerless);
  EXPECT_FALSE(structured.text.has_value());
  EXPECT_EQ(structured.tool_call_id, "id");
}

// The plain marker has a Model author with no name, channel "main" and no metadata. The synthetic
// one carries weight 0.0 with the flag true, so its loss weight is 0.
TEST(EndSamplingMessage, PlainAndSyntheticForms) {
  const Message plain = end_sampling_message(false);
  EXPECT_EQ(plain.author, (Author{AuthorKind::kModel, std::nullopt}));
  EXPECT_EQ(plain.channel, "main");
  EXPECT_EQ(plain.channel_enum, MessageChannel::kMain);
  EXPECT_TRUE(plain.content->is<ModelEndSampling>());
  EXPECT_FALSE(plain.message_metadata.has_value());

  const Message synthetic = end_sampling_message(true);
  ASSERT_TRUE(synthetic.message_metadata.has_value());
  const MessageMetadata expected{.training_metadata = TrainingMetadata{0.0, true}};
  EXPECT_EQ(*synthetic.message_metadata, expected);
  EXPECT_EQ(message_loss_weight(synthetic), 0.0f);
  // Each call makes its own content holder.
  EXPECT_FALSE(plain.content.shares_with(end_sampling_message(false).content));
}

// The table pins effort times 1000 rounded, with ties going to the even neighbour: 0.0005 gives 0,
// 0.0015 and 0.0025 both give 2, and 0.0035 gives 4. Values just off a tie round normally, as
// 0.0006 gives 1.
TEST(ThinkingEffortMessage, MilliEffortRoundsHalfToEven) {
  struct Case {
    double effort;
    std::uint32_t millieffort;
  };
  const Case cases[] = {
      {0.0, 0},       {1.0, 1000},    {0.5, 500},     {0.1234567, 123},
      {-0.0, 0},      {0.0005, 0},    {0.0015, 2},    {0.0025, 2},
      {0.0035, 4},    {0.9995, 1000}, {0.0006, 1},    {0.001, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effort);
    auto message = thinking_effort_message(c.effort);
    // On failure error() is a string and is streamed to explain the message.
    ASSERT_TRUE(message.has_value()) << message.error();
    const ThinkingEffort* effort = message->content->get_if<ThinkingEffort>();
    ASSERT_NE(effort, nullptr);
    EXPECT_EQ(effort->millieffort, c.millieffort);
  }
}

// An effort message has a System author with no name and an empty channel string, yet channel_enum
// is kMain. Its training weight of 0 makes its loss weight 0.
TEST(ThinkingEffortMessage, SystemMessageNeverTrainedOn) {
  auto message = thinking_effort_message(0.25);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->author, (Author{AuthorKind::kSystem, std::nullopt}));
  EXPECT_EQ(message->channel, "");
  EXPECT_EQ(message->channel_enum, MessageChannel::kMain);
  const MessageMetadata expected{.training_metadata = TrainingMetadata{0.0, false}};
  ASSERT_TRUE(message->message_metadata.has_value());
  EXPECT_EQ(*message->message_metadata, expected);
  EXPECT_EQ(message_loss_weight(*message), 0.0f);
}

// NaN, both infinities and anything outside [0, 1] are refused. The number is shown in its
// shortest exact form, so 2.0 prints as "2" and 1.0000001 in full.
TEST(ThinkingEffortMessage, OutsideTheUnitIntervalIsRefusedWithThePlainNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double effort;
    std::string_view shown;
  };
  const Case cases[] = {{1.0000001, "1.0000001"}, {-0.25, "-0.25"}, {2.0, "2"},
                        {nan, "NaN"},             {inf, "inf"},     {-inf, "-inf"},
                        {-1e-300, ""}};
  for (const Case& c : cases) {
    // A tiny value is written out in full: "-0.", 299 zeros, "1".
    const std::string shown = c.shown.empty() ? "-0." + std::string(299, '0') + "1"
                                              : std::string(c.shown);
    SCOPED_TRACE(shown);
    auto message = thinking_effort_message(c.effort);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), "thinking effort must be a finite number in [0, 1], got " + shown);
  }
}

// With no metadata, or metadata without training metadata, the weight is 1.0. Otherwise the double
// narrows to float: 0.1 becomes 0.1f, 1e300 becomes +inf, 3.4028235e38 becomes FLT_MAX, a negative
// value passes through and NaN stays NaN.
TEST(LossWeights, MessageAndEndMarkerWeights) {
  struct Case {
    const char* label;
    Message message;
    float weight;
  };
  // Metadata is present here but holds only a tool_call_id, so the 1.0 default still applies.
  Message no_training = user_text("x");
  no_training.message_metadata = MessageMetadata{.tool_call_id = "c"};
  const Case cases[] = {
      {"no metadata", user_text("x"), 1.0f},
      {"no training metadata", no_training, 1.0f},
      {"quarter", with_weight(user_text("x"), 0.25), 0.25f},
      {"zero", with_weight(user_text("x"), 0.0), 0.0f},
      {"negative", with_weight(user_text("x"), -2.0), -2.0f},
      {"rounded to f32", with_weight(user_text("x"), 0.1), 0.1f},
      {"beyond the float range", with_weight(user_text("x"), 1e300),
       std::numeric_limits<float>::infinity()},
      {"just above FLT_MAX", with_weight(user_text("x"), 3.4028235e38),
       std::numeric_limits<float>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(message_loss_weight(c.message), c.weight) << c.label;
  EXPECT_TRUE(std::isnan(message_loss_weight(with_weight(user_text("x"), kNaN))));

  // end_marker_loss_weight is nullopt for a null pointer and for non-marker content. For an
  // end-sampling message it gives that message's loss weight.
  EXPECT_EQ(end_marker_loss_weight(nullptr), std::nullopt);
  const Message text = user_text("x");
  EXPECT_EQ(end_marker_loss_weight(&text), std::nullopt);
  Message marker = end_sampling_message(false);
  EXPECT_EQ(end_marker_loss_weight(&marker), 1.0f);
  // with_weight replaces the marker's metadata, so the marker's weight follows it to 0.5.
  marker = with_weight(marker, 0.5);
  EXPECT_EQ(end_marker_loss_weight(&marker), 0.5f);
}

}  // namespace
}  // namespace ossel
