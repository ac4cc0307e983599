// The classes of ossel_renderers.v0: the OSSELv0 `Renderer` and its `Parser`, for the module's
// registration table (the exception class ParseError lives with the other exception types).
#pragma once

#include "ossel/python/core/type_object.h"

namespace ossel::python {

// In registration order: the renderer class, then the parser class (a built type).
ClassDef& v0_renderer_class_def();
ClassDef& v0_parser_class_def();

}  // namespace ossel::python
