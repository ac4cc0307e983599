// Qwen-family content items and model turns: the think-block layouts per flavor and mode, the
// history rules, the order of calls, and the grouping of messages into turns. Items are
// compared directly (no tokenizer).
#include "ossel/formats/qwen/qwen_turns.h"

#include <gtest/gtest.h>

#include "ossel/formats/qwen/qwen_tools.h"
#include "render_test_util.h"

namespace ossel::qwen {
namespace {

using namespace ossel::testing;
using qwen::Segment;
using M = QwenThinkingMode;

// The special-token forms of the think markers; layouts that show thinking as plain text use
// t("<think>") instead, so both forms appear in the expectations.
const RenderPiece kThink = RenderPiece::special("<think>");
const RenderPiece kThinkEnd = RenderPiece::special("</think>");

// Renders items for failure messages: text in quotes, special tokens in brackets, any other
// variant as <media>.
std::string show_items(const std::vector<RenderPiece>& items) {
  std::string out;
  for (const RenderPiece& item : items) {
    if (const auto* text = std::get_if<RenderPiece::Text>(&item.value)) {
      out += "'" + text->text + "'";
    } else if (const auto* special = std::get_if<RenderPiece::SpecialToken>(&item.value)) {
      out += "[" + special->name + "]";
    } else {
      out += "<media>";
    }
  }
  return out;
}
// Each segment is shown with its weight after '@' because two layouts can differ only in weights.
std::string show_segments(const std::vector<Segment>& segments) {
  std::string out;
  for (const Segment& segment : segments) {
    out += "{" + show_items(segment.items) + " @" + std::to_string(segment.weight) + "} ";
  }
  return out;
}

// strip defaults to true, so cases that omit it render with strip on.
QwenOptions options(QwenFlavor flavor, M mode, bool strip = true) {
  return QwenOptions{std::move(flavor), mode, strip};
}

// is_current and trained go straight into model_turn_segments; want is the full list of segments
// with their weights.
struct TurnCase {
  const char* name;
  QwenOptions options;
  std::vector<Message> turn;
  bool is_current;
  bool trained;
  std::vector<Segment> want;
};

// An error from model_turn_segments stops the whole table at that case, since the ASSERT returns
// from run; a mismatch only records a failure and the loop continues.
void run(const std::vector<TurnCase>& cases) {
  for (const TurnCase& c : cases) {
    auto got = qwen::model_turn_segments(c.options, c.turn, c.is_current, c.trained);
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.name << "\n got: " << show_segments(*got)
                            << "\nwant: " << show_segments(c.want);
  }
}

// In every opened-mode row the segment that opens the think block has weight 0.0, while the
// segment holding the reasoning takes the thinking message's weight, e.g. 0.5 in the first row and
// 0.25 in the qwen35 opened row. With no reasoning the qwen3 empty block takes 2.0 here, not the
// first message's 0.5. Trimming differs by flavor: qwen35 and ultra turn " R " into "R", nemotron
// keeps it as is.
TEST(QwenModelTurn, CurrentLayouts__flavor__mode__content__trained) {
  run({
      {"qwen3 hybrid with reasoning: BLOCK then the answer", options(kQwen3, M::kHybrid),
       {think("\nR\n", 0.5), ans("A", 2.0)}, true, true,
       {{{kThink, t("\n"), t("R"), t("\n"), kThinkEnd, t("\n\n")}, 0.5f}, {{t("A")}, 2.0f}}},
      {"qwen3 hybrid without reasoning: empty BLOCK at the turn's weight",
       options(kQwen3, M::kHybrid), {ans("A", 0.5), ans("B", 2.0)}, true, true,
       {{{kThink, t("\n"), t(""), t("\n"), kThinkEnd, t("\n\n")}, 2.0f},
        {{t("A")}, 0.5f},
        {{t("B")}, 2.0f}}},
      {"qwen3 off shows thinking with text markers", options(kQwen3, M::kOff),
       {think("R"), ans("A")}, true, true,
       {{{t("<think>"), t("R"), t("</think>")}, 1.0f}, {{t("A")}, 1.0f}}},
      {"qwen35 opened without reasoning: OPEN-EMPTY", options(kQwen35, M::kOpened),
       {ans(" A ")}, true, true,
       {{{kThink, t("\n")}, 0.0f},
        {{t("\n"), kThinkEnd, t("\n\n")}, 1.0f},
        {{t("A")}, 1.0f}}},
      {"qwen35 opened with reasoning: OPEN-THINK, thinking trimmed", options(kQwen35, M::kOpened),
       {think(" R \n", 0.25), ans("A")}, true, true,
       {{{kThink, t("\n")}, 0.0f},
        {{t("R"), t("\n"), kThinkEnd, t("\n\n")}, 0.25f},
        {{t("A")}, 1.0f}}},
      {"qwen35 opened with blank reasoning: OPEN-EMPTY", options(kQwen35, M::kOpened),
       {think(" \n "), ans("A")}, true, true,
       {{{kThink, t("\n")}, 0.0f},
        {{t("\n"), kThinkEnd, t("\n\n")}, 1.0f},
        {{t("A")}, 1.0f}}},
      {"qwen35 prefilled, not trained, reasoning: BLOCK", options(kQwen35, M::kPrefilled),
       {think("R"), ans("A")}, true, false,
       {{{kThink, t("\n"), t("R"), t("\n"), kThinkEnd, t("\n\n")}, 1.0f}, {{t("A")}, 1.0f}}},
      {"qwen35 prefilled, no reasoning: EMPTY", options(kQwen35, M::kPrefilled), {ans("A")}, true,
       true,
       {{{kThink, t("\n\n"), kThinkEnd, t("\n\n")}, 0.0f}, {{t("A")}, 1.0f}}},
      {"nemotron opened, trained, no thinking: OPEN-CLOSE with line feed",
       options(kNemo, M::kOpened), {ans("A")}, true, true,
       {{{kThink, t("\n")}, 0.0f}, {{kThinkEnd, t("\n")}, 1.0f}, {{t("A")}, 1.0f}}},
      {"ultra opened, trained, no thinking: OPEN-CLOSE", options(kUltra, M::kOpened), {ans("A")},
       true, true, {{{kThink, t("\n")}, 0.0f}, {{kThinkEnd}, 1.0f}, {{t("A")}, 1.0f}}},
      {"nemotron opened, not trained, only a call: NEMO-EMPTY with line feed",
       options(kNemo, M::kOpened), {call("f", {})}, true, false,
       {{{kThink, kThinkEnd, t("\n")}, 0.0f},
        {{s("<tool_call>"), t("\n<function=f>\n</function>\n"), s("</tool_call>"), t("\n")},
         1.0f}}},
      {"nemotron opened, not trained, reasoning: OPEN-THINK, thinking untrimmed",
       options(kNemo, M::kOpened), {think(" R "), ans("A")}, true, false,
       {{{kThink, t("\n")}, 0.0f},
        {{t(" R "), t("\n"), kThinkEnd, t("\n")}, 1.0f},
        {{t("A")}, 1.0f}}},
      {"nemotron hybrid, not trained, reasoning and a call: BLOCK without tail",
       options(kNemo, M::kHybrid), {think("R"), call("f", {})}, true, false,
       {{{kThink, t("\n"), t("R"), t("\n"), kThinkEnd}, 1.0f},
        {{s("<tool_call>"), t("\n<function=f>\n</function>\n"), s("</tool_call>"), t("\n")},
         1.0f}}},
      {"nemotron prefilled, trained: EMPTY", options(kNemo, M::kPrefilled), {ans("A")}, true,
       true,
       {{{kThink, kThinkEnd}, 0.0f}, {{t("A")}, 1.0f}}},
      {"ultra opened with reasoning: no line feed before </think>, no tail",
       options(kUltra, M::kOpened), {think(" R "), ans("A")}, true, true,
       {{{kThink, t("\n")}, 0.0f}, {{t("R"), kThinkEnd}, 1.0f}, {{t("A")}, 1.0f}}},
      {"ultra hybrid, no thinking: EMPTY", options(kUltra, M::kHybrid), {ans("A")}, true, true,
       {{{kThink, kThinkEnd}, 0.0f}, {{t("A")}, 1.0f}}},
      {"line feeds at the start of the answer after a BLOCK are removed",
       options(kQwen3, M::kHybrid), {think("R"), ans("\n\nA\n")}, true, true,
       {{{kThink, t("\n"), t("R"), t("\n"), kThinkEnd, t("\n\n")}, 1.0f}, {{t("A\n")}, 1.0f}}},
      {"custom shows thinking with text markers", options(kCustom, M::kOpened),
       {think("\nR\n"), ans("A")}, true, true,
       {{{t("<think>"), t("R"), t("</think>")}, 1.0f}, {{t("A")}, 1.0f}}},
  });
}

// History rows pass is_current false: qwen3 without strip keeps thinking between the markers but
// without the line feeds of the current layout, and with strip the thinking vanishes. Calls are
// collected after all texts, each preceded by "\n" unless the turn has no text; qwen3 writes them
// as JSON while nemotron writes <function=...> tags ending in "\n".
TEST(QwenModelTurn, HistoryForms__flavor__strip__content) {
  // The qwen38 reasoning row passes trained true and then matches the current OPEN-THINK layout,
  // while qwen35 with strip drops the thinking and writes no empty block at all.
  run({
      {"qwen3 history without strip keeps thinking, no line feeds",
       options(kQwen3, M::kHybrid, false), {think("R"), ans("A")}, false, false,
       {{{kThink, t("R"), kThinkEnd}, 1.0f}, {{t("A")}, 1.0f}}},
      {"qwen3 history with strip drops thinking", options(kQwen3, M::kHybrid, true),
       {think("R"), ans("A")}, false, false, {{{t("A")}, 1.0f}}},
      {"calls come after every text, a line feed before each",
       options(kQwen3, M::kHybrid), {ans("A"), call("f", {}), ans("B"), call("g", {})}, false,
       false,
       {{{t("A")}, 1.0f},
        {{t("B")}, 1.0f},
        {{t("\n"), s("<tool_call>"), t("\n{\"name\": \"f\", \"arguments\": {}}\n"),
          s("</tool_call>")},
         1.0f},
        {{t("\n"), s("<tool_call>"), t("\n{\"name\": \"g\", \"arguments\": {}}\n"),
          s("</tool_call>")},
         1.0f}}},
      {"a turn of calls only has no line feed before its first call",
       options(kQwen3, M::kHybrid), {call("f", {}, 0.5)}, false, false,
       {{{s("<tool_call>"), t("\n{\"name\": \"f\", \"arguments\": {}}\n"), s("</tool_call>")},
         0.5f}}},
      {"qwen38 history without thinking and without strip: empty block first",
       options(kQwen38, M::kOpened, false), {ans("A")}, false, false,
       {{{kThink, t("\n\n"), kThinkEnd, t("\n\n")}, 0.0f}, {{t("A")}, 1.0f}}},
      {"qwen38 history with reasoning and without strip: rendered as current",
       options(kQwen38, M::kOpened, false), {think("R"), ans("A")}, false, true,
       {{{kThink, t("\n")}, 0.0f},
        {{t("R"), t("\n"), kThinkEnd, t("\n\n")}, 1.0f},
        {{t("A")}, 1.0f}}},
      {"nemotron history with strip: empty block, line feed when thinking without calls",
       options(kNemo, M::kOpened, true), {think("R"), ans("A")}, false, false,
       {{{kThink, kThinkEnd, t("\n")}, 0.0f}, {{t("A")}, 1.0f}}},
      {"nemotron history with strip and a call: no line feed, calls end with one",
       options(kNemo, M::kOpened, true), {think("R"), call("f", {})}, false, false,
       {{{kThink, kThinkEnd}, 0.0f},
        {{s("<tool_call>"), t("\n<function=f>\n</function>\n"), s("</tool_call>"), t("\n")},
         1.0f}}},
      {"nemotron history without strip keeps thinking", options(kNemo, M::kOpened, false),
       {think("R"), ans("A")}, false, false,
       {{{kThink, t("\nR\n"), kThinkEnd, t("\n")}, 1.0f}, {{t("A")}, 1.0f}}},
      {"ultra history in mode off: empty block with text markers",
       options(kUltra, M::kOff, true), {ans("A")}, false, false,
       {{{t("<think>"), t("</think>")}, 0.0f}, {{t("A")}, 1.0f}}},
      {"qwen35 history never gets an empty block", options(kQwen35, M::kOpened, true),
       {think("R"), ans("A")}, false, false, {{{t("A")}, 1.0f}}},
  });
}

// Prefilled mode with reasoning in the current turn is rejected in every row except untrained
// qwen35, which renders it as a BLOCK as in the current-layout table; trained qwen35 still fails.
TEST(QwenModelTurn, ReasoningInAPrefilledTurnFails) {
  const std::string message =
      "thinking is disabled for this renderer, but the turn being produced carries reasoning";
  struct Case {
    QwenFlavor flavor;
    bool trained;
    bool fails;
  };
  for (const Case& c : {Case{kQwen3, false, true}, Case{kQwen3, true, true},
                        Case{kQwen35, true, true}, Case{kQwen35, false, false},
                        Case{kNemo, true, true}}) {
    std::vector<Message> turn = {think("R"), ans("A")};
    auto got = qwen::model_turn_segments(options(c.flavor, M::kPrefilled), turn, true, c.trained);
    // The flavor tag is printed as an integer to identify the failing row.
    EXPECT_EQ(!got.has_value(), c.fails) << static_cast<int>(c.flavor.tag) << c.trained;
    if (!got) {
      // The error must equal RenderError::other with exactly this text, not merely be some error.
      EXPECT_EQ(got.error(), RenderError::other(message));
    }
  }
}

// content_items maps one content to render pieces: images are wrapped in vision_start and
// vision_end, audio gets only a trailing audio_end, ModelEndSampling renders nothing, and qwen3
// keeps the spaces of texts and tool errors while qwen35 trims " a\n" to "a".
TEST(QwenContentItems, EveryContentKind) {
  ImagePointer image{"a.png", ImageFormat::kPng, 8, 8, std::nullopt, std::nullopt};
  AudioPointer audio{"a.wav", AudioFormat::kWav, 16000, 16000};
  // The lambda records a failure for an error and returns an empty list, so one bad kind does not
  // stop the other checks.
  auto items = [](const QwenFlavor& f, M mode, Content c) {
    auto got = qwen::content_items(f, mode, c);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<RenderPiece>{};
  };
  EXPECT_EQ(items(kQwen3, M::kHybrid, Text{" a "}), (std::vector<RenderPiece>{t(" a ")}));
  EXPECT_EQ(items(kQwen35, M::kHybrid, Text{" a\n"}), (std::vector<RenderPiece>{t("a")}));
  EXPECT_EQ(items(kQwen3, M::kHybrid, image),
            (std::vector<RenderPiece>{s("vision_start"), RenderPiece::image(image),
                                      s("vision_end")}));
  EXPECT_EQ(items(kQwen3, M::kHybrid, audio),
            (std::vector<RenderPiece>{RenderPiece::audio(audio), s("audio_end")}));
  EXPECT_EQ(items(kQwen3, M::kHybrid, ModelEndSampling{}), std::vector<RenderPiece>{});
  EXPECT_EQ(items(kQwen3, M::kHybrid, ToolError{" e "}), (std::vector<RenderPiece>{t(" e ")}));
  // Qwen3 hybrid thinking loses only its surrounding line feeds, keeping " r "; nemotron wraps the
  // untrimmed text in line feeds and adds "\n" after </think>, and ultra trims it to "r" behind a
  // single leading "\n".
  EXPECT_EQ(items(kQwen3, M::kHybrid, Thinking{"\n r \n"}),
            (std::vector<RenderPiece>{kThink, t(" r "), kThinkEnd}));
  EXPECT_EQ(items(kNemo, M::kOpened, Thinking{" r "}),
            (std::vector<RenderPiece>{kThink, t("\n r \n"), kThinkEnd, t("\n")}));
  EXPECT_EQ(items(kUltra, M::kOpened, Thinking{" r "}),
            (std::vector<RenderPiece>{kThink, t("\nr"), kThinkEnd}));
  // ThinkingEffort is refused with an error rather than rendered.
  auto effort = qwen::content_items(kQwen3, M::kHybrid, ThinkingEffort{500});
  ASSERT_FALSE(effort);
  EXPECT_EQ(effort.error(),
            RenderError::other("Qwen does not implement scalar ThinkingEffort control"));
}

// Qwen3 removes surrounding line feeds only, so spaces and tabs survive; Custom drops the line
// feeds around "r"; qwen35, qwen38 and ultra trim surrounding whitespace, qwen38 including the
// ideographic space U+3000; nemotron returns the text unchanged.
TEST(QwenContentItems, NormalizeThinkingText) {
  EXPECT_EQ(qwen::normalize_thinking_text(kQwen3, "\n \tr\t \n\n"), " \tr\t ");
  EXPECT_EQ(qwen::normalize_thinking_text(kCustom, "\nr\n"), "r");
  EXPECT_EQ(qwen::normalize_thinking_text(kQwen35, "\n \tr\t \n"), "r");
  EXPECT_EQ(qwen::normalize_thinking_text(kQwen38, "\u3000r "), "r");
  EXPECT_EQ(qwen::normalize_thinking_text(kNemo, "\n r \n"), "\n r \n");
  EXPECT_EQ(qwen::normalize_thinking_text(kUltra, "\n r \n"), "r");
}

// Consecutive user messages join one turn whatever their names, so alice and bob give a turn of 2;
// each answer and the end_turn after it give turns of 2, the extra end_turn stands alone and the
// tool message forms its own turn.
TEST(QwenTurns, GroupingAndDeclarationMerge) {
  Message named_a = usr("a");
  named_a.author.name = "alice";
  Message named_b = usr("b");
  named_b.author.name = "bob";
  const std::vector<Message> messages = {named_a, named_b,  ans("A"), end_turn(),
                                         ans("B"), end_turn(), end_turn(), tool("r")};
  const std::vector<qwen::Turn> turns = qwen::group_turns(messages);
  std::vector<std::size_t> sizes;
  for (const auto& turn : turns) sizes.push_back(turn.size());
  // Names are not compared; a ModelEndSampling message closes its turn.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 2, 1, 1}));

  // The declaration right after the system message folds into that turn, giving 2, while the one
  // after the answer stays a turn of its own.
  const std::vector<Message> declared = {sys("S"), declare({}, AuthorKind::kUser), ans("A"),
                                         declare({}, AuthorKind::kUser)};
  const std::vector<qwen::Turn> merged =
      qwen::merge_tool_declaration_turns(qwen::group_turns(declared));
  sizes.clear();
  for (const auto& turn : merged) sizes.push_back(turn.size());
  // The declaration after the system turn joins it; the one after a model turn does not.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 1}));
  // Grouping an empty list gives no turns at all, not one empty turn.
  EXPECT_TRUE(qwen::group_turns(std::vector<Message>{}).empty());
}

}  // namespace
}  // namespace ossel::qwen
