// The GPT-OSS model class GptOss and its parser class _HarmonyParser, for the module's
// registration table.
#pragma once

#include "ossel/python/core/type_object.h"

namespace ossel::python {

// In registration order: the parser class (a built type), then the model class.
ClassDef& harmony_parser_class_def();
ClassDef& gpt_oss_class_def();

}  // namespace ossel::python
