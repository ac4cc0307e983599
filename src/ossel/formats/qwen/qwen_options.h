// The configuration of the Qwen-family renderer: the flavor (which model family, with its
// effort or system text), the thinking mode and the option record fixed at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/formats/qwen/qwen_format.h"

namespace ossel::qwen {

// Which member of the family a renderer or parser serves. The tag values are stable (the
// parser stores the byte) and index the rules rows. `text` is the payload its row's
// `flavor_text` names: the system text of Custom, the effort text of Qwen38, Nemotron3 and
// Nemotron3Ultra; Qwen3 and Qwen35 carry none.
struct QwenFlavor {
  enum class Tag : std::uint8_t {
    kCustom = 0,
    kQwen3 = 1,
    kQwen35 = 2,
    kQwen38 = 3,
    kNemotron3 = 4,
    kNemotron3Ultra = 5,
  };

  Tag tag = Tag::kQwen3;
  std::optional<std::string> text;

  static QwenFlavor custom(std::optional<std::string> system_text) {
    return {Tag::kCustom, std::move(system_text)};
  }
  static QwenFlavor qwen3() { return {Tag::kQwen3, std::nullopt}; }
  static QwenFlavor qwen35() { return {Tag::kQwen35, std::nullopt}; }
  static QwenFlavor qwen38(std::optional<std::string> effort_text) {
    return {Tag::kQwen38, std::move(effort_text)};
  }
  static QwenFlavor nemotron3(std::optional<std::string> effort_text) {
    return {Tag::kNemotron3, std::move(effort_text)};
  }
  static QwenFlavor nemotron3_ultra(std::optional<std::string> effort_text) {
    return {Tag::kNemotron3Ultra, std::move(effort_text)};
  }

  // The rules row of the flavor (qwen_format.h).
  const Rules& rules() const { return kRules[static_cast<std::size_t>(tag)]; }

  // The effort text (a flavor whose text is an effort: Qwen38, Nemotron3, Nemotron3Ultra) or
  // nullptr.
  const std::string* effort_text() const {
    const FlavorText kind = rules().flavor_text;
    const bool is_effort = kind == FlavorText::kEffortInSystem ||
                           kind == FlavorText::kEffortAfterLastUser;
    return is_effort && text.has_value() ? &*text : nullptr;
  }
  // The system text (Custom) or nullptr.
  const std::string* system_text() const {
    return rules().flavor_text == FlavorText::kSystemText && text.has_value() ? &*text
                                                                                   : nullptr;
  }

  friend bool operator==(const QwenFlavor&, const QwenFlavor&) = default;
};

// The rules rows stand in tag order.
static_assert(kRules[0].name == "Custom" && kRules[1].name == "Qwen3" &&
              kRules[2].name == "Qwen35" && kRules[3].name == "Qwen38" &&
              kRules[4].name == "Nemotron3" && kRules[5].name == "Nemotron3Ultra");
static_assert(static_cast<std::size_t>(QwenFlavor::Tag::kNemotron3Ultra) == 5);

// Whether and how the model thinks; decides the generation prefix after the role line.
enum class QwenThinkingMode : std::uint8_t {
  kOff = 0,        // no thinking support: nothing
  kHybrid = 1,     // the model decides: nothing
  kOpened = 2,     // the prompt opens the think block: <think> "\n"
  kPrefilled = 3,  // the prompt carries an empty, closed think block
};

struct QwenOptions {
  QwenFlavor flavor;
  QwenThinkingMode thinking_mode = QwenThinkingMode::kHybrid;
  bool strip_thinking_from_history = true;

  friend bool operator==(const QwenOptions&, const QwenOptions&) = default;
};

// ---- The option records of the four model classes (their argument checks belong to the
// Python classes; these only map accepted arguments).

// The Qwen38 effort text for "xhigh" and "low" when `support_thinking`; none for "medium",
// for any other effort, and without thinking support.
std::optional<std::string> qwen38_effort_text(std::string_view effort, bool support_thinking);
// The Nemotron 3 effort text: Ultra "medium" gives the "efficient" text, standard "low" the
// low text; anything else (None included) none.
std::optional<std::string> nemotron3_effort_text(bool ultra,
                                                 std::optional<std::string_view> effort);

// Qwen3: thinking Off without thinking support; else Prefilled with `prefix_empty_thinking`;
// else Opened with `vision`; else Hybrid.
QwenOptions qwen3_options(bool strip_thinking_from_history, bool support_thinking,
                          bool prefix_empty_thinking, bool vision);
// Qwen35: Opened with `enable_thinking`, else Prefilled.
QwenOptions qwen35_options(bool strip_thinking_from_history, bool enable_thinking);
// Qwen38: Opened with `support_thinking`, else Prefilled; the effort text as above.
QwenOptions qwen38_options(std::string_view reasoning_effort, bool support_thinking,
                           bool strip_thinking_from_history);
// Nemotron3 (Ultra with `ultra`): Opened with `support_thinking`, else Prefilled; the effort
// text does not depend on `support_thinking`.
QwenOptions nemotron3_options(bool strip_thinking_from_history, bool ultra,
                              std::optional<std::string_view> reasoning_effort,
                              bool support_thinking);


// The message list every full-conversation render starts from: a copy of `messages` (the
// contents stay shared) with the flavor's system-message rule applied:
//  - Qwen38: the effort text e is merged into the leading system message (trimmed system text
//    t becomes e, "\n\n", t unless t already begins with e; a blank system text becomes e, or
//    disappears without e); without a leading text system message, a system message holding e
//    is put first when e is not empty.
//  - Nemotron3, Nemotron3Ultra: an empty system message is put first when the list does not
//    begin with a system message.
//  - Custom with a system text: that text as a system message first, likewise.
//  - Qwen3, Qwen35, Custom without text: unchanged.
std::vector<Message> prepare_messages(const QwenFlavor& flavor,
                                      std::span<const Message> messages);

}  // namespace ossel::qwen
