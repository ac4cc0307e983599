// The Qwen-family model classes Qwen3, Qwen35, Qwen38 and Nemotron3 and their parser class
// _Qwen3Parser, for the module's registration table.
#pragma once

#include "ossel/python/core/type_object.h"

namespace ossel::python {

// In registration order: the parser class (a built type), then the four model classes.
ClassDef& qwen3_parser_class_def();
ClassDef& qwen3_class_def();
ClassDef& qwen35_class_def();
ClassDef& qwen38_class_def();
ClassDef& nemotron3_class_def();

}  // namespace ossel::python
