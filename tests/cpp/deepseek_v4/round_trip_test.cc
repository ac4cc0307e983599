// DeepSeek V4 / V4.1 training examples and round trips: every reply shape rendered for training
// by each tag set and thinking mode parses back, from the action's ids, into the same messages
// (with the differences the format makes pinned).
#include <gtest/gtest.h>

#include "ossel/base/stable_json.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/formats/deepseek/v4_renderer.h"
#include "v4_test_util.h"

namespace ossel::deepseek {
namespace {

using namespace ::ossel::testing;

// The content of a message in one line ("text:..", "thinking:..", "call:NAME(a=V)", "end").
std::string content_line(const Message& m) {
  // Checks text, thinking, the end marker and then a call, in that order; any other content kind
  // gives "?", so an unexpected message shows up as a mismatched line.
  const Content& c = *m.content;
  if (const auto* t = c.get_if<Text>()) return "text:" + t->text;
  if (const auto* t = c.get_if<Thinking>()) return "thinking:" + t->text;
  if (c.is<ModelEndSampling>()) return "end";
  if (const auto* call = c.get_if<InvokeTool>()) {
    std::string out = "call:" + call->name + "(";
    for (std::size_t i = 0; i < call->args.size(); ++i) {
      // Argument values are appended as their raw JSON text, so a string keeps its quotes: city
      // "Paris" gives call:get_weather(city="Paris").
      out += (i ? ", " : "") + call->args[i].name + "=" + call->args[i].value;
    }
    return out + ")";
  }
  return "?";
}

// A named reply: its messages are appended after the prompt, and the name goes into the failure
// trace.
struct Shape {
  std::string name;
  std::vector<Message> reply;
};

std::vector<Shape> reply_shapes() {
  // One argument per JSON kind: a string with escapes and a DSML-like tag, an integer, an exponent
  // float, an integer too big for 64 bits, a boolean, null, a nested object and an empty string.
  const std::vector<ToolArg> literals = {
      {"s", R"("say \"hi\" \\ <｜DSML｜parameter> \n\tend")"},
      {"n", "42"},
      {"f", "-1.5e-7"},
      {"big", "123456789012345678901234567890"},
      {"b", "true"},
      {"z", "null"},
      {"o", R"({"b":[1,{"a":null}],"c":"x"})"},
      {"e", R"("")"},
  };
  return {
      {"plain text", {ans("The answer is 4.")}},
      {"thinking", {think("Two plus two."), ans("4")}},
      {"white space", {think("  lead and trail \n"), ans("\n  spaced out  \n\n")}},
      {"non-ASCII and code",
       {ans("Grüße, 你好 🙂\n```py\nprint('<think>', a[1:2])\n```\n")}},
      {"one call", {call("get_weather", {{"city", R"("Paris")"}})}},
      {"two calls", {ans("Checking both."), call("f", {{"x", "1"}}), call("g", {})}},
      {"thinking then call", {think("Need data."), call("get_weather", {{"city", R"("Oslo")"}})}},
      {"literals", {call("store", literals)}},
  };
}

// What the reply parses back as: thinking dropped in chat mode, argument values re-spaced, and
// the calls closed by an end message.
std::vector<std::string> expected_lines(const std::vector<Message>& reply, bool thinking) {
  std::vector<std::string> lines;
  std::string thought, text;
  std::vector<std::string> calls;
  // Thinking and text are each concatenated across messages, so two text messages come back as one
  // line; the order is always thinking, text, then the calls as written.
  for (const Message& m : reply) {
    if (const auto* t = m.content->get_if<Thinking>()) thought += t->text;
    if (const auto* t = m.content->get_if<Text>()) text += t->text;
    if (const auto* call = m.content->get_if<InvokeTool>()) {
      InvokeTool spaced = *call;
      // The parsed values carry the separators this function gives, so a compact {"a":1} is
      // expected back as {"a": 1}.
      for (ToolArg& arg : spaced.args) arg.value = stable_json::pythonize_json_separators(arg.value);
      calls.push_back(content_line(Message{.content = spaced}));
    }
  }
  // Chat mode drops the thought; an empty thought gives no line in either mode.
  if (thinking && !thought.empty()) lines.push_back("thinking:" + thought);
  if (!text.empty()) lines.push_back("text:" + text);
  for (std::string& c : calls) lines.push_back(std::move(c));
  // The end line follows only when there is at least one call; a text-only reply has none.
  if (!calls.empty()) lines.push_back("end");
  return lines;
}

TEST(DeepSeekV4RoundTrip, EveryReplyShapeParsesBack) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const Message tools = declare({spec("get_weather", R"({"properties": {"city": {"type": "string"}}})"),
                                 spec("store", "")});
  // Tag set 0 uses the V4 tokenizer and 1 the V4.1 one, so each shape is checked in four
  // combinations.
  for (std::uint8_t tag_set : {0, 1}) {
    for (bool thinking : {true, false}) {
      const DeepSeekV4Renderer r = v4_renderer(tag_set, thinking);
      for (const Shape& shape : reply_shapes()) {
        SCOPED_TRACE(shape.name + " tag set " + std::to_string(tag_set) +
                     (thinking ? " thinking" : " chat"));
        std::vector<Message> conversation = {tools, usr("Question?")};
        const std::size_t prompt_size = conversation.size();
        conversation.insert(conversation.end(), shape.reply.begin(), shape.reply.end());
        // One trained reply after the prompt must yield exactly one training example.
        auto examples = r.render_for_sft(conversation);
        ASSERT_TRUE(examples) << examples.error().to_string();
        ASSERT_EQ(examples->size(), 1u);
        const TrainingExample& example = examples->front();
        const std::vector<Rank> ids = ids_of(spans_of(example));
        const std::vector<float>& weights = example.per_token_loss_weight_unshifted;
        ASSERT_EQ(weights.size(), ids.size());
        // The prompt at 0.0 is the completion prompt; the action after it at 1.0.
        auto prompt = r.render_for_completion(std::span(conversation).first(prompt_size));
        ASSERT_TRUE(prompt);
        const std::vector<Rank> prompt_ids = ids_of(*prompt);
        ASSERT_TRUE(std::equal(prompt_ids.begin(), prompt_ids.end(), ids.begin()));
        const std::vector<Rank> action(ids.begin() + prompt_ids.size(), ids.end());
        for (std::size_t i = 0; i < weights.size(); ++i) {
          // Every prompt id weighs exactly 0 and every action id exactly 1, with no partial
          // weights.
          ASSERT_EQ(weights[i], i < prompt_ids.size() ? 0.0f : 1.0f) << i;
        }
        // The parser comes from the same prompt messages and is fed only the action ids.
        auto parser = r.parser_for_prompt(std::span(conversation).first(prompt_size));
        ASSERT_TRUE(parser);
        auto parsed = (*parser)->parse_tokens(action);
        ASSERT_TRUE(parsed) << parsed.error().message() << "\n"
                            << written_form(*r.tokenizer(), action);
        std::vector<std::string> lines;
        for (const Message& m : *parsed) lines.push_back(content_line(m));
        EXPECT_EQ(lines, expected_lines(shape.reply, thinking))
            << written_form(*r.tokenizer(), action);
      }
    }
  }
}

TEST(DeepSeekV4RoundTrip, EscapedStringsComeBackInTheirPlainForm) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  const DeepSeekV4Renderer r = v4_renderer(0, false);
  auto action = r.render(Msgs{call("f", {{"s", R"("caf\u00e9\/")"}, {"o", "{ \"a\" : 1 }"}})});
  ASSERT_TRUE(action);
  auto parser = r.create_parser();
  ASSERT_TRUE(parser);
  auto parsed = (*parser)->parse_tokens(ids_of(*action));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(content_line((*parsed)[0]), "call:f(s=\"café/\", o={\"a\": 1})");
}

TEST(DeepSeekV4Sft, ActionsPerRunWithTheirPrompts) {
  OSSEL_V4_TOKENIZERS_OR_SKIP();
  // The answer with weight 0.0 is not trained, so only the runs ending in a1 and a3 give examples.
  const std::vector<Message> conversation = {usr("q1"), think("t1"), ans("a1"), usr("q2"),
                                             ans("a2", 0.0), usr("q3"), think("t3"), ans("a3")};
  const DeepSeekV4Renderer r = v4_renderer(0, true);
  const ChatTokenizer& tok = *r.tokenizer();
  auto examples = r.render_for_sft(conversation);
  ASSERT_TRUE(examples);
  ASSERT_EQ(examples->size(), 2u);
  // The first action keeps its thinking after the prompt's <think>; in the second prompt the
  // earlier answers lose theirs, and the untrained answer is prompt.
  const std::string first = BOS USR "q1" AST THK;
  // In the later prompt each earlier answer opens straight with the end-of-thinking token, its
  // thinking gone, and the untrained a2 turn sits inside the prompt.
  const std::string second =
      BOS USR "q1" AST ENDTHK "a1" EOS USR "q2" AST ENDTHK "a2" EOS USR "q3" AST THK;
  const std::pair<std::string, std::string> want[] = {{first, "t1" ENDTHK "a1" EOS},
                                                      {second, "t3" ENDTHK "a3" EOS}};
  for (std::size_t i = 0; i < 2; ++i) {
    const TrainingExample& example = (*examples)[i];
    const std::vector<Rank> prompt = ids_for(tok, want[i].first);
    const std::vector<Rank> action = ids_for(tok, want[i].second);
    std::vector<Rank> all = prompt;
    all.insert(all.end(), action.begin(), action.end());
    EXPECT_EQ(ids_of(spans_of(example)), all) << written_form(tok, ids_of(spans_of(example)));
    // Zero weights cover the prompt length; resize fills the action part with 1.
    std::vector<float> weights(prompt.size(), 0.0f);
    weights.resize(all.size(), 1.0f);
    EXPECT_EQ(example.per_token_loss_weight_unshifted, weights);
  }
}

}  // namespace
}  // namespace ossel::deepseek
