// The extension module ossel_renderers._ossel_renderers: its static definition and the
// single execution step of multi-phase initialisation.
//
// The step binds libtorch's stable C interface first (the audio features and tensor utilities
// run on the libtorch that `torch` has loaded), then adds the classes in their fixed order, each
// name also appended to `__all__`.
//
// This file sits above the layer folders (core, chat, spans, models, openai) because the
// registration table names classes of every layer; no layer includes it.
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "ossel/base/panic.h"
#include "ossel/media/libtorch_tensor.h"
#include "ossel/python/chat/author_classes.h"
#include "ossel/python/chat/bytes_like.h"
#include "ossel/python/chat/chat_classes.h"
#include "ossel/python/chat/effort_classes.h"
#include "ossel/python/chat/enum_classes.h"
#include "ossel/python/chat/message_class.h"
#include "ossel/python/chat/message_list_class.h"
#include "ossel/python/chat/metadata_classes.h"
#include "ossel/python/chat/parse_update_classes.h"
#include "ossel/python/chat/parse_error_classes.h"
#include "ossel/python/chat/tool_call_classes.h"
#include "ossel/python/chat/tool_spec_classes.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/core/py_ref.h"
#include "ossel/python/core/testing_probe.h"
#include "ossel/python/models/glm_models.h"
#include "ossel/python/models/harmony_models.h"
#include "ossel/python/models/parser_base.h"
#include "ossel/python/openai/openai_message_class.h"
#include "ossel/python/models/renderer_base.h"
#include "ossel/python/models/deepseek_models.h"
#include "ossel/python/models/deepseek_v4_models.h"
#include "ossel/python/models/kimi_models.h"
#include "ossel/python/models/qwen_models.h"
#include "ossel/python/models/test_models.h"
#include "ossel/python/models/tokenizer_classes.h"
#include "ossel/python/models/v0_models.h"
#include "ossel/python/core/type_object.h"
#include "ossel/python/spans/image_pointer.h"
#include "ossel/python/spans/tensor_convert.h"
#include "ossel/python/spans/media_classes.h"
#include "ossel/python/spans/span_classes.h"
#include "ossel/serial/libtorch_tensor_bytes.h"
#include "ossel/torch/stable_api.h"

namespace ossel::python {
namespace {

constexpr const char* kModuleDoc =
    "ossel_renderers._ossel_renderers - Native extension module for public chat types";

enum class Add {
  kClass,         // the fallible type request; a failure fails the import
  kParseErrors,   // the twenty parse-error classes in their order, each as kClass
  kBuiltType,     // the infallible type request; a failure stops with the panic exception
  kV0ParseError,  // the exception class ossel_renderers.v0.ParseError, as "ParseError"
};

struct Row {
  Add how;
  ClassDef* cls = nullptr;
};

// Everything the module offers, in the order of attachment and of `__all__`. A class joins by
// one row in its place:
//   chat classes: Text, ImagePointer, ModelEndSampling, Thinking, ThinkingEffort, Author,
//     ToolArg, ToolMetadata, StructuredToolCall, InvokeTool, ToolError, ToolSpecJson,
//     ToolDeclareJson, Message, MessageMetadata, MessageMetadataProduct, TrainingMetadata,
//     MessageList, StreamingMessageHeader, StreamingContent, ParseUpdate, AuthorKind,
//     MessageChannel;
//   OpenAIMessage; then AudioPointer, EncodedTextTokenSpan, PaddingTokenSpan, DmelTokenSpan,
//     ImageAssetPointerTokenSpan, TokenSpan, TrainingExample, ImageFormat, AudioFormat;
//   the parse-error classes of ossel_renderers.parse_errors, ParseErrorKind first;
//   Tokenizer, then O200kBaseChatTokenizer, Qwen3Tokenizer, Qwen35Tokenizer,
//     Nemotron3Tokenizer, HarmonyTokenizer, GlmTokenizer, DeepSeekV3Tokenizer,
//     DeepSeekR1Tokenizer, DeepSeekV31Tokenizer, DeepSeekV4Tokenizer, DeepSeekV41Tokenizer,
//     KimiK2ThinkingTokenizer, KimiK2BaseTokenizer, KimiK2InstructTokenizer, KimiK25Tokenizer,
//     KimiK26Tokenizer;
//   _ParserBase and _RendererBase (built types);
//   per family its parser class (built type) and then its model classes: DeepSeek, Harmony,
//     GLM, Kimi, Qwen;
//   the OSSELv0 Renderer, Parser (built type) and ParseError;
// and last the module function _dmel_to_tensor_container_bytes (kModuleFunctions below).
const Row kRegistrationTable[] = {
    {Add::kClass, &TextClass::def},
    {Add::kClass, &ImagePointerClass::def},
    {Add::kClass, &ModelEndSamplingClass::def},
    {Add::kClass, &ThinkingClass::def},
    {Add::kClass, &ThinkingEffortClass::def},
    {Add::kClass, &AuthorClass::def},
    {Add::kClass, &ToolArgClass::def},
    {Add::kClass, &ToolMetadataClass::def},
    {Add::kClass, &StructuredToolCallClass::def},
    {Add::kClass, &InvokeToolClass::def},
    {Add::kClass, &ToolErrorClass::def},
    {Add::kClass, &ToolSpecJsonClass::def},
    {Add::kClass, &ToolDeclareJsonClass::def},
    {Add::kClass, &MessageClass::def},
    {Add::kClass, &MessageMetadataClass::def},
    {Add::kClass, &MessageMetadataProductClass::def},
    {Add::kClass, &TrainingMetadataClass::def},
    {Add::kClass, &MessageListClass::def},
    {Add::kClass, &StreamingMessageHeaderClass::def},
    {Add::kClass, &StreamingContentClass::def},
    {Add::kClass, &ParseUpdateClass::def},
    {Add::kClass, &AuthorKindClass::def},
    {Add::kClass, &MessageChannelClass::def},
    {Add::kClass, &OpenAIMessageClass::def},
    {Add::kClass, &AudioPointerClass::def},
    {Add::kClass, &EncodedTextTokenSpanClass::def},
    {Add::kClass, &PaddingTokenSpanClass::def},
    {Add::kClass, &DmelTokenSpanClass::def},
    {Add::kClass, &ImageAssetPointerTokenSpanClass::def},
    {Add::kClass, &TokenSpanClass::def},
    {Add::kClass, &TrainingExampleClass::def},
    {Add::kClass, &ImageFormatClass::def},
    {Add::kClass, &AudioFormatClass::def},
    {Add::kParseErrors},
    {Add::kClass, &TokenizerClass::def},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kO200kBaseChat)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kQwen3)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kQwen35)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kNemotron3)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kHarmony)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kGlm)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kDeepSeekV3)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kDeepSeekR1)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kDeepSeekV31)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kDeepSeekV4)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kDeepSeekV41)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kKimiK2Thinking)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kKimiK2Base)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kKimiK2Instruct)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kKimiK25)},
    {Add::kClass, &tokenizer_class_def(TokenizerClassId::kKimiK26)},
    {Add::kBuiltType, &ParserBaseClass::def},
    {Add::kBuiltType, &RendererBaseClass::def},
    {Add::kBuiltType, &deepseek_parser_class_def()},
    {Add::kClass, &deepseek_v3_class_def()},
    {Add::kClass, &deepseek_r1_class_def()},
    {Add::kClass, &deepseek_v31_class_def()},
    {Add::kClass, &deepseek_v4_class_def()},
    {Add::kClass, &deepseek_v41_class_def()},
    {Add::kBuiltType, &harmony_parser_class_def()},
    {Add::kClass, &gpt_oss_class_def()},
    {Add::kBuiltType, &glm_parser_class_def()},
    {Add::kClass, &glm52_class_def()},
    {Add::kClass, &glm53_class_def()},
    {Add::kClass, &glm53_flash_class_def()},
    {Add::kBuiltType, &kimi_parser_class_def()},
    {Add::kClass, &kimi_k2_class_def()},
    {Add::kClass, &kimi_k25_class_def()},
    {Add::kBuiltType, &qwen3_parser_class_def()},
    {Add::kClass, &qwen3_class_def()},
    {Add::kClass, &qwen35_class_def()},
    {Add::kClass, &qwen38_class_def()},
    {Add::kClass, &nemotron3_class_def()},
    {Add::kClass, &v0_renderer_class_def()},
    {Add::kBuiltType, &v0_parser_class_def()},
    {Add::kV0ParseError},
};

// Module functions, added after the classes, as built-in functions bound to the module. Each
// row returns its method-table entry (static storage, so whatever the order of static
// initialisation of the files that define them).
using FunctionDef = const PyMethodDef& (*)();
const FunctionDef kModuleFunctions[] = {
    &dmel_to_tensor_container_bytes_def,
};

// Appends `name` to the module's `__all__` (creating it when absent), then sets the attribute.
PyResult<void> add(PyObject* module, std::string_view name, PyObject* object) {
  PyRef text =
      PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!text) return raised();
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return raised();
  }
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    panic("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, text.get(), object) < 0) return raised();
  return {};
}

PyResult<void> add_class(PyObject* module, ClassDef& cls) {
  PyResult<PyTypeObject*> type = lazy_type_object(cls);
  if (!type) return raised();
  return add(module, cls.name(), reinterpret_cast<PyObject*>(*type));
}

PyResult<void> add_row(PyObject* module, const Row& row) {
  switch (row.how) {
    case Add::kClass:
      return add_class(module, *row.cls);
    case Add::kParseErrors:
      for (ClassDef* cls : parse_error_class_defs()) {
        if (!add_class(module, *cls)) return raised();
      }
      return {};
    case Add::kBuiltType:
      return add(module, row.cls->name(), reinterpret_cast<PyObject*>(type_object(*row.cls)));
    case Add::kV0ParseError:
      return add(module, "ParseError", v0_parse_error_type());
  }
  return {};
}

// A built-in function bound to the module (its __self__ is the module), added under the
// function object's own __name__.
PyResult<void> add_function(PyObject* module, const PyMethodDef& function) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return raised();
  PyRef object = PyRef::steal(
      PyCFunction_NewEx(const_cast<PyMethodDef*>(&function), module, module_name.get()));
  if (!object) return raised();
  PyRef name = PyRef::steal(PyObject_GetAttrString(object.get(), "__name__"));
  if (!name) return raised();
  Py_ssize_t size = 0;
  const char* data =
      PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (data == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
    return raised();
  }
  return add(module, std::string_view(data, static_cast<std::size_t>(size)), object.get());
}

// Attributes outside `__all__`: the panic exception (re-exported by the package) and, when the
// environment asks for it, the classes that exercise the binding layer in the tests.
PyResult<void> add_support_attributes(PyObject* module) {
  PyObject* panic_type = panic_exception_type();
  if (panic_type == nullptr || PyModule_AddObjectRef(module, "PanicException", panic_type) < 0) {
    return raised();
  }
  const char* testing = std::getenv("OSSEL_RENDERERS_TEST_PROBES");
  if (testing != nullptr && testing[0] != '\0') {
    if (!add_testing_probes(module) || !add_parse_error_probe(module)) return raised();
    if (!add_bytes_like_probe(module)) return raised();
    return add_model_testing_probes(module);
  }
  return {};
}

PyResult<void> exec_steps(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%.100s' object cannot be converted to 'PyModule'",
                 Py_TYPE(module)->tp_name);
    return raised();
  }
  auto bound = torch_stable::init(torch_stable::kLibtorchCpuName);
  if (!bound) {
    std::string message = "ossel_renderers: could not bind libtorch's stable ABI (" +
                          bound.error().to_string() + "). Ensure `torch` is importable.";
    raise_message(PyExc_RuntimeError, message);
    return raised();
  }
  // Dmel spans hold libtorch tensors from here on, and pickle them as container bytes.
  install_libtorch_tensor();
  serial::install_libtorch_tensor_bytes();
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return raised();
  for (const Row& row : kRegistrationTable) {
    if (!add_row(module, row)) return raised();
  }
  for (FunctionDef function : kModuleFunctions) {
    if (!add_function(module, function())) return raised();
  }
  return add_support_attributes(module);
}

int exec_module(PyObject* module) {
  PyObject* status = guarded([&]() -> PyObject* { return exec_steps(module) ? Py_None : nullptr; });
  return status == nullptr ? -1 : 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ossel_renderers",  // m_name
    kModuleDoc,          // m_doc
    0,                   // m_size: no per-module state
    nullptr,             // m_methods
    module_slots,        // m_slots
    nullptr,             // m_traverse
    nullptr,             // m_clear
    nullptr,             // m_free
};

}  // namespace
}  // namespace ossel::python

PyMODINIT_FUNC PyInit__ossel_renderers(void) {
  return PyModuleDef_Init(&ossel::python::module_def);
}
