// DeepSeek V4 response parser: the reasoning split, the strict DSML parse with its failures,
// the hand-over to the repair, and the parser's states.
#include "ossel/formats/deepseek/v4_parser.h"

#include <gtest/gtest.h>

#include "ossel/chat/completion_parser.h"
#include "v4_test_util.h"

namespace ossel::deepseek {
namespace {

using namespace ::ossel::testing;

// "thinking:T", "text:T", "call(NAME):NAME(a=V, ...)" (the author name in parentheses), "end";
// checks the fields every message shares.
std::string summary(const Message& m) {
  EXPECT_EQ(m.author.kind, AuthorKind::kModel);
  EXPECT_EQ(m.channel, "main");
  EXPECT_EQ(m.channel_enum, MessageChannel::kMain);
  EXPECT_FALSE(m.message_metadata.has_value());
  const Content& c = *m.content;
  if (const auto* call = c.get_if<InvokeTool>()) {
    EXPECT_FALSE(call->text.has_value());
    EXPECT_FALSE(call->headerless);
    std::string out = "call(" + m.author.name.value_or("-") + "):" + call->name + "(";
    for (std::size_t i = 0; i < call->args.size(); ++i) {
      out += (i ? ", " : "") + call->args[i].name + "=" + call->args[i].value;
    }
    return out + ")";
  }
  EXPECT_FALSE(m.author.name.has_value());
  if (const auto* t = c.get_if<Text>()) return "text:" + t->text;
  if (const auto* t = c.get_if<Thinking>()) return "thinking:" + t->text;
  if (c.is<ModelEndSampling>()) return "end";
  return "?";
}

struct Outcome {
  std::vector<std::string> messages;
  std::optional<ParseError> error;
};

// Feeds the ids of `written` to a fresh parser (through the completion parser, which assigns
// call ids) and collects the messages or the error.
Outcome parse(std::uint8_t tag_set, bool thinking, std::string_view written,
              std::optional<std::vector<DeclaredToolSchema>> tools = std::nullopt) {
  const SharedTokenizer tok = v4_tokenizer(tag_set);
  auto parser = DeepSeekV4Parser::create(tok, tag_set, thinking, std::move(tools));
  EXPECT_TRUE(parser);
  CompletionParser completion(std::make_unique<DeepSeekV4Parser>(std::move(*parser)));
  auto messages = completion.parse_tokens(ids_for(*tok, written));
  Outcome out;
  if (!messages) {
    out.error = messages.error();
    return out;
  }
  for (const Message& m : *messages) out.messages.push_back(summary(m));
  return out;
}

std::string error_text(const Outcome& outcome) {
  EXPECT_TRUE(outcome.error.has_value());
  return outcome.error ? outcome.error->message() : "";
}

using Lines = std::vector<std::string>;

TEST(DeepSeekV4Parser, ReasoningTextAndCalls) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const std::string block = "\n\n<" DSML "tool_calls>\n<" DSML "invoke name=\"get\">\n<" DSML
                            "parameter name=\"q\" string=\"true\">say \"hi\"\n<b></" DSML
                            "parameter>\n<" DSML "parameter name=\"o\" string=\"false\">{\"a\":[1,2]}</" DSML
                            "parameter>\n</" DSML "invoke>\n<" DSML "invoke name=\"none\">\n\n</" DSML
                            "invoke>\n</" DSML "tool_calls>";
  EXPECT_EQ(parse(0, true, " think " ENDTHK "  Text\n" + block + EOS).messages,
            (Lines{"thinking: think ", "text:  Text\n",
                   "call(get):get(q=\"say \\\"hi\\\"\\n<b>\", o={\"a\": [1, 2]})",
                   "call(none):none()", "end"}));
  // "</think>" first gives no thinking; a second "</think>" is text.
  EXPECT_EQ(parse(0, true, ENDTHK "a" ENDTHK "b" EOS).messages, (Lines{"text:a</think>b"}));
  // A block that opens and closes at once has no call and no end message.
  EXPECT_EQ(parse(0, false, "x\n\n<" DSML "tool_calls>\n\n</" DSML "tool_calls>" EOS).messages,
            (Lines{"text:x"}));
  // Tag set 1 reads its own markers only.
  EXPECT_EQ(parse(1, false, "\n\n<" DSML " calls>\n<" DSML " invoke name=\"f\">\n\n</" DSML
                            " invoke>\n</" DSML " calls>" EOS)
                .messages,
            (Lines{"call(f):f()", "end"}));
  EXPECT_EQ(parse(1, false, "\n\n<" DSML "tool_calls>\n</" DSML "tool_calls>" EOS).messages,
            (Lines{"text:\n\n<｜DSML｜tool_calls>\n</｜DSML｜tool_calls>"}));
}

TEST(DeepSeekV4Parser, EndOfSentenceAloneAndTheStates) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const SharedTokenizer tok = v4_tokenizer(0);
  const Rank eos = *tok->encode_special("end_of_sentence");
  auto parser = *DeepSeekV4Parser::create(tok, 0, false, std::nullopt);
  std::vector<Update> out;
  ASSERT_TRUE(parser.finish(out));
  EXPECT_TRUE(parser.is_complete());  // finish with nothing fed
  ASSERT_TRUE(parser.feed(eos, out));
  EXPECT_TRUE(out.empty());  // no reasoning, text or calls
  EXPECT_TRUE(parser.is_complete());
  auto after = parser.feed(eos, out);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "DeepSeek V4 parser received tokens after EOS");
  parser.reset();
  EXPECT_FALSE(parser.is_complete());
  ASSERT_TRUE(parser.feed(5000, out));
  EXPECT_FALSE(parser.is_complete());
  auto cut = parser.finish(out);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), ParseError::unterminated_content());
  // Through the completion parser an empty turn is an empty response.
  EXPECT_EQ(parse(0, false, EOS).error->message(), "Sampling completed without message content");
  EXPECT_EQ(error_text(parse(0, true, EOS)), "DeepSeek V4 thinking completion is missing </think>");
  // A failed parse also refuses later tokens.
  auto thinking = *DeepSeekV4Parser::create(tok, 0, true, std::nullopt);
  ASSERT_FALSE(thinking.feed(eos, out));
  EXPECT_EQ(thinking.feed(eos, out).error().message(),
            "DeepSeek V4 parser received tokens after EOS");
}

TEST(DeepSeekV4Parser, FullDecodeFailureCarriesTheTokens) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const SharedTokenizer tok = v4_tokenizer(0);
  auto parser = *DeepSeekV4Parser::create(tok, 0, false, std::nullopt);
  std::vector<Update> out;
  const Rank unknown = 999'999;
  const Rank eos = *tok->encode_special("end_of_sentence");
  ASSERT_TRUE(parser.feed(unknown, out));
  auto failed = parser.feed(eos, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sampled_tokens(), (std::vector<Rank>{unknown, eos}));
  EXPECT_TRUE(std::holds_alternative<OtherParseError>(failed.error().kind()));
}

TEST(DeepSeekV4Parser, StrictParseFailures) {
  const DsmlMarkers m = DsmlMarkers::of(kV4Rules);
  const std::string open = "\n\n<｜DSML｜tool_calls>\n";
  const std::string close = "\n</｜DSML｜tool_calls>";
  const std::string call = "<｜DSML｜invoke name=\"f\">\n";
  const std::string end_call = "\n</｜DSML｜invoke>";
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"<｜DSML｜invoke", "DeepSeek V4 completion contains malformed tool-call markup"},
      {"see <invoke>", "DeepSeek V4 completion contains malformed tool-call markup"},
      {open + call + end_call + close + " ", "DeepSeek V4 tool-call block is not closed"},
      {open + "<x>" + close, "DeepSeek V4 tool call has an invalid opener"},
      {open + "<｜DSML｜invoke name=\"f\">" + close, "DeepSeek V4 tool call has an invalid name"},
      {open + call + close, "DeepSeek V4 tool call is not closed"},
      {open + call + "<p>" + end_call + close, "DeepSeek V4 parameter has an invalid opener"},
      {open + call + "<｜DSML｜parameter name=\"a\">1</｜DSML｜parameter>" + end_call + close,
       "DeepSeek V4 parameter has an invalid name"},
      {open + call + "<｜DSML｜parameter name=\"a\" string=\"true" + end_call + close,
       "DeepSeek V4 parameter has an invalid string flag"},
      {open + call + "<｜DSML｜parameter name=\"a\" string=\"true\">1" + end_call + close,
       "DeepSeek V4 parameter is not closed"},
      {open + call + "<｜DSML｜parameter name=\"a\" string=\"yes\">1</｜DSML｜parameter>" +
           end_call + close,
       "DeepSeek V4 parameter has invalid string flag yes"},
      // Names holding a quotation mark or a line feed are refused, not read as one garbled
      // name, so that the repair sees the completion.
      {open + "<｜DSML｜invoke name=\"a\"b\">\n" + end_call + close,
       "DeepSeek V4 tool call has an invalid name"},
      {open + "<｜DSML｜invoke name=\"a\nb\">\n" + end_call + close,
       "DeepSeek V4 tool call has an invalid name"},
      {open + call + "<｜DSML｜parameter name=\"a\"x\" string=\"true\">1</｜DSML｜parameter>" +
           end_call + close,
       "DeepSeek V4 parameter has an invalid name"},
      {open + call + "<｜DSML｜parameter name=\"a\nx\" string=\"true\">1</｜DSML｜parameter>" +
           end_call + close,
       "DeepSeek V4 parameter has an invalid name"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_v4_content(c.content, m, kV4Rules);
    ASSERT_FALSE(parsed) << c.content;
    EXPECT_EQ(parsed.error(), ParseError::other(c.error)) << c.content;
  }
  auto not_json = parse_v4_content(
      open + call + "<｜DSML｜parameter name=\"n\" string=\"false\">{1</｜DSML｜parameter>" +
          end_call + close,
      m, kV4Rules);
  ASSERT_FALSE(not_json);
  const auto* content = not_json.error().content_error();
  ASSERT_NE(content, nullptr);
  const auto* syntax = std::get_if<ContentParseError::JsonSyntax>(&content->value);
  ASSERT_NE(syntax, nullptr);
  EXPECT_TRUE(syntax->detail.starts_with("DeepSeek V4 parameter n is not JSON: ")) << syntax->detail;
  // A value holding the closer text is cut there.
  auto cut = parse_v4_content(
      open + call + "<｜DSML｜parameter name=\"v\" string=\"true\">a</｜DSML｜parameter>b"
                    "</｜DSML｜parameter>" + end_call + close,
      m, kV4Rules);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), ParseError::other("DeepSeek V4 parameter has an invalid opener"));
}

TEST(DeepSeekV4Parser, MarkupTestUsesTheTagSetsNames) {
  EXPECT_TRUE(has_tool_call_markup("x｜DSML｜tool_calls", kV4Rules));
  EXPECT_TRUE(has_tool_call_markup("｜DSML｜invoke", kV4Rules));
  EXPECT_FALSE(has_tool_call_markup("｜DSML｜tool_calls", kV41Rules));
  EXPECT_TRUE(has_tool_call_markup("｜DSML｜ calls", kV41Rules));
  EXPECT_TRUE(has_tool_call_markup("<invoke", kV41Rules));
  EXPECT_FALSE(has_tool_call_markup("｜DSML｜parameter <invok", kV4Rules));
}

TEST(DeepSeekV4Parser, FailuresGoToTheRepair) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const std::vector<DeclaredToolSchema> tools = {
      {"get_weather", *json::parse(R"({"properties": {"city": {"type": "string"},
                                                      "days": {"type": "integer"}}})")}};
  // One blank after the block's closer fails the strict parse; the repair takes the call and
  // trims the reasoning and the text.
  const std::string written = " r " ENDTHK " Hi \n\n<" DSML "tool_calls>\n<" DSML
                              "invoke name=\"get_weather\">\n<" DSML
                              "parameter name=\"days\" string=\"false\">3</" DSML
                              "parameter>\n</" DSML "invoke>\n</" DSML "tool_calls> " EOS;
  EXPECT_EQ(parse(0, true, written, tools).messages,
            (Lines{"thinking:r", "text:Hi", "call(get_weather):get_weather(days=3)", "end"}));
  // A quotation mark inside the call name: the strict parse refuses the name, the repair reads
  // the name up to the quotation mark.
  EXPECT_EQ(parse(0, false, "\n\n<" DSML "tool_calls>\n<" DSML "invoke name=\"get_weather\"x\">\n<" DSML
                            "parameter name=\"city\" string=\"true\">Paris</" DSML "parameter>\n</" DSML
                            "invoke>\n</" DSML "tool_calls>" EOS,
                  tools)
                .messages,
            (Lines{"call(get_weather):get_weather(city=\"Paris\")", "end"}));
  // Nothing to salvage: the malformed-call message when markup is present, else the failure.
  EXPECT_EQ(error_text(parse(0, false, "<｜DSML｜invoke name=\"x\">" EOS)),
            "the DeepSeek V4 tool call was malformed and could not be parsed; re-emit it using the "
            "declared tool-call format");
  EXPECT_EQ(error_text(parse(0, true, "no end of thinking" EOS)),
            "DeepSeek V4 thinking completion is missing </think>");
  // A "</think>" written as text counts for the repair.
  EXPECT_EQ(parse(0, true, "r</think>t\n\n<" DSML "tool_calls>\n<" DSML
                           "invoke name=\"get_weather\">\n\n</" DSML "invoke>\n</" DSML
                           "tool_calls>" EOS,
                  tools)
                .messages,
            (Lines{"thinking:r", "text:t", "call(get_weather):get_weather()", "end"}));
}

}  // namespace
}  // namespace ossel::deepseek
