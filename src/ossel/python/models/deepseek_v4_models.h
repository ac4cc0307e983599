// The DeepSeek V4 and V4.1 model classes, for the module's registration table (after the
// DeepSeek V3/R1/V3.1 classes; both use the family's _DeepSeekParser).
#pragma once

#include "ossel/python/core/type_object.h"

namespace ossel::python {

ClassDef& deepseek_v4_class_def();
ClassDef& deepseek_v41_class_def();

}  // namespace ossel::python
