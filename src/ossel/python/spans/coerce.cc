// coerce_message_list: one pass over the argument per form tried, the first form that matches
// deciding.
#include "ossel/python/spans/coerce.h"

#include <optional>

#include "ossel/python/chat/chat_classes.h"
#include "ossel/python/chat/message_class.h"
#include "ossel/python/chat/message_list_class.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/errors.h"

namespace ossel::python {
namespace {

constexpr std::string_view kRefusal =
    "Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage";

// A form that does not match: nullopt. An error met while trying it is discarded when it is an
// Exception subclass (nullopt), and left pending otherwise (raised()).
template <class T>
PyResult<std::optional<T>> discard_refusal() {
  if (PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception)) return raised();
  PyErr_Clear();
  return std::optional<T>();
}

// A copy of the value of `object` when it is an instance of T's class and not exclusively
// borrowed; nullopt otherwise.
template <class T>
std::optional<T> copy_if_instance(PyObject* object) {
  using C = typename ClassOf<T>::type;
  if (!PyObject_TypeCheck(object, type_object(C::def))) return std::nullopt;
  Object<C>* source = object_of<C>(object);
  SharedBorrow<C> borrow(source);
  if (!borrow) return std::nullopt;
  return source->value;
}

bool append_message(PyObject* element, std::vector<Message>& out) {
  std::optional<Message> message = copy_if_instance<Message>(element);
  if (!message) return false;
  out.push_back(std::move(*message));
  return true;
}

// Written only while the library loads, read after.
constinit AppendElementMessages append_openai_message = nullptr;

// Forms 3 and 4: every element taken by `append`. Elements are read through the iterator.
PyResult<std::optional<std::vector<Message>>> messages_of_sequence(PyObject* sequence,
                                                                   AppendElementMessages append) {
  using Result = std::vector<Message>;
  std::vector<Message> messages;
  // The length is only a hint here: a length query failing with an Exception is passed over
  // and the elements are read all the same.
  PyResult<std::size_t> hint = sequence_size_hint(sequence);
  if (!hint) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return raised();
    PyErr_Clear();
    hint = 0;
  }
  messages.reserve(*hint);
  PyRef iterator = PyRef::steal(PyObject_GetIter(sequence));
  if (!iterator) return discard_refusal<Result>();
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!append(item.get(), messages)) return std::optional<Result>();
  }
  if (PyErr_Occurred() != nullptr) return discard_refusal<Result>();
  return std::optional<Result>(std::move(messages));
}

}  // namespace

OpenAIMessageFormRegistration::OpenAIMessageFormRegistration(
    AppendElementMessages append) noexcept {
  append_openai_message = append;
}

PyRef messages_to_py(std::vector<Message>&& messages) { return to_py(messages); }

PyResult<std::vector<Message>> coerce_message_list(PyObject* object) {
  if (std::optional<MessageList> list = copy_if_instance<MessageList>(object)) {
    return std::move(list->messages);
  }
  if (!PyUnicode_Check(object) && PySequence_Check(object)) {
    // An empty sequence matches form 3 and yields an empty conversation.
    for (AppendElementMessages append : {append_openai_message, &append_message}) {
      if (append == nullptr) continue;
      PyResult<std::optional<std::vector<Message>>> messages = messages_of_sequence(object, append);
      if (!messages) return raised();
      if (messages->has_value()) return std::move(**messages);
    }
  }
  raise_message(PyExc_ValueError, kRefusal);
  return raised();
}

}  // namespace ossel::python
