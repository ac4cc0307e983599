// The content of a message: a closed union of nine items, and SharedContent, the shared,
// immutable holder of one item that copies of a message share.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ossel/chat/tool.h"
#include "ossel/media/media_pointer.h"

namespace ossel {

// Visible message text.
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

// The model's reasoning text.
struct Thinking {
  std::string text;
  friend bool operator==(const Thinking&, const Thinking&) = default;
};

// The failure text of a tool call.
struct ToolError {
  std::string text;
  friend bool operator==(const ToolError&, const ToolError&) = default;
};

// A thinking-effort setting in thousandths (0 to 1000 when built from a fraction; any
// unsigned 32-bit value is carried).
struct ThinkingEffort {
  std::uint32_t millieffort = 0;
  friend bool operator==(const ThinkingEffort&, const ThinkingEffort&) = default;
};

// Marks the end of a sampled model turn; holds nothing, all values are equal.
struct ModelEndSampling {
  friend bool operator==(const ModelEndSampling&, const ModelEndSampling&) = default;
};

// The content of one message. The alternatives are in their fixed order (the index is the
// variant id of pickles); the default is ModelEndSampling, not the first alternative.
class Content : public std::variant<Text, AudioPointer, ImagePointer, ModelEndSampling, Thinking,
                                    ToolError, InvokeTool, ToolDeclareJson, ThinkingEffort> {
 public:
  using Variant = std::variant<Text, AudioPointer, ImagePointer, ModelEndSampling, Thinking,
                               ToolError, InvokeTool, ToolDeclareJson, ThinkingEffort>;
  static constexpr std::array<std::string_view, 9> kVariantNames = {
      "Text",      "AudioPointer", "ImagePointer",    "ModelEndSampling", "Thinking",
      "ToolError", "InvokeTool",   "ToolDeclareJson", "ThinkingEffort"};

  Content() : Variant(ModelEndSampling{}) {}
  using Variant::Variant;

  const Variant& as_variant() const { return *this; }
  Variant& as_variant() { return *this; }
  // The name of the held alternative, e.g. "Text".
  std::string_view variant_name() const { return kVariantNames[index()]; }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(as_variant());
  }
  // True when the item carries nothing but an empty text: a Text, Thinking or ToolError with
  // the empty text, or a raw-text InvokeTool whose text is empty. Every other item, a
  // structured InvokeTool included, is false.
  bool is_empty_text() const;

  // The held alternative if it is a T, else nullptr.
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&as_variant());
  }

  friend bool operator==(const Content& a, const Content& b) {
    return a.as_variant() == b.as_variant();
  }
};

// The text a prompt carries for a thinking effort: `label` without its trailing white space
// (Unicode White_Space), a blank, and the effort as a fraction rounded to two decimals (ties to
// the even hundredth), in the shortest form without exponent or a fractional part when integral
// ("Effort: 0.5", "1", "0.56"); the value alone when the trimmed label is empty.
std::string format_thinking_effort(std::uint32_t millieffort, std::string_view label);

// A shared, immutable Content. Copies share one item (a reference-count increment); the item
// is never changed while shared: `make_mut` first gives this holder an exclusive copy when
// any other holder exists (copy-on-write). Never empty: a moved-from holder holds a fresh
// ModelEndSampling (shared with every other moved-from holder). Reading is safe from any thread;
// one holder is not written concurrently.
class SharedContent {
 public:
  // A new holder of ModelEndSampling.
  SharedContent() : item_(std::make_shared<Content>()) {}
  // A new holder of `content` (one owner). Implicit, so that items convert where a message
  // content is expected.
  SharedContent(Content content) : item_(std::make_shared<Content>(std::move(content))) {}
  template <typename T>
    requires std::is_constructible_v<Content, T&&> && (!std::is_same_v<std::decay_t<T>, Content>)
  SharedContent(T&& item) : SharedContent(Content(std::forward<T>(item))) {}

  SharedContent(const SharedContent&) = default;
  SharedContent& operator=(const SharedContent&) = default;
  SharedContent(SharedContent&& other) noexcept : item_(std::move(other.item_)) { other.reset(); }
  SharedContent& operator=(SharedContent&& other) noexcept {
    if (this != &other) {
      item_ = std::move(other.item_);
      other.reset();
    }
    return *this;
  }

  const Content& get() const { return *item_; }
  const Content& operator*() const { return *item_; }
  const Content* operator->() const { return item_.get(); }

  // The item, exclusive to this holder: copied first when another holder shares it.
  Content& make_mut();

  // True when both hold the same item object.
  bool shares_with(const SharedContent& other) const { return item_ == other.item_; }
  // Number of holders of the item (for tests and diagnostics).
  long use_count() const { return item_.use_count(); }

  // Equal when both hold the same item object or equal items.
  friend bool operator==(const SharedContent& a, const SharedContent& b) {
    return a.item_ == b.item_ || *a.item_ == *b.item_;
  }

 private:
  // Points this holder at the process-wide ModelEndSampling item kept for moved-from holders.
  void reset() noexcept;

  // Always set; the item is created non-const, so the exclusive holder may change it.
  std::shared_ptr<const Content> item_;
};

}  // namespace ossel
