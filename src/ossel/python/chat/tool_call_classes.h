// Class traits of the tool-call classes of ossel_renderers.chat: StructuredToolCall (the
// structured form alone, checked by nothing) and InvokeTool (a call in structured or raw-text
// form; its constructor and `copy` enforce the tool-call rules).
#pragma once

#include <cstddef>
#include <string_view>

#include "ossel/chat/tool.h"
#include "ossel/python/chat/chat_classes.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"

namespace ossel::python {

// `StructuredToolCall(name, args=..., metadata=..., tool_call_id=None)`.
struct StructuredToolCallClass {
  using Value = StructuredToolCall;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.StructuredToolCall";
  static constexpr std::string_view kName = "StructuredToolCall";
  using Fields = FieldList<Field<"name", &StructuredToolCall::name>,
                           Field<"args", &StructuredToolCall::args>,
                           Field<"metadata", &StructuredToolCall::metadata>,
                           Field<"tool_call_id", &StructuredToolCall::tool_call_id>>;
  static constexpr std::size_t kRequired = 1;
  static ClassDef def;
};
template <>
struct ClassOf<StructuredToolCall> {
  using type = StructuredToolCallClass;
};

// `InvokeTool(content)`: name, args and text are read-only; `copy` takes all six fields and,
// like the constructor, refuses a value that breaks a tool-call rule; `__getnewargs__` gives
// the six fields (not the constructor's argument).
struct InvokeToolClass {
  using Value = InvokeTool;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.InvokeTool";
  static constexpr std::string_view kName = "InvokeTool";
  using Fields = FieldList<Field<"name", &InvokeTool::name, Access::kReadOnly>,
                           Field<"args", &InvokeTool::args, Access::kReadOnly>,
                           Field<"metadata", &InvokeTool::metadata>,
                           Field<"tool_call_id", &InvokeTool::tool_call_id>,
                           Field<"text", &InvokeTool::text, Access::kReadOnly>,
                           Field<"headerless", &InvokeTool::headerless>>;
  using NewArgsFields = Fields;
  // ValueError "INVALID_ARGUMENT: {rule text}" for the first rule the value breaks.
  static bool check(const InvokeTool& value);
  static ClassDef def;
};
template <>
struct ClassOf<InvokeTool> {
  using type = InvokeToolClass;
};

}  // namespace ossel::python
