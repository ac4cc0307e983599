// Render -> parse round trips: every reply shape rendered for training (the model turn's tokens
// after the prompt) parses back into the same messages; where the format loses something, the
// test pins exactly what changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ossel/formats/v0/v0_parser.h"
#include "ossel/formats/v0/v0_renderer.h"
#include "v0_test_util.h"

namespace ossel {
namespace {

using testing::ans;
using testing::call;
using testing::msg;
using testing::named;
using testing::think;
using testing::usr;

// The messages a parse gives back for `reply`: the empty channel text, channel Main, no
// metadata, and the tool calls numbered by the completion parser in order.
std::vector<Message> as_parsed(std::vector<Message> reply, std::size_t prompt_calls = 0) {
  std::size_t next_call = prompt_calls;
  for (Message& m : reply) {
    m.channel.clear();
    m.channel_enum = MessageChannel::kMain;
    m.message_metadata.reset();
    if (const auto* call = m.content->get_if<InvokeTool>()) {
      InvokeTool copy = *call;
      copy.headerless = false;
      copy.tool_call_id = "functions." + (copy.name.empty() ? std::string("unknown") : copy.name) +
                          ":" + std::to_string(next_call++);
      m.content = SharedContent(std::move(copy));
    }
  }
  return reply;
}

// The tokens of the SFT example after the completion prompt of `prompt`, parsed by the parser
// primed with the prompt.
ParseResult<std::vector<Message>> round_trip(const V0Renderer& renderer,
                                             const std::vector<Message>& prompt,
                                             const std::vector<Message>& reply) {
  std::vector<Message> conversation = prompt;
  conversation.insert(conversation.end(), reply.begin(), reply.end());
  auto examples = renderer.render_for_sft(conversation);
  EXPECT_TRUE(examples.has_value() && examples->size() == 1);
  if (!examples || examples->size() != 1) return std::unexpected(ParseError::other("no example"));
  auto prompt_spans = renderer.render_for_completion(prompt);
  EXPECT_TRUE(prompt_spans.has_value());
  const std::vector<Rank> all = testing::ids_of(testing::spans_of(examples->front()));
  const std::vector<Rank> head = testing::ids_of(*prompt_spans);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin()));
  const std::vector<Rank> sampled(all.begin() + static_cast<std::ptrdiff_t>(head.size()), all.end());
  auto parser = renderer.parser_for_prompt(prompt);
  EXPECT_TRUE(parser.has_value());
  return (*parser)->parse_tokens(sampled);
}

TEST(V0RoundTrip, reply_shape__same_messages) {
  OSSEL_O200K_OR_SKIP(tok);
  const V0Renderer renderer = v0::make_model_renderer(tok);
  const std::vector<Message> prompt = {testing::sys("You are terse."), usr("Weather?")};
  struct Case {
    std::string shape;
    std::vector<Message> reply;
  };
  const Case cases[] = {
      {"plain text", {ans("Sunny."), testing::end_turn()}},
      {"thinking", {think("The user asks about weather."), ans("Sunny."), testing::end_turn()}},
      {"leading and trailing white space",
       {think("\n\n  spaced  \n"), ans("  \n indented\n\n"), testing::end_turn()}},
      {"non-ASCII and code",
       {ans("Grüße, 天気は晴れ 🌞\n```py\nprint(\"<|end|>\")\n```\n<tool_call>x</tool_call>"),
        testing::end_turn()}},
      {"one tool call", {call("get_weather", {{"city", "\"Paris\""}}), testing::end_turn()}},
      {"two tool calls",
       {call("get_weather", {{"city", "\"Paris\""}}), call("get_time", {{"tz", "\"CET\""}}),
        testing::end_turn()}},
      {"thinking then a call",
       {think("Need the tool."), call("get_weather", {{"city", "\"Oslo\""}}), testing::end_turn()}},
      {"arguments holding literals",
       {call("set", {{"a_null", "null"},
                     {"b_true", "true"},
                     {"c_false", "false"},
                     {"d_int", "-12"},
                     {"e_big", "123456789012345678901234567890"},
                     {"f_float", "2.5"},
                     {"g_list", "[1,\"two\",{\"z\":0,\"a\":[]}]"},
                     {"h_text", "\"line\\nbreak \\\"quoted\\\" é\""}}),
        testing::end_turn()}},
      {"raw text call", {testing::raw_call("search(\"x\")"), testing::end_turn()}},
      {"text without end of sampling", {ans("cut")}},
  };
  for (const Case& c : cases) {
    auto parsed = round_trip(renderer, prompt, c.reply);
    ASSERT_TRUE(parsed.has_value()) << c.shape << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, as_parsed(c.reply)) << c.shape;
  }
}

// Every author, name and kind that parses: what a renderer writes for a whole conversation
// reads back message for message.
TEST(V0RoundTrip, ConversationOfEveryParsableKind) {
  OSSEL_O200K_OR_SKIP(tok);
  const V0Renderer renderer = v0::make_model_renderer(tok);
  const std::vector<Message> conversation = {
      testing::sys("rules"),
      named(usr("hi"), "Ann"),
      named(ans("hello"), "Bob"),
      named(msg(AuthorKind::kTool, Text{"42"}), "calc"),
      msg(AuthorKind::kTool, ToolError{"timeout"}),
      msg(AuthorKind::kSystem, Thinking{"meta"}),
      call("f", {}),
      testing::end_turn(),
  };
  auto spans = renderer.render_for_completion(conversation);
  ASSERT_TRUE(spans.has_value());
  auto parsed = testing::parse_ids(renderer, testing::ids_of(*spans));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, as_parsed(conversation));
}

// What the format does not carry back, pinned.
TEST(V0RoundTrip, LossyShapes) {
  OSSEL_O200K_OR_SKIP(tok);
  const V0Renderer renderer = v0::make_model_renderer(tok);
  auto parse_rendered = [&](std::vector<Message> messages) {
    auto spans = renderer.render_for_completion(messages);
    EXPECT_TRUE(spans.has_value());
    return testing::parse_ids(renderer, testing::ids_of(*spans));
  };

  // Arguments come back sorted by name, compact, a repeated name once with its later value.
  auto sorted = parse_rendered({call("f", {{"b", " { \"y\" : 1, \"x\" : 2 } "}, {"a", "1"}, {"b", "[ ]"}})});
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(testing::v0_summaries(*sorted),
            std::vector<std::string>{"Model:call:f(a=1, b=[])"});

  // A headerless call comes back as a model call that is not headerless, its author's name lost.
  InvokeTool headerless = InvokeTool::structured(StructuredToolCall{"f", {{"x", "1"}}, {}, {}});
  headerless.headerless = true;
  auto header_lost = parse_rendered({named(msg(AuthorKind::kUser, headerless), "Ann")});
  ASSERT_TRUE(header_lost.has_value());
  EXPECT_EQ(testing::v0_summaries(*header_lost), std::vector<std::string>{"Model:call:f(x=1)"});
  EXPECT_FALSE(header_lost->front().content->get_if<InvokeTool>()->headerless);

  // An empty author name is no name.
  auto unnamed = parse_rendered({named(usr("hi"), "")});
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_FALSE(unnamed->front().author.name.has_value());

  // An empty text renders, but the stream check refuses an empty message when it reads back.
  auto empty_text = parse_rendered({ans("")});
  ASSERT_FALSE(empty_text.has_value());
  EXPECT_EQ(empty_text.error().kind(), ParseErrorKind(EmptyResponseParseError{}));

  // A thinking effort reads back as the system text that carried it.
  auto effort = renderer.render_for_completion_with_effort(std::vector{usr("q")}, 0.5);
  ASSERT_TRUE(effort.has_value());
  auto effort_parsed = testing::parse_ids(renderer, testing::ids_of(*effort));
  ASSERT_TRUE(effort_parsed.has_value());
  EXPECT_EQ(testing::v0_summaries(*effort_parsed),
            (std::vector<std::string>{"System:text:Thinking effort level: 0.5", "User:text:q"}));

  // Declarations, images and audio are written but not read: the parser refuses their kinds.
  auto declared = parse_rendered({testing::declare({testing::spec("f", "")})});
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(declared.error().kind(),
            ParseErrorKind(ContentParseError{ContentParseError::UnknownContentType{"xml"}}));
}

}  // namespace
}  // namespace ossel
