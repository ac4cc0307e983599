// Qwen-family conversation rendering on the real tokenizers: exact prompts (id for id, with
// the encode boundaries each flavor makes), turns and their separators, the generation
// prefix, next-message rendering, stop, parser priming and the failures.
#include "ossel/formats/qwen/qwen_renderer.h"

#include <gtest/gtest.h>

#include "ossel/base/panic.h"
#include "ossel/formats/qwen/qwen_format.h"
#include "render_test_util.h"

namespace ossel::qwen {
namespace {

using namespace ossel::testing;
using M = QwenThinkingMode;


std::string text_of(const RenderResult<std::vector<Span>>& spans, const ChatTokenizer& tok) {
  EXPECT_TRUE(spans) << spans.error().to_string();
  return spans ? show(tok, ids_of(*spans)) : "";
}

// What a case renders.
enum class Operation { kRender, kCompletion, kPrefix, kNextMessage };

struct PromptCase {
  const char* name;
  QwenOptions options;
  Operation operation;
  std::vector<Message> messages;  // kNextMessage: the new messages after {usr("q"), ans("a")}
  std::vector<Unit> want;         // compared id for id, or...
  std::string want_text = "";     // ...compared decoded (show), when `want` is empty
};

RenderResult<std::vector<Span>> run(const QwenRenderer& renderer, const PromptCase& c) {
  switch (c.operation) {
    case Operation::kRender:
      return renderer.render(c.messages);
    case Operation::kCompletion:
      return renderer.render_for_completion(c.messages);
    case Operation::kPrefix:
      return renderer.generation_prefix();
    case Operation::kNextMessage:
      return renderer.render_next_message(std::vector{usr("q"), ans("a")}, c.messages);
  }
  return renderer.render(c.messages);
}

// Exact prompts per flavor, options and operation, on the model classes' renderers.
TEST(QwenRender, Prompt__flavor__operation) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  const auto qwen3 = qwen3_options(true, true, false, false);
  const auto nemo = nemotron3_options(true, false, std::nullopt, true);
  const std::vector<Message> none;
  const PromptCase cases[] = {
      // One user message: Qwen35 trims it and encodes the role line with it; Qwen3 keeps it
      // untrimmed and encodes the role line apart.
      {"qwen35 one user message", qwen35_options(true, true), Operation::kCompletion,
       {usr(" U ")},
       {S("im_start"), T("user\nU"), S("im_end"), T("\n"), S("im_start"), T("assistant\n"),
        S("<think>"), T("\n")}},
      {"qwen3 one user message", qwen3, Operation::kCompletion, {usr(" U ")},
       {S("im_start"), T("user\n"), T(" U "), S("im_end"), T("\n"), S("im_start"),
        T("assistant\n")}},
      // The empty conversation.
      {"qwen3 empty render", qwen3, Operation::kRender, none, {}},
      {"qwen3 empty completion", qwen3, Operation::kCompletion, none,
       {S("im_start"), T("assistant\n")}},
      {"qwen3 prefix", qwen3, Operation::kPrefix, none, {S("im_start"), T("assistant\n")}},
      {"qwen35 prefilled empty render", qwen35_options(true, false), Operation::kRender, none,
       {}},
      {"qwen35 prefilled empty completion", qwen35_options(true, false), Operation::kCompletion,
       none,
       {S("im_start"), T("assistant\n"), S("<think>"), T("\n\n"), S("</think>"), T("\n\n")}},
      {"nemotron empty render", nemo, Operation::kRender, none,
       {S("im_start"), T("system\n"), S("im_end")}},
      {"nemotron empty completion", nemo, Operation::kCompletion, none,
       {S("im_start"), T("system\n"), S("im_end"), T("\n"), S("im_start"), T("assistant\n"),
        S("<think>"), T("\n")}},
      {"ultra empty render", nemotron3_options(true, true, std::nullopt, true),
       Operation::kRender, none, {S("im_start"), T("system\n"), S("im_end")}},
      {"ultra empty completion", nemotron3_options(true, true, std::nullopt, true),
       Operation::kCompletion, none,
       {S("im_start"), T("system\n"), S("im_end"), T("\n"), S("im_start"), T("assistant\n"),
        S("<think>"), T("\n")}},
      {"nemotron prefilled prefix", nemotron3_options(true, false, std::nullopt, false),
       Operation::kPrefix, none, {S("im_start"), T("assistant\n"), S("<think>"), S("</think>")}},
      // Tool results: each in its block, "\n" between them (Qwen) or after each (Nemotron);
      // Custom writes the markers as text.
      {"qwen3 tool results", qwen3, Operation::kRender, {tool("A"), tool("B")},
       {S("im_start"), T("user\n"), S("<tool_response>"), T("\nA\n"), S("</tool_response>"),
        T("\n"), S("<tool_response>"), T("\nB\n"), S("</tool_response>"), S("im_end")}},
      {"nemotron tool results", nemo, Operation::kRender, {tool("A"), tool("B")},
       {S("im_start"), T("system\n"), S("im_end"), T("\n"), S("im_start"), T("user\n"),
        S("<tool_response>"), T("\nA\n"), S("</tool_response>"), T("\n"),
        S("<tool_response>"), T("\nB\n"), S("</tool_response>"), T("\n"), S("im_end")}},
      {"custom tool result", QwenOptions{QwenFlavor::custom(std::nullopt), M::kHybrid, true},
       Operation::kRender, {tool("A")},
       {S("im_start"), T("user\n<tool_response>\nA\n</tool_response>"), S("im_end")}},
      // The effort texts: Nemotron closes the last user turn with it, Qwen38 leads the system
      // message with it.
      {"nemotron effort ends the last user turn", nemotron3_options(true, false, "low", true),
       Operation::kCompletion, {usr("a"), ans("b"), usr("c")}, {},
       "[im_start]system\n[im_end]\n[im_start]user\na[im_end]\n"
       "[im_start]assistant\n[<think>][</think>]b[im_end]\n"
       "[im_start]user\nc\n\n{reasoning effort: low}[im_end]\n"
       "[im_start]assistant\n[<think>]\n"},
      {"qwen38 effort in the system message", qwen38_options("xhigh", true, false),
       Operation::kCompletion, {sys("  Be brief.  "), usr("hi")}, {},
       "[im_start]system\n" + std::string(kQwen38EffortXhigh) +
           "\n\nBe brief.[im_end]\n[im_start]user\nhi[im_end]\n"
           "[im_start]assistant\n[<think>]\n"},
      // ModelEndSampling closes a turn: both model turns follow the last user turn and are
      // current, each with an empty think block; a turn that starts with it is not rendered.
      {"qwen3 end sampling closes a turn", qwen3, Operation::kRender,
       {usr("q"), ans("A"), end_turn(), ans("B"), end_turn()}, {},
       "[im_start]user\nq[im_end]\n"
       "[im_start]assistant\n[<think>]\n\n[</think>]\n\nA[im_end]\n"
       "[im_start]assistant\n[<think>]\n\n[</think>]\n\nB[im_end]"},
      {"qwen3 turn of end sampling alone", qwen3, Operation::kRender, {usr("q"), end_turn()},
       {}, "[im_start]user\nq[im_end]"},
      // Next messages are rendered alone and not prepared, after "\n".
      {"qwen35 no next message", qwen35_options(true, true), Operation::kNextMessage, none,
       {T("\n"), S("im_start"), T("assistant\n"), S("<think>"), T("\n")}},
      {"nemotron next tool result", nemo, Operation::kNextMessage, {tool("r")},
       {T("\n"), S("im_start"), T("user\n"), S("<tool_response>"), T("\nr\n"),
        S("</tool_response>"), T("\n"), S("im_end"), T("\n"), S("im_start"), T("assistant\n"),
        S("<think>"), T("\n")}},
  };
  for (const PromptCase& c : cases) {
    const QwenRenderer renderer = model_renderer(c.options);
    const ChatTokenizer& tok = *renderer.tokenizer();
    RenderResult<std::vector<Span>> got = run(renderer, c);
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    if (c.want.empty() && !c.want_text.empty()) {
      EXPECT_EQ(show(tok, ids_of(*got)), c.want_text) << c.name;
    } else {
      expect_spans(tok, *got, c.want, c.name);
    }
  }
}

// The blank lines around a tools prompt in a system turn, by flavor and order: before the
// prompt after other content always, after it only for Qwen38; markers as text for Qwen35.
TEST(QwenRender, DeclarationSeparators__flavor__order) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  const ToolSpecJson f = spec("f", "{}");
  const std::vector<Message> text_first = {sys("S"), declare({f})};
  const std::vector<Message> declaration_first = {declare({f}), sys("S")};
  struct Case {
    const char* name;
    QwenOptions options;
    std::vector<Message> messages;
    std::string starts_with;
    std::string ends_with;
    std::string contains;
  };
  const Case cases[] = {
      {"qwen35 text first", qwen35_options(true, true), text_first,
       "[im_start]system\nS\n\n# Tools\n\nYou have access", "</IMPORTANT>[im_end]",
       "\n\n<tool_call>\n<function=example_function_name>"},
      {"qwen35 declaration first", qwen35_options(true, true), declaration_first,
       "[im_start]system\n# Tools", "</IMPORTANT>S[im_end]", ""},
      {"qwen38 declaration first", qwen38_options("medium", true, false), declaration_first,
       "[im_start]system\n# Tools", "</IMPORTANT>\n\nS[im_end]",
       "\n\n[<tool_call>]\n<function=example_function_name>"},
  };
  for (const Case& c : cases) {
    const QwenRenderer renderer = model_renderer(c.options);
    const std::string prompt = text_of(renderer.render(c.messages), *renderer.tokenizer());
    EXPECT_TRUE(prompt.starts_with(c.starts_with)) << c.name << ": " << prompt;
    EXPECT_TRUE(prompt.ends_with(c.ends_with)) << c.name << ": " << prompt;
    EXPECT_NE(prompt.find(c.contains), std::string::npos) << c.name << ": " << prompt;
  }
}

// Turns group by author kind: a declaration authored by the user merges into the system turn
// and fails there; two user messages with different names stay in one turn.
TEST(QwenRender, TurnsGroupByAuthorKind) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(qwen3, qwen3_options(true, true, false, false), false);
  const std::vector<Message> mixed = {sys("S"), declare({spec("f", "{}")}, AuthorKind::kUser)};
  auto rendered = qwen3.render(mixed);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error(),
            RenderError::other("a Qwen turn cannot contain multiple author kinds"));
  Message a = usr("a"), b = usr("b");
  a.author.name = "x";
  b.author.name = "y";
  expect_spans(qwen3_tok, *qwen3.render(std::vector{a, b}),
               {S("im_start"), T("user\n"), T("ab"), S("im_end")});
}

// The earlier conversation of a next message is validated.
TEST(QwenRender, NextMessageValidatesTheConversation) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(qwen35, qwen35_options(true, true), false);
  const std::vector<Message> broken = {
      msg(AuthorKind::kModel, InvokeTool::structured(StructuredToolCall{"", {}, {}, {}}))};
  auto refused = qwen35.render_next_message(broken, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Tokenizer encoding failed: INVALID_ARGUMENT: structured InvokeTool name must not be "
            "empty");
}

TEST(QwenRender, Qwen3PrefilledWithoutUserTurn) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(qwen3, qwen3_options(true, true, true, false), false);
  const std::string message =
      "thinking is disabled for this renderer, but a produced turn with no user message cannot "
      "be framed consistently";
  auto refused = qwen3.render_for_completion(std::vector{sys("s"), ans("a")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RenderError::other(message));
  auto sft = qwen3.render_for_sft(std::vector{sys("s"), ans("a")});
  ASSERT_FALSE(sft);
  EXPECT_EQ(sft.error(), RenderError::other(message));
  // Reasoning in the current turn of a prefilled Qwen3 fails even without training.
  auto reasoning = qwen3.render_for_completion(std::vector{usr("q"), think("r"), ans("a")});
  ASSERT_FALSE(reasoning);
  EXPECT_EQ(reasoning.error(),
            RenderError::other("thinking is disabled for this renderer, but the turn being "
                               "produced carries reasoning"));
  // render does not run the framing check.
  EXPECT_TRUE(qwen3.render(std::vector{sys("s"), ans("a")}));
}

TEST(QwenRender, FailuresPassThrough) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(qwen3, qwen3_options(true, true, false, false), false);
  auto effort = qwen3.render(std::vector{msg(AuthorKind::kUser, ThinkingEffort{10})});
  ASSERT_FALSE(effort);
  EXPECT_EQ(effort.error().to_string(), "Qwen does not implement scalar ThinkingEffort control");
  // Qwen3 without vision has no image tokenizer.
  ImagePointer image{"a.png", ImageFormat::kPng, 64, 64, std::nullopt, std::nullopt};
  auto no_images = qwen3.render_for_completion(std::vector{msg(AuthorKind::kUser, image)});
  ASSERT_FALSE(no_images);
  EXPECT_EQ(no_images.error().kind(), RenderError::Kind::kUnsupportedMediaType);
  AudioPointer audio{"a.wav", AudioFormat::kWav, 1, 16000};
  auto no_audio = qwen3.render(std::vector{msg(AuthorKind::kUser, audio)});
  ASSERT_FALSE(no_audio);
  EXPECT_EQ(no_audio.error(), RenderError::unsupported_media_type("audio"));
  auto bad_args = qwen3.render_for_completion(
      std::vector{usr("q"), call("f", {{"a", "{"}})});
  ASSERT_FALSE(bad_args);
  EXPECT_EQ(bad_args.error().kind(), RenderError::Kind::kJsonError);
  auto effort_api = qwen3.render_for_completion_with_effort(std::vector{usr("q")}, 0.5);
  ASSERT_FALSE(effort_api);
  EXPECT_EQ(effort_api.error().to_string(),
            "thinking effort is not supported by ossel_qwen::renderer::QwenRenderer");
}

TEST(QwenRender, VisionImagesAndStop) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  OSSEL_QWEN_RENDERER(qwen3, qwen3_options(true, true, false, true), true);
  EXPECT_EQ(qwen3.options().thinking_mode, M::kOpened);
  ASSERT_NE(qwen3.image_tokenizer(), nullptr);
  ImagePointer image{"a.png", ImageFormat::kPng, 64, 64, std::nullopt, std::nullopt};
  // 64x64 grows to the 256x256 minimum: 8 x 8 merged patches.
  expect_spans(qwen3_tok,
               *qwen3.render_for_completion(std::vector{msg(AuthorKind::kUser, image),
                                                        usr("what is it?")}),
               {S("im_start"), T("user\n"), S("vision_start"), I(64), S("vision_end"),
                T("what is it?"), S("im_end"), T("\n"), S("im_start"), T("assistant\n"),
                S("<think>"), T("\n")});
  const StopCondition stop = qwen3.stop();
  ASSERT_NE(stop.ids(), nullptr);
  EXPECT_EQ(*stop.ids(), std::vector<Rank>{*qwen3_tok.encode_special("im_end")});
  EXPECT_EQ(qwen3.stop_for_phase("anything"), stop);

  OSSEL_QWEN_RENDERER(plain, qwen3_options(true, true, false, false), false);
  EXPECT_EQ(plain.options().thinking_mode, M::kHybrid);
  EXPECT_EQ(plain.image_tokenizer(), nullptr);
}

}  // namespace
}  // namespace ossel::qwen
