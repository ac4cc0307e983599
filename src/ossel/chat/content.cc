// SharedContent's copy-on-write, and the small display routines of content items.
#include "ossel/chat/content.h"

#include <cmath>

#include "ossel/base/float_text.h"
#include "ossel/base/unicode.h"

namespace ossel {

bool Content::is_empty_text() const {
  if (const auto* text = get_if<Text>()) return text->text.empty();
  if (const auto* thinking = get_if<Thinking>()) return thinking->text.empty();
  if (const auto* error = get_if<ToolError>()) return error->text.empty();
  if (const auto* call = get_if<InvokeTool>()) return call->text.has_value() && call->text->empty();
  return false;
}

std::string format_thinking_effort(std::uint32_t millieffort, std::string_view label) {
  // Each step one IEEE double operation; nearbyint rounds ties to even in the default mode.
  double fraction = millieffort / 1000.0;
  double value = std::nearbyint(fraction * 100.0) / 100.0;
  std::string_view trimmed = unicode::trim_end_white_space(label);
  std::string out;
  if (!trimmed.empty()) {
    out.append(trimmed);
    out += ' ';
  }
  append_display_float(out, value);
  return out;
}

Content& SharedContent::make_mut() {
  // use_count() == 1 means no other holder exists and none can appear without going through
  // this holder, so the item may change in place. Holders hand out no weak references.
  if (item_.use_count() != 1) item_ = std::make_shared<Content>(*item_);
  // The item was created as a non-const Content by make_shared, so writing through it is
  // well-defined.
  return const_cast<Content&>(*item_);
}

void SharedContent::reset() noexcept {
  // Leaked on purpose: it outlives every holder, including those destroyed at exit.
  static const auto* const kMovedFrom =
      new std::shared_ptr<const Content>(std::make_shared<Content>());
  item_ = *kMovedFrom;
}

}  // namespace ossel
