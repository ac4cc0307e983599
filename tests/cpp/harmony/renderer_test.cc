// The Harmony renderer on the real tokenizer: prompts id for id (system and developer messages,
// user turns, tool results, assistant segments and which analysis stays), the turn building
// rules and their errors, the model-class constructor and the ChatRenderer slots.
#include <gtest/gtest.h>

#include "harmony_test_util.h"
#include "ossel/base/debug_text.h"
#include "ossel/base/panic.h"

namespace ossel {
namespace {

using namespace ossel::testing;
using harmony::GptOssRenderer;
using harmony::ReasoningEffort;

// Expected units of whole Harmony messages.
std::vector<Unit> message_units(const std::string& header, const std::string& body,
                                const std::string& close = "end") {
  // A whole message is: start, header text, message marker, body text, closing special token. The
  // close defaults to "end"; tool calls pass "call".
  return {S("start"), T(header), S("message"), T(body), S(close)};
}
// A segment adds a channel marker and the channel text between the header and the message marker.
std::vector<Unit> segment_units(const std::string& header, const std::string& channel,
                                const std::string& body, const std::string& close = "end") {
  return {S("start"), T(header), S("channel"), T(channel), S("message"), T(body), S(close)};
}
// Concatenates the unit lists in the order given.
std::vector<Unit> join(std::initializer_list<std::vector<Unit>> parts) {
  std::vector<Unit> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The system text depends on the effort and on whether tools are declared. The defaults match a
// low-effort renderer with no tools.
std::vector<Unit> system_units(bool tools = false, std::string_view effort = "low") {
  return message_units("system", harmony_system_text(effort, tools));
}

// The expected rendering of this spec is kWeatherNamespace. The description becomes a // line
// above a type whose parameter object lists the city property as `city: string`.
const ToolSpecJson kWeather = spec("get_weather",
                                   R"({"type":"object","properties":{"city":{"type":"string"}},
                                       "required":["city"]})",
                                   "Current weather.");
const std::string kWeatherNamespace =
    "## functions\n\nnamespace functions {\n\n// Current weather.\ntype get_weather = (_: {\n"
    "city: string,\n}) => any;\n\n} // namespace functions";

// An ASSERT inside a helper only returns from the helper. The calling test goes on to its next
// check, with the failure recorded under the label.
void expect_render(const GptOssRenderer& renderer, const std::vector<Message>& messages,
                   const std::vector<Unit>& units, const std::string& label = "") {
  auto spans = renderer.render(messages);
  ASSERT_TRUE(spans) << label << ": " << spans.error().to_string();
  expect_spans(*renderer.tokenizer(), *spans, units, label);
}

// Returns the error text. If rendering unexpectedly succeeds, it records a failure and returns an
// empty string, which no expected text equals.
std::string render_error(const GptOssRenderer& renderer, const std::vector<Message>& messages) {
  auto spans = renderer.render(messages);
  EXPECT_FALSE(spans);
  return spans ? std::string() : spans.error().to_string();
}

TEST(HarmonyRenderer, SystemAndDeveloperMessages__instructions__tools) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kLow);
  // Even an empty conversation renders the system message.
  expect_render(r, {}, system_units(), "empty conversation");
  // Instructions render as "# Instructions\n\n", then the text unchanged, then "\n\n". For
  // example, "Be brief.  " keeps its two trailing blanks.
  expect_render(r, {sys("Be brief.  "), usr("hi")},
                join({system_units(), message_units("developer", "# Instructions\n\nBe brief.  \n\n"),
                      message_units("user", "hi")}),
                "instructions without tools keep their blanks and end in a blank line");
  // A user-authored declaration placed after the user turn still puts its tools in the developer
  // message ahead of that turn. It also switches the system text to its tools form.
  expect_render(r, {usr("hi"), declare({kWeather}, AuthorKind::kUser)},
                join({system_units(true), message_units("developer", "# Tools\n\n" + kWeatherNamespace),
                      message_units("user", "hi")}),
                "a late declaration still opens the conversation");
  // The two system messages "A" and "B" join as "AB", ahead of the tools section. A declaration
  // before them does not count as a first message, so the system messages are not rejected as
  // late.
  expect_render(r, {declare({kWeather}), sys("A"), sys("B"), usr("hi")},
                join({system_units(true),
                      message_units("developer", "# Instructions\n\nAB\n\n# Tools\n\n" +
                                                     kWeatherNamespace),
                      message_units("user", "hi")}),
                "a declaration before the system message does not make it second");
  // Empty instructions add nothing, so the developer message is left out entirely.
  expect_render(r, {sys(""), usr("hi")}, join({system_units(), message_units("user", "hi")}),
                "empty instructions give no developer message");
}

TEST(HarmonyRenderer, EffortDateAndIdentityInTheSystemMessage) {
  SharedTokenizer tokenizer = harmony_tokenizer();
  if (!tokenizer) GTEST_SKIP() << "o200k_base.tiktoken is not in the vocabulary folder";
  // A blank date of three spaces is kept verbatim after "Current date:". The empty fourth argument
  // leaves the text before the first newline empty.
  auto high = GptOssRenderer::create(tokenizer, ReasoningEffort::kHigh, "   ", "");
  ASSERT_TRUE(high);
  expect_render(*high, {},
                message_units("system",
                              "\nKnowledge cutoff: 2024-06\nCurrent date:    \n\nReasoning: high\n\n"
                              "# Valid channels: analysis, commentary, final. Channel must be "
                              "included for every message."));
  // With a nullopt date, the renderer takes today's local date, a 10-character string.
  auto today = GptOssRenderer::create(tokenizer, ReasoningEffort::kMedium, std::nullopt, "Me");
  ASSERT_TRUE(today);
  EXPECT_EQ(today->current_date(), harmony::today_local_date());
  EXPECT_EQ(today->current_date().size(), 10u);
  // An empty date is refused, although the all-blank date above is accepted.
  auto empty = GptOssRenderer::create(tokenizer, ReasoningEffort::kLow, "", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), RenderError::other("Harmony current_date must not be empty"));

  // The model classes' path reads the effort first: its error wins over the date's.
  auto both = harmony::make_model_renderer(tokenizer, "max", "", std::nullopt);
  // Both the effort "max" and the date "" are invalid here, but only the effort error is reported.
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(),
            "Harmony reasoning effort must be low, medium, or high; got \"max\"");

  // Each of the three effort names parses to its enum value, and as_str gives the same text back.
  for (auto [text, effort] : {std::pair{"low", ReasoningEffort::kLow},
                              std::pair{"medium", ReasoningEffort::kMedium},
                              std::pair{"high", ReasoningEffort::kHigh}}) {
    EXPECT_EQ(harmony::parse_harmony_reasoning_effort(text), effort);
    EXPECT_EQ(harmony::as_str(effort), text);
  }
  // Parsing is exact: a different case, a leading blank and the empty string are all refused. The
  // error quotes the input through debug_text::quoted, so the embedded quote and newline in the
  // last case appear escaped.
  for (std::string_view refused : {"max", "Low", " low", "", "hi\"gh\n"}) {
    auto effort = harmony::parse_harmony_reasoning_effort(refused);
    ASSERT_FALSE(effort);
    EXPECT_EQ(effort.error(),
              RenderError::other("Harmony reasoning effort must be low, medium, or high; got " +
                                 debug_text::quoted(refused)));
  }
}

TEST(HarmonyRenderer, UserTurnsAndToolResults) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kLow);
  // Consecutive user messages merge into one user message. A user-authored ToolError adds its
  // text, so "a", "b" and "!" give "ab!".
  expect_render(r, {usr("a"), usr("b"), msg(AuthorKind::kUser, ToolError{"!"})},
                join({system_units(), message_units("user", "ab!")}), "users join");
  expect_render(
      r,
      {usr("q"), call("get_weather", {{"city", "\"Paris\""}}),
       tool_result("say \"hi\"\nthen ü\x01"), tool_result("x", std::string("named"))},
      join({system_units(), message_units("user", "q"),
            segment_units("assistant to=functions.get_weather", "commentary json",
                          "{\"city\": \"Paris\"}", "call"),
            segment_units("functions.get_weather to=assistant", "commentary",
                          "\"say \\\"hi\\\"\\nthen ü\\u0001\""),
            segment_units("functions.named to=assistant", "commentary", "\"x\"")}),
      "each tool message is its own turn, named by fallback or by author");
}

TEST(HarmonyRenderer, ToolResultNames__how__resolved) {
  // A result with an id takes the name of the latest call with that id. In the last case below,
  // the result without an id falls back to c, the only tool called in the latest calling group.
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kLow);
  const std::string unresolved = "Harmony tool result has no resolvable tool name";
  // Two different tools called: no fallback.
  EXPECT_EQ(render_error(r, {usr("q"), call("a", {}), call("b", {}), tool_result("1")}), unresolved);
  // An id that matches no call fails even with a fallback name.
  EXPECT_EQ(render_error(r, {usr("q"), call("a", {}), tool_result("1", std::nullopt, "id9")}),
            unresolved);
  // A model group without calls clears the fallback.
  EXPECT_EQ(render_error(r, {call("a", {}), ans("x", 1.0), usr("u"), ans("y"), tool_result("1")}),
            unresolved);
  // Ids map to their call's name, across turns; a later call with the same id replaces it.
  expect_render(r,
                {usr("q"), call_with_id("a", {}, "id1"), call_with_id("b", {}, "id2"),
                 tool_result("1", std::nullopt, "id1"), tool_result("2", std::nullopt, "id2"),
                 call_with_id("c", {}, "id1"), tool_result("3", std::nullopt, "id1"),
                 tool_result("4")},
                join({system_units(), message_units("user", "q"),
                      segment_units("assistant to=functions.a", "commentary json", "{}", "call"),
                      segment_units("assistant to=functions.b", "commentary json", "{}", "call"),
                      segment_units("functions.a to=assistant", "commentary", "\"1\""),
                      segment_units("functions.b to=assistant", "commentary", "\"2\""),
                      segment_units("assistant to=functions.c", "commentary json", "{}", "call"),
                      segment_units("functions.c to=assistant", "commentary", "\"3\""),
                      segment_units("functions.c to=assistant", "commentary", "\"4\"")}));
}

// Thinking survives only in calling turns that come after the last tool-less assistant turn.
// Finished answers in history keep just their final text.
TEST(HarmonyRenderer, AssistantSegmentsAndKeptAnalysis) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kLow);
  // History turns: thinking dropped, an empty final for a turn without text.
  expect_render(r, {usr("q"), think("t"), ans("a"), usr("q2"), think("only"), usr("q3")},
                join({system_units(), message_units("user", "q"),
                      segment_units("assistant", "final", "a"), message_units("user", "q2"),
                      segment_units("assistant", "final", ""), message_units("user", "q3")}));
  // A calling turn: text around the call on commentary; its thinking kept when it comes after
  // the last tool-less turn, dropped before it.
  const std::vector<Message> calls = {
      usr("q"), think("t1"), ans("before"), call("f", {{"b", "1"}, {"a", "[1,{\"k\":2}]"}}),
      ans("after"), tool_result("r"), think("t2"), ans("final"), usr("q2"),
      think("t3"), think("+"), call("f", {}), tool_result("r2")};
  // "before" and "after" go on commentary because their turn has a call. The arguments keep their
  // given order, b then a. t1 and t2 are dropped because they lie at or before the last tool-less
  // turn ("final"). "t3" and "+" join into one "t3+" analysis segment.
  expect_render(
      r, calls,
      join({system_units(), message_units("user", "q"),
            segment_units("assistant", "commentary", "before"),
            segment_units("assistant to=functions.f", "commentary json",
                          "{\"b\": 1, \"a\": [1, {\"k\": 2}]}", "call"),
            segment_units("assistant", "commentary", "after"),
            segment_units("functions.f to=assistant", "commentary", "\"r\""),
            segment_units("assistant", "final", "final"), message_units("user", "q2"),
            segment_units("assistant", "analysis", "t3+"),
            segment_units("assistant to=functions.f", "commentary json", "{}", "call"),
            segment_units("functions.f to=assistant", "commentary", "\"r2\"")}));
  // Without any tool-less turn every calling turn keeps its thinking.
  expect_render(r, {usr("q"), think("t"), call("f", {}), tool_result("r")},
                join({system_units(), message_units("user", "q"),
                      segment_units("assistant", "analysis", "t"),
                      segment_units("assistant to=functions.f", "commentary json", "{}", "call"),
                      segment_units("functions.f to=assistant", "commentary", "\"r\"")}));
}

TEST(HarmonyRenderer, ToolArguments__value__json) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kLow);
  const std::vector<std::pair<std::vector<ToolArg>, std::string>> cases = {
      {{{"b", "2"}, {"a", "\"x\""}}, R"({"b": 2, "a": "x"})"},
      {{{"a", "1"}, {"b", "2"}, {"a", "3"}}, R"({"a": 3, "b": 2})"},
      {{{"n", "123456789012345678901234567890"}, {"f", " 1.50 "}}, R"({"n": 123456789012345678901234567890, "f": 1.5})"},
      {{{"s", R"("a,b:c \u00e9 \/ \n")"}}, "{\"s\": \"a,b:c é / \\n\"}"},
      {{{"o", R"({"z": null, "y": [true]})"}}, R"({"o": {"z": null, "y": [true]}})"},
  };
  for (const auto& [args, arguments] : cases) {
    expect_render(r, {call("f", args), tool_result("r")},
                  join({system_units(),
                        segment_units("assistant to=functions.f", "commentary json", arguments,
                                      "call"),
                        segment_units("functions.f to=assistant", "commentary", "\"r\"")}),
                  arguments);
  }
  // A bare word, an empty value and 130 nested arrays must each fail as a JSON error rather than
  // render.
  std::string deep = std::string(130, '[') + std::string(130, ']');
  for (const std::string& bad : {std::string("bare"), std::string(""), deep}) {
    auto spans = r.render(std::vector<Message>{call("f", {{"a", bad}})});
    ASSERT_FALSE(spans) << bad;
    EXPECT_EQ(spans.error().kind(), RenderError::Kind::kJsonError) << bad;
  }
}

TEST(HarmonyRenderer, ContentErrors__content__text) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kLow);
  // Each case pairs a conversation with its exact error text. The text names the content kind, its
  // debug form, and the place it may not go: a model turn, user text, system instructions, or a
  // tool result.
  const std::vector<std::pair<std::vector<Message>, std::string>> cases = {
      {{usr("u"), sys("late")}, "Harmony takes a system message only as the first message"},
      {{msg(AuthorKind::kModel, InvokeTool::raw("f()"))},
       "Unsupported content type: Harmony cannot render text-form tool call \"\""},
      {{msg(AuthorKind::kModel, ToolError{"e"})},
       "Unsupported content type: Harmony cannot render ToolError(ToolError { text: \"e\" }) in "
       "a model turn"},
      {{msg(AuthorKind::kModel, ThinkingEffort{500})},
       "Unsupported content type: Harmony cannot render ThinkingEffort(ThinkingEffort { "
       "millieffort: 500 }) in a model turn"},
      {{usr("a"), msg(AuthorKind::kUser, Thinking{"t"})},
       "Unsupported content type: Harmony cannot render Thinking(Thinking { text: \"t\" }) as "
       "user text"},
      {{msg(AuthorKind::kSystem, ModelEndSampling{})},
       "Unsupported content type: Harmony cannot render ModelEndSampling(ModelEndSampling) as "
       "system instructions"},
      {{call("f", {}), msg(AuthorKind::kTool, ModelEndSampling{})},
       "Unsupported content type: Harmony cannot render ModelEndSampling(ModelEndSampling) as "
       "tool result"},
  };
  // render_error also records a failure if a case unexpectedly renders.
  for (const auto& [messages, text] : cases) EXPECT_EQ(render_error(r, messages), text);
}

TEST(HarmonyRenderer, Slots) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kLow);
  // stop() looks up special tokens when called; MissingStopTokenPanics below shows that it panics
  // if "call" is absent.
  EXPECT_EQ(r.stop(), StopCondition::token_ids({200002, 200012, 199999}));
  // The generation prefix is start followed by "assistant", the same tail that
  // render_for_completion appends after the conversation.
  auto prefix = r.generation_prefix();
  ASSERT_TRUE(prefix);
  expect_spans(r_tok, *prefix, {S("start"), T("assistant")});
  auto completion = r.render_for_completion(std::vector<Message>{usr("hi")});
  ASSERT_TRUE(completion);
  expect_spans(r_tok, *completion,
               join({system_units(), message_units("user", "hi"), {S("start"), T("assistant")}}));
  // Any thinking effort is refused, and the error names the renderer's type path.
  auto effort = r.render_for_completion_with_effort({}, 0.5);
  ASSERT_FALSE(effort);
  EXPECT_EQ(effort.error().to_string(),
            "thinking effort is not supported by ossel_harmony::renderer::GptOssRenderer");
  // The next-message envelope has no tools rule, so declared tools never match it.
  auto next = r.render_next_message({}, std::vector<Message>{usr("hi")});
  ASSERT_TRUE(next);
  expect_spans(r_tok, *next, join({message_units("user", "hi"), {S("start"), T("assistant")}}));
  // A declaration changes the system text to its tools form, so the conversation no longer starts
  // with the empty-conversation envelope, and the call fails.
  auto with_tools = r.render_next_message({}, std::vector<Message>{declare({kWeather}), usr("hi")});
  ASSERT_FALSE(with_tools);
  EXPECT_EQ(with_tools.error().to_string(),
            "next-message rendering does not begin with the empty-conversation envelope");

  // Only the model answer at the default weight is trainable. End-of-turn messages are not
  // trainable even at weight 1.0, nor are answers weighted 0.0 or 1e-50, nor user messages.
  EXPECT_TRUE(r.is_trainable(ans("a")));
  EXPECT_FALSE(r.is_trainable(end_turn(1.0)));
  EXPECT_FALSE(r.is_trainable(end_turn()));
  EXPECT_FALSE(r.is_trainable(ans("a", 0.0)));
  EXPECT_FALSE(r.is_trainable(ans("a", 1e-50)));
  EXPECT_FALSE(r.is_trainable(usr("u")));
  EXPECT_EQ(r.type_path(), "ossel_harmony::renderer::GptOssRenderer");

  // A render error returns nothing partial, and a validation error comes first.
  auto invalid = r.render_for_completion(std::vector<Message>{usr("u"), call("", {})});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), RenderError::Kind::kEncodingError);
}

TEST(HarmonyRenderer, MissingStopTokenPanics) {
  SharedTokenizer tokenizer = harmony_tokenizer();
  if (!tokenizer) GTEST_SKIP() << "o200k_base.tiktoken is not in the vocabulary folder";
  // The wrapper hides the "call" special token. Creating the renderer still succeeds; the missing
  // token only shows when stop() looks it up.
  auto hiding = std::make_shared<HidingTokenizer>(tokenizer, std::set<std::string, std::less<>>{"call"});
  auto r = GptOssRenderer::create(hiding, ReasoningEffort::kLow, "d", std::nullopt);
  ASSERT_TRUE(r);
  // stop() has no error result, so the missing token surfaces as a Panic exception. The test
  // catches it and checks the exact message.
  try {
    (void)r->stop();
    FAIL() << "stop did not panic";
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(), "Harmony token exists: SpecialTokenNotFound(\"call\")");
  }
}

}  // namespace
}  // namespace ossel
