// Class traits of the chat data classes of ossel_renderers.chat, for the registration table
// and for other classes whose fields hold these values.
#pragma once

#include <string_view>

#include "ossel/chat/tool.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"

namespace ossel::python {

struct ToolMetadataClass {
  using Value = ToolMetadata;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.ToolMetadata";
  static constexpr std::string_view kName = "ToolMetadata";
  using Fields =
      FieldList<Field<"name", &ToolMetadata::name>, Field<"value", &ToolMetadata::value>>;
  static ClassDef def;
};
template <>
struct ClassOf<ToolMetadata> {
  using type = ToolMetadataClass;
};

}  // namespace ossel::python
