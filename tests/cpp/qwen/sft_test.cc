// Qwen-family training examples on the real tokenizers: one example or one per trained model
// turn, exact ids and loss weights, the end-marker weight, image tokens, and failures.
#include <gtest/gtest.h>

#include "ossel/formats/qwen/qwen_renderer.h"
#include "render_test_util.h"

namespace ossel::qwen {
namespace {

using namespace ossel::testing;
using M = QwenThinkingMode;


// Runs render_for_sft and records a non-fatal failure if it fails. The streamed error text is
// evaluated only when the check fails. On failure it returns an empty vector, so the caller's size
// assertion reports the problem instead of the test reading a missing value.
std::vector<TrainingExample> sft(const QwenRenderer& renderer, const std::vector<Message>& m) {
  auto examples = renderer.render_for_sft(m);
  EXPECT_TRUE(examples) << examples.error().to_string();
  return examples ? *examples : std::vector<TrainingExample>{};
}

// Builds a user turn's units with no trailing newline. Callers add the "\n" that separates it from
// the next turn, which lets the same helper also describe a conversation that ends on the user
// turn.
std::vector<Unit> qwen3_user(std::string text) {
  return {S("im_start"), T("user\n"), T(std::move(text)), S("im_end")};
}

// In strip mode each trained model turn gets its own example. The reasoning weight (0.5) covers
// the think markers, the reasoning text and the "\n\n" after "</think>". The answer's weight
// (default 1.0, or 2.0 later) covers the answer and im_end. The "assistant\n" header is never
// weighted.
TEST(QwenSft, Qwen3StripSplitsPerModelTurn) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  // The macro supplies the renderer under the given name and its tokenizer as qwen3_tok, which the
  // expectations below use.
  OSSEL_QWEN_RENDERER(qwen3, qwen3_options(true, true, false, false), false);
  const auto examples = sft(qwen3, {usr("q1"), think("r1", 0.5), ans("a1"), usr("q2"),
                                    think("r2"), ans("a2", 2.0)});
  ASSERT_EQ(examples.size(), 2u);
  std::vector<Unit> first = qwen3_user("q1");
  for (Unit u : {T("\n"), S("im_start"), T("assistant\n"), S("<think>", 0.5f),
                 T("\nr1\n", 0.5f), S("</think>", 0.5f), T("\n\n", 0.5f), T("a1", 1.0f),
                 S("im_end", 1.0f)}) {
    first.push_back(u);
  }
  // First example: only the first model turn, with its thinking kept and weighted.
  expect_example(qwen3_tok, examples[0], first, "first");

  // The second: the first model turn in history form (thinking stripped, flat, 0.0).
  std::vector<Unit> second = qwen3_user("q1");
  // The earlier turn keeps only its answer here, with no think block and no weights, and it is
  // followed by the separating "\n".
  for (Unit u : {T("\n"), S("im_start"), T("assistant\n"), T("a1"), S("im_end"), T("\n")}) {
    second.push_back(u);
  }
  for (Unit u : qwen3_user("q2")) second.push_back(u);
  // The think message r2 has no explicit weight, so its span takes 1.0, while a2's 2.0 also sets
  // the weight of im_end.
  for (Unit u : {T("\n"), S("im_start"), T("assistant\n"), S("<think>", 1.0f),
                 T("\nr2\n", 1.0f), S("</think>", 1.0f), T("\n\n", 1.0f), T("a2", 2.0f),
                 S("im_end", 2.0f)}) {
    second.push_back(u);
  }
  expect_example(qwen3_tok, examples[1], second, "second");
}

// Without strip, one example holds both model turns weighted. The first turn, as history, has no
// think block but still trains at 1.0. The last turn gets an empty think block whose "<think>" and
// first "\n" stay at 0.0, so only the text from the second "\n" on is trained.
TEST(QwenSft, Qwen35WithoutStripIsOneExampleWithEveryModelTurnWeighted) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(qwen35, qwen35_options(false, true), false);
  const auto examples = sft(qwen35, {usr("q1"), ans("a1"), usr("q2"), ans("a2")});
  ASSERT_EQ(examples.size(), 1u);
  expect_example(qwen35_tok, examples[0],
                 {S("im_start"), T("user\nq1"), S("im_end"), T("\n"), S("im_start"),
                  T("assistant\n"), T("a1", 1.0f), S("im_end", 1.0f), T("\n"), S("im_start"),
                  T("user\nq2"), S("im_end"), T("\n"), S("im_start"), T("assistant\n"),
                  S("<think>"), T("\n"), T("\n", 1.0f), S("</think>", 1.0f), T("\n\n", 1.0f),
                  T("a2", 1.0f), S("im_end", 1.0f)});
}

// Each case names the flavor options and the number of examples the two-turn conversation yields.
// The prefilled qwen38 case uses the conversation without reasoning, because a prefilled renderer
// refuses reasoning in the trained turn (see Failures).
TEST(QwenSft, SplitOrNot__flavor__options) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  const std::vector<Message> two_turns = {usr("q1"), think("r1"), ans("a1"), usr("q2"),
                                          think("r2"), ans("a2")};
  struct Case {
    const char* name;
    QwenOptions options;
    std::size_t examples;
    bool with_thinking = true;
  };
  const Case cases[] = {
      {"qwen38 opened without strip still splits", qwen38_options("medium", true, false), 2},
      {"qwen38 prefilled without strip: one", qwen38_options("medium", false, false), 1, false},
      {"nemotron opened without strip splits", nemotron3_options(false, false, std::nullopt, true),
       2},
      {"ultra opened without strip: one", nemotron3_options(false, true, std::nullopt, true), 1},
      {"qwen35 with strip splits", qwen35_options(true, true), 2},
      {"qwen3 without strip: one", qwen3_options(false, true, false, false), 1},
  };
  for (const Case& c : cases) {
    // model_renderer builds the renderer straight from the options, with no macro-provided
    // tokenizer name.
    const QwenRenderer renderer = model_renderer(c.options);
    const std::vector<Message> plain = {usr("q1"), ans("a1"), usr("q2"), ans("a2")};
    EXPECT_EQ(sft(renderer, c.with_thinking ? two_turns : plain).size(), c.examples) << c.name;
  }
  // Custom never splits.
  const QwenRenderer custom =
      model_renderer(QwenOptions{QwenFlavor::custom("sys"), M::kOpened, true});
  EXPECT_EQ(sft(custom, two_turns).size(), 1u);
}

// In the Nemotron split, history keeps its thinking, unweighted, and an empty system turn comes
// first. The target without reasoning gets "<think>\n</think>", where training starts at
// "</think>". The separator after it is a single "\n", unlike Qwen3's "\n\n".
TEST(QwenSft, NemotronSplitTrainsOnlyTheTarget) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(nemo, nemotron3_options(false, false, std::nullopt, true), false);
  const auto examples = sft(nemo, {usr("q1"), think("r1"), ans("a1"), usr("q2"), ans("a2")});
  ASSERT_EQ(examples.size(), 2u);
  // The second example: the first model turn is history (thinking kept, flat, 0.0); the target
  // has no thinking: OPEN-CLOSE.
  expect_example(nemo_tok, examples[1],
                 {S("im_start"), T("system\n"), S("im_end"), T("\n"), S("im_start"),
                  T("user\nq1"), S("im_end"), T("\n"), S("im_start"), T("assistant\n"),
                  S("<think>"), T("\nr1\n"), S("</think>"), T("\na1"), S("im_end"), T("\n"),
                  S("im_start"), T("user\nq2"), S("im_end"), T("\n"), S("im_start"),
                  T("assistant\n"), S("<think>"), T("\n"), S("</think>", 1.0f), T("\n", 1.0f),
                  T("a2", 1.0f), S("im_end", 1.0f)});
}

TEST(QwenSft, WeightsOfUntrainedTurnsAndEmptyConversations) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(split, qwen3_options(true, true, false, false), false);
  OSSEL_QWEN_RENDERER(single, qwen35_options(false, true), false);
  // True when every per-token weight is exactly 0.0. An empty weight vector also counts as all
  // zero.
  auto all_zero = [](const TrainingExample& example) {
    return std::all_of(example.per_token_loss_weight_unshifted.begin(),
                       example.per_token_loss_weight_unshifted.end(),
                       [](float w) { return w == 0.0f; });
  };
  // A model turn of weight 0.0 gives no example in split mode, zero weights in single mode.
  EXPECT_EQ(sft(split, {usr("q"), ans("a", 0.0), usr("q2"), ans("b")}).size(), 1u);
  auto zero = sft(single, {usr("q"), ans("a", 0.0)});
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_TRUE(all_zero(zero[0]));
  // One user message: nothing in split mode; one all-zero example in single mode.
  EXPECT_TRUE(sft(split, {usr("q")}).empty());
  auto lone = sft(single, {usr("q")});
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_TRUE(all_zero(lone[0]));
  // The weight vector must stay aligned with the token ids: one weight per id, even when nothing
  // is trained.
  EXPECT_EQ(lone[0].per_token_loss_weight_unshifted.size(),
            ids_of(spans_of(lone[0])).size());
  // A turn of a positive ModelEndSampling only is trainable but not rendered.
  auto end_only = sft(split, {usr("q"), end_turn(1.0)});
  ASSERT_EQ(end_only.size(), 1u);
  EXPECT_TRUE(all_zero(end_only[0]));
  expect_example(split_tok, end_only[0], qwen3_user("q"));
}

// The im_end weight is the largest message weight in the turn. A closing ModelEndSampling replaces
// it, even when that weight is lower or 0.0. With no metadata it defaults to 1.0.
TEST(QwenSft, EndMarkerWeight__messages) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(qwen3, qwen3_options(false, true, false, false), false);
  struct Case {
    const char* name;
    std::vector<Message> turn;
    float im_end;
  };
  const Case cases[] = {
      {"largest message weight", {ans("a", 0.5), ans("b", 2.0)}, 2.0f},
      {"lowered to a closing ModelEndSampling", {ans("a", 0.5), ans("b", 2.0), end_turn(0.25)},
       0.25f},
      {"a closing ModelEndSampling of 0.0 trains the content, not im_end",
       {ans("a"), end_turn(0.0)}, 0.0f},
      {"no metadata", {ans("a")}, 1.0f},
  };
  for (const Case& c : cases) {
    std::vector<Message> conversation = {usr("q")};
    // Appends the case's model turn after a single user message, so the example ends on that
    // turn's im_end.
    conversation.insert(conversation.end(), c.turn.begin(), c.turn.end());
    auto examples = sft(qwen3, conversation);
    ASSERT_EQ(examples.size(), 1u) << c.name;
    // The last weight belongs to im_end, because the training example ends at that token with no
    // trailing newline.
    EXPECT_EQ(examples[0].per_token_loss_weight_unshifted.back(), c.im_end) << c.name;
    EXPECT_EQ(examples[0].per_token_loss_weight_unshifted.size(),
              ids_of(spans_of(examples[0])).size());
  }
  // The closing ModelEndSampling of 0.0 leaves the content's weight alone.
  auto examples = sft(qwen3, {usr("q"), ans("a"), end_turn(0.0)});
  const auto& weights = examples[0].per_token_loss_weight_unshifted;
  EXPECT_EQ(weights[weights.size() - 2], 1.0f);
}

TEST(QwenSft, ImageTokensWeighZeroInsideATrainedSegment) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(qwen3, qwen3_options(false, true, false, true), true);
  // A 64 by 64 PNG pointer, with both optional fields left unset.
  ImagePointer image{"a.png", ImageFormat::kPng, 64, 64, std::nullopt, std::nullopt};
  // The image message and the answer are both weighted 0.5 and make up one model turn.
  const auto examples =
      sft(qwen3, {usr("q"), msg(AuthorKind::kModel, image, 0.5), ans("a", 0.5)});
  ASSERT_EQ(examples.size(), 1u);
  std::vector<Unit> want = qwen3_user("q");
  // The vision markers carry the segment's 0.5, but I(64) is given no weight, so the image's
  // tokens stay at 0.0 inside a trained segment. The empty think block opens the turn the same way
  // as in the qwen35 test.
  for (Unit u : {T("\n"), S("im_start"), T("assistant\n"), S("<think>"), T("\n"),
                 T("\n", 0.5f), S("</think>", 0.5f), T("\n\n", 0.5f), S("vision_start", 0.5f),
                 I(64), S("vision_end", 0.5f), T("a", 0.5f), S("im_end", 0.5f)}) {
    want.push_back(u);
  }
  expect_example(qwen3_tok, examples[0], want);
}

TEST(QwenSft, Failures) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(qwen35, qwen35_options(true, true), false);
  const std::vector<Message> broken = {
      usr("q"), msg(AuthorKind::kModel,
                    InvokeTool::structured(StructuredToolCall{"", {{"a", "1"}}, {}, {}}))};
  // Calls render_for_sft directly, because the sft helper would record this expected failure as a
  // test failure.
  auto refused = qwen35.render_for_sft(broken);
  ASSERT_FALSE(refused);
  // A structured tool call with an empty name fails during encoding, and the tokenizer's status
  // message is nested in the error text.
  EXPECT_EQ(refused.error().to_string(),
            "Tokenizer encoding failed: INVALID_ARGUMENT: structured InvokeTool name must not be "
            "empty");
  OSSEL_QWEN_RENDERER(prefilled, qwen35_options(true, false), false);
  // This renderer's options turn thinking off, so a trained turn carrying reasoning is refused
  // outright rather than rendered without its reasoning.
  auto reasoning = prefilled.render_for_sft(std::vector{usr("q"), think("r"), ans("a")});
  ASSERT_FALSE(reasoning);
  EXPECT_EQ(reasoning.error(),
            RenderError::other("thinking is disabled for this renderer, but the turn being "
                               "produced carries reasoning"));
}

// One turn's example: the example render_for_sft makes for that turn; an index past the last
// turn is an error, not a read past the end.
TEST(QwenSft, TurnExampleAndAnIndexPastTheEnd) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(qwen3, qwen3_options(true, true, false, false), false);
  const std::vector<Message> messages = {usr("q1"), ans("a1"), usr("q2"), ans("a2")};
  // Four alternating messages group into four turns, with index 3 being the last model turn.
  const std::vector<qwen::Turn> turns = qwen::group_turns(messages);
  ASSERT_EQ(turns.size(), 4u);
  const auto examples = sft(qwen3, messages);
  ASSERT_EQ(examples.size(), 2u);
  auto last = qwen3.render_turn_example(turns, 3);
  ASSERT_TRUE(last) << last.error().to_string();
  // render_turn_example for the last model turn equals the second example from render_for_sft, so
  // the two paths must build examples identically.
  EXPECT_EQ(*last, examples[1]);
  // Both an index just past the end and one far past it must fail with the turn count in the
  // message.
  for (std::size_t index : {std::size_t{4}, std::size_t{1000}}) {
    auto past = qwen3.render_turn_example(turns, index);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), RenderError::other("training turn index " + std::to_string(index) +
                                               " is past the last of 4 turns"));
  }
  // With no turns at all, even index 0 is past the end.
  auto none = qwen3.render_turn_example({}, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), RenderError::other("training turn index 0 is past the last of 0 turns"));
}

// Tool declarations join the system turn they follow (once, before the turns are walked),
// whichever operation renders them: training, completion and the plain render agree, and a
// declaration of another author that joins a system turn fails in each alike.
TEST(QwenSft, ToolDeclarationsJoinTheSystemTurnInEveryOperation__flavor) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  // The same checks run for three flavors in hybrid mode.
  for (const QwenFlavor& flavor : {kQwen3, kQwen38, kNemo}) {
    OSSEL_QWEN_RENDERER(renderer, (QwenOptions{flavor, M::kHybrid, false}), false);
    const std::string_view name = flavor.rules().name;
    const std::vector<Message> messages = {sys("S"), declare({spec("f", "{}")}), usr("q"),
                                           ans("a")};
    const auto examples = sft(renderer, messages);
    ASSERT_EQ(examples.size(), 1u) << name;
    auto rendered = renderer.render(messages);
    auto prompt = renderer.render_for_completion(messages);
    ASSERT_TRUE(rendered && prompt) << name;
    const std::vector<Rank> plain = ids_of(*rendered);
    const std::vector<Rank> completion = ids_of(*prompt);
    // The training example's ids equal the plain render's ids. The completion prompt must be
    // strictly longer and start with those same ids.
    EXPECT_EQ(ids_of(spans_of(examples[0])), plain) << name;
    ASSERT_GT(completion.size(), plain.size()) << name;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), completion.begin())) << name;

    // The declaration here is authored as a tool, so it cannot merge into the system turn before
    // it. All three operations must then fail with the same error.
    const std::vector<Message> mixed = {sys("S"), declare({spec("f", "{}")}, AuthorKind::kTool),
                                        usr("q"), ans("a")};
    const RenderError want = RenderError::other("a Qwen turn cannot contain multiple author kinds");
    auto trained = renderer.render_for_sft(mixed);
    auto plain_mixed = renderer.render(mixed);
    auto prompt_mixed = renderer.render_for_completion(mixed);
    ASSERT_FALSE(trained || plain_mixed || prompt_mixed) << name;
    EXPECT_EQ(trained.error(), want) << name;
    EXPECT_EQ(plain_mixed.error(), want) << name;
    EXPECT_EQ(prompt_mixed.error(), want) << name;
  }
}

}  // namespace
}  // namespace ossel::qwen
