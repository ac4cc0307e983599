// The SFT assemblies on the fake format: runs and their selection, the end-marker rule, the
// trainability rules, budgets, conversion, the per-turn assembly and its two roads, and the
// encoding memo.
#include "ossel/chat/sft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fake_format.h"
#include "ossel/chat/memoizing_tokenizer.h"

namespace ossel {
namespace {

using testing::end_message;
using testing::FakeFormat;
using testing::FakeTokenizer;
using testing::text_message;
using testing::weighted_message;

constexpr AuthorKind kUser = AuthorKind::kUser;
constexpr AuthorKind kModel = AuthorKind::kModel;
constexpr AuthorKind kSystem = AuthorKind::kSystem;

Message user(std::string text) { return text_message(kUser, std::move(text)); }
Message model(std::string text) { return text_message(kModel, std::move(text)); }

// The ids of an example's spans (all text spans) in order.
std::vector<Rank> ids_of(const TrainingExample& example) {
  std::vector<Rank> out;
  for (const TokenSpan& token_span : example.input_token_spans) {
    // std::get throws std::bad_variant_access on a span that is not text, so a test calling this
    // on an example with image or audio spans fails loudly rather than skipping them.
    const auto& tokens = std::get<EncodedTextTokenSpan>(token_span.span).tokens;
    out.insert(out.end(), tokens.begin(), tokens.end());
  }
  return out;
}

// Builds expected weight vectors: repeat(0, 7) is seven zeros, and join concatenates its parts in
// order, so join({repeat(0, 7), repeat(1, 3)}) holds ten weights.
std::vector<float> repeat(float weight, std::size_t count) {
  return std::vector<float>(count, weight);
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A policy whose answers are scripted: `fits` says no from `fails_from` tokens on (never by
// default), truncated_len keeps `keep` tokens (all by default), and either call can fail.
class ScriptedPolicy final : public TruncationPolicy {
 public:
  // fits answers count < fails_from, so the default maximum lets every smaller count fit, while 0
  // makes no count fit and forces a cut.
  std::uint64_t fails_from = std::numeric_limits<std::uint64_t>::max();
  // When unset, truncated_len hands back the count it was given, so nothing is cut.
  std::optional<std::uint64_t> keep;
  // Each flag makes its call return an error; the flag is checked before fails_from or keep is
  // looked at.
  bool fits_fails = false;
  bool truncated_len_fails = false;

  std::string debug_name() const override { return "ScriptedPolicy"; }
  RenderResult<std::uint64_t> truncated_len(std::uint64_t count,
                                            std::optional<std::uint64_t>) const override {
    if (truncated_len_fails) return std::unexpected(RenderError::other("no length"));
    return keep.value_or(count);
  }
  RenderResult<bool> fits(std::uint64_t count, std::optional<std::uint64_t>) const override {
    if (fits_fails) return std::unexpected(RenderError::other("no answer"));
    return count < fails_from;
  }
};

// ---------------------------------------------------------------- runs

TEST(FindActionRuns, ByTrainabilityRule) {
  const double tiny = 1e-50;  // positive in 64 bits, 0.0 in 32 bits
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case carries two expectations for the same messages: by_default under the 64-bit
  // trainability rule, and by_f32_weight once the format judges weights after narrowing them to
  // float.
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<ActionRun> by_default;
    std::vector<ActionRun> by_f32_weight;
  };
  // Runs read as half-open message index ranges: {1, 3} covers the model messages at 1 and 2. A
  // closing end marker is taken into the run before it, so {0, 2} spans model x and the marker at
  // 1. An end marker weighted 1.0 with no run before it forms a run only under the default rule,
  // and a NaN weight is trained under neither rule.
  const std::vector<Case> cases = {
      {"user, model, user, model",
       {user("q"), model("x"), user("r"), model("y")},
       {{1, 2}, {3, 4}},
       {{1, 2}, {3, 4}}},
      {"untrained model splits a run",
       {model("x"), weighted_message(kModel, "y", 0.0), model("z")},
       {{0, 1}, {2, 3}},
       {{0, 1}, {2, 3}}},
      {"consecutive model messages are one run",
       {user("q"), model("x"), model("y")},
       {{1, 3}},
       {{1, 3}}},
      {"end marker closes and joins the run",
       {model("x"), end_message(0.0), model("y")},
       {{0, 2}, {2, 3}},
       {{0, 2}, {2, 3}}},
      {"end marker without a run", {user("q"), end_message(1.0)}, {{1, 2}}, {}},
      {"tiny weight", {user("q"), weighted_message(kModel, "x", tiny)}, {{1, 2}}, {}},
      {"NaN weight", {user("q"), weighted_message(kModel, "x", nan)}, {}, {}},
      {"nothing trainable", {user("q"), text_message(kSystem, "s")}, {}, {}},
  };
  // One format object serves both checks; f32_trainable is flipped between them so every case runs
  // under both rules.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFormat format;
    EXPECT_EQ(find_action_runs(format, c.messages), c.by_default);
    format.f32_trainable = true;
    EXPECT_EQ(find_action_runs(format, c.messages), c.by_f32_weight);
  }
}

TEST(RunFollowsUserTurn, SkipsSystemEndMarkersAndThinking) {
  // The thinking message keeps the model author it got from model() and only swaps its content to
  // Thinking.
  Message thinking = model("t");
  thinking.content = Thinking{"t"};
  Message tool = text_message(AuthorKind::kTool, "result");
  // Indices: 0 user, 1 system, 2 thinking, 3 end marker, 4 model, 5 tool, 6 model.
  const std::vector<Message> messages = {
      user("q"), text_message(kSystem, "s"), thinking, end_message(0.0), model("x"), tool,
      model("y")};
  EXPECT_FALSE(run_follows_user_turn(messages, 0));  // nothing before
  EXPECT_TRUE(run_follows_user_turn(messages, 1));
  EXPECT_TRUE(run_follows_user_turn(messages, 4));   // skips end marker, thinking, system
  EXPECT_FALSE(run_follows_user_turn(messages, 5));  // a model message
  EXPECT_FALSE(run_follows_user_turn(messages, 6));  // a tool result
}

// ---------------------------------------------------------------- by actions

class SftByActionsTest : public ::testing::Test {
 protected:
  // Ids of the fake format's start, end and thinking special tokens, used to spell out expected
  // sequences.
  Rank s() const { return format_.id("im_start"); }
  Rank e() const { return format_.id("im_end"); }
  Rank t() const { return format_.id("<think>"); }
  FakeFormat format_;
};

TEST_F(SftByActionsTest, AllRunsMergeIntoOneSequenceAndLastRunTrainsOnlyTheLast) {
  const std::vector<Message> messages = {user("q"), model("bc"), user("r"), model("bd")};
  // <s> u q <e> <s> a <t> b c <e> <s> u r <e> <s> a <t> b d <e>
  const std::vector<Rank> sequence = {s(), 'u', 'q', e(), s(), 'a', t(), 'b', 'c', e(),
                                      s(), 'u', 'r', e(), s(), 'a', t(), 'b', 'd', e()};
  // With every run selected, each model turn trains its text and its closing end token at weight
  // 1, while the start, author and <think> ids stay in the prompt at 0: seven zeros then three
  // ones, twice.
  format_.selection = ActionSelection::kAllRuns;
  auto all = format_.render_for_sft(messages);
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  // The two runs fold into one example, since with the <think> separator the first run's ids are a
  // prefix of the second's.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(ids_of((*all)[0]), sequence);
  EXPECT_EQ((*all)[0].per_token_loss_weight_unshifted,
            join({repeat(0, 7), repeat(1, 3), repeat(0, 7), repeat(1, 3)}));

  // Selecting only the last run keeps the same sequence but zeroes the first turn: seventeen zeros
  // before the final three trained ids.
  format_.selection = ActionSelection::kLastRun;
  auto last = format_.render_for_sft(messages);
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(ids_of((*last)[0]), sequence);
  EXPECT_EQ((*last)[0].per_token_loss_weight_unshifted, join({repeat(0, 17), repeat(1, 3)}));
}

TEST_F(SftByActionsTest, MergedIdsAcrossTheActionBoundaryKeepExamplesApart) {
  // Without the <think> separator the prompt ends in the text "a" and the action begins with
  // "b": each example encodes them apart, while a later prompt, which renders the model turn
  // whole, encodes "ab" as one id. The first example is then no prefix of the second.
  format_.special_boundary = false;
  format_.selection = ActionSelection::kAllRuns;
  const std::vector<Message> messages = {user("q"), model("bc"), user("r"), model("bd")};
  auto examples = format_.render_for_sft(messages);
  ASSERT_TRUE(examples.has_value());
  ASSERT_EQ(examples->size(), 2u);
  // First example: six prompt ids, with no <think> between a and the action, followed by b, c and
  // the end token trained at 1.
  EXPECT_EQ(ids_of((*examples)[0]),
            (std::vector<Rank>{s(), 'u', 'q', e(), s(), 'a', 'b', 'c', e()}));
  EXPECT_EQ((*examples)[0].per_token_loss_weight_unshifted, join({repeat(0, 6), repeat(1, 3)}));
  // The second example renders the first model turn whole, so a and b become the single id kAb;
  // its fourteen prompt ids all weigh 0.
  EXPECT_EQ(ids_of((*examples)[1]),
            (std::vector<Rank>{s(), 'u', 'q', e(), s(), FakeTokenizer::kAb, 'c', e(), s(), 'u', 'r',
                               e(), s(), 'a', 'b', 'd', e()}));
  EXPECT_EQ((*examples)[1].per_token_loss_weight_unshifted, join({repeat(0, 14), repeat(1, 3)}));
}

TEST_F(SftByActionsTest, EndMarkerCapsTheFinalStopToken) {
  format_.selection = ActionSelection::kAllRuns;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    double end_weight;
    float last_weight;
  };
  // The closing end token takes the smaller of the end marker's weight and the rendered weight
  // 2.0: 0.5 stays 0.5, 0.0 stays 0.0, 5.0 is capped to 2.0, and a NaN end weight leaves 2.0.
  const std::vector<Case> cases = {
      {"smaller end weight", 0.5, 0.5f},
      {"zero end weight", 0.0, 0.0f},
      {"larger end weight", 5.0, 2.0f},
      {"NaN end weight is ignored", nan, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Message> messages = {user("q"), weighted_message(kModel, "xy", 2.0),
                                           end_message(c.end_weight)};
    auto examples = format_.render_for_sft(messages);
    ASSERT_TRUE(examples.has_value());
    ASSERT_EQ(examples->size(), 1u);
    // The end marker adds no ids of its own: the sequence still ends with the model turn's end
    // token and has ten weights, as in the open case below.
    EXPECT_EQ(ids_of((*examples)[0]).back(), e());
    EXPECT_EQ((*examples)[0].per_token_loss_weight_unshifted,
              join({repeat(0, 7), repeat(2, 2), {c.last_weight}}));
  }
  // Without a closing end marker the weights stay as rendered.
  const std::vector<Message> open = {user("q"), weighted_message(kModel, "xy", 2.0)};
  auto examples = format_.render_for_sft(open);
  ASSERT_TRUE(examples.has_value());
  // Same ten ids as above, with the end token keeping the message weight 2.
  EXPECT_EQ((*examples)[0].per_token_loss_weight_unshifted, join({repeat(0, 7), repeat(2, 3)}));
}

TEST_F(SftByActionsTest, TinyWeightIsTrainedOnlyUnderThe64BitRule) {
  format_.selection = ActionSelection::kAllRuns;
  // 1e-50 is positive as a double but becomes 0.0f as a float.
  const std::vector<Message> messages = {user("q"), weighted_message(kModel, "x", 1e-50)};
  auto trained = format_.render_for_sft(messages);
  ASSERT_TRUE(trained.has_value());
  ASSERT_EQ(trained->size(), 1u);
  // Under the default rule the run exists, yet every weight is 0.0f after narrowing: seven prompt
  // ids plus x and the end token give nine zeros.
  EXPECT_EQ((*trained)[0].per_token_loss_weight_unshifted, repeat(0, 9));  // weight 0.0f

  format_.f32_trainable = true;
  auto untrained = format_.render_for_sft(messages);
  ASSERT_TRUE(untrained.has_value());
  // Under the float rule the message is not trainable, so there is no run and no example at all.
  EXPECT_TRUE(untrained->empty());
}

TEST_F(SftByActionsTest, ErrorsEndTheAssembly) {
  format_.selection = ActionSelection::kAllRuns;
  // A tool call with raw text in a model message, expected to fail as an encoding error.
  Message bad_call = model("x");
  InvokeTool call;
  call.name = "f";
  call.text = "raw";
  bad_call.content = call;
  // A tool declaration authored by the model; being trainable it joins the run, whose rendering
  // then rejects the content type.
  Message declaration = model("x");
  declaration.content = ToolDeclareJson{};

  auto invalid = format_.render_for_sft(std::vector<Message>{user("q"), model("x"), bad_call});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), RenderError::Kind::kEncodingError);

  // The run's own rendering fails (the declaration is trainable and joins the run).
  auto unrenderable =
      format_.render_for_sft(std::vector<Message>{user("q"), model("x"), declaration});
  ASSERT_FALSE(unrenderable.has_value());
  EXPECT_EQ(unrenderable.error().to_string(), "Unsupported content type: ToolDeclareJson");

  // A weight count that differs from the action's tokens.
  const std::vector<Message> messages = {user("q"), model("x")};
  // Calls the assembly directly with scripted renderers: an empty prompt and an action of four ids
  // carrying only three weights, which must be rejected with both counts in the message.
  auto mismatch = render_sft_by_actions(
      format_, messages, ActionSelection::kAllRuns,
      [](const ChatTokenizer&, std::span<const Message>) -> RenderResult<std::vector<Span>> {
        return std::vector<Span>{};
      },
      [](const ChatTokenizer&, std::span<const Message>,
         ActionRun) -> RenderResult<RenderedAction> {
        return RenderedAction{{Span::text({1, 2, 3, 4})}, {1, 1, 1}};
      });
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(), "SFT action has 3 loss weights for 4 tokens");
}

TEST_F(SftByActionsTest, EveryDistinctTextIsEncodedOnce) {
  format_.selection = ActionSelection::kAllRuns;
  std::vector<Message> messages;
  const int turns = 20;
  for (int i = 0; i < turns; ++i) {
    messages.push_back(user("question " + std::to_string(i)));
    messages.push_back(model("answer " + std::to_string(i)));
  }
  // Snapshot the counter so only encodings made by this render are counted.
  const std::size_t before = format_.fake_tokenizer().encode_calls.load();
  auto examples = format_.render_for_sft(messages);
  ASSERT_TRUE(examples.has_value());
  ASSERT_EQ(examples->size(), 1u);
  // One encoding per user text ("u" joined with it), per answer, and the model opening "a".
  EXPECT_EQ(format_.fake_tokenizer().encode_calls.load() - before,
            static_cast<std::size_t>(2 * turns + 1));
}

TEST(MemoizingTokenizer, AnswersRepeatedTextsFromTheMemo) {
  const FakeTokenizer inner;
  // A 64-byte memo limit: short texts are remembered, the 100-byte text below is not.
  const MemoizingTokenizer memo(inner, /*max_memo_bytes=*/64);
  EXPECT_EQ(*memo.encode_ordinary("xab"), (std::vector<Rank>{'x', FakeTokenizer::kAb}));
  EXPECT_EQ(*memo.encode_ordinary("xab"), (std::vector<Rank>{'x', FakeTokenizer::kAb}));
  // The second "xab" is served from the memo: one inner call and one hit.
  EXPECT_EQ(inner.encode_calls.load(), 1u);
  EXPECT_EQ(memo.memo_hits(), 1u);
  // Failures are not remembered; past the byte limit texts are encoded every time.
  EXPECT_FALSE(memo.encode_ordinary("FAIL").has_value());
  EXPECT_FALSE(memo.encode_ordinary("FAIL").has_value());
  // Both failing calls reach the inner tokenizer, taking the count from 1 to 3.
  EXPECT_EQ(inner.encode_calls.load(), 3u);
  const std::string long_text(100, 'z');
  (void)memo.encode_ordinary(long_text);
  (void)memo.encode_ordinary(long_text);
  // Each long call reaches the inner tokenizer, taking the count from 3 to 5.
  EXPECT_EQ(inner.encode_calls.load(), 5u);
  EXPECT_EQ(*memo.encode_special("im_end"), *inner.encode_special("im_end"));
}

// ---------------------------------------------------------------- conversion and budgets

TEST(SftAction, IntoTrainingExampleUnderBudgets) {
  // Three prompt ids and four action ids split over two spans, with one weight per action id; in
  // every case below the prompt ids come out at weight 0.
  const std::vector<Span> prompt = {Span::text({1, 2, 3})};
  const std::vector<Span> action = {Span::text({4, 5}), Span::text({6, 7})};
  const std::vector<float> weights = {1, 2, 3, 4};
  const auto policy = TruncateFromEnd::shared();
  using Limit = std::optional<std::uint64_t>;
  struct Case {
    const char* name;
    Limit prompt_limit;
    Limit action_limit;
    std::vector<Rank> ids;
    std::vector<float> weights;
  };
  // TruncateFromEnd keeps the leading tokens: a prompt limit of 2 keeps 1, 2, and an action limit
  // of 3 keeps 4, 5, 6 with weights 1, 2, 3. A limit equal to the length cuts nothing, and zero
  // limits leave an empty example.
  const std::vector<Case> cases = {
      {"no limits", {}, {}, {1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 1, 2, 3, 4}},
      {"prompt cut", 2, {}, {1, 2, 4, 5, 6, 7}, {0, 0, 1, 2, 3, 4}},
      {"action cut", {}, 3, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 1, 2, 3}},
      {"action at its limit is cut to it", {}, 4, {1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 1, 2, 3, 4}},
      {"zero limits", 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields are prompt limit, action limit, then the policy, borrowed through get() from the
    // shared pointer held above for the whole loop.
    const SftBudget budget{c.prompt_limit, c.action_limit, policy.get()};
    auto example = SftAction{prompt, action, weights}.into_training_example(budget);
    ASSERT_TRUE(example.has_value());
    EXPECT_EQ(ids_of(*example), c.ids);
    EXPECT_EQ(example->per_token_loss_weight_unshifted, c.weights);
  }

  const SftBudget none{{}, {}, policy.get()};
  auto mismatch = SftAction{prompt, action, {1, 2}}.into_training_example(none);
  ASSERT_FALSE(mismatch.has_value());
  // SftCountMismatch holds the token count then the weight count, {4, 2}, and converts to the same
  // render error text the assembly reports.
  EXPECT_EQ(std::get<SftCountMismatch>(mismatch.error()), (SftCountMismatch{4, 2}));
  EXPECT_EQ(sft_result_to_render_result(std::unexpected(mismatch.error())).error().to_string(),
            "SFT action has 2 loss weights for 4 tokens");
}

TEST(SftAction, PolicyErrorsLeaveThePromptAlone) {
  ScriptedPolicy policy;
  // fails_from 0 makes fits say no for any count, forcing a cut, and the cut then fails in
  // truncated_len.
  policy.fails_from = 0;
  policy.truncated_len_fails = true;
  std::vector<Span> prompt = {Span::text({1, 2, 3})};
  const SftBudget budget{1, {}, &policy};
  auto cut = apply_prompt_budget(budget, prompt);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().to_string(), "no length");
  // The failed cut leaves the prompt spans as they were.
  EXPECT_EQ(prompt, std::vector<Span>{Span::text({1, 2, 3})});

  auto example = SftAction{prompt, {Span::text({4})}, {1}}.into_training_example(budget);
  ASSERT_FALSE(example.has_value());
  // into_training_example passes the policy's RenderError through in its error variant.
  EXPECT_EQ(std::get<RenderError>(example.error()).to_string(), "no length");
}

// ---------------------------------------------------------------- per turn

class SftPerTurnTest : public ::testing::Test {
 protected:
  // Every test in this fixture runs with the fake format's plain flag on, which the per-turn tests
  // below rely on.
  SftPerTurnTest() { format_.plain = true; }
  RenderResult<std::vector<TrainingExample>> sft(const std::vector<Message>& messages) const {
    return format_.render_for_sft(messages);
  }
  FakeFormat format_;
};

TEST_F(SftPerTurnTest, OneExampleUpToTheLastTrainedTurn) {
  // No messages, or no trainable message, give an empty list rather than an error.
  EXPECT_TRUE(sft({})->empty());
  EXPECT_TRUE(sft({user("q"), text_message(kSystem, "s")})->empty());

  // Each message is rendered alone: "xa" then "bz" stay apart although rendering them together
  // would merge "ab".
  const std::vector<Message> messages = {text_message(kSystem, "s"),
                                         user("xa"),
                                         model("bz"),
                                         user("u"),
                                         model("12"),
                                         user("left out")};
  // System and user texts weigh 0, model texts 1, and the user message after the last trained turn
  // is dropped.
  auto examples = sft(messages);
  ASSERT_TRUE(examples.has_value());
  ASSERT_EQ(examples->size(), 1u);
  EXPECT_EQ(ids_of((*examples)[0]), (std::vector<Rank>{'s', 'x', 'a', 'b', 'z', 'u', '1', '2'}));
  EXPECT_EQ((*examples)[0].per_token_loss_weight_unshifted,
            (std::vector<float>{0, 0, 0, 1, 1, 0, 1, 1}));
  EXPECT_EQ((*examples)[0].input_token_spans.size(), 1u);  // coalesced
}

TEST_F(SftPerTurnTest, GroupsAndActionBudget) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::optional<std::uint32_t> action_limit;
    std::vector<Rank> ids;
    std::vector<float> weights;
  };
  // With an action limit of 3, an earlier turn keeps all five ids as context but trains only its
  // first three, while the last turn is cut to three ids. Consecutive model messages share one
  // limit, and a zero-weight model message between two trained ones keeps its id at 0 and ends the
  // first turn.
  const std::vector<Case> cases = {
      {"two 5-token turns with action limit 3",
       {user("q"), model("12345"), user("r"), model("67890")},
       3,
       {'q', '1', '2', '3', '4', '5', 'r', '6', '7', '8'},
       {0, 1, 1, 1, 0, 0, 0, 1, 1, 1}},
      {"consecutive model messages are budgeted as one turn",
       {user("q"), model("12"), model("34")},
       3,
       {'q', '1', '2', '3'},
       {0, 1, 1, 1}},
      {"an untrained model message splits two turns",
       {user("q"), model("1"), weighted_message(kModel, "2", 0.0),
        weighted_message(kModel, "3", 0.5)},
       {},
       {'q', '1', '2', '3'},
       {0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set per case; an empty optional means no action limit.
    format_.action_limit = c.action_limit;
    auto examples = sft(c.messages);
    ASSERT_TRUE(examples.has_value()) << examples.error().to_string();
    ASSERT_EQ(examples->size(), 1u);
    EXPECT_EQ(ids_of((*examples)[0]), c.ids);
    EXPECT_EQ((*examples)[0].per_token_loss_weight_unshifted, c.weights);
  }
}

TEST_F(SftPerTurnTest, PromptOverBudgetMakesExamplesPerTurn) {
  // The prompt before the second turn, q q 1 1 r r, is six ids and exceeds the limit of 3, so each
  // trained turn becomes its own example.
  format_.prompt_limit = 3;
  const std::vector<Message> messages = {user("qq"), model("11"), user("rr"), model("22")};
  auto examples = sft(messages);
  ASSERT_TRUE(examples.has_value());
  ASSERT_EQ(examples->size(), 2u);
  // The first turn's prompt, q q, fits and is kept whole.
  EXPECT_EQ(ids_of((*examples)[0]), (std::vector<Rank>{'q', 'q', '1', '1'}));
  EXPECT_EQ((*examples)[0].per_token_loss_weight_unshifted, (std::vector<float>{0, 0, 1, 1}));
  // The second prompt keeps its first 3 tokens.
  EXPECT_EQ(ids_of((*examples)[1]), (std::vector<Rank>{'q', 'q', '1', '2', '2'}));
  EXPECT_EQ((*examples)[1].per_token_loss_weight_unshifted, (std::vector<float>{0, 0, 0, 1, 1}));
}

TEST_F(SftPerTurnTest, BothRoadsAgreeWhenNoPromptIsCut) {
  // A prompt limit equal to the prompt in front of the last turn sends the call down the
  // per-turn road without cutting anything; its examples fold back into the single example.
  const std::vector<Message> messages = {user("q"), model("12345"), user("r"), model("67890"),
                                         user("s")};
  format_.action_limit = 3;
  auto single = sft(messages);
  // Seven ids precede the last trained turn: q, the five of 12345, and r.
  format_.prompt_limit = 7;
  auto per_turn = sft(messages);
  ASSERT_TRUE(single.has_value());
  ASSERT_TRUE(per_turn.has_value());
  ASSERT_EQ(per_turn->size(), 1u);
  EXPECT_EQ(*per_turn, *single);
  // Weights for q 1 2 3 4 5 r 6 7 8: the first turn trains three of its five ids, the last turn is
  // cut to three, and the trailing user message is dropped.
  EXPECT_EQ((*single)[0].per_token_loss_weight_unshifted,
            (std::vector<float>{0, 1, 1, 1, 0, 0, 0, 1, 1, 1}));
}

TEST_F(SftPerTurnTest, Errors) {
  Message declaration = user("x");
  // A tool declaration on a user message also fails to render and ends the assembly with that
  // error.
  declaration.content = ToolDeclareJson{};
  auto unrenderable = sft({user("q"), model("1"), declaration});
  ASSERT_FALSE(unrenderable.has_value());
  EXPECT_EQ(unrenderable.error().to_string(), "Unsupported content type: ToolDeclareJson");

  // The override returns one weight more than the token count, so a model turn of two ids gets
  // three weights.
  format_.weights_override = [](std::span<const Span> spans) {
    return std::vector<float>(total_token_count(spans) + 1, 1.0f);
  };
  auto mismatch = sft({user("q"), model("12")});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(), "SFT action has 3 loss weights for 2 tokens");
  format_.prompt_limit = 0;  // the per-turn road checks the same
  auto mismatch_per_turn = sft({user("q"), model("12")});
  ASSERT_FALSE(mismatch_per_turn.has_value());
  EXPECT_EQ(mismatch_per_turn.error().to_string(), "SFT action has 3 loss weights for 2 tokens");
  // Clear the override so the policy case below can fail only through the policy.
  format_.weights_override = nullptr;

  // A failing policy: the prompt test falls back to the per-turn road, which reports it.
  auto policy = std::make_shared<ScriptedPolicy>();
  policy->fits_fails = true;
  format_.policy = policy;
  auto failed = sft({user("q"), model("12")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "no answer");
}

}  // namespace
}  // namespace ossel
