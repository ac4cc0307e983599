// The display routines of content items: the thinking-effort text and the empty-text test.
#include <gtest/gtest.h>

#include <string>

#include "ossel/chat/content.h"

namespace ossel {
namespace {

// Millieffort is thousandths, shown with at most two decimals, ties to even, and trailing zeros
// dropped. For example, 15 (0.015) gives 0.02, 25 gives 0.02, 135 gives 0.14, 555 gives 0.56 and
// 500 gives 0.5. The largest uint32, 4294967.295, gives 4294967.3 without overflow.
TEST(FormatThinkingEffort, effort__two_decimals_ties_to_even) {
  struct Case {
    std::uint32_t millieffort;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},       {5, "0"},       {6, "0.01"},    {15, "0.02"},  {25, "0.02"},
      {125, "0.12"},  {135, "0.14"},  {145, "0.14"},  {333, "0.33"}, {555, "0.56"},
      {995, "1"},     {1000, "1"},    {2000, "2"},    {500, "0.5"},  {4294967295, "4294967.3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_thinking_effort(c.millieffort, ""), c.text) << c.millieffort;
  }
}

// Trailing white space, including no-break, ideographic and paragraph-separator characters, is
// stripped, and one space joins the label to the number. A blank label leaves the number alone.
TEST(FormatThinkingEffort, label__trailing_white_space_removed) {
  struct Case {
    const char* label;
    const char* text;
  };
  const Case cases[] = {
      {"Effort:", "Effort: 0.5"},
      {"Effort:  \n", "Effort: 0.5"},
      {"  Effort:", "  Effort: 0.5"},  // leading white space stays
      {"Effort:\u00a0\u3000\u2029", "Effort: 0.5"},
      {"   ", "0.5"},
      {"", "0.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_thinking_effort(500, c.label), c.text) << c.label;
}

// Only empty text-like items and an empty raw call count as empty text; a structured call without
// a name and every non-text item do not.
TEST(ContentIsEmptyText, item__result) {
  InvokeTool structured_without_name;
  InvokeTool empty_raw = InvokeTool::raw("");
  struct Case {
    Content content;
    bool empty;
  };
  const Case cases[] = {
      {Text{""}, true},
      {Thinking{""}, true},
      {ToolError{""}, true},
      {empty_raw, true},
      {Text{" "}, false},
      {Thinking{"x"}, false},
      {InvokeTool::raw("x"), false},
      {structured_without_name, false},
      {ModelEndSampling{}, false},
      {ImagePointer{}, false},
      {AudioPointer{}, false},
      {ToolDeclareJson{}, false},
      {ThinkingEffort{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.content.is_empty_text(), c.empty) << c.content.variant_name();
  }
}

}  // namespace
}  // namespace ossel
