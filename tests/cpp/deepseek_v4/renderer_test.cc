// DeepSeek V4 / V4.1 renderer: effort texts, the tools preamble, the token operations and the
// ChatRenderer operations, token for token on the real tokenizers.
#include "ossel/formats/deepseek/v4_renderer.h"

#include <gtest/gtest.h>

#include "ossel/base/panic.h"
#include "ossel/formats/deepseek/v4_markup.h"
#include "support/test_tokenizers.h"
#include "v4_test_util.h"

namespace ossel::deepseek {
namespace {

using namespace ::ossel::testing;

// Checks the DeepSeek V4 effort settings, tools preamble, special tokens and renderer against
// fixed expected values, most of them token for token on the real tokenizers. The effort tests map
// either a text or integer setting, or a profile name with an optional effort word, to a kind and
// level, and then check which text each kind and level produces. The renderer tests build a
// renderer per tag set (0 or 1), thinking mode and effort. They compare render,
// render_for_completion and render_next_message output with the expected written form, where the
// macros name special tokens. Failure tests pin the error kind and payload prefix, including those
// from a tokenizer that hides end_of_sentence.
TEST(DeepSeekV4Effort, ParseReasoningEffortTable) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint32_t> integer;
    int level;  // -1: refused
  };
  // With neither input the level is 75; "low", "high" and "max" give 50, 75 and 100. Integers are
  // kept only in 1..100, so 0 and 101 are refused. Words are case-sensitive ("Max" is refused) and
  // "medium" is not among them. When both inputs are set, the text decides: ("high", 5) gives 75.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 75}, {"low", std::nullopt, 50},  {"high", std::nullopt, 75},
      {"max", std::nullopt, 100},       {std::nullopt, 1, 1},       {std::nullopt, 100, 100},
      {std::nullopt, 0, -1},            {std::nullopt, 101, -1},    {"Max", std::nullopt, -1},
      {"medium", std::nullopt, -1},     {"high", 5, 75},  // the text wins over the integer
  };
  for (const Case& c : cases) {
    auto got = parse_reasoning_effort(c.text, c.integer);
    // Every accepted case is numeric, whether its level came from a word or an integer; refused
    // cases all share one error text.
    if (c.level < 0) {
      ASSERT_FALSE(got) << c.text.value_or("?");
      EXPECT_EQ(got.error(), "reasoning_effort must be an int in 1..=100 or one of low/high/max");
    } else {
      ASSERT_TRUE(got) << c.text.value_or("?");
      EXPECT_EQ(got->kind, DeepSeekV4EffortKind::kNumeric);
      EXPECT_EQ(got->level, c.level);
    }
  }
}

// With "official", no effort or "low" gives level 0, "high" gives 1 and "max" gives 2. With
// "preview", no effort or "high" gives 0, "max" gives 1 and "low" is refused. An unknown word, or
// a profile spelled "Preview", gives no value.
TEST(DeepSeekV4Effort, ProfileTable) {
  using K = DeepSeekV4EffortKind;
  struct Case {
    std::string_view profile;
    std::optional<std::string_view> effort;
    std::optional<std::pair<K, int>> want;
  };
  const Case cases[] = {
      {"official", std::nullopt, {{K::kOfficial, 0}}}, {"official", "low", {{K::kOfficial, 0}}},
      {"official", "high", {{K::kOfficial, 1}}},       {"official", "max", {{K::kOfficial, 2}}},
      {"preview", std::nullopt, {{K::kPreview, 0}}},   {"preview", "high", {{K::kPreview, 0}}},
      {"preview", "max", {{K::kPreview, 1}}},          {"preview", "low", std::nullopt},
      {"official", "medium", std::nullopt},           {"Preview", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = v4_profile_effort(c.profile, c.effort);
    // Presence is asserted first, so a case that is wrongly refused or wrongly accepted stops
    // before want is dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.profile << " " << c.effort.value_or("-");
    if (got) {
      EXPECT_EQ(got->kind, c.want->first);
      EXPECT_EQ(got->level, c.want->second);
    }
  }
}

// Preview writes the maximum text only for odd levels here (1 and 3), and nothing for 0 and 2.
// Official writes nothing at 0, the maximum text at 1, and the beyond-maximum text at 2 and at any
// higher level such as 9. Numeric writes its level into a fixed sentence.
TEST(DeepSeekV4Effort, TextsByKindAndLevel) {
  using K = DeepSeekV4EffortKind;
  // The lengths pin both long constants, so any edit to their text fails here.
  EXPECT_EQ(kEffortMaximumText.size(), 476u);
  EXPECT_EQ(kEffortBeyondMaximumText.size(), 528u);
  EXPECT_EQ(v4_effort_text(K::kPreview, 0), "");
  EXPECT_EQ(v4_effort_text(K::kPreview, 1), kEffortMaximumText);
  EXPECT_EQ(v4_effort_text(K::kPreview, 3), kEffortMaximumText);
  EXPECT_EQ(v4_effort_text(K::kPreview, 2), "");
  EXPECT_EQ(v4_effort_text(K::kOfficial, 0), "");
  EXPECT_EQ(v4_effort_text(K::kOfficial, 1), kEffortMaximumText);
  EXPECT_EQ(v4_effort_text(K::kOfficial, 2), kEffortBeyondMaximumText);
  EXPECT_EQ(v4_effort_text(K::kOfficial, 9), kEffortBeyondMaximumText);
  EXPECT_EQ(v4_effort_text(K::kNumeric, 75),
            "Reasoning Effort: 75 (range 1-100, the higher the value, the more thorough the "
            "reasoning)\n\n");
  // Level 5 is followed directly by a blank, so the number is written without padding.
  EXPECT_EQ(v4_effort_text(K::kNumeric, 5).substr(0, 20), "Reasoning Effort: 5 ");
}

// For both tag sets the preamble has exactly 22 line feeds, a fixed first and last line, and uses
// that tag set's own markers. Tag set 1 puts a blank after the DSML prefix and says "calls" where
// tag set 0 says "tool_calls".
TEST(DeepSeekV4Preamble, TwentyTwoLinesWithTheTagSetsTags) {
  for (std::uint8_t tag_set : {0, 1}) {
    const std::string preamble = v4_tools_preamble(v4_rules(tag_set));
    EXPECT_EQ(std::count(preamble.begin(), preamble.end(), '\n'), 22);
    EXPECT_TRUE(preamble.starts_with("## Tools\n\nYou have access"));
    EXPECT_TRUE(preamble.ends_with("### Available Tool Schemas\n\n"));
    const std::string line5 = tag_set == 0 ? "\n<｜DSML｜tool_calls>\n" : "\n<｜DSML｜ calls>\n";
    EXPECT_NE(preamble.find(line5), std::string::npos);
    EXPECT_NE(preamble.find(tag_set == 0 ? "<｜DSML｜parameter name=\"$PARAMETER_NAME\" "
                                           "string=\"true|false\">$PARAMETER_VALUE</｜DSML｜"
                                           "parameter>\n"
                                         : "<｜DSML｜ parameter name=\"$PARAMETER_NAME\" "
                                           "string=\"true|false\">$PARAMETER_VALUE</｜DSML｜ "
                                           "parameter>\n"),
              std::string::npos);
  }
  EXPECT_EQ(kV4ToolsClosingSentence.size(), 99u);
}

// Both tokenizers must know each named special as a special token. Decoding end_of_sentence
// strictly must give back exactly kEndOfSentenceText.
TEST(DeepSeekV4Tokens, SpecialNamesOfBothTokenizers) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  for (std::uint8_t tag_set : {0, 1}) {
    const SharedTokenizer tokenizer = v4_tokenizer(tag_set);
    for (std::string_view name : {kBeginOfSentence, kEndOfSentence, kUser, kAssistant,
                                  kThinkOpen, kThinkClose, kDsmlPrefix}) {
      auto id = tokenizer->encode_special(name);
      ASSERT_TRUE(id) << name;
      EXPECT_TRUE(tokenizer->is_special_token(*id)) << name;
    }
    // Only the tag set 1 tokenizer has a System token.
    EXPECT_EQ(tokenizer->encode_special(kSystem).has_value(), tag_set == 1);
    const Rank eos[] = {*tokenizer->encode_special(kEndOfSentence)};
    EXPECT_EQ(*tokenizer->decode_strict(eos), kEndOfSentenceText);
  }
}

TEST(DeepSeekV4Tokens, InlineSpecialsAndRetokenize) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const DeepSeekV4Renderer r = v4_renderer(0, true);
  const ChatTokenizer& tok = *r.tokenizer();
  // Marker texts become special tokens wherever they stand in the text, including the second
  // "</think>", while "a", "b" and "c" stay plain text.
  auto ids = r.encode_with_inline_specials("a<think>b</think>｜DSML｜c</think>");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, ids_for(tok, "a" THK "b" ENDTHK DSML "c" ENDTHK));
  // Pieces encoded apart come back as the encoding of their concatenation.
  std::vector<Rank> pieces;
  // The empty piece stands for an end_of_sentence id. Retokenizing joins the pieces on each side
  // of it, so "Hello" and " world" come back as the single encoding of "Hello world", and "\n\n"
  // with "<" as that of "\n\n<".
  for (std::string_view piece : {"Hello", " world", "", "\n\n", "<"}) {
    if (piece.empty()) {
      pieces.push_back(*r.encode_special_name(kEndOfSentence));
      continue;
    }
    const std::vector<Rank> ids = *r.encode_text(piece);
    pieces.insert(pieces.end(), ids.begin(), ids.end());
  }
  auto retokenized = r.retokenize(pieces);
  ASSERT_TRUE(retokenized) << retokenized.error().to_string();
  EXPECT_EQ(*retokenized, ids_for(tok, "Hello world" EOS "\n\n<"));
  // Asking for a name the tokenizer lacks is an encoding error, not a panic.
  EXPECT_FALSE(r.encode_special_name("System"));  // V4 has no System token
  EXPECT_EQ(r.encode_special_name("System").error().kind(), RenderError::Kind::kEncodingError);
}

// An empty conversation renders as one span with no ids. A completion prompt still gets
// begin_of_sentence. With tag set 1 and numeric effort 75 it also gets the System token and the
// effort sentence. The tag set 0 renderer built with the helper's defaults writes
// begin_of_sentence alone.
TEST(DeepSeekV4Renderer, EmptyConversation) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const DeepSeekV4Renderer r = v4_renderer(1, true, DeepSeekV4EffortKind::kNumeric, 75);
  auto rendered = r.render(Msgs{});
  ASSERT_TRUE(rendered);
  ASSERT_EQ(rendered->size(), 1u);
  EXPECT_EQ(ids_of(*rendered), std::vector<Rank>{});
  auto prompt = r.render_for_completion(Msgs{});
  ASSERT_TRUE(prompt);
  expect_tokens(*r.tokenizer(), *prompt,
                BOS SYS "Reasoning Effort: 75 (range 1-100, the higher the value, the more "
                        "thorough the reasoning)\n\n");
  const DeepSeekV4Renderer v4 = v4_renderer(0, true);
  expect_tokens(*v4.tokenizer(), *v4.render_for_completion(Msgs{}), BOS);
}

TEST(DeepSeekV4Renderer, CompletionPrefixesByModeAndEffort) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const std::vector<Message> conversation = {usr("Hi")};
  struct Case {
    std::uint8_t tag_set;
    bool thinking;
    DeepSeekV4EffortKind kind;
    std::uint8_t level;
    std::string want;
  };
  const std::string max(kEffortMaximumText);
  // A thinking prompt ends with the assistant token and "<think>", a chat prompt with "</think>".
  // Preview level 1 in tag set 0 puts the maximum text right after begin_of_sentence with no
  // System token. Numeric 40 in tag set 1 puts its sentence after System, and only in thinking
  // mode.
  const Case cases[] = {
      {0, true, DeepSeekV4EffortKind::kOfficial, 0, BOS USR "Hi" AST THK},
      {0, true, DeepSeekV4EffortKind::kPreview, 1, BOS + max + USR "Hi" AST THK},
      // Chat mode never writes the effort text.
      {0, false, DeepSeekV4EffortKind::kPreview, 1, BOS USR "Hi" AST ENDTHK},
      {1, true, DeepSeekV4EffortKind::kNumeric, 40,
       BOS SYS "Reasoning Effort: 40 (range 1-100, the higher the value, the more thorough the "
               "reasoning)\n\n" USR "Hi" AST THK},
      {1, false, DeepSeekV4EffortKind::kNumeric, 40, BOS USR "Hi" AST ENDTHK},
  };
  for (const Case& c : cases) {
    const DeepSeekV4Renderer r = v4_renderer(c.tag_set, c.thinking, c.kind, c.level);
    auto prompt = r.render_for_completion(conversation);
    ASSERT_TRUE(prompt);
    // The trace shows the expected text, so a failing case in the loop can be told apart.
    SCOPED_TRACE(c.want);
    expect_tokens(*r.tokenizer(), *prompt, c.want);
  }
}

// The assistant opener is added only when the model answers next. It is left out when the last
// turn is the model's own. A tool result at the end is written as user text and gets the opener. A
// V4.1 system turn at the start gets none, but after a user turn it does. In V4, system text
// follows the user text with no System token and no opener.
TEST(DeepSeekV4Renderer, GenerationPrefixOnlyWhereTheModelAnswers) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const DeepSeekV4Renderer v4 = v4_renderer(0, false);
  const DeepSeekV4Renderer v41 = v4_renderer(1, false);
  // Ends with a model turn: no prefix.
  expect_tokens(*v4.tokenizer(), *v4.render_for_completion(Msgs{usr("a"), ans("b")}),
                BOS USR "a" AST ENDTHK "b" EOS);
  // Ends with a tool message: prefix.
  expect_tokens(*v4.tokenizer(), *v4.render_for_completion(Msgs{usr("a"), tool("r")}),
                BOS USR "a\n\n<tool_result>r</tool_result>" AST ENDTHK);
  // A lone system turn: no prefix (a V4.1 system turn needs a turn before it).
  expect_tokens(*v41.tokenizer(), *v41.render_for_completion(Msgs{sys("s")}), BOS SYS "s");
  expect_tokens(*v41.tokenizer(), *v41.render_for_completion(Msgs{usr("a"), sys("s")}),
                BOS USR "a" SYS "s" AST ENDTHK);
  expect_tokens(*v4.tokenizer(), *v4.render_for_completion(Msgs{usr("a"), sys("s")}),
                BOS USR "a" "s");
}

TEST(DeepSeekV4Renderer, ThinkingHistoryWithAndWithoutTools) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const DeepSeekV4Renderer r = v4_renderer(0, true);
  const ChatTokenizer& tok = *r.tokenizer();
  // Without tools, the earlier answer loses "t1" and its turn opens with "</think>", while the
  // final user turn is followed by "<think>".
  const std::vector<Message> plain = {usr("q1"), think("t1"), ans("a1"), usr("q2")};
  // Without tools the earlier answer loses its thinking and opens with </think>.
  expect_tokens(tok, *r.render_for_completion(plain),
                BOS USR "q1" AST ENDTHK "a1" EOS USR "q2" AST THK);
  // With a declared tool every model turn keeps its thinking and opens with <think>.
  std::vector<Message> with_tool = plain;
  with_tool.insert(with_tool.begin(), declare({spec("f", "")}));
  auto prompt = r.render_for_completion(with_tool);
  ASSERT_TRUE(prompt);
  // The tools block is a blank line, the preamble, one JSON line per tool with blanks after colons
  // and commas, and the closing sentence. It is encoded with inline specials and placed right
  // after begin_of_sentence, because there is no system message.
  const std::string tools = "\n\n" + v4_tools_preamble(kV4Rules) +
                            R"({"name": "f", "description": "", "parameters": {}})" +
                            std::string(kV4ToolsClosingSentence);
  std::vector<Rank> want = {*tok.encode_special(kBeginOfSentence)};
  const std::vector<Rank> block = *r.encode_with_inline_specials(tools);
  const std::vector<Rank> turns =
      ids_for(tok, USR "q1" AST THK "t1" ENDTHK "a1" EOS USR "q2" AST THK);
  want.insert(want.end(), block.begin(), block.end());
  want.insert(want.end(), turns.begin(), turns.end());
  EXPECT_EQ(ids_of(*prompt), want) << written_form(tok, ids_of(*prompt));
  // A model turn with empty thinking still writes </think> when its thinking is kept.
  expect_tokens(tok, *r.render_for_completion(Msgs{usr("q"), ans("a")}),
                BOS USR "q" AST THK ENDTHK "a" EOS);
}

TEST(DeepSeekV4Renderer, ToolsBlockPlacementAndInlineSpecials) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  // The name and description hold marker texts, and the parameters are spaced irregularly, so the
  // expected line shows they stay escaped plain text and that JSON is respaced with key order
  // kept.
  const std::vector<ToolSpecJson> specs = {
      spec("get<think>", R"({"type": "object",  "properties":{"a":{"type":"string"}}})",
           "uses ｜DSML｜ and \"quotes\"\n"),
      spec("g", "")};
  // Tools are written one JSON line each, in declaration order, joined by a line feed; an empty
  // parameters text becomes {}.
  const std::string lines =
      R"({"name": "get<think>", "description": "uses ｜DSML｜ and \"quotes\"\n", )"
      R"("parameters": {"type": "object", "properties": {"a": {"type": "string"}}}})"
      "\n"
      R"({"name": "g", "description": "", "parameters": {}})";
  for (std::uint8_t tag_set : {0, 1}) {
    const DeepSeekV4Renderer r = v4_renderer(tag_set, false);
    const ChatTokenizer& tok = *r.tokenizer();
    const std::string preamble = written_form(tok, *r.encode_with_inline_specials(r.tools_preamble()));
    const std::string closing = written_form(tok, *r.encode_with_inline_specials(kV4ToolsClosingSentence));
    // Only the preamble's and closing sentence's marker texts become specials; the tool line's
    // "<think>" and "｜DSML｜" stay text.
    EXPECT_NE(preamble.find(DSML), std::string::npos);
    EXPECT_NE(preamble.find(THK "..." ENDTHK), std::string::npos);
    const std::string block = preamble + lines + closing;
    // Only tag set 1 opens the system part with a System token; tag set 0 starts the block
    // straight after begin_of_sentence.
    const std::string head = tag_set == 1 ? SYS : "";
    // No system message: after the (V4.1) System token, "\n\n" and the block.
    auto no_system = r.render(Msgs{declare(specs), usr("hi")});
    ASSERT_TRUE(no_system);
    expect_tokens(tok, *no_system, head + "\n\n" + block + USR "hi");
    // With a system message: after its text; the declaration writes nothing at its place.
    auto with_system = r.render(Msgs{sys("S"), usr("hi"), declare(specs)});
    ASSERT_TRUE(with_system);
    // A declaration given after the user turn still places its block after the system text and
    // before the user turn.
    expect_tokens(tok, *with_system, head + "S\n\n" + block + USR "hi");
  }
}

// render_next_message writes only the new messages, followed by the thinking opener. The renderer
// refuses a fractional effort with a payload naming its type path. Its generation prefix is empty,
// and its stop set is the single end_of_sentence id.
TEST(DeepSeekV4Renderer, OneSpanAlwaysAndTheTypePath) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const DeepSeekV4Renderer r = v4_renderer(0, true);
  auto next = r.render_next_message(Msgs{usr("a"), ans("b")}, Msgs{usr("c")});
  ASSERT_TRUE(next);
  // The new messages alone: no begin_of_sentence, no effort text.
  expect_tokens(*r.tokenizer(), *next, USR "c" AST THK);
  EXPECT_EQ(r.type_path(), "ossel_deepseek::v4::DeepSeekV4Renderer");
  auto effort = r.render_for_completion_with_effort(Msgs{usr("a")}, 0.5);
  ASSERT_FALSE(effort);
  EXPECT_EQ(effort.error().payload(),
            "thinking effort is not supported by ossel_deepseek::v4::DeepSeekV4Renderer");
  auto prefix = r.generation_prefix();
  ASSERT_TRUE(prefix);
  EXPECT_TRUE(prefix->empty());
  EXPECT_EQ(r.stop().ids()->size(), 1u);
  EXPECT_EQ(r.stop().ids()->front(), *r.tokenizer()->encode_special(kEndOfSentence));
}

TEST(DeepSeekV4Renderer, Failures) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const DeepSeekV4Renderer r = v4_renderer(0, true);
  // A bad parameters text is reported before a bad content.
  auto bad_parameters = r.render(
      Msgs{declare({spec("f", "{nope")}), msg(AuthorKind::kUser, ImagePointer{})});
  ASSERT_FALSE(bad_parameters);
  EXPECT_EQ(bad_parameters.error().kind(), RenderError::Kind::kOther);
  EXPECT_TRUE(bad_parameters.error().payload().starts_with("invalid parameters JSON for tool f: "))
      << bad_parameters.error().payload();
  // An image is refused with the bare debug form of the content.
  auto image = r.render(Msgs{usr("a"), msg(AuthorKind::kUser, ImagePointer{})});
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), RenderError::Kind::kUnsupportedContentType);
  EXPECT_TRUE(image.error().payload().starts_with("ImagePointer(ImagePointer { "))
      << image.error().payload();
  auto thinking_effort = r.render(Msgs{msg(AuthorKind::kModel, ThinkingEffort{5})});
  ASSERT_FALSE(thinking_effort);
  EXPECT_EQ(thinking_effort.error().to_string(),
            "Unsupported content type: ThinkingEffort(ThinkingEffort { millieffort: 5 })");
  // A raw-text call cannot be written.
  auto raw = r.render(Msgs{msg(AuthorKind::kModel, InvokeTool::raw("x"))});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind(), RenderError::Kind::kUnsupportedContentType);
  // An argument value that is not JSON names the argument.
  auto bad_arg = r.render(Msgs{call("f", {{"city", ""}})});
  ASSERT_FALSE(bad_arg);
  EXPECT_TRUE(bad_arg.error().payload().starts_with("invalid JSON for DeepSeek V4 tool arg city: "))
      << bad_arg.error().payload();
  // Validation runs before rendering in completion prompts.
  auto invalid = r.render_for_completion(Msgs{call("", {})});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), RenderError::Kind::kEncodingError);
}

TEST(DeepSeekV4Renderer, TokenizerWithoutEndOfSentence) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  // Hiding end_of_sentence leaves the renderer buildable, but both parser paths then fail with an
  // encoding error whose payload starts with "ParseError: ".
  const auto hiding = std::make_shared<HidingTokenizer>(
      v4_tokenizer(0), std::set<std::string, std::less<>>{"end_of_sentence"});
  const DeepSeekV4Renderer r =
      DeepSeekV4Renderer::make(hiding, 0, true, DeepSeekV4EffortKind::kOfficial, 0);
  for (const ParserResult& parser : {r.create_parser(), r.parser_for_prompt(Msgs{usr("q")})}) {
    ASSERT_FALSE(parser);
    EXPECT_EQ(parser.error().kind(), RenderError::Kind::kEncodingError);
    EXPECT_TRUE(parser.error().payload().starts_with("ParseError: ")) << parser.error().payload();
  }
  // stop() has no error return; a missing end_of_sentence surfaces as a Panic whose message
  // carries the encoding error.
  try {
    (void)r.stop();
    FAIL() << "stop without end_of_sentence";
  } catch (const Panic& panic) {
    const std::string_view text = panic.what();
    EXPECT_TRUE(text.starts_with("V4 tokenizer has EOS: EncodingError(\"")) << text;
  }
}

}  // namespace
}  // namespace ossel::deepseek
