// ParseUpdate: the value behind the Python class of that name, one parse event.
#pragma once

#include "ossel/chat/update.h"

namespace ossel {

// One parse event as handed to Python; the default holds NewMessage with the default header.
struct ParseUpdate {
  Update update;

  friend bool operator==(const ParseUpdate&, const ParseUpdate&) = default;
};

}  // namespace ossel
