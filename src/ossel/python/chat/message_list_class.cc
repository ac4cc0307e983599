// MessageList and MessageListIterator. Every read hands out new Message objects holding copies
// (each sharing its message's content cell), so Python never holds a reference into the list;
// the list changes only through the `messages` setter, `__setstate__` and
// append_model_end_sampling.
#include "ossel/python/chat/message_list_class.h"

#include "ossel/python/core/data_class_persist.h"

namespace ossel::python {
namespace {

PyRef message_object(const Message& message) { return to_py(message); }

Py_ssize_t length(Object<MessageListClass>& self) {
  return static_cast<Py_ssize_t>(self.value.messages.size());
}

PyRef raise_bad_index() {
  PyErr_SetString(PyExc_TypeError, "MessageList indices must be integers or slices");
  return {};
}

// An index converting to a signed 64-bit integer (negative counts from the end once), else a
// slice (a new list, never a MessageList), else TypeError; an integer beyond 64 bits ends up
// there too.
PyRef subscript(Object<MessageListClass>& self, PyObject* key) {
  const std::vector<Message>& messages = self.value.messages;
  const auto count = static_cast<Py_ssize_t>(messages.size());
  if (PyRef index = PyRef::steal(PyNumber_Index(key))) {
    int overflow = 0;
    long long position = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0 || (position == -1 && PyErr_Occurred() != nullptr)) {
      PyErr_Clear();
      return raise_bad_index();
    }
    if (position < 0) position += count;
    if (position < 0 || position >= count) {
      PyErr_SetString(PyExc_IndexError, "Index out of bounds");
      return {};
    }
    return message_object(messages[static_cast<std::size_t>(position)]);
  }
  // The index conversion's refusal is not the caller's error, but an interruption or exit raised
  // from an __index__ (KeyboardInterrupt, SystemExit, PanicException) is not a refusal.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
  PyErr_Clear();
  if (!PySlice_Check(key)) return raise_bad_index();
  Py_ssize_t start = 0;
  Py_ssize_t stop = 0;
  Py_ssize_t step = 0;
  if (PySlice_Unpack(key, &start, &stop, &step) < 0) return {};  // a zero step: ValueError
  Py_ssize_t selected = PySlice_AdjustIndices(count, &start, &stop, step);
  PyRef list = PyRef::steal(PyList_New(selected));
  if (!list) return {};
  for (Py_ssize_t i = 0, at = start; i < selected; ++i, at += step) {
    PyRef item = message_object(messages[static_cast<std::size_t>(at)]);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), i, item.release());
  }
  return list;
}

// Only a Message can be looked for (TypeError naming Message otherwise); found by value.
int contains(Object<MessageListClass>& self, PyObject* item) {
  PyResult<Message> wanted = from_py<Message>(item);
  if (!wanted) return -1;
  for (const Message& message : self.value.messages) {
    if (message == *wanted) return 1;
  }
  return 0;
}

PyRef iterate(Object<MessageListClass>& self) {
  return create_object<MessageListIteratorClass>(type_object(MessageListIteratorClass::def),
                                                 MessageListWalk{self.value.messages, 0});
}

PyRef to_json(Object<MessageListClass>& self) {
  return DataClassPersist<MessageListClass>::getstate(self);
}

// Appends the end-of-sampling marker of a model turn: author Model without a name, channel ""
// (not end_sampling_message's "main"), channel_enum Main, no metadata.
PyRef append_model_end_sampling(Object<MessageListClass>& self) {
  self.value.messages.push_back(model_message(ModelEndSampling{}));
  return PyRef::borrow(Py_None);
}

const PyMethodDef kListMethods[] = {
    {"to_json", as_method(&method_noargs<MessageListClass, Borrow::kShared, &to_json>),
     METH_NOARGS, "to_json($self)\n--\n\n"
                  "The list's JSON state: {\"messages\": [...]}, as `__getstate__`."},
    {"append_model_end_sampling",
     as_method(&method_noargs<MessageListClass, Borrow::kExclusive, &append_model_end_sampling>),
     METH_NOARGS,
     "append_model_end_sampling($self)\n--\n\n"
     "Appends the model message that closes a sampled turn (content ModelEndSampling)."},
};
const PyType_Slot kListSlots[] = {
    {Py_mp_length, as_slot(&slot_length<MessageListClass, &length>)},
    {Py_mp_subscript, as_slot(&slot_subscript<MessageListClass, &subscript>)},
    {Py_sq_contains, as_slot(&slot_contains<MessageListClass, &contains>)},
    {Py_tp_iter, as_slot(&slot_unary<MessageListClass, Borrow::kShared, &iterate>)},
};
const MethodBlock kListBlock{.methods = kListMethods, .slots = kListSlots};

const BlockRegistration kRegisterFamily(MessageListClass::def,
                                        DataClassBlock<MessageListClass>::kBlock);
const BlockRegistration kRegisterList(MessageListClass::def, kListBlock);

StubAnnotation message_annotation() { return stub_class_of<MessageClass>(); }
StubAnnotation iterator_annotation() { return stub_class_of<MessageListIteratorClass>(); }

StubMethodBlock list_stub_block() {
  return {.identity = &stub_identity_of<MessageListClass>,
          .methods = {stub_method(kListMethods[1], {}, &stub_none),
                      stub_method(kListMethods[0], {}, &stub_str),
                      {.name = "__len__", .returns = &stub_int},
                      {.name = "__getitem__",
                       .parameters = {stub_parameter("index", &stub_any)},
                       .returns = &stub_any},
                      {.name = "__iter__",
                       .returns = &iterator_annotation,
                       .doc = "Iterate over the messages."},
                      {.name = "__contains__",
                       .parameters = {stub_parameter("message", &message_annotation)},
                       .returns = &stub_bool,
                       .doc = "Whether an equal message is in the list."}},
          .source_file = "chat_public_impl",
          .source_line = __LINE__};
}
const StubBlockLink kListStubs(&list_stub_block);

// ---------------------------------------------------------------------------- the iterator

PyRef iterator_self(Object<MessageListIteratorClass>& self) {
  return PyRef::borrow(reinterpret_cast<PyObject*>(&self));
}

// The next message as a new object; at the end nothing (StopIteration), and so ever after.
// The snapshot is the iterator's own and each position is handed out once, so the message moves
// into its object instead of being copied again (1,000 messages: 67 -> 46 us,
// bench/chat_classes_vs_dataclass.py "iterate all 1,000").
PyRef iterator_next(Object<MessageListIteratorClass>& self) {
  MessageListWalk& walk = self.value;
  if (walk.next >= walk.messages.size()) return {};
  return create_object<MessageClass>(type_object(MessageClass::def),
                                     std::move(walk.messages[walk.next++]));
}

const PyType_Slot kIteratorSlots[] = {
    {Py_tp_iter, as_slot(&slot_unary<MessageListIteratorClass, Borrow::kShared, &iterator_self>)},
    {Py_tp_iternext,
     as_slot(&slot_unary<MessageListIteratorClass, Borrow::kExclusive, &iterator_next>)},
};
const MethodBlock kIteratorBlock{.slots = kIteratorSlots};
const BlockRegistration kRegisterIterator(MessageListIteratorClass::def, kIteratorBlock);

StubClass iterator_stub_class() {
  return {.module = std::string(MessageListIteratorClass::def.module_name()),
          .name = std::string(MessageListIteratorClass::def.name()),
          .doc = stub_doc(MessageListIteratorClass::def.doc),
          .identity = &stub_identity_of<MessageListIteratorClass>};
}
// `__next__` never returns None (the end is StopIteration), so it is annotated Message.
StubMethodBlock iterator_stub_block() {
  return {.identity = &stub_identity_of<MessageListIteratorClass>,
          .methods = {{.name = "__iter__", .returns = &iterator_annotation},
                      {.name = "__next__", .returns = &message_annotation}},
          .source_file = "chat_public_impl",
          .source_line = __LINE__};
}
const StubClassLink kIteratorStubClass(&iterator_stub_class);
const StubBlockLink kIteratorStubs(&iterator_stub_block);

}  // namespace

constinit ClassDef MessageListClass::def = class_def<MessageListClass>(
    "ossel_renderers.chat.MessageList",
    "MessageList(messages)\n--\n\n"
    "A conversation: an ordered list of Message, the argument the renderers take. Build one\n"
    "from OpenAI-shaped dicts with `from_oss_messages`.",
    /*subclassable=*/false, &DataClass<MessageListClass>::kGenerated);
constinit ClassDef MessageListIteratorClass::def = class_def<MessageListIteratorClass>(
    "ossel_renderers.chat.MessageListIterator",
    "Iterator for MessageList to support Python iteration protocol.", /*subclassable=*/false);

}  // namespace ossel::python
