// Conversion of values that have a class of their own in this module (a ToolMetadata value and
// the ToolMetadata class): taking one from an argument copies its value under a shared borrow;
// giving one to Python creates a new object holding a copy.
//
// A class opts in by specialising ClassOf<Value> with `using type = <class traits>;` next to
// its traits, so that lists and nested fields of that value convert without further code.
#pragma once

#include <string_view>
#include <type_traits>

#include "ossel/python/core/convert.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/core/object.h"
#include "ossel/python/core/type_object.h"

namespace ossel::python {

template <class T>
struct ClassOf;

template <class T>
concept HasClass = requires { typename ClassOf<T>::type; };

template <class T>
  requires HasClass<T>
struct Converter<T> {
  using C = typename ClassOf<T>::type;
  static constexpr std::string_view kPythonName = C::kName;

  static PyResult<T> from(PyObject* object) {
    if (!PyObject_TypeCheck(object, type_object(C::def))) {
      raise_not_instance(object, kPythonName);
      return raised();
    }
    Object<C>* source = object_of<C>(object);
    if (!check_thread<C>(*source)) return raised();
    SharedBorrow<C> borrow(source);
    if (!borrow) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return raised();
    }
    return source->value;
  }

  static PyRef to(const T& value) { return create_object<C>(type_object(C::def), T(value)); }
};

}  // namespace ossel::python
