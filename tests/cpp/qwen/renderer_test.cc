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

TEST(QwenRender, OneUserMessageCompletion__flavor) {
  {
    OSSEL_QWEN_RENDERER_OR_SKIP(qwen35, qwen35_options(true, true), false);
    const std::vector<Message> conversation = {usr(" U ")};
    expect_spans(qwen35_tok, *qwen35.render_for_completion(conversation),
                 {S("im_start"), T("user\nU"), S("im_end"), T("\n"), S("im_start"),
                  T("assistant\n"), S("<think>"), T("\n")});
  }
  {
    OSSEL_QWEN_RENDERER_OR_SKIP(qwen3, qwen3_options(true, true, false, false), false);
    const std::vector<Message> conversation = {usr(" U ")};
    expect_spans(qwen3_tok, *qwen3.render_for_completion(conversation),
                 {S("im_start"), T("user\n"), T(" U "), S("im_end"), T("\n"), S("im_start"),
                  T("assistant\n")});
  }
}

TEST(QwenRender, EmptyConversation__flavor) {
  const std::vector<Message> none;
  {
    OSSEL_QWEN_RENDERER_OR_SKIP(qwen3, qwen3_options(true, true, false, false), false);
    EXPECT_TRUE(qwen3.render(none)->empty());
    expect_spans(qwen3_tok, *qwen3.render_for_completion(none),
                 {S("im_start"), T("assistant\n")});
    expect_spans(qwen3_tok, *qwen3.generation_prefix(), {S("im_start"), T("assistant\n")});
  }
  {
    OSSEL_QWEN_RENDERER_OR_SKIP(qwen35, qwen35_options(true, false), false);
    EXPECT_TRUE(qwen35.render(none)->empty());
    expect_spans(qwen35_tok, *qwen35.render_for_completion(none),
                 {S("im_start"), T("assistant\n"), S("<think>"), T("\n\n"), S("</think>"),
                  T("\n\n")});
  }
  for (bool ultra : {false, true}) {
    OSSEL_QWEN_RENDERER_OR_SKIP(nemo, nemotron3_options(true, ultra, std::nullopt, true), false);
    expect_spans(nemo_tok, *nemo.render(none), {S("im_start"), T("system\n"), S("im_end")});
    expect_spans(nemo_tok, *nemo.render_for_completion(none),
                 {S("im_start"), T("system\n"), S("im_end"), T("\n"), S("im_start"),
                  T("assistant\n"), S("<think>"), T("\n")});
  }
  {
    OSSEL_QWEN_RENDERER_OR_SKIP(nemo, nemotron3_options(true, false, std::nullopt, false), false);
    expect_spans(nemo_tok, *nemo.generation_prefix(),
                 {S("im_start"), T("assistant\n"), S("<think>"), S("</think>")});
  }
}

TEST(QwenRender, ToolResults__flavor) {
  const std::vector<Message> results = {tool("A"), tool("B")};
  {
    OSSEL_QWEN_RENDERER_OR_SKIP(qwen3, qwen3_options(true, true, false, false), false);
    expect_spans(qwen3_tok, *qwen3.render(results),
                 {S("im_start"), T("user\n"), S("<tool_response>"), T("\nA\n"),
                  S("</tool_response>"), T("\n"), S("<tool_response>"), T("\nB\n"),
                  S("</tool_response>"), S("im_end")});
  }
  {
    OSSEL_QWEN_RENDERER_OR_SKIP(nemo, nemotron3_options(true, false, std::nullopt, true), false);
    expect_spans(nemo_tok, *nemo.render(results),
                 {S("im_start"), T("system\n"), S("im_end"), T("\n"), S("im_start"), T("user\n"),
                  S("<tool_response>"), T("\nA\n"), S("</tool_response>"), T("\n"),
                  S("<tool_response>"), T("\nB\n"), S("</tool_response>"), T("\n"),
                  S("im_end")});
  }
  {
    // Custom writes the markers as text.
    auto tok = shared_qwen3_tokenizer();
    if (!tok) GTEST_SKIP() << tok.error().message();
    QwenRenderer custom(*tok, QwenOptions{QwenFlavor::custom(std::nullopt), M::kHybrid, true});
    expect_spans(**tok, *custom.render(std::vector{tool("A")}),
                 {S("im_start"), T("user\n<tool_response>\nA\n</tool_response>"), S("im_end")});
  }
}

TEST(QwenRender, DeclarationSeparators__flavor__order) {
  const ToolSpecJson f = spec("f", "{}");
  const std::vector<Message> text_first = {sys("S"), declare({f})};
  const std::vector<Message> declaration_first = {declare({f}), sys("S")};
  {
    OSSEL_QWEN_RENDERER_OR_SKIP(qwen35, qwen35_options(true, true), false);
    const std::string prompt = text_of(qwen35.render(text_first), qwen35_tok);
    EXPECT_TRUE(prompt.starts_with("[im_start]system\nS\n\n# Tools\n\nYou have access"))
        << prompt;
    EXPECT_TRUE(prompt.ends_with("</IMPORTANT>[im_end]")) << prompt;
    const std::string reversed = text_of(qwen35.render(declaration_first), qwen35_tok);
    EXPECT_TRUE(reversed.ends_with("</IMPORTANT>S[im_end]")) << reversed;
    // Markers are text for Qwen35.
    EXPECT_NE(prompt.find("\n\n<tool_call>\n<function=example_function_name>"),
              std::string::npos);
  }
  {
    OSSEL_QWEN_RENDERER_OR_SKIP(qwen38, qwen38_options("medium", true, false), false);
    const std::string prompt = text_of(qwen38.render(declaration_first), qwen38_tok);
    EXPECT_TRUE(prompt.ends_with("</IMPORTANT>\n\nS[im_end]")) << prompt;
    EXPECT_NE(prompt.find("\n\n[<tool_call>]\n<function=example_function_name>"),
              std::string::npos);
  }
  {
    // A declaration authored by the user merges into the system turn and fails there.
    OSSEL_QWEN_RENDERER_OR_SKIP(qwen3, qwen3_options(true, true, false, false), false);
    const std::vector<Message> mixed = {sys("S"), declare({f}, AuthorKind::kUser)};
    auto rendered = qwen3.render(mixed);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error(),
              RenderError::other("a Qwen turn cannot contain multiple author kinds"));
    // Two user messages with different names stay in one turn.
    Message a = usr("a"), b = usr("b");
    a.author.name = "x";
    b.author.name = "y";
    expect_spans(qwen3_tok, *qwen3.render(std::vector{a, b}),
                 {S("im_start"), T("user\n"), T("ab"), S("im_end")});
  }
}

TEST(QwenRender, NemotronEffortEndsTheLastUserTurn) {
  OSSEL_QWEN_RENDERER_OR_SKIP(nemo, nemotron3_options(true, false, "low", true), false);
  const std::vector<Message> conversation = {usr("a"), ans("b"), usr("c")};
  const std::string prompt = text_of(nemo.render_for_completion(conversation), nemo_tok);
  EXPECT_EQ(prompt,
            "[im_start]system\n[im_end]\n[im_start]user\na[im_end]\n"
            "[im_start]assistant\n[<think>][</think>]b[im_end]\n"
            "[im_start]user\nc\n\n{reasoning effort: low}[im_end]\n"
            "[im_start]assistant\n[<think>]\n");
}

TEST(QwenRender, Qwen38EffortInTheSystemMessage) {
  OSSEL_QWEN_RENDERER_OR_SKIP(qwen38, qwen38_options("xhigh", true, false), false);
  const std::vector<Message> conversation = {sys("  Be brief.  "), usr("hi")};
  EXPECT_EQ(text_of(qwen38.render_for_completion(conversation), qwen38_tok),
            "[im_start]system\n" + std::string(qwen::kQwen38EffortXhigh) +
                "\n\nBe brief.[im_end]\n[im_start]user\nhi[im_end]\n"
                "[im_start]assistant\n[<think>]\n");
}

TEST(QwenRender, ModelEndSamplingClosesATurn) {
  OSSEL_QWEN_RENDERER_OR_SKIP(qwen3, qwen3_options(true, true, false, false), false);
  const std::vector<Message> conversation = {usr("q"), ans("A"), end_turn(), ans("B"),
                                             end_turn()};
  // Both model turns follow the last user turn: current, each with an empty think block.
  EXPECT_EQ(text_of(qwen3.render(conversation), qwen3_tok),
            "[im_start]user\nq[im_end]\n"
            "[im_start]assistant\n[<think>]\n\n[</think>]\n\nA[im_end]\n"
            "[im_start]assistant\n[<think>]\n\n[</think>]\n\nB[im_end]");
  // A turn that starts with ModelEndSampling is not rendered.
  EXPECT_EQ(text_of(qwen3.render(std::vector{usr("q"), end_turn()}), qwen3_tok),
            "[im_start]user\nq[im_end]");
}

TEST(QwenRender, NextMessage) {
  OSSEL_QWEN_RENDERER_OR_SKIP(qwen35, qwen35_options(true, true), false);
  const std::vector<Message> conversation = {usr("q"), ans("a")};
  expect_spans(qwen35_tok, *qwen35.render_next_message(conversation, {}),
               {T("\n"), S("im_start"), T("assistant\n"), S("<think>"), T("\n")});
  // New messages are rendered alone and not prepared.
  OSSEL_QWEN_RENDERER_OR_SKIP(nemo, nemotron3_options(true, false, std::nullopt, true), false);
  expect_spans(nemo_tok, *nemo.render_next_message(conversation, std::vector{tool("r")}),
               {T("\n"), S("im_start"), T("user\n"), S("<tool_response>"), T("\nr\n"),
                S("</tool_response>"), T("\n"), S("im_end"), T("\n"), S("im_start"),
                T("assistant\n"), S("<think>"), T("\n")});
  // The earlier conversation is validated.
  const std::vector<Message> broken = {
      msg(AuthorKind::kModel, InvokeTool::structured(StructuredToolCall{"", {}, {}, {}}))};
  auto refused = qwen35.render_next_message(broken, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Tokenizer encoding failed: INVALID_ARGUMENT: structured InvokeTool name must not be "
            "empty");
}

TEST(QwenRender, Qwen3PrefilledWithoutUserTurn) {
  OSSEL_QWEN_RENDERER_OR_SKIP(qwen3, qwen3_options(true, true, true, false), false);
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
  OSSEL_QWEN_RENDERER_OR_SKIP(qwen3, qwen3_options(true, true, false, false), false);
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
  OSSEL_QWEN_RENDERER_OR_SKIP(qwen3, qwen3_options(true, true, false, true), true);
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

  OSSEL_QWEN_RENDERER_OR_SKIP(plain, qwen3_options(true, true, false, false), false);
  EXPECT_EQ(plain.options().thinking_mode, M::kHybrid);
  EXPECT_EQ(plain.image_tokenizer(), nullptr);
}

}  // namespace
}  // namespace ossel::qwen
