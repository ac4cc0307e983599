// Class traits of the tool declaration classes of ossel_renderers.chat: ToolSpecJson (one
// declared tool, its parameter schema held as JSON text) and ToolDeclareJson (the content item
// declaring a list of them).
#pragma once

#include <string_view>

#include "ossel/chat/tool.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"

namespace ossel::python {

struct ToolSpecJsonClass {
  using Value = ToolSpecJson;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.ToolSpecJson";
  static constexpr std::string_view kName = "ToolSpecJson";
  using Fields = FieldList<Field<"type_name", &ToolSpecJson::type_name>,
                           Field<"name", &ToolSpecJson::name>,
                           Field<"description", &ToolSpecJson::description>,
                           Field<"parameters", &ToolSpecJson::parameters>>;
  static ClassDef def;
};
template <>
struct ClassOf<ToolSpecJson> {
  using type = ToolSpecJsonClass;
};

struct ToolDeclareJsonClass {
  using Value = ToolDeclareJson;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.ToolDeclareJson";
  static constexpr std::string_view kName = "ToolDeclareJson";
  using Fields = FieldList<Field<"tool_specs", &ToolDeclareJson::tool_specs>>;
  static ClassDef def;
};
template <>
struct ClassOf<ToolDeclareJson> {
  using type = ToolDeclareJsonClass;
};

}  // namespace ossel::python
