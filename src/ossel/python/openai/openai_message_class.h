// Class traits of OpenAIMessage: not a data class (no copy, pickling, state or value
// equality), final, not bound to a thread.
#pragma once

#include <string_view>
#include <vector>

#include "ossel/python/core/class_converter.h"
#include "ossel/python/openai/openai_message.h"

namespace ossel::python {

struct OpenAIMessageClass {
  using Value = OpenAIMessage;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.OpenAIMessage";
  static constexpr std::string_view kName = "OpenAIMessage";
  static ClassDef def;
};
template <>
struct ClassOf<OpenAIMessage> {
  using type = OpenAIMessageClass;
};

// A list or other sequence (not a str) of content objects in the strict form, each copied;
// to Python a new list of new content objects.
struct ContentListConversion {
  static constexpr std::string_view kPythonName = "Sequence";
  static PyResult<std::vector<Content>> from(PyObject* object);
  static PyRef to(const std::vector<Content>& content);
};

}  // namespace ossel::python
