// DeepSeek V3, R1 and V3.1 rendering on the real tokenizers: exact prompts id for id (each
// grammar text encoded on its own), the generation prefix and its rule, both tool-call
// grammars, tool-output grouping, next-message rendering and the refused contents.
#include "ossel/formats/deepseek/deepseek_renderer.h"

#include <gtest/gtest.h>

#include "deepseek_test_util.h"
#include "ossel/base/panic.h"

namespace ossel {
namespace {

using namespace ossel::testing;
using V = DeepSeekVariant;

// Copies the expected units and puts the begin_of_sentence unit in front. Every expectation built
// from render_for_completion goes through this, because a whole prompt starts with that unit.
// Results of render, render_next_message and generation_prefix are compared without it.
std::vector<Unit> with_bos(std::vector<Unit> units) {
  units.insert(units.begin(), S("begin_of_sentence"));
  return units;
}

TEST(DeepSeekRender, EmptyConversationAndPrefix__variant) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  // Each variant's generation prefix. R1 opens a think block and adds a newline. V3.1 chat closes
  // an empty block with </think>. V3.1 thinking only opens one.
  const std::vector<std::pair<V, std::vector<Unit>>> cases = {
      {V::kV3, {S("Assistant")}},
      {V::kR1, {S("Assistant"), S("<think>"), T("\n")}},
      {V::kV31Chat, {S("Assistant"), S("</think>")}},
      {V::kV31Thinking, {S("Assistant"), S("<think>")}},
  };
  for (const auto& [variant, prefix] : cases) {
    OSSEL_DEEPSEEK_RENDERER(r, variant);
    const std::vector<Message> none;
    // Only V3 and R1 append their prefix to an empty conversation. For the V3.1 variants the empty
    // prompt is the begin_of_sentence unit alone, while generation_prefix still returns their
    // prefix.
    const bool prefixed = variant == V::kV3 || variant == V::kR1;
    expect_spans(r_tok, *r.render_for_completion(none),
                 with_bos(prefixed ? prefix : std::vector<Unit>{}), variant_name(variant));
    expect_spans(r_tok, *r.generation_prefix(), prefix, variant_name(variant));
    // Rendering no messages gives no spans at all, not even the begin_of_sentence unit.
    EXPECT_TRUE(r.render(none)->empty());
  }
}

TEST(DeepSeekRender, SystemAndUser__variant) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  // The system text has no role marker of its own. It follows begin_of_sentence directly, and the
  // two variants differ only in what comes after Assistant.
  const std::vector<Message> conversation = {sys("S"), usr("H")};
  {
    OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
    expect_spans(v3_tok, *v3.render_for_completion(conversation),
                 with_bos({T("S"), S("User"), T("H"), S("Assistant")}));
  }
  {
    OSSEL_DEEPSEEK_RENDERER(r1, V::kR1);
    expect_spans(r1_tok, *r1.render_for_completion(conversation),
                 with_bos({T("S"), S("User"), T("H"), S("Assistant"), S("<think>"), T("\n")}));
  }
}

TEST(DeepSeekRender, V3RenderGivesOneSpanPerMessage) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
  // The model text "a" and the user text "b" stay apart: spans are not coalesced, and each
  // text is encoded alone (" x" after "y" would otherwise merge into other tokens).
  const std::vector<Message> conversation = {sys("y"), usr(" x"), ans("a"), end_turn()};
  auto spans = v3.render(conversation);
  ASSERT_TRUE(spans);
  // Three spans: one for the system text, one for the user turn, and one for the model turn with
  // its end token.
  ASSERT_EQ(spans->size(), 3u);
  expect_spans(v3_tok, std::span(*spans).first(1), {T("y")});
  expect_spans(v3_tok, std::span(*spans).subspan(1, 1), {S("User"), T(" x")});
  expect_spans(v3_tok, std::span(*spans).subspan(2, 1),
               {S("Assistant"), T("a"), S("end_of_sentence")});
}

TEST(DeepSeekRender, V31ThinkingTurns) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Thinking);
  // The thinking of the earlier turn is not rendered.
  const std::vector<Message> conversation = {usr("U1"), think("r"), ans("M"), usr("U2")};
  expect_spans(v31_tok, *v31.render_for_completion(conversation),
               with_bos({S("User"), T("U1"), S("Assistant"), S("</think>"), T("M"),
                         S("end_of_sentence"), S("User"), T("U2"), S("Assistant"), S("<think>")}));
}

TEST(DeepSeekRender, V31GathersSystemTexts) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Chat);
  // The system message after the user is not rendered in place. Its text is joined to the first
  // with a blank line, so A and B become "A\n\nB" at the very front.
  const std::vector<Message> conversation = {sys("A"), usr("U"), sys("B")};
  expect_spans(v31_tok, *v31.render_for_completion(conversation),
               with_bos({T("A\n\nB"), S("User"), T("U"), S("Assistant"), S("</think>")}));
  // A system message that holds no text is refused.
  auto refused = v31.render_for_completion(
      std::vector{usr("U"), msg(AuthorKind::kSystem, ToolError{"x"})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RenderError::Kind::kUnsupportedContentType);
}

TEST(DeepSeekRender, ToolOutputsAndThePrefixAfterThem__variant) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  const std::vector<Message> conversation = {usr("q"), call("f", {}), tool("A"), tool("B")};
  // The V3/R1 call grammar, shared by both variants: the word function, the separator, then the
  // name and the arguments in a fenced json block. An empty argument map prints as {}.
  const std::vector<Unit> call_v3 = {S("Assistant"), S("tool_calls_begin"), S("tool_call_begin"),
                                     T("function"), S("tool_sep"), T("f\n```json\n{}\n```"),
                                     S("tool_call_end"), S("tool_calls_end"),
                                     S("end_of_sentence")};
  {
    OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
    std::vector<Unit> want = {S("User"), T("q")};
    want.insert(want.end(), call_v3.begin(), call_v3.end());
    // V3 puts a newline text between consecutive outputs of one group. The R1 expectation below
    // has none.
    want.insert(want.end(), {S("tool_outputs_begin"), S("tool_output_begin"), T("A"),
                             S("tool_output_end"), T("\n"), S("tool_output_begin"), T("B"),
                             S("tool_output_end"), S("tool_outputs_end"), S("Assistant")});
    expect_spans(v3_tok, *v3.render_for_completion(conversation), with_bos(want));
  }
  {
    OSSEL_DEEPSEEK_RENDERER(r1, V::kR1);
    std::vector<Unit> want = {S("User"), T("q")};
    want.insert(want.end(), call_v3.begin(), call_v3.end());
    // Same layout as V3 but without the newline between outputs. The prefix after the group also
    // opens R1's think block.
    want.insert(want.end(), {S("tool_outputs_begin"), S("tool_output_begin"), T("A"),
                             S("tool_output_end"), S("tool_output_begin"), T("B"),
                             S("tool_output_end"), S("tool_outputs_end"), S("Assistant"),
                             S("<think>"), T("\n")});
    expect_spans(r1_tok, *r1.render_for_completion(conversation), with_bos(want));
  }
  for (V variant : {V::kV31Chat, V::kV31Thinking}) {
    OSSEL_DEEPSEEK_RENDERER(v31, variant);
    // No group markers, no separator, and no generation prefix after a tool output.
    expect_spans(v31_tok, *v31.render_for_completion(conversation),
                 with_bos({S("User"), T("q"), S("Assistant"), S("</think>"),
                           S("tool_calls_begin"), S("tool_call_begin"), T("f"), S("tool_sep"),
                           T("{}"), S("tool_call_end"), S("tool_calls_end"),
                           S("end_of_sentence"), S("tool_output_begin"), T("A"),
                           S("tool_output_end"), S("tool_output_begin"), T("B"),
                           S("tool_output_end")}),
                 variant_name(variant));
  }
}

TEST(DeepSeekRender, ThinkingKeptOnlyBesideACall__variant) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  for (V variant : {V::kV3, V::kR1}) {
    OSSEL_DEEPSEEK_RENDERER(r, variant);
    // Only R1's tokenizer has think specials. For V3 the markers and the thinking are encoded as
    // one ordinary text, so one unit stands for the whole block.
    const bool has_think_specials = variant == V::kR1;
    // With a call: the think block follows the turn's Assistant (ordinary text in V3's
    // vocabulary, which has no think specials).
    std::vector<Unit> block = has_think_specials
                                  ? std::vector<Unit>{S("<think>"), T("r"), S("</think>")}
                                  : std::vector<Unit>{T("<think>r</think>")};
    std::vector<Unit> want = {S("User"), T("q"), S("Assistant")};
    want.insert(want.end(), block.begin(), block.end());
    want.insert(want.end(), {S("tool_calls_begin"), S("tool_call_begin"), T("function"),
                             S("tool_sep"), T("f\n```json\n{}\n```"), S("tool_call_end"),
                             S("tool_calls_end"), S("end_of_sentence")});
    expect_spans(r_tok, joined(r.render(std::vector{usr("q"), think("r"), call("f", {})})), want,
                 variant_name(variant));
    // With text only: the thinking is dropped and the text gets its own Assistant.
    expect_spans(r_tok, joined(r.render(std::vector{usr("q"), think("r"), ans("a")})),
                 {S("User"), T("q"), S("Assistant"), T("a"), S("end_of_sentence")},
                 variant_name(variant));
  }
}

TEST(DeepSeekRender, CallArgumentsInBothGrammars__variant) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  // Argument values are JSON text pasted as given: "1" prints as 1, and "\"x\"" as "x". Keys are
  // quoted and joined with ", " and ": ".
  const Message f = call("f", {{"a", "1"}, {"b", "\"x\""}});
  {
    OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
    // In V3 the arguments sit inside the fenced json block after the name. In V3.1 chat they
    // follow the separator bare, and there is no Assistant because no user turn precedes.
    expect_spans(v3_tok, joined(v3.render(std::vector{f})),
                 {S("Assistant"), S("tool_calls_begin"), S("tool_call_begin"), T("function"),
                  S("tool_sep"), T("f\n```json\n{\"a\": 1, \"b\": \"x\"}\n```"),
                  S("tool_call_end"), S("tool_calls_end"), S("end_of_sentence")});
  }
  {
    OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Chat);
    expect_spans(v31_tok, *v31.render(std::vector{f}),
                 {S("tool_calls_begin"), S("tool_call_begin"), T("f"), S("tool_sep"),
                  T("{\"a\": 1, \"b\": \"x\"}"), S("tool_call_end"), S("tool_calls_end"),
                  S("end_of_sentence")});
  }
  // Argument names are JSON strings: quotation marks, backslashes and control characters are
  // escaped; the values stand as given.
  {
    OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Chat);
    expect_spans(v31_tok, *v31.render(std::vector{call("g", {{"q\"\\\n\x01é", "[1, 2]"}})}),
                 {S("tool_calls_begin"), S("tool_call_begin"), T("g"), S("tool_sep"),
                  T("{\"q\\\"\\\\\\n\\u0001é\": [1, 2]}"), S("tool_call_end"),
                  S("tool_calls_end"), S("end_of_sentence")});
  }
}

TEST(DeepSeekRender, ThreeConsecutiveCalls__grammar) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  const std::vector<Message> calls = {usr("q"), call("a", {}), call("b", {}), call("c", {})};
  {
    OSSEL_DEEPSEEK_RENDERER(r1, V::kR1);
    std::vector<Unit> want = {S("User"), T("q"), S("Assistant"), S("tool_calls_begin")};
    // R1 puts a newline text before every call but the first. For a, b and c that makes two
    // newlines, all inside a single calls_begin … calls_end group.
    for (const char* name : {"a", "b", "c"}) {
      if (name[0] != 'a') want.push_back(T("\n"));
      want.insert(want.end(), {S("tool_call_begin"), T("function"), S("tool_sep"),
                               T(std::string(name) + "\n```json\n{}\n```"), S("tool_call_end")});
    }
    want.insert(want.end(), {S("tool_calls_end"), S("end_of_sentence")});
    expect_spans(r1_tok, joined(r1.render(calls)), want);
  }
  {
    OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Thinking);
    // V3.1 thinking closes an empty think block after Assistant. Its calls follow each other with
    // no separator, in the same single group.
    std::vector<Unit> want = {S("User"), T("q"), S("Assistant"), S("</think>"),
                              S("tool_calls_begin")};
    for (const char* name : {"a", "b", "c"}) {
      want.insert(want.end(), {S("tool_call_begin"), T(name), S("tool_sep"), T("{}"),
                               S("tool_call_end")});
    }
    want.insert(want.end(), {S("tool_calls_end"), S("end_of_sentence")});
    expect_spans(v31_tok, *v31.render(calls), want);
  }
}

TEST(DeepSeekRender, V31CallGroupsCountSkippedMessages) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Chat);
  // The thinking between the calls is skipped, but the calls' neighbours are the raw ones: the
  // first call closes a group and the second opens one.
  expect_spans(v31_tok, *v31.render(std::vector{call("a", {}), think("r"), call("b", {})}),
               {S("tool_calls_begin"), S("tool_call_begin"), T("a"), S("tool_sep"), T("{}"),
                S("tool_call_end"), S("tool_calls_end"), S("end_of_sentence"),
                S("tool_calls_begin"), S("tool_call_begin"), T("b"), S("tool_sep"), T("{}"),
                S("tool_call_end"), S("tool_calls_end"), S("end_of_sentence")});
}

TEST(DeepSeekRender, RefusedContents__variant__content) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  // Each content is put after a user message. Every variant must refuse it with the same error
  // kind.
  const std::vector<std::pair<std::string, Message>> refused = {
      {"declaration", declare({spec("f", "{}")})},
      {"image", msg(AuthorKind::kUser, ImagePointer{"a.png", ImageFormat::kPng, 2, 2})},
      {"tool error", msg(AuthorKind::kTool, ToolError{"boom"})},
      {"audio", msg(AuthorKind::kUser, AudioPointer{"a.wav", AudioFormat::kWav, 1, 16000})},
      {"effort", msg(AuthorKind::kSystem, ThinkingEffort{500})},
      // Decided: a call held as raw text is refused instead of rendered as an empty call.
      {"raw call", msg(AuthorKind::kModel, InvokeTool::raw("f()"))},
  };
  for (V variant : kAllVariants) {
    OSSEL_DEEPSEEK_RENDERER(r, variant);
    for (const auto& [name, message] : refused) {
      const std::string label = variant_name(variant) + " " + name;
      auto result = r.render_for_completion(std::vector{usr("q"), message});
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error().kind(), RenderError::Kind::kUnsupportedContentType) << label;
      // The payload must start with the content's own variant name followed by an opening
      // parenthesis. What follows the parenthesis is not checked.
      const std::string start =
          "unsupported content type: " + std::string(message.content->variant_name()) + "(";
      EXPECT_TRUE(result.error().payload().starts_with(start))
          << label << ": " << result.error().payload();
    }
    // A raw call in a training action is refused too.
    auto sft = r.render_for_sft(
        std::vector{usr("q"), msg(AuthorKind::kModel, InvokeTool::raw("f()"))});
    ASSERT_FALSE(sft) << variant_name(variant);
    EXPECT_EQ(sft.error().kind(), RenderError::Kind::kUnsupportedContentType);
  }
}

TEST(DeepSeekRender, NextMessageRendersTheNewMessagesAlone__variant) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  const std::vector<Message> conversation = {usr("q"), call("f", {}), tool("A")};
  const std::vector<Message> more = {tool("B")};
  {
    // The earlier output's group is already closed in the context. The new output therefore opens
    // and closes a group of its own and ends with the V3 generation prefix.
    OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
    // A new tool-output group opens: the new message is the first of its own list.
    expect_spans(v3_tok, *v3.render_next_message(conversation, more),
                 {S("tool_outputs_begin"), S("tool_output_begin"), T("B"), S("tool_output_end"),
                  S("tool_outputs_end"), S("Assistant")});
  }
  {
    OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Thinking);
    // V3.1 writes the output bare with no prefix, matching the tool-output layout of the whole
    // prompt above.
    expect_spans(v31_tok, *v31.render_next_message(conversation, more),
                 {S("tool_output_begin"), T("B"), S("tool_output_end")});
    // The prefix rule reads both lists: a user message among the new ones ends with the prefix,
    // and an empty new list after a user message too.
    expect_spans(v31_tok, *v31.render_next_message(conversation, std::vector{usr("u")}),
                 {S("User"), T("u"), S("Assistant"), S("<think>")});
    // No new messages, but the last earlier message before the system one is a user message, so
    // only the prefix is rendered.
    expect_spans(v31_tok, *v31.render_next_message(std::vector{usr("u"), sys("s")}, {}),
                 {S("Assistant"), S("<think>")});
  }
  {
    // Both lists are validated.
    OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
    // A call with an empty name fails to encode. Placing it in the earlier list shows that the
    // context is validated, not only the new messages.
    Message bad = call("", {});
    auto refused = v3.render_next_message(std::vector{bad}, more);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), RenderError::Kind::kEncodingError);
  }
}

TEST(DeepSeekRender, EffortIsRefused) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
  // Any effort value is refused for this renderer, before any rendering. The message names the
  // renderer's type.
  auto result = v3.render_for_completion_with_effort(std::vector{usr("q")}, 0.5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "thinking effort is not supported by ossel_deepseek::renderer::DeepSeekRenderer");
}

TEST(DeepSeekRender, TokenizerWithoutEndOfSentence) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  auto tok = shared_deepseek_r1_tokenizer();
  ASSERT_TRUE(tok);
  // HidingTokenizer presents the R1 tokenizer without end_of_sentence, so the renderer is built on
  // a vocabulary that lacks its stop token.
  DeepSeekRenderer renderer(
      std::make_shared<HidingTokenizer>(*tok,
                                        std::set<std::string, std::less<>>{"end_of_sentence"}),
      V::kR1);
  // stop reports a missing stop token by throwing Panic. The catch checks its text, and returning
  // normally counts as a failure.
  try {
    renderer.stop();
    ADD_FAILURE() << "stop did not panic";
  } catch (const Panic& panic) {
    EXPECT_EQ(std::string(panic.what()),
              "DeepSeek tokenizer has an EOS token: SpecialTokenNotFound(\"end_of_sentence\")");
  }
  // Building a parser needs the same token. Here the failure comes back as an encoding error value
  // instead of a panic.
  auto parser = renderer.create_parser();
  ASSERT_FALSE(parser);
  EXPECT_EQ(parser.error().kind(), RenderError::Kind::kEncodingError);
  EXPECT_EQ(parser.error().payload(), "ParseError: Special token not found: end_of_sentence");
  // Rendering a model answer needs the token too: an encoding error, not a crash.
  auto rendered = renderer.render(std::vector{ans("a")});
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().kind(), RenderError::Kind::kEncodingError);
}

}  // namespace
}  // namespace ossel
