// Out-of-line helpers of the data-class persistence members.
#include "ossel/python/core/data_class_persist.h"

namespace ossel::python::detail {

std::string debug_name_list(const std::vector<std::string_view>& names) {
  // Keys come from the caller's state text: each is echoed up to this many bytes and the list
  // up to this many names, so that an adversarial state cannot blow up the message.
  constexpr std::size_t kMaxNameBytes = 1024;
  constexpr std::size_t kMaxNames = 64;
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    if (i == kMaxNames) {
      out += "...";
      break;
    }
    std::string_view name = bounded_utf8(names[i], kMaxNameBytes);
    debug_text::append_quoted(out, name);
    if (name.size() < names[i].size()) out.insert(out.size() - 1, "...");
  }
  out += "]";
  return out;
}

std::string_view module_of(const ClassDef& cls) {
  std::string_view qualified = cls.qualified_name;
  return qualified.substr(0, qualified.size() - cls.name().size() - 1);
}

PyRef unpickle_function(const ClassDef& cls) {
  std::string module_name(module_of(cls));
  PyRef module = PyRef::steal(PyImport_ImportModule(module_name.c_str()));
  if (!module) return {};
  std::string class_name(cls.name());
  PyRef public_class = PyRef::steal(PyObject_GetAttrString(module.get(), class_name.c_str()));
  if (!public_class) return {};
  return PyRef::steal(PyObject_GetAttrString(public_class.get(), "ossel_unpickle_from_bytes"));
}

}  // namespace ossel::python::detail
