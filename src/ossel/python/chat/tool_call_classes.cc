// StructuredToolCall and InvokeTool. The InvokeTool constructor chooses the form from its one
// argument: a StructuredToolCall gives a structured call, a str a headerless raw-text call.
// Only the constructor and `copy` apply the tool-call rules; attribute writes, `default`,
// `__setstate__` and unpickling keep whatever they are given, and renderers validate later.
#include "ossel/python/chat/tool_call_classes.h"

#include "ossel/base/status.h"
#include "ossel/python/core/data_class_persist.h"

namespace ossel::python {

// Returns false with the exception already set, so a caller only has to return an empty PyRef. On
// success no Python error is touched.
bool InvokeToolClass::check(const InvokeTool& value) {
  auto checked = check_invoke_tool(value);
  if (checked) return true;
  raise_status(Status(StatusCanonical::kInvalidArgument, checked.error().to_string()));
  return false;
}

namespace {

constexpr std::string_view kContentParams[] = {"content"};
constexpr ArgSpec kInvokeToolNewSpec{.class_name = "InvokeTool",
                                     .function = "__new__",
                                     .positional = kContentParams,
                                     .required = 1};

// The single argument picks the form. A StructuredToolCall instance is tested first, then any str;
// every other type, None included, gets the TypeError.
PyRef construct_invoke_tool(PyTypeObject* type, const Args& args) {
  PyObject* content = args[0];
  InvokeTool call;
  if (PyObject_TypeCheck(content, type_object(StructuredToolCallClass::def))) {
    PyResult<StructuredToolCall> structured = from_py<StructuredToolCall>(content);
    if (!structured) return {};
    call = InvokeTool::structured(std::move(*structured));
  } else if (PyUnicode_Check(content)) {
    PyResult<std::string> text = from_py<std::string>(content);
    if (!text) return {};
    // A str becomes the raw-text form as given. For example, InvokeTool('get_weather {"city":
    // "Paris"}') keeps that whole string.
    call = InvokeTool::raw(std::move(*text));
  } else {
    PyErr_SetString(PyExc_TypeError, "InvokeTool content must be StructuredToolCall or str");
    return {};
  }
  // Both forms are checked after they are built and before any object exists. A value that breaks
  // a tool-call rule raises the ValueError and never becomes an instance.
  if (!InvokeToolClass::check(call)) return {};
  return create_object<InvokeToolClass>(type, std::move(call));
}

const PyType_Slot kInvokeToolNew[] = {
    {Py_tp_new, as_slot(&constructor<kInvokeToolNewSpec, &construct_invoke_tool>)}};
// This block holds only the tp_new slot. The rest of InvokeTool's members come from
// kRegisterInvokeTool, which uses the block without a constructor.
const MethodBlock kInvokeToolConstructor{.slots = kInvokeToolNew};

// StructuredToolCall takes the full generated block, constructor included, so it applies no
// tool-call rules of its own.
const BlockRegistration kRegisterStructured(StructuredToolCallClass::def,
                                            DataClassBlock<StructuredToolCallClass>::kBlock);
const BlockRegistration kRegisterInvokeToolNew(InvokeToolClass::def, kInvokeToolConstructor);

// The annotation is written as text because the parameter accepts two unrelated types.
StubAnnotation invoke_tool_content() {
  return stub_text("StructuredToolCall | builtins.str", {"chat"});
}
StubMethodBlock invoke_tool_constructor_stubs() {
  return {.identity = &stub_identity_of<InvokeToolClass>,
          .methods = {{.name = "__new__",
                       .parameters = {stub_parameter("content", &invoke_tool_content)},
                       .returns = &stub_class_of<InvokeToolClass>,
                       .doc = "Create an InvokeTool content.\n\n"
                              "Args:\n"
                              "    content: Either a StructuredToolCall (for headful JSON mode) or "
                              "a str (for\n"
                              "        headerless text mode).\n\n"
                              "Examples:\n"
                              "    InvokeTool(StructuredToolCall(\"get_weather\", "
                              "[ToolArg(\"city\", '\"Paris\"')]))\n"
                              "    InvokeTool('get_weather {\"city\": \"Paris\"}')",
                       .kind = StubMethodKind::kConstructor}},
          .source_file = "chat_public_impl",
          .source_line = __LINE__};
}
const StubBlockLink kInvokeToolConstructorStubs(&invoke_tool_constructor_stubs);
const BlockRegistration kRegisterInvokeTool(
    InvokeToolClass::def, DataClassBlock<InvokeToolClass>::kBlockWithoutConstructor);

}  // namespace

constinit ClassDef StructuredToolCallClass::def = class_def<StructuredToolCallClass>(
    "ossel_renderers.chat.StructuredToolCall",
    "StructuredToolCall(name, args=..., metadata=..., tool_call_id=None)\n--\n\n"
    "A tool call with a name, arguments (ToolArg), metadata and an optional call id; give it\n"
    "to InvokeTool.",
    /*subclassable=*/false, &DataClass<StructuredToolCallClass>::kGenerated);
// Like StructuredToolCall, InvokeTool is declared not subclassable, and its docstring opens with
// the signature line.
constinit ClassDef InvokeToolClass::def = class_def<InvokeToolClass>(
    "ossel_renderers.chat.InvokeTool",
    "InvokeTool(content)\n--\n\n"
    "Message content: a tool call, either structured (a StructuredToolCall) or raw text the\n"
    "model wrote (a str).",
    /*subclassable=*/false, &DataClass<InvokeToolClass>::kGenerated);

}  // namespace ossel::python
