// Conversions between Python objects and Content, the item a message holds: from one object of
// the nine content classes (tested in variant order, subclasses included) to a copy of its
// value, and from a value to a new object of its class.
//
// The classes register themselves here (a ContentClassRegistration next to each), since two of
// them, AudioPointer and ImagePointer, are defined in files of the media layer above this one.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>

#include "ossel/chat/content.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/py_ref.h"
#include "ossel/python/core/stub_records.h"
#include "ossel/python/core/type_object.h"

namespace ossel::python {

// The strict form (elements of OpenAIMessage.content): TypeError "Expected Content variant,
// got {}" with the __name__ of the object's type when no class matches.
PyResult<Content> content_from_py(PyObject* object);

// The message form (Message(...) and Message.copy): ValueError "Unable to deserialize/transform
// into Content: {}" with the object's repr when no class matches.
PyResult<Content> content_from_py_new(PyObject* object);

// The value of an object of a content class; nothing (and no pending exception) when the
// object is of none of them. A matched object under an exclusive borrow raises RuntimeError
// "Already mutably borrowed".
PyResult<std::optional<Content>> content_if_instance(PyObject* object);

// A new object of the item's class holding a copy of it.
PyRef content_into_py(const Content& content);

// One content class: its definition and the two copies between its objects and the variant.
struct ContentClass {
  ClassDef* cls = nullptr;
  PyResult<Content> (*from)(PyObject* object) = nullptr;  // object is an instance of cls
  PyRef (*to)(const Content& content) = nullptr;          // content holds this variant
};

// Enters a content class into the table at its variant's index when the library loads.
class ContentClassRegistration {
 public:
  ContentClassRegistration(std::size_t variant_index, const ContentClass& entry) noexcept;
};

namespace detail {
template <class V, std::size_t I = 0>
constexpr std::size_t content_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Content::Variant>, V>) {
    return I;
  } else {
    return content_index<V, I + 1>();
  }
}
}  // namespace detail

// The table entry of the class of content value V (which has a class: ClassOf<V>).
template <class V>
  requires HasClass<V>
struct ContentClassOf {
  static constexpr std::size_t kIndex = detail::content_index<V>();

  static PyResult<Content> from(PyObject* object) {
    PyResult<V> value = Converter<V>::from(object);
    if (!value) return raised();
    return Content(std::move(*value));
  }
  static PyRef to(const Content& content) {
    return Converter<V>::to(std::get<kIndex>(content.as_variant()));
  }
  static ContentClass entry() { return {&ClassOf<V>::type::def, &from, &to}; }
};

// Message.content and the other union fields that hold a shared content: read as a new object
// of the item's class, converted in the message form.
struct SharedContentConversion {
  static constexpr std::string_view kPythonName = "Content";
  // A union attribute: stubbed with the content union, without a record.
  static constexpr bool kStubRecorded = false;
  static StubAnnotation stub_annotation(StubForm) { return stub_content_union(); }
  // The constructor takes any content form.
  static StubAnnotation stub_parameter_annotation() { return stub_any(); }
  static PyResult<SharedContent> from(PyObject* object) {
    PyResult<Content> content = content_from_py_new(object);
    if (!content) return raised();
    return SharedContent(std::move(*content));
  }
  static PyRef to(const SharedContent& content) { return content_into_py(*content); }
};

}  // namespace ossel::python
