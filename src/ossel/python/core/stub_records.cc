// Annotation and default texts of the type-stub records, and the accessor that hands the three
// registries to the stub generator as Python objects.
#include "ossel/python/core/stub_records.h"

#include <cstring>
#include <string>
#include <utility>

#include "ossel/python/core/entry.h"
#include "ossel/python/core/gil.h"

namespace ossel::python {

namespace {

// Adds the inner annotation's imports and referenced names to the outer one. The inner
// defining_module is not copied, so every wrapper built with this helper (optional, list,
// keep-or-replace) leaves defining_module empty.
void merge_into(StubAnnotation& into, const StubAnnotation& from) {
  into.imports.insert(from.imports.begin(), from.imports.end());
  into.referenced_names.insert(from.referenced_names.begin(), from.referenced_names.end());
}

}  // namespace

// Folds each byte of the qualified name into a 64-bit hash: xor the byte, then multiply. The
// address of the ClassDef goes into `high` and the hash into `low`. Two records of the same class
// compare equal only when both come from the same definition object.
StubIdentity stub_identity_from(const ClassDef& def) {
  std::uint64_t hash = 1469598103934665603ull;
  for (const char* p = def.qualified_name; *p != '\0'; ++p) {
    hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  }
  return {reinterpret_cast<std::uintptr_t>(&def), hash};
}

StubAnnotation stub_builtin(std::string_view name) {
  return {.text = "builtins." + std::string(name), .imports = {"builtins"}};
}

StubAnnotation stub_class_annotation(std::string_view qualified_name) {
  // rfind gives npos when the name has no '.', and substr(0, npos) then keeps the whole name. In
  // that case the module and the qualified name are the same text.
  std::string_view module = qualified_name.substr(0, qualified_name.rfind('.'));
  std::string_view name = bare_name(qualified_name);
  std::string_view last = bare_name(module);
  // The stub text names the class through the bare name of its module. The import holds the full
  // module path, and referenced_names maps the class's bare name to that path.
  return {.text = std::string(last) + "." + std::string(name),
          .defining_module = std::string(module),
          .imports = {std::string(module)},
          .referenced_names = {{std::string(name), std::string(module)}}};
}

StubAnnotation stub_optional(StubAnnotation inner) {
  // Only `typing` is imported for the wrapper itself. The inner annotation's needs are merged in
  // afterwards.
  StubAnnotation result{.text = "typing.Optional[" + inner.text + "]", .imports = {"typing"}};
  merge_into(result, inner);
  return result;
}

StubAnnotation stub_list(StubAnnotation inner, StubForm form) {
  // Inputs are annotated as typing.Sequence, so callers may pass any sequence. Outputs are
  // annotated as the concrete builtins.list the binding returns. For example, int as input gives
  // "typing.Sequence[builtins.int]".
  bool input = form == StubForm::kInput;
  StubAnnotation result{
      .text = (input ? "typing.Sequence[" : "builtins.list[") + inner.text + "]",
      .imports = {input ? "typing" : "builtins"}};
  merge_into(result, inner);
  return result;
}

StubAnnotation stub_keep_or_replace(StubAnnotation inner) {
  // The union with types.EllipsisType lets `...` be passed to keep the current value. For example,
  // an inner text of "builtins.str" becomes "builtins.str | types.EllipsisType".
  StubAnnotation result{.text = inner.text + " | types.EllipsisType", .imports = {"types"}};
  merge_into(result, inner);
  return result;
}

StubAnnotation stub_text(std::string_view text, std::initializer_list<std::string_view> imports) {
  StubAnnotation result{.text = std::string(text)};
  for (std::string_view module : imports) result.imports.emplace(module);
  return result;
}

StubAnnotation stub_chat_union(std::initializer_list<std::string_view> names) {
  // The names are joined as they are given and are not added to referenced_names. An empty list
  // leaves the text empty.
  StubAnnotation result{.defining_module = "chat", .imports = {"chat"}};
  for (std::string_view name : names) {
    if (!result.text.empty()) result.text += " | ";
    result.text += name;
  }
  return result;
}

StubAnnotation stub_content_union() {
  return stub_chat_union({"Text", "AudioPointer", "ImagePointer", "ModelEndSampling", "Thinking",
                          "ToolError", "InvokeTool", "ToolDeclareJson", "ThinkingEffort"});
}
StubAnnotation stub_span_union() {
  return stub_chat_union(
      {"EncodedTextTokenSpan", "ImageAssetPointerTokenSpan", "DmelTokenSpan", "PaddingTokenSpan"});
}
StubAnnotation stub_streaming_content_union() { return stub_chat_union({"Text", "Thinking"}); }
// The classes the ParseUpdate constructor accepts (a header, a content delta, a complete
// message): the names that exist in ossel_renderers.chat.
StubAnnotation stub_parse_update_union() {
  return stub_chat_union({"StreamingMessageHeader", "StreamingContent", "Message"});
}

StubAnnotation stub_none() { return stub_text("None", {}); }
StubAnnotation stub_self() { return stub_text("typing_extensions.Self", {"typing_extensions"}); }
StubAnnotation stub_any() { return stub_text("typing.Any", {"typing"}); }
StubAnnotation stub_str() { return stub_builtin("str"); }
StubAnnotation stub_int() { return stub_builtin("int"); }
StubAnnotation stub_bool() { return stub_builtin("bool"); }
StubAnnotation stub_bytes() { return stub_builtin("bytes"); }
StubAnnotation stub_dict() { return stub_text("dict", {}); }
StubAnnotation stub_list_object() { return stub_text("list", {}); }

// Table docstrings carry a signature line ended by "\n--\n\n". Skipping the 5 separator characters
// gives, for "f()\n--\n\nDoc", the text "Doc". A docstring without the separator is returned
// whole, and null gives "".
const char* stub_doc(const char* doc) {
  if (doc == nullptr) return "";
  const char* end = std::strstr(doc, "\n--\n\n");
  return end == nullptr ? doc : end + 5;
}

StubMethod stub_method(const PyMethodDef& def, std::vector<StubParameter> parameters,
                       StubAnnotationProducer returns) {
  // METH_STATIC is tested before METH_CLASS. Entries with neither flag are instance methods.
  // kConstructor is never produced here.
  StubMethodKind kind = (def.ml_flags & METH_STATIC) != 0  ? StubMethodKind::kStatic
                        : (def.ml_flags & METH_CLASS) != 0 ? StubMethodKind::kClass
                                                           : StubMethodKind::kInstance;
  return {.name = def.ml_name,
          .parameters = std::move(parameters),
          .returns = returns,
          .doc = stub_doc(def.ml_doc),
          .kind = kind};
}

StubParameter stub_parameter(const char* name, StubAnnotationProducer annotation) {
  return {name, StubParameterKind::kPositionalOrKeyword, annotation};
}

StubMember stub_member(const PyGetSetDef& def, StubAnnotationProducer annotation) {
  // A null attribute docstring becomes "", because the record's doc is later turned into a Python
  // str.
  return {def.name, annotation, def.doc == nullptr ? "" : def.doc};
}

std::string stub_default_none() { return "None"; }
std::string stub_default_ellipsis() { return "Ellipsis"; }
std::optional<std::string> stub_no_module() { return std::nullopt; }

// ------------------------------------------------------------------------------ default texts

namespace {

// The exact-type checks send subclasses of int, str and the other types (such as enumeration
// members derived from int) to the evaluated-repr path in format_default. Containers qualify only
// when every item (and, for dicts, every key and value) qualifies.
bool is_builtin_value(PyObject* object) {
  if (object == Py_None || PyBool_Check(object) || PyLong_CheckExact(object) ||
      PyFloat_CheckExact(object) || PyUnicode_CheckExact(object) || PyComplex_CheckExact(object)) {
    return true;
  }
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    // For a list or tuple, PySequence_Fast returns the same object with a new reference. The PyRef
    // releases that reference on every return path.
    PyRef items = PyRef::steal(PySequence_Fast(object, ""));
    if (!items) return false;
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!is_builtin_value(PySequence_Fast_GET_ITEM(items.get(), i))) return false;
    }
    return true;
  }
  if (PyDict_CheckExact(object)) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(object, &position, &key, &value)) {
      if (!is_builtin_value(key) || !is_builtin_value(value)) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  // The returned buffer belongs to `text`, so the bytes are copied into a std::string while the
  // caller still holds the object.
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> format_default(PyObject* value) {
  // The repr of a non-finite float ("nan", "inf") is not a valid expression. These values are
  // spelled so that the stub text evaluates, for example float('-inf') for negative infinity.
  if (PyFloat_Check(value)) {
    double number = PyFloat_AS_DOUBLE(value);
    if (std::isnan(number)) return "float('nan')";
    if (std::isinf(number)) return number > 0 ? "float('inf')" : "float('-inf')";
  }
  PyRef repr = PyRef::steal(PyObject_Repr(value));
  if (!repr) return std::nullopt;
  // A builtin value is written by its repr with no further check.
  if (is_builtin_value(value)) return utf8_of(repr.get());
  // Another object: its repr, when evaluating it with the object's type in scope gives back an
  // equal object (Ellipsis, an enumeration member).
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals) return std::nullopt;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  PyRef type_name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  // Binding the type's `__name__` to the type lets a repr such as "Kind.A" resolve when it is
  // evaluated. PyDict_SetItem adds its own references, so `type` stays borrowed.
  if (!type_name || PyDict_SetItem(globals.get(), type_name.get(), type) < 0) return std::nullopt;
  PyRef builtins = PyRef::borrow(PyEval_GetBuiltins());
  // Without `__builtins__` in the globals, names such as Ellipsis would not resolve when the text
  // is evaluated.
  if (!builtins || PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0) {
    return std::nullopt;
  }
  std::optional<std::string> text = utf8_of(repr.get());
  if (!text) return std::nullopt;
  PyRef evaluated =
      PyRef::steal(PyRun_String(text->c_str(), Py_eval_input, globals.get(), globals.get()));
  if (!evaluated) return std::nullopt;
  // The check returns -1 on a comparison error and 0 on inequality. Both make the text unusable,
  // and the caller falls back to "...".
  int equal = PyObject_RichCompareBool(evaluated.get(), value, Py_EQ);
  if (equal != 1) return std::nullopt;
  return text;
}

}  // namespace

std::string stub_default_text(PyRef (*convert)()) {
  // Lets the default texts be produced even when no interpreter is running yet.
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* type_pending = nullptr;
  PyObject* value_pending = nullptr;
  PyObject* traceback_pending = nullptr;
  // Any exception already pending is set aside so that conversion and formatting run with a clear
  // indicator. Their own failures are then cleared, and the saved exception is put back unchanged.
  PyErr_Fetch(&type_pending, &value_pending, &traceback_pending);
  std::optional<std::string> text;
  {
    PyRef value = convert();
    if (value) text = format_default(value.get());
  }
  PyErr_Clear();
  PyErr_Restore(type_pending, value_pending, traceback_pending);
  PyGILState_Release(state);
  // Any failure along the way gives "..." as the default text.
  return text ? std::move(*text) : std::string("...");
}

// ------------------------------------------------------------------------------ the accessor

namespace {

// Sets `key` of `dict` to `value` (stolen); false with an exception set.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  // A null `value` means the call that produced it failed and set an exception, so no item is
  // stored. Either way the PyRef drops its reference, because the dict keeps its own.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef py_text(std::string_view text) {
  return PyRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef py_identity(StubIdentityProducer identity) {
  StubIdentity value = identity();
  // "K" converts each half as an unsigned long long, giving a tuple of two ints (high, low).
  return PyRef::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(value.high),
                                    static_cast<unsigned long long>(value.low)));
}

PyRef py_annotation(StubAnnotationProducer producer) {
  StubAnnotation annotation = producer();
  // Each early return gives a null PyRef with the failing call's exception still set. Every caller
  // passes that null on through set_item.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyRef imports = PyRef::steal(PyList_New(0));
  PyRef names = PyRef::steal(PyDict_New());
  if (!imports || !names) return {};
  // std::set iterates in sorted order, so the imports list is sorted and has no duplicates.
  for (const std::string& module : annotation.imports) {
    PyRef text = py_text(module);
    if (!text || PyList_Append(imports.get(), text.get()) < 0) return {};
  }
  for (const auto& [name, module] : annotation.referenced_names) {
    PyRef text = py_text(module);
    if (!text || PyDict_SetItemString(names.get(), name.c_str(), text.get()) < 0) return {};
  }
  PyRef module = annotation.defining_module ? py_text(*annotation.defining_module)
                                            : PyRef::borrow(Py_None);
  if (!set_item(dict.get(), "text", py_text(annotation.text)) ||
      !set_item(dict.get(), "defining_module", std::move(module)) ||
      !set_item(dict.get(), "imports", std::move(imports)) ||
      !set_item(dict.get(), "referenced_names", std::move(names))) {
    return {};
  }
  return dict;
}

PyRef py_optional_text(StubDefaultProducer producer) {
  // A member without a default producer gets None in its "default" key.
  if (producer == nullptr) return PyRef::borrow(Py_None);
  return py_text(producer());
}

template <class T, class Convert>
PyRef py_list(const std::vector<T>& items, Convert convert) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const T& item : items) {
    PyRef value = convert(item);
    if (!value || PyList_Append(list.get(), value.get()) < 0) return {};
  }
  return list;
}

PyRef py_member(const StubMember& member) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "name", py_text(member.name)) ||
      !set_item(dict.get(), "annotation", py_annotation(member.annotation)) ||
      !set_item(dict.get(), "doc", py_text(member.doc)) ||
      !set_item(dict.get(), "default", py_optional_text(member.default_text))) {
    return {};
  }
  return dict;
}

PyRef py_parameter(const StubParameter& parameter) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyRef default_value = PyRef::borrow(Py_None);
  // A required parameter gets None. A parameter with a default gets the tuple (default text,
  // defining module or None).
  if (parameter.default_text != nullptr) {
    std::optional<std::string> module =
        parameter.default_module != nullptr ? parameter.default_module() : std::nullopt;
    // "N" makes the tuple take the references handed over by release(). If py_text failed,
    // Py_BuildValue returns null and set_item below reports the failure.
    default_value = PyRef::steal(
        Py_BuildValue("(NN)", py_text(parameter.default_text()).release(),
                      module ? py_text(*module).release() : PyRef::borrow(Py_None).release()));
  }
  if (!set_item(dict.get(), "name", py_text(parameter.name)) ||
      !set_item(dict.get(), "kind",
                PyRef::steal(PyLong_FromLong(static_cast<long>(parameter.kind)))) ||
      !set_item(dict.get(), "annotation", py_annotation(parameter.annotation)) ||
      !set_item(dict.get(), "default", std::move(default_value))) {
    return {};
  }
  return dict;
}

PyRef py_method(const StubMethod& method) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "name", py_text(method.name)) ||
      !set_item(dict.get(), "parameters", py_list(method.parameters, py_parameter)) ||
      !set_item(dict.get(), "returns", py_annotation(method.returns)) ||
      !set_item(dict.get(), "doc", py_text(method.doc)) ||
      !set_item(dict.get(), "kind",
                PyRef::steal(PyLong_FromLong(static_cast<long>(method.kind)))) ||
      !set_item(dict.get(), "is_async", PyRef::borrow(Py_False))) {
    return {};
  }
  return dict;
}

// Returns a new reference to the True or False singleton.
PyRef py_flag(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef py_class(const StubClass& record) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "module", py_text(record.module)) ||
      !set_item(dict.get(), "name", py_text(record.name)) ||
      !set_item(dict.get(), "doc", py_text(record.doc)) ||
      !set_item(dict.get(), "getters", py_list(record.getters, py_member)) ||
      !set_item(dict.get(), "setters", py_list(record.setters, py_member)) ||
      !set_item(dict.get(), "bases", py_list(record.bases, py_annotation)) ||
      !set_item(dict.get(), "has_eq", py_flag(record.has_eq)) ||
      !set_item(dict.get(), "has_ord", py_flag(record.has_ord)) ||
      !set_item(dict.get(), "has_hash", py_flag(record.has_hash)) ||
      !set_item(dict.get(), "has_str", py_flag(record.has_str)) ||
      !set_item(dict.get(), "subclassable", py_flag(record.subclassable)) ||
      !set_item(dict.get(), "identity", py_identity(record.identity)) ||
      !set_item(dict.get(), "unrecorded_getters", py_list(record.unrecorded_getters, py_member))) {
    return {};
  }
  return dict;
}

PyRef py_enum(const StubEnum& record) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyRef variants = py_list(record.variants, [](const std::pair<std::string, std::string>& v) {
    return PyRef::steal(Py_BuildValue("(NN)", py_text(v.first).release(),
                                      py_text(v.second).release()));
  });
  if (!set_item(dict.get(), "identity", py_identity(record.identity)) ||
      !set_item(dict.get(), "name", py_text(record.name)) ||
      !set_item(dict.get(), "doc", py_text(record.doc)) ||
      !set_item(dict.get(), "module", py_text(record.module)) ||
      !set_item(dict.get(), "variants", std::move(variants))) {
    return {};
  }
  return dict;
}

PyRef py_block(const StubMethodBlock& record) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "identity", py_identity(record.identity)) ||
      !set_item(dict.get(), "class_attributes", PyRef::steal(PyList_New(0))) ||
      !set_item(dict.get(), "getters", py_list(record.getters, py_member)) ||
      !set_item(dict.get(), "setters", py_list(record.setters, py_member)) ||
      !set_item(dict.get(), "methods", py_list(record.methods, py_method)) ||
      !set_item(dict.get(), "source_file", py_text(record.source_file)) ||
      !set_item(dict.get(), "source_line", PyRef::steal(PyLong_FromLong(record.source_line))) ||
      !set_item(dict.get(), "unrecorded_getters",
                py_list(record.unrecorded_getters, py_member)) ||
      !set_item(dict.get(), "unrecorded_methods", py_list(record.unrecorded_methods, py_method))) {
    return {};
  }
  return dict;
}

template <class Record>
PyRef py_registry(PyRef (*convert)(const Record&)) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  // Each link is pushed at the head of its registry, so the walk visits links in reverse order of
  // construction. record() calls the producer, which builds a fresh record on every walk.
  for (const StubLink<Record>* link = StubLink<Record>::first(); link != nullptr;
       link = link->next()) {
    PyRef value = convert(link->record());
    if (!value || PyList_Append(list.get(), value.get()) < 0) return {};
  }
  return list;
}

// The (module, unused) parameters match the METH_NOARGS calling form, which stub_records_entry
// forwards.
PyRef stub_records(PyObject*, PyObject*) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "classes", py_registry<StubClass>(py_class)) ||
      !set_item(dict.get(), "enums", py_registry<StubEnum>(py_enum)) ||
      !set_item(dict.get(), "blocks", py_registry<StubMethodBlock>(py_block))) {
    return {};
  }
  return dict;
}

PyObject* stub_records_entry(PyObject* module, PyObject* unused) {
  // CPython receives either a new reference to the dict or null with an exception set.
  return stub_records(module, unused).release();
}

}  // namespace

// Nothing here takes the interpreter lock, so a C++ caller must already hold it.
PyRef stub_records_to_py() { return stub_records(nullptr, nullptr); }

// The function-local static gives the method table entry a stable address. The
// "_stub_records()\n--\n\n" prefix is the signature line that stub_doc strips.
const PyMethodDef& stub_records_def() {
  static const PyMethodDef def = {
      "_stub_records", &stub_records_entry, METH_NOARGS,
      "_stub_records()\n--\n\nThe type-stub records (classes, enumerations, method blocks), for "
      "the stub generator."};
  return def;
}

}  // namespace ossel::python
