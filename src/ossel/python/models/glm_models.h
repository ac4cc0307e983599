// The GLM model classes Glm52, Glm53 and Glm53Flash and their parser class _GlmParser, for the
// module's registration table.
#pragma once

#include "ossel/python/core/type_object.h"

namespace ossel::python {

// In registration order: the parser class (a built type), then the three model classes.
ClassDef& glm_parser_class_def();
ClassDef& glm52_class_def();
ClassDef& glm53_class_def();
ClassDef& glm53_flash_class_def();

}  // namespace ossel::python
