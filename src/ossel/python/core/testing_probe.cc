// The binding-layer test probes: receivers that hold borrows while Python code runs, that stop
// with a panic or a C++ exception on request, and that are bound to their creating thread; and
// the builder of long token id lists, for ids that no vocabulary gives.
#include "ossel/python/core/testing_probe.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/panic.h"
#include "ossel/base/status.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/core/stub_records.h"
#include "ossel/python/core/token_id_list.h"

namespace ossel::python {
namespace {

struct ProbeBaseState {
  std::string note;  // written by hold_exclusive, to show the borrow covers a write
};

struct ProbeBaseClass {
  using Value = ProbeBaseState;
  using Base = void;
  static constexpr bool kThreadBound = true;
  static constexpr const char* kBackingName = "ossel_renderers.testing.ProbeBase";
  static constexpr std::string_view kName = "_ProbeBase";
  static ClassDef def;
};

struct ThreadBoundProbeClass {
  using Value = std::string;  // the label
  using Base = ProbeBaseClass;
  static constexpr bool kThreadBound = true;
  static constexpr const char* kBackingName = "ossel_renderers.testing.ThreadBoundProbe";
  static constexpr std::string_view kName = "_ThreadBoundProbe";
  static ClassDef def;
};

// ------------------------------------------------------------------------------ _ProbeBase

PyRef touch(Object<ProbeBaseClass>& /*self*/) { return PyRef::borrow(Py_None); }

constexpr std::string_view kCallbackParams[] = {"callback"};
constexpr ArgSpec kHoldSharedSpec{.class_name = "_ProbeBase",
                                  .function = "hold_shared",
                                  .positional = kCallbackParams,
                                  .required = 1};
constexpr ArgSpec kHoldExclusiveSpec{.class_name = "_ProbeBase",
                                     .function = "hold_exclusive",
                                     .positional = kCallbackParams,
                                     .required = 1};

// Calls `callback()` while the receiver's borrow is held and returns its result.
PyRef hold(Object<ProbeBaseClass>& /*self*/, const Args& args) {
  return PyRef::steal(PyObject_CallNoArgs(args[0]));
}
PyRef hold_exclusive(Object<ProbeBaseClass>& self, const Args& args) {
  self.value.note = "written under the exclusive borrow";
  return hold(self, args);
}

constexpr std::string_view kKindParams[] = {"kind"};
constexpr ArgSpec kFailSpec{
    .class_name = "_ProbeBase", .function = "fail", .positional = kKindParams, .required = 1};

// Stops the call the way a body can: "panic" (ossel::panic), "cpp" (another C++ exception),
// "status" (an error value), "status:N" (a Status with canonical code N).
PyRef fail(Object<ProbeBaseClass>& /*self*/, const Args& args) {
  PyResult<std::string> kind = arg<std::string>(args, 0);
  if (!kind) return {};
  if (*kind == "panic") panic("probe: broken invariant");
  if (*kind == "cpp") throw std::logic_error("probe: C++ exception");
  auto canonical = StatusCanonical::kInvalidArgument;
  if (kind->starts_with("status:")) {
    canonical = static_cast<StatusCanonical>(std::atoi(kind->c_str() + 7));
  }
  raise_status(Status(canonical, "probe: " + *kind));
  return {};
}

constexpr ArgSpec kDefaultTextSpec{.class_name = "_ProbeBase",
                                   .function = "stub_default_text",
                                   .positional = kKindParams,
                                   .required = 1};

// The type-stub default text of a value that "fails" to convert (an exception is set), of an
// "opaque" object (its repr does not evaluate back), of a "nan" float, of "ellipsis", or else
// of a slice (a non-builtin value whose repr evaluates back to an equal one).
PyRef stub_default_text_probe(const Args& args) {
  PyResult<std::string> kind = arg<std::string>(args, 0);
  if (!kind) return {};
  PyRef (*convert)() = nullptr;
  if (*kind == "fails") {
    convert = []() -> PyRef {
      PyErr_SetString(PyExc_ValueError, "probe: no value");
      return {};
    };
  } else if (*kind == "opaque") {
    convert = []() -> PyRef { return PyRef::steal(PyObject_CallNoArgs(
                                  reinterpret_cast<PyObject*>(&PyBaseObject_Type))); };
  } else if (*kind == "nan") {
    convert = []() -> PyRef { return PyRef::steal(PyFloat_FromDouble(std::nan(""))); };
  } else if (*kind == "ellipsis") {
    convert = []() -> PyRef { return PyRef::borrow(Py_Ellipsis); };
  } else {
    convert = []() -> PyRef { return PyRef::steal(PySlice_New(Py_None, Py_None, Py_None)); };
  }
  return to_py(stub_default_text(convert));
}

constexpr std::string_view kIdsParams[] = {"ids"};
constexpr ArgSpec kTokenIdListSpec{.class_name = "_ProbeBase",
                                   .function = "token_id_list",
                                   .positional = kIdsParams,
                                   .required = 1};

// The list of ints that an encode of many ids returns, for ids no vocabulary gives.
PyRef token_id_list_probe(const Args& args) {
  PyResult<std::vector<std::uint32_t>> ids = arg<std::vector<std::uint32_t>>(args, 0);
  if (!ids) return {};
  return token_id_list_releasing_gil(*ids);
}

const PyMethodDef kProbeBaseMethods[] = {
    {"token_id_list", as_method(&static_fastcall<kTokenIdListSpec, &token_id_list_probe>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "token_id_list(ids)\n--\n\n"},
    {"stub_default_text", as_method(&static_fastcall<kDefaultTextSpec, &stub_default_text_probe>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "stub_default_text(kind)\n--\n\n"},
    {"touch", as_method(&method_noargs<ProbeBaseClass, Borrow::kShared, &touch>), METH_NOARGS,
     "touch($self)\n--\n\n"},
    {"hold_shared",
     as_method(&method_fastcall<ProbeBaseClass, Borrow::kShared, kHoldSharedSpec, &hold>),
     METH_FASTCALL | METH_KEYWORDS, "hold_shared($self, callback)\n--\n\n"},
    {"hold_exclusive",
     as_method(
         &method_fastcall<ProbeBaseClass, Borrow::kExclusive, kHoldExclusiveSpec, &hold_exclusive>),
     METH_FASTCALL | METH_KEYWORDS, "hold_exclusive($self, callback)\n--\n\n"},
    {"fail", as_method(&method_fastcall<ProbeBaseClass, Borrow::kShared, kFailSpec, &fail>),
     METH_FASTCALL | METH_KEYWORDS, "fail($self, kind)\n--\n\n"},
};
// A class attribute computed when the type is created. With the environment variable set to
// "fail-class-attribute" its computation fails, which fails the type creation and the import.
PyRef make_kind() {
  const char* mode = std::getenv("OSSEL_RENDERERS_TEST_PROBES");
  if (mode != nullptr && std::string_view(mode) == "fail-class-attribute") {
    PyErr_SetString(PyExc_ValueError, "probe: class attribute refused");
    return {};
  }
  return PyRef::steal(PyUnicode_FromString("probe"));
}

const ClassAttribute kProbeBaseAttributes[] = {{"KIND", &make_kind}};
const MethodBlock kProbeBaseBlock{.methods = kProbeBaseMethods, .attributes = kProbeBaseAttributes};
const BlockRegistration kRegisterProbeBase(ProbeBaseClass::def, kProbeBaseBlock);

// ----------------------------------------------------------------------- _ThreadBoundProbe

constexpr std::string_view kLabelParams[] = {"label"};
constexpr ArgSpec kNewSpec{.class_name = "_ThreadBoundProbe",
                           .function = "__new__",
                           .positional = kLabelParams,
                           .required = 1};

PyRef construct(PyTypeObject* type, const Args& args) {
  PyResult<std::string> label = arg<std::string>(args, 0);
  if (!label) return {};
  return create_object<ThreadBoundProbeClass>(type, std::move(*label), ProbeBaseState{});
}

PyRef get_label(Object<ThreadBoundProbeClass>& self) { return to_py(self.value); }
void set_label(Object<ThreadBoundProbeClass>& self, std::string&& label) {
  self.value = std::move(label);
}

const PyGetSetDef kProbeGetSet[] = {
    {"label", &getter<ThreadBoundProbeClass, &get_label>,
     &setter<ThreadBoundProbeClass, std::string, &set_label>, nullptr, nullptr},
};
const PyType_Slot kProbeSlots[] = {
    {Py_tp_new, as_slot(&constructor<kNewSpec, &construct>)},
};
const MethodBlock kProbeBlock{.getset = kProbeGetSet, .slots = kProbeSlots};
const BlockRegistration kRegisterProbe(ThreadBoundProbeClass::def, kProbeBlock);

}  // namespace

constinit ClassDef ProbeBaseClass::def = class_def<ProbeBaseClass>(
    "ossel_renderers._ossel_renderers._ProbeBase", "Base of the binding-layer test probes.",
    /*subclassable=*/true);
constinit ClassDef ThreadBoundProbeClass::def = class_def<ThreadBoundProbeClass>(
    "ossel_renderers._ossel_renderers._ThreadBoundProbe", "_ThreadBoundProbe(label)\n--\n\n",
    /*subclassable=*/false);

PyResult<void> add_testing_probes(PyObject* module) {
  return add_unlisted_classes(module, {&ProbeBaseClass::def, &ThreadBoundProbeClass::def});
}

}  // namespace ossel::python
