// The content-class table and the conversions over it.
#include "ossel/python/chat/content_conversion.h"

#include <fmt/format.h>

#include <array>

#include "ossel/python/chat/chat_classes.h"
#include "ossel/python/chat/effort_classes.h"
#include "ossel/python/chat/tool_call_classes.h"
#include "ossel/python/chat/tool_spec_classes.h"
#include "ossel/python/core/errors.h"

namespace ossel::python {
namespace {

// Written only while the library loads (each registration fills its own slot), read after.
constinit std::array<ContentClass, std::variant_size_v<Content::Variant>> content_classes{};

// Each registration writes the slot of its own variant index, so the order of these definitions
// does not matter; ImagePointer and AudioPointer register from the media files.
const ContentClassRegistration kText(ContentClassOf<Text>::kIndex, ContentClassOf<Text>::entry());
const ContentClassRegistration kModelEndSampling(ContentClassOf<ModelEndSampling>::kIndex,
                                                 ContentClassOf<ModelEndSampling>::entry());
const ContentClassRegistration kThinking(ContentClassOf<Thinking>::kIndex,
                                         ContentClassOf<Thinking>::entry());
const ContentClassRegistration kToolError(ContentClassOf<ToolError>::kIndex,
                                          ContentClassOf<ToolError>::entry());
const ContentClassRegistration kInvokeTool(ContentClassOf<InvokeTool>::kIndex,
                                           ContentClassOf<InvokeTool>::entry());
const ContentClassRegistration kToolDeclareJson(ContentClassOf<ToolDeclareJson>::kIndex,
                                                ContentClassOf<ToolDeclareJson>::entry());
const ContentClassRegistration kThinkingEffort(ContentClassOf<ThinkingEffort>::kIndex,
                                               ContentClassOf<ThinkingEffort>::entry());

}  // namespace

// variant_index comes from ContentClassOf<V>::kIndex, the position of V among Content's
// alternatives, so each class lands where content.index() later looks.
ContentClassRegistration::ContentClassRegistration(std::size_t variant_index,
                                                   const ContentClass& entry) noexcept {
  content_classes[variant_index] = entry;
}

// Classes are tried in variant order and the first type check that passes wins; PyObject_TypeCheck
// accepts subclasses too. A failing conversion of a matched object propagates its exception rather
// than moving on to the next class.
PyResult<std::optional<Content>> content_if_instance(PyObject* object) {
  for (const ContentClass& entry : content_classes) {
    if (entry.cls == nullptr) continue;  // a class this build does not have
    if (PyObject_TypeCheck(object, type_object(*entry.cls))) {
      PyResult<Content> content = entry.from(object);
      if (!content) return raised();
      return std::optional<Content>(std::move(*content));
    }
  }
  return std::optional<Content>();
}

// An error from the lookup itself propagates unchanged; only a clean miss becomes the TypeError,
// and a failure to read the type's name replaces it.
PyResult<Content> content_from_py(PyObject* object) {
  PyResult<std::optional<Content>> content = content_if_instance(object);
  if (!content) return raised();
  if (!*content) {
    PyRef name = type_name_attribute(object);
    if (!name) return raised();
    PyErr_Format(PyExc_TypeError, "Expected Content variant, got %S", name.get());
    return raised();
  }
  return std::move(**content);
}

// If repr of the object raises, that exception is what the caller sees instead of the ValueError.
PyResult<Content> content_from_py_new(PyObject* object) {
  PyResult<std::optional<Content>> content = content_if_instance(object);
  if (!content) return raised();
  if (!*content) {
    PyRef shown = PyRef::steal(PyObject_Repr(object));
    if (!shown) return raised();
    PyErr_Format(PyExc_ValueError, "Unable to deserialize/transform into Content: %U",
                 shown.get());
    return raised();
  }
  return std::move(**content);
}

// The table is indexed directly by the variant's index; a slot no class registered has a null to,
// which is reported as NotImplementedError naming the variant.
PyRef content_into_py(const Content& content) {
  const ContentClass& entry = content_classes[content.index()];
  if (entry.to == nullptr) {
    raise_message(PyExc_NotImplementedError,
                  fmt::format("the {} class is not available", content.variant_name()));
    return {};
  }
  return entry.to(content);
}

}  // namespace ossel::python
