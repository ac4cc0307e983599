// Creation of heap types from class definitions.
//
// The method table and accessor table given to the interpreter are merged from the generated
// items and every registered block; the interpreter keeps pointers into them (and into the
// qualified name), so they live as long as the type object, which is the rest of the process.
#include "ossel/python/core/type_object.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "ossel/base/panic.h"
#include "ossel/python/core/errors.h"

namespace ossel::python {

BlockRegistration::BlockRegistration(ClassDef& cls, const MethodBlock& block) noexcept
    : block_(&block) {
  const BlockRegistration* head = cls.registry.load(std::memory_order_relaxed);
  do {
    next_ = head;
  } while (!cls.registry.compare_exchange_weak(head, this, std::memory_order_release,
                                               std::memory_order_relaxed));
}

void raise_chained_runtime_error(std::string_view message) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  PyRef error = text ? PyRef::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.get())) : PyRef();
  if (!error) {
    Py_XDECREF(value);
    return;  // the failure to build the error is pending instead
  }
  if (value != nullptr) {
    Py_INCREF(value);
    PyException_SetContext(error.get(), value);  // steals
    PyException_SetCause(error.get(), value);    // steals
  }
  PyErr_SetObject(PyExc_RuntimeError, error.get());
}

namespace {

// An interned str of `text` in `cell`, made on first use; nullptr with the error set.
PyObject* interned(PyObject*& cell, std::string_view text) {
  if (cell == nullptr) {
    PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (str == nullptr) return nullptr;
    PyUnicode_InternInPlace(&str);
    cell = str;
  }
  return cell;
}

}  // namespace

PyRef public_class_attribute(const ClassDef& cls, const char* attribute) {
  PyObject* module_name = interned(cls.module_name_str, cls.module_name());
  PyObject* class_name = interned(cls.name_str, cls.name());
  if (module_name == nullptr || class_name == nullptr) return {};
  // A module already in sys.modules is taken from there, as the import statement would; the
  // import call costs about 1 us per pickled object even then. With the names interned (no
  // hashing per call) a Message.__reduce__ went from 612 to 478 ns.
  PyRef module = PyRef::borrow(PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name));
  if (!module) {
    if (PyErr_Occurred() != nullptr) return {};
    module = PyRef::steal(PyImport_Import(module_name));
  }
  if (!module) return {};
  PyRef public_class = PyRef::steal(PyObject_GetAttr(module.get(), class_name));
  if (!public_class) return {};
  return PyRef::steal(PyObject_GetAttrString(public_class.get(), attribute));
}

namespace {

// The merged tables of one type. Filled from the blocks, then handed to the interpreter.
struct Tables {
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<PyType_Slot> slots;
  std::vector<ClassAttribute> attributes;
  bool has_new = false;

  void add(const MethodBlock& block) {
    methods.insert(methods.end(), block.methods.begin(), block.methods.end());
    getset.insert(getset.end(), block.getset.begin(), block.getset.end());
    for (const PyType_Slot& slot : block.slots) {
      if (slot.slot == Py_tp_new) has_new = true;
      slots.push_back(slot);
    }
    attributes.insert(attributes.end(), block.attributes.begin(), block.attributes.end());
  }
};

Tables collect_items(const ClassDef& cls) {
  Tables tables;
  if (cls.generated != nullptr) tables.add(*cls.generated);
  for (const BlockRegistration* node = cls.registry.load(std::memory_order_acquire);
       node != nullptr; node = node->next()) {
    tables.add(node->block());
  }
  return tables;
}

// Builds the interpreter type and stores it in the cell.
PyResult<void> create_type_object(ClassDef& cls, const Tables& tables) {
  PyRef bases;
  if (cls.base != nullptr) {
    bases = PyRef::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(type_object(*cls.base))));
    if (!bases) return raised();
  }

  // Terminated copies that the type keeps; released only if creation fails.
  auto methods = std::make_unique<PyMethodDef[]>(tables.methods.size() + 1);
  std::copy(tables.methods.begin(), tables.methods.end(), methods.get());
  auto getset = std::make_unique<PyGetSetDef[]>(tables.getset.size() + 1);
  std::copy(tables.getset.begin(), tables.getset.end(), getset.get());

  std::vector<PyType_Slot> slots = tables.slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(cls.dealloc)});
  if (cls.doc[0] != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
  if (!tables.methods.empty()) slots.push_back({Py_tp_methods, methods.get()});
  if (!tables.getset.empty()) slots.push_back({Py_tp_getset, getset.get()});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (cls.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (cls.has_gc) flags |= Py_TPFLAGS_HAVE_GC;
  if (!tables.has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  PyType_Spec spec = {cls.qualified_name, static_cast<int>(cls.basicsize), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpecWithBases(&spec, bases.get());
  if (type == nullptr) return raised();
  methods.release();
  getset.release();
  // Creating the type can run Python code (a collection); if another thread stored a type
  // meanwhile, the first one stays.
  if (cls.type == nullptr) {
    cls.type = reinterpret_cast<PyTypeObject*>(type);
  } else {
    Py_DECREF(type);
  }
  return {};
}

// Computes the class attributes in item order and stores them in the class dictionary. A
// request for this class made on this thread meanwhile gets the type at once.
PyResult<void> fill_class_dict(ClassDef& cls, const Tables& tables) {
  cls.dict_filling_thread = PyThread_get_thread_ident();
  for (const ClassAttribute& attribute : tables.attributes) {
    PyRef value = attribute.make();
    if (!value) {
      cls.dict_filling_thread = 0;
      raise_chained_runtime_error(
          fmt::format("An error occurred while initializing `{}.{}`", cls.name(), attribute.name));
      return raised();
    }
    if (PyDict_SetItemString(cls.type->tp_dict, attribute.name, value.get()) < 0) {
      cls.dict_filling_thread = 0;
      raise_chained_runtime_error(
          fmt::format("An error occurred while initializing `{}.__dict__`", cls.name()));
      return raised();
    }
  }
  if (!tables.attributes.empty()) PyType_Modified(cls.type);
  cls.dict_filling_thread = 0;
  cls.dict_complete = true;
  return {};
}

PyResult<PyTypeObject*> request(ClassDef& cls) {
  if (cls.type != nullptr &&
      (cls.dict_complete || cls.dict_filling_thread == PyThread_get_thread_ident())) {
    return cls.type;
  }
  // Nothing exists yet, or an earlier attempt stored the type but failed to fill its
  // dictionary: only the failed step is repeated.
  Tables tables = collect_items(cls);
  if (cls.type == nullptr && !create_type_object(cls, tables)) return raised();
  if (!cls.dict_complete && !fill_class_dict(cls, tables)) return raised();
  return cls.type;
}

}  // namespace

PyResult<PyTypeObject*> lazy_type_object(ClassDef& cls) {
  PyResult<PyTypeObject*> type = request(cls);
  if (!type) {
    raise_chained_runtime_error(
        fmt::format("An error occurred while initializing class {}", cls.name()));
  }
  return type;
}

PyResult<void> add_unlisted_classes(PyObject* module, std::initializer_list<ClassDef*> classes) {
  for (ClassDef* cls : classes) {
    PyResult<PyTypeObject*> type = lazy_type_object(*cls);
    if (!type) return raised();
    std::string name(cls->name());
    if (PyModule_AddObjectRef(module, name.c_str(), reinterpret_cast<PyObject*>(*type)) < 0) {
      return raised();
    }
  }
  return {};
}

namespace detail {

void type_object_failed(const ClassDef& cls) {
  PyErr_WriteUnraisable(nullptr);
  panic(fmt::format("failed to create type object for `{}`", cls.name()));
}

PyTypeObject* type_object_slow(ClassDef& cls) {
  PyResult<PyTypeObject*> type = request(cls);
  if (!type) {
    raise_chained_runtime_error(
        fmt::format("An error occurred while initializing class {}", cls.name()));
    type_object_failed(cls);
  }
  return *type;
}

}  // namespace detail
}  // namespace ossel::python
