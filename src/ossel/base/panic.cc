// Out-of-line thrower, so that callers on hot paths carry no exception-construction code.
#include "ossel/base/panic.h"

namespace ossel {

void panic(const std::string& message) { throw Panic(message); }

}  // namespace ossel
