// Tests of the quoted debug form of texts.
#include "ossel/base/debug_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ossel::debug_text {
namespace {

TEST(DebugTextQuoted, text__quoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"hi", R"("hi")"},
      {"a\nb", R"("a\nb")"},
      {"\t\r", R"("\t\r")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"'", R"("'")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"say \"x\\y\"", R"("say \"x\\y\"")"},
      // Other controls, DEL and C1 controls.
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\u0085", R"("\u{85}")"},
      // Separators: only the ASCII space is written as itself.
      {" ", R"(" ")"},
      {"\u00a0", R"("\u{a0}")"},
      {"\u3000\u2028\u2029", R"("\u{3000}\u{2028}\u{2029}")"},
      // Format characters, private use, unassigned.
      {"\u200b", R"("\u{200b}")"},
      {"\u00ad\u200d\ufeff", R"("\u{ad}\u{200d}\u{feff}")"},
      {"\U000e0001", R"("\u{e0001}")"},
      {"\ue000", R"("\u{e000}")"},
      {"\u0378\U0010ffff", R"("\u{378}\u{10ffff}")"},
      // Grapheme_Extend after U+02FF: combining marks, variation selectors, ZWNJ.
      {"e\u0301", R"("e\u{301}")"},
      {"\u0300", R"("\u{300}")"},
      {"\U0001f600\ufe0f", "\"\U0001f600\\u{fe0f}\""},
      {"\u200c", R"("\u{200c}")"},
      {"\u09be", R"("\u{9be}")"},  // spacing mark, but Grapheme_Extend
      // Printable characters stay as they are.
      {"\u00e9", "\"\u00e9\""},
      {"\u0903", "\"\u0903\""},  // spacing mark without Grapheme_Extend
      {"\U0001f600", "\"\U0001f600\""},
      {"\u65e5\u672c\u8a9e", "\"\u65e5\u672c\u8a9e\""},
      {"\ufffd", "\"\ufffd\""},
      {"~!@#$%^&*()_+{}[]|:;<>,.?/`", R"("~!@#$%^&*()_+{}[]|:;<>,.?/`")"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(debug_text::quoted(text), want);
  }
}

TEST(DebugTextQuoted, EmojiThenVariationSelectorKeepsTheEmoji) {
  EXPECT_EQ(debug_text::quoted("\U0001f600\ufe0f"), "\"\U0001f600\\u{fe0f}\"");
}

TEST(DebugTextQuoted, InvalidBytesAreEscapedNotDropped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xFF" "b", R"("a\x{ff}b")"},
      {"\xE2\x82", R"("\x{e2}\x{82}")"},
      {"\xF0\x90\x80\x41", R"("\x{f0}\x{90}\x{80}A")"},
      {"\xC0\x80", R"("\x{c0}\x{80}")"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(debug_text::quoted(text), want);
  }
}

TEST(DebugTextQuoted, AppendsToExistingText) {
  std::string out = "Text { text: ";
  append_quoted(out, "x\ny");
  out += " }";
  EXPECT_EQ(out, R"(Text { text: "x\ny" })");
}

}  // namespace
}  // namespace ossel::debug_text
