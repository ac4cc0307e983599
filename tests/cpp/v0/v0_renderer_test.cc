// V0Renderer on the real o200k chat tokenizer: message layout span by span, payload texts (tool
// calls, declarations, thinking effort), the effort prompt, loss weights around audio, the SFT
// examples of the provided assembly, the stop token and a tokenizer without the format's
// special tokens. Audio here is a stand-in of fixed frames; the real pipeline runs in the
// Python tests.
#include "ossel/formats/v0/v0_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ossel/base/panic.h"
#include "ossel/formats/v0/v0_tool_json.h"
#include "v0_test_util.h"

namespace ossel {
namespace {

using testing::ans;
using testing::call;
using testing::declare;
using testing::msg;
using testing::named;
using testing::S;
using testing::spec;
using testing::sys;
using testing::T;
using testing::usr;

// The ids of each span, one list per span (a media span as its token count of kImageToken).
std::vector<std::vector<Rank>> ids_per_span(std::span<const Span> spans) {
  std::vector<std::vector<Rank>> out;
  // Each span is flattened alone, which keeps the span boundaries that ids_of over the whole list
  // would lose.
  for (const Span& span : spans) out.push_back(testing::ids_of(std::span(&span, 1)));
  return out;
}

// Expected ids built directly from the tokenizer: ordinary text through encode_ordinary, and a
// special token name as its single id.
std::vector<Rank> text_ids(const ChatTokenizer& tok, std::string_view text) {
  return *tok.encode_ordinary(text);
}
std::vector<Rank> special_ids(const ChatTokenizer& tok, std::string_view name) {
  return {*tok.encode_special(name)};
}

// Renders one content through v0::content_payload_pieces and returns its single text piece. An
// error, a piece count other than one, or a non-text piece becomes a readable marker string, so
// every case compares strings. The default prefix is the one the effort texts expect.
std::string payload_text(const Content& content,
                         const std::optional<std::string>& prefix = "Thinking effort level:") {
  auto pieces = v0::content_payload_pieces(content, prefix);
  if (!pieces) return "error: " + pieces.error().to_string();
  if (pieces->size() != 1) return "pieces: " + std::to_string(pieces->size());
  const auto* text = std::get_if<RenderPiece::Text>(&pieces->front().value);
  return text != nullptr ? text->text : "not text";
}

InvokeTool structured(std::string name, std::vector<ToolArg> args) {
  // The two trailing fields are left empty; elsewhere in this file the fourth holds a call id.
  return InvokeTool::structured(StructuredToolCall{std::move(name), std::move(args), {}, {}});
}

TEST(V0Renderer, millieffort__effort_text) {
  // Millieffort is thousandths of the effort: 500 gives 0.5 and 1000 gives 1. At most two decimals
  // are shown: 125 gives 0.12, 135 gives 0.14, and 5 and 0 both give 0.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {500, "Thinking effort level: 0.5"}, {1000, "Thinking effort level: 1"},
      {125, "Thinking effort level: 0.12"}, {135, "Thinking effort level: 0.14"},
      {5, "Thinking effort level: 0"},     {0, "Thinking effort level: 0"},
  };
  for (const auto& [millieffort, text] : cases) {
    EXPECT_EQ(payload_text(ThinkingEffort{millieffort}), text) << millieffort;
  }
  // Without a prefix, ThinkingEffort cannot render at all and is reported as unsupported content.
  EXPECT_EQ(payload_text(ThinkingEffort{500}, std::nullopt),
            "error: Unsupported content type: ThinkingEffort: renderer has no "
            "thinking_effort_prefix configured");
}

TEST(V0Renderer, tool_call__payload) {
  struct Case {
    std::string label;
    InvokeTool call;
    std::string payload;
  };
  // 128 nested arrays; as an argument value this is accepted, and wrapping it once more is refused
  // with a recursion limit error.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const Case cases[] = {
      {"arguments sorted by name", structured("get_weather", {{"unit", "\"c\""}, {"city", "\"Paris\""}}),
       R"({"name":"get_weather","args":{"city":"Paris","unit":"c"}})"},
      {"b then a", structured("f", {{"b", "2"}, {"a", "1"}}), R"({"name":"f","args":{"a":1,"b":2}})"},
      {"a repeated name keeps the later value", structured("f", {{"a", "1"}, {"b", "2"}, {"a", "3"}}),
       R"({"name":"f","args":{"a":3,"b":2}})"},
      {"nested objects keep their order, white space goes",
       structured("f", {{"o", " { \"z\" : 1 , \"y\" : [ true , null , 2.50 ] } "}}),
       R"({"name":"f","args":{"o":{"z":1,"y":[true,null,2.5]}}})"},
      {"integers beyond 64 bits keep their digits",
       structured("f", {{"n", "123456789012345678901234567890"}, {"m", "-98765432109876543210"}}),
       R"({"name":"f","args":{"m":-98765432109876543210,"n":123456789012345678901234567890}})"},
      {"name escaped, non-ASCII kept", structured("f\"\n\xC3\xA9", {{"s", "\"\\u00e9\\t\""}}),
       "{\"name\":\"f\\\"\\n\xC3\xA9\",\"args\":{\"s\":\"\xC3\xA9\\t\"}}"},
      {"no arguments", structured("ping", {}), R"({"name":"ping","args":{}})"},
      {"128 levels are read", structured("f", {{"d", deep}}),
       R"({"name":"f","args":{"d":)" + deep + "}}"},
      {"a raw call is its text", InvokeTool::raw("call f(1)"), "call f(1)"},
      {"bare word", structured("f", {{"x", "hello"}}),
       "error: Tokenizer encoding failed: failed to parse JSON value for arg x: "},
      {"129 levels are refused", structured("f", {{"d", "[" + deep + "]"}}),
       "error: Tokenizer encoding failed: failed to parse JSON value for arg d: recursion limit "
       "exceeded"},
      {"empty name", structured("", {}),
       "error: Tokenizer encoding failed: INVALID_ARGUMENT: structured InvokeTool name must not "
       "be empty"},
  };
  for (const Case& c : cases) {
    const std::string got = payload_text(c.call);
    // Error cases compare only the prefix, because the JSON reader's own detail follows it (the
    // bare-word case fixes none of that detail).
    if (c.payload.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.payload)) << c.label << ": " << got;
    } else {
      EXPECT_EQ(got, c.payload) << c.label;
    }
  }
}

TEST(V0Renderer, declarations__payload) {
  // Keys of each declaration and of its parameters come out sorted (description, name, parameters,
  // type), while the declarations keep their given order, g before f. 1e3 becomes 1000.0, enum
  // values keep their order, and empty parameters text becomes {}. With 129 nested arrays the
  // parameters are refused.
  const std::pair<std::vector<ToolSpecJson>, std::string> cases[] = {
      {{}, "[]"},
      {{spec("f", "", "does f")},
       R"([{"description":"does f","name":"f","parameters":{},"type":"function"}])"},
      {{spec("g", R"({"type":"object","properties":{"z":{"type":"string","enum":["b","a"]},"a":{"type":"integer","maximum":1e3}}})"),
        spec("f", "{}")},
       R"([{"description":"","name":"g","parameters":{"properties":{"a":{"maximum":1000.0,"type":"integer"},"z":{"enum":["b","a"],"type":"string"}},"type":"object"},"type":"function"},{"description":"","name":"f","parameters":{},"type":"function"}])"},
      {{spec("f", "{\"big\": 123456789012345678901234567890}")},
       R"([{"description":"","name":"f","parameters":{"big":123456789012345678901234567890},"type":"function"}])"},
      {{spec("f", "{oops")},
       "error: Tokenizer encoding failed: failed to parse tool spec parameters JSON: "},
      {{spec("f", std::string(129, '[') + std::string(129, ']'))},
       "error: Tokenizer encoding failed: failed to parse tool spec parameters JSON: recursion "
       "limit exceeded"},
  };
  for (const auto& [specs, want] : cases) {
    const std::string got = payload_text(ToolDeclareJson{specs});
    if (want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(want)) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

// Ann's message: five spans, each piece alone; an empty name still has its (empty) span;
// channel, metadata and tool-call ids are not rendered.
TEST(V0Renderer, MessageLayoutSpanBySpan) {
  OSSEL_O200K_OR_SKIP(tok);
  const V0Renderer renderer = testing::layout_renderer(tok);
  auto ann = renderer.render(std::vector{named(usr("hi"), "Ann")});
  ASSERT_TRUE(ann.has_value());
  // Five spans: header, name, content kind, text, end. The name is a span of its own even though
  // it is ordinary text.
  EXPECT_EQ(ids_per_span(*ann),
            (std::vector<std::vector<Rank>>{special_ids(*tok, "message_user"), text_ids(*tok, "Ann"),
                                            special_ids(*tok, "content_text"),
                                            text_ids(*tok, "hi"), special_ids(*tok, "end_message")}));

  // An empty name keeps the count at five, with a zero-token span in second place.
  auto empty_name = renderer.render(std::vector{named(usr("hi"), "")});
  ASSERT_TRUE(empty_name.has_value());
  ASSERT_EQ(empty_name->size(), 5u);
  EXPECT_EQ((*empty_name)[1].token_count(), 0u);

  // Bob's call is rendered twice, once with channel, metadata and a call id and once bare; the
  // spans must be identical.
  Message decorated = named(msg(AuthorKind::kModel, structured("f", {})), "Bob");
  decorated.channel = "analysis";
  decorated.channel_enum = MessageChannel::kAnalysis;
  decorated.message_metadata = MessageMetadata{.tool_call_id = "call_1"};
  // Replaces the content with a call that carries its own id, call_7, which must not be rendered
  // either.
  decorated.content.make_mut().as_variant() =
      InvokeTool::structured(StructuredToolCall{"f", {}, {}, "call_7"});
  auto plain = renderer.render(std::vector{named(msg(AuthorKind::kModel, structured("f", {})), "Bob")});
  auto with_extras = renderer.render(std::vector{decorated});
  ASSERT_TRUE(plain.has_value() && with_extras.has_value());
  EXPECT_EQ(*with_extras, *plain);
}

// Layout of every content kind and author, as the decoded prompt; media as <img> tokens.
TEST(V0Renderer, message__prompt) {
  OSSEL_O200K_OR_SKIP(tok);
  const V0Renderer renderer = testing::layout_renderer(tok);
  InvokeTool headerless_call = structured("f", {{"x", "1"}});
  // Marked headerless, the call renders with no message header and no name, even though the
  // message is named Bob.
  headerless_call.headerless = true;
  struct Case {
    Message message;
    std::string prompt;
  };
  // Images render one placeholder token each: 100x50 gives 6 and 40x40 gives 2. Audio of 3 frames
  // gives 3 tokens followed by audio_end. Declarations go under content_xml with a JSON body, and
  // effort 250 renders as system text 0.25.
  const Case cases[] = {
      {sys("Be brief."), "[message_system][content_text]Be brief.[end_message]"},
      {msg(AuthorKind::kTool, ToolError{"boom"}), "[message_tool][content_tool_error]boom[end_message]"},
      {msg(AuthorKind::kModel, Thinking{"hmm"}), "[message_model][content_thinking]hmm[end_message]"},
      {named(msg(AuthorKind::kModel, headerless_call), "Bob"),
       "[content_invoke_tool_json]{\"name\":\"f\",\"args\":{\"x\":1}}[end_message]"},
      {named(testing::raw_call("f(1)", true), "Bob"), "[content_invoke_tool_text]f(1)[end_message]"},
      {testing::raw_call("f(1)"), "[message_model][content_invoke_tool_text]f(1)[end_message]"},
      {declare({spec("f", "")}),
       "[message_system][content_xml][{\"description\":\"\",\"name\":\"f\",\"parameters\":{},"
       "\"type\":\"function\"}][end_message]"},
      {msg(AuthorKind::kSystem, ThinkingEffort{250}),
       "[message_system][content_text]Thinking effort level: 0.25[end_message]"},
      {testing::image_msg(AuthorKind::kUser, 100, 50),
       "[message_user][content_image]<img><img><img><img><img><img>[end_message]"},
      {testing::image_msg(AuthorKind::kModel, 40, 40), "[message_model][content_image]<img><img>[end_message]"},
      {testing::audio_msg(AuthorKind::kUser, 3),
       "[message_user][content_audio_input]<img><img><img>[audio_end][end_message]"},
  };
  for (const Case& c : cases) {
    auto spans = renderer.render(std::vector{c.message});
    ASSERT_TRUE(spans.has_value()) << c.prompt << ": " << spans.error().to_string();
    EXPECT_EQ(testing::show(*tok, testing::ids_of(*spans)), c.prompt);
  }
  auto image = renderer.render(std::vector{testing::image_msg(AuthorKind::kUser, 100, 50)});
  // The image's third span keeps the location and size and records the placeholder count of 6.
  const auto* placeholder = (*image)[2].get_if<ImageAssetPointerTokenSpan>();
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(*placeholder, (ImageAssetPointerTokenSpan{.location = "cat.png", .width = 100,
                                                      .height = 50, .num_tokens = 6}));
  auto audio = renderer.render(std::vector{testing::audio_msg(AuthorKind::kUser, 3)});
  // Audio becomes a dmel span in the same third position.
  EXPECT_TRUE((*audio)[2].is<DmelTokenSpan>());
}

// The end-of-sampling message is one token from any author and whatever its name.
TEST(V0Renderer, ModelEndSamplingIsOneTokenFromAnyAuthor) {
  OSSEL_O200K_OR_SKIP(tok);
  const V0Renderer renderer = testing::layout_renderer(tok);
  // Neither the author kind nor the name changes the single token.
  for (AuthorKind kind : {AuthorKind::kUser, AuthorKind::kModel, AuthorKind::kTool, AuthorKind::kSystem}) {
    auto spans = renderer.render(std::vector{named(msg(kind, ModelEndSampling{}), "Ann")});
    ASSERT_TRUE(spans.has_value());
    EXPECT_EQ(ids_per_span(*spans), (std::vector<std::vector<Rank>>{{200006}}));
  }
  // The stop condition is the same single id the end-of-sampling message renders to.
  EXPECT_EQ(renderer.stop(), StopCondition::token_ids({200006}));
}

TEST(V0Renderer, render__error) {
  OSSEL_O200K_OR_SKIP(tok);
  const V0Renderer renderer = testing::layout_renderer(tok);
  const std::string audio_refused =
      "Unsupported content type: AudioPointer only renders as user input audio in ossel-v0";
  struct Case {
    std::vector<Message> messages;
    std::string error;
  };
  // Audio renders only as user input; the system case shows that a valid earlier message does not
  // prevent the refusal. A zero image dimension is refused, with the size in the text.
  const Case cases[] = {
      {{testing::audio_msg(AuthorKind::kModel, 2)}, audio_refused},
      {{testing::audio_msg(AuthorKind::kTool, 2)}, audio_refused},
      {{usr("fine"), testing::audio_msg(AuthorKind::kSystem, 2)}, audio_refused},
      {{testing::image_msg(AuthorKind::kUser, 0, 5)},
       "ImagePointer dims must be positive, got 0x5 for cat.png"},
  };
  for (const Case& c : cases) {
    auto spans = renderer.render(c.messages);
    ASSERT_FALSE(spans.has_value()) << c.error;
    EXPECT_EQ(spans.error().to_string(), c.error);
  }
  // Without media tokenizers the span encoder refuses the media.
  const V0Renderer bare(tok);
  // Only the error kind is fixed here, not its text.
  EXPECT_EQ(bare.render(std::vector{testing::image_msg(AuthorKind::kUser, 4, 4)}).error().kind(),
            RenderError::Kind::kUnsupportedMediaType);
  EXPECT_EQ(bare.render(std::vector{testing::audio_msg(AuthorKind::kUser, 1)}).error().kind(),
            RenderError::Kind::kUnsupportedMediaType);
}

TEST(V0Renderer, CompletionWithEffort) {
  OSSEL_O200K_OR_SKIP(tok);
  const V0Renderer renderer = testing::layout_renderer(tok);
  // No messages and no effort give no spans at all.
  auto empty = renderer.render_for_completion({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // With no messages, the effort message is the only output, and it arrives as a single span
  // holding header, kind, text and end.
  auto alone = renderer.render_for_completion_with_effort({}, 0.5);
  ASSERT_TRUE(alone.has_value());
  testing::expect_spans(*tok, *alone,
                        {S("message_system"), S("content_text"), T("Thinking effort level: 0.5"),
                         S("end_message")});
  EXPECT_EQ(alone->size(), 1u);

  // Effort 1.0 goes after the leading system messages A and B and before the first non-system
  // message; the later system message D stays where it is.
  auto placed = renderer.render_for_completion_with_effort(
      std::vector{sys("A"), sys("B"), usr("C"), sys("D")}, 1.0);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(testing::show(*tok, testing::ids_of(*placed)),
            "[message_system][content_text]A[end_message][message_system][content_text]B[end_"
            "message][message_system][content_text]Thinking effort level: 1[end_message][message_"
            "user][content_text]C[end_message][message_system][content_text]D[end_message]");

  // 0.125 renders as 0.12, and with only system messages the effort goes last.
  auto systems_only = renderer.render_for_completion_with_effort(std::vector{sys("A")}, 0.125);
  ASSERT_TRUE(systems_only.has_value());
  EXPECT_EQ(testing::show(*tok, testing::ids_of(*systems_only)),
            "[message_system][content_text]A[end_message][message_system][content_text]Thinking "
            "effort level: 0.12[end_message]");

  const std::string already =
      "render_for_completion_with_effort received messages that already contain "
      "ThinkingEffort; pass plain messages list to render with effort.";
  const std::vector<Message> with_effort = {usr("q"), msg(AuthorKind::kSystem, ThinkingEffort{5})};
  // Efforts below 0, above 1, NaN or infinite are refused, with the value written into the text.
  const std::pair<double, std::string> refused[] = {
      {-0.1, "thinking effort must be a finite number in [0, 1], got -0.1"},
      {1.5, "thinking effort must be a finite number in [0, 1], got 1.5"},
      {std::nan(""), "thinking effort must be a finite number in [0, 1], got NaN"},
      {std::numeric_limits<double>::infinity(),
       "thinking effort must be a finite number in [0, 1], got inf"},
  };
  for (const auto& [effort, text] : refused) {
    auto got = renderer.render_for_completion_with_effort(std::vector{usr("q")}, effort);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), RenderError::other(text));
    // The effort is checked before the messages are searched for an earlier one.
    EXPECT_EQ(renderer.render_for_completion_with_effort(with_effort, effort).error(),
              RenderError::other(text));
  }
  // A valid effort with messages that already contain one is refused.
  EXPECT_EQ(renderer.render_for_completion_with_effort(with_effort, 0.5).error(),
            RenderError::other(already));
  // Validation comes first.
  EXPECT_EQ(renderer.render_for_completion_with_effort(std::vector{call("", {})}, 9.0).error(),
            RenderError::encoding_error(
                "INVALID_ARGUMENT: structured InvokeTool name must not be empty"));
}

TEST(V0Renderer, InsertThinkingEffortPlacesTheMessage) {
  const Message effort = msg(AuthorKind::kSystem, ThinkingEffort{1});
  // One letter per message: E for effort, otherwise the first letter of the author kind's name.
  auto kinds = [](const std::vector<Message>& messages) {
    std::string out;
    for (const Message& m : messages) {
      out += m.content->is<ThinkingEffort>() ? 'E' : author_kind_name(m.author.kind)[0];
    }
    return out;
  };
  EXPECT_EQ(kinds(*v0::insert_thinking_effort({}, effort)), "E");
  // The effort goes after the leading run of system messages: SS becomes SSE; US has no leading
  // system message, so the effort comes first as EUS; SMU becomes SEMU.
  EXPECT_EQ(kinds(*v0::insert_thinking_effort(std::vector{sys("a"), sys("b")}, effort)), "SSE");
  EXPECT_EQ(kinds(*v0::insert_thinking_effort(std::vector{usr("a"), sys("b")}, effort)), "EUS");
  EXPECT_EQ(kinds(*v0::insert_thinking_effort(std::vector{sys("a"), ans("b"), usr("c")}, effort)),
            "SEMU");
}

// Per span: media 0.0, the span right after a dmel span 0.0, everything else 1.0.
TEST(V0Renderer, LossWeightsAroundAudio) {
  OSSEL_O200K_OR_SKIP(tok);
  const V0Renderer renderer(tok);
  // Text spans of 3, 1 and 2 tokens around a dmel span of 2 frames give the weights 1,1,1, then
  // 0,0 for the frames, 0 for the one-token span right after, then 1,1: 8 weights in all.
  const std::vector<Span> spans = {Span::text({1, 2, 3}),
                                   DmelTokenSpan{InMemoryTensor::iota(2, 80), 200023},
                                   Span::text({4}), Span::text({5, 6})};
  EXPECT_EQ(renderer.loss_weights(spans),
            (std::vector<float>{1, 1, 1, 0, 0, 0, 1, 1}));
  const std::vector<Span> image_and_padding = {
      ImageAssetPointerTokenSpan{.location = "i", .width = 1, .height = 1, .num_tokens = 2},
      Span::padding(2), Span::text({7})};
  // The 2-token image weighs 0; padding weighs 1 like text here, giving 0,0,1,1,1.
  EXPECT_EQ(renderer.loss_weights(image_and_padding), (std::vector<float>{0, 0, 1, 1, 1}));
}

// The provided per-turn assembly: every trainable model turn weighted in one example, each
// message with its own header and end; a model message's audio is refused before, so the
// weights around audio matter for user turns only (weight 0.0 there anyway).
TEST(V0Renderer, SftWeightsEveryTrainableTurn) {
  OSSEL_O200K_OR_SKIP(tok);
  const V0Renderer renderer = testing::layout_renderer(tok);
  // One example holds every turn. System and user turns weigh 0, model turns weigh 1 unless given
  // 0.0 (A2), and the end-of-turn entry becomes a single content_model_end_sampling token weighted
  // 1.
  auto examples = renderer.render_for_sft(std::vector{
      sys("S"), usr("Q1"), ans("A1"), testing::end_turn(), usr("Q2"),
      msg(AuthorKind::kModel, Thinking{"T"}), ans("A2", 0.0), ans("A3")});
  ASSERT_TRUE(examples.has_value()) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u);
  // A message's header, kind, text and end all share one weight.
  auto block = [](std::string header, std::string kind, std::string text, float w) {
    return std::vector<testing::Unit>{S(header, w), S(kind, w), T(text, w), S("end_message", w)};
  };
  std::vector<testing::Unit> want;
  for (auto part : {block("message_system", "content_text", "S", 0),
                    block("message_user", "content_text", "Q1", 0),
                    block("message_model", "content_text", "A1", 1)}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  want.push_back(S("content_model_end_sampling", 1));
  for (auto part : {block("message_user", "content_text", "Q2", 0),
                    block("message_model", "content_thinking", "T", 1),
                    block("message_model", "content_text", "A2", 0),
                    block("message_model", "content_text", "A3", 1)}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  testing::expect_example(*tok, examples->front(), want);

  // Audio in the prompt keeps every weight at 0.0 there.
  auto with_audio = renderer.render_for_sft(
      std::vector{testing::audio_msg(AuthorKind::kUser, 2), ans("ok")});
  ASSERT_TRUE(with_audio.has_value());
  const auto& weights = with_audio->front().per_token_loss_weight_unshifted;
  // The prompt is header and content_audio_input (2), two audio frames (2), audio_end (1) and
  // end_message (1): 6 tokens.
  const std::size_t prompt_tokens = 2 + 2 + 1 + 1;
  EXPECT_EQ(std::count(weights.begin(), weights.begin() + prompt_tokens, 0.0f),
            static_cast<long>(prompt_tokens));
  // Every token after the prompt belongs to the model answer and weighs 1.
  EXPECT_EQ(std::count(weights.begin() + prompt_tokens, weights.end(), 1.0f),
            static_cast<long>(weights.size() - prompt_tokens));
}

TEST(V0Renderer, TokenizerWithoutTheFormatsSpecials) {
  OSSEL_O200K_OR_SKIP(tok);
  // Hides the format's header, text, end and end-of-sampling specials from the real tokenizer,
  // while ordinary text still encodes.
  auto hiding = std::make_shared<testing::HidingTokenizer>(
      tok, std::set<std::string, std::less<>>{"message_user", "message_model", "message_tool",
                                              "message_system", "content_text", "end_message",
                                              "content_model_end_sampling"});
  const V0Renderer renderer(hiding);
  // Empty input renders nothing, so a missing special surfaces only when a message needs one.
  auto empty = renderer.render({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // The first special the message needs, the user header, is the one named.
  EXPECT_EQ(renderer.render(std::vector{usr("hi")}).error(),
            RenderError::encoding_error("Special token not found: message_user"));
  // An end-of-turn entry alone fails on the end-of-sampling token.
  EXPECT_EQ(renderer.render(std::vector{testing::end_turn()}).error(),
            RenderError::encoding_error("Special token not found: content_model_end_sampling"));
  // stop() returns no error value, so a missing end-of-sampling token panics with the lookup error
  // in its text.
  try {
    (void)renderer.stop();
    ADD_FAILURE() << "stop did not panic";
  } catch (const Panic& panic) {
    EXPECT_EQ(std::string(panic.what()),
              "content_model_end_sampling is a required OSSELv0 special token: "
              "SpecialTokenNotFound(\"content_model_end_sampling\")");
  }
}

}  // namespace
}  // namespace ossel
