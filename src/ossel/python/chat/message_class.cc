// Message: the data-class family with the deviations its traits list, plus the static
// `from_py` (a Message, or a content object wrapped into a default message).
#include "ossel/python/chat/message_class.h"

#include "ossel/python/core/data_class_persist.h"

namespace ossel::python {
namespace {

// from_py takes a single required positional-or-keyword parameter, v.
constexpr std::string_view kFromPyParams[] = {"v"};
constexpr ArgSpec kFromPySpec{
    .class_name = "Message", .function = "from_py", .positional = kFromPyParams, .required = 1};

// A Message is copied into a new object; otherwise the content table is consulted, and any error
// from converting a matched content object propagates. Neither case gives a TypeError whose %R
// shows the type's name object by its repr, so an int argument reads "got 'int'".
PyRef message_from_py(const Args& args) {
  PyObject* v = args[0];
  PyTypeObject* type = type_object(MessageClass::def);
  if (PyObject_TypeCheck(v, type)) {
    PyResult<Message> message = from_py<Message>(v);  // shares the content cell
    if (!message) return {};
    return create_object<MessageClass>(type, std::move(*message));
  }
  PyResult<std::optional<Content>> content = content_if_instance(v);
  if (!content) return {};
  if (!*content) {
    PyRef name = type_name_attribute(v);
    if (!name) return {};
    PyErr_Format(PyExc_TypeError, "expected Message or variant struct, got %R", name.get());
    return {};
  }
  // A default-constructed Message with only its content set; every other field keeps its default.
  Message message;
  message.content = SharedContent(std::move(**content));
  return create_object<MessageClass>(type, std::move(message));
}

const PyMethodDef kMessageMethods[] = {
    {"from_py", as_method(&static_fastcall<kFromPySpec, &message_from_py>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_py(v)\n--\n\n"
     "A Message from a Message (a copy) or from a content object (Text, Thinking,\n"
     "ImagePointer, ...), which becomes a user message with every other field at its default."},
};
const MethodBlock kMessageBlock{.methods = kMessageMethods};

// Both blocks attach to the same class definition, so Message gets the generated family methods
// and from_py together.
const BlockRegistration kRegisterFamily(MessageClass::def, DataClassBlock<MessageClass>::kBlock);
const BlockRegistration kRegisterFromPy(MessageClass::def, kMessageBlock);

}  // namespace

// The docstring's signature lists content first, matching NewFields, with two required arguments
// (content and author).
constinit ClassDef MessageClass::def = class_def<MessageClass>(
    "ossel_renderers.chat.Message",
    "Message(content, author, channel=..., channel_enum=None, message_metadata=None)\n--\n\n"
    "One conversation message with exactly one content item (Text, Thinking, InvokeTool,\n"
    "ImagePointer, ...), its author, channel and optional metadata. Only model messages are\n"
    "trained on.",
    /*subclassable=*/false, &DataClass<MessageClass>::kGenerated);

}  // namespace ossel::python
