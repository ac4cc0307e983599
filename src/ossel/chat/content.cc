// SharedContent's copy-on-write.
#include "ossel/chat/content.h"

namespace ossel {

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
