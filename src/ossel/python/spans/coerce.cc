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

// Form 4: every element a Message. Elements are read through the iterator.
PyResult<std::optional<std::vector<Message>>> messages_of_sequence(PyObject* sequence) {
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
    std::optional<Message> message = copy_if_instance<Message>(item.get());
    if (!message) return std::optional<Result>();
    messages.push_back(std::move(*message));
  }
  if (PyErr_Occurred() != nullptr) return discard_refusal<Result>();
  return std::optional<Result>(std::move(messages));
}

}  // namespace

PyRef messages_to_py(std::vector<Message>&& messages) { return to_py(messages); }

PyResult<std::vector<Message>> coerce_message_list(PyObject* object) {
  if (std::optional<MessageList> list = copy_if_instance<MessageList>(object)) {
    return std::move(list->messages);
  }
  if (!PyUnicode_Check(object) && PySequence_Check(object)) {
    // Form 3, a sequence of OpenAIMessage, is tried here first once that class exists; an empty
    // sequence matches it and yields an empty conversation, as it does form 4 below.
    PyResult<std::optional<std::vector<Message>>> messages = messages_of_sequence(object);
    if (!messages) return raised();
    if (messages->has_value()) return std::move(**messages);
  }
  raise_message(PyExc_ValueError, kRefusal);
  return raised();
}

}  // namespace ossel::python
