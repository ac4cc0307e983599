// The Kimi K2 and K2.5 renderers on the real vocabularies: prompts token for token (the worked
// agentic conversation, turn grouping, thinking retention, images, defaults), generation
// prefixes, stops, training examples and the render failures with their exact texts.
#include <gtest/gtest.h>

#include <cmath>

#include "kimi_test_util.h"
#include "ossel/base/panic.h"

namespace ossel {
namespace {

using namespace ossel::testing;

// Tests the K2 and K2.5 renderers built from the presets of kimi_test_util.h, comparing their
// output with unit lists of special tokens (S), text (T) and image token counts (I). Helpers
// assemble the recurring blocks: the tool declaration turn, the K2 default system turn, user and
// assistant headers, and a tool-call section. Tests cover plain rendering, completion prefixes,
// stop tokens by phase, supervised examples split into an unweighted prompt and a weighted action,
// and the exact render errors. Each test skips when its vocabulary is missing.
const char* const kTools =
    R"([{"function":{"description":"Current time.","name":"get_time","parameters":)"
    R"({"properties":{"tz":{"type":"string"}},"required":["tz"],"type":"object"}},)"
    R"("type":"function"}])";
// kTools is how this declaration appears in the tool block: the parameters are re-serialized with
// keys in alphabetical order and no spaces, and the spec is wrapped as {"function": ..., "type":
// "function"}.
const ToolSpecJson kGetTime =
    spec("get_time",
         R"({"type": "object", "properties": {"tz": {"type": "string"}}, "required": ["tz"]})",
         "Current time.");

// Joins the blocks in the given order into one flat list.
std::vector<Unit> units(std::initializer_list<std::vector<Unit>> parts) {
  std::vector<Unit> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Sets one weight on every unit of a block; expect_example compares these weights, so the trained
// action is written by passing its blocks through here.
std::vector<Unit> weighted(std::vector<Unit> part, float w) {
  for (Unit& u : part) u.weight = w;
  return part;
}
std::vector<Unit> tools_block(const char* json = kTools) {
  return {S("im_system"), T("tool_declare"), S("im_middle"), T(json), S("im_end")};
}
const std::vector<Unit> kDefaultSystem = {
    S("im_system"), T("system"), S("im_middle"),
    T("You are Kimi, an AI assistant created by Moonshot AI."), S("im_end")};
std::vector<Unit> user_turn(std::string text) {
  return {S("im_user"), T("user"), S("im_middle"), T(std::move(text)), S("im_end")};
}
const std::vector<Unit> kAssistant = {S("im_assistant"), T("assistant"), S("im_middle")};
// The call section holds only the call id and the arguments text as given; the tool name does not
// appear.
std::vector<Unit> call_section(std::string id, std::string arguments) {
  return {S("tool_calls_section_begin"), S("tool_call_begin"), T(std::move(id)),
          S("tool_call_argument_begin"), T(std::move(arguments)), S("tool_call_end"),
          S("tool_calls_section_end")};
}

// The worked conversation: tools, a question, a thinking call, its result, a thinking answer.
std::vector<Message> worked_conversation() {
  // Indices 0 to 6 are declare, question, thinking, call, result, thinking and answer; the K2.5
  // test slices this list with subspan.
  return {declare({kGetTime}),
          usr("What time is it?"),
          think("Need the clock."),
          call_id("get_time", "c1", {{"tz", "\"UTC\""}}),
          result("12:00", "c1", "get_time"),
          think("Got it."),
          ans("It is noon.")};
}

TEST(KimiRenderer, WorkedExampleK2) {
  OSSEL_KIMI_RENDERER_OR_SKIP(k2, kK2);
  const std::vector<Message> messages = worked_conversation();
  // K2's preset strips history thinking in the plain render, so the calling turn keeps only an
  // empty think pair.
  const std::vector<Unit> calling_turn_stripped =
      units({kAssistant, {S("<think>"), S("</think>")}, call_section("c1", R"({"tz": "UTC"})"),
             {S("im_end")}});
  // The tool turn's header is the result's author name, and its body is "## Return of " with the
  // call id, a newline and the result text.
  const std::vector<Unit> tool_turn = {S("im_system"), T("get_time"), S("im_middle"),
                                       T("## Return of c1\n12:00"), S("im_end")};
  auto rendered = k2.render(messages);
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  expect_spans(k2_tok, *rendered,
               units({tools_block(), kDefaultSystem, user_turn("What time is it?"),
                      calling_turn_stripped, tool_turn, kAssistant,
                      {S("<think>"), S("</think>"), T("It is noon."), S("im_end")}}),
               "render");

  // The completion render is the plain render plus a fresh assistant header; K2 opens no think
  // block there.
  auto completion = k2.render_for_completion(messages);
  ASSERT_TRUE(completion);
  expect_spans(k2_tok, *completion,
               units({tools_block(), kDefaultSystem, user_turn("What time is it?"),
                      calling_turn_stripped, tool_turn, kAssistant,
                      {S("<think>"), S("</think>"), T("It is noon."), S("im_end")}, kAssistant}),
               "completion");

  // The last run (the last two model messages) is trained; its prompt keeps the calling turn's
  // thinking, since no plain model turn precedes the action.
  auto examples = k2.render_for_sft(messages);
  ASSERT_TRUE(examples) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u);
  // The action starts at the run's <think> marker, since K2's prompt ends with the bare assistant
  // header; only those five units carry weight 1.0.
  expect_example(k2_tok, (*examples)[0],
                 units({tools_block(), kDefaultSystem, user_turn("What time is it?"), kAssistant,
                        {S("<think>"), T("Need the clock."), S("</think>")},
                        call_section("c1", R"({"tz": "UTC"})"), {S("im_end")}, tool_turn,
                        kAssistant,
                        weighted({S("<think>"), T("Got it."), S("</think>"), T("It is noon."),
                                  S("im_end")},
                                 1.0f)}),
                 "sft");
}

TEST(KimiRenderer, WorkedExampleK25TrainsEveryRun) {
  OSSEL_KIMI_RENDERER_OR_SKIP(k25, kK25);
  const std::vector<Message> messages = worked_conversation();
  const std::vector<Unit> tool_turn = {S("im_system"), T("get_time"), S("im_middle"),
                                       T("## Return of c1\n12:00"), S("im_end")};
  // K2.5 writes no default system turn, so the tool block is followed directly by the user turn.
  auto rendered = k25.render(messages);
  ASSERT_TRUE(rendered);
  expect_spans(k25_tok, *rendered,
               units({tools_block(), user_turn("What time is it?"), kAssistant,
                      {S("<think>"), S("</think>")}, call_section("c1", R"({"tz": "UTC"})"),
                      {S("im_end")}, tool_turn, kAssistant,
                      {S("<think>"), S("</think>"), T("It is noon."), S("im_end")}}),
               "render");

  // subspan(5) is the final thinking and answer; the action starts at the thinking text, without
  // <think>, because the K2.5 generation prefix already holds that marker.
  auto action = k25.render_action_for_sft(std::span(messages).subspan(5));
  ASSERT_TRUE(action);
  EXPECT_EQ(*action, (std::vector<RenderPiece>{t("Got it."), s("</think>"), t("It is noon."),
                                               s("im_end")}));

  // The earlier run: its thinking, the call, im_end (the prefix opened the think block).
  auto earlier = k25.render_action_for_sft(std::span(messages).subspan(2, 2));
  // subspan(2, 2) is the first thinking and the call.
  ASSERT_TRUE(earlier);
  EXPECT_EQ(*earlier, (std::vector<RenderPiece>{
                          t("Need the clock."), s("</think>"), s("tool_calls_section_begin"),
                          s("tool_call_begin"), t("c1"), s("tool_call_argument_begin"),
                          t(R"({"tz": "UTC"})"), s("tool_call_end"), s("tool_calls_section_end"),
                          s("im_end")}));

  // Both runs are trained; the first example begins the second and is merged into it.
  auto examples = k25.render_for_sft(messages);
  ASSERT_TRUE(examples) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u);
  // In the merged example, prompt units up to and including each <think> stay unweighted, and both
  // actions carry weight 1.0. The tool turn and the second header between them stay unweighted.
  expect_example(k25_tok, (*examples)[0],
                 units({tools_block(), user_turn("What time is it?"), kAssistant, {S("<think>")},
                        weighted(units({{T("Need the clock."), S("</think>")},
                                        call_section("c1", R"({"tz": "UTC"})"), {S("im_end")}}),
                                 1.0f),
                        tool_turn, kAssistant, {S("<think>")},
                        weighted({T("Got it."), S("</think>"), T("It is noon."), S("im_end")},
                                 1.0f)}),
                 "sft");
}

TEST(KimiRenderer, DefaultSystemMessage__conversation) {
  OSSEL_KIMI_RENDERER_OR_SKIP(k2, kK2);
  OSSEL_KIMI_RENDERER_OR_SKIP(k25, kK25);
  // K2 renders an empty conversation as its default system turn, while K2.5 renders it as nothing.
  auto k2_empty = k2.render({});
  ASSERT_TRUE(k2_empty);
  expect_spans(k2_tok, *k2_empty, kDefaultSystem, "K2 empty");
  auto k25_empty = k25.render({});
  ASSERT_TRUE(k25_empty);
  EXPECT_TRUE(k25_empty->empty());

  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<Unit> want;
  };
  const std::vector<Unit> system_hi = {S("im_system"), T("system"), S("im_middle"), T("hi"),
                                       S("im_end")};
  // A declaring message writes the tool block but does not count as a first turn, so the default
  // still follows it. System texts around a declaration join into one turn, "ab", and a model
  // message first still gets the default.
  const Case cases[] = {
      {"a first system turn replaces it", {sys("hi"), usr("q")},
       units({system_hi, user_turn("q")})},
      {"only declaring tools: the block, then the default",
       {declare({kGetTime})},
       units({tools_block(), kDefaultSystem})},
      {"a declaring system message is no first turn", {declare({kGetTime}), usr("q")},
       units({tools_block(), kDefaultSystem, user_turn("q")})},
      {"a declaration does not split two system messages",
       {sys("a"), declare({kGetTime}), sys("b")},
       units({tools_block(), {S("im_system"), T("system"), S("im_middle"), T("ab"), S("im_end")}})},
      {"a first model turn gets it", {ans("x")},
       units({kDefaultSystem, kAssistant, {S("<think>"), S("</think>"), T("x"), S("im_end")}})},
  };
  // Only K2 is run here, since K2.5 writes no default system turn.
  for (const Case& c : cases) {
    auto rendered = k2.render(c.messages);
    ASSERT_TRUE(rendered) << c.name;
    expect_spans(k2_tok, *rendered, c.want, c.name);
  }
}

TEST(KimiRenderer, TurnGrouping__messages) {
  OSSEL_KIMI_RENDERER_OR_SKIP(k25, kK25);
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<Unit> want;
  };
  // An end of sampling with no model content still renders a whole assistant turn holding just the
  // empty think pair.
  const std::vector<Unit> end_turn_alone = units({kAssistant, {S("<think>"), S("</think>"),
                                                               S("im_end")}});
  // Messages of one author join into one turn when their product ids are equal, including both
  // absent, and split otherwise; tool results without ids are the exception and split. Joined
  // results share one header with the first name and one Return line with the first call id. End
  // of sampling joins a preceding model turn whatever its id, and thinking or calls authored by
  // the user are dropped.
  const Case cases[] = {
      {"two user messages without ids form one turn", {usr("a"), usr("b")}, user_turn("ab")},
      {"different product message ids split them",
       {with_id(usr("a"), 1), with_id(usr("b"), 2)},
       units({user_turn("a"), user_turn("b")})},
      {"equal ids join", {with_id(usr("a"), 7), with_id(usr("b"), 7)}, user_turn("ab")},
      {"one id against none splits", {usr("a"), with_id(usr("b"), 7)},
       units({user_turn("a"), user_turn("b")})},
      {"two tool results without ids are two turns",
       {result("r1", "c1"), result("r2", "c2")},
       {S("im_system"), T("tool"), S("im_middle"), T("## Return of c1\nr1"), S("im_end"),
        S("im_system"), T("tool"), S("im_middle"), T("## Return of c2\nr2"), S("im_end")}},
      {"tool results with one id share a turn and its line",
       {with_id(result("r1", "c1", "f"), 3), with_id(result("r2", "c2", "g"), 3)},
       {S("im_system"), T("f"), S("im_middle"), T("## Return of c1\nr1r2"), S("im_end")}},
      {"end of sampling joins a model turn whatever its id",
       {ans("x"), with_id(end_turn(), 9)},
       units({kAssistant, {S("<think>"), S("</think>"), T("x"), S("im_end")}})},
      {"end of sampling after a user turn is a model turn of its own", {usr("q"), end_turn()},
       units({user_turn("q"), end_turn_alone})},
      {"thinking and calls in a user turn are dropped",
       {usr("a"), msg(AuthorKind::kUser, Thinking{"t"}),
        msg(AuthorKind::kUser, InvokeTool::structured({"g", {}, {}, "u"})), call_id("f", "c")},
       units({user_turn("a"), kAssistant,
              {S("<think>"), S("</think>")}, call_section("c", "{}"), {S("im_end")}})},
  };
  // K2.5 is used so that no default system turn precedes the expected units.
  for (const Case& c : cases) {
    auto rendered = k25.render(c.messages);
    ASSERT_TRUE(rendered) << c.name << ": " << rendered.error().to_string();
    expect_spans(k25_tok, *rendered, c.want, c.name);
  }
  // A ToolError is written after the result line like a text.
  Message error = msg(AuthorKind::kTool, ToolError{"boom"});
  // Neither result has an author name, so each header is "tool", and without product ids each is
  // its own turn.
  metadata_of(error).tool_call_id = "c9";
  auto rendered = k25.render(std::vector{error, result("ok", "c10")});
  ASSERT_TRUE(rendered);
  expect_spans(k25_tok, *rendered,
               {S("im_system"), T("tool"), S("im_middle"), T("## Return of c9\nboom"), S("im_end"),
                S("im_system"), T("tool"), S("im_middle"), T("## Return of c10\nok"),
                S("im_end")});
}

TEST(KimiRenderer, ThinkingRetention__model__conversation) {
  struct Case {
    const char* name;
    KimiModel model;
    std::vector<Message> messages;
    std::vector<Unit> want;
  };
  // user, model (thinking, text), user, model (thinking, call), tool
  const std::vector<Message> answered_then_call = {usr("q1"), think("r1"), ans("a1"), usr("q2"),
                                                   think("r2"), call_id("f", "c1"),
                                                   result("x", "c1")};
  // Shared by the strip and preserve cases: the call after the last plain answer keeps its
  // thinking r2 in both.
  const std::vector<Unit> answered_then_call_tail =
      units({user_turn("q2"), kAssistant, {S("<think>"), T("r2"), S("</think>")},
             call_section("c1", "{}"), {S("im_end")},
             {S("im_system"), T("tool"), S("im_middle"), T("## Return of c1\nx"), S("im_end")}});
  // Under stripping, thinking is removed from the last plain answer and every earlier model turn,
  // while later turns keep it. With no plain answer nothing is removed, and K2.5 without thinking
  // support writes only the empty pair.
  const Case cases[] = {
      {"strip: the last answer and before lose thinking, the later call keeps it", kK25,
       answered_then_call,
       units({user_turn("q1"), kAssistant, {S("<think>"), S("</think>"), T("a1"), S("im_end")},
              answered_then_call_tail})},
      {"preserve: every turn keeps it", kK25Preserve, answered_then_call,
       units({user_turn("q1"), kAssistant,
              {S("<think>"), T("r1"), S("</think>"), T("a1"), S("im_end")},
              answered_then_call_tail})},
      {"no plain model turn: thinking kept", kK25,
       {usr("q"), think("r"), call_id("f", "c1"), result("x", "c1")},
       units({user_turn("q"), kAssistant, {S("<think>"), T("r"), S("</think>")},
              call_section("c1", "{}"), {S("im_end")},
              {S("im_system"), T("tool"), S("im_middle"), T("## Return of c1\nx"),
               S("im_end")}})},
      {"two thinking texts run together", kK25Preserve,
       {usr("q"), think("a"), think("b"), ans("c")},
       units({user_turn("q"), kAssistant,
              {S("<think>"), T("ab"), S("</think>"), T("c"), S("im_end")}})},
      {"K2.5 without thinking: markers only", kK25NoThinking,
       {usr("q"), think("r"), ans("a")},
       units({user_turn("q"), kAssistant, {S("<think>"), S("</think>"), T("a"), S("im_end")}})},
      {"K2 preserve keeps thinking of the last answer", kK2Preserve,
       {sys("s"), usr("q"), think("r"), ans("a")},
       units({{S("im_system"), T("system"), S("im_middle"), T("s"), S("im_end")}, user_turn("q"),
              kAssistant, {S("<think>"), T("r"), S("</think>"), T("a"), S("im_end")}})},
  };
  for (const Case& c : cases) {
    // The macro sits inside the loop, so a missing vocabulary skips the rest of the test at that
    // case.
    OSSEL_KIMI_RENDERER_OR_SKIP(renderer, c.model);
    auto rendered = renderer.render(c.messages);
    ASSERT_TRUE(rendered) << c.name << ": " << rendered.error().to_string();
    expect_spans(renderer_tok, *rendered, c.want, c.name);
  }
}

TEST(KimiRenderer, ImagesAndUnsupportedContent) {
  OSSEL_KIMI_RENDERER_OR_SKIP(k2, kK2);
  OSSEL_KIMI_RENDERER_OR_SKIP(k25, kK25);
  // Navit: 28x28 pixels per token after merging, so 56x28 is two tokens.
  auto rendered = k25.render(std::vector{usr("look"), image_msg(AuthorKind::kUser, 56, 28)});
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  // The image stays inside the user turn after "look", wrapped in media_begin, the text "image",
  // media_content and media_end.
  expect_spans(k25_tok, *rendered,
               {S("im_user"), T("user"), S("im_middle"), T("look"), S("media_begin"), T("image"),
                S("media_content"), I(2), S("media_end"), S("im_end")});

  struct Case {
    const char* name;
    const kimi::KimiRenderer* renderer;
    Message message;
    RenderError error;
  };
  const AudioPointer audio{"a.wav", AudioFormat::kWav, 16000, 16000};
  // K2 rejects images from any author with RenderError::other, while unsupported kinds get
  // unsupported_content_type with the content's debug form in the text.
  const Case cases[] = {
      {"K2 image", &k2, image_msg(AuthorKind::kUser, 56, 28),
       RenderError::other("Kimi K2 does not support images")},
      {"K2 image in a model turn", &k2, image_msg(AuthorKind::kModel, 56, 28),
       RenderError::other("Kimi K2 does not support images")},
      {"K2.5 audio", &k25, msg(AuthorKind::kUser, audio),
       RenderError::unsupported_content_type(
           "Kimi K2.5 cannot render AudioPointer(AudioPointer { location: \"a.wav\", format: "
           "Wav, num_frames: 16000, sample_rate: 16000 }) as visible content")},
      {"K2 thinking effort", &k2, msg(AuthorKind::kSystem, ThinkingEffort{250}),
       RenderError::unsupported_content_type(
           "Kimi K2 cannot render ThinkingEffort(ThinkingEffort { millieffort: 250 }) as "
           "visible content")},
  };
  for (const Case& c : cases) {
    auto failed = c.renderer->render(std::vector{c.message});
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), c.error) << c.name << ": " << failed.error().to_string();
  }
  // Without an attached image tokenizer the span encoder refuses the image.
  kimi::KimiK25Renderer bare(k25.tokenizer(), true, true);
  // Reusing k25's tokenizer makes the missing image tokenizer the only difference from the working
  // render above.
  auto refused = bare.render(std::vector{image_msg(AuthorKind::kUser, 56, 28)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RenderError::unsupported_media_type("image"));
}

TEST(KimiRenderer, GenerationPrefixStopsAndParserStart__model) {
  struct Case {
    KimiModel model;
    std::vector<Unit> prefix;
    Rank thinking_stop;
  };
  // The K2 prefix is the bare assistant header, K2.5 also opens <think>, and K2.5 without thinking
  // closes it at once. K2's thinking stop differs from its general stop, while K2.5's equals it.
  const Case cases[] = {
      {kK2, kAssistant, 163607},
      {kK2Preserve, kAssistant, 163607},
      {kK25, units({kAssistant, {S("<think>")}}), 163586},
      {kK25NoThinking, units({kAssistant, {S("<think>"), S("</think>")}}), 163586},
  };
  for (const Case& c : cases) {
    OSSEL_KIMI_RENDERER_OR_SKIP(renderer, c.model);
    auto prefix = renderer.generation_prefix();
    ASSERT_TRUE(prefix);
    expect_spans(renderer_tok, *prefix, c.prefix, c.model.name);
    EXPECT_EQ(renderer.stop(), StopCondition::token_ids({163586})) << c.model.name;
    // Phase names are matched exactly: "Thinking" gets the general stop, like "answer".
    EXPECT_EQ(renderer.stop_for_phase("thinking"), StopCondition::token_ids({c.thinking_stop}))
        << c.model.name;
    EXPECT_EQ(renderer.stop_for_phase("answer"), StopCondition::token_ids({163586}));
    EXPECT_EQ(renderer.stop_for_phase("Thinking"), StopCondition::token_ids({163586}));
    // Every preset here refuses a thinking effort, and the message ends with its type_path.
    EXPECT_EQ(renderer.render_for_completion_with_effort({}, 0.5).error(),
              RenderError::other(std::string("thinking effort is not supported by ") +
                                 std::string(renderer.type_path())));
  }
  OSSEL_KIMI_RENDERER_OR_SKIP(k2, kK2);
  OSSEL_KIMI_RENDERER_OR_SKIP(k25, kK25);
  // type_path is compared as an exact string for both renderers.
  EXPECT_EQ(k2.type_path(), "ossel_kimi::k2::KimiK2Renderer");
  EXPECT_EQ(k25.type_path(), "ossel_kimi::k2::KimiK25Renderer");
}

TEST(KimiRenderer, TokenizerWithoutMarkers) {
  auto tok = shared_kimi_k2_thinking_tokenizer();
  if (!tok) GTEST_SKIP() << tok.error().message();
  // With im_end hidden from the vocabulary, stop() throws Panic rather than returning an error.
  kimi::KimiK2Renderer no_im_end(
      std::make_shared<HidingTokenizer>(*tok, std::set<std::string, std::less<>>{"im_end"}), true);
  try {
    no_im_end.stop();
    ADD_FAILURE() << "stop did not panic";
  } catch (const Panic& panic) {
    EXPECT_EQ(std::string(panic.what()), "Kimi tokenizer has im_end");
  }
  // With </think> hidden, the thinking stop fails with an encoding error naming the marker, and
  // rendering an answer fails too because its turn writes the think pair.
  kimi::KimiK2Renderer no_think_end(
      std::make_shared<HidingTokenizer>(*tok, std::set<std::string, std::less<>>{"</think>"}),
      true);
  auto thinking = no_think_end.stop_for_phase("thinking");
  ASSERT_FALSE(thinking);
  EXPECT_EQ(thinking.error().kind(), RenderError::Kind::kEncodingError);
  EXPECT_NE(thinking.error().to_string().find("</think>"), std::string::npos);
  // A marker the vocabulary lacks fails the render in the encoder.
  auto rendered = no_think_end.render(std::vector{ans("a")});
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().kind(), RenderError::Kind::kEncodingError);
}

TEST(KimiRenderer, IsTrainable__message) {
  OSSEL_KIMI_RENDERER_OR_SKIP(k2, kK2);
  OSSEL_KIMI_RENDERER_OR_SKIP(k25, kK25);
  struct Case {
    const char* name;
    Message message;
    bool trainable;
  };
  // Across these rows, trainable messages are model-authored, are not end of sampling, and have a
  // missing or positive weight. 1e-50 fails because it rounds to 0 as a 32-bit float, NaN and
  // negative weights fail, and end of sampling fails even at 1.0.
  const Case cases[] = {
      {"model text without metadata", ans("a"), true},
      {"model text of weight 0", ans("a", 0.0), false},
      {"model weight that rounds to 0 in 32 bits", ans("a", 1e-50), false},
      {"NaN weight", ans("a", std::nan("")), false},
      {"negative weight", ans("a", -1.0), false},
      {"end of sampling", end_turn(1.0), false},
      {"user text", usr("a"), false},
      {"model call of weight 2", call_id("f", "c", {}, 2.0), true},
  };
  for (const Case& c : cases) {
    // Both renderers must agree on every row.
    EXPECT_EQ(k2.is_trainable(c.message), c.trainable) << c.name;
    EXPECT_EQ(k25.is_trainable(c.message), c.trainable) << c.name;
  }
}

TEST(KimiRenderer, Sft__model__conversation) {
  OSSEL_KIMI_RENDERER_OR_SKIP(k2, kK2);
  OSSEL_KIMI_RENDERER_OR_SKIP(k25_off, kK25NoThinking);
  // K2 trains nothing when the conversation does not end with the model.
  auto ends_with_user = k2.render_for_sft(std::vector{usr("q"), ans("a"), usr("again")});
  ASSERT_TRUE(ends_with_user);
  EXPECT_TRUE(ends_with_user->empty());
  // An empty conversation also gives no examples.
  auto empty = k2.render_for_sft({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // K2.5 does: the one run before the user message.
  auto k25_examples =
      k25_off.render_for_sft(std::vector{usr("q"), think("r"), ans("a", 2.0), usr("again")});
  ASSERT_TRUE(k25_examples) << k25_examples.error().to_string();
  ASSERT_EQ(k25_examples->size(), 1u);
  // Without thinking support the prefix holds both markers, the action starts with the content,
  // and every action token takes the first message's weight (thinking: 1.0).
  expect_example(k25_off_tok, (*k25_examples)[0],
                 units({user_turn("q"), kAssistant, {S("<think>"), S("</think>")},
                        weighted({T("a"), S("im_end")}, 1.0f)}));

  // K2: a weight-0 model message splits the runs and only the last one trains; the action is
  // scaled by its first message's weight; the closing end marker of weight 0.5 caps im_end.
  auto examples = k2.render_for_sft(
      std::vector{usr("q"), ans("x", 3.0), ans("y", 0.0), ans("z", 2.0), end_turn(0.5)});
  ASSERT_TRUE(examples) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u);
  // In the prompt, x and y, having no product ids, still render as one turn "xy"; z then gets its
  // own assistant header.
  std::vector<Unit> want =
      units({kDefaultSystem, user_turn("q"), kAssistant,
             {S("<think>"), S("</think>"), T("xy"), S("im_end")}, kAssistant,
             weighted({S("<think>"), S("</think>"), T("z")}, 2.0f), {S("im_end", 0.5f)}});
  expect_example(k2_tok, (*examples)[0], want);

  // A model action holding a second turn (another message id) writes that turn's header.
  auto two_turns =
      k2.render_action_for_sft(std::vector{with_id(ans("a"), 1), with_id(ans("b"), 2)});
  ASSERT_TRUE(two_turns);
  // With different product ids the second message starts a new turn, so the action holds a second
  // assistant header; the first has none because the prompt supplies it.
  EXPECT_EQ(*two_turns,
            (std::vector<RenderPiece>{s("<think>"), s("</think>"), t("a"), s("im_end"),
                                      s("im_assistant"), t("assistant"), s("im_middle"),
                                      s("<think>"), s("</think>"), t("b"), s("im_end")}));
  // An empty action renders to no pieces.
  auto none = k2.render_action_for_sft({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(KimiRenderer, SftFailures) {
  OSSEL_KIMI_RENDERER_OR_SKIP(k2, kK2);
  OSSEL_KIMI_RENDERER_OR_SKIP(k25, kK25);
  // An action of a user-authored end marker closing a model run.
  Message user_end = msg(AuthorKind::kUser, ModelEndSampling{});
  // The error names the author kind User; the full supervised render below fails with the same
  // error.
  auto action = k25.render_action_for_sft(std::vector{ans("a"), user_end});
  ASSERT_FALSE(action);
  EXPECT_EQ(action.error(), RenderError::other("Kimi action contains non-model turn User"));
  auto sft = k25.render_for_sft(std::vector{usr("q"), ans("a"), user_end});
  ASSERT_FALSE(sft);
  EXPECT_EQ(sft.error(), RenderError::other("Kimi action contains non-model turn User"));
  // An image in a K2 action fails; in K2.5 its tokens weigh 0.0.
  auto k2_image = k2.render_for_sft(std::vector{usr("q"), image_msg(AuthorKind::kModel, 56, 28)});
  ASSERT_FALSE(k2_image);
  EXPECT_EQ(k2_image.error(), RenderError::other("Kimi K2 does not support images"));
  // The K2.5 action keeps weight 1.0 on the media markers around the image, while the image tokens
  // stay unweighted.
  auto k25_image =
      k25.render_for_sft(std::vector{usr("q"), ans("see"), image_msg(AuthorKind::kModel, 56, 28)});
  ASSERT_TRUE(k25_image) << k25_image.error().to_string();
  ASSERT_EQ(k25_image->size(), 1u);
  expect_example(k25_tok, (*k25_image)[0],
                 units({user_turn("q"), kAssistant, {S("<think>")},
                        weighted({S("</think>"), T("see"), S("media_begin"), T("image"),
                                  S("media_content")},
                                 1.0f),
                        {I(2)}, weighted({S("media_end"), S("im_end")}, 1.0f)}));
  // Validation comes first.
  Message broken = msg(AuthorKind::kModel, InvokeTool::structured({"", {}, {}, "c"}));
  // The empty call name is rejected before any run is split, reported as an encoding error whose
  // text carries the INVALID_ARGUMENT status.
  auto invalid = k2.render_for_sft(std::vector{usr("q"), broken});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), RenderError::Kind::kEncodingError);
  EXPECT_EQ(invalid.error().to_string(),
            "Tokenizer encoding failed: INVALID_ARGUMENT: structured InvokeTool name must not be "
            "empty");
}

TEST(KimiRenderer, NextMessage__model) {
  OSSEL_KIMI_RENDERER_OR_SKIP(k2, kK2);
  OSSEL_KIMI_RENDERER_OR_SKIP(k25, kK25);
  const std::vector<Message> conversation = {usr("q"), ans("a")};
  // The result holds only the tokens the new messages add, followed by the assistant header to
  // sample from.
  auto k2_next = k2.render_next_message(conversation, std::vector{usr("more")});
  ASSERT_TRUE(k2_next) << k2_next.error().to_string();
  expect_spans(k2_tok, *k2_next, units({user_turn("more"), kAssistant}));
  // K2's empty rendering is the default system message, which a new system message replaces.
  auto refused = k2.render_next_message(conversation, std::vector{sys("s")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            RenderError::other(
                "next-message rendering does not begin with the empty-conversation envelope"));
  // K2.5's empty rendering is empty, so a new system message is accepted, and the tail ends with
  // <think> like its generation prefix.
  auto k25_next = k25.render_next_message(conversation, std::vector{sys("s")});
  ASSERT_TRUE(k25_next);
  expect_spans(k25_tok, *k25_next,
               units({{S("im_system"), T("system"), S("im_middle"), T("s"), S("im_end")},
                      kAssistant, {S("<think>")}}));
}

}  // namespace
}  // namespace ossel
