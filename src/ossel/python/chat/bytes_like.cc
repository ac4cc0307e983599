// BytesLike: construction from a buffer, `to_bytes` as a shared read-only buffer, and equality
// by content. It has none of the data-class family's members.
#include "ossel/python/chat/bytes_like.h"

#include "ossel/python/core/entry.h"
#include "ossel/python/core/stub_records.h"

namespace ossel::python {
namespace {

// One parameter name, "value", serves both __new__ and from_bytes, and each requires it.
constexpr std::string_view kValueParams[] = {"value"};
constexpr ArgSpec kNewSpec{
    .class_name = "BytesLike", .function = "__new__", .positional = kValueParams, .required = 1};
constexpr ArgSpec kFromBytesSpec{.class_name = "BytesLike",
                                 .function = "from_bytes",
                                 .positional = kValueParams,
                                 .required = 1};

// Serves as tp_new (type is whatever class was called) and as the body of from_bytes (always the
// BytesLike type); a refused buffer leaves its exception pending, adds a note naming the argument
// and returns an empty reference to signal the error.
PyRef take_over(PyTypeObject* type, const Args& args) {
  PyResult<SharedBytes> bytes = SharedBytes::from_object(args[0]);
  if (!bytes) {
    add_argument_note(args.name(0));
    return {};
  }
  return create_object<BytesLikeClass>(type, std::move(*bytes));
}

// Builds with BytesLike's own type object, since a static method receives no class to construct.
PyRef from_bytes(const Args& args) { return take_over(type_object(BytesLikeClass::def), args); }

// Runs under a shared borrow and hands out the held shared bytes through byte_buffer rather than
// building a fresh copy.
PyRef to_bytes(Object<BytesLikeClass>& self) { return byte_buffer(self.value); }

// Equal contents; another class, an exclusively borrowed operand or an ordering is
// NotImplemented.
PyRef compare(Object<BytesLikeClass>& self, PyObject* other, int op) {
  // Only == and != are answered; returning NotImplemented for orderings or foreign types lets
  // Python try the reflected operation, and for == it falls back to identity.
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, type_object(BytesLikeClass::def))) {
    return PyRef::borrow(Py_NotImplemented);
  }
  Object<BytesLikeClass>* that = object_of<BytesLikeClass>(other);
  // A shared borrow of the other operand must be held while its value is read; when it cannot be
  // taken the comparison declines with NotImplemented instead of raising.
  SharedBorrow<BytesLikeClass> borrow(that);
  if (!borrow) return PyRef::borrow(Py_NotImplemented);
  bool equal = self.value == that->value;
  // For != the sense flips: equal contents with op Py_NE gives equal true, op == Py_EQ false, so
  // False is returned.
  return PyRef::borrow(equal == (op == Py_EQ) ? Py_True : Py_False);
}

// The stub block below refers to these entries by position (0 is from_bytes, 1 is to_bytes), so
// reordering them changes the stubs.
const PyMethodDef kMethods[] = {
    {"from_bytes", as_method(&static_fastcall<kFromBytesSpec, &from_bytes>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(value)\n--\n\nCreates a BytesLike from bytes using zero-copy buffer sharing."},
    {"to_bytes", as_method(&method_noargs<BytesLikeClass, Borrow::kShared, &to_bytes>),
     METH_NOARGS, "to_bytes($self)\n--\n\n"},
};
const PyType_Slot kSlots[] = {
    {Py_tp_new, as_slot(&constructor<kNewSpec, &take_over>)},
    {Py_tp_richcompare, as_slot(&richcompare<BytesLikeClass, &compare>)},
};
const MethodBlock kBlock{.methods = kMethods, .slots = kSlots};
const BlockRegistration kRegister(BytesLikeClass::def, kBlock);

StubClass stub_class() {
  return {.module = std::string(BytesLikeClass::def.module_name()),
          .name = std::string(BytesLikeClass::def.name()),
          .doc = "",
          .has_eq = true,
          .identity = &stub_identity_of<BytesLikeClass>};
}
// __new__ is listed by hand because the constructor lives in the tp_new slot, not in kMethods.
StubMethodBlock stub_block() {
  return {.identity = &stub_identity_of<BytesLikeClass>,
          .methods = {{.name = "__new__",
                       .parameters = {stub_parameter("value", &stub_bytes)},
                       .returns = &stub_class_of<BytesLikeClass>,
                       .kind = StubMethodKind::kConstructor},
                      stub_method(kMethods[0], {stub_parameter("value", &stub_bytes)},
                                  &stub_class_of<BytesLikeClass>),
                      stub_method(kMethods[1], {}, &stub_bytes)},
          .source_file = "lib",
          .source_line = __LINE__};
}
const StubClassLink kStubClass(&stub_class);
const StubBlockLink kStubBlock(&stub_block);

}  // namespace

constinit ClassDef BytesLikeClass::def = class_def<BytesLikeClass>(
    "ossel_renderers.chat.BytesLike", "BytesLike(value)\n--\n\n", /*subclassable=*/false);

// PyModule_AddObjectRef does not steal the type reference, so none has to be given back on either
// path.
PyResult<void> add_bytes_like_probe(PyObject* module) {
  auto* type = reinterpret_cast<PyObject*>(type_object(BytesLikeClass::def));
  if (PyModule_AddObjectRef(module, "_BytesLike", type) < 0) return raised();
  return {};
}

}  // namespace ossel::python
