// Qwen-family configuration: the option records of the model classes, the effort texts and
// the per-flavor preparation of the message list.
#include "ossel/formats/qwen/qwen_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ossel/formats/qwen/qwen_format.h"

namespace ossel::qwen {
namespace {

// Builds a message of the given author kind and content; the author has no name and the other
// fields take empty values, so the merge test below sets them explicitly.
Message message(AuthorKind kind, Content content) {
  return Message{Author{kind, std::nullopt}, "", std::nullopt, std::nullopt,
                 SharedContent(std::move(content))};
}
Message system(std::string text) { return message(AuthorKind::kSystem, Text{std::move(text)}); }
Message user(std::string text) { return message(AuthorKind::kUser, Text{std::move(text)}); }

// Each message as "Kind:text" (non-text contents by variant name).
std::vector<std::string> summary(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) {
    // author_kind_name gives the prefix, such as "System" or "User" in the expected strings.
    std::string line(author_kind_name(m.author.kind));
    line += ":";
    if (const Text* text = m.content->get_if<Text>()) {
      line += text->text;
    } else {
      // variant_name gives the content's type name, e.g. "ImagePointer" for a system image.
      line += m.content->variant_name();
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The lengths pin the effort texts byte for byte, so an edit to whitespace inside them fails here.
// qwen38_effort_text returns a text only for xhigh and low with its second argument true;
// nemotron3_effort_text's first argument picks the ultra text, and no effort means no text.
TEST(QwenEffortText, ByteExactTextsAndTheirLengths) {
  EXPECT_EQ(qwen::kQwen38EffortXhigh.size(), 207u);
  EXPECT_EQ(qwen::kQwen38EffortLow.size(), 136u);
  EXPECT_EQ(qwen::kNemotronEffortLow.size(), 25u);
  EXPECT_EQ(qwen::kNemotronUltraEffortMedium.size(), 31u);
  EXPECT_EQ(qwen38_effort_text("xhigh", true), std::string(qwen::kQwen38EffortXhigh));
  EXPECT_EQ(qwen38_effort_text("low", true), std::string(qwen::kQwen38EffortLow));
  EXPECT_EQ(qwen38_effort_text("medium", true), std::nullopt);
  EXPECT_EQ(qwen38_effort_text("xhigh", false), std::nullopt);
  EXPECT_EQ(nemotron3_effort_text(false, "low"), std::string(qwen::kNemotronEffortLow));
  EXPECT_EQ(nemotron3_effort_text(true, "medium"),
            std::string(qwen::kNemotronUltraEffortMedium));
  EXPECT_EQ(nemotron3_effort_text(false, std::nullopt), std::nullopt);
  EXPECT_EQ(nemotron3_effort_text(true, std::nullopt), std::nullopt);
}

// Across these rows, for qwen3 a true third argument gives prefilled mode even with the fourth
// true, a false second argument gives kOff, and strip follows the first argument; for qwen38 the
// third argument is strip and only xhigh with thinking carries a text; for nemotron the first
// argument picks Nemotron3 over Ultra and strip is the inverse of the last argument.
TEST(QwenOptionsOfModelClasses, FlavorModeAndStrip) {
  struct Case {
    const char* name;
    QwenOptions got;
    QwenOptions want;
  };
  using M = QwenThinkingMode;
  const Case cases[] = {
      {"qwen3 defaults", qwen3_options(true, true, false, false),
       {QwenFlavor::qwen3(), M::kHybrid, true}},
      {"qwen3 vision", qwen3_options(true, true, false, true),
       {QwenFlavor::qwen3(), M::kOpened, true}},
      {"qwen3 prefix empty thinking wins over vision", qwen3_options(false, true, true, true),
       {QwenFlavor::qwen3(), M::kPrefilled, false}},
      {"qwen3 no thinking", qwen3_options(true, false, false, true),
       {QwenFlavor::qwen3(), M::kOff, true}},
      {"qwen35 thinking", qwen35_options(true, true), {QwenFlavor::qwen35(), M::kOpened, true}},
      {"qwen35 no thinking", qwen35_options(false, false),
       {QwenFlavor::qwen35(), M::kPrefilled, false}},
      {"qwen38 default", qwen38_options("xhigh", true, false),
       {QwenFlavor::qwen38(std::string(qwen::kQwen38EffortXhigh)), M::kOpened, false}},
      {"qwen38 xhigh without thinking has no effort text", qwen38_options("xhigh", false, false),
       {QwenFlavor::qwen38(std::nullopt), M::kPrefilled, false}},
      {"qwen38 medium", qwen38_options("medium", true, true),
       {QwenFlavor::qwen38(std::nullopt), M::kOpened, true}},
      {"nemotron low without thinking keeps the text", nemotron3_options(true, false, "low", false),
       {QwenFlavor::nemotron3(std::string(qwen::kNemotronEffortLow)), M::kPrefilled, true}},
      {"nemotron ultra medium", nemotron3_options(false, true, "medium", true),
       {QwenFlavor::nemotron3_ultra(std::string(qwen::kNemotronUltraEffortMedium)), M::kOpened,
        false}},
  };
  // QwenOptions compares as a whole, so the flavor with its effort text, the mode and strip must
  // all match.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The rows group the flavors as the family does: the later flavors (after Qwen3) trim texts and
// end the history at the last user turn; the Nemotron flavors share their tokenizer, tools
// prompt and leading system message; only Custom and Qwen3 write JSON calls.
TEST(QwenFlavorTests, RulesRowsGroupTheFlavors__tag) {
  using T = QwenFlavor::Tag;
  using qwen::TokenizerFamily;
  struct Case {
    T tag;
    std::string_view name;
    bool later;
    bool nemotron;
    TokenizerFamily tokenizer;
  };
  const Case cases[] = {
      {T::kCustom, "Custom", false, false, TokenizerFamily::kQwen3},
      {T::kQwen3, "Qwen3", false, false, TokenizerFamily::kQwen3},
      {T::kQwen35, "Qwen35", true, false, TokenizerFamily::kQwen35},
      {T::kQwen38, "Qwen38", true, false, TokenizerFamily::kQwen35},
      {T::kNemotron3, "Nemotron3", true, true, TokenizerFamily::kNemotron3},
      {T::kNemotron3Ultra, "Nemotron3Ultra", true, true, TokenizerFamily::kNemotron3},
  };
  // Rules are read from a flavor built with no effort text, so only the tag selects the row
  // checked here.
  for (const Case& c : cases) {
    const qwen::Rules& rules = QwenFlavor{c.tag, std::nullopt}.rules();
    EXPECT_EQ(rules.name, c.name);
    EXPECT_EQ(rules.tokenizer, c.tokenizer) << c.name;
    EXPECT_EQ(rules.trims_text, c.later) << c.name;
    EXPECT_EQ(rules.history_boundary == qwen::HistoryBoundary::kAfterLastUserTurn, c.later)
        << c.name;
    EXPECT_EQ(rules.call_form == qwen::CallForm::kJson, !c.later) << c.name;
    EXPECT_EQ(rules.tools_prompt == qwen::ToolsPromptForm::kTags, c.nemotron) << c.name;
    EXPECT_EQ(rules.system_message_first, c.nemotron) << c.name;
  }
}

// Qwen38 with an effort text puts it before the trimmed first system text, separated by a blank
// line; a text already starting with it after trimming is left alone, and a blank one is replaced.
// Without an effort text qwen38 only trims, dropping a blank system message. When no text system
// message leads, the effort text becomes a new system message in front. Nemotron inserts an empty
// system message when none exists and keeps an existing one untrimmed.
TEST(QwenPrepareMessages, SystemRulePerFlavor) {
  const std::string xhigh(qwen::kQwen38EffortXhigh);
  const std::string low(qwen::kQwen38EffortLow);
  ImagePointer image{"img.png", ImageFormat::kPng, 4, 4, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    QwenFlavor flavor;
    std::vector<Message> input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"xhigh merged before a trimmed instruction", QwenFlavor::qwen38(xhigh),
       {system("  Be brief. \n"), user("hi")},
       {"System:" + xhigh + "\n\nBe brief.", "User:hi"}},
      {"xhigh already at the start is not repeated", QwenFlavor::qwen38(xhigh),
       {system(" " + xhigh + "\n\nBe brief."), user("hi")},
       {"System:" + xhigh + "\n\nBe brief.", "User:hi"}},
      {"xhigh replaces a blank system text", QwenFlavor::qwen38(xhigh),
       {system(" \t\n"), user("hi")},
       {"System:" + xhigh, "User:hi"}},
      {"medium drops a blank system message", QwenFlavor::qwen38(std::nullopt),
       {system("   "), user("hi")},
       {"User:hi"}},
      {"medium trims a system text", QwenFlavor::qwen38(std::nullopt),
       {system("  keep  "), user("hi")},
       {"System:keep", "User:hi"}},
      {"medium leaves a conversation without system message", QwenFlavor::qwen38(std::nullopt),
       {user("hi")},
       {"User:hi"}},
      {"low inserted before one user message", QwenFlavor::qwen38(low), {user("hi")},
       {"System:" + low, "User:hi"}},
      {"low inserted into an empty conversation", QwenFlavor::qwen38(low), {}, {"System:" + low}},
      {"low inserted before a system image", QwenFlavor::qwen38(low),
       {message(AuthorKind::kSystem, image), user("hi")},
       {"System:" + low, "System:ImagePointer", "User:hi"}},
      {"nemotron empty system first", QwenFlavor::nemotron3(std::nullopt), {user("hi")},
       {"System:", "User:hi"}},
      {"nemotron keeps its system message", QwenFlavor::nemotron3_ultra(std::nullopt),
       {system(" s "), user("hi")},
       {"System: s ", "User:hi"}},
      {"nemotron empty conversation", QwenFlavor::nemotron3(std::nullopt), {}, {"System:"}},
      {"custom system text", QwenFlavor::custom("sys"), {user("hi")}, {"System:sys", "User:hi"}},
      {"custom empty system text", QwenFlavor::custom(""), {}, {"System:"}},
      {"custom without text", QwenFlavor::custom(std::nullopt), {user("hi")}, {"User:hi"}},
      {"qwen3 unchanged", QwenFlavor::qwen3(), {system("  s "), user("hi")},
       {"System:  s ", "User:hi"}},
  };
  for (const Case& c : cases) {
    // Summaries check author kinds, texts and order but not names, channels or metadata, which the
    // next test covers.
    EXPECT_EQ(summary(qwen::prepare_messages(c.flavor, c.input)), c.want) << c.name;
  }
}

// The effort text is merged into the existing system message, so the result must still carry that
// message's author with its name, its channel and its metadata.
TEST(QwenPrepareMessages, MergedSystemMessageKeepsAuthorChannelAndMetadata) {
  Message first = system("x");
  first.author.name = "ops";
  first.channel = "c";
  first.message_metadata = MessageMetadata{};
  first.message_metadata->tool_call_id = "id";
  std::vector<Message> input = {first};
  std::vector<Message> prepared =
      qwen::prepare_messages(QwenFlavor::qwen38(std::string(qwen::kQwen38EffortLow)), input);
  // A single message shows the effort text was merged rather than inserted as a separate system
  // message.
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].author, first.author);
  EXPECT_EQ(prepared[0].channel, "c");
  EXPECT_EQ(prepared[0].message_metadata, first.message_metadata);
  // The caller's message is untouched.
  EXPECT_EQ(input[0].content->get_if<Text>()->text, "x");
}

}  // namespace
}  // namespace ossel::qwen
