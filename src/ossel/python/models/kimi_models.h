// The Kimi model classes KimiK2 and KimiK25 and their parser class _KimiParser, for the
// module's registration table.
#pragma once

#include "ossel/python/core/type_object.h"

namespace ossel::python {

// In registration order: the parser class (a built type), then the two model classes.
ClassDef& kimi_parser_class_def();
ClassDef& kimi_k2_class_def();
ClassDef& kimi_k25_class_def();

}  // namespace ossel::python
