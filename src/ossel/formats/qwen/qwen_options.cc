// Option records of the Qwen-family model classes and the per-flavor message preparation.
#include "ossel/formats/qwen/qwen_options.h"

#include "ossel/base/unicode.h"
#include "ossel/formats/qwen/qwen_format.h"

namespace ossel::qwen {

// Thinking support is checked before the effort, so "xhigh" without thinking support also gives
// none.
std::optional<std::string> qwen38_effort_text(std::string_view effort, bool support_thinking) {
  if (!support_thinking) return std::nullopt;
  if (effort == "xhigh") return std::string(kQwen38EffortXhigh);
  if (effort == "low") return std::string(kQwen38EffortLow);
  return std::nullopt;
}

// Each variant knows one effort only: Ultra with "low", or the standard variant with "medium",
// gives none.
std::optional<std::string> nemotron3_effort_text(bool ultra,
                                                 std::optional<std::string_view> effort) {
  if (!effort.has_value()) return std::nullopt;
  if (ultra && *effort == "medium") return std::string(kNemotronUltraEffortMedium);
  if (!ultra && *effort == "low") return std::string(kNemotronEffortLow);
  return std::nullopt;
}

// The checks run in order of precedence. For example, with thinking support, prefix_empty_thinking
// and vision all true, the mode is Prefilled, because the prefix check comes before the vision
// check.
QwenOptions qwen3_options(bool strip_thinking_from_history, bool support_thinking,
                          bool prefix_empty_thinking, bool vision) {
  QwenThinkingMode mode = QwenThinkingMode::kHybrid;
  if (!support_thinking) {
    mode = QwenThinkingMode::kOff;
  } else if (prefix_empty_thinking) {
    mode = QwenThinkingMode::kPrefilled;
  } else if (vision) {
    mode = QwenThinkingMode::kOpened;
  }
  return {QwenFlavor::qwen3(), mode, strip_thinking_from_history};
}

QwenOptions qwen35_options(bool strip_thinking_from_history, bool enable_thinking) {
  return {QwenFlavor::qwen35(),
          enable_thinking ? QwenThinkingMode::kOpened : QwenThinkingMode::kPrefilled,
          strip_thinking_from_history};
}

QwenOptions qwen38_options(std::string_view reasoning_effort, bool support_thinking,
                           bool strip_thinking_from_history) {
  return {QwenFlavor::qwen38(qwen38_effort_text(reasoning_effort, support_thinking)),
          support_thinking ? QwenThinkingMode::kOpened : QwenThinkingMode::kPrefilled,
          strip_thinking_from_history};
}

// A standard variant with "low" and no thinking support still gets the low text, with mode
// Prefilled.
QwenOptions nemotron3_options(bool strip_thinking_from_history, bool ultra,
                              std::optional<std::string_view> reasoning_effort,
                              bool support_thinking) {
  std::optional<std::string> effort = nemotron3_effort_text(ultra, reasoning_effort);
  return {ultra ? QwenFlavor::nemotron3_ultra(std::move(effort))
                : QwenFlavor::nemotron3(std::move(effort)),
          support_thinking ? QwenThinkingMode::kOpened : QwenThinkingMode::kPrefilled,
          strip_thinking_from_history};
}

namespace {

// A system message with no author name, holding `text` as a Text content; its other fields are
// empty or absent.
Message new_system_message(std::string text) {
  return Message{Author{AuthorKind::kSystem, std::nullopt}, std::string(), std::nullopt,
                 std::nullopt, SharedContent(Text{std::move(text)})};
}

bool starts_with_system(const std::vector<Message>& messages) {
  return !messages.empty() && messages.front().author.kind == AuthorKind::kSystem;
}

// Merges the Qwen38 effort text `effort` (possibly empty) into the leading system message.
void merge_effort_into_system(std::vector<Message>& messages, std::string_view effort) {
  // With no leading system message, an empty effort leaves the list unchanged.
  if (!starts_with_system(messages)) {
    if (!effort.empty()) messages.insert(messages.begin(), new_system_message(std::string(effort)));
    return;
  }
  Message& system = messages.front();
  const Text* text = system.content->get_if<Text>();
  // A leading system message whose content is not Text is kept as it is. The effort goes into a
  // new message before it, so the list then starts with two system messages.
  if (text == nullptr) {
    if (!effort.empty()) messages.insert(messages.begin(), new_system_message(std::string(effort)));
    return;
  }
  // `trimmed` views the text of the current content, so each branch below builds its new string
  // before it assigns system.content.
  std::string_view trimmed = unicode::trim_white_space(text->text);
  if (effort.empty()) {
    // A blank system text with no effort is dropped instead of being kept empty.
    if (trimmed.empty()) {
      messages.erase(messages.begin());
    } else {
      system.content = Text{std::string(trimmed)};
    }
    return;
  }
  if (trimmed.empty()) {
    system.content = Text{std::string(effort)};
  } else if (trimmed.starts_with(effort)) {
    system.content = Text{std::string(trimmed)};
  } else {
    // The 2 reserved bytes are the "\n\n" separator. For example, "low text" and "Be brief" become
    // "low text\n\nBe brief".
    std::string merged;
    merged.reserve(effort.size() + 2 + trimmed.size());
    merged.append(effort).append("\n\n").append(trimmed);
    system.content = Text{std::move(merged)};
  }
}

}  // namespace

std::vector<Message> prepare_messages(const QwenFlavor& flavor,
                                      std::span<const Message> messages) {
  std::vector<Message> prepared(messages.begin(), messages.end());
  const Rules& rules = flavor.rules();
  // Only one rule applies, chosen by the flavor's row. The effort-in-system rule is tested first,
  // then system_message_first, then the system text.
  if (rules.flavor_text == FlavorText::kEffortInSystem) {
    const std::string* effort = flavor.effort_text();
    // A missing effort passes an empty view, so a leading text system message is still trimmed,
    // and dropped when it is blank.
    merge_effort_into_system(prepared, effort != nullptr ? *effort : std::string_view());
  } else if (rules.system_message_first) {
    if (!starts_with_system(prepared)) {
      prepared.insert(prepared.begin(), new_system_message(std::string()));
    }
  } else if (flavor.system_text() != nullptr && !starts_with_system(prepared)) {
    prepared.insert(prepared.begin(), new_system_message(*flavor.system_text()));
  }
  return prepared;
}

}  // namespace ossel::qwen
