// The GLM renderer on the real GLM tokenizer: prompts id for id, grouping and the clearing of
// reasoning, calls and argument texts, media per version, failures, the one training example
// with its weights, the stop tokens and the generation prefix.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "glm_test_util.h"
#include "ossel/base/panic.h"
#include "ossel/base/utf8.h"
#include "ossel/formats/glm/glm_format.h"

namespace ossel {
namespace {

using namespace ossel::testing;
using V = glm::GlmVersion;

// The header that the expected prompts start with; the first case of conversation__prompt shows it
// is left out when only model and tool turns are rendered.
const std::vector<Unit> kHeaderMax = {S("[gMASK]"), S("<sop>"), S("system"),
                                      T("Reasoning Effort: Max")};

// Copies the header first, so each expectation lists only what follows it.
std::vector<Unit> with_header(std::vector<Unit> rest) {
  std::vector<Unit> all = kHeaderMax;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// A render error fails the test and gives no spans, so the comparison that follows fails too
// instead of reading an error value.
std::vector<Span> rendered(const glm::GlmRenderer& renderer, const std::vector<Message>& messages) {
  auto spans = renderer.render(messages);
  EXPECT_TRUE(spans) << spans.error().to_string();
  return spans ? *spans : std::vector<Span>{};
}

// Every conversation here must yield exactly one training example; on an error or an empty list,
// an empty example is returned.
TrainingExample sft_one(const glm::GlmRenderer& renderer, const std::vector<Message>& messages) {
  auto examples = renderer.render_for_sft(messages);
  EXPECT_TRUE(examples) << examples.error().to_string();
  if (!examples) return {};
  EXPECT_EQ(examples->size(), 1u);
  return examples->empty() ? TrainingExample{} : examples->front();
}

// A 4 by 4 PNG with no size overrides; MediaPerVersion checks these exact fields in its error
// text.
Message image_message(AuthorKind kind) {
  return msg(kind, ImagePointer{"file:///a.png", ImageFormat::kPng, 4, 4, std::nullopt,
                                std::nullopt});
}
// Only the location and the sample rate are set; every other field keeps its default.
Message audio_message(AuthorKind kind) {
  AudioPointer audio;
  audio.location = "a.wav";
  audio.sample_rate = 16000;
  return msg(kind, audio);
}

TEST(GlmRenderer, TheDocumentedExampleForCompletionAndTraining) {
  OSSEL_GLM_RENDERER_OR_SKIP(glm, V::kGlm53, 2, true);
  // The answer is padded and the conversation ends on a user turn, so the reasoning R sits before
  // the last user turn.
  const std::vector<Message> conversation = {sys("A"), usr("B"), think("R"), ans("  C \n"),
                                             usr("D")};
  // With clearing on, R is dropped while the empty <think></think> pair stays, and the answer is
  // trimmed to C.
  expect_spans(glm_tok, rendered(glm, conversation),
               with_header({S("system"), T("A"), S("user"), T("B"), S("assistant"), S("<think>"),
                            S("</think>"), T("C"), S("user"), T("D")}));
  // Training weights start at </think>: the assistant marker and <think> match the generation
  // prefix and weigh 0, and the user marker that closes the model turn is trained along with the
  // answer.
  expect_example(glm_tok, sft_one(glm, conversation),
                 with_header({S("system"), T("A"), S("user"), T("B"), S("assistant"),
                              S("<think>"), S("</think>", 1), T("C", 1), S("user", 1), T("D")}));
  // The completion prompt is the render followed by the generation prefix, the assistant marker
  // and then <think>.
  auto prompt = glm.render_for_completion(conversation);
  ASSERT_TRUE(prompt);
  expect_spans(glm_tok, *prompt,
               with_header({S("system"), T("A"), S("user"), T("B"), S("assistant"), S("<think>"),
                            S("</think>"), T("C"), S("user"), T("D"), S("assistant"),
                            S("<think>")}));
}

TEST(GlmRenderer, EffortLinePerVersionAndIndex) {
  OSSEL_GLM_RENDERER_OR_SKIP(any, V::kGlm53, 0, false);  // the vocabulary is there
  // GLM-5.2 has two effort lines, while GLM-5.3 and its Flash variant have three, so index 2 means
  // Max only for the latter two, matching max_index in kVersions.
  const struct {
    V version;
    std::size_t index;
    const char* line;
    bool is_flash;
  } cases[] = {
      {V::kGlm52, 0, "Reasoning Effort: High", false},
      {V::kGlm52, 1, "Reasoning Effort: Max", false},
      {V::kGlm53, 0, "Reasoning Effort: Low", false},
      {V::kGlm53, 1, "Reasoning Effort: High", false},
      {V::kGlm53, 2, "Reasoning Effort: Max", false},
      {V::kGlm53Flash, 0, "Reasoning Effort: Low", true},
      {V::kGlm53Flash, 2, "Reasoning Effort: Max", true},
  };
  for (const auto& c : cases) {
    // Clearing is off here; with a single user message there is nothing to clear anyway.
    const glm::GlmRenderer glm = *glm::make_model_renderer(c.version, c.index, false);
    EXPECT_EQ(glm.reasoning_effort_text(), c.line);
    EXPECT_EQ(glm.is_flash(), c.is_flash);
    // A lone user message gets the header with the version's effort line.
    expect_spans(*glm.tokenizer(), rendered(glm, {usr("q")}),
                 {S("[gMASK]"), S("<sop>"), S("system"), T(c.line), S("user"), T("q")}, c.line);
  }
  // Index 2 is past GLM-5.2's two effort lines, and the constructor panics instead of returning an
  // error.
  EXPECT_THROW(glm::GlmRenderer(any.tokenizer(), V::kGlm52, 2, false), Panic);
}

TEST(GlmRenderer, EmptyAndDeclarationOnlyConversations) {
  OSSEL_GLM_RENDERER_OR_SKIP(glm, V::kGlm53, 2, true);
  // An empty conversation renders nothing at all, not even the header.
  EXPECT_TRUE(rendered(glm, {}).empty());
  auto empty_prompt = glm.render_for_completion({});
  ASSERT_TRUE(empty_prompt);
  EXPECT_TRUE(empty_prompt->empty());
  // Training on an empty conversation gives one example with no spans and no weights.
  const TrainingExample empty = sft_one(glm, {});
  EXPECT_TRUE(empty.input_token_spans.empty());
  EXPECT_TRUE(empty.per_token_loss_weight_unshifted.empty());

  // Declarations alone: render gives the header and the tools prompt, completion nothing.
  const std::vector<Message> declared = {declare({spec("f", "")})};
  const std::vector<Span> spans = rendered(glm, declared);
  const std::vector<Rank> ids = ids_of(spans);
  ASSERT_GT(ids.size(), 4u);
  const Expected head = expected(glm_tok, with_header({S("system")}));
  // The ids must be longer than the header, so the comparison covers the whole header plus
  // something after it.
  ASSERT_GT(ids.size(), head.ids.size());
  EXPECT_TRUE(std::equal(head.ids.begin(), head.ids.end(), ids.begin())) << show(glm_tok, ids);
  // The tools prompt ends with the ellipsis placeholder and the </tool_call> of its format
  // example.
  EXPECT_EQ(show(glm_tok, std::span(ids).last(2)), "...[</tool_call>]");
  auto prompt = glm.render_for_completion(declared);
  ASSERT_TRUE(prompt);
  // The completion prompt is empty here, not the header plus the generation prefix, even though
  // render produced tokens.
  EXPECT_TRUE(prompt->empty());
}

// The declaration sits between two user messages, yet the tools prompt comes right after the
// header.
TEST(GlmRenderer, ToolsPromptFollowsTheHeader) {
  OSSEL_GLM_RENDERER_OR_SKIP(glm, V::kGlm53, 2, true);
  const std::vector<Message> conversation = {usr("q"), declare({spec("f", "{}", "d")}),
                                             usr("r")};
  // Each tool is one JSON line with ", " and ": " separators, placed between the fixed header and
  // footer; the format example with its placeholders follows as separate tokens.
  const std::string listing = std::string(glm::kToolsHeader) +
                              "{\"name\": \"f\", \"description\": \"d\", \"parameters\": {}}\n" +
                              std::string(glm::kToolsFooter);
  // The two user messages stay one turn around the declaration.
  expect_spans(glm_tok, rendered(glm, conversation),
               with_header({S("system"), T(listing), S("<tool_call>"), T("{function-name}"),
                            S("<arg_key>"), T("{arg-key-1}"), S("</arg_key>"), S("<arg_value>"),
                            T("{arg-value-1}"), S("</arg_value>"), S("<arg_key>"),
                            T("{arg-key-2}"), S("</arg_key>"), S("<arg_value>"),
                            T("{arg-value-2}"), S("</arg_value>"), T("..."), S("</tool_call>"),
                            S("user"), T("qr")}));
}

TEST(GlmRenderer, conversation__prompt) {
  OSSEL_GLM_RENDERER_OR_SKIP(glm, V::kGlm53, 2, true);
  // Rules pinned below: tool results after a call share one observation; an end marker makes the
  // next model message a new turn; answer text moves ahead of the calls in its turn; string
  // argument values are written without quotes, JSON values are respaced and other values trimmed,
  // so " 42 " becomes 42; user messages join into one text whatever their name, channel or
  // metadata.
  const struct {
    const char* name;
    std::vector<Message> conversation;
    std::vector<Unit> prompt;
  } cases[] = {
      {"model and tool turns only: no header",
       {think("r"), ans("a"), tool("t")},
       {S("assistant"), S("<think>"), T("r"), S("</think>"), T("a"), S("observation"),
        S("<tool_response>"), T("t"), S("</tool_response>")}},
      {"two results share one observation; a tool error is visible text",
       {usr("q"), call("f", {}), tool("t1"), msg(AuthorKind::kTool, ToolError{"e2"})},
       with_header({S("user"), T("q"), S("assistant"), S("<think>"), S("</think>"),
                    S("<tool_call>"), T("f"), S("</tool_call>"), S("observation"),
                    S("<tool_response>"), T("t1"), S("</tool_response>"), S("<tool_response>"),
                    T("e2"), S("</tool_response>")})},
      {"a model message after an end marker opens a second turn",
       {usr("q"), ans("a"), end_turn(), ans("b")},
       with_header({S("user"), T("q"), S("assistant"), S("<think>"), S("</think>"), T("a"),
                    S("assistant"), S("<think>"), S("</think>"), T("b")})},
      {"reasoning before the last user turn is cleared, after it kept; content trimmed, "
       "reasoning not",
       {usr("q1"), think(" r1 "), ans("a1"), usr("q2"), think(" r2\n"), call("f", {}),
        tool("t"), think("r3"), ans("\n a3 \n")},
       with_header({S("user"), T("q1"), S("assistant"), S("<think>"), S("</think>"), T("a1"),
                    S("user"), T("q2"), S("assistant"), S("<think>"), T(" r2\n"), S("</think>"),
                    S("<tool_call>"), T("f"), S("</tool_call>"), S("observation"),
                    S("<tool_response>"), T("t"), S("</tool_response>"), S("assistant"),
                    S("<think>"), T("r3"), S("</think>"), T("a3")})},
      {"answer text after a call comes before the calls; argument texts",
       {usr("q"),
        call("get", {{"city", "\"Paris\""}, {"opts", R"({"a":1,"b":[true,null]})"}}),
        ans("after"), call("g", {{"n", " 42 "}})},
       with_header({S("user"), T("q"), S("assistant"), S("<think>"), S("</think>"), T("after"),
                    S("<tool_call>"), T("get"), S("<arg_key>"), T("city"), S("</arg_key>"),
                    S("<arg_value>"), T("Paris"), S("</arg_value>"), S("<arg_key>"), T("opts"),
                    S("</arg_key>"), S("<arg_value>"), T(R"({"a": 1, "b": [true, null]})"),
                    S("</arg_value>"), S("</tool_call>"), S("<tool_call>"), T("g"),
                    S("<arg_key>"), T("n"), S("</arg_key>"), S("<arg_value>"), T("42"),
                    S("</arg_value>"), S("</tool_call>")})},
      {"names, channels and metadata play no part in grouping",
       {msg(AuthorKind::kUser, Text{"a"}, 0.5),
        Message{Author{AuthorKind::kUser, "bob"}, "x", MessageChannel::kFinal, std::nullopt,
                SharedContent(Text{"b"})}},
       with_header({S("user"), T("ab")})},
  };
  // These use render, not render_for_completion, so no generation prefix is appended.
  for (const auto& c : cases) {
    expect_spans(glm_tok, rendered(glm, c.conversation), c.prompt, c.name);
  }
}

TEST(GlmRenderer, ClearThinkingOffOrWithoutUserTurnKeepsAllReasoning) {
  // GLM-5.2 at its maximum index 1, once without clearing and once with it.
  OSSEL_GLM_RENDERER_OR_SKIP(keep, V::kGlm52, 1, false);
  OSSEL_GLM_RENDERER_OR_SKIP(clear, V::kGlm52, 1, true);
  // With clearing off, r is kept even though a user turn follows it; in the next render, clearing
  // is on but there is no user turn, so r2 joins r1 in one <think> block ahead of the answer.
  expect_spans(keep_tok, rendered(keep, {usr("q"), think("r"), ans("a"), usr("q2")}),
               with_header({S("user"), T("q"), S("assistant"), S("<think>"), T("r"), S("</think>"),
                            T("a"), S("user"), T("q2")}));
  // No user turn at all: every turn keeps its reasoning, also with clearing on.
  expect_spans(clear_tok, rendered(clear, {sys("s"), think("r1"), ans("a"), think("r2")}),
               with_header({S("system"), T("s"), S("assistant"), S("<think>"), T("r1r2"),
                            S("</think>"), T("a")}),
               "one model group: its reasoning joined before the answer");
}

TEST(GlmRenderer, MediaPerVersion) {
  OSSEL_GLM_RENDERER_OR_SKIP(any, V::kGlm53, 0, false);  // the vocabulary is there
  for (const VersionCase& v : kVersions) {
    const glm::GlmRenderer glm = *glm::make_model_renderer(v.version, v.max_index, true);
    // Only the Flash variant refuses media in a user turn; the other versions write a fixed
    // reminder into the user text.
    const bool flash = v.version == V::kGlm53Flash;
    for (bool is_audio : {false, true}) {
      const Message media = is_audio ? audio_message(AuthorKind::kUser)
                                     : image_message(AuthorKind::kUser);
      // The media follows a text in the same user turn, so the reminder is appended to "see " as
      // one text.
      auto spans = glm.render(std::vector{usr("see "), media});
      if (flash) {
        ASSERT_FALSE(spans) << v.name;
        EXPECT_EQ(spans.error().to_string(),
                  std::string("Unsupported content type: GLM-5.3-Flash cannot render ") +
                      (is_audio ? "audio" : "image") + " content");
        continue;
      }
      ASSERT_TRUE(spans) << v.name;
      const std::string reminder(is_audio ? glm::kAudioReminder : glm::kImageReminder);
      // count_chars counts code points, not bytes: both reminders are 130 characters long.
      EXPECT_EQ(utf8::count_chars(reminder), 130u);
      expect_spans(any_tok, *spans,
                   {S("[gMASK]"), S("<sop>"), S("system"), T("Reasoning Effort: Max"),
                    S("user"), T("see " + reminder)},
                   v.name);
    }
    // In a model turn media fails for every version.
    auto in_model = glm.render(std::vector{image_message(AuthorKind::kModel)});
    ASSERT_FALSE(in_model);
    // The message writes out every field of the pointer and calls the turn an assistant turn.
    EXPECT_EQ(in_model.error().to_string(),
              "Unsupported content type: GLM cannot render ImagePointer(ImagePointer { location: "
              "\"file:///a.png\", format: Png, width: 4, height: 4, override_width: None, "
              "override_height: None }) in an assistant turn");
  }
}

TEST(GlmRenderer, failing_conversation__error) {
  OSSEL_GLM_RENDERER_OR_SKIP(glm, V::kGlm53, 2, true);
  // ThinkingEffort cannot be rendered as message content, whether in a system turn or a model
  // turn.
  const Message effort_message = msg(AuthorKind::kSystem, ThinkingEffort{500});
  const struct {
    const char* name;
    std::vector<Message> conversation;
    std::string error;
  } cases[] = {
      {"thinking effort in a system turn",
       {effort_message},
       "Unsupported content type: GLM cannot render ThinkingEffort(ThinkingEffort { millieffort: "
       "500 }) as visible text"},
      {"thinking effort in a model turn",
       {msg(AuthorKind::kModel, ThinkingEffort{1})},
       "Unsupported content type: GLM cannot render ThinkingEffort(ThinkingEffort { millieffort: "
       "1 }) in an assistant turn"},
      {"a tool error in a model turn",
       {msg(AuthorKind::kModel, ToolError{"x"})},
       "Unsupported content type: GLM cannot render ToolError(ToolError { text: \"x\" }) in an "
       "assistant turn"},
      {"thinking in a user turn",
       {msg(AuthorKind::kUser, Thinking{"t"})},
       "Unsupported content type: GLM cannot render Thinking(Thinking { text: \"t\" }) as "
       "visible text"},
      {"an end marker in a tool turn",
       {msg(AuthorKind::kTool, ModelEndSampling{})},
       "Unsupported content type: GLM cannot render ModelEndSampling(ModelEndSampling) as "
       "visible text"},
      {"a text-form call",
       {usr("q"), msg(AuthorKind::kModel, InvokeTool::raw("{}"))},
       "Unsupported content type: GLM cannot render text-form tool calls"},
      {"an argument that is not JSON",
       {usr("q"), call("f", {{"city", "Paris"}})},
       "JSON serialization failed: expected value at line 1 column 1"},
      {"tool parameters that are not JSON",
       {declare({spec("f", "{")}), usr("q")},
       "JSON serialization failed: EOF while parsing an object at line 1 column 1"},
  };
  // Each failing conversation must fail the same way for render and for training.
  for (const auto& c : cases) {
    auto spans = glm.render(c.conversation);
    ASSERT_FALSE(spans) << c.name;
    EXPECT_EQ(spans.error().to_string(), c.error) << c.name;
    auto examples = glm.render_for_sft(c.conversation);
    ASSERT_FALSE(examples) << c.name;
    EXPECT_EQ(examples.error().to_string(), c.error) << c.name;
  }
  // The call rules are checked for completion and training, not by render.
  const std::vector<Message> unnamed = {usr("q"), call("", {})};
  EXPECT_TRUE(glm.render(unnamed));
  const std::string invalid =
      "Tokenizer encoding failed: INVALID_ARGUMENT: structured InvokeTool name must not be empty";
  auto prompt = glm.render_for_completion(unnamed);
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().to_string(), invalid);
  auto examples = glm.render_for_sft(unnamed);
  ASSERT_FALSE(examples);
  EXPECT_EQ(examples.error().to_string(), invalid);
}

TEST(GlmSft, WeightsOfEveryKindOfToken) {
  OSSEL_GLM_RENDERER_OR_SKIP(glm, V::kGlm53, 2, false);
  // Weights of 0.25 on the reasoning, 2.0 on the answer, 0.5 on the call and 0.75 on the end
  // marker; the second model turn keeps the default weights.
  const std::vector<Message> conversation = {
      declare({spec("f", "")}),
      usr("q"),
      think("r", 0.25),
      ans("a", 2.0),
      call("f", {{"k", "1"}}, 0.5),
      tool("t"),
      think("r2"),
      ans("b"),
      end_turn(0.75),
  };
  const TrainingExample example = sft_one(glm, conversation);
  const std::vector<Span> spans = spans_of(example);
  const std::vector<Rank> ids = ids_of(spans);
  const std::vector<float>& w = example.per_token_loss_weight_unshifted;
  ASSERT_EQ(ids.size(), w.size());
  // Everything up to the first model turn weighs 0.
  auto prompt =
      glm.render_for_completion(std::vector(conversation.begin(), conversation.begin() + 2));
  ASSERT_TRUE(prompt);
  const std::vector<Rank> prompt_ids = ids_of(*prompt);
  const std::size_t prompt_len = prompt_ids.size();
  // The completion prompt for the declaration and the user message must be a prefix of the
  // training ids.
  ASSERT_TRUE(std::equal(prompt_ids.begin(), prompt_ids.end(), ids.begin()));
  EXPECT_TRUE(std::all_of(w.begin(), w.begin() + prompt_len, [](float x) { return x == 0.0f; }));
  // The reasoning keeps its own 0.25, while </think>, the answer, the call and the closing
  // observation all take 2, the largest weight in that turn; the tool response and the second
  // turn's prefix weigh 0, and endoftext takes 0.75, the end weight capped by that turn's largest
  // weight of 1.
  std::vector<Unit> reply = {T("r", 0.25f), S("</think>", 2),  T("a", 2),  S("<tool_call>", 2),
                             T("f", 2),     S("<arg_key>", 2), T("k", 2),  S("</arg_key>", 2),
                             S("<arg_value>", 2), T("1", 2),   S("</arg_value>", 2),
                             S("</tool_call>", 2), S("observation", 2), S("<tool_response>"),
                             T("t"),        S("</tool_response>"), S("assistant"), S("<think>"),
                             T("r2", 1),    S("</think>", 1), T("b", 1), S("endoftext", 0.75f)};
  const Expected want = expected(glm_tok, reply);
  EXPECT_EQ(std::vector<Rank>(ids.begin() + prompt_len, ids.end()), want.ids)
      << show(glm_tok, ids);
  EXPECT_EQ(std::vector<float>(w.begin() + prompt_len, w.end()), want.weights);
}

TEST(GlmSft, closing_token__weight) {
  OSSEL_GLM_RENDERER_OR_SKIP(glm, V::kGlm52, 1, true);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A model turn's closing token takes the turn's largest content weight, capped by an end
  // marker's weight; negative and NaN content weights count as 0.
  const struct {
    const char* name;
    std::vector<Message> tail;  // after a user message
    std::vector<Unit> turn;     // from "assistant" on
  } cases[] = {
      {"an end marker of weight 0 zeroes the closing token, not the answer",
       {ans("a"), end_turn(0.0)},
       {S("assistant"), S("<think>"), S("</think>", 1), T("a", 1), S("endoftext", 0)}},
      {"without an end marker the closing token takes the content weight",
       {ans("a", 0.5)},
       {S("assistant"), S("<think>"), S("</think>", 0.5f), T("a", 0.5f), S("endoftext", 0.5f)}},
      {"a text of weight 0 gives content weight 0",
       {ans("a", 0.0)},
       {S("assistant"), S("<think>"), S("</think>", 0), T("a", 0), S("endoftext", 0)}},
      {"negative and NaN weights never raise the maximum from 0",
       {think("r", -1.0), ans("a", static_cast<double>(nan))},
       {S("assistant"), S("<think>"), T("r", 0), S("</think>", 0), T("a", 0), S("endoftext", 0)}},
      {"a NaN end weight yields the content weight (minNum)",
       {ans("a", 2.0), end_turn(static_cast<double>(nan))},
       {S("assistant"), S("<think>"), S("</think>", 2), T("a", 2), S("endoftext", 2)}},
      {"the end weight is a ceiling, not a raise",
       {ans("a", 0.5), end_turn(3.0)},
       {S("assistant"), S("<think>"), S("</think>", 0.5f), T("a", 0.5f),
        S("endoftext", 0.5f)}},
      {"a system turn after a model turn takes no pending weight",
       {ans("a"), sys("s")},
       {S("assistant"), S("<think>"), S("</think>", 1), T("a", 1), S("system"), T("s")}},
      {"the first of two back-to-back model turns loses its pending weight",
       {ans("a", 0.5), end_turn(), ans("b", 0.25)},
       {S("assistant"), S("<think>"), S("</think>", 0.5f), T("a", 0.5f), S("assistant"),
        S("<think>"), S("</think>", 0.25f), T("b", 0.25f), S("endoftext", 0.25f)}},
  };
  for (const auto& c : cases) {
    // Each case follows a single user message, so its turn comes right after the header and the
    // user q.
    std::vector<Message> conversation = {usr("q")};
    conversation.insert(conversation.end(), c.tail.begin(), c.tail.end());
    std::vector<Unit> units = with_header({S("user"), T("q")});
    units.insert(units.end(), c.turn.begin(), c.turn.end());
    expect_example(glm_tok, sft_one(glm, conversation), units, c.name);
  }
  // Ending on a user turn: no endoftext.
  expect_example(glm_tok, sft_one(glm, {usr("q"), ans("a"), usr("r")}),
                 with_header({S("user"), T("q"), S("assistant"), S("<think>"), S("</think>", 1),
                              T("a", 1), S("user", 1), T("r")}));
}

TEST(GlmRenderer, StopPrefixTrainabilityAndTypePath) {
  OSSEL_GLM_RENDERER_OR_SKIP(glm, V::kGlm53Flash, 0, true);
  // The stop ids, in this order, are endoftext, user and observation; the parser also stops on
  // assistant, which is not among them.
  const StopCondition stop = glm.stop();
  ASSERT_NE(stop.ids(), nullptr);
  EXPECT_EQ(*stop.ids(), (std::vector<Rank>{*glm_tok.encode_special("endoftext"),
                                            *glm_tok.encode_special("user"),
                                            *glm_tok.encode_special("observation")}));
  auto prefix = glm.generation_prefix();
  ASSERT_TRUE(prefix);
  // The generation prefix is the same assistant and <think> pair that ends the completion prompts
  // above.
  expect_spans(glm_tok, *prefix, {S("assistant"), S("<think>")});

  // Model text and reasoning with a positive weight are trainable; a zero weight, the end marker
  // and a user message are not.
  EXPECT_TRUE(glm.is_trainable(ans("a")));
  EXPECT_TRUE(glm.is_trainable(think("r", 1e-30)));
  EXPECT_FALSE(glm.is_trainable(think("r", 1e-50)));  // 0 once a 32-bit float
  EXPECT_FALSE(glm.is_trainable(ans("a", 0.0)));
  EXPECT_FALSE(glm.is_trainable(end_turn()));
  EXPECT_FALSE(glm.is_trainable(usr("q")));

  // Setting an effort per completion is refused; the effort line comes from the index fixed at
  // construction.
  auto effort = glm.render_for_completion_with_effort(std::vector{usr("q")}, 0.5);
  ASSERT_FALSE(effort);
  EXPECT_EQ(effort.error().to_string(),
            "thinking effort is not supported by ossel_glm::renderer::GlmRenderer");

  // The renderer is built on a tokenizer that hides the observation token; construction succeeds,
  // and stop() panics when it looks the token up.
  const glm::GlmRenderer hiding(std::make_shared<HidingTokenizer>(glm.tokenizer(),
                                                             std::set<std::string, std::less<>>{
                                                                 "observation"}),
                           V::kGlm53, 0, true);
  try {
    (void)hiding.stop();
    ADD_FAILURE() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_EQ(std::string(panic.what()),
              "GLM token exists: SpecialTokenNotFound(\"observation\")");
  }
}

TEST(GlmRenderer, ParserForPromptNeedsJsonParameters) {
  OSSEL_GLM_RENDERER_OR_SKIP(glm, V::kGlm53, 2, true);
  // The tools prompt writes {} for empty parameters; the parser's schema reading refuses them.
  EXPECT_TRUE(glm.render(std::vector{declare({spec("f", "")}), usr("q")}));
  auto parser = glm.parser_for_prompt(std::vector{declare({spec("f", "")})});
  ASSERT_FALSE(parser);
  EXPECT_EQ(parser.error().kind(), RenderError::Kind::kJsonError);
  // Parameters written as {} give a parser.
  EXPECT_TRUE(glm.parser_for_prompt(std::vector{declare({spec("f", "{}")})}));
  // create_parser needs no prompt and succeeds.
  EXPECT_TRUE(glm.create_parser());
}

}  // namespace
}  // namespace ossel
