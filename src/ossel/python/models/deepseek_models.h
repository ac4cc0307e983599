// The DeepSeek model classes DeepSeekV3, DeepSeekR1 and DeepSeekV31 and the family's parser
// class _DeepSeekParser, for the module's registration table. The parser class is generic over
// the format parser its CompletionParser drives, so every DeepSeek model row (V4 included)
// names DeepSeekParserClass as its parser.
#pragma once

#include "ossel/python/core/type_object.h"
#include "ossel/python/models/parser_base.h"

namespace ossel::python {

struct DeepSeekParserRow {
  static constexpr const char* kQualifiedName = "ossel_renderers._ossel_renderers._DeepSeekParser";
  static constexpr const char* kBackingName = "ossel_renderers::deepseek::PyDeepSeekParser";
};
using DeepSeekParserClass = ParserClass<DeepSeekParserRow>;

// In registration order: the parser class (a built type), then the model classes.
ClassDef& deepseek_parser_class_def();
ClassDef& deepseek_v3_class_def();
ClassDef& deepseek_r1_class_def();
ClassDef& deepseek_v31_class_def();

}  // namespace ossel::python
