// DeepSeek V4 message rendering: turns and entry merging per tag set, tool-result order, model
// runs, and the DSML block written for tool calls (the markup layout and its markers).
#include "ossel/formats/deepseek/v4_messages.h"

#include <gtest/gtest.h>

#include "ossel/formats/deepseek/v4_markup.h"
#include "v4_test_util.h"

namespace ossel::deepseek {
namespace {

using namespace ::ossel::testing;

std::string rendered(const DeepSeekV4Renderer& r, const std::vector<Message>& messages) {
  auto spans = r.render(messages);
  EXPECT_TRUE(spans) << (spans ? "" : spans.error().to_string());
  if (!spans) return "";
  return written_form(*r.tokenizer(), ids_of(*spans));
}

TEST(DeepSeekV4Markup, LayoutExampleAndMarkers) {
  const DsmlCall calls[] = {
      {"get_weather", {{"city", true, "Paris"}, {"days", false, "3"}}},
  };
  EXPECT_EQ("Let me check." + dsml_block_text(kV4Rules, calls),
            "Let me check.\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"get_weather\">\n"
            "<｜DSML｜parameter name=\"city\" string=\"true\">Paris</｜DSML｜parameter>\n"
            "<｜DSML｜parameter name=\"days\" string=\"false\">3</｜DSML｜parameter>\n"
            "</｜DSML｜invoke>\n</｜DSML｜tool_calls>");
  // Tag set 1 has a blank before its tag names; a call without arguments leaves one empty line.
  const DsmlCall bare[] = {{"f", {}}, {"g", {}}};
  EXPECT_EQ(dsml_block_text(kV41Rules, bare),
            "\n\n<｜DSML｜ calls>\n<｜DSML｜ invoke name=\"f\">\n\n</｜DSML｜ invoke>\n"
            "<｜DSML｜ invoke name=\"g\">\n\n</｜DSML｜ invoke>\n</｜DSML｜ calls>");
  const DsmlMarkers m = DsmlMarkers::of(kV41Rules);
  EXPECT_EQ(m.tool_calls_open, "\n\n<｜DSML｜ calls>\n");
  EXPECT_EQ(m.tool_calls_close, "\n</｜DSML｜ calls>");
  EXPECT_EQ(m.invoke_open, "<｜DSML｜ invoke name=\"");
  EXPECT_EQ(m.invoke_close, "\n</｜DSML｜ invoke>");
  EXPECT_EQ(m.parameter_open, "<｜DSML｜ parameter name=\"");
  EXPECT_EQ(m.parameter_close, "</｜DSML｜ parameter>");
  EXPECT_EQ(dsml_calls_opener(kV4Rules), "<｜DSML｜tool_calls");
  EXPECT_EQ(kDsmlPrefix.size(), 10u);
  EXPECT_EQ(kEndOfSentenceText.size(), 27u);
  EXPECT_EQ(dsml_string_value("a\"b\\c\b\t\n\f\r\x01\x7f é"),
            "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\x7f é\"");
}

TEST(DeepSeekV4Messages, DsmlBlockOfAModelTurn) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const DeepSeekV4Renderer r = v4_renderer(0, false);
  // The markup example: string and number arguments, then end_of_sentence; the text "\n\n<"
  // after the turn's text is encoded with it.
  EXPECT_EQ(rendered(r, {ans("Let me check."),
                         call("get_weather", {{"city", "\"Paris\""}, {"days", " 3"}})}),
            "Let me check.\n\n<" DSML "tool_calls>\n<" DSML "invoke name=\"get_weather\">\n<" DSML
            "parameter name=\"city\" string=\"true\">Paris</" DSML "parameter>\n<" DSML
            "parameter name=\"days\" string=\"false\">3</" DSML "parameter>\n</" DSML
            "invoke>\n</" DSML "tool_calls>" EOS);
  auto spans = r.render(Msgs{ans("Let me check."), call("f", {})});
  ASSERT_TRUE(spans);
  const std::vector<Rank> ids = ids_of(*spans);
  const std::vector<Rank> head = *r.encode_text("Let me check.\n\n<");
  EXPECT_TRUE(std::equal(head.begin(), head.end(), ids.begin())) << written_form(*r.tokenizer(), ids);
  // An escaped string is written decoded; an object keeps its member order, re-spaced.
  EXPECT_EQ(rendered(r, {call("f", {{"s", R"("\u00e9")"}, {"o", R"( {"b" :1,"a":[1, 2]} )"},
                                    {"big", "123456789012345678901234567890"}})}),
            "\n\n<" DSML "tool_calls>\n<" DSML "invoke name=\"f\">\n<" DSML
            "parameter name=\"s\" string=\"true\">é</" DSML "parameter>\n<" DSML
            "parameter name=\"o\" string=\"false\">{\"b\": 1, \"a\": [1, 2]}</" DSML
            "parameter>\n<" DSML
            "parameter name=\"big\" string=\"false\">123456789012345678901234567890</" DSML
            "parameter>\n</" DSML "invoke>\n</" DSML "tool_calls>" EOS);
}

TEST(DeepSeekV4Messages, UserEntryMergingPerTagSet) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const DeepSeekV4Renderer v4 = v4_renderer(0, false);
  const DeepSeekV4Renderer v41 = v4_renderer(1, false);
  const std::vector<Message> two_users = {usr("a"), usr("b"), ans("c")};
  EXPECT_EQ(rendered(v4, two_users), USR "ab" AST ENDTHK "c" EOS);
  EXPECT_EQ(rendered(v41, two_users), USR "ab" AST ENDTHK "c" EOS);
  const std::vector<Message> different_ids = {with_ids(usr("a"), 1), with_ids(usr("b"), 2)};
  EXPECT_EQ(rendered(v4, different_ids), USR "ab");
  EXPECT_EQ(rendered(v41, different_ids), USR "a\n\nb");
  EXPECT_EQ(rendered(v41, {with_ids(usr("a"), 1), usr("b")}), USR "a\n\nb");
  EXPECT_EQ(rendered(v41, {with_ids(usr("a"), 7), with_ids(usr("b"), 7)}), USR "ab");

  const std::vector<Message> two_tools = {with_ids(tool("x"), 5, "c1"),
                                          with_ids(tool("y"), 5, "c1")};
  EXPECT_EQ(rendered(v4, two_tools), USR "<tool_result>x</tool_result>\n\n<tool_result>y</tool_result>");
  EXPECT_EQ(rendered(v41, two_tools), USR "<tool_result>xy</tool_result>");
  // Tool results merge only with a message id on both and equal tool_call_ids.
  EXPECT_EQ(rendered(v41, {tool("x"), tool("y")}),
            USR "<tool_result>x</tool_result>\n\n<tool_result>y</tool_result>");
  EXPECT_EQ(rendered(v41, {with_ids(tool("x"), 5, "c1"), with_ids(tool("y"), 5, "c2")}),
            USR "<tool_result>x</tool_result>\n\n<tool_result>y</tool_result>");
  // A user text and a tool result never merge.
  EXPECT_EQ(rendered(v4, {usr("q"), tool("r"), usr("s")}),
            USR "q\n\n<tool_result>r</tool_result>\n\ns");
}

TEST(DeepSeekV4Messages, ToolResultOrderFollowsTheLatestCalls) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const std::vector<Message> conversation = {
      usr("q"),
      call_with_id("f", {}, "c1"),
      call_with_id("g", {}, "c2"),
      with_ids(tool("for c2"), std::nullopt, "c2"),
      usr("note"),
      with_ids(tool("for c1"), std::nullopt, "c1"),
      tool("no id"),
  };
  const std::string calls = "\n\n<" DSML " calls>\n<" DSML " invoke name=\"f\">\n\n</" DSML
                            " invoke>\n<" DSML " invoke name=\"g\">\n\n</" DSML " invoke>\n</" DSML
                            " calls>" EOS;
  // V4.1: results sorted by call position in the places results occupy (an id-less result
  // sorts as position 0, before c2 and after c1 in message order); the user text stays.
  EXPECT_EQ(rendered(v4_renderer(1, false), conversation),
            USR "q" AST ENDTHK + calls +
                USR "<tool_result>for c1</tool_result>\n\nnote\n\n<tool_result>no "
                    "id</tool_result>\n\n<tool_result>for c2</tool_result>");
  // V4: message order.
  const std::string v4_calls = "\n\n<" DSML "tool_calls>\n<" DSML "invoke name=\"f\">\n\n</" DSML
                               "invoke>\n<" DSML "invoke name=\"g\">\n\n</" DSML "invoke>\n</" DSML
                               "tool_calls>" EOS;
  EXPECT_EQ(rendered(v4_renderer(0, false), conversation),
            USR "q" AST ENDTHK + v4_calls +
                USR "<tool_result>for c2</tool_result>\n\nnote\n\n<tool_result>for "
                    "c1</tool_result>\n\n<tool_result>no id</tool_result>");
}

TEST(DeepSeekV4Messages, ModelRunsAndEndMarkers) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const DeepSeekV4Renderer r = v4_renderer(0, true);
  // An end marker opening a run makes no turn; after a model message it ends that run.
  EXPECT_EQ(rendered(r, {usr("q"), end_turn(), ans("a"), end_turn(), ans("b")}),
            USR "q" AST THK ENDTHK "a" EOS ENDTHK "b" EOS);
  // Thinking and text pieces join with nothing between.
  EXPECT_EQ(rendered(r, {usr("q"), think("t1"), ans("a"), think("t2"), ans("b")}),
            USR "q" AST THK "t1t2" ENDTHK "ab" EOS);
  // A V4 system turn is not followed by an opener; a V4.1 one after position 0 is.
  EXPECT_EQ(rendered(v4_renderer(0, false), {usr("q"), sys("s"), ans("a")}),
            USR "q" "s" "a" EOS);
  EXPECT_EQ(rendered(v4_renderer(1, false), {usr("q"), sys("s"), ans("a")}),
            USR "q" SYS "s" AST ENDTHK "a" EOS);
}

TEST(DeepSeekV4Messages, BuildTurnsRefusesContentsByAuthor) {
  const Message refused[] = {
      msg(AuthorKind::kSystem, Thinking{"t"}),
      msg(AuthorKind::kUser, AudioPointer{}),
      msg(AuthorKind::kTool, InvokeTool::raw("x")),
      msg(AuthorKind::kModel, ToolError{"e"}),
  };
  for (const Message& message : refused) {
    auto turns = build_v4_turns(std::span(&message, 1), kV4Rules);
    ASSERT_FALSE(turns) << message.content->variant_name();
    EXPECT_EQ(turns.error().kind(), RenderError::Kind::kUnsupportedContentType);
    EXPECT_TRUE(turns.error().payload().starts_with(std::string(message.content->variant_name()) +
                                                    "("))
        << turns.error().payload();
  }
  // ToolError text is used in system and user runs; declarations are dropped.
  const std::vector<Message> accepted = {msg(AuthorKind::kSystem, ToolError{"s"}),
                                         declare({}),
                                         msg(AuthorKind::kTool, ToolError{"e"})};
  auto turns = build_v4_turns(accepted, kV4Rules);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0].text, "s");
  EXPECT_EQ((*turns)[1].entries[0].text, "e");
  EXPECT_EQ((*turns)[1].entries[0].kind, V4Entry::Kind::kToolResult);
}

}  // namespace
}  // namespace ossel::deepseek
