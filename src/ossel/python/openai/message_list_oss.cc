// The OpenAI-shaped members of MessageList (from_messages, from_oss_messages, to_oss_messages)
// and the OpenAIMessage form of the conversation coercion, which this layer supplies to the
// coercion below it.
#include "ossel/python/chat/message_list_class.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/core/stub_records.h"
#include "ossel/python/openai/openai_message_class.h"
#include "ossel/python/openai/oss_dict.h"
#include "ossel/python/spans/coerce.h"

namespace ossel::python {
namespace {

// Form 3 of the coercion: an OpenAIMessage element, flattened from its value under a shared
// borrow.
bool append_openai_message(PyObject* element, std::vector<Message>& out) {
  // Returns false with nothing appended for an element of any other type; true means the element's
  // messages were added to `out`.
  if (!PyObject_TypeCheck(element, type_object(OpenAIMessageClass::def))) return false;
  Object<OpenAIMessageClass>* source = object_of<OpenAIMessageClass>(element);
  // The shared borrow is held across the whole flattening, so the turn is read under it; when it
  // cannot be taken, false is returned and `out` is left unchanged.
  SharedBorrow<OpenAIMessageClass> borrow(source);
  if (!borrow) return false;
  append_flattened_turn(source->value, out);
  return true;
}

// Constructed at static initialization, this hands append_openai_message to the coercion, which is
// how coerce_message_list in from_messages comes to accept a sequence of OpenAIMessage.
const OpenAIMessageFormRegistration kRegisterForm(&append_openai_message);

// Wraps the flattened messages in a new MessageList object of the registered type; the vector is
// moved in, not copied.
PyRef new_list(std::vector<Message>&& messages) {
  return create_object<MessageListClass>(type_object(MessageListClass::def),
                                         MessageList{std::move(messages)});
}

constexpr std::string_view kMessagesParams[] = {"messages"};
constexpr ArgSpec kFromMessagesSpec{.class_name = "MessageList",
                                    .function = "from_messages",
                                    .positional = kMessagesParams,
                                    .required = 1};

// Every accepted form goes through coerce_message_list, OpenAIMessage elements included through
// the form registered above; on failure the empty reference is returned and the coercion's error
// is left raised.
PyRef from_messages(const Args& args) {
  PyResult<std::vector<Message>> messages = coerce_message_list(args[0]);
  if (!messages) return {};
  return new_list(std::move(*messages));
}

constexpr ArgSpec kFromOssMessagesSpec{.class_name = "MessageList",
                                       .function = "from_oss_messages",
                                       .positional = kMessagesParams,
                                       .required = 1};

// Parses the dicts into turns, passing the parameter name for error notes, then flattens every
// turn into one vector in order. Example: one assistant dict with text and one tool call gives two
// content items, so two messages plus a ModelEndSampling, three in all.
PyRef from_oss_messages(const Args& args) {
  PyResult<std::vector<OpenAIMessage>> turns = parse_oss_message_list(args[0], args.name(0));
  if (!turns) return {};
  std::vector<Message> messages;
  for (const OpenAIMessage& turn : *turns) append_flattened_turn(turn, messages);
  return new_list(std::move(messages));
}

// Regroups the flat messages into turns, with each ModelEndSampling closing a model turn, and
// writes each turn as a dict; the list is only read, under the shared borrow taken by the method
// wrapper.
PyRef to_oss_messages(Object<MessageListClass>& self) {
  return write_oss_messages(group_turns(self.value.messages));
}

// The order of these entries matters: stub_block refers to them by index 0, 1 and 2.
const PyMethodDef kMethods[] = {
    {"from_messages", as_method(&static_fastcall<kFromMessagesSpec, &from_messages>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_messages(messages)\n--\n\n"
     "A MessageList from a MessageList, a sequence of Message, or a\n"
     "sequence of OpenAIMessage (flattened into single-content messages)."},
    {"from_oss_messages", as_method(&static_fastcall<kFromOssMessagesSpec, &from_oss_messages>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_oss_messages(messages)\n--\n\n"
     "Build a `MessageList` from OpenAI/vantel_cookbook message dicts.\n\n"
     "Convenience for `OpenAIMessage.from_oss_messages(...)` followed by `to_messages()` on\n"
     "each: it produces the flattened single-`Content` messages the renderer consumes, so one\n"
     "dict may map to several messages (multi-part content, or text plus tool calls)."},
    {"to_oss_messages",
     as_method(&method_noargs<MessageListClass, Borrow::kShared, &to_oss_messages>),
     METH_NOARGS,
     "to_oss_messages($self)\n--\n\n"
     "Emit OpenAI/vantel_cookbook message dicts for this list.\n\n"
     "Inverse of `from_oss_messages`: groups the single-`Content` messages back into\n"
     "`OpenAIMessage` turns and serializes each."},
};
const MethodBlock kBlock{.methods = kMethods};
// Attaches the three methods to MessageList's class definition at static initialization.
const BlockRegistration kRegister(MessageListClass::def, kBlock);

StubAnnotation from_messages_annotation() {
  return stub_text("MessageList | typing.Sequence[Message] | typing.Sequence[OpenAIMessage]",
                   {"chat"});
}
// Type-stub record for the three methods: from_oss_messages takes a plain list of objects,
// to_oss_messages returns one, and both constructors return MessageList.
StubMethodBlock stub_block() {
  return {.identity = &stub_identity_of<MessageListClass>,
          .methods = {stub_method(kMethods[0],
                                  {stub_parameter("messages", &from_messages_annotation)},
                                  &stub_class_of<MessageListClass>),
                      stub_method(kMethods[1], {stub_parameter("messages", &stub_list_object)},
                                  &stub_class_of<MessageListClass>),
                      stub_method(kMethods[2], {}, &stub_list_object)},
          .source_file = "chat_public_oss",
          .source_line = __LINE__};
}
const StubBlockLink kStubs(&stub_block);

}  // namespace
}  // namespace ossel::python
